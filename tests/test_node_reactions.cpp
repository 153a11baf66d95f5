// Reactions in the node: the send gate on the injectable clock, the direct "rx"/"rx-ack"
// exchange with its markers, group reaction records (stale, superseded, waiting for their
// message, restored after a restart) and their convergence over three nodes.
#include <QUuid>
#include <QtTest>
#include <algorithm>

#include "node/chat_node.h"
#include "node/chat_node_extras.h"
#include "node/chat_node_reactions.h"
#include "node_harness.h"
#include "peer_links.h"
#include "records/groups.h"
#include "scripted_peer.h"
#include "stored_item.h"
#include "test_ids.h"

namespace test_node_reactions {

using namespace nodetest;

namespace {

// These strings are map keys as well as text, so a test has to look up the same constant it sent;
// a heart without the emoji variation selector would count as a different key.
const QString kThumb = QStringLiteral("👍");
const QString kHeart = QStringLiteral("❤️");
const QString kLaugh = QStringLiteral("😂");

// Builds the wire form of an ordinary direct text. The id is chosen by the test, so the same id
// can later be the target of a reaction or a recall.
Json textMessage(const QString& id, const QString& text) {
  Json m = Json::object();
  m["t"] = "msg";
  m["id"] = json::toStd(id);
  m["text"] = json::toStd(text);
  return m;
}

// Builds an "rx" by hand, with the keys in the order the gate test expects from the node. `r` is
// the sender's revision and `counts` its whole state at that revision, not a difference, so an
// empty object takes everything back.
Json rxMessage(const QString& marker, const QString& id, qint64 r, const Json& counts) {
  Json m = Json::object();
  m["t"] = "rx";
  m["marker"] = json::toStd(marker);
  m["id"] = json::toStd(id);
  m["r"] = r;
  m["c"] = counts;
  return m;
}

// Starts from an object, so an empty list gives {} and not null. An emoji listed twice keeps its
// last count.
Json counts(std::initializer_list<std::pair<QString, int>> entries) {
  Json c = Json::object();
  for (const auto& [emoji, n] : entries) c[json::toStd(emoji)] = n;
  return c;
}

// The peer sends a text and the node has stored it.
QString textFrom(TestNode& node, ScriptedPeer& peer) {
  // Returns an empty string when the text does not show up in time, so a caller can check
  // isEmpty() before it reacts to the message.
  const QString id = newId();
  peer.send(textMessage(id, QStringLiteral("chào")));
  if (!NodeHarness::waitUntil([&] { return storedItem(node, peer.id(), id) != nullptr; })) return {};
  return id;
}

// The hidden items of a conversation whose text is "rx:" + the message id.
QList<ChatItem> reactionItems(ChatNode& node, const QString& conversation, const QString& messageId) {
  // The result holds copies, so it stays a snapshot while the node goes on replacing records in
  // its store. A conversation the store does not know gives an empty list, the same as one without
  // records.
  QList<ChatItem> out;
  const ChatStore::ChatList* list = node.store().items(conversation);
  if (!list) return out;
  // The marker text is the only link from a hidden item to its message, so both the system flag
  // and the full text are compared; other hidden items of the conversation are left out.
  for (const ChatItem& item : *list)
    if (item.system() && item.text() == models::markerText(models::kReactionMarker, messageId)) out.append(item);
  return out;
}

// Reads the revision back out of the signed envelope instead of trusting the item. The item must
// have an envelope, which holds for group records but not for the direct markers these tests
// build. An unreadable message or one without a reaction gives -1, below every revision used here.
qint64 recordRevision(const ChatItem& record) {
  const std::optional<GroupMessage> message = GroupMessage::read(*record.envelope());
  return message && message->rx() ? message->rx()->reactions.revision() : -1;
}

// Makes a person who has no running node. Such an identity can own a group and sign records, but
// nothing answers on its behalf.
Identity makeIdentity(const QString& name) { return NodeHarness::run(Identity::generate(name)); }

// A group document signed by `owner` with these members, stored in each node.
Group makeGroup(const Identity& owner, const QList<std::pair<QString, QString>>& members) {
  // Members are keyed by id, so an id given twice ends up as one member with the later name.
  GroupMembers list;
  for (const auto& [id, name] : members) list.insertOrAssign(id, name);
  return NodeHarness::run(Group::create(owner, owner.id(), newId(), list, QStringLiteral("Nhóm thử"), std::nullopt, 1));
}

void storeGroup(ChatNode& node, const Group& group) { node.store().putGroup(group); }

// Builds an already delivered group message with a fixed time and no envelope, so it can be put
// straight into a store without any signing. `out` is to be set only in the store of the author's
// own node.
ChatItem groupText(const QString& conversation, const QString& id, const QString& author, bool out = false) {
  return ChatItem(id, out, conversation, models::timeFromMs(1'600'000'000'000),
                  {.text = QStringLiteral("tin nhóm"), .status = MessageStatus::delivered, .author = author});
}

GroupMessage reactionMessage(const Identity& author, const Group& group, const QString& target, qint64 revision,
                             EmojiCounts emoji) {
  // The emoji map is moved into the options first, and the notice is then made from the options.
  // Reading `emoji` after the move would give a notice for an unspecified state, most likely the
  // one for a removed reaction.
  GroupMessageOptions options;
  options.reaction = ReactionUpdate{target, PeerReactions(revision, std::move(emoji))};
  return NodeHarness::run(GroupMessage::create(author, group.id(), newId(),
                                               chat_node::reactionNotice(options.reaction->reactions), options));
}

// What the group message handler does with a verified reaction message it does not hold.
void deliverReaction(ChatNode& node, const GroupMessage& message) {
  // The message must carry a reaction, since its rx() is dereferenced unchecked. The steps run in
  // a fixed order: known id, stale check, merge, removal of older records, and storing the new
  // record last.
  const QString conversation = models::groupConversationId(message.gid());
  // Stops a record that is still stored, including the node's own one coming back. A record that
  // was superseded is no longer found by id and is caught by the stale check below instead.
  if (storedItem(node, conversation, message.id())) return;
  ChatReactions& reactions = node.reactions();
  const ReactionUpdate& update = *message.rx();
  // This must come before the merge: once the update is applied, its revision is the author's
  // current one and the question no longer has the same answer. A stale record leaves no trace in
  // the store.
  if (reactions.reactionIsStale(conversation, update, message.author())) return;
  reactions.applyReaction(conversation, update, message.author());
  // Older records go before the new one is put in, so the new record cannot be among those
  // dropped.
  reactions.dropSupersededReactions(conversation, update.id, message.author());
  // The item is outgoing when the node itself is the author. The envelope is kept with it because
  // the counts and the revision live there; the text holds only the target's id.
  putItem(node, ChatItem(message.id(), message.author() == node.identity().id(), conversation, message.ts(),
                         {.text = models::markerText(models::kReactionMarker, update.id),
                          .status = MessageStatus::delivered,
                          .author = message.author(),
                          .envelope = message.env(),
                          .system = true}));
}

// What the group message handler does with a new ordinary message.
void deliverText(ChatNode& node, const ChatItem& item) {
  // The message has to be in the store first, because the waiting reactions are merged into the
  // stored item.
  putItem(node, item);
  node.reactions().applyWaitingReactions(item.peer(), item.id());
}

// The record of the node's own reaction to the message, once its signing has finished.
std::optional<ChatItem> ownRecord(ChatNode& node, const QString& conversation, const QString& messageId) {
  // Gives nullopt until the signed record is stored, so callers wait for a value before
  // dereferencing. The result is a copy and keeps its id and revision after the store moves on to
  // a newer record.
  const QList<ChatItem> records = reactionItems(node, conversation, messageId);
  for (const ChatItem& record : records)
    if (record.author() == node.identity().id()) return record;
  return std::nullopt;
}

}  // namespace

// Qt Test runs each private slot as a test and feeds it the rows of the slot with the same name
// plus "_data". Tests that need nodes build their own NodeHarness, so clock, stores and peers are
// not shared and the tests do not depend on their order.
class TestNodeReactions : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void reactionNoticeTexts();

