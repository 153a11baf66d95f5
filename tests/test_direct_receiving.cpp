// The receiving machinery of direct files on one node, fed directly (no link): partial
// files, resumption, the size and digest checks, free names and stalled transfers.
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QTest>
#include <QUuid>

#include "direct_pair.h"
#include "encoding.h"
#include "files.h"
#include "json.h"
#include "node/chat_node_files.h"
#include "node/node_inside.h"
#include "stored_item.h"

namespace test_direct_receiving {

using directpair::run;

namespace {

// Gives the hex form of the SHA-256, 64 digits, which is how finishIncoming() takes the sender's
// digest.
QString sha(const QByteArray& data) {
  return encoding::hexEncode(QCryptographicHash::hash(data, QCryptographicHash::Sha256));
}

// One started node on a fake clock, with a peer that exists only as an id. The clock is declared
// before the side that points to it, so it is destroyed after it.
struct Receiver {
  timing::FakeClock clock;
  directpair::Side side;
  QString peerId = QString(40, u'e');

  // The identity and the clock are set before start(), so the node runs on fake time from the
  // beginning.
  Receiver() {
    side.identity = run(Identity::generate(QStringLiteral("Bình")));
    side.clock = &clock;
    side.start();
  }
  // Runs before the members are destroyed, so the node stops while its clock is still there.
  ~Receiver() { side.stop(); }
  ChatNode& node() { return *side.node; }
  FileTransfers& files() { return side.node->files(); }

  // An offered incoming file of the given size; returns its id.
  QString offer(const QString& name, qint64 size) {
    // A fresh id for each offer keeps items apart even when their names are equal; the partial
    // file is found by this id, not by the name.
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    FileInfo info;
    info.name = name;
    info.size = size;
    info.state = FileState::offered;
    // The item goes straight into the node's store in the offered state, so no message from the
    // peer is needed before open().
    putItem(node(), ChatItem(id, false, peerId, nodeNow(node()), {.file = info, .status = MessageStatus::delivered}));
    return id;
  }
  IncomingTransferPtr open(const QString& id) { return run(files().openIncoming(peerId, id, nullptr)); }
  // Looks the item up anew on each call, so a check made after a step sees the state that step
  // left. The id must come from offer(), since neither the item nor its file is checked before
  // use.
  const FileInfo& file(const QString& id) { return *storedItem(node(), peerId, id)->file(); }
};

}  // namespace

// Qt Test runs each private slot as a test of its own, and each test builds its own Receiver, so
// no items or transfers carry over. Injected faults do not belong to a Receiver, so tests that set
// one clear it themselves.
class TestDirectReceiving : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void sameNameReceivedThreeTimes() {
    Receiver r;
    QStringList saved;
    for (int i = 0; i < 3; ++i) {
      // The contents differ from round to round, so a file saved over an earlier one would show up
      // in the comparison below.
      const QByteArray data = QByteArray("lần ") + QByteArray::number(i);
      const QString id = r.offer(QStringLiteral("a.txt"), data.size());
      IncomingTransferPtr transfer = r.open(id);
      QCOMPARE(transfer->from, 0);
      run(r.files().onChunk(nullptr, id, data));
      run(r.files().finishIncoming(transfer, sha(data)));
      QCOMPARE(r.file(id).state, FileState::done);
      QCOMPARE(files::readAll(*r.file(id).path), data);
      saved << QFileInfo(*r.file(id).path).fileName();
      QVERIFY(!files::exists(r.files().partFileOf(id)));
    }
    // The counter goes before the extension and starts at 1; the first file keeps the plain name.
    QCOMPARE(saved, (QStringList{"a.txt", "a (1).txt", "a (2).txt"}));
  }

  // A chunk that cannot be written gives the transfer up: nothing is silently lost. The
  // write runs on a worker; its failure ends the transfer without waiting for more data.
  void unwritableChunkFailsTheTransfer() {
    Receiver r;
    const QString id = r.offer(QStringLiteral("đầy.bin"), 10);
    r.open(id);
    // Set after open(), so that it is the chunk's write that meets the full disk. Only 5 of the 10
    // bytes are sent, so the transfer is still waiting for data and can end only through the
    // failed write.
    files::injectFault(files::Fault{files::Op::Write, ENOSPC, r.files().partFileOf(id)});
    run(r.files().onChunk(nullptr, id, QByteArray("01234")));
    // The write fails on a worker after onChunk() has returned, so both checks poll while the
    // event loop delivers the result.
    QTRY_VERIFY(!r.files().incomingTransfers().contains(id));
    QTRY_COMPARE(r.file(id).state, FileState::failed);
    files::clearFaults();
  }

