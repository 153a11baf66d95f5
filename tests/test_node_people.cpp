// People, flags and housekeeping between nodes on 127.0.0.1 (and with scripted peers):
// blocking during a call and during transfers, unblocking, the flags, the three kinds of
// conversation delete and a removed peer coming back, local deletes, erasing the history,
// renaming, applying settings (relay restarts, newly blocked peers, a failed save),
// refreshing the network, linking by address, names another contact already shows and
// finding peers by the start of their id.
#include <QDir>
#include <QTcpServer>
#include <QUuid>
#include <QtTest>
#include <cerrno>

#include "files.h"
#include "node/chat_node.h"
#include "node/chat_node_calls.h"
#include "node/chat_node_extras.h"
#include "node/chat_node_groups.h"
#include "node/node_inside.h"
#include "node_harness.h"
#include "peer_links.h"
#include "scripted_peer.h"
#include "store/app_log.h"
#include "stored_item.h"

namespace test_node_people {

using namespace nodetest;

namespace {

// The offer body that ringFrom sends. No test here reads it back, so it stands only for the text
// an offer has to carry.
const QString kOfferSdp = QStringLiteral("v=0\r\no=- offer");

// Two started nodes that have been introduced to each other in both directions but are not linked
// until link() is called. `h` has to stay the first member: members are initialised in declaration
// order, and `a` and `b` are references obtained from `h`.
struct Linked {
  NodeHarness h;
  TestNode& a;
  TestNode& b;
  explicit Linked(HarnessOptions options = {})
      : h(options), a(h.addStarted(QStringLiteral("An"))), b(h.addStarted(QStringLiteral("Bình"))) {
    h.introduce(a, b);
    h.introduce(b, a);
  }
  // False when either the connect or the wait fails, and the wait is skipped after a failed
  // connect. Callers wrap it in QVERIFY themselves, because a QVERIFY in a helper would leave only
  // the helper and not the test.
  bool link() { return h.connect(a, b) && h.waitLinked(a, b); }
};

// `caller` calls `callee` and sends its offer; waits until it rings there.
std::shared_ptr<CallSession> ringFrom(TestNode& caller, TestNode& callee) {
  // Starting the call does not send the offer; that goes out by hand in the next step under the
  // same cid. The returned session is kept by the tests so that they can still read its endReason
  // after the node has let go of its current call.
  auto call = NodeHarness::run(caller->calls().startCall(callee.id(), CallMedia::audio));
  if (!call) return nullptr;
  NodeHarness::run(caller->calls().sendCallSignal(CallMessages::offer(call->cid, CallMedia::audio, kOfferSdp)));
  // Comparing the cid makes sure that it is this call that rings, not another one the callee may
  // still hold.
  if (!NodeHarness::waitUntil([&] { return callee->currentCall() && callee->currentCall()->cid == call->cid; }))
    return nullptr;
  return call;
}

// B sends A a text and A has it.
bool textArrives(TestNode& from, TestNode& to, const QString& text) {
  NodeHarness::run(from->sendText(to.id(), text));
  return NodeHarness::waitUntil([&] {
    // Fetched anew on each poll, since there may be no list for this sender until the first item
    // is stored. The search covers the whole conversation, so a second use within one test needs a
    // different text: "hai" after "một", or the older item would satisfy the wait at once.
    const ChatStore::ChatList* list = to->store().items(from.id());
    if (!list) return false;
    for (const ChatItem& item : *list)
      if (item.text() == text) return true;
    return false;
  });
}

// The content is `size` times the letter f, so files made here differ only in name and length.
QString writeFile(const QString& dir, const QString& name, qint64 size) {
  const QString path = QDir(dir).filePath(name);
  files::writeAtomic(path, QByteArray(size, 'f'));
  return path;
}

// Empty both when the item is not there yet and when it carries no file. An empty optional equals
// no state, so a waitUntil that compares the result simply goes on polling until the item arrives.
std::optional<FileState> stateOf(TestNode& node, const QString& conversation, const QString& id) {
  const ChatItem* item = storedItem(node, conversation, id);
  if (!item || !item->file()) return std::nullopt;
  return item->file()->state;
}

// Looks at the rows the node presents, which is not the same as what the store holds: after notes
// to self are deleted, the store has no such conversation but the row is still listed.
bool hasRow(ChatNode& node, const QString& key) {
  for (const Conversation& c : node.conversations())
    if (c.id == key) return true;
  return false;
}

// Listening without a port lets the system pick a free one. The number is read before close(),
// because a server that is not listening reports port 0. A dial to it is then refused, as long as
// nothing else takes the port in the meantime.
quint16 closedPort() {
  QTcpServer server;
  server.listen(QHostAddress::LocalHost);
  const quint16 port = server.serverPort();
  server.close();
  return port;
}

}  // namespace

// Each test builds its own harness with its own nodes, so tests can run alone or in any order.
// What a harness does not own, the injected file faults, is cleared in cleanup().
class TestNodePeople : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Runs after each test and each data row, also after a failed one. A fault left behind would
  // make settings saves fail in tests that have nothing to do with it.
  void cleanup() { files::clearFaults(); }

