// The node's conversation queries on a seeded store: the conversation list (rows, the
// hidden rule, the sort), the people, the items of one conversation, the search over every
// conversation, the unread marks with their change events and the read report, the export
// of a transcript and the network hints. The nodes listen on 127.0.0.1 only; discovery is
// off, or runs on a simulated LAN for the hint that it hears itself. Only the read-report
// test links a peer (a scripted one, over loopback).
#include <QDir>
#include <QFile>
#include <QtTest>

#include "json.h"
#include "node/chat_node.h"
#include "node/chat_node_extras.h"
#include "node/node_inside.h"
#include "node_harness.h"
#include "scripted_peer.h"
#include "services/search.h"
#include "store/app_log.h"
#include "store_fixture.h"
#include "stored_item.h"
#include "version.h"

namespace test_conversation_queries {

using namespace nodetest;
using storefixture::peerId;
using storefixture::uuid;

namespace {

quint64 nextId = 1;

ChatItem textAt(const QString& conversation, models::Time ts, const QString& text, bool out = false,
                ChatItem::Fields fields = {}) {
  fields.text = text;
  if (fields.status == MessageStatus::pending) fields.status = MessageStatus::delivered;
  return ChatItem(uuid(nextId++), out, conversation, ts, fields);
}

ChatItem textAtMs(const QString& conversation, qint64 ms, const QString& text, bool out = false,
                  ChatItem::Fields fields = {}) {
  return textAt(conversation, models::timeFromMs(ms), text, out, std::move(fields));
}

ChatItem marker(const QString& conversation, qint64 ms, QStringView prefix, const QString& target) {
  return ChatItem(uuid(nextId++), true, conversation, models::timeFromMs(ms),
                  {.text = models::markerText(prefix, target), .status = MessageStatus::delivered, .system = true});
}

// A group document with the given members (the first one is the creator and owner).
Group groupOf(quint64 n, const QStringList& members, const QString& name) {
  Json list = Json::array();
  for (const QString& m : members) list.push_back({{"id", json::toStd(m)}, {"name", ""}});
  Json body = Json::object();
  body["id"] = json::toStd(uuid(n));
  body["name"] = json::toStd(name);
  body["creator"] = json::toStd(members.first());
  body["members"] = list;
  body["pic"] = "";
  body["owner"] = json::toStd(members.first());
  body["admins"] = Json::array();
  body["invite"] = "everyone";
  body["version"] = 1;
  body["by"] = json::toStd(members.first());
  body["ts"] = 1;
  return Group::parse(Envelope{QString::fromUtf8(json::dump(body)), QStringLiteral("c2ln"), QStringLiteral("cHVi")});
}

void append(ChatNode& node, const ChatItem& item) {
  node.store().editItems(item.peer(), [&item](ChatStore::ChatList& list) {
    list.append(item);
    return true;
  });
}

QStringList titles(const QList<Conversation>& rows) {
  QStringList out;
  for (const Conversation& row : rows) out << row.title();
  return out;
}

QStringList texts(const QList<SearchHit>& hits) {
  QStringList out;
  for (const SearchHit& hit : hits) out << hit.item.text().value_or(QString());
  return out;
}

QStringList texts(const QList<ChatItem>& items) {
  QStringList out;
  for (const ChatItem& item : items) out << item.text().value_or(QString());
  return out;
}

}  // namespace

class TestConversationQueries : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void init() { AppLog::resetForTesting(); }

  // ---- the conversation list ----
  void emptyProfileHasTheNotesRowAlone();
  void sortTable_data();
  void sortTable();
  void hiddenRule_data();
  void hiddenRule();
  void rowsSkipRemovedPeersAndKeepPeersWithoutItems();

  // ---- people and items ----
  void peersOrder();
  void messagesDropMarkersScrubQuotesAndWindow();
  void messagesSeeEveryChangeToQuotes_data();
  void messagesSeeEveryChangeToQuotes();
  void mediaOfOneConversation();

  // ---- search ----
  void search_data();
  void search();
  void searchKeepsTheSixtyNewest();
  void searchOverManyItemsMatchesAPlainWalk();
  void foldingInPiecesEqualsFoldingTheWhole_data();
  void foldingInPiecesEqualsFoldingTheWhole();

  // ---- unread marks and the read report ----
  void markReadAndUnreadEvents();
  void markReadReportsTheNewestIncomingItem();

  // ---- export ----
  void exportTitles_data();
  void exportTitles();
  void exportNamesSendersAndFailsToTheCaller();

  // ---- hints ----
  void networkHints();
  void heardOwnAnnouncements_data();
  void heardOwnAnnouncements();
};

// ---------------------------------------------------------------------------------------
// The conversation list

void TestConversationQueries::emptyProfileHasTheNotesRowAlone() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  const QList<Conversation> rows = a->conversations();
  QCOMPARE(rows.size(), 1);
  QCOMPARE(rows[0].id, a.id());
  QVERIFY(rows[0].isSelf);
  QVERIFY(!rows[0].peer && !rows[0].group && !rows[0].last);
  QCOMPARE(rows[0].title(), QStringLiteral("Cloud của tôi"));
  QVERIFY(!rows[0].online());
}

