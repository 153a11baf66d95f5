// Replies, mentions, counters and the search in one conversation; read receipts, typing
// and pins in the node, over loopback on the injected clock: received quotes settled
// against the local conversation, the mention filters both ways, the receipt held while
// the peer is away, "seen" by id or by time, the typing throttle and expiry, the pin
// replay and the direct and notes-to-self pin markers.
#include <QUuid>
#include <QtTest>

#include "extras_test_helpers.h"
#include "node/chat_node.h"
#include "node/chat_node_extras.h"
#include "node_harness.h"
#include "peer_links.h"
#include "records/groups.h"
#include "scripted_peer.h"
#include "stored_item.h"
#include "test_ids.h"

namespace test_node_extras {

using namespace nodetest;

namespace {

// The object starts with nothing but its type under "t". Callers set the remaining fields one by
// one, so a test can leave a field out or give it a value of the wrong type.
Json kind(const char* t) {
  Json m = Json::object();
  m["t"] = t;
  return m;
}

Json textMessage(const QString& id, const QString& text) {
  Json m = kind("msg");
  m["id"] = json::toStd(id);
  m["text"] = json::toStd(text);
  return m;
}

// Plays the peer's side of a text and waits until the node has stored it in the direct
// conversation under the id chosen here, so callers can use the id at once for read marks and
// pins. An empty id means the wait ran out.
QString textFrom(TestNode& node, ScriptedPeer& peer) {
  const QString id = newId();
  peer.send(textMessage(id, QStringLiteral("chào")));
  if (!NodeHarness::waitUntil([&] { return storedItem(node, peer.id(), id) != nullptr; })) return {};
  return id;
}

// Everything the peer sent before it has been handled once the pong for this ping is back.
Json typing(bool on, std::optional<QString> gid = std::nullopt) {
  Json m = kind("typing");
  m["on"] = on;
  // A direct message leaves the field out altogether instead of sending null. The two are
  // different on the wire: a null "gid" is one of the malformed cases below.
  if (gid) m["gid"] = json::toStd(*gid);
  return m;
}

// Reduces items to their ids in the same order, so that one comparison checks both which items are
// pinned and how they are sorted.
QList<QString> ids(const QList<ChatItem>& items) {
  QList<QString> out;
  for (const ChatItem& item : items) out.append(item.id());
  return out;
}

// Reads the store and not the node's messages, because markers are hidden from the conversation.
// The stored order is kept, which lets callers index the result to tell which marker was posted
// first. A conversation with no stored list gives an empty result.
QList<ChatItem> pinMarkers(ChatNode& node, const QString& conversation) {
  QList<ChatItem> out;
  if (const ChatStore::ChatList* list = node.store().items(conversation))
    for (const ChatItem& item : *list) {
      const QString text = item.text().value_or(QString());
      // The system flag is needed as well as the prefix, otherwise an ordinary text that happens
      // to begin like a marker would be counted.
      if (item.system() && (text.startsWith(models::kPinMarker) || text.startsWith(models::kUnpinMarker)))
        out.append(item);
    }
  return out;
}

}  // namespace

// Holds no fields: every test builds its own NodeHarness, with its own clock, nodes and store, so
// the tests can run alone or in a different order. Qt Test pairs a slot with the one of the same
// name ending in _data and runs it once per row, so the two must be renamed together.
class TestNodeExtras : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Replies, mentions, counters, search.
  void settledReply_data();
  void settledReply();
  void receivedReplyCannotMarkItselfRecalled();
  void quotesOfRecalledItemsAreScrubbedOnRead();
  void incomingMentions_data();
  void incomingMentions();
  void outgoingMentions_data();
  void outgoingMentions();
  void mentionsCount();
  void searchInOneConversation();

  // Receipts.
  void receiptWaitsForTheNextChannel();
  void receiptsTurnedOffLeaveNothingPending();
  void seenMarksOwnItems_data();
  void seenMarksOwnItems();

  // Typing.
  void typingThrottleAndStops();
  void typingNeverDialsAndNeverGoesToNotes();
  void typingMarksExpireWithOneTimer();
  void groupTypingOrderAndMembership();
  void malformedTypingIsIgnored_data();
  void malformedTypingIsIgnored();

  // Pins.
  void pinReplay_data();
  void pinReplay();
  void fourthPinUnpinsTheOldest();
  void pinRefusals_data();
  void pinRefusals();
  void directPinThroughTheOutbox();
  void groupPinIsASignedGroupMessage();
  void receivedPinIsStoredOnceAndAlwaysAnswered();
  void malformedPinIsIgnored_data();
  void malformedPinIsIgnored();
};

// ---------------------------------------------------------------------------------------
// Replies, mentions, counters, search

namespace {

// Fixed ids for peers that have no running node behind them. They serve the tests that work on
// stored items and filters alone; tests that need traffic use a ScriptedPeer and its own id.
const QString kPeer = QString(40, u'b');
const QString kMember = QString(40, u'c');
const QString kThird = QString(40, u'd');

// Builds the quote as the sender claims it. Its preview text differs from the text of every item
// the tests store, so the preview in a result shows whether the local item or the sender's word
// was used.
ReplyRef sentRef(const QString& id, const std::optional<QString>& author) {
  return ReplyRef{
      .id = id, .author = author, .preview = QStringLiteral("của người gửi"), .kind = QStringLiteral("file")};
}

}  // namespace

// The rows follow one order of precedence. An ordinary item stored under the quoted id decides
// preview, kind and author, whatever the sender claimed. Without one, the sender's preview and
// kind stand, but the author is kept only if it can belong to the conversation: the user or the
// peer in a direct one, a member in a group. A recall empties the preview and sets the kind to
// "text" in both cases.
void TestNodeExtras::settledReply_data() {
  QTest::addColumn<QString>("local");   // what the conversation holds under the quoted id
  QTest::addColumn<QString>("author");  // the author the sender named
  QTest::addColumn<bool>("inGroup");
  QTest::addColumn<QString>("preview");
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("expectedAuthor");
  QTest::addColumn<bool>("recalled");
  const QString sent = QStringLiteral("của người gửi");
  QTest::newRow("local text wins") << "text"
                                   << "third" << false << "bản ở đây"
                                   << "text"
                                   << "peer" << false;
  QTest::newRow("local own text") << "own text"
                                  << "peer" << false << "bản ở đây"
                                  << "text"
                                  << "own" << false;
  QTest::newRow("local sticker") << "sticker"
                                 << "none" << false << "sticker:tim"
                                 << "sticker"
                                 << "peer" << false;
  QTest::newRow("local picture") << "picture"
                                 << "none" << false << "ảnh.PNG"
                                 << "image"
                                 << "peer" << false;
  QTest::newRow("local other file") << "file"
                                    << "none" << false << "ghi.txt"
                                    << "file"
                                    << "peer" << false;
  QTest::newRow("local card") << "card"
                              << "none" << false << "Danh thiếp: Cúc"
                              << "text"
                              << "peer" << false;
  // The sender names the third peer, but the recalled item is still stored as incoming, so the
  // author comes out as the peer. Recalling clears the content of a quote and not who wrote it.
  QTest::newRow("local recalled") << "recalled"
                                  << "third" << false << ""
                                  << "text"
                                  << "peer" << true;
  // Here the item itself is absent and a recall marker naming its id is all there is. That is
  // enough to blank the quote, so a sender cannot bring recalled text back through the preview.
  // The author then has to pass the same test as for a missing item.
  QTest::newRow("only the recall marker") << "marker"
                                          << "peer" << false << ""
                                          << "text"
                                          << "peer" << true;
  QTest::newRow("only the marker, author not vouched") << "marker"
                                                       << "third" << false << ""
                                                       << "text"
                                                       << "none" << true;
  // The quoted id does exist here, but as a system item, which cannot be quoted. It is treated as
  // missing, so the sender's preview and kind survive and its text does not leak into the quote.
  QTest::newRow("a system item stands for nothing") << "system"
                                                    << "peer" << false << sent << "file"
                                                    << "peer" << false;
  QTest::newRow("missing, no author") << "none"
                                      << "none" << false << sent << "file"
                                      << "none" << false;
  QTest::newRow("missing, the peer") << "none"
                                     << "peer" << false << sent << "file"
                                     << "peer" << false;
  QTest::newRow("missing, the user") << "none"
                                     << "own" << false << sent << "file"
                                     << "own" << false;
  QTest::newRow("missing, a third peer") << "none"
                                         << "third" << false << sent << "file"
                                         << "none" << false;
  QTest::newRow("group, a member") << "none"
                                   << "member" << true << sent << "file"
                                   << "member" << false;
  // The third peer is not in the group made by the test, so the claimed author is dropped while
  // the preview stays. The reply is still shown, only without a name.
  QTest::newRow("group, not a member") << "none"
                                       << "third" << true << sent << "file"
                                       << "none" << false;
  QTest::newRow("group, local recalled item of a member") << "recalled"
                                                          << "third" << true << ""
                                                          << "text"
                                                          << "member" << true;
}

