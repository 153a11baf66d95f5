// The lock gate and its screens over a real node on loopback, on the harness's fake
// clock: the back-off table, the idle lock and calls, activity, the curtain above every
// route, dialog and menu, the forgotten-password dialog in its two modes, setting a
// password and the one-time display of the recovery code.
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>
#include <memory>

#include "app_host.h"
#include "app_test_support.h"
#include "call_controller.h"
#include "dialog_layer.h"
#include "dialog_scene.h"
#include "dialogs.h"
#include "lock_gate.h"
#include "lock_screen.h"
#include "look.h"
#include "main.h"
#include "node/chat_node_calls.h"
#include "node_harness.h"
#include "notices.h"
#include "records/calls.h"
#include "route_scene.h"
#include "routes.h"
#include "services/app_lock.h"
#include "shortcut_dispatcher.h"
#include "store/app_log.h"
#include "stored_item.h"
#include "theme.h"

namespace test_lock_gate {

using nodetest::NodeHarness;
using nodetest::TestNode;

namespace {

const QString kPassword = QStringLiteral("mật-khẩu-1");
const QString kCode = QStringLiteral("ABCD-EFGH-JKMN-PQRS");

// The frame of the app's root view: the route stack, the dialog layer and the lock layer
// inside the scopes, the notice bar on top.
const char* kScene = R"(
import QtQuick
import QtQuick.Controls.Material
import Tessaro

ThemedRoot {
    id: root
    required property var theme
    required property NoticeHost notices
    required property QtObject node
    required property Routes routes
    required property QtObject controller
    anchors.fill: parent
    appTheme: root.theme

    NoticeScope {
        anchors.fill: parent
        host: root.notices
        NodeScope {
            node: root.node
            CallScope {
                controller: root.controller
                Item {
                    RouteStack {
                        objectName: "routeStack"
                        routes: root.routes
                        anchors.fill: parent
                        visible: !lockLayer.covering
                    }
                    DialogLayer {
                        objectName: "dialogLayer"
                        anchors.fill: parent
                        visible: !lockLayer.covering
                    }
                    LockLayer { id: lockLayer; anchors.fill: parent }
                    NoticeBar {
                        notices: root.notices
                        anchors.horizontalCenter: parent.horizontalCenter
                    }
                }
            }
        }
    }
}
)";

class Scene {
 public:
  Scene(ChatNode& node, timing::Clock& clock, bool dark = false, int width = 1000, int height = 700)
      : notices(clock), window(std::make_unique<QQuickWindow>()), host(engine, *window) {
    host.nativeServices.clipboard = &clipboard;
    app_host::set(&host);
    routes = std::make_unique<Routes>(QStringLiteral("settings/LockGate.qml"), QVariantMap{});
    controller = std::make_unique<CallController>(nullptr);
    window->resize(width, height);
    root = app_test::showRouteScene(engine, *window, kScene, QStringLiteral("LockTestScene.qml"), dark, notices, node,
                                    *routes, *controller);
  }
  ~Scene() {
    root.reset();
    window.reset();
    app_host::set(nullptr);
    lock_gate::key().state = nullptr;
  }

  // The first visible item of that name in the view tree, else any.
  QQuickItem* find(const QString& name) const {
    return root ? app_test::findItem(window->contentItem(), name) : nullptr;
  }
  LockGateState* gate() const {
    QQuickItem* g = find(QStringLiteral("lockGate"));
    return g != nullptr ? g->property("gateState").value<LockGateState*>() : nullptr;
  }
  QQuickItem* curtain() const { return find(QStringLiteral("lockCurtain")); }
  LockCurtainState* curtainState() const {
    QQuickItem* c = curtain();
    return c != nullptr ? c->property("curtainState").value<LockCurtainState*>() : nullptr;
  }
  QQuickItem* home() const { return find(QStringLiteral("homePage")); }
  DialogLayer* layer(const QString& name) const { return qobject_cast<DialogLayer*>(find(name)); }
  QQuickItem* mainDialog() const { return layer(QStringLiteral("dialogLayer"))->topDialog(); }
  QQuickItem* curtainDialog() const {
    DialogLayer* l = layer(QStringLiteral("lockDialogLayer"));
    return l != nullptr ? l->topDialog() : nullptr;
  }
  ForgotDialogState* forgot() const {
    QQuickItem* d = curtainDialog();
    return d != nullptr ? d->property("forgotState").value<ForgotDialogState*>() : nullptr;
  }
  // Opens the forgotten-password dialog from the curtain and waits for it.
  ForgotDialogState* openForgot() const {
    if (LockCurtainState* c = curtainState()) c->forgot();
    if (!QTest::qWaitFor([this] { return forgot() != nullptr; }, test_bundle::kTryMs)) return nullptr;
    return forgot();
  }
  void pressIn(QQuickItem* item) const {
    window->grabWindow();
    const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, at.toPoint());
  }
  void moveIn(QQuickItem* item) const {
    const QPointF at = item->mapToScene(QPointF(item->width() / 3, item->height() / 3));
    QTest::mouseMove(window.get(), at.toPoint());
  }
  static void answer(QQuickItem* dialog, const QVariant& value) {
    QMetaObject::invokeMethod(dialog, "close", Q_ARG(QVariant, value));
  }
  void save(const QString& name) const {
    window->grabWindow();
    look::save(window.get(), name);
  }

