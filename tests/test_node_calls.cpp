// Calls between nodes on 127.0.0.1 (and with scripted peers): the whole course with its
// records, calls that cross, an offer during the dial of an own call, the ring, connect and
// lost-link timers on the fake clock, refused and busy offers, and the node after stop.
// SDP texts are fakes that start with "v=0"; the media side is not involved.
#include <QtTest>

#include "direct_test_link.h"
#include "node/chat_node.h"
#include "node/chat_node_calls.h"
#include "node/node_inside.h"
#include "node_harness.h"
#include "peer_links.h"
#include "scripted_peer.h"
#include "store/app_log.h"
#include "wire/protocol.h"

namespace test_node_calls {

using namespace nodetest;

namespace {

// The fake texts carry the marks "offer-secret", "answer-secret" and "cand-secret", which the
// full-course test searches for in the log. A changed text must keep its mark, or that search
// would find nothing whatever was logged.
const QString kOfferSdp = QStringLiteral("v=0\r\no=- offer-secret-7351");
const QString kAnswerSdp = QStringLiteral("v=0\r\no=- answer-secret-9124");
const QString kCand = QStringLiteral("candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host cand-secret-4410");
// The call id that scripted peers use for the live call. The malformed messages further down
// repeat it as literal text, so a change here has to be made there too.
const QString kCid = QStringLiteral("0d8e1c5e-1111-4222-8333-444455556666");
// Stands for a call that is not the live one, so a message with this id must be refused or
// skipped.
const QString kOtherCid = QStringLiteral("7a1e2f3c-5555-4666-8777-888899990000");

// Moves the fake clock in 2 s steps and lets the sockets work in between, so that the
// channels' keep-alive pings are answered as on a real link.
void advance(NodeHarness& h, qint64 ms) {
  while (ms > 0) {
    // The last step is cut to what is left, so the clock ends exactly at the requested time:
    // 125'000 ms is 62 steps of 2'000 and one of 1'000.
    const qint64 step = std::min<qint64>(ms, 2'000);
    h.clock().advance(step);
    ms -= step;
    NodeHarness::settle(10);
  }
}

// The record items of calls in the conversation.
QList<ChatItem> callRecords(ChatNode& node, const QString& conversation) {
  QList<ChatItem> out;
  const ChatStore::ChatList* list = node.store().items(conversation);
  // A conversation without a stored list counts as one without records, so tests can ask before
  // anything was written.
  if (!list) return out;
  for (const ChatItem& item : *list)
    if (item.system() && item.text().value_or(QString()).startsWith(QStringLiteral("Cuộc gọi"))) out.append(item);
  return out;
}

QList<ChatItem> callRecords(TestNode& node, const QString& conversation) {
  return callRecords(node.node(), conversation);
}

// The text of the conversation's i-th call record, "" when there is none.
QString recordText(TestNode& node, const QString& conversation, qsizetype i) {
  // Out of range gives an empty text, so a missing record shows up as a failed text comparison and
  // not as a crash.
  const QList<ChatItem> records = callRecords(node, conversation);
  return i < records.size() ? records[i].text().value_or(QString()) : QString();
}

// Keeps the order of arrival and leaves nothing out. Comparing the whole list therefore also
// proves that no further event came.
QStringList kinds(const StreamSpy& spy) {
  QStringList out;
  for (const CallEvent& e : spy.callEvents) out.append(calls::eventKindName(e.kind));
  return out;
}

// Searches from the end, so with several events of one kind the newest wins.
std::optional<CallEvent> lastOf(const StreamSpy& spy, CallEventKind kind) {
  for (qsizetype i = spy.callEvents.size() - 1; i >= 0; --i)
    if (spy.callEvents[i].kind == kind) return spy.callEvents[i];
  return std::nullopt;
}

// Also true at once for an event that came earlier, since the spy keeps its list. To wait for a
// second event of the same kind, wait for something else that changes, such as the number of
// records.
bool waitEvent(TestNode& node, CallEventKind kind) {
  return NodeHarness::waitUntil([&] { return lastOf(node.spy, kind).has_value(); });
}

// Two started nodes that know each other's address, linked.
struct Linked {
  // The harness has to stay the first member: members are built in the order of their declaration,
  // and both references are initialised from it.
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  TestNode& b = h.addStarted(QStringLiteral("Bình"));
  Linked() {
    h.introduce(a, b);
    h.introduce(b, a);
  }
  // Linking is a step of its own because the tests of a held dial need two nodes that know each
  // other but have no channel yet.
  bool link() { return h.connect(a, b) && h.waitLinked(a, b); }
};

// `caller` starts an audio call to `callee` and sends its offer; waits until it rings there.
std::shared_ptr<CallSession> ringFrom(TestNode& caller, TestNode& callee, CallMedia media = CallMedia::audio) {
  // Starting the call and sending the offer are two steps, as in the node's own interface: the
  // callee hears of the call only through the offer. Failure is reported as null, because QVERIFY
  // returns without a value and so cannot be used in a function that returns one. The caller has
  // to check the result.
  auto call = NodeHarness::run(caller->calls().startCall(callee.id(), media));
  if (!call) return nullptr;
  NodeHarness::run(caller->calls().sendCallSignal(CallMessages::offer(call->cid, media, kOfferSdp)));
  // Waits on both sides, so that on return the callee has a ringing call and the caller has been
  // told of it. Each node must not have seen its event in an earlier call, or the wait ends too
  // soon; a second use in one test swaps the roles for that reason.
  if (!waitEvent(callee, CallEventKind::incoming) || !waitEvent(caller, CallEventKind::ringing)) return nullptr;
  return call;
}

// A dial that waits for the gate, then connects for real.
QCoro::Task<QTcpSocket*> dialAfter(async::Completion<void> gate, timing::Clock* clock, QHostAddress address,
                                   quint16 port, qint64 timeoutMs) {
  // The gate and the address are taken by value, so they live in the coroutine's frame while it is
  // suspended. A reference to the connector's arguments could dangle by the time the gate opens.
  co_await gate.wait();
  co_return co_await chat_node::connectTcp(*clock, address, port, timeoutMs);
}

// `done` is kept apart from `call` because a null call is a valid result: only `done` tells a
// start that was given up from one that still dials.
struct StartOutcome {
  bool done = false;
  std::shared_ptr<CallSession> call;
};

// Runs a start in the background, so that the test can act while the dial is held. The outcome is
// shared, not referenced, so the coroutine can still write to it after a failed check has left the
// test function.
QCoro::Task<void> collectStart(QCoro::Task<std::shared_ptr<CallSession>> start, std::shared_ptr<StartOutcome> out) {
  // An exception leaves `call` null and still sets `done`. The waiting test then goes on, and sees
  // a thrown start and a null result alike.
  try {
    out->call = co_await std::move(start);
  } catch (...) {
  }
  out->done = true;
}

// Counts a line once for each text it contains, so the number is exact only as "none" or "some";
// the one use compares it with 0.
int logLinesWithAny(const QStringList& texts) {
  int n = 0;
  for (const QString& line : AppLog::recent())
    for (const QString& text : texts)
      if (line.contains(text)) ++n;
  return n;
}

}  // namespace

// Qt Test runs each private slot as a test, and a slot whose name ends in "_data" supplies the
// rows for its namesake.
class TestNodeCalls : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Runs before each test and each data row. The log is shared by all nodes of the process, so
  // without the reset the exact counts below would include lines of earlier tests.
  void init() { AppLog::resetForTesting(); }

