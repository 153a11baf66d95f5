// The node's core: life cycle and streams, reach rules, the peer table, dialling and
// admission of channels, and the dispatch checks.
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include "encoding.h"
#include "node/chat_node.h"
#include "node/chat_node_extras.h"
#include "node/node_inside.h"
#include "node_harness.h"
#include "peer_links.h"
#include "scripted_peer.h"
#include "store/app_log.h"
#include "stored_item.h"

namespace test_chat_node {

using namespace nodetest;

namespace {

// The peer dials the node and the node's entry for it is connected.

QString fakeId(int n) { return QStringLiteral("%1").arg(n, 40, 16, QLatin1Char('0')); }

ChatItem textItem(const QString& conversation, qint64 ms, const QString& text, bool out = false) {
  return ChatItem(QUuid::createUuid().toString(QUuid::WithoutBraces), out, conversation, models::timeFromMs(ms),
                  {.text = text, .status = MessageStatus::delivered});
}

// A dial that waits for the gate and then fails, as a peer that does not answer would.
QCoro::Task<QTcpSocket*> heldDial(async::Completion<void> gate) {
  co_await gate.wait();
  throw TransportError("refused");
}

struct SendOutcome {
  bool done = false;
  std::optional<ChatItem> item;
  QString error;
};

QCoro::Task<void> collectSend(QCoro::Task<ChatItem> send, std::shared_ptr<SendOutcome> out) {
  try {
    out->item = co_await std::move(send);
  } catch (const std::exception& e) {
    out->error = QString::fromUtf8(e.what());
  }
  out->done = true;
}

Json kind(const char* t) {
  Json m = Json::object();
  m["t"] = t;
  return m;
}

}  // namespace

class TestChatNode : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void init() { AppLog::resetForTesting(); }

  // ---- life cycle and streams ----
  void stopTwiceLogsOnceAndClosesStreamsInOrder();
  void eventsAreQueued();
  void emitIncomingFilters_data();
  void emitIncomingFilters();
  void addItemKeepsTimeOrder();
  void storageErrorFiresChangesUntilStop();
  void restartKeepsProfile();
  void discoveryModes();
  void noRealDiscoveryUnderTheTestRunner();

  // ---- reach rules ----
  void reachOverLanIgnoresPolicy();
  void reachPolicyTable_data();
  void reachPolicyTable();

  // ---- peer table ----
  void allowanceRefills();
  void namesFromHelloAndAnnouncements();
  void claimableName();
  void unverifiedPeersAreCapped();
  void autoSaveRules_data();
  void autoSaveRules();
  void signedHelloOverLanSavesContact();
  void signedHelloProvesOnlyANameItCarries_data();
  void signedHelloProvesOnlyANameItCarries();

  // ---- channels ----
  void bothSidesDialKeepOneChannel();
  void redialFromSameSideReplacesChannel();
  void channelEndCleansUp();
  void dialChoice_data();
  void dialChoice();
  void dialsAreShared();
  void relayedDialSavesOnlyTheDialler();

  // ---- dispatch ----
  void allowanceDropsThe601st();
  void blockedPeerOnlyPassesCallOffer();
  void throwingHandlerLogsOnceAndChannelStays();
  void repeatedRefusalsAreLoggedOncePerWindow();
  void unknownKindsAreIgnoredButSpend();
  void eachKindHasOneRoute_data();
  void eachKindHasOneRoute();
  void theTableHoldsOnlyTheCatalogue();

  // ---- received times ----
  void receivedTimes_data();
  void receivedTimes();

  // ---- connections in their hello ----
  void pendingHellosAreCapped();

  // ---- sending ----
  void sendReturnsTheItemWhateverHappensMeanwhile_data();
  void sendReturnsTheItemWhateverHappensMeanwhile();
};

// ---------------------------------------------------------------------------------------
// Life cycle and streams

void TestChatNode::stopTwiceLogsOnceAndClosesStreamsInOrder() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  QVERIFY(a->port() > 0);
  NodeHarness::run(a->stop());
  NodeHarness::run(a->stop());
  NodeHarness::settle();
  QCOMPARE(NodeHarness::logCount(QStringLiteral("Đã dừng")), 1);
  QCOMPARE(a.spy.closed, (QStringList{"changes", "incoming", "callEvents"}));
  // Nothing is delivered after the ends.
  const int before = a.spy.changes;
  a->markUnread(fakeId(5));
  NodeHarness::settle();
  QCOMPARE(a.spy.changes, before);
  QVERIFY(a->store().isClosed());
}

void TestChatNode::eventsAreQueued() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  NodeHarness::settle();
  a.spy.clear();
  a->markUnread(fakeId(5));
  a->markUnread(fakeId(6));
  QCOMPARE(a.spy.changes, 0);  // never inside the call
  NodeHarness::settle();
  QCOMPARE(a.spy.changes, 2);

  const QString peer = fakeId(7);
  ChatItem item = textItem(peer, 1000, QStringLiteral("chào"));
  inside(a)._emitIncoming(item);
  QVERIFY(a.spy.incoming.isEmpty());
  NodeHarness::settle();
  QCOMPARE(a.spy.incoming.size(), 1);
  QCOMPARE(a.spy.incoming.first().id(), item.id());
}

void TestChatNode::emitIncomingFilters_data() {
  QTest::addColumn<bool>("group");
  QTest::addColumn<bool>("muted");
  QTest::addColumn<QString>("mention");  // "", "me", "all", "other"
  QTest::addColumn<bool>("authorBlocked");
  QTest::addColumn<bool>("delivered");
  QTest::newRow("direct") << false << false << "" << false << true;
  QTest::newRow("direct muted") << false << true << "" << false << false;
  QTest::newRow("direct muted mentioning me") << false << true << "me" << false << false;
  QTest::newRow("direct blocked") << false << false << "" << true << false;
  QTest::newRow("group") << true << false << "" << false << true;
  QTest::newRow("group muted") << true << true << "" << false << false;
  QTest::newRow("group muted mentioning me") << true << true << "me" << false << true;
  QTest::newRow("group muted mentioning all") << true << true << "all" << false << true;
  QTest::newRow("group muted mentioning another") << true << true << "other" << false << false;
  QTest::newRow("group author blocked") << true << false << "" << true << false;
}

