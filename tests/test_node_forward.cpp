// Forwarding, notes to self and contact cards in the node, between nodes on 127.0.0.1: the
// forward refusals in their order (a refused target sends nothing anywhere), one copy per
// target, the notes-to-self copies in the cloud folder with their own names and their
// deletion (only inside that folder), the card refusals, names and actions, the card
// candidates, and saving a contact.
#include <QDir>
#include <QFile>
#include <QUuid>
#include <QtTest>
#include <cerrno>

#include "extras_test_helpers.h"
#include "files.h"
#include "node/chat_node.h"
#include "node/chat_node_cards.h"
#include "node/chat_node_extras.h"
#include "node/chat_node_files.h"
#include "node/chat_node_groups.h"
#include "node/node_inside.h"
#include "node_harness.h"
#include "records/contact_card.h"
#include "records/groups.h"
#include "stored_item.h"
#include "test_ids.h"

namespace test_node_forward {

using namespace nodetest;

namespace {

// These ids are 40 lower-case hex letters, the shape of a peer id. Letters rather than digits
// matter: toUpper() changes them, so an upper-case copy serves as a malformed id, and left(39)
// gives one that is too short.
const QString kPeer = QString(40, u'b');
const QString kBlocked = QString(40, u'c');
const QString kCarded = QString(40, u'd');

// Makes the folder first, so a caller may name one that does not exist yet, and returns the full
// path for use in a FileInfo or a send.
QString writeFile(const QString& dir, const QString& name, const QByteArray& bytes) {
  files::makeDirs(dir);
  const QString path = QDir(dir).filePath(name);
  files::writeAtomic(path, bytes);
  return path;
}

// Sums over the conversations in the store rather than looking at one, so an equal count before
// and after a refusal shows that no target got a copy, not even one that was acceptable by itself.
int itemCount(ChatNode& node) {
  int count = 0;
  for (const auto& chat : node.store().conversations()) count += int(chat.second.size());
  return count;
}

// Sorted so that the comparisons do not depend on directory order. A space sorts before a dot,
// which is why "x (1).png" stands before "x.png" in the expected lists.
QStringList namesIn(const QString& dir) {
  QStringList names = QDir(dir).entryList(QDir::Files);
  names.sort();
  return names;
}

}  // namespace

// Slots with a _data partner run once per row, and the test body builds a new NodeHarness for that
// row, so stored items, contacts and blocked ids do not carry over from one row to the next.
class TestNodeForward : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Forwarding.
  void forwardRefusals_data();
  void forwardRefusals();
  void forwardSendsOneCopyToEachTarget();

  // Notes to self.
  void notesToSelfKeepTheirOwnCopies();
  void aFailedCopyLeavesNoFileBehind();
  void reservingNames();
  void onlyCloudCopiesAreDeleted_data();
  void onlyCloudCopiesAreDeleted();

  // Contact cards.
  void cardRefusals_data();
  void cardRefusals();
  void cardNamesAndDelivery();
  void cardActions_data();
  void cardActions();
  void cardCandidates();

  // Saving a contact.
  void addingAContact();
};

// ---------------------------------------------------------------------------------------
// Forwarding

