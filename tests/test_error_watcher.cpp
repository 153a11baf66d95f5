// The error watcher: the machine-id file, reports only after start and only while the
// user allows them, the network summary, the upload every 300 s and at stop to a local
// HTTP server (127.0.0.1); and, with the app running in this process on the real host,
// that every kind of uncaught error reaches it: an exception thrown in an event handler,
// one that escapes a task nobody awaits, a QML error; Qt's fatal messages and terminate in
// a child process (they end it).
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QQmlComponent>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdio>
#include <exception>

#include "app_test_support.h"
#include "async.h"
#include "error_watcher.h"
#include "files.h"
#include "host.h"
#include "http_test_server.h"
#include "main.h"
#include "node/chat_node.h"
#include "node_harness.h"
#include "node_starter.h"
#include "store/app_log.h"

namespace test_error_watcher {

using nodetest::NodeHarness;
using nodetest::TestNode;

namespace {

const QString kRunnerDir = QStringLiteral(TESSARO_RUNNER_DIR);
const QRegularExpression kHexId(QStringLiteral("^[0-9a-f]{32}$"));

// The app's node seam around a node of the harness.
class ChatSeam : public AppNode {
 public:
  explicit ChatSeam(ChatNode& node) : _node(node) {}
  QCoro::Task<void> start() override { co_return; }
  QCoro::Task<void> stop() override { co_await _node.stop(); }
  int port() const override { return _node.port(); }
  QString peerId() const override { return _node.identity().id(); }
  AppSettings& settings() override { return _node.settings(); }
  bool isChatNode() const override { return true; }
  ChatNode* chatNode() override { return &_node; }

 private:
  ChatNode& _node;
};

QString readText(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("<missing>");
  return QString::fromUtf8(f.readAll());
}

Json postedReports(const HttpTestServer& server, int index = -1) {
  QList<HttpTestServer::Request> posts;
  for (const auto& r : server.requests())
    if (r.method == "POST" && r.target == "/api/loi") posts << r;
  if (posts.isEmpty()) return Json::array();
  const auto& r = index < 0 ? posts.last() : posts.at(index);
  return json::parse(r.body)["bao"];
}

int postCount(const HttpTestServer& server) { return server.requestCount("/api/loi"); }

// The app running in this process on the real host (see test_app_startup).
class AppRun {
 public:
  explicit AppRun(QUrl endpoint) {
    app_main::setEnvironmentForTesting({.errorReportEndpoint = std::move(endpoint)});
    host = std::make_unique<runner::Host>(runner::Host::Options{kRunnerDir, {}});
    host->openWindow();
    host->setExitAction([this](int code) { exitCode = code; });
    host->registerNativeServices();
    app_main::main(host.get());
  }
  ~AppRun() {
    app_main::resetForTesting();
    host.reset();
    for (int i = 0; i < 5; ++i) {
      QCoreApplication::sendPostedEvents();
      QCoreApplication::processEvents();
    }
    app_main::setEnvironmentForTesting({});
    AppLog::resetForTesting();
  }
  std::unique_ptr<runner::Host> host;
  std::optional<int> exitCode;
};

QStringList queuedErrors(TheoDoiLoi& watcher) {
  QStringList errors;
  for (const BaoCaoLoi& r : watcher.nguoi().queue()) errors << r.loi;
  return errors;
}

}  // namespace

class TestErrorWatcher : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<HttpTestServer> _server;
  std::unique_ptr<QTemporaryDir> _tmp;

 private Q_SLOTS:
  void initTestCase() {
    QCoreApplication::setOrganizationName("Dorvik");
    QCoreApplication::setApplicationName("Tessaro");
  }
  void init() {
    _server = std::make_unique<HttpTestServer>();
    QVERIFY(_server->listen());
    _server->route("/api/loi", {.status = 200, .body = "{}"});
    _tmp = std::make_unique<QTemporaryDir>();
  }
  void cleanup() {
    _server.reset();
    _tmp.reset();
  }