void TestChatNode::emitIncomingFilters() {
  QFETCH(bool, group);
  QFETCH(bool, muted);
  QFETCH(QString, mention);
  QFETCH(bool, authorBlocked);
  QFETCH(bool, delivered);
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  const QString author = fakeId(9);
  const QString conversation =
      group ? models::groupConversationId(QStringLiteral("0b6f1c5e-1111-4222-8333-444455556666")) : author;
  if (muted) a->settings().muted.append(conversation);
  if (authorBlocked) a->settings().blocked.append(author);
  QStringList mentions;
  if (mention == "me") mentions << a.id();
  if (mention == "all") mentions << QStringLiteral("all");
  if (mention == "other") mentions << fakeId(10);
  ChatItem item(QUuid::createUuid().toString(QUuid::WithoutBraces), false, conversation, models::timeFromMs(5),
                {.text = QStringLiteral("x"),
                 .status = MessageStatus::delivered,
                 .author = group ? std::optional<QString>(author) : std::nullopt,
                 .mentions = mentions});
  QCOMPARE(chat_node::announcesIncoming(item, a->settings(), a.id()), delivered);
}

void TestChatNode::addItemKeepsTimeOrder() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  const QString peer = fakeId(3);
  inside(a)._addItem(textItem(peer, 2000, QStringLiteral("b")));
  inside(a)._addItem(textItem(peer, 3000, QStringLiteral("c")));
  inside(a)._addItem(textItem(peer, 3000, QStringLiteral("c2")));  // same time: after
  inside(a)._addItem(textItem(peer, 1000, QStringLiteral("a")));   // older than all: first
  inside(a)._addItem(textItem(peer, 2500, QStringLiteral("b2")));
  QStringList texts;
  for (const ChatItem& item : a->store().items(peer)[0]) texts << *item.text();
  QCOMPARE(texts, (QStringList{"a", "b", "b2", "c", "c2"}));
  // Adding an item made sure the peer has an entry (named by its fingerprint).
  QVERIFY(a->peer(peer));
  QCOMPARE(a->peer(peer)->contact().name, identity::fingerprint(peer));
  // An incoming item does not save the peer; an own text does.
  QVERIFY(!a->isSavedContact(peer));
  inside(a)._addItem(textItem(peer, 4000, QStringLiteral("mine"), true));
  QVERIFY(a->isSavedContact(peer));
  QVERIFY(storedItem(a, peer, a->store().items(peer)->last().id()));
  QVERIFY(!storedItem(a, fakeId(99), QStringLiteral("x")));
  QVERIFY(!a->store().hasConversation(fakeId(99)));  // _find creates nothing
}

void TestChatNode::storageErrorFiresChangesUntilStop() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  NodeHarness::settle();
  a.spy.clear();
  QVERIFY(a->store().onChange);
  a->store().onChange();  // what the store does when its error appears or clears
  NodeHarness::settle();
  QCOMPARE(a.spy.changes, 1);
  h.stop(a);
  QVERIFY(!a->store().onChange);
}

void TestChatNode::restartKeepsProfile() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  const QString id = a.id();
  const QString peer = fakeId(5);
  NodeHarness::run(a->sendText(peer, QStringLiteral("giữ lại")));
  QVERIFY(h.restart(a));
  QCOMPARE(a.id(), id);
  QVERIFY(a->isSavedContact(peer));
  QVERIFY(a->peer(peer));
  QCOMPARE(a->store().items(peer)->size(), 1);
}

void TestChatNode::discoveryModes() {
  {
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    QVERIFY(!a->discovery());
  }
  NodeHarness h({.discovery = DiscoveryMode::fake});
  TestNode& a = h.addStarted(QStringLiteral("An"));
  TestNode& b = h.addStarted(QStringLiteral("Bình"));
  QVERIFY(a->discovery());
  QVERIFY(b->discovery());
  // Announcements go out on the simulated LAN only, with the node's listening port.
  auto announcement = [&]() -> std::optional<Json> {
    for (const FakeSend& send : a.network->sentLog)
      if (send.port == discovery::udpPort) return json::tryParse(send.datagram);
    return std::nullopt;
  };
  QVERIFY(NodeHarness::waitUntil([&] { return announcement().has_value(); }));
  const Json sent = *announcement();
  QCOMPARE(json::getString(sent, "id"), a.id());
  QCOMPARE(json::getInt(sent, "port"), qint64(a.port()));
  QCOMPARE(json::getString(sent, "name"), QStringLiteral("An"));
  h.stop(a);
  QVERIFY(a->discovery()->isStopped());
}

void TestChatNode::noRealDiscoveryUnderTheTestRunner() {
  // Without a factory, a node under the automated test runner runs no discovery at all.
  qputenv(settings::kTestRunnerVariable, "true");
  QTemporaryDir dir;
  ChatNodeOptions options;
  options.downloadDir = dir.filePath(QStringLiteral("downloads"));
  options.identity = NodeHarness::run(Identity::generate(QStringLiteral("An")));
  options.identityFile = dir.filePath(QStringLiteral("identity.json"));
  options.settings.bridgeEnabled = false;
  options.store = std::make_unique<ChatStore>(dir.filePath(QStringLiteral("data")));
  options.listenAddress = QHostAddress(QHostAddress::LocalHost);
  ChatNode node(std::move(options));
  NodeHarness::run(node.start());
  QVERIFY(!node.discovery());
  QCOMPARE(node.peerTable().size(), 0);
  NodeHarness::run(node.stop());
}

// ---------------------------------------------------------------------------------------
// Reach rules

void TestChatNode::reachOverLanIgnoresPolicy() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"), [](AppSettings& s) { s.reachPolicy = ReachRule::nobody; });
  ScriptedPeer p(QStringLiteral("Bình"), &h.clock());
  QVERIFY(!a->mayReachMe(p.id()));
  QVERIFY(linkUp(a, p));
  QVERIFY(a->mayReachMe(p.id()));
  // A text over that link reaches the user.
  Json msg = kind("msg");
  msg["id"] = "6f0c2a4e-1111-4222-8333-444455556667";
  msg["ts"] = 1;
  msg["text"] = "xin chào";
  p.send(msg);
  QVERIFY(NodeHarness::waitUntil([&] { return a.spy.incoming.size() == 1; }));
  QCOMPARE(a->unread(p.id()), 1);
  a->settings().blocked.append(p.id());
  QVERIFY(!a->mayReachMe(p.id()));
}