void TestNodeForward::forwardRefusals_data() {
  // Rows use code words for items and targets because real ids, such as the node's own, exist only
  // once the node is started; forwardRefusals() turns the words into ids.
  QTest::addColumn<QString>("source");
  QTest::addColumn<QStringList>("targets");
  QTest::addColumn<QString>("message");
  const QString file = QStringLiteral("File chưa tải xong về máy này nên chưa chuyển tiếp được.");
  const QString invalid = QStringLiteral("Một người nhận đã chọn không hợp lệ hoặc đã bị chặn.");
  const QString group = QStringLiteral("Bạn không còn ở trong một nhóm đã chọn.");
  QTest::newRow("missing item") << "missing" << QStringList{"peer"} << "Không tìm thấy tin nhắn để chuyển tiếp.";
  QTest::newRow("recalled item") << "recalled" << QStringList{"peer"} << "Tin nhắn đã thu hồi, không chuyển tiếp được.";
  QTest::newRow("system item") << "system" << QStringList{"peer"} << "Thông báo hệ thống không chuyển tiếp được.";
  QTest::newRow("incoming file still offered") << "offered file" << QStringList{"peer"} << file;
  QTest::newRow("incoming file without a path") << "done file, no path" << QStringList{"peer"} << file;
  QTest::newRow("own file deleted") << "deleted file" << QStringList{"peer"} << file;
  QTest::newRow("own file changed in size") << "resized file" << QStringList{"peer"} << file;
  QTest::newRow("empty text") << "empty" << QStringList{"peer"} << "Tin nhắn trống, không có gì để chuyển tiếp.";
  // With no target the answer could also be "Chưa chọn nơi nhận."; getting the file message
  // instead fixes the order of the two checks.
  QTest::newRow("a file is checked before the targets") << "deleted file" << QStringList{} << file;
  QTest::newRow("no target") << "text" << QStringList{} << "Chưa chọn nơi nhận.";
  // The first two targets are acceptable, so this row also shows that the list is checked as a
  // whole before anything is stored: the copy for notes to self must not exist after the refusal.
  QTest::newRow("one blocked among several") << "text" << QStringList{"peer", "self", "blocked"} << invalid;
  QTest::newRow("not a peer id") << "text" << QStringList{"peer", "upper"} << invalid;
  QTest::newRow("a group the user left") << "text" << QStringList{"self", "left group"} << group;
  // Both targets are bad for different reasons. The group message comes back because the group
  // stands first in the list.
  QTest::newRow("a group not stored") << "text" << QStringList{"unknown group", "blocked"} << group;
  QTest::newRow("card to its own person")
      << "card" << QStringList{"peer", "carded"} << "Đây là danh thiếp của chính người bạn định gửi tới.";
  // Neither target is the person on the card, so the refusal can come only from that person being
  // blocked.
  QTest::newRow("card of a person since blocked") << "card of blocked" << QStringList{"peer", "self"}
                                                  << "Bạn đang chặn người trên danh thiếp này nên không gửi đi được.";
  QTest::newRow("card of the user") << "card of self" << QStringList{"self"}
                                    << "Danh thiếp này không chuyển tiếp được.";
  // If the card were compared with the whole list first, the second target would give the card
  // message. The expected one shows that the first target goes through both checks before the
  // second is looked at.
  QTest::newRow("each target in turn: card check, then the peer")
      << "card" << QStringList{"blocked", "carded"} << invalid;
}

void TestNodeForward::forwardRefusals() {
  QFETCH(QString, source);
  QFETCH(QStringList, targets);
  QFETCH(QString, message);
  NodeHarness h;
  // Blocking is set up through the settings callback, so kBlocked counts as blocked on this node
  // in each row; a row meets it either as a target or as the person on a card.
  TestNode& a = h.addStarted(QStringLiteral("An"), [](AppSettings& s) { s.blocked = {kBlocked}; });
  // The group lists just the other identity as a member, yet is stored on this node. That is the
  // state of a group the user has left: known here, but no longer open to send to.
  const Identity other = NodeHarness::run(Identity::generate(QStringLiteral("Bình")));
  const Group left = makeGroup(other, {other.id()});
  a->store().putGroup(left);

  const QString id = newId();
  // Ten bytes, the same as the size in the FileInfo values below, so a row that leaves this file
  // alone cannot be refused over its size.
  const QString own = writeFile(a.profileDir, QStringLiteral("gửi.bin"), QByteArray(10, 'x'));
  // Starts as a plain incoming text that could be forwarded; the "text" rows use it unchanged and
  // the others alter what their refusal needs.
  ChatItemFields fields{.text = QStringLiteral("chào"), .status = MessageStatus::delivered};
  bool out = false;
  if (source == "recalled") fields = {.status = MessageStatus::delivered, .recalled = true};
  // The text stays in place, so the system flag is what gets the item refused and not an empty
  // text.
  if (source == "system") fields.system = true;
  // The path leads to a file that exists with the right size. The state alone, still offered,
  // makes this one refusable.
  if (source == "offered file")
    fields = {.file = FileInfo{.name = QStringLiteral("a.bin"), .size = 10, .path = own, .state = FileState::offered}};
  if (source == "done file, no path")
    fields = {.file = FileInfo{.name = QStringLiteral("a.bin"), .size = 10, .state = FileState::done}};
  // These are the user's own files, recorded as done with 10 bytes. The record stays the same
  // while the disk changes: the file is gone, or holds 11 bytes, so the refusal has to come from
  // looking at the disk.
  if (source == "deleted file" || source == "resized file") {
    out = true;
    fields = {.file = FileInfo{.name = QStringLiteral("a.bin"), .size = 10, .path = own, .state = FileState::done}};
    if (source == "deleted file") files::remove(own);
    if (source == "resized file") files::writeAtomic(own, QByteArray(11, 'x'));
  }
  if (source == "empty") fields.text = QString();
  if (source.startsWith("card")) {
    // For "card of self" the uid is the node's own id, which is why the card is built here and not
    // in the data function.
    const QString uid = source == "card" ? kCarded : source == "card of blocked" ? kBlocked : a.id();
    fields.card = ContactCard{uid, QStringLiteral("Cúc")};
  }
  // For "missing" the id is still passed to forward() below, but nothing was stored under it. The
  // fields are moved from here and must not be read afterwards.
  if (source != "missing") putItem(a, ChatItem(id, out, kPeer, nodeNow(a), std::move(fields)));

  QStringList keys;
  // Keeps the order of the row, since several rows depend on which bad target comes first.
  for (const QString& code : targets) {
    if (code == "peer") keys << kPeer;
    if (code == "self") keys << a.id();
    if (code == "blocked") keys << kBlocked;
    if (code == "carded") keys << kCarded;
    if (code == "upper") keys << kPeer.toUpper();
    if (code == "left group") keys << left.conversationId();
    if (code == "unknown group") keys << models::groupConversationId(newId());
  }
  // Taken after the source item is stored, so that item is part of both counts.
  const int before = itemCount(a.node());
  QCOMPARE(refusalOf(a->extras().forward(kPeer, id, keys)), message);
  QCOMPARE(itemCount(a.node()), before);
  // No connection attempt either: a refusal must come before the node tries to reach a target,
  // including the good ones in the list.
  QVERIFY(a.dials.isEmpty());
}