void TestNodeExtras::settledReply() {
  QFETCH(QString, local);
  QFETCH(QString, author);
  QFETCH(bool, inGroup);
  QFETCH(QString, preview);
  QFETCH(QString, kind);
  QFETCH(QString, expectedAuthor);
  QFETCH(bool, recalled);
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  const Group group = makeGroup(a->identity(), {a.id(), kMember});
  const QString conversation = inGroup ? group.conversationId() : kPeer;
  // Turns the words of the table into ids at run time, since the node's own id does not exist
  // until it has started. The word "none" is not in the map and is handled separately as an absent
  // author.
  const QHash<QString, QString> who{{"peer", kPeer}, {"own", a.id()}, {"third", kThird}, {"member", kMember}};
  const QString quoted = newId();
  const models::Time now = nodeNow(a);
  // Group items carry their author, while direct items are stored without one. In the direct rows
  // the expected author therefore has to follow from the direction alone: the user for an outgoing
  // item, the peer for an incoming one.
  const std::optional<QString> itemAuthor = inGroup ? std::optional<QString>(kMember) : std::nullopt;
  auto add = [&](const QString& id, bool out, ChatItemFields fields) {
    fields.author = itemAuthor;
    putItem(a, ChatItem(id, out, conversation, now, std::move(fields)));
  };
  auto file = [](const QString& name) { return FileInfo{.name = name, .size = 3, .state = FileState::done}; };
  if (local == "text") add(quoted, false, {.text = QStringLiteral("bản ở đây")});
  if (local == "own text") add(quoted, true, {.text = QStringLiteral("bản ở đây")});
  if (local == "sticker") add(quoted, false, {.text = QStringLiteral("sticker:tim")});
  // The kind "image" has to come from the file name, and the upper-case extension checks that the
  // case of the letters does not matter. The row with "ghi.txt" takes the same path and must end
  // as "file".
  if (local == "picture") add(quoted, false, {.file = file(QStringLiteral("ảnh.PNG"))});
  if (local == "file") add(quoted, false, {.file = file(QStringLiteral("ghi.txt"))});
  // The preview of a card joins the item's text and the name on the card: "Danh thiếp" and "Cúc"
  // give "Danh thiếp: Cúc". The kind stays "text".
  if (local == "card")
    add(quoted, false, {.text = QStringLiteral("Danh thiếp"), .card = ContactCard{kThird, QStringLiteral("Cúc")}});
  if (local == "recalled") add(quoted, false, {.status = MessageStatus::delivered, .recalled = true});
  // The marker gets a fresh id of its own and names the quoted id in its text, so looking up the
  // quoted id finds no item and only a search through the markers can discover the recall.
  if (local == "marker")
    add(newId(), false, {.text = models::markerText(models::kRecallMarker, quoted), .system = true});
  if (local == "system") add(quoted, false, {.text = QStringLiteral("nhóm đã đổi tên"), .system = true});

  const ReplyRef ref = sentRef(quoted, author == "none" ? std::nullopt : std::optional<QString>(who.value(author)));
  // The group is passed only for a group conversation, because its member list is what vouches for
  // the author there. In a direct conversation the null pointer leaves the peer and the user as
  // the accepted authors.
  const ReplyRef got = a->extras().replies().settledReply(conversation, ref, inGroup ? &group : nullptr);
  QCOMPARE(got.id, quoted);
  QCOMPARE(got.preview, preview);
  QCOMPARE(got.kind, kind);
  QCOMPARE(got.author, expectedAuthor == "none" ? std::nullopt : std::optional<QString>(who.value(expectedAuthor)));
  QCOMPARE(got.recalled, recalled);
}

// Nothing is stored under the quoted id and no marker names it, so the sender's preview is the
// best there is. The "recalled" flag in the same JSON must be ignored all the same: that state is
// derived from the local conversation, never taken from the wire.
void TestNodeExtras::receivedReplyCannotMarkItselfRecalled() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  Json raw = sentRef(newId(), kPeer).toJson();
  raw["recalled"] = true;
  const std::optional<ReplyRef> got = a->extras().replies().incomingReply(kPeer, raw);
  QVERIFY(got);
  QCOMPARE(got->preview, QStringLiteral("của người gửi"));
  QVERIFY(!got->recalled);
  // Anything but an object with a lower-case UUID id quotes nothing.
  QVERIFY(!a->extras().replies().incomingReply(kPeer, Json("x")));
  // Starts from the object that was just accepted and changes only the case of the id, so the
  // refusal can have no other cause.
  Json bad = raw;
  bad["id"] = json::toStd(newId().toUpper());
  QVERIFY(!a->extras().replies().incomingReply(kPeer, bad));
}

