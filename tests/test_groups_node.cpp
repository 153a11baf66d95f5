// Group chats between nodes on 127.0.0.1: the signed versions of every change with their
// system texts, group messages with their fan-out and acknowledgements, recall, and the
// catch-up between members by digest and by full exchange. A scripted member signs as
// other identities for the messages every member must refuse.
#include <QTest>
#include <QUuid>

#include "crypto.h"
#include "direct_test_link.h"
#include "encoding.h"
#include "files.h"
#include "group_wire.h"
#include "heard_announcement.h"
#include "json.h"
#include "lan/discovery.h"
#include "node/chat_node_avatar.h"
#include "node/chat_node_extras.h"
#include "node/chat_node_groups.h"
#include "node/node_inside.h"
#include "node_harness.h"
#include "scripted_peer.h"
#include "stored_item.h"
#include "test_ids.h"
#include "wire/protocol.h"

namespace test_groups_node {

using grouptest::messageBody;
using grouptest::signGroupBody;
using grouptest::signMessageBody;
using grouptest::wire;
using nodetest::NodeHarness;
using nodetest::ScriptedPeer;
using nodetest::TestNode;

namespace {

template <typename T>
T run(QCoro::Task<T> task) {
  return NodeHarness::run(std::move(task));
}
void run(QCoro::Task<void> task) { NodeHarness::run(std::move(task)); }

const ChatStore::ChatList& chatOf(TestNode& n, const QString& gid) {
  static const ChatStore::ChatList empty;
  const ChatStore::ChatList* list = n->store().items(models::groupConversationId(gid));
  return list ? *list : empty;
}

// The visible system texts of the group's conversation, in order.
QStringList texts(TestNode& n, const QString& gid) {
  QStringList out;
  for (const ChatItem& item : chatOf(n, gid))
    if (item.system() && !models::isHiddenMarker(item)) out.append(item.text().value_or(QString()));
  return out;
}

QString lastText(TestNode& n, const QString& gid) {
  const QStringList all = texts(n, gid);
  return all.isEmpty() ? QString() : all.last();
}

qint64 versionOf(TestNode& n, const QString& gid) {
  const std::optional<Group> g = n->groups().group(gid);
  return g ? g->version() : 0;
}

bool waitVersion(const QList<TestNode*>& nodes, const QString& gid, qint64 version) {
  return NodeHarness::waitUntil([&] {
    for (TestNode* n : nodes)
      if (versionOf(*n, gid) != version) return false;
    return true;
  });
}

const ChatItem* findIn(TestNode& n, const QString& gid, const QString& id) {
  return storedItem(n, models::groupConversationId(gid), id);
}

// Messages of the group that are not system items.
int messageCount(TestNode& n, const QString& gid) {
  int count = 0;
  for (const ChatItem& item : chatOf(n, gid))
    if (!item.system()) ++count;
  return count;
}

// Four nodes that know each other's loopback address: owner, admin, member, late joiner.
struct Mesh {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  TestNode& b = h.addStarted(QStringLiteral("Bình"));
  TestNode& c = h.addStarted(QStringLiteral("Chi"));
  TestNode& d = h.addStarted(QStringLiteral("Dũng"));
  Mesh() { introduceAll(); }
  void introduceAll() {
    QList<TestNode*> all{&a, &b, &c, &d};
    for (TestNode* from : all)
      for (TestNode* to : all)
        if (from != to && from->exists() && to->exists()) h.introduce(*from, *to);
  }
};

int countWithId(const QList<Json>& messages, const QString& id) {
  int n = 0;
  for (const Json& m : messages)
    if (json::getString(m, "id") == id) ++n;
  return n;
}

// Sends a ping and waits for the pong: everything the peer sent before has been handled.
// The digest "h" of a window holding these ids.
QString digestOf(QStringList ids) {
  std::sort(ids.begin(), ids.end());
  return encoding::hexEncode(crypto::sha256(ids.join(QString()).toUtf8())).left(16);
}

Json digestMessage(const QString& gid, qint64 version, const QStringList& ids) {
  Json m = Json::object();
  m["t"] = "gsyncd";
  m["gid"] = json::toStd(gid);
  m["v"] = version;
  m["n"] = ids.size();
  m["h"] = json::toStd(digestOf(ids));
  return m;
}

}  // namespace

class TestGroupsNode : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Every change as a signed version that every member applies, with its system texts on
  // each side; a member without the right changes nothing.
  void changesAndTheirTexts() {
    Mesh m;
    const Group made = run(m.a->groups().createGroup(QStringLiteral("   "), {m.b.id(), m.c.id()}));
    const QString gid = made.id();
    QVERIFY(waitVersion({&m.a, &m.b, &m.c}, gid, 1));
    QCOMPARE(texts(m.a, gid), QStringList{QStringLiteral("Bạn đã tạo nhóm \"Nhóm mới\"")});
    QCOMPARE(texts(m.b, gid), QStringList{QStringLiteral("An đã thêm bạn vào nhóm \"Nhóm mới\"")});
    QCOMPARE(texts(m.c, gid), QStringList{QStringLiteral("An đã thêm bạn vào nhóm \"Nhóm mới\"")});
    QCOMPARE(versionOf(m.d, gid), 0);
    // Members got peer entries from the document (B knows C by its name there).
    QVERIFY(m.b->peer(m.c.id()));

    run(m.a->groups().promoteGroupAdmin(gid, m.b.id()));
    QVERIFY(waitVersion({&m.a, &m.b, &m.c}, gid, 2));
    QCOMPARE(lastText(m.c, gid), QStringLiteral("An đã phong Bình làm phó nhóm"));
    QCOMPARE(lastText(m.b, gid), QStringLiteral("An đã phong Bạn làm phó nhóm"));

    run(m.b->groups().renameGroup(gid, QStringLiteral("  Lớp 12A ")));
    QVERIFY(waitVersion({&m.a, &m.b, &m.c}, gid, 3));
    QCOMPARE(lastText(m.a, gid), QStringLiteral("Bình đã đổi tên nhóm thành \"Lớp 12A\""));
    QCOMPARE(lastText(m.b, gid), QStringLiteral("Bạn đã đổi tên nhóm thành \"Lớp 12A\""));

    run(m.a->groups().setGroupInvitePolicy(gid, GroupInvitePolicy::admins));
    QVERIFY(waitVersion({&m.a, &m.b, &m.c}, gid, 4));
    QCOMPARE(lastText(m.c, gid), QStringLiteral("An chỉ cho trưởng nhóm và phó nhóm thêm thành viên mới"));

    // A plain member may neither add under "admins" nor rename nor change roles.
    run(m.c->groups().addGroupMembers(gid, {m.d.id()}));
    run(m.c->groups().renameGroup(gid, QStringLiteral("Của Chi")));
    run(m.c->groups().promoteGroupAdmin(gid, m.c.id()));
    run(m.b->groups().setGroupInvitePolicy(gid, GroupInvitePolicy::everyone));  // an admin: owner only
    NodeHarness::settle();
    QCOMPARE(versionOf(m.c, gid), 4);
    QCOMPARE(versionOf(m.b, gid), 4);

    run(m.a->groups().addGroupMembers(gid, {m.d.id(), m.c.id()}));  // C is there already
    QVERIFY(waitVersion({&m.a, &m.b, &m.c, &m.d}, gid, 5));
    QCOMPARE(lastText(m.b, gid), QStringLiteral("An đã thêm Dũng"));
    QCOMPARE(texts(m.d, gid), QStringList{QStringLiteral("An đã thêm bạn vào nhóm \"Lớp 12A\"")});

    run(m.a->groups().transferGroupOwner(gid, m.b.id()));
    QVERIFY(waitVersion({&m.a, &m.b, &m.c, &m.d}, gid, 6));
    QCOMPARE(lastText(m.a, gid), QStringLiteral("Bạn đã chuyển quyền trưởng nhóm cho Bình"));
    QCOMPARE(lastText(m.b, gid), QStringLiteral("An đã chuyển quyền trưởng nhóm cho Bạn"));
    QCOMPARE(texts(m.a, gid).size(), 6);  // one text only: the old owner's new role goes unsaid
    QVERIFY(m.b->groups().ownsGroup(*m.b->groups().group(gid)));
    QVERIFY(m.a->groups().group(gid)->isAdmin(m.a.id()));

    // Removing sends the version to the removed member too, whose copy becomes inactive.
    run(m.b->groups().removeGroupMember(gid, m.c.id()));
    QVERIFY(waitVersion({&m.a, &m.b, &m.c, &m.d}, gid, 7));
    QCOMPARE(lastText(m.a, gid), QStringLiteral("Bình đã mời Chi ra khỏi nhóm"));
    QCOMPARE(lastText(m.c, gid), QStringLiteral("Bình đã mời Bạn ra khỏi nhóm"));
    QVERIFY(!m.c->groups().isActiveGroup(*m.c->groups().group(gid)));
    QCOMPARE(run(m.c->groups().sendGroupText(gid, QStringLiteral("còn ai không"))), std::nullopt);

    // The owner leaves while two admins remain: the one with the lower id takes over.
    run(m.b->groups().promoteGroupAdmin(gid, m.d.id()));
    QVERIFY(waitVersion({&m.a, &m.b, &m.d}, gid, 8));
    run(m.b->groups().leaveGroup(gid));
    QVERIFY(waitVersion({&m.a, &m.b, &m.d}, gid, 9));
    TestNode& heir = m.a.id() < m.d.id() ? m.a : m.d;
    TestNode& other = &heir == &m.a ? m.d : m.a;
    QCOMPARE(m.a->groups().group(gid)->owner(), heir.id());
    const QStringList seen = texts(other, gid);
    QCOMPARE(seen.mid(seen.size() - 2),
             (QStringList{QStringLiteral("Bình đã rời nhóm"), heir.name + QStringLiteral(" trở thành trưởng nhóm")}));
    QCOMPARE(lastText(heir, gid), QStringLiteral("Bạn trở thành trưởng nhóm"));
  }