  // ---- blocking ----

  void blockingTwiceOrABadIdChangesOnce() {
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    // Forty lower-case hex digits pass as a peer id. Of the calls below, the repeat, the node's
    // own id, the malformed text and the forty upper-case digits must leave the list as the first
    // call made it, with one log line in total.
    const QString id = QString(40, u'c');
    const QString line = QStringLiteral("Đã chặn ") + identity::fingerprint(id);
    NodeHarness::run(a->block(id));
    NodeHarness::run(a->block(id));
    NodeHarness::run(a->block(a.id()));
    NodeHarness::run(a->block(QStringLiteral("not-a-peer")));
    NodeHarness::run(a->block(QString(40, u'C')));
    QCOMPARE(a->blocked(), QStringList{id});
    QCOMPARE(NodeHarness::logCount(line), 1);
    // Read back through the store, so the block is known to have been saved and not just held in
    // memory.
    QCOMPARE(NodeHarness::run(a->store().loadSettings()).blocked, QStringList{id});

    // Unblocking what is not blocked does nothing at all.
    NodeHarness::settle();
    // The baseline is taken after settling; a notice still pending from the blocks above would
    // otherwise be counted against the unblock.
    const int changes = a.spy.changes;
    NodeHarness::run(a->unblock(QString(40, u'd')));
    NodeHarness::settle();
    QCOMPARE(a.spy.changes, changes);
    NodeHarness::run(a->unblock(id));
    QVERIFY(a->blocked().isEmpty());
    QCOMPARE(NodeHarness::logCount(QStringLiteral("Đã bỏ chặn ") + identity::fingerprint(id)), 1);
    QVERIFY(NodeHarness::run(a->store().loadSettings()).blocked.isEmpty());
  }

  // Blocking B during a call and two offered files (one each way): the call ends declined
  // on both sides, both files fail on both sides, a finished file stays done, the link
  // stays open, and the counters go.
  void blockingDuringACallAndTransfers() {
    Linked l;
    QVERIFY(l.link());
    const QString dir = QDir(l.a.profileDir).filePath(QStringLiteral("out"));
    QDir().mkpath(dir);
    // A finished file first.
    const ChatItem done = NodeHarness::run(l.a->sendFile(l.b.id(), writeFile(dir, QStringLiteral("done.txt"), 10)));
    QVERIFY(NodeHarness::waitUntil([&] { return stateOf(l.a, l.b.id(), done.id()) == FileState::done; }));
    // Switched off only now: the first file had to complete by itself, while the next two must
    // stay offered so that the block catches them unfinished. settings() gives the live object, so
    // this takes effect without applySettings.
    l.a->settings().autoAcceptFiles = false;
    l.b->settings().autoAcceptFiles = false;
    const ChatItem out = NodeHarness::run(l.a->sendFile(l.b.id(), writeFile(dir, QStringLiteral("out.txt"), 20)));
    const ChatItem in = NodeHarness::run(l.b->sendFile(l.a.id(), writeFile(dir, QStringLiteral("in.txt"), 30)));
    // Each offer is checked at its receiver, which shows that both nodes know of both files before
    // the block.
    QVERIFY(NodeHarness::waitUntil([&] {
      return stateOf(l.b, l.a.id(), out.id()) == FileState::offered &&
             stateOf(l.a, l.b.id(), in.id()) == FileState::offered;
    }));
    // Gives A something unread, so that the zero after the block shows a counter that was cleared
    // and not one that never moved.
    QVERIFY(textArrives(l.b, l.a, QStringLiteral("chào")));
    QVERIFY(l.a->unread(l.b.id()) > 0);
    const auto call = ringFrom(l.a, l.b);
    QVERIFY(call);

    NodeHarness::run(l.a->block(l.b.id()));
    QVERIFY(l.a->isBlocked(l.b.id()));
    // A's own state is checked straight away, because block() has completed by then. B's state is
    // polled, because B learns of the end of the call and of the files over the link.
    QVERIFY(!l.a->currentCall());
    QCOMPARE(call->endReason, std::optional<CallEndReason>(CallEndReason::declined));
    QVERIFY(NodeHarness::waitUntil([&] { return !l.b->currentCall(); }));
    QCOMPARE(l.a->unread(l.b.id()), 0);
    QCOMPARE(stateOf(l.a, l.b.id(), out.id()), std::optional<FileState>(FileState::failed));
    QCOMPARE(stateOf(l.a, l.b.id(), in.id()), std::optional<FileState>(FileState::failed));
    QCOMPARE(stateOf(l.a, l.b.id(), done.id()), std::optional<FileState>(FileState::done));
    QVERIFY(NodeHarness::waitUntil([&] {
      return stateOf(l.b, l.a.id(), out.id()) == FileState::failed &&
             stateOf(l.b, l.a.id(), in.id()) == FileState::failed;
    }));
    QCOMPARE(stateOf(l.b, l.a.id(), done.id()), std::optional<FileState>(FileState::done));
    QVERIFY(l.a->peer(l.b.id())->connected());

    // From now on B's texts are dropped.
    NodeHarness::run(l.b->sendText(l.a.id(), QStringLiteral("còn đó không")));
    // There is no event to wait for when a text must not arrive, so the test allows it some time
    // and then looks at the counter.
    NodeHarness::settle(60);
    QCOMPARE(l.a->unread(l.b.id()), 0);
  }

