// Direct texts and files on the wire, one node against a scripted peer on 127.0.0.1: the
// one immediate re-send after a stale direct link (none over the relay), the offsets a
// "file-accept" may ask for, a second accept while the file streams, cancels during a
// stream, the receiver's answers, and repeated offers answered by the receiving side.
#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include "direct_test_link.h"
#include "encoding.h"
#include "files.h"
#include "json.h"
#include "node/chat_node_files.h"
#include "node_harness.h"
#include "scripted_peer.h"
#include "stored_item.h"
#include "test_ids.h"

namespace test_direct_wire {

using directtest::ControlledLink;
using nodetest::NodeHarness;
using nodetest::ScriptedPeer;
using nodetest::TestNode;

namespace {

QString sha(const QByteArray& data) {
  return encoding::hexEncode(QCryptographicHash::hash(data, QCryptographicHash::Sha256));
}

QByteArray pattern(qint64 size) {
  QByteArray data(size, Qt::Uninitialized);
  for (qint64 i = 0; i < size; ++i) data[i] = char((i * 131 + i / 977) & 0xff);
  return data;
}

Json fileMessage(const char* kind, const QString& fid) {
  Json m = Json::object();
  m["t"] = kind;
  m["fid"] = json::toStd(fid);
  return m;
}

// A peer's "file-offer" of `size` bytes named `name`, made at `ts`.
Json offerOf(const QString& fid, qint64 ts, const char* name, qint64 size) {
  Json offer = fileMessage("file-offer", fid);
  offer["ts"] = ts;
  offer["name"] = name;
  offer["size"] = size;
  return offer;
}

Json kind(const char* t) {
  Json m = Json::object();
  m["t"] = t;
  return m;
}

QString typeOf(const Json& m) { return json::getString(m, "t").value_or(QString()); }

// One stream of a file as the peer saw it: the offset of its "file-start" and its data.
struct Stream {
  qint64 from = -1;
  QByteArray data;
  int chunks = 0;
};

// The streams of one file on a link, in order, and the digest of its "file-end".
struct Seen {
  QList<Stream> streams;
  std::optional<QString> digest;
  int ends = 0;
};

Seen streamsOf(const ScriptedPeer::Link& link, const QString& fid) {
  Seen seen;
  for (const ChannelMessage& record : link.records) {
    if (record.json) {
      const Json& m = *record.json;
      if (json::getString(m, "fid") != fid) continue;
      if (typeOf(m) == u"file-start") seen.streams.append({json::getInt(m, "from").value_or(-1), {}, 0});
      if (typeOf(m) == u"file-end") {
        seen.digest = json::getString(m, "sha256");
        ++seen.ends;
      }
    } else if (record.chunkId == fid && !seen.streams.isEmpty()) {
      seen.streams.last().data += *record.chunkData;
      seen.streams.last().chunks += 1;
    }
  }
  return seen;
}

// Sends a ping and waits for its pong: everything the peer sent before was handled.
bool barrier(ScriptedPeer& peer) {
  const qsizetype before = peer.receivedOfType(QStringLiteral("pong")).size();
  peer.send(kind("ping"));
  return peer.waitForType(QStringLiteral("pong"), int(before) + 1);
}

FileState stateOf(TestNode& node, const QString& conversation, const QString& id) {
  const ChatItem* item = storedItem(node, conversation, id);
  return item && item->file() ? item->file()->state : FileState::pending;
}

// A node and a scripted peer that dialled it.
struct Dialled {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  ScriptedPeer p{QStringLiteral("Bình"), &h.clock()};
  QTemporaryDir dir;

