// Strangers who hold what the node's listener offers: hellos that never finish, links that
// stay silent, transfers that never send data. Each leaves room for contacts and for new
// peers, and a stalled one gives way under pressure. An item the store could not write is
// not acknowledged. Every connection dials 127.0.0.1, from 127.0.0.x source addresses.
#include <QTcpSocket>
#include <QTest>
#include <memory>
#include <vector>

#include "files.h"
#include "json.h"
#include "node/chat_node.h"
#include "node/chat_node_files.h"
#include "node_harness.h"
#include "peer_links.h"
#include "scripted_peer.h"
#include "store/app_log.h"
#include "store/store.h"
#include "test_ids.h"

namespace test_node_strangers {

using nodetest::linkUp;
using nodetest::NodeHarness;
using nodetest::ScriptedPeer;
using nodetest::TestNode;

namespace {

QHostAddress loopback(int n) { return QHostAddress(QStringLiteral("127.0.0.%1").arg(n)); }

// A connection that never says hello.
struct StalledDial {
  std::unique_ptr<QTcpSocket> socket = std::make_unique<QTcpSocket>();
  // The node started its hello: its own hello arrived.
  bool held() const { return socket->state() == QAbstractSocket::ConnectedState && socket->bytesAvailable() > 0; }
  bool refused() const { return socket->state() == QAbstractSocket::UnconnectedState; }
};

std::vector<StalledDial> stallFrom(quint16 port, int addresses, int perAddress, int firstAddress = 2) {
  std::vector<StalledDial> dials;
  for (int a = 0; a < addresses; ++a) {
    for (int i = 0; i < perAddress; ++i) {
      StalledDial dial;
      dial.socket->bind(loopback(firstAddress + a));
      dial.socket->connectToHost(QHostAddress(QHostAddress::LocalHost), port);
      dials.push_back(std::move(dial));
    }
  }
  return dials;
}

int countHeld(const std::vector<StalledDial>& dials) {
  int n = 0;
  for (const StalledDial& d : dials) n += d.held() ? 1 : 0;
  return n;
}

// Every dial is either held or refused.
bool settled(const std::vector<StalledDial>& dials) {
  for (const StalledDial& d : dials)
    if (!d.held() && !d.refused()) return false;
  return true;
}

Json textMessage(const QString& id) {
  Json m = Json::object();
  m["t"] = "msg";
  m["id"] = json::toStd(id);
  m["text"] = "chào";
  return m;
}

Json offer(const QString& fid) {
  Json m = Json::object();
  m["t"] = "file-offer";
  m["fid"] = json::toStd(fid);
  m["name"] = "a.bin";
  m["size"] = 1000;
  return m;
}

int acksOf(const ScriptedPeer& peer, const QString& id) {
  int n = 0;
  for (const Json& ack : peer.receivedOfType(QStringLiteral("ack")))
    if (json::getString(ack, "id") == id) ++n;
  return n;
}

bool linkEnded(const ScriptedPeer& peer) { return peer.current() && peer.current()->ended; }

bool linkedTo(TestNode& node, const ScriptedPeer& peer) {
  const PeerPtr entry = node->peer(peer.id());
  return entry && entry->connected();
}

}  // namespace

class TestNodeStrangers : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void init() { AppLog::resetForTesting(); }
  void cleanup() { files::clearFaults(); }