  // A failed settings save still stops the peer that was just blocked, then raises.
  void failedSaveStillStopsTheBlockedPeer_data() {
    // Chooses the way in: false calls block(), true adds the id to a copy of the settings and
    // applies that. Both rows must end in the same state.
    QTest::addColumn<bool>("throughSettings");
    QTest::newRow("block") << false;
    QTest::newRow("applySettings") << true;
  }
  void failedSaveStillStopsTheBlockedPeer() {
    QFETCH(bool, throughSettings);
    Linked l;
    QVERIFY(l.link());
    QVERIFY(textArrives(l.b, l.a, QStringLiteral("một")));
    // This time B is the caller, so A holds an incoming call when it blocks.
    const auto call = ringFrom(l.b, l.a);
    QVERIFY(call);
    QCOMPARE(l.a->unread(l.b.id()), 1);
    // Injected only after linking, the text and the call, so that the set-up is not hit. From here
    // on the rename onto settings.json fails with EIO, which is what makes the save raise.
    files::injectFault({files::Op::Rename, EIO, QStringLiteral("settings.json"), -1});
    if (throughSettings) {
      // settings() is the live object, so the edit goes into a copy and reaches the node only
      // through applySettings.
      AppSettings edited = l.a->settings().copy();
      edited.blocked.append(l.b.id());
      QVERIFY_THROWS_EXCEPTION(std::exception, NodeHarness::run(l.a->applySettings(edited)));
    } else {
      QVERIFY_THROWS_EXCEPTION(std::exception, NodeHarness::run(l.a->block(l.b.id())));
    }
    // The save failed, so this is the state in memory: the block holds for the running node
    // although the file was not replaced.
    QVERIFY(l.a->isBlocked(l.b.id()));
    QCOMPARE(l.a->unread(l.b.id()), 0);
    QVERIFY(!l.a->currentCall());
    QVERIFY(NodeHarness::waitUntil([&] { return !l.b->currentCall(); }));
  }

  // ---- flags ----

  void flagsAreSavedOnce() {
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    // An id the node has never met: flags are kept by key and need neither a peer nor a
    // conversation.
    const QString key = QString(40, u'e');
    NodeHarness::run(a->setPinned(key, true));
    NodeHarness::run(a->setPinned(key, true));
    NodeHarness::run(a->setMuted(key, true));
    NodeHarness::run(a->setHidden(key, true));
    QVERIFY(a->isPinned(key) && a->isMuted(key) && a->isHidden(key));
    QCOMPARE(a->settings().pinned, QStringList{key});
    // Two flags are taken back and the pin is left alone. The saved settings must then show one
    // list with a single key, despite the double pin, and two empty lists, so a mix-up between the
    // flags would show.
    NodeHarness::run(a->setMuted(key, false));
    NodeHarness::run(a->setHidden(key, false));
    const AppSettings saved = NodeHarness::run(a->store().loadSettings());
    QCOMPARE(saved.pinned, QStringList{key});
    QVERIFY(saved.muted.isEmpty());
    QVERIFY(saved.hidden.isEmpty());
  }