void TestNodeForward::forwardSendsOneCopyToEachTarget() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  TestNode& b = h.addStarted(QStringLiteral("Bình"));
  h.introduce(a, b);
  h.introduce(b, a);
  QVERIFY(h.connect(a, b) && h.waitLinked(a, b));
  // The group is made over the live link, and the test waits until the other node has stored it,
  // so that the group copy forwarded later finds its conversation there.
  const Group group = NodeHarness::run(a->groups().createGroup(QStringLiteral("Nhóm"), {b.id()}));
  QVERIFY(NodeHarness::waitUntil([&] { return b->store().hasGroup(group.id()); }));

  // A sticker that answered something, in a third conversation.
  const QString quoted = newId();
  // Stored before the source, because the reply reference of the source is built from this item's
  // id.
  putItem(a, ChatItem(quoted, false, kPeer, nodeNow(a), {.text = QStringLiteral("hỏi")}));
  const QString source = newId();
  putItem(a, ChatItem(source, false, kPeer, nodeNow(a),
                      {.text = QStringLiteral("sticker:tim"),
                       .status = MessageStatus::delivered,
                       .replyTo = a->extras().replies().replyRefFor(kPeer, quoted),
                       .mentions = {a.id()}}));

  const QList<ChatItem> made =
      NodeHarness::run(a->extras().forward(kPeer, source, {b.id(), a.id(), b.id(), group.conversationId(), a.id()}));
  // Five targets were given with two repeats. The list b, a, b, group, a becomes b, a, group: a
  // repeat is dropped and the first place of each target decides the order of the results.
  QCOMPARE(made.size(), 3);
  QCOMPARE(made[0].peer(), b.id());
  QCOMPARE(made[1].peer(), a.id());
  QCOMPARE(made[2].peer(), group.conversationId());
  // The copy carries the content and nothing tied to the old conversation: the reply and the
  // mentions are gone. It is outgoing although the source was incoming, since the forwarding user
  // is now its sender.
  for (const ChatItem& item : made) {
    QCOMPARE(item.text(), std::optional<QString>(QStringLiteral("sticker:tim")));
    QVERIFY(item.forwarded());
    QVERIFY(!item.replyTo());
    QVERIFY(item.mentions().isEmpty());
    QVERIFY(item.out());
  }
  // A note to self has no other side to confirm it, so it is stored as seen straight away.
  QCOMPARE(made[1].status(), MessageStatus::seen);

  // Collects the forwarded items of one conversation and gives an empty list when the node has no
  // such conversation yet, so it can be polled before the first message arrives. A direct
  // conversation is kept under the other side's id, hence a.id() when looking in b.
  auto forwardedAt = [](TestNode& node, const QString& conversation) {
    QList<ChatItem> out;
    if (const ChatStore::ChatList* list = node->store().items(conversation))
      for (const ChatItem& item : *list)
        if (item.forwarded()) out.append(item);
    return out;
  };
  QVERIFY(NodeHarness::waitUntil(
      [&] { return forwardedAt(b, a.id()).size() == 1 && forwardedAt(b, group.conversationId()).size() == 1; }));
  QCOMPARE(forwardedAt(b, a.id()).first().text(), std::optional<QString>(QStringLiteral("sticker:tim")));
  QVERIFY(!forwardedAt(b, a.id()).first().replyTo());

  // A forwarded copy goes on again as its content, marked forwarded.
  const QList<ChatItem> again = NodeHarness::run(a->extras().forward(a.id(), made[1].id(), {b.id()}));
  QCOMPARE(again.size(), 1);
  QVERIFY(again[0].forwarded());
  QVERIFY(NodeHarness::waitUntil([&] { return forwardedAt(b, a.id()).size() == 2; }));
  // waitUntil returns as soon as the count is 2. The extra wait gives a surplus copy time to show
  // up before the count is checked again.
  NodeHarness::settle();
  QCOMPARE(forwardedAt(b, a.id()).size(), 2);
}