// A reply keeps a copy of the quoted preview, so recalling the original does not by itself remove
// the text from the reply. The test stores the reply first and the recall marker second, then
// reads the conversation, because the reading is what has to find and blank the old copy.
void TestNodeExtras::quotesOfRecalledItemsAreScrubbedOnRead() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  const QString quoted = newId();
  const QString reply = newId();
  putItem(a, ChatItem(quoted, false, kPeer, nodeNow(a), {.text = QStringLiteral("gốc")}));
  // Takes the preview while the original is still readable. Made after the marker is stored, the
  // quote would have no text left to scrub and the test would prove nothing.
  const std::optional<ReplyRef> ref = a->extras().replies().replyRefFor(kPeer, quoted);
  QVERIFY(ref);
  putItem(a, ChatItem(reply, true, kPeer, nodeNow(a), {.text = QStringLiteral("đáp"), .replyTo = ref}));
  QCOMPARE(a->messages(kPeer).last().replyTo()->preview, QStringLiteral("gốc"));
  // The peer's recall arrives as a marker only (the item went another way here).
  putItem(a, ChatItem(newId(), false, kPeer, nodeNow(a),
                      {.text = models::markerText(models::kRecallMarker, quoted), .system = true}));
  // The list is held in a local variable because the lookup below returns a pointer into it.
  // Passing the result of the call straight on would leave that pointer dangling.
  const QList<ChatItem> shown = a->messages(kPeer);
  const ChatItem* answer =
      chat_node::lastWhereOrNull<ChatItem>(shown, [&](const ChatItem& item) { return item.id() == reply; });
  QVERIFY(answer);
  QCOMPARE(answer->replyTo()->preview, QString());
  QCOMPARE(answer->replyTo()->kind, QStringLiteral("text"));
  QCOMPARE(answer->replyTo()->author, std::optional<QString>(kPeer));
  QVERIFY(answer->replyTo()->recalled);
  // Scrubbed in the stored list itself, so the store writes it.
  QVERIFY(storedItem(a, kPeer, reply)->replyTo()->recalled);
  // What a reply to a recalled, missing or system item gets.
  QVERIFY(!a->extras().replies().replyRefFor(kPeer, std::nullopt));
  QVERIFY(!a->extras().replies().replyRefFor(kPeer, newId()));
  // Notes to self allow a real recall without a second node. The item is there under its id both
  // before and after, so a missing quote afterwards comes from the recall and not from a wrong id.
  NodeHarness::run(a->sendText(a.id(), QStringLiteral("ghi")));
  const QString own = a->messages(a.id()).last().id();
  NodeHarness::run(a->recall(a.id(), own));
  QVERIFY(!a->extras().replies().replyRefFor(a.id(), own));
}

// A direct conversation keeps the user, the sender and "all"; a group keeps only what concerns the
// user. In both, the order sent is preserved, a repeat is kept once at its first place and the
// match is exact, so "ALL" is not "all".
void TestNodeExtras::incomingMentions_data() {
  QTest::addColumn<bool>("inGroup");
  QTest::addColumn<QStringList>("sent");  // "own", "peer", "third", "all", or literal
  QTest::addColumn<QStringList>("expected");
  QTest::newRow("direct: the user, the sender and all stay")
      << false << QStringList{"third", "own", "peer", "all"} << QStringList{"own", "peer", "all"};
  QTest::newRow("direct: repeats and bad ids go")
      << false << QStringList{"all", "all", "ALL", "xyz", "peer"} << QStringList{"all", "peer"};
  QTest::newRow("group: only the user and all")
      << true << QStringList{"peer", "third", "all", "own"} << QStringList{"all", "own"};
  QTest::newRow("group: nobody of interest") << true << QStringList{"peer", "third"} << QStringList{};
}

void TestNodeExtras::incomingMentions() {
  QFETCH(bool, inGroup);
  QFETCH(QStringList, sent);
  QFETCH(QStringList, expected);
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  // The group id is new and no such group is in the store, so the filter for incoming mentions has
  // to work from the kind of conversation alone, without a member list.
  const QString conversation = inGroup ? models::groupConversationId(newId()) : kPeer;
  auto resolve = [&](const QString& code) {
    if (code == "own") return a.id();
    if (code == "peer") return kPeer;
    if (code == "third") return kThird;
    return code;
  };
  Json raw = Json::array();
  for (const QString& code : sent) raw.push_back(json::toStd(resolve(code)));
  QStringList want;
  for (const QString& code : expected) want << resolve(code);
  QCOMPARE(a->extras().counters().incomingMentions(conversation, raw), want);
  // A bare string is not an array, and even the meaningful word "all" gives no mentions in that
  // form.
  QVERIFY(a->extras().counters().incomingMentions(conversation, Json("all")).isEmpty());
}

// Outgoing mentions are checked against who can read the message: the peer, or the members of the
// group. The word "all" passes with them, but not on its own strength, as the rows for an unknown
// group and for notes to self show.
void TestNodeExtras::outgoingMentions_data() {
  QTest::addColumn<QString>("where");  // "direct", "group", "unknown group", "self"
  QTest::addColumn<QStringList>("given");
  QTest::addColumn<QStringList>("expected");
  QTest::newRow("direct keeps the peer and all")
      << "direct" << QStringList{"member", "peer", "all"} << QStringList{"peer", "all"};
  // The third peer is no member and goes, and the second "member" goes as a repeat. What remains
  // keeps the order given: the member, then "all".
  QTest::newRow("group keeps members and all")
      << "group" << QStringList{"third", "member", "all", "member"} << QStringList{"member", "all"};
  // Without the stored group there is no list to check against, so the whole list is dropped,
  // including "all", instead of being let through unchecked.
  QTest::newRow("a group not in the store") << "unknown group" << QStringList{"member", "all"} << QStringList{};
  QTest::newRow("notes to self") << "self" << QStringList{"all"} << QStringList{};
  QTest::newRow("nothing usable") << "group" << QStringList{"Bình", ""} << QStringList{};
}

void TestNodeExtras::outgoingMentions() {
  QFETCH(QString, where);
  QFETCH(QStringList, given);
  QFETCH(QStringList, expected);
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  const Group group = makeGroup(a->identity(), {a.id(), kMember});
  // This is done for every row, so in the "unknown group" row the store does hold a group, just
  // not the one asked about. The filter must look up the right group and not settle for having
  // one.
  a->store().putGroup(group);
  QString conversation = kPeer;
  if (where == "group") conversation = group.conversationId();
  if (where == "unknown group") conversation = models::groupConversationId(newId());
  if (where == "self") conversation = a.id();
  auto resolve = [&](QStringList codes) {
    for (QString& code : codes) {
      if (code == "peer") code = kPeer;
      if (code == "member") code = kMember;
      if (code == "third") code = kThird;
    }
    return codes;
  };
  QCOMPARE(a->extras().counters().outgoingMentions(conversation, resolve(given)), resolve(expected));
}

void TestNodeExtras::mentionsCount() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  const QString g = models::groupConversationId(newId());
  // The items are never put in the store. They are handed straight to the check and the counters,
  // which shows that both work from the item itself.
  auto item = [&](bool out, QStringList mentions, bool recalled = false) {
    return ChatItem(newId(), out, g, nodeNow(a),
                    {.text = QStringLiteral("x"), .author = kMember, .recalled = recalled, .mentions = mentions});
  };
  // A mention counts when the item is incoming, is not recalled and names the user or "all". The
  // five checks change one of these conditions at a time; the outgoing item names both and still
  // does not count.
  QVERIFY(a->extras().isMentioned(item(false, {"all"})));
  QVERIFY(a->extras().isMentioned(item(false, {kThird, a.id()})));
  QVERIFY(!a->extras().isMentioned(item(false, {kThird})));
  QVERIFY(!a->extras().isMentioned(item(true, {"all", a.id()})));
  QVERIFY(!a->extras().isMentioned(item(false, {"all"}, true)));
  // One call feeds both counters: each of the two items raises the unread count, and only the
  // first raises the mention count, which gives 2 and 1. Marking the conversation read has to
  // clear both together.
  a->extras().counters().countUnread(item(false, {"all"}));
  a->extras().counters().countUnread(item(false, {}));
  QCOMPARE(a->extras().counters().unread(g), 2);
  QCOMPARE(a->extras().mentionCount(g), 1);
  QCOMPARE(a->extras().mentionCount(kPeer), 0);
  a->markRead(g);
  QCOMPARE(a->extras().counters().unread(g), 0);
  QCOMPARE(a->extras().mentionCount(g), 0);
}

