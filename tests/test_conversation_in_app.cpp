// The conversation screen inside the running app: the real host, root view, theme and
// chat node, at the window's opening size, driven with the keyboard and the mouse in a
// network namespace of its own. Escape closes what is open in the screen in order (the
// search bar, the mention picker, the reply, the drawer) before the home page clears its
// search; Enter with the mention picker open picks "@Tất cả"; a search hit, a pinned
// message and a quote far above what the list has built are reached, centred and marked;
// a focused field's caret blinks, then rests.
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QStyleHints>
#include <QtTest>
#include <memory>

#include "app_run.h"
#include "app_test_support.h"
#include "chat_seed.h"
#include "chat_view.h"
#include "files.h"
#include "look.h"
#include "main.h"
#include "message_list.h"
#include "node/chat_node.h"
#include "node/chat_node_extras.h"
#include "node_harness.h"
#include "notices.h"
#include "stored_item.h"
#include "tessaro_app.h"
#include "theme.h"

namespace test_conversation_in_app {

using chat_test::kGroupId;
using chat_test::peerIdOf;
using chat_test::uuidOf;
using nodetest::NodeHarness;

namespace {

const QString kRunnerDir = QStringLiteral(TESSARO_RUNNER_DIR);
// How long a screen may take to open or a row to stand still: ends only a wait that failed,
// and a loaded machine running the sanitizer build needs far more than the five seconds of
// QTest's default.
constexpr int kSettleMs = 30'000;
const QString kGroup = QStringLiteral("g_") + kGroupId;

// 400 texts in the conversation with Hương before the seeded ones, every seventh six
// times as long, each with a mark of its own ("mốc<n>."), ids uuidOf(1000 + n); the
// newest is a reply that quotes mark 120.
void addLongHistory(ChatNode& node) {
  qint64 ts = node.clock().nowMs() - 90'000'000;
  for (int n = 0; n < 400; ++n) {
    ChatItem::Fields f{.text = QStringLiteral("Tin cũ số %1, mốc%1. ").arg(n), .status = MessageStatus::delivered};
    if (n % 7 == 3) f.text = f.text->repeated(6);
    putItem(node, ChatItem(uuidOf(1000 + n), n % 3 == 0, peerIdOf(1), models::timeFromMs(ts += 60'000), f));
  }
  ChatItem::Fields reply{.text = QStringLiteral("Trả lời tin cũ"), .status = MessageStatus::delivered};
  reply.replyTo =
      ReplyRef{uuidOf(1120), peerIdOf(1), QStringLiteral("Tin cũ số 120, mốc120."), QStringLiteral("text"), false};
  putItem(node, ChatItem(uuidOf(1500), false, peerIdOf(1), models::timeFromMs(node.clock().nowMs() - 1000), reply));
  Q_EMIT node.changes();
}

// The app started on a temporary profile, its welcome done, with the people, groups and
// messages of the conversation tests and the long history with Hương.
class App {
 public:
  explicit App(bool dark = false) {
    files::writeAtomic(home.profileDir() + "/data/settings.json",
                       QStringLiteral("{\"onboarded\": true, \"themeMode\": \"%1\"}")
                           .arg(dark ? QStringLiteral("dark") : QStringLiteral("light"))
                           .toUtf8());
    run = std::make_unique<app_test::AppRun>(kRunnerDir);
  }
  ~App() {
    if (run->exitCode) return;
    run->host->requestExit();
    if (!QTest::qWaitFor([this] { return run->exitCode.has_value(); }, 15000)) qWarning("the app did not exit");
  }
  bool start() {
    if (!QTest::qWaitFor([this] { return find("homePage") != nullptr && node() != nullptr; }, 30000)) return false;
    chat_test::seed(*node());
    addLongHistory(*node());
    return QTest::qWaitForWindowExposed(&window());
  }
  ChatNode* node() const {
    AppNode* n = app_main::startedNode();
    return n != nullptr ? n->chatNode() : nullptr;
  }
  QQuickWindow& window() const { return run->host->window(); }
  QQuickItem* find(const QString& name) const { return app_test::findItem(window().contentItem(), name); }
  QObject* homeState() const {
    QQuickItem* page = find(QStringLiteral("homePage"));
    return page != nullptr ? page->property("homeState").value<QObject*>() : nullptr;
  }
  // The home page's list part (its search among them).
  QObject* homeList() const {
    QObject* state = homeState();
    return state != nullptr ? state->property("list").value<QObject*>() : nullptr;
  }
  // Opens the conversation from the home page and waits for its screen, in place (a page
  // pushed in a narrow window has ended its slide).
  bool open(const QString& id) {
    QObject* state = homeState();
    if (state == nullptr) return false;
    QMetaObject::invokeMethod(state, "open", Q_ARG(QString, id), Q_ARG(bool, state->property("wide").toBool()));
    return QTest::qWaitFor(
        [&] {
          QQuickItem* view = find(QStringLiteral("chatView"));
          chat = view != nullptr ? view->property("chatState").value<ChatViewState*>() : nullptr;
          QQuickItem* routes = find(QStringLiteral("routeStack"));
          return chat != nullptr && chat->present() && chat->conversationId() == id && view->isVisible() &&
                 routes != nullptr && !routes->property("busy").toBool();
        },
        kSettleMs);
  }
  void key(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) const { QTest::keyClick(&window(), k, mods); }
  void type(const QString& text) const {
    for (const QChar c : text)
      QTest::sendKeyEvent(QTest::Click, &window(), Qt::Key_unknown, QString(c), Qt::NoModifier);
  }
  // A left click in the middle of the item once it stands still over two frames: a row
  // the list has just built is placed by its positioners when the next frame is prepared.
  bool click(QQuickItem* item) const {
    const auto centre = [item] { return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)); };
    int frames = 0;
    QObject watch;
    QObject::connect(
        &window(), &QQuickWindow::frameSwapped, &watch, [&frames] { ++frames; }, Qt::QueuedConnection);
    QPointF last = centre();
    int sameSince = 0;
    const bool still = QTest::qWaitFor(
        [&] {
          window().update();
          const QPointF now = centre();
          if (now != last) {
            last = now;
            sameSince = frames;
          }
          return frames - sameSince >= 2 && item->width() > 0 && item->height() > 0;
        },
        kSettleMs);
    QTest::mouseClick(&window(), Qt::LeftButton, Qt::NoModifier, centre().toPoint());
    return still;
  }
  QQuickItem* input() const { return find(QStringLiteral("composerInput")); }
  QQuickItem* listView() const { return find(QStringLiteral("messageListView")); }
  MessageListModel* listModel() const {
    QQuickItem* list = find(QStringLiteral("messageList"));
    return list != nullptr ? list->property("model").value<MessageListModel*>() : nullptr;
  }
  // The built row of that item, or null.
  QQuickItem* rowOf(const QString& id) const {
    QQuickItem* view = listView();
    MessageListModel* model = listModel();
    if (view == nullptr || model == nullptr) return nullptr;
    QQuickItem* row = nullptr;
    QMetaObject::invokeMethod(view, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, row), Q_ARG(int, model->entryOf(id)));
    return row;
  }
  // The row of that item stands in the middle of the list (its box holds the middle line)
  // and the list has stopped moving.
  bool centred(const QString& id) const {
    QQuickItem* row = rowOf(id);
    QQuickItem* view = listView();
    if (row == nullptr || view->property("settling").toBool() || view->property("moving").toBool()) return false;
    const QRectF box = row->mapRectToItem(view, QRectF(0, 0, row->width(), row->height()));
    const double middle = view->height() / 2;
    return box.top() <= middle + 1 && box.bottom() >= middle - 1;
  }
  QString where(const QString& id) const {
    QQuickItem* row = rowOf(id);
    if (row == nullptr) return QStringLiteral("not built, entry %1").arg(listModel()->entryOf(id));
    const QRectF box = row->mapRectToItem(listView(), QRectF(0, 0, row->width(), row->height()));
    return QStringLiteral("entry %1 at %2..%3 of %4")
        .arg(listModel()->entryOf(id))
        .arg(box.top())
        .arg(box.bottom())
        .arg(listView()->height());
  }

  app_test::TempHome home;
  std::unique_ptr<app_test::AppRun> run;
  ChatViewState* chat = nullptr;
};

}  // namespace

class ConversationInAppTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QCoreApplication::setOrganizationName("Dorvik");
    QCoreApplication::setApplicationName("Tessaro");
  }

  // Escape closes one thing at a time in the screen's order, and only once nothing is open
  // does the home page clear its search with it (the search beside the screen: 1100 px).
  void escapeClosesInOrderBeforeTheHomePage() {
    App app;
    QVERIFY(app.start());
    app.window().resize(1100, 720);
    QTRY_COMPARE(app.find(QStringLiteral("homePage"))->width(), 1100.0);
    QVERIFY(app.open(kGroup));
    app.homeList()->setProperty("query", QStringLiteral("Phòng"));
    QTRY_VERIFY(app.input() != nullptr && app.input()->hasActiveFocus());
    app.chat->composer()->startReply(uuidOf(5));
    QTRY_VERIFY(app.chat->composer()->replyShown());
    QQuickItem* drawerButton = app.find(QStringLiteral("drawerButton"));
    QVERIFY(drawerButton != nullptr);
    QVERIFY(app.click(drawerButton));
    QTRY_VERIFY(app.chat->composer()->drawerOpen());
    QVERIFY(app.click(app.input()));
    QTRY_VERIFY(app.input()->hasActiveFocus());
    QTRY_VERIFY(!app.chat->composer()->drawerOpen());
    QVERIFY(app.click(drawerButton));
    QTRY_VERIFY(app.chat->composer()->drawerOpen());
    app.input()->forceActiveFocus();
    app.type(QStringLiteral("@"));
    QTRY_VERIFY(!app.chat->mentions()->rows().isEmpty());
    app.key(Qt::Key_F, Qt::ControlModifier);
    QTRY_VERIFY(app.chat->search()->open());
    QTRY_VERIFY(app.find(QStringLiteral("searchField")) != nullptr &&
                app.find(QStringLiteral("searchField"))->hasActiveFocus());
    look::save(&app.window(), QStringLiteral("in-app-everything-open"));

    app.key(Qt::Key_Escape);  // the search bar, its field having the focus
    QTRY_VERIFY(!app.chat->search()->open());
    QTRY_VERIFY(app.input()->hasActiveFocus());
    QVERIFY(!app.chat->mentions()->rows().isEmpty());
    app.key(Qt::Key_Escape);  // the mention picker
    QTRY_VERIFY(app.chat->mentions()->rows().isEmpty());
    QVERIFY(app.chat->composer()->replyShown());
    app.key(Qt::Key_Escape);  // the reply
    QTRY_VERIFY(!app.chat->composer()->replyShown());
    QVERIFY(app.chat->composer()->drawerOpen());
    app.key(Qt::Key_Escape);  // the drawer
    QTRY_VERIFY(!app.chat->composer()->drawerOpen());
    // The closed drawer leaves no room: the composer is back at the screen's bottom.
    QQuickItem* composer = app.find(QStringLiteral("composer"));
    QQuickItem* chatView = app.find(QStringLiteral("chatView"));
    QVERIFY(composer != nullptr && chatView != nullptr);
    QTRY_COMPARE(qRound(composer->mapToItem(chatView, QPointF(0, composer->height())).y()), qRound(chatView->height()));
    QCOMPARE(app.homeList()->property("query").toString(), QStringLiteral("Phòng"));
    QCOMPARE(app.chat->composer()->input()->text(), QStringLiteral("@"));
    app.key(Qt::Key_Escape);  // nothing left in the screen: the home page's search
    QTRY_COMPARE(app.homeList()->property("query").toString(), QString());
  }

  // With the picker open Enter picks the highlighted "@Tất cả" and sends nothing; the next
  // Enter sends the text with its mention.
  void enterPicksTheMention() {
    App app;
    QVERIFY(app.start());
    QVERIFY(app.open(kGroup));
    const qsizetype before = app.node()->messages(kGroup).size();
    QTRY_VERIFY(app.input() != nullptr && app.input()->hasActiveFocus());
    app.type(QStringLiteral("@"));
    QTRY_VERIFY(!app.chat->mentions()->rows().isEmpty());
    QCOMPARE(app.chat->mentions()->rows().first().toMap().value("label").toString(), QStringLiteral("@Tất cả"));
    app.key(Qt::Key_Return);
    QTRY_COMPARE(app.chat->composer()->input()->text(), QStringLiteral("@Tất cả "));
    QTRY_VERIFY(app.chat->mentions()->rows().isEmpty());
    QCOMPARE(app.node()->messages(kGroup).size(), before);
    app.type(QStringLiteral("họp nhé"));
    app.key(Qt::Key_Return);
    QTRY_COMPARE(app.node()->messages(kGroup).size(), before + 1);
    QCOMPARE(app.node()->messages(kGroup).last().mentions(), QStringList{QStringLiteral("all")});
    QCOMPARE(*app.node()->messages(kGroup).last().text(), QStringLiteral("@Tất cả họp nhé"));
  }

  // A pin, search hits and a quote far above what the list has built: each is reached and
  // stands in the middle; the pin and the quote flash their row, the search bar marks its
  // hit. A pin whose message is gone says so.
  void farJumpsReachTheirRows_data() {
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
  }
  void farJumpsReachTheirRows() {
    QFETCH(bool, dark);
    App app(dark);
    QVERIFY(app.start());
    QVERIFY(app.open(peerIdOf(1)));
    QTRY_VERIFY(app.listModel() != nullptr && app.listView() != nullptr);
    const QString oldest = uuidOf(1010);
    QVERIFY(app.rowOf(oldest) == nullptr);

    // The pinned bar, clicked.
    NodeHarness::run(app.node()->extras().pinMessage(peerIdOf(1), oldest));
    QQuickItem* pinned = nullptr;
    QTRY_VERIFY((pinned = app.find(QStringLiteral("pinnedSnippet"))) != nullptr && pinned->isVisible());
    QVERIFY(app.click(pinned));
    QTRY_VERIFY2(app.centred(oldest), qPrintable(app.where(oldest)));
    QTRY_COMPARE(app.listModel()->flashId(), oldest);
    look::save(&app.window(), QStringLiteral("in-app-pin-jump-%1").arg(dark ? "dark" : "light"));

    // Search hits, typed into the bar that Ctrl+F opens: a mark only an old message has,
    // then another; no flash for them, the hit marked in its row.
    QTRY_VERIFY(app.listModel()->flashId().isEmpty());
    app.key(Qt::Key_F, Qt::ControlModifier);
    QQuickItem* field = nullptr;
    QTRY_VERIFY((field = app.find(QStringLiteral("searchField"))) != nullptr && field->hasActiveFocus());
    app.type(QStringLiteral("mốc37."));
    QTRY_COMPARE(app.chat->search()->hitCount(), 1);
    QTRY_VERIFY2(app.centred(uuidOf(1037)), qPrintable(app.where(uuidOf(1037))));
    QCOMPARE(app.listModel()->currentHitId(), uuidOf(1037));
    QVERIFY(app.listModel()->flashId().isEmpty());
    look::save(&app.window(), QStringLiteral("in-app-search-jump-%1").arg(dark ? "dark" : "light"));
    for (int i = 0; i < 6; ++i) app.key(Qt::Key_Backspace);
    app.type(QStringLiteral("mốc250."));
    QTRY_VERIFY2(app.centred(uuidOf(1250)), qPrintable(app.where(uuidOf(1250))));
    app.key(Qt::Key_Escape);
    QTRY_VERIFY(!app.chat->search()->open());

    // The quote of the newest message, clicked at the bottom of the list after the
    // "Về tin mới nhất" button brought it back.
    QQuickItem* toNewest = nullptr;
    QTRY_VERIFY((toNewest = app.find(QStringLiteral("jumpToNewestButton"))) != nullptr && toNewest->isVisible());
    QVERIFY(app.click(toNewest));
    QQuickItem* newest = nullptr;
    QTRY_VERIFY((newest = app.rowOf(uuidOf(1500))) != nullptr && app.listView()->property("atNewest").toBool() &&
                !app.listView()->property("moving").toBool());
    QQuickItem* quote = app_test::findItem(newest, QStringLiteral("quoteBlock"));
    QVERIFY(quote != nullptr && quote->isVisible());
    QVERIFY(app.click(quote));
    QTRY_VERIFY2(app.centred(uuidOf(1120)), qPrintable(app.where(uuidOf(1120))));
    QTRY_COMPARE(app.listModel()->flashId(), uuidOf(1120));

    // A pin whose message went from this machine.
    NodeHarness::run(app.node()->deleteLocally(peerIdOf(1), oldest));
    app.chat->pins()->openPin(oldest);
    QTRY_COMPARE(app_main::rootView()->notices()->text(), QStringLiteral("Tin nhắn này không còn trên máy này."));
  }

  // A focused field's caret is its delegate's, in the theme's accent, and it blinks. Left
  // alone, it stops blinking and stays shown, and the window draws no frame at all (nor for
  // the editor's own caret, whose timer would repaint the window though it draws nothing);
  // typing wakes it again, and losing the focus hides it. The same again once the focus has
  // come back.
  void caretBlinksThenRests_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<bool>("dark");
    QTest::newRow("composer, light") << QStringLiteral("composerInput") << false;
    QTest::newRow("sidebar search, dark") << QStringLiteral("sidebarSearch") << true;
  }
  void caretBlinksThenRests() {
    QFETCH(QString, field);
    QFETCH(bool, dark);
    App app(dark);
    QVERIFY(app.start());
    // Wide, so the sidebar's search stands beside the conversation.
    app.window().resize(1100, 720);
    QTRY_COMPARE(app.find(QStringLiteral("homePage"))->width(), 1100.0);
    QVERIFY(app.open(kGroup));
    QTRY_VERIFY(app.input() != nullptr && app.input()->hasActiveFocus());  // the screen's own focus, first
    QQuickItem* input = app.find(field);
    QVERIFY(input != nullptr && input->isVisible());
    QQuickWindow& window = app.window();
    int frames = 0;
    QObject watch;
    QObject::connect(
        &window, &QQuickWindow::frameSwapped, &watch, [&frames] { ++frames; }, Qt::QueuedConnection);
    const int flash = QGuiApplication::styleHints()->cursorFlashTime();
    QVERIFY(flash > 0);
    const QColor accent = theme::buildTheme(dark ? theme::Brightness::dark : theme::Brightness::light).scheme.primary;
    for (int round = 0; round < 2; ++round) {
      QVERIFY(app.click(input));
      QTRY_VERIFY2(input->hasActiveFocus(), qPrintable(QStringLiteral("round %1").arg(round)));
      QQuickItem* caret = nullptr;
      for (QQuickItem* child : input->childItems())
        if (QByteArray(child->metaObject()->className()).startsWith("Caret")) caret = child;
      QVERIFY(caret != nullptr);
      QVERIFY(caret->isVisible());
      QCOMPARE(caret->property("color").value<QColor>(), accent);
      caret->setProperty("blinkFor", 3 * flash);
      QTRY_COMPARE(caret->opacity(), 0.0);
      QTRY_COMPARE(caret->opacity(), 1.0);

      // At rest: shown, and once the frame for its last change is in (no frame for half a
      // blink), nothing more is drawn over two blinks. Asking for a frame and waiting for one
      // would not do: the swap of the caret's last frame may be the one that arrives.
      QTRY_VERIFY_WITH_TIMEOUT(!caret->property("blinking").toBool(), 20 * flash);
      QCOMPARE(caret->opacity(), 1.0);
      int lastSeen = frames;
      QElapsedTimer sinceFrame;
      sinceFrame.start();
      const auto drawnOut = [&] {
        if (frames == lastSeen) return sinceFrame.elapsed() >= flash / 2;
        lastSeen = frames;
        sinceFrame.restart();
        return false;
      };
      QTRY_VERIFY_WITH_TIMEOUT(drawnOut(), 20 * flash);
      const int framesAtRest = frames;
      QSignalSpy opacity(caret, SIGNAL(opacityChanged()));
      QTest::qWait(2 * flash);
      QCOMPARE(opacity.count(), 0);
      QCOMPARE(frames, framesAtRest);

      // A typed character wakes it.
      app.type(QStringLiteral("x"));
      QVERIFY(caret->property("blinking").toBool());
      QCOMPARE(caret->opacity(), 1.0);
      QTRY_COMPARE(caret->opacity(), 0.0);

      input->setFocus(false);
      QTRY_VERIFY(!input->hasActiveFocus());
      QVERIFY(!caret->isVisible());
      QTRY_VERIFY(!caret->property("blinking").toBool());
    }
  }
};

// The app runs in a network namespace of its own.
TESSARO_TEST_MAIN(int argc, char** argv) {
  const bool isolated = app_test::isolateNetwork();
  runner::HostApplication app(argc, argv);
  if (!isolated) qInfo("not isolated from the machine's network (needs root); listening on loopback only");
  ConversationInAppTest test;
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&test, argc, argv);
}
#include "test_conversation_in_app.moc"

}  // namespace test_conversation_in_app