  app_test::AppEngine engine;
  NoticeHost notices;
  std::unique_ptr<QQuickWindow> window;
  app_test::StubHost host;
  dialog_scene::FakeClipboard clipboard;
  std::unique_ptr<Routes> routes;
  std::unique_ptr<CallController> controller;
  std::unique_ptr<QQuickItem> root;
};

// The lock keys of a password, and of a recovery code when given.
void setLock(AppSettings& s, const QString& password, const std::optional<QString>& code) {
  const LockHash p = NodeHarness::run(AppLock::create(password));
  s.lockHash = p.hash;
  s.lockSalt = p.salt;
  if (code) {
    const LockHash r = NodeHarness::run(AppLock::create(AppLock::normaliseRecoveryCode(*code)));
    s.lockRecoveryHash = r.hash;
    s.lockRecoverySalt = r.salt;
  }
}

void onboarded(AppSettings& s) { s.onboarded = true; }

// Types the text into the window's focused field, one character at a time.
void typeText(QWindow* window, const QString& text) {
  for (const QChar c : text) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
    QGuiApplication::sendEvent(window, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
    QGuiApplication::sendEvent(window, &release);
  }
}

// A started node whose password and recovery code are set, on the harness's clock, which
// is also the default clock of the screens.
struct LockedProfile {
  LockedProfile() { timing::setDefaultClock(&h.clock()); }
  NodeHarness h;
  TestNode& a = h.addStarted("a", [](AppSettings& s) {
    onboarded(s);
    setLock(s, kPassword, kCode);
  });
};

// Tries the text on the curtain and waits for the check to end.
void tryPassword(Scene& scene, const QString& text) {
  LockCurtainState* c = scene.curtainState();
  QVERIFY(c != nullptr);
  c->setPassword(text);
  c->unlock();
  QTRY_VERIFY(scene.curtainState() == nullptr || !scene.curtainState()->checking());
}

}  // namespace