  // ---- hellos in progress ----
  void stalledHellosLeaveRoom_data() {
    QTest::addColumn<int>("addresses");
    QTest::addColumn<int>("perAddress");
    QTest::addColumn<int>("held");
    QTest::addColumn<QString>("newcomer");  // "stranger" or "contact"
    QTest::addColumn<bool>("waitsForGiveWay");
    QTest::newRow("eight addresses, eight each")
        << 8 << 8 << 8 * ChatNode::maxStrangerHellosPerAddress << "stranger" << false;
    QTest::newRow("strangers' share full: a stalled one gives way")
        << 12 << 4 << ChatNode::maxStrangerHellos << "stranger" << true;
    QTest::newRow("strangers' share full: a contact's address has room")
        << 12 << 4 << ChatNode::maxStrangerHellos << "contact" << false;
  }
  void stalledHellosLeaveRoom() {
    QFETCH(int, addresses);
    QFETCH(int, perAddress);
    QFETCH(int, held);
    QFETCH(QString, newcomer);
    QFETCH(bool, waitsForGiveWay);
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    ScriptedPeer peer(QStringLiteral("Bình"), &h.clock());
    if (newcomer == u"contact") {
      // Heard from 127.0.0.1 as a saved contact, then gone.
      QVERIFY(linkUp(a, peer));
      QVERIFY(a->isSavedContact(peer.id()));
      peer.close();
      QVERIFY(NodeHarness::waitUntil([&] { return !linkedTo(a, peer); }));
    }
    std::vector<StalledDial> dials = stallFrom(a.port(), addresses, perAddress);
    QVERIFY(NodeHarness::waitUntil([&] { return settled(dials); }, 10'000));
    QCOMPARE(countHeld(dials), held);

    if (waitsForGiveWay) {
      // Nothing has stalled long enough yet: the newcomer is turned away...
      QVERIFY(!peer.connectTo(a.port()));
      QCOMPARE(countHeld(dials), held);
      // ...and once they have, the oldest gives way.
      h.clock().advance(ChatNode::helloGiveWayMs);
    }
    QVERIFY(linkUp(a, peer));
    QVERIFY(NodeHarness::waitUntil([&] { return settled(dials); }));
    QCOMPARE(countHeld(dials), held - (waitsForGiveWay ? 1 : 0));
  }

  // ---- established links ----
  void silentStrangerLinksAreBoundedPerAddress() {
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    const QHostAddress crowded = loopback(2);
    std::vector<std::unique_ptr<ScriptedPeer>> strangers;
    for (int i = 0; i < ChatNode::maxStrangerLinksPerAddress; ++i) {
      strangers.push_back(std::make_unique<ScriptedPeer>(QStringLiteral("Lạ %1").arg(i), &h.clock()));
      QVERIFY(strangers.back()->connectTo(a.port(), std::nullopt, crowded));
      QVERIFY(NodeHarness::waitUntil([&] { return linkedTo(a, *strangers.back()); }));
      h.clock().advance(10);  // an order of silence: the first is the quietest
    }
    // One more stranger from there is refused, and is not kept as a contact.
    ScriptedPeer extra(QStringLiteral("Thêm"), &h.clock());
    QVERIFY(extra.connectTo(a.port(), std::nullopt, crowded));
    QVERIFY(NodeHarness::waitUntil([&] { return linkEnded(extra); }));
    QVERIFY(!a->isSavedContact(extra.id()));
    // A contact from the same address is not counted with them.
    ScriptedPeer friendly(QStringLiteral("Chị"), &h.clock());
    a->addContact(friendly.id(), QStringLiteral("Chị"));
    QVERIFY(friendly.connectTo(a.port(), std::nullopt, crowded));
    QVERIFY(NodeHarness::waitUntil([&] { return linkedTo(a, friendly); }));
    // Another address is not crowded.
    ScriptedPeer elsewhere(QStringLiteral("Xa"), &h.clock());
    QVERIFY(elsewhere.connectTo(a.port(), std::nullopt, loopback(3)));
    QVERIFY(NodeHarness::waitUntil([&] { return linkedTo(a, elsewhere); }));

    // Silent long enough, the quietest stranger link of that address gives way to a new one.
    h.clock().advance(ChatNode::linkGiveWayIdleMs);
    ScriptedPeer later(QStringLiteral("Sau"), &h.clock());
    QVERIFY(later.connectTo(a.port(), std::nullopt, crowded));
    QVERIFY(NodeHarness::waitUntil([&] { return linkedTo(a, later); }));
    QVERIFY(NodeHarness::waitUntil([&] { return linkEnded(*strangers.front()); }));
    QVERIFY(linkedTo(a, friendly));
    for (size_t i = 1; i < strangers.size(); ++i) QVERIFY(!strangers[i]->current()->ended);
  }

  void strangerLinksAreBoundedInTotal() {
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    std::vector<std::unique_ptr<ScriptedPeer>> strangers;
    const int perAddress = ChatNode::maxStrangerLinksPerAddress;
    for (int i = 0; i < ChatNode::maxStrangerLinks; ++i) {
      strangers.push_back(std::make_unique<ScriptedPeer>(QStringLiteral("Lạ"), &h.clock()));
      QVERIFY(strangers.back()->connectTo(a.port(), std::nullopt, loopback(2 + i / perAddress)));
    }
    QVERIFY(NodeHarness::waitUntil([&] {
      for (const auto& s : strangers)
        if (!linkedTo(a, *s)) return false;
      return true;
    }));
    // A stranger from a fresh address finds the strangers' room full; a contact does not.
    const QHostAddress fresh = loopback(200);
    ScriptedPeer extra(QStringLiteral("Thêm"), &h.clock());
    QVERIFY(extra.connectTo(a.port(), std::nullopt, fresh));
    QVERIFY(NodeHarness::waitUntil([&] { return linkEnded(extra); }));
    ScriptedPeer friendly(QStringLiteral("Chị"), &h.clock());
    a->addContact(friendly.id(), QStringLiteral("Chị"));
    QVERIFY(friendly.connectTo(a.port(), std::nullopt, fresh));
    QVERIFY(NodeHarness::waitUntil([&] { return linkedTo(a, friendly); }));
  }

  // ---- acknowledgements ----
  void anItemTheStoreCannotWriteIsNotAcknowledged() {
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    ScriptedPeer p(QStringLiteral("Bình"), &h.clock());
    QVERIFY(linkUp(a, p));
    // Out of descriptors for the conversation's files.
    files::injectFault({files::Op::Open, EMFILE, QStringLiteral("chats"), -1});
    const QString id = newId();
    p.send(textMessage(id));
    QVERIFY(NodeHarness::waitUntil([&] { return a->store().failures() > 0; }));
    QVERIFY(p.roundTrip());
    NodeHarness::settle();
    QCOMPARE(acksOf(p, id), 0);
    // The sender sends it again, as it does until the "ack" comes; by then the disk works.
    files::clearFaults();
    p.send(textMessage(id));
    QVERIFY(NodeHarness::waitUntil([&] { return acksOf(p, id) == 1; }));
    QVERIFY(files::readAll(a->store().journalPath(p.id())).contains(id.toUtf8()));
  }

  // ---- transfers ----
  void strangersLeaveTransfersToContacts() {
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    // Eight strangers each offer four files that are accepted and never sent.
    std::vector<std::unique_ptr<ScriptedPeer>> strangers;
    for (int i = 0; i < 8; ++i) {
      strangers.push_back(std::make_unique<ScriptedPeer>(QStringLiteral("Lạ %1").arg(i), &h.clock()));
      QVERIFY(strangers.back()->connectTo(a.port(), std::nullopt, loopback(2 + i)));
      QVERIFY(NodeHarness::waitUntil([&] { return linkedTo(a, *strangers.back()); }));
      for (int f = 0; f < FileTransfers::maxOpenTransfersPerPeer; ++f) strangers.back()->send(offer(newId()));
      QVERIFY(strangers.back()->roundTrip());
    }
    auto strangerAccepts = [&] {
      int n = 0;
      for (const auto& s : strangers) n += int(s->receivedOfType(QStringLiteral("file-accept")).size());
      return n;
    };
    QVERIFY(NodeHarness::waitUntil([&] { return strangerAccepts() == FileTransfers::maxStrangerTransfers; }));
    NodeHarness::settle();
    QCOMPARE(strangerAccepts(), FileTransfers::maxStrangerTransfers);

    // A contact's files are accepted at once, up to its own bound.
    ScriptedPeer contact(QStringLiteral("Chị"), &h.clock());
    a->addContact(contact.id(), QStringLiteral("Chị"));
    QVERIFY(linkUp(a, contact));
    const int perPeer = FileTransfers::maxOpenTransfersPerPeer;
    for (int f = 0; f <= perPeer; ++f) contact.send(offer(newId()));
    QVERIFY(contact.waitForType(QStringLiteral("file-accept"), perPeer));
    NodeHarness::settle();
    QCOMPARE(contact.receivedOfType(QStringLiteral("file-accept")).size(), perPeer);
    // The one beyond it waits until a transfer has been quiet for slotIdleMs, then takes its
    // place; the quiet one is cancelled, its partial file kept.
    h.clock().advance(FileTransfers::slotIdleMs + ChatNode::tickMs);
    QVERIFY(contact.waitForType(QStringLiteral("file-accept"), perPeer + 1));
    QVERIFY(contact.waitForType(QStringLiteral("file-cancel")));
  }
};

QTEST_MAIN(TestNodeStrangers)
#include "test_node_strangers.moc"

}  // namespace test_node_strangers
