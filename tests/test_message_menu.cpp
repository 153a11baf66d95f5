// The message menu and what hangs on it: the entries each under its condition (no recall
// after 24 h, no reply where the user may not write, links, saving, the report), the
// quick reactions on a seeded conversation (a pick toggles, a hold adds one reaction per
// heart and closes the menu, a hold released before the first heart leaves it open), the
// reaction pills (a tap adds one, a long press on an own pill takes them all back and
// "Hoàn tác" gives them again), the actions after the menu closed (copy, links, delete,
// recall, saving out and to the own notes: a cancelled save says nothing, "Mở thư mục"
// shows the saved copy), the notices' times, the hover buttons, and menus closing for
// the call overlay and the lock; screenshots of the menu, the pills and a burst.
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>
#include <memory>

#include "app_test_support.h"
#include "async.h"
#include "chat_scene.h"
#include "dialog_scene.h"
#include "files.h"
#include "heart_burst.h"
#include "home_scene.h"
#include "lock_gate.h"
#include "look.h"
#include "message_menu.h"
#include "node/chat_node_reactions.h"
#include "node_harness.h"
#include "notices.h"
#include "popup_guard.h"
#include "quick_reactions.h"
#include "records/reactions.h"
#include "stored_item.h"

namespace test_message_menu {

using chat_test::ChatScene;
using chat_test::peerIdOf;
using chat_test::uuidOf;
using nodetest::NodeHarness;
using nodetest::TestNode;

namespace {

const QString kThumb = QStringLiteral("👍");
// The heart is two code points, U+2764 and the variation selector U+FE0F. Reactions are looked up
// by the exact string, so a bare U+2764 would count as another emoji.
const QString kHeart = QStringLiteral("\u2764\uFE0F");
const QString kLaugh = QStringLiteral("😂");

// Handed to addStarted, which takes it as the preparation of the node's settings.
void onboarded(AppSettings& s) { s.onboarded = true; }

// The time is counted back from the node's own clock, so a message keeps its age whatever the
// machine's time is. An agoMs of 3'000'000 gives a message 50 minutes old. Own messages count as
// seen, incoming ones as delivered.
ChatItem textItem(ChatNode& node, int n, bool out, qint64 agoMs, const QString& text,
                  const QString& peer = peerIdOf(1)) {
  return ChatItem(uuidOf(n), out, peer, models::timeFromMs(node.clock().nowMs() - agoMs),
                  {.text = text, .status = out ? MessageStatus::seen : MessageStatus::delivered});
}

// Builds the reactions from flat (peer, emoji, count) entries. Several emojis of one peer are
// merged into one record; the same peer and emoji given twice keeps the later count, not the sum.
Reactions reactionsOf(const QList<std::tuple<QString, QString, int>>& entries) {
  PeerReactionsMap byPeer;
  for (const auto& [peer, emoji, count] : entries) {
    // Starts from what the peer has so far, because the assignment below replaces the peer's whole
    // record and would otherwise drop the earlier emojis.
    EmojiCounts counts = byPeer.contains(peer) ? byPeer.find(peer)->counts() : EmojiCounts();
    counts.insertOrAssign(emoji, count);
    byPeer.insertOrAssign(peer, PeerReactions(1, counts));
  }
  return Reactions(byPeer);
}

// Returns -1 when the message is not in the conversation and 0 when it is there without an own
// reaction of this emoji. A comparison with 0 therefore also proves that the message still exists.
int ownCount(ChatNode& node, const QString& id, const QString& emoji, const QString& peer = peerIdOf(1)) {
  for (const ChatItem& item : *node.items(peer))
    if (item.id() == id) {
      const int* n = item.reactions().of(node.identity().id()).find(emoji);
      return n ? *n : 0;
    }
  return -1;
}

// The middle of the item in scene coordinates, rounded to whole pixels, as the mouse events sent
// to the window need it.
QPoint centerOf(QQuickItem* item) { return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint(); }

// Contact 1 (Hương) with a conversation, contact 4 blocked.
void seed(ChatNode& node) {
  // Messages 1 to 3 go to contact 1 from the oldest to the newest, about 50, 33 and 17 minutes
  // old. undoAfterRecall reaches message 1 by index 0, so it has to stay the first one put.
  node.addContact(peerIdOf(1), QStringLiteral("Nguyễn Thị Hương"));
  node.addContact(peerIdOf(4), QStringLiteral("Phạm Quốc Bảo"));
  node.settings().blocked = {peerIdOf(4)};
  ChatItem liked = textItem(node, 1, false, 3'000'000, QStringLiteral("Chiều nay họp ở phòng 302 nhé"));
  // Built again with the same id, peer and time, because textItem sets no reactions: three own
  // hearts and one laugh from contact 1. These give the two pills that pills() and
  // undoAfterRecall() work on.
  liked = ChatItem(liked.id(), liked.out(), liked.peer(), liked.ts(),
                   {.text = liked.text(),
                    .status = MessageStatus::delivered,
                    .reactions = reactionsOf({{node.identity().id(), kHeart, 3}, {peerIdOf(1), kLaugh, 1}})});
  putItem(node, liked);
  putItem(node,
          textItem(node, 2, true, 2'000'000, QStringLiteral("Dạ, xem www.lich-hop.vn và https://example.com/a nhé")));
  putItem(node, textItem(node, 3, false, 1'000'000, QStringLiteral("Cảm ơn em 😊")));
  putItem(node, textItem(node, 4, false, 1'000'000, QStringLiteral("Alo?"), peerIdOf(4)));
}

// The conversation screen over a seeded node, with fakes for the clipboard, the save
// dialog and the file manager.
struct Fixture {
  // The node is seeded before the scene is made, so the list finds its messages at its first fill.
  // The wait at the end lets a test use the list and the model at once.
  explicit Fixture(bool dark = false, const QString& conversation = peerIdOf(1)) {
    seed(a.node());
    scene = std::make_unique<ChatScene>(a.node(), h.clock(), conversation, 900, 720, dark);
    scene->host.nativeServices.clipboard = &clipboard;
    scene->host.nativeServices.fileDialogs = &dialogs;
    scene->host.nativeServices.urlLauncher = &launcher;
    QTRY_VERIFY(list() != nullptr && model() != nullptr && model()->rowCount() > 0);
  }
  QQuickItem* list() const { return scene->find(QStringLiteral("messageList")); }
  // Read from the list on screen, so the tests ask the same model that the delegates show.
  MessageListModel* model() const { return list()->property("model").value<MessageListModel*>(); }
  // Looked up anew on each call: null before a menu was opened and again once a closed one is
  // destroyed.
  QObject* menu() const { return scene->window->contentItem()->findChild<QObject*>(QStringLiteral("messageMenu")); }
  // False both when there is no menu object and when there is one that is not open. A test that
  // needs the old object gone has to wait for menu() to be null as well.
  bool menuOpen() const {
    QObject* m = menu();
    return m != nullptr && m->property("opened").toBool();
  }
  // The state belongs to the row of the current menu, so a pointer kept from an earlier menu must
  // not be used after reopening; fetch it again.
  QuickReactionRowState* row() const {
    QQuickItem* r = scene->find(QStringLiteral("quickReactionRow"));
    return r ? r->property("reactionState").value<QuickReactionRowState*>() : nullptr;
  }
  // The reaction pills of the item's row in the list. The list takes a change of the node
  // one coalesced refresh later, and a menu opens on the row as the list holds it.
  QVariantList pillsOf(const QString& id) const {
    const int entry = model()->entryOf(id);
    // A message the list does not hold gives an empty list, the same as a message without pills.
    if (entry < 0) return {};
    return model()
        ->data(model()->index(entry), MessageListModel::RowRole)
        .toMap()
        .value(QStringLiteral("pills"))
        .toList();
  }
  // Opens the menu of the item as a secondary click would, and waits until it is open.
  bool open(const QString& id) {
    // The point is fixed and lies within the list. The result is false when the menu did not open
    // in time, so callers check it.
    model()->openMenu(id, list(), 120, 160);
    return NodeHarness::waitUntil([&] { return menuOpen(); });
  }
  // Sends a real click through the window to the item's middle. The item must be laid out and
  // visible by then, which is why the tests wait for its width or visibility first.
  void click(QQuickItem* item) { QTest::mouseClick(scene->window.get(), Qt::LeftButton, {}, centerOf(item)); }
  // The object names of the entries end in the same values that menuPlan gives, such as "reply".
  QQuickItem* entry(const QString& value) const { return scene->find(QStringLiteral("menuEntry_") + value); }
  ListScope scope() const { return model()->scope(); }
  // Gives a copy of the stored message, or nothing when the id is gone. The copy does not follow
  // later changes, so call it again after each action.
  std::optional<ChatItem> find(const QString& id, const QString& peer = peerIdOf(1)) {
    for (const ChatItem& i : *a->items(peer))
      if (i.id() == id) return i;
    return std::nullopt;
  }
  // For messages that must exist: value() throws when the id is not found.
  ChatItem item(const QString& id, const QString& peer = peerIdOf(1)) { return find(id, peer).value(); }