// ---------------------------------------------------------------------------------------
// Notes to self

void TestNodeForward::notesToSelfKeepTheirOwnCopies() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  const QByteArray bytes(200'000, 'p');
  const QString picture = writeFile(a.profileDir, QStringLiteral("x.png"), bytes);
  const ChatItem first = NodeHarness::run(a->sendFile(a.id(), picture));
  // The same source is sent a second time on purpose, so that its name is already taken in the
  // cloud folder.
  const ChatItem second = NodeHarness::run(a->sendFile(a.id(), picture));
  const QString cloud = a->extras().selfNotes().cloudDir();
  QCOMPARE(cloud, QDir(a.dataDir()).filePath(QStringLiteral("cloud")));
  QCOMPARE(namesIn(cloud), (QStringList{"x (1).png", "x.png"}));
  for (const ChatItem& item : {first, second}) {
    QCOMPARE(item.status(), MessageStatus::seen);
    QVERIFY(item.out());
    const FileInfo* file = item.file();
    QVERIFY(file);
    // The item keeps the name the user knows, even for the second copy, whose file on disk is "x
    // (1).png". The name shown and the stored path are separate values.
    QCOMPARE(file->name, QStringLiteral("x.png"));
    QCOMPARE(file->size, bytes.size());
    // Copying is the whole transfer here, so the item is complete as soon as the call returns:
    // transferred equals size, the state is done and no sha is kept.
    QCOMPARE(file->transferred, bytes.size());
    QCOMPARE(file->state, FileState::done);
    QVERIFY(!file->sha);
    QCOMPARE(files::readAll(*file->path), bytes);
  }
  QCOMPARE(*first.file()->path, QDir(cloud).filePath(QStringLiteral("x.png")));
  QCOMPARE(*second.file()->path, QDir(cloud).filePath(QStringLiteral("x (1).png")));
  // The copies outlive their source, and a text is stored as seen too.
  files::remove(picture);
  QVERIFY(files::exists(*first.file()->path));
  const ChatItem note = NodeHarness::run(a->sendText(a.id(), QStringLiteral("ghi chú")));
  QCOMPARE(note.status(), MessageStatus::seen);
  // Read back from the store as well, because the returned item alone would not show which status
  // was saved.
  QCOMPARE(storedItem(a, a.id(), note.id())->status(), MessageStatus::seen);
  // A copy in notes to self can be forwarded into notes to self again: a third copy.
  NodeHarness::run(a->extras().forward(a.id(), first.id(), {a.id()}));
  // The forwarded item is named x.png. That name and "x (1).png" are taken, so the next free
  // number is 2.
  QCOMPARE(namesIn(cloud), (QStringList{"x (1).png", "x (2).png", "x.png"}));
  QVERIFY(a.dials.isEmpty());
}

void TestNodeForward::aFailedCopyLeavesNoFileBehind() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  const QString source = writeFile(a.profileDir, QStringLiteral("y.bin"), QByteArray(5000, 'y'));
  // The path filter limits the fault to writes inside the cloud folder. Reading the source still
  // works, so the failure falls in the middle of the copy, after the point where a target name has
  // been chosen.
  files::injectFault({.op = files::Op::Write, .errorCode = ENOSPC, .pathContains = QStringLiteral("/cloud/")});
  bool raised = false;
  try {
    NodeHarness::run(a->sendFile(a.id(), source));
  } catch (const files::FileError& error) {
    // Another error code leaves raised false and fails the test: the caller has to receive the
    // disk-full error itself, not a general one.
    raised = error.errorCode() == ENOSPC;
  }
  // Faults are set through free functions and do not belong to the harness, so they are cleared
  // before anything else touches files.
  files::clearFaults();
  QVERIFY(raised);
  // Reserving a name creates an empty file, as reservingNames() shows, so a failed write has
  // something to clean up; a leftover would also hold the name against the next copy.
  QVERIFY(namesIn(a->extras().selfNotes().cloudDir()).isEmpty());
  // Both forms of "nothing stored" pass, a conversation that was not created and one without
  // items. The order of the two tests keeps items() from being dereferenced when there is no
  // conversation.
  QVERIFY(!a->store().hasConversation(a.id()) || a->store().items(a.id())->isEmpty());
  // A source that cannot be read reaches the caller before anything is made.
  QVERIFY_THROWS_EXCEPTION(files::FileError,
                           NodeHarness::run(a->sendFile(a.id(), QDir(a.profileDir).filePath("không có.bin"))));
}

