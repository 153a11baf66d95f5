// The conversation screen as the user meets it: opened from the home page in a window of
// the app's opening size (1100 × 720) unless a case needs another width. Escape closes
// what is open in the screen in order before the home page clears its search, and Enter
// picks the highlighted mention; the file dialogs carry their
// titles and types; the contact-card picker with nobody to introduce fits its content;
// the block confirmation is filled in the danger colour; the notices keep to the bottom
// and go with the screen that offered their action; the pinned bar's layout; the
// "Về tin mới nhất" button on either theme; incoming file cards in a narrow window;
// screenshots in light and dark, 800 and 1600 px wide.
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "app_test_support.h"
#include "chat_seed.h"
#include "chat_view.h"
#include "conversation_details.h"
#include "files.h"
#include "home_page.h"
#include "home_scene.h"
#include "look.h"
#include "message_list.h"
#include "message_menu.h"
#include "node/chat_node_extras.h"
#include "node_harness.h"
#include "notices.h"
#include "stored_item.h"
#include "theme.h"

namespace test_conversation_in_home {

using chat_test::kGroupId;
using chat_test::onboarded;
using chat_test::peerIdOf;
using chat_test::uuidOf;
using nodetest::NodeHarness;
using nodetest::TestNode;

namespace {

const QString kGroup = QStringLiteral("g_") + kGroupId;

// A seeded node, its home page in a window, and one conversation opened from it.
class Fixture {
 public:
  explicit Fixture(int width = 1100, bool dark = false, std::function<void(ChatNode&)> more = {})
      : a(h.addStarted("a", onboarded)) {
    chat_test::seed(a.node());
    if (more) more(a.node());
    scene = std::make_unique<home_test::HomeScene>(a.node(), h.clock(), width, 720, dark);
  }
  bool open(const QString& id) {
    home = scene->state();
    if (home == nullptr) return false;
    home->open(id, home->wide());
    return QTest::qWaitFor(
        [&] {
          QQuickItem* view = scene->find(QStringLiteral("chatView"));
          chat = view != nullptr ? view->property("chatState").value<ChatViewState*>() : nullptr;
          return chat != nullptr && chat->present() && chat->conversationId() == id && view->isVisible();
        },
        test_bundle::kTryMs);
  }
  QQuickItem* find(const QString& name) const { return scene->find(name); }
  // The details of the dialog on top.
  ConversationDetailsModel* detailsInDialog() const {
    QQuickItem* body = app_test::findItem(scene->topDialog(), QStringLiteral("detailsBody"));
    return body != nullptr ? body->property("vm").value<ConversationDetailsModel*>() : nullptr;
  }
  QQuickItem* input() const { return find(QStringLiteral("composerInput")); }
  void type(const QString& text) const {
    for (const QChar c : text)
      QTest::sendKeyEvent(QTest::Click, scene->window.get(), Qt::Key_unknown, QString(c), Qt::NoModifier);
  }
  void key(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) const { scene->key(k, mods); }
  QQuickItem* listView() const { return find(QStringLiteral("messageListView")); }
  MessageListModel* listModel() const {
    QQuickItem* list = find(QStringLiteral("messageList"));
    return list != nullptr ? list->property("model").value<MessageListModel*>() : nullptr;
  }
  NodeHarness h;
  TestNode& a;
  std::unique_ptr<home_test::HomeScene> scene;
  HomePageState* home = nullptr;
  ChatViewState* chat = nullptr;
};

// 400 texts in the conversation with Hương before the seeded ones, each with a mark of its
// own ("mốc<n>."), ids uuidOf(1000 + n).
void addLongHistory(ChatNode& node) {
  qint64 ts = node.clock().nowMs() - 40'000'000;
  for (int n = 0; n < 400; ++n) {
    ChatItem::Fields f{.text = QStringLiteral("Tin cũ số %1, mốc%1. ").arg(n), .status = MessageStatus::delivered};
    if (n % 7 == 3) f.text = f.text->repeated(6);
    putItem(node, ChatItem(uuidOf(1000 + n), n % 3 == 0, peerIdOf(1), models::timeFromMs(ts += 60'000), f));
  }
}

}  // namespace

class ConversationInHomeTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { app_test::isolateNetwork(); }

  // Escape closes one thing at a time in the screen's order (the search while its field
  // has the focus, the mention picker, the reply, the drawer), and only once nothing is
  // open does the home page clear its search with it.
  void escapeClosesInOrderBeforeTheHomePage() {
    Fixture f;
    QVERIFY(f.open(kGroup));
    f.home->list()->setQuery(QStringLiteral("Hương"));
    f.chat->composer()->startReply(uuidOf(5));
    QTRY_VERIFY(f.chat->composer()->replyShown());
    f.chat->composer()->toggleDrawer();
    QVERIFY(f.chat->composer()->drawerOpen());
    QTRY_VERIFY(f.input() != nullptr);
    f.input()->forceActiveFocus();
    QTRY_VERIFY(f.input()->hasActiveFocus());
    f.type(QStringLiteral("@"));
    QTRY_VERIFY(!f.chat->mentions()->rows().isEmpty());
    f.chat->search()->show();
    QTRY_VERIFY(f.chat->search()->open());
    QQuickItem* field = f.find(QStringLiteral("searchField"));
    QVERIFY(field != nullptr);
    QTRY_VERIFY(field->hasActiveFocus());

    f.key(Qt::Key_Escape);  // the search, its field having the focus; the caret back in the input
    QTRY_VERIFY(!f.chat->search()->open());
    QTRY_VERIFY(f.input()->hasActiveFocus());
    QVERIFY(!f.chat->mentions()->rows().isEmpty());
    f.key(Qt::Key_Escape);  // the mention picker
    QTRY_VERIFY(f.chat->mentions()->rows().isEmpty());
    QVERIFY(f.chat->composer()->replyShown());
    f.key(Qt::Key_Escape);  // the reply
    QTRY_VERIFY(!f.chat->composer()->replyShown());
    QVERIFY(f.chat->composer()->drawerOpen());
    f.key(Qt::Key_Escape);  // the drawer
    QTRY_VERIFY(!f.chat->composer()->drawerOpen());
    QCOMPARE(f.home->list()->query(), QStringLiteral("Hương"));
    QCOMPARE(f.chat->composer()->input()->text(), QStringLiteral("@"));
    f.key(Qt::Key_Escape);  // nothing left in the screen: the home page's search
    QTRY_COMPARE(f.home->list()->query(), QString());
  }

  // With the picker open, Enter (and Tab) picks the highlighted row instead of sending.
  void enterPicksTheMention_data() {
    QTest::addColumn<int>("key");
    QTest::newRow("Enter") << int(Qt::Key_Return);
    QTest::newRow("Tab") << int(Qt::Key_Tab);
  }
  void enterPicksTheMention() {
    QFETCH(int, key);
    Fixture f;
    QVERIFY(f.open(kGroup));
    const qsizetype before = f.a->messages(kGroup).size();
    QTRY_VERIFY(f.input() != nullptr && f.input()->hasActiveFocus());
    f.type(QStringLiteral("@"));
    QTRY_VERIFY(!f.chat->mentions()->rows().isEmpty());
    QCOMPARE(f.chat->mentions()->rows().first().toMap().value("label").toString(), QStringLiteral("@Tất cả"));
    f.key(Qt::Key(key));
    QTRY_COMPARE(f.chat->composer()->input()->text(), QStringLiteral("@Tất cả "));
    QTRY_VERIFY(f.chat->mentions()->rows().isEmpty());
    QCOMPARE(f.a->messages(kGroup).size(), before);
    f.key(Qt::Key_Return);  // now it sends
    QTRY_COMPARE(f.a->messages(kGroup).size(), before + 1);
    QCOMPARE(f.a->messages(kGroup).last().mentions(), QStringList{QStringLiteral("all")});
  }

  // The composer's file buttons ask under their own titles, pictures as one group.
  void fileDialogsCarryTheirTitles() {
    Fixture f;
    QVERIFY(f.open(peerIdOf(1)));
    f.chat->files()->attachImages();
    QTRY_COMPARE(f.scene->files.lastTitle, QStringLiteral("Gửi ảnh"));
    QCOMPARE(f.scene->files.lastGroups.size(), 1);
    QCOMPARE(f.scene->files.lastGroups[0].label, QStringLiteral("Ảnh"));
    f.chat->files()->attach();
    QTRY_COMPARE(f.scene->files.lastTitle, QStringLiteral("Gửi tệp"));
    QVERIFY(f.scene->files.lastGroups.isEmpty());
  }

  // With nobody to introduce, the picker holds its title, the explanation, the field and
  // one line, and is no taller than those; with people, the list keeps its height while
  // the query narrows it.
  void cardPickerFitsItsContent() {
    Fixture f(1100, false, [](ChatNode& node) {
      // Nobody but Hương, who is the peer of the conversation.
      node.settings().blocked = {peerIdOf(2), peerIdOf(4)};
    });
    QVERIFY(f.open(peerIdOf(1)));
    f.chat->composer()->sendCard();
    QTRY_COMPARE(f.scene->topDialogName(), QStringLiteral("contactCardPicker"));
    QQuickItem* empty = f.find(QStringLiteral("cardPickerEmpty"));
    QQuickItem* card = f.find(QStringLiteral("dialogCard"));
    QVERIFY(empty != nullptr && card != nullptr && empty->isVisible());
    const QRectF line = empty->mapRectToItem(card, QRectF(0, 0, empty->width(), empty->height()));
    QTRY_VERIFY(card->height() < 320);
    QVERIFY(line.bottom() <= card->height());
    QVERIFY(card->height() - line.bottom() <= 40);
    look::save(f.scene->window.get(), QStringLiteral("card-picker-empty"));
    f.scene->answer(QVariant());
    QTRY_VERIFY(f.scene->topDialog() == nullptr);
  }

  // "Chặn" is confirmed on a button filled in the danger colour, on either theme.
  void blockConfirmInDanger_data() {
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
  }
  void blockConfirmInDanger() {
    QFETCH(bool, dark);
    Fixture f(1100, dark);
    QVERIFY(f.open(peerIdOf(1)));
    f.chat->details()->open();
    QTRY_COMPARE(f.scene->topDialogName(), QStringLiteral("detailsDialog"));
    ConversationDetailsModel* model = f.detailsInDialog();
    QVERIFY(model != nullptr);
    model->blockRow();
    QTRY_COMPARE(f.scene->topDialogName(), QStringLiteral("confirmDialog"));
    QQuickItem* action = f.find(QStringLiteral("dialogAction"));
    QVERIFY(action != nullptr);
    QCOMPARE(action->property("text").toString(), QStringLiteral("Chặn"));
    const AppTheme theme = theme::buildTheme(dark ? theme::Brightness::dark : theme::Brightness::light);
    QCOMPARE(action->property("fillColor").value<QColor>(), theme.colors.danger());
    look::save(f.scene->window.get(), QStringLiteral("block-confirm-%1").arg(dark ? "dark" : "light"));
    f.scene->answer(false);
  }

  // The copy notice of the details dialog stands at the bottom of the window, and the
  // "Mở thư mục" notice of a saved file goes with the conversation screen that offered it.
  void noticesKeepTheirPlaceAndTime() {
    Fixture f;
    QVERIFY(f.open(peerIdOf(1)));
    f.chat->details()->open();
    QTRY_COMPARE(f.scene->topDialogName(), QStringLiteral("detailsDialog"));
    ConversationDetailsModel* model = f.detailsInDialog();
    QVERIFY(model != nullptr);
    model->copyId();
    QTRY_COMPARE(f.scene->notices.text(), conversation_details::kCopied());
    QQuickItem* bar = nullptr;
    for (QQuickItem* child : f.scene->root->findChildren<QQuickItem*>())
      if (child->property("notices").value<NoticeHost*>() == &f.scene->notices) bar = child;
    QVERIFY(bar != nullptr);
    QTRY_VERIFY(bar->isVisible());
    const QRectF box = bar->mapRectToScene(QRectF(0, 0, bar->width(), bar->height()));
    QVERIFY2(box.bottom() >= 720 - NoticeHost::kBarMargin - 1, qPrintable(QString::number(box.bottom())));
    f.scene->answer(QVariant());
    QTRY_VERIFY(f.scene->topDialog() == nullptr);

    // A file saved out of the conversation: its notice with "Mở thư mục".
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("hợp-đồng.pdf"));
    files::writeAtomic(source, QByteArray("pdf"));
    f.scene->files.savePath = dir.filePath(QStringLiteral("bản-lưu.pdf"));
    QQuickItem* composer = f.find(QStringLiteral("composer"));
    NodeHarness::run(
        message_list::_luuRaNgoai(composer, FileInfo{QStringLiteral("hợp-đồng.pdf"), 3, {}, source, FileState::done}));
    QTRY_COMPARE(f.scene->notices.actionLabel(), QStringLiteral("Mở thư mục"));
    QVERIFY(f.open(peerIdOf(2)));
    QTRY_VERIFY(!f.scene->notices.shown());
  }

  // The pinned bar: the summary clear of the divider above it, the unpin button at the
  // trailing end whatever the summary's length.
  void pinnedBarLayout_data() {
    QTest::addColumn<int>("width");
    QTest::newRow("1100") << 1100;
    QTest::newRow("420") << 420;
  }
  void pinnedBarLayout() {
    QFETCH(int, width);
    Fixture f(width);
    QVERIFY(f.open(peerIdOf(1)));
    NodeHarness::run(f.a->extras().pinMessage(peerIdOf(1), uuidOf(2)));
    QTRY_VERIFY(f.find(QStringLiteral("pinnedSnippet")) != nullptr &&
                f.find(QStringLiteral("pinnedSnippet"))->isVisible());
    QQuickItem* bar = f.find(QStringLiteral("pinnedBar"));
    QQuickItem* snippet = f.find(QStringLiteral("pinnedSnippet"));
    QQuickItem* unpin = f.find(QStringLiteral("unpinButton"));
    QVERIFY(bar != nullptr && unpin != nullptr && unpin->isVisible());
    const QRectF s = snippet->mapRectToItem(bar, QRectF(0, 0, snippet->width(), snippet->height()));
    const QRectF u = unpin->mapRectToItem(bar, QRectF(0, 0, unpin->width(), unpin->height()));
    QVERIFY2(s.top() >= 1 + 6, qPrintable(QString::number(s.top())));
    QVERIFY2(u.right() >= bar->width() - 8, qPrintable(QStringLiteral("%1 of %2").arg(u.right()).arg(bar->width())));
    QVERIFY(s.right() <= u.left());
  }

  // The "Về tin mới nhất" button is a solid disc with a line around it on either theme.
  void jumpButtonIsSolid_data() {
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
  }
  void jumpButtonIsSolid() {
    QFETCH(bool, dark);
    Fixture f(1100, dark, addLongHistory);
    QVERIFY(f.open(peerIdOf(1)));
    QTRY_VERIFY(f.listView() != nullptr);
    f.listView()->setProperty("contentY", f.listView()->property("contentY").toDouble() - 2000);
    QTRY_VERIFY(f.find(QStringLiteral("jumpToNewestButton")) != nullptr &&
                f.find(QStringLiteral("jumpToNewestButton"))->isVisible());
    QQuickItem* button = f.find(QStringLiteral("jumpToNewestButton"));
    auto* background = button->property("background").value<QQuickItem*>();
    QVERIFY(background != nullptr);
    const AppTheme theme = theme::buildTheme(dark ? theme::Brightness::dark : theme::Brightness::light);
    QCOMPARE(background->property("color").value<QColor>(), theme.colors.card());
    auto* border = background->property("border").value<QObject*>();
    QVERIFY(border != nullptr);
    QCOMPARE(border->property("color").value<QColor>(), theme.colors.cardLine());
    look::save(f.scene->window.get(), QStringLiteral("jump-button-%1").arg(dark ? "dark" : "light"));
  }

  // In a narrow window an incoming file card keeps inside the row: clear of the right
  // margin, its buttons included.
  void incomingFileCardFitsANarrowWindow() {
    Fixture f(420, false, [](ChatNode& node) {
      putItem(node, ChatItem(uuidOf(77), false, peerIdOf(1), models::timeFromMs(node.clock().nowMs()),
                             {.file = FileInfo{QStringLiteral("bao-cao-tai-chinh-quy-ba-nam-nay.xlsx"), 3'500'000},
                              .status = MessageStatus::delivered}));
    });
    QVERIFY(f.open(peerIdOf(1)));
    QTRY_VERIFY(f.find(QStringLiteral("fileCard")) != nullptr && f.find(QStringLiteral("fileCard"))->isVisible());
    QQuickItem* card = f.find(QStringLiteral("fileCard"));
    QTRY_VERIFY(card->width() > 0);
    const auto right = [card] { return card->mapRectToScene(QRectF(0, 0, card->width(), card->height())).right(); };
    // The side inset of other people's rows: 0.08 of the row, at least 12 px; the bubble's
    // own padding of 10 px inside it. (The page may still be sliding in.)
    QTRY_VERIFY2(right() <= 420 - 12 - 10 + 0.5, qPrintable(QString::number(right())));
    look::save(f.scene->window.get(), QStringLiteral("file-card-420"));
  }

  // What a user sees: a group conversation with a pin, emoji, a file card and the
  // scrolled-up list, light and dark, 800 and 1600 px wide.
  void looks_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("dark");
    for (int width : {800, 1600})
      for (bool dark : {false, true}) QTest::addRow("%d-%s", width, dark ? "dark" : "light") << width << dark;
  }
  void looks() {
    if (!look::wanted()) QSKIP("screenshots only with TESSARO_LOOK_DIR");
    QFETCH(int, width);
    QFETCH(bool, dark);
    Fixture f(width, dark, [](ChatNode& node) {
      addLongHistory(node);
      const qint64 now = node.clock().nowMs();
      putItem(node, ChatItem(uuidOf(80), false, peerIdOf(1), models::timeFromMs(now - 5000),
                             {.text = QStringLiteral("Chúc mừng cả nhà 🎉🎉 giỏi quá 👍😀"),
                              .status = MessageStatus::delivered}));
      putItem(node, ChatItem(uuidOf(81), false, peerIdOf(1), models::timeFromMs(now - 4000),
                             {.file = FileInfo{QStringLiteral("bao-cao-quy-3.pdf"), 3'500'000},
                              .status = MessageStatus::delivered}));
    });
    QVERIFY(f.open(peerIdOf(1)));
    NodeHarness::run(f.a->extras().pinMessage(peerIdOf(1), uuidOf(80)));
    QTRY_VERIFY(f.find(QStringLiteral("pinnedSnippet")) != nullptr);
    look::save(f.scene->window.get(), QStringLiteral("conversation-%1-%2").arg(width).arg(dark ? "dark" : "light"));
    f.chat->pins()->openPin(uuidOf(1200));
    f.chat->composer()->startReply(uuidOf(80));
    QTRY_VERIFY(f.find(QStringLiteral("jumpToNewestButton")) != nullptr &&
                f.find(QStringLiteral("jumpToNewestButton"))->isVisible());
    look::save(f.scene->window.get(), QStringLiteral("scrolled-%1-%2").arg(width).arg(dark ? "dark" : "light"));
  }
};

QTEST_MAIN(ConversationInHomeTest)
#include "test_conversation_in_home.moc"

}  // namespace test_conversation_in_home