  // The final move replaces nothing: when another program takes the reserved name in the
  // moment between reserving and moving, the file goes to the next free name and the
  // other file stays as it was.
  void nameTakenBeforeTheMove() {
    Receiver r;
    const QByteArray data("nội dung");
    const QString id = r.offer(QStringLiteral("a.txt"), data.size());
    IncomingTransferPtr transfer = r.open(id);
    run(r.files().onChunk(nullptr, id, data));
    const QString taken = QDir(r.side.downloadDir()).filePath(QStringLiteral("a.txt"));
    // The hook creates the other file just as the rename to "a.txt" is tried, when that name has
    // already been picked as free. Creating it any earlier would only test the ordinary search for
    // a free name.
    files::injectFault(files::Fault{files::Op::Rename, 0, taken, 1, [taken] { files::writeAtomic(taken, "khác"); }});
    run(r.files().finishIncoming(transfer, sha(data)));
    files::clearFaults();
    QCOMPARE(r.file(id).state, FileState::done);
    QCOMPARE(QFileInfo(*r.file(id).path).fileName(), QStringLiteral("a (1).txt"));
    QCOMPARE(files::readAll(*r.file(id).path), data);
    QCOMPARE(files::readAll(taken), QByteArray("khác"));
    QVERIFY(!files::exists(r.files().partFileOf(id)));
  }

  // A move that fails for another reason fails the file and keeps the partial file.
  void failedMoveFailsTheFile() {
    Receiver r;
    const QByteArray data("abc");
    const QString id = r.offer(QStringLiteral("b.txt"), data.size());
    IncomingTransferPtr transfer = r.open(id);
    run(r.files().onChunk(nullptr, id, data));
    // An I/O error is not a taken name, so no "b (1).txt" is tried and the transfer fails.
    files::injectFault(files::Fault{files::Op::Rename, EIO, QStringLiteral("b.txt")});
    run(r.files().finishIncoming(transfer, sha(data)));
    files::clearFaults();
    QCOMPARE(r.file(id).state, FileState::failed);
    // The item may have no path or another one, but it must not point to a target that was never
    // written.
    QVERIFY(!r.file(id).path || !r.file(id).path->endsWith(QStringLiteral("b.txt")));
    QVERIFY(files::exists(r.files().partFileOf(id)));
  }

  // No chunk ever comes for an empty file, so finishIncoming() alone has to produce it, checked
  // against the digest of zero bytes.
  void emptyFile() {
    Receiver r;
    const QString id = r.offer(QStringLiteral("rỗng.txt"), 0);
    run(r.files().finishIncoming(r.open(id), sha(QByteArray())));
    QCOMPARE(r.file(id).state, FileState::done);
    QCOMPARE(QFileInfo(*r.file(id).path).size(), 0);
  }

  // The offered size is 6 in every row. "wrong digest" has the right length but a digest of other
  // data; "short file" has a digest that fits its 3 bytes, so only the length check can reject it;
  // "no digest" has all 6 bytes but nothing to check them against.
  void digestOrLengthMismatch_data() {
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QString>("digest");
    QTest::newRow("wrong digest") << QByteArray("abcdef") << QString(64, u'0');
    QTest::newRow("short file") << QByteArray("abc") << sha("abc");
    QTest::newRow("no digest") << QByteArray("abcdef") << QString();
  }
  void digestOrLengthMismatch() {
    QFETCH(QByteArray, sent);
    QFETCH(QString, digest);
    Receiver r;
    const QString id = r.offer(QStringLiteral("a.txt"), 6);
    IncomingTransferPtr transfer = r.open(id);
    run(r.files().onChunk(nullptr, id, sent));
    // A null string in the table stands for a missing digest; it is turned into nullopt here.
    run(r.files().finishIncoming(transfer, digest.isNull() ? std::nullopt : std::optional<QString>(digest)));
    QCOMPARE(r.file(id).state, FileState::failed);
    QVERIFY(!r.file(id).path);
    // Hidden files are listed too, so neither a finished file nor any other remnant may stay in
    // the download directory.
    QCOMPARE(QDir(r.side.downloadDir()).entryList(QDir::Files | QDir::Hidden), QStringList());
  }

