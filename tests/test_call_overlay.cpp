// The call overlay: its rules as tables (status text, quarter turns, self-view size, the
// peer's muted text, the control row), the incoming card of a real call between nodes on
// 127.0.0.1 (stranger box, the two-step block, a fresh card per call), the overlay gone as
// soon as the node ends the call, and the views in a window: the card with its two answers
// of one shape, the stage with its buttons, the pointer kept from the page under them, and
// frames reaching the VideoOutputs (orientation, mirror, fill mode). Screenshots of the
// card and the stage, light and dark, wide and narrow, when TESSARO_LOOK_DIR is set
// (scripts/look).
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QVideoSink>
#include <QtTest>
#include <functional>

#include "app_test_support.h"
#include "call_controller.h"
#include "call_overlay.h"
#include "call_overlay_scene.h"
#include "look.h"
#include "node/chat_node_calls.h"
#include "node_harness.h"
#include "scripted_call_engine.h"
#include "store/app_log.h"
#include "theme.h"

namespace test_call_overlay {

using namespace nodetest;
using calltest::EngineScript;
using calltest::ScriptedCallEngine;

namespace {

CallSession session(CallState state, std::optional<qint64> connectedAtMs = std::nullopt) {
  CallSession s(QStringLiteral("c"), false, CallMedia::audio, QStringLiteral("p"), state);
  if (connectedAtMs) s.connectedAt = models::timeFromMs(*connectedAtMs);
  return s;
}

std::optional<CallEvent> lastOf(const StreamSpy& spy, CallEventKind kind) {
  for (qsizetype i = spy.callEvents.size() - 1; i >= 0; --i)
    if (spy.callEvents[i].kind == kind) return spy.callEvents[i];
  return std::nullopt;
}

// Two linked nodes; b has a controller on a scripted engine.
struct Calls2 {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  TestNode& b = h.addStarted(QStringLiteral("Bình"));
  std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
  std::unique_ptr<CallController> controller;
  Calls2() {
    h.introduce(a, b);
    h.introduce(b, a);
    controller = std::make_unique<CallController>(&b.node(), std::make_unique<ScriptedCallEngine>(script), h.clock());
  }
  bool link() { return h.connect(a, b) && h.waitLinked(a, b); }
  // b forgets a as a contact: a's calls come from a stranger.
  void makeStranger() { b->store().removeContact(a.id()); }
  // a calls b; answers when it rings at b.
  std::shared_ptr<CallSession> ring(CallMedia media) {
    auto call = NodeHarness::run(a->calls().startCall(b.id(), media));
    if (!call) return nullptr;
    NodeHarness::run(a->calls().sendCallSignal(CallMessages::offer(call->cid, media, QStringLiteral("v=0"))));
    const bool rang = NodeHarness::waitUntil([&] {
      auto mine = b->currentCall();
      return mine && mine->cid == call->cid && mine->state == CallState::ringing;
    });
    return rang ? call : nullptr;
  }
  bool noLiveCall() {
    return NodeHarness::waitUntil([&] {
      return !a->calls().hasLiveCall() && !b->calls().hasLiveCall() && controller->chainLengthForTesting() == 0;
    });
  }
};

// A window with the overlay host over a plain page.
class OverlayScene {
 public:
  OverlayScene(ChatNode& node, CallController& controller, int width, int height, bool dark)
      : window(std::make_unique<QQuickWindow>()) {
    window->resize(width, height);
    QQmlComponent component(&engine);
    component.setData(calltest::kOverlayScene, app_test::sceneUrl("CallOverlayScene.qml"));
    if (!component.isReady()) qFatal("%s", qPrintable(component.errorString()));
    QObject* made = component.beginCreate(engine.rootContext());
    component.setInitialProperties(
        made,
        {{"theme", QVariant::fromValue(theme::buildTheme(dark ? theme::Brightness::dark : theme::Brightness::light))},
         {"node", QVariant::fromValue<QObject*>(&node)},
         {"controller", QVariant::fromValue<QObject*>(&controller)}});
    root.reset(qobject_cast<QQuickItem*>(made));
    root->setParentItem(window->contentItem());
    component.completeCreate();
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get())) qWarning("the overlay window was not exposed");
  }
  ~OverlayScene() {
    root.reset();
    window.reset();
  }
  QQuickItem* find(const QString& name) const {
    QList<QQuickItem*> all = root->findChildren<QQuickItem*>(name);
    for (QQuickItem* item : all)
      if (item->isVisible()) return item;
    return all.isEmpty() ? nullptr : all.first();
  }
  bool shown(const QString& name) const {
    QQuickItem* item = find(name);
    return item != nullptr && item->isVisible();
  }
  QStringList shownButtons() const {
    QStringList out;
    for (const char* key : {"mic", "camera", "layout", "switch", "end"})
      if (shown(QStringLiteral("stageButton_") + QLatin1String(key))) out.append(QLatin1String(key));
    return out;
  }