void TestNodeForward::reservingNames() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  const QString dir = QDir(a.profileDir).filePath(QStringLiteral("r"));
  files::makeDirs(dir);
  // Reserving creates the file, so calling this twice with one name is enough to produce a
  // collision; the test does not have to write files itself.
  auto reserve = [&](const QString& name) { return NodeHarness::run(a->extras().selfNotes().reserveIn(dir, name)); };
  QCOMPARE(reserve(QStringLiteral("ghi")), QDir(dir).filePath("ghi"));
  // Without an extension the number goes at the end of the name.
  QCOMPARE(reserve(QStringLiteral("ghi")), QDir(dir).filePath("ghi (1)"));
  QCOMPARE(reserve(QStringLiteral(".tar.gz")), QDir(dir).filePath(".tar.gz"));
  QCOMPARE(reserve(QStringLiteral("a.tar.gz")), QDir(dir).filePath("a.tar.gz"));
  // Only the last suffix counts as the extension, so the number lands between ".tar" and ".gz".
  QCOMPARE(reserve(QStringLiteral("a.tar.gz")), QDir(dir).filePath("a.tar (1).gz"));
  // The reservation is an empty file on disk. It holds the name until the content is written.
  QCOMPARE(QFileInfo(QDir(dir).filePath("ghi (1)")).size(), 0);

  // Any error but a taken name is raised at once, without trying further numbers.
  int attempts = 0;
  // A numbered form such as "khóa (1).txt" would still match the path filter, so a further try
  // would be counted by onHit and push attempts above 1.
  files::injectFault({.op = files::Op::CreateExclusive,
                      .errorCode = EACCES,
                      .pathContains = QStringLiteral("khóa"),
                      .count = -1,
                      .onHit = [&] { ++attempts; }});
  int code = 0;
  try {
    reserve(QStringLiteral("khóa.txt"));
  } catch (const files::FileError& error) {
    code = error.errorCode();
  }
  files::clearFaults();
  QCOMPARE(code, EACCES);
  QCOMPARE(attempts, 1);

  // A name at the file system's limit still gets its number within the limit.
  const QString longName = QString(124, u'ệ') + QStringLiteral("ab.png");  // 372 + 6 bytes
  // The name has just 130 characters, so a limit counted in characters would let it through. Its
  // 378 bytes in UTF-8 are what force the cut to 255 or fewer.
  const QString safe = chat_node::safeFileName(longName);
  QVERIFY(safe.toUtf8().size() <= 255);
  const QString one = reserve(safe);
  const QString two = reserve(safe);
  // The suffix " (1)" needs four more bytes. They have to come from the stem, since the extension
  // must survive for the file to keep its type.
  QVERIFY(QFileInfo(two).fileName().endsWith(QStringLiteral(" (1).png")));
  QVERIFY(QFileInfo(two).fileName().toUtf8().size() <= 255);
  QVERIFY(one != two);
  const QString full = QString(251, u'n') + QStringLiteral(".png");  // exactly 255 bytes
  reserve(full);
  // The numbers work out exactly: 251 + 4 bytes fill the limit, so the stem gives up four letters
  // and 247 + 4 + 4 is 255 again.
  const QString numbered = QFileInfo(reserve(full)).fileName();
  QCOMPARE(numbered, QString(247, u'n') + QStringLiteral(" (1).png"));
}

void TestNodeForward::onlyCloudCopiesAreDeleted_data() {
  QTest::addColumn<QString>("where");
  QTest::addColumn<bool>("deleted");
  // Paths are relative to the data folder, and "deleted" says whether the file may go along with
  // its item. The rows that must keep the file look close to the cloud folder by spelling alone.
  QTest::newRow("inside the cloud folder") << "cloud/c.bin" << true;
  QTest::newRow("a sub-folder of it") << "cloud/sub/c.bin" << true;
  QTest::newRow("a folder that only starts like it") << "cloud-x/c.bin" << false;
  // As plain text this path begins with the cloud folder, but it resolves to o.bin beside it. The
  // decision must be made on the resolved path.
  QTest::newRow("out of it through ..") << "cloud/../o.bin" << false;
  QTest::newRow("a link inside that points out") << "cloud/link" << false;
  QTest::newRow("elsewhere") << "o.bin" << false;
}