  // The machine-id file: what is taken, what is replaced, and where nothing can be written.
  void machineIdFile_data() {
    QTest::addColumn<QByteArray>("content");  // "<none>": no file
    QTest::addColumn<bool>("kept");
    const QByteArray id = "0123456789abcdef0123456789abcdef";
    QTest::newRow("missing") << QByteArray("<none>") << false;
    QTest::newRow("the id") << id << true;
    QTest::newRow("the id and a line feed") << id + "\n" << true;
    QTest::newRow("spaces around") << "  " + id + " \r\n" << true;
    QTest::newRow("32 characters of any kind") << QByteArray("ZZZZ-not-hex-but-32-characters!!") << true;
    QTest::newRow("31 characters") << id.left(31) << false;
    QTest::newRow("33 characters") << id + "0" << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("not UTF-8") << QByteArray(32, '\xff') << false;
  }
  void machineIdFile() {
    QFETCH(QByteArray, content);
    QFETCH(bool, kept);
    const QString support = _tmp->path() + "/share/Dorvik/Tessaro";
    const QString file = support + "/ma-bao-loi.txt";
    if (content != "<none>") files::writeAtomic(file, content);
    app_test::StubNode node;
    TheoDoiLoi watcher(&node, support);
    NodeHarness::run(watcher.start());
    QVERIFY(watcher.machineId().has_value());
    const QString id = *watcher.machineId();
    if (kept) {
      QCOMPARE(id, QString::fromUtf8(content).trimmed());
      QCOMPARE(files::readAll(file), content);  // left as it was
    } else {
      QVERIFY2(kHexId.match(id).hasMatch(), qPrintable(id));
      QCOMPARE(readText(file), id);
    }
    // The next start reads the same id.
    TheoDoiLoi again(&node, support);
    NodeHarness::run(again.start());
    QCOMPARE(*again.machineId(), id);
  }

  // A folder that cannot be made (its parent is a file): a new id all the same, every time.
  void unwritableFolder() {
    files::writeAtomic(_tmp->path() + "/plain", "x");
    const QString support = _tmp->path() + "/plain/Tessaro";
    app_test::StubNode node;
    TheoDoiLoi watcher(&node, support);
    NodeHarness::run(watcher.start());
    QVERIFY(kHexId.match(*watcher.machineId()).hasMatch());
    QVERIFY(!QFile::exists(support + "/ma-bao-loi.txt"));
    TheoDoiLoi again(&node, support);
    NodeHarness::run(again.start());
    QVERIFY(kHexId.match(*again.machineId()).hasMatch());
    QVERIFY(*again.machineId() != *watcher.machineId());
  }

  void newIdsAreHex() {
    QSet<QString> ids;
    for (int i = 0; i < 200; ++i) {
      const QString id = TheoDoiLoi::newMachineId();
      QVERIFY(kHexId.match(id).hasMatch());
      ids.insert(id);
    }
    QCOMPARE(ids.size(), 200);
  }

  // Before start errors are dropped; after it they are queued; with reports off nothing
  // is queued or posted, and the switch counts from the next report on.
  void reportsOnlyAfterStartAndWhileAllowed() {
    app_test::StubNode node;
    TheoDoiLoi watcher(&node, _tmp->path(), {.endpoint = QUrl(_server->url("/api/loi"))});
    watcher.ghiNhan(std::make_exception_ptr(std::runtime_error("too early")));
    QCOMPARE(watcher.nguoi().queue().size(), 0);
    QVERIFY(!watcher.timerRunning());
    NodeHarness::run(watcher.start());
    QVERIFY(watcher.timerRunning());
    node.settings().sendErrorReports = false;
    watcher.ghiNhan(std::make_exception_ptr(std::runtime_error("not allowed")));
    QCOMPARE(watcher.nguoi().queue().size(), 0);
    node.settings().sendErrorReports = true;
    watcher.ghiNhan(std::make_exception_ptr(std::logic_error("allowed")));
    watcher.ghiNhan(QStringLiteral("QmlError"), QStringLiteral("Type error at Home.qml:3"));
    QCOMPARE(queuedErrors(watcher), (QStringList{"std::logic_error: allowed", "QmlError: Type error at Home.qml:3"}));
    // Switched off again: what is queued stays, nothing is posted at stop.
    node.settings().sendErrorReports = false;
    NodeHarness::run(watcher.stop());
    QVERIFY(!watcher.timerRunning());
    QCOMPARE(postCount(*_server), 0);
    QCOMPARE(watcher.nguoi().queue().size(), 2);
  }