void TestNodeExtras::searchInOneConversation() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  // Puts the items 1000 seconds in the past. They spread over less than a second from there, so
  // none lies in the future of the injected clock, and the distinct times make the newest-first
  // order definite.
  const qint64 base = h.clock().nowMs() - 1'000'000;
  QList<QString> matching;
  for (int i = 0; i < 500; ++i) {
    const QString id = newId();
    matching.append(id);
    // The text carries accents and capitals while the query below is plain "da lat". The letter
    // "đ" has no Unicode decomposition, so removing combining marks alone would not turn it into
    // "d"; the folding has to map it explicitly.
    putItem(a, ChatItem(id, i % 2 == 0, kPeer, models::timeFromMs(base + i),
                        {.text = QStringLiteral("Hẹn gặp ở Đà Lạt %1").arg(i)}));
  }
  // Newer than the 500 texts, so it must come first among the hits. It has no text at all, which
  // makes the file name the only thing that can match.
  const QString picture = newId();
  putItem(a, ChatItem(picture, false, kPeer, models::timeFromMs(base + 600),
                      {.file = FileInfo{.name = QStringLiteral("đà lạt.jpg"), .size = 1}}));
  putItem(a, ChatItem(newId(), false, kPeer, models::timeFromMs(base + 601),
                      {.status = MessageStatus::delivered, .recalled = true}));
  // This text would match the query and is the newest of all, so it would take the first place if
  // system items were searched.
  putItem(a, ChatItem(newId(), true, kPeer, models::timeFromMs(base + 602),
                      {.text = QStringLiteral("pin:Đà Lạt"), .system = true}));

  // A query of spaces is empty once trimmed and finds nothing, rather than matching every item as
  // an empty substring would. The query with spaces around "da lat" is trimmed in the same way and
  // still matches.
  QVERIFY(a->extras().searchIn(kPeer, QStringLiteral("  ")).isEmpty());
  QVERIFY(a->extras().searchIn(kThird, QStringLiteral("da lat")).isEmpty());
  const QList<ChatItem> hits = a->extras().searchIn(kPeer, QStringLiteral("  da lat "));
  QCOMPARE(hits.size(), ChatExtras::maxSearchHits);
  QCOMPARE(hits.first().id(), picture);  // the file name counts; system and recalled items do not
  // The picture takes index 0, so the texts follow from index 1, newest first: hits[1] is
  // matching[499], hits[2] is matching[498], and so on until the limit cuts the list.
  for (int i = 1; i < hits.size(); ++i) QCOMPARE(hits[i].id(), matching[500 - i]);
  QCOMPARE(a->extras().searchIn(kPeer, QStringLiteral("LẠT 499")).size(), 1);
}

// ---------------------------------------------------------------------------------------
// Receipts

void TestNodeExtras::receiptWaitsForTheNextChannel() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  ScriptedPeer p(QStringLiteral("Bình"), &h.clock());
  QVERIFY(linkUp(a, p));
  const QString m = textFrom(a, p);
  p.close();
  // The node learns of the closing through its event loop. Marking as read before that could still
  // find the channel open, and the receipt would not have to wait.
  QVERIFY(NodeHarness::waitUntil([&] { return !a->peer(p.id())->connected(); }));

  a->markRead(p.id());
  NodeHarness::settle();
  // With no channel the receipt is kept as the id of the item to report, under the peer's id.
  // Linking again is what sends it; the test does not mark anything as read a second time.
  QCOMPARE(a->extras().receipts().seenPending().value(p.id()), m);

  QVERIFY(linkUp(a, p));
  QVERIFY(p.waitForType(QStringLiteral("seen")));
  const Json seen = p.receivedOfType(QStringLiteral("seen")).at(0);
  QCOMPARE(seen.at("id").get<std::string>(), json::toStd(m));
  // The receipt carries the time of the item as this node stored it, not the time of reading. The
  // other side can fall back on that time when it does not know the id.
  QCOMPARE(seen.at("ts").get<qint64>(), storedItem(a, p.id(), m)->tsMs());
  QVERIFY(a->extras().receipts().seenPending().isEmpty());
  // After sending, the id moves from the pending map to the reported one. The reported id is what
  // keeps the next read mark on the same item from sending again.
  QCOMPARE(a->extras().receipts().seenReported().value(p.id()), m);

  // The same item is not reported twice; a newer one is.
  a->markRead(p.id());
  // To show that something was not sent, the test needs a fixed point to wait for. The answer to
  // the ping comes after whatever the node had sent before, so a second receipt would already be
  // in the list by now.
  QVERIFY(p.roundTrip());
  QCOMPARE(p.receivedOfType(QStringLiteral("seen")).size(), 1);
  const QString newer = textFrom(a, p);
  a->markRead(p.id());
  // The peer keeps all it has received, so the wait asks for two in total and the new receipt is
  // at index 1.
  QVERIFY(p.waitForType(QStringLiteral("seen"), 2));
  QCOMPARE(p.receivedOfType(QStringLiteral("seen")).at(1).at("id").get<std::string>(), json::toStd(newer));
}

// With the setting off, the receipt must not even be remembered. If it were held while the peer is
// away, it would go out on the next link despite the user's choice, so the test checks the pending
// map before linking and the traffic after it.
void TestNodeExtras::receiptsTurnedOffLeaveNothingPending() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"), [](AppSettings& s) { s.sendReadReceipts = false; });
  ScriptedPeer p(QStringLiteral("Bình"), &h.clock());
  QVERIFY(linkUp(a, p));
  textFrom(a, p);
  p.close();
  QVERIFY(NodeHarness::waitUntil([&] { return !a->peer(p.id())->connected(); }));
  a->markRead(p.id());
  NodeHarness::settle();
  QVERIFY(a->extras().receipts().seenPending().isEmpty());
  QVERIFY(linkUp(a, p));
  QVERIFY(p.roundTrip());
  QVERIFY(p.receivedOfType(QStringLiteral("seen")).isEmpty());
}

void TestNodeExtras::seenMarksOwnItems_data() {
  QTest::addColumn<QString>("by");        // what the receipt names
  QTest::addColumn<QString>("expected");  // the status letter of each item after it
  // Items in order: sent, pending, delivered, incoming, system, delivered, failed.
  // Letters: s sent, p pending, d delivered, S seen, f failed, - not outgoing.
  QTest::newRow("id of the third") << "id 2"
                                   << "SpS--df";
  QTest::newRow("id of an incoming item") << "id 3"
                                          << "spd--df";
  // An id that is not known here leaves the time to decide. The items lie at 0 to 6 seconds after
  // the base and the receipt names 10 seconds, so the delivered item at index 5 is now covered as
  // well. The pending and failed ones keep their status.
  QTest::newRow("unknown id, later time") << "later"
                                          << "SpS--Sf";
  // The time equals that of the first item exactly and the item is marked, so the bound is
  // inclusive. One millisecond earlier, in the next row, nothing is marked.
  QTest::newRow("unknown id, time of the first") << "first time"
                                                 << "Spd--df";
  QTest::newRow("unknown id, earlier time") << "earlier"
                                            << "spd--df";
  QTest::newRow("unknown id, no time") << "no ts"
                                       << "spd--df";
  QTest::newRow("unknown id, time not an integer") << "text ts"
                                                   << "spd--df";
  // This receipt has a time that would cover every item, so the unchanged letters show that a
  // malformed id voids the whole message instead of falling back on the time.
  QTest::newRow("id not a uuid") << "bad id"
                                 << "spd--df";
}