void TestNodeForward::onlyCloudCopiesAreDeleted() {
  QFETCH(QString, where);
  QFETCH(bool, deleted);
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  const QString data = a.dataDir();
  // Made in advance, because both the link and the path through ".." need the folder to exist.
  files::makeDirs(QDir(data).filePath("cloud"));
  const QString outside = writeFile(data, QStringLiteral("o.bin"), "ooo");
  QString path = QDir(data).filePath(where);
  // The file whose existence decides the result. It differs from the item's path where that path
  // is just another way to reach the outside file.
  QString check = path;
  if (where == "cloud/link") {
    // The link is created inside the cloud folder and points at the outside file, so following it
    // for a deletion would remove data that is not a copy.
    QVERIFY(QFile::link(outside, path));
    check = outside;
  } else if (where != "o.bin" && !where.contains("..")) {
    // Creates the file at the item's own path, making cloud/sub or cloud-x on the way.
    writeFile(QFileInfo(path).absolutePath(), QFileInfo(path).fileName(), "ccc");
  } else {
    check = outside;
  }
  // When the file must stay, both ways of removing an item are tried on it in turn, with a new
  // item for each; the second can run because the first left the file in place.
  for (const bool byRecall : {true, false}) {
    const QString id = newId();
    putItem(
        a,
        ChatItem(id, true, a.id(), nodeNow(a),
                 {.file = FileInfo{.name = QStringLiteral("c.bin"), .size = 3, .path = path, .state = FileState::done},
                  .status = MessageStatus::seen}));
    if (byRecall)
      NodeHarness::run(a->recall(a.id(), id));
    else
      NodeHarness::run(a->deleteLocally(a.id(), id));
    QCOMPARE(files::exists(check), !deleted);
    if (where == "cloud/link") QVERIFY(QFileInfo(path).isSymLink());  // the link is not a copy either
    // A recalled item stays in the conversation, marked as recalled, so it can still be looked up
    // after its file has been dealt with.
    if (byRecall) QVERIFY(storedItem(a, a.id(), id)->recalled());
    if (deleted) break;  // nothing left for the second way
  }
}

// ---------------------------------------------------------------------------------------
// Contact cards

void TestNodeForward::cardRefusals_data() {
  QTest::addColumn<QString>("person");
  QTest::addColumn<QString>("conversation");
  QTest::addColumn<QString>("message");  // "" when the card goes
  QTest::newRow("not a peer id") << "bad"
                                 << "peer"
                                 << "Mã định danh của người này không hợp lệ.";
  QTest::newRow("the user's own card") << "own"
                                       << "peer"
                                       << "Đây là mã của chính bạn. Muốn gửi mã của mình thì dùng \"Mã QR của tôi\".";
  // The user's own id is refused in notes to self too, where the card of another person is
  // accepted.
  QTest::newRow("the user's own card into notes to self")
      << "own"
      << "own"
      << "Đây là mã của chính bạn. Muốn gửi mã của mình thì dùng \"Mã QR của tôi\".";
  QTest::newRow("a blocked person") << "blocked"
                                    << "peer"
                                    << "Bạn đang chặn người này nên không gửi danh thiếp của họ được.";
  QTest::newRow("the peer into its own conversation") << "peer"
                                                      << "peer"
                                                      << "Đây là danh thiếp của chính người bạn đang nhắn.";
  // The refusal for a peer's own card applies to the direct conversation with that peer. In a
  // group or in notes to self the same card is useful to send, so these rows expect no message.
  QTest::newRow("the peer into a group with them") << "peer"
                                                   << "group"
                                                   << "";
  QTest::newRow("the peer into notes to self") << "peer"
                                               << "own"
                                               << "";
  QTest::newRow("another person to the peer") << "carded"
                                              << "peer"
                                              << "";
}

void TestNodeForward::cardRefusals() {
  QFETCH(QString, person);
  QFETCH(QString, conversation);
  QFETCH(QString, message);
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"), [](AppSettings& s) { s.blocked = {kBlocked}; });
  // Put straight into the store with the user and kPeer as members, so the group row needs no
  // second node.
  const Group group = makeGroup(a->identity(), {a.id(), kPeer});
  a->store().putGroup(group);
  // "bad" is one character short of a peer id. The same table serves for the person and the
  // conversation, since "own" and "peer" can be either.
  const QHash<QString, QString> ids{{"bad", kPeer.left(39)}, {"own", a.id()},     {"blocked", kBlocked},
                                    {"peer", kPeer},         {"carded", kCarded}, {"group", group.conversationId()}};
  const int before = itemCount(a.node());
  // An empty result means the card was sent, which is why the rows without a refusal carry an
  // empty message.
  QCOMPARE(refusalOf(a->cards().sendContactCard(ids.value(conversation), ids.value(person))), message);
  if (!message.isEmpty()) {
    QCOMPARE(itemCount(a.node()), before);
    return;
  }
  const ChatItem* item = nullptr;
  for (const ChatItem& stored : *a->store().items(ids.value(conversation)))
    if (stored.card()) item = &stored;
  QVERIFY(item);
  QCOMPARE(item->card()->uid, ids.value(person));
  // The item has a readable text made from the card as well as the card itself, so it still says
  // something where just the text is shown.
  QCOMPARE(item->text(), std::optional<QString>(contact_card::contactCardNotice(*item->card())));
  QVERIFY(!item->forwarded());
}