void TestChatNode::reachPolicyTable_data() {
  QTest::addColumn<int>("policy");
  QTest::addColumn<QString>("relation");  // "none", "contact", "group member", "former group"
  QTest::addColumn<bool>("reaches");
  QTest::newRow("everyone, stranger") << int(ReachRule::everyone) << "none" << true;
  QTest::newRow("contacts, stranger") << int(ReachRule::contacts) << "none" << false;
  QTest::newRow("contacts, contact") << int(ReachRule::contacts) << "contact" << true;
  QTest::newRow("contacts, shares a group") << int(ReachRule::contacts) << "group member" << true;
  QTest::newRow("contacts, group the user left") << int(ReachRule::contacts) << "former group" << false;
  QTest::newRow("nobody, contact") << int(ReachRule::nobody) << "contact" << false;
}

void TestChatNode::reachPolicyTable() {
  QFETCH(int, policy);
  QFETCH(QString, relation);
  QFETCH(bool, reaches);
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"), [&](AppSettings& s) { s.reachPolicy = ReachRule(policy); });
  const Identity other = NodeHarness::run(Identity::generate(QStringLiteral("Chi")));
  if (relation == "contact") {
    a->addContact(other.id(), QStringLiteral("Chi"));
    QVERIFY(a->isSavedContact(other.id()));
  }
  if (relation == "group member" || relation == "former group") {
    // A group document signed by the other peer; the user is a member unless it left.
    GroupMembers members;
    members.insertOrAssign(other.id(), QStringLiteral("Chi"));
    if (relation == "group member") members.insertOrAssign(a.id(), QStringLiteral("An"));
    const Group g =
        NodeHarness::run(Group::create(other, other.id(), QStringLiteral("7c1f0f5e-1111-4222-8333-444455556666"),
                                       members, QStringLiteral("Nhóm"), std::nullopt, 1));
    a->store().putGroup(g);
  }
  QCOMPARE(a->isKnown(other.id()), relation == "contact" || relation == "group member");
  QCOMPARE(a->mayReachMe(other.id()), reaches);
  QCOMPARE(a->isStranger(other.id()), !(relation == "contact" || relation == "group member"));
}

// ---------------------------------------------------------------------------------------
// Peer table

void TestChatNode::allowanceRefills() {
  timing::FakeClock clock;
  Contact c;
  c.id = fakeId(1);
  PeerState state(c, clock);
  for (int i = 0; i < 600; ++i) QVERIFY(state.spend());
  QVERIFY(!state.spend());
  clock.advance(999);  // not a whole second yet
  QVERIFY(!state.spend());
  clock.advance(1);  // one second: 10 more
  for (int i = 0; i < 10; ++i) QVERIFY(state.spend());
  QVERIFY(!state.spend());
  clock.advance(1'500);  // the half second is dropped at the refill
  for (int i = 0; i < 10; ++i) QVERIFY(state.spend());
  QVERIFY(!state.spend());
  clock.advance(600);  // 0.6 s: nothing yet, the dropped half does not come back
  QVERIFY(!state.spend());
  clock.advance(3'600'000);  // never more than 600
  for (int i = 0; i < 600; ++i) QVERIFY(state.spend());
  QVERIFY(!state.spend());
}

void TestChatNode::namesFromHelloAndAnnouncements() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  const QString id = fakeId(0x42);
  // New, unnamed: the fingerprint.
  PeerPtr p = inside(a)._peer(id);
  QCOMPARE(p->contact().name, identity::fingerprint(id));
  QVERIFY(!p->contact().nameVerified);
  // An announced name is taken while nothing better is known.
  inside(a)._peer(id, QStringLiteral("  Bình\x01 "));
  QCOMPARE(p->contact().name, QStringLiteral("Bình"));
  // A signed hello proves a name.
  inside(a)._peer(id, QStringLiteral("Bình Minh"), true);
  QCOMPARE(p->contact().name, QStringLiteral("Bình Minh"));
  QVERIFY(p->contact().nameVerified);
  // An announcement (or roster) never replaces it.
  inside(a)._peer(id, QStringLiteral("Kẻ giả"));
  QCOMPARE(p->contact().name, QStringLiteral("Bình Minh"));
  QVERIFY(p->contact().nameVerified);
  // A newer signed hello renames.
  inside(a)._peer(id, QStringLiteral("Minh"), true);
  QCOMPARE(p->contact().name, QStringLiteral("Minh"));
  // The same object is the store's contact once saved.
  QVERIFY(a->isSavedContact(id));
  QCOMPARE(a->store().contact(id)->name, QStringLiteral("Minh"));
  QVERIFY(&p->contact() == a->store().contact(id));
  // A verified hello with the same name as an unverified one only marks it verified.
  const QString other = fakeId(0x43);
  PeerPtr q = inside(a)._peer(other, QStringLiteral("Lan"));
  QVERIFY(!q->contact().nameVerified);
  inside(a)._peer(other, QStringLiteral("Lan"), true);
  QVERIFY(q->contact().nameVerified);
}

void TestChatNode::claimableName() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  const QString saved = fakeId(0x50);
  const QString newcomer = fakeId(0x51);
  inside(a)._peer(saved, QStringLiteral("Đường Lâm"), true);
  QVERIFY(a->isSavedContact(saved));
  // Folded for case and diacritics, the name is taken: the newcomer keeps its fingerprint.
  PeerPtr n = inside(a)._peer(newcomer, QStringLiteral("duong lam"), true);
  QCOMPARE(n->contact().name, identity::fingerprint(newcomer));
  QVERIFY(!n->contact().nameVerified);
  // The contact itself may present its own name.
  inside(a)._peer(saved, QStringLiteral("ĐƯỜNG LÂM"), true);
  QCOMPARE(a->peer(saved)->contact().name, QStringLiteral("ĐƯỜNG LÂM"));
  QCOMPARE(chat_node::claimableName(a->store().contacts(), newcomer, QString()), QString());
  QCOMPARE(chat_node::claimableName(a->store().contacts(), newcomer, QStringLiteral("Khác")), QStringLiteral("Khác"));
}