void TestNodeExtras::seenMarksOwnItems() {
  QFETCH(QString, by);
  QFETCH(QString, expected);
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  ScriptedPeer p(QStringLiteral("Bình"), &h.clock());
  QVERIFY(linkUp(a, p));
  const qint64 base = h.clock().nowMs() - 60'000;
  // The statuses go by index with two special places: index 3 is the incoming item and index 4 the
  // system marker. Both are delivered, so only their direction or system flag can keep them from
  // being marked.
  const QList<MessageStatus> statuses{MessageStatus::sent,      MessageStatus::pending,   MessageStatus::delivered,
                                      MessageStatus::delivered, MessageStatus::delivered, MessageStatus::delivered,
                                      MessageStatus::failed};
  QList<QString> items;
  for (int i = 0; i < statuses.size(); ++i) {
    const QString id = newId();
    items.append(id);
    const bool out = i != 3;
    // Items are one second apart, which gives each a time of its own for the receipts that go by
    // time. The marker at index 4 is outgoing and names the first item, like a real pin made by
    // the user.
    putItem(a, ChatItem(id, out, p.id(), models::timeFromMs(base + i * 1000),
                        {.text = i == 4 ? models::markerText(models::kPinMarker, items[0]) : QStringLiteral("x"),
                         .status = statuses[i],
                         .system = i == 4}));
  }
  Json seen = kind("seen");
  if (by.startsWith("id ")) {
    // The digit after "id " is the index into the items, so "id 2" names the third one. These rows
    // send no time at all, which means the id alone has to do the work.
    seen["id"] = json::toStd(items[by.mid(3).toInt()]);
  } else if (by == "bad id") {
    seen["id"] = json::toStd(items[2].toUpper());
    seen["ts"] = base + 10'000;
  } else {
    seen["id"] = json::toStd(newId());
    if (by == "later") seen["ts"] = base + 10'000;
    if (by == "first time") seen["ts"] = base;
    if (by == "earlier") seen["ts"] = base - 1;
    if (by == "text ts") seen["ts"] = "1";
  }
  p.send(seen);
  QVERIFY(p.roundTrip());
  QString got;
  for (int i = 0; i < items.size(); ++i) {
    const ChatItem* item = storedItem(a, p.id(), items[i]);
    // Checked on the stored item before its status is looked at, because the letters describe the
    // user's own messages. A dash therefore says nothing about whether the status of such an item
    // changed.
    if (!item->out() || item->system()) {
      got += u'-';
      continue;
    }
    // There is no default branch, so a compiler can warn when a status is added to the enum and
    // has no letter here.
    switch (item->status()) {
      case MessageStatus::sent:
        got += u's';
        break;
      case MessageStatus::pending:
        got += u'p';
        break;
      case MessageStatus::delivered:
        got += u'd';
        break;
      case MessageStatus::seen:
        got += u'S';
        break;
      case MessageStatus::failed:
        got += u'f';
        break;
    }
  }
  QCOMPARE(got, expected);
}

// ---------------------------------------------------------------------------------------
// Typing

void TestNodeExtras::typingThrottleAndStops() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  ScriptedPeer p(QStringLiteral("Bình"), &h.clock());
  QVERIFY(linkUp(a, p));
  auto sent = [&] { return p.receivedOfType(QStringLiteral("typing")); };

  // A stop without a start sends nothing.
  a->extras().setTyping(p.id(), false);
  a->extras().setTyping(p.id(), true);
  QVERIFY(p.waitForType(QStringLiteral("typing"), 1));
  QCOMPARE(sent().at(0), typing(true));
  // The throttle runs from the last start that was sent. The calls at 1000 and 2999 ms send
  // nothing and must not restart the wait; the one at exactly 3000 ms goes out. Had the call at
  // 1000 ms restarted it, only 2000 ms would have passed by then.
  h.clock().advance(1000);
  a->extras().setTyping(p.id(), true);
  h.clock().advance(1999);
  a->extras().setTyping(p.id(), true);
  QVERIFY(p.roundTrip());
  QCOMPARE(sent().size(), 1);
  h.clock().advance(1);
  a->extras().setTyping(p.id(), true);
  QVERIFY(p.waitForType(QStringLiteral("typing"), 2));

  // A stop is not throttled and goes out although a start was sent in the same millisecond. It
  // also clears the start time, which is why the repeated stop below sends nothing and the start
  // after it goes at once, with the clock standing still.
  a->extras().setTyping(p.id(), false);
  QVERIFY(p.waitForType(QStringLiteral("typing"), 3));
  QCOMPARE(sent().at(2), typing(false));
  a->extras().setTyping(p.id(), false);
  // A sent message ends the typing: no stop after it, and the next start goes at once.
  a->extras().setTyping(p.id(), true);
  QVERIFY(p.waitForType(QStringLiteral("typing"), 4));
  NodeHarness::run(a->sendText(p.id(), QStringLiteral("xong")));
  a->extras().setTyping(p.id(), false);
  a->extras().setTyping(p.id(), true);
  QVERIFY(p.waitForType(QStringLiteral("typing"), 5));
  QVERIFY(p.roundTrip());
  // The five are start, start, stop, start, start. A stop sent after the text would make it six,
  // and would also be caught by the next check, which wants the fifth to be a start.
  QCOMPARE(sent().size(), 5);
  QCOMPARE(sent().at(4), typing(true));

  // Turned off: nothing, not even a stop, and the start time is forgotten.
  a->settings().sendTyping = false;
  // A start was sent just before, so with the setting on this call would send a stop. The time of
  // that start has to be dropped anyway, or it would throttle the first start after the setting is
  // turned on again.
  a->extras().setTyping(p.id(), false);
  QVERIFY(!a->extras().typing().typingSentTo(p.id()));
  a->extras().setTyping(p.id(), true);
  QVERIFY(p.roundTrip());
  QCOMPARE(sent().size(), 5);
}

void TestNodeExtras::typingNeverDialsAndNeverGoesToNotes() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  TestNode& b = h.addStarted(QStringLiteral("Bình"));
  // The two nodes know each other but have no channel, so a dial would be possible. An empty dial
  // list then means typing chose not to connect, not that it had no one to connect to.
  h.introduce(a, b);
  a->extras().setTyping(b.id(), true);
  a->extras().setTyping(a.id(), true);
  NodeHarness::settle();
  QVERIFY(a.dials.isEmpty());
  QVERIFY(!a->extras().typing().typingSentTo(a.id()));
  // The start is recorded for the peer even though no channel could carry it. Notes to self are
  // different: they are left out before anything is recorded.
  QVERIFY(a->extras().typing().typingSentTo(b.id()));
}

