// The update flow against a local HTTP server (127.0.0.1): the check, quiet and on
// demand; the offer; the progress dialog ("Đang kết nối…" while the size is unknown, the
// percentage once it is known), which only the flow closes and which it closes by its
// own reference; the three failure notices; and the installer handed to the desktop,
// then the node's stop, then the exit with code 0 (also when the screen that started the
// flow has gone). The desktop's launcher and the exit are injected.
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

#include "app_test_support.h"
#include "crypto.h"
#include "dialog_scene.h"
#include "dialogs.h"
#include "encoding.h"
#include "files.h"
#include "http_test_server.h"
#include "node/chat_node.h"
#include "node_harness.h"
#include "process_launch.h"
#include "services/updater.h"
#include "update_dialog.h"

namespace test_update_dialog {

using nodetest::NodeHarness;
using nodetest::TestNode;

namespace {

QByteArray installerBytes(int n) {
  QByteArray data(n, Qt::Uninitialized);
  for (int i = 0; i < n; ++i) data[i] = static_cast<char>((i * 13 + i / 97) & 0xff);
  return data;
}

QString sha256Hex(const QByteArray& data) { return encoding::hexEncode(crypto::sha256(data)); }

QByteArray manifest(const QString& version, const QString& url, const QString& sha,
                    const QString& notes = "Sửa lỗi gửi tệp") {
  Json installer = Json::object();
  installer["url"] = json::toStd(url);
  installer["sha256"] = json::toStd(sha);
  Json m = Json::object();
  m["version"] = json::toStd(version);
  m["notes"] = json::toStd(notes);
  m[updater::installerKey()] = installer;
  return json::dump(m);
}

struct Flow {
  bool done = false;
};
QCoro::Task<void> runFlow(QCoro::Task<void> task, std::shared_ptr<Flow> flow) {
  co_await std::move(task);
  flow->done = true;
}
std::shared_ptr<Flow> startCheck(QObject* context, ChatNode* node, bool quiet) {
  auto flow = std::make_shared<Flow>();
  runFlow(update_ui::checkForUpdates(context, node, quiet), flow);
  return flow;
}

QStringList entries(const QString& dir) {
  return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

}  // namespace

class TestUpdateDialog : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<app_test::TempHome> _home;
  std::unique_ptr<NodeHarness> _harness;
  std::unique_ptr<HttpTestServer> _server;
  TestNode* _node = nullptr;
  QList<QPair<QString, QStringList>> _launched;
  bool _launchWorks = true;
  std::optional<int> _exitCode;
  bool _stoppedBeforeExit = false;

  ChatNode& node() { return _node->node(); }
  // The installer route: its bytes and the manifest that offers it.
  QByteArray offer(const HttpTestServer::Response& installer, const QByteArray& digestOf = {}) {
    _server->route("/tessaro-0.31.0.run", installer);
    const QByteArray body = digestOf.isEmpty() ? installer.body : digestOf;
    _server->route("/manifest.json",
                   {.body = manifest("0.31.0", _server->url("/tessaro-0.31.0.run"), sha256Hex(body))});
    return body;
  }
  // Starts an on-demand check and waits for the offer, then accepts it.
  std::shared_ptr<Flow> acceptOffer(dialog_scene::Scene& scene, QObject* context = nullptr) {
    auto flow = startCheck(context != nullptr ? context : scene.page(), &node(), false);
    if (!QTest::qWaitFor([&] { return scene.topName() == QLatin1String("updateOfferDialog"); }, 10000))
      qWarning("no offer");
    scene.click(scene.inTop("dialogAction"));
    return flow;
  }

 private Q_SLOTS:
  void init() {
    _home = std::make_unique<app_test::TempHome>();
    _harness = std::make_unique<NodeHarness>();
    timing::setDefaultClock(&_harness->clock());
    _server = std::make_unique<HttpTestServer>();
    QVERIFY(_server->listen());
    const QString url = _server->url("/manifest.json");
    _node = &_harness->addStarted("a", [url](AppSettings& s) { s.updateUrl = url; });
    _launched.clear();
    _launchWorks = true;
    _exitCode.reset();
    _stoppedBeforeExit = false;
    process_launch::setStarterForTesting([this](const QString& program, const QStringList& arguments) {
      _launched.append({program, arguments});
      return _launchWorks;
    });
    update_ui::setExitForTesting([this](int code) {
      _stoppedBeforeExit = node().isStopped();
      _exitCode = code;
    });
  }
  void cleanup() {
    process_launch::setStarterForTesting({});
    update_ui::setExitForTesting({});
    _harness.reset();
    timing::setDefaultClock(nullptr);
    _server.reset();
    _home.reset();
  }