void TestChatNode::unverifiedPeersAreCapped() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  for (int i = 0; i < ChatNode::maxUnverifiedPeers; ++i) inside(a)._peer(fakeId(0x1000 + i));
  QCOMPARE(a->peerTable().size(), ChatNode::maxUnverifiedPeers);
  const QString extra = fakeId(0x9999);
  PeerPtr stray = inside(a)._peer(extra, QStringLiteral("Ngoài"));
  QVERIFY(stray);
  QCOMPARE(stray->contact().name, identity::fingerprint(extra));
  QVERIFY(!a->peer(extra));
  QCOMPARE(a->peerTable().size(), ChatNode::maxUnverifiedPeers);
  // A verified peer always gets in.
  PeerPtr proven = inside(a)._peer(extra, QStringLiteral("Ngoài"), true);
  QCOMPARE(a->peer(extra), proven);
  QCOMPARE(a->peerTable().size(), ChatNode::maxUnverifiedPeers + 1);
}

void TestChatNode::autoSaveRules_data() {
  QTest::addColumn<bool>("verified");
  QTest::addColumn<bool>("viaRelay");
  QTest::addColumn<bool>("alreadyContact");
  QTest::addColumn<bool>("removed");
  QTest::addColumn<bool>("saved");
  QTest::newRow("unverified") << false << false << false << false << false;
  QTest::newRow("verified over the LAN") << true << false << false << false << true;
  QTest::newRow("verified, dialled in through the relay") << true << true << false << false << false;
  QTest::newRow("verified through the relay, already a contact") << true << true << true << false << true;
  QTest::newRow("verified, removed by the user") << true << false << false << true << false;
}

void TestChatNode::autoSaveRules() {
  QFETCH(bool, verified);
  QFETCH(bool, viaRelay);
  QFETCH(bool, alreadyContact);
  QFETCH(bool, removed);
  QFETCH(bool, saved);
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  const QString id = fakeId(0x77);
  if (alreadyContact) inside(a)._peer(id, QStringLiteral("Cũ"), true);
  if (removed) a->store().addRemoved(id);
  inside(a)._peer(id, QStringLiteral("Mới"), verified, viaRelay);
  QCOMPARE(a->isSavedContact(id), saved);
}

void TestChatNode::signedHelloOverLanSavesContact() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  ScriptedPeer p(QStringLiteral("Bình"), &h.clock());
  QVERIFY(linkUp(a, p));
  PeerPtr entry = a->peer(p.id());
  QVERIFY(a->isSavedContact(p.id()));
  QCOMPARE(entry->contact().name, QStringLiteral("Bình"));
  QVERIFY(entry->contact().nameVerified);
  QVERIFY(entry->contact().lastSeen.has_value());
  QVERIFY(entry->contact().mbox.has_value());
  QCOMPARE(entry->contact().mbox, encoding::base64Encode(p.identity().mailboxPublicKey()));
  QCOMPARE(entry->address, QHostAddress(QHostAddress::LocalHost));
  QVERIFY(!entry->port);  // an accepted socket gives no port to dial
  QCOMPARE(entry->version, QString::fromLatin1(SecureChannel::appVersion));
  QCOMPARE(NodeHarness::logCount(QStringLiteral("Kết nối với Bình (bản ") + SecureChannel::appVersion +
                                 QStringLiteral(") qua ")),
           1);
  // It survives a restart as a saved contact.
  QVERIFY(h.restart(a));
  QVERIFY(a->isSavedContact(p.id()));
  QCOMPARE(a->peer(p.id())->contact().name, QStringLiteral("Bình"));
}

void TestChatNode::signedHelloProvesOnlyANameItCarries_data() {
  QTest::addColumn<QString>("name");
  QTest::newRow("empty") << QString();
  QTest::newRow("control characters only") << QStringLiteral("\t\n\x01 \x7f");
  QTest::newRow("white space only") << QStringLiteral("   ");
}

// A hello whose name cleans to nothing is signed all the same: the contact is named by its
// fingerprint, which the signature does not prove, so "nv" stays off until a real name comes.
void TestChatNode::signedHelloProvesOnlyANameItCarries() {
  QFETCH(QString, name);
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  ScriptedPeer p(name, &h.clock());
  QVERIFY(linkUp(a, p));
  QVERIFY(a->isSavedContact(p.id()));
  const Contact* saved = a->store().contact(p.id());
  QVERIFY(saved);
  QCOMPARE(saved->name, p.fingerprint());
  QVERIFY(!saved->nameVerified);
  QVERIFY(!saved->toJson().contains("nv"));
  // A later signed hello with a name proves it.
  inside(a)._peer(p.id(), QStringLiteral("Bình"), true);
  QCOMPARE(a->store().contact(p.id())->name, QStringLiteral("Bình"));
  QVERIFY(a->store().contact(p.id())->nameVerified);
}

// ---------------------------------------------------------------------------------------
// Channels

void TestChatNode::bothSidesDialKeepOneChannel() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  TestNode& b = h.addStarted(QStringLiteral("Bình"));
  h.introduce(a, b);
  h.introduce(b, a);
  // Both dial at the same moment.
  auto ta = inside(a)._ensureConnected(b.id());
  auto tb = inside(b)._ensureConnected(a.id());
  ChannelPtr ca = NodeHarness::run(std::move(ta));
  ChannelPtr cb = NodeHarness::run(std::move(tb));
  QVERIFY(ca);
  QVERIFY(cb);
  QVERIFY(h.waitLinked(a, b));
  NodeHarness::settle(50);
  // Both keep the connection dialled by the peer whose id sorts lower.
  TestNode& lower = a.id() < b.id() ? a : b;
  TestNode& higher = a.id() < b.id() ? b : a;
  ChannelPtr kept = lower->peer(higher.id())->channel;
  ChannelPtr keptOther = higher->peer(lower.id())->channel;
  QVERIFY(kept && !kept->closed());
  QVERIFY(keptOther && !keptOther->closed());
  QVERIFY(kept->outgoing());
  QVERIFY(!keptOther->outgoing());
  // The two ends are one connection: a ping goes through and is answered.
  const quint64 before = kept->receiveCounter();
  NodeHarness::run(kept->sendJson(kind("ping")));
  QVERIFY(NodeHarness::waitUntil([&] { return kept->receiveCounter() > before; }));
  QVERIFY(!kept->closed());
  QVERIFY(!keptOther->closed());
}

