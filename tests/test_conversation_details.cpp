// The conversation details: the rows for each role in a group (owner with and without a
// picture, deputy, member, a user who left); own notes and a direct conversation without
// a peer entry; "Thông báo" as the inverse of mute; the copy of the full id; blocking
// that asks (and a cancelled confirmation), unblocking at once; a group action closing
// the side panel before its dialog; a vanished group; group pictures (one that cannot be
// decoded, one that is used); screenshots of the panel and the dialog.
#include <QAbstractItemModelTester>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "app_test_support.h"
#include "chat_scene.h"
#include "chat_seed.h"
#include "chat_view.h"
#include "conversation_details.h"
#include "dialog_scene.h"
#include "look.h"
#include "node/chat_node_groups.h"
#include "node_harness.h"
#include "wire/identity.h"

namespace test_conversation_details {

using chat_test::ChatScene;
using chat_test::kGroupId;
using chat_test::kLeftGroupId;
using chat_test::makeGroup;
using chat_test::onboarded;
using chat_test::peerIdOf;
using chat_test::seed;
using nodetest::NodeHarness;
using nodetest::TestNode;

namespace {

// Checks the details model twice over: alone against a started node, and inside a rendered chat
// screen where rows, panel and dialogs can be clicked. Each test builds its own harness, seeds it
// and gives the user a role by putting a whole group into the store. Models already attached are
// told through the node's changes() signal. Results that arrive later are awaited with QTRY or by
// running the task to its end, and several checks that nothing happened come after settle(), so a
// late effect has time to show.
const QString kGroup = QStringLiteral("g_") + kGroupId;

// Keeps the order of the rows, so comparing the result checks their sequence as well as which ones
// are there.
QStringList keysOf(const QList<conversation_details::GroupRow>& rows) {
  QStringList out;
  for (const auto& r : rows) out.append(r.key);
  return out;
}

// The seeded group with the user as its owner.
void makeOwner(TestNode& a, std::optional<QString> pic = std::nullopt) {
  // The third argument says whether the user is still in the group, the fifth names the owner and
  // the sixth the deputies. Here the user owns it and peer 2 is deputy; without pic the group has
  // no picture.
  a->store().putGroup(makeGroup(a.node(), kGroupId, true, 2, a.id(), {peerIdOf(2)}, pic));
  Q_EMIT a->changes();
}

// Stands in for the native dialogs: openFiles answers at once with what the test put in chosen and
// keeps what it was asked for, so the filter and the single-file choice can be checked afterwards.
class FakeFiles : public host::FileDialogs {
 public:
  QCoro::Task<QStringList> openFiles(QString, QList<TypeGroup> groups, bool multiple) override {
    lastGroups = groups;
    lastMultiple = multiple;
    co_return chosen;
  }
  // Saving and choosing a folder answer as if cancelled; the picture tests only open files.
  QCoro::Task<std::optional<QString>> saveFile(QString, QString, QList<TypeGroup>) override { co_return std::nullopt; }
  QCoro::Task<std::optional<QString>> chooseFolder(QString) override { co_return std::nullopt; }
  // Empty until a test fills it, which is how a cancelled dialog looks to the caller.
  QStringList chosen;
  QList<TypeGroup> lastGroups;
  // Starts as true so that finding it false later proves openFiles was called, and called for a
  // single file.
  bool lastMultiple = true;
};

}  // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// slot it is named after. No state is kept between tests.
class TestConversationDetails : public QObject {
  Q_OBJECT