  // The order of the members matters. The harness comes first because the node is made from it,
  // and the scene comes last so that it is destroyed first, while the node and the fakes it points
  // to are still alive.
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("a"), onboarded);
  home_test::FakeClipboard clipboard;
  home_test::FakeFileDialogs dialogs;
  dialog_scene::FakeLauncher launcher;
  std::unique_ptr<ChatScene> scene;
};

// Writes the plan as one line, the reaction row first and then the entries in their order.
// Comparing it therefore checks the order of the menu as well as its contents.
QString planText(const message_list::MenuPlan& plan) {
  QStringList values;
  if (plan.reactions) values << QStringLiteral("reactions");
  for (const message_list::MenuEntry& e : plan.entries) values << e.value;
  return values.join(',');
}

}  // namespace

// Qt Test runs the private slots, and a slot ending in _data feeds its rows to the test of the
// same name. Each test builds its own harness or Fixture, so nothing carries over from one to the
// next.
class TestMessageMenu : public QObject {
  Q_OBJECT

 private slots:
  // ---- the entries ----

  void entries_data() {
    // "kind" chooses the message and the scope, "values" is the whole plan in order, and "labels"
    // are texts that must be among those shown. An empty list of labels checks none.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("values");
    QTest::addColumn<QStringList>("labels");
    QTest::newRow("own text") << "own"
                              << "reactions,reply,forward,pin,copy,recall,delete"
                              << QStringList{"Trả lời",  "Chuyển tiếp",           "Ghim",
                                             "Sao chép", "Thu hồi với mọi người", "Xóa ở máy này"};
    // The same message as above, only 25 hours old: recall is the one entry that goes.
    QTest::newRow("own text after 24 h") << "old"
                                         << "reactions,reply,forward,pin,copy,delete" << QStringList{};
    QTest::newRow("may not write") << "noReply"
                                   << "reactions,forward,pin,copy,delete,report" << QStringList{};
    QTest::newRow("pinned") << "pinned"
                            << "reactions,reply,forward,pin,copy,delete,report" << QStringList{"Bỏ ghim"};
    // Two different links: the label names the first one, since that is the one that opens, and
    // the copy entry says it takes the first.
    QTest::newRow("two links") << "links"
                               << "reactions,reply,forward,pin,open_link,copy_link,copy,delete,report"
                               << QStringList{"Mở liên kết (www.a.vn)", "Sao chép liên kết đầu tiên"};
    // The same address twice counts as one link, so the labels do not single out a first one.
    QTest::newRow("one link twice") << "sameLink"
                                    << "reactions,reply,forward,pin,open_link,copy_link,copy,delete,report"
                                    << QStringList{"Mở liên kết web", "Sao chép liên kết"};
    QTest::newRow("recalled, someone else's") << "recalled"
                                              << "delete,report" << QStringList{};
    QTest::newRow("recalled, own") << "recalledOwn"
                                   << "delete" << QStringList{};
    QTest::newRow("incoming file still offered") << "offered"
                                                 << "reactions,reply,forward,pin,delete,report" << QStringList{};
    // Saving needs both a finished transfer and the file on disk. The row above lacks the first,
    // the last row lacks the second.
    QTest::newRow("incoming file done and stored") << "done"
                                                   << "reactions,reply,forward,pin,save_out,save_cloud,delete,report"
                                                   << QStringList{"Lưu về máy", "Lưu vào Cloud của tôi"};
    QTest::newRow("own file with its source")
        << "ownFile"
        << "reactions,reply,forward,pin,save_out,save_cloud,recall,delete" << QStringList{};
    QTest::newRow("own file whose source is gone") << "ownFileGone"
                                                   << "reactions,reply,forward,pin,recall,delete" << QStringList{};
  }
  // Asks menuPlan directly, without a window: a node that is only added, one message and a
  // hand-made scope are enough.
  void entries() {
    QFETCH(QString, kind);
    QFETCH(QString, values);
    QFETCH(QStringList, labels);
    NodeHarness h;
    TestNode& a = h.add(QStringLiteral("a"));
    QTemporaryDir dir;
    const QString stored = dir.filePath(QStringLiteral("hop-dong.pdf"));
    // The file has to be really written, because the plan depends on whether the path exists, not
    // only on the state "done".
    files::writeAtomic(stored, "pdf");
    // The prefix "ownFile" covers "ownFileGone" too. All other kinds are incoming messages, which
    // is why their plans end with the report and have no recall.
    const bool own = kind == "own" || kind == "old" || kind == "recalledOwn" || kind.startsWith("ownFile");
    // 25 * 3'600'000 is 90'000'000 ms, one hour past the 24 hour limit for a recall. The other
    // kinds are one minute old.
    const qint64 ago = kind == "old" ? 25 * 3'600'000 : 60'000;
    QString text = QStringLiteral("Nội dung");
    if (kind == "links") text = QStringLiteral("Xem www.a.vn, rồi https://b.vn/x.");
    if (kind == "sameLink") text = QStringLiteral("www.a.vn và lại www.a.vn");
    ChatItem item = textItem(a.node(), 1, own, ago, text);
    if (kind == "offered" || kind == "done" || kind.startsWith("ownFile")) {
      FileInfo f{QStringLiteral("hop-dong.pdf"), 3};
      f.state = kind == "offered" ? FileState::offered : FileState::done;
      // An offered file has no path yet. "gone.pdf" is never written, so its item says done while
      // nothing is there to copy.
      if (kind != "offered") f.path = kind == "ownFileGone" ? dir.filePath(QStringLiteral("gone.pdf")) : stored;
      // Made anew with a file and no text, so neither copy nor the link entries can appear.
      item = ChatItem(item.id(), own, item.peer(), item.ts(), {.file = f, .status = MessageStatus::sent});
    }
    if (kind.startsWith("recalled")) item.setRecalled(true);
    // The callbacks do nothing when called; what counts for the plan is that they are set. Without
    // onReply the reply entry is missing, which is how "noReply" is made.
    ListScope scope;
    scope.node = &a.node();
    const auto nothing = [](const ChatItem&) {};
    if (kind != "noReply") scope.actions.onReply = nothing;
    scope.actions.onForward = nothing;
    scope.actions.onTogglePin = nothing;
    // Pinning changes only the label to "Bỏ ghim"; the value of the entry stays "pin".
    if (kind == "pinned") scope.pinnedIds = {item.id()};
    const message_list::MenuPlan plan = message_list::menuPlan(a.node(), item, scope);
    QCOMPARE(planText(plan), values);
    QStringList shown;
    for (const message_list::MenuEntry& e : plan.entries) shown << e.label;
    for (const QString& label : labels) QVERIFY2(shown.contains(label), qPrintable(label));
  }

