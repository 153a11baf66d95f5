// Forwarding: the result texts (one target, three, five with four failures, all failed
// with and without a refusal); the targets (own notes first, blocked peers and groups
// left out); the folded filter and the selection in ticking order, kept while the filter
// hides rows; forwarding on a node, one target at a time; the picker opened from the
// conversation screen; screenshots.
#include <QAbstractItemModelTester>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

#include "app_test_support.h"
#include "chat_parts.h"
#include "chat_scene.h"
#include "chat_seed.h"
#include "chat_view.h"
#include "forward_picker.h"
#include "look.h"
#include "node/chat_node_extras.h"
#include "node/chat_node_groups.h"
#include "node_harness.h"
#include "stored_item.h"

namespace test_forward_picker {

using chat_test::ChatScene;
using chat_test::kGroupId;
using chat_test::kLeftGroupId;
using chat_test::onboarded;
using chat_test::peerIdOf;
using chat_test::seed;
using chat_test::uuidOf;
using nodetest::NodeHarness;
using nodetest::TestNode;

namespace {

// A group's conversation id is the group id with "g_" in front; a peer's conversation goes by the
// bare peer id.
const QString kGroup = QStringLiteral("g_") + kGroupId;

// Keeps the order and any duplicates, which the count and order checks below rely on.
QStringList idsOf(const QList<ForwardTarget>& targets) {
  QStringList out;
  for (const ForwardTarget& t : targets) out.append(t.id);
  return out;
}

}  // namespace

// Tests that need a node each start a new harness and seed it themselves, so no messages, contacts
// or blocks carry over from one slot to the next.
class TestForwardPicker : public QObject {
  Q_OBJECT

 private slots:
  void resultTexts_data() {
    QTest::addColumn<int>("succeeded");
    QTest::addColumn<QStringList>("failed");
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<QString>("only");
    QTest::addColumn<QString>("text");
    // A null QString in the refusal or only column means "not given"; resultTexts turns it into
    // nullopt.
    QTest::newRow("one target") << 1 << QStringList() << QString() << "Hương"
                                << "Đã chuyển tiếp tới Hương";
    QTest::newRow("three targets") << 3 << QStringList() << QString() << QString()
                                   << "Đã chuyển tiếp tới 3 cuộc trò chuyện";
    // At most three names are written out and the rest counted: 4 failed, so A, B, C and 4 - 3 = 1
    // more. The refusal is left out because one target did succeed.
    QTest::newRow("five, four failed")
        << 1 << QStringList{"A", "B", "C", "D"} << "Chưa chọn nơi nhận." << QString()
        << "Đã chuyển tiếp tới 1 cuộc trò chuyện. Chưa gửi được tới A, B, C và 1 nơi khác; hãy thử lại.";
    // Up to three failures are all named, with no count after them.
    QTest::newRow("two of three failed")
        << 1 << QStringList{"A", "B"} << QString() << QString()
        << "Đã chuyển tiếp tới 1 cuộc trò chuyện. Chưa gửi được tới A, B; hãy thử lại.";
    // When nothing succeeded and a reason is known, the reason is the whole text and no names are
    // given.
    QTest::newRow("all failed, refused") << 0 << QStringList{"A", "B"} << "Tin nhắn đã thu hồi, không chuyển tiếp được."
                                         << QString() << "Tin nhắn đã thu hồi, không chuyển tiếp được.";
    // With no reason known the names come back, cut in the same way: 5 - 3 = 2 others.
    QTest::newRow("all failed, nothing said")
        << 0 << QStringList{"A", "B", "C", "D", "E"} << QString() << QString()
        << "Chưa chuyển tiếp được tới A, B, C và 2 nơi khác. Tin gốc có thể đã bị xóa hoặc thu hồi; hãy thử lại.";
    QTest::newRow("the only target failed") << 0 << QStringList{"A"} << QString() << "A"
                                            << "Chưa chuyển tiếp được tới A. Tin gốc có thể đã bị xóa hoặc thu hồi; "
                                               "hãy thử lại.";
  }
  void resultTexts() {
    QFETCH(int, succeeded);
    QFETCH(QStringList, failed);
    QFETCH(QString, refusal);
    QFETCH(QString, only);
    QFETCH(QString, text);
    // The test is isNull and not isEmpty, so a row could still pass an empty but present string.
    QCOMPARE(
        forward_picker::resultText(succeeded, failed, refusal.isNull() ? std::nullopt : std::optional<QString>(refusal),
                                   only.isNull() ? std::nullopt : std::optional<QString>(only)),
        text);
  }