  void texts() {
    QCOMPARE(update_ui::upToDateText(), QStringLiteral("Đang dùng bản mới nhất (0.30.2)"));
    QCOMPARE(update_ui::progressText(std::nullopt), QStringLiteral("Đang kết nối…"));
    QCOMPARE(update_ui::progressText(0.5), QStringLiteral("50%"));
    QCOMPARE(update_ui::progressText(0.004), QStringLiteral("0%"));
    QCOMPARE(update_ui::progressText(0.996), QStringLiteral("100%"));
    QVERIFY(!update_ui::progressValue(10, 0).has_value());
    QVERIFY(!update_ui::progressValue(10, -1).has_value());
    QCOMPARE(*update_ui::progressValue(512, 1024), 0.5);
  }

  // Nothing newer: the notice on demand, nothing when quiet; no dialog either way. A check
  // that reached no manifest (an error status, a body that is none, nobody listening) says
  // that it could not check, never that this is the newest version.
  void nothingNewer_data() {
    QTest::addColumn<bool>("quiet");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("listening");
    QTest::addColumn<QString>("notice");
    const QString newest = QStringLiteral("Đang dùng bản mới nhất (0.30.2)");
    const QString failed = QStringLiteral("Chưa kiểm tra được bản mới. Kiểm tra kết nối mạng rồi thử lại.");
    QTest::newRow("same version") << false << 200 << "0.30.2" << true << newest;
    QTest::newRow("older version") << false << 200 << "0.29.9" << true << newest;
    QTest::newRow("server error") << false << 500 << "0.31.0" << true << failed;
    QTest::newRow("not a manifest") << false << 200 << "" << true << failed;
    QTest::newRow("nobody listening") << false << 200 << "0.31.0" << false << failed;
    QTest::newRow("quiet, same version") << true << 200 << "0.30.2" << true << QString();
    QTest::newRow("quiet, server error") << true << 500 << "0.31.0" << true << QString();
    QTest::newRow("quiet, nobody listening") << true << 200 << "0.31.0" << false << QString();
  }
  void nothingNewer() {
    QFETCH(bool, quiet);
    QFETCH(int, status);
    QFETCH(QString, version);
    QFETCH(bool, listening);
    QFETCH(QString, notice);
    _server->route("/manifest.json",
                   {.status = status,
                    .body = version.isEmpty() ? QByteArray("<html>proxy</html>")
                                              : manifest(version, _server->url("/x.run"), QString(64, 'a'))});
    if (!listening) {
      QTcpServer probe;
      QVERIFY(probe.listen(QHostAddress::LocalHost));
      const quint16 closed = probe.serverPort();
      probe.close();
      node().settings().updateUrl = QStringLiteral("http://127.0.0.1:%1/manifest.json").arg(closed);
    }
    dialog_scene::Scene scene(1000, 760, false, &_harness->clock());
    auto flow = startCheck(scene.page(), &node(), quiet);
    QTRY_VERIFY(flow->done);
    QCOMPARE(_server->requestCount("/manifest.json"), listening ? 1 : 0);
    QCOMPARE(scene.notice(), notice);
    QVERIFY(scene.top() == nullptr);
  }

  void emptyAddress_data() {
    QTest::addColumn<bool>("quiet");
    QTest::newRow("on demand") << false;
    QTest::newRow("quiet") << true;
  }
  void emptyAddress() {
    QFETCH(bool, quiet);
    node().settings().updateUrl = QStringLiteral("  \t");
    dialog_scene::Scene scene(1000, 760, false, &_harness->clock());
    auto flow = startCheck(scene.page(), &node(), quiet);
    QTRY_VERIFY(flow->done);
    QCOMPARE(scene.notice(),
             quiet ? QString() : QStringLiteral("Chưa cấu hình địa chỉ kiểm tra bản mới trong Cài đặt"));
    QCOMPARE(_server->requests().size(), 0);
  }