void TestChatNode::redialFromSameSideReplacesChannel() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  ScriptedPeer p(QStringLiteral("Bình"), &h.clock());
  ScriptedPeer::Link* first = p.connectTo(a.port());
  QVERIFY(first);
  QVERIFY(NodeHarness::waitUntil([&] { return a->peer(p.id()) && a->peer(p.id())->connected(); }));
  ChannelPtr old = a->peer(p.id())->channel;
  ScriptedPeer::Link* second = p.connectTo(a.port());
  QVERIFY(second);
  QVERIFY(NodeHarness::waitUntil([&] { return a->peer(p.id())->channel != old; }));
  QVERIFY(old->closed());
  QVERIFY(NodeHarness::waitUntil([&] { return first->ended; }));
  QVERIFY(!second->ended);
  QVERIFY(a->peer(p.id())->connected());
  // The old channel's end leaves the entry with the new one.
  NodeHarness::settle(50);
  QVERIFY(a->peer(p.id())->connected());
  p.send(kind("ping"));
  QVERIFY(p.waitForType(QStringLiteral("pong")));
}

void TestChatNode::channelEndCleansUp() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  ScriptedPeer p(QStringLiteral("Bình"), &h.clock());
  QVERIFY(linkUp(a, p));
  PeerPtr entry = a->peer(p.id());
  entry->nextGroupSync = 123;
  NodeHarness::settle();
  a.spy.clear();
  p.close();
  QVERIFY(NodeHarness::waitUntil([&] { return !entry->channel; }));
  QVERIFY(!entry->nextGroupSync);
  QVERIFY(!entry->connected());
  NodeHarness::settle();
  QVERIFY(a.spy.changes >= 1);
}

void TestChatNode::dialChoice_data() {
  QTest::addColumn<QString>("heard");  // "5s", "25s", "never"
  QTest::addColumn<bool>("relayUsable");
  QTest::addColumn<bool>("lanWorks");
  QTest::addColumn<qint64>("lanTimeout");  // 0: the LAN is not tried
  QTest::addColumn<QString>("outcome");    // "lan", "relay", "none"
  QTest::addColumn<bool>("addressKept");
  QTest::newRow("heard 5 s ago: LAN first") << "5s" << true << true << qint64(3000) << "lan" << true;
  QTest::newRow("heard 5 s ago, LAN fails: relay") << "5s" << true << false << qint64(3000) << "relay" << false;
  QTest::newRow("heard 25 s ago, relay usable: relay only") << "25s" << true << true << qint64(0) << "relay" << true;
  QTest::newRow("heard 25 s ago, no relay: LAN, short time-out")
      << "25s" << false << true << qint64(1000) << "lan" << true;
  QTest::newRow("never heard, no relay, LAN fails: nothing")
      << "never" << false << false << qint64(1000) << "none" << false;
}

void TestChatNode::dialChoice() {
  QFETCH(QString, heard);
  QFETCH(bool, relayUsable);
  QFETCH(bool, lanWorks);
  QFETCH(qint64, lanTimeout);
  QFETCH(QString, outcome);
  QFETCH(bool, addressKept);
  NodeHarness h({.relay = RelayMode::loopback});
  TestNode& a = h.addStarted(QStringLiteral("An"), [&](AppSettings& s) { s.bridgeEnabled = relayUsable; });
  TestNode& b = h.addStarted(QStringLiteral("Bình"));
  QVERIFY(h.waitRelayOnline(b));
  if (relayUsable) QVERIFY(h.waitRelayOnline(a, {&b}));
  QCOMPARE(a->bridge() != nullptr, relayUsable);

  std::optional<qint64> ago;
  if (heard == "5s") ago = 5'000;
  if (heard == "25s") ago = 25'000;
  PeerPtr entry = h.introduce(a, b, ago);
  if (!lanWorks) {
    a.connector = [](QHostAddress, quint16, qint64) -> QCoro::Task<QTcpSocket*> {
      throw TransportError("Connection refused");
      co_return nullptr;
    };
  }
  ChannelPtr channel = h.connect(a, b);
  if (lanTimeout) {
    QCOMPARE(a.dials.size(), 1);
    QCOMPARE(a.dials.first().timeoutMs, lanTimeout);
    QCOMPARE(a.dials.first().port, b.port());
  } else {
    QVERIFY(a.dials.isEmpty());
  }
  if (outcome == "none") {
    QVERIFY(!channel);
  } else {
    QVERIFY(channel);
    QCOMPARE(channel->transport()->viaRelay(), outcome == "relay");
    QVERIFY(h.waitLinked(a, b));
  }
  QCOMPARE(entry->address.has_value(), addressKept);
  QCOMPARE(entry->port.has_value(), addressKept);
  QVERIFY(!entry->dialing);
  QVERIFY(entry->lastDial.has_value());
}

void TestChatNode::dialsAreShared() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  TestNode& b = h.addStarted(QStringLiteral("Bình"));
  h.introduce(a, b);
  auto t1 = inside(a)._ensureConnected(b.id());
  auto t2 = inside(a)._ensureConnected(b.id());
  auto t3 = inside(a)._ensureConnected(b.id());
  ChannelPtr c1 = NodeHarness::run(std::move(t1));
  ChannelPtr c2 = NodeHarness::run(std::move(t2));
  ChannelPtr c3 = NodeHarness::run(std::move(t3));
  QVERIFY(c1);
  QCOMPARE(c1, c2);
  QCOMPARE(c1, c3);
  QCOMPARE(a.dials.size(), 1);
  // Connected: no further dial.
  QCOMPARE(h.connect(a, b), c1);
  QCOMPARE(a.dials.size(), 1);
  // A peer with no address and no relay is not dialled; unknown and blocked peers neither.
  QVERIFY(!NodeHarness::run(inside(a)._ensureConnected(fakeId(1))));
  inside(a)._peer(fakeId(2));
  QVERIFY(!NodeHarness::run(inside(a)._ensureConnected(fakeId(2))));
  QVERIFY(!a->peer(fakeId(2))->lastDial);
  a->settings().blocked.append(b.id());
  QVERIFY(!h.connect(a, b));
}

