// Profile pictures between nodes on 127.0.0.1 and with scripted peers: the own picture and
// its size limit, the fetch on announcement and on connect (also after the cached file was
// deleted), the answer throttle and its bypass after a change, pictures that do not match
// their hash, too big or not Base64, a peer without a picture, and writes cut short.
#include <QFile>
#include <QtTest>
#include <cerrno>

#include "crypto.h"
#include "direct_test_link.h"
#include "encoding.h"
#include "files.h"
#include "node/chat_node.h"
#include "node/chat_node_avatar.h"
#include "node_harness.h"
#include "peer_links.h"
#include "scripted_peer.h"
#include "test_pictures.h"

namespace test_node_avatar {

using namespace nodetest;

namespace {

using testpictures::picture;

QByteArray fileBytes(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Everything the node did with the messages sent before has been done: it answered a ping
// sent after them.
// Without a picture: no "png".
Json avatarMessage(const Json& hash) {
  Json m = Json::object();
  m["t"] = "avatar";
  m["hash"] = hash;
  return m;
}

Json avatarMessage(const Json& hash, const std::string& png) {
  Json m = avatarMessage(hash);
  m["png"] = png;
  return m;
}

struct Linked {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  TestNode& b = h.addStarted(QStringLiteral("Bình"));
  Linked() {
    h.introduce(a, b);
    h.introduce(b, a);
  }
  bool link() { return h.connect(a, b) && h.waitLinked(a, b); }
  // The picture of A as B caches it.
  QString cachedAtB() { return b->avatars().cachedAvatarFile(a.id()); }
};

}  // namespace

class TestNodeAvatar : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void cleanup() { files::clearFaults(); }

