// Direct file transfer: the stream between two nodes on 127.0.0.1 for the sizes around a
// chunk, manual acceptance, decline, cancel, resumption from a partial file, a bad offset
// and a wrong digest; safe names, free names and the clean-up of old partial files.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QUuid>
#include <cerrno>
#include <utime.h>

#include "crypto.h"
#include "direct_pair.h"
#include "encoding.h"
#include "files.h"
#include "frames_await.h"
#include "json.h"
#include "node/chat_node_files.h"
#include "node/node_inside.h"
#include "scripted_peer.h"
#include "stored_item.h"
#include "tcp_gate.h"

namespace test_direct_files {

using directpair::Pair;
using directpair::run;

namespace {

QByteArray randomBytes(qint64 size) {
  QByteArray data(size, Qt::Uninitialized);
  QRandomGenerator generator(qint64(size) + 17);
  for (qint64 i = 0; i < size; ++i) data[i] = char(generator.bounded(256));
  return data;
}

QString writeSource(const directpair::Side& side, const QString& name, const QByteArray& data) {
  const QString path = side.dir->filePath(name);
  files::writeAtomic(path, data);
  return path;
}

const FileInfo* fileOf(ChatNode& node, const QString& conversation, const QString& id) {
  const ChatItem* item = storedItem(node, conversation, id);
  return item ? item->file() : nullptr;
}

FileState stateOf(ChatNode& node, const QString& conversation, const QString& id) {
  const FileInfo* file = fileOf(node, conversation, id);
  return file ? file->state : FileState::pending;
}

// The offer goes to B through the gate, B accepts, and the gate passes a quarter of a
// megabyte of the stream and then holds the sender: B has part of the file, and no more
// arrives until the link changes, however fast the machine.
void stopPartWay(Pair& pair, tcpgate::TcpGate& gate, const ChatItem& item) {
  QTRY_COMPARE(stateOf(*pair.b.node, pair.a.id(), item.id()), FileState::offered);
  gate.holdAfter(gate.forwarded() + 256 * 1024);
  run(pair.b.node->acceptFile(pair.a.id(), item.id()));
  QTRY_VERIFY(gate.holding());
  QTRY_VERIFY(fileOf(*pair.b.node, pair.a.id(), item.id())->transferred > 0);
  QVERIFY(fileOf(*pair.b.node, pair.a.id(), item.id())->transferred < item.file()->size);
}

// What a receiver's writer writes into and hashes.
struct WriteTarget {
  files::File sink;
  crypto::Sha256 hash;
};

Json fileMessage(const char* kind, const QString& fid) {
  Json m = Json::object();
  m["t"] = kind;
  m["fid"] = json::toStd(fid);
  return m;
}

}  // namespace

class TestDirectFiles : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void sizesAroundAChunk_data() {
    QTest::addColumn<qint64>("size");
    QTest::newRow("0") << qint64(0);
    QTest::newRow("1") << qint64(1);
    QTest::newRow("65536") << qint64(65'536);
    QTest::newRow("65537") << qint64(65'537);
    QTest::newRow("3 MB") << qint64(3'000'007);
  }
  void sizesAroundAChunk() {
    QFETCH(qint64, size);
    Pair pair;
    const QByteArray data = randomBytes(size);
    const QString source = writeSource(pair.a, QStringLiteral("ảnh.bin"), data);
    const ChatItem item = run(pair.a.node->sendFile(pair.b.id(), source));
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(*pair.a.node, pair.b.id(), item.id()), FileState::done, 20'000);
    const FileInfo* received = fileOf(*pair.b.node, pair.a.id(), item.id());
    QVERIFY(received);
    QCOMPARE(received->state, FileState::done);
    QVERIFY(received->path);
    QCOMPARE(QFileInfo(*received->path).fileName(), QStringLiteral("ảnh.bin"));
    QCOMPARE(files::readAll(*received->path), data);
    QVERIFY(!files::exists(pair.b.node->files().partFileOf(item.id())));
  }

  void manualAcceptAndDecline() {
    Pair pair(false);
    const QString source = writeSource(pair.a, QStringLiteral("a.txt"), QByteArray("nội dung"));
    const ChatItem first = run(pair.a.node->sendFile(pair.b.id(), source));
    const ChatItem second = run(pair.a.node->sendFile(pair.b.id(), source));
    QTRY_COMPARE(stateOf(*pair.b.node, pair.a.id(), second.id()), FileState::offered);
    QCOMPARE(stateOf(*pair.b.node, pair.a.id(), first.id()), FileState::offered);
    QCOMPARE(stateOf(*pair.a.node, pair.b.id(), first.id()), FileState::offered);

    run(pair.b.node->acceptFile(pair.a.id(), first.id()));
    QTRY_COMPARE(stateOf(*pair.a.node, pair.b.id(), first.id()), FileState::done);
    QCOMPARE(stateOf(*pair.b.node, pair.a.id(), first.id()), FileState::done);

    run(pair.b.node->declineFile(pair.a.id(), second.id()));
    QCOMPARE(stateOf(*pair.b.node, pair.a.id(), second.id()), FileState::declined);
    QTRY_COMPARE(stateOf(*pair.a.node, pair.b.id(), second.id()), FileState::declined);

    // A repeated offer of the finished file is answered by the receiver's state.
    run(inside(pair.a.node)._flushOutbox(pair.b.id(), pair.channelAB()));
    QCOMPARE(stateOf(*pair.b.node, pair.a.id(), first.id()), FileState::done);
  }

  void senderCancelsAnOffer() {
    Pair pair(false);
    const QString source = writeSource(pair.a, QStringLiteral("a.txt"), QByteArray("x"));
    const ChatItem item = run(pair.a.node->sendFile(pair.b.id(), source));
    QTRY_COMPARE(stateOf(*pair.b.node, pair.a.id(), item.id()), FileState::offered);
    run(pair.a.node->cancelTransfer(pair.b.id(), item.id()));
    QCOMPARE(stateOf(*pair.a.node, pair.b.id(), item.id()), FileState::failed);
    QTRY_COMPARE(stateOf(*pair.b.node, pair.a.id(), item.id()), FileState::failed);
    // An accept for a cancelled file starts no stream: a "ping" after it is answered
    // once A has handled it.
    run(pair.b.node->acceptFile(pair.a.id(), item.id()));
    ChannelPtr back = pair.b.node->peer(pair.a.id())->channel;
    QVERIFY(back);
    const quint64 answers = back->receiveCounter();
    Json ping = Json::object();
    ping["t"] = "ping";
    run(back->sendJson(ping));
    QTRY_VERIFY(back->receiveCounter() > answers);
    QCOMPARE(stateOf(*pair.a.node, pair.b.id(), item.id()), FileState::failed);
    // The accept is answered with "file-cancel": B gives up at once, not after its stall limit.
    QTRY_COMPARE(stateOf(*pair.b.node, pair.a.id(), item.id()), FileState::failed);
    QVERIFY(!pair.b.node->files().incomingTransfers().contains(item.id()));
    // Cancelling again does nothing.
    run(pair.a.node->cancelTransfer(pair.b.id(), item.id()));
    QCOMPARE(stateOf(*pair.a.node, pair.b.id(), item.id()), FileState::failed);
  }

  // The receiver holds the first part from a broken link; the new link sends only the
  // rest, and the digest still covers the whole file.
  void resumeFromThePartialFile() {
    Pair pair(false);
    const QByteArray data = randomBytes(5 * 65'536 + 123);
    const QString source = writeSource(pair.a, QStringLiteral("lớn.bin"), data);
    const ChatItem item = run(pair.a.node->sendFile(pair.b.id(), source));
    QTRY_COMPARE(stateOf(*pair.b.node, pair.a.id(), item.id()), FileState::offered);
    const qint64 held = 2 * 65'536 + 1'000;
    files::makeDirs(pair.b.downloadDir());
    files::writeAtomic(pair.b.node->files().partFileOf(item.id()), data.left(held));

    run(pair.b.node->acceptFile(pair.a.id(), item.id()));
    QTRY_COMPARE(stateOf(*pair.b.node, pair.a.id(), item.id()), FileState::done);
    QTRY_COMPARE(stateOf(*pair.a.node, pair.b.id(), item.id()), FileState::done);
    QCOMPARE(files::readAll(*fileOf(*pair.b.node, pair.a.id(), item.id())->path), data);
  }

  // The link drops after part of the file arrived: the next link resumes it.
  void resumeAfterTheLinkDrops() {
    Pair pair(false);
    tcpgate::TcpGate gate(quint16(pair.b.node->port()));
    pair.a.node->peer(pair.b.id())->port = gate.port();
    QVERIFY(!pair.a.node->peer(pair.b.id())->connected());
    const QByteArray data = randomBytes(8 * 1024 * 1024);
    const QString source = writeSource(pair.a, QStringLiteral("dở.bin"), data);
    const ChatItem item = run(pair.a.node->sendFile(pair.b.id(), source));
    stopPartWay(pair, gate, item);
    if (QTest::currentTestFailed()) return;
    pair.b.node->peer(pair.a.id())->channel->close();
    QTRY_COMPARE(stateOf(*pair.b.node, pair.a.id(), item.id()), FileState::failed);
    QVERIFY(files::exists(pair.b.node->files().partFileOf(item.id())));

    QVERIFY(pair.channelBA());
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(*pair.b.node, pair.a.id(), item.id()), FileState::done, 20'000);
    QTRY_COMPARE(stateOf(*pair.a.node, pair.b.id(), item.id()), FileState::done);
    QCOMPARE(files::readAll(*fileOf(*pair.b.node, pair.a.id(), item.id())->path), data);
  }

  // The receiver's writes run behind the network: on a slow disk many chunks are still
  // queued when the link drops. The item fails only once they have landed, so the partial
  // file then holds exactly the bytes counted, in order; the next link resumes from its
  // length, and the digest (which covers exactly what was written) matches.
  void linkDropsWithWritesQueued() {
    Pair pair(false);
    tcpgate::TcpGate gate(quint16(pair.b.node->port()));
    pair.a.node->peer(pair.b.id())->port = gate.port();
    const QByteArray data = randomBytes(8 * 1024 * 1024);
    const QString source = writeSource(pair.a, QStringLiteral("chậm.bin"), data);
    const ChatItem item = run(pair.a.node->sendFile(pair.b.id(), source));
    const QString part = pair.b.node->files().partFileOf(item.id());
    // A slow disk: every write of the partial file takes a few milliseconds.
    files::injectFault(files::Fault{files::Op::Write, 0, QFileInfo(part).fileName(), -1, [] { QThread::msleep(3); }});
    QTRY_COMPARE(stateOf(*pair.b.node, pair.a.id(), item.id()), FileState::offered);
    // More than 64 chunks pass (one wait for the queued writes on the way), then the gate holds.
    gate.holdAfter(gate.forwarded() + 5 * 1024 * 1024);
    run(pair.b.node->acceptFile(pair.a.id(), item.id()));
    QTRY_VERIFY_WITH_TIMEOUT(gate.holding(), 20'000);
    QTRY_VERIFY(fileOf(*pair.b.node, pair.a.id(), item.id())->transferred > 64 * 65'536);
    pair.b.node->peer(pair.a.id())->channel->close();
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(*pair.b.node, pair.a.id(), item.id()), FileState::failed, 20'000);
    const qint64 counted = fileOf(*pair.b.node, pair.a.id(), item.id())->transferred;
    QCOMPARE(QFileInfo(part).size(), counted);
    QVERIFY(files::readAll(part) == data.left(counted));
    files::clearFaults();

    QVERIFY(pair.channelBA());
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(*pair.b.node, pair.a.id(), item.id()), FileState::done, 20'000);
    QTRY_COMPARE(stateOf(*pair.a.node, pair.b.id(), item.id()), FileState::done);
    QCOMPARE(files::readAll(*fileOf(*pair.b.node, pair.a.id(), item.id())->path), data);
  }

  // The receiver cancels while the file streams: its partial file goes, the sender stops.
  void receiverCancelsMidStream() {
    Pair pair(false);
    tcpgate::TcpGate gate(quint16(pair.b.node->port()));
    pair.a.node->peer(pair.b.id())->port = gate.port();
    QVERIFY(!pair.a.node->peer(pair.b.id())->connected());
    const QByteArray data = randomBytes(8 * 1024 * 1024);
    const QString source = writeSource(pair.a, QStringLiteral("huỷ.bin"), data);
    const ChatItem item = run(pair.a.node->sendFile(pair.b.id(), source));
    stopPartWay(pair, gate, item);
    if (QTest::currentTestFailed()) return;
    run(pair.b.node->cancelTransfer(pair.a.id(), item.id()));
    QCOMPARE(stateOf(*pair.b.node, pair.a.id(), item.id()), FileState::failed);
    QVERIFY(!pair.b.node->files().incomingTransfers().contains(item.id()));
    QVERIFY(!files::exists(pair.b.node->files().partFileOf(item.id())));
    QTRY_COMPARE(stateOf(*pair.a.node, pair.b.id(), item.id()), FileState::failed);
    QCOMPARE(QDir(pair.b.downloadDir()).entryList(QDir::Files | QDir::Hidden), QStringList());
  }

  // The receiver cancels (an offer, or a file part-way through its stream) and then accepts
  // it again: the sender has learnt of the cancel, serves the new accept, and the file
  // arrives whole from byte 0, since the cancel left no partial file.
  void acceptAgainAfterTheReceiverCancels_data() {
    QTest::addColumn<bool>("midStream");
    QTest::newRow("offered") << false;
    QTest::newRow("mid-stream") << true;
  }
  void acceptAgainAfterTheReceiverCancels() {
    QFETCH(bool, midStream);
    Pair pair(false);
    tcpgate::TcpGate gate(quint16(pair.b.node->port()));
    pair.a.node->peer(pair.b.id())->port = gate.port();
    const QByteArray data = randomBytes(midStream ? 8 * 1024 * 1024 : 3 * 65'536 + 5);
    const QString source = writeSource(pair.a, QStringLiteral("lại.bin"), data);
    const ChatItem item = run(pair.a.node->sendFile(pair.b.id(), source));
    if (midStream) {
      stopPartWay(pair, gate, item);
      if (QTest::currentTestFailed()) return;
    } else {
      QTRY_COMPARE(stateOf(*pair.b.node, pair.a.id(), item.id()), FileState::offered);
    }
    run(pair.b.node->cancelTransfer(pair.a.id(), item.id()));
    QVERIFY(!files::exists(pair.b.node->files().partFileOf(item.id())));
    gate.release();
    QTRY_COMPARE(stateOf(*pair.a.node, pair.b.id(), item.id()), FileState::failed);

    run(pair.b.node->acceptFile(pair.a.id(), item.id()));
    QTRY_COMPARE_WITH_TIMEOUT(stateOf(*pair.b.node, pair.a.id(), item.id()), FileState::done, 20'000);
    QTRY_COMPARE(stateOf(*pair.a.node, pair.b.id(), item.id()), FileState::done);
    QCOMPARE(files::readAll(*fileOf(*pair.b.node, pair.a.id(), item.id())->path), data);
  }

  // The source changed between the offer and the stream: the receiver refuses content
  // that does not match the offered size, and both items end failed.
  void sourceChangedAfterTheOffer_data() {
    QTest::addColumn<int>("change");  // bytes added (> 0) or cut off (< 0)
    QTest::newRow("grew") << 70'000;
    QTest::newRow("shrank") << -1'000;
  }
  void sourceChangedAfterTheOffer() {
    QFETCH(int, change);
    Pair pair(false);
    const QByteArray data = randomBytes(100'000);
    const QString source = writeSource(pair.a, QStringLiteral("đổi.bin"), data);
    const ChatItem item = run(pair.a.node->sendFile(pair.b.id(), source));
    QTRY_COMPARE(stateOf(*pair.b.node, pair.a.id(), item.id()), FileState::offered);
    files::writeAtomic(source, change > 0 ? data + randomBytes(change) : data.left(data.size() + change));
    run(pair.b.node->acceptFile(pair.a.id(), item.id()));
    QTRY_COMPARE(stateOf(*pair.a.node, pair.b.id(), item.id()), FileState::failed);
    QTRY_COMPARE(stateOf(*pair.b.node, pair.a.id(), item.id()), FileState::failed);
    QVERIFY(!pair.b.node->files().incomingTransfers().contains(item.id()));
    QVERIFY(!fileOf(*pair.b.node, pair.a.id(), item.id())->path);
    QCOMPARE(QDir(pair.b.downloadDir()).entryList(QDir::Files), QStringList());
    // Too much data gives the transfer up (the partial file stays); too little is a failed check.
    QCOMPARE(files::exists(pair.b.node->files().partFileOf(item.id())), change > 0);
  }

  // The sender's source is gone, so it streams nothing; the test then speaks for it.
  void badOffsetAndWrongDigest_data() {
    QTest::addColumn<bool>("badOffset");
    QTest::newRow("file-start at an unasked offset") << true;
    QTest::newRow("digest mismatch") << false;
  }
  void badOffsetAndWrongDigest() {
    QFETCH(bool, badOffset);
    Pair pair(false);
    const QByteArray data("mười byte!");
    const QString source = writeSource(pair.a, QStringLiteral("a.txt"), data);
    const ChatItem item = run(pair.a.node->sendFile(pair.b.id(), source));
    QTRY_COMPARE(stateOf(*pair.b.node, pair.a.id(), item.id()), FileState::offered);
    files::remove(source);
    run(pair.b.node->acceptFile(pair.a.id(), item.id()));
    QTRY_COMPARE(stateOf(*pair.a.node, pair.b.id(), item.id()), FileState::failed);
    QVERIFY(pair.b.node->files().incomingTransfers().contains(item.id()));
    ChannelPtr channel = pair.channelAB();
    if (badOffset) {
      Json start = fileMessage("file-start", item.id());
      start["from"] = 3;
      run(channel->sendJson(start));
      QTRY_VERIFY(!pair.b.node->files().incomingTransfers().contains(item.id()));
      QCOMPARE(stateOf(*pair.b.node, pair.a.id(), item.id()), FileState::failed);
      QVERIFY(files::exists(pair.b.node->files().partFileOf(item.id())));  // kept for a later resumption
    } else {
      Json start = fileMessage("file-start", item.id());
      start["from"] = 0;
      run(channel->sendJson(start));
      run(channel->sendChunk(item.id(), data));
      Json end = fileMessage("file-end", item.id());
      end["sha256"] = json::toStd(QString(64, u'0'));
      run(channel->sendJson(end));
      QTRY_VERIFY(!pair.b.node->files().incomingTransfers().contains(item.id()));
      QCOMPARE(stateOf(*pair.b.node, pair.a.id(), item.id()), FileState::failed);
      QVERIFY(!files::exists(pair.b.node->files().partFileOf(item.id())));
      QCOMPARE(QDir(pair.b.downloadDir()).entryList(QDir::Files | QDir::Hidden), QStringList());
    }
  }

  // Offers from the wire: the size range, the name's type and a repeated offer.
  void offersFromTheWire_data() {
    QTest::addColumn<QByteArray>("offer");
    QTest::addColumn<bool>("stored");
    QTest::newRow("64 GiB") << QByteArray(R"({"size":68719476736,"name":"a"})") << true;
    QTest::newRow("64 GiB + 1") << QByteArray(R"({"size":68719476737,"name":"a"})") << false;
    QTest::newRow("negative") << QByteArray(R"({"size":-1,"name":"a"})") << false;
    QTest::newRow("size as text") << QByteArray(R"({"size":"5","name":"a"})") << false;
    QTest::newRow("name not a string") << QByteArray(R"({"size":5,"name":7})") << false;
    QTest::newRow("no name") << QByteArray(R"({"size":5})") << true;
  }
  void offersFromTheWire() {
    QFETCH(QByteArray, offer);
    QFETCH(bool, stored);
    Pair pair(false);
    ChannelPtr channel = pair.channelAB();
    Json message = json::parse(offer);
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    message["t"] = "file-offer";
    message["fid"] = json::toStd(id);
    run(channel->sendJson(message));
    Json probe = Json::object();
    probe["t"] = "msg";
    const QString probeId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    probe["id"] = json::toStd(probeId);
    probe["text"] = "sau";
    run(channel->sendJson(probe));
    QTRY_VERIFY(storedItem(pair.b.node, pair.a.id(), probeId));
    const FileInfo* file = fileOf(*pair.b.node, pair.a.id(), id);
    QCOMPARE(file != nullptr, stored);
    if (file) {
      QCOMPARE(file->state, FileState::offered);
      QVERIFY(!file->name.isEmpty());
    }
  }

  // Every accepted file holds a partial file open. Automatic acceptance opens at most
  // maxOpenTransfersPerPeer files of one peer and maxOpenTransfers in all; the others wait in
  // line, offered, with no partial file, and follow in their order as transfers end.
  void openTransfersAreCapped() {
    directpair::Side b;
    b.identity = run(Identity::generate(QStringLiteral("Bình")));
    b.settings.autoAcceptFiles = true;
    b.start();
    ChatNode& node = *b.node;
    const int senderCount = FileTransfers::maxOpenTransfers / FileTransfers::maxOpenTransfersPerPeer + 1;
    std::vector<std::unique_ptr<nodetest::ScriptedPeer>> senders;
    for (int i = 0; i < senderCount; ++i) {
      auto sender = std::make_unique<nodetest::ScriptedPeer>(QStringLiteral("Gửi %1").arg(i));
      // Contacts before they link: strangers would have only their own share of the places.
      node.addContact(sender->id(), QStringLiteral("Gửi %1").arg(i));
      QVERIFY(sender->connectTo(quint16(node.port())));
      const QString id = sender->id();
      QTRY_VERIFY(node.peer(id) && node.peer(id)->connected() && node.isSavedContact(id));
      senders.push_back(std::move(sender));
    }
    auto offer = [](nodetest::ScriptedPeer& sender, int n) {
      const QString fid = QUuid::createUuid().toString(QUuid::WithoutBraces);
      Json message = fileMessage("file-offer", fid);
      message["name"] = json::toStd(QStringLiteral("tệp %1.bin").arg(n));
      message["size"] = 10;
      sender.send(message);
      return fid;
    };
    auto openOf = [&](const nodetest::ScriptedPeer& sender) {
      int open = 0;
      for (const auto& entry : node.files().incomingTransfers())
        if (entry.second->item.peer() == sender.id()) ++open;
      return open;
    };

    // One peer offers more than its share.
    nodetest::ScriptedPeer& first = *senders.front();
    QStringList firstFiles;
    for (int n = 0; n < FileTransfers::maxOpenTransfersPerPeer + 2; ++n) firstFiles << offer(first, n);
    QTRY_COMPARE(openOf(first), FileTransfers::maxOpenTransfersPerPeer);
    QTRY_COMPARE(int(node.files().waitingAccepts().size()), 2);
    QVERIFY(first.waitForType(QStringLiteral("file-accept"), FileTransfers::maxOpenTransfersPerPeer));
    for (int n = 0; n < firstFiles.size(); ++n) {
      const bool open = n < FileTransfers::maxOpenTransfersPerPeer;
      QCOMPARE(stateOf(node, first.id(), firstFiles[n]), open ? FileState::transferring : FileState::offered);
      QCOMPARE(QFile::exists(node.files().partFileOf(firstFiles[n])), open);
    }

    // The others fill the total; the excess waits too.
    for (int i = 1; i < senderCount; ++i)
      for (int n = 0; n < FileTransfers::maxOpenTransfersPerPeer; ++n) offer(*senders[i], n);
    const int offered = FileTransfers::maxOpenTransfersPerPeer * senderCount + 2;
    QTRY_COMPARE(int(node.files().incomingTransfers().size()), FileTransfers::maxOpenTransfers);
    QTRY_COMPARE(int(node.files().waitingAccepts().size()), offered - FileTransfers::maxOpenTransfers);
    for (const auto& sender : senders) QVERIFY(openOf(*sender) <= FileTransfers::maxOpenTransfersPerPeer);

    // A transfer ends: the first in line takes its place.
    first.send(fileMessage("file-cancel", firstFiles[0]));
    QTRY_COMPARE(stateOf(node, first.id(), firstFiles[FileTransfers::maxOpenTransfersPerPeer]),
                 FileState::transferring);
    QCOMPARE(openOf(first), FileTransfers::maxOpenTransfersPerPeer);
    QCOMPARE(int(node.files().incomingTransfers().size()), FileTransfers::maxOpenTransfers);
    QCOMPARE(int(node.files().waitingAccepts().size()), offered - FileTransfers::maxOpenTransfers - 1);
    QVERIFY(first.waitForType(QStringLiteral("file-accept"), FileTransfers::maxOpenTransfersPerPeer + 1));
    QCOMPARE(stateOf(node, first.id(), firstFiles.last()), FileState::offered);
    b.stop();
  }

  // The reader of a sending stream hands out every block in file order, with the hash of
  // exactly those bytes, whether its read-ahead pauses often (a small window) or not, and an
  // empty file gives the end at once.
  void blockReaderInOrder_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("ahead");
    QTest::addColumn<bool>("hashing");
    QTest::newRow("empty") << qint64(0) << 8 << true;
    QTest::newRow("one byte") << qint64(1) << 8 << true;
    QTest::newRow("whole blocks, window 1") << qint64(4 * 65'536) << 1 << true;
    QTest::newRow("13.5 blocks, window 2") << qint64(13 * 65'536 + 32'768) << 2 << true;
    QTest::newRow("13.5 blocks, window 8") << qint64(13 * 65'536 + 32'768) << 8 << true;
    QTest::newRow("not hashed") << qint64(3 * 65'536 + 7) << 2 << false;
  }
  void blockReaderInOrder() {
    QFETCH(qint64, size);
    QFETCH(int, ahead);
    QFETCH(bool, hashing);
    QTemporaryDir dir;
    const QByteArray data = randomBytes(size);
    const QString path = dir.filePath(QStringLiteral("source"));
    files::writeAtomic(path, data);
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    auto source = std::make_shared<chat_node::FileSource>();
    source->file = files::File::open(path, files::Mode::Read);
    source->hashing = hashing;
    auto reader = chat_node::BlockReader::start(source, id, ahead);
    QByteArray seen;
    for (;;) {
      std::optional<SecureChannel::ChunkFrame> block = run(reader->next());
      if (!block) break;
      QVERIFY(block->size() > 0);
      QVERIFY(block->size() <= FileTransfers::chunkSize);
      seen += block->view().toByteArray();
    }
    QCOMPARE(seen.size(), data.size());
    QVERIFY(seen == data);
    QVERIFY(!run(reader->next()));  // the end stays the end
    if (hashing) QCOMPARE(source->hash.finish(), crypto::sha256(data));
  }

  // A stopped reader gives the end, and its workers let go of the source.
  void blockReaderStops() {
    QTemporaryDir dir;
    const QByteArray data = randomBytes(40 * 65'536);
    const QString path = dir.filePath(QStringLiteral("source"));
    files::writeAtomic(path, data);
    auto source = std::make_shared<chat_node::FileSource>();
    source->file = files::File::open(path, files::Mode::Read);
    auto reader = chat_node::BlockReader::start(source, QUuid::createUuid().toString(QUuid::WithoutBraces), 2);
    std::optional<SecureChannel::ChunkFrame> first = run(reader->next());
    QVERIFY(first);
    QVERIFY(first->view() == QByteArrayView(data).first(65'536));
    reader->stop();
    QVERIFY(!run(reader->next()));
    std::weak_ptr<chat_node::FileSource> watched = source;
    reader.reset();
    source.reset();
    // The workers let go of the source once their block is done.
    QTRY_VERIFY(watched.expired());
  }

  // The receiver's writer puts every chunk into the file and the hash in order, empty ones
  // included, whether the loop waits after each chunk, waits only for the writes while the
  // hash trails, or waits once at the end; the owner of file and hash is let go on the loop.
  void chunkWriterInOrder_data() {
    QTest::addColumn<int>("waitEvery");
    QTest::addColumn<int>("hashLag");
    QTest::newRow("drain after each chunk") << 1 << 0;
    QTest::newRow("writes every 4th chunk, hash trailing by 3") << 4 << 3;
    QTest::newRow("drain at the end only") << 0 << 0;
  }
  void chunkWriterInOrder() {
    QFETCH(int, waitEvery);
    QFETCH(int, hashLag);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("part"));
    QThread* releasedOn = nullptr;
    auto* raw = new WriteTarget{files::File::open(path, files::Mode::Write), {}};
    std::shared_ptr<WriteTarget> target(raw, [&releasedOn](WriteTarget* t) {
      releasedOn = QThread::currentThread();
      delete t;
    });
    std::weak_ptr<WriteTarget> watched = target;
    ChunkWriter writer;
    QByteArray expected;
    for (int i = 0; i < 40; ++i) {
      const QByteArray chunk = i % 7 == 3 ? QByteArray() : randomBytes(1 + (i * 9973) % 70'000);
      expected += chunk;
      writer.append(target, &target->sink, &target->hash, chunk);
      if (waitEvery > 0 && (i + 1) % waitEvery == 0) {
        run(writer.flush(hashLag));
        QVERIFY(!writer.error());
        // What was appended so far is in the file, whatever the hash still has to do.
        QCOMPARE(QFileInfo(path).size(), qint64(expected.size()));
      }
    }
    run(writer.drain());
    QVERIFY(!writer.busy());
    QCOMPARE(target->hash.finish(), crypto::sha256(expected));
    target->sink.close();
    QFile written(path);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QVERIFY(written.readAll() == expected);
    target.reset();
    QTRY_VERIFY(watched.expired());
    QCOMPARE(releasedOn, QThread::currentThread());
  }

  // A write that fails is reported once, on the loop; nothing queued behind it is written,
  // every wait ends with the error, and later chunks are refused.
  void chunkWriterFailingWrite() {
    auto target = std::make_shared<WriteTarget>();
    target->sink = files::File::open(QStringLiteral("/dev/full"), files::Mode::Write);
    ChunkWriter writer;
    int reported = 0;
    writer.onError = [&reported]() { ++reported; };
    for (int i = 0; i < 20; ++i) writer.append(target, &target->sink, &target->hash, randomBytes(65'536));
    QVERIFY_THROWS_EXCEPTION(files::FileError, framestest::awaitTask(writer.flush(8)));
    QVERIFY_THROWS_EXCEPTION(files::FileError, framestest::awaitTask(writer.drain()));
    QVERIFY(writer.error());
    QVERIFY(!writer.busy());
    QTRY_COMPARE(reported, 1);
    writer.append(target, &target->sink, &target->hash, randomBytes(10));
    QVERIFY(!writer.busy());
    QVERIFY(writer.takeErrorReport());
    QVERIFY(!writer.takeErrorReport());
    std::weak_ptr<WriteTarget> watched = target;
    target.reset();
    QTRY_VERIFY(watched.expired());
  }

  void safeFileName_data() {
    QTest::addColumn<QString>("offered");
    QTest::addColumn<QString>("saved");
    QTest::newRow("parent folders") << "../../x.txt"
                                    << "x.txt";
    QTest::newRow("windows path") << "C:\\tmp\\a.exe"
                                  << "a.exe";
    QTest::newRow("hidden") << ".bashrc"
                            << "_.bashrc";
    QTest::newRow("trailing dots and spaces") << "báo cáo. . ."
                                              << "báo cáo";
    QTest::newRow("device name with extension") << "aux.txt"
                                                << "_aux.txt";
    QTest::newRow("device name any case") << "CON"
                                          << "_CON";
    QTest::newRow("numbered device") << "com1.log"
                                     << "_com1.log";
    QTest::newRow("not a device") << "console.txt"
                                  << "console.txt";
    QTest::newRow("empty") << ""
                           << "file";
    QTest::newRow("dot dot") << ".."
                             << "file";
    QTest::newRow("only dots and spaces after the folder") << "a/ . "
                                                           << "file";
    QTest::newRow("refused characters") << "a<b>:c|d?e*f\"g.txt"
                                        << "a_b__c_d_e_f_g.txt";
    QTest::newRow("control characters") << QString(
                                               "a\x01"
                                               "b\tc.txt")
                                        << "a_b_c.txt";
    // Marks that change how a name reads are dropped, so what is shown is what is saved.
    QTest::newRow("right-to-left override") << QStringLiteral("invoice\u202Efdp.exe") << "invoicefdp.exe";
    QTest::newRow("every embedding and override")
        << QStringLiteral("a\u202Ab\u202Bc\u202Cd\u202De\u202E.txt") << "abcde.txt";
    QTest::newRow("isolates") << QStringLiteral("\u2066a\u2067b\u2068c\u2069.pdf") << "abc.pdf";
    QTest::newRow("direction marks") << QStringLiteral("\u200Ea\u200Fb\u061Cc.png") << "abc.png";
    QTest::newRow("zero-width and other format marks")
        << QStringLiteral("c\u200Bo\u2060n\uFEFF\u00AD.txt") << "_con.txt";
    QTest::newRow("only marks") << QStringLiteral("\u202E\u2066\u200F") << "file";
    QTest::newRow("mark before a leading dot") << QStringLiteral("\u202E.bashrc") << "_.bashrc";
    QTest::newRow("mark hides the trailing dot") << QStringLiteral("a.\u200E") << "a";
    QTest::newRow("format mark outside the first plane")
        << (QStringLiteral("a") + QString::fromUcs4(U"\U000E0001") + "b.txt") << "ab.txt";
    // Joiners are part of scripts and emoji sequences, and tags of flag sequences: they stay.
    QTest::newRow("joiners stay")
        << QStringLiteral("\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645 \U0001F468\u200D\U0001F469.txt")
        << QStringLiteral("\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645 \U0001F468\u200D\U0001F469.txt");
    QTest::newRow("flag tags stay")
        << QString::fromUcs4(U"\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F.png")
        << QString::fromUcs4(U"\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F.png");
    QTest::newRow("250 characters keep the last 200") << (QString(240, u'a') + ".txt") << (QString(196, u'a') + ".txt");
    // The cut to 200 can bring a dot or a device name to the front; the rules hold after it
    // too, within the 200 (the "_" takes the place of the first character).
    QTest::newRow("cut leaves a leading dot")
        << (QString(30, u'a') + "." + QString(195, u'b') + ".txt") << ("_" + QString(195, u'b') + ".txt");
    QTest::newRow("cut leaves a device name") << ("xy"
                                                  "con." +
                                                  QString(196, u'b'))
                                              << ("_on." + QString(196, u'b'));
    QTest::newRow("cut leaves a dot and no extension")
        << (QString(10, u'a') + "." + QString(199, u'b')) << ("_" + QString(199, u'b'));
    // A safe name is its own safe name: a cut that leaves a space at either end trims it.
    QTest::newRow("cut leaves a leading space") << (QString(10, u'a') + " " + QString(199, u'b')) << QString(199, u'b');
    QTest::newRow("byte cut leaves a trailing wide space")
        << (QString(81, QChar(0x4E2D)) + QChar(0x3000) + QString(20, QChar(0x4E2D))) << QString(81, QChar(0x4E2D));
  }
  void safeFileName() {
    QFETCH(QString, offered);
    QFETCH(QString, saved);
    QCOMPARE(chat_node::safeFileName(offered), saved);
  }

  // Names of many-byte characters are cut to the file system's 255-byte limit, keeping the
  // extension, whole characters and room for " (n)".
  void safeFileNameFitsTheByteLimit_data() {
    QTest::addColumn<QString>("offered");
    QTest::newRow("two-byte letters") << (QString(200, QChar(0xE9)) + ".txt");
    QTest::newRow("three-byte letters") << (QString(150, QChar(0x4E2D)) + ".pdf");
    QString emoji;
    for (int i = 0; i < 150; ++i) emoji += QString::fromUcs4(U"\U0001F600");
    QTest::newRow("four-byte characters") << (emoji + ".png");
  }
  void safeFileNameFitsTheByteLimit() {
    QFETCH(QString, offered);
    const QString name = chat_node::safeFileName(offered);
    QVERIFY(name.toUtf8().size() + 8 <= 255);
    QVERIFY(name.size() > 40);
    QCOMPARE(name.right(4), offered.right(4));
    QCOMPARE(QString::fromUtf8(name.toUtf8()), name);  // no half character
    QVERIFY(!name.at(0).isLowSurrogate());
    // The file can really be created, also with a number.
    QTemporaryDir dir;
    const QString numbered = name.left(name.size() - 4) + " (10000)" + name.right(4);
    QVERIFY(QFile(dir.filePath(numbered)).open(QIODevice::WriteOnly));
  }

  void sameNameThreeTimes() {
    directpair::Side side;
    side.identity = run(Identity::generate(QStringLiteral("An")));
    side.start();
    QStringList names;
    for (int i = 0; i < 3; ++i)
      names << QFileInfo(run(side.node->files().reserveName(QStringLiteral("a.txt")))).fileName();
    QCOMPARE(names, (QStringList{"a.txt", "a (1).txt", "a (2).txt"}));
    side.stop();
  }

  // Only a taken name moves on to the next number; any other error fails at once.
  void reserveNameStopsAtOtherErrors() {
    directpair::Side side;
    side.identity = run(Identity::generate(QStringLiteral("An")));
    side.start();
    run(side.node->files().reserveName(QStringLiteral("b.txt")));
    files::injectFault({files::Op::CreateExclusive, EACCES, QStringLiteral("b (1).txt"), 1});
    bool failed = false;
    int code = 0;
    auto attempt = [&]() -> QCoro::Task<void> {
      try {
        co_await side.node->files().reserveName(QStringLiteral("b.txt"));
      } catch (const files::FileError& error) {
        failed = true;
        code = error.errorCode();
      }
    };
    QCoro::waitFor(attempt());
    files::clearFaults();
    QVERIFY(failed);
    QCOMPARE(code, EACCES);
    QVERIFY(!files::exists(QDir(side.downloadDir()).filePath("b (2).txt")));
    side.stop();
  }

  // The weekly clean-up removes only the node's own old partial files.
  void pruneOnlyOwnOldPartialFiles() {
    directpair::Side side;
    side.identity = run(Identity::generate(QStringLiteral("An")));
    side.start();
    const QDir dir(side.downloadDir());
    files::makeDirs(side.downloadDir());
    const QString ownOld = side.node->files().partFileOf(QUuid::createUuid().toString(QUuid::WithoutBraces));
    const QString ownNew = side.node->files().partFileOf(QUuid::createUuid().toString(QUuid::WithoutBraces));
    const QString received = dir.filePath("ghi chú.part");
    const QString upperHex = dir.filePath("." + QString(32, u'A') + ".part");
    const QString folder = dir.filePath("." + QString(32, u'b') + ".part");
    for (const QString& path : {ownOld, ownNew, received, upperHex}) files::writeAtomic(path, "x");
    QVERIFY(QDir().mkpath(folder));
    const qint64 eightDaysAgo = QDateTime::currentSecsSinceEpoch() - 8 * 86'400;
    for (const QString& path : {ownOld, received, upperHex, folder}) {
      struct utimbuf times {
        eightDaysAgo, eightDaysAgo
      };
      QCOMPARE(utime(QFile::encodeName(path).constData(), &times), 0);
    }
    run(side.node->files().prunePartialFiles());
    QVERIFY(!files::exists(ownOld));
    QVERIFY(files::exists(ownNew));
    QVERIFY(files::exists(received));
    QVERIFY(files::exists(upperHex));
    QVERIFY(QFileInfo(folder).isDir());
    side.stop();
  }

  void partialFileName() {
    QCOMPARE(chat_node::isOwnPartialName("." + QString(32, u'0') + ".part"), true);
    QCOMPARE(chat_node::isOwnPartialName("." + QString(31, u'0') + ".part"), false);
    QCOMPARE(chat_node::isOwnPartialName("x.part"), false);
    directpair::Side side;
    side.identity = run(Identity::generate(QStringLiteral("An")));
    side.start();
    const QString id = QStringLiteral("00000000-0000-4000-8000-000000000001");
    const QString expected =
        "." + encoding::hexEncode(QCryptographicHash::hash(id.toUtf8(), QCryptographicHash::Sha256)).left(32) + ".part";
    QCOMPARE(QFileInfo(side.node->files().partFileOf(id)).fileName(), expected);
    side.stop();
  }

  void autoAcceptLimits_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("viaRelay");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("200 MiB direct") << qint64(209'715'200) << false << true;
    QTest::newRow("200 MiB + 1 direct") << qint64(209'715'201) << false << false;
    QTest::newRow("25 MiB relayed") << qint64(26'214'400) << true << true;
    QTest::newRow("25 MiB + 1 relayed") << qint64(26'214'401) << true << false;
  }
  void autoAcceptLimits() {
    QFETCH(qint64, size);
    QFETCH(bool, viaRelay);
    QFETCH(bool, accepted);
    Pair pair;
    QCOMPARE(pair.b.node->files().autoAcceptsFrom(pair.a.id(), size, viaRelay), accepted);
    const QString stranger = QString(40, u'c');
    QCOMPARE(pair.b.node->files().autoAcceptsFrom(stranger, 1, false), false);
    pair.b.node->settings().autoAcceptFiles = false;
    QCOMPARE(pair.b.node->files().autoAcceptsFrom(pair.a.id(), 1, false), false);
  }
};

QTEST_GUILESS_MAIN(TestDirectFiles)
#include "test_direct_files.moc"

}  // namespace test_direct_files