  bool link() {
    return p.connectTo(a.port()) &&
           NodeHarness::waitUntil([&] { return a->peer(p.id()) && a->peer(p.id())->connected(); });
  }
  QString source(const QByteArray& data) {
    const QString path = dir.filePath(QStringLiteral("nguồn.bin"));
    files::writeAtomic(path, data);
    return path;
  }
  // The node offers the file to the peer; returns its id once the offer arrived.
  QString offer(const QString& path) {
    const ChatItem item = NodeHarness::run(a->sendFile(p.id(), path));
    if (!p.waitForType(QStringLiteral("file-offer"))) return {};
    return item.id();
  }
  QString addFile(bool out, FileState state, qint64 size = 10) {
    const QString id = newId();
    FileInfo info;
    info.name = QStringLiteral("a.txt");
    info.size = size;
    info.state = state;
    if (out) info.path = dir.filePath(QStringLiteral("a.txt"));
    putItem(a, ChatItem(id, out, p.id(), nodeNow(a), {.file = info, .status = MessageStatus::delivered}));
    return id;
  }
};

}  // namespace

class TestDirectWire : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // A send that fails on a direct channel that still looked open closes it, dials once
  // more and sends again at once; over the relay nothing is retried at once.
  void staleLinkIsRedialledOnce_data() {
    QTest::addColumn<bool>("file");
    QTest::addColumn<bool>("viaRelay");
    QTest::newRow("text, direct") << false << false;
    QTest::newRow("text, relayed") << false << true;
    QTest::newRow("file offer, direct") << true << false;
    QTest::newRow("file offer, relayed") << true << true;
  }
  void staleLinkIsRedialledOnce() {
    QFETCH(bool, file);
    QFETCH(bool, viaRelay);
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    ScriptedPeer p(QStringLiteral("Bình"), &h.clock());
    const ControlledLink link = directtest::linkNodeToPeer(a.node(), p, viaRelay, &h.clock());
    QVERIFY(link.channel);
    QCOMPARE(a.dials.size(), 0);
    link.transport->die();

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.txt"));
    files::writeAtomic(path, "nội dung");
    const ChatItem item = file ? NodeHarness::run(a->sendFile(p.id(), path))
                               : NodeHarness::run(a->sendText(p.id(), QStringLiteral("còn đó không")));
    const QString wire = file ? QStringLiteral("file-offer") : QStringLiteral("msg");
    const char* key = file ? "fid" : "id";
    QVERIFY(link.channel->closed());
    const ChatItem* stored = storedItem(a, p.id(), item.id());
    QVERIFY(stored);

    if (viaRelay) {
      NodeHarness::settle(50);
      QCOMPARE(a.dials.size(), 0);
      QCOMPARE(p.links().size(), 1);
      if (file)
        QCOMPARE(stored->file()->state, FileState::pending);
      else
        QCOMPARE(stored->status(), MessageStatus::pending);
      QVERIFY(chat_node::hasOutbox(a->items(p.id()), a->clock().nowMs()));
    } else {
      QCOMPARE(a.dials.size(), 1);
      QVERIFY(NodeHarness::waitUntil([&] { return p.links().size() == 2; }));
      QVERIFY(p.waitForType(wire));
      QCOMPARE(json::getString(p.receivedOfType(wire).first(), key), item.id());
      if (file) {
        QCOMPARE(item.file()->state, FileState::offered);
        QCOMPARE(stored->file()->state, FileState::offered);
      } else {
        QCOMPARE(item.status(), MessageStatus::sent);
        QCOMPARE(stored->status(), MessageStatus::sent);
      }
    }
    for (const Json& m : p.links().first()->received) QVERIFY(typeOf(m) != wire);
  }