 private slots:
  void groupRowsByRole_data() {
    QTest::addColumn<QString>("role");
    QTest::addColumn<QStringList>("keys");
    // Empty for the roles without a picture row, where it is never compared.
    QTest::addColumn<QString>("pictureLabel");
    QTest::addColumn<bool>("policy");
    QTest::addColumn<QString>("subtitle");
    QTest::newRow("owner") << "owner" << QStringList{"members", "rename", "picture", "leave"} << "Chọn ảnh nhóm" << true
                           << "4 thành viên · Bạn là trưởng nhóm";
    QTest::newRow("owner with a picture")
        << "owner-pic" << QStringList{"members", "rename", "picture", "picture-remove", "leave"} << "Đổi ảnh nhóm"
        << true << "4 thành viên · Bạn là trưởng nhóm";
    // A deputy gets the same rows as an owner without a picture; the difference is the invite
    // policy, which is for the owner alone.
    QTest::newRow("deputy") << "deputy" << QStringList{"members", "rename", "picture", "leave"} << "Chọn ảnh nhóm"
                            << false << "4 thành viên · Bạn là phó nhóm";
    QTest::newRow("member") << "member" << QStringList{"members", "leave"} << QString() << false << "4 thành viên";
    // Once the user has left, only the member list remains, and the count is 3 instead of 4.
    QTest::newRow("left") << "left" << QStringList{"members"} << QString() << false << "3 thành viên";
  }
  void groupRowsByRole() {
    QFETCH(QString, role);
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seed(a.node());
    const QString me = a.id();
    std::optional<QString> pic;
    // Only the presence of a value matters for the rows: it adds "picture-remove" and turns the
    // label from choosing into changing.
    if (role == "owner-pic") pic = QString(16, QLatin1Char('a'));
    // Both owner rows reach the last branch; pic alone tells them apart, being empty for "owner".
    Group g = role == "left"     ? makeGroup(a.node(), kGroupId, false)
              : role == "member" ? makeGroup(a.node(), kGroupId, true)
              : role == "deputy" ? makeGroup(a.node(), kGroupId, true, 1, peerIdOf(1), {me})
                                 : makeGroup(a.node(), kGroupId, true, 1, me, {peerIdOf(2)}, pic);
    // Stored before the model is attached, so its first read already sees this role and no
    // changes() is needed.
    a->store().putGroup(g);
    ConversationDetailsModel details;
    details.setNode(&a.node());
    details.setConversationId(kGroup);
    QCOMPARE(details.kind(), QStringLiteral("group"));
    QCOMPARE(details.name(), QStringLiteral("Phòng Kế toán"));
    QTEST(keysOf(details.groupRows()), "keys");
    QTEST(details.showInvitePolicy(), "policy");
    QTEST(details.subtitle(), "subtitle");
    QFETCH(QString, pictureLabel);
    // A role without the row passes through the loop unchecked; the comparison of the keys above
    // has already settled whether the row exists.
    for (const auto& r : details.groupRows())
      if (r.key == "picture") QCOMPARE(r.label, pictureLabel);
    // Holds for every role in the table, including the user who left.
    QVERIFY(details.showNotifications());
  }

