// The relay mailbox: an offline text handed to peers and to the relay server, held for
// others within the limits and across restarts, delivered, acknowledged and pruned, and
// mail opened once per id with the reach rules; nodes on 127.0.0.1 and the test relay.
#include <QFile>
#include <QUuid>
#include <QtTest>
#include <limits>

#include "encoding.h"
#include "node/chat_node.h"
#include "node/chat_node_extras.h"
#include "node/chat_node_relay.h"
#include "node/node_inside.h"
#include "node_harness.h"
#include "peer_links.h"
#include "relay/sealed.h"
#include "scripted_peer.h"
#include "store_fixture.h"
#include "stored_item.h"
#include "test_ids.h"

namespace test_relay_mailbox {

using namespace nodetest;

namespace {

// Both constants are in milliseconds, the unit of the clock's nowMs(). A day is 86'400'000 ms, so
// the seven-day limit used below is 604'800'000 ms.
constexpr qint64 minute = 60'000;
constexpr qint64 day = 24 * 60 * minute;

// Pads the number with zeros to 40 hex digits: fakeId(7) is 39 zeros and a 7, fakeId(200) ends in
// "c8". No identity belongs to such an id, which is enough where mail is only held and not opened.
QString fakeId(int n) { return QStringLiteral("%1").arg(n, 40, 16, QLatin1Char('0')); }

// The dialling side is linked and the node's entry for it is connected.

Json inner(const QString& id, const QString& text, qint64 ts) {
  // The content that goes inside the seal. It repeats the id of the envelope, because the
  // recipient drops mail in which the two differ (the row "other inner id").
  Json m = Json::object();
  m["id"] = json::toStd(id);
  m["ts"] = ts;
  m["text"] = json::toStd(text);
  return m;
}

// A sealed object from `sender` to `to`, sealed at `clock`'s time.
Json seal(const Identity& sender, const QString& id, const Json& content, const QString& to, const QByteArray& mbox,
          timing::Clock& clock) {
  // The clock decides the time of the envelope, so a test can pass one that runs ahead of the
  // node's. run() gives back the finished object, ready to be sent in the next statement.
  return NodeHarness::run(SealedMessage::seal(sender, id, content, to, mbox, &clock));
}

// The same envelope can travel as "relay-put" or "relay-deliver"; only "t" tells them apart.
Json wrap(const char* kind, const Json& env) {
  Json m = Json::object();
  m["t"] = kind;
  m["env"] = env;
  return m;
}

// An id that is missing or no string becomes an empty string instead of being skipped, so a
// malformed entry still shows up in a comparison of lists.
QStringList idsOf(const QList<Json>& messages) {
  QStringList out;
  for (const Json& m : messages) out.append(json::getString(m, "id").value_or(QString()));
  return out;
}

// What the node holds for the recipient, read whole from its store; none without a queue.
std::optional<QList<Json>> queueOf(TestNode& node, const QString& recipient) {
  // The index is asked first so that "no queue" stays apart from a queue with content: a test that
  // writes !queueOf(...) claims that the recipient's entry itself is gone.
  if (!node->store().relayHeld(recipient)) return std::nullopt;
  return NodeHarness::run(node->store().readRelay(recipient));
}
// How many objects the node holds for the recipient (its index), 0 without a queue.
qsizetype heldFor(TestNode& node, const QString& recipient) {
  // Looks at the index only and reads no mail, which suits the conditions polled by waitUntil.
  const QList<HeldMail>* held = node->store().relayHeld(recipient);
  return held ? held->size() : 0;
}

// A conversation the node does not know gives a null list and counts as 0, so "nothing was stored"
// can be checked without the conversation existing.
qsizetype itemCount(TestNode& node, const QString& conversation) {
  const ChatStore::ChatList* list = node->store().items(conversation);
  return list ? list->size() : 0;
}

// The mailbox key of an identity as the peer table keeps it.
QString mboxOf(const Identity& identity) { return encoding::base64Encode(identity.mailboxPublicKey()); }

}  // namespace

// Qt Test runs the private slots, and a slot with a "_data" twin runs once per row of that twin.
// Each test builds its own NodeHarness, so no nodes, clock or mail pass from one test or row to
// the next.
class TestRelayMailbox : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // ---- sender ----
  void offlineTextRoad();
  void handsOverOnlyWithAKeyAndYoungerThanSevenDays_data();
  void handsOverOnlyWithAKeyAndYoungerThanSevenDays();
  void atMostThreeRelayPeers();

  // ---- holder ----
  void the201stObjectEvictsTheOldest();
  void the201stRecipientIsRefused();
  void oneSenderIsBounded();
  void timeAheadLimit_data();
  void timeAheadLimit();
  void repeatIsHeldOnceAndAnsweredTwice();
  void badInputIsDropped_data();
  void badInputIsDropped();
  void pruneAtSevenDays();
  void pruneSurvivesAnyTs();

  // ---- recipient ----
  void twoCopiesGiveOneItemAndTwoAcks();
  void mailFromTheServer_data();
  void mailFromTheServer();
  void mailFromARelayPeer_data();
  void mailFromARelayPeer();
};