  void groupPicture() {
    Mesh m;
    const QString gid = run(m.a->groups().createGroup(QStringLiteral("Ảnh"), {m.b.id(), m.c.id()})).id();
    QVERIFY(waitVersion({&m.a, &m.b, &m.c}, gid, 1));
    auto refusal = [&](TestNode& n, const QString& id, const QByteArray& bytes) -> QString {
      try {
        run(n->groups().setGroupPicture(id, bytes));
      } catch (const ChatActionException& e) {
        return e.message();
      }
      return QString();
    };
    const QByteArray png(100, 'p');
    QCOMPARE(refusal(m.a, newId(), png), QStringLiteral("Không tìm thấy nhóm này trên máy."));
    QCOMPARE(refusal(m.b, gid, png), QStringLiteral("Chỉ trưởng nhóm và phó nhóm mới đổi được ảnh nhóm."));
    QCOMPARE(refusal(m.a, gid, QByteArray(524'289, 'x')), QStringLiteral("Ảnh nhóm quá lớn, hãy chọn ảnh nhỏ hơn."));
    QCOMPARE(versionOf(m.a, gid), 1);
    // Empty bytes on a group without a picture: nothing.
    QCOMPARE(refusal(m.a, gid, QByteArray()), QString());
    QCOMPARE(versionOf(m.a, gid), 1);
    QCOMPARE(refusal(m.a, gid, QByteArray(524'288, 'x')), QString());
    QCOMPARE(refusal(m.a, gid, png), QString());
    QVERIFY(waitVersion({&m.a, &m.b, &m.c}, gid, 3));
    QCOMPARE(lastText(m.a, gid), QStringLiteral("Bạn đã đổi ảnh nhóm"));
    QCOMPARE(lastText(m.b, gid), QStringLiteral("An đã đổi ảnh nhóm"));
    const std::optional<QString> file = m.a->groups().groupPictureFor(gid);
    QVERIFY(file);
    QCOMPARE(files::readAll(*file), png);
    // The picture before it was pruned.
    const QString older = m.a->groups().groupPictureFile(gid, Avatars::avatarHashOf(QByteArray(524'288, 'x')));
    QVERIFY(!files::exists(older));
    QCOMPARE(refusal(m.a, gid, QByteArray()), QString());
    QVERIFY(waitVersion({&m.a, &m.b, &m.c}, gid, 4));
    QCOMPARE(lastText(m.c, gid), QStringLiteral("An đã gỡ ảnh nhóm"));
    QVERIFY(!files::exists(*file));

    run(m.a->groups().removeGroupMember(gid, m.c.id()));
    QVERIFY(waitVersion({&m.a, &m.c}, gid, 5));
    QCOMPARE(refusal(m.c, gid, png), QStringLiteral("Bạn không còn ở trong nhóm này nên không đổi được ảnh nhóm."));
  }

  // Texts, replies, mentions, files and recalls reach every member; the author's items go
  // from pending to delivered on the first "gack".
  void messagesReachEveryMember() {
    Mesh m;
    const QString gid = run(m.a->groups().createGroup(QStringLiteral("Tin"), {m.b.id(), m.c.id()})).id();
    QVERIFY(waitVersion({&m.a, &m.b, &m.c}, gid, 1));
    const std::optional<ChatItem> sent = run(m.a->groups().sendGroupText(gid, QStringLiteral("Chào cả nhóm")));
    QVERIFY(sent);
    QCOMPARE(sent->status(), MessageStatus::pending);
    QTRY_VERIFY(findIn(m.b, gid, sent->id()) && findIn(m.c, gid, sent->id()));
    QTRY_COMPARE(findIn(m.a, gid, sent->id())->status(), MessageStatus::delivered);
    const ChatItem* atB = findIn(m.b, gid, sent->id());
    QCOMPARE(atB->text().value_or(QString()), QStringLiteral("Chào cả nhóm"));
    QCOMPARE(atB->author(), std::optional<QString>(m.a.id()));
    QVERIFY(atB->envelope());
    QCOMPARE(m.b->unread(models::groupConversationId(gid)), 1);
    QTRY_COMPARE(m.b.spy.incoming.size(), 1);

    // A reply with mentions: the sender keeps members and "all" only.
    const std::optional<ChatItem> reply = run(m.b->groups().sendGroupText(
        gid, QStringLiteral("@Chi @mọi người"), sent->id(), {m.c.id(), QStringLiteral("all"), m.d.id()}));
    QVERIFY(reply);
    QTRY_VERIFY(findIn(m.c, gid, reply->id()));
    const ChatItem* atC = findIn(m.c, gid, reply->id());
    QCOMPARE(atC->mentions(), (QStringList{m.c.id(), QStringLiteral("all")}));
    QVERIFY(atC->replyTo());
    QCOMPARE(atC->replyTo()->id, sent->id());
    QVERIFY(m.c->extras().isMentioned(*atC));

    // A file is hashed and offered; the members see it offered with its hash.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("báo cáo.txt"));
    const QByteArray content(200'000, 'z');
    files::writeAtomic(path, content);
    const std::optional<ChatItem> file = run(m.a->groups().sendGroupFile(gid, path));
    QVERIFY(file && file->file());
    const QString sha = encoding::hexEncode(crypto::sha256(content));
    QCOMPARE(file->file()->sha, std::optional<QString>(sha));
    QCOMPARE(file->file()->state, FileState::done);
    QTRY_VERIFY(findIn(m.c, gid, file->id()));
    const FileInfo* offered = findIn(m.c, gid, file->id())->file();
    QVERIFY(offered);
    QCOMPARE(offered->name, QStringLiteral("báo cáo.txt"));
    QCOMPARE(offered->size, content.size());
    QCOMPARE(offered->sha, std::optional<QString>(sha));
    QCOMPARE(offered->state, FileState::offered);
    QVERIFY(!offered->path);

    // Recall: the author's signed recall reaches the members.
    run(m.a->recall(models::groupConversationId(gid), sent->id()));
    QVERIFY(findIn(m.a, gid, sent->id())->recalled());
    QVERIFY(hasRecallMarker(m.a, models::groupConversationId(gid), sent->id()));
    QTRY_VERIFY(findIn(m.b, gid, sent->id())->recalled());
    QTRY_VERIFY(findIn(m.c, gid, sent->id())->recalled());
    QVERIFY(!findIn(m.c, gid, sent->id())->text());
    QVERIFY(findIn(m.c, gid, reply->id())->replyTo()->recalled);

    // A full exchange hands nothing back that the author already holds.
    const qsizetype before = chatOf(m.a, gid).size();
    ChannelPtr ab = m.a->peer(m.b.id())->channel;
    QVERIFY(ab);
    run(m.b->groups().syncGroupsWith(m.b->peer(m.a.id()), m.b->peer(m.a.id())->channel, true));
    run(m.a->groups().syncGroupsWith(m.a->peer(m.b.id()), ab, true));
    NodeHarness::settle(50);
    QCOMPARE(chatOf(m.a, gid).size(), before);
  }

  // A member who is away: the text stays pending, and the full exchange on the new link
  // delivers it and brings back the "gack".
  void offlineMemberGetsItOnReconnect() {
    Mesh m;
    const QString gid = run(m.a->groups().createGroup(QStringLiteral("Vắng"), {m.c.id()})).id();
    QVERIFY(waitVersion({&m.a, &m.c}, gid, 1));
    m.h.stop(m.c);
    QTRY_VERIFY(!m.a->peer(m.c.id())->connected());
    const std::optional<ChatItem> sent = run(m.a->groups().sendGroupText(gid, QStringLiteral("khi bạn về")));
    QVERIFY(sent);
    NodeHarness::settle(50);
    QCOMPARE(findIn(m.a, gid, sent->id())->status(), MessageStatus::pending);

    QVERIFY(m.h.restart(m.c));
    m.h.introduce(m.a, m.c);
    QVERIFY(m.h.connect(m.a, m.c));
    QTRY_VERIFY(findIn(m.c, gid, sent->id()));
    QTRY_COMPARE(findIn(m.a, gid, sent->id())->status(), MessageStatus::delivered);
  }

  // A member who missed messages catches up from another member, by digest or by the
  // full exchange, from either side.
  void lateMemberCatchesUp_data() {
    QTest::addColumn<bool>("full");
    QTest::addColumn<bool>("fromLate");
    QTest::newRow("digest from the holder") << false << false;
    QTest::newRow("digest from the late member") << false << true;
    QTest::newRow("full from the late member") << true << true;
  }
  void lateMemberCatchesUp() {
    QFETCH(bool, full);
    QFETCH(bool, fromLate);
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    TestNode& b = h.addStarted(QStringLiteral("Bình"));
    TestNode& d = h.addStarted(QStringLiteral("Dũng"));
    h.introduce(a, b);
    h.introduce(b, a);
    h.introduce(a, d);  // B never learns where D is
    const QString gid = run(a->groups().createGroup(QStringLiteral("Muộn"), {b.id(), d.id()})).id();
    QVERIFY(waitVersion({&a, &b, &d}, gid, 1));
    QStringList ids;
    for (int i = 0; i < 5; ++i) ids.append(run(b->groups().sendGroupText(gid, QStringLiteral("tin %1").arg(i)))->id());
    QTRY_COMPARE(messageCount(a, gid), 5);
    NodeHarness::settle(20);
    // D's list from the opening exchange may reach A after some of them, and A hands those
    // on at once: take them out again, so that D has missed all five.
    d->store().removeItems(models::groupConversationId(gid), [](const ChatItem& item) { return !item.system(); });
    QCOMPARE(messageCount(d, gid), 0);

    TestNode& from = fromLate ? d : a;
    TestNode& to = fromLate ? a : d;
    const PeerPtr entry = from->peer(to.id());
    QVERIFY(entry && entry->connected());
    run(from->groups().syncGroupsWith(entry, entry->channel, full));
    QTRY_COMPARE(messageCount(d, gid), 5);
    for (const QString& id : ids) QVERIFY(findIn(d, gid, id));
    // Handed on by A, acknowledged to A: B's items were delivered by A's own "gack" (sent once
    // A had written them).
    QTRY_COMPARE(findIn(b, gid, ids.first())->status(), MessageStatus::delivered);
  }

  // Only the last 500 enveloped items take part in catch-up.
  void windowOfFiveHundred() {
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    TestNode& d = h.addStarted(QStringLiteral("Dũng"));
    const QString gid = run(a->groups().createGroup(QStringLiteral("Nhiều"), {d.id()})).id();
    QStringList ids;
    for (int i = 0; i < 600; ++i) {
      const GroupMessage message =
          run(GroupMessage::create(a->identity(), gid, newId(), QStringLiteral("số %1").arg(i)));
      putItem(
          a, ChatItem(
                 message.id(), true, models::groupConversationId(gid), message.ts(),
                 {.text = message.text(), .status = MessageStatus::sent, .author = a.id(), .envelope = message.env()}));
      ids.append(message.id());
    }
    const std::optional<Group> g = a->groups().group(gid);
    const QList<ChatItem> window = a->groups().recentGroupMessages(*g);
    QCOMPARE(window.size(), 500);
    QCOMPARE(window.first().id(), ids.at(100));
    QCOMPARE(window.last().id(), ids.last());
    const Json digest = a->groups().groupDigest(*g);
    QCOMPARE(json::getInt(digest, "n"), std::optional<qint64>(500));
    QStringList sorted = ids.mid(100);
    std::sort(sorted.begin(), sorted.end());
    QCOMPARE(json::getString(digest, "h"),
             std::optional<QString>(encoding::hexEncode(crypto::sha256(sorted.join(QString()).toUtf8())).left(16)));

    // D joins late: the new link's exchange brings the last 500 only.
    h.introduce(a, d);
    QVERIFY(h.connect(a, d));
    QTRY_VERIFY_WITH_TIMEOUT(messageCount(d, gid) == 500, 30'000);
    QVERIFY(!findIn(d, gid, ids.at(99)));
    QVERIFY(findIn(d, gid, ids.at(100)));
  }

  // A peer that never sends "gsyncd" gets one digest pass per link and then the full
  // exchange; once it sent a digest it keeps getting digests. Equal digests end there.
  void peerWithoutDigests() {
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    ScriptedPeer p(QStringLiteral("Phúc"), &h.clock());
    inside(a)._peer(p.id(), QStringLiteral("Phúc"));
    const QString gid = run(a->groups().createGroup(QStringLiteral("Cũ"), {p.id()})).id();
    const directtest::ControlledLink link = directtest::linkNodeToPeer(a.node(), p, false, &h.clock());
    QVERIFY(link.channel);
    // The new link: the full exchange.
    QVERIFY(p.waitForType(QStringLiteral("ginfo")));
    QVERIFY(p.waitForType(QStringLiteral("gsync")));
    const PeerPtr entry = a->peer(p.id());
    auto pass = [&] {
      run(a->groups().syncGroupsWith(entry, link.channel, false));
      NodeHarness::settle();
    };
    pass();
    QVERIFY(p.waitForType(QStringLiteral("gsyncd"), 1));
    QCOMPARE(entry->unansweredDigests, 1);
    pass();
    QVERIFY(p.waitForType(QStringLiteral("ginfo"), 2));
    QVERIFY(p.waitForType(QStringLiteral("gsync"), 2));
    QCOMPARE(p.receivedOfType(QStringLiteral("gsyncd")).size(), 1);

    // The peer answers with a digest equal to the node's: nothing comes back.
    Json digest = a->groups().groupDigest(*a->groups().group(gid));
    const qsizetype before = p.current()->received.size();
    QVERIFY(p.sendAndFlush(digest));
    QTRY_VERIFY(entry->speaksDigest);
    QCOMPARE(entry->unansweredDigests, 0);
    pass();
    pass();
    QVERIFY(p.waitForType(QStringLiteral("gsyncd"), 3));
    QCOMPARE(p.receivedOfType(QStringLiteral("ginfo")).size(), 2);
    QCOMPARE(p.current()->received.size(), before + 2);  // the two digests, nothing else
  }

  // What a member sends that every member must refuse, each followed by a good message
  // whose "gack" shows the refused one was handled.
  void refusedMessages_data() {
    QTest::addColumn<QString>("kind");
    for (const char* row :
         {"not a member", "blocked author", "removed author", "signed by another key", "body changed after signing",
          "file hash in upper case", "file hash too short", "file hash too long", "file size negative"})
      QTest::newRow(row) << QString::fromLatin1(row);
  }
  void refusedMessages() {
    QFETCH(QString, kind);
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    ScriptedPeer p(QStringLiteral("Phúc"), &h.clock());
    const Identity x = run(Identity::generate(QStringLiteral("Xuân")));  // never a member
    const Identity y = run(Identity::generate(QStringLiteral("Yến")));   // a member
    const QString gid = run(a->groups().createGroup(QStringLiteral("Chặn"), {p.id(), y.id()})).id();
    const directtest::ControlledLink link = directtest::linkNodeToPeer(a.node(), p, false, &h.clock());
    QVERIFY(link.channel);
    if (kind == u"blocked author") a->settings().blocked.append(y.id());
    if (kind == u"removed author") {
      run(a->groups().removeGroupMember(gid, y.id()));
      QCOMPARE(versionOf(a, gid), 2);
    }

    const QString id = newId();
    Envelope env;
    auto fileBody = [&](qint64 size, const QString& sha) {
      return messageBody(gid, id, p.id(), QString(), [&](Json& body) {
        Json file = Json::object();
        file["name"] = "a.txt";
        file["size"] = size;
        file["sha256"] = json::toStd(sha);
        body["file"] = file;
      });
    };
    const QString digest = encoding::hexEncode(crypto::sha256("a"));
    if (kind == u"not a member") env = signMessageBody(x, messageBody(gid, id, x.id(), QStringLiteral("x")));
    if (kind == u"blocked author" || kind == u"removed author")
      env = signMessageBody(y, messageBody(gid, id, y.id(), QStringLiteral("y")));
    if (kind == u"signed by another key") {
      // P's body with Y's key: the key does not belong to the author.
      env = signMessageBody(y, messageBody(gid, id, p.id(), QStringLiteral("p")));
    }
    if (kind == u"body changed after signing") {
      env = signMessageBody(p.identity(), messageBody(gid, id, p.id(), QStringLiteral("thật")));
      env.body.replace(QStringLiteral("thật"), QStringLiteral("giả"));
    }
    if (kind == u"file hash in upper case") env = signMessageBody(p.identity(), fileBody(1, digest.toUpper()));
    if (kind == u"file size negative") env = signMessageBody(p.identity(), fileBody(-1, digest));
    if (kind == u"file hash too short") env = signMessageBody(p.identity(), fileBody(1, QStringLiteral("abcdef01")));
    if (kind == u"file hash too long") env = signMessageBody(p.identity(), fileBody(1, digest + u'0'));
    p.send(wire("gmsg", env));

    const QString probe = newId();
    p.send(wire("gmsg", signMessageBody(p.identity(), messageBody(gid, probe, p.id(), QStringLiteral("thăm dò")))));
    QTRY_COMPARE(countWithId(p.receivedOfType(QStringLiteral("gack")), probe), 1);
    QCOMPARE(countWithId(p.receivedOfType(QStringLiteral("gack")), id), 0);
    QVERIFY(!findIn(a, gid, id));
    QVERIFY(findIn(a, gid, probe));
  }

  // What the receiver makes of messages by kind and order.
  void receivedKinds() {
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    ScriptedPeer p(QStringLiteral("Phúc"), &h.clock());
    const Identity y = run(Identity::generate(QStringLiteral("Yến")));
    const Identity x = run(Identity::generate(QStringLiteral("Xuân")));
    const QString gid = run(a->groups().createGroup(QStringLiteral("Loại"), {p.id(), y.id()})).id();
    const directtest::ControlledLink link = directtest::linkNodeToPeer(a.node(), p, false, &h.clock());
    QVERIFY(link.channel);
    const QString conversation = models::groupConversationId(gid);
    auto send = [&](const Identity& who, const QString& id, const QString& text,
                    const std::function<void(Json&)>& extra = {}) {
      p.send(wire("gmsg", signMessageBody(who, messageBody(gid, id, who.id(), text, extra))));
      QVERIFY(NodeHarness::waitUntil([&] { return countWithId(p.receivedOfType(QStringLiteral("gack")), id) >= 1; }));
    };

    // A recall that comes before its message; the message then arrives recalled.
    const QString early = newId();
    const QString recallId = newId();
    send(p.identity(), recallId, QString(), [&](Json& body) { body["recall"] = json::toStd(early); });
    QVERIFY(hasRecallMarker(a, conversation, early));
    send(p.identity(), early, QStringLiteral("bí mật"));
    const ChatItem* late = findIn(a, gid, early);
    QVERIFY(late && late->recalled());
    QVERIFY(!late->text());
    QCOMPARE(a->unread(conversation), 0);

    // A recall by another author keeps its marker and recalls nothing.
    const QString kept = newId();
    send(p.identity(), kept, QStringLiteral("của Phúc"));
    send(y, newId(), QString(), [&](Json& body) { body["recall"] = json::toStd(kept); });
    QVERIFY(!findIn(a, gid, kept)->recalled());
    QVERIFY(hasRecallMarker(a, conversation, kept));  // the marker is there

    // Mentions: "all" and members stay, a non-member is dropped.
    const QString mentioning = newId();
    send(p.identity(), mentioning, QStringLiteral("@"), [&](Json& body) {
      body["mentions"] = Json::array({json::toStd(x.id()), "all", json::toStd(y.id())});
    });
    QCOMPARE(findIn(a, gid, mentioning)->mentions(), (QStringList{QStringLiteral("all"), y.id()}));

    // Pin and unpin markers are stored hidden, with their envelopes.
    const QString pin = newId();
    send(p.identity(), pin, QStringLiteral("ghim"), [&](Json& body) { body["pin"] = json::toStd(kept); });
    const ChatItem* marker = findIn(a, gid, pin);
    QVERIFY(marker && marker->system() && marker->envelope());
    QCOMPARE(marker->text(), std::optional<QString>(QStringLiteral("pin:") + kept));
    const QString unpin = newId();
    send(p.identity(), unpin, QStringLiteral("bỏ ghim"), [&](Json& body) { body["unpin"] = json::toStd(kept); });
    QCOMPARE(findIn(a, gid, unpin)->text(), std::optional<QString>(QStringLiteral("unpin:") + kept));

    // A message held already is acknowledged again and stored once.
    const qsizetype before = chatOf(a, gid).size();
    p.send(wire("gmsg", findIn(a, gid, kept)->envelope().value()));
    QVERIFY(NodeHarness::waitUntil([&] { return countWithId(p.receivedOfType(QStringLiteral("gack")), kept) == 2; }));
    QCOMPARE(chatOf(a, gid).size(), before);

    // A message of a group not held here asks for the document and is not stored.
    const QString otherGid = newId();
    const QString stray = newId();
    p.send(wire("gmsg", signMessageBody(p.identity(), messageBody(otherGid, stray, p.id(), QStringLiteral("?")))));
    QVERIFY(NodeHarness::waitUntil([&] {
      for (const Json& m : p.receivedOfType(QStringLiteral("ginfo-req")))
        if (json::getString(m, "gid") == otherGid) return true;
      return false;
    }));
    QVERIFY(!storedItem(a, models::groupConversationId(otherGid), stray));
  }

  // Versions of the document that a member must refuse or answer.
  void refusedVersions_data() {
    QTest::addColumn<QString>("kind");
    for (const char* row :
         {"older from a member", "older from a non-member", "rename by a plain member", "same version again"})
      QTest::newRow(row) << QString::fromLatin1(row);
  }
  void refusedVersions() {
    QFETCH(QString, kind);
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    ScriptedPeer p(QStringLiteral("Phúc"), &h.clock());
    ScriptedPeer x(QStringLiteral("Xuân"), &h.clock());
    const Group v1 = run(a->groups().createGroup(QStringLiteral("Bản"), {p.id()}));
    run(a->groups().renameGroup(v1.id(), QStringLiteral("Bản hai")));
    const Group v2 = *a->groups().group(v1.id());
    const directtest::ControlledLink link = directtest::linkNodeToPeer(a.node(), p, false, &h.clock());
    QVERIFY(link.channel);
    const directtest::ControlledLink other = directtest::linkNodeToPeer(a.node(), x, false, &h.clock());
    QVERIFY(other.channel);
    NodeHarness::settle();
    ScriptedPeer& sender = kind == u"older from a non-member" ? x : p;
    const qsizetype infosBefore = sender.receivedOfType(QStringLiteral("ginfo")).size();

    Envelope env = v1.env();
    if (kind == u"rename by a plain member")
      env = run(Group::create(p.identity(), v2.creator(), v2.id(), v2.members(), QStringLiteral("Của Phúc"),
                              std::nullopt, 3, {.ownerId = v2.owner()}))
                .env();
    if (kind == u"same version again") env = v2.env();
    sender.send(wire("ginfo", env));
    // A request of a group the node holds, answered only to a member: the round trip shows
    // the document was handled.
    Json req = Json::object();
    req["t"] = "ginfo-req";
    req["gid"] = json::toStd(v1.id());
    sender.send(req);
    if (&sender == &x) {
      // No answer at all to a non-member: a ping's pong shows both were handled.
      Json ping = Json::object();
      ping["t"] = "ping";
      x.send(ping);
      QVERIFY(x.waitForType(QStringLiteral("pong")));
      QCOMPARE(x.receivedOfType(QStringLiteral("ginfo")).size(), infosBefore);
    } else {
      const int answers = kind == u"older from a member" ? 2 : 1;
      QVERIFY(p.waitForType(QStringLiteral("ginfo"), int(infosBefore) + answers));
      const QList<Json> infos = p.receivedOfType(QStringLiteral("ginfo"));
      for (qsizetype i = infosBefore; i < infos.size(); ++i) QCOMPARE(Envelope::fromJson(infos[i].at("env")), v2.env());
    }
    QCOMPARE(a->groups().group(v1.id())->env(), v2.env());
    QCOMPARE(a->groups().group(v1.id())->name(), QStringLiteral("Bản hai"));
  }

  // Invitations follow the reach rules and the cap on stored groups.
  void invitations_data() {
    QTest::addColumn<bool>("viaRelay");
    QTest::addColumn<int>("stored");
    QTest::addColumn<bool>("taken");
    QTest::newRow("on the LAN") << false << 0 << true;
    QTest::newRow("stranger over the relay") << true << 0 << false;
    QTest::newRow("at the cap") << false << 500 << false;
  }
  void invitations() {
    QFETCH(bool, viaRelay);
    QFETCH(int, stored);
    QFETCH(bool, taken);
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    ScriptedPeer p(QStringLiteral("Phúc"), &h.clock());
    std::optional<Group> held;
    for (int i = 0; i < stored; ++i) {
      GroupMembers members;
      members.insertOrAssign(a.id(), QStringLiteral("An"));
      members.insertOrAssign(p.id(), QStringLiteral("Phúc"));
      const Group g = run(Group::create(p.identity(), p.id(), newId(), members, QStringLiteral("g"), std::nullopt, 1));
      a->store().putGroup(g);
      if (!held) held = g;
    }
    const directtest::ControlledLink link = directtest::linkNodeToPeer(a.node(), p, viaRelay, &h.clock());
    QVERIFY(link.channel);
    // The link was the node's own dial, which saved P as a contact: P is a stranger here.
    if (viaRelay) a->store().removeContact(p.id());
    GroupMembers members;
    members.insertOrAssign(p.id(), QStringLiteral("Phúc"));
    members.insertOrAssign(a.id(), QStringLiteral("An"));
    const Group invite =
        run(Group::create(p.identity(), p.id(), newId(), members, QStringLiteral("Mời"), std::nullopt, 1));
    p.send(wire("ginfo", invite.env()));
    Json ping = Json::object();
    ping["t"] = "ping";
    p.send(ping);
    QVERIFY(p.waitForType(QStringLiteral("pong")));
    NodeHarness::settle();
    QCOMPARE(a->groups().group(invite.id()).has_value(), taken);
    if (taken) {
      QCOMPARE(texts(a, invite.id()), QStringList{QStringLiteral("Phúc đã thêm bạn vào nhóm \"Mời\"")});
      QVERIFY(p.waitForType(QStringLiteral("gsync")));  // so that P can send what is missing here
    }
    if (viaRelay)
      QVERIFY(NodeHarness::logCount(QStringLiteral("Bỏ qua lời mời vào nhóm từ ") + p.id().left(8) +
                                    QStringLiteral(": không thuộc diện được phép liên hệ")) >= 1);
    if (stored >= 500) {
      QVERIFY(NodeHarness::logCount(QStringLiteral("Bỏ qua nhóm mới: đã đạt giới hạn 500 nhóm")) >= 1);
      // An update of a group held here still applies.
      const Group next =
          run(Group::create(p.identity(), p.id(), held->id(), held->members(), QStringLiteral("g2"), std::nullopt, 2));
      p.send(wire("ginfo", next.env()));
      QVERIFY(waitVersion({&a}, held->id(), 2));
    }
  }

  // New groups from one person are bounded per sender and per signer: past the bound an
  // invitation is refused like any other, logged once, and others' invitations still come in.
  void invitationsFromOnePersonAreBounded_data() {
    QTest::addColumn<bool>("signedByOther");
    QTest::newRow("sent and signed by one peer") << false;
    QTest::newRow("signed by one member, sent by two peers") << true;
  }
  void invitationsFromOnePersonAreBounded() {
    QFETCH(bool, signedByOther);
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    ScriptedPeer p(QStringLiteral("Phúc"), &h.clock());
    ScriptedPeer q(QStringLiteral("Quân"), &h.clock());
    const Identity y = run(Identity::generate(QStringLiteral("Yến")));
    const directtest::ControlledLink toP = directtest::linkNodeToPeer(a.node(), p, false, &h.clock());
    const directtest::ControlledLink toQ = directtest::linkNodeToPeer(a.node(), q, false, &h.clock());
    QVERIFY(toP.channel && toQ.channel);
    const int cap = GroupChat::maxGroupsPerInviter;
    auto invite = [&](ScriptedPeer& from, const Identity& signer) {
      GroupMembers members;
      members.insertOrAssign(signer.id(), QStringLiteral("x"));
      members.insertOrAssign(a.id(), QStringLiteral("An"));
      const Group g = run(Group::create(signer, signer.id(), newId(), members, QStringLiteral("g"), std::nullopt, 1));
      from.send(wire("ginfo", g.env()));
      return g.id();
    };
    // Fifty signed invitations take a while to check in the sanitizer build.
    constexpr int kWaitMs = 60'000;
    QStringList sent;
    // Up to the bound, then two more from the last sender: all but the two are taken in.
    for (int i = 0; i < cap; ++i) {
      ScriptedPeer& from = signedByOther && i % 2 ? q : p;
      sent << invite(from, signedByOther ? y : from.identity());
    }
    QVERIFY(p.roundTrip(kWaitMs));
    QVERIFY(q.roundTrip(kWaitMs));
    ScriptedPeer& last = signedByOther ? q : p;
    for (int i = 0; i < 2; ++i) sent << invite(last, signedByOther ? y : last.identity());
    QVERIFY(last.roundTrip(kWaitMs));
    NodeHarness::settle();
    int taken = 0;
    for (const QString& gid : sent) taken += a->groups().group(gid).has_value() ? 1 : 0;
    QCOMPARE(taken, cap);
    QVERIFY(!a->groups().group(sent.last()).has_value());
    QVERIFY(!a->groups().group(sent.at(sent.size() - 2)).has_value());
    QCOMPARE(NodeHarness::logCount(QStringLiteral("Bỏ qua lời mời vào nhóm từ ") + last.id().left(8) +
                                   QStringLiteral(": đã nhận quá nhiều nhóm mới từ người này")),
             1);
    // Someone else's invitation still comes in, and so does an update of a group held here.
    ScriptedPeer& fresh = signedByOther ? p : q;
    const QString other = invite(fresh, fresh.identity());
    QVERIFY(fresh.roundTrip(kWaitMs));
    NodeHarness::settle();
    QVERIFY(a->groups().group(other).has_value());
    const Group held = *a->groups().group(sent.first());
    const Identity& heldSigner = signedByOther ? y : p.identity();
    const Group next = run(
        Group::create(heldSigner, heldSigner.id(), held.id(), held.members(), QStringLiteral("g2"), std::nullopt, 2));
    p.send(wire("ginfo", next.env()));
    QVERIFY(waitVersion({&a}, held.id(), 2));
  }

  // One member asking for the whole window again and again gets at most the catch-up budget
  // per window; the rest of its request follows in the next window, and another peer's
  // round trip is answered throughout.
  void catchUpToOnePeerIsBounded() {
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    ScriptedPeer p(QStringLiteral("Phúc"), &h.clock());
    ScriptedPeer q(QStringLiteral("Quân"), &h.clock());
    const QString gid = run(a->groups().createGroup(QStringLiteral("Lũ"), {p.id()})).id();
    const directtest::ControlledLink toP = directtest::linkNodeToPeer(a.node(), p, false, &h.clock());
    const directtest::ControlledLink toQ = directtest::linkNodeToPeer(a.node(), q, false, &h.clock());
    QVERIFY(toP.channel && toQ.channel);
    constexpr int stored = 100;
    for (int i = 0; i < stored; ++i)
      p.send(wire("gmsg", signMessageBody(p.identity(), messageBody(gid, newId(), p.id(), QString(8000, u'x')))));
    QVERIFY(p.waitForType(QStringLiteral("gack"), stored, 60'000));
    int pongs = 0;
    auto ping = [&](ScriptedPeer& peer) {
      Json m = Json::object();
      m["t"] = "ping";
      peer.send(m);
      return peer.waitForType(QStringLiteral("pong"), ++pongs, 60'000);
    };
    auto sent = [&] { return int(p.receivedOfType(QStringLiteral("gmsg")).size()); };
    Json ask = Json::object();
    ask["t"] = "gsync";
    ask["gid"] = json::toStd(gid);
    ask["have"] = Json::array();
    // Far more than the budget is asked for; each request waits for the one before, until
    // the node says it postpones the rest.
    const QString postponed = QStringLiteral("Hoãn phần đồng bộ nhóm gửi cho ");
    const int postponedBefore = NodeHarness::logCount(postponed);
    auto stopped = [&] { return NodeHarness::logCount(postponed) > postponedBefore; };
    const int rounds = int(GroupChat::catchUpBytesPerWindow / (stored * 8000)) + 3;
    int answered = 0;
    for (; answered < rounds; ++answered) {
      p.send(ask);
      QVERIFY(QTest::qWaitFor([&] { return sent() >= stored * (answered + 1) || stopped(); }, 60'000));
      if (stopped()) break;
      QVERIFY(ping(q));
    }
    QVERIFY(answered < rounds);
    QVERIFY(ping(q));
    // What was sent before the postponement has arrived once a pong on the same link has.
    Json pingP = Json::object();
    pingP["t"] = "ping";
    p.send(pingP);
    QVERIFY(p.waitForType(QStringLiteral("pong"), 1, 60'000));
    qint64 bytes = 0;
    for (const Json& m : p.receivedOfType(QStringLiteral("gmsg"))) bytes += qint64(m.dump().size());
    QVERIFY2(bytes <= GroupChat::catchUpBytesPerWindow, qPrintable(QString::number(bytes)));
    QVERIFY(sent() < stored * (answered + 1));
    // The next window brings the rest of the last request, not lost.
    for (qint64 passed = 0; passed <= GroupChat::catchUpWindowMs; passed += 20'000) {
      h.clock().advance(20'000);
      QVERIFY(ping(q));
    }
    QVERIFY(p.waitForType(QStringLiteral("gmsg"), stored * (answered + 1), 60'000));
  }

  // A document from an older writer without roles is replaced by a version signed here
  // that keeps the roles; the owner sends it to every member.
  void documentWithoutRoles() {
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    ScriptedPeer p(QStringLiteral("Phúc"), &h.clock());
    const Identity y = run(Identity::generate(QStringLiteral("Yến")));
    const QString gid = run(a->groups().createGroup(QStringLiteral("Cũ"), {p.id(), y.id()})).id();
    run(a->groups().promoteGroupAdmin(gid, y.id()));
    const Group v2 = *a->groups().group(gid);
    const directtest::ControlledLink link = directtest::linkNodeToPeer(a.node(), p, false, &h.clock());
    QVERIFY(link.channel);
    NodeHarness::settle();
    const qsizetype infosBefore = p.receivedOfType(QStringLiteral("ginfo")).size();

    // Version 3 by P as an older writer: no "owner", no "admins", no "invite".
    Json body = Json::object();
    body["id"] = json::toStd(gid);
    body["name"] = "Cũ";
    body["creator"] = json::toStd(v2.creator());
    Json list = Json::array();
    QStringList ids = v2.memberIds();
    std::sort(ids.begin(), ids.end());
    for (const QString& id : ids) {
      Json entry = Json::object();
      entry["id"] = json::toStd(id);
      entry["name"] = json::toStd(v2.members().value(id));
      list.push_back(entry);
    }
    body["members"] = list;
    body["pic"] = "";
    body["version"] = 3;
    body["by"] = json::toStd(p.id());
    body["ts"] = QDateTime::currentMSecsSinceEpoch();
    p.send(wire("ginfo", signGroupBody(p.identity(), QString::fromUtf8(json::dump(body)))));

    QVERIFY(waitVersion({&a}, gid, 4));
    const Group kept = *a->groups().group(gid);
    QCOMPARE(kept.by(), a.id());
    QVERIFY(kept.hasRoles());
    QCOMPARE(kept.admins(), PeerIdSet{y.id()});
    QCOMPARE(kept.owner(), a.id());
    // The owner manages the group, so the replacement goes to the members.
    QVERIFY(NodeHarness::waitUntil([&] {
      for (const Json& m : p.receivedOfType(QStringLiteral("ginfo")))
        if (Envelope::fromJson(m.at("env")) == kept.env()) return true;
      return false;
    }));
    QVERIFY(p.receivedOfType(QStringLiteral("ginfo")).size() > infosBefore);
  }

  // Bad input from a member: every group kind with wrong shapes is dropped, the node goes
  // on serving the link and its copy of the group stays as it was.
  void malformedGroupMessages_data() {
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("ginfo without env") << QByteArray(R"({"t":"ginfo"})");
    QTest::newRow("ginfo env not an object") << QByteArray(R"({"t":"ginfo","env":"x"})");
    QTest::newRow("ginfo env numbers") << QByteArray(R"({"t":"ginfo","env":{"body":1,"sig":2,"pub":3}})");
    QTest::newRow("ginfo body not JSON") << QByteArray(R"({"t":"ginfo","env":{"body":"nope","sig":"","pub":""}})");
    QTest::newRow("ginfo bad base64") << QByteArray(R"({"t":"ginfo","env":{"body":"{}","sig":"@@","pub":"@@"}})");
    QTest::newRow("gmsg without env") << QByteArray(R"({"t":"gmsg"})");
    QTest::newRow("gmsg body an array") << QByteArray(R"({"t":"gmsg","env":{"body":"[]","sig":"","pub":""}})");
    QTest::newRow("gsync have not an array") << QByteArray(R"({"t":"gsync","gid":"@GID@","have":"x","req":true})");
    QTest::newRow("gsync have of numbers") << QByteArray(R"({"t":"gsync","gid":"@GID@","have":[1,null,{}]})");
    QTest::newRow("gsync gid not an id") << QByteArray(R"({"t":"gsync","gid":"../x","have":[]})");
    QTest::newRow("gsyncd wrong types") << QByteArray(R"({"t":"gsyncd","gid":"@GID@","v":"a","n":-1,"h":5})");
    QTest::newRow("gsyncd huge version") << QByteArray(R"({"t":"gsyncd","gid":"@GID@","v":1e300,"n":0,"h":""})");
    QTest::newRow("gack wrong types") << QByteArray(R"({"t":"gack","gid":5,"id":[]})");
    QTest::newRow("ginfo-req gid a number") << QByteArray(R"({"t":"ginfo-req","gid":5})");
    QTest::newRow("group picture kinds") << QByteArray(R"({"t":"gpic","gid":"@GID@","hash":1,"png":2})");
  }
  void malformedGroupMessages() {
    QFETCH(QByteArray, message);
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    ScriptedPeer p(QStringLiteral("Phúc"), &h.clock());
    const Group made = run(a->groups().createGroup(QStringLiteral("Vững"), {p.id()}));
    const directtest::ControlledLink link = directtest::linkNodeToPeer(a.node(), p, false, &h.clock());
    QVERIFY(link.channel);
    const qsizetype items = chatOf(a, made.id()).size();
    p.send(json::parse(message.replace("@GID@", made.id().toUtf8())));
    Json ping = Json::object();
    ping["t"] = "ping";
    p.send(ping);
    QVERIFY(p.waitForType(QStringLiteral("pong")));
    QVERIFY(!link.channel->closed());
    QCOMPARE(a->groups().group(made.id())->env(), made.env());
    QCOMPARE(chatOf(a, made.id()).size(), items);
  }

  // What sending refuses: a text over the limit, an unreadable file; nothing is stored.
  void sendingRefusals() {
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    const QString gid = run(a->groups().createGroup(QStringLiteral("Giới hạn"), {})).id();
    const qsizetype items = chatOf(a, gid).size();
    QVERIFY_THROWS_EXCEPTION(models::RecordError,
                             run(a->groups().sendGroupText(gid, QString(groups::kMaxMessageText + 1, u'x'))));
    QVERIFY_THROWS_EXCEPTION(files::FileError, run(a->groups().sendGroupFile(gid, QStringLiteral("/không/có/tệp"))));
    QCOMPARE(chatOf(a, gid).size(), items);
    QVERIFY(run(a->groups().sendGroupText(gid, QString(groups::kMaxMessageText, u'x'))));
    QCOMPARE(run(a->groups().sendGroupText(newId(), QStringLiteral("?"))), std::nullopt);
  }

  // A group message over a relayed channel is stored and acknowledged in any case, and
  // counted and announced only when the peer may reach the user over that channel.
  void relayedMessageFollowsTheReachRule_data() {
    QTest::addColumn<bool>("viaRelay");
    QTest::addColumn<ReachRule>("rule");
    QTest::addColumn<bool>("counted");
    QTest::newRow("relay, nobody") << true << ReachRule::nobody << false;
    QTest::newRow("relay, contacts (a member)") << true << ReachRule::contacts << true;
    QTest::newRow("relay, everyone") << true << ReachRule::everyone << true;
    QTest::newRow("LAN, nobody") << false << ReachRule::nobody << true;
  }
  void relayedMessageFollowsTheReachRule() {
    QFETCH(bool, viaRelay);
    QFETCH(ReachRule, rule);
    QFETCH(bool, counted);
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    ScriptedPeer p(QStringLiteral("Phúc"), &h.clock());
    const QString gid = run(a->groups().createGroup(QStringLiteral("Xa"), {p.id()})).id();
    const directtest::ControlledLink link = directtest::linkNodeToPeer(a.node(), p, viaRelay, &h.clock());
    QVERIFY(link.channel);
    // Not a saved contact: under "contacts" only the membership lets P reach the user.
    a->store().removeContact(p.id());
    QVERIFY(!a->isSavedContact(p.id()));
    a->settings().reachPolicy = rule;
    NodeHarness::settle();
    a.spy.clear();
    const QString id = newId();
    p.send(wire("gmsg", signMessageBody(p.identity(), messageBody(gid, id, p.id(), QStringLiteral("từ xa")))));
    QVERIFY(NodeHarness::waitUntil([&] { return countWithId(p.receivedOfType(QStringLiteral("gack")), id) == 1; }));
    NodeHarness::settle();
    QVERIFY(findIn(a, gid, id));
    QCOMPARE(a->unread(models::groupConversationId(gid)), counted ? 1 : 0);
    QCOMPARE(a.spy.incoming.size(), counted ? 1 : 0);
  }

  // What the user deleted from a group stays deleted: the digest and the list still name
  // it (so the copies agree and nobody sends it), and a copy handed on again is
  // acknowledged but neither stored, counted nor announced; also after a restart.
  void deletedItemsStayDeleted_data() {
    QTest::addColumn<QString>("how");
    for (const char* row : {"one by one", "the conversation", "the whole history"})
      QTest::newRow(row) << QString::fromLatin1(row);
  }
  void deletedItemsStayDeleted() {
    QFETCH(QString, how);
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    ScriptedPeer p(QStringLiteral("Phúc"), &h.clock());
    const QString gid = run(a->groups().createGroup(QStringLiteral("Xoá"), {p.id()})).id();
    const QString conversation = models::groupConversationId(gid);
    directtest::ControlledLink link = directtest::linkNodeToPeer(a.node(), p, false, &h.clock());
    QVERIFY(link.channel);
    QStringList ids;
    QList<Json> messages;
    for (int i = 0; i < 5; ++i) {
      ids.append(newId());
      messages.append(wire("gmsg", signMessageBody(p.identity(), messageBody(gid, ids.last(), p.id(),
                                                                             QStringLiteral("tin %1").arg(i)))));
      p.send(messages.last());
    }
    QTRY_COMPARE(p.receivedOfType(QStringLiteral("gack")).size(), 5);
    QCOMPARE(messageCount(a, gid), 5);

    if (how == u"one by one")
      for (const QString& id : ids) run(a->deleteLocally(conversation, id));
    if (how == u"the conversation") run(a->deleteConversation(conversation));
    if (how == u"the whole history") run(a->eraseHistory());
    QCOMPARE(messageCount(a, gid), 0);
    QVERIFY(a->groups().group(gid));
    const int unread = a->unread(conversation);
    auto agrees = [&] {
      const Json digest = a->groups().groupDigest(*a->groups().group(gid));
      return json::getInt(digest, "n") == std::optional<qint64>(5) &&
             json::getString(digest, "h") == std::optional<QString>(digestOf(ids));
    };
    QVERIFY(agrees());
    QCOMPARE(a->groups().windowIds(*a->groups().group(gid)), ids);

    // P hands them on again, as its catch-up would.
    a.spy.clear();
    for (const Json& m : messages) p.send(m);
    QTRY_COMPARE(p.receivedOfType(QStringLiteral("gack")).size(), 10);
    NodeHarness::settle();
    QCOMPARE(messageCount(a, gid), 0);
    QCOMPARE(a->unread(conversation), unread);
    QCOMPARE(a.spy.incoming.size(), 0);

    // Kept with the store.
    QVERIFY(h.restart(a));
    QVERIFY(agrees());
    link = directtest::linkNodeToPeer(a.node(), p, false, &h.clock());
    QVERIFY(link.channel);
    p.send(messages.first());
    QTRY_COMPARE(p.receivedOfType(QStringLiteral("gack")).size(), 1);  // on the new link
    QCOMPARE(messageCount(a, gid), 0);

    // A new message after the deleted ones is stored as usual.
    const QString fresh = newId();
    p.send(wire("gmsg", signMessageBody(p.identity(), messageBody(gid, fresh, p.id(), QStringLiteral("mới")))));
    QTRY_VERIFY(findIn(a, gid, fresh));
  }

  // Messages by an author blocked here are dropped, but the pass settles: the digest
  // counts them while the author stays blocked, so a member's equal digest gets no list.
  void blockedAuthorLetsThePassSettle() {
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    ScriptedPeer p(QStringLiteral("Phúc"), &h.clock());
    const Identity y = run(Identity::generate(QStringLiteral("Yến")));
    const QString gid = run(a->groups().createGroup(QStringLiteral("Chặn"), {p.id(), y.id()})).id();
    const directtest::ControlledLink link = directtest::linkNodeToPeer(a.node(), p, false, &h.clock());
    QVERIFY(link.channel);
    QVERIFY(p.waitForType(QStringLiteral("gsync")));
    run(a->block(y.id()));
    const QString dropped = newId();
    p.send(wire("gmsg", signMessageBody(y, messageBody(gid, dropped, y.id(), QStringLiteral("của Yến")))));
    const QString kept = newId();
    p.send(wire("gmsg", signMessageBody(p.identity(), messageBody(gid, kept, p.id(), QStringLiteral("của Phúc")))));
    QTRY_COMPARE(countWithId(p.receivedOfType(QStringLiteral("gack")), kept), 1);
    QVERIFY(!findIn(a, gid, dropped));
    QCOMPARE(countWithId(p.receivedOfType(QStringLiteral("gack")), dropped), 0);

    const qsizetype lists = p.receivedOfType(QStringLiteral("gsync")).size();
    p.send(digestMessage(gid, versionOf(a, gid), {dropped, kept}));
    QVERIFY(p.roundTrip());
    QCOMPARE(p.receivedOfType(QStringLiteral("gsync")).size(), lists);

    // Unblocked, the copies differ again and the next pass brings the message.
    run(a->unblock(y.id()));
    p.send(digestMessage(gid, versionOf(a, gid), {dropped, kept}));
    QVERIFY(p.waitForType(QStringLiteral("gsync"), int(lists) + 1));
    const Json list = p.receivedOfType(QStringLiteral("gsync")).last();
    QCOMPARE(json::getBool(list, "req"), std::optional<bool>(true));
    QCOMPARE(list.at("have").size(), std::size_t(1));
  }

  // Requests for the same group from the same peer while a resend runs join it: each
  // missing message goes once, and the list once.
  void resendsJoin() {
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    ScriptedPeer p(QStringLiteral("Phúc"), &h.clock());
    const QString gid = run(a->groups().createGroup(QStringLiteral("Gộp"), {p.id()})).id();
    QStringList ids;
    for (int i = 0; i < 30; ++i) ids.append(run(a->groups().sendGroupText(gid, QStringLiteral("số %1").arg(i)))->id());
    const directtest::ControlledLink link = directtest::linkNodeToPeer(a.node(), p, false, &h.clock());
    QVERIFY(link.channel);
    QVERIFY(p.waitForType(QStringLiteral("gsync")));
    QVERIFY(p.roundTrip());
    const qsizetype lists = p.receivedOfType(QStringLiteral("gsync")).size();
    const qsizetype before = p.receivedOfType(QStringLiteral("gmsg")).size();

    // Every send of the node waits from now on (its bytes still go out).
    link.transport->holdAfter(0);
    Json request = Json::object();
    request["t"] = "gsync";
    request["gid"] = json::toStd(gid);
    request["have"] = Json::array();
    request["req"] = true;
    for (int i = 0; i < 20; ++i) p.send(request);
    // A message stored after them shows that all twenty were handled (its "gack" waits).
    const QString marker = newId();
    p.send(wire("gmsg", signMessageBody(p.identity(), messageBody(gid, marker, p.id(), QStringLiteral("sau")))));
    QVERIFY(NodeHarness::waitUntil([&] { return findIn(a, gid, marker) != nullptr; }));
    link.transport->release();
    QVERIFY(p.waitForType(QStringLiteral("gsync"), int(lists) + 1));
    QVERIFY(p.roundTrip());
    const QList<Json> got = p.receivedOfType(QStringLiteral("gmsg")).mid(before);
    QCOMPARE(got.size(), ids.size());
    QCOMPARE(p.receivedOfType(QStringLiteral("gsync")).size(), lists + 1);
    QVERIFY(!link.channel->closed());
  }

  // The names written in a signed document follow the rule of every name a peer presents:
  // a stranger cannot appear in the texts under a saved contact's name; the contact itself
  // is named as saved.
  void textsDoNotBorrowSavedNames() {
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    ScriptedPeer p(QStringLiteral("Phúc"), &h.clock());
    const Identity mum = run(Identity::generate(QStringLiteral("Mẹ")));
    a->addContact(mum.id(), QStringLiteral("Mẹ"));
    QCOMPARE(a->store().contact(mum.id())->name, QStringLiteral("Mẹ"));
    const directtest::ControlledLink link = directtest::linkNodeToPeer(a.node(), p, false, &h.clock());
    QVERIFY(link.channel);
    const QString gid = newId();
    GroupMembers members;
    members.insertOrAssign(p.id(), QStringLiteral("mẹ"));
    members.insertOrAssign(a.id(), QStringLiteral("An"));
    const Group first =
        run(Group::create(p.identity(), p.id(), gid, members, QStringLiteral("Nhà"), std::nullopt, 1, {}));
    p.send(wire("ginfo", first.env()));
    QVERIFY(waitVersion({&a}, gid, 1));
    QCOMPARE(texts(a, gid), QStringList{QStringLiteral("Phúc đã thêm bạn vào nhóm \"Nhà\"")});

    members.insertOrAssign(mum.id(), QStringLiteral("Mẹ"));
    const Group second =
        run(Group::create(p.identity(), p.id(), gid, members, QStringLiteral("Nhà"), std::nullopt, 2, {}));
    p.send(wire("ginfo", second.env()));
    QVERIFY(waitVersion({&a}, gid, 2));
    QCOMPARE(lastText(a, gid), QStringLiteral("Phúc đã thêm Mẹ"));
  }

  // A member taken back is not handed, by catch-up, what was written while it was out
  // (the authors' fan-out left it out on purpose); what came before and after it gets.
  // Also after a restart.
  void memberAddedAgainMissesTheTimeAway() {
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    ScriptedPeer p(QStringLiteral("Phúc"), &h.clock());
    const QString gid = run(a->groups().createGroup(QStringLiteral("Quay lại"), {p.id()})).id();
    directtest::ControlledLink link = directtest::linkNodeToPeer(a.node(), p, false, &h.clock());
    QVERIFY(link.channel);
    QVERIFY(p.waitForType(QStringLiteral("gsync")));
    // Each step signs a second after the one before.
    auto nextMs = [&] {
      h.clock().setWallMs(h.clock().nowMs() + 1000);
      return true;
    };
    const QString before = run(a->groups().sendGroupText(gid, QStringLiteral("trước")))->id();
    QVERIFY(nextMs());
    run(a->groups().removeGroupMember(gid, p.id()));
    QVERIFY(nextMs());
    const QString during = run(a->groups().sendGroupText(gid, QStringLiteral("trong lúc vắng")))->id();
    QVERIFY(nextMs());
    run(a->groups().addGroupMembers(gid, {p.id()}));
    QCOMPARE(versionOf(a, gid), 3);
    QVERIFY(nextMs());
    const QString after = run(a->groups().sendGroupText(gid, QStringLiteral("sau")))->id();

    auto idsSent = [&] {
      QStringList ids;
      for (const Json& m : p.receivedOfType(QStringLiteral("gmsg")))
        ids.append(json::getString(json::parse(json::getString(m.at("env"), "body")->toUtf8()), "id").value_or(""));
      return ids;
    };
    auto ask = [&] {
      const int lists = int(p.receivedOfType(QStringLiteral("gsync")).size());
      Json request = Json::object();
      request["t"] = "gsync";
      request["gid"] = json::toStd(gid);
      request["have"] = Json::array();
      request["req"] = true;
      p.send(request);
      return p.waitForType(QStringLiteral("gsync"), lists + 1) && p.roundTrip();
    };
    QVERIFY(ask());
    QVERIFY(idsSent().contains(before));
    QVERIFY(NodeHarness::waitUntil([&] { return idsSent().contains(after); }));
    QVERIFY(!idsSent().contains(during));

    QVERIFY(h.restart(a));
    link = directtest::linkNodeToPeer(a.node(), p, false, &h.clock());
    QVERIFY(link.channel);
    QVERIFY(p.waitForType(QStringLiteral("gsync")));
    QVERIFY(ask());
    QVERIFY(idsSent().contains(before));
    QVERIFY(idsSent().contains(after));
    QVERIFY(!idsSent().contains(during));
  }

  // Deleting a fellow member's direct conversation drops its entry, but the member stays
  // reachable for the group: its announcements are heard and group messages reach it.
  void deletedDirectConversationKeepsGroupDelivery() {
    NodeHarness h({.discovery = nodetest::DiscoveryMode::alone});
    TestNode& a = h.addStarted(QStringLiteral("An"));
    TestNode& b = h.addStarted(QStringLiteral("Bình"));
    h.introduce(a, b);
    h.introduce(b, a);
    const QString gid = run(a->groups().createGroup(QStringLiteral("Vẫn nhóm"), {b.id()})).id();
    QVERIFY(waitVersion({&a, &b}, gid, 1));
    run(a->deleteConversation(b.id()));
    QVERIFY(!a->peer(b.id()));
    QVERIFY(a->store().isRemoved(b.id()));

    hear(a.node(), Announcement{.id = b.id(),
                                .name = QStringLiteral("Bình"),
                                .address = QHostAddress(QHostAddress::LocalHost),
                                .port = b.port()});
    QVERIFY(a->peer(b.id()));
    const std::optional<ChatItem> sent = run(a->groups().sendGroupText(gid, QStringLiteral("vẫn đến")));
    QVERIFY(sent);
    QVERIFY(NodeHarness::waitUntil([&] { return findIn(b, gid, sent->id()) != nullptr; }));
    QVERIFY(NodeHarness::waitUntil([&] { return findIn(a, gid, sent->id())->status() == MessageStatus::delivered; }));
    // The removed peer is still not listed as a contact.
    QVERIFY(a->store().isRemoved(b.id()));
    QVERIFY(!a->isSavedContact(b.id()));
  }
};

QTEST_GUILESS_MAIN(TestGroupsNode)
#include "test_groups_node.moc"

}  // namespace test_groups_node