void TestNodeExtras::typingMarksExpireWithOneTimer() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  ScriptedPeer p(QStringLiteral("Bình"), &h.clock());
  QVERIFY(linkUp(a, p));
  p.send(typing(true));
  QVERIFY(NodeHarness::waitUntil([&] { return a->extras().typingIn(p.id()) == QStringList{p.id()}; }));
  // The first mark alone would end at 6000 ms. Renewed at 4000 ms it has to last until 10000 ms:
  // still there at 9999, gone one millisecond later. A renewal that did not extend the mark would
  // fail the first of these two checks.
  h.clock().advance(4000);
  p.send(typing(true));  // renewed: six seconds from now
  QVERIFY(p.roundTrip());
  h.clock().advance(5999);
  QCOMPARE(a->extras().typingIn(p.id()), QStringList{p.id()});
  h.clock().advance(1);
  // The mark is gone as soon as it is asked for at the expiry time, although the timer has not
  // fired yet. Reading therefore compares times itself and does not rely on the timer having
  // cleaned up.
  QVERIFY(a->extras().typingIn(p.id()).isEmpty());
  // The change comes about 20 ms after the expiry.
  NodeHarness::settle();
  // Counts the changes only after the event loop has settled, so those caused by the arriving
  // marks are not mistaken for the one from the timer. Nothing may be announced 19 ms after the
  // expiry, and exactly one change at 20 ms.
  const int changes = a.spy.changes;
  h.clock().advance(19);
  NodeHarness::settle();
  QCOMPARE(a.spy.changes, changes);
  h.clock().advance(1);
  QVERIFY(NodeHarness::waitUntil([&] { return a.spy.changes == changes + 1; }));

  // A stop, and then the channel closing, clear marks at once.
  p.send(typing(true));
  // From here on the clock is not moved, so a mark that disappears was cleared by the message or
  // the closing and cannot have expired. Each step first waits for the mark to be there, since an
  // empty list would otherwise pass before the typing arrived.
  QVERIFY(NodeHarness::waitUntil([&] { return !a->extras().typingIn(p.id()).isEmpty(); }));
  p.send(typing(false));
  QVERIFY(NodeHarness::waitUntil([&] { return a->extras().typingIn(p.id()).isEmpty(); }));
  p.send(typing(true));
  QVERIFY(NodeHarness::waitUntil([&] { return !a->extras().typingIn(p.id()).isEmpty(); }));
  p.send(textMessage(newId(), QStringLiteral("đây")));  // a message ends the typing
  QVERIFY(NodeHarness::waitUntil([&] { return a->extras().typingIn(p.id()).isEmpty(); }));
  p.send(typing(true));
  QVERIFY(NodeHarness::waitUntil([&] { return !a->extras().typingIn(p.id()).isEmpty(); }));
  p.close();
  QVERIFY(NodeHarness::waitUntil([&] { return a->extras().typingIn(p.id()).isEmpty(); }));
}

// Marks in a group are listed in the order in which the members began typing, not by the last
// renewal. The three peers use separate channels, so the round trip after each message is what
// fixes the order in which the node handles them.
void TestNodeExtras::groupTypingOrderAndMembership() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  ScriptedPeer p1(QStringLiteral("Bình"), &h.clock());
  ScriptedPeer p2(QStringLiteral("Chi"), &h.clock());
  ScriptedPeer outsider(QStringLiteral("Dũng"), &h.clock());
  QVERIFY(linkUp(a, p1));
  QVERIFY(linkUp(a, p2));
  QVERIFY(linkUp(a, outsider));
  const Group group = makeGroup(a->identity(), {a.id(), p1.id(), p2.id()});
  a->store().putGroup(group);
  const QString conv = group.conversationId();

  p2.send(typing(true, group.id()));
  QVERIFY(p2.roundTrip());
  p1.send(typing(true, group.id()));
  QVERIFY(p1.roundTrip());
  p2.send(typing(true, group.id()));  // renewed: keeps its place
  QVERIFY(p2.roundTrip());
  outsider.send(typing(true, group.id()));
  QVERIFY(outsider.roundTrip());
  // The second peer started first and its renewal did not move it behind the first peer. The
  // outsider has an open channel and sent a valid group id, but is not a member and leaves no
  // mark.
  QCOMPARE(a->extras().typingIn(conv), QStringList({p2.id(), p1.id()}));
  // Group marks are not direct marks.
  QVERIFY(a->extras().typingIn(p1.id()).isEmpty());
  // The mark is already recorded when the peer is blocked, so the filter has to act at the time of
  // reading. The list is emptied again so that the rest of the test runs with nobody blocked.
  a->settings().blocked.append(p2.id());
  QCOMPARE(a->extras().typingIn(conv), QStringList({p1.id()}));
  a->settings().blocked.clear();

  // Own typing goes to every member with an open channel.
  a->extras().setTyping(conv, true);
  QVERIFY(p1.waitForType(QStringLiteral("typing")));
  QVERIFY(p2.waitForType(QStringLiteral("typing")));
  QCOMPARE(p1.receivedOfType(QStringLiteral("typing")).at(0), typing(true, group.id()));
  // The outsider is linked and could have been reached, so its empty list shows that the
  // recipients come from the group's members and not from all open channels.
  QVERIFY(outsider.roundTrip());
  QVERIFY(outsider.receivedOfType(QStringLiteral("typing")).isEmpty());
}

void TestNodeExtras::malformedTypingIsIgnored_data() {
  QTest::addColumn<QByteArray>("message");
  QTest::newRow("on missing") << QByteArray(R"({"t":"typing"})");
  QTest::newRow("on a number") << QByteArray(R"({"t":"typing","on":1})");
  QTest::newRow("gid not a uuid") << QByteArray(R"({"t":"typing","on":true,"gid":"g"})");
  // Null is not the same as no "gid": taken as absent, this message would set a direct mark for
  // the peer.
  QTest::newRow("gid null") << QByteArray(R"({"t":"typing","on":true,"gid":null})");
  QTest::newRow("gid of an unknown group")
      << QByteArray(R"({"t":"typing","on":true,"gid":"abcdef00-0000-4000-8000-000000000001"})");
}

void TestNodeExtras::malformedTypingIsIgnored() {
  QFETCH(QByteArray, message);
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  ScriptedPeer p(QStringLiteral("Bình"), &h.clock());
  QVERIFY(linkUp(a, p));
  p.send(json::parse(message));
  // The answer shows two things: the bad message has been handled by now, and the channel is still
  // open after it. A closed channel would clear the marks and hide one that had been set.
  QVERIFY(p.roundTrip());
  QVERIFY(a->extras().typingIn(p.id()).isEmpty());
  QVERIFY(a->extras().typingIn(QStringLiteral("g_abcdef00-0000-4000-8000-000000000001")).isEmpty());
}

// ---------------------------------------------------------------------------------------
// Pins

void TestNodeExtras::pinReplay_data() {
  // Markers in time order: "+X" pins X, "-X" unpins X, "=" gives the next marker the
  // time of the one before; "!X" recalls X, "~X" deletes X (after the markers).
  QTest::addColumn<QString>("script");
  QTest::addColumn<QString>("expected");  // newest pin first
  QTest::newRow("pin A, B, unpin A, pin A") << "+A +B -A +A"
                                            << "AB";
  QTest::newRow("a later pin moves to the front") << "+A +B +C +A"
                                                  << "ACB";
  QTest::newRow("four pins show three") << "+A +B +C +D"
                                        << "DCB";
  // All four markers are still stored and only the item D is recalled. The limit of three must
  // therefore be applied after unusable items are left out: D goes and A returns, giving "CBA".
  // Cutting to three first would leave "CB".
  QTest::newRow("a recalled pin lets an older one return") << "+A +B +C +D !D"
                                                           << "CBA";
  QTest::newRow("a deleted pin lets an older one return") << "+A +B +C +D ~C"
                                                          << "DBA";
  QTest::newRow("unpin of what was never pinned") << "-A +B"
                                                  << "B";
  QTest::newRow("everything unpinned") << "+A -A"
                                       << "";
}