  // ---- deleting ----

  void deletingADirectConversationAndTheComeBack() {
    Linked l;
    QVERIFY(l.link());
    QVERIFY(textArrives(l.b, l.a, QStringLiteral("một")));
    // Creates typing state at A, so that the later check on typingIn has something to see cleared.
    l.b->extras().setTyping(l.a.id(), true);
    QVERIFY(NodeHarness::waitUntil([&] { return l.a->extras().typingIn(l.b.id()) == QStringList{l.b.id()}; }));
    QVERIFY(l.a->isSavedContact(l.b.id()));
    QCOMPARE(l.a->unread(l.b.id()), 1);

    NodeHarness::run(l.a->deleteConversation(l.b.id()));
    QVERIFY(!l.a->store().hasConversation(l.b.id()));
    QVERIFY(!l.a->peer(l.b.id()));
    QVERIFY(!l.a->isSavedContact(l.b.id()));
    QVERIFY(l.a->store().isRemoved(l.b.id()));
    QCOMPARE(l.a->unread(l.b.id()), 0);
    QVERIFY(l.a->extras().typingIn(l.b.id()).isEmpty());
    QVERIFY(!hasRow(l.a.node(), l.b.id()));
    // B keeps its own entry for A, and only the link goes down; deleting is a local matter for A.
    QVERIFY(NodeHarness::waitUntil([&] { return !l.b->peer(l.a.id())->connected(); }));

    // A new message from B brings B back.
    QVERIFY(textArrives(l.b, l.a, QStringLiteral("hai")));
    QVERIFY(!l.a->store().isRemoved(l.b.id()));
    QVERIFY(l.a->peer(l.b.id()));
    QVERIFY(l.a->isSavedContact(l.b.id()));
    QVERIFY(hasRow(l.a.node(), l.b.id()));
  }

  void deletingDuringACallEndsItFirst() {
    Linked l;
    QVERIFY(l.link());
    const auto call = ringFrom(l.b, l.a);
    QVERIFY(call);
    NodeHarness::run(l.a->deleteConversation(l.b.id()));
    QVERIFY(!l.a->currentCall());
    QVERIFY(NodeHarness::waitUntil([&] { return !l.b->currentCall(); }));
    // A late record would be written around the end of the call, so the wait comes after both
    // sides have let it go.
    NodeHarness::settle(40);
    // The call's record did not bring the conversation back.
    QVERIFY(!l.a->store().hasConversation(l.b.id()));
    QVERIFY(l.a->store().isRemoved(l.b.id()));
    QVERIFY(!hasRow(l.a.node(), l.b.id()));
  }

  void deletingNotesToSelfRemovesTheCloudFolder() {
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    NodeHarness::run(a->sendText(a.id(), QStringLiteral("ghi chú")));
    // Notes to self are the conversation under the node's own id. The file is put in the cloud
    // folder by hand so that there is a folder to remove.
    const QString cloud = QDir(a.dataDir()).filePath(QStringLiteral("cloud"));
    writeFile(cloud, QStringLiteral("copy.bin"), 5);
    NodeHarness::run(a->deleteConversation(a.id()));
    QVERIFY(!a->store().hasConversation(a.id()));
    QVERIFY(!QDir(cloud).exists());
    // Unlike a deleted peer, the own id is not marked as removed, and its row stays in the list
    // with nothing stored behind it.
    QVERIFY(!a->store().isRemoved(a.id()));
    QVERIFY(hasRow(a.node(), a.id()));
  }

  void deletingAGroupConversation() {
    Linked l;
    QVERIFY(l.link());
    // Deleting works in two stages. While A is a member, it empties the messages and keeps the
    // group. Leaving alone keeps the group as well; only a delete after leaving removes both the
    // group and its conversation.
    const Group group = NodeHarness::run(l.a->groups().createGroup(QStringLiteral("Nhóm"), {l.b.id()}));
    const QString key = QStringLiteral("g_") + group.id();
    QVERIFY(l.a->store().hasConversation(key));
    NodeHarness::run(l.a->deleteConversation(key));
    QVERIFY(l.a->store().hasGroup(group.id()));
    QVERIFY(l.a->messages(key).isEmpty());

    NodeHarness::run(l.a->groups().leaveGroup(group.id()));
    QVERIFY(l.a->store().hasGroup(group.id()));
    NodeHarness::run(l.a->deleteConversation(key));
    QVERIFY(!l.a->store().hasGroup(group.id()));
    QVERIFY(!l.a->store().hasConversation(key));
  }