  // A secondary press on a bubble opens the menu at the pointer, a long press too.
  void opensAtThePointer_data() {
    QTest::addColumn<bool>("longPress");
    QTest::newRow("secondary press") << false;
    QTest::newRow("long press") << true;
  }
  void opensAtThePointer() {
    QFETCH(bool, longPress);
    Fixture f;
    QQuickItem* frame = f.scene->find(QStringLiteral("bubbleFrame"));
    QTRY_VERIFY(frame != nullptr && frame->isVisible());
    const QPoint at = centerOf(frame);
    // The menu has to open while the button is still down, for both kinds of press, so the release
    // comes only after the menu was seen open.
    QTest::mousePress(f.scene->window.get(), longPress ? Qt::LeftButton : Qt::RightButton, {}, at);
    QTRY_VERIFY(f.menuOpen());
    QTest::mouseRelease(f.scene->window.get(), longPress ? Qt::LeftButton : Qt::RightButton, {}, at);
    QCOMPARE(f.menu()->property("x").toDouble(), double(at.x()));
    // Its top-left corner at the pointer, moved up where it would leave the window.
    QQuickItem* card = f.scene->find(QStringLiteral("messageMenuCard"));
    // The height is known only once the card is laid out; measured earlier, the box would be empty
    // and the checks below would pass for nothing.
    QTRY_VERIFY(card != nullptr && card->height() > 0);
    const QRectF box(card->mapToScene(QPointF(0, 0)), card->size());
    // Half a pixel is allowed for rounding.
    QVERIFY(box.bottom() <= f.scene->window->height() + 0.5);
    QVERIFY(box.right() <= f.scene->window->width() + 0.5);
    QVERIFY(box.top() <= at.y() + 0.5);
  }