  app_test::AppEngine engine;
  std::unique_ptr<QQuickWindow> window;
  std::unique_ptr<QQuickItem> root;
};

// A tool tip shown in the window's overlay.
bool toolTipShown(QQuickWindow* window) {
  QList<QQuickItem*> items{window->contentItem()};
  while (!items.isEmpty()) {
    QQuickItem* item = items.takeLast();
    if (item->inherits("QQuickOverlay")) {
      for (QQuickItem* shown : item->childItems())
        if (shown->isVisible() && shown->parent() != nullptr && shown->parent()->inherits("QQuickToolTip")) return true;
      continue;
    }
    items.append(item->childItems());
  }
  return false;
}

QPoint centreOf(QQuickItem* item) { return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint(); }

QVideoFrame frameOf(int w, int h) {
  QVideoFrame frame(QVideoFrameFormat(QSize(w, h), QVideoFrameFormat::Format_BGRA8888));
  if (frame.map(QVideoFrame::WriteOnly)) {
    std::memset(frame.bits(0), 0x80, size_t(frame.mappedBytes(0)));
    frame.unmap();
  }
  return frame;
}

}  // namespace

class TestCallOverlay : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void init() { AppLog::resetForTesting(); }

  void statusText_data();
  void statusText();
  void quarterTurns_data();
  void quarterTurns();
  void selfViewSize_data();
  void selfViewSize();
  void peerOffText_data();
  void peerOffText();
  void controlRow();
  void strangerCardBlocksInTwoSteps();
  void openMenusCloseWhenACallAppears();
  void contactCardHasNoBlock();
  void overlayLeavesAsSoonAsTheCallEnds();
  void overlayIsMadeForACallAndLetGoAfter();
  void callViewsKeepThePointerFromThePage();
  void stageInAWindowWithVideo();
};