  void deletingLocally() {
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    const ChatItem kept = NodeHarness::run(a->sendText(a.id(), QStringLiteral("giữ")));
    const ChatItem gone = NodeHarness::run(a->sendText(a.id(), QStringLiteral("bỏ")));
    NodeHarness::settle();
    int changes = a.spy.changes;
    // Two ways to miss: a well-formed id that no item has, then a real item id under the wrong
    // conversation. Neither may remove anything or announce a change.
    NodeHarness::run(a->deleteLocally(a.id(), QStringLiteral("0d8e1c5e-1111-4222-8333-444455556666")));
    NodeHarness::run(a->deleteLocally(QString(40, u'f'), gone.id()));
    NodeHarness::settle();
    QCOMPARE(a.spy.changes, changes);
    QCOMPARE(a->store().items(a.id())->size(), 2);
    NodeHarness::run(a->deleteLocally(a.id(), gone.id()));
    QCOMPARE(a->store().items(a.id())->size(), 1);
    QCOMPARE(a->store().items(a.id())->first().id(), kept.id());
    // Change notices are counted after settling, as for the baseline above, so that one still on
    // its way is not missed.
    NodeHarness::settle();
    QVERIFY(a.spy.changes > changes);

    // Notes to self: a copy in the cloud folder goes with its item, a file elsewhere stays.
    const QString inCloud = writeFile(QDir(a.dataDir()).filePath(QStringLiteral("cloud")), QStringLiteral("c.bin"), 3);
    const QString outside = writeFile(a.profileDir, QStringLiteral("o.bin"), 3);
    QStringList ids;
    // The two items are alike except for the folder their path points into, so the different
    // outcome below can come only from the location. They go directly into the store, with files
    // that really exist on disk.
    for (const QString& path : {inCloud, outside}) {
      const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
      putItem(
          a, ChatItem(id, true, a.id(), nodeNow(a),
                      {.file = FileInfo{.name = QStringLiteral("x"), .size = 3, .path = path, .state = FileState::done},
                       .status = MessageStatus::seen}));
      ids << id;
    }
    NodeHarness::run(a->deleteLocally(a.id(), ids[0]));
    NodeHarness::run(a->deleteLocally(a.id(), ids[1]));
    QVERIFY(!files::exists(inCloud));
    QVERIFY(files::exists(outside));
  }

  void erasingTheHistoryKeepsPeople() {
    Linked l;
    QVERIFY(l.link());
    QVERIFY(textArrives(l.b, l.a, QStringLiteral("một")));
    // Together with B's text this gives A a direct conversation and notes to self, so the empty
    // list below covers both kinds.
    NodeHarness::run(l.a->sendText(l.a.id(), QStringLiteral("ghi chú")));
    writeFile(QDir(l.a.dataDir()).filePath(QStringLiteral("cloud")), QStringLiteral("c.bin"), 3);
    NodeHarness::run(l.a->eraseHistory());
    QVERIFY(l.a->store().conversations().isEmpty());
    QCOMPARE(l.a->totalUnread(), 0);
    // The contact and the peer entry survive here, whereas deleteConversation drops both for the
    // peer concerned.
    QVERIFY(l.a->isSavedContact(l.b.id()));
    QVERIFY(l.a->peer(l.b.id()));
    QVERIFY(!QDir(QDir(l.a.dataDir()).filePath(QStringLiteral("cloud"))).exists());
  }

  // ---- own name ----

  void renaming() {
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    const QString before = a->identity().name();
    // A name of blanks only is ignored. In the next one the outer blanks and the tab are cut off
    // and the space inside stays: "  Minh Châu \t" becomes "Minh Châu".
    NodeHarness::run(a->rename(QStringLiteral("   ")));
    QCOMPARE(a->identity().name(), before);
    NodeHarness::run(a->rename(QStringLiteral("  Minh Châu \t")));
    QCOMPARE(a->identity().name(), QStringLiteral("Minh Châu"));
    // The name passed here differs from the expected one, so a match can only have come from the
    // identity file.
    const Identity saved = NodeHarness::run(Identity::loadOrCreate(a.identityFile(), QStringLiteral("x")));
    QCOMPARE(saved.name(), QStringLiteral("Minh Châu"));
  }