  // ---- quick reactions ----

  void pickTogglesTheOwnReaction() {
    Fixture f;
    // Set up before the menu opens, so that warnings from building the menu count as well.
    app_test::QmlWarningWatch watch;
    QVERIFY(f.open(uuidOf(3)));
    QuickReactionRowState* row = f.row();
    QVERIFY(row != nullptr);
    QCOMPARE(row->emojis(), (QStringList{kThumb, kHeart, kLaugh, "😮", "😢", "😡"}));
    QCOMPARE(row->accessibleName(kThumb), QStringLiteral("Thả cảm xúc 👍"));
    QQuickItem* thumb = f.scene->find(QStringLiteral("quickReaction0"));
    QTRY_VERIFY(thumb->isVisible() && thumb->width() > 0);
    f.click(thumb);
    QTRY_VERIFY(!f.menuOpen());
    // The reaction may reach the store a moment after the click, so the count is waited for.
    QTRY_COMPARE(ownCount(f.a.node(), uuidOf(3), kThumb), 1);

    // Marked the next time; a second pick takes it away.
    QTRY_VERIFY(f.menu() == nullptr);
    // Without this wait the menu could open on a row that does not have the new reaction yet, and
    // countOf below would give 0.
    QTRY_COMPARE(f.pillsOf(uuidOf(3)).size(), 1);
    QVERIFY(f.open(uuidOf(3)));
    // A new menu has a new row, so the state and the button are fetched again.
    row = f.row();
    QCOMPARE(row->countOf(kThumb), 1);
    QCOMPARE(row->accessibleName(kThumb), QStringLiteral("Thả cảm xúc 👍, bạn đã thả 1 lần"));
    thumb = f.scene->find(QStringLiteral("quickReaction0"));
    QVERIFY(thumb->property("color").value<QColor>().alpha() > 0);  // on the primary container
    f.click(thumb);
    QTRY_VERIFY(!f.menuOpen());
    // Comparing with 0 and not -1: the reaction is gone, the message is not.
    QTRY_COMPARE(ownCount(f.a.node(), uuidOf(3), kThumb), 0);
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }

  void holdAddsOneReactionPerHeart_data() {
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
  }
  void holdAddsOneReactionPerHeart() {
    QFETCH(bool, dark);
    Fixture f(dark);
    QVERIFY(f.open(uuidOf(3)));
    QuickReactionRowState* row = f.row();
    QQuickItem* heart = f.scene->find(QStringLiteral("quickReaction1"));
    QTRY_VERIFY(heart->isVisible() && heart->width() > 0);
    look::save(f.scene->window.get(), QStringLiteral("message_menu_%1").arg(dark ? "dark" : "light"));
    QTest::mousePress(f.scene->window.get(), Qt::LeftButton, {}, centerOf(heart));
    // The press alone does not start the hold, so the test waits until the row says which emoji is
    // held.
    QTRY_COMPARE(row->holding(), kHeart);
    HeartBurst* burst = row->burst();
    QVERIFY(burst != nullptr);
    // In the overlay above the menu, taking no input.
    QVERIFY(burst->z() > 1000);
    QCOMPARE(burst->acceptedMouseButtons(), Qt::NoButton);
    // Several hearts must have flown before the release, so that one reaction per heart can be
    // told from one reaction per hold.
    QTRY_VERIFY(row->fired() >= 4);
    look::save(f.scene->window.get(), QStringLiteral("heart_burst_over_menu_%1").arg(dark ? "dark" : "light"));
    QTest::mouseRelease(f.scene->window.get(), Qt::LeftButton, {}, centerOf(heart));
    // Read after the release, when the count is final; read before, it could miss a last heart.
    // Message 3 starts without hearts, so the stored count must equal this number exactly.
    const int fired = row->fired();
    QTRY_VERIFY(!f.menuOpen());
    QTRY_COMPARE(ownCount(f.a.node(), uuidOf(3), kHeart), fired);
  }

  void holdReleasedBeforeTheFirstHeartLeavesTheMenuOpen() {
    Fixture f;
    QVERIFY(f.open(uuidOf(3)));
    QuickReactionRowState* row = f.row();
    QQuickItem* heart = f.scene->find(QStringLiteral("quickReaction1"));
    QTRY_VERIFY(heart->isVisible() && heart->width() > 0);
    QSignalSpy closing(row, &QuickReactionRowState::closeRequested);
    // Called directly instead of through the mouse, so that endHold can follow at once, before the
    // event loop runs and a first heart can fire.
    row->startHold(kHeart, heart);
    QVERIFY(row->burst() != nullptr);
    QSignalSpy picked(row, &QuickReactionRowState::picked);
    row->endHold();
    row->pick(kHeart);  // the release of the hold is no tap
    QCOMPARE(picked.size(), 0);
    QVERIFY(row->burst() == nullptr);
    QCOMPARE(row->holding(), QString());
    // Lets pending events run first. Otherwise a close still on its way would go unnoticed and the
    // checks below would pass too early.
    NodeHarness::settle();
    QVERIFY(f.menuOpen());
    QCOMPARE(closing.size(), 0);
    QCOMPARE(ownCount(f.a.node(), uuidOf(3), kHeart), 0);
    // A box that is not on screen starts nothing.
    row->startHold(kHeart, nullptr);
    QCOMPARE(row->holding(), QString());
  }

  // ---- reaction pills ----

  void pills_data() {
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
  }
  void pills() {
    QFETCH(bool, dark);
    Fixture f(dark);
    app_test::QmlWarningWatch watch;
    // Taken from the model: the pills stand in a fixed order here, the heart with 3 before the
    // laugh with 1, and the checks go by that index.
    const QVariantMap row =
        f.model()->data(f.model()->index(f.model()->entryOf(uuidOf(1))), MessageListModel::RowRole).toMap();
    const QVariantList pills = row.value("pills").toList();
    QCOMPARE(pills.size(), 2);
    QCOMPARE(pills[0].toMap().value("emoji").toString(), kHeart);
    QCOMPARE(pills[0].toMap().value("total").toInt(), 3);
    QCOMPARE(pills[0].toMap().value("hint").toString(),
             QStringLiteral("Bạn đã thả 3 lần. Nhấn để thả thêm, nhấn giữ để bỏ"));
    QCOMPARE(pills[1].toMap().value("hint").toString(), QStringLiteral("Nhấn để thả theo"));
    QCOMPARE(pills[1].toMap().value("mine").toBool(), false);
    look::save(f.scene->window.get(), QStringLiteral("reaction_pills_%1").arg(dark ? "dark" : "light"));

    // A tap on someone else's pill: one more, now an own pill.
    const auto pillOf = [&](const QString& emoji) {
      QQuickItem* found = nullptr;
      std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
        if (i->objectName() == QLatin1String("reactionPill") && i->isVisible() &&
            i->property("modelData").toMap().value("emoji").toString() == emoji)
          found = i;
        for (QQuickItem* c : i->childItems()) walk(c);
      };
      walk(f.scene->window->contentItem());
      return found;
    };
    QVERIFY(pillOf(kHeart) != nullptr && pillOf(kLaugh) != nullptr);
    f.click(pillOf(kLaugh));
    QTRY_COMPARE(ownCount(f.a.node(), uuidOf(1), kLaugh), 1);
    // Reads the row again on each call, so that it can be used inside a wait while the list
    // catches up with the node.
    const auto shownPills = [&] {
      const int entry = f.model()->entryOf(uuidOf(1));
      return f.model()->data(f.model()->index(entry), MessageListModel::RowRole).toMap().value("pills").toList();
    };
    QTRY_VERIFY(shownPills()[1].toMap().value("mine").toBool());
    // One laugh from contact 1 and the one just added make 2.
    QCOMPARE(shownPills()[1].toMap().value("total").toInt(), 2);
    NodeHarness::settle();