// Sender, two relay peers (one of them scripted, to count what it gets), the recipient and
// the relay server, from the offline send to the acknowledgements of every copy.
void TestRelayMailbox::offlineTextRoad() {
  // With the test server running, the text has three ways to wait for the recipient: the server,
  // the node p and the scripted peer q.
  NodeHarness h({.relay = RelayMode::loopback});
  TestNode& s = h.addStarted(QStringLiteral("Sơn"));
  TestNode& p = h.addStarted(QStringLiteral("Phúc"));
  TestNode& r = h.addStarted(QStringLiteral("Rạng"));
  QVERIFY(h.waitRelayOnline(s));
  QVERIFY(h.waitRelayOnline(p));
  QVERIFY(h.waitRelayOnline(r));
  const QString rid = r.id();

  // The sender learns the recipient's mailbox key from a verified hello; then it goes away.
  h.introduce(s, r);
  QVERIFY(h.connect(s, r));
  QVERIFY(h.waitLinked(s, r));
  // Without this key nothing can be sealed for the recipient, and the rest of the test would wait
  // in vain.
  QVERIFY(s->peer(rid)->contact().mbox.has_value());
  h.stop(r);
  // Both the direct link and the server's presence list must show the recipient as gone before the
  // send; otherwise the text could still go to it live.
  QVERIFY(h.waitUntil([&] { return !s->peer(rid)->connected() && !s->bridge()->isPeerOnline(rid); }));

  // The relay peers are linked before the text is sent, so the send itself finds them and needs no
  // later pass.
  h.introduce(s, p);
  QVERIFY(h.connect(s, p));
  QVERIFY(h.waitLinked(s, p));
  ScriptedPeer q(QStringLiteral("Quang"), &h.clock());
  QVERIFY(linkUp(s, q));
  // Cleared here so that the "mbox-put" count further down covers this one text only.
  h.relay()->clearReceived();

  // No pass is started by hand before the three waits below: sending to an absent peer must be
  // enough to hand the text over.
  const ChatItem sent = NodeHarness::run(s->sendText(rid, QStringLiteral("Hẹn 9 giờ nhé")));
  QVERIFY(q.waitForType(QStringLiteral("relay-put")));
  QVERIFY(h.waitUntil([&] { return heldFor(p, rid) == 1; }));
  QVERIFY(h.waitUntil([&] { return h.relay()->mailbox(rid).size() == 1; }));
  // The envelope carries id, recipient and sender outside the seal. The relay files the mail by
  // "to", and the id equal to the item's id lets copies and acknowledgements be matched.
  const Json put = q.receivedOfType(QStringLiteral("relay-put")).first();
  const Json& env = put.at("env");
  QCOMPARE(json::getString(env, "id").value_or(QString()), sent.id());
  QCOMPARE(json::getString(env, "to").value_or(QString()), rid);
  QCOMPARE(json::getString(env, "from").value_or(QString()), s.id());
  QVERIFY(NodeHarness::run(SealedMessage::isWellFormed(env)));

  // More passes in the same run, by hand and by the tick: nothing is handed over again.
  NodeHarness::run(s->relay().relayPendingTo(rid));
  // Moves the clock by one whole interval between relay passes, so the tick has reason to start
  // one. The settle that follows gives an unwanted second put time to arrive, as its absence
  // cannot be waited for.
  h.clock().advance(ChatNode::tickMs * ChatNode::relayPassTicks);
  NodeHarness::settle(50);
  NodeHarness::run(s->relay().relayPendingTo(rid));
  NodeHarness::settle(50);
  QCOMPARE(q.receivedOfType(QStringLiteral("relay-put")).size(), 1);
  QCOMPARE(h.relay()->receivedOfType(QStringLiteral("mbox-put")).size(), 1);
  QCOMPARE(queueOf(p, rid)->size(), 1);
  // Handing a text to relays is no delivery: the item stays pending until the recipient itself has
  // it.
  QCOMPARE(storedItem(s, rid, sent.id())->status(), MessageStatus::pending);
  // The record holds pairs of item id and relay, with serverRelay standing for the server. A pair
  // found here keeps later passes of the same run from sending again.
  QVERIFY(s->relay().relayedTo().contains({sent.id(), RelayMailbox::serverRelay}));
  QVERIFY(s->relay().relayedTo().contains({sent.id(), p.id()}));
  QVERIFY(s->relay().relayedTo().contains({sent.id(), q.id()}));

  // A new run hands it over again; the relay peer keeps it once.
  QVERIFY(h.restart(s));
  QVERIFY(h.waitRelayOnline(s));
  h.introduce(s, p);
  QVERIFY(h.connect(s, p));
  QVERIFY(h.waitLinked(s, p));
  NodeHarness::run(s->relay().relayPendingTo(rid));
  // The test server keeps both copies, one from each run, while the relay peer recognises the
  // repeated id and still holds one.
  QVERIFY(h.waitUntil([&] { return h.relay()->mailbox(rid).size() == 2; }));
  NodeHarness::settle(50);
  QCOMPARE(queueOf(p, rid)->size(), 1);
  QCOMPARE(storedItem(s, rid, sent.id())->status(), MessageStatus::pending);

  // The relay peer keeps what it holds across its own restart.
  NodeHarness::run(p->store().flush());
  // At this point the mail is on disk in the journal; the flush before it makes sure the restart
  // reads a written file and not a lost buffer.
  QVERIFY(QFile::exists(p->store().relayJournalPath(rid)));
  QVERIFY(h.restart(p));
  // Checked on its own first, since the next line dereferences the optional.
  QVERIFY(queueOf(p, rid));
  QCOMPARE(queueOf(p, rid)->size(), 1);

  // The recipient comes back: the server delivers both of its copies at login, the relay
  // peer its own when they connect. One item; every copy acknowledged to its deliverer.
  h.relay()->clearReceived();
  // The received list was cleared just before, so the acknowledgements counted below all belong to
  // this login.
  QVERIFY(h.restart(r));
  QVERIFY(h.waitRelayOnline(r));
  QVERIFY(h.waitUntil([&] { return h.relay()->mailbox(rid).isEmpty(); }));
  // Both server copies bear the same id, yet each needs its own acknowledgement: the second copy
  // is acknowledged although its item is already stored.
  QCOMPARE(h.relay()->receivedOfType(QStringLiteral("mbox-ack")).size(), 2);
  QVERIFY(storedItem(r, s.id(), sent.id()));
  // The item is already there from the server when the relay peer connects, so the peer's copy is
  // a pure duplicate. It must be acknowledged all the same, or the peer would go on holding it.
  h.introduce(r, p);
  QVERIFY(h.connect(r, p));
  QVERIFY(h.waitUntil([&] { return heldFor(p, rid) == 0; }));
  NodeHarness::settle(50);
  // Three copies arrived, two from the server and one from the peer, and the id folds them into
  // one item.
  QCOMPARE(itemCount(r, s.id()), 1);
  const ChatItem* got = storedItem(r, s.id(), sent.id());
  QCOMPARE(got->text().value_or(QString()), QStringLiteral("Hẹn 9 giờ nhé"));
  QVERIFY(!got->out());
  // The recipient's own item is delivered at once, and its time is the one the sender gave it, not
  // the time of arrival.
  QCOMPARE(got->status(), MessageStatus::delivered);
  QCOMPARE(got->tsMs(), sent.tsMs());
  // The duplicates must not notify or raise the unread count a second time.
  QCOMPARE(r.spy.incoming.size(), 1);
  QCOMPARE(r->unread(s.id()), 1);

  // The relay file goes with the next flush.
  NodeHarness::run(p->store().flush());
  QVERIFY(!QFile::exists(p->store().relayPath(rid)));
}