void TestNodeForward::cardNamesAndDelivery() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  TestNode& b = h.addStarted(QStringLiteral("Bình"));
  h.introduce(a, b);
  h.introduce(b, a);
  QVERIFY(h.connect(a, b) && h.waitLinked(a, b));

  // Known by name, by a fingerprint-shaped name only, and not at all.
  a->addContact(kCarded, QStringLiteral("  Cúc  "));
  // Puts kPeer into the peer table without saving it as a contact. Its name is then the
  // fingerprint, a placeholder and not a name anyone chose, as the next check confirms.
  inside(a)._peer(kPeer);
  QCOMPARE(a->peer(kPeer)->contact().name, identity::fingerprint(kPeer));
  const std::optional<ChatItem> named = NodeHarness::run(a->cards().sendContactCard(b.id(), kCarded));
  const std::optional<ChatItem> unnamed = NodeHarness::run(a->cards().sendContactCard(b.id(), kPeer));
  // On this node nobody is blocked; kBlocked is simply an id it has not met, so the card goes out
  // without a name.
  const std::optional<ChatItem> unknown = NodeHarness::run(a->cards().sendContactCard(a.id(), kBlocked));
  QVERIFY(named && unnamed && unknown);
  QCOMPARE(named->card()->name, QStringLiteral("Cúc"));
  // The placeholder is left out of the card. Sending it would make the fingerprint look like a
  // name the sender knows, so the notice gives the full id instead.
  QCOMPARE(unnamed->card()->name, QString());
  QCOMPARE(unnamed->text(), std::optional<QString>(QStringLiteral("Danh thiếp · Mã định danh: ") + kPeer));
  QCOMPARE(unknown->card()->name, QString());
  QCOMPARE(unknown->status(), MessageStatus::seen);

  // The card arrives as a text with the notice and the card.
  QVERIFY(NodeHarness::waitUntil([&] {
    // Two cards are expected, because the third was sent to a's own notes. The list may still be
    // null before the first one arrives.
    const ChatStore::ChatList* list = b->store().items(a.id());
    return list && list->size() >= 2;
  }));
  const ChatStore::ChatList& got = *b->store().items(a.id());
  QCOMPARE(got[0].card(), named->card());
  QCOMPARE(got[0].text(), named->text());
  QCOMPARE(got[1].card(), unnamed->card());
  // The receiving node has no contact with this id, so the card offers to add the person.
  QCOMPARE(b->cards().cardAction(*got[0].card()), ContactCardAction::add);

  // Forwarded, the card takes the name the forwarding side knows now.
  a->peer(kCarded)->changeContact([](Contact& contact) { contact.name = QStringLiteral("Cúc Mới"); });
  const QList<ChatItem> copies = NodeHarness::run(a->extras().forward(b.id(), named->id(), {a.id()}));
  QCOMPARE(copies.size(), 1);
  QCOMPARE(copies[0].card()->name, QStringLiteral("Cúc Mới"));
  QVERIFY(copies[0].forwarded());
}

void TestNodeForward::cardActions_data() {
  QTest::addColumn<QString>("uid");
  QTest::addColumn<QString>("action");
  QTest::addColumn<QString>("message");  // of addFromCard; "" when it adds
  QTest::newRow("own id") << "own"
                          << "self"
                          << "Đây là danh thiếp của chính bạn.";
  // A malformed id gets the same action and message as the user's own card: in both cases there is
  // nobody to add.
  QTest::newRow("not a peer id") << "bad"
                                 << "self"
                                 << "Đây là danh thiếp của chính bạn.";
  QTest::newRow("blocked") << "blocked"
                           << "blocked"
                           << "Bạn đang chặn người này. Hãy bỏ chặn trong phần cài đặt trước đã.";
  QTest::newRow("saved") << "saved"
                         << "saved"
                         << "Người này đã có trong danh bạ của bạn.";
  QTest::newRow("someone new") << "new"
                               << "add"
                               << "";
  QTest::newRow("someone new without a name") << "new, no name"
                                              << "add"
                                              << "";
}

void TestNodeForward::cardActions() {
  QFETCH(QString, uid);
  QFETCH(QString, action);
  QFETCH(QString, message);
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"), [](AppSettings& s) { s.blocked = {kBlocked}; });
  a->addContact(kPeer, QStringLiteral("Bình"));
  const QHash<QString, QString> ids{{"own", a.id()},  {"bad", kCarded.toUpper()}, {"blocked", kBlocked},
                                    {"saved", kPeer}, {"new", kCarded},           {"new, no name", kCarded}};
  // Both "new" rows use the same id; the name on the card is the difference between them.
  const ContactCard card{ids.value(uid), uid == "new" ? QStringLiteral("Cúc") : QString()};
  QCOMPARE(contact_card::actionName(a->cards().cardAction(card)), action);
  const int contacts = int(a->store().contacts().size());
  // addFromCard() is wrapped in a lambda so that it runs, and may throw, inside refusalOf().
  QCOMPARE(refusalOf([&] { a->cards().addFromCard(card); }), message);
  if (!message.isEmpty()) {
    QCOMPARE(int(a->store().contacts().size()), contacts);
    return;
  }
  QVERIFY(a->isSavedContact(kCarded));
  // A card without a name still saves the person, with the fingerprint standing in for the name.
  QCOMPARE(a->store().contact(kCarded)->name, uid == "new" ? QStringLiteral("Cúc") : identity::fingerprint(kCarded));
  // The same card now gives another answer, since the action is worked out from the current
  // contacts and not kept in the card.
  QCOMPARE(a->cards().cardAction(card), ContactCardAction::saved);
}