void TestCallOverlay::statusText_data() {
  QTest::addColumn<int>("state");
  QTest::addColumn<qint64>("elapsedMs");
  QTest::addColumn<QString>("text");
  QTest::newRow("calling") << int(CallState::calling) << qint64(-1) << QStringLiteral("Đang gọi…");
  QTest::newRow("answered, not connected") << int(CallState::active) << qint64(-1) << QStringLiteral("Đang kết nối…");
  QTest::newRow("7 s") << int(CallState::active) << qint64(7'400) << QStringLiteral("00:07");
  QTest::newRow("12:45") << int(CallState::active) << qint64(765'000) << QStringLiteral("12:45");
  QTest::newRow("60:00") << int(CallState::active) << qint64(3'600'000) << QStringLiteral("60:00");
  QTest::newRow("75:02") << int(CallState::active) << qint64(4'502'999) << QStringLiteral("75:02");
}

void TestCallOverlay::statusText() {
  QFETCH(int, state);
  QFETCH(qint64, elapsedMs);
  QFETCH(QString, text);
  const qint64 start = 1'700'000'000'000;
  const CallSession s = session(CallState(state), elapsedMs >= 0 ? std::optional<qint64>(start) : std::nullopt);
  QCOMPARE(call_overlay::statusText(s, models::timeFromMs(start + std::max<qint64>(0, elapsedMs))), text);
}

void TestCallOverlay::quarterTurns_data() {
  QTest::addColumn<int>("rotation");
  QTest::addColumn<int>("turns");
  QTest::newRow("0") << 0 << 0;
  QTest::newRow("90") << 90 << 1;
  QTest::newRow("270") << 270 << 3;
  QTest::newRow("-90") << -90 << 3;
  QTest::newRow("-450") << -450 << 3;
  QTest::newRow("45") << 45 << 0;
  QTest::newRow("720") << 720 << 0;
}

void TestCallOverlay::quarterTurns() {
  QFETCH(int, rotation);
  QFETCH(int, turns);
  QCOMPARE(call_video::quarterTurns(rotation), turns);
}

void TestCallOverlay::selfViewSize_data() {
  QTest::addColumn<double>("w");
  QTest::addColumn<double>("h");
  QTest::addColumn<QSizeF>("size");
  QTest::newRow("300 wide, portrait") << 300.0 << 600.0 << QSizeF(140, 140 * 4.0 / 3.0);
  QTest::newRow("1000 wide, landscape") << 1000.0 << 700.0 << QSizeF(220, 165);
  QTest::newRow("600 wide, landscape") << 600.0 << 400.0 << QSizeF(180, 135);
  QTest::newRow("square is portrait") << 500.0 << 500.0 << QSizeF(150, 200);
}

void TestCallOverlay::selfViewSize() {
  QFETCH(double, w);
  QFETCH(double, h);
  QFETCH(QSizeF, size);
  QCOMPARE(call_overlay::selfViewSize(w, h), size);
}

void TestCallOverlay::peerOffText_data() {
  QTest::addColumn<bool>("mic");
  QTest::addColumn<bool>("cam");
  QTest::addColumn<bool>("video");
  QTest::addColumn<QString>("text");
  QTest::newRow("both off, video") << false << false << true << QStringLiteral("Đang tắt tiếng và tắt camera");
  QTest::newRow("muted, voice") << false << false << false << QStringLiteral("Đang tắt tiếng");
  QTest::newRow("camera off") << true << false << true << QStringLiteral("Đã tắt camera");
  QTest::newRow("camera off, voice") << true << false << false << QString();
  QTest::newRow("all on") << true << true << true << QString();
}

void TestCallOverlay::peerOffText() {
  QFETCH(bool, mic);
  QFETCH(bool, cam);
  QFETCH(bool, video);
  QFETCH(QString, text);
  QCOMPARE(call_overlay::peerOffText(mic, cam, video), text);
}

void TestCallOverlay::controlRow() {
  auto keys = [](const QList<call_overlay::Button>& row) {
    QStringList out;
    for (const auto& b : row) out.append(b.key + ':' + b.tip + (b.active ? "+" : "") + (b.danger ? "!" : ""));
    return out.join(' ');
  };
  QCOMPARE(keys(call_overlay::buttons(false, true, false, false)), QStringLiteral("mic:Tắt tiếng+ end:Kết thúc+!"));
  QCOMPARE(keys(call_overlay::buttons(true, true, true, false)),
           QStringLiteral("mic:Tắt tiếng+ camera:Tắt camera+ layout:Chia đôi switch:Đổi camera+ end:Kết thúc+!"));
  QCOMPARE(keys(call_overlay::buttons(true, false, false, true)),
           QStringLiteral("mic:Bật tiếng camera:Bật camera layout:Hình trong hình+ switch:Đổi camera+ end:Kết thúc+!"));
  QCOMPARE(call_overlay::buttons(true, false, false, true)[0].icon, QStringLiteral("mic_off"));
  QCOMPARE(call_overlay::buttons(true, false, false, true)[1].icon, QStringLiteral("videocam_off"));
}

// Menus lie below the call overlay: an open one closes when the incoming card appears.
void TestCallOverlay::openMenusCloseWhenACallAppears() {
  Calls2 n;
  QVERIFY(n.link());
  OverlayScene scene(n.b.node(), *n.controller, 800, 600, false);
  QQmlComponent component(&scene.engine);
  component.setData("import QtQuick.Controls\nMenu { MenuItem { text: \"Sao chép\"; indicator: null; arrow: null } }",
                    app_test::sceneUrl("OverlayMenu.qml"));
  std::unique_ptr<QObject> menu(component.create());
  QVERIFY2(menu, qPrintable(component.errorString()));
  menu->setProperty("parent", QVariant::fromValue(scene.root.get()));
  QMetaObject::invokeMethod(menu.get(), "open");
  QTRY_VERIFY(menu->property("opened").toBool());
  NodeHarness::settle();
  QVERIFY(menu->property("opened").toBool());  // nothing closes it while no call shows
  auto call = n.ring(CallMedia::audio);
  QVERIFY(call);
  QTRY_VERIFY(!menu->property("visible").toBool());
  NodeHarness::run(n.controller->decline());
  QVERIFY(n.noLiveCall());
}

void TestCallOverlay::strangerCardBlocksInTwoSteps() {
  Calls2 n;
  QVERIFY(n.link());
  n.makeStranger();
  QVERIFY(n.b->isStranger(n.a.id()));
  CallOverlayModel model(n.h.clock(), nullptr);
  model.setController(n.controller.get());
  model.setWindowWidth(800);
  model.setWindowHeight(600);
  QCOMPARE(model.mode(), QStringLiteral("none"));

  auto first = n.ring(CallMedia::video);
  QVERIFY(first);
  QTRY_COMPARE(model.mode(), QStringLiteral("incoming"));
  QVERIFY(model.stranger());
  QCOMPARE(model.cardTitle(), QStringLiteral("Người lạ"));
  QCOMPARE(model.cardSubtitle(), QStringLiteral("Cuộc gọi video đến"));
  QCOMPARE(model.fingerprint(), identity::fingerprint(n.a.id()));
  QCOMPARE(model.cardWidth(), 320.0);
  // "Chặn", then "Hủy": the plain card again.
  model.askBlock();
  QVERIFY(model.confirmBlock());
  model.cancelBlock();
  QVERIFY(!model.confirmBlock());
  // A new call starts with the confirmation closed.
  model.askBlock();
  NodeHarness::run(n.controller->decline());
  QVERIFY(n.noLiveCall());
  QTRY_COMPARE(model.mode(), QStringLiteral("none"));
  auto second = n.ring(CallMedia::audio);
  QVERIFY(second);
  QTRY_COMPARE(model.cid(), second->cid);
  QVERIFY(!model.confirmBlock());
  QCOMPARE(model.cardSubtitle(), QStringLiteral("Cuộc gọi thoại đến"));
  // Without the first step the block does nothing.
  model.confirmBlockNow();
  NodeHarness::settle();
  QVERIFY(!n.b->isBlocked(n.a.id()));
  // "Chặn", then "Xác nhận chặn": blocked, the call ends declined and the card goes.
  model.askBlock();
  model.confirmBlockNow();
  QTRY_VERIFY(n.b->isBlocked(n.a.id()));
  QTRY_COMPARE(model.mode(), QStringLiteral("none"));
  QTRY_COMPARE(second->state, CallState::ended);  // the caller is told in its own time
  QVERIFY(n.noLiveCall());
  QCOMPARE(lastOf(n.b.spy, CallEventKind::ended)->call->endReason,
           std::optional<CallEndReason>(CallEndReason::declined));
}

void TestCallOverlay::contactCardHasNoBlock() {
  Calls2 n;
  QVERIFY(n.link());
  CallOverlayModel model(n.h.clock(), nullptr);
  model.setController(n.controller.get());
  model.setWindowWidth(300);
  QVERIFY(n.ring(CallMedia::audio));
  QTRY_COMPARE(model.mode(), QStringLiteral("incoming"));
  QVERIFY(!model.stranger());
  QCOMPARE(model.cardTitle(), QStringLiteral("An"));
  QCOMPARE(model.cardWidth(), 260.0);
  model.askBlock();
  QVERIFY(!model.confirmBlock());
  NodeHarness::run(n.controller->hangUp());
  QVERIFY(n.noLiveCall());
}

// The overlay follows the node: a call that ended leaves the window at once, while the
// controller is still busy with it (here: waiting for the capture of the answered call).
void TestCallOverlay::overlayLeavesAsSoonAsTheCallEnds() {
  Calls2 n;
  QVERIFY(n.link());
  CallOverlayModel model(n.h.clock(), nullptr);
  model.setController(n.controller.get());
  QStringList modes;
  connect(&model, &CallOverlayModel::changed, &model, [&] { modes.append(model.mode()); });
  async::Completion<void> mediaGate;
  n.script->gates.insert(QStringLiteral("media"), mediaGate);
  QVERIFY(n.ring(CallMedia::audio));
  QTRY_COMPARE(model.mode(), QStringLiteral("incoming"));
  NodeHarness::run(n.controller->accept());
  QTRY_VERIFY(n.script->log.contains(QStringLiteral("media")));
  QTRY_VERIFY(!modes.isEmpty() && modes.last() == QLatin1String("stage"));
  NodeHarness::run(n.a->calls().endCall());
  QTRY_VERIFY(modes.last() == QLatin1String("none"));
  QVERIFY(n.controller->chainLengthForTesting() > 0);  // still in the capture
  mediaGate.complete();
  QVERIFY(n.noLiveCall());
  QVERIFY(!n.controller->hasConnectionForTesting());
}

// Without a call the window holds nothing of the overlay; a ringing call makes it, the
// end of the call lets it go, and the next call makes a fresh one.
void TestCallOverlay::overlayIsMadeForACallAndLetGoAfter() {
  Calls2 n;
  QVERIFY(n.link());
  OverlayScene scene(n.b.node(), *n.controller, 800, 600, false);
  QVERIFY(scene.find("pageButton"));
  QVERIFY(!scene.find("callOverlay"));

  // The call shows `part` of the overlay, which is made for it and let go when it ends.
  const auto madeForTheCall = [&](const char* part, const std::function<void()>& end) {
    QTRY_VERIFY(scene.shown(part));
    QPointer<QQuickItem> overlay = scene.find("callOverlay");
    QVERIFY(overlay);
    end();
    QVERIFY(n.noLiveCall());
    QTRY_VERIFY(overlay.isNull());
    QVERIFY(!scene.find("incomingCard"));
    QVERIFY(!scene.find("callStage"));
  };
  QVERIFY(n.ring(CallMedia::video));
  madeForTheCall("incomingCard", [&] { NodeHarness::run(n.controller->decline()); });
  if (QTest::currentTestFailed()) return;
  NodeHarness::run(n.controller->startCall(n.a.id(), CallMedia::audio));
  madeForTheCall("callStage", [&] { NodeHarness::run(n.controller->hangUp()); });
}

// The card and the stage take the pointer: the page's button under them is no longer
// hovered (its tool tip does not come up over the call) nor pressed; a stage button's tool
// tip goes with the stage.
void TestCallOverlay::callViewsKeepThePointerFromThePage() {
  Calls2 n;
  QVERIFY(n.link());
  OverlayScene scene(n.b.node(), *n.controller, 800, 600, false);
  QQuickItem* page = scene.find("pageButton");
  QVERIFY(page);
  QTest::mouseMove(scene.window.get(), centreOf(page));
  QTRY_VERIFY(page->property("hovered").toBool());
  QTRY_VERIFY(toolTipShown(scene.window.get()));

  NodeHarness::run(n.controller->startCall(n.a.id(), CallMedia::audio));
  QTRY_VERIFY(scene.shown("callStage"));
  QTRY_VERIFY(!page->property("hovered").toBool());
  QTRY_VERIFY(!toolTipShown(scene.window.get()));
  QTest::mouseClick(scene.window.get(), Qt::LeftButton, Qt::NoModifier, centreOf(page));
  NodeHarness::settle();
  QCOMPARE(page->property("presses").toInt(), 0);

  // The microphone button's tip shows while the pointer rests on it, and goes with the stage.
  QQuickItem* mic = scene.find("stageButton_mic");
  QTest::mouseMove(scene.window.get(), centreOf(mic));
  QTRY_VERIFY(mic->property("hovered").toBool());
  QTRY_VERIFY(toolTipShown(scene.window.get()));
  NodeHarness::run(n.a->calls().endCall());
  QTRY_VERIFY(!scene.shown("callStage"));
  QTRY_VERIFY(!toolTipShown(scene.window.get()));
  QVERIFY(n.noLiveCall());
}

void TestCallOverlay::stageInAWindowWithVideo() {
  app_test::QmlWarningWatch watch;
  for (const bool dark : {false, true}) {
    for (const QSize size : {QSize(1000, 700), QSize(360, 640)}) {
      const QString tag = QStringLiteral("%1-%2").arg(dark ? "dark" : "light", size.width() > 500 ? "wide" : "narrow");
      Calls2 n;
      QVERIFY(n.link());
      n.makeStranger();
      OverlayScene scene(n.b.node(), *n.controller, size.width(), size.height(), dark);
      QVERIFY(!scene.shown("incomingCard"));
      QVERIFY(!scene.shown("callStage"));

      // The card of a stranger's video call, its two answers of one shape and size.
      auto call = n.ring(CallMedia::video);
      QVERIFY(call);
      QTRY_VERIFY(scene.shown("incomingCard"));
      QVERIFY(scene.shown("strangerBox"));
      QVERIFY(scene.shown("blockButton"));
      QQuickItem* decline = scene.find("declineButton");
      QQuickItem* accept = scene.find("acceptButton");
      QCOMPARE(decline->height(), accept->height());
      QCOMPARE(decline->width(), accept->width());
      QCOMPARE(decline->y(), accept->y());
      QQuickItem* declineShape = scene.find("declineButtonBackground");
      QQuickItem* acceptShape = scene.find("acceptButtonBackground");
      QCOMPARE(declineShape->size(), acceptShape->size());
      QCOMPARE(declineShape->property("radius").toDouble(), acceptShape->property("radius").toDouble());
      QCOMPARE(declineShape->property("radius").toDouble(), declineShape->height() / 2);
      look::save(scene.window.get(), "call-incoming-" + tag);

      // Answered: the stage with all five buttons, the self view from the camera.
      QMetaObject::invokeMethod(scene.find("acceptButton"), "clicked");
      QTRY_VERIFY(scene.shown("callStage"));
      QTRY_VERIFY(n.controller->chainLengthForTesting() == 0 && n.script->count("local answer") == 1);
      QVERIFY(!scene.shown("incomingCard"));
      QCOMPARE(scene.shownButtons(), (QStringList{"mic", "camera", "layout", "switch", "end"}));
      auto local = n.script->streams.first();
      local->pushFrame(frameOf(64, 48), 0);
      QQuickItem* self = scene.find("selfView");
      QVERIFY(self && self->isVisible());
      QCOMPARE(self->width(), size.width() > 500 ? 220.0 : 140.0);
      QCOMPARE(self->height(), size.width() > 500 ? 165.0 : 140.0 * 4 / 3);
      QQuickItem* selfOutput = self->findChild<QQuickItem*>("callVideoOutput");
      QTRY_VERIFY(selfOutput->isVisible());
      auto* selfSink = selfOutput->property("videoSink").value<QVideoSink*>();
      QVERIFY(selfSink);
      QCOMPARE(selfSink->videoFrame().size(), QSize(64, 48));
      QCOMPARE(selfOutput->property("fillMode").toInt(), 2);  // PreserveAspectCrop: cover
      // Mirrored: the output's left edge lies on the right.
      QCOMPARE(selfOutput->mapToItem(self, QPointF(0, 0)).x(), self->width());

      // The peer's video, turned by -90: three quarter turns, contained, not mirrored.
      auto remote = std::make_shared<calltest::ScriptedStream>(n.script, QStringLiteral("remote"), true);
      n.script->connections.last()->reportTrack(remote, QStringLiteral("video"));
      remote->pushFrame(frameOf(32, 24), -90);
      QQuickItem* remoteVideo = scene.find("remoteVideo");
      QTRY_VERIFY(remoteVideo->isVisible());
      QQuickItem* remoteOutput = remoteVideo->findChild<QQuickItem*>("callVideoOutput");
      QTRY_VERIFY(remoteOutput->isVisible());
      QCOMPARE(remoteOutput->property("orientation").toInt(), 270);
      QCOMPARE(remoteOutput->property("fillMode").toInt(), 1);  // PreserveAspectFit: contain
      QCOMPARE(remoteOutput->mapToItem(remoteVideo, QPointF(0, 0)).x(), 0.0);
      QCOMPARE(remoteOutput->property("videoSink").value<QVideoSink*>()->videoFrame().size(), QSize(32, 24));
      QVERIFY(!scene.shown("stageCentre"));
      look::save(scene.window.get(), "call-stage-video-" + tag);

      // The split view: panes stacked in a portrait window, side by side otherwise.
      QMetaObject::invokeMethod(scene.find("stageButton_layout"), "clicked");
      QTRY_VERIFY(scene.shown("splitPanes"));
      QVERIFY(scene.shown("swapButton"));
      QQuickItem* peerPane = scene.find("peerPane");
      QQuickItem* ownPane = scene.find("ownPane");
      if (size.width() > size.height())
        QVERIFY(ownPane->x() > peerPane->x());
      else
        QVERIFY(ownPane->y() > peerPane->y());
      QMetaObject::invokeMethod(scene.find("swapButton"), "clicked");
      QTRY_VERIFY(size.width() > size.height() ? scene.find("ownPane")->x() < scene.find("peerPane")->x()
                                               : scene.find("ownPane")->y() < scene.find("peerPane")->y());
      look::save(scene.window.get(), "call-stage-split-" + tag);

      NodeHarness::run(n.controller->hangUp());
      QVERIFY(n.noLiveCall());
      QTRY_VERIFY(!scene.shown("callStage"));

      // A voice call: the microphone and end buttons only, the status in the centre.
      NodeHarness::run(n.controller->startCall(n.a.id(), CallMedia::audio));
      QTRY_VERIFY(scene.shown("callStage"));
      QCOMPARE(scene.shownButtons(), (QStringList{"mic", "end"}));
      QTRY_COMPARE(scene.find("stageStatus")->property("text").toString(), QStringLiteral("Đang gọi…"));
      look::save(scene.window.get(), "call-stage-voice-" + tag);
      NodeHarness::run(n.controller->hangUp());
      QVERIFY(n.noLiveCall());
    }
  }
  QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
}

QTEST_MAIN(TestCallOverlay)
#include "test_call_overlay.moc"

}  // namespace test_call_overlay