  // The gate.
  void directGateSendsAtOnceThenOncePerWindow();
  void groupGateWaitsFiveSecondsThenOneSecond();
  void stopCancelsEveryGate();

  // Direct reactions.
  void twoNodesExchangeReactions();
  void rxForUnknownMessageIsAcknowledgedAndWaits();
  void malformedRxIsIgnoredWithoutAnswer_data();
  void malformedRxIsIgnoredWithoutAnswer();
  void tombstoneBeatsALateOlderUpdate();
  void ackOfAnOlderRevisionLeavesTheMarkerSent();
  void rxAckWithAMarkerThatIsNoTextFailsTheMessage();
  void markerReuseByAge_data();
  void markerReuseByAge();
  void notesToSelfNeverSend();
  void recalledMessageTakesNoReaction();

  // Group reactions.
  void staleAndSupersededGroupRecords();
  void groupReactionBeforeItsMessage_data();
  void groupReactionBeforeItsMessage();
  void waitingReactionsAreCapped();
  void threeNodesConvergeWhateverTheOrder();
};

// The notice names a single emoji: with thumb 1 and heart 2 it is the heart, although the thumb
// was inserted first. Empty counts select the text for a removal, and the revision does not appear
// in either text.
void TestNodeReactions::reactionNoticeTexts() {
  EmojiCounts two;
  two.insertOrAssign(kThumb, 1);
  two.insertOrAssign(kHeart, 2);
  QCOMPARE(chat_node::reactionNotice(PeerReactions(3, two)), QStringLiteral("Đã thả cảm xúc ") + kHeart);
  QCOMPARE(chat_node::reactionNotice(PeerReactions(4, {})), QStringLiteral("Đã gỡ cảm xúc khỏi một tin nhắn"));
}

// ---------------------------------------------------------------------------------------
// The gate