  // A rename reaches a peer that is linked already, over the link, at once; it is still
  // held to the rule that no peer takes a name another saved contact shows.
  void renameReachesLinkedPeers_data() {
    // `name` is what A renames itself to and `shown` is what B then displays. In the second row
    // "chi mai" differs only in case from B's saved contact "Chi Mai", so B goes on showing "An".
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");
    QTest::newRow("a new name") << "Minh Châu"
                                << "Minh Châu";
    QTest::newRow("another contact's name") << "chi mai"
                                            << "An";
  }
  void renameReachesLinkedPeers() {
    QFETCH(QString, name);
    QFETCH(QString, shown);
    Linked l;
    // Entered before the link exists, so that B already holds the competing contact when A's
    // rename arrives.
    inside(l.b)._peer(QString(40, u'3'), QStringLiteral("Chi Mai"), true);
    QVERIFY(l.link());
    QCOMPARE(l.b->peer(l.a.id())->contact().name, QStringLiteral("An"));
    const ChannelPtr before = l.b->peer(l.a.id())->channel;
    NodeHarness::run(l.a->rename(name));
    // A ping after the rename comes back once B has handled everything before it.
    ChannelPtr link = l.a->peer(l.b.id())->channel;
    // Read before the ping goes out. If it were read afterwards, a quick answer could already be
    // included and the wait would never see the counter rise.
    const quint64 answers = link->receiveCounter();
    Json ping = Json::object();
    ping["t"] = "ping";
    NodeHarness::run(link->sendJson(ping));
    QVERIFY(NodeHarness::waitUntil([&] { return link->receiveCounter() > answers; }));
    QCOMPARE(l.b->peer(l.a.id())->contact().name, shown);
    // Holds in both rows: a refused name leaves the earlier one in place, still marked as
    // verified.
    QCOMPARE(l.b->peer(l.a.id())->contact().nameVerified, true);
    // The same link: the name came over it, not from a new handshake.
    QCOMPARE(l.b->peer(l.a.id())->channel, before);
    QVERIFY(l.b->isSavedContact(l.a.id()));
    QCOMPARE(l.b->store().contact(l.a.id())->name, shown);
  }

  // ---- settings ----

  void applyingSettingsRestartsTheRelayOnlyWhenItChanged() {
    NodeHarness h({.relay = RelayMode::loopback});
    TestNode& a = h.addStarted(QStringLiteral("An"));
    QVERIFY(h.waitRelayOnline(a));
    // Kept as a reference to check that applySettings writes into the same object, so that
    // references handed out earlier stay valid.
    AppSettings& live = a->settings();
    // Used only to compare addresses. After the restart further down it may point to a client that
    // is gone, so it must not be dereferenced.
    BridgeClient* first = a->bridge();

    AppSettings edited = live.copy();
    edited.themeMode = QStringLiteral("dark");
    edited.autoAcceptFiles = false;
    NodeHarness::run(a->applySettings(edited));
    QCOMPARE(&a->settings(), &live);
    QCOMPARE(live.themeMode, QStringLiteral("dark"));
    QVERIFY(!live.autoAcceptFiles);
    QCOMPARE(a->bridge(), first);
    QCOMPARE(NodeHarness::run(a->store().loadSettings()).themeMode, QStringLiteral("dark"));

    edited = live.copy();
    // Only the port differs from the live settings, which is enough for a new client. Nothing
    // listens there, so the test checks the client's port and does not wait for it to come online.
    edited.bridgePort = closedPort();
    NodeHarness::run(a->applySettings(edited));
    QVERIFY(a->bridge() != nullptr);
    QVERIFY(a->bridge() != first);
    QCOMPARE(a->bridge()->port(), edited.bridgePort);

    // Two edits at once: one relay client at a time, the last edit's in the end.
    AppSettings one = live.copy();
    one.bridgePort = h.relay()->port();
    one.bridgeToken = QStringLiteral("một");
    AppSettings two = one.copy();
    two.bridgeToken = QStringLiteral("hai");
    // QCoro tasks run as soon as they are called, up to their first suspension, so both edits are
    // under way before either is awaited. Awaiting each call in turn would never let them overlap.
    NodeHarness::runLoop([&]() -> QCoro::Task<void> {
      QCoro::Task<void> first = a->applySettings(one);
      QCoro::Task<void> second = a->applySettings(two);
      co_await std::move(first);
      co_await std::move(second);
    });
    QCOMPARE(live.bridgeToken, QStringLiteral("hai"));
    QVERIFY(h.waitRelayOnline(a));
    // One open link at the relay shows that no client from the first edit is left connected beside
    // that of the second.
    QVERIFY(NodeHarness::waitUntil([&] { return h.relay()->openLinks() == 1; }));
    QVERIFY(a->bridge()->hasToken());
  }

