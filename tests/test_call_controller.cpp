// The call controller on a scripted media engine, between two real nodes on 127.0.0.1:
// the whole course (configuration, held own candidates, early remote candidates queued and
// drained in order, the 101st dropped, release of the media), events that find nothing to
// work on, engine errors and the chain going on, the 15 s grace of a disconnected
// connection on the fake clock, a call replaced while its media are made, and dispose;
// no microphone (told before anything is sent, placing or answering), a video call without
// a camera, and every failure logged with its cause and told to the user.
#include <QSignalSpy>
#include <QtTest>

#include "call_controller.h"
#include "node/chat_node_calls.h"
#include "node_harness.h"
#include "scripted_call_engine.h"
#include "sounds.h"
#include "store/app_log.h"

namespace test_call_controller {

using namespace nodetest;
using call_engine::ConnectionState;
using calltest::EngineScript;
using calltest::ScriptedCallEngine;

namespace {

const QString kCand = QStringLiteral("candidate:1 1 udp 2122260223 127.0.0.1 %1 typ host");

std::optional<CallEvent> lastOf(const StreamSpy& spy, CallEventKind kind) {
  for (qsizetype i = spy.callEvents.size() - 1; i >= 0; --i)
    if (spy.callEvents[i].kind == kind) return spy.callEvents[i];
  return std::nullopt;
}

int countOf(const StreamSpy& spy, CallEventKind kind) {
  int n = 0;
  for (const CallEvent& e : spy.callEvents)
    if (e.kind == kind) ++n;
  return n;
}

bool waitEvent(TestNode& node, CallEventKind kind, int count = 1) {
  return NodeHarness::waitUntil([&] { return countOf(node.spy, kind) >= count; });
}

// One side: a node, its scripted engine and its controller.
struct Side {
  std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
  ScriptedCallEngine* engine = nullptr;
  std::unique_ptr<CallController> controller;

  void make(TestNode& node, timing::Clock& clock) {
    auto owned = std::make_unique<ScriptedCallEngine>(script);
    engine = owned.get();
    controller = std::make_unique<CallController>(&node.node(), std::move(owned), clock);
  }
  std::shared_ptr<calltest::ScriptedConnection> connection() const {
    return script->connections.isEmpty() ? nullptr : script->connections.last();
  }
  // The chain has handled everything delivered so far.
  bool idle() const { return controller->chainLengthForTesting() == 0; }
};

// Two started nodes on loopback, linked, each with a controller.
struct Pair {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  TestNode& b = h.addStarted(QStringLiteral("Bình"));
  Side sa;
  Side sb;
  explicit Pair(bool withControllers = true) {
    h.introduce(a, b);
    h.introduce(b, a);
    if (withControllers) {
      sa.make(a, h.clock());
      sb.make(b, h.clock());
    }
  }
  bool link() { return h.connect(a, b) && h.waitLinked(a, b); }
  // The end of a call reaches the peer asynchronously: the next call waits for both, and
  // for both controllers to have handled it (the node's call ends before its event comes).
  bool bothIdle() {
    const auto done = [](const Side& s) {
      return !s.controller || (s.idle() && !s.controller->hasConnectionForTesting());
    };
    return NodeHarness::waitUntil(
        [&] { return !a->calls().hasLiveCall() && !b->calls().hasLiveCall() && done(sa) && done(sb); });
  }
};

void run(QCoro::Task<void> task) { NodeHarness::run(std::move(task)); }

// The log lines at error level that contain the text.
int errorsWith(const QString& text) {
  int n = 0;
  for (const QString& line : AppLog::recent())
    if (line.contains(QStringLiteral(" ERROR ")) && line.contains(text)) ++n;
  return n;
}

void advance(NodeHarness& h, qint64 ms) {
  while (ms > 0) {
    const qint64 step = std::min<qint64>(ms, 2'000);
    h.clock().advance(step);
    ms -= step;
    NodeHarness::settle(10);
  }
}

// a calls b (video) through its controller and b answers through its own: both sides
// connected.
bool connectedCall(Pair& p) {
  run(p.sa.controller->startCall(p.b.id(), CallMedia::video));
  if (!waitEvent(p.b, CallEventKind::incoming) || !NodeHarness::waitUntil([&] { return p.sb.idle(); })) return false;
  run(p.sb.controller->accept());
  if (!waitEvent(p.a, CallEventKind::answered) || !NodeHarness::waitUntil([&] { return p.sa.idle(); })) return false;
  p.sa.connection()->reportState(ConnectionState::connected);
  p.sb.connection()->reportState(ConnectionState::connected);
  return p.a->currentCall() && p.a->currentCall()->connectedAt && p.b->currentCall()->connectedAt;
}

}  // namespace

class TestCallController : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void init() { AppLog::resetForTesting(); }