void TestNodeExtras::pinReplay() {
  QFETCH(QString, script);
  QFETCH(QString, expected);
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  const QString conv = a.id();
  QHash<QChar, QString> item;
  // Each item's text is its own letter, so joining the texts of the pinned items spells out the
  // expected string directly.
  for (QChar name : QStringLiteral("ABCD")) {
    const ChatItem sent = NodeHarness::run(a->sendText(conv, QString(name)));
    item.insert(name, sent.id());
  }
  // Starts after the sent texts and rises by one for each marker, so the replay order is settled
  // by time. Equal times would leave it to the random marker ids.
  qint64 ts = h.clock().nowMs() + 1;
  for (const QString& step : script.split(u' ')) {
    const QString target = item.value(step[1]);
    if (step[0] == u'!') {
      // Recalls the item directly in the store, without adding a marker. The pin marker that names
      // it stays, so the replay has to notice the state of the item itself; the same holds for the
      // deletion below.
      a->store().changeItem(conv, target, [](ChatItem& i) {
        i.setRecalled(true);
        return true;
      });
      continue;
    }
    if (step[0] == u'~') {
      a->store().removeItems(conv, [&](const ChatItem& i) { return i.id() == target; });
      continue;
    }
    const QStringView prefix = step[0] == u'+' ? models::kPinMarker : models::kUnpinMarker;
    putItem(a,
            ChatItem(newId(), true, conv, models::timeFromMs(ts++),
                     {.text = models::markerText(prefix, target), .status = MessageStatus::delivered, .system = true}));
  }
  QString got;
  for (const ChatItem& pinned : a->extras().pinnedMessages(conv)) got += pinned.text().value_or(QString());
  QCOMPARE(got, expected);
}

void TestNodeExtras::fourthPinUnpinsTheOldest() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  const QString conv = a.id();
  QList<QString> items;
  for (const char* text : {"A", "B", "C", "D"})
    items.append(NodeHarness::run(a->sendText(conv, QString::fromLatin1(text))).id());
  for (int i = 0; i < 3; ++i) {
    // Gives each marker its own millisecond. Markers of one time are ordered by their ids, which
    // are random, so without this step the order of the pins would vary from run to run.
    h.clock().advance(1);
    NodeHarness::run(a->extras().pinMessage(conv, items[i]));
  }
  QCOMPARE(ids(a->extras().pinnedMessages(conv)), QList<QString>({items[2], items[1], items[0]}));
  // Pinning what is pinned posts nothing.
  NodeHarness::run(a->extras().pinMessage(conv, items[1]));
  // Still three markers, so pinning the middle one again neither wrote a marker nor moved it to
  // the front. A repeated pin is a no-op as long as the item is pinned.
  QCOMPARE(pinMarkers(a.node(), conv).size(), 3);

  h.clock().advance(1);
  NodeHarness::run(a->extras().pinMessage(conv, items[3]));
  QCOMPARE(ids(a->extras().pinnedMessages(conv)), QList<QString>({items[3], items[2], items[1]}));
  const QList<ChatItem> markers = pinMarkers(a.node(), conv);
  // The fourth pin writes two markers: first the unpin of the oldest, then the new pin. The
  // removal is thus recorded and not just hidden by the limit, so unpinning a later one does not
  // bring the oldest back; the check after the second unpin shows two pins and not three.
  QCOMPARE(markers.size(), 5);
  QCOMPARE(markers[3].text(), models::markerText(models::kUnpinMarker, items[0]));
  QCOMPARE(markers[4].text(), models::markerText(models::kPinMarker, items[3]));
  for (const ChatItem& marker : markers) QCOMPARE(marker.status(), MessageStatus::delivered);  // notes to self

  // Unpinning what is not pinned posts nothing; unpinning a pin removes it.
  NodeHarness::run(a->extras().unpinMessage(conv, items[0]));
  QCOMPARE(pinMarkers(a.node(), conv).size(), 5);
  NodeHarness::run(a->extras().unpinMessage(conv, items[2]));
  QCOMPARE(ids(a->extras().pinnedMessages(conv)), QList<QString>({items[3], items[1]}));
  // Kept across a restart: the pins are replayed from the stored markers.
  QVERIFY(h.restart(a));
  QCOMPARE(ids(a->extras().pinnedMessages(conv)), QList<QString>({items[3], items[1]}));
}

// The refusals are texts shown to the user, so they are compared word for word. A system item gets
// the same answer as one that does not exist.
void TestNodeExtras::pinRefusals_data() {
  QTest::addColumn<QString>("target");
  QTest::addColumn<QString>("refusal");
  QTest::newRow("missing") << "missing"
                           << "Không tìm thấy tin nhắn để ghim.";
  QTest::newRow("a system item") << "system"
                                 << "Không tìm thấy tin nhắn để ghim.";
  QTest::newRow("recalled") << "recalled"
                            << "Tin nhắn đã thu hồi, không ghim được.";
  QTest::newRow("a group the user left") << "left group"
                                         << "Chỉ thành viên của nhóm mới ghim được tin nhắn.";
}

void TestNodeExtras::pinRefusals() {
  QFETCH(QString, target);
  QFETCH(QString, refusal);
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  QString conv = a.id();
  // For the "missing" row this id is never stored anywhere. The other rows store an item under it,
  // so one call below serves them all.
  QString id = newId();
  if (target == "system" || target == "recalled") {
    putItem(a, ChatItem(id, true, conv, nodeNow(a),
                        {.text = QStringLiteral("x"),
                         .status = MessageStatus::delivered,
                         .system = target == "system",
                         .recalled = target == "recalled"}));
  } else if (target == "left group") {
    // The group belongs to another identity and lists only its owner. Both the group and the item
    // are in the store, so membership is the one thing that stands in the way of the pin.
    const Identity owner = NodeHarness::run(Identity::generate(QStringLiteral("Bình")));
    const Group group = makeGroup(owner, {owner.id()});
    a->store().putGroup(group);
    conv = group.conversationId();
    putItem(a, ChatItem(id, false, conv, nodeNow(a),
                        {.text = QStringLiteral("x"), .status = MessageStatus::delivered, .author = owner.id()}));
  }
  QCOMPARE(refusalOf(a->extras().pinMessage(conv, id)), refusal);
  // A refusal has to come before anything is written, otherwise a marker would remain for a pin
  // that the user was told had failed.
  QVERIFY(pinMarkers(a.node(), conv).isEmpty());
}

void TestNodeExtras::directPinThroughTheOutbox() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  ScriptedPeer p(QStringLiteral("Bình"), &h.clock());
  QVERIFY(linkUp(a, p));
  const QString m = textFrom(a, p);
  NodeHarness::run(a->extras().pinMessage(p.id(), m));
  QVERIFY(p.waitForType(QStringLiteral("pin")));
  const Json pin = p.receivedOfType(QStringLiteral("pin")).at(0);
  // Collects the keys in the order they arrived, so the check covers the layout of the message and
  // not just its fields. The expected order is not alphabetical, which needs a JSON type that
  // keeps the order of insertion.
  QStringList keys;
  for (auto it = pin.begin(); it != pin.end(); ++it) keys.append(QString::fromStdString(it.key()));
  QCOMPARE(keys, QStringList({"t", "id", "on", "marker", "ts"}));
  QCOMPARE(pin.at("id").get<std::string>(), json::toStd(m));
  QCOMPARE(pin.at("on").get<bool>(), true);
  // The marker id on the wire is also the id of the stored item. That link is what lets the
  // acknowledgement, which carries nothing else, find its way back to the marker.
  const QString marker = json::toQString(pin.at("marker").get<std::string>());
  QCOMPARE(pin.at("ts").get<qint64>(), storedItem(a, p.id(), marker)->tsMs());
  // The peer can have the message before the node has recorded the result of the send, so the
  // status is polled. It goes from sent to delivered only with the acknowledgement below, while
  // the pin itself already holds without it.
  QTRY_COMPARE(storedItem(a, p.id(), marker)->status(), MessageStatus::sent);
  QCOMPARE(ids(a->extras().pinnedMessages(p.id())), QList<QString>({m}));

  Json ack = kind("pin-ack");
  ack["marker"] = json::toStd(marker);
  p.send(ack);
  QVERIFY(NodeHarness::waitUntil([&] { return storedItem(a, p.id(), marker)->status() == MessageStatus::delivered; }));

  // An unpin goes the same way (a millisecond later: markers of one time go by their ids).
  h.clock().advance(1);
  NodeHarness::run(a->extras().unpinMessage(p.id(), m));
  QVERIFY(p.waitForType(QStringLiteral("pin"), 2));
  QCOMPARE(p.receivedOfType(QStringLiteral("pin")).at(1).at("on").get<bool>(), false);
  QVERIFY(a->extras().pinnedMessages(p.id()).isEmpty());
}