void TestChatNode::relayedDialSavesOnlyTheDialler() {
  NodeHarness h({.relay = RelayMode::loopback});
  TestNode& a = h.addStarted(QStringLiteral("An"));
  TestNode& b = h.addStarted(QStringLiteral("Bình"), [](AppSettings& s) { s.reachPolicy = ReachRule::nobody; });
  QVERIFY(h.waitRelayOnline(a, {&b}));
  QVERIFY(h.waitRelayOnline(b, {&a}));
  NodeHarness::settle();
  QVERIFY(a->peer(b.id()));  // from the roster
  QVERIFY(a->peer(b.id())->onBridge);
  ChannelPtr channel = h.connect(a, b);
  QVERIFY(channel);
  QVERIFY(channel->transport()->viaRelay());
  QVERIFY(h.waitLinked(a, b));
  // The dialling side saves the peer it reached; the side dialled through the relay does not.
  QVERIFY(a->isSavedContact(b.id()));
  QVERIFY(!b->isSavedContact(a.id()));
  QCOMPARE(b->peer(a.id())->contact().name, QStringLiteral("An"));
  // Over the relay the reach policy holds: B's "nobody" refuses A.
  QVERIFY(!b->mayReachMe(a.id()));
  QVERIFY(a->mayReachMe(b.id()) == a->isKnown(b.id()));
}

// ---------------------------------------------------------------------------------------
// Dispatch

void TestChatNode::allowanceDropsThe601st() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  ScriptedPeer p(QStringLiteral("Bình"), &h.clock());
  QVERIFY(linkUp(a, p));
  for (int i = 0; i < 601; ++i) p.send(kind("ping"));
  QVERIFY(p.waitForType(QStringLiteral("pong"), 600));
  const QString warning = QStringLiteral("Bỏ bớt tin điều khiển từ ") + p.fingerprint() + QStringLiteral(": quá nhiều");
  QVERIFY(NodeHarness::waitUntil([&] { return NodeHarness::logCount(warning) == 1; }));
  // A chunk right after it is not refused for the allowance.
  p.sendChunk(QStringLiteral("6f0c2a4e-1111-4222-8333-444455556666"), QByteArray("data"));
  NodeHarness::settle(50);
  QCOMPARE(NodeHarness::logCount(warning), 1);
  QCOMPARE(p.receivedOfType(QStringLiteral("pong")).size(), 600);
  QCOMPARE(a->peer(p.id())->tokens, 0);
  // A whole second later, ten more pass.
  h.clock().advance(1'000);
  for (int i = 0; i < 11; ++i) p.send(kind("ping"));
  QVERIFY(p.waitForType(QStringLiteral("pong"), 610));
  QVERIFY(NodeHarness::waitUntil([&] { return NodeHarness::logCount(warning) == 2; }));
  NodeHarness::settle(50);
  QCOMPARE(p.receivedOfType(QStringLiteral("pong")).size(), 610);
  QVERIFY(a->peer(p.id())->connected());
}

void TestChatNode::blockedPeerOnlyPassesCallOffer() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  ScriptedPeer p(QStringLiteral("Bình"), &h.clock());
  QVERIFY(linkUp(a, p));
  PeerPtr entry = a->peer(p.id());
  a->settings().blocked.append(p.id());

  Json msg = kind("msg");
  msg["id"] = "6f0c2a4e-1111-4222-8333-444455556666";
  msg["ts"] = 1;
  msg["text"] = "xin chào";
  Json typing = kind("typing");
  typing["on"] = true;
  p.send(msg);
  p.send(typing);
  p.send(kind("ping"));
  p.sendChunk(QStringLiteral("6f0c2a4e-1111-4222-8333-444455556666"), QByteArray("abc"));
  QVERIFY(NodeHarness::waitUntil([&] { return entry->channel->receiveCounter() >= 4; }));
  NodeHarness::settle(50);
  QCOMPARE(entry->tokens, PeerState::maxTokens);  // dropped before the allowance
  QVERIFY(p.current()->received.isEmpty());       // no answer to anything
  QVERIFY(!a->store().hasConversation(p.id()));

  Json offer = kind("call-offer");
  offer["cid"] = "0d8e1c5e-1111-4222-8333-444455556666";
  offer["media"] = "audio";
  offer["sdp"] = "v=0";
  p.send(offer);
  QVERIFY(NodeHarness::waitUntil([&] { return entry->tokens == PeerState::maxTokens - 1; }));
  // Unblocked again, the peer is heard.
  a->settings().blocked.clear();
  p.send(kind("ping"));
  QVERIFY(p.waitForType(QStringLiteral("pong")));
}

void TestChatNode::throwingHandlerLogsOnceAndChannelStays() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  ScriptedPeer p(QStringLiteral("Bình"), &h.clock());
  QVERIFY(linkUp(a, p));
  Json ack = kind("ack");
  ack["id"] = 42;  // must be a string
  p.send(ack);
  p.send(kind("ping"));
  QVERIFY(p.waitForType(QStringLiteral("pong")));
  const QString warning = QStringLiteral("Bỏ qua một gói tin lỗi từ ") + p.fingerprint() + QStringLiteral(": ");
  QCOMPARE(NodeHarness::logCount(warning), 1);
  QVERIFY(a->peer(p.id())->connected());
  QVERIFY(!p.current()->ended);

  // A well-formed "ack" marks the own item delivered.
  const ChatItem& item = putItem(a, ChatItem(QUuid::createUuid().toString(QUuid::WithoutBraces), true, p.id(),
                                             models::timeFromMs(h.clock().nowMs()),
                                             {.text = QStringLiteral("hi"), .status = MessageStatus::sent}));
  const QString id = item.id();
  ack["id"] = json::toStd(id);
  p.send(ack);
  QVERIFY(NodeHarness::waitUntil([&] { return storedItem(a, p.id(), id)->status() == MessageStatus::delivered; }));
}