void TestNodeForward::cardCandidates() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"), [](AppSettings& s) { s.blocked = {kBlocked}; });
  const QString dung = QString(40, u'e');
  const QString an = QString(40, u'f');
  a->addContact(kPeer, QStringLiteral("Bình"));
  a->addContact(kCarded, QStringLiteral("cúc"));
  a->addContact(dung, QStringLiteral("Dũng"));
  a->addContact(an, QStringLiteral("an"));
  // Saved and blocked at once, so this contact must be missing from both lists below.
  a->addContact(kBlocked, QStringLiteral("Bị chặn"));
  // The user's own entry, as an old store might hold it.
  Contact self;
  // Written directly to the store, because addContact() refuses the user's own id. The candidates
  // must leave it out even when it is there.
  self.id = a.id();
  self.name = QStringLiteral("Tôi");
  a->store().putContact(self);
  auto ids = [](const QList<Contact>& list) {
    QStringList out;
    for (const Contact& c : list) out << c.name;
    return out;
  };
  // The conversation partner is left out, as their card would be refused there. The order ignores
  // case: by plain character value "Bình" would come before "an".
  QCOMPARE(ids(a->cards().cardCandidates(dung)), (QStringList{"an", "Bình", "cúc"}));
  // An empty id stands for no particular conversation, so Dũng is listed as well.
  QCOMPARE(ids(a->cards().cardCandidates(QString())), (QStringList{"an", "Bình", "cúc", "Dũng"}));
}

// ---------------------------------------------------------------------------------------
// Saving a contact

void TestNodeForward::addingAContact() {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  // The user's own id, upper-case letters, 39 characters and an empty id are refused alike, and
  // the check after the throw makes sure that nothing was saved first.
  for (const QString& bad : {a.id(), kPeer.toUpper(), kPeer.left(39), QString()}) {
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, a->addContact(bad, QStringLiteral("X")));
    QVERIFY(!a->isSavedContact(bad));
  }
  // A removed peer comes back as a saved contact with the name given.
  a->store().addRemoved(kPeer);
  // Lets notices still on their way arrive before the count is read; otherwise an earlier change
  // could be taken for the one addContact() causes.
  NodeHarness::settle();
  const int changes = a.spy.changes;
  a->addContact(kPeer, QStringLiteral(" Bình "));
  // Adding has to undo the removal, save the contact and update the entry in the peer table
  // together, or the three would disagree about this person.
  QVERIFY(!a->store().isRemoved(kPeer));
  QVERIFY(a->isSavedContact(kPeer));
  QCOMPARE(a->store().contact(kPeer)->name, QStringLiteral("Bình"));
  QVERIFY(a->peer(kPeer)->isSavedContact());
  QVERIFY(NodeHarness::waitUntil([&] { return a.spy.changes > changes; }));
  // Another contact's name is not taken over.
  a->addContact(kCarded, QStringLiteral("BÌNH"));
  // "BÌNH" differs from the saved "Bình" in case alone and counts as the same name. The contact is
  // still saved, but under its fingerprint, so two people cannot be mistaken for each other.
  QCOMPARE(a->store().contact(kCarded)->name, identity::fingerprint(kCarded));

  // With the peer table full the person is still kept, in the table and the contacts.
  for (int i = a->peerTable().size(); i < ChatNode::maxUnverifiedPeers; ++i)
    inside(a)._peer(QStringLiteral("%1").arg(i, 40, 10, QLatin1Char('0')));
  // The loop starts at the current size, so peers already present count towards the limit. The ids
  // are numbers padded with zeros to 40 digits, for example 39 zeros and a 7, and so cannot clash
  // with the letter ids.
  QCOMPARE(a->peerTable().size(), ChatNode::maxUnverifiedPeers);
  const QString late = QString(40, u'a');
  a->addContact(late, QStringLiteral("Muộn"));
  // The limit holds back peers that are not verified; a person the user adds by hand gets an entry
  // beyond it.
  QVERIFY(a->peer(late));
  QVERIFY(a->isSavedContact(late));
  QCOMPARE(a->peer(late)->contact().name, QStringLiteral("Muộn"));
  QVERIFY(a->peer(late)->isSavedContact());
}

// Runs the tests with a core application and no GUI. The moc output is included below because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestNodeForward)
#include "test_node_forward.moc"

}  // namespace test_node_forward