void TestNodeExtras::groupPinIsASignedGroupMessage() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  const Identity owner = NodeHarness::run(Identity::generate(QStringLiteral("Bình")));
  const Group group = makeGroup(owner, {owner.id(), a.id()});
  a->store().putGroup(group);
  const QString conv = group.conversationId();
  const QString m = newId();
  // The item was written by the other member, so the test also covers pinning a message that is
  // not the user's own. No one is linked here: what is checked is the stored envelope, not its
  // delivery.
  putItem(a, ChatItem(m, false, conv, nodeNow(a),
                      {.text = QStringLiteral("x"), .status = MessageStatus::delivered, .author = owner.id()}));
  NodeHarness::run(a->extras().pinMessage(conv, m));
  h.clock().advance(1);
  NodeHarness::run(a->extras().unpinMessage(conv, m));
  const QList<ChatItem> markers = pinMarkers(a.node(), conv);
  QCOMPARE(markers.size(), 2);
  // The envelope carries a readable sentence as its text, while the stored item's text is the
  // marker. The id that is pinned or unpinned travels in a field of its own, so the sentence never
  // has to be parsed.
  const QList<QString> texts{QStringLiteral("Đã ghim một tin nhắn"), QStringLiteral("Đã bỏ ghim một tin nhắn")};
  for (int i = 0; i < 2; ++i) {
    const ChatItem& marker = markers[i];
    QVERIFY(marker.out());
    QCOMPARE(marker.author(), std::optional<QString>(a.id()));
    const std::optional<GroupMessage> message = GroupMessage::read(*marker.envelope());
    QVERIFY(message);
    // Id and time have to be the same in the envelope and in the stored item. Members replay the
    // pins by these values, and a difference would let their order drift from the one here.
    QCOMPARE(message->id(), marker.id());
    QCOMPARE(message->ts(), marker.ts());
    QCOMPARE(message->text(), texts[i]);
    QCOMPARE(i == 0 ? message->pin() : message->unpin(), std::optional<QString>(m));
  }
  QVERIFY(a->extras().pinnedMessages(conv).isEmpty());
}

void TestNodeExtras::receivedPinIsStoredOnceAndAlwaysAnswered() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  ScriptedPeer p(QStringLiteral("Bình"), &h.clock());
  QVERIFY(linkUp(a, p));
  const QString m = textFrom(a, p);
  const QString marker = newId();
  Json pin = kind("pin");
  pin["id"] = json::toStd(m);
  pin["on"] = true;
  pin["marker"] = json::toStd(marker);
  // A time in the past tells the sender's time apart from the time of arrival. The clock is not
  // moved in this test, so the later comparison can repeat the same subtraction.
  pin["ts"] = h.clock().nowMs() - 5000;
  p.send(pin);
  // The same marker twice stands for a sender that did not get the first answer and tries again.
  // The second copy must be answered too, or the sender would never stop, but it must not be
  // stored a second time.
  p.send(pin);
  QVERIFY(p.waitForType(QStringLiteral("pin-ack"), 2));
  QCOMPARE(p.receivedOfType(QStringLiteral("pin-ack")).at(1).at("marker").get<std::string>(), json::toStd(marker));
  const QList<ChatItem> markers = pinMarkers(a.node(), p.id());
  QCOMPARE(markers.size(), 1);
  QCOMPARE(markers[0].id(), marker);
  QVERIFY(!markers[0].out());
  QCOMPARE(markers[0].status(), MessageStatus::delivered);
  QCOMPARE(markers[0].tsMs(), h.clock().nowMs() - 5000);
  QCOMPARE(ids(a->extras().pinnedMessages(p.id())), QList<QString>({m}));
  // Hidden from the conversation.
  for (const ChatItem& shown : a->messages(p.id())) QVERIFY(shown.id() != marker);
  // A pin-ack naming an incoming item changes nothing.
  Json ack = kind("pin-ack");
  ack["marker"] = json::toStd(marker);
  p.send(ack);
  QVERIFY(p.roundTrip());
  QVERIFY(!storedItem(a, p.id(), marker)->out());
}

// Every row breaks one field of an otherwise valid pin. The flag has to be a real boolean, so the
// string "true" is not enough, and both ids have to be UUIDs where they are checked for presence.
void TestNodeExtras::malformedPinIsIgnored_data() {
  QTest::addColumn<QByteArray>("message");
  const QByteArray id = "abcdef00-0000-4000-8000-000000000001";
  const QByteArray mk = "abcdef00-0000-4000-8000-0000000000aa";
  QTest::newRow("marker missing") << QByteArray(R"({"t":"pin","id":")" + id + R"(","on":true})");
  QTest::newRow("marker upper-case") << QByteArray(R"({"t":"pin","id":")" + id +
                                                   R"(","on":true,"marker":"ABCDEF00-0000-4000-8000-0000000000AA"})");
  QTest::newRow("id missing") << QByteArray(R"({"t":"pin","on":true,"marker":")" + mk + R"("})");
  QTest::newRow("on missing") << QByteArray(R"({"t":"pin","id":")" + id + R"(","marker":")" + mk + R"("})");
  QTest::newRow("on a string") << QByteArray(R"({"t":"pin","id":")" + id + R"(","on":"true","marker":")" + mk +
                                             R"("})");
  // The time is a proper integer and fits in 64 bits, so it is its size alone that makes the
  // message invalid. The other rows send no time, and what is wrong with them lies elsewhere.
  QTest::newRow("ts past the range of times")
      << QByteArray(R"({"t":"pin","id":")" + id + R"(","on":true,"marker":")" + mk + R"(","ts":8640000000000001})");
}

void TestNodeExtras::malformedPinIsIgnored() {
  QFETCH(QByteArray, message);
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  ScriptedPeer p(QStringLiteral("Bình"), &h.clock());
  QVERIFY(linkUp(a, p));
  p.send(json::parse(message));
  QVERIFY(p.roundTrip());
  // A malformed pin gets no answer at all, unlike a repeated one. An acknowledgement would tell
  // the sender that the marker had been stored, which the next check shows is not so.
  QVERIFY(p.receivedOfType(QStringLiteral("pin-ack")).isEmpty());
  QVERIFY(pinMarkers(a.node(), p.id()).isEmpty());
}

// The class with Q_OBJECT is declared in a source file and not in a header, so the code that moc
// generates for it has to be included here, after the declaration.
QTEST_GUILESS_MAIN(TestNodeExtras)
#include "test_node_extras.moc"

}  // namespace test_node_extras