void TestNodeReactions::directGateSendsAtOnceThenOncePerWindow() {
  // Follows one gate through its life with a 1000 ms window: a send at 0, a collected send at
  // 1000, a clean end at 2000, then an immediate send for the next change.
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  ScriptedPeer p(QStringLiteral("Bình"), &h.clock());
  QVERIFY(linkUp(a, p));
  const QString m = textFrom(a, p);
  QVERIFY(!m.isEmpty());

  // Three changes within the same moment.
  QCOMPARE(a->reactions().addReaction(p.id(), m, kThumb), 1);
  // addReaction returns the node's own new count for that emoji, so the thumb gives 1, the heart 1
  // and the second thumb 2. Each call also raises the revision, which ends at 3.
  QCOMPARE(a->reactions().addReaction(p.id(), m, kHeart), 1);
  QCOMPARE(a->reactions().addReaction(p.id(), m, kThumb), 2);
  QVERIFY(p.waitForType(QStringLiteral("rx"), 1));
  // Waiting for the first message alone would miss a second one on its way; settling gives it the
  // chance to arrive and fail the count.
  NodeHarness::settle();
  QCOMPARE(p.receivedOfType(QStringLiteral("rx")).size(), 1);

  // 999 ms is one short of the window, so the two later changes must still be held back; the
  // single millisecond added next lets them out.
  h.clock().advance(999);
  NodeHarness::settle();
  QCOMPARE(p.receivedOfType(QStringLiteral("rx")).size(), 1);
  h.clock().advance(1);
  QVERIFY(p.waitForType(QStringLiteral("rx"), 2));
  const Json second = p.receivedOfType(QStringLiteral("rx")).at(1);
  // The held changes leave as one message with the latest state, revision 3 with thumb 2 and heart
  // 1, and not as one message for each change.
  QCOMPARE(second.at("r").get<qint64>(), 3);
  QCOMPARE(second.at("c"), counts({{kThumb, 2}, {kHeart, 1}}));
  QCOMPARE(second.at("id").get<std::string>(), json::toStd(m));
  // Keys in the wire order.
  QStringList keys;
  // Walks the received object in its own order, since looking the fields up by name would not show
  // how they were laid out.
  for (auto it = second.begin(); it != second.end(); ++it) keys.append(QString::fromStdString(it.key()));
  QCOMPARE(keys, QStringList({"t", "marker", "id", "r", "c"}));

  // A window that ended clean closes the gate; nothing more goes out.
  h.clock().advance(1000);
  NodeHarness::settle();
  QVERIFY(!a->reactions().hasGate(p.id(), m));
  // Time well past any window shows that no timer was left behind to send the same state again.
  h.clock().advance(5000);
  NodeHarness::settle();
  QCOMPARE(p.receivedOfType(QStringLiteral("rx")).size(), 2);
  // The next change goes out at once again.
  a->reactions().removeReaction(p.id(), m, kHeart);
  // The clock has not moved since the removal, so this message did not wait for a window. A
  // removal counts as a change too and takes the revision from 3 to 4.
  QVERIFY(p.waitForType(QStringLiteral("rx"), 3));
  QCOMPARE(p.receivedOfType(QStringLiteral("rx")).at(2).at("r").get<qint64>(), 4);
}

// In a group each send is a newly signed record, seen here through its id in the store. The first
// window lasts 5000 ms and the next 1000 ms. The other member is only an identity, so the node has
// nobody to deliver to.
void TestNodeReactions::groupGateWaitsFiveSecondsThenOneSecond() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  const Identity b = makeIdentity(QStringLiteral("Bình"));
  const Group group = makeGroup(b, {{b.id(), QStringLiteral("Bình")}, {a.id(), QStringLiteral("An")}});
  storeGroup(a.node(), group);
  const QString conv = group.conversationId();
  const QString m = newId();
  putItem(a, groupText(conv, m, b.id()));

  // The three changes make revisions 1 to 3 at the same clock time. The first one is signed at
  // once, and the other two wait for the window to end.
  a->reactions().addReaction(conv, m, kThumb);
  a->reactions().addReaction(conv, m, kHeart);
  a->reactions().addReaction(conv, m, kThumb);
  // Signing is asynchronous, so the record is not there yet when addReaction returns.
  QVERIFY(NodeHarness::waitUntil([&] { return ownRecord(a.node(), conv, m).has_value(); }));
  // A copy is needed because the store drops this record when the next one replaces it, and its id
  // is compared again further down.
  const ChatItem first = *ownRecord(a.node(), conv, m);
  QCOMPARE(recordRevision(first), 1);  // the state of the first change
  // No other member is linked, so the new record stays pending.
  QCOMPARE(first.status(), MessageStatus::pending);
  QVERIFY(first.out());
  const std::optional<GroupMessage> firstMessage = GroupMessage::read(*first.envelope());
  QVERIFY(firstMessage);
  QCOMPARE(firstMessage->text(), QStringLiteral("Đã thả cảm xúc ") + kThumb);
  // The item takes its time from the signed message, so the local record and the envelope sent to
  // others agree.
  QCOMPARE(first.ts(), firstMessage->ts());

  h.clock().advance(4999);
  NodeHarness::settle();
  // An unchanged id means that no new record was signed, even though the reactions in the store
  // are already at revision 3.
  QCOMPARE(ownRecord(a.node(), conv, m)->id(), first.id());
  h.clock().advance(1);
  QVERIFY(NodeHarness::waitUntil([&] { return ownRecord(a.node(), conv, m)->id() != first.id(); }));
  QCOMPARE(recordRevision(*ownRecord(a.node(), conv, m)), 3);
  QCOMPARE(reactionItems(a.node(), conv, m).size(), 1);  // the older record was superseded

  // Later windows are 1 s long.
  a->reactions().addReaction(conv, m, kLaugh);
  // This is the id of the record in place now, still the one with revision 3. The change just made
  // falls into the window opened by that send, so the id must stay the same until 1000 ms have
  // passed.
  const QString third = ownRecord(a.node(), conv, m)->id();
  NodeHarness::settle();
  QCOMPARE(ownRecord(a.node(), conv, m)->id(), third);
  h.clock().advance(1000);
  QVERIFY(NodeHarness::waitUntil([&] { return ownRecord(a.node(), conv, m)->id() != third; }));
  QCOMPARE(recordRevision(*ownRecord(a.node(), conv, m)), 4);
}

// The first change is sent and opens the gate, and the second is held behind it. The stop
// therefore meets a gate that still has something to send, which is the case where a leftover
// timer would show.
void TestNodeReactions::stopCancelsEveryGate() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  ScriptedPeer p(QStringLiteral("Bình"), &h.clock());
  QVERIFY(linkUp(a, p));
  const QString m = textFrom(a, p);
  a->reactions().addReaction(p.id(), m, kThumb);
  a->reactions().addReaction(p.id(), m, kHeart);
  QVERIFY(a->reactions().hasGate(p.id(), m));
  h.stop(a);
  QVERIFY(!a->reactions().hasGate(p.id(), m));
  // A change after the stop is kept but not sent.
  const int before = p.receivedOfType(QStringLiteral("rx")).size();
  // The return value 1 shows that the change was stored, while no new gate is opened for it.
  QCOMPARE(a->reactions().addReaction(p.id(), m, kLaugh), 1);
  QVERIFY(!a->reactions().hasGate(p.id(), m));
  // Twice the direct window, enough for either the cancelled gate or a wrongly opened one to fire.
  h.clock().advance(2000);
  NodeHarness::settle();
  QCOMPARE(p.receivedOfType(QStringLiteral("rx")).size(), before);
}