// Each row: "<title> [ms=<time in ms, fractions allowed>] [online] [pinned] [group]".
// The notes-to-self row ("Cloud của tôi", no items, offline) is always present.
void TestConversationQueries::sortTable_data() {
  QTest::addColumn<QStringList>("rows");
  QTest::addColumn<QStringList>("expected");
  QTest::newRow("newest first") << QStringList{"Bình ms=1000", "Chi ms=3000", "Dũng ms=2000"}
                                << QStringList{"Chi", "Dũng", "Bình", "Cloud của tôi"};
  QTest::newRow("same millisecond: online, then title")
      << QStringList{"Bình ms=5000", "Zed ms=5000 online", "an ms=5000", "Yến ms=5000 online"}
      << QStringList{"Yến", "Zed", "an", "Bình", "Cloud của tôi"};
  QTest::newRow("times compared in whole milliseconds")
      << QStringList{"Bình ms=5000.9", "Chi ms=5000.1 online", "An ms=5001"}
      << QStringList{"An", "Chi", "Bình", "Cloud của tôi"};
  QTest::newRow("pinned before newer") << QStringList{"Bình ms=9000", "Chi ms=10 pinned", "Dũng pinned"}
                                       << QStringList{"Chi", "Dũng", "Bình", "Cloud của tôi"};
  QTest::newRow("no item counts as time 0: online, then title")
      << QStringList{"dũng", "Bình online", "An"} << QStringList{"Bình", "An", "Cloud của tôi", "dũng"};
  QTest::newRow("title lower-cased, by code units") << QStringList{"Ánh ms=7", "Zoe ms=7", "bảo ms=7", "Anh ms=7"}
                                                    << QStringList{"Anh", "bảo", "Zoe", "Ánh", "Cloud của tôi"};
  QTest::newRow("groups and notes sort with the peers")
      << QStringList{"Bình ms=2000", "Nhóm A ms=3000 group", "Nhóm B group"}
      << QStringList{"Nhóm A", "Bình", "Cloud của tôi", "Nhóm B"};
}

void TestConversationQueries::sortTable() {
  QFETCH(QStringList, rows);
  QFETCH(QStringList, expected);
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("Tôi"));
  int n = 100;
  for (const QString& spec : rows) {
    const QStringList words = spec.split(QLatin1Char(' '));
    QStringList nameWords;
    std::optional<double> ms;
    bool online = false, pinned = false, group = false;
    for (const QString& w : words) {
      if (w.startsWith(QLatin1String("ms=")))
        ms = w.mid(3).toDouble();
      else if (w == QLatin1String("online"))
        online = true;
      else if (w == QLatin1String("pinned"))
        pinned = true;
      else if (w == QLatin1String("group"))
        group = true;
      else
        nameWords << w;
    }
    const QString name = nameWords.join(QLatin1Char(' '));
    QString key;
    if (group) {
      const Group g = groupOf(++n, {a.id(), peerId(++n)}, name);
      a->store().putGroup(g);
      key = g.conversationId();
    } else {
      key = peerId(++n);
      PeerPtr entry = inside(a)._peer(key, name);
      QCOMPARE(entry->contact().name, name);
      if (online) entry->lastHeard = h.clock().monotonicMs();
    }
    if (ms) append(a.node(), textAt(key, models::Time(std::chrono::microseconds(qint64(*ms * 1000))), name));
    if (pinned) a->settings().pinned << key;
  }
  QCOMPARE(titles(a->conversations()), expected);
}

void TestConversationQueries::hiddenRule_data() {
  QTest::addColumn<QString>("content");  // "none", "markers", "item", "unread"
  QTest::addColumn<bool>("hidden");
  QTest::addColumn<bool>("self");
  QTest::addColumn<bool>("listed");
  QTest::newRow("shown, nothing in it") << "none" << false << false << true;
  QTest::newRow("hidden, nothing in it") << "none" << true << false << false;
  QTest::newRow("hidden, only hidden markers") << "markers" << true << false << false;
  QTest::newRow("hidden, a visible item") << "item" << true << false << true;
  QTest::newRow("hidden, an unread count") << "unread" << true << false << true;
  QTest::newRow("notes hidden, nothing in it") << "none" << true << true << true;
}

void TestConversationQueries::hiddenRule() {
  QFETCH(QString, content);
  QFETCH(bool, hidden);
  QFETCH(bool, self);
  QFETCH(bool, listed);
  for (const bool group : {false, true}) {
    if (self && group) continue;
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("Tôi"));
    QString key = a.id();
    if (!self && group) {
      const Group g = groupOf(7, {a.id()}, QStringLiteral("Nhóm"));
      a->store().putGroup(g);
      key = g.conversationId();
    } else if (!self) {
      key = peerId(7);
      inside(a)._peer(key, QStringLiteral("Bình"));
    }
    if (content == QLatin1String("markers")) {
      append(a.node(), marker(key, 1000, models::kPinMarker, uuid(900)));
      append(a.node(), marker(key, 2000, models::kReactionMarker, uuid(901)));
    } else if (content == QLatin1String("item")) {
      append(a.node(), textAtMs(key, 1000, QStringLiteral("chào")));
    } else if (content == QLatin1String("unread")) {
      a->markUnread(key);
    }
    if (hidden) a->settings().hidden << key;
    bool found = false;
    for (const Conversation& row : a->conversations()) {
      if (row.id != key) continue;
      found = true;
      QCOMPARE(row.isSelf, self);
      QCOMPARE(bool(row.group), group);
      QCOMPARE(bool(row.peer), !self && !group);
      // Hidden markers never make a last item.
      QCOMPARE(bool(row.last), content == QLatin1String("item"));
      QCOMPARE(row.unread, content == QLatin1String("unread") ? 1 : 0);
    }
    QVERIFY2(found == listed, group ? "group" : "direct");
  }
}