  // The offer in the quiet form too; "Để sau" and a dismissal download nothing.
  void laterOrDismissed_data() {
    QTest::addColumn<bool>("dismiss");
    QTest::newRow("later") << false;
    QTest::newRow("escape") << true;
  }
  void laterOrDismissed() {
    QFETCH(bool, dismiss);
    offer({.body = installerBytes(1000)});
    dialog_scene::Scene scene(1000, 760, false, &_harness->clock());
    app_test::QmlWarningWatch watch;
    auto flow = startCheck(scene.page(), &node(), true);
    QTRY_COMPARE(scene.topName(), QStringLiteral("updateOfferDialog"));
    QCOMPARE(scene.top()->property("title").toString(), QStringLiteral("Đã có bản 0.31.0"));
    QCOMPARE(scene.inTop("updateRunning")->property("text").toString(), QStringLiteral("Bản đang dùng: 0.30.2"));
    QCOMPARE(scene.inTop("updateNotes")->property("text").toString(), QStringLiteral("Sửa lỗi gửi tệp"));
    QVERIFY(scene.inTop("updateNotes")->isVisible());
    if (dismiss)
      QTest::keyClick(scene.window.get(), Qt::Key_Escape);
    else
      scene.click(scene.inTop("dialogCancel"));
    QTRY_VERIFY(flow->done);
    QCOMPARE(_server->requestCount("/tessaro-0.31.0.run"), 0);
    QVERIFY(scene.top() == nullptr);
    QVERIFY(_launched.isEmpty());
    QVERIFY(watch.warnings().isEmpty());
  }

  void blankNotesAreLeftOut() {
    _server->route("/manifest.json", {.body = manifest("0.31.0", _server->url("/x.run"), QString(64, 'a'), " \n ")});
    dialog_scene::Scene scene(1000, 760, false, &_harness->clock());
    auto flow = startCheck(scene.page(), &node(), false);
    QTRY_COMPARE(scene.topName(), QStringLiteral("updateOfferDialog"));
    QVERIFY(!scene.inTop("updateNotes")->isVisible());
    scene.click(scene.inTop("dialogCancel"));
    QTRY_VERIFY(flow->done);
  }

  // A digest that does not match: the notice, and no installer left in the folder.
  void hashMismatch() {
    offer({.body = installerBytes(4096)}, installerBytes(10));
    dialog_scene::Scene scene(1000, 760, false, &_harness->clock());
    auto flow = acceptOffer(scene);
    QTRY_VERIFY(flow->done);
    QCOMPARE(scene.notice(), QStringLiteral("Tệp tải về không khớp mã kiểm tra nên không được cài. Hãy thử lại; nếu "
                                            "vẫn vậy thì báo cho người quản trị."));
    QVERIFY(scene.top() == nullptr);
    QCOMPARE(entries(updater::downloadFolder()), QStringList());
    QVERIFY(_launched.isEmpty());
    QVERIFY(!node().isStopped());
    QVERIFY(!_exitCode);
  }