    // A long press on the own pill takes all three back; "Hoàn tác" gives them again.
    QTRY_VERIFY(qAbs(pillOf(kHeart)->x() - pillOf(kLaugh)->x()) > 10);  // laid out anew
    const QPoint own = centerOf(pillOf(kHeart));
    QTest::mousePress(f.scene->window.get(), Qt::LeftButton, {}, own);
    // The notice appears while the button is still held down, so the long press acts without
    // waiting for the release.
    QTRY_COMPARE(f.scene->notices.actionLabel(), QStringLiteral("Hoàn tác"));
    // Released with a time stamp past the hold, as a real hand would: a tap handler judges a
    // tap by the events' own times, and a release stamped early would add one back.
    QTest::mouseRelease(f.scene->window.get(), Qt::LeftButton, {}, own, int(Gestures::longPress() * 1000) + 100);
    QCOMPARE(f.scene->notices.text(), QStringLiteral("Đã bỏ ❤️ của bạn khỏi tin nhắn này"));
    // All three hearts are gone at once, not one for each press.
    QCOMPARE(ownCount(f.a.node(), uuidOf(1), kHeart), 0);
    f.h.clock().advance(60'000);  // it stays until used
    QVERIFY(f.scene->notices.shown());
    QQuickItem* undo = f.scene->find(QStringLiteral("noticeAction"));
    QTRY_VERIFY(undo != nullptr && undo->isVisible());
    f.click(undo);
    // The undo gives back the same number that was taken, 3 and not 1.
    QTRY_COMPARE(ownCount(f.a.node(), uuidOf(1), kHeart), 3);
    QVERIFY(!f.scene->notices.shown());
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }

  // "Hoàn tác" after the message was recalled changes nothing.
  void undoAfterRecall() {
    // Takes the hearts back first, then recalls the message behind the back of the notice, whose
    // button still offers the undo.
    Fixture f;
    reaction_pills::takeBack(f.a.node(), f.item(uuidOf(1)), kHeart, 3, f.list());
    // Changed straight in the store by position: index 0 is message 1, the first one seed puts.
    f.a->store().changeItemAt(peerIdOf(1), 0, [](ChatItem& item) { item.setRecalled(true); });
    f.scene->notices.act();
    QCOMPARE(ownCount(f.a.node(), uuidOf(1), kHeart), 0);
  }

  // ---- the actions ----

  void copyAndLinks() {
    // Runs the actions without a menu, each to its end before the check. Copying keeps the text as
    // written, while the link actions take the first link and put the https scheme before a bare
    // www address.
    Fixture f;
    const ChatItem links = f.item(uuidOf(2));
    NodeHarness::run(message_list::_act(f.list(), QStringLiteral("copy"), links, f.scope()));
    QCOMPARE(f.clipboard.value, links.text().value());
    NodeHarness::run(message_list::_act(f.list(), QStringLiteral("copy_link"), links, f.scope()));
    QCOMPARE(f.clipboard.value, QStringLiteral("https://www.lich-hop.vn"));
    NodeHarness::run(message_list::_act(f.list(), QStringLiteral("open_link"), links, f.scope()));
    QCOMPARE(f.launcher.opened, QStringList{QStringLiteral("https://www.lich-hop.vn")});
  }

  void recallAndDeleteWithoutAsking() {
    Fixture f;
    NodeHarness::run(message_list::_act(f.list(), QStringLiteral("recall"), f.item(uuidOf(2)), f.scope()));
    // A recalled message stays in the conversation with a mark, whereas a deleted one is no longer
    // found.
    QVERIFY(f.item(uuidOf(2)).recalled());
    NodeHarness::run(message_list::_act(f.list(), QStringLiteral("delete"), f.item(uuidOf(3)), f.scope()));
    QVERIFY(!f.find(uuidOf(3)));
    // An id no longer there changes nothing.
    const qsizetype before = f.a->items(peerIdOf(1))->size();
    // Message 99 is made here but never put into the conversation.
    NodeHarness::run(
        message_list::_act(f.list(), QStringLiteral("delete"), textItem(f.a.node(), 99, true, 0, "x"), f.scope()));
    QCOMPARE(f.a->items(peerIdOf(1))->size(), before);
  }