void TestConversationQueries::rowsSkipRemovedPeersAndKeepPeersWithoutItems() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("Tôi"));
  inside(a)._peer(peerId(1), QStringLiteral("Bình"));
  inside(a)._peer(peerId(2), QStringLiteral("Chi"));
  a->store().addRemoved(peerId(2));
  // The last item skips a newer hidden marker.
  const ChatItem visible = textAtMs(peerId(1), 1000, QStringLiteral("chào"));
  append(a.node(), visible);
  append(a.node(), marker(peerId(1), 5000, models::kPinMarker, visible.id()));
  const QList<Conversation> rows = a->conversations();
  QCOMPARE(titles(rows), (QStringList{"Bình", "Cloud của tôi"}));
  QCOMPARE(rows[0].last->id(), visible.id());
  // The row's peer is the table's own entry.
  QCOMPARE(rows[0].peer.get(), a->peer(peerId(1)).get());
}

// ---------------------------------------------------------------------------------------
// People and items

void TestConversationQueries::peersOrder() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("Tôi"));
  inside(a)._peer(peerId(1), QStringLiteral("bình"));
  inside(a)._peer(peerId(2), QStringLiteral("An"));
  inside(a)._peer(peerId(3), QStringLiteral("Chi"))->lastHeard = h.clock().monotonicMs();
  inside(a)._peer(peerId(4), QStringLiteral("Dũng"));
  inside(a)._peer(peerId(5), QStringLiteral("Em"));
  a->store().addRemoved(peerId(5));
  append(a.node(), textAtMs(peerId(4), 3000, QStringLiteral("cũ")));
  append(a.node(), marker(peerId(4), 9000, models::kPinMarker, uuid(1)));  // not an item to show
  append(a.node(), textAtMs(peerId(1), 4000, QStringLiteral("mới")));
  QStringList names;
  for (const PeerPtr& p : a->peers()) names << p->contact().name;
  QCOMPARE(names, (QStringList{"Chi", "bình", "Dũng", "An"}));
  QCOMPARE(a->peers().first().get(), a->peer(peerId(3)).get());
}

void TestConversationQueries::messagesDropMarkersScrubQuotesAndWindow() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("Tôi"));
  const QString key = peerId(1);
  inside(a)._peer(key, QStringLiteral("Bình"));
  const ChatItem first = textAtMs(key, 1000, QStringLiteral("một"));
  const ChatItem second = textAtMs(key, 2000, QStringLiteral("hai"));
  append(a.node(), first);
  append(a.node(), second);
  ReplyRef quote{first.id(), key, QStringLiteral("một"), QStringLiteral("text")};
  ReplyRef quoteOfSecond{second.id(), key, QStringLiteral("hai"), QStringLiteral("text")};
  append(a.node(), textAtMs(key, 3000, QStringLiteral("ba"), true, {.replyTo = quote}));
  append(a.node(), marker(key, 3500, models::kRecallMarker, first.id()));
  append(a.node(), textAtMs(key, 4000, QStringLiteral("bốn"), true, {.replyTo = quoteOfSecond}));
  append(a.node(), marker(key, 4500, models::kPinMarker, second.id()));

  const QList<ChatItem> all = a->messages(key);
  QCOMPARE(texts(all), (QStringList{"một", "hai", "ba", "bốn"}));
  // The quote of the recalled item lost its preview; the other stays.
  QVERIFY(all[2].replyTo()->recalled);
  QCOMPARE(all[2].replyTo()->preview, QString());
  QVERIFY(!all[3].replyTo()->recalled);
  QCOMPARE(all[3].replyTo()->preview, QStringLiteral("hai"));
  // The store's own item was scrubbed too (so the conversation is rewritten once).
  QVERIFY(storedItem(a, key, all[2].id())->replyTo()->recalled);

  QCOMPARE(texts(a->messages(key, 2)), (QStringList{"ba", "bốn"}));
  QCOMPARE(texts(a->messages(key, 0)), QStringList());
  QCOMPARE(texts(a->messages(key, 10)), (QStringList{"một", "hai", "ba", "bốn"}));
  // A recall marked after those reads is seen by the next one, however few items it asks for.
  append(a.node(), marker(key, 5000, models::kRecallMarker, second.id()));
  const QList<ChatItem> newest = a->messages(key, 1);
  QCOMPARE(texts(newest), QStringList{"bốn"});
  QVERIFY(newest[0].replyTo()->recalled);
  QCOMPARE(newest[0].replyTo()->preview, QString());

  // Reading a conversation that does not exist creates nothing.
  QVERIFY(a->messages(peerId(9)).isEmpty());
  QVERIFY(a->media(peerId(9), MediaKind::image).isEmpty());
  QVERIFY(!a->store().hasConversation(peerId(9)));
}