class TestLockGate : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // The passwords set and typed here are hashed with few iterations; test_app_lock checks
  // the derivation at its real count.
  void initTestCase() { AppLock::setIterationsForTesting(1'000); }

  void init() { AppLog::resetForTesting(); }
  void cleanup() {
    timing::setDefaultClock(nullptr);
    AppLock::setIterationsForTesting(1'000);
  }

  // ---- the back-off, as a table ----
  void backoffTable_data() {
    QTest::addColumn<qint64>("step");
    QTest::addColumn<QList<qint64>>("waits");  // the wait after failures 1, 2, 3, 4, 5
    QTest::newRow("password") << lock_screen::kPasswordStepMs << QList<qint64>{0, 0, 5'000, 10'000, 15'000};
    QTest::newRow("recovery code") << lock_screen::kCodeStepMs << QList<qint64>{0, 0, 10'000, 20'000, 30'000};
  }
  void backoffTable() {
    QFETCH(qint64, step);
    QFETCH(QList<qint64>, waits);
    lock_screen::Backoff b(step);
    qint64 now = 1'000'000;
    for (int i = 0; i < waits.size(); ++i) {
      b.fail(now);
      QCOMPARE(b.failures(), i + 1);
      if (waits[i] == 0) {
        QVERIFY(!b.blockedUntil());
        QVERIFY(!b.blockedText(now));
        continue;
      }
      QCOMPARE(*b.blockedUntil(), now + waits[i]);
      QVERIFY(b.blockedText(now + waits[i] - 1));
      QVERIFY(!b.blockedText(now + waits[i]));
      now += waits[i];
    }
  }

  void retryText_data() {
    QTest::addColumn<qint64>("left");
    QTest::addColumn<QString>("text");
    QTest::newRow("3.5 s") << qint64(3'500) << QStringLiteral("Thử lại sau 4 giây");
    QTest::newRow("the whole 5 s") << qint64(5'000) << QStringLiteral("Thử lại sau 6 giây");
    QTest::newRow("a moment") << qint64(1) << QStringLiteral("Thử lại sau 1 giây");
    QTest::newRow("just under 1 s") << qint64(999) << QStringLiteral("Thử lại sau 1 giây");
  }
  void retryText() {
    QFETCH(qint64, left);
    QFETCH(QString, text);
    QCOMPARE(lock_screen::retryText(left), text);
  }

  // ---- the gate ----

  void noPasswordNeverLocks() {
    NodeHarness h;
    timing::setDefaultClock(&h.clock());
    TestNode& a = h.addStarted("a", [](AppSettings& s) {
      s.onboarded = true;
      s.autoLockMinutes = 1;
    });
    Scene scene(a.node(), h.clock());
    QTRY_VERIFY(scene.gate() != nullptr);
    QVERIFY(!scene.gate()->locked());
    QCOMPARE(lock_gate::key().state.data(), scene.gate());
    h.clock().advance(5 * 60'000);
    scene.gate()->lock();
    QVERIFY(!scene.gate()->locked());
    QVERIFY(scene.curtain() == nullptr);
    QVERIFY(scene.home()->isVisible());
  }

  void wrongPasswordsBackOff() {
    LockedProfile p;
    NodeHarness& h = p.h;
    TestNode& a = p.a;
    Scene scene(a.node(), h.clock());
    // A password set: the app starts locked, the field has the focus, the home page is hidden.
    QTRY_VERIFY(scene.curtainState() != nullptr);
    QVERIFY(scene.gate()->locked());
    QTRY_COMPARE(scene.window->activeFocusItem(), scene.find(QStringLiteral("lockPassword")));
    QVERIFY(!scene.home()->isVisible());
    QCOMPARE(scene.find(QStringLiteral("lockOwnName"))->property("text").toString(), a->identity().name());
    scene.save(QStringLiteral("lock_curtain_light"));

    tryPassword(scene, QString());  // an empty field is checked too
    // Typed into the field and sent with Enter: a wrong password empties the field, so the
    // next one is not added to it.
    QQuickItem* field = scene.find(QStringLiteral("lockPassword"));
    typeText(scene.window.get(), QStringLiteral("sai"));
    QCOMPARE(field->property("text").toString(), QStringLiteral("sai"));
    QTest::keyClick(scene.window.get(), Qt::Key_Return);
    QTRY_COMPARE(scene.curtainState()->failures(), 2);
    QTRY_VERIFY(!scene.curtainState()->checking());
    QCOMPARE(scene.curtainState()->error(), QStringLiteral("Mật khẩu chưa đúng"));
    QCOMPARE(field->property("text").toString(), QString());
    QCOMPARE(scene.curtainState()->password(), QString());
    QCOMPARE(scene.window->activeFocusItem(), field);
    tryPassword(scene, QStringLiteral("sai nữa"));
    QCOMPARE(scene.curtainState()->error(), QStringLiteral("Mật khẩu chưa đúng"));
    scene.save(QStringLiteral("lock_curtain_error"));
    // 3.5 s of the 5 s wait left: not tried, not counted.
    h.clock().advance(1'500);
    tryPassword(scene, kPassword);
    QCOMPARE(scene.curtainState()->error(), QStringLiteral("Thử lại sau 4 giây"));
    QCOMPARE(scene.curtainState()->failures(), 3);
    QVERIFY(scene.gate()->locked());
    // After the wait, the fourth failure waits 10 s.
    h.clock().advance(3'500);
    tryPassword(scene, QStringLiteral("sai lần bốn"));
    QCOMPARE(scene.curtainState()->failures(), 4);
    h.clock().advance(9'999);
    tryPassword(scene, kPassword);
    QCOMPARE(scene.curtainState()->error(), QStringLiteral("Thử lại sau 1 giây"));
    h.clock().advance(1);
    tryPassword(scene, kPassword);
    QTRY_VERIFY(!scene.gate()->locked());
    QTRY_VERIFY(scene.curtain() == nullptr);
    QVERIFY(scene.home()->isVisible());
    // Unlocking counts as activity; the next lock starts with no failures.
    QCOMPARE(scene.gate()->_lastActivityMs(), h.clock().nowMs());
    scene.gate()->lock();
    QTRY_VERIFY(scene.curtainState() != nullptr);
    QCOMPARE(scene.curtainState()->failures(), 0);
    QVERIFY(scene.curtainState()->error().isEmpty());
    QVERIFY(scene.curtainState()->password().isEmpty());
  }

  void curtainLooksInDark() {
    LockedProfile p;
    NodeHarness& h = p.h;
    TestNode& a = p.a;
    Scene scene(a.node(), h.clock(), true);
    QTRY_VERIFY(scene.curtainState() != nullptr);
    scene.save(QStringLiteral("lock_curtain_dark"));
    // Narrow and short: the column stays within the window and scrolls.
    scene.window->resize(380, 300);
    QTRY_COMPARE(scene.find(QStringLiteral("lockColumn"))->width(), 380.0 - 48);
    scene.window->resize(1000, 700);
    QTRY_COMPARE(scene.find(QStringLiteral("lockColumn"))->width(), lock_screen::kCurtainMaxWidth);
  }

  // autoLockMinutes = 1: the lock comes 60 to 80 s after the last press, scroll or key in
  // the home page; mouse movement does not count; a call holds it off.
  void idleLock_data() {
    QTest::addColumn<QString>("activity");
    QTest::newRow("press") << QStringLiteral("press");
    QTest::newRow("scroll") << QStringLiteral("scroll");
    QTest::newRow("key") << QStringLiteral("key");
  }
  void idleLock() {
    QFETCH(QString, activity);
    NodeHarness h;
    timing::setDefaultClock(&h.clock());
    TestNode& a = h.addStarted("a", [](AppSettings& s) {
      onboarded(s);
      s.autoLockMinutes = 1;
      setLock(s, kPassword, kCode);
    });
    Scene scene(a.node(), h.clock());
    QTRY_VERIFY(scene.gate() != nullptr && scene.gate()->locked());
    scene.gate()->unlock();
    QTRY_VERIFY(scene.home()->isVisible());
    // Somewhere between two idle checks.
    h.clock().advance(7'000);
    QQuickItem* home = scene.home();
    const qint64 before = scene.gate()->_lastActivityMs();
    if (activity == QLatin1String("press")) {
      scene.pressIn(home);
    } else if (activity == QLatin1String("scroll")) {
      const QPoint at = home->mapToScene(QPointF(home->width() / 2, home->height() / 2)).toPoint();
      QWheelEvent wheel(at, scene.window->mapToGlobal(at), {}, QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                        Qt::NoScrollPhase, false);
      QGuiApplication::sendEvent(scene.window.get(), &wheel);
    } else {
      QTRY_VERIFY(home->hasActiveFocus());
      QTest::keyClick(scene.window.get(), Qt::Key_Shift);
    }
    const qint64 last = h.clock().nowMs();
    QCOMPARE(scene.gate()->_lastActivityMs(), last);
    QVERIFY(last > before);
    // Mouse movement over the page does not count.
    h.clock().advance(30'000);
    scene.moveIn(home);
    QCOMPARE(scene.gate()->_lastActivityMs(), last);
    qint64 lockedAt = 0;
    for (int s = 0; s < 100 && lockedAt == 0; ++s) {
      h.clock().advance(1'000);
      if (scene.gate()->locked()) lockedAt = h.clock().nowMs();
    }
    QVERIFY(lockedAt != 0);
    QVERIFY2(lockedAt - last >= 60'000 && lockedAt - last <= 80'000, qPrintable(QString::number(lockedAt - last)));
    QTRY_VERIFY(scene.curtain() != nullptr);
  }

  void noLockDuringACall() {
    NodeHarness h;
    timing::setDefaultClock(&h.clock());
    TestNode& a = h.addStarted("a", [](AppSettings& s) {
      onboarded(s);
      s.autoLockMinutes = 1;
      setLock(s, kPassword, kCode);
    });
    TestNode& b = h.addStarted("b");
    h.introduce(a, b);
    h.introduce(b, a);
    QVERIFY(h.connect(a, b) && h.waitLinked(a, b));
    Scene scene(a.node(), h.clock());
    QTRY_VERIFY(scene.gate() != nullptr && scene.gate()->locked());
    scene.gate()->unlock();
    const qint64 last = h.clock().nowMs();
    h.clock().advance(50'000);
    auto call = NodeHarness::run(a->calls().startCall(b.id(), CallMedia::audio));
    QVERIFY(call);
    // Hiding the window during the call: dropped, not deferred.
    scene.gate()->lock();
    QVERIFY(!scene.gate()->locked());
    // The idle checks at 60 and 80 s count the call as activity.
    h.clock().advance(30'000);
    QVERIFY(!scene.gate()->locked());
    QVERIFY(scene.gate()->_lastActivityMs() > last + 60'000);
    const qint64 touched = scene.gate()->_lastActivityMs();
    NodeHarness::run(a->calls().endCall());
    QVERIFY(!scene.gate()->_onACall());
    QVERIFY(!scene.gate()->locked());  // nothing was deferred
    qint64 lockedAt = 0;
    for (int s = 0; s < 100 && lockedAt == 0; ++s) {
      h.clock().advance(1'000);
      if (scene.gate()->locked()) lockedAt = h.clock().nowMs();
    }
    QVERIFY(lockedAt - touched >= 60'000 && lockedAt - touched <= 80'000);
  }

  // The mend: the curtain covers the routes and the dialogs opened before the lock, and
  // closes the open menus; the shortcuts and Tab stay away from what lies under it.
  void curtainCoversEverything() {
    LockedProfile p;
    NodeHarness& h = p.h;
    TestNode& a = p.a;
    Scene scene(a.node(), h.clock());
    QTRY_VERIFY(scene.gate() != nullptr && scene.gate()->locked());
    scene.gate()->unlock();
    QTRY_VERIFY(scene.home()->isVisible());
    // A dialog of the home page, a page pushed over it and an open menu.
    std::optional<bool> confirmed;
    QPointer<QQuickItem> home = scene.home();
    app_main::runGuarded([home, &confirmed]() -> QCoro::Task<void> {
      QCoro::Task<bool> asking =
          dialogs::confirm(home, QStringLiteral("Xóa?"), QStringLiteral("Chắc chưa?"), QStringLiteral("Xóa"));
      confirmed = co_await std::move(asking);
    });
    QTRY_VERIFY(scene.mainDialog() != nullptr);
    QQuickItem* dialog = scene.mainDialog();
    QQmlComponent menuComponent(&scene.engine);
    menuComponent.setData("import QtQuick.Controls\nMenu { objectName: \"openMenu\"; MenuItem { text: \"x\" } }",
                          app_test::sceneUrl("OpenMenu.qml"));
    QObject* menu = menuComponent.createWithInitialProperties({{"parent", QVariant::fromValue(dialog)}});
    QVERIFY(menu != nullptr);
    menu->setParent(dialog);
    QMetaObject::invokeMethod(menu, "open");
    QTRY_VERIFY(menu->property("opened").toBool());

    ShortcutDispatcher* shortcuts = ShortcutDispatcher::of(scene.window.get());
    scene.gate()->lock();
    QTRY_VERIFY(scene.curtain() != nullptr && scene.curtain()->isVisible());
    QTRY_VERIFY(!menu->property("opened").toBool());
    // Under the curtain: not drawn, its dialog neither shown nor holding the focus.
    QVERIFY(!scene.find(QStringLiteral("routeStack"))->isVisible());
    QVERIFY(!scene.home()->isVisible());
    QVERIFY(!dialog->isVisible());
    QVERIFY(scene.mainDialog() == nullptr);
    QTRY_COMPARE(scene.window->activeFocusItem(), scene.find(QStringLiteral("lockPassword")));
    // Ctrl+F and Tab reach nothing under it.
    QVERIFY(shortcuts->blocked());
    QVERIFY(!shortcuts->dispatch(QKeyCombination(Qt::ControlModifier, Qt::Key_F)));
    for (int i = 0; i < 6; ++i) {
      QTest::keyClick(scene.window.get(), Qt::Key_Tab);
      QQuickItem* focus = scene.window->activeFocusItem();
      QVERIFY(focus != nullptr && scene.curtain()->isAncestorOf(focus));
    }
    QTest::keyClick(scene.window.get(), Qt::Key_Backtab);
    QVERIFY(scene.curtain()->isAncestorOf(scene.window->activeFocusItem()));
    // Pressing on the curtain is no activity of the home page.
    const qint64 last = scene.gate()->_lastActivityMs();
    h.clock().advance(1'000);
    scene.pressIn(scene.curtain());
    QCOMPARE(scene.gate()->_lastActivityMs(), last);
    QVERIFY(!confirmed);

    tryPassword(scene, kPassword);
    QTRY_VERIFY(scene.curtain() == nullptr);
    // The dialog comes back as it was, still waiting for its answer.
    QTRY_VERIFY(dialog->isVisible());
    QCOMPARE(scene.mainDialog(), dialog);
    QVERIFY(!confirmed);
    Scene::answer(dialog, false);
    QTRY_VERIFY(confirmed.has_value());
  }

  // ---- the forgotten-password dialog ----

  void recoveryCodeInAnyCase_data() {
    QTest::addColumn<QString>("typed");
    QTest::newRow("lower case without dashes") << QStringLiteral("abcdefghjkmnpqrs");
    QTest::newRow("with spaces") << QStringLiteral(" abcd efgh jkmn pqrs ");
    QTest::newRow("as shown") << kCode;
  }
  void recoveryCodeInAnyCase() {
    QFETCH(QString, typed);
    LockedProfile p;
    NodeHarness& h = p.h;
    TestNode& a = p.a;
    Scene scene(a.node(), h.clock());
    QTRY_VERIFY(scene.curtainState() != nullptr);
    ForgotDialogState* f = scene.openForgot();
    QVERIFY(f != nullptr);
    QVERIFY(!f->eraseMode());
    QCOMPARE(f->title(), QStringLiteral("Quên mật khẩu"));
    QTRY_COMPARE(scene.window->activeFocusItem(), scene.find(QStringLiteral("forgotCode")));
    if (typed == kCode) scene.save(QStringLiteral("forgot_code_light"));
    f->setCode(typed);
    f->useCode();
    // The code opens the gate, the keys are gone, and the password dialog follows.
    QTRY_VERIFY(scene.curtain() == nullptr);
    QVERIFY(!a->settings().lockEnabled());
    QVERIFY(a->settings().lockRecoveryHash.isEmpty() && a->settings().lockRecoverySalt.isEmpty());
    QTRY_VERIFY(scene.mainDialog() != nullptr);
    QCOMPARE(scene.mainDialog()->objectName(), QStringLiteral("changePasswordDialog"));
    QCOMPARE(scene.mainDialog()->property("title").toString(), QStringLiteral("Đặt mật khẩu mở app"));
    Scene::answer(scene.mainDialog(), QVariant());
    QTRY_VERIFY(scene.mainDialog() == nullptr);
    QVERIFY(!a->settings().lockEnabled());
    QVERIFY(!scene.gate()->locked());
  }

  void wrongCodesBackOff() {
    LockedProfile p;
    NodeHarness& h = p.h;
    TestNode& a = p.a;
    Scene scene(a.node(), h.clock(), true);
    QTRY_VERIFY(scene.curtainState() != nullptr);
    ForgotDialogState* f = scene.openForgot();
    QVERIFY(f != nullptr);
    for (int i = 0; i < 3; ++i) {
      f->setCode(QStringLiteral("AAAA-BBBB-CCCC-DDDD"));
      f->useCode();
      QTRY_VERIFY(!f->checking() && !f->error().isEmpty());
      QCOMPARE(f->error(), QStringLiteral("Mã khôi phục chưa đúng"));
      if (i < 2) f->setCode(QString());  // a change between tries
    }
    scene.save(QStringLiteral("forgot_code_dark"));
    h.clock().advance(6'500);
    f->setCode(kCode);
    f->useCode();
    QCOMPARE(f->error(), QStringLiteral("Thử lại sau 4 giây"));
    QVERIFY(scene.gate()->locked());
    h.clock().advance(3'500);
    f->useCode();
    QTRY_VERIFY(scene.curtain() == nullptr);
  }

  // A password set before recovery codes existed: straight to erase mode; the erase
  // clears the conversations and the password and opens the password dialog.
  void erasePath() {
    NodeHarness h;
    timing::setDefaultClock(&h.clock());
    TestNode& a = h.addStarted("a", [](AppSettings& s) {
      onboarded(s);
      setLock(s, kPassword, std::nullopt);
    });
    const QString peer = QString::number(0xabc001, 16).rightJustified(40, QLatin1Char('0'));
    a.node().addContact(peer, QStringLiteral("Hà"));
    ChatItem item(QStringLiteral("00000000-0000-4000-8000-000000000001"), false, peer,
                  models::timeFromMs(h.clock().nowMs()), {.text = QStringLiteral("Chào")});
    putItem(a.node(), item);
    QVERIFY(!a->conversations().isEmpty());

    Scene scene(a.node(), h.clock());
    QTRY_VERIFY(scene.curtainState() != nullptr);
    ForgotDialogState* f = scene.openForgot();
    QVERIFY(f != nullptr);
    QVERIFY(f->eraseMode());
    QCOMPARE(f->title(), QStringLiteral("Đặt lại Tessaro"));
    QCOMPARE(f->eraseIntro(), lock_screen::kOldPasswordText());
    QTRY_COMPARE(scene.window->activeFocusItem(), scene.find(QStringLiteral("forgotEraseWord")));
    QQuickItem* erase = scene.find(QStringLiteral("forgotErase"));
    for (const QString& word : {QStringLiteral("XÓA"), QStringLiteral("XO"), QStringLiteral("XOAX")}) {
      f->setEraseWord(word);
      QVERIFY2(!erase->isEnabled(), qPrintable(word));
    }
    for (const QString& word : {QStringLiteral("xoa"), QStringLiteral("x-o-a"), QStringLiteral("XOA")}) {
      f->setEraseWord(word);
      QVERIFY2(erase->isEnabled(), qPrintable(word));
    }
    f->setEraseWord(QString());
    scene.save(QStringLiteral("forgot_erase_light"));
    typeText(scene.window.get(), QStringLiteral("xoa"));
    QCOMPARE(f->eraseWord(), QStringLiteral("xoa"));
    scene.pressIn(erase);
    QTRY_VERIFY(scene.curtain() == nullptr);
    QVERIFY(a->conversations().isEmpty() || a->messages(peer).isEmpty());
    QVERIFY(!a->settings().lockEnabled());
    QTRY_VERIFY(scene.mainDialog() != nullptr);
    QCOMPARE(scene.mainDialog()->objectName(), QStringLiteral("changePasswordDialog"));
    Scene::answer(scene.mainDialog(), QVariant());
    QTRY_VERIFY(scene.mainDialog() == nullptr);
    QVERIFY(!a->settings().lockEnabled());
  }

  void eraseModeLooks() {
    LockedProfile p;
    NodeHarness& h = p.h;
    TestNode& a = p.a;
    Scene scene(a.node(), h.clock(), true);
    QTRY_VERIFY(scene.curtainState() != nullptr);
    ForgotDialogState* f = scene.openForgot();
    QVERIFY(f != nullptr);
    // The user says the code is lost: erase mode with its own text, no way back.
    scene.pressIn(scene.find(QStringLiteral("forgotNoCode")));
    QTRY_VERIFY(f->eraseMode());
    QCOMPARE(f->eraseIntro(), lock_screen::kCodeLostText());
    QTRY_COMPARE(scene.window->activeFocusItem(), scene.find(QStringLiteral("forgotEraseWord")));
    f->setEraseWord(QStringLiteral("XOA"));
    scene.save(QStringLiteral("forgot_erase_dark"));
    // "Hủy" leaves everything as it was.
    scene.pressIn(scene.find(QStringLiteral("dialogCancel")));
    QTRY_VERIFY(scene.curtainDialog() == nullptr);
    QVERIFY(scene.gate()->locked());
    QVERIFY(a->settings().lockEnabled());
  }

  // ---- setting a password ----

  void settingAPassword_data() {
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("repeat");
    QTest::addColumn<bool>("saved");
    QTest::newRow("3 characters") << QStringLiteral("m#9") << QStringLiteral("m#9") << false;
    QTest::newRow("4 characters") << QStringLiteral("m#9z") << QStringLiteral("m#9z") << true;
    QTest::newRow("two different") << QStringLiteral("m#9zq") << QStringLiteral("m#9zr") << false;
  }
  void settingAPassword() {
    QFETCH(QString, password);
    QFETCH(QString, repeat);
    QFETCH(bool, saved);
    LockedProfile p;
    NodeHarness& h = p.h;
    TestNode& a = p.a;
    const AppSettings before = a->settings().copy();
    Scene scene(a.node(), h.clock());
    QTRY_VERIFY(scene.gate() != nullptr);
    scene.gate()->unlock();
    QTRY_VERIFY(scene.home()->isVisible());
    std::optional<bool> result;
    QPointer<QQuickItem> home = scene.home();
    ChatNode* node = &a.node();
    app_main::runGuarded([home, node, &result]() -> QCoro::Task<void> {
      QCoro::Task<bool> changing = lock_screen::changeAppPassword(home, node);
      result = co_await std::move(changing);
    });
    QTRY_VERIFY(scene.mainDialog() != nullptr);
    QCOMPARE(scene.mainDialog()->property("title").toString(), QStringLiteral("Đổi mật khẩu"));
    QTRY_COMPARE(scene.window->activeFocusItem(), scene.find(QStringLiteral("newPassword")));
    typeText(scene.window.get(), password);
    QTest::keyClick(scene.window.get(), Qt::Key_Tab);
    typeText(scene.window.get(), repeat);
    // Derivations slow enough to be seen: the busy dialog stands between the password
    // dialog and the recovery code.
    if (saved) AppLock::setIterationsForTesting(400'000);
    QTest::keyClick(scene.window.get(), Qt::Key_Return);  // Enter in "Nhập lại" saves
    if (!saved) {
      QTRY_VERIFY(result.has_value());
      QVERIFY(!*result);
      QCOMPARE(scene.notices.text(), QStringLiteral("Mật khẩu phải từ 4 ký tự và hai ô phải giống nhau"));
      QVERIFY(scene.notices.shown());
      QCOMPARE(a->settings().lockHash, before.lockHash);
      QCOMPARE(a->settings().lockRecoveryHash, before.lockRecoveryHash);
      return;
    }
    QTRY_VERIFY(scene.mainDialog() != nullptr && scene.mainDialog()->objectName() == QLatin1String("lockBusyDialog"));
    QCOMPARE(scene.mainDialog()->property("text").toString(), QStringLiteral("Đang đặt mật khẩu…"));
    QVERIFY(scene.find(QStringLiteral("lockBusyIndicator"))->property("running").toBool());
    scene.save(QStringLiteral("lock_setting_busy_light"));
    QTest::keyClick(scene.window.get(), Qt::Key_Escape);  // it stays until the keys are saved
    QTRY_VERIFY_WITH_TIMEOUT(
        scene.mainDialog() != nullptr && scene.mainDialog()->objectName() == QLatin1String("recoveryCodeDialog"),
        60'000);
    QQuickItem* shown = scene.mainDialog();
    const QString code = shown->property("code").toString();
    QVERIFY(QRegularExpression(QStringLiteral("\\A[A-Z2-9]{4}(-[A-Z2-9]{4}){3}\\z")).match(code).hasMatch());
    scene.save(QStringLiteral("recovery_code_light"));
    // A tap outside and Escape do not close it; "Chép" copies and stays.
    scene.window->grabWindow();
    QTest::mouseClick(scene.window.get(), Qt::LeftButton, {}, QPoint(5, 5));
    QTest::keyClick(scene.window.get(), Qt::Key_Escape);
    QCOMPARE(scene.mainDialog(), shown);
    scene.pressIn(scene.find(QStringLiteral("recoveryCopy")));
    QCOMPARE(scene.clipboard.value, code);
    QCOMPARE(scene.mainDialog(), shown);
    QVERIFY(!result.has_value());
    scene.pressIn(scene.find(QStringLiteral("recoveryDone")));
    QTRY_VERIFY(result.has_value());
    QVERIFY(*result);
    // Both new; the old code stops working, the new one works.
    const AppSettings& s = a->settings();
    QVERIFY(NodeHarness::run(AppLock::verify(password, s.lockHash, s.lockSalt)));
    QVERIFY(!NodeHarness::run(AppLock::verify(kPassword, s.lockHash, s.lockSalt)));
    QVERIFY(NodeHarness::run(
        AppLock::verify(AppLock::normaliseRecoveryCode(code), s.lockRecoveryHash, s.lockRecoverySalt)));
    QVERIFY(!NodeHarness::run(
        AppLock::verify(AppLock::normaliseRecoveryCode(kCode), s.lockRecoveryHash, s.lockRecoverySalt)));
    // Neither secret reached the log.
    for (const QString& line : AppLog::recent()) {
      QVERIFY(!line.contains(password));
      QVERIFY(!line.contains(code) && !line.contains(AppLock::normaliseRecoveryCode(code)));
    }
  }
};

QTEST_MAIN(TestLockGate)
#include "test_lock_gate.moc"

}  // namespace test_lock_gate