  void applyingSettingsStopsEveryNewlyBlockedPeer() {
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    TestNode& b = h.addStarted(QStringLiteral("Bình"));
    TestNode& c = h.addStarted(QStringLiteral("Chi"));
    for (TestNode* other : {&b, &c}) {
      h.introduce(a, *other);
      h.introduce(*other, a);
      QVERIFY(h.connect(*other, a) && h.waitLinked(a, *other));
      QVERIFY(textArrives(*other, a, QStringLiteral("chào")));
    }
    QCOMPARE(a->totalUnread(), 2);
    AppSettings edited = a->settings().copy();
    // Two peers in a single edit: if only the first were stopped, one of the two unread texts
    // would remain and the total would be 1 instead of 0.
    edited.blocked = {b.id(), c.id()};
    NodeHarness::run(a->applySettings(edited));
    QCOMPARE(a->blocked(), (QStringList{b.id(), c.id()}));
    QCOMPARE(a->totalUnread(), 0);
    // No log line for blocks made through the settings.
    QCOMPARE(NodeHarness::logCount(QStringLiteral("Đã chặn ") + identity::fingerprint(b.id())), 0);
    QCOMPARE(NodeHarness::logCount(QStringLiteral("Đã chặn ") + identity::fingerprint(c.id())), 0);
  }

  // ---- network ----