// A reply read once (so the store knows the conversation's quotes), then the conversation
// changed through the store's typed methods: the next read of the newest items shows the
// quote as the change left it, and so does the store's own item.
void TestConversationQueries::messagesSeeEveryChangeToQuotes_data() {
  QTest::addColumn<QString>("change");
  QTest::addColumn<bool>("scrubbed");
  QTest::newRow("recall marker put in") << "marker" << true;
  QTest::newRow("quoted item recalled in place") << "flag" << true;
  QTest::newRow("reply put in after the recall") << "late reply" << true;
  QTest::newRow("recall marker deleted before the read") << "marker deleted" << false;
  QTest::newRow("quoted item changed otherwise") << "status" << false;
  QTest::newRow("recalled while the conversation is rewritten whole") << "edit" << true;
}

void TestConversationQueries::messagesSeeEveryChangeToQuotes() {
  QFETCH(QString, change);
  QFETCH(bool, scrubbed);
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("Tôi"));
  const QString key = peerId(1);
  inside(a)._peer(key, QStringLiteral("Bình"));
  ChatStore& store = a.node().store();
  const ChatItem quoted = textAtMs(key, 1000, QStringLiteral("một"));
  store.insertItem(key, quoted);
  for (int i = 0; i < 20; ++i) store.insertItem(key, textAtMs(key, 1100 + i, QStringLiteral("giữa")));
  const ChatItem reply =
      textAtMs(key, 3000, QStringLiteral("đáp"), true,
               {.replyTo = ReplyRef{quoted.id(), key, QStringLiteral("một"), QStringLiteral("text")}});
  const ChatItem recall = marker(key, 2000, models::kRecallMarker, quoted.id());
  if (change == "late reply") {
    store.insertItem(key, recall);
  } else {
    store.insertItem(key, reply);
  }
  QVERIFY(!a->messages(key, 2).constLast().replyTo() || !a->messages(key, 2).constLast().replyTo()->recalled);

  if (change == "marker" || change == "marker deleted") {
    store.insertItem(key, recall);
    QVERIFY(a->messages(key, 2).constLast().replyTo()->recalled);  // read in between
  }
  if (change == "marker deleted") {
    // A read scrubbed it already; a fresh reply to the same item after the marker is gone stays.
    store.removeItems(key, [&](const ChatItem& item) { return item.id() == recall.id(); });
    store.removeItems(key, [&](const ChatItem& item) { return item.id() == reply.id(); });
    store.insertItem(key, reply);
  } else if (change == "flag") {
    QVERIFY(store.changeItem(key, quoted.id(), [](ChatItem& item) {
      item.setRecalled(true);
      return true;
    }));
  } else if (change == "late reply") {
    store.insertItem(key, reply);
  } else if (change == "status") {
    QVERIFY(store.changeItem(key, quoted.id(), [](ChatItem& item) {
      item.setStatus(MessageStatus::seen);
      return true;
    }));
  } else if (change == "edit") {
    store.editItems(key, [&](ChatStore::ChatList& list) {
      list.append(recall);
      return true;
    });
  }

  const QList<ChatItem> newest = a->messages(key, 1);
  QCOMPARE(newest.size(), 1);
  QCOMPARE(newest[0].id(), reply.id());
  QCOMPARE(newest[0].replyTo()->recalled, scrubbed);
  QCOMPARE(newest[0].replyTo()->preview, scrubbed ? QString() : QStringLiteral("một"));
  QCOMPARE(storedItem(a, key, reply.id())->replyTo()->recalled, scrubbed);
  QVERIFY(a->store().staleQuotes(key).isEmpty());
}

void TestConversationQueries::mediaOfOneConversation() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("Tôi"));
  const QString key = peerId(1);
  ChatItem::Fields picture{
      .file = FileInfo{QStringLiteral("anh.jpg"), 10, std::nullopt, std::nullopt, FileState::done, 10}};
  append(a.node(), textAtMs(key, 1000, QString(), false, picture));
  append(a.node(), textAtMs(key, 2000, QStringLiteral("xem https://example.com/a nhé")));
  append(a.node(), textAtMs(peerId(2), 3000, QString(), false, picture));
  QCOMPARE(a->media(key, MediaKind::image).size(), 1);
  const QList<MediaEntry> links = a->media(key, MediaKind::link);
  QCOMPARE(links.size(), 1);
  QCOMPARE(*links[0].link, QStringLiteral("https://example.com/a"));
}

// ---------------------------------------------------------------------------------------
// Search

void TestConversationQueries::search_data() {
  QTest::addColumn<QString>("query");
  QTest::addColumn<QStringList>("expected");  // hit texts, newest first ("" for the file)
  QTest::newRow("one character") << "đ" << QStringList();
  QTest::newRow("one character and blanks") << "  d  " << QStringList();
  QTest::newRow("white space only") << " \t " << QStringList();
  QTest::newRow("without accents finds accents") << "dong" << QStringList{"Mùa ĐÔNG ở Hà Nội", "Anh Đông ơi"};
  QTest::newRow("with accents and blanks around") << "  Đông " << QStringList{"Mùa ĐÔNG ở Hà Nội", "Anh Đông ơi"};
  QTest::newRow("two characters") << "nh" << QStringList{"Anh Đông ơi", "hà nội nhé"};
  QTest::newRow("a file by its name") << "bao-cao" << QStringList{""};
  QTest::newRow("across text and file name") << "tệp báo" << QStringList{"tệp"};
  QTest::newRow("every conversation") << "ha noi" << QStringList{"Mùa ĐÔNG ở Hà Nội", "hà nội nhé"};
  QTest::newRow("no match") << "xyz" << QStringList();
}