  // "Báo xấu" opens the abuse report about the author, with the message quoted.
  void reportOpensTheAbuseReport() {
    Fixture f;
    const ChatItem item = f.item(uuidOf(3));
    QPointer<QQuickItem> context(f.list());
    const ListScope scope = f.scope();
    bool done = false;
    // Started without waiting for its end, because the action goes on for as long as the dialog is
    // open. "done" tells when it is over.
    async::guard(QStringLiteral("báo xấu"), [&, context, item, scope]() -> QCoro::Task<void> {
      QCoro::Task<void> acting = message_list::_act(context, QStringLiteral("report"), item, scope);
      co_await std::move(acting);
      done = true;
    });
    QTRY_VERIFY(f.scene->shows(QStringLiteral("abuseReportDialog")));
    // The dialog names the author by the contact's name, not by the peer id.
    QVERIFY(f.scene->find(QStringLiteral("abuseReportDialog"))
                ->property("intro")
                .toString()
                .contains(QStringLiteral("\"Nguyễn Thị Hương\"")));
    f.click(f.scene->find(QStringLiteral("dialogCancel")));
    // Needed beyond the check itself: the running task writes to the local "done", so it has to
    // finish before the test returns.
    QTRY_VERIFY(done);
  }

  // The chosen entry runs on the copy taken when the menu opened, through the screen's
  // callbacks.
  void entriesRunTheScreensCallbacks() {
    // Goes the whole way through a click on the visible entry to the composer, which must then
    // hold this very message as its target.
    Fixture f;
    QVERIFY(f.open(uuidOf(3)));
    QQuickItem* reply = f.entry(QStringLiteral("reply"));
    QTRY_VERIFY(reply != nullptr && reply->isVisible());
    f.click(reply);
    QTRY_VERIFY(f.scene->state()->composer()->replyShown());
    QCOMPARE(f.scene->state()->composer()->replyTarget()->id(), uuidOf(3));
  }

