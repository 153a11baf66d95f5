// Start-up, root view and exit: the app run in this process on the real host (offscreen,
// on a temporary profile), and the real program for what only a process can show (a
// missing app library, another working directory, a second start).
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <cerrno>

#include "app_run.h"
#include "app_test_support.h"
#include "files.h"
#include "host.h"
#include "listener_only_node.h"
#include "main.h"
#include "node_starter.h"
#include "single_instance.h"
#include "startup_error.h"
#include "store/app_log.h"
#include "tessaro_app.h"

namespace test_app_startup {

namespace {

const QString kRunnerDir = QStringLiteral(TESSARO_RUNNER_DIR);

bool logHas(const QString& text) {
  for (const QString& line : AppLog::recent())
    if (line.contains(text)) return true;
  return false;
}

// The app running in this process on the real host and its services.
class AppRun : public app_test::AppRun {
 public:
  AppRun() : app_test::AppRun(kRunnerDir) {}
};

// The stand-in node, with its parts kept for the test to look at.
struct Captured {
  QString downloadDir;
  QString identityName;
  QString identityFile;
  AppNode* node = nullptr;
};

void captureNodes(Captured* captured) {
  node_starter::setFactoryForTesting([captured](node_starter::NodeParts parts) {
    captured->downloadDir = parts.downloadDir;
    captured->identityName = parts.identity.name();
    captured->identityFile = parts.identityFile;
    auto node = test_support::buildListenerOnlyNode(std::move(parts));
    captured->node = node.get();
    return node;
  });
}

// A node whose start fails with the given text.
class FailingNode : public app_test::StubNode {
 public:
  explicit FailingNode(QString text) : _text(std::move(text)) {}
  QCoro::Task<void> start() override {
    throw std::runtime_error(_text.toStdString());
    co_return;
  }

 private:
  QString _text;
};

QString labelText(QQuickItem* item) { return item != nullptr ? item->property("text").toString() : QString(); }

QProcessEnvironment childEnvironment(const app_test::TempHome& home) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", home.path());
  env.insert("XDG_DATA_HOME", home.path() + "/share");
  env.insert("XDG_CONFIG_HOME", home.path() + "/config");
  env.insert("XDG_CACHE_HOME", home.path() + "/cache");
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.remove("TESSARO_PROFILE");
  return env;
}

QString readText(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

}  // namespace

class TestAppStartup : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() {
    QCoreApplication::setOrganizationName("Dorvik");
    QCoreApplication::setApplicationName("Tessaro");
  }

  // ---- in this process ----

  void startsShowsTheRootViewAndExitsThroughTheExitSequence() {
    app_test::TempHome home;
    app_test::QmlWarningWatch watch;
    AppRun run;
    QTRY_VERIFY_WITH_TIMEOUT(run.find("homePage") != nullptr, 20000);
    QVERIFY(run.find("tessaroApp") != nullptr);
    QVERIFY(run.find("routeStack") != nullptr);
    QVERIFY(run.find("callOverlayHost") != nullptr);  // the routes are wrapped in the scopes
    QVERIFY(run.find("startupError") == nullptr);
    // The controls are drawn in the Material style, selected before the QML loaded: a
    // button made by the app's engine is a Material one (6 px insets above and below).
    QCOMPARE(QQuickStyle::name(), QStringLiteral("Material"));
    QQmlComponent button(&run.host->engine());
    button.setData("import QtQuick.Controls\nButton { text: \"Gửi\" }", app_test::sceneUrl("StyleProbe.qml"));
    std::unique_ptr<QObject> made(button.create());
    QVERIFY2(made != nullptr, qPrintable(button.errorString()));
    QCOMPARE(made->property("topInset").toDouble(), 6.0);

    const QRegularExpression started(QStringLiteral("INFO Khởi động xong, cổng ([0-9]+), id ([0-9a-f]{40})$"));
    QString line;
    for (const QString& l : AppLog::recent())
      if (started.match(l).hasMatch()) line = l;
    QVERIFY2(!line.isEmpty(), qPrintable(AppLog::recent().join('\n')));
    AppNode* node = app_main::startedNode();
    QVERIFY(node != nullptr);
    QCOMPARE(started.match(line).captured(1).toInt(), node->port());
    QVERIFY(node->port() > 0);
    QVERIFY(QFile::exists(home.profileDir() + "/identity.json"));
    QCOMPARE(node->peerId(), started.match(line).captured(2));

    SingleInstance* guard = app_main::singleInstance();
    QVERIFY(guard != nullptr);
    const QString portFile = home.supportDir() + "/single-instance.port";
    QCOMPARE(readText(portFile), QString::number(guard->port()));
    // The window is shown once the root view is in place.
    QTRY_VERIFY(run.host->window().isVisible());
    // What the calls have to tell the user is a notice of the root view, above every screen.
    TessaroApp* root = app_main::rootView();
    QVERIFY(root != nullptr && root->callController() != nullptr);
    emit root->callController()->notice(QStringLiteral("Không gọi được: không tìm thấy micrô"));
    QVERIFY(root->notices()->shown());
    QCOMPARE(root->notices()->text(), QStringLiteral("Không gọi được: không tìm thấy micrô"));

    run.host->requestExit();
    QTRY_VERIFY_WITH_TIMEOUT(run.exitCode.has_value(), 10000);
    QCOMPARE(*run.exitCode, 0);
    QCOMPARE(run.exitSteps, (QStringList{"call controller", "giải phóng âm thanh", "dừng máy", "trả cổng đánh thức",
                                         "dừng theo dõi lỗi", "exit"}));
    QVERIFY(logHas(" INFO Đã dừng"));
    QVERIFY(!QFile::exists(portFile));
    const QString logFile = readText(home.profileDir() + "/data/logs/app.log");
    QVERIFY(logFile.contains("--- Tessaro bắt đầu ---"));
    QVERIFY(logFile.contains(line.mid(line.indexOf("Khởi động xong"))));
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }

  // A damaged identity file: the error screen with the general advice and its details;
  // the file stays as it was; closing the window still ends the app through the exit
  // sequence.
  void damagedIdentityShowsTheStartupErrorScreen() {
    app_test::TempHome home;
    app_test::QmlWarningWatch watch;
    const QString identityFile = home.profileDir() + "/identity.json";
    const QByteArray damaged = "{\"seed\": 12, \"name\": ";
    files::writeAtomic(identityFile, damaged);
    AppRun run;
    QTRY_VERIFY_WITH_TIMEOUT(run.find("startupError") != nullptr, 20000);
    QVERIFY(run.find("homePage") == nullptr);
    QVERIFY(run.find("callOverlayHost") == nullptr);  // no node: the routes are not wrapped
    QCOMPARE(labelText(run.find("startupErrorHeadline")), QStringLiteral("Tessaro chưa mở được"));
    QCOMPARE(labelText(run.find("startupErrorAdvice")), startup_error::adviceFor(QString()));
    QTRY_VERIFY(run.find("startupErrorDetails") != nullptr && run.find("startupErrorDetails")->isVisible());
    QVERIFY(logHas(" ERROR Không khởi động được | "));
    QVERIFY(!logHas("Khởi động xong"));
    QCOMPARE(files::readAll(identityFile), damaged);

    // The details: collapsed at first; the copy button puts the text on the clipboard and
    // shows the notice.
    QQuickItem* copy = run.find("technicalDetailsCopy");
    QVERIFY(copy != nullptr && !copy->isVisible());
    QVERIFY(QMetaObject::invokeMethod(run.find("technicalDetailsHeader"), "clicked"));
    QTRY_VERIFY(copy->isVisible());
    QVERIFY(QMetaObject::invokeMethod(copy, "clicked"));
    const QString details = run.find("technicalDetailsText")->property("text").toString();
    QVERIFY(!details.isEmpty());
    QCOMPARE(run.host->services().clipboard->text(), details);
    auto* notices = qobject_cast<NoticeHost*>(app_main::rootView()->notices());
    QVERIFY(notices != nullptr && notices->shown());
    QCOMPARE(notices->text(), QStringLiteral("Đã chép chi tiết kỹ thuật"));

    // The window the user closes is the one on the screen.
    QTRY_VERIFY(run.host->window().isVisible());
    run.host->window().close();
    QTRY_VERIFY_WITH_TIMEOUT(run.exitCode.has_value(), 10000);
    QCOMPARE(*run.exitCode, 0);
    QCOMPARE(run.exitSteps, (QStringList{"call controller", "giải phóng âm thanh", "trả cổng đánh thức", "exit"}));
    QVERIFY(!QFile::exists(home.supportDir() + "/single-instance.port"));
    QCOMPARE(files::readAll(identityFile), damaged);
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }

  // The UI error hook logs what the QML engine reports; the platform hook what escapes an
  // event handler, which then counts as handled.
  void errorHooksLogWhatTheyCatch() {
    app_test::TempHome home;
    AppRun run;
    QTRY_VERIFY_WITH_TIMEOUT(run.find("homePage") != nullptr, 20000);
    QQmlComponent broken(&run.host->engine());
    broken.setData("import QtQuick\nItem { width: noSuchThing.width }",
                   QUrl::fromLocalFile(home.path() + "/Broken.qml"));
    std::unique_ptr<QObject> item(broken.create());
    QVERIFY(item != nullptr);
    QTRY_VERIFY(logHas(" ERROR Lỗi giao diện: "));
    QVERIFY(logHas("noSuchThing"));

    QMetaObject::invokeMethod(
        run.host.get(), [] { throw std::runtime_error("handler failed"); }, Qt::QueuedConnection);
    QTRY_VERIFY(logHas(" ERROR Lỗi không bắt được | handler failed"));
    run.host->requestExit();
    QTRY_VERIFY_WITH_TIMEOUT(run.exitCode.has_value(), 10000);
  }

  // The advice follows the system's wording in the error text.
  void adviceRule_data() {
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("starts");
    const QString port = "Tessaro đang chạy sẵn trên máy này.";
    const QString disk = "Ổ đĩa đã đầy nên Tessaro";
    const QString general = "Thường là do một trong hai việc sau:";
    QTest::newRow("errno 10048") << "SocketException: bind (OS Error: ..., errno = 10048)" << port;
    QTest::newRow("errno 48") << "bind failed, errno = 48" << port;
    QTest::newRow("system wording") << "listen 0.0.0.0:0: Address already in use" << port;
    QTest::newRow("enum name") << "SocketError.AddressInUse" << port;
    QTest::newRow("errno 112") << "FileSystemException: write failed (errno = 112)" << disk;
    QTest::newRow("errno 28") << "errno = 28" << disk;
    QTest::newRow("no space") << "write /x/identity.json: No space left on device" << disk;
    QTest::newRow("disk is full") << "The disk is full" << disk;
    QTest::newRow("not enough space") << "There is Not Enough Space on the disk" << disk;
    QTest::newRow("both: port first") << "errno = 112 then errno = 10048" << port;
    QTest::newRow("empty") << "" << general;
    QTest::newRow("other") << "Invalid JSON at byte 13" << general;
  }
  void adviceRule() {
    QFETCH(QString, error);
    QFETCH(QString, starts);
    StartupErrorModel model;
    model.setError(error);
    QVERIFY2(model.advice().startsWith(starts), qPrintable(model.advice()));
    QCOMPARE(model.showDetails(), !error.isEmpty());
    QCOMPARE(model.headline(), QStringLiteral("Tessaro chưa mở được"));
  }

  // End to end: a full disk while saving the new identity, and a port in use.
  void startupErrorsCarryTheSystemWording_data() {
    QTest::addColumn<bool>("diskFull");
    QTest::addColumn<QString>("starts");
    QTest::newRow("disk full") << true << "Ổ đĩa đã đầy nên Tessaro";
    QTest::newRow("port in use") << false << "Tessaro đang chạy sẵn trên máy này.";
  }
  void startupErrorsCarryTheSystemWording() {
    QFETCH(bool, diskFull);
    QFETCH(QString, starts);
    app_test::TempHome home;
    app_test::QmlWarningWatch watch;
    if (diskFull) {
      files::injectFault({files::Op::Write, ENOSPC, "identity.json", -1});
    } else {
      node_starter::setFactoryForTesting([](node_starter::NodeParts) -> std::unique_ptr<AppNode> {
        return std::make_unique<FailingNode>(QStringLiteral("listen 0.0.0.0:0: ") +
                                             QString::fromLocal8Bit(strerror(EADDRINUSE)));
      });
    }
    AppRun run;
    QTRY_VERIFY_WITH_TIMEOUT(run.find("startupError") != nullptr, 20000);
    files::clearFaults();
    QVERIFY2(labelText(run.find("startupErrorAdvice")).startsWith(starts),
             qPrintable(labelText(run.find("startupErrorAdvice"))));
    run.host->requestExit();
    QTRY_VERIFY_WITH_TIMEOUT(run.exitCode.has_value(), 10000);
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }

  void profileFolderNameAndReceivedFiles_data() {
    QTest::addColumn<QString>("profile");
    QTest::addColumn<bool>("downloadsKnown");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("received");
    QTest::newRow("no profile") << "" << true << "default"
                                << "PC-01"
                                << "DL/Tessaro";
    QTest::newRow("lab") << "lab" << true << "profile-lab"
                         << "PC-01 (lab)"
                         << "DL/Tessaro (lab)";
    QTest::newRow("lab, no downloads folder") << "lab" << false << "profile-lab"
                                              << "PC-01 (lab)"
                                              << "PROFILE/downloads/Tessaro (lab)";
  }
  void profileFolderNameAndReceivedFiles() {
    QFETCH(QString, profile);
    QFETCH(bool, downloadsKnown);
    QFETCH(QString, folder);
    QFETCH(QString, name);
    QFETCH(QString, received);
    app_test::TempHome home;
    if (!profile.isEmpty()) qputenv("TESSARO_PROFILE", profile.toUtf8());
    const QString downloads = home.path() + "/Downloads";
    app_main::setEnvironmentForTesting({[] { return QStringLiteral("PC-01.corp.example"); },
                                        [downloadsKnown, downloads]() -> QString {
                                          if (!downloadsKnown) throw std::runtime_error("no downloads folder");
                                          return downloads;
                                        }});
    Captured captured;
    captureNodes(&captured);
    AppRun run;
    QTRY_VERIFY_WITH_TIMEOUT(run.find("homePage") != nullptr, 20000);
    const QString profileDir = home.supportDir() + "/" + folder;
    QCOMPARE(captured.identityFile, profileDir + "/identity.json");
    QVERIFY(QFile::exists(captured.identityFile));
    QCOMPARE(captured.identityName, name);
    QString expected = received;
    expected.replace("DL", downloads).replace("PROFILE", profileDir);
    QCOMPARE(captured.downloadDir, expected);
    QVERIFY(QFile::exists(profileDir + "/data/logs/app.log"));
    run.host->requestExit();
    QTRY_VERIFY_WITH_TIMEOUT(run.exitCode.has_value(), 10000);
  }

  void defaultName_data() {
    QTest::addColumn<QString>("hostName");
    QTest::addColumn<bool>("throws");
    QTest::addColumn<QString>("name");
    QTest::newRow("first label") << "PC-01.corp.example" << false << "PC-01";
    QTest::newRow("trimmed") << "  desk-7 .lan" << false << "desk-7";
    QTest::newRow("empty") << "" << false << "Máy tính";
    QTest::newRow("localhost in capitals") << "LOCALHOST" << false << "Máy tính";
    QTest::newRow("localhost domain") << "localhost.localdomain" << false << "Máy tính";
    QTest::newRow("look-up fails") << "" << true << "Máy tính";
  }
  void defaultName() {
    QFETCH(QString, hostName);
    QFETCH(bool, throws);
    QFETCH(QString, name);
    QCOMPARE(app_main::tenMayMacDinhFrom([&]() -> QString {
               if (throws) throw std::runtime_error("no host name");
               return hostName;
             }),
             name);
  }

  // The theme follows the node's setting at the next change event, animated; so does the
  // window's own colour, the page background that the root view paints no layer for.
  void themeFollowsTheSettingAtTheNextChange() {
    app_test::TempHome home;
    app_test::QmlWarningWatch watch;
    Captured captured;
    captureNodes(&captured);
    AppRun run;
    QTRY_VERIFY_WITH_TIMEOUT(run.find("homePage") != nullptr, 20000);
    TessaroApp* root = app_main::rootView();
    QVERIFY(root != nullptr);
    const AppTheme light = theme::buildTheme(theme::Brightness::light);
    const AppTheme dark = theme::buildTheme(theme::Brightness::dark);
    captured.node->settings().themeMode = QStringLiteral("light");
    emit captured.node->changes();
    QTRY_COMPARE(root->themeMode(), QStringLiteral("light"));
    QTRY_VERIFY(root->theme().pageBackground == light.pageBackground);
    QQuickWindow* window = &run.host->window();
    QTRY_COMPARE(window->color(), light.pageBackground);

    captured.node->settings().themeMode = QStringLiteral("dark");
    // Not before the change event (whatever is queued runs first).
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QCOMPARE(root->themeMode(), QStringLiteral("light"));
    emit captured.node->changes();
    QCOMPARE(root->themeMode(), QStringLiteral("dark"));
    QVERIFY(root->darkness() < 1);  // animating
    QTRY_VERIFY_WITH_TIMEOUT(root->darkness() == 1, 2000);
    QCOMPARE(root->theme().pageBackground, dark.pageBackground);
    QTRY_COMPARE(window->color(), dark.pageBackground);
    QCOMPARE(ChatColors::of(run.find("homePage")).canvas(), ChatColors::dark().canvas());

    // A stored value other than light or dark follows the system.
    captured.node->settings().themeMode = QStringLiteral("sepia");
    emit captured.node->changes();
    QCOMPARE(root->dark(), theme::systemPrefersDark());
    run.host->requestExit();
    QTRY_VERIFY_WITH_TIMEOUT(run.exitCode.has_value(), 10000);
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }

  // ---- the real program ----

  void missingAppLibraryExitsWithOne() {
    QTemporaryDir dir;
    const QString program = dir.filePath("Tessaro");
    QVERIFY(QFile::copy(kRunnerDir + "/Tessaro", program));
    QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    app_test::TempHome home;
    QProcess p;
    p.setProcessEnvironment(childEnvironment(home));
    p.start(program, {});
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 1);
    QVERIFY2(p.readAllStandardError().contains("Failed to create view controller."), "message missing");
  }

  // Started from another working directory, the program finds data/ beside itself, runs,
  // and a termination request ends it through the exit sequence with code 0.
  void startedFromAnotherFolderFindsItsLibrary() {
    app_test::TempHome home;
    QTemporaryDir elsewhere;
    // An onboarded profile: no welcome prompt is left open when the process ends.
    QVERIFY(QDir().mkpath(home.profileDir() + "/data"));
    QFile settings(home.profileDir() + "/data/settings.json");
    QVERIFY(settings.open(QIODevice::WriteOnly));
    settings.write("{\"onboarded\": true}");
    settings.close();
    QProcess p;
    p.setProcessEnvironment(childEnvironment(home));
    p.setWorkingDirectory(elsewhere.path());
    p.start(kRunnerDir + "/Tessaro", {"--ignored-argument"});
    QVERIFY(p.waitForStarted(10000));
    const QString logFile = home.profileDir() + "/data/logs/app.log";
    QTRY_VERIFY_WITH_TIMEOUT(readText(logFile).contains("Khởi động xong, cổng "), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(home.supportDir() + "/single-instance.port"), 10000);
    p.terminate();
    QVERIFY(p.waitForFinished(30000));
    const QByteArray err = p.readAllStandardError();
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QVERIFY2(p.exitCode() == 0, err.constData());
    QVERIFY(readText(logFile).contains(" INFO Đã dừng"));
    QVERIFY(!QFile::exists(home.supportDir() + "/single-instance.port"));
    QVERIFY2(!err.contains(".qml:") && !err.contains("Lỗi giao diện"), err.constData());
  }

  // A second start with the same application-support folder wakes the first and exits.
  void secondStartWakesTheFirstAndExits() {
    app_test::TempHome home;
    AppRun first;
    QTRY_VERIFY_WITH_TIMEOUT(first.find("homePage") != nullptr, 20000);
    SingleInstance* guard = app_main::singleInstance();
    QVERIFY(guard != nullptr);
    QSignalSpy woken(guard, &SingleInstance::woken);
    first.host->window().hide();

    QProcess second;
    second.setProcessEnvironment(childEnvironment(home));
    second.start(kRunnerDir + "/Tessaro", {});
    QVERIFY(second.waitForStarted(10000));
    // The first copy serves the token on this thread's loop while the second runs.
    QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, 60000);
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(woken.count(), 1, 10000);
    QVERIFY(first.host->window().isVisible());  // brought forward
    // The second copy started no node of its own.
    QCOMPARE(readText(home.profileDir() + "/data/logs/app.log").count("Khởi động xong"), 1);
    first.host->requestExit();
    QTRY_VERIFY_WITH_TIMEOUT(first.exitCode.has_value(), 10000);
  }
};

// The app and the programs this test starts run in a network namespace of their own.
TESSARO_TEST_MAIN(int argc, char** argv) {
  const bool isolated = app_test::isolateNetwork();
  runner::HostApplication app(argc, argv);
  if (!isolated) qInfo("not isolated from the machine's network (needs root); listening on loopback only");
  TestAppStartup test;
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&test, argc, argv);
}
#include "test_app_startup.moc"

}  // namespace test_app_startup