void TestConversationQueries::search() {
  QFETCH(QString, query);
  QFETCH(QStringList, expected);
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("Tôi"));
  const QString b = peerId(1);
  const Group g = groupOf(5, {a.id(), b}, QStringLiteral("Nhóm"));
  a->store().putGroup(g);
  append(a.node(), textAtMs(b, 1000, QStringLiteral("Anh Đông ơi")));
  append(a.node(), textAtMs(b, 2000, QStringLiteral("dong đã thu hồi"), false, {.recalled = true}));
  append(a.node(), textAtMs(b, 3000, QStringLiteral("dong hệ thống"), false, {.system = true}));
  ChatItem::Fields file{
      .file = FileInfo{QStringLiteral("Báo-cáo.pdf"), 10, std::nullopt, std::nullopt, FileState::done, 10}};
  append(a.node(), textAtMs(b, 4000, QString(), false, file));
  ChatItem::Fields fileWithText{
      .file = FileInfo{QStringLiteral("Báo.txt"), 5, std::nullopt, std::nullopt, FileState::done, 5}};
  append(a.node(), textAtMs(b, 4500, QStringLiteral("tệp"), true, fileWithText));
  append(a.node(), textAtMs(g.conversationId(), 5000, QStringLiteral("Mùa ĐÔNG ở Hà Nội"), false, {.author = b}));
  append(a.node(), textAtMs(a.id(), 800, QStringLiteral("hà nội nhé"), true));
  const QList<SearchHit> hits = a->search(query);
  QCOMPARE(texts(hits), expected);
  for (const SearchHit& hit : hits) QCOMPARE(hit.conversation, hit.item.peer());
}

void TestConversationQueries::searchKeepsTheSixtyNewest() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("Tôi"));
  // 61 hits spread over two conversations, interleaved in time, and one more that does not
  // match: the oldest hit is the one cut.
  for (int i = 0; i < 61; ++i)
    append(a.node(), textAtMs(peerId(1 + i % 2), 10'000 + i * 10, QStringLiteral("họp %1").arg(i)));
  append(a.node(), textAtMs(peerId(1), 1, QStringLiteral("khác")));
  const QList<SearchHit> hits = a->search(QStringLiteral("hop"));
  QCOMPARE(hits.size(), ChatNode::maxSearchHits);
  QCOMPARE(hits.first().item.text(), QStringLiteral("họp 60"));
  QCOMPARE(hits.last().item.text(), QStringLiteral("họp 1"));
  for (qsizetype i = 1; i < hits.size(); ++i) QVERIFY(hits[i - 1].item.ts() > hits[i].item.ts());
  // Sixty exactly are all returned.
  a->store().editItems(peerId(2), [](ChatStore::ChatList& list) {
    list.removeFirst();
    return true;
  });
  QCOMPARE(a->search(QStringLiteral("hop")).size(), 60);
  QCOMPARE(a->search(QStringLiteral("hop")).last().item.text(), QStringLiteral("họp 0"));
}

// Enough items for the search to run on several threads: its answer is the plain walk's,
// ties of time included (conversations in the store's order, each newest first).
void TestConversationQueries::searchOverManyItemsMatchesAPlainWalk() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("Tôi"));
  const int perConversation = int(ChatNode::searchItemsPerWorker);
  for (int c = 0; c < 3; ++c) {
    a->store().editItems(peerId(1 + c), [&](ChatStore::ChatList& list) {
      list.reserve(perConversation);
      for (int i = 0; i < perConversation; ++i) {
        // Every conversation has the same times, so hits tie across conversations.
        const QString text = i % 997 == 0 ? QStringLiteral("Hẹn %1-%2").arg(c).arg(i) : QStringLiteral("tin %1").arg(i);
        list.append(ChatItem(uuid(nextId++), false, peerId(1 + c), models::timeFromMs(1'000'000 + i / 3),
                             {.text = text, .status = MessageStatus::delivered}));
      }
      return true;
    });
  }
  for (const QString& query : {QStringLiteral("hen"), QStringLiteral("tin"), QStringLiteral("hen 2-")}) {
    struct Walked {
      qint64 ms;
      qsizetype order;
      QString id;
    };
    std::vector<Walked> walk;
    for (const auto& [key, list] : a->store().conversations())
      for (qsizetype i = list.size() - 1; i >= 0; --i)
        if (search::foldVietnamese(list[i].text().value_or(QString()) + QStringLiteral(" "))
                .contains(search::foldVietnamese(query)))
          walk.push_back({list[i].tsMs(), qsizetype(walk.size()), list[i].id()});
    std::stable_sort(walk.begin(), walk.end(), [](const Walked& x, const Walked& y) { return x.ms > y.ms; });
    QStringList expected;
    for (size_t i = 0; i < std::min<size_t>(walk.size(), 60); ++i) expected << walk[i].id;
    QStringList got;
    for (const SearchHit& hit : a->search(query)) got << hit.item.id();
    QCOMPARE(got, expected);
  }
}

void TestConversationQueries::foldingInPiecesEqualsFoldingTheWhole_data() {
  QTest::addColumn<QString>("text");
  QTest::newRow("ascii") << "Hello World 123";
  QTest::newRow("vietnamese") << "ĐÔNG Đường Mùa Hè Ở ĐÂY ỳỷỹỵ";
  QTest::newRow("dotted capital I") << "İstanbul";
  QTest::newRow("greek sigma") << "ΟΔΟΣ Σ";
  QTest::newRow("emoji and CJK") << "😀 漢字 Ａｂ";
  QTest::newRow("combining marks") << "D\u0110o\u0302\u0300ng";
  QTest::newRow("lone surrogates") << QString(QChar(0xD83D)) + QStringLiteral("a") + QChar(0xDE00);
}