  void targetsLeaveOutBlockedPeersAndLeftGroups() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seed(a.node());
    const QList<ForwardTarget> targets = forward_picker::forwardTargets(a.node());
    QVERIFY(!targets.isEmpty());
    // Own notes come first with a fixed title and subtitle. Of the two flags at the end, the first
    // marks a group and the second own notes.
    QCOMPARE(targets.first(), (ForwardTarget{a.id(), QStringLiteral("Cloud của tôi"),
                                             QStringLiteral("Lưu lại cho riêng bạn"), false, true}));
    const QStringList ids = idsOf(targets);
    // The node's own id must not turn up a second time among the ordinary conversations.
    QCOMPARE(ids.count(a.id()), 1);
    QVERIFY(!ids.contains(peerIdOf(4)));                          // blocked
    QVERIFY(!ids.contains(QStringLiteral("g_") + kLeftGroupId));  // left
    QVERIFY(ids.contains(peerIdOf(1)) && ids.contains(kGroup) && ids.contains(peerIdOf(3)));
    for (const ForwardTarget& t : targets) {
      if (t.id == kGroup) {
        QVERIFY(t.isGroup);
        QCOMPARE(t.title, QStringLiteral("Phòng Kế toán"));
        QCOMPARE(t.subtitle, QStringLiteral("4 thành viên"));
      } else if (t.id == peerIdOf(1)) {
        QCOMPARE(t.title, QStringLiteral("Nguyễn Thị Hương"));
        // Nobody else is running in this harness, so the peer is offline and the subtitle says the
        // message will wait.
        QCOMPARE(t.subtitle, QStringLiteral("Sẽ gửi khi kết nối lại"));
      }
    }
    // The rest keeps the conversation list's order.
    QStringList listed;
    // The conversation list is cut down to the ids that were offered, without own notes, which
    // have their fixed place in front. What remains must equal the targets after the first, so
    // this checks order and duplicates; the blocked and left ones are checked above.
    for (const Conversation& c : a->conversations())
      if (ids.contains(c.id) && c.id != a.id()) listed.append(c.id);
    QCOMPARE(ids.mid(1), listed);
  }