// ---------------------------------------------------------------------------------------
// Direct reactions

void TestNodeReactions::twoNodesExchangeReactions() {
  // Runs the exchange between two real nodes. Each stores the conversation under the other's id,
  // so the same message is looked up with b's id in a's store and with a's id in b's.
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  TestNode& b = h.addStarted(QStringLiteral("Bình"));
  h.introduce(a, b);
  QVERIFY(h.connect(a, b));
  QVERIFY(h.waitLinked(a, b));
  const ChatItem sent = NodeHarness::run(a->sendText(b.id(), QStringLiteral("Chào")));
  // The second node can react only to a message it holds, so the reactions wait until the text is
  // stored there.
  QVERIFY(NodeHarness::waitUntil([&] { return storedItem(b, a.id(), sent.id()) != nullptr; }));

  QCOMPARE(b->reactions().addReaction(a.id(), sent.id(), kHeart), 1);
  QCOMPARE(a->reactions().addReaction(b.id(), sent.id(), kThumb), 1);
  QVERIFY(NodeHarness::waitUntil([&] {
    const ChatItem* atA = storedItem(a, b.id(), sent.id());
    const ChatItem* atB = storedItem(b, a.id(), sent.id());
    return atA && atB && atA->reactions().of(b.id()).contains(kHeart) && atB->reactions().of(a.id()).contains(kThumb);
  }));
  // Both sides must agree on the revision as well as the counts, because the revision decides
  // whether a later update is accepted.
  for (const QString& person : {a.id(), b.id()}) {
    QCOMPARE(storedItem(a, b.id(), sent.id())->reactions().of(person),
             storedItem(b, a.id(), sent.id())->reactions().of(person));
    QCOMPARE(storedItem(a, b.id(), sent.id())->reactions().revisionOf(person),
             storedItem(b, a.id(), sent.id())->reactions().revisionOf(person));
  }
  // Each side's marker is acknowledged with the current revision.
  QVERIFY(NodeHarness::waitUntil([&] {
    // Exactly one hidden item on each side means that a node keeps a marker for its own reaction
    // and none for the one it received.
    const QList<ChatItem> atA = reactionItems(a.node(), b.id(), sent.id());
    const QList<ChatItem> atB = reactionItems(b.node(), a.id(), sent.id());
    return atA.size() == 1 && atB.size() == 1 && atA[0].status() == MessageStatus::delivered &&
           atB[0].status() == MessageStatus::delivered;
  }));
  // Reactions never notify.
  NodeHarness::settle();
  // This node sent the text and received nothing but reaction traffic, so an entry here could come
  // only from a reaction. The other node did receive a text and is not checked.
  QCOMPARE(a.spy.incoming.size(), 0);
}

// An "rx" whose message is not there is still answered with its own marker and revision. For a
// direct chat just the message id is remembered as waiting; the counts are dropped, unlike in a
// group, where stored records can supply them later.
void TestNodeReactions::rxForUnknownMessageIsAcknowledgedAndWaits() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  ScriptedPeer p(QStringLiteral("Bình"), &h.clock());
  QVERIFY(linkUp(a, p));
  const QString unknown = newId();
  const QString marker = newId();
  p.send(rxMessage(marker, unknown, 2, counts({{kThumb, 1}})));
  QVERIFY(p.waitForType(QStringLiteral("rx-ack")));
  const Json ack = p.receivedOfType(QStringLiteral("rx-ack")).at(0);
  QCOMPARE(ack.at("marker").get<std::string>(), json::toStd(marker));
  QCOMPARE(ack.at("r").get<qint64>(), 2);
  QVERIFY(a->reactions().waitingReactions().value(p.id()).contains(unknown));
  // The update is not kept: the message arriving later has no reactions.
  p.send(textMessage(unknown, QStringLiteral("muộn")));
  QVERIFY(NodeHarness::waitUntil([&] { return storedItem(a, p.id(), unknown) != nullptr; }));
  QVERIFY(storedItem(a, p.id(), unknown)->reactions().isEmpty());
}

void TestNodeReactions::malformedRxIsIgnoredWithoutAnswer_data() {
  QTest::addColumn<QByteArray>("message");
  // No test message has this id. If a broken "rx" were taken after all, the id would turn up among
  // the waiting reactions, which the test checks at its end.
  const QByteArray id = "abcdef00-0000-4000-8000-000000000001";
  const QByteArray mk = "abcdef00-0000-4000-8000-0000000000aa";
  QTest::newRow("marker missing") << QByteArray(R"({"t":"rx","id":")" + id + R"(","r":1,"c":{"x":1}})");
  // The same UUID as `mk` but in capitals: a marker counts as valid only in lower case.
  QTest::newRow("marker upper-case") << QByteArray(
      R"({"t":"rx","marker":"ABCDEF00-0000-4000-8000-0000000000AA","id":")" + id + R"(","r":1,"c":{"x":1}})");
  QTest::newRow("marker a number") << QByteArray(R"({"t":"rx","marker":5,"id":")" + id + R"(","r":1,"c":{"x":1}})");
  QTest::newRow("id not a uuid") << QByteArray(R"({"t":"rx","marker":")" + mk + R"(","id":"x","r":1,"c":{"x":1}})");
  QTest::newRow("c missing") << QByteArray(R"({"t":"rx","marker":")" + mk + R"(","id":")" + id + R"(","r":1})");
  QTest::newRow("c not an object") << QByteArray(R"({"t":"rx","marker":")" + mk + R"(","id":")" + id +
                                                 R"(","r":1,"c":[1]})");
  // All fields are present and of the right type here, but the revision is negative and the only
  // emoji is an empty string, so nothing usable is left.
  QTest::newRow("nothing to read") << QByteArray(R"({"t":"rx","marker":")" + mk + R"(","id":")" + id +
                                                 R"(","r":-1,"c":{"":3}})");
}