// The search folds every text whole; the texts of the file name and the message are folded
// as one string. This holds the folding to being the same piece by piece.
void TestConversationQueries::foldingInPiecesEqualsFoldingTheWhole() {
  QFETCH(QString, text);
  for (qsizetype cut = 0; cut <= text.size(); ++cut) {
    const QString whole = search::foldVietnamese(text);
    const QString pieces = search::foldVietnamese(text.left(cut)) + search::foldVietnamese(text.mid(cut));
    if (cut > 0 && cut < text.size() && text[cut - 1].isHighSurrogate() && text[cut].isLowSurrogate()) continue;
    QCOMPARE(pieces, whole);
  }
  QCOMPARE(search::foldVietnamese(text), search::foldVietnamese(text.toLower()));
}

// ---------------------------------------------------------------------------------------
// Unread marks

void TestConversationQueries::markReadAndUnreadEvents() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("Tôi"));
  const QString b = peerId(1);
  inside(a)._peer(b, QStringLiteral("Bình"));
  const Group g = groupOf(3, {a.id(), b}, QStringLiteral("Nhóm"));
  a->store().putGroup(g);
  const QString gk = g.conversationId();
  NodeHarness::settle();

  const auto changesAfter = [&](const std::function<void()>& action) {
    NodeHarness::settle();
    a.spy.clear();
    action();
    NodeHarness::settle();
    return a.spy.changes;
  };

  // Counted items: three in the group (one mentions the user), two from Bình.
  for (int i = 0; i < 3; ++i) {
    ChatItem item = textAtMs(gk, 1000 + i, QStringLiteral("x"), false,
                             {.author = b, .mentions = i == 0 ? QStringList{a.id()} : QStringList{}});
    a->extras().counters().countUnread(item);
  }
  a->extras().counters().countUnread(textAtMs(b, 2000, QStringLiteral("y")));
  a->extras().counters().countUnread(textAtMs(b, 2001, QStringLiteral("y")));
  QCOMPARE(a->unread(gk), 3);
  QCOMPARE(a->extras().mentionCount(gk), 1);
  QCOMPARE(a->totalUnread(), 5);

  // markUnread leaves a count above 0 alone.
  QCOMPARE(changesAfter([&] { a->markUnread(gk); }), 0);
  QCOMPARE(a->unread(gk), 3);

  // markRead clears both counts with one change.
  QCOMPARE(changesAfter([&] { a->markRead(gk); }), 1);
  QCOMPARE(a->unread(gk), 0);
  QCOMPARE(a->extras().mentionCount(gk), 0);
  QCOMPARE(a->totalUnread(), 2);
  // Again: nothing to clear, no change.
  QCOMPARE(changesAfter([&] { a->markRead(gk); }), 0);

  // markUnread on a read conversation sets 1, once.
  QCOMPARE(changesAfter([&] { a->markUnread(gk); }), 1);
  QCOMPARE(a->unread(gk), 1);
  QCOMPARE(changesAfter([&] { a->markUnread(gk); }), 0);
  QCOMPARE(a->totalUnread(), 3);

  // A mention count alone is enough for a change.
  a->extras().counters().countUnread(
      textAtMs(gk, 3000, QStringLiteral("z"), false, {.author = b, .mentions = {"all"}}));
  QCOMPARE(changesAfter([&] { a->markRead(gk); }), 1);
  QCOMPARE(changesAfter([&] { a->markRead(b); }), 1);
  QCOMPARE(a->totalUnread(), 0);
  QCOMPARE(changesAfter([&] { a->markRead(b); }), 0);
  QCOMPARE(changesAfter([&] { a->markRead(a.id()); }), 0);
}