// A peer that sends malformed messages by the thousand writes one line a minute, not one
// each: the first at once, the rest counted into a line when the minute closes.
void TestChatNode::repeatedRefusalsAreLoggedOncePerWindow() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  ScriptedPeer p(QStringLiteral("Bình"), &h.clock());
  ScriptedPeer q(QStringLiteral("Chi"), &h.clock());
  QVERIFY(linkUp(a, p));
  QVERIFY(linkUp(a, q));
  Json bad = kind("ack");
  bad["id"] = 42;  // must be a string
  const QString first = QStringLiteral("Bỏ qua một gói tin lỗi từ ") + p.fingerprint() + QStringLiteral(": ");
  const QString summary = QStringLiteral("Bỏ qua thêm 249 gói tin lỗi từ ") + p.fingerprint() +
                          QStringLiteral(" trong 60 giây, lần cuối: ");
  for (int i = 0; i < 250; ++i) p.send(bad);
  QVERIFY(p.roundTrip());
  QCOMPARE(NodeHarness::logCount(first), 1);
  QCOMPARE(NodeHarness::logCount(QStringLiteral("Bỏ qua thêm")), 0);
  // Another peer's window is its own.
  q.send(bad);
  QVERIFY(q.roundTrip());
  QCOMPARE(NodeHarness::logCount(QStringLiteral("Bỏ qua một gói tin lỗi từ ") + q.fingerprint()), 1);

  // Time passes in steps with round trips, so neither link falls silent.
  auto pass = [&](qint64 ms) {
    for (qint64 left = ms; left > 0; left -= 10'000) {
      h.clock().advance(std::min<qint64>(left, 10'000));
      if (!p.roundTrip() || !q.roundTrip()) return false;
    }
    return true;
  };
  QVERIFY(pass(59'999));
  QCOMPARE(NodeHarness::logCount(QStringLiteral("Bỏ qua thêm")), 0);
  h.clock().advance(1);
  QVERIFY(NodeHarness::waitUntil([&] { return NodeHarness::logCount(summary) == 1; }));
  QCOMPARE(NodeHarness::logCount(first), 1);
  // The window that follows holds nothing yet: a later refusal is written at once again.
  QVERIFY(pass(60'000));
  p.send(bad);
  QVERIFY(p.roundTrip());
  QCOMPARE(NodeHarness::logCount(first), 2);
  QCOMPARE(NodeHarness::logCount(QStringLiteral("Bỏ qua thêm")), 1);
  QVERIFY(a->peer(p.id())->connected());
}

void TestChatNode::unknownKindsAreIgnoredButSpend() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  ScriptedPeer p(QStringLiteral("Bình"), &h.clock());
  QVERIFY(linkUp(a, p));
  PeerPtr entry = a->peer(p.id());
  Json noKind = Json::object();
  noKind["id"] = "x";
  Json numberKind = Json::object();
  numberKind["t"] = 5;
  p.send(kind("from-a-newer-version"));
  p.send(noKind);
  p.send(numberKind);
  p.send(kind("pong"));
  p.send(kind("ping"));
  QVERIFY(p.waitForType(QStringLiteral("pong")));
  QCOMPARE(entry->tokens, PeerState::maxTokens - 5);
  QCOMPARE(p.current()->received.size(), 1);
  QCOMPARE(NodeHarness::logCount(QStringLiteral("Bỏ qua một gói tin lỗi")), 0);
}

namespace {

// The accepted kinds and the part that handles each.
struct CatalogueEntry {
  const char* kind;
  const char* part;
};
constexpr CatalogueEntry kCatalogue[] = {
    {"msg", "node"},         {"recall", "node"},       {"recall-ack", "node"},     {"ping", "node"},
    {"pong", "node"},        {"ack", "node"},          {"name-new", "node"},       {"pin", "pins"},
    {"pin-ack", "pins"},     {"typing", "typing"},     {"seen", "receipts"},       {"rx", "reactions"},
    {"rx-ack", "reactions"}, {"file-offer", "files"},  {"file-accept", "files"},   {"file-decline", "files"},
    {"file-start", "files"}, {"file-end", "files"},    {"file-done", "files"},     {"file-cancel", "files"},
    {"call-offer", "calls"}, {"call-answer", "calls"}, {"call-ice", "calls"},      {"call-ring", "calls"},
    {"call-busy", "calls"},  {"call-state", "calls"},  {"call-end", "calls"},      {"ginfo", "groups"},
    {"ginfo-req", "groups"}, {"gsync", "groups"},      {"gsyncd", "groups"},       {"gmsg", "groups"},
    {"gack", "groups"},      {"gfile-get", "groups"},  {"gfile-miss", "groups"},   {"gpic-get", "groups"},
    {"gpic", "groups"},      {"relay-put", "relay"},   {"relay-deliver", "relay"}, {"relay-ack", "relay"},
    {"relay-ok", "relay"},   {"avatar", "avatars"},    {"avatar-get", "avatars"},  {"avatar-new", "avatars"},
};

}  // namespace

void TestChatNode::eachKindHasOneRoute_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("part");
  for (const CatalogueEntry& entry : kCatalogue)
    QTest::newRow(entry.kind) << QString::fromLatin1(entry.kind) << QString::fromLatin1(entry.part);
}

void TestChatNode::eachKindHasOneRoute() {
  QFETCH(QString, kind);
  QFETCH(QString, part);
  NodeHarness h;
  TestNode& a = h.add(QStringLiteral("An"));
  const MessageRoutes& routes = inside(a).routes();
  const MessageRoutes::Route* route = routes.find(kind.toStdString());
  QVERIFY(route);
  QCOMPARE(QString::fromLatin1(route->part.data(), qsizetype(route->part.size())), part);
  // Only a call offer passes a blocked sender, so that the call can be refused.
  QCOMPARE(route->fromBlocked, kind == u"call-offer");
}

void TestChatNode::theTableHoldsOnlyTheCatalogue() {
  // Nothing is routed that the catalogue does not name.
  NodeHarness h;
  TestNode& a = h.add(QStringLiteral("An"));
  for (const auto& [routed, unused] : inside(a).routes().all()) {
    const bool named = std::any_of(std::begin(kCatalogue), std::end(kCatalogue),
                                   [&](const CatalogueEntry& entry) { return routed == entry.kind; });
    QVERIFY2(named, std::string(routed).c_str());
  }
  // A part that adds a kind already routed fails at once, not at the first message.
  MessageRoutes routes;
  routes.addIgnored("node", "pong");
  QVERIFY_THROWS_EXCEPTION(std::logic_error, routes.addIgnored("relay", "pong"));
  QCOMPARE(routes.find("pong")->part, std::string_view("node"));
}

// ---------------------------------------------------------------------------------------
// Received times

void TestChatNode::receivedTimes_data() {
  QTest::addColumn<QByteArray>("ts");
  QTest::addColumn<QString>("outcome");  // "now", "out of range" or the milliseconds
  QTest::newRow("in the past") << QByteArray("1600000000000") << "1600000000000";
  QTest::newRow("in the future") << QByteArray("1900000000000") << "now";
  QTest::newRow("not a number") << QByteArray("\"1600000000000\"") << "now";
  QTest::newRow("with a fraction") << QByteArray("1600000000000.5") << "now";
  QTest::newRow("beyond the times, within 64 bits") << QByteArray("9223372036854775807") << "out of range";
  // Every number from 2^63 on is one case, however the reader keeps it.
  QTest::newRow("2^63") << QByteArray("9223372036854775808") << "out of range";
  QTest::newRow("2^64 - 1") << QByteArray("18446744073709551615") << "out of range";
  QTest::newRow("10^20") << QByteArray("100000000000000000000") << "out of range";
  QTest::newRow("1e300") << QByteArray("1e300") << "out of range";
  QTest::newRow("below -2^63") << QByteArray("-9223372036854775809") << "out of range";
}

void TestChatNode::receivedTimes() {
  QFETCH(QByteArray, ts);
  QFETCH(QString, outcome);
  NodeHarness h;
  TestNode& a = h.add(QStringLiteral("An"));
  const Json value = json::parse(ts);
  if (outcome == QStringLiteral("out of range")) {
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, chat_node::receivedTime(value, nodeNow(a)));
  } else if (outcome == QStringLiteral("now")) {
    QCOMPARE(chat_node::receivedTime(value, nodeNow(a)), nodeNow(a));
  } else {
    QCOMPARE(models::toMs(chat_node::receivedTime(value, nodeNow(a))), outcome.toLongLong());
  }
}

// ---------------------------------------------------------------------------------------
// Sending

void TestChatNode::sendReturnsTheItemWhateverHappensMeanwhile_data() {
  QTest::addColumn<bool>("file");
  QTest::addColumn<bool>("nodeDestroyed");  // else the item is removed
  QTest::newRow("text, node destroyed") << false << true;
  QTest::newRow("text, item removed") << false << false;
  QTest::newRow("file, node destroyed") << true << true;
  QTest::newRow("file, item removed") << true << false;
}

// The send returns its item however the dial ends: also when the node is destroyed or the
// item removed while it waits (the item as it last stood), never an error in its place.
void TestChatNode::sendReturnsTheItemWhateverHappensMeanwhile() {
  QFETCH(bool, file);
  QFETCH(bool, nodeDestroyed);
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  const QString peer = fakeId(3);
  PeerPtr entry = inside(a)._peer(peer, QStringLiteral("Bình"), true);
  entry->address = QHostAddress(QHostAddress::LocalHost);
  entry->port = 9;
  async::Completion<void> gate;
  a.connector = [gate](QHostAddress, quint16, qint64) { return heldDial(gate); };
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("ảnh.png"));
  {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("png");
  }
  auto out = std::make_shared<SendOutcome>();
  collectSend(file ? a->sendFile(peer, path) : a->sendText(peer, QStringLiteral("chào")), out);
  QVERIFY(NodeHarness::waitUntil([&] { return a.dials.size() == 1; }));
  QVERIFY(!out->done);
  if (nodeDestroyed) {
    h.destroy(a);
  } else {
    a->store().removeItems(peer, [](const ChatItem&) { return true; });
  }
  gate.complete();
  QVERIFY(NodeHarness::waitUntil([&] { return out->done; }));
  QVERIFY2(out->error.isEmpty(), qPrintable(out->error));
  QVERIFY(out->item);
  QCOMPARE(out->item->peer(), peer);
  QVERIFY(out->item->out());
  if (file) {
    QVERIFY(out->item->file());
    QCOMPARE(out->item->file()->name, QStringLiteral("ảnh.png"));
  } else {
    QCOMPARE(out->item->text(), std::optional<QString>(QStringLiteral("chào")));
    QCOMPARE(out->item->status(), MessageStatus::pending);
  }
}

// ---------------------------------------------------------------------------------------
// Connections in their hello

// Accepted connections that have not finished their hello are capped per source address and
// in total; the excess is closed at once, and the place is free again once a hello ends.
void TestChatNode::pendingHellosAreCapped() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  std::vector<std::unique_ptr<QTcpSocket>> sockets;
  auto dialFrom = [&](int host) -> QTcpSocket* {
    auto socket = std::make_unique<QTcpSocket>();
    // Any 127.x.y.z is the loopback interface: one source address per host number.
    if (!socket->bind(QHostAddress(QStringLiteral("127.0.0.%1").arg(host)), 0)) return nullptr;
    auto connected = std::make_shared<bool>(false);
    QObject::connect(socket.get(), &QTcpSocket::connected, [connected] { *connected = true; });
    socket->connectToHost(QHostAddress(QHostAddress::LocalHost), a.port());
    // The node's loop must run meanwhile to take the connection (which it may close at once).
    if (!NodeHarness::waitUntil([connected] { return *connected; })) return nullptr;
    sockets.push_back(std::move(socket));
    return sockets.back().get();
  };
  auto closedAtOnce = [&](QTcpSocket* socket) {
    return socket && NodeHarness::waitUntil([&] { return socket->state() == QAbstractSocket::UnconnectedState; });
  };

  for (int i = 0; i < ChatNode::maxStrangerHellosPerAddress; ++i) QVERIFY(dialFrom(1));
  QVERIFY(NodeHarness::waitUntil([&] { return a->pendingHelloCount() == ChatNode::maxStrangerHellosPerAddress; }));
  QVERIFY(closedAtOnce(dialFrom(1)));
  QCOMPARE(a->pendingHelloCount(), ChatNode::maxStrangerHellosPerAddress);

  // Other addresses fill the strangers' share (none of them is a contact's address).
  int host = 2;
  while (int(sockets.size()) - 1 < ChatNode::maxStrangerHellos) {
    for (int i = 0; i < ChatNode::maxStrangerHellosPerAddress; ++i) QVERIFY(dialFrom(host));
    ++host;
  }
  QVERIFY(NodeHarness::waitUntil([&] { return a->pendingHelloCount() == ChatNode::maxStrangerHellos; }));
  QVERIFY(closedAtOnce(dialFrom(host)));
  QCOMPARE(a->pendingHelloCount(), ChatNode::maxStrangerHellos);

  // The connections go away, their hellos fail, and a real peer gets in.
  sockets.clear();
  QVERIFY(NodeHarness::waitUntil([&] { return a->pendingHelloCount() == 0; }));
  ScriptedPeer peer(QStringLiteral("Bình"), &h.clock());
  QVERIFY(linkUp(a, peer));
}

QTEST_GUILESS_MAIN(TestChatNode)
#include "test_chat_node.moc"

}  // namespace test_chat_node