  void wholeCourseWithEarlyCandidates();
  void eventsWithNothingToWorkOn_data();
  void eventsWithNothingToWorkOn();
  void engineErrorEndsTheCallAndTheChainGoesOn_data();
  void engineErrorEndsTheCallAndTheChainGoesOn();
  void disconnectGraceOnTheClock();
  void replacedCallKeepsTheNewRingtone();
  void unreachablePeerSetsTheErrorText();
  void disposeReleasesTheEngineAtOnce();
  void noMicrophoneIsToldBeforeAnythingIsSent_data();
  void noMicrophoneIsToldBeforeAnythingIsSent();
  void videoCallWithoutCameraGoesOnWithoutTheOwnPicture();
  void failedConnectionIsLoggedAndTold_data();
  void failedConnectionIsLoggedAndTold();
};

void TestCallController::wholeCourseWithEarlyCandidates() {
  Pair p;
  QVERIFY(p.link());
  QSignalSpy changedA(p.sa.controller.get(), &CallController::changed);

  // The own candidates found while the offer is made wait until it has been sent.
  async::Completion<void> offerGate;
  p.sa.script->gates.insert(QStringLiteral("offer"), offerGate);
  run(p.sa.controller->startCall(p.b.id(), CallMedia::video));
  QCOMPARE(p.sa.controller->requestedCallsForTesting(), QStringList{p.b.id() + QStringLiteral("/video")});
  QVERIFY(NodeHarness::waitUntil([&] { return p.sa.script->log.contains(QStringLiteral("offer")); }));
  QCOMPARE(p.sa.script->lastConfiguration.dump(), std::string(R"({"iceServers":[],"sdpSemantics":"unified-plan"})"));
  QCOMPARE(p.sa.script->lastConstraints.dump(),
           std::string(R"({"audio":true,"video":{"facingMode":"user","width":1280,"height":720}})"));
  QCOMPARE(p.sa.script->log, (QStringList{"create", "media", "track audio", "track video", "offer"}));
  p.sa.connection()->reportCandidate(kCand.arg(40000));
  NodeHarness::settle();
  offerGate.complete();
  QVERIFY(waitEvent(p.b, CallEventKind::incoming));
  QVERIFY(waitEvent(p.b, CallEventKind::candidate));
  // The offer arrived first, the held candidate after it.
  QCOMPARE(p.b.spy.callEvents.first().kind, CallEventKind::incoming);
  QCOMPARE(lastOf(p.b.spy, CallEventKind::incoming)->sdp, std::optional<QString>(QStringLiteral("v=0 scripted-offer")));
  QVERIFY(p.sa.controller->cameraOn());
  QVERIFY(p.sa.controller->micOn());
  QVERIFY(p.sa.controller->localRenderer()->stream());

  // Early candidates while b rings (the held one was the first): 100 are queued, the
  // 101st is dropped.
  const QString cid = p.a->currentCall()->cid;
  for (int i = 0; i < 100; ++i)
    run(p.a->calls().sendCallSignal(CallMessages::ice(cid, kCand.arg(50000 + i), QStringLiteral("0"), 0)));
  QVERIFY(waitEvent(p.b, CallEventKind::candidate, 101));
  QVERIFY(NodeHarness::waitUntil([&] { return p.sb.idle(); }));
  QCOMPARE(p.sb.controller->pendingCandidatesForTesting(), 100);
  QVERIFY(p.sb.script->log.isEmpty());  // nothing is captured while it rings

  run(p.sb.controller->accept());
  QVERIFY(waitEvent(p.a, CallEventKind::answered));
  QVERIFY(NodeHarness::waitUntil([&] { return p.sb.idle() && p.sa.idle(); }));
  QStringList expected{"create",      "media",        "track audio",
                       "track video", "remote offer", "candidate " + kCand.arg(40000)};
  for (int i = 0; i < 99; ++i) expected.append("candidate " + kCand.arg(50000 + i));
  expected << "answer"
           << "local answer";
  QCOMPARE(p.sb.script->log, expected);
  QCOMPARE(p.sb.controller->pendingCandidatesForTesting(), 0);
  QCOMPARE(p.sa.connection()->remote->sdp, std::optional<QString>(QStringLiteral("v=0 scripted-answer")));

  // A candidate after the remote description goes straight in.
  p.sb.connection()->reportCandidate(kCand.arg(60000));
  QVERIFY(NodeHarness::waitUntil([&] { return p.sa.script->log.contains("candidate " + kCand.arg(60000)); }));

  // Connected: the node stamps the call, the peer hears the own state.
  p.sa.connection()->reportState(ConnectionState::connected);
  QVERIFY(p.a->currentCall()->connectedAt);
  QVERIFY(waitEvent(p.b, CallEventKind::peerState));
  p.sa.controller->toggleMic();
  QVERIFY(!p.sa.controller->micOn());
  QVERIFY(!p.sa.script->streams.first()->audioTracks().first()->enabled());
  QVERIFY(NodeHarness::waitUntil([&] { return !p.b->currentCall()->mic; }));
  // The peer's video reaches the remote renderer.
  auto remote = std::make_shared<calltest::ScriptedStream>(p.sa.script, QStringLiteral("remote"), true);
  p.sa.connection()->reportTrack(remote, QStringLiteral("video"));
  QVERIFY(p.sa.controller->remoteVideo());
  QCOMPARE(p.sa.controller->remoteRenderer()->stream(), std::static_pointer_cast<call_engine::MediaStream>(remote));
  QVERIFY(changedA.count() > 0);

  run(p.sa.controller->hangUp());
  QVERIFY(p.bothIdle());
  const QStringList released{"stop audio", "stop video", "dispose stream", "close", "dispose"};
  QCOMPARE(p.sa.script->log.mid(p.sa.script->log.size() - 5), released);
  QCOMPARE(p.sb.script->log.mid(p.sb.script->log.size() - 5), released);
  QVERIFY(!p.sa.controller->hasConnectionForTesting());
  QVERIFY(!p.sa.controller->remoteVideo());
  QVERIFY(!p.sa.controller->remoteRenderer()->stream());
  QVERIFY(!p.sa.connection()->hasHandlers());
  // Descriptions and candidates never reach the log.
  for (const QString& line : AppLog::recent()) {
    QVERIFY2(!line.contains(QStringLiteral("scripted-")), qPrintable(line));
    QVERIFY2(!line.contains(QStringLiteral("typ host")), qPrintable(line));
  }
}

void TestCallController::eventsWithNothingToWorkOn_data() {
  QTest::addColumn<bool>("answered");
  QTest::newRow("answered without a connection") << true;
  QTest::newRow("accepted without an offer") << false;
}

void TestCallController::eventsWithNothingToWorkOn() {
  QFETCH(bool, answered);
  Pair p(false);
  QVERIFY(p.link());
  auto call = NodeHarness::run(p.a->calls().startCall(p.b.id(), CallMedia::audio));
  QVERIFY(call);
  run(p.a->calls().sendCallSignal(CallMessages::offer(call->cid, CallMedia::audio, QStringLiteral("v=0"))));
  QVERIFY(waitEvent(p.b, CallEventKind::incoming));
  // The callee's ring reaches the caller in its own time: the events so far include it.
  QVERIFY(waitEvent(p.a, CallEventKind::ringing));
  // The controller of the side under test comes after the events so far: it made no
  // connection (caller) or never heard the offer (callee).
  Side& side = answered ? p.sa : p.sb;
  side.make(answered ? p.a : p.b, p.h.clock());
  QSignalSpy changed(side.controller.get(), &CallController::changed);
  if (answered) {
    run(p.b->calls().acceptCall());
    run(p.b->calls().sendCallSignal(CallMessages::answer(call->cid, QStringLiteral("v=0"))));
  } else {
    run(p.sb.controller->accept());
  }
  TestNode& tested = answered ? p.a : p.b;
  QVERIFY(waitEvent(tested, CallEventKind::ended));
  QVERIFY(NodeHarness::waitUntil([&] { return side.idle(); }));
  QCOMPARE(lastOf(tested.spy, CallEventKind::ended)->call->endReason,
           std::optional<CallEndReason>(CallEndReason::failed));
  // Only the ended event notified; the failure is logged once, with its cause.
  QCOMPARE(changed.count(), 1);
  QVERIFY(side.script->log.isEmpty());
  QVERIFY(!side.controller->errorText());
  QCOMPARE(errorsWith(QStringLiteral("Cuộc gọi thất bại | ")), 1);
  QCOMPARE(errorsWith(QStringLiteral(" thất bại")), 1);
  QVERIFY(p.bothIdle());
}

void TestCallController::engineErrorEndsTheCallAndTheChainGoesOn_data() {
  QTest::addColumn<QString>("failing");
  QTest::addColumn<QStringList>("released");
  QTest::newRow("create") << "create" << QStringList{};
  QTest::newRow("media") << "media" << QStringList{"close", "dispose"};
  QTest::newRow("track") << "track" << QStringList{"stop audio", "dispose stream", "close", "dispose"};
  QTest::newRow("offer") << "offer" << QStringList{"stop audio", "dispose stream", "close", "dispose"};
  QTest::newRow("local") << "local" << QStringList{"stop audio", "dispose stream", "close", "dispose"};
}

void TestCallController::engineErrorEndsTheCallAndTheChainGoesOn() {
  QFETCH(QString, failing);
  QFETCH(QStringList, released);
  Pair p;
  QVERIFY(p.link());
  p.sa.script->failOn.insert(failing);
  QSignalSpy notices(p.sa.controller.get(), &CallController::notice);
  run(p.sa.controller->startCall(p.b.id(), CallMedia::audio));
  QVERIFY(waitEvent(p.a, CallEventKind::ended));
  QVERIFY(p.bothIdle());
  QCOMPARE(NodeHarness::logCount(QStringLiteral("Lỗi khi dựng cuộc gọi | scripted failure: ") + failing), 1);
  // The call screen closes with the call: the text goes out as a notice too. The failure
  // is logged once (the end of the call adds no second line; the peer never heard of it).
  QCOMPARE(notices.count(), 1);
  QCOMPARE(notices.first().first().toString(), QStringLiteral("Không thiết lập được cuộc gọi"));
  QCOMPARE(errorsWith(QStringLiteral("thất bại")), 0);
  QCOMPARE(p.sa.controller->errorText(), std::optional<QString>(QStringLiteral("Không thiết lập được cuộc gọi")));
  QCOMPARE(lastOf(p.a.spy, CallEventKind::ended)->call->endReason, std::optional<CallEndReason>(CallEndReason::failed));
  const qsizetype at = p.sa.script->log.lastIndexOf(failing == "local"   ? "local offer"
                                                    : failing == "track" ? "track audio"
                                                                         : failing);
  QVERIFY(at >= 0);
  QCOMPARE(p.sa.script->log.mid(at + 1), released);
  QVERIFY(!p.sa.controller->hasConnectionForTesting());

  // The chain goes on: the next call is made, and starting it clears the error.
  p.sa.script->failOn.clear();
  p.b.spy.clear();
  run(p.sa.controller->startCall(p.b.id(), CallMedia::audio));
  QVERIFY(!p.sa.controller->errorText());
  QVERIFY(waitEvent(p.b, CallEventKind::incoming));
  run(p.sa.controller->hangUp());
  QVERIFY(p.bothIdle());
}

void TestCallController::disconnectGraceOnTheClock() {
  Pair p;
  QVERIFY(p.link());
  QVERIFY(connectedCall(p));
  auto connection = p.sa.connection();
  // Back within 15 s: the call stays.
  connection->reportState(ConnectionState::disconnected);
  advance(p.h, 14'000);
  connection->reportState(ConnectionState::connected);
  advance(p.h, 4'000);
  QVERIFY(p.a->calls().hasLiveCall());
  // Down for 15 s: ended as failed.
  connection->reportState(ConnectionState::disconnected);
  advance(p.h, 14'000);
  QVERIFY(p.a->calls().hasLiveCall());
  advance(p.h, 2'000);
  QVERIFY(waitEvent(p.a, CallEventKind::ended));
  QCOMPARE(lastOf(p.a.spy, CallEventKind::ended)->call->endReason, std::optional<CallEndReason>(CallEndReason::failed));
  QVERIFY(p.bothIdle());
  QVERIFY(!p.sa.controller->hasConnectionForTesting());
}

void TestCallController::replacedCallKeepsTheNewRingtone() {
  Pair p;
  QVERIFY(p.link());
  const bool aIsHigher = p.a.id() > p.b.id();
  TestNode& hi = aIsHigher ? p.a : p.b;
  TestNode& lo = aIsHigher ? p.b : p.a;
  Side& hiSide = aIsHigher ? p.sa : p.sb;
  // The other side is driven through its node alone.
  (aIsHigher ? p.sb : p.sa).controller.reset();
  // The higher id's media wait in the capture while the other side calls it.
  async::Completion<void> mediaGate;
  hiSide.script->gates.insert(QStringLiteral("media"), mediaGate);
  run(hiSide.controller->startCall(lo.id(), CallMedia::video));
  QVERIFY(NodeHarness::waitUntil([&] { return hiSide.script->log.contains(QStringLiteral("media")); }));
  auto own = hi->currentCall();
  QVERIFY(own);
  auto oldConnection = hiSide.connection();

  auto theirs = NodeHarness::run(lo->calls().startCall(hi.id(), CallMedia::audio));
  QVERIFY(theirs);
  run(lo->calls().sendCallSignal(CallMessages::offer(theirs->cid, CallMedia::audio, QStringLiteral("v=0"))));
  QVERIFY(waitEvent(hi, CallEventKind::incoming));
  QCOMPARE(own->endReason, std::optional<CallEndReason>(CallEndReason::cancelled));
  QCOMPARE(hiSide.controller->sounds()->ringingCid(), std::optional<QString>(theirs->cid));
  const int clears = hiSide.controller->notifications().clearsForTesting();

  mediaGate.complete();
  QVERIFY(NodeHarness::waitUntil([&] { return hiSide.idle(); }));
  // The partly made media are released, nothing was offered for the dropped call, and the
  // end of the old call leaves the new call's ringtone and notice alone.
  QCOMPARE(hiSide.script->log.mid(hiSide.script->log.size() - 5),
           (QStringList{"stop audio", "stop video", "dispose stream", "close", "dispose"}));
  QVERIFY(!hiSide.script->log.contains(QStringLiteral("offer")));
  QCOMPARE(hiSide.controller->sounds()->ringingCid(), std::optional<QString>(theirs->cid));
  QCOMPARE(hiSide.controller->notifications().clearsForTesting(), clears);
  QCOMPARE(hi->currentCall()->cid, theirs->cid);
  QCOMPARE(hi->currentCall()->state, CallState::ringing);
  // A late report of the old connection neither ends the new call nor sends for it.
  oldConnection->reportState(ConnectionState::failed);
  oldConnection->reportCandidate(kCand.arg(41000));
  NodeHarness::settle();
  QVERIFY(hi->calls().hasLiveCall());
  QCOMPARE(hi->currentCall()->cid, theirs->cid);

  // The new call is answered with its own offer.
  run(hiSide.controller->accept());
  QVERIFY(waitEvent(lo, CallEventKind::answered));
  run(lo->calls().endCall());
  QVERIFY(p.bothIdle());
}

void TestCallController::unreachablePeerSetsTheErrorText() {
  Pair p;  // never linked, and the peer is stopped: no channel can be opened
  p.h.stop(p.b);
  QSignalSpy changed(p.sa.controller.get(), &CallController::changed);
  QSignalSpy notices(p.sa.controller.get(), &CallController::notice);
  run(p.sa.controller->startCall(p.b.id(), CallMedia::audio));
  const QString text = QStringLiteral("Không gọi được: máy bên kia hiện không kết nối");
  QCOMPARE(p.sa.controller->errorText(), std::optional<QString>(text));
  QCOMPARE(changed.count(), 1);
  QVERIFY(!p.a->calls().hasLiveCall());
  // No call screen shows the error text: the notice does.
  QCOMPARE(notices.count(), 1);
  QCOMPARE(notices.first().first().toString(), text);
  QCOMPARE(errorsWith(text + QStringLiteral(" | ")), 1);
}

void TestCallController::disposeReleasesTheEngineAtOnce() {
  Pair p;
  QVERIFY(p.link());
  // The caller's connection is made; its capture waits when the controller goes away.
  async::Completion<void> mediaGate;
  p.sa.script->gates.insert(QStringLiteral("media"), mediaGate);
  run(p.sa.controller->startCall(p.b.id(), CallMedia::audio));
  QVERIFY(NodeHarness::waitUntil([&] { return p.sa.script->log.contains(QStringLiteral("media")); }));
  auto script = p.sa.script;
  auto connection = p.sa.connection();
  p.sa.controller->dispose();
  QVERIFY(script->released);
  QVERIFY(p.sa.controller->disposed());
  p.sa.controller.reset();
  // The waiting capture comes back to a controller that is gone.
  mediaGate.complete();
  QVERIFY(NodeHarness::waitUntil([&] { return script->log.contains(QStringLiteral("close")); }));
  NodeHarness::settle();
  QVERIFY(!connection->hasHandlers());
  run(p.a->calls().endCall());
  QVERIFY(p.bothIdle());
}

void TestCallController::noMicrophoneIsToldBeforeAnythingIsSent_data() {
  QTest::addColumn<bool>("answering");
  QTest::newRow("placing a call") << false;
  QTest::newRow("answering one") << true;
}

// The device check runs before anything is sent: a caller without a microphone places no
// call (the peer never rings); a callee without one ends the call as failed without
// capturing anything. Both are told in the notice and the error text, and the cause is
// logged once.
void TestCallController::noMicrophoneIsToldBeforeAnythingIsSent() {
  QFETCH(bool, answering);
  Pair p;
  QVERIFY(p.link());
  Side& mute = answering ? p.sb : p.sa;
  mute.script->microphone = false;
  QSignalSpy notices(mute.controller.get(), &CallController::notice);
  const QString text = answering ? QStringLiteral("Không trả lời được: không tìm thấy micrô")
                                 : QStringLiteral("Không gọi được: không tìm thấy micrô");
  if (answering) {
    run(p.sa.controller->startCall(p.b.id(), CallMedia::audio));
    QVERIFY(waitEvent(p.b, CallEventKind::incoming));
    QVERIFY(NodeHarness::waitUntil([&] { return p.sb.idle(); }));
    run(p.sb.controller->accept());
    QVERIFY(waitEvent(p.a, CallEventKind::ended));
    QCOMPARE(lastOf(p.b.spy, CallEventKind::ended)->call->endReason,
             std::optional<CallEndReason>(CallEndReason::failed));
    QVERIFY(p.sb.script->log.isEmpty());  // nothing captured
    QCOMPARE(p.sb.script->checks, 1);
    QCOMPARE(p.sb.controller->errorText(), std::optional<QString>(text));
  } else {
    run(p.sa.controller->startCall(p.b.id(), CallMedia::video));
    QVERIFY(p.sa.idle());
    QVERIFY(!p.a->calls().hasLiveCall());
    QVERIFY(p.a.spy.callEvents.isEmpty());
    QVERIFY(p.sa.script->log.isEmpty());
    QCOMPARE(NodeHarness::logCount(QStringLiteral(" INFO Gọi ")), 0);  // the node never placed it
    QCOMPARE(p.sa.controller->errorText(), std::optional<QString>(text));
    // A later call, with a microphone, is the first thing the peer hears of.
    p.sa.script->microphone = true;
    run(p.sa.controller->startCall(p.b.id(), CallMedia::audio));
    QVERIFY(waitEvent(p.b, CallEventKind::incoming));
    QCOMPARE(countOf(p.b.spy, CallEventKind::incoming), 1);
    QCOMPARE(lastOf(p.b.spy, CallEventKind::incoming)->call->media, CallMedia::audio);
    QVERIFY(!p.sa.controller->errorText());  // cleared by that call
    QCOMPARE(p.sa.script->checks, 2);
    run(p.sa.controller->hangUp());
  }
  QVERIFY(p.bothIdle());
  QCOMPARE(notices.count(), 1);
  QCOMPARE(notices.first().first().toString(), text);
  QCOMPARE(errorsWith(text + QStringLiteral(" | scripted: no microphone")), 1);
  // The caller of a callee without a microphone logs how its call ended.
  if (answering)
    QVERIFY(NodeHarness::waitUntil([] { return errorsWith(QStringLiteral("Cuộc gọi với Bình thất bại")) == 1; }));
  QCOMPARE(errorsWith(QStringLiteral("thất bại")), answering ? 1 : 0);
}

// A video call without a camera goes on without the own picture: the stream has no video
// track, the camera is off (the peer hears so once connected), the user is told, and the
// camera button cannot turn on a camera that is not there.
void TestCallController::videoCallWithoutCameraGoesOnWithoutTheOwnPicture() {
  Pair p;
  QVERIFY(p.link());
  p.sa.script->camera = false;
  QSignalSpy notices(p.sa.controller.get(), &CallController::notice);
  QVERIFY(connectedCall(p));
  QCOMPARE(p.a->currentCall()->media, CallMedia::video);
  QVERIFY(p.sa.script->log.contains(QStringLiteral("track audio")));
  QVERIFY(!p.sa.script->log.contains(QStringLiteral("track video")));
  QVERIFY(p.sb.script->log.contains(QStringLiteral("track video")));
  QVERIFY(!p.sa.controller->cameraOn());
  QVERIFY(p.sb.controller->cameraOn());
  const QString text = QStringLiteral("Không tìm thấy camera: cuộc gọi tiếp tục không có hình của bạn");
  QCOMPARE(notices.count(), 1);
  QCOMPARE(notices.first().first().toString(), text);
  QVERIFY(!p.sa.controller->errorText());
  QVERIFY(NodeHarness::waitUntil([&] { return !p.b->currentCall()->cam; }));
  p.sa.controller->toggleCamera();
  QVERIFY(!p.sa.controller->cameraOn());
  QCOMPARE(notices.count(), 2);
  run(p.sa.controller->hangUp());
  QVERIFY(p.bothIdle());
  QCOMPARE(errorsWith(QString()), 0);
}

void TestCallController::failedConnectionIsLoggedAndTold_data() {
  QTest::addColumn<bool>("connectedFirst");
  QTest::addColumn<int>("state");
  QTest::addColumn<QString>("logged");
  QTest::addColumn<QString>("told");
  QTest::newRow("failed while connecting")
      << false << int(ConnectionState::failed) << "Cuộc gọi thất bại | kết nối media hỏng: scripted ICE"
      << "Không thiết lập được cuộc gọi";
  QTest::newRow("failed after connecting")
      << true << int(ConnectionState::failed) << "Cuộc gọi thất bại | kết nối media hỏng: scripted ICE"
      << "Cuộc gọi bị ngắt vì mất kết nối";
  QTest::newRow("closed") << true << int(ConnectionState::closed)
                          << "Cuộc gọi thất bại | kết nối media bị đóng: scripted ICE"
                          << "Cuộc gọi bị ngắt vì mất kết nối";
}

// The connection's failure ends the call as failed: logged at error level with the engine's
// cause, the user told; the peer logs the end it was told of.
void TestCallController::failedConnectionIsLoggedAndTold() {
  QFETCH(bool, connectedFirst);
  QFETCH(int, state);
  QFETCH(QString, logged);
  QFETCH(QString, told);
  Pair p;
  QVERIFY(p.link());
  if (connectedFirst) {
    QVERIFY(connectedCall(p));
  } else {
    run(p.sa.controller->startCall(p.b.id(), CallMedia::audio));
    QVERIFY(waitEvent(p.b, CallEventKind::incoming));
    QVERIFY(NodeHarness::waitUntil([&] { return p.sa.idle() && p.sb.idle(); }));
    run(p.sb.controller->accept());
    QVERIFY(waitEvent(p.a, CallEventKind::answered));
    QVERIFY(NodeHarness::waitUntil([&] { return p.sa.idle(); }));
  }
  QSignalSpy notices(p.sa.controller.get(), &CallController::notice);
  p.sa.connection()->failureText = QStringLiteral("scripted ICE");
  p.sa.connection()->reportState(ConnectionState(state));
  // A second report of the same failure adds nothing.
  p.sa.connection()->reportState(ConnectionState::closed);
  QVERIFY(waitEvent(p.a, CallEventKind::ended));
  QVERIFY(p.bothIdle());
  QCOMPARE(lastOf(p.a.spy, CallEventKind::ended)->call->endReason, std::optional<CallEndReason>(CallEndReason::failed));
  QCOMPARE(errorsWith(logged), 1);
  QCOMPARE(notices.count(), 1);
  QCOMPARE(notices.first().first().toString(), told);
  QCOMPARE(p.sa.controller->errorText(), std::optional<QString>(told));
  // The peer's controller handles the end it was told of in its own time.
  QVERIFY(NodeHarness::waitUntil([] { return errorsWith(QStringLiteral("Cuộc gọi với An thất bại")) == 1; }));
  QCOMPARE(errorsWith(QStringLiteral("thất bại")), 2);
}

QTEST_MAIN(TestCallController)
#include "test_call_controller.moc"

}  // namespace test_call_controller