  void filterFoldsAndTheSelectionKeepsItsOrder() {
    // Built by hand, so the model is tested without a node.
    const QList<ForwardTarget> targets{
        {QStringLiteral("self"), QStringLiteral("Cloud của tôi"), QString(), false, true},
        {QStringLiteral("a"), QStringLiteral("Nguyễn Thị Hương"), QString(), false, false},
        {QStringLiteral("b"), QStringLiteral("Trần Văn Đức"), QString(), false, false},
        {QStringLiteral("g_x"), QStringLiteral("Phòng Kế toán"), QString(), true, false}};
    ForwardPickerModel picker(MessageSnippet{}, targets);
    QCOMPARE(picker.rows().size(), 4);
    QCOMPARE(picker.selectionText(), QStringLiteral("Chọn nơi nhận"));
    QVERIFY(!picker.canForward());
    // Tick A, B, untick A, tick A: B first, then A.
    picker.toggle(QStringLiteral("a"));
    picker.toggle(QStringLiteral("b"));
    picker.toggle(QStringLiteral("a"));
    picker.toggle(QStringLiteral("a"));
    // Unticking forgets the place and ticking again adds at the end. The order matters because
    // forwarding goes through the targets in it.
    QCOMPARE(picker.result(), QStringList({QStringLiteral("b"), QStringLiteral("a")}));
    QCOMPARE(picker.selectionText(), QStringLiteral("Đã chọn 2"));
    // Accents and case are ignored.
    picker.setFilter(QStringLiteral("  phong ke "));
    // Outer spaces are dropped as well: the folded title "phong ke toan" contains "phong ke", but
    // not with two spaces before it.
    QCOMPARE(picker.rows().size(), 1);
    QCOMPARE(picker.rows().first().value("target").toString(), QStringLiteral("g_x"));
    // "đ" is a letter of its own in Unicode and does not split into d and a mark, so stripping
    // accents alone would not make "duc" match "Đức".
    picker.setFilter(QStringLiteral("duc"));
    QCOMPARE(picker.rows().first().value("target").toString(), QStringLiteral("b"));
    QVERIFY(picker.rows().first().value("selected").toBool());
    // Part of own notes' title keeps it; a filter matching nothing keeps the ticks.
    picker.setFilter(QStringLiteral("cloud"));
    QCOMPARE(picker.rows().first().value("target").toString(), QStringLiteral("self"));
    picker.setFilter(QStringLiteral("Xyz \""));
    QVERIFY(picker.rows().isEmpty());
    // The message shows the filter as it was typed, with its capital and its quotation mark, not
    // the folded form used for matching.
    QCOMPARE(picker.emptyText(), QStringLiteral("Không tìm thấy \"Xyz \"\"."));
    // Ticks on hidden rows still count, so forwarding stays possible with no row in sight.
    QVERIFY(picker.canForward());
    QCOMPARE(picker.result(), QStringList({QStringLiteral("b"), QStringLiteral("a")}));
    // No targets at all.
    ForwardPickerModel none(MessageSnippet{}, {});
    // An empty list without any targets has its own text, different from a filter that finds
    // nothing.
    QCOMPARE(none.emptyText(), QStringLiteral("Chưa có cuộc trò chuyện nào để chuyển tiếp tới."));
  }