// Silence cannot be waited for, so a good "rx" follows the broken one on the same link. Once the
// good one is acknowledged, the broken one has been handled, and a second ack would have shown up
// as well.
void TestNodeReactions::malformedRxIsIgnoredWithoutAnswer() {
  QFETCH(QByteArray, message);
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  ScriptedPeer p(QStringLiteral("Bình"), &h.clock());
  QVERIFY(linkUp(a, p));
  // The good message needs a stored target, so that its effect on the reactions can be checked
  // too.
  const QString m = textFrom(a, p);
  p.send(json::parse(message));
  // A good one after it: only that one is answered.
  const QString probeMarker = newId();
  p.send(rxMessage(probeMarker, m, 1, counts({{kThumb, 1}})));
  QVERIFY(p.waitForType(QStringLiteral("rx-ack")));
  NodeHarness::settle();
  QCOMPARE(p.receivedOfType(QStringLiteral("rx-ack")).size(), 1);
  QCOMPARE(p.receivedOfType(QStringLiteral("rx-ack")).at(0).at("marker").get<std::string>(), json::toStd(probeMarker));
  QCOMPARE(storedItem(a, p.id(), m)->reactions().of(p.id()).value(kThumb), 1);
  QVERIFY(!a->reactions().waitingReactions().value(p.id()).contains(
      QStringLiteral("abcdef00-0000-4000-8000-000000000001")));
}

// Sends revisions 1, 3 and 2 in that order. Revision 3 is empty, and the heart of revision 2 must
// not bring a reaction back.
void TestNodeReactions::tombstoneBeatsALateOlderUpdate() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  ScriptedPeer p(QStringLiteral("Bình"), &h.clock());
  QVERIFY(linkUp(a, p));
  const QString m = textFrom(a, p);
  p.send(rxMessage(newId(), m, 1, counts({{kThumb, 1}})));
  p.send(rxMessage(newId(), m, 3, Json::object()));         // everything taken back
  p.send(rxMessage(newId(), m, 2, counts({{kHeart, 1}})));  // late and older
  // The third ack shows that the late update has been handled; checking earlier could pass before
  // it arrived.
  QVERIFY(p.waitForType(QStringLiteral("rx-ack"), 3));
  const ChatItem* item = storedItem(a, p.id(), m);
  QCOMPARE(item->reactions().revisionOf(p.id()), 3);
  QVERIFY(item->reactions().isEmpty());
  // An emptied state differs from none at all: the entry with revision 3 stays recorded, and it is
  // what makes revision 2 recognisable as old.
  QVERIFY(item->reactions().recorded());
  // Every one was acknowledged with the revision that came.
  QList<qint64> revisions;
  for (const Json& ack : p.receivedOfType(QStringLiteral("rx-ack"))) revisions.append(ack.at("r").get<qint64>());
  // The late update is acknowledged with its own revision 2 and not with the 3 the node holds, so
  // the sender can match the answer to what it sent.
  QCOMPARE(revisions, QList<qint64>({1, 3, 2}));
  // And it survives a restart.
  QVERIFY(h.restart(a));
  // The item is looked up again because the pointer taken above belongs to the store from before
  // the restart.
  const ChatItem* reloaded = storedItem(a, p.id(), m);
  QCOMPARE(reloaded->reactions().revisionOf(p.id()), 3);
  QVERIFY(reloaded->reactions().isEmpty());
}

// Brings one marker to revision 2 and then acknowledges revision 1 and revision 2 in turn. Just
// the ack that matches the current state may settle the marker.
void TestNodeReactions::ackOfAnOlderRevisionLeavesTheMarkerSent() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  ScriptedPeer p(QStringLiteral("Bình"), &h.clock());
  QVERIFY(linkUp(a, p));
  const QString m = textFrom(a, p);
  a->reactions().addReaction(p.id(), m, kThumb);
  QVERIFY(p.waitForType(QStringLiteral("rx"), 1));
  a->reactions().addReaction(p.id(), m, kHeart);
  h.clock().advance(1000);
  QVERIFY(p.waitForType(QStringLiteral("rx"), 2));
  const Json latest = p.receivedOfType(QStringLiteral("rx")).at(1);
  // The marker on the wire is also the id of the hidden item, which is how an ack finds it in the
  // store.
  const QString marker = json::toQString(latest.at("marker").get<std::string>());
  QCOMPARE(latest.at("r").get<qint64>(), 2);
  // The peer can have the message before the node has noted it as sent, so the status is polled.
  QTRY_COMPARE(storedItem(a, p.id(), marker)->status(), MessageStatus::sent);

  // An ack that changes nothing gives no sign of having been handled. A ping is sent right behind
  // it, and its pong shows that the node has got past the ack. Pongs are counted first, so an
  // earlier one is not taken for the new one.
  auto ack = [&](qint64 r) {
    Json m2 = Json::object();
    m2["t"] = "rx-ack";
    m2["marker"] = json::toStd(marker);
    m2["r"] = r;
    p.send(m2);
    Json ping = Json::object();
    ping["t"] = "ping";
    const int pongs = p.receivedOfType(QStringLiteral("pong")).size();
    p.send(ping);
    return p.waitForType(QStringLiteral("pong"), pongs + 1);
  };
  QVERIFY(ack(1));
  QCOMPARE(storedItem(a, p.id(), marker)->status(), MessageStatus::sent);
  // After the ack for revision 1 the peer may still lack revision 2, so the marker must go on
  // being offered for sending.
  QVERIFY(chat_node::needsSending(*storedItem(a, p.id(), marker), a->clock().nowMs()));
  QVERIFY(ack(2));
  QCOMPARE(storedItem(a, p.id(), marker)->status(), MessageStatus::delivered);
  QVERIFY(!chat_node::needsSending(*storedItem(a, p.id(), marker), a->clock().nowMs()));
  QCOMPARE(reactionItems(a.node(), p.id(), m).size(), 1);  // one marker per message
}