  // No size announced: "Đang kết nối…" with a running bar for the whole download; then
  // the installer is handed over, the node stops and the app leaves with code 0.
  void unknownSizeThenInstall() {
    const QByteArray body = offer({.body = installerBytes(300'000),
                                   .framing = HttpTestServer::Framing::chunked,
                                   .chunkSize = 4096,
                                   .hold = true});
    dialog_scene::Scene scene(1000, 760, false, &_harness->clock());
    app_test::QmlWarningWatch watch;
    auto flow = acceptOffer(scene);
    QTRY_COMPARE(scene.topName(), QStringLiteral("updateProgressDialog"));
    QCOMPARE(scene.top()->property("title").toString(), QStringLiteral("Đang tải bản 0.31.0"));
    QQuickItem* text = scene.inTop("updateProgressText");
    QQuickItem* bar = scene.inTop("updateProgressBar");
    QCOMPARE(text->property("text").toString(), QStringLiteral("Đang kết nối…"));
    QVERIFY(bar->property("indeterminate").toBool());
    QObject* progress = scene.top()->property("progress").value<QObject*>();
    QVERIFY(progress != nullptr);
    QSignalSpy valueChanges(progress, SIGNAL(changed()));
    QSignalSpy textChanges(text, SIGNAL(textChanged(QString)));
    QVERIFY(textChanges.isValid());
    QSignalSpy barChanges(bar, SIGNAL(indeterminateChanged()));
    QTRY_VERIFY(_server->heldCount() == 1);
    _server->releaseHeld();
    QTRY_VERIFY(_exitCode.has_value());
    QTRY_VERIFY(flow->done);
    QCOMPARE(*_exitCode, 0);
    QVERIFY(_stoppedBeforeExit);
    // The value stayed none, the line and the running bar the same, for the whole download.
    QCOMPARE(valueChanges.count(), 0);
    QCOMPARE(textChanges.count(), 0);
    QCOMPARE(barChanges.count(), 0);
    const QString file = updater::downloadFolder() + "/tessaro-0.31.0.run";
    QCOMPARE(files::readAll(file), body);
    QCOMPARE(_launched.size(), 1);
    QCOMPARE(_launched[0].first, QStringLiteral("xdg-open"));  // not a program: the desktop opens it
    QCOMPARE(_launched[0].second, QStringList{file});
    QVERIFY(scene.top() == nullptr);
    QVERIFY(watch.warnings().isEmpty());
  }

  // Half the announced size: "50%". A dialog opened over the progress dialog stays when
  // the download ends; the failure's notice follows.
  void halfTheSizeAndAFailure() {
    const int size = 200'000;
    offer({.body = installerBytes(size), .stallAfter = size / 2});
    dialog_scene::Scene scene(1000, 760, false, &_harness->clock());
    auto flow = acceptOffer(scene);
    QTRY_COMPARE(scene.topName(), QStringLiteral("updateProgressDialog"));
    QQuickItem* progressDialog = scene.top();
    QTRY_COMPARE(scene.inTop("updateProgressText")->property("text").toString(), QStringLiteral("50%"));
    QVERIFY(!scene.inTop("updateProgressBar")->property("indeterminate").toBool());
    QCOMPARE(scene.inTop("updateProgressBar")->property("value").toDouble(), 0.5);
    // It cannot be dismissed.
    QTest::keyClick(scene.window.get(), Qt::Key_Escape);
    QTest::mouseClick(scene.window.get(), Qt::LeftButton, {}, QPoint(5, 5));  // on the backdrop
    NodeHarness::settle();
    QCOMPARE(scene.top(), progressDialog);
    // Another dialog on top of it.
    dialogs::confirm(scene.page(), QStringLiteral("Xóa?"), QStringLiteral("Xóa tin nhắn này?"), QStringLiteral("Xóa"));
    QTRY_COMPARE(scene.topName(), QStringLiteral("confirmDialog"));
    _harness->clock().advance(Updater::kStallTimeoutMs + 1);
    QTRY_VERIFY(flow->done);
    QCOMPARE(scene.topName(), QStringLiteral("confirmDialog"));
    QCOMPARE(scene.dialogs().size(), 1);
    QCOMPARE(scene.notice(), QStringLiteral("Tải bản mới không thành công. Kiểm tra kết nối mạng rồi thử lại."));
    QVERIFY(_launched.isEmpty());
    scene.click(scene.inTop("dialogCancel"));
    QTRY_VERIFY(scene.top() == nullptr);
  }

  // The screen that started the flow goes while the download runs: the progress dialog is
  // closed all the same, and once the installer has started the node stops and the app
  // ends.
  void contextGoneDuringDownload() {
    offer({.body = installerBytes(50'000), .hold = true});
    dialog_scene::Scene scene(1000, 760, false, &_harness->clock());
    auto* screen = new QQuickItem(scene.page());
    auto flow = acceptOffer(scene, screen);
    QTRY_COMPARE(scene.topName(), QStringLiteral("updateProgressDialog"));
    QTRY_VERIFY(_server->heldCount() == 1);
    delete screen;
    _server->releaseHeld();
    QTRY_VERIFY(_exitCode.has_value());
    QTRY_VERIFY(flow->done);
    QCOMPARE(*_exitCode, 0);
    QVERIFY(_stoppedBeforeExit);
    QVERIFY(scene.top() == nullptr);
    QCOMPARE(_launched.size(), 1);
  }

  // The desktop refuses the installer: the notice names the file; the app goes on.
  void installerNotStarted() {
    _launchWorks = false;
    offer({.body = installerBytes(2000)});
    dialog_scene::Scene scene(1000, 760, false, &_harness->clock());
    auto flow = acceptOffer(scene);
    QTRY_VERIFY(flow->done);
    const QString file = updater::downloadFolder() + "/tessaro-0.31.0.run";
    QCOMPARE(scene.notice(), QStringLiteral("Đã tải về ") + file + QStringLiteral(", hãy mở tệp này để cài"));
    QCOMPARE(_launched.size(), 1);
    QVERIFY(!node().isStopped());
    QVERIFY(!_exitCode);
  }

  // What the desktop is given on Linux: a program runs itself, any other package opens
  // with its handler; a missing file starts nothing.
  void installerLaunch_data() {
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<bool>("program");
    QTest::newRow("ELF") << QByteArray(
                                "\x7f"
                                "ELF\x02\x01\x01",
                                7)
                         << true;
    QTest::newRow("script") << QByteArray("#!/bin/sh\necho\n") << true;
    QTest::newRow("deb package") << QByteArray("!<arch>\ndebian-binary") << false;
    QTest::newRow("zip") << QByteArray("PK\x03\x04", 4) << false;
    QTest::newRow("empty") << QByteArray() << false;
  }
  void installerLaunch() {
    QFETCH(QByteArray, head);
    QFETCH(bool, program);
    const QString file = _home->path() + "/installer";
    files::writeAtomic(file, head, 0700);
    const process_launch::Launch launch = process_launch::installerLaunch(file);
    if (program)
      QCOMPARE(launch, (process_launch::Launch{file, {}}));
    else
      QCOMPARE(launch, (process_launch::Launch{QStringLiteral("xdg-open"), {file}}));
    QVERIFY(process_launch::startInstaller(file));
    QCOMPARE(_launched.size(), 1);
    QCOMPARE(_launched[0].first, launch.program);
    QVERIFY(!process_launch::startInstaller(_home->path() + "/missing"));
    QCOMPARE(_launched.size(), 1);
  }

  // Screens: the offer and the progress dialog, light and dark, wide and narrow.
  void looks_data() {
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QSize>("size");
    QTest::newRow("light-wide") << false << QSize(1280, 800);
    QTest::newRow("dark-wide") << true << QSize(1280, 800);
    QTest::newRow("light-narrow") << false << QSize(420, 560);
    QTest::newRow("dark-narrow") << true << QSize(420, 560);
  }
  void looks() {
    QFETCH(bool, dark);
    QFETCH(QSize, size);
    const int total = 100'000;
    offer({.body = installerBytes(total), .stallAfter = total * 37 / 100});
    dialog_scene::Scene scene(size.width(), size.height(), dark, &_harness->clock());
    app_test::QmlWarningWatch watch;
    auto flow = startCheck(scene.page(), &node(), false);
    QTRY_COMPARE(scene.topName(), QStringLiteral("updateOfferDialog"));
    const QString tag = QString::fromLatin1(QTest::currentDataTag());
    scene.save("update-offer-" + tag);
    scene.click(scene.inTop("dialogAction"));
    QTRY_COMPARE(scene.topName(), QStringLiteral("updateProgressDialog"));
    QTRY_COMPARE(scene.inTop("updateProgressText")->property("text").toString(), QStringLiteral("37%"));
    scene.save("update-progress-" + tag);
    _harness->clock().advance(Updater::kStallTimeoutMs + 1);
    QTRY_VERIFY(flow->done);
    scene.save("update-failed-" + tag);
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }
};

QTEST_MAIN(TestUpdateDialog)
#include "test_update_dialog.moc"

}  // namespace test_update_dialog