void TestConversationQueries::markReadReportsTheNewestIncomingItem() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("Tôi"));
  ScriptedPeer peer(QStringLiteral("Bình"), &h.clock());
  QVERIFY(peer.connectTo(a.port()));
  QVERIFY(NodeHarness::waitUntil([&] { return a->peer(peer.id()) && a->peer(peer.id())->connected(); }));
  const QString b = peer.id();

  // Nothing incoming yet: nothing to report.
  append(a.node(), textAtMs(b, 1000, QStringLiteral("của tôi"), true));
  a->markRead(b);
  NodeHarness::settle();
  QVERIFY(peer.receivedOfType(QStringLiteral("seen")).isEmpty());

  // The newest incoming item that is not a system item is reported, recalled or not,
  // even though no count was above 0 (and no change fires).
  const ChatItem older = textAtMs(b, 2000, QStringLiteral("một"));
  const ChatItem newest = textAtMs(b, 3000, QStringLiteral("hai"), false, {.recalled = true});
  append(a.node(), older);
  append(a.node(), newest);
  append(a.node(), textAtMs(b, 3500, QStringLiteral("của tôi nữa"), true));
  append(a.node(), ChatItem(uuid(nextId++), false, b, models::timeFromMs(3600),
                            {.text = QStringLiteral("pin:x"), .status = MessageStatus::delivered, .system = true}));
  NodeHarness::settle();
  a.spy.clear();
  a->markRead(b);
  QVERIFY(peer.waitForType(QStringLiteral("seen")));
  const Json seen = peer.receivedOfType(QStringLiteral("seen")).first();
  QCOMPARE(QString::fromStdString(seen["id"].get<std::string>()), newest.id());
  QCOMPARE(seen["ts"].get<qint64>(), qint64(3000));
  NodeHarness::settle();
  QCOMPARE(a.spy.changes, 0);

  // The same item is not reported twice; a newer one is.
  a->markRead(b);
  NodeHarness::settle();
  QCOMPARE(peer.receivedOfType(QStringLiteral("seen")).size(), 1);
  const ChatItem newer = textAtMs(b, 4000, QStringLiteral("ba"));
  append(a.node(), newer);
  a->markRead(b);
  QVERIFY(peer.waitForType(QStringLiteral("seen"), 2));
  QCOMPARE(QString::fromStdString(peer.receivedOfType(QStringLiteral("seen")).last()["id"].get<std::string>()),
           newer.id());

  // A group conversation reports nothing.
  const Group g = groupOf(4, {a.id(), b}, QStringLiteral("Nhóm"));
  a->store().putGroup(g);
  append(a.node(), textAtMs(g.conversationId(), 5000, QStringLiteral("nhóm"), false, {.author = b}));
  a->markRead(g.conversationId());
  // With receipts off, nothing goes out either.
  a->settings().sendReadReceipts = false;
  append(a.node(), textAtMs(b, 6000, QStringLiteral("bốn")));
  a->markRead(b);
  // A round trip proves that nothing else was queued before it.
  a->settings().sendReadReceipts = true;
  const ChatItem last = textAtMs(b, 7000, QStringLiteral("năm"));
  append(a.node(), last);
  a->markRead(b);
  QVERIFY(peer.waitForType(QStringLiteral("seen"), 3));
  NodeHarness::settle();
  const QList<Json> all = peer.receivedOfType(QStringLiteral("seen"));
  QCOMPARE(all.size(), 3);
  QCOMPARE(QString::fromStdString(all.last()["id"].get<std::string>()), last.id());
}

// ---------------------------------------------------------------------------------------
// Export

void TestConversationQueries::exportTitles_data() {
  QTest::addColumn<QString>("which");  // "group", "notes", "peer", "gone peer", "gone group"
  QTest::addColumn<QString>("title");  // "%fp" stands for the fingerprint of the key
  QTest::newRow("group of 4") << "group"
                              << "Nhóm Dự án (4 thành viên)";
  QTest::newRow("notes to self") << "notes"
                                 << "Cloud của tôi";
  QTest::newRow("peer in the table") << "peer"
                                     << "Trò chuyện với Bình";
  QTest::newRow("peer no longer in the table") << "gone peer"
                                               << "Trò chuyện với %fp";
  QTest::newRow("group no longer stored") << "gone group"
                                          << "Trò chuyện với %fp";
}

void TestConversationQueries::exportTitles() {
  QFETCH(QString, which);
  QFETCH(QString, title);
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("Tôi"));
  QString key;
  if (which == QLatin1String("group")) {
    const Group g = groupOf(8, {a.id(), peerId(1), peerId(2), peerId(3)}, QStringLiteral("Dự án"));
    a->store().putGroup(g);
    key = g.conversationId();
  } else if (which == QLatin1String("notes")) {
    key = a.id();
  } else if (which == QLatin1String("peer")) {
    key = peerId(1);
    inside(a)._peer(key, QStringLiteral("Bình"));
  } else if (which == QLatin1String("gone peer")) {
    key = peerId(1);
  } else {
    key = models::groupConversationId(uuid(8));
  }
  title.replace(QStringLiteral("%fp"), identity::fingerprint(key));
  append(a.node(), textAtMs(key, 1'700'000'000'000, QStringLiteral("chào"), true));
  const QString file = QDir(a.profileDir).filePath(QStringLiteral("xuat/moi/lich-su.txt"));
  const QString written = NodeHarness::run(a->exportConversation(key, file));
  QCOMPARE(written, file);
  const QString text = QString::fromUtf8(storefixture::readFile(file));
  QCOMPARE(text.section(QLatin1Char('\n'), 0, 0), title);
  QCOMPARE(NodeHarness::logCount(QStringLiteral("Đã xuất lịch sử ra ") + file), 1);
}