  // Every 300 s the queue is posted; a 2xx empties it; stop() posts once more.
  void uploadsEveryPeriodAndAtStop() {
    timing::FakeClock clock;
    app_test::StubNode node;
    TheoDoiLoi watcher(&node, _tmp->path(), {.endpoint = QUrl(_server->url("/api/loi")), .clock = &clock});
    NodeHarness::run(watcher.start());
    watcher.ghiNhan(std::make_exception_ptr(std::runtime_error("first")));
    watcher.ghiNhan(std::make_exception_ptr(std::runtime_error("second")));
    clock.advance(TheoDoiLoi::kPeriodMs - 1);
    NodeHarness::settle();
    QCOMPARE(postCount(*_server), 0);
    clock.advance(1);
    QTRY_COMPARE(postCount(*_server), 1);
    QTRY_COMPARE(watcher.nguoi().queue().size(), 0);
    const Json reports = postedReports(*_server);
    QCOMPARE(reports.size(), size_t(2));
    QCOMPARE(QString::fromStdString(reports[0]["may"].get<std::string>()), *watcher.machineId());
    QCOMPARE(reports[0]["nen"].get<std::string>(), std::string("linux"));
    QCOMPARE(reports[0]["ban"].get<std::string>(), std::string("0.30.2"));
    QCOMPARE(reports[1]["loi"].get<std::string>(), std::string("std::runtime_error: second"));
    QCOMPARE(reports[0]["mang"].dump(), std::string(R"({"lan":false,"relay":false,"peers":0})"));
    // An empty queue posts nothing; the final upload at stop is awaited.
    clock.advance(TheoDoiLoi::kPeriodMs);
    NodeHarness::settle();
    QCOMPARE(postCount(*_server), 1);
    watcher.ghiNhan(std::make_exception_ptr(std::runtime_error("last")));
    NodeHarness::run(watcher.stop());
    QCOMPARE(postCount(*_server), 2);
    QCOMPARE(watcher.nguoi().queue().size(), 0);
    clock.advance(TheoDoiLoi::kPeriodMs);
    NodeHarness::settle();
    QCOMPARE(postCount(*_server), 2);  // no timer after stop
  }

  // The network summary: peers of the conversation list with an open channel.
  void networkSummary() {
    NodeHarness h;
    TestNode& a = h.addStarted("a");
    TestNode& b = h.addStarted("b");
    ChatSeam seam(a.node());
    TheoDoiLoi watcher(&seam, _tmp->path());
    QCOMPARE(watcher._mang().toJson().dump(), std::string(R"({"lan":false,"relay":false,"peers":0})"));
    h.introduce(a, b);
    QCOMPARE(watcher._mang().peers, 0);  // a row, but no link
    QVERIFY(h.connect(a, b) != nullptr);
    QCOMPARE(watcher._mang().toJson().dump(), std::string(R"({"lan":true,"relay":false,"peers":1})"));
    h.stop(b);
    QTRY_COMPARE(watcher._mang().peers, 0);
    QVERIFY(!watcher._mang().lan);
  }

  void relayCountsWhenOnline() {
    NodeHarness h({.relay = nodetest::RelayMode::loopback});
    TestNode& a = h.addStarted("a");
    ChatSeam seam(a.node());
    TheoDoiLoi watcher(&seam, _tmp->path());
    QVERIFY(h.waitRelayOnline(a));
    QCOMPARE(watcher._mang().toJson().dump(), std::string(R"({"lan":false,"relay":true,"peers":0})"));
  }

  // The app in this process: each kind of uncaught error reaches the watcher, and the exit
  // sequence posts them.
  void uncaughtErrorsOfTheRunningApp() {
    app_test::TempHome home;
    AppRun run(QUrl(_server->url("/api/loi")));
    QTRY_VERIFY_WITH_TIMEOUT(app_main::errorWatcher() != nullptr, 20000);
    TheoDoiLoi& watcher = *app_main::errorWatcher();
    QVERIFY(kHexId.match(*watcher.machineId()).hasMatch());
    QCOMPARE(readText(home.supportDir() + "/ma-bao-loi.txt"), *watcher.machineId());

    // An exception thrown inside an event handler: the host's dispatch catches it.
    QMetaObject::invokeMethod(
        run.host.get(), [] { throw std::runtime_error("slot failed"); }, Qt::QueuedConnection);
    QTRY_VERIFY(queuedErrors(watcher).contains("std::runtime_error: slot failed"));
    // One that escapes a task nobody awaits.
    async::guard(QStringLiteral("thử"), []() -> QCoro::Task<void> {
      co_await async::yieldToLoop();
      throw std::invalid_argument("task failed");
    });
    QTRY_VERIFY(queuedErrors(watcher).contains("std::invalid_argument: task failed"));
    QVERIFY(NodeHarness::logCount(QStringLiteral("Lỗi khi thử: task failed")) == 1);
    // A QML error.
    QQmlComponent broken(&run.host->engine());
    broken.setData("import QtQuick\nItem { width: noSuchThing.width }",
                   QUrl::fromLocalFile(home.path() + "/Broken.qml"));
    std::unique_ptr<QObject> item(broken.create());
    QTRY_VERIFY(queuedErrors(watcher).filter(QStringLiteral("QmlError: ")).size() == 1);
    QVERIFY(queuedErrors(watcher).filter(QStringLiteral("QmlError: "))[0].contains("noSuchThing"));
    // The node's own guarded background work is handled there, not reported.
    const int queued = watcher.nguoi().queue().size();
    async::guard(
        QStringLiteral("việc của máy"),
        []() -> QCoro::Task<void> {
          throw std::runtime_error("handled by its owner");
          co_return;
        },
        &AppLog::warn);
    NodeHarness::settle();
    QCOMPARE(watcher.nguoi().queue().size(), queued);

    run.host->requestExit();
    QTRY_VERIFY_WITH_TIMEOUT(run.exitCode.has_value(), 15000);
    QCOMPARE(postCount(*_server), 1);
    const Json reports = postedReports(*_server);
    QCOMPARE(int(reports.size()), queued);
    QCOMPARE(reports[0]["nen"].get<std::string>(), std::string("linux"));
  }