// A marker of the wrong type in an "rx-ack" makes the whole packet count as faulty, which shows
// only in the log. The text after it proves that the link is still in use.
void TestNodeReactions::rxAckWithAMarkerThatIsNoTextFailsTheMessage() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  ScriptedPeer p(QStringLiteral("Bình"), &h.clock());
  QVERIFY(linkUp(a, p));
  // The count is compared with its value from before, so lines already in the log do not matter.
  // The text has to match the node's log line exactly.
  const int before = NodeHarness::logCount(QStringLiteral("Bỏ qua một gói tin lỗi"));
  p.send(json::parse(QByteArray(R"({"t":"rx-ack","marker":7,"r":1})")));
  QVERIFY(NodeHarness::waitUntil(
      [&] { return NodeHarness::logCount(QStringLiteral("Bỏ qua một gói tin lỗi")) == before + 1; }));
  // The link carries on.
  QVERIFY(!textFrom(a, p).isEmpty());
}

// `reused` says whether the old marker serves the new reaction, and `offered` whether the result
// is due for sending at once. A reused marker keeps its old time, so at eleven minutes it is
// reused but not offered. At 604'800'000 ms, which is 7 days, a new marker with a fresh time takes
// over and is offered again.
void TestNodeReactions::markerReuseByAge_data() {
  QTest::addColumn<qint64>("ageMs");
  QTest::addColumn<bool>("reused");
  QTest::addColumn<bool>("offered");
  QTest::newRow("a minute") << qint64(60'000) << true << true;
  QTest::newRow("eleven minutes") << qint64(660'000) << true << false;
  // One second less than 7 days, so this row and the next pin the limit from both sides.
  QTest::newRow("just under a week") << qint64(604'799'000) << true << false;
  QTest::newRow("a week") << qint64(604'800'000) << false << true;
}

void TestNodeReactions::markerReuseByAge() {
  QFETCH(qint64, ageMs);
  QFETCH(bool, reused);
  QFETCH(bool, offered);
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  // The peer has no node and no link, so nothing is sent and the marker keeps the state
  // addReaction gave it.
  const QString peer = makeIdentity(QStringLiteral("Bình")).id();
  const QString m = newId();
  const qint64 now = h.clock().nowMs();
  // Places the message before its marker at every age: for the one-minute row the message is 121 s
  // old and the marker 60 s.
  putItem(a, ChatItem(m, false, peer, models::timeFromMs(now - 2 * ageMs - 1000),
                      {.text = QStringLiteral("cũ"), .status = MessageStatus::delivered}));
  const QString old = newId();
  // Prepares a marker whose earlier reaction was already acknowledged, so the new reaction has to
  // turn it from delivered back to pending.
  putItem(a, ChatItem(old, true, peer, models::timeFromMs(now - ageMs),
                      {.text = models::markerText(models::kReactionMarker, m),
                       .status = MessageStatus::delivered,
                       .system = true}));
  QCOMPARE(a->reactions().addReaction(peer, m, kThumb), 1);
  const QList<ChatItem> markers = reactionItems(a.node(), peer, m);
  // One marker is left whether it was reused or replaced, so a new marker also means that the old
  // one is gone.
  QCOMPARE(markers.size(), 1);
  QCOMPARE(markers[0].id() == old, reused);
  QCOMPARE(markers[0].status(), MessageStatus::pending);
  QCOMPARE(chat_node::needsSending(markers[0], a->clock().nowMs()), offered);
  // A reused marker keeps its time.
  if (reused) QCOMPARE(markers[0].tsMs(), now - ageMs);
}

// In the conversation with itself the node's own id is the peer, so a reaction has no receiver: it
// changes the note but makes no gate, no marker and nothing to send.
void TestNodeReactions::notesToSelfNeverSend() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  const QString self = a.id();
  const ChatItem note = NodeHarness::run(a->sendText(self, QStringLiteral("ghi chú")));
  QCOMPARE(a->reactions().addReaction(self, note.id(), kThumb), 1);
  // The heart is not set yet, so the toggle adds it and the note ends with two different emoji.
  a->reactions().toggleReaction(self, note.id(), kHeart);
  QCOMPARE(storedItem(a, self, note.id())->reactions().of(self).size(), 2);
  QVERIFY(!a->reactions().hasGate(self, note.id()));
  QVERIFY(reactionItems(a.node(), self, note.id()).isEmpty());
  QVERIFY(!chat_node::hasOutbox(a->items(self), a->clock().nowMs()));
  // Stored all the same.
  QVERIFY(h.restart(a));
  QCOMPARE(storedItem(a, self, note.id())->reactions().of(self).size(), 2);
}

void TestNodeReactions::recalledMessageTakesNoReaction() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  ScriptedPeer p(QStringLiteral("Bình"), &h.clock());
  QVERIFY(linkUp(a, p));
  const QString m = textFrom(a, p);
  // The peer takes its own text back. Waiting for the "recall-ack" makes sure the recall has been
  // handled before the node tries to react.
  Json recall = Json::object();
  recall["t"] = "recall";
  recall["id"] = json::toStd(m);
  recall["marker"] = json::toStd(newId());
  p.send(recall);
  QVERIFY(p.waitForType(QStringLiteral("recall-ack")));
  // A return value of 0 stands for a refused change; the toggle on the next line must leave no
  // marker either.
  QCOMPARE(a->reactions().addReaction(p.id(), m, kThumb), 0);
  a->reactions().toggleReaction(p.id(), m, kThumb);
  QVERIFY(reactionItems(a.node(), p.id(), m).isEmpty());
  // A reaction from the peer is refused in the same way but still acknowledged, so the peer gets
  // an answer for its marker.
  p.send(rxMessage(newId(), m, 1, counts({{kThumb, 1}})));
  QVERIFY(p.waitForType(QStringLiteral("rx-ack")));
  QVERIFY(storedItem(a, p.id(), m)->reactions().isEmpty());
}