  void fullCourseWithRecordsOnBothSides();
  void crossingCallsKeepTheLowerIdsCall();
  void offerDuringTheDialKeepsRinging();
  void unansweredCallIsMissedOnBothSides();
  void answeredCallThatNeverConnectsFails();
  void hangingUpARingingCallDeclinesIt();
  void graceAndReconnect_data();
  void graceAndReconnect();
  void refusedCaller_data();
  void refusedCaller();
  void offerDuringACallIsBusy();
  void repeatedOfferOfTheLiveCall_data();
  void repeatedOfferOfTheLiveCall();
  void failedRingEndsTheCall();
  void signalRedialsOnceAndSkipsOtherCalls();
  void malformedCallMessagesAreIgnored();
  void nothingHappensAfterStop();
  void peerBlockedDuringTheDialIsNotCalled();
  void nodeDestroyedDuringACall();
};

// ---------------------------------------------------------------------------------------

void TestNodeCalls::fullCourseWithRecordsOnBothSides() {
  Linked n;
  TestNode& a = n.a;
  TestNode& b = n.b;
  QVERIFY(n.link());
  // Events are queued: when `ended` arrives the call is no longer current.
  std::optional<bool> clearedAtEnded;
  // The optional stays empty until an ended event is seen. The later comparison with true thus
  // proves two things: the event came, and the node had let go of the call by then.
  QObject::connect(&a.node(), &ChatNode::callEvent, &a.node(), [&](const CallEvent& e) {
    if (e.kind == CallEventKind::ended) clearedAtEnded = a->currentCall() == nullptr;
  });

  auto call = NodeHarness::run(a->calls().startCall(b.id(), CallMedia::video));
  QVERIFY(call);
  QVERIFY(protocol::isUuid(call->cid));
  QCOMPARE(call->state, CallState::calling);
  QVERIFY(!call->incoming);
  // The returned session is the very object the node holds as its current call, so the test can
  // follow later changes of state through its own pointer.
  QCOMPARE(a->currentCall(), call);
  QCOMPARE(NodeHarness::logCount(QStringLiteral("Gọi Bình (video) qua ")), 1);

  NodeHarness::run(a->calls().sendCallSignal(CallMessages::offer(call->cid, CallMedia::video, kOfferSdp)));
  QVERIFY(waitEvent(b, CallEventKind::incoming));
  QCOMPARE(lastOf(b.spy, CallEventKind::incoming)->sdp, std::optional<QString>(kOfferSdp));
  std::shared_ptr<CallSession> theirs = b->currentCall();
  QVERIFY(theirs);
  QCOMPARE(theirs->cid, call->cid);
  QCOMPARE(theirs->peer, a.id());
  QCOMPARE(theirs->media, CallMedia::video);
  QVERIFY(theirs->incoming);
  QCOMPARE(theirs->state, CallState::ringing);
  QVERIFY(waitEvent(a, CallEventKind::ringing));
  // The ring of the other side is only an event; the caller's state stays `calling` until the
  // answer comes.
  QCOMPARE(call->state, CallState::calling);

  // Accepting makes the callee's call active at once, before any answer is sent. The caller's side
  // turns active only when the answer arrives.
  NodeHarness::run(b->calls().acceptCall());
  QCOMPARE(theirs->state, CallState::active);
  NodeHarness::run(b->calls().sendCallSignal(CallMessages::answer(call->cid, kAnswerSdp)));
  QVERIFY(waitEvent(a, CallEventKind::answered));
  QCOMPARE(lastOf(a.spy, CallEventKind::answered)->sdp, std::optional<QString>(kAnswerSdp));
  QCOMPARE(call->state, CallState::active);

  NodeHarness::run(a->calls().sendCallSignal(CallMessages::ice(call->cid, kCand, QStringLiteral("0"), 0)));
  QVERIFY(waitEvent(b, CallEventKind::candidate));
  const CallEvent cand = *lastOf(b.spy, CallEventKind::candidate);
  QCOMPARE(cand.cand, std::optional<QString>(kCand));
  QCOMPARE(cand.mid, std::optional<QString>(QStringLiteral("0")));
  QCOMPARE(cand.idx, std::optional<int>(0));
  // A candidate without mid and index: both have to arrive as absent, not as an empty text or 0,
  // which would name a real media line.
  NodeHarness::run(b->calls().sendCallSignal(CallMessages::ice(call->cid, kCand)));
  QVERIFY(waitEvent(a, CallEventKind::candidate));
  QVERIFY(!lastOf(a.spy, CallEventKind::candidate)->mid);
  QVERIFY(!lastOf(a.spy, CallEventKind::candidate)->idx);

  // With no media side, the test itself reports the connection on both nodes. It must do so before
  // the clock moves, since both records are to show the full 125 s that follow.
  a->calls().markCallConnected();
  b->calls().markCallConnected();
  QVERIFY(call->connectedAt);
  NodeHarness::run(b->calls().sendCallState(false, true));
  QVERIFY(waitEvent(a, CallEventKind::peerState));
  // The session's mic and cam hold what the peer reported: B sent mic off and camera on, and A's
  // session now reads the same.
  QVERIFY(!call->mic);
  QVERIFY(call->cam);

  // Neither the ring nor the connect time-out ends a connected call.
  advance(n.h, 125'000);
  // The channel too must have outlived the 125 s, or the end message below would have no link to
  // travel on.
  QVERIFY(n.h.waitLinked(a, b));
  QCOMPARE(a->currentCall(), call);
  QCOMPARE(b->currentCall(), theirs);

  NodeHarness::run(a->calls().endCall());
  QVERIFY(waitEvent(a, CallEventKind::ended));
  QVERIFY(waitEvent(b, CallEventKind::ended));
  QCOMPARE(call->endReason, std::optional<CallEndReason>(CallEndReason::hangUp));
  // B did not hang up itself; it takes over the reason that A's message carries.
  QCOMPARE(theirs->endReason, std::optional<CallEndReason>(CallEndReason::hangUp));
  QVERIFY(!a->currentCall());
  QVERIFY(!b->currentCall());
  QCOMPARE(clearedAtEnded, std::optional<bool>(true));

  const QList<ChatItem> mine = callRecords(a, b.id());
  const QList<ChatItem> other = callRecords(b, a.id());
  QCOMPARE(mine.size(), 1);
  QCOMPARE(other.size(), 1);
  // 125'000 ms of connected time is 2 × 60 + 5 seconds, hence "2 phút 5 giây" on both sides.
  QCOMPARE(*mine[0].text(), QStringLiteral("Cuộc gọi video · 2 phút 5 giây"));
  QCOMPARE(*other[0].text(), QStringLiteral("Cuộc gọi video · 2 phút 5 giây"));
  QVERIFY(mine[0].out());
  QVERIFY(!other[0].out());
  QCOMPARE(mine[0].status(), MessageStatus::delivered);
  QCOMPARE(other[0].status(), MessageStatus::delivered);
  QVERIFY(protocol::isUuid(mine[0].id()));
  // A call that was talked through leaves nothing unread and announces no new item, unlike a
  // missed one.
  QCOMPARE(b->unread(a.id()), 0);
  QVERIFY(b.spy.incoming.isEmpty());

  // The lists differ by role: the caller sees "answered", the callee "accepted". A change of state
  // is reported only to the other side, so B has no "peerState" for the one it sent.
  QCOMPARE(kinds(a.spy), (QStringList{"started", "ringing", "answered", "candidate", "peerState", "ended"}));
  QCOMPARE(kinds(b.spy), (QStringList{"incoming", "accepted", "candidate", "ended"}));
  // Both nodes write to the same log, so the end is counted twice, while the line about picking up
  // comes from the callee alone.
  QCOMPARE(NodeHarness::logCount(QStringLiteral("Kết thúc cuộc gọi: hangUp")), 2);
  QCOMPARE(NodeHarness::logCount(QStringLiteral("Nghe máy: An")), 1);
  // Descriptions and candidates never reach the log.
  QCOMPARE(logLinesWithAny({"offer-secret", "answer-secret", "cand-secret"}), 0);

  // A late message of the ended call changes nothing.
  NodeHarness::run(b->calls().endCall());
  QCOMPARE(callRecords(b, a.id()).size(), 1);
}

void TestNodeCalls::crossingCallsKeepTheLowerIdsCall() {
  Linked n;
  QVERIFY(n.link());
  // The tie is broken by comparing ids, and the test does not fix which node has the lower one, so
  // the roles are assigned at run time.
  TestNode& lo = n.a.id() < n.b.id() ? n.a : n.b;
  TestNode& hi = n.a.id() < n.b.id() ? n.b : n.a;
  // Both calls are started before either offer goes out. Each node thus has an outgoing call of
  // its own when the other's offer arrives, which is the case under test.
  auto loCall = NodeHarness::run(lo->calls().startCall(hi.id(), CallMedia::audio));
  auto hiCall = NodeHarness::run(hi->calls().startCall(lo.id(), CallMedia::audio));
  QVERIFY(loCall && hiCall);
  NodeHarness::run(lo->calls().sendCallSignal(CallMessages::offer(loCall->cid, CallMedia::audio, kOfferSdp)));
  NodeHarness::run(hi->calls().sendCallSignal(CallMessages::offer(hiCall->cid, CallMedia::audio, kOfferSdp)));

  QVERIFY(waitEvent(hi, CallEventKind::incoming));
  QVERIFY(waitEvent(lo, CallEventKind::ringing));
  // A round trip each way after the crossing "call-busy" and "call-end".
  NodeHarness::run(hi->calls().sendCallSignal(CallMessages::ice(loCall->cid, kCand)));
  NodeHarness::run(lo->calls().sendCallSignal(CallMessages::ice(loCall->cid, kCand)));
  QVERIFY(waitEvent(lo, CallEventKind::candidate));
  QVERIFY(waitEvent(hi, CallEventKind::candidate));

  // The higher id gave its own call up and rings for the other one.
  QCOMPARE(hiCall->state, CallState::ended);
  QCOMPARE(hiCall->endReason, std::optional<CallEndReason>(CallEndReason::cancelled));
  QVERIFY(hi->currentCall());
  QCOMPARE(hi->currentCall()->cid, loCall->cid);
  QCOMPARE(hi->currentCall()->state, CallState::ringing);
  // The dropped call leaves a record only on the side that gave it up; the lower id never had it
  // as a call and stores nothing.
  const QList<ChatItem> hiRecords = callRecords(hi, lo.id());
  QCOMPARE(hiRecords.size(), 1);
  QCOMPARE(*hiRecords[0].text(), QStringLiteral("Cuộc gọi thoại · đã hủy"));
  QVERIFY(hiRecords[0].out());
  // The lower id's call goes on, untouched by the busy and end that name the dropped call.
  QCOMPARE(lo->currentCall(), loCall);
  QCOMPARE(loCall->state, CallState::calling);
  QVERIFY(callRecords(lo, hi.id()).isEmpty());
  QVERIFY(!lastOf(lo.spy, CallEventKind::ended));
  // The order matters: the own call ends before the other one is announced, so a listener never
  // has two calls at a time.
  QCOMPARE(kinds(hi.spy), (QStringList{"started", "ended", "incoming", "candidate"}));
}

void TestNodeCalls::offerDuringTheDialKeepsRinging() {
  Linked n;
  TestNode& a = n.a;
  TestNode& b = n.b;
  // The nodes are deliberately not linked, so the start has to dial, and the gate holds that dial.
  // The connector's copy of the gate shares its state with this one, so completing it here
  // releases the dial.
  async::Completion<void> gate;
  timing::Clock* clock = &n.h.clock();
  a.connector = [gate, clock](QHostAddress address, quint16 port, qint64 timeoutMs) {
    return dialAfter(gate, clock, address, port, timeoutMs);
  };
  auto outcome = std::make_shared<StartOutcome>();
  QCoro::Task<void> starting = collectStart(a->calls().startCall(b.id(), CallMedia::video), outcome);
  // One recorded dial means the start has got past its first checks and now waits in the
  // connector.
  QVERIFY(NodeHarness::waitUntil([&] { return a.dials.size() == 1; }));
  QVERIFY(!outcome->done);

  // Meanwhile the peer calls.
  auto theirs = NodeHarness::run(b->calls().startCall(a.id(), CallMedia::audio));
  QVERIFY(theirs);
  NodeHarness::run(b->calls().sendCallSignal(CallMessages::offer(theirs->cid, CallMedia::audio, kOfferSdp)));
  QVERIFY(waitEvent(a, CallEventKind::incoming));
  QVERIFY(waitEvent(b, CallEventKind::ringing));

  gate.complete();
  QVERIFY(NodeHarness::waitUntil([&] { return outcome->done; }));
  // After the dial the start finds the place of the current call taken and yields null. It neither
  // replaces the ringing call nor reports "started".
  QVERIFY(!outcome->call);
  QVERIFY(a->currentCall());
  QCOMPARE(a->currentCall()->cid, theirs->cid);
  QCOMPARE(a->currentCall()->state, CallState::ringing);
  QVERIFY(!lastOf(a.spy, CallEventKind::started));
  // The ringing call still answers.
  NodeHarness::run(a->calls().acceptCall());
  NodeHarness::run(a->calls().sendCallSignal(CallMessages::answer(theirs->cid, kAnswerSdp)));
  QVERIFY(waitEvent(b, CallEventKind::answered));
  QCOMPARE(theirs->state, CallState::active);
}

void TestNodeCalls::unansweredCallIsMissedOnBothSides() {
  Linked n;
  TestNode& a = n.a;
  TestNode& b = n.b;
  QVERIFY(n.link());
  auto call = ringFrom(a, b);
  QVERIFY(call);
  // The two steps enclose the ring time-out: after 44 s the call still rings, after 46 s it is
  // over. A changed time-out needs new numbers here.
  advance(n.h, 44'000);
  QVERIFY(a->currentCall() && b->currentCall());
  advance(n.h, 2'000);
  // The clock alone is not enough: what the nodes send each other at the time-out still has to
  // pass through the sockets.
  QVERIFY(NodeHarness::waitUntil([&] { return !a->currentCall() && !b->currentCall(); }));
  QCOMPARE(call->endReason, std::optional<CallEndReason>(CallEndReason::missed));

  const QList<ChatItem> mine = callRecords(a, b.id());
  const QList<ChatItem> other = callRecords(b, a.id());
  QCOMPARE(mine.size(), 1);
  QCOMPARE(other.size(), 1);
  QCOMPARE(*mine[0].text(), QStringLiteral("Cuộc gọi thoại · không trả lời"));
  QCOMPARE(*other[0].text(), QStringLiteral("Cuộc gọi thoại · bạn đã bỏ lỡ"));
  // The missed incoming call counts as unread and is announced; the caller's record is not.
  QCOMPARE(b->unread(a.id()), 1);
  QVERIFY(NodeHarness::waitUntil([&] { return b.spy.incoming.size() == 1; }));
  QCOMPARE(b.spy.incoming[0].id(), other[0].id());
  QCOMPARE(a->unread(b.id()), 0);
  // Gives a wrongly queued announcement time to arrive before the list is checked for being empty.
  NodeHarness::settle();
  QVERIFY(a.spy.incoming.isEmpty());
}

void TestNodeCalls::answeredCallThatNeverConnectsFails() {
  Linked n;
  TestNode& a = n.a;
  TestNode& b = n.b;
  QVERIFY(n.link());
  auto call = ringFrom(a, b);
  QVERIFY(call);
  // The call is accepted and answered, but neither side reports a connection, so the connect
  // time-out is what remains to end it.
  NodeHarness::run(b->calls().acceptCall());
  NodeHarness::run(b->calls().sendCallSignal(CallMessages::answer(call->cid, kAnswerSdp)));
  QVERIFY(waitEvent(a, CallEventKind::answered));
  // A second answer, for a call that is active already, is ignored.
  NodeHarness::run(b->calls().sendCallSignal(CallMessages::answer(call->cid, kAnswerSdp)));
  // This candidate follows the second answer on the same channel. When it has arrived, the answer
  // before it has been handled, and the count of one is final.
  NodeHarness::run(b->calls().sendCallSignal(CallMessages::ice(call->cid, kCand)));
  QVERIFY(waitEvent(a, CallEventKind::candidate));
  QCOMPARE(kinds(a.spy).count(QStringLiteral("answered")), 1);

  // Encloses the connect time-out: the call lives at 28 s and has failed by 32 s, well before the
  // 44 s at which an unanswered call still rings.
  advance(n.h, 28'000);
  QVERIFY(a->currentCall() && b->currentCall());
  advance(n.h, 4'000);
  QVERIFY(NodeHarness::waitUntil([&] { return !a->currentCall() && !b->currentCall(); }));
  QCOMPARE(call->endReason, std::optional<CallEndReason>(CallEndReason::failed));
  QCOMPARE(recordText(a, b.id(), 0), QStringLiteral("Cuộc gọi thoại · lỗi kết nối"));
  QCOMPARE(recordText(b, a.id(), 0), QStringLiteral("Cuộc gọi thoại · lỗi kết nối"));
  // A failed call that had been accepted is not a missed one, so it does not count as unread.
  QCOMPARE(b->unread(a.id()), 0);
}

void TestNodeCalls::hangingUpARingingCallDeclinesIt() {
  Linked n;
  TestNode& a = n.a;
  TestNode& b = n.b;
  QVERIFY(n.link());
  auto call = ringFrom(a, b, CallMedia::video);
  QVERIFY(call);
  // What ending a call means depends on its state and direction: for a ringing incoming call it is
  // a refusal, for an unanswered own call a cancellation.
  NodeHarness::run(b->calls().endCall());
  QVERIFY(waitEvent(a, CallEventKind::ended));
  QCOMPARE(call->endReason, std::optional<CallEndReason>(CallEndReason::declined));
  QCOMPARE(recordText(a, b.id(), 0), QStringLiteral("Cuộc gọi video · bị từ chối"));
  QCOMPARE(recordText(b, a.id(), 0), QStringLiteral("Cuộc gọi video · bạn đã từ chối"));

  // A caller that hangs up before the answer: "đã hủy" here, "bị hủy" there.
  auto second = ringFrom(b, a);
  QVERIFY(second);
  NodeHarness::run(b->calls().endCall());
  // Waits for the second record, because A's spy already holds an ended event from the first call
  // and a wait for that would return at once.
  QVERIFY(NodeHarness::waitUntil([&] { return callRecords(a, b.id()).size() == 2; }));
  QCOMPARE(recordText(b, a.id(), 1), QStringLiteral("Cuộc gọi thoại · đã hủy"));
  QCOMPARE(recordText(a, b.id(), 1), QStringLiteral("Cuộc gọi thoại · bị hủy"));
  // Neither refusing nor being cancelled leaves an unread item; in these tests only the ring that
  // timed out does.
  QCOMPARE(a->unread(b.id()), 0);
  QCOMPARE(b->unread(a.id()), 0);
}

void TestNodeCalls::graceAndReconnect_data() {
  QTest::addColumn<QString>("course");
  QTest::newRow("link stays down") << "down";
  QTest::newRow("link back within the grace") << "back";
  QTest::newRow("a second channel replaces the first") << "second";
}

void TestNodeCalls::graceAndReconnect() {
  QFETCH(QString, course);
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  ScriptedPeer p(QStringLiteral("Bình"), &h.clock());
  QVERIFY(linkUp(a, p));
  p.send(CallMessages::offer(kCid, CallMedia::audio, kOfferSdp));
  QVERIFY(p.waitForType(QStringLiteral("call-ring")));
  NodeHarness::run(a->calls().acceptCall());
  // Marks the call as connected without any media, so the connect time-out cannot end it and only
  // the loss of the link is under test.
  a->calls().markCallConnected();
  std::shared_ptr<CallSession> call = a->currentCall();
  QVERIFY(call);

  if (course == QLatin1String("second")) {
    // The first link is kept here, before the second connection is made, to see later that it is
    // this one that was ended.
    ScriptedPeer::Link* first = p.current();
    QVERIFY(p.connectTo(a.port()));
    QVERIFY(NodeHarness::waitUntil([&] { return first->ended; }));
    NodeHarness::settle();
    QVERIFY(a->peer(p.id())->connected());
    // Replacing a channel is not a loss: the peer stays connected throughout, so no grace period
    // starts. The 32 s that follow would otherwise have ended the call.
    QCOMPARE(NodeHarness::logCount(QStringLiteral("Mất kênh với ")), 0);
    advance(h, 32'000);
    QCOMPARE(a->currentCall(), call);
    QCOMPARE(call->state, CallState::active);
    return;
  }

  p.close();
  QVERIFY(NodeHarness::waitUntil([&] { return !a->peer(p.id())->connected(); }));
  QCOMPARE(NodeHarness::logCount(QStringLiteral("Mất kênh với Bình trong lúc đang gọi (active), chờ nối lại")), 1);

  if (course == QLatin1String("back")) {
    // 20 s lie within the grace period. The next 20 s bring the total to 40 s since the loss, past
    // its end, which shows that coming back has stopped the timer.
    advance(h, 20'000);
    QVERIFY(linkUp(a, p));
    QCOMPARE(NodeHarness::logCount(QStringLiteral("Nối lại được với Bình, cuộc gọi tiếp tục")), 1);
    advance(h, 20'000);
    QCOMPARE(a->currentCall(), call);
    QCOMPARE(call->state, CallState::active);
    return;
  }

  // Encloses the grace period between 28 s and 32 s after the loss of the link.
  advance(h, 28'000);
  QCOMPARE(a->currentCall(), call);
  advance(h, 4'000);
  QVERIFY(!a->currentCall());
  QCOMPARE(call->endReason, std::optional<CallEndReason>(CallEndReason::failed));
  QCOMPARE(NodeHarness::logCount(QStringLiteral("Không nối lại được với Bình, cắt cuộc gọi")), 1);
  QCOMPARE(callRecords(a, p.id()).size(), 1);
  // The peer comes back late: it was not told, and its "call-end" finds no call.
  QVERIFY(linkUp(a, p));
  p.send(CallMessages::end(kCid, CallEndReason::hangUp));
  QVERIFY(p.roundTrip());
  // The end of the call was not kept for later delivery, so the returning peer receives none.
  QVERIFY(p.receivedOfType(QStringLiteral("call-end")).isEmpty());
  QCOMPARE(callRecords(a, p.id()).size(), 1);
  NodeHarness::settle();
  QCOMPARE(kinds(a.spy).count(QStringLiteral("ended")), 1);
}

void TestNodeCalls::refusedCaller_data() {
  QTest::addColumn<bool>("viaRelay");
  QTest::newRow("blocked on the LAN") << false;
  QTest::newRow("over the relay when nobody may reach") << true;
}

void TestNodeCalls::refusedCaller() {
  QFETCH(bool, viaRelay);
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  ScriptedPeer p(QStringLiteral("Bình"), &h.clock());
  directtest::ControlledLink link;
  if (viaRelay) {
    a->settings().reachPolicy = ReachRule::nobody;
    link = directtest::linkNodeToPeer(a.node(), p, true, &h.clock());
    QVERIFY(link.channel);
  } else {
    QVERIFY(linkUp(a, p));
    // Blocked only after the link is up, so the offer comes in over an open channel. The
    // permission is thus checked for each offer, not just when a peer connects.
    a->settings().blocked.append(p.id());
  }
  p.send(CallMessages::offer(kCid, CallMedia::video, kOfferSdp));
  QVERIFY(p.waitForType(QStringLiteral("call-end")));
  const Json end = p.receivedOfType(QStringLiteral("call-end")).value(0);
  // The refused caller gets the same reason as for a call that the user declined.
  QCOMPARE(end.dump(), CallMessages::end(kCid, CallEndReason::declined).dump());
  QCOMPARE(NodeHarness::logCount(QStringLiteral("Từ chối cuộc gọi từ ") + p.fingerprint() +
                                 QStringLiteral(": không được phép liên hệ")),
           1);
  NodeHarness::settle();
  QVERIFY(!a->currentCall());
  // The user's side sees nothing of the refused call: no event, no record, and no ring sent to the
  // caller. The log line is the only trace.
  QVERIFY(a.spy.callEvents.isEmpty());
  QVERIFY(callRecords(a, p.id()).isEmpty());
  QVERIFY(p.receivedOfType(QStringLiteral("call-ring")).isEmpty());
}

void TestNodeCalls::offerDuringACallIsBusy() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  ScriptedPeer first(QStringLiteral("Bình"), &h.clock());
  ScriptedPeer third(QStringLiteral("Chi"), &h.clock());
  QVERIFY(linkUp(a, first));
  QVERIFY(linkUp(a, third));
  first.send(CallMessages::offer(kCid, CallMedia::audio, kOfferSdp));
  QVERIFY(first.waitForType(QStringLiteral("call-ring")));
  std::shared_ptr<CallSession> call = a->currentCall();
  QVERIFY(call);
  QVERIFY(waitEvent(a, CallEventKind::incoming));

  third.send(CallMessages::offer(kOtherCid, CallMedia::video, kOfferSdp));
  QVERIFY(third.waitForType(QStringLiteral("call-busy")));
  // The busy reply names the id from the third peer's own offer, not that of the live call.
  QCOMPARE(third.receivedOfType(QStringLiteral("call-busy")).value(0).dump(), CallMessages::busy(kOtherCid).dump());
  // Messages of the third peer that name the live call are not for it.
  third.send(CallMessages::end(kCid, CallEndReason::hangUp));
  third.send(CallMessages::state(kCid, false, false));
  // And a ring for a call that came in does nothing.
  first.send(CallMessages::ring(kCid));
  // Sent behind the ring on the same link, so its event shows that the ring has been handled by
  // then.
  first.send(CallMessages::state(kCid, false, true));
  QVERIFY(waitEvent(a, CallEventKind::peerState));
  NodeHarness::settle();
  QCOMPARE(a->currentCall(), call);
  QCOMPARE(call->state, CallState::ringing);
  QVERIFY(!call->mic);
  QVERIFY(call->cam);
  QCOMPARE(kinds(a.spy), (QStringList{"incoming", "peerState"}));
  QVERIFY(callRecords(a, third.id()).isEmpty());
}

void TestNodeCalls::repeatedOfferOfTheLiveCall_data() {
  QTest::addColumn<bool>("accepted");
  QTest::newRow("ringing") << false;
  QTest::newRow("accepted") << true;
}

// The caller's offer arrives a second time, with the live call's id: it is the same call,
// so it is neither refused as busy nor rung again, and the call goes on as it was.
void TestNodeCalls::repeatedOfferOfTheLiveCall() {
  QFETCH(bool, accepted);
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  ScriptedPeer p(QStringLiteral("Bình"), &h.clock());
  QVERIFY(linkUp(a, p));
  p.send(CallMessages::offer(kCid, CallMedia::audio, kOfferSdp));
  QVERIFY(p.waitForType(QStringLiteral("call-ring")));
  QVERIFY(waitEvent(a, CallEventKind::incoming));
  std::shared_ptr<CallSession> call = a->currentCall();
  QVERIFY(call);
  // Accepting changes the state, so the state to compare with is read only afterwards.
  if (accepted) NodeHarness::run(a->calls().acceptCall());
  const CallState state = call->state;

  p.send(CallMessages::offer(kCid, CallMedia::audio, kOfferSdp));
  // The reply to the round trip comes behind whatever the offer triggered, so the checks for
  // missing messages below do not run too early.
  QVERIFY(p.roundTrip());
  NodeHarness::settle();
  QVERIFY(p.receivedOfType(QStringLiteral("call-busy")).isEmpty());
  QVERIFY(p.receivedOfType(QStringLiteral("call-end")).isEmpty());
  QCOMPARE(p.receivedOfType(QStringLiteral("call-ring")).size(), 1);
  QCOMPARE(a->currentCall(), call);
  QCOMPARE(call->state, state);
  QCOMPARE(kinds(a.spy).count(QStringLiteral("incoming")), 1);
  QVERIFY(callRecords(a, p.id()).isEmpty());
}

void TestNodeCalls::failedRingEndsTheCall() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  ScriptedPeer p(QStringLiteral("Bình"), &h.clock());
  directtest::ControlledLink link = directtest::linkNodeToPeer(a.node(), p, false, &h.clock());
  QVERIFY(link.channel);
  // The transport is dead before the offer is handled, so the ring that should answer it cannot be
  // sent.
  link.transport->die();
  p.send(CallMessages::offer(kCid, CallMedia::audio, kOfferSdp));
  QVERIFY(NodeHarness::waitUntil([&] { return callRecords(a, p.id()).size() == 1; }));
  QVERIFY(!a->currentCall());
  QCOMPARE(*callRecords(a, p.id())[0].text(), QStringLiteral("Cuộc gọi thoại · lỗi kết nối"));
  NodeHarness::settle();
  // The call ends before it was ever announced, so the user's side gets "ended" without an
  // "incoming" before it, and nothing counts as missed.
  QCOMPARE(kinds(a.spy), QStringList{"ended"});
  QCOMPARE(a->unread(p.id()), 0);
  // Nothing is left to fire later.
  advance(h, 46'000);
  QCOMPARE(callRecords(a, p.id()).size(), 1);
  QCOMPARE(kinds(a.spy), QStringList{"ended"});
}

void TestNodeCalls::signalRedialsOnceAndSkipsOtherCalls() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  ScriptedPeer p(QStringLiteral("Bình"), &h.clock());
  const quint16 port = p.listen();
  // The peer's entry is filled in by hand, so the node knows where to dial without the peer having
  // connected first. The time uses the fake clock, the one the harness moves.
  PeerPtr entry = inside(a)._peer(p.id(), QStringLiteral("Bình"));
  entry->address = QHostAddress(QHostAddress::LocalHost);
  entry->port = port;
  entry->lastHeard = h.clock().monotonicMs();
  auto call = NodeHarness::run(a->calls().startCall(p.id(), CallMedia::audio));
  QVERIFY(call);
  QCOMPARE(a.dials.size(), 1);
  QVERIFY(NodeHarness::waitUntil([&] { return p.current() != nullptr; }));

  // A message that names another call is not sent.
  NodeHarness::run(a->calls().sendCallSignal(CallMessages::offer(kOtherCid, CallMedia::audio, kOfferSdp)));
  // Goes out after the skipped offer, so once it has arrived a wrongly sent one would have arrived
  // too, and the count would be 2.
  NodeHarness::run(a->calls().sendCallSignal(CallMessages::offer(call->cid, CallMedia::audio, kOfferSdp)));
  QVERIFY(p.waitForType(QStringLiteral("call-offer")));
  NodeHarness::settle();
  QCOMPARE(p.receivedOfType(QStringLiteral("call-offer")).size(), 1);
  QCOMPARE(p.receivedOfType(QStringLiteral("call-offer"))[0].dump(),
           CallMessages::offer(call->cid, CallMedia::audio, kOfferSdp).dump());

  // The link drops: the next signal dials once and goes out on the new link.
  p.close();
  QVERIFY(NodeHarness::waitUntil([&] { return !a->peer(p.id())->connected(); }));
  // The call is still current although its link is gone, so the signal has a call to belong to.
  // The node dials, then sends, and returns when both are done.
  NodeHarness::run(a->calls().sendCallState(true, false));
  QCOMPARE(a.dials.size(), 2);
  QCOMPARE(NodeHarness::logCount(QStringLiteral("Kênh với Bình đã đóng, quay số lại để gửi tín hiệu cuộc gọi")), 1);
  QVERIFY(p.waitForType(QStringLiteral("call-state")));
  QCOMPARE(p.receivedOfType(QStringLiteral("call-state"))[0].dump(),
           CallMessages::state(call->cid, true, false).dump());
  QCOMPARE(a->currentCall(), call);

  // No peer to dial any more: given up with a warning, the caller is not told.
  ScriptedPeer::Link* last = p.current();
  p.close();
  QVERIFY(NodeHarness::waitUntil([&] { return !a->peer(p.id())->connected() && last->ended; }));
  // The co_return is never reached, but it makes the lambda a coroutine. The error is therefore
  // raised when the dial is awaited, not when the connector is called.
  a.connector = [](QHostAddress, quint16, qint64) -> QCoro::Task<QTcpSocket*> {
    throw TransportError("refused");
    co_return nullptr;
  };
  // Returns normally although the dial fails. The call also stays current: a lost signal does not
  // end it.
  NodeHarness::run(a->calls().sendCallState(false, false));
  QCOMPARE(a.dials.size(), 3);
  QCOMPARE(NodeHarness::logCount(QStringLiteral("Không có kênh để gửi tín hiệu cuộc gọi tới Bình")), 1);
  QCOMPARE(a->currentCall(), call);
}

void TestNodeCalls::malformedCallMessagesAreIgnored() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  ScriptedPeer p(QStringLiteral("Bình"), &h.clock());
  QVERIFY(linkUp(a, p));
  // One defect in each message: a capitalised media name, an id in upper case, a space before the
  // description, no description, no id, a number as the reason, an index of 16, and a text as the
  // microphone flag.
  const QList<QByteArray> bad{
      R"({"t":"call-offer","cid":"0d8e1c5e-1111-4222-8333-444455556666","media":"Video","sdp":"v=0"})",
      R"({"t":"call-offer","cid":"0D8E1C5E-1111-4222-8333-444455556666","media":"audio","sdp":"v=0"})",
      R"({"t":"call-offer","cid":"0d8e1c5e-1111-4222-8333-444455556666","media":"audio","sdp":" v=0"})",
      R"({"t":"call-offer","cid":"0d8e1c5e-1111-4222-8333-444455556666","media":"audio"})",
      R"({"t":"call-offer","media":"audio","sdp":"v=0"})",
      R"({"t":"call-end","cid":"0d8e1c5e-1111-4222-8333-444455556666","why":5})",
      R"({"t":"call-ice","cid":"0d8e1c5e-1111-4222-8333-444455556666","cand":"candidate:1","idx":16})",
      R"({"t":"call-state","cid":"0d8e1c5e-1111-4222-8333-444455556666","mic":"yes","cam":true})",
  };
  for (const QByteArray& m : bad) p.send(json::parse(m));
  QVERIFY(p.roundTrip());
  NodeHarness::settle();
  QCOMPARE(p.current()->received.size(), 1);  // the pong only
  QVERIFY(!a->currentCall());
  QVERIFY(a.spy.callEvents.isEmpty());
  // Bad call messages are dropped one by one; they do not cost the peer its connection.
  QVERIFY(a->peer(p.id())->connected());
}

void TestNodeCalls::nothingHappensAfterStop() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  ScriptedPeer p(QStringLiteral("Bình"), &h.clock());
  QVERIFY(linkUp(a, p));
  p.send(CallMessages::offer(kCid, CallMedia::audio, kOfferSdp));
  QVERIFY(p.waitForType(QStringLiteral("call-ring")));
  QVERIFY(waitEvent(a, CallEventKind::incoming));
  // Entry and channel are held by shared pointers from before the stop, so that a handler can
  // later be run with them as if a message had still been on its way.
  PeerPtr entry = a->peer(p.id());
  ChannelPtr channel = entry->channel;
  h.stop(a);
  // Cleared after the stop, so what the spy holds later can only have come from the stopped node.
  a.spy.clear();
  const qsizetype items = a->store().items(p.id()) ? a->store().items(p.id())->size() : 0;

  // 60 s is longer than the ring, connect and lost-link times, so a timer that had survived the
  // stop would fire here.
  advance(h, 60'000);
  const MessageRoutes::Route* route = inside(a).routes().find("call-end");
  QVERIFY(route);
  // The handler is run directly, because no socket delivers messages any more. It has to notice by
  // itself that the node has stopped.
  NodeHarness::run(MessageRoutes::run(*route, entry, channel, CallMessages::end(kCid, CallEndReason::hangUp)));
  NodeHarness::run(a->calls().endCall());
  NodeHarness::run(a->calls().acceptCall());
  NodeHarness::settle();
  QVERIFY(a.spy.callEvents.isEmpty());
  QCOMPARE(a->store().items(p.id()) ? a->store().items(p.id())->size() : 0, items);
  // These counts reach back to the start of the test, so they also show that the stop itself ended
  // no call in the log and reported no lost channel.
  QCOMPARE(NodeHarness::logCount(QStringLiteral("Kết thúc cuộc gọi")), 0);
  QCOMPARE(NodeHarness::logCount(QStringLiteral("Mất kênh với")), 0);
  QVERIFY(!NodeHarness::run(a->calls().startCall(p.id(), CallMedia::audio)));
}

void TestNodeCalls::peerBlockedDuringTheDialIsNotCalled() {
  Linked n;
  TestNode& a = n.a;
  TestNode& b = n.b;
  async::Completion<void> gate;
  timing::Clock* clock = &n.h.clock();
  a.connector = [gate, clock](QHostAddress address, quint16 port, qint64 timeoutMs) {
    return dialAfter(gate, clock, address, port, timeoutMs);
  };
  auto outcome = std::make_shared<StartOutcome>();
  QCoro::Task<void> starting = collectStart(a->calls().startCall(b.id(), CallMedia::audio), outcome);
  QVERIFY(NodeHarness::waitUntil([&] { return a.dials.size() == 1; }));
  // The block comes after the start has passed its first checks and while it waits for the dial.
  // It takes effect only because the permission is looked at again after the dial.
  a->settings().blocked.append(b.id());
  gate.complete();
  QVERIFY(NodeHarness::waitUntil([&] { return outcome->done; }));
  QVERIFY(!outcome->call);
  QVERIFY(!a->currentCall());
  NodeHarness::settle();
  // Not even "started" was reported, so the user's side has nothing to undo.
  QVERIFY(a.spy.callEvents.isEmpty());
}

// A node destroyed without stop() while its call waits for its timers: nothing fires into
// the destroyed node, and the peer's side goes on by its own timers.
void TestNodeCalls::nodeDestroyedDuringACall() {
  Linked n;
  TestNode& a = n.a;
  TestNode& b = n.b;
  QVERIFY(n.link());
  auto call = ringFrom(a, b);
  QVERIFY(call);
  // The id is copied first, because `a` must not be used once the node has been destroyed.
  const QString aId = a.id();
  n.h.destroy(a);
  QVERIFY(NodeHarness::waitUntil([&] { return !b->peer(aId)->connected(); }));
  // 46 s is past both the grace period and the ring time-out, so B's call must be over whichever
  // of them ends it.
  advance(n.h, 46'000);
  QVERIFY(!b->currentCall());
  // The caller vanished while the call rang, so the record speaks of a failed connection and not
  // of a missed call, as it would with the caller still there.
  QCOMPARE(recordText(b, aId, 0), QStringLiteral("Cuộc gọi thoại · lỗi kết nối"));
}

QTEST_GUILESS_MAIN(TestNodeCalls)
#include "test_node_calls.moc"

}  // namespace test_node_calls