// The limit itself is already too old: an age of 604'799'999 ms is handed over, one of 604'800'000
// ms is not. The row without a key uses a new item, so the key alone makes the difference.
void TestRelayMailbox::handsOverOnlyWithAKeyAndYoungerThanSevenDays_data() {
  QTest::addColumn<bool>("withKey");
  QTest::addColumn<qint64>("age");
  QTest::addColumn<bool>("handed");
  QTest::newRow("no key") << false << qint64(0) << false;
  QTest::newRow("key, new") << true << qint64(0) << true;
  QTest::newRow("key, 7 d - 1 ms") << true << 7 * day - 1 << true;
  QTest::newRow("key, 7 d") << true << 7 * day << false;
}

void TestRelayMailbox::handsOverOnlyWithAKeyAndYoungerThanSevenDays() {
  QFETCH(bool, withKey);
  QFETCH(qint64, age);
  QFETCH(bool, handed);
  NodeHarness h;
  TestNode& s = h.addStarted(QStringLiteral("Sơn"));
  ScriptedPeer q(QStringLiteral("Quang"), &h.clock());
  QVERIFY(linkUp(s, q));
  // A real identity and not a fakeId, because the test opens the envelope with it at the end.
  const Identity recipient = NodeHarness::run(Identity::generate(QStringLiteral("Rạng")));
  // Puts the recipient into the peer table without any connection, so it counts as absent. Its
  // mailbox key is set only when the row asks for it.
  PeerPtr entry = inside(s)._peer(recipient.id(), QStringLiteral("Rạng"));
  if (withKey) entry->changeContact([&](Contact& contact) { contact.mbox = mboxOf(recipient); });
  const QString id = newId();
  // The item goes straight into the store with its time set back by the row's age, which sending a
  // text could not do.
  putItem(s, ChatItem(id, true, recipient.id(), models::timeFromMs(h.clock().nowMs() - age),
                      {.text = QStringLiteral("chờ"), .status = MessageStatus::pending}));
  // Neither a file, a marker nor an incoming item goes this way.
  putItem(s, ChatItem(newId(), true, recipient.id(), nodeNow(s),
                      {.text = QStringLiteral("recall:") + id, .status = MessageStatus::pending, .system = true}));
  // Pending and new like a text that may go, so only its direction can hold it back. The exact
  // count of puts below would reveal it or the marker.
  putItem(s, ChatItem(newId(), false, recipient.id(), nodeNow(s),
                      {.text = QStringLiteral("vào"), .status = MessageStatus::pending}));

  NodeHarness::run(s->relay().relayPendingTo(recipient.id()));
  NodeHarness::settle(50);
  const QList<Json> puts = q.receivedOfType(QStringLiteral("relay-put"));
  QCOMPARE(puts.size(), handed ? 1 : 0);
  // With nothing handed over there is no first put to open.
  if (!handed) return;
  // The recipient can open it and finds the item's content.
  const std::optional<SealedMessage> opened = NodeHarness::run(SealedMessage::open(recipient, puts.first().at("env")));
  QVERIFY(opened);
  QCOMPARE(opened->id, id);
  QCOMPARE(opened->from, s.id());
  QCOMPARE(json::getString(opened->inner, "text").value_or(QString()), QStringLiteral("chờ"));
  // The time inside the seal is the item's own, not the time of sealing: in the row "key, 7 d - 1
  // ms" the two lie 604'799'999 ms apart.
  QCOMPARE(json::getInt(opened->inner, "ts").value_or(-1), h.clock().nowMs() - age);
}

void TestRelayMailbox::atMostThreeRelayPeers() {
  NodeHarness h;
  TestNode& s = h.addStarted(QStringLiteral("Sơn"));
  // Held by pointer, so a linked peer stays at its address while the vector grows.
  std::vector<std::unique_ptr<ScriptedPeer>> relays;
  for (int i = 0; i < 4; ++i) {
    relays.push_back(std::make_unique<ScriptedPeer>(QStringLiteral("Relay %1").arg(i), &h.clock()));
    // The peers are linked one after another, and the checks below rely on the node choosing them
    // in that same order.
    QVERIFY(linkUp(s, *relays.back()));
  }
  const Identity recipient = NodeHarness::run(Identity::generate(QStringLiteral("Rạng")));
  // The recipient gets a table entry and a mailbox key but no link, so the item can only go to
  // relays.
  inside(s)._peer(recipient.id(), QStringLiteral("Rạng"))->changeContact([&](Contact& contact) {
    contact.mbox = mboxOf(recipient);
  });
  putItem(s, ChatItem(newId(), true, recipient.id(), nodeNow(s),
                      {.text = QStringLiteral("một"), .status = MessageStatus::pending}));
  NodeHarness::run(s->relay().relayPendingTo(recipient.id()));
  // The first three in table order; the fourth gets it once one of them has gone.
  QVERIFY(relays[0]->waitForType(QStringLiteral("relay-put")));
  QVERIFY(relays[1]->waitForType(QStringLiteral("relay-put")));
  QVERIFY(relays[2]->waitForType(QStringLiteral("relay-put")));
  NodeHarness::settle(50);
  // The fourth peer is linked and able to take mail; only the limit of three keeps it out.
  QCOMPARE(relays[3]->receivedOfType(QStringLiteral("relay-put")).size(), 0);
  relays[1]->close();
  // The node must have noticed the closed link before the next pass, or it could still count this
  // peer among its three.
  QVERIFY(h.waitUntil([&] { return !s->peer(relays[1]->id())->connected(); }));
  NodeHarness::run(s->relay().relayPendingTo(recipient.id()));
  QVERIFY(relays[3]->waitForType(QStringLiteral("relay-put")));
  NodeHarness::settle(50);
  // The freed place goes to the fourth peer alone. The two that already have the item are not sent
  // it again.
  QCOMPARE(relays[0]->receivedOfType(QStringLiteral("relay-put")).size(), 1);
  QCOMPARE(relays[2]->receivedOfType(QStringLiteral("relay-put")).size(), 1);
}

// ---------------------------------------------------------------------------------------
// Holder