  // "from" of a "file-accept": inside the file only the rest is sent; anything else
  // streams the whole file. The digest always covers the whole file.
  void acceptOffsets_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QByteArray>("from");  // raw JSON; empty: no "from"
    QTest::addColumn<qint64>("streamedFrom");
    const qint64 size = 3 * 65'536 + 77;
    QTest::newRow("inside the file") << size << QByteArray("70000") << qint64(70'000);
    QTest::newRow("at a chunk boundary") << size << QByteArray("131072") << qint64(131'072);
    QTest::newRow("one byte in") << size << QByteArray("1") << qint64(1);
    QTest::newRow("the last byte") << size << QByteArray::number(size - 1) << size - 1;
    QTest::newRow("equal to the size") << size << QByteArray::number(size) << qint64(0);
    QTest::newRow("beyond the size") << size << QByteArray::number(size + 5) << qint64(0);
    QTest::newRow("negative") << size << QByteArray("-3") << qint64(0);
    QTest::newRow("a string") << size << QByteArray("\"70000\"") << qint64(0);
    QTest::newRow("a fraction") << size << QByteArray("70000.5") << qint64(0);
    QTest::newRow("missing") << size << QByteArray() << qint64(0);
    QTest::newRow("empty file") << qint64(0) << QByteArray("0") << qint64(0);
  }
  void acceptOffsets() {
    QFETCH(qint64, size);
    QFETCH(QByteArray, from);
    QFETCH(qint64, streamedFrom);
    Dialled d;
    QVERIFY(d.link());
    const QByteArray data = pattern(size);
    const QString id = d.offer(d.source(data));
    QVERIFY(!id.isEmpty());
    Json accept = fileMessage("file-accept", id);
    if (!from.isEmpty()) accept["from"] = json::parse(from);
    d.p.send(accept);
    QVERIFY(d.p.waitForType(QStringLiteral("file-end")));
    const Seen seen = streamsOf(*d.p.current(), id);
    QCOMPARE(seen.streams.size(), 1);
    QCOMPARE(seen.streams[0].from, streamedFrom);
    QVERIFY(seen.streams[0].data == data.mid(streamedFrom));
    // One chunk per block of the file that ends after the offset.
    QCOMPARE(seen.streams[0].chunks, int((size + 65'535) / 65'536 - streamedFrom / 65'536));
    QCOMPARE(seen.digest, sha(data));
    QCOMPARE(stateOf(d.a, d.p.id(), id), FileState::transferring);
    Json done = fileMessage("file-done", id);
    done["ok"] = true;
    d.p.send(done);
    QVERIFY(NodeHarness::waitUntil([&] { return stateOf(d.a, d.p.id(), id) == FileState::done; }));
  }

  // An accept is served for the user's own file in every state but done and declined
  // (also failed: that is how a receiver resumes); anything else is answered with
  // "file-cancel".
  void acceptThatCannotBeServed_data() {
    QTest::addColumn<QString>("target");  // "out", "in" or "unknown"
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("served");
    QTest::newRow("unknown id") << "unknown" << 0 << false;
    QTest::newRow("an incoming file") << "in" << int(FileState::offered) << false;
    QTest::newRow("own file, done") << "out" << int(FileState::done) << false;
    QTest::newRow("own file, declined") << "out" << int(FileState::declined) << false;
    QTest::newRow("own file, failed") << "out" << int(FileState::failed) << true;
    QTest::newRow("own file, pending") << "out" << int(FileState::pending) << true;
  }
  void acceptThatCannotBeServed() {
    QFETCH(QString, target);
    QFETCH(int, state);
    QFETCH(bool, served);
    Dialled d;
    QVERIFY(d.link());
    files::writeAtomic(d.dir.filePath(QStringLiteral("a.txt")), "0123456789");
    const QString id = target == u"unknown" ? newId() : d.addFile(target == u"out", FileState(state));
    Json accept = fileMessage("file-accept", id);
    accept["from"] = 0;
    d.p.send(accept);
    if (served) {
      QVERIFY(d.p.waitForType(QStringLiteral("file-end")));
      QCOMPARE(json::getString(d.p.receivedOfType(QStringLiteral("file-end")).first(), "sha256"), sha("0123456789"));
      QCOMPARE(storedItem(d.a, d.p.id(), id)->status(), MessageStatus::delivered);
    } else {
      QVERIFY(d.p.waitForType(QStringLiteral("file-cancel")));
      QCOMPARE(d.p.receivedOfType(QStringLiteral("file-cancel")).first().dump(), fileMessage("file-cancel", id).dump());
      QVERIFY(barrier(d.p));
      QCOMPARE(d.p.receivedOfType(QStringLiteral("file-start")).size(), 0);
      if (target != u"unknown") QCOMPARE(stateOf(d.a, d.p.id(), id), FileState(state));
    }
  }

  // Cancelling a file that is done, declined or failed does nothing and sends nothing.
  void cancelOfAFinishedFile_data() {
    QTest::addColumn<bool>("out");
    QTest::addColumn<int>("state");
    QTest::newRow("own file, done") << true << int(FileState::done);
    QTest::newRow("own file, declined") << true << int(FileState::declined);
    QTest::newRow("own file, failed") << true << int(FileState::failed);
    QTest::newRow("incoming file, done") << false << int(FileState::done);
    QTest::newRow("incoming file, declined") << false << int(FileState::declined);
  }
  void cancelOfAFinishedFile() {
    QFETCH(bool, out);
    QFETCH(int, state);
    Dialled d;
    QVERIFY(d.link());
    const QString id = d.addFile(out, FileState(state));
    NodeHarness::run(d.a->cancelTransfer(d.p.id(), id));
    QVERIFY(barrier(d.p));
    QCOMPARE(d.p.receivedOfType(QStringLiteral("file-cancel")).size(), 0);
    QCOMPARE(stateOf(d.a, d.p.id(), id), FileState(state));
  }

  // A second "file-accept" while the file streams stops the running stream (the item
  // shows failed for an instant) and starts a new one at the new offset.
  void secondAcceptSupersedesTheStream() {
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    ScriptedPeer p(QStringLiteral("Bình"), &h.clock());
    const ControlledLink link = directtest::linkNodeToPeer(a.node(), p, false, &h.clock());
    QVERIFY(link.channel);
    QTemporaryDir dir;
    const QByteArray data = pattern(10 * 65'536 + 100);
    const QString path = dir.filePath(QStringLiteral("lớn.bin"));
    files::writeAtomic(path, data);
    const QString id = NodeHarness::run(a->sendFile(p.id(), path)).id();
    QVERIFY(p.waitForType(QStringLiteral("file-offer")));
    NodeHarness::settle();

    QList<FileState> shown;
    const QMetaObject::Connection watch = QObject::connect(&a.node(), &ChatNode::changes, &a.node(), [&] {
      const FileState state = stateOf(a, p.id(), id);
      if (shown.isEmpty() || shown.last() != state) shown.append(state);
    });

    // "file-start" and three chunks go through; the fourth chunk is on the wire but its
    // send does not complete yet.
    link.transport->holdAfter(4);
    Json first = fileMessage("file-accept", id);
    first["from"] = 0;
    p.send(first);
    QVERIFY(NodeHarness::waitUntil([&] { return link.transport->held() == 1 && p.current()->chunks == 4; }));

    const qint64 offset = 2 * 65'536 + 10;
    Json second = fileMessage("file-accept", id);
    second["from"] = offset;
    p.send(second);
    // A text behind it shows when the node has handled the accept.
    const QString probe = newId();
    Json text = kind("msg");
    text["id"] = json::toStd(probe);
    text["text"] = "sau";
    p.send(text);
    QVERIFY(NodeHarness::waitUntil([&] { return storedItem(a, p.id(), probe) != nullptr; }));

    link.transport->release();
    QVERIFY(p.waitForType(QStringLiteral("file-end")));
    const Seen seen = streamsOf(*p.current(), id);
    QCOMPARE(seen.streams.size(), 2);
    QCOMPARE(seen.streams[0].from, 0);
    QCOMPARE(seen.streams[0].chunks, 4);  // nothing after the chunk that was under way
    QCOMPARE(seen.streams[1].from, offset);
    QCOMPARE(seen.ends, 1);
    // A receiver that held `offset` bytes of the first stream ends with the whole file.
    QVERIFY(seen.streams[0].data.left(offset) + seen.streams[1].data == data);
    QCOMPARE(seen.digest, sha(data));

    Json done = fileMessage("file-done", id);
    done["ok"] = true;
    p.send(done);
    QVERIFY(NodeHarness::waitUntil([&] { return stateOf(a, p.id(), id) == FileState::done; }));
    NodeHarness::settle();
    QObject::disconnect(watch);
    QCOMPARE(shown,
             (QList<FileState>{FileState::transferring, FileState::failed, FileState::transferring, FileState::done}));
  }

  // The link breaks while a chunk is still under way; the receiver comes back on a new
  // link and resumes from its partial file. The new stream waits until the old one has
  // stopped, and the receiver ends with the right file.
  void resumeOnANewLinkWhileTheOldStreamHangs() {
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    TestNode& b = h.addStarted(QStringLiteral("Bình"), [](AppSettings& s) { s.autoAcceptFiles = false; });
    h.introduce(b, a);
    const ControlledLink link = directtest::linkNodeTo(a.node(), b.port(), b.id(), false, &h.clock());
    QVERIFY(link.channel);
    QVERIFY(h.waitLinked(a, b));
    NodeHarness::settle();
    QTemporaryDir dir;
    const QByteArray data = pattern(10 * 65'536 + 100);
    const QString path = dir.filePath(QStringLiteral("lớn.bin"));
    files::writeAtomic(path, data);
    const QString id = NodeHarness::run(a->sendFile(b.id(), path)).id();
    QVERIFY(NodeHarness::waitUntil([&] { return stateOf(b, a.id(), id) == FileState::offered; }));

    link.transport->holdAfter(4);  // "file-start" and three chunks; the fourth hangs
    NodeHarness::run(b->acceptFile(a.id(), id));
    const auto receivedSoFar = [&] { return storedItem(b, a.id(), id)->file()->transferred; };
    QVERIFY(NodeHarness::waitUntil([&] { return link.transport->held() == 1 && receivedSoFar() == 4 * 65'536; }));

    b->peer(a.id())->channel->close();
    QVERIFY(NodeHarness::waitUntil([&] { return !a->peer(b.id())->connected(); }));
    // The receiver fails the transfer once its queued writes are on disk.
    QVERIFY(NodeHarness::waitUntil([&] { return stateOf(b, a.id(), id) == FileState::failed; }));
    QVERIFY(h.connect(b, a));
    // The resumed accept went out on the new link; a text behind it shows when A has it.
    QVERIFY(NodeHarness::waitUntil([&] { return stateOf(b, a.id(), id) == FileState::transferring; }));
    const QString probe = NodeHarness::run(b->sendText(a.id(), QStringLiteral("sau"))).id();
    QVERIFY(NodeHarness::waitUntil([&] { return storedItem(a, b.id(), probe) != nullptr; }));
    QCOMPARE(stateOf(a, b.id(), id), FileState::transferring);
    NodeHarness::settle();
    QCOMPARE(receivedSoFar(), 4 * 65'536);  // the new stream has not begun

    link.transport->release();
    QVERIFY(NodeHarness::waitUntil([&] { return stateOf(a, b.id(), id) == FileState::done; }));
    QCOMPARE(stateOf(b, a.id(), id), FileState::done);
    QCOMPARE(files::readAll(*storedItem(b, a.id(), id)->file()->path), data);
  }

  // A cancel during the stream, by the user or by the peer, stops it at its next chunk; a
  // later accept is served after the peer's own cancel, and refused after the user's.
  void cancelStopsTheStream_data() {
    QTest::addColumn<bool>("byPeer");
    QTest::newRow("the user cancels") << false;
    QTest::newRow("the peer cancels") << true;
  }
  void cancelStopsTheStream() {
    QFETCH(bool, byPeer);
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    ScriptedPeer p(QStringLiteral("Bình"), &h.clock());
    const ControlledLink link = directtest::linkNodeToPeer(a.node(), p, false, &h.clock());
    QVERIFY(link.channel);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("lớn.bin"));
    files::writeAtomic(path, pattern(10 * 65'536));
    const QString id = NodeHarness::run(a->sendFile(p.id(), path)).id();
    QVERIFY(p.waitForType(QStringLiteral("file-offer")));
    NodeHarness::settle();
    link.transport->holdAfter(3);
    Json accept = fileMessage("file-accept", id);
    accept["from"] = 0;
    p.send(accept);
    QVERIFY(NodeHarness::waitUntil([&] { return link.transport->held() == 1 && p.current()->chunks == 3; }));

    std::optional<QCoro::Task<void>> cancelling;
    if (byPeer) {
      p.send(fileMessage("file-cancel", id));
      const QString probe = newId();
      Json text = kind("msg");
      text["id"] = json::toStd(probe);
      text["text"] = "sau";
      p.send(text);
      QVERIFY(NodeHarness::waitUntil([&] { return storedItem(a, p.id(), probe) != nullptr; }));
    } else {
      cancelling.emplace(a->cancelTransfer(p.id(), id));  // its "file-cancel" waits behind the chunk
    }
    QCOMPARE(stateOf(a, p.id(), id), FileState::failed);
    link.transport->release();
    if (cancelling) NodeHarness::run(std::move(*cancelling));
    if (!byPeer) QVERIFY(p.waitForType(QStringLiteral("file-cancel")));
    QVERIFY(barrier(p));
    const Seen seen = streamsOf(*p.current(), id);
    QCOMPARE(seen.streams.size(), 1);
    QCOMPARE(seen.streams[0].chunks, 3);
    QCOMPARE(seen.ends, 0);
    QCOMPARE(stateOf(a, p.id(), id), FileState::failed);
    const qsizetype received = p.current()->records.size();
    p.send(accept);
    if (byPeer) {
      // The peer asks for the file again after its own cancel: a new stream from 0.
      QVERIFY(NodeHarness::waitUntil([&] { return streamsOf(*p.current(), id).ends == 1; }));
      const Seen again = streamsOf(*p.current(), id);
      QCOMPARE(again.streams.size(), 2);
      QCOMPARE(again.streams[1].from, 0);
      QCOMPARE(again.streams[1].data, pattern(10 * 65'536));
      QCOMPARE(stateOf(a, p.id(), id), FileState::transferring);
    } else {
      // A later accept of the file the user cancelled starts nothing and is answered
      // "file-cancel" at once.
      QVERIFY(barrier(p));
      QCOMPARE(p.current()->records.size(), received + 2);
      QCOMPARE(typeOf(*p.current()->records[received].json), QStringLiteral("file-cancel"));
      QCOMPARE(streamsOf(*p.current(), id).streams.size(), 1);
      QCOMPARE(stateOf(a, p.id(), id), FileState::failed);
    }
  }

  // The receiver's answers about the node's outgoing file, and the same kinds aimed at
  // an incoming item or at an id the conversation does not hold.
  void answersFromTheReceiver_data() {
    QTest::addColumn<QByteArray>("message");  // raw JSON without "fid"
    QTest::addColumn<QString>("target");      // "out", "in" or "unknown"
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("after");
    const int transferring = int(FileState::transferring);
    const int offered = int(FileState::offered);
    const int done = int(FileState::done);
    const int failed = int(FileState::failed);
    const int declined = int(FileState::declined);
    QTest::newRow("done, ok true") << QByteArray(R"({"t":"file-done","ok":true})") << "out" << transferring << done;
    QTest::newRow("done, ok as a string")
        << QByteArray(R"({"t":"file-done","ok":"true"})") << "out" << transferring << failed;
    QTest::newRow("done, ok as a number")
        << QByteArray(R"({"t":"file-done","ok":1})") << "out" << transferring << failed;
    QTest::newRow("done, no ok") << QByteArray(R"({"t":"file-done"})") << "out" << transferring << failed;
    QTest::newRow("done, ok false on a done file")
        << QByteArray(R"({"t":"file-done","ok":false})") << "out" << done << failed;
    QTest::newRow("decline") << QByteArray(R"({"t":"file-decline"})") << "out" << offered << declined;
    QTest::newRow("decline while transferring")
        << QByteArray(R"({"t":"file-decline"})") << "out" << transferring << declined;
    QTest::newRow("cancel") << QByteArray(R"({"t":"file-cancel"})") << "out" << transferring << failed;
    QTest::newRow("cancel of a done file") << QByteArray(R"({"t":"file-cancel"})") << "out" << done << done;
    QTest::newRow("done for an incoming item")
        << QByteArray(R"({"t":"file-done","ok":true})") << "in" << offered << offered;
    QTest::newRow("decline for an incoming item")
        << QByteArray(R"({"t":"file-decline"})") << "in" << offered << offered;
    QTest::newRow("done for an unknown id") << QByteArray(R"({"t":"file-done","ok":true})") << "unknown" << 0 << 0;
    QTest::newRow("decline for an unknown id") << QByteArray(R"({"t":"file-decline"})") << "unknown" << 0 << 0;
  }
  void answersFromTheReceiver() {
    QFETCH(QByteArray, message);
    QFETCH(QString, target);
    QFETCH(int, before);
    QFETCH(int, after);
    Dialled d;
    QVERIFY(d.link());
    const QString id = target == u"unknown" ? newId() : d.addFile(target == u"out", FileState(before));
    const auto count = [&d] {
      const QList<ChatItem>* list = d.a->items(d.p.id());
      return list ? list->size() : 0;
    };
    const qsizetype items = count();
    Json m = json::parse(message);
    m["fid"] = json::toStd(id);
    d.p.send(m);
    QVERIFY(barrier(d.p));
    QCOMPARE(count(), items);
    if (target != u"unknown") QCOMPARE(stateOf(d.a, d.p.id(), id), FileState(after));
    QCOMPARE(NodeHarness::logCount(QStringLiteral("Bỏ qua một gói tin lỗi")), 0);
  }

  // "ack" and "recall-ack" change only the user's own items that wait for them.
  void acknowledgements_data() {
    QTest::addColumn<QString>("ack");  // "ack" or "recall-ack"
    QTest::addColumn<bool>("out");
    QTest::addColumn<bool>("system");
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("after");
    const int pending = int(MessageStatus::pending);
    const int sent = int(MessageStatus::sent);
    const int delivered = int(MessageStatus::delivered);
    const int seen = int(MessageStatus::seen);
    const int failed = int(MessageStatus::failed);
    QTest::newRow("ack of a pending text") << "ack" << true << false << pending << delivered;
    QTest::newRow("ack of a sent text") << "ack" << true << false << sent << delivered;
    QTest::newRow("ack of a seen text") << "ack" << true << false << seen << seen;
    QTest::newRow("ack of a failed text") << "ack" << true << false << failed << failed;
    QTest::newRow("ack of an incoming text") << "ack" << false << false << pending << pending;
    QTest::newRow("recall-ack of a marker") << "recall-ack" << true << true << sent << delivered;
    QTest::newRow("recall-ack of a text") << "recall-ack" << true << false << sent << sent;
  }
  void acknowledgements() {
    QFETCH(QString, ack);
    QFETCH(bool, out);
    QFETCH(bool, system);
    QFETCH(int, before);
    QFETCH(int, after);
    Dialled d;
    QVERIFY(d.link());
    const QString id = newId();
    putItem(d.a, ChatItem(id, out, d.p.id(), nodeNow(d.a),
                          {.text = system ? QStringLiteral("recall:") + newId() : QStringLiteral("x"),
                           .status = MessageStatus(before),
                           .system = system}));
    Json m = kind(ack.toUtf8().constData());
    m[ack == u"ack" ? "id" : "marker"] = json::toStd(id);
    d.p.send(m);
    QVERIFY(barrier(d.p));
    QCOMPARE(storedItem(d.a, d.p.id(), id)->status(), MessageStatus(after));
  }

  // A "recall" from the peer: only the peer's own messages are recalled, and every string
  // "marker" is acknowledged.
  void recallFromThePeer_data() {
    QTest::addColumn<QString>("target");     // "incoming", "own", "unknown", "none"
    QTest::addColumn<QByteArray>("marker");  // raw JSON; empty: no marker
    QTest::addColumn<bool>("recalled");
    QTest::addColumn<bool>("answered");
    QTest::newRow("the peer's message") << "incoming" << QByteArray("\"m1\"") << true << true;
    QTest::newRow("the user's own message") << "own" << QByteArray("\"m1\"") << false << true;
    QTest::newRow("an unknown id") << "unknown" << QByteArray("\"m1\"") << false << true;
    QTest::newRow("no id") << "none" << QByteArray("\"m1\"") << false << true;
    QTest::newRow("no marker") << "incoming" << QByteArray() << true << false;
    QTest::newRow("marker not a string") << "incoming" << QByteArray("5") << true << false;
  }
  void recallFromThePeer() {
    QFETCH(QString, target);
    QFETCH(QByteArray, marker);
    QFETCH(bool, recalled);
    QFETCH(bool, answered);
    Dialled d;
    QVERIFY(d.link());
    const QString id = newId();
    if (target == u"incoming" || target == u"own")
      putItem(d.a, ChatItem(id, target == u"own", d.p.id(), nodeNow(d.a),
                            {.text = QStringLiteral("x"), .status = MessageStatus::delivered}));
    Json m = kind("recall");
    if (target != u"none") m["id"] = json::toStd(id);
    if (!marker.isEmpty()) m["marker"] = json::parse(marker);
    d.p.send(m);
    QVERIFY(barrier(d.p));
    const ChatItem* item = storedItem(d.a, d.p.id(), id);
    QCOMPARE(item != nullptr && item->recalled(), recalled);
    if (item && recalled) QVERIFY(!item->text());
    if (item && !recalled) QCOMPARE(item->text(), QStringLiteral("x"));
    const QList<Json> acks = d.p.receivedOfType(QStringLiteral("recall-ack"));
    QCOMPARE(acks.size(), answered ? 1 : 0);
    if (answered) QCOMPARE(acks[0].dump(), std::string(R"({"t":"recall-ack","marker":"m1"})"));
    QCOMPARE(NodeHarness::logCount(QStringLiteral("Bỏ qua một gói tin lỗi")), 0);
  }

  // The receiving side against a scripted sender: what it answers to the stream, and
  // what it keeps.
  void receiverAnswersTheStream_data() {
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("ok");  // "ok" of "file-done"
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("partialKept");
    const int done = int(FileState::done);
    const int failed = int(FileState::failed);
    QTest::newRow("whole and matching") << "whole"
                                        << "file-done" << true << done << false;
    QTest::newRow("wrong digest") << "wrong digest"
                                  << "file-done" << false << failed << false;
    QTest::newRow("short") << "short"
                           << "file-done" << false << failed << false;
    QTest::newRow("start at an unasked offset") << "bad offset"
                                                << "file-cancel" << false << failed << true;
    QTest::newRow("more than offered") << "beyond"
                                       << "file-cancel" << false << failed << true;
    QTest::newRow("no data for 90 s") << "stall"
                                      << "file-cancel" << false << failed << true;
  }
  void receiverAnswersTheStream() {
    QFETCH(QString, script);
    QFETCH(QString, answer);
    QFETCH(bool, ok);
    QFETCH(int, state);
    QFETCH(bool, partialKept);
    Dialled d;
    QVERIFY(d.link());
    const QByteArray data("0123456789");
    const QString fid = newId();
    Json offer = offerOf(fid, d.h.clock().nowMs(), "a.txt", data.size());
    d.p.send(offer);  // a peer met over a verified LAN hello is a saved contact: accepted at once
    QVERIFY(d.p.waitForType(QStringLiteral("file-accept")));
    Json accept = fileMessage("file-accept", fid);
    accept["from"] = 0;
    QCOMPARE(d.p.receivedOfType(QStringLiteral("file-accept")).first().dump(), accept.dump());

    Json start = fileMessage("file-start", fid);
    start["from"] = script == u"bad offset" ? 4 : 0;
    d.p.send(start);
    Json end = fileMessage("file-end", fid);
    end["sha256"] = json::toStd(sha(data));
    if (script == u"whole" || script == u"wrong digest") d.p.sendChunk(fid, data);
    if (script == u"wrong digest") end["sha256"] = json::toStd(sha("x"));
    if (script == u"short") {
      d.p.sendChunk(fid, data.left(5));
      end["sha256"] = json::toStd(sha(data.left(5)));
    }
    if (script == u"beyond") d.p.sendChunk(fid, data + "!");
    if (script == u"stall") {
      d.p.sendChunk(fid, data.left(5));
      QVERIFY(barrier(d.p));
      // The link itself stays alive; only the file's data stops.
      for (int i = 0; i < 3; ++i) {
        d.h.clock().advance(30'000);
        QVERIFY(barrier(d.p));
      }
      QVERIFY(d.a->files().incomingTransfers().contains(fid));
      d.h.clock().advance(2'000);
      QVERIFY(d.p.waitForType(QStringLiteral("file-cancel")));
      QCOMPARE(NodeHarness::logCount(QStringLiteral("Ngừng nhận \"a.txt\" vì không có dữ liệu mới")), 1);
    } else if (script != u"bad offset" && script != u"beyond") {
      d.p.send(end);
    }
    QVERIFY(d.p.waitForType(answer));
    const Json reply = d.p.receivedOfType(answer).first();
    Json expected = fileMessage(answer.toUtf8().constData(), fid);
    if (answer == u"file-done") expected["ok"] = ok;
    QCOMPARE(reply.dump(), expected.dump());
    QVERIFY(barrier(d.p));
    QCOMPARE(stateOf(d.a, d.p.id(), fid), FileState(state));
    QVERIFY(!d.a->files().incomingTransfers().contains(fid));
    QCOMPARE(files::exists(d.a->files().partFileOf(fid)), partialKept);
    const FileInfo* file = storedItem(d.a, d.p.id(), fid)->file();
    QCOMPARE(file->path.has_value(), ok);
    if (ok) QCOMPARE(files::readAll(*file->path), data);
  }

  // A new link that replaces the one a file was arriving on resumes the file at once, even
  // before the end of the old channel has been handled.
  void replacedLinkResumesTheFile() {
    Dialled d;
    QVERIFY(d.link());
    const QByteArray data("0123456789");
    const QString fid = newId();
    Json offer = offerOf(fid, d.h.clock().nowMs(), "a.txt", data.size());
    d.p.send(offer);
    QVERIFY(d.p.waitForType(QStringLiteral("file-accept")));
    Json start = fileMessage("file-start", fid);
    start["from"] = 0;
    d.p.send(start);
    d.p.sendChunk(fid, data.left(4));
    QVERIFY(barrier(d.p));
    QCOMPARE(storedItem(d.a, d.p.id(), fid)->file()->transferred, 4);

    QVERIFY(d.p.connectTo(d.a.port()));  // the node keeps the newer link and closes the old
    QVERIFY(d.p.waitForType(QStringLiteral("file-accept")));
    Json resume = fileMessage("file-accept", fid);
    resume["from"] = 4;
    QCOMPARE(d.p.receivedOfType(QStringLiteral("file-accept")).first().dump(), resume.dump());
    start["from"] = 4;
    d.p.send(start);
    d.p.sendChunk(fid, data.mid(4));
    Json end = fileMessage("file-end", fid);
    end["sha256"] = json::toStd(sha(data));
    d.p.send(end);
    QVERIFY(d.p.waitForType(QStringLiteral("file-done")));
    Json done = fileMessage("file-done", fid);
    done["ok"] = true;
    QCOMPARE(d.p.receivedOfType(QStringLiteral("file-done")).first().dump(), done.dump());
    QCOMPARE(files::readAll(*storedItem(d.a, d.p.id(), fid)->file()->path), data);
  }

  // An offer of a file the conversation already holds is answered by the receiving
  // side's state; an offer that reuses the id of one of the user's own files is ignored.
  void repeatedOffer_data() {
    QTest::addColumn<bool>("ownFile");
    QTest::addColumn<int>("before");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("after");
    QTest::newRow("done") << false << int(FileState::done) << "file-done" << int(FileState::done);
    QTest::newRow("declined") << false << int(FileState::declined) << "file-decline" << int(FileState::declined);
    QTest::newRow("failed") << false << int(FileState::failed) << "" << int(FileState::offered);
    QTest::newRow("offered") << false << int(FileState::offered) << "" << int(FileState::offered);
    QTest::newRow("own file, failed") << true << int(FileState::failed) << "" << int(FileState::failed);
    QTest::newRow("own file, done") << true << int(FileState::done) << "" << int(FileState::done);
  }
  void repeatedOffer() {
    QFETCH(bool, ownFile);
    QFETCH(int, before);
    QFETCH(QString, answer);
    QFETCH(int, after);
    Dialled d;
    QVERIFY(d.link());
    const QString id = d.addFile(ownFile, FileState(before));
    Json offer = offerOf(id, d.h.clock().nowMs(), "a.txt", 10);
    d.p.send(offer);
    QVERIFY(barrier(d.p));
    QList<Json> answers;
    for (const Json& m : d.p.current()->received)
      if (typeOf(m) != u"pong" && json::getString(m, "fid") == id) answers.append(m);
    if (answer.isEmpty()) {
      QCOMPARE(answers.size(), 0);
    } else {
      QCOMPARE(answers.size(), 1);
      Json expected = fileMessage(answer.toUtf8().constData(), id);
      if (answer == u"file-done") expected["ok"] = true;
      QCOMPARE(answers[0].dump(), expected.dump());  // keys and their order
    }
    QCOMPARE(stateOf(d.a, d.p.id(), id), FileState(after));
    QCOMPARE(storedItem(d.a, d.p.id(), id)->out(), ownFile);
    QCOMPARE(d.a->items(d.p.id())->size(), 1);
  }
};

QTEST_GUILESS_MAIN(TestDirectWire)
#include "test_direct_wire.moc"

}  // namespace test_direct_wire