  // Qt's fatal message and terminate end the process: the log's file has the line, and
  // the report was queued before the end (the child says so from its last handler).
  void fatalEndsAreReported_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("logged");
    QTest::addColumn<QString>("error");
    QTest::newRow("qFatal") << "fatal"
                            << "ERROR Lỗi giao diện: broken invariant"
                            << "QtFatalMsg: broken invariant";
    QTest::newRow("terminate") << "terminate"
                               << "ERROR Lỗi không bắt được | nobody caught this"
                               << "std::runtime_error: nobody caught this";
  }
  void fatalEndsAreReported() {
    QFETCH(QString, kind);
    QFETCH(QString, logged);
    QFETCH(QString, error);
    app_test::TempHome home;
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TESSARO_WATCHER_CHILD", kind);
    env.insert("HOME", home.path());
    env.insert("XDG_DATA_HOME", home.path() + "/share");
    env.insert("XDG_CONFIG_HOME", home.path() + "/config");
    env.insert("XDG_CACHE_HOME", home.path() + "/cache");
    env.insert("ASAN_OPTIONS", "detect_leaks=0:handle_abort=0");
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), test_bundle::childArguments());
    QVERIFY(child.waitForFinished(60000));
    const QString out = QString::fromUtf8(child.readAllStandardError());
    QVERIFY2(child.exitStatus() == QProcess::CrashExit || child.exitCode() != 0, qPrintable(out));
    QVERIFY2(out.contains("queued: " + error), qPrintable(out));
    const QString log = readText(home.profileDir() + "/data/logs/app.log");
    QVERIFY2(log.contains(logged), qPrintable(log));
  }
};

namespace {

// The child of fatalEndsAreReported: runs the app, then ends the way it was asked to. Its
// own last handlers (installed before the app's) print what the watcher holds.

void printQueue() {
  if (TheoDoiLoi* watcher = app_main::errorWatcher())
    for (const BaoCaoLoi& r : watcher->nguoi().queue()) std::fprintf(stderr, "queued: %s\n", qPrintable(r.loi));
  std::fflush(stderr);
}

void childMessages(QtMsgType type, const QMessageLogContext&, const QString& message) {
  std::fprintf(stderr, "%s\n", qPrintable(message));
  if (type == QtFatalMsg) printQueue();
}

// terminate while an exception is being handled, as a throw out of a noexcept function
// ends.
[[noreturn]] void terminateWithException() {
  try {
    throw std::runtime_error("nobody caught this");
  } catch (...) {
    std::terminate();
  }
}

int runChild(int argc, char** argv, const QString& kind) {
  runner::HostApplication app(argc, argv);
  QCoreApplication::setOrganizationName("Dorvik");
  QCoreApplication::setApplicationName("Tessaro");
  qInstallMessageHandler(childMessages);
  std::set_terminate([] {
    printQueue();
    std::abort();
  });
  AppRun run{QUrl(QStringLiteral("http://127.0.0.1:9/api/loi"))};
  if (!QTest::qWaitFor([] { return app_main::errorWatcher() != nullptr; }, 30000)) {
    std::fprintf(stderr, "the watcher never started\n");
    return 3;
  }
  if (kind == QLatin1String("fatal")) qFatal("broken invariant");
  terminateWithException();
}

}  // namespace

TESSARO_TEST_MAIN(int argc, char** argv) {
  const bool isolated = app_test::isolateNetwork();
  const QString child = qEnvironmentVariable("TESSARO_WATCHER_CHILD");
  if (!child.isEmpty()) return runChild(argc, argv, child);
  runner::HostApplication app(argc, argv);
  if (!isolated) qInfo("not isolated from the machine's network (needs root); listening on loopback only");
  TestErrorWatcher test;
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&test, argc, argv);
}
#include "test_error_watcher.moc"

}  // namespace test_error_watcher
