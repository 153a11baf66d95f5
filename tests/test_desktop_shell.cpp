// The desktop shell: window set-up and size, close to the tray, the tray menu and quit, the
// unread badge, message notices and their sound, the call notice, the hooks of the
// conversation screen; and notices over a real session bus with a notification server of
// the test's own (run under dbus-run-session by the test desktop_shell_dbus).
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QMenu>
#include <QQmlComponent>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include "app_host.h"
#include "desktop_shell.h"
#include "lock_gate.h"
#include "look.h"
#include "main.h"
#include "mobile_support.h"
#include "services.h"
#include "shell_fakes.h"
#include "sounds.h"
#include "timing.h"

namespace test_desktop_shell {

using namespace shell_fakes;

namespace {

const QString kAlice = QStringLiteral("a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1");
const QString kBob = QStringLiteral("b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2");
const QString kGroupId = QStringLiteral("0f7c2d3e-1a2b-4c3d-8e9f-0123456789ab");
// Conversations name a group with the "g_" prefix, while the fake node's groups are keyed by the
// bare id, so both forms are kept.
const QString kGroup = QStringLiteral("g_") + kGroupId;

// The id is made from the first 8 characters of the text, and the time is fixed. Without an author
// the item stands for a direct message; the system flag marks entries such as a missed call.
ChatItem textItem(const QString& conversation, const QString& text, std::optional<QString> author = std::nullopt,
                  bool out = false, bool system = false) {
  ChatItem::Fields f;
  f.text = text;
  f.author = std::move(author);
  f.system = system;
  return ChatItem(QStringLiteral("id-") + text.left(8), out, conversation,
                  models::Time(std::chrono::seconds(1'700'000'000)), f);
}

// An incoming item that carries a file and no text, so a notice has to build its body from the
// file name.
ChatItem fileItem(const QString& conversation, const QString& name, std::optional<QString> author = std::nullopt) {
  ChatItem::Fields f;
  FileInfo file;
  file.name = name;
  file.size = 10;
  f.file = file;
  f.author = std::move(author);
  return ChatItem(QStringLiteral("file-1"), false, conversation, models::Time(std::chrono::seconds(1'700'000'000)), f);
}

// The peer is kAlice in each call made here, which is why call notices are expected to carry the
// title "An". Tests change the state of the returned session themselves to accept or end the call.
std::shared_ptr<CallSession> ringingCall(const QString& cid, CallMedia media = CallMedia::audio) {
  return std::make_shared<CallSession>(cid, true, media, kAlice, CallState::ringing);
}

// Stands in for the app's lock so that a test can count how often hiding the window asked for it.
class FakeLockGate : public LockGateState {
 public:
  void lock() override { ++locks; }
  int locks = 0;
};

// ---- a notification server on the session bus ----

class NotificationServer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  // One Notify call as it came over the bus, with the id that was answered, so tests can follow a
  // chain of replacements.
  struct Notice {
    QString app;
    quint32 replaces;
    QString summary, body;
    QStringList actions;
    quint32 id;
  };
  explicit NotificationServer(QStringList caps) : _caps(std::move(caps)) {}
  QList<Notice> notices;
  QList<quint32> closed;

 public Q_SLOTS:
  // The answer decides how the app writes the body: with "body-markup" in the list it has to
  // escape the text, without it the text goes out plain.
  QStringList GetCapabilities() { return _caps; }
  // QtDBus sends the return value first and then the non-const reference parameters as further
  // results, which gives the four strings of this call in order: name, vendor, version, spec
  // version.
  QString GetServerInformation(QString& vendor, QString& version, QString& spec) {
    vendor = QStringLiteral("test");
    version = QStringLiteral("1");
    spec = QStringLiteral("1.2");
    return QStringLiteral("test-server");
  }
  quint32 Notify(const QString& app, quint32 replaces, const QString& icon, const QString& summary, const QString& body,
                 const QStringList& actions, const QVariantMap& hints, int timeout) {
    Q_UNUSED(icon);
    Q_UNUSED(hints);
    Q_UNUSED(timeout);
    // A notice that replaces another keeps its id, otherwise the next number is taken. Counting
    // starts at 1 because 0 means "replaces nothing": Notify with 0 gives 1, Notify with 1 gives 1
    // again, and the next with 0 gives 2.
    const quint32 id = replaces != 0 ? replaces : ++_next;
    notices.append({app, replaces, summary, body, actions, id});
    return id;
  }
  // Only notes the id; the entry in notices stays, so tests can still compare it after the close.
  void CloseNotification(quint32 id) { closed << id; }

 private:
  QStringList _caps;
  quint32 _next = 0;
};

}  // namespace

class TestDesktopShell : public QObject {
  Q_OBJECT

 private:
  // Host and node are made anew for each test, so the counters and lists in them start from
  // nothing.
  std::unique_ptr<FakeHost> host;
  std::unique_ptr<FakeNode> node;
  // One clock for the whole run: the app's one sound player remembers its last message sound.
  std::unique_ptr<timing::FakeClock> clock;

  // The shell gets a bare pointer to the node. Tests hold the shell in a local variable, so it is
  // gone before cleanup() frees the node and the host.
  std::unique_ptr<DesktopShell> makeShell() { return std::make_unique<DesktopShell>(node.get(), *clock); }

 private Q_SLOTS:
  void initTestCase() {
    clock = std::make_unique<timing::FakeClock>();
    timing::setDefaultClock(clock.get());
  }
  void cleanupTestCase() {
    // The default clock is taken away before the object is freed, so nothing can reach a dead
    // clock through it.
    timing::setDefaultClock(nullptr);
    clock.reset();
  }
  void init() {
    // Moves past the message sound of the test before, which the shared sound player still
    // remembers and which could otherwise keep this test's sound from playing.
    clock->advance(5'000);
    host = std::make_unique<FakeHost>();
    node = std::make_unique<FakeNode>();
    // kAlice is both a peer and a known name, kBob a known name only. The notice texts depend on
    // this: a direct message from kBob counts as from an unknown peer, yet in a group he is shown
    // by name.
    node->peers.insert(kAlice, QStringLiteral("An"));
    node->names.insert(kAlice, QStringLiteral("An"));
    node->names.insert(kBob, QStringLiteral("Bình"));
    node->groups.insert(kGroupId, QStringLiteral("Phòng kế toán"));
    app_host::set(host.get());
    desktop_shell::resetForTesting();
  }
  void cleanup() {
    desktop_shell::settleStartHidden(false);  // lets a waiting ready-to-show step end
    // Whatever a test held back is let go and the event loop runs twice, so that waiting steps end
    // while the host and the node still exist.
    host->notifier.release();
    host->audio.releaseStops();
    host->audio.releasePlays();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    // A test may have put a gate from its own stack here, and that gate is gone by now.
    lock_gate::key().state = nullptr;
    desktop_shell::resetForTesting();
    app_host::set(nullptr);
    node.reset();
    host.reset();
  }

  // ---- sizes ----

  void clampWindowSize_data() {
    QTest::addColumn<QSize>("in");
    QTest::addColumn<QSize>("out");
    // Width stops at 1100 and height loses 80, so 1280x720 becomes 1100x640. In the next row
    // 800x600 loses 40 in width and 80 in height and becomes 760x520.
    QTest::newRow("1920x1080 at 1.5") << QSize(1280, 720) << QSize(1100, 640);
    QTest::newRow("800x600") << QSize(800, 600) << QSize(760, 520);
    QTest::newRow("large") << QSize(3840, 2160) << QSize(1100, 720);
    // The minimum of 420x520 wins even where the window is then larger than the display.
    QTest::newRow("tiny") << QSize(300, 300) << QSize(420, 520);
    // One side that is zero or negative makes the whole size unusable, so the default 1100x720
    // comes back; the good side, 900, is not used either.
    QTest::newRow("zero width") << QSize(0, 900) << QSize(1100, 720);
    QTest::newRow("negative height") << QSize(900, -1) << QSize(1100, 720);
  }
  void clampWindowSize() {
    QFETCH(QSize, in);
    QFETCH(QSize, out);
    QCOMPARE(desktop_shell::clampWindowSize(in), out);
  }

  void startupWindowSize_data() {
    QTest::addColumn<QList<host::DisplayInfo::Display>>("displays");
    QTest::addColumn<QSize>("size");
    QTest::newRow("no display") << QList<host::DisplayInfo::Display>{} << QSize(1100, 720);
    // Physical pixels are divided by the ratio first: 1920x1080 at 1.5 is 1280x720, which is then
    // clamped to 1100x640.
    QTest::newRow("1920x1080 at 1.5") << QList<host::DisplayInfo::Display>{{QSize(1920, 1080), 1.5}}
                                      << QSize(1100, 640);
    QTest::newRow("800x600 at 1") << QList<host::DisplayInfo::Display>{{QSize(800, 600), 1}} << QSize(760, 520);
    // A ratio that is not a number counts as 1, so 800x600 is clamped as it stands.
    QTest::newRow("ratio not a number") << QList<host::DisplayInfo::Display>{{QSize(800, 600), std::nan("")}}
                                        << QSize(760, 520);
    // A ratio of 0 counts as 1 as well, instead of dividing by zero. The second display would give
    // 1100x720, so the expected 760x520 shows that the first one was used.
    QTest::newRow("ratio 0, first display counts")
        << QList<host::DisplayInfo::Display>{{QSize(800, 600), 0}, {QSize(3840, 2160), 2}} << QSize(760, 520);
  }
  void startupWindowSize() {
    QFETCH(QList<host::DisplayInfo::Display>, displays);
    QFETCH(QSize, size);
    host->display.list = displays;
    QCOMPARE(desktop_shell::startupWindowSize(), size);
  }

  // ---- set-up and the start-minimised setting ----

  void setUpShowsTheWindowOnceStartUpKnowsTheSetting() {
    host->display.list = {{QSize(1920, 1080), 1.5}};
    runToEnd(desktop_shell::initDesktopShell());
    FakeWindow& w = host->window_;
    QCOMPARE(w.options.size, QSize(1100, 640));
    QCOMPARE(w.options.minimumSize, QSize(420, 520));
    QVERIFY(w.options.center);
    QCOMPARE(w.options.title, QStringLiteral("Tessaro"));
    // With this set, closing raises an event that the shell answers, and the window is not
    // destroyed at once.
    QVERIFY(w.preventClose);
    QCOMPARE(host->notifier.setupName, QStringLiteral("Tessaro"));
    QCOMPARE(host->tray.iconFile, QStringLiteral("/host_assets/assets/tray_icon.ico"));
    QCOMPARE(host->tray.size, 18);
    QCOMPARE(host->tray.menu.size(), 3);
    QCOMPARE(host->tray.menu[0].key, QStringLiteral("show"));
    QCOMPARE(host->tray.menu[0].label, QStringLiteral("Mở Tessaro"));
    // An entry with an empty key is the line between the two commands.
    QVERIFY(host->tray.menu[1].key.isEmpty());
    QCOMPARE(host->tray.menu[2].key, QStringLiteral("quit"));
    QCOMPARE(host->tray.menu[2].label, QStringLiteral("Thoát Tessaro"));
    QCOMPARE(host->tray.tooltips, QStringList{QStringLiteral("Tessaro")});
    // Not shown before start-up has read the settings.
    QCoreApplication::processEvents();
    QCOMPARE(w.shows, 0);
    desktop_shell::settleStartHidden(false);
    // The waiting step goes on in a later turn of the event loop, so the check has to keep the
    // loop running until the window is shown.
    QTRY_COMPARE(w.shows, 1);
    QCOMPARE(w.focuses, 1);
  }

  void startMinimisedKeepsTheWindowHidden() {
    runToEnd(desktop_shell::initDesktopShell());
    QCoreApplication::processEvents();
    // Start-up reads startMinimised only after the ready-to-show step ran.
    desktop_shell::settleStartHidden(true);
    QTRY_COMPARE(host->window_.hides, 1);
    QCOMPARE(host->window_.shows, 0);
    QVERIFY(desktop_shell::startHidden);
  }

  void setUpWithoutTrayGoesOn() {
    host->services_.tray = nullptr;
    // Both the tray and the notice set-up fail here. Set-up must still reach its end and take over
    // closing, because the shell has to handle a close without a tray too.
    host->notifier.fail = true;
    runToEnd(desktop_shell::initDesktopShell());
    QVERIFY(host->window_.preventClose);
  }

  // ---- close, tray, quit ----

  void closeHidesLocksAndTellsOnce_data() {
    QTest::addColumn<bool>("lockWhenHidden");
    QTest::newRow("lock when hidden") << true;
    QTest::newRow("no lock") << false;
  }
  void closeHidesLocksAndTellsOnce() {
    QFETCH(bool, lockWhenHidden);
    node->s.lockWhenHidden = lockWhenHidden;
    // The gate is installed before the close, as the shell reaches it through the shared key and
    // not through a parameter.
    FakeLockGate gate;
    lock_gate::key().state = &gate;
    runToEnd(desktop_shell::initDesktopShell());
    QVERIFY(desktop_shell::hasTray());
    auto shell = makeShell();
    host->window_.visible = true;
    host->window_.raise(host::WindowControl::Event::close);
    // The notice is the last thing to arrive, so once it is there the hide and the lock can be
    // compared without waiting.
    QTRY_COMPARE(host->notifier.shown.size(), 1);
    QCOMPARE(host->window_.hides, 1);
    QCOMPARE(gate.locks, lockWhenHidden ? 1 : 0);
    QCOMPARE(host->notifier.shown[0].title, QStringLiteral("Tessaro vẫn đang chạy"));
    QCOMPARE(host->notifier.shown[0].body,
             QStringLiteral("Bạn vẫn nhận được tin nhắn. Mở lại hoặc thoát từ biểu tượng ở khay hệ thống."));
    host->window_.raise(host::WindowControl::Event::close);
    QTRY_COMPARE(host->window_.hides, 2);
    QCoreApplication::processEvents();
    // The second close hides the window again but tells nothing; the event loop ran once more
    // before this check to give an unwanted notice time to appear.
    QCOMPARE(host->notifier.shown.size(), 1);
  }

  void failedCloseNoticeIsNotTriedAgain() {
    runToEnd(desktop_shell::initDesktopShell());
    // Set after the set-up, so that only the notice of the close fails.
    host->notifier.fail = true;
    auto shell = makeShell();
    host->window_.raise(host::WindowControl::Event::close);
    QTRY_COMPARE(host->window_.hides, 1);
    host->notifier.fail = false;
    host->window_.raise(host::WindowControl::Event::close);
    QTRY_COMPARE(host->window_.hides, 2);
    QCoreApplication::processEvents();
    // The first try counts although it failed: notices work again at the second close, and still
    // none is shown. The failure does not lead to an exit either.
    QCOMPARE(host->notifier.shown.size(), 0);
    QCOMPARE(host->exitRequests, 0);
  }

  // Where no tray icon could be made, a hidden window could never come back: closing it
  // asks to exit (the exit sequence), once, and hides nothing.
  void closeWithoutTrayRunsTheExitSequence_data() {
    QTest::addColumn<QString>("tray");
    QTest::newRow("no tray service") << "none";
    QTest::newRow("no status notifier host") << "unavailable";
  }
  void closeWithoutTrayRunsTheExitSequence() {
    QFETCH(QString, tray);
    if (tray == "none") host->services_.tray = nullptr;
    // Here the service exists but setting its icon fails; both rows have to end with hasTray()
    // false.
    if (tray == "unavailable") host->tray.failIcon = true;
    runToEnd(desktop_shell::initDesktopShell());
    QVERIFY(!desktop_shell::hasTray());
    auto shell = makeShell();
    host->window_.visible = true;
    host->window_.raise(host::WindowControl::Event::close);
    QTRY_COMPARE(host->exitRequests, 1);
    host->window_.raise(host::WindowControl::Event::close);
    QCoreApplication::processEvents();
    // The second close arrives while the exit is already asked for and must not ask again.
    QCOMPARE(host->exitRequests, 1);
    QCOMPARE(host->window_.hides, 0);
    QVERIFY(host->notifier.shown.isEmpty());
  }

  void trayShowsPopsUpAndQuitsOnce() {
    runToEnd(desktop_shell::initDesktopShell());
    auto shell = makeShell();
    FakeTray& tray = host->tray;
    tray.raise(host::TrayIcon::EventKind::leftDown);
    QTRY_COMPARE(host->window_.shows, 1);
    // Only the press of the left button shows the window; the release must not count as a second
    // click, so shows stays at 1 until the menu item is chosen.
    tray.raise(host::TrayIcon::EventKind::leftUp);
    tray.raise(host::TrayIcon::EventKind::rightDown);
    QCOMPARE(tray.popUps, 1);
    tray.raise(host::TrayIcon::EventKind::menuItem, tray.numberOf(QStringLiteral("show")));
    QTRY_COMPARE(host->window_.shows, 2);
    // An unknown item number is ignored: the count of shows is still 2 at the end.
    tray.raise(host::TrayIcon::EventKind::menuItem, 999);  // no such item
    tray.raise(host::TrayIcon::EventKind::menuItem, tray.numberOf(QStringLiteral("quit")));
    // The second quit finds the first one under way. Node stop, tray removal and window
    // destruction are each expected once.
    tray.raise(host::TrayIcon::EventKind::menuItem, tray.numberOf(QStringLiteral("quit")));
    QTRY_COMPARE(host->window_.destroyed, 1);
    QCoreApplication::processEvents();
    QCOMPARE(node->stops, 1);
    QCOMPARE(tray.removed, 1);
    // Quitting takes the close guard off again, so that the window can really go.
    QVERIFY(!host->window_.preventClose);
    QCOMPARE(host->window_.destroyed, 1);
    QCOMPARE(host->window_.shows, 2);
    // Closing while quitting does nothing.
    host->window_.raise(host::WindowControl::Event::close);
    QCoreApplication::processEvents();
    QCOMPARE(host->window_.hides, 0);
  }

  // ---- badge ----

  void badgeTexts_data() {
    QTest::addColumn<int>("n");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("tooltip");
    QTest::newRow("none") << 0 << "Tessaro"
                          << "Tessaro";
    // The title puts the number in front and the tooltip spells it out. Large numbers are not
    // shortened, and a negative count is treated like 0.
    QTest::newRow("three") << 3 << "(3) Tessaro" << QStringLiteral("Tessaro · 3 tin chưa đọc");
    QTest::newRow("many") << 1200 << "(1200) Tessaro" << QStringLiteral("Tessaro · 1200 tin chưa đọc");
    QTest::newRow("negative") << -1 << "Tessaro"
                              << "Tessaro";
  }
  void badgeTexts() {
    QFETCH(int, n);
    QFETCH(QString, title);
    QFETCH(QString, tooltip);
    QCOMPARE(desktop_shell::badgeTitle(n), title);
    QCOMPARE(desktop_shell::badgeTooltip(n), tooltip);
  }

  void badgeIsSetOnlyWhenTheCountChanges() {
    auto shell = makeShell();
    QCOMPARE(host->window_.titles.size(), 0);  // nothing before the first change
    node->unread = 3;
    emit node->changes();
    // Same count as before, so nothing is set: three signals with the counts 3, 3 and 0 give two
    // titles and two tooltips.
    emit node->changes();
    node->unread = 0;
    emit node->changes();
    QCOMPARE(host->window_.titles, (QStringList{QStringLiteral("(3) Tessaro"), QStringLiteral("Tessaro")}));
    QCOMPARE(host->tray.tooltips, (QStringList{QStringLiteral("Tessaro · 3 tin chưa đọc"), QStringLiteral("Tessaro")}));
  }

  // ---- hooks ----

  void hooks() {
    desktop_shell::setOpenConversation(kAlice);
    QCOMPARE(desktop_shell::openConversation, std::optional<QString>(kAlice));
    // Clearing with another id changes nothing. A screen that goes away late can therefore not
    // wipe out the conversation opened after it.
    desktop_shell::clearOpenConversation(kBob);
    QCOMPARE(desktop_shell::openConversation, std::optional<QString>(kAlice));
    desktop_shell::clearOpenConversation(kAlice);
    QCOMPARE(desktop_shell::openConversation, std::nullopt);

    QSignalSpy foreground(desktop_shell::appForeground(), &desktop_shell::ForegroundEvents::foreground);
    auto shell = makeShell();
    host->window_.raise(host::WindowControl::Event::focus);
    host->window_.raise(host::WindowControl::Event::restore);
    host->window_.raise(host::WindowControl::Event::blur);
    host->window_.raise(host::WindowControl::Event::resize);
    // Focus and restore count as coming to the front; blur and resize do not.
    QCOMPARE(foreground.count(), 2);
    shell->onApplicationStateChanged(Qt::ApplicationInactive);
    QCOMPARE(node->refreshes, 0);
    // Becoming active does two things: the node is refreshed once and the foreground signal goes
    // out a third time. Becoming inactive did neither.
    shell->onApplicationStateChanged(Qt::ApplicationActive);
    QTRY_COMPARE(node->refreshes, 1);
    QCOMPARE(foreground.count(), 3);
  }

  void appIsVisible_data() {
    QTest::addColumn<bool>("visible");
    QTest::addColumn<bool>("focused");
    QTest::addColumn<bool>("fail");
    QTest::addColumn<bool>("answer");
    QTest::newRow("in front") << true << true << false << true;
    // Being on screen is not enough, the window must have the focus as well.
    QTest::newRow("behind") << true << false << false << false;
    QTest::newRow("hidden") << false << true << false << false;
    // When the window cannot be asked the answer is yes, although the fake says hidden and without
    // focus.
    QTest::newRow("asking fails") << false << false << true << true;
  }
  void appIsVisible() {
    QFETCH(bool, visible);
    QFETCH(bool, focused);
    QFETCH(bool, fail);
    QFETCH(bool, answer);
    host->window_.visible = visible;
    host->window_.focused = focused;
    host->window_.failQueries = fail;
    QCOMPARE(runToEnd(desktop_shell::appIsVisible()), answer);
  }

  // ---- message sound and notices ----

  void shouldSoundForMessage_data() {
    QTest::addColumn<QString>("conversation");
    QTest::addColumn<bool>("out");
    QTest::addColumn<bool>("system");
    QTest::addColumn<QString>("author");
    // Names the one obstacle a row adds; an empty value leaves the defaults. With one obstacle per
    // row, a wrong answer points at the rule that broke.
    QTest::addColumn<QString>(
        "setting");  // "" | "noNotifications" | "noSound" | "muted" | "blocked" | "call" | "endedCall"
    QTest::addColumn<bool>("visible");
    QTest::addColumn<QString>("open");
    QTest::addColumn<bool>("sound");
    QTest::newRow("plain") << kAlice << false << false << ""
                           << "" << false << "" << true;
    QTest::newRow("own") << kAlice << true << false << ""
                         << "" << false << "" << false;
    QTest::newRow("system item (missed call)") << kAlice << false << true << ""
                                               << "" << false << "" << false;
    QTest::newRow("notifications off") << kAlice << false << false << ""
                                       << "noNotifications" << false << "" << false;
    QTest::newRow("message sound off") << kAlice << false << false << ""
                                       << "noSound" << false << "" << false;
    QTest::newRow("muted group mention") << kGroup << false << false << kBob << "muted" << false << "" << false;
    // Blocking is checked in two places: here through the author inside a group, in the next row
    // through the conversation itself, where the item has no author.
    QTest::newRow("blocked author") << kGroup << false << false << kBob << "blocked" << false << "" << false;
    QTest::newRow("blocked peer") << kBob << false << false << ""
                                  << "blocked" << false << "" << false;
    QTest::newRow("during a call") << kAlice << false << false << ""
                                   << "call" << false << "" << false;
    // The node still holds the call after it ended, so the state decides, not whether a call is
    // there.
    QTest::newRow("after a call") << kAlice << false << false << ""
                                  << "endedCall" << false << "" << true;
    QTest::newRow("open and visible") << kAlice << false << false << ""
                                      << "" << true << kAlice << false;
    // An open conversation is silent only while the app is visible; the row before differs in just
    // that flag.
    QTest::newRow("open, not visible") << kAlice << false << false << ""
                                       << "" << false << kAlice << true;
    QTest::newRow("other open") << kAlice << false << false << ""
                                << "" << true << kBob << true;
  }
  void shouldSoundForMessage() {
    QFETCH(QString, conversation);
    QFETCH(bool, out);
    QFETCH(bool, system);
    QFETCH(QString, author);
    QFETCH(QString, setting);
    QFETCH(bool, visible);
    QFETCH(QString, open);
    QFETCH(bool, sound);
    if (setting == "noNotifications") node->s.notifications = false;
    if (setting == "noSound") node->s.messageSound = false;
    if (setting == "muted") node->muted.insert(conversation);
    // Puts in kBob for both blocked rows, since he is the author in one and the conversation in
    // the other.
    if (setting == "blocked") node->blocked.insert(kBob);
    if (setting == "call") node->call = ringingCall(QStringLiteral("c1"));
    if (setting == "endedCall") {
      node->call = ringingCall(QStringLiteral("c1"));
      node->call->state = CallState::ended;
    }
    const ChatItem item = textItem(conversation, QStringLiteral("xin chào"),
                                   author.isEmpty() ? std::nullopt : std::optional(author), out, system);
    // The table's columns hold plain strings, so an empty one is turned into "no value" here and
    // for the author above.
    const std::optional<QString> openId = open.isEmpty() ? std::nullopt : std::optional(open);
    QCOMPARE(desktop_shell::shouldSoundForMessage(*node, item, visible, openId), sound);
  }

  void noticeTexts_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("body");
    // In a group the title is the group's name and the author's name leads the body; a direct
    // message needs no such lead, as its title already names the sender.
    QTest::newRow("group with author") << "group" << QStringLiteral("Phòng kế toán")
                                       << QStringLiteral("Bình: chào cả nhà");
    // No name is known for this group and the item has no author, so the title falls back to a
    // general word and the body has no lead.
    QTest::newRow("unknown group") << "unknownGroup" << QStringLiteral("Nhóm") << QStringLiteral("chào cả nhà");
    QTest::newRow("group file") << "groupFile" << QStringLiteral("Phòng kế toán")
                                << QStringLiteral("Bình: 📎 bao-cao.xlsx");
    QTest::newRow("direct") << "direct" << QStringLiteral("An") << QStringLiteral("chào cả nhà");
    QTest::newRow("unknown peer") << "unknownPeer" << QStringLiteral("Tin nhắn mới") << QStringLiteral("chào cả nhà");
    QTest::newRow("direct file") << "directFile" << QStringLiteral("An") << QStringLiteral("📎 Muốn gửi tệp anh.png");
    // 300 characters are cut to the first 200 with an ellipsis added; exactly 200, in the row
    // after, stay whole and get none.
    QTest::newRow("300 characters") << "long" << QStringLiteral("An")
                                    << QString(200, QLatin1Char('x')) + QStringLiteral("…");
    QTest::newRow("200 exactly") << "exact" << QStringLiteral("An") << QString(200, QLatin1Char('y'));
    // The text is 199 letters and two emoji of two UTF-16 units each, 203 in all. A cut at 200
    // would split the first emoji, so it moves back to 199 and the ellipsis follows.
    QTest::newRow("a pair across the cut")
        << "pair" << QStringLiteral("An") << QString(199, QLatin1Char('z')) + QStringLiteral("…");
    // A system item carries its finished text, which goes into the body unchanged.
    QTest::newRow("missed call") << "missed" << QStringLiteral("An") << QStringLiteral("Cuộc gọi thoại · bạn đã bỏ lỡ");
  }
  void noticeTexts() {
    QFETCH(QString, kind);
    QFETCH(QString, title);
    QFETCH(QString, body);
    const QString hello = QStringLiteral("chào cả nhà");
    // The plain direct message is the starting point and stays for the row "direct"; the other
    // kinds replace it below.
    ChatItem item = textItem(kAlice, hello);
    if (kind == "group") item = textItem(kGroup, hello, kBob);
    if (kind == "unknownGroup") item = textItem(QStringLiteral("g_ffffffff-0000-4000-8000-000000000000"), hello);
    if (kind == "groupFile") item = fileItem(kGroup, QStringLiteral("bao-cao.xlsx"), kBob);
    if (kind == "unknownPeer") item = textItem(kBob, hello);
    if (kind == "directFile") item = fileItem(kAlice, QStringLiteral("anh.png"));
    if (kind == "long") item = textItem(kAlice, QString(300, QLatin1Char('x')));
    if (kind == "exact") item = textItem(kAlice, QString(200, QLatin1Char('y')));
    if (kind == "pair") item = textItem(kAlice, QString(199, QLatin1Char('z')) + QStringLiteral("😀😀"));
    if (kind == "missed") item = textItem(kAlice, QStringLiteral("Cuộc gọi thoại · bạn đã bỏ lỡ"), {}, false, true);
    const desktop_shell::NoticeText notice = desktop_shell::messageNotice(*node, item);
    QCOMPARE(notice.title, title);
    QCOMPARE(notice.body, body);
  }

  void messageNoticeAndSoundByWindowState_data() {
    QTest::addColumn<bool>("visible");
    QTest::addColumn<bool>("focused");
    QTest::addColumn<QString>("open");
    QTest::addColumn<bool>("sound");
    QTest::addColumn<bool>("notice");
    QTest::newRow("open conversation in front") << true << true << kAlice << false << false;
    // A visible window without the focus does not count as in front, so the open conversation gets
    // both sound and notice.
    QTest::newRow("open conversation, not focused") << true << false << kAlice << true << true;
    // In front but in another conversation, the user hears the sound and gets no notice, as the
    // app is already before them.
    QTest::newRow("other conversation in front") << true << true << kBob << true << false;
    QTest::newRow("hidden in the tray") << false << false << kAlice << true << true;
  }
  void messageNoticeAndSoundByWindowState() {
    QFETCH(bool, visible);
    QFETCH(bool, focused);
    QFETCH(QString, open);
    QFETCH(bool, sound);
    QFETCH(bool, notice);
    clock->advance(5'000);  // the app's sound player remembers the last message sound
    host->window_.visible = visible;
    host->window_.focused = focused;
    desktop_shell::setOpenConversation(open);
    auto shell = makeShell();
    emit node->incoming(textItem(kAlice, QStringLiteral("alo")));
    const QString messageSound = QStringLiteral("play:effects:asset:assets/sounds/message.wav");
    // What is expected is waited for. What is not expected can only be checked after the event
    // loop has had its turns, which is what the lines below do.
    if (sound) QTRY_VERIFY(host->audio.plays().contains(messageSound));
    if (notice) QTRY_COMPARE(host->notifier.shown.size(), 1);
    QTest::qWait(0);
    QCoreApplication::processEvents();
    QCOMPARE(host->audio.plays().contains(messageSound), sound);
    QCOMPARE(host->notifier.shown.size(), notice ? 1 : 0);
  }

  void notificationsOffMeansSilence() {
    clock->advance(5'000);
    // Message sound is left on here: turning notifications off must silence it as well, and the
    // audio log stays empty, without even a request.
    node->s.notifications = false;
    auto shell = makeShell();
    emit node->incoming(textItem(kAlice, QStringLiteral("alo")));
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QVERIFY(host->audio.log.isEmpty());
    QVERIFY(host->notifier.shown.isEmpty());
  }

  void mentionInMutedGroupNotifiesWithoutSound() {
    clock->advance(5'000);
    node->muted.insert(kGroup);
    auto shell = makeShell();
    emit node->incoming(textItem(kGroup, QStringLiteral("@An xem giúp"), kBob));
    // Muting takes away the sound but not the notice of this item.
    QTRY_COMPARE(host->notifier.shown.size(), 1);
    QVERIFY(host->audio.plays().isEmpty());
  }

  void clickOnNoticeOpensItsConversation() {
    auto shell = makeShell();
    QSignalSpy opened(shell.get(), &DesktopShell::openRequested);
    emit node->incoming(textItem(kGroup, QStringLiteral("họp lúc 3 giờ"), kBob));
    QTRY_COMPARE(host->notifier.shown.size(), 1);
    QVERIFY(host->notifier.shown[0].onClick);
    // The notice carries its own click handler, so calling it plays the user's click. It shows and
    // focuses the window and asks for the conversation by its full key, "g_" included.
    host->notifier.shown[0].onClick();
    QTRY_COMPARE(opened.count(), 1);
    QCOMPARE(opened[0][0].toString(), kGroup);
    QCOMPARE(host->window_.shows, 1);
    QCOMPARE(host->window_.focuses, 1);
  }

  // ---- the call notice ----

  void ringingTwentySecondsGivesFourNotices_data() {
    QTest::addColumn<bool>("reuseIds");
    QTest::addColumn<QString>("end");
    QTest::newRow("new ids, accepted") << false << "accepted";
    QTest::newRow("new ids, declined") << false << "ended";
    QTest::newRow("server replaces in place") << true << "ended";
  }
  void ringingTwentySecondsGivesFourNotices() {
    QFETCH(bool, reuseIds);
    QFETCH(QString, end);
    // The fake either gives each notice a new id or keeps the id of the one it replaces, as
    // notification servers may do either.
    host->notifier.reuseIds = reuseIds;
    auto shell = makeShell();
    node->call = ringingCall(QStringLiteral("c1"), CallMedia::video);
    emit node->callEvent({CallEventKind::incoming, node->call});
    QTRY_COMPARE(host->notifier.shown.size(), 1);
    // One second at a time with the event loop between, so that the id of each notice is back
    // before the next is due. Four notices in 20 seconds fit one at the start and repeats at 6, 12
    // and 18 seconds.
    for (int i = 0; i < 20; ++i) {
      clock->advance(1'000);
      QCoreApplication::processEvents();
    }
    QTRY_COMPARE(host->notifier.shown.size(), 4);
    QCOMPARE(host->window_.shows, 1);  // the window came forward once
    for (const auto& shown : host->notifier.shown) {
      QCOMPARE(shown.title, QStringLiteral("An"));
      QCOMPARE(shown.body, QStringLiteral("Cuộc gọi video đến"));
    }
    // Each repeat names the one before it, which forms a chain and keeps notices of the same call
    // from piling up.
    for (int i = 1; i < 4; ++i) QCOMPARE(host->notifier.shown[i].replaces, host->notifier.shown[i - 1].id);
    // Each new notice closed the one before it; one that replaced in place is kept.
    QCOMPARE(host->notifier.closed.size(), reuseIds ? 0 : 3);
    const quint32 last = host->notifier.shown.last().id;
    QCOMPARE(shell->callNotice(), std::optional<quint32>(last));
    // The session's state changes before the event goes out, so a shell that looks at the call
    // while handling the event sees the new state.
    node->call->state = end == "accepted" ? CallState::active : CallState::ended;
    emit node->callEvent({end == "accepted" ? CallEventKind::accepted : CallEventKind::ended, node->call});
    QCOMPARE(host->notifier.closed.last(), last);
    QCOMPARE(shell->callNotice(), std::nullopt);
    // Long enough for several more repeats, so an unchanged count of 4 shows that the repeating
    // has ended.
    clock->advance(30'000);
    QCoreApplication::processEvents();
    QCOMPARE(host->notifier.shown.size(), 4);
  }

  void ringStopsWhenTheCallStopsRinging() {
    auto shell = makeShell();
    node->call = ringingCall(QStringLiteral("c1"));
    emit node->callEvent({CallEventKind::incoming, node->call});
    QTRY_COMPARE(host->notifier.shown.size(), 1);
    QCOMPARE(host->notifier.shown[0].body, QStringLiteral("Cuộc gọi thoại đến"));
    node->call = ringingCall(QStringLiteral("c2"));  // replaced, without an event to this shell
    clock->advance(6'000);
    clock->advance(6'000);
    QCoreApplication::processEvents();
    // Twelve seconds would have brought two repeats. The ring compares its call with the node's
    // current one when it is due, so it stops although no event told it to.
    QCOMPARE(host->notifier.shown.size(), 1);
  }

  void callNoticeOnItsWayWhenTheCallEndsIsClosed() {
    // Holds the notice back inside the fake, so the call can end while its id is still unknown to
    // the shell.
    host->notifier.hold = true;
    auto shell = makeShell();
    node->call = ringingCall(QStringLiteral("c1"));
    emit node->callEvent({CallEventKind::incoming, node->call});
    QCoreApplication::processEvents();
    node->call->state = CallState::ended;
    emit node->callEvent({CallEventKind::ended, node->call});
    host->notifier.release();
    QTRY_COMPARE(host->notifier.shown.size(), 1);
    // At the end of the call there was no id to close, so the shell has to close the notice when
    // it finally arrives; otherwise it would stay up for a call that is over.
    QTRY_COMPARE(host->notifier.closed, QList<quint32>{host->notifier.shown[0].id});
    QCOMPARE(shell->callNotice(), std::nullopt);
  }

  void disposalLetsGo() {
    auto shell = makeShell();
    node->call = ringingCall(QStringLiteral("c1"));
    emit node->callEvent({CallEventKind::incoming, node->call});
    QTRY_COMPARE(host->notifier.shown.size(), 1);
    QCOMPARE(host->window_.listeners.size(), 1);
    QCOMPARE(host->tray.listeners.size(), 1);
    // Destroying the shell has to undo all its ties: window and tray listeners, the call notice on
    // screen, the repeat timer and the node's signals. The steps below try each in turn.
    shell.reset();
    QCOMPARE(host->window_.listeners.size(), 0);
    QCOMPARE(host->tray.listeners.size(), 0);
    QCOMPARE(host->notifier.closed, QList<quint32>{host->notifier.shown[0].id});
    clock->advance(12'000);
    QCoreApplication::processEvents();
    QCOMPARE(host->notifier.shown.size(), 1);
    emit node->incoming(textItem(kAlice, QStringLiteral("alo")));
    QCoreApplication::processEvents();
    QCOMPARE(host->notifier.shown.size(), 1);
  }

  // ---- over a real session bus ----

  void noticesOverTheSessionBus_data() {
    QTest::addColumn<bool>("markup");
    QTest::newRow("server reads markup") << true;
    QTest::newRow("plain-text server") << false;
  }
  void noticesOverTheSessionBus() {
    QFETCH(bool, markup);
    // The test takes the well-known name of the notification service, which on a normal desktop
    // belongs to the desktop's own server, so it needs a bus to itself.
    if (qEnvironmentVariable("TESSARO_PRIVATE_BUS") != QLatin1String("1"))
      QSKIP("runs on a bus of its own only (ctest desktop_shell_dbus)");
    // The server has a connection of its own under a private name, so its traffic with the app
    // really passes over the bus.
    QDBusConnection serverBus =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("notification-server"));
    QVERIFY(serverBus.isConnected());
    QStringList caps{QStringLiteral("actions"), QStringLiteral("body")};
    if (markup) caps << QStringLiteral("body-markup");
    NotificationServer server(caps);
    // The object is in place before the service name is taken, so whoever finds the name also
    // finds something that answers.
    QVERIFY(serverBus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server,
                                     QDBusConnection::ExportAllSlots));
    QVERIFY(serverBus.registerService(QStringLiteral("org.freedesktop.Notifications")));
    // Also runs when a check fails and the test returns early. It is declared after the server, so
    // it takes the server off the bus before that object is destroyed, and the second row can
    // connect afresh.
    auto cleanupServer = qScopeGuard([&] {
      serverBus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
      serverBus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
      QDBusConnection::disconnectFromBus(QStringLiteral("notification-server"));
    });

    // Declared before the shell, so it outlives the shell that uses it.
    runner::NotificationService notifications;
    host->services_.notifications = &notifications;
    notifications.setup(QStringLiteral("Tessaro"));
    auto shell = makeShell();
    QSignalSpy opened(shell.get(), &DesktopShell::openRequested);
    emit node->incoming(textItem(kAlice, QStringLiteral("<b>gấp</b> & <a href=\"x\">xem</a>")));
    QTRY_COMPARE(server.notices.size(), 1);
    const NotificationServer::Notice notice = server.notices[0];
    QCOMPARE(notice.app, QStringLiteral("Tessaro"));
    QCOMPARE(notice.summary, QStringLiteral("An"));
    // A server that reads markup must get the text escaped, quotes included, or a sender could
    // format the notice or put a link in it. A plain-text server would show the escapes as they
    // are, so it gets the text untouched.
    QCOMPARE(notice.body, markup
                              ? QStringLiteral("&lt;b&gt;gấp&lt;/b&gt; &amp; &lt;a href=&quot;x&quot;&gt;xem&lt;/a&gt;")
                              : QStringLiteral("<b>gấp</b> & <a href=\"x\">xem</a>"));
    // The action key that a server reports when the notice itself is clicked.
    QVERIFY(notice.actions.contains(QStringLiteral("default")));

    if (look::wanted()) {
      // The notice as the server got it, drawn as a desktop would (markup read when offered).
      QQmlEngine engine;
      QQmlComponent component(&engine);
      component.setData(R"(
        import QtQuick
        Window {
          width: 380; height: 110; visible: true; color: "#202124"
          property string summary; property string body; property bool markup
          Rectangle { anchors.fill: parent; anchors.margins: 8; radius: 10; color: "#303134"
            Column { anchors.fill: parent; anchors.margins: 12; spacing: 6
              Text { text: summary; color: "white"; font.bold: true; font.pixelSize: 15 }
              Text { text: body; color: "#e8eaed"; font.pixelSize: 13; width: parent.width; wrapMode: Text.Wrap
                     textFormat: markup ? Text.StyledText : Text.PlainText }
              Text { text: "[Mở]"; color: "#8ab4f8"; font.pixelSize: 12 } } } })",
                        QUrl());
      std::unique_ptr<QObject> card(component.createWithInitialProperties(
          {{"summary", notice.summary}, {"body", notice.body}, {"markup", markup}}));
      auto* window = qobject_cast<QQuickWindow*>(card.get());
      // Covers both a component that did not load and a root that is no window; the error text
      // tells which QML line failed.
      QVERIFY2(window != nullptr, qPrintable(component.errorString()));
      QVERIFY(QTest::qWaitForWindowExposed(window));
      look::save(window, markup ? QStringLiteral("notice-markup-server") : QStringLiteral("notice-plain-server"));
    }

    // The server's default action opens the conversation (once the answer to the notice,
    // which names its id, is back: a user cannot click before the notice is up).
    QTRY_VERIFY(notifications.handlesClick(notice.id));
    QDBusMessage signal =
        QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                   QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
    // The signal carries an unsigned 32-bit id and the action key. The id's type matters, since
    // QtDBus matches a signal to its receiver by the argument types.
    signal << notice.id << QStringLiteral("default");
    QVERIFY(serverBus.send(signal));
    QTRY_COMPARE(opened.count(), 1);
    QCOMPARE(opened[0][0].toString(), kAlice);
    QCOMPARE(host->window_.shows, 1);

    // The call notice replaces itself in place, and goes when the call is answered.
    node->call = ringingCall(QStringLiteral("c1"));
    emit node->callEvent({CallEventKind::incoming, node->call});
    QTRY_COMPARE(server.notices.size(), 2);
    // The server's answer (the notice's id) has to be back before the notice is shown again.
    QTRY_COMPARE(shell->callNotice(), std::optional<quint32>(server.notices[1].id));
    // Brings the first repeat of the ring. Had the id not been back, the shell would have had
    // nothing to name as replaced, and a second notice would have appeared.
    clock->advance(6'000);
    QTRY_COMPARE(server.notices.size(), 3);
    QCOMPARE(server.notices[2].replaces, server.notices[1].id);
    // The server answered with the id it was given, so the shell's notice keeps its number over
    // the repeat.
    QTRY_COMPARE(shell->callNotice(), std::optional<quint32>(server.notices[1].id));
    node->call->state = CallState::active;
    emit node->callEvent({CallEventKind::accepted, node->call});
    // The notice goes; when the answer to the last showing comes back after the accept, that
    // notice (the same one, replaced in place) is closed once more as it arrives.
    QTRY_VERIFY(!server.closed.isEmpty());
    // Every id closed belongs to the call; the notice of the message, which has another id, is
    // left alone.
    for (quint32 id : server.closed) QCOMPARE(id, server.notices[1].id);
    // Puts the fake back while the shell still exists, as the real service is local to this test.
    host->services_.notifications = &host->notifier;
  }

  // ---- the tray menu, shown directly (a virtual display has no tray) ----

  void trayMenuLook() {
    if (!look::wanted()) QSKIP("screenshots only (scripts/look)");
    runner::TrayService tray;
    // Returns the items as the tray took them, line included, hence three.
    QList<host::TrayIcon::MenuItem> items = tray.setMenu({{QStringLiteral("show"), QStringLiteral("Mở Tessaro")},
                                                          {QString(), QString()},
                                                          {QStringLiteral("quit"), QStringLiteral("Thoát Tessaro")}});
    QCOMPARE(items.size(), 3);
    QMenu* menu = tray.menu();
    QVERIFY(menu != nullptr);
    menu->popup(QPoint(100, 100));
    // The picture is taken only once the menu is really on screen.
    QVERIFY(QTest::qWaitForWindowExposed(menu));
    menu->grab().save(QDir(qEnvironmentVariable("TESSARO_LOOK_DIR")).filePath(QStringLiteral("tray-menu.png")));
    menu->hide();
  }
};

// Starts a full GUI application, which the menu and the QML window need.
QTEST_MAIN(TestDesktopShell)
#include "test_desktop_shell.moc"

}  // namespace test_desktop_shell