// ---------------------------------------------------------------------------------------
// Group reactions

void TestNodeReactions::staleAndSupersededGroupRecords() {
  // Delivers two revisions of one author in both orders. Either way a single record must remain,
  // the one with revision 2, and the counts must be those of that record.
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  const Identity b = makeIdentity(QStringLiteral("Bình"));
  const Group group = makeGroup(b, {{b.id(), QStringLiteral("Bình")}, {a.id(), QStringLiteral("An")}});
  storeGroup(a.node(), group);
  const QString conv = group.conversationId();
  const QString m = newId();
  deliverText(a.node(), groupText(conv, m, b.id()));

  EmojiCounts thumb;
  thumb.insertOrAssign(kThumb, 1);
  EmojiCounts heart;
  heart.insertOrAssign(kHeart, 1);
  const GroupMessage r1 = reactionMessage(b, group, m, 1, thumb);
  const GroupMessage r2 = reactionMessage(b, group, m, 2, heart);

  // The newer first: the older is stale and is not stored.
  deliverReaction(a.node(), r2);
  // Staleness is judged per author: with revision 2 of the group's owner stored, revision 1 is
  // stale from the owner but not from another member.
  QVERIFY(a->reactions().reactionIsStale(conv, *r1.rx(), b.id()));
  QVERIFY(!a->reactions().reactionIsStale(conv, *r1.rx(), a.id()));  // another author's record
  deliverReaction(a.node(), r1);
  QList<ChatItem> records = reactionItems(a.node(), conv, m);
  QCOMPARE(records.size(), 1);
  QCOMPARE(records[0].id(), r2.id());
  QCOMPARE(storedItem(a, conv, m)->reactions().of(b.id()).keys(), QList<QString>({kHeart}));

  // The older first: the newer supersedes its record.
  const QString m2 = newId();
  deliverText(a.node(), groupText(conv, m2, b.id()));
  const GroupMessage s1 = reactionMessage(b, group, m2, 1, thumb);
  const GroupMessage s2 = reactionMessage(b, group, m2, 2, heart);
  deliverReaction(a.node(), s1);
  deliverReaction(a.node(), s2);
  records = reactionItems(a.node(), conv, m2);
  QCOMPARE(records.size(), 1);
  QCOMPARE(records[0].id(), s2.id());
  QCOMPARE(storedItem(a, conv, m2)->reactions().revisionOf(b.id()), 2);
}

// Both rows must give the same result; the second one adds a restart while the reactions are still
// waiting.
void TestNodeReactions::groupReactionBeforeItsMessage_data() {
  QTest::addColumn<bool>("restart");
  QTest::newRow("in one run") << false;
  QTest::newRow("across a restart") << true;
}

void TestNodeReactions::groupReactionBeforeItsMessage() {
  QFETCH(bool, restart);
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  const Identity b = makeIdentity(QStringLiteral("Bình"));
  const Identity c = makeIdentity(QStringLiteral("Chi"));
  const Group group =
      makeGroup(b, {{b.id(), QStringLiteral("Bình")}, {a.id(), QStringLiteral("An")}, {c.id(), QStringLiteral("Chi")}});
  storeGroup(a.node(), group);
  const QString conv = group.conversationId();
  const QString m = newId();
  EmojiCounts thumb;
  // The counts 2 and 1 and the revisions 1 and 4 differ between the two authors, so a mix-up
  // between them would show.
  thumb.insertOrAssign(kThumb, 2);
  EmojiCounts laugh;
  laugh.insertOrAssign(kLaugh, 1);
  deliverReaction(a.node(), reactionMessage(c, group, m, 1, thumb));
  deliverReaction(a.node(), reactionMessage(b, group, m, 4, laugh));
  // The waiting list holds message ids and no updates, so two reactions to one message make a
  // single entry. What they contain stays in the two stored records.
  QCOMPARE(a->reactions().waitingReactions().value(conv), QSet<QString>({m}));
  QCOMPARE(reactionItems(a.node(), conv, m).size(), 2);

  if (restart) {
    QVERIFY(h.restart(a));
    // The list is there again after the start without anything being delivered anew; the records
    // are in the store from before.
    QCOMPARE(a->reactions().waitingReactions().value(conv), QSet<QString>({m}));
  }
  deliverText(a.node(), groupText(conv, m, b.id()));
  const ChatItem* item = storedItem(a, conv, m);
  QCOMPARE(item->reactions().of(c.id()).value(kThumb), 2);
  QCOMPARE(item->reactions().of(b.id()).value(kLaugh), 1);
  // Revision 4 is taken although 1 to 3 were not seen, since each record carries the author's full
  // state.
  QCOMPARE(item->reactions().revisionOf(b.id()), 4);
  // The whole entry of the conversation is gone, not just the id inside it.
  QVERIFY(!a->reactions().waitingReactions().contains(conv));

  // Stored with the message: a later start merges nothing new and waits for nothing.
  QVERIFY(h.restart(a));
  QVERIFY(a->reactions().waitingReactions().isEmpty());
  QCOMPARE(storedItem(a, conv, m)->reactions().of(c.id()).value(kThumb), 2);
}