  void saveOut_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("cancelled") << "cancelled";
    QTest::newRow("saved") << "saved";
    QTest::newRow("copy fails") << "fails";
  }
  void saveOut() {
    QFETCH(QString, kind);
    Fixture f;
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("hop-dong.pdf"));
    files::writeAtomic(source, "pdf");
    FileInfo file{QStringLiteral("hop-dong.pdf"), 3, std::nullopt, source, FileState::done};
    const QString target = dir.filePath(QStringLiteral("ban-luu.pdf"));
    // The fake dialog answers with this path. For "cancelled" none is set, which stands for a
    // closed dialog.
    if (kind == "saved") f.dialogs.savePath = target;
    // The folder "khong-co" is never created, so the copy cannot be written.
    if (kind == "fails") f.dialogs.savePath = dir.filePath(QStringLiteral("khong-co/ban-luu.pdf"));
    NodeHarness::run(message_list::_luuRaNgoai(f.list(), file));
    // The dialog was offered the file's own name, and this holds for all three rows, as it comes
    // before the outcome is known.
    QCOMPARE(f.dialogs.suggested, QStringLiteral("hop-dong.pdf"));
    if (kind == "cancelled") {
      QVERIFY(!f.scene->notices.shown());
      return;
    }
    if (kind == "fails") {
      QVERIFY(f.scene->notices.text().startsWith(QStringLiteral("Không lưu được: ")));
      // A failure has no folder to show, so its notice has no button.
      QCOMPARE(f.scene->notices.actionLabel(), QString());
      return;
    }
    QCOMPARE(f.scene->notices.text(), QStringLiteral("Đã lưu vào ") + target);
    QCOMPARE(f.scene->notices.actionLabel(), QStringLiteral("Mở thư mục"));
    // 30 s is well past the 6 s after which a notice without a button goes, as noticeTimes shows.
    f.h.clock().advance(30'000);
    QVERIFY(f.scene->notices.shown());
    f.scene->notices.act();
    // The saved copy, in the folder the notice names, not the message's own file.
    QTRY_COMPARE(f.launcher.opened, QStringList{target});
  }

  void saveToOwnNotes() {
    Fixture f;
    NodeHarness::run(message_list::_luuVaoCloud(f.list(), &f.a.node(), f.item(uuidOf(3))));
    QCOMPARE(f.scene->notices.text(), QStringLiteral("Đã lưu vào Cloud của tôi."));
    // The own notes are the node's conversation with its own id, and the saved text is the newest
    // message there.
    QCOMPARE(f.a->items(f.a.id())->last().text().value_or(QString()), QStringLiteral("Cảm ơn em 😊"));
    // A file not downloaded yet: the node's refusal is shown as it is.
    FileInfo offered{QStringLiteral("a.pdf"), 3};
    offered.state = FileState::offered;
    ChatItem file(uuidOf(50), false, peerIdOf(1), models::timeFromMs(f.a->clock().nowMs()),
                  {.file = offered, .status = MessageStatus::delivered});
    putItem(f.a, file);
    // The scene is already up, unlike in seed, so the change is announced by hand.
    Q_EMIT f.a->changes();
    // Clears the notice of the first save; otherwise the check of shown() below would hold even if
    // the refusal said nothing.
    f.scene->notices.hide();
    NodeHarness::run(message_list::_luuVaoCloud(f.list(), &f.a.node(), file));
    QVERIFY(f.scene->notices.shown());
    QVERIFY(f.scene->notices.text() != QStringLiteral("Đã lưu vào Cloud của tôi."));
  }

  // A plain notice goes after exactly 6 s: still there at 5'999 ms, gone one millisecond later.
  // One with an action stays for any of the tested time and its action runs once, since a second
  // act() finds it hidden.
  void noticeTimes() {
    Fixture f;
    message_list::_bao(f.list(), QStringLiteral("Một"));
    f.h.clock().advance(5'999);
    QVERIFY(f.scene->notices.shown());
    f.h.clock().advance(1);
    QVERIFY(!f.scene->notices.shown());
    int ran = 0;
    message_list::_bao(f.list(), QStringLiteral("Hai"), [&] { ++ran; });
    f.h.clock().advance(600'000);
    QVERIFY(f.scene->notices.shown());
    f.scene->notices.act();
    QCOMPARE(ran, 1);
    QVERIFY(!f.scene->notices.shown());
    f.scene->notices.act();
    QCOMPARE(ran, 1);
  }

  // ---- hover buttons ----

  void hoverButtons_data() {
    // "reply" says whether the reply button and the reply entry are expected in that conversation.
    QTest::addColumn<QString>("conversation");
    QTest::addColumn<bool>("reply");
    QTest::newRow("may write") << peerIdOf(1) << true;
    QTest::newRow("blocked") << peerIdOf(4) << false;
  }
  void hoverButtons() {
    QFETCH(QString, conversation);
    QFETCH(bool, reply);
    Fixture f(false, conversation);
    QQuickItem* group = f.scene->find(QStringLiteral("hoverActions"));
    QVERIFY(group != nullptr);
    // The group is hidden by its opacity while its buttons still count as visible, so the check of
    // hoverReply below works before the pointer is near.
    QCOMPARE(group->opacity(), 0.0);
    QCOMPARE(f.scene->find(QStringLiteral("hoverReply"))->isVisible(), reply);
    const QString id = conversation == peerIdOf(1) ? uuidOf(3) : uuidOf(4);
    // The menu must agree with the hover button about replying. Message 4 is the only one in the
    // blocked conversation.
    const bool replyEntry = planText(message_list::menuPlan(f.a.node(), f.item(id, conversation), f.scope()))
                                .contains(QStringLiteral("reply"));
    QCOMPARE(replyEntry, reply);
    if (reply) {
      // The pointer over the row shows the buttons; "Trả lời" starts the reply.
      QQuickItem* replyButton = f.scene->find(QStringLiteral("hoverReply"));
      QTest::mouseMove(f.scene->window.get(), centerOf(replyButton));
      QTRY_COMPARE(group->opacity(), 1.0);
      f.click(replyButton);
      QTRY_VERIFY(f.scene->state()->composer()->replyShown());
      // Ends the reply so that the keyboard part starts from the same state in both rows.
      f.scene->state()->composer()->cancelReply();
    }
    // The keyboard reaches "Thao tác khác" and shows the group.
    QQuickItem* more = f.scene->find(QStringLiteral("hoverMore"));
    more->forceActiveFocus(Qt::TabFocusReason);
    // Asks the parent of the focused button, so that it is the group around this very button that
    // has to show.
    QTRY_COMPARE(more->parentItem()->opacity(), 1.0);
    QTest::keyClick(f.scene->window.get(), Qt::Key_Space);
    QTRY_VERIFY(f.menuOpen());
    // At the button's bottom-left corner.
    const QPointF corner = more->mapToScene(QPointF(0, more->height()));
    QCOMPARE(f.menu()->property("x").toDouble(), corner.x());
  }

  // ---- menus below the call overlay and the lock ----

  void closedByCallOverlayAndLock_data() {
    QTest::addColumn<bool>("lock");
    QTest::newRow("call overlay appears") << false;
    QTest::newRow("lock") << true;
  }
  void closedByCallOverlayAndLock() {
    QFETCH(bool, lock);
    Fixture f;
    QVERIFY(f.open(uuidOf(3)));
    if (lock) {
      // The lock's way is one direct call; the other row reaches the same end through a guard that
      // becomes active.
      popup_guard::closePopups(f.scene->window.get());
    } else {
      PopupGuard guard;
      // The guard needs a place in the window before it is made active, so that it knows whose
      // popups to close.
      guard.setParentItem(f.scene->window->contentItem());
      // The guard is destroyed at the end of this block, before the waits below, so activating it
      // has to be enough to close the menu.
      guard.setActive(true);
    }
    QTRY_VERIFY(!f.menuOpen());
    // Closed is not enough: the menu object must be gone too, so that nothing of it comes back
    // after the lock or the call.
    QTRY_VERIFY(f.menu() == nullptr);
    // Dismissed: nothing was done to the message.
    QCOMPARE(ownCount(f.a.node(), uuidOf(3), kThumb), 0);
    QVERIFY(f.find(uuidOf(3)));
  }
};

TESSARO_TEST_MAIN(int argc, char** argv) {
  // Made before the test object, because windows and events need the application, and destroyed
  // after it.
  QGuiApplication app(argc, argv);
  TestMessageMenu test;
  return QTest::qExec(&test, argc, argv);
}
#include "test_message_menu.moc"

}  // namespace test_message_menu