void TestRelayMailbox::the201stObjectEvictsTheOldest() {
  NodeHarness h;
  TestNode& p = h.addStarted(QStringLiteral("Phúc"));
  ScriptedPeer x(QStringLiteral("Xuân"), &h.clock());
  QVERIFY(linkUp(p, x));
  const QString to = fakeId(7);
  QStringList ids;
  // One more than the 200 objects a recipient's queue may have. The loop does not wait for
  // answers, so the puts reach the node as a burst.
  for (int i = 0; i < 201; ++i) {
    ids.append(newId());
    x.send(wrap("relay-put", seal(x.identity(), ids.back(), inner(ids.back(), QString::number(i), i), to,
                                  x.identity().mailboxPublicKey(), h.clock())));
  }
  // All 201 puts are answered, including the last: a full queue makes room by dropping its oldest
  // object and does not refuse the new one.
  QVERIFY(x.waitForType(QStringLiteral("relay-ok"), 201, 20'000));
  QCOMPARE(idsOf(x.receivedOfType(QStringLiteral("relay-ok"))), ids);
  const std::optional<QList<Json>> queue = queueOf(p, to);
  QVERIFY(queue);
  QCOMPARE(queue->size(), 200);
  // mid(1) is the list without its first id, so this checks both which object went and that the
  // others kept their order.
  QCOMPARE(idsOf(*queue), ids.mid(1));

  // Each put one line of the recipient's journal, the eviction another; read back the same
  // after a restart.
  NodeHarness::run(p->store().flush());
  // 201 puts and one eviction make 202 lines. The evicted object's own line is still in the
  // journal, and reading it back must apply the eviction too.
  QCOMPARE(storefixture::journalLines(p->store().relayJournalPath(to)).size(), 202);
  QVERIFY(h.restart(p));
  const std::optional<QList<Json>> again = queueOf(p, to);
  QVERIFY(again);
  QCOMPARE(idsOf(*again), ids.mid(1));
  // Compares the whole object, not just its id: what comes back from disk must equal what was held
  // before.
  QVERIFY(again->front() == queue->front());
}

void TestRelayMailbox::the201stRecipientIsRefused() {
  NodeHarness h;
  TestNode& p = h.addStarted(QStringLiteral("Phúc"));
  ScriptedPeer x(QStringLiteral("Xuân"), &h.clock());
  QVERIFY(linkUp(p, x));
  const QByteArray key = x.identity().mailboxPublicKey();
  QStringList ids;
  // Counts from 1, so recipients 1 to 200 fill the index and 201 is the one too many.
  for (int i = 1; i <= 201; ++i) {
    ids.append(newId());
    x.send(
        wrap("relay-put", seal(x.identity(), ids.back(), inner(ids.back(), QString(), 0), fakeId(i), key, h.clock())));
  }
  // Known recipients still get theirs after the refusal.
  const QString probe = newId();
  x.send(wrap("relay-put", seal(x.identity(), probe, inner(probe, QString(), 0), fakeId(1), key, h.clock())));
  QVERIFY(x.waitForType(QStringLiteral("relay-ok"), 201, 20'000));
  // The first 200 ids belong to recipients 1 to 200. The id at index 200 was refused and has no
  // answer, so the probe's answer follows directly and the total is again 201.
  QStringList expected = ids.mid(0, 200);
  expected.append(probe);
  QCOMPARE(idsOf(x.receivedOfType(QStringLiteral("relay-ok"))), expected);
  QCOMPARE(p->store().relayIndex().size(), 200);
  QVERIFY(!queueOf(p, fakeId(201)));
  // Its first object and the probe. The limit counts recipients, so a full index does not stop
  // mail for one that is already in it.
  QCOMPARE(queueOf(p, fakeId(1))->size(), 2);

  // A place freed by an acknowledgement is taken by the next recipient.
  QVERIFY(p->store().removeRelay(fakeId(200)));
  // Sends the refused id again, now that 199 recipients remain. The refusal must have left nothing
  // behind that would treat it as a repeat.
  x.send(
      wrap("relay-put", seal(x.identity(), ids.back(), inner(ids.back(), QString(), 0), fakeId(201), key, h.clock())));
  QVERIFY(x.waitForType(QStringLiteral("relay-ok"), 202));
  QVERIFY(queueOf(p, fakeId(201)));
}

// One sender fills its share of the held mail, over several recipients, with objects near
// the largest size: the puts beyond the share are refused without "relay-ok", a repeat of a
// held one is still answered, another sender is still held, and a freed place is taken.
void TestRelayMailbox::oneSenderIsBounded() {
  NodeHarness h;
  TestNode& p = h.addStarted(QStringLiteral("Phúc"));
  ScriptedPeer x(QStringLiteral("Xuân"), &h.clock());
  ScriptedPeer y(QStringLiteral("Yến"), &h.clock());
  QVERIFY(linkUp(p, x));
  QVERIFY(linkUp(p, y));
  const QByteArray key = x.identity().mailboxPublicKey();
  const QString big(24'000, QLatin1Char('m'));
  // More than the sender's share can take, yet spread over three recipients it is at most 54
  // objects each. That is far below 200, so the limit per recipient cannot be the one that
  // refuses.
  const int puts = 160;
  QList<Json> envs;
  QStringList ids;
  for (int i = 0; i < puts; ++i) {
    ids.append(newId());
    // i % 3 deals the objects out in turn: 0, 1, 2 and 3 go to recipients 1, 2, 3 and 1. The
    // envelopes are kept because their sizes and two of them are needed later.
    envs.append(seal(x.identity(), ids.back(), inner(ids.back(), big, i), fakeId(1 + i % 3), key, h.clock()));
    x.send(wrap("relay-put", envs.back()));
  }
  // The objects that fit the sender's share, in order.
  qint64 bytes = 0;
  // Replays the node's rule with its own heldSize: add objects in order until the next would
  // exceed the share. A sum exactly equal to the share still fits.
  int fit = 0;
  while (fit < puts && bytes + RelayMailbox::heldSize(envs[fit]) <= RelayMailbox::maxBytesPerSender)
    bytes += RelayMailbox::heldSize(envs[fit++]);
  // Makes sure the test reaches the limit at all, and that envs[fit], the first refused object,
  // exists for the last step.
  QVERIFY(fit > 0 && fit < puts);

  Json ping = Json::object();
  ping["t"] = "ping";
  // A refused put gets no answer, so there is nothing to wait for. The pong comes after the puts
  // sent earlier on the same link and shows that they have been handled.
  x.send(ping);
  QVERIFY(x.waitForType(QStringLiteral("pong"), 1, 60'000));
  QCOMPARE(idsOf(x.receivedOfType(QStringLiteral("relay-ok"))), ids.mid(0, fit));
  qsizetype held = 0;
  // The share spans recipients, so the held objects are added up over all three queues.
  for (int r = 1; r <= 3; ++r) held += heldFor(p, fakeId(r));
  QCOMPARE(held, qsizetype(fit));
  // The node's running total for this sender must match the sum worked out above, byte for byte.
  QCOMPARE(p->relay().heldBytesFrom(x.id()), bytes);
  QVERIFY(bytes <= RelayMailbox::maxBytesPerSender);

  // A repeat of a held object is answered; another sender's object is held.
  x.send(wrap("relay-put", envs[0]));
  // The share is full at this moment, so a repeat must be recognised before the size is weighed;
  // otherwise it would be refused.
  QVERIFY(x.waitForType(QStringLiteral("relay-ok"), fit + 1));
  const QString other = newId();
  // Goes to a recipient that already has the first sender's mail, which shows that the share is
  // counted by sender and not by queue.
  y.send(wrap("relay-put", seal(y.identity(), other, inner(other, big, 1), fakeId(1), key, h.clock())));
  QVERIFY(y.waitForType(QStringLiteral("relay-ok")));

  // A place freed (the recipient acknowledged its mail) is taken by the sender's next one.
  QVERIFY(p->store().removeRelay(fakeId(2)));
  // Dropping recipient 2's queue takes about a third of the sender's bytes with it. The total for
  // the sender must sink too, or this object would be refused again.
  x.send(wrap("relay-put", envs[fit]));
  QVERIFY(x.waitForType(QStringLiteral("relay-ok"), fit + 2));
  QCOMPARE(idsOf(x.receivedOfType(QStringLiteral("relay-ok"))).back(), ids[fit]);
}

// The limit is inclusive: 3'600'000 ms ahead is held, 3'600'001 ms is refused. In the other
// direction an object exactly seven days old is still taken, in line with the prune, which drops
// it only one millisecond later.
void TestRelayMailbox::timeAheadLimit_data() {
  QTest::addColumn<qint64>("ahead");
  QTest::addColumn<bool>("held");
  QTest::newRow("59 min") << 59 * minute << true;
  QTest::newRow("60 min") << 60 * minute << true;
  QTest::newRow("60 min + 1 ms") << 60 * minute + 1 << false;
  QTest::newRow("61 min") << 61 * minute << false;
  QTest::newRow("7 d behind") << -7 * day << true;
}

void TestRelayMailbox::timeAheadLimit() {
  QFETCH(qint64, ahead);
  QFETCH(bool, held);
  NodeHarness h;
  TestNode& p = h.addStarted(QStringLiteral("Phúc"));
  ScriptedPeer x(QStringLiteral("Xuân"), &h.clock());
  QVERIFY(linkUp(p, x));
  // A clock of its own for sealing, so the object's time is shifted while the node's clock stays
  // as it is.
  timing::FakeClock sealer(h.clock().nowMs() + ahead);
  const QString id = newId();
  x.send(wrap("relay-put", seal(x.identity(), id, inner(id, QStringLiteral("a"), 1), fakeId(3),
                                x.identity().mailboxPublicKey(), sealer)));
  // The probe is sealed at the normal time and sent second. Its answer shows that the first object
  // has been dealt with, even when that one was refused silently.
  const QString probe = newId();
  x.send(wrap("relay-put", seal(x.identity(), probe, inner(probe, QStringLiteral("b"), 1), fakeId(4),
                                x.identity().mailboxPublicKey(), h.clock())));
  QVERIFY(x.waitForType(QStringLiteral("relay-ok"), held ? 2 : 1));
  NodeHarness::settle(20);
  const QStringList oks = idsOf(x.receivedOfType(QStringLiteral("relay-ok")));
  QCOMPARE(oks, held ? (QStringList{id, probe}) : (QStringList{probe}));
  // A refused object must not leave an empty queue for its recipient either.
  QCOMPARE(queueOf(p, fakeId(3)).has_value(), held);
}

void TestRelayMailbox::repeatIsHeldOnceAndAnsweredTwice() {
  NodeHarness h;
  TestNode& p = h.addStarted(QStringLiteral("Phúc"));
  ScriptedPeer x(QStringLiteral("Xuân"), &h.clock());
  QVERIFY(linkUp(p, x));
  const QString id = newId();
  // Kept in a variable because the same object is sent twice and compared with the held one at the
  // end.
  const Json env =
      seal(x.identity(), id, inner(id, QStringLiteral("a"), 1), fakeId(3), x.identity().mailboxPublicKey(), h.clock());
  x.send(wrap("relay-put", env));
  x.send(wrap("relay-put", env));
  // Sealed afresh (a new pass after a restart): the same id from the same sender.
  x.send(wrap("relay-put", seal(x.identity(), id, inner(id, QStringLiteral("a"), 1), fakeId(3),
                                x.identity().mailboxPublicKey(), h.clock())));
  // The repeats are answered as well, so a sender that missed the first "relay-ok" still learns
  // that its mail is held.
  QVERIFY(x.waitForType(QStringLiteral("relay-ok"), 3));
  QCOMPARE(idsOf(x.receivedOfType(QStringLiteral("relay-ok"))), (QStringList{id, id, id}));
  QCOMPARE(queueOf(p, fakeId(3))->size(), 1);
  // The first object stays: the one sealed afresh under the same id does not replace it.
  QVERIFY(queueOf(p, fakeId(3))->front() == env);
}

// A row carries only its name, because the message needs ids and keys that exist only once the
// nodes run. Each name must match a branch in the test exactly; otherwise the good put would go
// out unchanged.
void TestRelayMailbox::badInputIsDropped_data() {
  QTest::addColumn<QString>("kind");
  QTest::newRow("put without env") << "put without env";
  QTest::newRow("put with a text env") << "put with a text env";
  QTest::newRow("put with an array env") << "put with an array env";
  QTest::newRow("put with an empty env") << "put with an empty env";
  QTest::newRow("put with a bad signature") << "put with a bad signature";
  QTest::newRow("put with an extra member") << "put with an extra member";
  QTest::newRow("put with a numeric to") << "put with a numeric to";
  QTest::newRow("put with a huge ts") << "put with a huge ts";
  QTest::newRow("put with a fractional ts") << "put with a fractional ts";
  QTest::newRow("deliver for someone else") << "deliver for someone else";
  QTest::newRow("put for me, sealed to another key") << "put for me, sealed to another key";
  QTest::newRow("deliver for me, not an object inside") << "deliver for me, not an object inside";
  QTest::newRow("ack with a numeric id") << "ack with a numeric id";
  QTest::newRow("ack without a queue") << "ack without a queue";
  QTest::newRow("ok with nonsense") << "ok with nonsense";
}

void TestRelayMailbox::badInputIsDropped() {
  QFETCH(QString, kind);
  NodeHarness h;
  TestNode& p = h.addStarted(QStringLiteral("Phúc"));
  ScriptedPeer x(QStringLiteral("Xuân"), &h.clock());
  QVERIFY(linkUp(p, x));
  const QByteArray key = x.identity().mailboxPublicKey();
  const QString id = newId();
  // Starts from an object the node would hold for recipient 3. Most branches spoil a single thing
  // in it, so a drop can be put down to that one thing.
  Json env = seal(x.identity(), id, inner(id, QStringLiteral("a"), 1), fakeId(3), key, h.clock());
  Json m = wrap("relay-put", env);
  if (kind == "put without env") {
    m.erase("env");
  } else if (kind == "put with a text env") {
    // The valid envelope as a JSON string: the content is right, but the type of the member is
    // wrong.
    m["env"] = json::dumpStd(env);
  } else if (kind == "put with an array env") {
    m["env"] = Json::array({env});
  } else if (kind == "put with an empty env") {
    m["env"] = Json::object();
  } else if (kind == "put with a bad signature") {
    std::string sig = env.at("sig").get<std::string>();
    // Swaps one character for another that is certain to differ and keeps the length, so the
    // signature still looks like one and fails only when verified.
    sig[3] = sig[3] == 'A' ? 'B' : 'A';
    m["env"]["sig"] = sig;
  } else if (kind == "put with an extra member") {
    m["env"]["x"] = 1;
  } else if (kind == "put with a numeric to") {
    m["env"]["to"] = 12345;
  } else if (kind == "put with a huge ts") {
    // Sealed the regular way by a clock at the highest qint64, so only the time is out of bounds.
    // The check for times ahead has to cope with that value without overflowing.
    timing::FakeClock farAhead(std::numeric_limits<qint64>::max());
    m = wrap("relay-put", seal(x.identity(), id, inner(id, QStringLiteral("a"), 1), fakeId(3), key, farAhead));
  } else if (kind == "put with a fractional ts") {
    m["env"]["ts"] = 1.5;
  } else if (kind == "deliver for someone else") {
    // The envelope is valid but meant for recipient 3. A delivery is for the node's own user, so
    // it is not taken into a queue as a put would be.
    m = wrap("relay-deliver", env);
  } else if (kind == "put for me, sealed to another key") {
    // Addressed to the node but sealed with the sender's own key, so the node cannot open it. It
    // must be neither held nor acknowledged.
    m = wrap("relay-put", seal(x.identity(), id, inner(id, QStringLiteral("a"), 1), p.id(), key, h.clock()));
  } else if (kind == "deliver for me, not an object inside") {
    // Here the key is right and the seal opens, but the content is an array, which has no id, time
    // or text to read.
    m = wrap("relay-deliver",
             seal(x.identity(), id, Json::array({1, 2}), p.id(), p->identity().mailboxPublicKey(), h.clock()));
  } else if (kind == "ack with a numeric id") {
    m = Json::object({{"t", "relay-ack"}, {"id", 7}});
  } else if (kind == "ack without a queue") {
    // Well formed, but the node holds nothing for this peer, so the acknowledgement finds no
    // queue.
    m = Json::object({{"t", "relay-ack"}, {"id", json::toStd(id)}});
  } else if (kind == "ok with nonsense") {
    m = Json::object({{"t", "relay-ok"}, {"id", Json::object()}});
  }
  x.send(m);
  // What comes after is still handled: only the probe is held and answered.
  const QString probe = newId();
  x.send(wrap("relay-put", seal(x.identity(), probe, inner(probe, QString(), 1), fakeId(4), key, h.clock())));
  QVERIFY(x.waitForType(QStringLiteral("relay-ok")));
  NodeHarness::settle(20);
  // Exactly one answer: none for the bad message, and one for the probe, which also shows that the
  // link survived.
  QCOMPARE(idsOf(x.receivedOfType(QStringLiteral("relay-ok"))), QStringList{probe});
  QCOMPARE(x.receivedOfType(QStringLiteral("relay-ack")).size(), 0);
  // The probe goes to recipient 4 and the bad puts to others, so a single entry in the index means
  // that nothing of the bad message was kept.
  QCOMPARE(p->store().relayIndex().size(), 1);
  QVERIFY(queueOf(p, fakeId(4)));
  // Matters for the rows addressed to the node itself: no item and no notification may come of
  // them.
  QCOMPARE(itemCount(p, x.id()), 0);
  QCOMPARE(p.spy.incoming.size(), 0);
}

void TestRelayMailbox::pruneAtSevenDays() {
  NodeHarness h;
  TestNode& p = h.addStarted(QStringLiteral("Phúc"));
  ScriptedPeer x(QStringLiteral("Xuân"), &h.clock());
  QVERIFY(linkUp(p, x));
  // Noted before sealing, so the two clock settings below are measured from the object's own time.
  const qint64 sealedAt = h.clock().nowMs();
  const QString id = newId();
  x.send(wrap("relay-put",
              seal(x.identity(), id, inner(id, QString(), 1), fakeId(3), x.identity().mailboxPublicKey(), h.clock())));
  QVERIFY(x.waitForType(QStringLiteral("relay-ok")));
  NodeHarness::run(p->store().flush());
  QVERIFY(QFile::exists(p->store().relayJournalPath(fakeId(3))));

  // At exactly seven days the object stays, and one millisecond later it goes. The sender's limit
  // differs by that millisecond: it stops handing over at seven days sharp.
  h.clock().setWallMs(sealedAt + 7 * day);
  p->relay().pruneRelayQueues();
  QVERIFY(queueOf(p, fakeId(3)));

  h.clock().setWallMs(sealedAt + 7 * day + 1);
  p->relay().pruneRelayQueues();
  QVERIFY(!queueOf(p, fakeId(3)));
  NodeHarness::run(p->store().flush());
  // Both files are checked, since a journal left behind could bring the expired mail back at the
  // next start.
  QVERIFY(!QFile::exists(p->store().relayPath(fakeId(3))));
  QVERIFY(!QFile::exists(p->store().relayJournalPath(fakeId(3))));
}

// Held objects come from files on disk too: whatever their "ts", the prune stands.
void TestRelayMailbox::pruneSurvivesAnyTs() {
  NodeHarness h;
  TestNode& p = h.addStarted(QStringLiteral("Phúc"));
  const qint64 now = h.clock().nowMs();
  QList<Json> queue;
  // Builds a bare object with an id and, unless the value is null, a "ts". It has no signature or
  // seal, because the prune looks only at the time.
  auto held = [&](const char* id, Json ts) {
    Json o = Json::object({{"id", id}});
    if (!ts.is_null()) o["ts"] = std::move(ts);
    queue.append(o);
  };
  // The node's time minus this value does not fit in a qint64, so the age cannot be found by plain
  // subtraction. It has to count as old.
  held("lowest", std::numeric_limits<qint64>::min());
  held("highest", std::numeric_limits<qint64>::max());
  // Too large for a qint64, so it cannot be read as a time and is dropped, unlike "highest", which
  // still fits and lies in the future.
  held("beyond 64 bits", std::numeric_limits<quint64>::max());
  held("text", "1700000000000");
  held("fraction", 1.5);
  held("none", Json());
  held("young", now - day);
  held("future", now + day);
  // Written straight into the store, past the checks on incoming puts that would refuse such
  // objects.
  p->store().replaceRelay(fakeId(5), queue);
  p->store().replaceRelay(fakeId(6), QList<Json>{Json::object({{"id", "old"}, {"ts", 0}})});
  p->relay().pruneRelayQueues();
  // Five of the eight go: one is too old, and four have no readable time. Times ahead of the clock
  // are kept here, and the order stays the same.
  QCOMPARE(idsOf(*queueOf(p, fakeId(5))), (QStringList{"highest", "young", "future"}));
  QVERIFY(!queueOf(p, fakeId(6)));
}

// ---------------------------------------------------------------------------------------
// Recipient

void TestRelayMailbox::twoCopiesGiveOneItemAndTwoAcks() {
  NodeHarness h;
  // The sender is no contact and not on a direct link: only "everyone" lets it reach the user.
  TestNode& r = h.addStarted(QStringLiteral("Rạng"), [](AppSettings& s) { s.reachPolicy = ReachRule::everyone; });
  ScriptedPeer one(QStringLiteral("Một"), &h.clock());
  ScriptedPeer two(QStringLiteral("Hai"), &h.clock());
  QVERIFY(linkUp(r, one));
  QVERIFY(linkUp(r, two));
  const Identity sender = NodeHarness::run(Identity::generate(QStringLiteral("Sơn")));
  const QString id = newId();
  // One object for both peers, as when a sender hands the same mail to two relays. Neither of them
  // is its sender.
  const Json env = seal(sender, id, inner(id, QStringLiteral("Chào"), h.clock().nowMs() - minute), r.id(),
                        r->identity().mailboxPublicKey(), h.clock());
  one.send(wrap("relay-deliver", env));
  QVERIFY(one.waitForType(QStringLiteral("relay-ack")));
  // Mail for the user may also come as a put.
  two.send(wrap("relay-put", env));
  // The first acknowledgement was awaited before this copy was sent, so the item was already
  // stored and this one is handled as a duplicate.
  QVERIFY(two.waitForType(QStringLiteral("relay-ack")));
  QCOMPARE(idsOf(one.receivedOfType(QStringLiteral("relay-ack"))), QStringList{id});
  QCOMPARE(idsOf(two.receivedOfType(QStringLiteral("relay-ack"))), QStringList{id});
  // A put addressed to the node's own user is opened, not held, so its answer is "relay-ack" in
  // place of "relay-ok".
  QCOMPARE(two.receivedOfType(QStringLiteral("relay-ok")).size(), 0);
  QCOMPARE(itemCount(r, sender.id()), 1);
  // The sender was unknown until now; storing its mail also gives it an entry in the peer table.
  QVERIFY(r->peer(sender.id()));
  // Waits for the notification first, then settles and counts again, so that a late second one
  // would be caught.
  QTRY_COMPARE(r.spy.incoming.size(), 1);
  NodeHarness::settle(20);
  QCOMPARE(r.spy.incoming.size(), 1);
  QCOMPARE(r->unread(sender.id()), 1);
}

// The reach rule decides only whether the user is notified: mail it shuts out is still stored.
// Blocked, own and malformed mail is not stored but is acknowledged, so the server does not offer
// it at every login.
void TestRelayMailbox::mailFromTheServer_data() {
  QTest::addColumn<QString>("sender");  // "stranger", "contact", "blocked", "own"
  QTest::addColumn<int>("policy");
  QTest::addColumn<QString>("content");  // "good", "other id", "no text", "numeric text", "reply", "bad ts"
  QTest::addColumn<bool>("stored");
  QTest::addColumn<bool>("notified");
  QTest::addColumn<bool>("acked");
  QTest::newRow("everyone") << "stranger" << int(ReachRule::everyone) << "good" << true << true << true;
  QTest::newRow("contacts, stranger") << "stranger" << int(ReachRule::contacts) << "good" << true << false << true;
  QTest::newRow("contacts, contact") << "contact" << int(ReachRule::contacts) << "good" << true << true << true;
  // The sender is a contact here, and even so this rule keeps its mail silent.
  QTest::newRow("nobody") << "contact" << int(ReachRule::nobody) << "good" << true << false << true;
  QTest::newRow("blocked") << "blocked" << int(ReachRule::everyone) << "good" << false << false << true;
  QTest::newRow("own") << "own" << int(ReachRule::everyone) << "good" << false << false << true;
  QTest::newRow("other inner id") << "stranger" << int(ReachRule::everyone) << "other id" << false << false << true;
  QTest::newRow("no text") << "stranger" << int(ReachRule::everyone) << "no text" << false << false << true;
  QTest::newRow("numeric text") << "stranger" << int(ReachRule::everyone) << "numeric text" << false << false << true;
  QTest::newRow("extras") << "stranger" << int(ReachRule::everyone) << "extras" << true << true << true;
  // A time that cannot be read: not acknowledged, offered again at the next login.
  QTest::newRow("ts out of range") << "stranger" << int(ReachRule::everyone) << "bad ts" << false << false << false;
}

void TestRelayMailbox::mailFromTheServer() {
  QFETCH(QString, sender);
  QFETCH(int, policy);
  QFETCH(QString, content);
  QFETCH(bool, stored);
  QFETCH(bool, notified);
  QFETCH(bool, acked);
  NodeHarness h({.relay = RelayMode::loopback});
  const Identity other = NodeHarness::run(Identity::generate(QStringLiteral("Sơn")));
  TestNode& r = h.addStarted(QStringLiteral("Rạng"), [&](AppSettings& s) {
    s.reachPolicy = ReachRule(policy);
    if (sender == "blocked") s.blocked.append(other.id());
  });
  // The node is online before the mail is put in, so the server can deliver it at once, without a
  // new login.
  QVERIFY(h.waitRelayOnline(r));
  if (sender == "contact") r->addContact(other.id(), QStringLiteral("Sơn"));
  // For "own" the node's user is both sender and recipient, as if its own mail came back to it.
  const Identity& from = sender == "own" ? r->identity() : other;

  const QString id = newId();
  Json body = inner(id, QStringLiteral("Thư giữ hộ"), h.clock().nowMs() - minute);
  // The envelope is sealed under the first id, so this new one inside no longer matches it.
  if (content == "other id") body["id"] = json::toStd(newId());
  if (content == "no text") body.erase("text");
  if (content == "numeric text") body["text"] = 5;
  if (content == "bad ts") body["ts"] = std::numeric_limits<qint64>::max();
  if (content == "extras") {
    body["mentions"] = Json::array({json::toStd(r.id())});
    body["fwd"] = true;
  }
  const Json env = seal(from, id, body, r.id(), r->identity().mailboxPublicKey(), h.clock());
  h.relay()->putMail(env);
  if (acked) {
    QVERIFY(h.waitUntil([&] { return h.relay()->mailbox(r.id()).isEmpty(); }));
    QCOMPARE(idsOf(h.relay()->receivedOfType(QStringLiteral("mbox-ack"))), QStringList{id});
  } else {
    // Nothing is sent back in this case, so the log line is the only sign that the mail was
    // handled. The text must match the node's message word for word, or the wait runs out.
    QVERIFY(h.waitUntil([&] { return NodeHarness::logCount(QStringLiteral("Lỗi khi nhận thư giữ hộ")) > 0; }));
    // Still in the mailbox, because nothing was acknowledged.
    QCOMPARE(h.relay()->mailbox(r.id()).size(), 1);
  }
  NodeHarness::settle(20);
  const ChatItem* item = storedItem(r, from.id(), id);
  QCOMPARE(item != nullptr, stored);
  QCOMPARE(r.spy.incoming.size(), notified ? 1 : 0);
  // Mail stored silently leaves the unread count at 0, so the count follows the notification and
  // not the item.
  QCOMPARE(r->unread(from.id()), notified ? 1 : 0);
  if (content == "extras") {
    // The row "extras" expects a stored item, and the check above has confirmed it, so the pointer
    // is not null here.
    QVERIFY(item->forwarded());
    QCOMPARE(item->mentions(), QStringList{r.id()});
    QCOMPARE(r->extras().mentionCount(from.id()), 1);
  }
}

// Differs from mail out of the server's mailbox: blocked or own mail is dropped here without an
// acknowledgement, so the relay peer is not told to let go of its copy.
void TestRelayMailbox::mailFromARelayPeer_data() {
  QTest::addColumn<QString>("sender");  // "stranger", "blocked", "own"
  QTest::addColumn<bool>("stored");
  QTest::addColumn<bool>("acked");
  QTest::newRow("stranger") << "stranger" << true << true;
  QTest::newRow("blocked") << "blocked" << false << false;
  QTest::newRow("own") << "own" << false << false;
}

void TestRelayMailbox::mailFromARelayPeer() {
  QFETCH(QString, sender);
  QFETCH(bool, stored);
  QFETCH(bool, acked);
  NodeHarness h;
  const Identity other = NodeHarness::run(Identity::generate(QStringLiteral("Sơn")));
  TestNode& r = h.addStarted(QStringLiteral("Rạng"), [&](AppSettings& s) {
    s.reachPolicy = ReachRule::everyone;
    if (sender == "blocked") s.blocked.append(other.id());
  });
  // Only carries the mail and is not its sender, so the block list must be applied to the sender
  // named in the envelope and not to this link.
  ScriptedPeer relay(QStringLiteral("Phúc"), &h.clock());
  QVERIFY(linkUp(r, relay));
  const Identity& from = sender == "own" ? r->identity() : other;
  const QString id = newId();
  relay.send(wrap("relay-deliver", seal(from, id, inner(id, QStringLiteral("x"), 1), r.id(),
                                        r->identity().mailboxPublicKey(), h.clock())));
  // A ping after it: its answer shows the delivery was handled.
  relay.send(Json::object({{"t", "ping"}}));
  QVERIFY(relay.waitForType(QStringLiteral("pong")));
  NodeHarness::settle(20);
  QCOMPARE(relay.receivedOfType(QStringLiteral("relay-ack")).size(), acked ? 1 : 0);
  QCOMPARE(storedItem(r, from.id(), id) != nullptr, stored);
  // With the reach rule set to everyone, each stored mail also notifies, so one expectation serves
  // both checks.
  QCOMPARE(r.spy.incoming.size(), stored ? 1 : 0);
}

// The tests need no window system, only the event loop. The class with Q_OBJECT is defined in a
// .cpp file, so its moc output has to be included after it.
QTEST_GUILESS_MAIN(TestRelayMailbox)
#include "test_relay_mailbox.moc"

}  // namespace test_relay_mailbox