  void refreshClosesOnlyLinksSilentForMoreThan30s() {
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    ScriptedPeer early(QStringLiteral("Sớm"), &h.clock());
    ScriptedPeer late(QStringLiteral("Muộn"), &h.clock());
    QVERIFY(linkUp(a, early));
    // The harness clock makes the silence exact. `early` links at 0 s and `late` at 2 s; after
    // another 29 s they have been silent for 31 s and 29 s, one on each side of the 30 s limit.
    h.clock().advance(2'000);
    QVERIFY(linkUp(a, late));
    h.clock().advance(29'000);
    // Both are still connected here, so it is the refresh that closes the link and not the passing
    // of time.
    NodeHarness::settle();
    QVERIFY(a->peer(early.id())->connected() && a->peer(late.id())->connected());
    // Both entries are set as if heard just now, yet `early` is still closed: the refresh does not
    // go by this field. It also clears the field for both peers, as checked below.
    for (const QString& id : {early.id(), late.id()}) a->peer(id)->lastHeard = h.clock().monotonicMs();
    NodeHarness::run(a->refreshNetwork());
    QVERIFY(!a->peer(early.id())->connected());
    QVERIFY(a->peer(late.id())->connected());
    QVERIFY(!a->peer(early.id())->lastHeard && !a->peer(late.id())->lastHeard);
    QVERIFY(NodeHarness::waitUntil([&] { return early.current()->ended; }));
    QVERIFY(!late.current()->ended);
    QCOMPARE(NodeHarness::logCount(QStringLiteral("Làm mới kết nối mạng")), 1);
  }

  void connectingByAddress() {
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    TestNode& b = h.addStarted(QStringLiteral("Bình"));
    // Marked as removed beforehand, to show that connecting by hand lifts the mark.
    a->store().addRemoved(b.id());
    const PeerPtr peer = NodeHarness::run(a->connectTo(QStringLiteral("127.0.0.1"), b.port()));
    QCOMPARE(peer->id(), b.id());
    QCOMPARE(a->peer(b.id()), peer);
    QCOMPARE(peer->address, std::optional<QHostAddress>(QHostAddress(QHostAddress::LocalHost)));
    QCOMPARE(peer->port, std::optional<int>(b.port()));
    QVERIFY(peer->connected());
    QVERIFY(!a->store().isRemoved(b.id()));
    QCOMPARE(peer->contact().name, QStringLiteral("Bình"));
    QVERIFY(NodeHarness::waitUntil([&] { return b->peer(a.id()) && b->peer(a.id())->connected(); }));

    // A refused dial reaches the caller as an exception and not as a null peer.
    QVERIFY_THROWS_EXCEPTION(std::exception, NodeHarness::run(a->connectTo(QStringLiteral("127.0.0.1"), closedPort())));
  }

  void dialAddressPrefersIPv4_data() {
    QTest::addColumn<QStringList>("answer");
    QTest::addColumn<QString>("dialled");
    QTest::newRow("IPv6 first") << QStringList{"::1", "127.0.0.1", "127.0.0.2"} << "127.0.0.1";
    QTest::newRow("IPv4 only") << QStringList{"127.0.0.3"} << "127.0.0.3";
    QTest::newRow("IPv6 only") << QStringList{"fe80::1", "::1"} << "fe80::1";
    QTest::newRow("nothing") << QStringList{} << "";
  }
  void dialAddressPrefersIPv4() {
    QFETCH(QStringList, answer);
    QFETCH(QString, dialled);
    QList<QHostAddress> addresses;
    for (const QString& text : answer) addresses.append(QHostAddress(text));
    const std::optional<QHostAddress> chosen = chat_node::dialAddressOf(addresses);
    // No address becomes a null QString, which Qt treats as equal to the empty text in the table.
    QCOMPARE(chosen ? chosen->toString() : QString(), dialled);
  }

  // ---- names and short codes ----

  void namesAnotherContactShows_data() {
    // `owner` already shows "Nguyễn An", and an empty `result` means the presenter may not use the
    // name. The comparison ignores case and diacritics, so "nguyen an" is refused, but "Nguyễn
    // Anh" has one letter more and passes. The owner may change the spelling of its own name.
    QTest::addColumn<QString>("presenter");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("result");
    const QString owner = QString(40, u'1');
    const QString other = QString(40, u'2');
    QTest::newRow("other, folded equal") << other << "nguyen an" << QString();
    QTest::newRow("other, upper case") << other << "NGUYỄN AN" << QString();
    QTest::newRow("other, different") << other << "Nguyễn Anh"
                                      << "Nguyễn Anh";
    QTest::newRow("the owner itself") << owner << "NGUYỄN AN"
                                      << "NGUYỄN AN";
    QTest::newRow("empty") << other << QString() << QString();
  }
  void namesAnotherContactShows() {
    QFETCH(QString, presenter);
    QFETCH(QString, name);
    QFETCH(QString, result);
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    const QString owner = QString(40, u'1');
    inside(a)._peer(owner, QStringLiteral("Nguyễn An"), true);
    QVERIFY(a->isSavedContact(owner));
    QCOMPARE(chat_node::claimableName(a->store().contacts(), presenter, name), result);
    // Through the peer table: a newcomer with that name is shown by its fingerprint.
    if (presenter != owner && result.isEmpty() && !name.isEmpty()) {
      const PeerPtr entry = inside(a)._peer(presenter, name, true);
      QCOMPARE(entry->contact().name, identity::fingerprint(presenter));
    }
  }

  void peersByShortCode_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QStringList>("matches");
    // Both ids begin with the same eight digits, so the short code finds both; "abcd1234fff" finds
    // only y, because x goes on with zeros. Case and the hyphen do not matter. Seven digits find
    // nothing although they are a prefix of both, and 41 are more than an id has.
    const QString x = QStringLiteral("abcd1234") + QString(32, u'0');
    const QString y = QStringLiteral("abcd1234") + QString(32, u'f');
    QTest::newRow("ABCD-1234") << "ABCD-1234" << QStringList{x, y};
    QTest::newRow("7 digits") << "abcd123" << QStringList{};
    QTest::newRow("longer code") << "abcd1234fff" << QStringList{y};
    QTest::newRow("41 digits") << QString(41, u'a') << QStringList{};
    QTest::newRow("no match") << "12345678" << QStringList{};
  }
  void peersByShortCode() {
    QFETCH(QString, code);
    QFETCH(QStringList, matches);
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    const QString x = QStringLiteral("abcd1234") + QString(32, u'0');
    const QString y = QStringLiteral("abcd1234") + QString(32, u'f');
    const QString removed = QStringLiteral("abcd1234") + QString(32, u'a');
    // y is entered before x, yet x is expected first, so the result does not follow the order of
    // entry. Only y is entered as a saved contact, and both are found. The third id shares the
    // prefix but is marked as removed and must not appear.
    inside(a)._peer(y, QStringLiteral("Y"), true);
    inside(a)._peer(x, QStringLiteral("X"));
    inside(a)._peer(removed, QStringLiteral("R"));
    a->store().addRemoved(removed);
    QCOMPARE(a->peersMatchingShortCode(code), matches);
    // The own id never appears.
    QVERIFY(a->peersMatchingShortCode(a.id().left(10)).isEmpty());
  }
};

// Gives the tests a core application with an event loop but no GUI. The .moc include has to follow
// the class, because a Q_OBJECT class defined in a .cpp file gets its meta-object code that way.
QTEST_GUILESS_MAIN(TestNodePeople)
#include "test_node_people.moc"

}  // namespace test_node_people