  // The group's rows are an item model changed in place: a node change that keeps them
  // touches nothing, a new role inserts the rows it brings beside the kept ones.
  void groupRowsChangeInPlace() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seed(a.node());
    ConversationDetailsModel details;
    // Attached while the model has no conversation yet, so the first filling is checked too. A
    // broken model rule is reported as a failure of this test.
    QAbstractItemModelTester tester(details.groupRowModel(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    details.setNode(&a.node());
    details.setConversationId(kGroup);
    // Reads through the item model and not through groupRows(), since the model is what must
    // change in place.
    auto keys = [&] {
      QStringList out;
      for (const QVariantMap& r : details.groupRowModel()->rows()) out << r.value("key").toString();
      return out;
    };
    QCOMPARE(keys(), (QStringList{"members", "leave"}));
    // The spies start after the first filling, so they count only what the two later changes
    // cause.
    QSignalSpy resets(details.groupRowModel(), &QAbstractItemModel::modelReset);
    QSignalSpy inserts(details.groupRowModel(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removes(details.groupRowModel(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy changes(details.groupRowModel(), &QAbstractItemModel::dataChanged);
    Q_EMIT a->changes();
    NodeHarness::settle();
    // Resets are left out of this sum; the check at the end finds none over both changes.
    QCOMPARE(inserts.count() + removes.count() + changes.count(), 0);
    a->store().putGroup(makeGroup(a.node(), kGroupId, true, 2, peerIdOf(1), {a.id()}));
    Q_EMIT a->changes();
    QTRY_COMPARE(keys(), (QStringList{"members", "rename", "picture", "leave"}));
    // One signal for each new row: "rename" and "picture" go in between "members" and "leave",
    // which stay where they are. A single signal for both rows would count as 1 and fail.
    QCOMPARE(inserts.count(), 2);
    QCOMPARE(removes.count(), 0);
    QCOMPARE(resets.count(), 0);
  }

  void invitePolicySwitch() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seed(a.node());
    makeOwner(a);
    ConversationDetailsModel details;
    details.setNode(&a.node());
    details.setConversationId(kGroup);
    QVERIFY(!details.adminsOnly());
    QCOMPARE(details.policyText(), QStringLiteral("Hiện mọi thành viên đều thêm được người mới."));
    // The new value need not be there when the setter returns, hence the waiting check after it.
    details.setAdminsOnly(true);
    QTRY_VERIFY(details.adminsOnly());
    QCOMPARE(details.policyText(), QStringLiteral("Hiện chỉ trưởng nhóm và phó nhóm thêm được người mới."));
    details.setAdminsOnly(false);
    QTRY_VERIFY(!details.adminsOnly());
  }

  void ownNotesAndDirect() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seed(a.node());
    ConversationDetailsModel notes;
    notes.setNode(&a.node());
    // The user's own id as the conversation id is what makes it the notes.
    notes.setConversationId(a.id());
    QCOMPARE(notes.kind(), QStringLiteral("self"));
    QCOMPARE(notes.name(), QStringLiteral("Cloud của tôi"));
    QVERIFY(!notes.showNotifications());
    QVERIFY(notes.groupRows().isEmpty());
    // No peer entry: the fingerprint is the name.
    ConversationDetailsModel unknown;
    unknown.setNode(&a.node());
    unknown.setConversationId(peerIdOf(9));
    QCOMPARE(unknown.kind(), QStringLiteral("direct"));
    QCOMPARE(unknown.name(), identity::fingerprint(peerIdOf(9)));
    QCOMPARE(unknown.subtitle(), QStringLiteral("Cuộc trò chuyện riêng"));
    // "Thông báo" off mutes; unmuting elsewhere turns it on again.
    ConversationDetailsModel direct;
    direct.setNode(&a.node());
    direct.setConversationId(peerIdOf(1));
    QVERIFY(direct.notificationsOn());
    // Run to its end, so the mute can be checked at once. setPinned below returns without a task
    // to wait for and needs QTRY.
    NodeHarness::run(direct._setNotifications(false));
    QVERIFY(a->isMuted(peerIdOf(1)));
    QVERIFY(!direct.notificationsOn());
    // Goes to the node directly, past the model, which must still show the new state.
    NodeHarness::run(a->setMuted(peerIdOf(1), false));
    QVERIFY(direct.notificationsOn());
    direct.setPinned(true);
    QTRY_VERIFY(a->isPinned(peerIdOf(1)));
    QVERIFY(direct.pinned());
  }

  void copyAndBlock() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seed(a.node());
    dialog_scene::Scene scene;
    ConversationDetailsModel details;
    details.setNode(&a.node());
    details.setConversationId(peerIdOf(1));
    // Ties the model to the scene's page, where the copy notice and the confirmation are then
    // looked for.
    details.setView(scene.page());
    // The panel shows the short fingerprint, while copying must give the full id.
    QCOMPARE(details.fingerprint(), identity::fingerprint(peerIdOf(1)));
    details.copyId();
    QCOMPARE(scene.clipboard.value, peerIdOf(1));
    QCOMPARE(scene.notice(), QStringLiteral("Đã sao chép mã định danh đầy đủ"));
    // Blocking asks; cancelling leaves the peer unblocked.
    QCOMPARE(details.blockLabel(), QStringLiteral("Chặn người này"));
    details.blockRow();
    QTRY_COMPARE(scene.topName(), QStringLiteral("confirmDialog"));
    QCOMPARE(scene.inTop("dialogTitle")->property("text").toString(), QStringLiteral("Chặn Nguyễn Thị Hương?"));
    scene.click(scene.inTop("dialogCancel"));
    QTRY_VERIFY(scene.top() == nullptr);
    // The dialog is gone, but a block started by mistake could still be under way; settling first
    // keeps the next check from passing too early.
    NodeHarness::settle();
    QVERIFY(!a->isBlocked(peerIdOf(1)));
    details.blockRow();
    QTRY_COMPARE(scene.topName(), QStringLiteral("confirmDialog"));
    scene.click(scene.inTop("dialogAction"));
    QTRY_VERIFY(a->isBlocked(peerIdOf(1)));
    QTRY_COMPARE(details.blockLabel(), QStringLiteral("Bỏ chặn người này"));
    // Unblocking does not ask.
    details.blockRow();
    QTRY_VERIFY(!a->isBlocked(peerIdOf(1)));
    QVERIFY(scene.top() == nullptr);
  }

  void aGroupActionClosesThePanelFirst() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seed(a.node());
    makeOwner(a);
    // Created before the scene so that warnings raised while the QML loads are caught as well.
    app_test::QmlWarningWatch watch;
    ChatScene scene(a.node(), h.clock(), kGroup, 1100);
    ChatViewState* s = scene.state();
    // The width must have reached the state before opening, because it decides between the side
    // panel and a dialog.
    QTRY_VERIFY(s != nullptr && s->present() && s->width() == 1100);
    s->details()->open();
    QTRY_VERIFY(scene.shows("detailsPanel"));
    // Stays true as long as the panel shows together with the prompt, and turns false for good at
    // the first sampled frame that has the prompt without the panel.
    bool panelWhenDialog = true;
    // afterAnimating is emitted on the GUI thread before the scene is synchronised, so items may
    // be looked up here once per frame.
    QObject::connect(scene.window.get(), &QQuickWindow::afterAnimating, s, [&] {
      if (scene.find("promptDialog") != nullptr && panelWhenDialog) panelWhenDialog = scene.shows("detailsPanel");
    });
    QTRY_VERIFY(scene.find("groupAction_rename") != nullptr && scene.find("groupAction_rename")->isVisible());
    scene.click(scene.find("groupAction_rename"));
    QTRY_VERIFY(scene.shows("promptDialog"));
    QVERIFY(!s->details()->requested());
    QVERIFY(!panelWhenDialog);
    // The prompt opens with the current name already filled in.
    QCOMPARE(scene.find("promptField")->property("text").toString(), QStringLiteral("Phòng Kế toán"));
    QQuickItem* field = scene.find("promptField");
    field->setProperty("text", QStringLiteral("Phòng Kế toán 2"));
    // Looked up inside its own dialog, because prompt, confirmation and picture dialogs all name
    // their button "dialogAction".
    scene.click(app_test::findItem(scene.find("promptDialog"), "dialogAction"));
    QTRY_COMPARE(a->groups().group(kGroupId)->name(), QStringLiteral("Phòng Kế toán 2"));
    // "Rời nhóm" asks with the group's name.
    s->details()->groupAction(QStringLiteral("leave"));
    QTRY_VERIFY(scene.shows("confirmDialog"));
    QCOMPARE(scene.find("dialogMessage")->property("text").toString(),
             QStringLiteral("Bạn sẽ không nhận được tin nhắn mới của \"Phòng Kế toán 2\"."));
    scene.click(app_test::findItem(scene.find("confirmDialog"), "dialogCancel"));
    QTRY_VERIFY(!scene.shows("confirmDialog"));
    // Cancelling must leave the user an active member.
    QVERIFY(a->groups().isActiveGroup(*a->groups().group(kGroupId)));
    // A group gone by the time of the tap: nothing opens.
    a->store().removeGroup(kGroupId);
    // The store was changed without emitting changes(), so the action has to find out by itself
    // that the group is gone.
    s->details()->groupAction(QStringLiteral("members"));
    NodeHarness::settle();
    QVERIFY(!scene.shows("membersDialog"));
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }

  void groupPictures() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seed(a.node());
    makeOwner(a);
    QTemporaryDir dir;
    const QString broken = dir.filePath("broken.png");
    {
      QFile f(broken);
      QVERIFY(f.open(QIODevice::WriteOnly));
      // The name ends in .png but the content is text, so the file can be read and fails only when
      // decoded; "missing.png" below covers the failed read.
      f.write("not a picture at all");
    }
    const QString good = dir.filePath("good.png");
    QImage picture(300, 200, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    QVERIFY(picture.save(good));
    ChatScene scene(a.node(), h.clock(), kGroup, 1100);
    FakeFiles files;
    // From here on the screen's file picks are answered by the fake.
    scene.host.nativeServices.fileDialogs = &files;
    ChatViewState* s = scene.state();
    QTRY_VERIFY(s != nullptr && s->present());
    // Cancelled: nothing.
    NodeHarness::run(s->details()->_pickGroupPicture(*a->groups().group(kGroupId)));
    QVERIFY(!files.lastMultiple);
    QCOMPARE(files.lastGroups.size(), 1);
    QCOMPARE(files.lastGroups.first().label, QStringLiteral("Ảnh"));
    QCOMPARE(files.lastGroups.first().extensions, QStringList({"png", "jpg", "jpeg", "webp", "bmp", "gif"}));
    QVERIFY(!scene.notices.shown());
    // Cannot be decoded, or cannot be read: the notice, and nothing changes.
    for (const QString& path : {broken, dir.filePath("missing.png")}) {
      scene.notices.hide();
      files.chosen = {path};
      NodeHarness::run(s->details()->_pickGroupPicture(*a->groups().group(kGroupId)));
      QCOMPARE(scene.notices.text(), QStringLiteral("Không đọc được ảnh này. Hãy chọn một ảnh khác."));
      QVERIFY(!a->groups().group(kGroupId)->pic().has_value());
    }
    QVERIFY(NodeHarness::logCount(QStringLiteral("Không đọc được ảnh nhóm: ")) > 0);
    // A picture: confirmed, stored, and the rows offer to change and remove it.
    files.chosen = {good};
    // Started as an action and not with run(), since it now stops at a confirmation that the test
    // itself has to click.
    s->details()->groupAction(QStringLiteral("picture"));
    QTRY_VERIFY(scene.shows("pictureConfirmDialog"));
    scene.click(app_test::findItem(scene.find("pictureConfirmDialog"), "dialogAction"));
    QTRY_VERIFY(a->groups().group(kGroupId)->pic().has_value());
    QVERIFY(a->groups().groupPictureFor(kGroupId).has_value());
    // A fresh model, to check the rows as built from the stored group.
    ConversationDetailsModel details;
    details.setNode(&a.node());
    details.setConversationId(kGroup);
    QVERIFY(keysOf(details.groupRows()).contains("picture-remove"));
    // Removing asks first.
    s->details()->groupAction(QStringLiteral("picture-remove"));
    QTRY_VERIFY(scene.shows("confirmDialog"));
    QCOMPARE(app_test::findItem(scene.find("confirmDialog"), "dialogMessage")->property("text").toString(),
             QStringLiteral("Nhóm \"Phòng Kế toán\" sẽ trở lại biểu tượng mặc định với mọi thành viên."));
    scene.click(app_test::findItem(scene.find("confirmDialog"), "dialogAction"));
    QTRY_VERIFY(!a->groups().group(kGroupId)->pic().has_value());
    // The node's refusal is said unchanged (the user is no longer owner nor deputy).
    a->store().putGroup(makeGroup(a.node(), kGroupId, true, 5));
    // Called directly because a plain member has no picture row to tap. The bytes are no image,
    // yet the notice is about the role and not about an unreadable picture.
    NodeHarness::run(s->details()->_setGroupPicture(*a->groups().group(kGroupId), QByteArray("png")));
    QCOMPARE(scene.notices.text(), QStringLiteral("Chỉ trưởng nhóm và phó nhóm mới đổi được ảnh nhóm."));
  }

  void looks_data() { chat_test::lookRows({1100, 700}, {"direct", "group", "self"}); }
  void looks() {
    QFETCH(QString, kind);
    QFETCH(bool, dark);
    QFETCH(int, width);
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seed(a.node());
    makeOwner(a);
    app_test::QmlWarningWatch watch;
    // The group is owned by the user, so its screenshot shows the fullest set of rows for a group
    // without a picture.
    const QString id = kind == "direct" ? peerIdOf(1) : kind == "group" ? kGroup : a.id();
    ChatScene scene(a.node(), h.clock(), id, width, 760, dark);
    ChatViewState* s = scene.state();
    QTRY_VERIFY(s != nullptr && s->present() && s->width() == width);
    s->details()->open();
    // From 820 wide the details stand beside the chat, below that they open as a dialog: 1100
    // gives the panel, 700 the dialog.
    QTRY_VERIFY(scene.shows(width >= 820 ? "detailsPanel" : "detailsDialog"));
    // Gives names such as details_group_dark_700, so no combination overwrites another.
    look::save(scene.window.get(), QStringLiteral("details_%1_%2_%3").arg(kind, dark ? "dark" : "light").arg(width));
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }
};

// The application object must exist before any window is made, and qExec's result, non-zero when a
// test fails, becomes the exit code.
TESSARO_TEST_MAIN(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  TestConversationDetails test;
  return QTest::qExec(&test, argc, argv);
}
#include "test_conversation_details.moc"

}  // namespace test_conversation_details