  // 4 bytes against an offered 3: the transfer ends at the chunk itself, before any
  // finishIncoming(), and the partial file stays.
  void chunkBeyondTheOfferedSize() {
    Receiver r;
    const QString id = r.offer(QStringLiteral("a.txt"), 3);
    r.open(id);
    run(r.files().onChunk(nullptr, id, QByteArray("abcd")));
    QVERIFY(!r.files().incomingTransfers().contains(id));
    QCOMPARE(r.file(id).state, FileState::failed);
    QVERIFY(files::exists(r.files().partFileOf(id)));
  }

  // The file is 200,006 bytes, as the tail takes 6 in UTF-8. With 150,000 already on disk, the
  // transfer asks for the rest from that offset and receives 50,006 bytes.
  void resumeFromThePartialFile() {
    Receiver r;
    const QByteArray data = QByteArray(200'000, 'x') + QByteArray("đuôi");
    const QString id = r.offer(QStringLiteral("a.bin"), data.size());
    files::makeDirs(r.side.downloadDir());
    files::writeAtomic(r.files().partFileOf(id), data.left(150'000));
    IncomingTransferPtr transfer = r.open(id);
    QCOMPARE(transfer->from, 150'000);
    // The bytes already held count as transferred as soon as the file is opened.
    QCOMPARE(r.file(id).transferred, 150'000);
    Json start = Json::object();
    start["t"] = "file-start";
    start["fid"] = json::toStd(id);
    // The same offset that was asked for, so the transfer goes on and the partial file is kept.
    start["from"] = 150'000;
    run(r.files().onFileMessage(inside(r.node())._peer(r.peerId), nullptr, QStringLiteral("file-start"), id, start));
    QVERIFY(r.files().incomingTransfers().contains(id));
    run(r.files().onChunk(nullptr, id, data.mid(150'000)));
    // The digest covers the whole file, so it matches only if the 150,000 bytes from disk were
    // hashed before the new ones.
    run(r.files().finishIncoming(transfer, sha(data)));
    QCOMPARE(r.file(id).state, FileState::done);
    QCOMPARE(files::readAll(*r.file(id).path), data);
  }

  // Data without a "file-start" starts at byte 0, whatever the partial file held.
  void firstChunkWithoutStartRestarts() {
    Receiver r;
    const QByteArray data("abcdef");
    const QString id = r.offer(QStringLiteral("a.txt"), data.size());
    files::makeDirs(r.side.downloadDir());
    files::writeAtomic(r.files().partFileOf(id), "zzz");
    IncomingTransferPtr transfer = r.open(id);
    QCOMPARE(transfer->from, 3);
    // Appended to the 3 old bytes, these 6 would make 9 and exceed the offered size; the transfer
    // can succeed only if they replace "zzz".
    run(r.files().onChunk(nullptr, id, data));
    run(r.files().finishIncoming(transfer, sha(data)));
    QCOMPARE(r.file(id).state, FileState::done);
    QCOMPARE(files::readAll(*r.file(id).path), data);
  }

  // "file-start" from 0 while a later offset was asked: the sender starts over, and so
  // does the partial file.
  void startFromZeroRestarts() {
    Receiver r;
    const QByteArray data("abcdefghij");
    const QString id = r.offer(QStringLiteral("a.txt"), data.size());
    files::makeDirs(r.side.downloadDir());
    files::writeAtomic(r.files().partFileOf(id), "zzz");
    IncomingTransferPtr transfer = r.open(id);
    QCOMPARE(transfer->from, 3);
    Json start = Json::object();
    start["t"] = "file-start";
    start["fid"] = json::toStd(id);
    start["from"] = 0;
    run(r.files().onFileMessage(inside(r.node())._peer(r.peerId), nullptr, QStringLiteral("file-start"), id, start));
    QVERIFY(r.files().incomingTransfers().contains(id));
    // The restart takes effect on the message itself: progress and partial file are back to 0
    // before any data comes. The transfer object from open() remains in use.
    QCOMPARE(r.file(id).transferred, 0);
    QCOMPARE(QFileInfo(r.files().partFileOf(id)).size(), 0);
    run(r.files().onChunk(nullptr, id, data));
    run(r.files().finishIncoming(transfer, sha(data)));
    QCOMPARE(r.file(id).state, FileState::done);
    QCOMPARE(files::readAll(*r.file(id).path), data);
  }

  // 4 bytes held for a file of 3 cannot be its beginning, so open() empties the partial file and
  // asks for everything from 0.
  void partialFileAsLongAsTheFileIsDropped() {
    Receiver r;
    const QString id = r.offer(QStringLiteral("a.txt"), 3);
    files::makeDirs(r.side.downloadDir());
    files::writeAtomic(r.files().partFileOf(id), "abcd");
    IncomingTransferPtr transfer = r.open(id);
    QCOMPARE(transfer->from, 0);
    QCOMPARE(QFileInfo(r.files().partFileOf(id)).size(), 0);
  }

  void badStartOffsetFails() {
    Receiver r;
    const QString id = r.offer(QStringLiteral("a.txt"), 10);
    files::makeDirs(r.side.downloadDir());
    files::writeAtomic(r.files().partFileOf(id), "abc");
    r.open(id);
    Json start = Json::object();
    start["t"] = "file-start";
    start["fid"] = json::toStd(id);
    // The node asked for offset 3. The sender may confirm 3 or start over at 0; with 2 the data
    // would not line up with what is held, so the transfer fails. The partial file is kept.
    start["from"] = 2;
    run(r.files().onFileMessage(inside(r.node())._peer(r.peerId), nullptr, QStringLiteral("file-start"), id, start));
    QVERIFY(!r.files().incomingTransfers().contains(id));
    QCOMPARE(r.file(id).state, FileState::failed);
    QVERIFY(files::exists(r.files().partFileOf(id)));
  }

  // Rebuilding the hash of a large partial file may take longer than the stall limit; the
  // transfer counts as opened when that is done.
  void slowRehashIsNoStall() {
    Receiver r;
    // 4,259,840 bytes, enough that hashing is handed to a worker. The offer is 10 bytes larger, so
    // the partial file can still be resumed.
    const QByteArray held(4 * 1024 * 1024 + 65'536, 'x');
    const QString id = r.offer(QStringLiteral("lớn.bin"), held.size() + 10);
    files::makeDirs(r.side.downloadDir());
    files::writeAtomic(r.files().partFileOf(id), held);
    bool opened = false;
    // The coroutine reaches its captures through the lambda object, so the lambda is a named local
    // that lives until the task has finished.
    auto open = [&]() -> QCoro::Task<void> {
      co_await r.files().openIncoming(r.peerId, id, nullptr);
      opened = true;
    };
    QCoro::Task<void> opening = open();  // runs until the hash is rebuilt on a worker
    QVERIFY(!opened);
    // Time passes the limit while the hash is still being built. If the stall were counted from
    // the start of opening, the check below would fail the transfer.
    r.clock.advance(FileTransfers::stallMs + 1'000);
    run(std::move(opening));
    QCOMPARE((*r.files().incomingTransfers().find(id))->from, held.size());
    r.files().failStalledTransfers();
    // Lets queued work run, so that a transfer wrongly failed would be gone by the next check.
    QTest::qWait(0);
    QVERIFY(r.files().incomingTransfers().contains(id));
  }

  // Without a link to the sender an accept changes nothing; the user can accept again.
  void acceptWithoutALinkChangesNothing() {
    Receiver r;
    const QString id = r.offer(QStringLiteral("a.txt"), 10);
    run(r.node().acceptFile(r.peerId, id));
    QCOMPARE(r.file(id).state, FileState::offered);
    QVERIFY(!r.files().incomingTransfers().contains(id));
    QVERIFY(!files::exists(r.files().partFileOf(id)));
  }

  void stalledTransferFails() {
    Receiver r;
    const QString id = r.offer(QStringLiteral("a.txt"), 10);
    r.open(id);
    run(r.files().onChunk(nullptr, id, QByteArray("abc")));
    // Exactly 90,000 ms without data is still allowed; the transfer counts as stalled from 90,001.
    // The fake clock has not moved since open(), so the chunk and the opening share the same
    // moment.
    r.clock.advance(90'000);
    r.files().failStalledTransfers();
    QTest::qWait(0);
    QVERIFY(r.files().incomingTransfers().contains(id));
    r.clock.advance(1);
    r.files().failStalledTransfers();
    QTRY_VERIFY(!r.files().incomingTransfers().contains(id));
    // The item fails once the queued writes have landed: the partial file then holds them.
    QTRY_COMPARE(r.file(id).state, FileState::failed);
    QCOMPARE(QFileInfo(r.files().partFileOf(id)).size(), 3);
  }
};

// Runs the tests with an event loop but no GUI, which the coroutines and the polling checks need.
QTEST_GUILESS_MAIN(TestDirectReceiving)
#include "test_direct_receiving.moc"

}  // namespace test_direct_receiving