// Each message names another unknown id, so without a limit a peer could make the list grow with
// every "rx". Four more than the limit are sent, all are acknowledged, and the list stops at the
// limit. The longer timeout allows for their number.
void TestNodeReactions::waitingReactionsAreCapped() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  ScriptedPeer p(QStringLiteral("Bình"), &h.clock());
  QVERIFY(linkUp(a, p));
  for (int i = 0; i < ChatReactions::maxWaiting + 4; ++i) p.send(rxMessage(newId(), newId(), 1, counts({{kThumb, 1}})));
  QVERIFY(p.waitForType(QStringLiteral("rx-ack"), ChatReactions::maxWaiting + 4, 20000));
  QCOMPARE(a->reactions().waitingReactions().value(p.id()).size(), ChatReactions::maxWaiting);
}

// The nodes are not linked here. Each signs its own changes, the test collects the signed records
// and hands all of them to every node in a different order, so the order is fully under its
// control.
void TestNodeReactions::threeNodesConvergeWhateverTheOrder() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  TestNode& b = h.addStarted(QStringLiteral("Bình"));
  TestNode& c = h.addStarted(QStringLiteral("Chi"));
  const Group group =
      makeGroup(a->identity(),
                {{a.id(), QStringLiteral("An")}, {b.id(), QStringLiteral("Bình")}, {c.id(), QStringLiteral("Chi")}});
  QList<TestNode*> all{&a, &b, &c};
  const QString conv = group.conversationId();
  const QString m = newId();
  for (TestNode* n : all) {
    storeGroup(n->node(), group);
    deliverText(n->node(), groupText(conv, m, a.id(), n == &a));
  }

  // Every change of every node, as the signed records it posted, older ones included.
  QList<GroupMessage> posted;
  // Waits until the stored record has caught up with the node's current revision; otherwise the
  // previous record could be collected a second time. A failed QVERIFY leaves only this lambda, so
  // the size check after the last call is what stops the test when a record is missing.
  auto collect = [&](TestNode& n) {
    QVERIFY(NodeHarness::waitUntil([&] {
      const std::optional<ChatItem> record = ownRecord(n.node(), conv, m);
      const qint64 revision = storedItem(n, conv, m)->reactions().revisionOf(n.id());
      return record && recordRevision(*record) == revision;
    }));
    posted.append(*GroupMessage::read(*ownRecord(n.node(), conv, m)->envelope()));
    // 6000 ms is longer than both the first and the later group window, so the next change of this
    // node is signed at once and gets a record of its own.
    h.clock().advance(6000);  // the gate closes
    NodeHarness::settle();
  };
  a->reactions().addReaction(conv, m, kThumb);
  collect(a);
  b->reactions().addReaction(conv, m, kHeart);
  collect(b);
  b->reactions().addReaction(conv, m, kThumb);
  collect(b);
  c->reactions().addReaction(conv, m, kLaugh);
  collect(c);
  c->reactions().removeReaction(conv, m, kLaugh);  // a tombstone
  collect(c);
  a->reactions().addReaction(conv, m, kThumb);
  collect(a);
  // Two records for each person, in the order a1, b1, b2, c1, c2, a2, where the number is the
  // revision. The indexes used for the mixed order rely on this.
  QCOMPARE(posted.size(), 6);

  // Each node gets everything in another order; its own records come back too.
  QList<GroupMessage> forward = posted;
  QList<GroupMessage> backward = posted;
  // Newest first: each person's revision 2 comes before revision 1, so the older ones have to be
  // refused as stale.
  std::reverse(backward.begin(), backward.end());
  // The order is c2, b1, a2, a1, c1, b2, which puts the tombstone before the reaction it removes
  // and gives one person's records in ascending order.
  QList<GroupMessage> mixed{posted[4], posted[1], posted[5], posted[0], posted[3], posted[2]};
  for (const GroupMessage& message : forward) deliverReaction(a.node(), message);
  for (const GroupMessage& message : backward) deliverReaction(b.node(), message);
  for (const GroupMessage& message : mixed) deliverReaction(c.node(), message);

  // Equal per person (each node keeps the persons in the order it met them).
  const Reactions& atA = storedItem(a, conv, m)->reactions();
  for (TestNode* n : all) {
    const Reactions& here = storedItem(n->node(), conv, m)->reactions();
    // Three persons are expected even though one has taken everything back, because the tombstone
    // keeps its entry.
    QCOMPARE(here.byPeer().size(), 3);
    for (const TestNode* person : all) QVERIFY(*here.byPeer().find(person->id()) == *atA.byPeer().find(person->id()));
    // One record per author and message.
    QCOMPARE(reactionItems(n->node(), conv, m).size(), 3);
  }
  const Reactions& r = storedItem(a, conv, m)->reactions();
  // The expected end state: the first node has thumb 2, the second thumb 1 and heart 1, and the
  // third nothing at revision 2. That gives a tally of 3 thumbs and 1 heart, with no entry at all
  // for the removed laugh.
  QCOMPARE(r.of(a.id()).value(kThumb), 2);
  QCOMPARE(r.revisionOf(b.id()), 2);
  QCOMPARE(r.revisionOf(c.id()), 2);
  QVERIFY(r.of(c.id()).isEmpty());
  QCOMPARE(r.tally().value(kThumb), 3);
  QCOMPARE(r.tally().value(kHeart), 1);
  QVERIFY(!r.tally().contains(kLaugh));
}

QTEST_GUILESS_MAIN(TestNodeReactions)
#include "test_node_reactions.moc"

}  // namespace test_node_reactions