void TestConversationQueries::exportNamesSendersAndFailsToTheCaller() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("Tôi"));
  const QString b = peerId(1);
  inside(a)._peer(b, QStringLiteral("Bình"));
  const Group g = groupOf(9, {a.id(), b, peerId(2)}, QStringLiteral("Nhóm"));
  a->store().putGroup(g);
  const QString gk = g.conversationId();
  append(a.node(), textAtMs(gk, 1'700'000'000'000, QStringLiteral("của tôi"), true));
  append(a.node(), textAtMs(gk, 1'700'000'001'000, QStringLiteral("của Bình"), false, {.author = b}));
  append(a.node(), textAtMs(gk, 1'700'000'002'000, QStringLiteral("của người lạ"), false, {.author = peerId(2)}));
  append(a.node(), marker(gk, 1'700'000'003'000, models::kPinMarker, uuid(1)));
  const QString file = QDir(a.profileDir).filePath(QStringLiteral("nhom.txt"));
  // An older file at the path is replaced whole.
  storefixture::writeFile(file, QByteArray(10'000, 'x'));
  NodeHarness::run(a->exportConversation(gk, file));
  const QString text = QString::fromUtf8(storefixture::readFile(file));
  QVERIFY(!text.contains(QLatin1Char('x')));
  QVERIFY(text.contains(QStringLiteral("  Tôi: của tôi\n")));
  QVERIFY(text.contains(QStringLiteral("  Bình: của Bình\n")));
  QVERIFY(text.contains(QStringLiteral("  ") + identity::fingerprint(peerId(2)) + QStringLiteral(": của người lạ\n")));
  QVERIFY(text.contains(QStringLiteral("Số tin: 3\n")));
  QVERIFY(!text.contains(QStringLiteral("pin:")));
  // No temporary file is left beside it.
  QCOMPARE(QDir(a.profileDir).entryList({QStringLiteral("nhom.txt*")}, QDir::Files), QStringList{"nhom.txt"});

  // A parent that is a file: the error reaches the caller and nothing is logged.
  const QString blocked = QDir(a.profileDir).filePath(QStringLiteral("nhom.txt/con.txt"));
  bool raised = false;
  try {
    NodeHarness::run(a->exportConversation(gk, blocked));
  } catch (const std::exception&) {
    raised = true;
  }
  QVERIFY(raised);
  QCOMPARE(NodeHarness::logCount(QStringLiteral("Đã xuất lịch sử ra ") + blocked), 0);
}

// ---------------------------------------------------------------------------------------
// Hints

void TestConversationQueries::networkHints() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("Tôi"));
  QVERIFY(!a->heardOwnAnnouncements());   // no discovery
  QCOMPARE(a->bridgeWhere(), QString());  // no relay client
  QVERIFY(!a->storageError());
  QVERIFY(!a->newerVersionAround());
  QVERIFY(a->versionsAround().isEmpty());

  const qint64 now = h.clock().monotonicMs();
  const auto add = [&](int n, const QString& version, bool online) {
    PeerPtr p = inside(a)._peer(peerId(n), QStringLiteral("P%1").arg(n));
    p->version = version;
    if (online) p->lastHeard = now;
  };
  add(1, QStringLiteral("0.30.1"), true);
  add(2, QStringLiteral("0.31.0"), true);
  add(3, QStringLiteral("0.30.10"), true);
  add(4, QStringLiteral("0.31.0"), true);
  add(5, QStringLiteral("9.0.0"), false);  // offline: not counted
  add(6, QString(), true);                 // no version: not counted
  add(7, QStringLiteral("0.30.1"), true);
  add(8, QStringLiteral("0.31.0"), true);
  add(9, QString::fromLatin1(version::number), true);
  QCOMPARE(a->newerVersionAround(), QStringLiteral("0.31.0"));
  const OrderedMap<QString, int> counts = a->versionsAround();
  // Equal counts come in no particular order.
  QCOMPARE(counts.size(), 4);
  QCOMPARE(counts.keys().mid(0, 2), (QList<QString>{"0.31.0", "0.30.1"}));
  QCOMPARE(counts.value(QString::fromLatin1(version::number)), 1);
  QCOMPARE(counts.value(QStringLiteral("0.31.0")), 3);
  QCOMPARE(counts.value(QStringLiteral("0.30.1")), 2);
  QCOMPARE(counts.value(QStringLiteral("0.30.10")), 1);

  // Only older versions around: none is newer.
  for (int n : {2, 3, 4, 8}) a->peer(peerId(n))->version = QStringLiteral("0.29.9");
  QVERIFY(!a->newerVersionAround());
  // Presence runs out after 20 s without an announcement.
  a->peer(peerId(2))->version = QStringLiteral("1.2.3");
  QCOMPARE(a->newerVersionAround(), QStringLiteral("1.2.3"));
  h.clock().advance(PeerState::presenceMs);
  QVERIFY(!a->newerVersionAround());
  QVERIFY(a->versionsAround().isEmpty());
}

void TestConversationQueries::heardOwnAnnouncements_data() {
  QTest::addColumn<QList<int>>("blocked");  // ports the simulated LAN drops
  QTest::addColumn<bool>("heard");
  QTest::newRow("both heard") << QList<int>{} << true;
  QTest::newRow("multicast DNS alone") << QList<int>{discovery::udpPort} << true;
  QTest::newRow("UDP alone") << QList<int>{5353} << true;
  QTest::newRow("neither") << QList<int>{discovery::udpPort, 5353} << false;
}

// Discovery runs on a simulated LAN only.
void TestConversationQueries::heardOwnAnnouncements() {
  QFETCH(QList<int>, blocked);
  QFETCH(bool, heard);
  NodeHarness h({.discovery = DiscoveryMode::fake});
  for (int port : blocked) h.lan()->blockedPorts.insert(quint16(port));
  TestNode& a = h.addStarted(QStringLiteral("Tôi"));
  QVERIFY(a->discovery());
  if (heard) {
    QVERIFY(NodeHarness::waitUntil([&] { return a->heardOwnAnnouncements(); }));
  } else {
    // Two announcement rounds go by without the own announcement coming back.
    for (int i = 0; i < 2; ++i) {
      h.clock().advance(discovery::tickMs);
      h.lan()->deliverAll();
      NodeHarness::settle();
    }
    QVERIFY(!a->heardOwnAnnouncements());
  }
}

QTEST_GUILESS_MAIN(TestConversationQueries)
#include "test_conversation_queries.moc"

}  // namespace test_conversation_queries