  void ownPictureSizeLimit_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("stored");
    QTest::newRow("524288") << qint64(524'288) << true;
    QTest::newRow("524289") << qint64(524'289) << false;
  }
  void ownPictureSizeLimit() {
    QFETCH(qint64, size);
    QFETCH(bool, stored);
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    ScriptedPeer p(QStringLiteral("Phúc"), &h.clock());
    QVERIFY(linkUp(a, p));
    NodeHarness::settle();
    const int changesBefore = a.spy.changes;
    const QByteArray bytes = picture(size);
    NodeHarness::run(a->avatars().setAvatar(bytes));
    QVERIFY(p.roundTrip());
    NodeHarness::settle();
    const QString own = a->avatars().myAvatarFile();
    if (stored) {
      QCOMPARE(fileBytes(own), bytes);
      QCOMPARE(a->avatars().ownAvatarHash(), std::optional<QString>(Avatars::avatarHashOf(bytes)));
      QCOMPARE(a->avatars().avatarFor(a.id()), std::optional<QString>(own));
      const QList<Json> notices = p.receivedOfType(QStringLiteral("avatar-new"));
      QCOMPARE(notices.size(), 1);
      QCOMPARE(json::getString(notices[0], "hash"), a->avatars().ownAvatarHash());
      QVERIFY(a.spy.changes > changesBefore);
    } else {
      QVERIFY(!files::exists(own));
      QVERIFY(!a->avatars().ownAvatarHash());
      QVERIFY(p.receivedOfType(QStringLiteral("avatar-new")).isEmpty());
      QCOMPARE(a.spy.changes, changesBefore);
    }
  }

  // The notices go out side by side: a peer whose link holds its send back delays no other
  // peer's notice; the change fires once every send has ended.
  void noticesGoOutSideBySide() {
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    ScriptedPeer slow(QStringLiteral("Chậm"), &h.clock());
    ScriptedPeer quick(QStringLiteral("Nhanh"), &h.clock());
    const directtest::ControlledLink link = directtest::linkNodeToPeer(a.node(), slow, false, &h.clock());
    QVERIFY(link.channel);
    QVERIFY(linkUp(a, quick));
    // The slow peer comes first in the table.
    QCOMPARE(a->peerTable().begin()->first, slow.id());
    NodeHarness::settle();
    link.transport->holdAfter(0);
    bool done = false;
    auto setting = [&]() -> QCoro::Task<void> {
      co_await a->avatars().setAvatar(picture(1'000));
      done = true;
    };
    QCoro::Task<void> running = setting();
    QVERIFY(quick.waitForType(QStringLiteral("avatar-new")));
    QCOMPARE(json::getString(quick.receivedOfType(QStringLiteral("avatar-new")).value(0), "hash"),
             a->avatars().ownAvatarHash());
    QVERIFY(NodeHarness::waitUntil([&] { return link.transport->held() > 0; }));
    QVERIFY(!done);
    link.transport->release();
    QVERIFY(NodeHarness::waitUntil([&] { return done; }));
    QVERIFY(slow.waitForType(QStringLiteral("avatar-new")));
    NodeHarness::run(std::move(running));
  }

  void hashIsSixteenHexDigits() {
    const QString hash = Avatars::avatarHashOf(QByteArray("abc"));
    QCOMPARE(hash, QStringLiteral("ba7816bf8f01cfea"));
  }

  // A's picture reaches B through "avatar-new"; a removal reaches it the same way; a cached
  // file deleted behind the node's back is fetched again on the next link, once the 5 s
  // throttle of A's answers for that hash has passed.
  void pictureFollowsThePeer() {
    Linked l;
    QVERIFY(l.link());
    const QByteArray bytes = picture(4'000);
    NodeHarness::run(l.a->avatars().setAvatar(bytes));
    QVERIFY(NodeHarness::waitUntil([&] { return fileBytes(l.cachedAtB()) == bytes; }));
    QCOMPARE(l.b->peer(l.a.id())->contact().av, std::optional<QString>(Avatars::avatarHashOf(bytes)));
    QCOMPARE(l.b->avatars().avatarFor(l.a.id()), std::optional<QString>(l.cachedAtB()));

    // The cache file goes; the next link asks again, but A answers the same hash only
    // every 5 s.
    files::remove(l.cachedAtB());
    QVERIFY(!l.b->avatars().avatarFor(l.a.id()));
    l.b->peer(l.a.id())->channel->close();
    QVERIFY(NodeHarness::waitUntil([&] { return !l.a->peer(l.b.id())->connected(); }));
    QVERIFY(l.link());
    NodeHarness::settle(60);
    QVERIFY(!files::exists(l.cachedAtB()));
    QCOMPARE(l.a->avatars().avatarFetches().value(l.b.id()).hash, l.a->avatars().ownAvatarHash());

    l.h.clock().advance(Avatars::answerThrottleMs);
    l.b->peer(l.a.id())->channel->close();
    QVERIFY(NodeHarness::waitUntil([&] { return !l.a->peer(l.b.id())->connected(); }));
    QVERIFY(l.link());
    QVERIFY(NodeHarness::waitUntil([&] { return fileBytes(l.cachedAtB()) == bytes; }));

    // Removed: B drops its copy and the contact's hash.
    NodeHarness::run(l.a->avatars().setAvatar(std::nullopt));
    QVERIFY(!files::exists(l.a->avatars().myAvatarFile()));
    QVERIFY(!l.a->avatars().ownAvatarHash());
    QVERIFY(NodeHarness::waitUntil([&] { return !files::exists(l.cachedAtB()); }));
    QVERIFY(!l.b->peer(l.a.id())->contact().av);
    QVERIFY(!l.b->avatars().avatarFor(l.a.id()));
  }

  void repeatedRequestsAreThrottledUntilTheHashChanges() {
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    NodeHarness::run(a->avatars().setAvatar(picture(300, 'x')));
    ScriptedPeer p(QStringLiteral("Phúc"), &h.clock());
    QVERIFY(linkUp(a, p));
    const QString avatar = QStringLiteral("avatar");
    p.send(Json{{"t", "avatar-get"}});
    p.send(Json{{"t", "avatar-get"}});
    QVERIFY(p.roundTrip());
    QCOMPARE(p.receivedOfType(avatar).size(), 1);
    const Json first = p.receivedOfType(avatar)[0];
    QCOMPARE(encoding::base64Decode(json::getString(first, "png").value_or(QString())), picture(300, 'x'));
    QCOMPARE(json::getString(first, "hash"), a->avatars().ownAvatarHash());

    // A new picture is answered at once.
    NodeHarness::run(a->avatars().setAvatar(picture(300, 'y')));
    p.send(Json{{"t", "avatar-get"}});
    QVERIFY(p.roundTrip());
    QCOMPARE(p.receivedOfType(avatar).size(), 2);
    QCOMPARE(json::getString(p.receivedOfType(avatar)[1], "hash"),
             std::optional<QString>(Avatars::avatarHashOf(picture(300, 'y'))));

    // The same hash again: after 5 s only.
    h.clock().advance(Avatars::answerThrottleMs - 1);
    p.send(Json{{"t", "avatar-get"}});
    QVERIFY(p.roundTrip());
    QCOMPARE(p.receivedOfType(avatar).size(), 2);
    h.clock().advance(1);
    p.send(Json{{"t", "avatar-get"}});
    QVERIFY(p.roundTrip());
    QCOMPARE(p.receivedOfType(avatar).size(), 3);

    // Without a picture: a null hash and no "png".
    NodeHarness::run(a->avatars().setAvatar(QByteArray()));
    p.send(Json{{"t", "avatar-get"}});
    QVERIFY(p.roundTrip());
    QCOMPARE(p.receivedOfType(avatar).size(), 4);
    const Json none = p.receivedOfType(avatar)[3];
    QVERIFY(none.at("hash").is_null());
    QVERIFY(!none.contains("png"));
  }

  // What a peer sends as its picture: kept only when the bytes fit and match the hash.
  void receivedPictures_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("stored");
    QTest::newRow("matching") << 2'000 << "match" << true;
    QTest::newRow("524288 bytes") << 524'288 << "match" << true;
    QTest::newRow("524289 bytes") << 524'289 << "match" << false;
    QTest::newRow("hash of other bytes") << 2'000 << "mismatch" << false;
    QTest::newRow("upper-case hash") << 2'000 << "upper" << false;
    QTest::newRow("text too long") << 2'000 << "long" << false;
    QTest::newRow("not strict Base64") << 2'000 << "unpadded" << false;
    QTest::newRow("png not a string") << 2'000 << "number" << false;
    // Only what decodes as a picture is kept (a stranger's 512 KiB of noise takes no disk).
    QTest::newRow("random bytes") << 524'288 << "random" << false;
    QTest::newRow("a PNG signature and filler") << 2'000 << "signature" << false;
    QTest::newRow("a header of 5000 x 5000 pixels") << 2'000 << "huge" << false;
    QTest::newRow("cut before its pixels") << 2'000 << "cut" << false;
  }
  void receivedPictures() {
    QFETCH(int, size);
    QFETCH(QString, how);
    QFETCH(bool, stored);
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    ScriptedPeer p(QStringLiteral("Phúc"), &h.clock());
    QVERIFY(linkUp(a, p));
    QByteArray bytes = picture(size, 'q');
    if (how == u"random") bytes = crypto::randomBytes(size);
    if (how == u"signature") bytes = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(size - 8, 'q');
    if (how == u"huge") bytes = testpictures::claiming(5000, 5000);
    if (how == u"cut") bytes = bytes.left(bytes.size() - 30);
    QString hash = Avatars::avatarHashOf(bytes);
    std::string png = encoding::base64EncodeStd(bytes);
    Json message = avatarMessage(json::toStd(hash), png);
    if (how == u"mismatch") message["hash"] = json::toStd(Avatars::avatarHashOf(bytes + "!"));
    if (how == u"upper") message["hash"] = json::toStd(hash.toUpper());
    if (how == u"long") message["png"] = std::string(Avatars::maxPictureText + 1, 'A');
    if (how == u"unpadded") {
      while (!png.empty() && png.back() == '=') png.pop_back();
      if (png.size() % 4 == 0) png.pop_back();
      message["png"] = png;
    }
    if (how == u"number") message["png"] = 7;
    p.send(message);
    QVERIFY(p.roundTrip());
    const QString cached = a->avatars().cachedAvatarFile(p.id());
    if (stored) {
      QCOMPARE(fileBytes(cached), bytes);
      QCOMPARE(a->peer(p.id())->contact().av, std::optional<QString>(hash));
      QCOMPARE(a->avatars().avatarFor(p.id()), std::optional<QString>(cached));
    } else {
      QVERIFY(!files::exists(cached));
      QVERIFY(!a->peer(p.id())->contact().av);
    }
    // The node still handles the link.
    QVERIFY(a->peer(p.id())->connected());
  }

  // A peer that says it has no picture: the cached copy and the contact's hash go.
  void peerWithoutPicture_data() {
    QTest::addColumn<Json>("message");
    QTest::newRow("avatar-new null") << Json{{"t", "avatar-new"}, {"hash", nullptr}};
    QTest::newRow("avatar-new without hash") << Json{{"t", "avatar-new"}};
    QTest::newRow("avatar null, no png") << avatarMessage(nullptr);
  }
  void peerWithoutPicture() {
    QFETCH(Json, message);
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    ScriptedPeer p(QStringLiteral("Phúc"), &h.clock());
    QVERIFY(linkUp(a, p));
    const QByteArray bytes = picture(900);
    p.send(avatarMessage(json::toStd(Avatars::avatarHashOf(bytes)), encoding::base64EncodeStd(bytes)));
    QVERIFY(p.roundTrip());
    const QString cached = a->avatars().cachedAvatarFile(p.id());
    QVERIFY(files::exists(cached));
    p.send(message);
    QVERIFY(p.roundTrip());
    QVERIFY(!files::exists(cached));
    QVERIFY(!a->peer(p.id())->contact().av);
    QVERIFY(!a->avatars().avatarFor(p.id()));
  }

  // A new hash is fetched; the old picture stays until the new one has arrived.
  void newHashIsFetchedAndOldPictureKept() {
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    ScriptedPeer p(QStringLiteral("Phúc"), &h.clock());
    QVERIFY(linkUp(a, p));
    const QByteArray old = picture(900, 'o');
    p.send(avatarMessage(json::toStd(Avatars::avatarHashOf(old)), encoding::base64EncodeStd(old)));
    QVERIFY(p.roundTrip());
    const int gets = int(p.receivedOfType(QStringLiteral("avatar-get")).size());
    p.send(Json{{"t", "avatar-new"}, {"hash", json::toStd(Avatars::avatarHashOf(picture(900, 'n')))}});
    QVERIFY(p.waitForType(QStringLiteral("avatar-get"), gets + 1));
    QCOMPARE(fileBytes(a->avatars().cachedAvatarFile(p.id())), old);
    QCOMPARE(a->peer(p.id())->contact().av, std::optional<QString>(Avatars::avatarHashOf(old)));
    // The same hash as stored, with the file there: nothing to ask.
    p.send(Json{{"t", "avatar-new"}, {"hash", json::toStd(Avatars::avatarHashOf(old))}});
    QVERIFY(p.roundTrip());
    QCOMPARE(p.receivedOfType(QStringLiteral("avatar-get")).size(), gets + 1);
  }

  // Writes cut short leave no file under the final name: the own picture stays the old one,
  // and a received picture is neither kept nor taken as fetched.
  void writesCutShortLeaveNothingBehind() {
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    const QByteArray first = picture(1'000, 'f');
    NodeHarness::run(a->avatars().setAvatar(first));
    files::injectFault({files::Op::Write, ENOSPC, QStringLiteral("avatar.png")});
    QVERIFY_THROWS_EXCEPTION(files::FileError, NodeHarness::run(a->avatars().setAvatar(picture(2'000, 's'))));
    QCOMPARE(fileBytes(a->avatars().myAvatarFile()), first);
    QCOMPARE(a->avatars().ownAvatarHash(), std::optional<QString>(Avatars::avatarHashOf(first)));

    ScriptedPeer p(QStringLiteral("Phúc"), &h.clock());
    QVERIFY(linkUp(a, p));
    const QByteArray bytes = picture(3'000);
    const Json message = avatarMessage(json::toStd(Avatars::avatarHashOf(bytes)), encoding::base64EncodeStd(bytes));
    files::injectFault({files::Op::Write, ENOSPC, QStringLiteral("avatars")});
    p.send(message);
    QVERIFY(p.roundTrip());
    const QString cached = a->avatars().cachedAvatarFile(p.id());
    QVERIFY(!files::exists(cached));
    QVERIFY(!a->peer(p.id())->contact().av);
    // Sent again, it is kept.
    p.send(message);
    QVERIFY(p.roundTrip());
    QCOMPARE(fileBytes(cached), bytes);
  }

  void avatarForKeys() {
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    NodeHarness::run(a->avatars().setAvatar(picture(100)));
    QVERIFY(!a->avatars().avatarFor(QStringLiteral("g_0d8e1c5e-1111-4222-8333-444455556666")));
    QVERIFY(!a->avatars().avatarFor(QStringLiteral("g_") + a.id()));
    QVERIFY(!a->avatars().avatarFor(QStringLiteral("../avatar")));
    QVERIFY(!a->avatars().avatarFor(QString(40, u'a')));
    QVERIFY(a->avatars().avatarFor(a.id()));
  }
};

QTEST_GUILESS_MAIN(TestNodeAvatar)
#include "test_node_avatar.moc"

}  // namespace test_node_avatar
