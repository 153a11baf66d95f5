// Group files and group pictures between nodes on 127.0.0.1: a member fetches a file from
// the members that hold it, author first, moving on after a miss or a bad digest; a member
// serves what it holds, one stream per peer and file; pictures are asked for, answered at
// most once per peer, group and hash in five seconds, checked and stored. Scripted members
// stand in where a test needs a member that misbehaves or holds a stream still.
#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <cerrno>

#include "crypto.h"
#include "direct_test_link.h"
#include "encoding.h"
#include "files.h"
#include "json.h"
#include "node/chat_node_avatar.h"
#include "node/chat_node_files.h"
#include "node/chat_node_groups.h"
#include "node_harness.h"
#include "scripted_peer.h"
#include "store/app_log.h"
#include "stored_item.h"
#include "test_ids.h"
#include "test_pictures.h"

namespace test_group_files {

using nodetest::NodeHarness;
using nodetest::ScriptedPeer;
using nodetest::TestNode;

namespace {

template <typename T>
T run(QCoro::Task<T> task) {
  return NodeHarness::run(std::move(task));
}
void run(QCoro::Task<void> task) { NodeHarness::run(std::move(task)); }

QString shaOf(const QByteArray& bytes) { return encoding::hexEncode(crypto::sha256(bytes)); }

// Bytes that differ from block to block, so that a misplaced chunk changes the digest.
QByteArray contentOf(qsizetype size, char seed = 'a') {
  QByteArray bytes(size, Qt::Uninitialized);
  for (qsizetype i = 0; i < size; ++i) bytes[i] = char(seed + (i * 7 + i / 65'536) % 23);
  return bytes;
}

const ChatItem* findIn(TestNode& n, const QString& gid, const QString& id) {
  return storedItem(n, models::groupConversationId(gid), id);
}

std::optional<FileState> stateIn(TestNode& n, const QString& gid, const QString& id) {
  const ChatItem* item = findIn(n, gid, id);
  return item && item->file() ? std::optional<FileState>(item->file()->state) : std::nullopt;
}

// The received content of a finished item, or nothing.
std::optional<QByteArray> receivedIn(TestNode& n, const QString& gid, const QString& id) {
  const ChatItem* item = findIn(n, gid, id);
  if (!item || !item->file() || item->file()->state != FileState::done || !item->file()->path) return std::nullopt;
  return files::readIfExists(*item->file()->path);
}

Json message(const char* kind, const std::function<void(Json&)>& fill = {}) {
  Json m = Json::object();
  m["t"] = kind;
  if (fill) fill(m);
  return m;
}

Json fileGet(const QString& gid, const QString& fid, const Json& from) {
  return message("gfile-get", [&](Json& m) {
    m["gid"] = json::toStd(gid);
    m["fid"] = json::toStd(fid);
    m["from"] = from;
  });
}

// Sends a ping and waits for the pong: everything the peer sent before has been handled.
// Sends the bytes as chunk records of at most 64 KiB.
void sendInChunks(ScriptedPeer& p, const QString& fid, const QByteArray& bytes) {
  for (qsizetype at = 0; at < bytes.size(); at += FileTransfers::chunkSize)
    p.sendChunk(fid, bytes.mid(at, FileTransfers::chunkSize));
}

IncomingTransferPtr transferOf(TestNode& n, const QString& fid) {
  const IncomingTransferPtr* running = n->files().incomingTransfers().find(fid);
  return running ? *running : nullptr;
}

// A group message with a file, signed by the scripted member.
Json fileMessage(const ScriptedPeer& p, const QString& gid, const QString& id, const QByteArray& content) {
  Json file = Json::object();
  file["name"] = "tài liệu.bin";
  file["size"] = content.size();
  file["sha256"] = json::toStd(shaOf(content));
  Json body = Json::object();
  body["gid"] = json::toStd(gid);
  body["id"] = json::toStd(id);
  body["author"] = json::toStd(p.id());
  body["ts"] = QDateTime::currentMSecsSinceEpoch();
  body["text"] = "";
  body["file"] = file;
  const QString text = QString::fromUtf8(json::dump(body));
  const QByteArray sig = run(p.identity().sign(groups::groupMessageSignedBytes(text)));
  const Envelope env{text, encoding::base64Encode(sig), encoding::base64Encode(p.identity().publicKey())};
  return message("gmsg", [&](Json& m) { m["env"] = env.toJson(); });
}

// The chunk data of one link after its last "file-start", and the messages of that kind.
struct Stream {
  int starts = 0;
  int ends = 0;
  QByteArray lastData;  // the data after the last "file-start"
  qint64 lastFrom = -1;
};
Stream streamOn(const ScriptedPeer::Link& link) {
  Stream s;
  for (const ChannelMessage& record : link.records) {
    if (record.chunkData) {
      s.lastData += *record.chunkData;
      continue;
    }
    if (!record.json) continue;
    const std::optional<QString> kind = json::getString(*record.json, "t");
    if (kind == u"file-start") {
      ++s.starts;
      s.lastData.clear();
      s.lastFrom = json::getInt(*record.json, "from").value_or(-1);
    } else if (kind == u"file-end") {
      ++s.ends;
    }
  }
  return s;
}

// Three members on 127.0.0.1 that know each other: An writes, Bình and Chi fetch.
struct Trio {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  TestNode& b = h.addStarted(QStringLiteral("Bình"));
  TestNode& c = h.addStarted(QStringLiteral("Chi"));
  QTemporaryDir dir;
  QString gid;
  Trio() {
    for (TestNode* from : {&a, &b, &c})
      for (TestNode* to : {&a, &b, &c})
        if (from != to) h.introduce(*from, *to);
    gid = run(a->groups().createGroup(QStringLiteral("Tệp"), {b.id(), c.id()})).id();
  }
  bool ready() {
    return NodeHarness::waitUntil([&] { return b->groups().group(gid) && c->groups().group(gid); });
  }
  // An's file, offered to both members.
  std::optional<ChatItem> share(const QByteArray& content, const QString& name = QStringLiteral("bản vẽ.bin")) {
    const QString path = dir.filePath(name);
    files::writeAtomic(path, content);
    std::optional<ChatItem> item = run(a->groups().sendGroupFile(gid, path));
    if (!item) return item;
    const QString id = item->id();
    if (!NodeHarness::waitUntil(
            [&] { return stateIn(b, gid, id) == FileState::offered && stateIn(c, gid, id) == FileState::offered; }))
      return std::nullopt;
    return item;
  }
};

// A node and scripted members linked to it.
struct WithScripted {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  ScriptedPeer p{QStringLiteral("Phúc"), &h.clock()};
  ScriptedPeer q{QStringLiteral("Quân"), &h.clock()};
  directtest::ControlledLink toP;
  directtest::ControlledLink toQ;
  QString gid;
  // A group of the node with P (and Q when `qInGroup`), both linked.
  explicit WithScripted(bool qInGroup = true) {
    QStringList members{p.id()};
    if (qInGroup) members.append(q.id());
    gid = run(a->groups().createGroup(QStringLiteral("Nhóm"), members)).id();
    toP = directtest::linkNodeToPeer(a.node(), p, false, &h.clock());
    toQ = directtest::linkNodeToPeer(a.node(), q, false, &h.clock());
  }
  bool linked() const { return toP.channel && toQ.channel; }
};

}  // namespace

class TestGroupFiles : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void init() { files::clearFaults(); }
  void cleanup() { files::clearFaults(); }

  // The author away, a member that holds the file serves it; what is done or one's own is
  // never fetched.
  void authorAwayAnotherMemberServes() {
    Trio t;
    QVERIFY(t.ready());
    const QByteArray content = contentOf(300'000);
    const std::optional<ChatItem> shared = t.share(content);
    QVERIFY(shared);
    const QString id = shared->id();

    // The author's own file: nothing to fetch.
    run(t.a->groups().downloadGroupFile(t.gid, id));
    QVERIFY(t.a->groups().fileHolders(id).isEmpty());
    QCOMPARE(stateIn(t.a, t.gid, id), FileState::done);

    run(t.b->groups().downloadGroupFile(t.gid, id));
    QTRY_COMPARE(stateIn(t.b, t.gid, id), FileState::done);
    QCOMPARE(receivedIn(t.b, t.gid, id), content);
    QVERIFY(t.b->groups().fileHolders(id).isEmpty());
    QTRY_VERIFY(!t.a->groups().fileServe(t.b.id() + u':' + id));
    // Done already: nothing happens.
    run(t.b->groups().downloadGroupFile(t.gid, id));
    QVERIFY(t.b->groups().fileHolders(id).isEmpty());

    t.h.stop(t.a);
    QTRY_VERIFY(!t.c->peer(t.a.id())->connected());
    run(t.c->groups().downloadGroupFile(t.gid, id));
    QTRY_COMPARE(stateIn(t.c, t.gid, id), FileState::done);
    QCOMPARE(receivedIn(t.c, t.gid, id), content);
    QVERIFY(t.c->groups().fileHolders(id).isEmpty());
    QVERIFY(t.c->files().incomingTransfers().isEmpty());
  }

  // The first member cannot serve (its copy changed, went or has another length): the
  // fetcher moves on to the next member, who serves the right content.
  void nextMemberAfterMissOrBadDigest_data() {
    QTest::addColumn<QString>("fault");
    for (const char* row : {"copy changed, same length", "copy removed", "copy shorter"})
      QTest::newRow(row) << QString::fromLatin1(row);
  }
  void nextMemberAfterMissOrBadDigest() {
    QFETCH(QString, fault);
    Trio t;
    QVERIFY(t.ready());
    const QByteArray content = contentOf(200'000);
    const std::optional<ChatItem> shared = t.share(content);
    QVERIFY(shared);
    const QString id = shared->id();
    run(t.b->groups().downloadGroupFile(t.gid, id));
    QTRY_COMPARE(stateIn(t.b, t.gid, id), FileState::done);

    const QString original = *shared->file()->path;
    if (fault == u"copy changed, same length") files::writeAtomic(original, contentOf(200'000, 'k'));
    if (fault == u"copy removed") files::remove(original);
    if (fault == u"copy shorter") files::writeAtomic(original, content.left(1000));

    run(t.c->groups().downloadGroupFile(t.gid, id));
    QTRY_COMPARE(stateIn(t.c, t.gid, id), FileState::done);
    QCOMPARE(receivedIn(t.c, t.gid, id), content);
    QVERIFY(t.c->groups().fileHolders(id).isEmpty());
    // No partial file is left behind.
    const QDir downloads(t.c.downloadDir());
    for (const QString& name : downloads.entryList(QDir::Files | QDir::Hidden))
      QVERIFY2(!chat_node::isOwnPartialName(name), qPrintable(name));
  }

  // No member left that can serve: the item fails, and a later try builds a new list.
  void noMemberLeftFailsThenRetry() {
    Trio t;
    QVERIFY(t.ready());
    const QByteArray content = contentOf(70'000);
    const std::optional<ChatItem> shared = t.share(content);
    QVERIFY(shared);
    const QString id = shared->id();
    const QString original = *shared->file()->path;
    files::remove(original);
    // An answers "gfile-miss" (no file), Bình's copy is only offered.
    run(t.c->groups().downloadGroupFile(t.gid, id));
    QTRY_COMPARE_WITH_TIMEOUT(stateIn(t.c, t.gid, id), FileState::failed, 60'000);
    QVERIFY(t.c->groups().fileHolders(id).isEmpty());
    QVERIFY(t.c->files().incomingTransfers().isEmpty());

    files::writeAtomic(original, content);
    run(t.c->groups().downloadGroupFile(t.gid, id));
    QTRY_COMPARE_WITH_TIMEOUT(stateIn(t.c, t.gid, id), FileState::done, 60'000);
    QCOMPARE(receivedIn(t.c, t.gid, id), content);
  }

  // The user's cancel ends the download: the partial file goes, nobody else is asked.
  void cancelAsksNobodyElse() {
    WithScripted s;
    QVERIFY(s.linked());
    const QString id = newId();
    const QByteArray content = contentOf(100'000);
    s.p.send(fileMessage(s.p, s.gid, id, content));
    QVERIFY(s.p.waitForType(QStringLiteral("gack")));
    run(s.a->groups().downloadGroupFile(s.gid, id));
    QVERIFY(s.p.waitForType(QStringLiteral("gfile-get")));
    QCOMPARE(s.a->groups().fileHolders(id), QStringList{s.q.id()});
    s.p.send(message("file-start", [&](Json& m) {
      m["fid"] = json::toStd(id);
      m["from"] = 0;
    }));
    s.p.sendChunk(id, content.left(1000));
    QVERIFY(s.p.roundTrip());
    const QString part = s.a->files().partFileOf(id);
    QVERIFY(files::exists(part));

    run(s.a->cancelTransfer(models::groupConversationId(s.gid), id));
    QCOMPARE(stateIn(s.a, s.gid, id), FileState::failed);
    QVERIFY(s.p.waitForType(QStringLiteral("file-cancel")));
    QVERIFY(!files::exists(part));
    QVERIFY(s.a->groups().fileHolders(id).isEmpty());
    QVERIFY(s.q.roundTrip());
    QVERIFY(s.q.receivedOfType(QStringLiteral("gfile-get")).isEmpty());
  }

  // A "gfile-miss" counts only on the link the transfer runs on; a member's "file-cancel"
  // and a bad digest move on to the next member.
  void missOnlyFromTheAskedMember() {
    WithScripted s;
    QVERIFY(s.linked());
    const QString id = newId();
    const QByteArray content = contentOf(100'000);
    s.p.send(fileMessage(s.p, s.gid, id, content));
    QVERIFY(s.p.waitForType(QStringLiteral("gack")));
    run(s.a->groups().downloadGroupFile(s.gid, id));
    QVERIFY(s.p.waitForType(QStringLiteral("gfile-get")));
    const Json asked = s.p.receivedOfType(QStringLiteral("gfile-get")).first();
    QCOMPARE(json::getString(asked, "gid"), s.gid);
    QCOMPARE(json::getInt(asked, "from"), 0);
    QCOMPARE(stateIn(s.a, s.gid, id), FileState::transferring);

    const Json miss = message("gfile-miss", [&](Json& m) { m["fid"] = json::toStd(id); });
    s.q.send(miss);
    QVERIFY(s.q.roundTrip());
    QCOMPARE(stateIn(s.a, s.gid, id), FileState::transferring);
    QVERIFY(s.q.receivedOfType(QStringLiteral("gfile-get")).isEmpty());

    // Part of the file, then the miss: the next member is asked from where it stopped.
    s.p.send(message("file-start", [&](Json& m) {
      m["fid"] = json::toStd(id);
      m["from"] = 0;
    }));
    s.p.sendChunk(id, content.left(65'536));
    s.p.send(miss);
    QVERIFY(s.q.waitForType(QStringLiteral("gfile-get")));
    QCOMPARE(json::getInt(s.q.receivedOfType(QStringLiteral("gfile-get")).first(), "from"), 65'536);

    // Q sends the rest with a wrong digest in its "file-end": the signed digest decides.
    s.q.send(message("file-start", [&](Json& m) {
      m["fid"] = json::toStd(id);
      m["from"] = 65'536;
    }));
    sendInChunks(s.q, id, content.mid(65'536));
    s.q.send(message("file-end", [&](Json& m) {
      m["fid"] = json::toStd(id);
      m["sha256"] = std::string(64, '0');
    }));
    QTRY_COMPARE(stateIn(s.a, s.gid, id), FileState::done);
    QCOMPARE(receivedIn(s.a, s.gid, id), content);

    // A second file: Q's content is wrong, so after Q the list is empty and it fails.
    const QString second = newId();
    s.q.send(fileMessage(s.q, s.gid, second, content));
    QVERIFY(s.q.waitForType(QStringLiteral("gack")));
    run(s.a->groups().downloadGroupFile(s.gid, second));
    QVERIFY(s.q.waitForType(QStringLiteral("gfile-get"), 2));
    s.q.send(message("file-start", [&](Json& m) {
      m["fid"] = json::toStd(second);
      m["from"] = 0;
    }));
    sendInChunks(s.q, second, contentOf(100'000, 'z'));
    s.q.send(message("file-end", [&](Json& m) {
      m["fid"] = json::toStd(second);
      m["sha256"] = json::toStd(shaOf(content));
    }));
    // P is asked next; P's "file-cancel" leaves nobody.
    QVERIFY(s.p.waitForType(QStringLiteral("gfile-get"), 2));
    QCOMPARE(json::getInt(s.p.receivedOfType(QStringLiteral("gfile-get")).last(), "from"), 0);
    s.p.send(message("file-cancel", [&](Json& m) { m["fid"] = json::toStd(second); }));
    QTRY_COMPARE(stateIn(s.a, s.gid, second), FileState::failed);
    QVERIFY(s.a->groups().fileHolders(second).isEmpty());
  }

  // What a member serves, from which offset, and what it answers with "gfile-miss" or not
  // at all.
  void serving_data() {
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("answer");  // "stream <from>", "miss", "nothing"
    QTest::newRow("from 0") << "from 0"
                            << "stream 0";
    QTest::newRow("from the middle") << "from 100000"
                                     << "stream 100000";
    QTest::newRow("from the size") << "from size"
                                   << "stream 0";
    QTest::newRow("beyond the size") << "from beyond"
                                     << "stream 0";
    QTest::newRow("negative from") << "from -5"
                                   << "stream 0";
    QTest::newRow("from not a number") << "from text"
                                       << "stream 0";
    QTest::newRow("an offered copy") << "offered"
                                     << "miss";
    QTest::newRow("a file of another length") << "other length"
                                              << "miss";
    QTest::newRow("from a non-member") << "non-member"
                                       << "miss";
    QTest::newRow("unknown file") << "unknown file"
                                  << "miss";
    QTest::newRow("unknown group") << "unknown group"
                                   << "nothing";
    QTest::newRow("file id not a UUID") << "bad id"
                                        << "nothing";
  }
  void serving() {
    QFETCH(QString, request);
    QFETCH(QString, answer);
    WithScripted s(request != u"non-member");
    QVERIFY(s.linked());
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.bin"));
    const QByteArray content = contentOf(200'000);
    files::writeAtomic(path, content);
    const std::optional<ChatItem> own = run(s.a->groups().sendGroupFile(s.gid, path));
    QVERIFY(own);
    QString fid = own->id();
    QString gid = s.gid;
    Json from = 0;
    ScriptedPeer* asker = &s.p;
    if (request.startsWith(u"from ")) {
      const QString v = request.mid(5);
      if (v == u"size")
        from = content.size();
      else if (v == u"beyond")
        from = content.size() + 5;
      else if (v == u"text")
        from = "12";
      else
        from = v.toLongLong();
    }
    if (request == u"offered") {
      fid = newId();
      s.q.send(fileMessage(s.q, s.gid, fid, content));
      QVERIFY(s.q.waitForType(QStringLiteral("gack")));
    }
    if (request == u"other length") files::writeAtomic(path, content.left(199'999));
    if (request == u"non-member") asker = &s.q;
    if (request == u"unknown file") fid = newId();
    if (request == u"unknown group") gid = newId();
    if (request == u"bad id") fid = fid.toUpper();

    asker->send(fileGet(gid, fid, from));
    if (answer.startsWith(u"stream ")) {
      const qint64 start = answer.mid(7).toLongLong();
      QVERIFY(asker->waitForType(QStringLiteral("file-end")));
      const Stream got = streamOn(*asker->current());
      QCOMPARE(got.starts, 1);
      QCOMPARE(got.lastFrom, start);
      QCOMPARE(got.lastData, content.mid(start));
      QCOMPARE(json::getString(asker->receivedOfType(QStringLiteral("file-end")).first(), "sha256"), shaOf(content));
      QTRY_VERIFY(!s.a->groups().fileServe(asker->id() + u':' + fid));
    } else {
      QVERIFY(asker->roundTrip());
      QCOMPARE(asker->receivedOfType(QStringLiteral("file-start")).size(), 0);
      const QList<Json> misses = asker->receivedOfType(QStringLiteral("gfile-miss"));
      QCOMPARE(misses.size(), answer == u"miss" ? 1 : 0);
      if (!misses.isEmpty()) QCOMPARE(json::getString(misses.first(), "fid"), fid);
    }
  }

  // A second request for the same file from the same member stops the first stream (no
  // "file-end" for it) and starts a new one; the served digest is the stored one.
  void newerRequestStopsOlderStream() {
    WithScripted s;
    QVERIFY(s.linked());
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("lớn.bin"));
    const QByteArray content = contentOf(1'000'000);
    files::writeAtomic(path, content);
    const std::optional<ChatItem> own = run(s.a->groups().sendGroupFile(s.gid, path));
    QVERIFY(own);
    const QString fid = own->id();
    const QString key = s.p.id() + u':' + fid;
    QVERIFY(s.p.waitForType(QStringLiteral("gmsg")));
    QVERIFY(s.p.roundTrip());
    // The node's sends stall after the "file-start" and two chunks.
    s.toP.transport->holdAfter(3);
    s.p.send(fileGet(s.gid, fid, 0));
    QVERIFY(NodeHarness::waitUntil([&] { return s.toP.transport->held() > 0; }));
    const std::optional<quint64> first = s.a->groups().fileServe(key);
    QVERIFY(first);
    s.p.send(fileGet(s.gid, fid, 0));
    QVERIFY(NodeHarness::waitUntil([&] { return s.a->groups().fileServe(key) != first; }));
    s.toP.transport->release();
    QVERIFY(s.p.waitForType(QStringLiteral("file-end")));
    QVERIFY(s.p.roundTrip());
    const Stream got = streamOn(*s.p.current());
    QCOMPARE(got.starts, 2);
    QCOMPARE(got.ends, 1);
    QCOMPARE(got.lastFrom, 0);
    QCOMPARE(got.lastData, content);
    QCOMPARE(json::getString(s.p.receivedOfType(QStringLiteral("file-end")).first(), "sha256"), own->file()->sha);
    QTRY_VERIFY(!s.a->groups().fileServe(key));

    // The asker's "file-cancel" stops a stream as well.
    s.toP.transport->holdAfter(2);
    s.p.send(fileGet(s.gid, fid, 0));
    QVERIFY(NodeHarness::waitUntil([&] { return s.toP.transport->held() > 0; }));
    QVERIFY(s.a->groups().fileServe(key));
    s.p.send(message("file-cancel", [&](Json& m) { m["fid"] = json::toStd(fid); }));
    QVERIFY(NodeHarness::waitUntil([&] { return !s.a->groups().fileServe(key); }));
    s.toP.transport->release();
    QVERIFY(s.p.roundTrip());
    QCOMPARE(streamOn(*s.p.current()).ends, 1);
    // The user's own item is untouched by serving.
    QCOMPARE(stateIn(s.a, s.gid, fid), FileState::done);
  }

  // Serving is capped per asking member: the requests beyond the cap wait their turn
  // (nothing open, no stream) and each starts once another stream has ended.
  void servesAreCapped() {
    WithScripted s;
    QVERIFY(s.linked());
    QTemporaryDir dir;
    const int files = GroupChat::maxServesPerPeer + 2;
    QStringList ids;
    for (int i = 0; i < files; ++i) {
      const QString path = dir.filePath(QStringLiteral("tệp %1.bin").arg(i));
      files::writeAtomic(path, contentOf(1'000'000, char('a' + i)));
      const std::optional<ChatItem> own = run(s.a->groups().sendGroupFile(s.gid, path));
      QVERIFY(own);
      ids.append(own->id());
    }
    QVERIFY(s.p.waitForType(QStringLiteral("gmsg"), files));
    QVERIFY(s.p.roundTrip());
    for (const QString& id : ids) s.p.send(fileGet(s.gid, id, 0));
    QVERIFY(s.p.waitForType(QStringLiteral("file-end"), files, 30'000));
    QVERIFY(s.p.roundTrip());
    // The streams open at once, as the member saw them.
    int open = 0;
    int most = 0;
    int starts = 0;
    for (const ChannelMessage& record : s.p.current()->records) {
      if (!record.json) continue;
      const std::optional<QString> kind = json::getString(*record.json, "t");
      if (kind == u"file-start") {
        ++starts;
        most = std::max(most, ++open);
      } else if (kind == u"file-end") {
        --open;
      }
    }
    QCOMPARE(starts, files);
    QCOMPARE(most, GroupChat::maxServesPerPeer);
    QTRY_COMPARE(s.a->groups().streamingServes(), 0);
    QCOMPARE(s.a->groups().streamingServes(s.p.id()), 0);
  }

  // Two "gpic-get" within five seconds get one answer; after that, another.
  void pictureAnswersAreThrottled() {
    WithScripted s;
    QVERIFY(s.linked());
    const QByteArray png = contentOf(5000, 'p');
    run(s.a->groups().setGroupPicture(s.gid, png));
    const Json get = message("gpic-get", [&](Json& m) { m["gid"] = json::toStd(s.gid); });
    s.p.send(get);
    s.p.send(get);
    QVERIFY(s.p.roundTrip());
    QTRY_COMPARE(s.p.receivedOfType(QStringLiteral("gpic")).size(), 1);
    const Json answer = s.p.receivedOfType(QStringLiteral("gpic")).first();
    QCOMPARE(json::getString(answer, "gid"), s.gid);
    QCOMPARE(json::getString(answer, "hash"), Avatars::avatarHashOf(png));
    QCOMPARE(json::getString(answer, "png"), encoding::base64Encode(png));
    // Another member is answered on its own.
    s.q.send(get);
    QVERIFY(s.q.waitForType(QStringLiteral("gpic")));
    s.h.clock().advance(4'999);
    s.p.send(get);
    QVERIFY(s.p.roundTrip());
    NodeHarness::settle();
    QCOMPARE(s.p.receivedOfType(QStringLiteral("gpic")).size(), 1);
    s.h.clock().advance(1);
    s.p.send(get);
    QVERIFY(s.p.waitForType(QStringLiteral("gpic"), 2));

    // Without the picture file nothing is sent (and nothing held against the next ask).
    files::remove(*s.a->groups().groupPictureFor(s.gid));
    s.h.clock().advance(5'000);
    s.p.send(get);
    QVERIFY(s.p.roundTrip());
    NodeHarness::settle();
    QCOMPARE(s.p.receivedOfType(QStringLiteral("gpic")).size(), 2);
  }

  // What a received picture must pass before it is stored.
  void receivedPictureChecks_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("stored");
    QTest::addColumn<bool>("refused");  // the message itself is refused as faulty
    QTest::newRow("the largest picture") << "largest" << true << false;
    QTest::newRow("one byte more") << "too large" << false << false;
    QTest::newRow("bytes of another hash") << "wrong bytes" << false << false;
    QTest::newRow("not the current picture") << "old hash" << false << false;
    QTest::newRow("Base64 text too long") << "long text" << false << false;
    QTest::newRow("not Base64") << "not base64" << false << true;
    QTest::newRow("from a non-member") << "non-member" << false << false;
    QTest::newRow("png not a string") << "png number" << false << false;
    // Bytes of the right hash that are no picture are refused like a mismatch.
    QTest::newRow("random bytes") << "random bytes" << false << false;
    QTest::newRow("a PNG signature and filler") << "signature only" << false << false;
  }
  void receivedPictureChecks() {
    QFETCH(QString, kind);
    QFETCH(bool, stored);
    QFETCH(bool, refused);
    WithScripted s(kind != u"non-member");
    QVERIFY(s.linked());
    QByteArray png = testpictures::picture(kind == u"largest" ? 524'288 : kind == u"too large" ? 524'289 : 3000, 'g');
    if (kind == u"random bytes") png = contentOf(3000, 'r');
    if (kind == u"signature only") png = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(3000, 'g');
    const QString hash = Avatars::avatarHashOf(png);
    // The group names the picture, which this node does not hold.
    const Group g = *s.a->groups().group(s.gid);
    run(s.a->groups().updateGroup(g, g.members(), g.name(), hash, GroupUpdate()));
    QVERIFY(!s.a->groups().groupPictureFor(s.gid));
    Json answer = message("gpic", [&](Json& m) {
      m["gid"] = json::toStd(s.gid);
      m["hash"] = json::toStd(hash);
      m["png"] = encoding::base64EncodeStd(png);
    });
    ScriptedPeer* sender = &s.p;
    if (kind == u"wrong bytes") answer["png"] = encoding::base64EncodeStd(testpictures::picture(3000, 'h'));
    if (kind == u"old hash") {
      const QByteArray other = testpictures::picture(3000, 'o');
      answer["hash"] = json::toStd(Avatars::avatarHashOf(other));
      answer["png"] = encoding::base64EncodeStd(other);
    }
    if (kind == u"long text") answer["png"] = std::string(699'055, 'A');
    if (kind == u"not base64") answer["png"] = "@@@@";
    if (kind == u"non-member") sender = &s.q;
    if (kind == u"png number") answer["png"] = 5;
    const int faulty = NodeHarness::logCount(QStringLiteral("Bỏ qua một gói tin lỗi"));
    sender->send(answer);
    QVERIFY(sender->roundTrip());
    QVERIFY(!sender->current()->ended);
    QCOMPARE(NodeHarness::logCount(QStringLiteral("Bỏ qua một gói tin lỗi")), faulty + (refused ? 1 : 0));
    const QString file = s.a->groups().groupPictureFile(s.gid, hash);
    QCOMPARE(files::exists(file), stored);
    if (stored) {
      QCOMPARE(files::readAll(file), png);
      QCOMPARE(s.a->groups().groupPictureFor(s.gid), std::optional<QString>(file));
    }
    QCOMPARE(QDir(QFileInfo(file).absolutePath()).entryList(QDir::Files | QDir::Hidden).size(), stored ? 1 : 0);
  }

  // A received picture is written under a temporary name, flushed and renamed into place;
  // when any step fails the warning is logged and nothing is left behind.
  void receivedPictureIsWrittenSafely_data() {
    QTest::addColumn<int>("op");
    QTest::newRow("write fails") << int(files::Op::Write);
    QTest::newRow("flush fails") << int(files::Op::Fsync);
    QTest::newRow("rename fails") << int(files::Op::Rename);
    QTest::newRow("all goes well") << -1;
  }
  void receivedPictureIsWrittenSafely() {
    QFETCH(int, op);
    WithScripted s;
    QVERIFY(s.linked());
    const QByteArray png = testpictures::picture(4000, 'w');
    const QString hash = Avatars::avatarHashOf(png);
    const Group g = *s.a->groups().group(s.gid);
    run(s.a->groups().updateGroup(g, g.members(), g.name(), hash, GroupUpdate()));
    const QString file = s.a->groups().groupPictureFile(s.gid, hash);
    const QString temporary =
        QFileInfo(file).absolutePath() + QStringLiteral("/.part-") + s.gid + u'-' + hash + QStringLiteral(".png");
    // At the rename the temporary file holds every byte and the picture is not there yet.
    bool sawRename = false;
    if (op < 0)
      files::injectFault({files::Op::Rename, 0, QStringLiteral(".part-"), 1,
                          [&] { sawRename = files::readIfExists(temporary) == png && !files::exists(file); }});
    else
      files::injectFault({files::Op(op), EIO, QStringLiteral(".part-"), 1});
    const int warnings = NodeHarness::logCount(QStringLiteral("Không lưu được ảnh nhóm nhận về: "));
    s.p.send(message("gpic", [&](Json& m) {
      m["gid"] = json::toStd(s.gid);
      m["hash"] = json::toStd(hash);
      m["png"] = encoding::base64EncodeStd(png);
    }));
    QVERIFY(s.p.roundTrip());
    QVERIFY(!files::exists(temporary));
    if (op < 0) {
      QVERIFY(sawRename);
      QCOMPARE(files::readAll(file), png);
      QCOMPARE(NodeHarness::logCount(QStringLiteral("Không lưu được ảnh nhóm nhận về: ")), warnings);
    } else {
      QVERIFY(!files::exists(file));
      QCOMPARE(NodeHarness::logCount(QStringLiteral("Không lưu được ảnh nhóm nhận về: ")), warnings + 1);
    }
  }

  // Members fetch the group's picture by themselves; a new picture replaces the old file,
  // older files of the group go, other groups' files and temporary files stay.
  void newPictureReplacesTheOld() {
    Trio t;
    QVERIFY(t.ready());
    const QByteArray first = testpictures::picture(6000, 'f');
    run(t.a->groups().setGroupPicture(t.gid, first));
    QTRY_VERIFY(t.b->groups().groupPictureFor(t.gid) && t.c->groups().groupPictureFor(t.gid));
    QCOMPARE(files::readAll(*t.b->groups().groupPictureFor(t.gid)), first);

    const QByteArray second = testpictures::picture(7000, 's');
    run(t.a->groups().setGroupPicture(t.gid, second));
    const QString newFile = t.b->groups().groupPictureFile(t.gid, Avatars::avatarHashOf(second));
    QTRY_COMPARE(t.b->groups().groupPictureFor(t.gid), std::optional<QString>(newFile));
    QCOMPARE(files::readAll(newFile), second);
    const QDir folder(QFileInfo(newFile).absolutePath());
    QCOMPARE(folder.entryList(QDir::Files | QDir::Hidden), QStringList{QFileInfo(newFile).fileName()});

    // Stale files beside the picture: an older one of this group goes once a picture
    // arrives, another group's and a temporary one stay.
    files::remove(newFile);
    const QString stale = folder.filePath(t.gid + QStringLiteral("-0123456789abcdef.png"));
    const QString otherGroup = folder.filePath(newId() + QStringLiteral("-0123456789abcdef.png"));
    const QString temporary =
        folder.filePath(QStringLiteral(".part-") + t.gid + QStringLiteral("-0123456789abcdef.png"));
    for (const QString& path : {stale, otherGroup, temporary}) files::writeAtomic(path, "x");
    QVERIFY(!t.b->groups().groupPictureFor(t.gid));
    t.h.clock().advance(GroupChat::pictureAnswerMs);  // An answered Bình's last ask just now
    const ChannelPtr toA = t.h.connect(t.b, t.a);
    QVERIFY(toA);
    run(t.b->groups().wantGroupPicture(*t.b->groups().group(t.gid), toA));
    QTRY_COMPARE(t.b->groups().groupPictureFor(t.gid), std::optional<QString>(newFile));
    QVERIFY(!files::exists(stale));
    QVERIFY(files::exists(otherGroup));
    QVERIFY(files::exists(temporary));
    // groupPictureFor takes the conversation id as well, and nothing for what is no group.
    QCOMPARE(t.b->groups().groupPictureFor(models::groupConversationId(t.gid)), std::optional<QString>(newFile));
    QCOMPARE(t.b->groups().groupPictureFor(newId()), std::nullopt);
    QCOMPARE(t.b->groups().groupPictureFor(QStringLiteral("../") + t.gid), std::nullopt);
  }

  // A direct file and a group file with the same id: whichever transfer runs first is left
  // alone, and the other file stays as it was.
  void sameFileIdInADirectConversation() {
    WithScripted s(false);
    QVERIFY(s.linked());
    const QString id = newId();
    const QByteArray content = contentOf(100'000);
    const QString direct = s.q.id();
    auto offer = [&] {
      s.q.send(message("file-offer", [&](Json& m) {
        m["fid"] = json::toStd(id);
        m["ts"] = QDateTime::currentMSecsSinceEpoch();
        m["name"] = "riêng.bin";
        m["size"] = 5000;
      }));
      QVERIFY(s.q.roundTrip());
    };

    // A group transfer runs: the direct file with that id cannot start.
    s.p.send(fileMessage(s.p, s.gid, id, content));
    QVERIFY(s.p.waitForType(QStringLiteral("gack")));
    run(s.a->groups().downloadGroupFile(s.gid, id));
    QVERIFY(s.p.waitForType(QStringLiteral("gfile-get")));
    s.p.send(message("file-start", [&](Json& m) {
      m["fid"] = json::toStd(id);
      m["from"] = 0;
    }));
    s.p.sendChunk(id, content.left(1000));
    QVERIFY(s.p.roundTrip());
    offer();
    QVERIFY(storedItem(s.a, direct, id));
    const IncomingTransferPtr group = transferOf(s.a, id);
    QVERIFY(group);
    run(s.a->acceptFile(direct, id));
    QCOMPARE(storedItem(s.a, direct, id)->file()->state, FileState::offered);
    // The direct sender's cancel and data touch only its own file.
    s.q.send(message("file-cancel", [&](Json& m) { m["fid"] = json::toStd(id); }));
    s.q.sendChunk(id, QByteArray(10, 'q'));
    QVERIFY(s.q.roundTrip());
    QCOMPARE(storedItem(s.a, direct, id)->file()->state, FileState::failed);
    QCOMPARE(transferOf(s.a, id), group);
    QCOMPARE(group->item.file()->transferred, 1000);
    // Offered again and cancelled by the user: still only the direct file.
    offer();
    QCOMPARE(storedItem(s.a, direct, id)->file()->state, FileState::offered);
    run(s.a->cancelTransfer(direct, id));
    QCOMPARE(storedItem(s.a, direct, id)->file()->state, FileState::failed);
    QCOMPARE(transferOf(s.a, id), group);
    QVERIFY(files::exists(s.a->files().partFileOf(id)));
    QVERIFY(s.q.receivedOfType(QStringLiteral("file-accept")).isEmpty());
    QCOMPARE(stateIn(s.a, s.gid, id), FileState::transferring);
    // The group file goes on to its end.
    sendInChunks(s.p, id, content.mid(1000));
    s.p.send(message("file-end", [&](Json& m) { m["fid"] = json::toStd(id); }));
    QTRY_COMPARE(stateIn(s.a, s.gid, id), FileState::done);
    QCOMPARE(receivedIn(s.a, s.gid, id), content);

    // A direct transfer runs: the group file with that id is not fetched.
    const QString other = newId();
    s.q.send(message("file-offer", [&](Json& m) {
      m["fid"] = json::toStd(other);
      m["ts"] = QDateTime::currentMSecsSinceEpoch();
      m["name"] = "riêng hai.bin";
      m["size"] = 5000;
    }));
    QVERIFY(s.q.roundTrip());
    run(s.a->acceptFile(direct, other));
    QVERIFY(s.q.waitForType(QStringLiteral("file-accept")));
    const IncomingTransferPtr held = transferOf(s.a, other);
    QVERIFY(held);
    s.p.send(fileMessage(s.p, s.gid, other, content));
    QVERIFY(s.p.waitForType(QStringLiteral("gack"), 2));
    run(s.a->groups().downloadGroupFile(s.gid, other));
    QVERIFY(s.p.roundTrip());
    QCOMPARE(s.p.receivedOfType(QStringLiteral("gfile-get")).size(), 1);
    QCOMPARE(stateIn(s.a, s.gid, other), FileState::offered);
    QVERIFY(s.a->groups().fileHolders(other).isEmpty());
    QCOMPARE(transferOf(s.a, other), held);
    QCOMPARE(storedItem(s.a, direct, other)->file()->state, FileState::transferring);
  }
};

QTEST_GUILESS_MAIN(TestGroupFiles)
#include "test_group_files.moc"

}  // namespace test_group_files