  void forwardingOnANode() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seed(a.node());
    // Peers 6 and 7 become contacts so that the result text has names for them; blocking them
    // afterwards makes forwarding to them fail.
    for (int n : {6, 7}) a->addContact(peerIdOf(n), QStringLiteral("Người %1").arg(n));
    a->settings().blocked.append({peerIdOf(6), peerIdOf(7)});
    const QString source = peerIdOf(1);
    const QString item = uuidOf(1);
    // One target.
    QCOMPARE(NodeHarness::run(forward_picker::forwardAndDescribe(&a.node(), source, item, {a.id()})),
             QStringLiteral("Đã chuyển tiếp tới Cloud của tôi"));
    const QList<ChatItem> notes = a->messages(a.id());
    // The copy in own notes carries the forwarded mark and the text of the source message.
    QVERIFY(notes.last().forwarded());
    QCOMPARE(notes.last().text(), QStringLiteral("Chị gửi lại bản hợp đồng giúp em với 🙏"));
    // Five, four of which fail: each is tried, in the given order.
    const QStringList five{peerIdOf(4), QStringLiteral("g_") + kLeftGroupId, peerIdOf(2), peerIdOf(6), peerIdOf(7)};
    QCOMPARE(NodeHarness::run(forward_picker::forwardAndDescribe(&a.node(), source, item, five)),
             QStringLiteral("Đã chuyển tiếp tới 1 cuộc trò chuyện. Chưa gửi được tới Phạm Quốc Bảo, Phòng Kế toán, "
                            "Người 6 và 1 nơi khác; hãy thử lại."));
    QVERIFY(a->messages(peerIdOf(2)).last().forwarded());
    // All failed: the first refusal of the run.
    QCOMPARE(NodeHarness::run(forward_picker::forwardAndDescribe(&a.node(), source, item, {peerIdOf(4), peerIdOf(6)})),
             QStringLiteral("Một người nhận đã chọn không hợp lệ hoặc đã bị chặn."));
    // Here the target is fine but the message id is unknown, which gives a different refusal.
    QCOMPARE(NodeHarness::run(forward_picker::forwardAndDescribe(&a.node(), source, uuidOf(999), {peerIdOf(2)})),
             QStringLiteral("Không tìm thấy tin nhắn để chuyển tiếp."));
    // A group that is gone is named "nhóm".
    QCOMPARE(forward_picker::nameOf(a.node(), QStringLiteral("g_") + uuidOf(555)), QStringLiteral("nhóm"));
  }

  void pickerFromTheScreen() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seed(a.node());
    // Made before the scene, so warnings from loading the QML are caught too.
    app_test::QmlWarningWatch watch;
    ChatScene scene(a.node(), h.clock(), peerIdOf(1), 1100);
    ChatViewState* s = scene.state();
    QTRY_VERIFY(s != nullptr && s->present());
    s->messages()->forward(uuidOf(2));
    QTRY_VERIFY(scene.shows("forwardPicker"));
    auto* vm = scene.find("forwardPicker")->property("vm").value<ForwardPickerModel*>();
    QVERIFY(vm != nullptr);
    QCOMPARE(vm->snippet().value("text").toString(), QStringLiteral("Ừ, chị gửi ngay đây."));
    // The filter takes the focus on opening, so the user can type at once.
    QTRY_VERIFY(scene.find("forwardFilter")->hasActiveFocus());
    QVERIFY(!scene.find("forwardSend")->isEnabled());
    // A tap on a row ticks it.
    QTRY_VERIFY(scene.find("forwardRow") != nullptr);
    // The first row found is own notes, as the result on the next line shows.
    scene.click(scene.find("forwardRow"));
    QCOMPARE(vm->result(), QStringList{a.id()});
    // The second tick goes through the model instead of a click; the button and the count must
    // follow it all the same.
    vm->toggle(kGroup);
    QTRY_VERIFY(scene.find("forwardSend")->isEnabled());
    QCOMPARE(scene.find("forwardCount")->property("text").toString(), QStringLiteral("Đã chọn 2"));
    scene.click(scene.find("forwardSend"));
    QTRY_COMPARE(scene.notices.text(), QStringLiteral("Đã chuyển tiếp tới 2 cuộc trò chuyện"));
    QVERIFY(!scene.shows("forwardPicker"));
    QVERIFY(a->messages(kGroup).last().forwarded());
    // Closed without a choice: nothing is forwarded and nothing said.
    scene.notices.hide();
    const qsizetype before = a->messages(a.id()).size();
    s->messages()->forward(uuidOf(2));
    QTRY_VERIFY(scene.shows("forwardPicker"));
    // The picker was closed and opened again, so the model is fetched anew; the earlier pointer
    // belongs to the first opening.
    vm = scene.find("forwardPicker")->property("vm").value<ForwardPickerModel*>();
    // Something is ticked before cancelling; otherwise an unchanged message count would prove
    // nothing.
    vm->toggle(a.id());
    scene.click(scene.find("forwardCancel"));
    QTRY_VERIFY(!scene.shows("forwardPicker"));
    // Gives a forward started by mistake the time to show up before its absence is checked.
    NodeHarness::settle();
    QCOMPARE(a->messages(a.id()).size(), before);
    QVERIFY(!scene.notices.shown());
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }

  // The rows are an item model changed in place: ticking a row far down, or a filter that
  // keeps it, leaves the list where the user scrolled it.
  void tickKeepsTheListWhereItWas() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seed(a.node());
    // Adds 30 contacts, n from 10 to 39, each with one message. The time is n seconds before now,
    // so each is a second older than the one before and no two tie in the list.
    for (int n = 10; n < 40; ++n) {
      a.node().addContact(peerIdOf(n), QStringLiteral("Đồng nghiệp %1").arg(n));
      putItem(a.node(), ChatItem(uuidOf(100 + n), false, peerIdOf(n), models::timeFromMs(a->clock().nowMs() - n * 1000),
                                 {.text = QStringLiteral("Chào"), .status = MessageStatus::delivered}));
    }
    app_test::QmlWarningWatch watch;
    ChatScene scene(a.node(), h.clock(), peerIdOf(1), 1100);
    ChatViewState* s = scene.state();
    QTRY_VERIFY(s != nullptr && s->present());
    s->messages()->forward(uuidOf(2));
    QTRY_VERIFY(scene.shows("forwardPicker"));
    auto* vm = scene.find("forwardPicker")->property("vm").value<ForwardPickerModel*>();
    // Watches the model from here to the end of the test and fails it when a change is announced
    // wrongly, for example a row inserted without its signals.
    QAbstractItemModelTester tester(vm->rowModel(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    QVERIFY(vm->rowModel()->count() > 30);
    QQuickItem* list = scene.find("forwardList");
    // More than two heights of content make sure that the end lies over one height down: with a
    // height of 400 and 900 of content, the end is at 500.
    QTRY_VERIFY(list->property("contentHeight").toDouble() > list->height() * 2);
    QMetaObject::invokeMethod(list, "positionViewAtEnd");
    QTRY_VERIFY(list->property("contentY").toDouble() > list->height());
    const double scrolled = list->property("contentY").toDouble();
    // A copy taken before any tick; it is the base for the final comparison.
    const QList<QVariantMap> rows = vm->rows();
    const QString last = rows.last().value("target").toString();
    // The last two rows are the ones in view after scrolling to the end. A model reset would throw
    // the list back to the top.
    vm->toggle(last);
    vm->toggle(rows[rows.size() - 2].value("target").toString());
    // Lets the view finish its layout, so that a late jump would be seen too.
    NodeHarness::settle();
    QCOMPARE(list->property("contentY").toDouble(), scrolled);
    QVERIFY(vm->rows().last().value("selected").toBool());
    // A filter the row passes keeps it; clearing it brings the others back around it.
    scene.find("forwardFilter")->setProperty("text", QStringLiteral("đồng nghiệp"));
    // Only the 30 added contacts have these words in their title, so own notes and the seeded
    // conversations drop out.
    QTRY_VERIFY(vm->rowModel()->count() == 30);
    scene.find("forwardFilter")->setProperty("text", QString());
    QTRY_COMPARE(vm->rowModel()->count(), rows.size());
    // After the filter is cleared the rows must equal the copy in content and order, apart from
    // the two ticks. The lambda builds that expectation by setting selected on the last two rows.
    QCOMPARE(vm->rows(), [&] {
      QList<QVariantMap> want = rows;
      want.last()["selected"] = true;
      want[want.size() - 2]["selected"] = true;
      return want;
    }());
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }

  // Two widths, one wide and one narrow; the rows also supply the dark column read below.
  void looks_data() { chat_test::lookRows({1100, 420}); }
  void looks() {
    QFETCH(bool, dark);
    QFETCH(int, width);
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seed(a.node());
    app_test::QmlWarningWatch watch;
    ChatScene scene(a.node(), h.clock(), peerIdOf(1), width, 720, dark);
    QTRY_VERIFY(scene.state() != nullptr && scene.state()->present());
    scene.state()->messages()->forward(uuidOf(1));
    QTRY_VERIFY(scene.shows("forwardPicker"));
    auto* vm = scene.find("forwardPicker")->property("vm").value<ForwardPickerModel*>();
    // Two ticks before the first picture, so that it shows selected rows and an enabled choice.
    vm->toggle(kGroup);
    vm->toggle(peerIdOf(2));
    // Theme and width are part of the name, for example forward_picker_dark_420, so the rows do
    // not overwrite each other's pictures.
    look::save(scene.window.get(), QStringLiteral("forward_picker_%1_%2").arg(dark ? "dark" : "light").arg(width));
    scene.find("forwardFilter")->setProperty("text", QStringLiteral("không có ai"));
    // The second picture is of the empty state, so it has to wait until the filter has removed the
    // last row.
    QTRY_VERIFY(vm->rows().isEmpty());
    look::save(scene.window.get(),
               QStringLiteral("forward_picker_empty_%1_%2").arg(dark ? "dark" : "light").arg(width));
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }
};

// The scenes open real windows, so a QGuiApplication must exist before the test and outlive it.
// qExec returns the number of failures, which becomes the exit code: 0 when all passed.
TESSARO_TEST_MAIN(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  TestForwardPicker test;
  return QTest::qExec(&test, argc, argv);
}
#include "test_forward_picker.moc"

}  // namespace test_forward_picker
