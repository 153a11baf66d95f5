// The running app's theme and shell, through its real root (the real host, root view,
// desktop shell and chat node, offscreen, on a temporary profile, with a session bus and a
// notification server of the test's own): every pop-up, menu and drop-down follows the
// theme and its live changes, and so do the round call buttons; the home page's badges,
// search hint and bottom bar take the theme's colours; a click on a message notice opens
// its conversation; closing the window without a tray ends the app; the menus fit their
// entries inside the window; the message menu is the app's menu card on either theme.
#include <QDir>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QtTest>
#include <algorithm>

#include "app_run.h"
#include "app_test_support.h"
#include "files.h"
#include "look.h"
#include "main.h"
#include "message_list.h"
#include "node/chat_node.h"
#include "services.h"
#include "session_bus.h"
#include "stored_item.h"
#include "tessaro_app.h"
#include "theme.h"

namespace test_app_shell {

namespace {

const QString kRunnerDir = QStringLiteral(TESSARO_RUNNER_DIR);
const QString kAn = QStringLiteral("a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1");
const QString kAnsMessage = QStringLiteral("0a0a0a0a-0000-4000-8000-000000000001");

double contrast(const QColor& a, const QColor& b) {
  const double la = theme::relativeLuminance(a), lb = theme::relativeLuminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor colorOf(const QObject* o, const char* property = "color") {
  return o != nullptr ? o->property(property).value<QColor>() : QColor();
}

QString rgb(const QColor& c) { return c.name(QColor::HexRgb); }

// The tool tip that every item's attached ToolTip shows.
QObject* sharedToolTip(QQuickWindow& window) {
  QQuickItem* root = window.contentItem()->childItems().value(0);
  if (root == nullptr || qmlContext(root) == nullptr) return nullptr;
  QQmlExpression expression(qmlContext(root), root, QStringLiteral("ToolTip.toolTip"));
  return expression.evaluate().value<QObject*>();
}

// What the shown pop-ups draw (their items in the window's overlay), the shared tool tip's
// included; such an item carries the pop-up's background.
QList<QQuickItem*> shownPopups(QQuickWindow& window) {
  QList<QQuickItem*> out;
  for (QQuickItem* layer : window.contentItem()->childItems()) {
    if (!layer->inherits("QQuickOverlay")) continue;
    for (QQuickItem* item : layer->childItems())
      if (item->isVisible() && item->inherits("QQuickPopupItem")) out << item;
  }
  return out;
}

// Some pop-up is shown and every shown one has finished its opening transition (a pop-up's
// item is a child of its QQuickPopup, whose "opened" says so).
bool popupsOpened(QQuickWindow& window) {
  const QList<QQuickItem*> popups = shownPopups(window);
  return !popups.isEmpty() && std::all_of(popups.begin(), popups.end(), [](QQuickItem* item) {
    return item->parent() != nullptr && item->parent()->property("opened").toBool();
  });
}

// The shared tool tip's item, when it is shown.
QQuickItem* shownToolTip(QQuickWindow& window) {
  QObject* tip = sharedToolTip(window);
  if (tip == nullptr || !tip->property("visible").toBool()) return nullptr;
  auto* content = tip->property("contentItem").value<QQuickItem*>();
  return content != nullptr ? content->parentItem() : nullptr;
}

// Every visible item of that name at or below the item, in the order they are laid out.
QList<QQuickItem*> itemsNamed(QQuickItem* item, const QString& name) {
  QList<QQuickItem*> out;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* at) {
    if (!at->isVisible()) return;
    if (at->objectName() == name) out << at;
    for (QQuickItem* child : at->childItems()) walk(child);
  };
  if (item != nullptr) walk(item);
  std::sort(out.begin(), out.end(),
            [](QQuickItem* a, QQuickItem* b) { return a->mapToScene(QPointF()).y() < b->mapToScene(QPointF()).y(); });
  return out;
}

QRectF sceneBox(QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); }

// Evaluates an expression (an id, say) where the item was written.
QObject* objectAt(QQuickItem* item, const QString& expression) {
  if (item == nullptr || qmlContext(item) == nullptr) return nullptr;
  QQmlExpression e(qmlContext(item), item, expression);
  return e.evaluate().value<QObject*>();
}

void textsBelow(QQuickItem* item, QList<QQuickItem*>& out) {
  if (!item->isVisible()) return;
  if (item->inherits("QQuickText") && !item->property("text").toString().isEmpty() && item->opacity() > 0) out << item;
  for (QQuickItem* child : item->childItems()) textsBelow(child, out);
}

// Starts the app with the settings given, its welcome already done, and waits for the
// home page.
// The home page's menus and dialogs (its `actions` part).
QObject* actionsOf(QObject* state) { return state != nullptr ? state->property("actions").value<QObject*>() : nullptr; }

struct Started {
  explicit Started(const QString& themeMode) {
    files::writeAtomic(home.profileDir() + "/data/settings.json",
                       QStringLiteral("{\"onboarded\": true, \"themeMode\": \"%1\"}").arg(themeMode).toUtf8());
    run = std::make_unique<app_test::AppRun>(kRunnerDir);
  }
  bool waitHome() {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 30000) {
      if (run->find("homePage") != nullptr && app_main::rootView() != nullptr && node() != nullptr) return true;
      QTest::qWait(20);
    }
    return false;
  }
  ChatNode* node() const {
    AppNode* n = app_main::startedNode();
    return n != nullptr ? n->chatNode() : nullptr;
  }
  QObject* homeState() const {
    QQuickItem* page = run->find("homePage");
    return page != nullptr ? page->property("homeState").value<QObject*>() : nullptr;
  }
  QQuickWindow& window() const { return run->host->window(); }
  // A live change of the theme setting, as the settings dialog saves it.
  bool switchTheme(const QString& mode) {
    node()->settings().themeMode = mode;
    emit node()->changes();
    const double target = mode == QLatin1String("dark") ? 1.0 : 0.0;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 5000 && app_main::rootView()->darkness() != target) QTest::qWait(10);
    return app_main::rootView()->darkness() == target;
  }
  bool resize(int width, int height) {
    window().resize(width, height);
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 5000 && run->find("homePage")->width() != width) QTest::qWait(10);
    QTest::qWait(50);
    return run->find("homePage")->width() == width;
  }
  void exit() {
    run->host->requestExit();
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 15000 && !run->exitCode) QTest::qWait(20);
  }

  app_test::TempHome home;
  std::unique_ptr<app_test::AppRun> run;
};

AppTheme themeFor(bool dark) { return theme::buildTheme(dark ? theme::Brightness::dark : theme::Brightness::light); }

}  // namespace

class TestAppShell : public QObject {
  Q_OBJECT

  std::unique_ptr<app_test::PrivateBus> bus;

  // Every shown pop-up is drawn on the theme's menu colour, and every text in it reads
  // against that colour.
  static void checkPopupsFollow(Started& app, bool dark, const QString& what) {
    const AppTheme theme = themeFor(dark);
    const QList<QQuickItem*> popups = shownPopups(app.window());
    QVERIFY2(!popups.isEmpty(), qPrintable(what + ": no pop-up shown"));
    for (QQuickItem* popupItem : popups) {
      if (popupItem == shownToolTip(app.window())) continue;
      auto* background = popupItem->property("background").value<QQuickItem*>();
      QVERIFY2(background != nullptr, qPrintable(what));
      const QColor card = colorOf(background);
      QVERIFY2(rgb(card) == rgb(theme.popupMenu.background),
               qPrintable(what + ": card " + rgb(card) + ", theme's menu colour " + rgb(theme.popupMenu.background)));
      QList<QQuickItem*> texts;
      textsBelow(popupItem, texts);
      QVERIFY2(!texts.isEmpty(), qPrintable(what + ": no text"));
      for (QQuickItem* text : texts) {
        QColor ink = colorOf(text);
        if (!text->isEnabled()) continue;  // a disabled entry is dimmed on purpose
        // An outlined glyph (the message menu's outlined icons) is drawn in its style colour.
        if (ink.alpha() == 0 && text->property("style").toInt() != 0) ink = colorOf(text, "styleColor");
        ink.setAlphaF(1);
        const double ratio = contrast(ink, card);
        QVERIFY2(ratio >= 4.5, qPrintable(what + ": \"" + text->property("text").toString() + "\" " + rgb(ink) +
                                          " on " + rgb(card) + ", contrast " + QString::number(ratio, 'f', 2)));
      }
    }
  }

 private Q_SLOTS:
  void initTestCase() {
    QCoreApplication::setOrganizationName("Dorvik");
    QCoreApplication::setApplicationName("Tessaro");
    // The app's session bus is the test's own, before anything reaches a bus.
    bus = std::make_unique<app_test::PrivateBus>();
    QVERIFY2(!bus->address.isEmpty(), "dbus-daemon did not start");
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus->address.toUtf8());
  }
  void cleanupTestCase() { bus.reset(); }

  // The window is mapped only with the app's content in it: never an empty (black) window
  // while start-up runs; it is shown once, by the app's ready-to-show step.
  void windowIsShownWithItsContent() {
    app_test::TempHome home;
    files::writeAtomic(home.profileDir() + "/data/settings.json", "{\"onboarded\": true}");
    bool shownEmpty = false;
    int shows = 0;
    auto host = std::make_unique<runner::Host>(runner::Host::Options{kRunnerDir, {}});
    host->openWindow();
    QObject::connect(&host->window(), &QWindow::visibleChanged, [&](bool visible) {
      if (!visible) return;
      ++shows;
      if (host->rootItem() == nullptr) shownEmpty = true;
    });
    std::optional<int> exitCode;
    host->setExitAction([&](int code) { exitCode = code; });
    host->registerNativeServices();
    QVERIFY2(!host->window().isVisible(), "mapped before the app has content");
    app_main::main(host.get());
    QTRY_VERIFY_WITH_TIMEOUT(host->rootItem() != nullptr && host->window().isVisible(), 30000);
    QVERIFY(!shownEmpty);
    QCOMPARE(shows, 1);
    host->requestExit();
    QTRY_VERIFY_WITH_TIMEOUT(exitCode.has_value(), 15000);
    app_main::resetForTesting();
    host.reset();
    for (int i = 0; i < 5; ++i) {
      QCoreApplication::sendPostedEvents();
      QCoreApplication::processEvents();
    }
    AppLog::resetForTesting();
  }

  // The options menu, the conversation menu, the conversation header's menu, the message
  // menu and the settings' narrow section drop-down, in the theme the app started with and
  // after live switches both ways.
  void popupsFollowTheThemeAndItsLiveChanges() {
    Started app(QStringLiteral("light"));
    QVERIFY(app.waitHome());
    app_test::QmlWarningWatch watch;
    ChatNode* node = app.node();
    node->addContact(kAn, QStringLiteral("An"));
    putItem(*node, ChatItem(kAnsMessage, false, kAn, models::timeFromMs(node->clock().nowMs()),
                            {.text = QStringLiteral("Chiều nay họp nhé"), .status = MessageStatus::delivered}));
    Q_EMIT node->changes();
    QVERIFY(app.resize(1100, 720));
    QObject* state = app.homeState();
    QVERIFY(state != nullptr);

    const QList<bool> modes{false, true, false, true};
    for (int round = 0; round < modes.size(); ++round) {
      const bool dark = modes[round];
      if (round > 0) QVERIFY(app.switchTheme(dark ? "dark" : "light"));
      const QString mode = dark ? "dark" : "light";

      QVERIFY(QMetaObject::invokeMethod(actionsOf(state), "optionsMenu", Q_ARG(double, 300), Q_ARG(double, 60)));
      QTRY_VERIFY(popupsOpened(app.window()));
      checkPopupsFollow(app, dark, "options menu, " + mode);
      if (round < 2) look::save(&app.window(), "popup-options-menu-" + mode + (round ? "-live" : ""));
      QTest::keyClick(&app.window(), Qt::Key_Escape);
      QTRY_VERIFY(shownPopups(app.window()).isEmpty());

      QVERIFY(QMetaObject::invokeMethod(actionsOf(state), "conversationMenu", Q_ARG(QString, kAn), Q_ARG(double, 200),
                                        Q_ARG(double, 200)));
      QTRY_VERIFY(popupsOpened(app.window()));
      checkPopupsFollow(app, dark, "conversation menu, " + mode);
      if (round < 2) look::save(&app.window(), "popup-conversation-menu-" + mode + (round ? "-live" : ""));
      QTest::keyClick(&app.window(), Qt::Key_Escape);
      QTRY_VERIFY(shownPopups(app.window()).isEmpty());

      // A plain menu of the screens (the conversation header's).
      QVERIFY(QMetaObject::invokeMethod(state, "open", Q_ARG(QString, kAn), Q_ARG(bool, true)));
      QQuickItem* overflow = nullptr;
      QTRY_VERIFY((overflow = app_test::findItem(app.window().contentItem(), "headerOverflow")) != nullptr);
      QObject* headerMenu = objectAt(overflow, QStringLiteral("overflowMenu"));
      QVERIFY(headerMenu != nullptr);
      QVERIFY(QMetaObject::invokeMethod(headerMenu, "open"));
      QTRY_VERIFY(popupsOpened(app.window()));
      checkPopupsFollow(app, dark, "conversation header menu, " + mode);
      if (round < 2) look::save(&app.window(), "popup-header-menu-" + mode + (round ? "-live" : ""));
      QVERIFY(QMetaObject::invokeMethod(headerMenu, "close"));
      QTRY_VERIFY(shownPopups(app.window()).isEmpty());

      // The message menu of a message in the open conversation, on the app's menu card.
      QQuickItem* list = nullptr;
      QTRY_VERIFY((list = app_test::findItem(app.window().contentItem(), "messageList")) != nullptr &&
                  list->isVisible());
      auto* messages = list->property("model").value<MessageListModel*>();
      QVERIFY(messages != nullptr);
      QTRY_VERIFY(messages->entryOf(kAnsMessage) >= 0);
      messages->openMenu(kAnsMessage, list, 500, 300);
      QTRY_VERIFY(popupsOpened(app.window()));
      QVERIFY(app_test::findItem(app.window().contentItem(), "messageMenuCard") != nullptr);
      checkPopupsFollow(app, dark, "message menu, " + mode);
      if (round < 2) look::save(&app.window(), "popup-message-menu-" + mode + (round ? "-live" : ""));
      QObject* messageMenu = app.window().contentItem()->findChild<QObject*>("messageMenu");
      QVERIFY(messageMenu != nullptr);
      QVERIFY(QMetaObject::invokeMethod(messageMenu, "close"));
      QTRY_VERIFY(shownPopups(app.window()).isEmpty());
    }

    // The settings dialog in a narrow window (below 760 px): its section drop-down.
    QVERIFY(app.resize(700, 720));
    QVERIFY(QMetaObject::invokeMethod(actionsOf(state), "showSettings"));
    QQuickItem* dropDown = nullptr;
    QTRY_VERIFY((dropDown = app_test::findItem(app.window().contentItem(), "settingsSectionDropDown")) != nullptr &&
                dropDown->isVisible());
    auto* dropDownPopup = dropDown->property("popup").value<QObject*>();
    QVERIFY(dropDownPopup != nullptr);
    for (bool dark : {true, false, true}) {
      QVERIFY(app.switchTheme(dark ? "dark" : "light"));
      QVERIFY(QMetaObject::invokeMethod(dropDownPopup, "open"));
      QTRY_VERIFY(popupsOpened(app.window()));
      checkPopupsFollow(app, dark, QStringLiteral("settings section drop-down, ") + (dark ? "dark" : "light"));
      look::save(&app.window(), QStringLiteral("popup-settings-dropdown-") + (dark ? "dark" : "light"));
      QVERIFY(QMetaObject::invokeMethod(dropDownPopup, "close"));
      QTRY_VERIFY(shownPopups(app.window()).isEmpty());
    }
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
    app.exit();
  }

  // The round call buttons, the unread badges, the search hint and the bottom bar take
  // the theme's colours, in the starting theme and after a live switch.
  void homeColoursFollowTheTheme() {
    Started app(QStringLiteral("light"));
    QVERIFY(app.waitHome());
    app.node()->addContact(kAn, QStringLiteral("An"));
    QVERIFY(app.resize(1100, 720));
    QObject* state = app.homeState();
    QVERIFY(state != nullptr);
    QVERIFY(QMetaObject::invokeMethod(state, "open", Q_ARG(QString, kAn), Q_ARG(bool, true)));
    QQuickItem* voice = nullptr;
    QTRY_VERIFY((voice = app_test::findItem(app.window().contentItem(), "voiceCall")) != nullptr && voice->isVisible());

    for (bool dark : {false, true, false}) {
      QVERIFY(app.switchTheme(dark ? "dark" : "light"));
      const AppTheme theme = themeFor(dark);
      const QString mode = dark ? "dark" : "light";
      QVERIFY(app.resize(1100, 720));
      QTRY_VERIFY((voice = app_test::findItem(app.window().contentItem(), "voiceCall")) != nullptr &&
                  voice->isVisible());
      const auto style = voice->property("styleSet").value<CallButtonStyle>();
      QCOMPARE(rgb(style.background), rgb(theme.colors.accentSoft()));
      QCOMPARE(rgb(style.icon), rgb(theme.colors.accent()));

      QQuickItem* search = app_test::findItem(app.window().contentItem(), "sidebarSearch");
      QVERIFY(search != nullptr);
      const QColor hint = colorOf(search, "placeholderTextColor");
      const QColor field = colorOf(search->property("background").value<QQuickItem*>());
      QVERIFY2(contrast(hint, field) >= 4.5, qPrintable(mode + ": search hint " + rgb(hint) + " on " + rgb(field) +
                                                        ", contrast " + QString::number(contrast(hint, field))));
      // The sidebar lies on the page background, the window's own colour, and paints no layer
      // of its own: below its few rows the window shows that colour.
      const auto sidebarShowsThePage = [&app, &theme] {
        QQuickItem* sidebar = app_test::findItem(app.window().contentItem(), "homeSidebar");
        QVERIFY(sidebar != nullptr);
        QCOMPARE(colorOf(sidebar).alpha(), 0);
        QCOMPARE(rgb(app.window().color()), rgb(theme.pageBackground));
        const QPoint below = sidebar->mapToScene({20, sidebar->height() * 0.8}).toPoint();
        QTRY_COMPARE(rgb(app.window().grabWindow().pixelColor(below)), rgb(theme.scheme.surface));
      };
      sidebarShowsThePage();
      if (QTest::currentTestFailed()) return;
      look::save(&app.window(), "home-wide-" + mode);

      QVERIFY(app.resize(800, 720));
      QQuickItem* bar = nullptr;
      QTRY_VERIFY((bar = app_test::findItem(app.window().contentItem(), "homeBottomBar")) != nullptr &&
                  bar->isVisible());
      QCOMPARE(rgb(colorOf(bar)), rgb(theme.scheme.surface));
      QQuickItem* badge = app_test::findItem(app.window().contentItem(), "destinationBadge");
      QVERIFY(badge != nullptr);
      QCOMPARE(rgb(colorOf(badge)), rgb(theme.colors.action()));
      QCOMPARE(rgb(colorOf(badge, "ink")), rgb(theme.colors.onAction()));
      sidebarShowsThePage();
      if (QTest::currentTestFailed()) return;
      look::save(&app.window(), "home-narrow-" + mode);
    }
    app.exit();
  }

  // A click on a message notice, through the session bus, opens its conversation: beside
  // the list in a wide window, as a page of its own in a narrow one.
  void clickOnANoticeOpensItsConversation_data() {
    QTest::addColumn<int>("width");
    QTest::newRow("wide") << 1100;
    QTest::newRow("narrow") << 800;
  }
  void clickOnANoticeOpensItsConversation() {
    QFETCH(int, width);
    app_test::NotificationServer server(bus->address);
    QVERIFY(server.ready);
    Started app(QStringLiteral("light"));
    QVERIFY(app.waitHome());
    ChatNode* node = app.node();
    node->addContact(kAn, QStringLiteral("An"));
    QVERIFY(app.resize(width, 720));
    QObject* state = app.homeState();
    // Hidden to the tray: the notice is shown.
    app.window().hide();
    ChatItem::Fields fields;
    fields.text = QStringLiteral("họp lúc 3 giờ nhé");
    emit node->incoming(
        ChatItem(QStringLiteral("m-1"), false, kAn, models::Time(std::chrono::seconds(1'700'000'000)), fields));
    QTRY_COMPARE_WITH_TIMEOUT(server.notices.size(), 1, 10000);
    QCOMPARE(server.notices[0].summary, QStringLiteral("An"));
    QVERIFY(server.notices[0].actions.contains(QStringLiteral("default")));
    // A user clicks only a notice that is on screen: the server's answer naming it is back.
    auto* notifier = dynamic_cast<runner::NotificationService*>(app.run->host->services().notifications);
    QVERIFY(notifier != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(notifier->handlesClick(server.notices[0].id), 10000);
    QVERIFY(server.click(server.notices[0].id));
    QTRY_VERIFY_WITH_TIMEOUT(app.window().isVisible(), 10000);
    if (width >= 900) {
      QTRY_COMPARE_WITH_TIMEOUT(state->property("openId").toString(), kAn, 10000);
    } else {
      auto* routes = app_main::rootView()->routes();
      QTRY_COMPARE_WITH_TIMEOUT(routes->depth(), 2, 10000);
    }
    QQuickItem* view = nullptr;
    QTRY_VERIFY((view = app_test::findItem(app.window().contentItem(), "chatView")) != nullptr && view->isVisible() &&
                view->property("conversationId").toString() == kAn);
    look::save(&app.window(), QStringLiteral("notice-click-opened-") + (width >= 900 ? "wide" : "narrow"));
    app.exit();
  }

  // Without a tray icon (no status notifier host on this bus) closing the window runs the
  // exit sequence: the app ends instead of hiding where nothing could bring it back.
  void closingWithoutATrayEndsTheApp() {
    Started app(QStringLiteral("light"));
    QVERIFY(app.waitHome());
    QVERIFY(!desktop_shell::hasTray());
    QTRY_VERIFY(app.window().isVisible());
    app.window().close();
    QTRY_VERIFY_WITH_TIMEOUT(app.run->exitCode.has_value(), 15000);
    QCOMPARE(*app.run->exitCode, 0);
    QCOMPARE(app.run->exitSteps, (QStringList{"call controller", "giải phóng âm thanh", "dừng máy",
                                              "trả cổng đánh thức", "dừng theo dõi lỗi", "exit"}));
  }

  // The menus are as wide as their entries (up to the window) and stay inside it; the
  // options button's tip does not cover the menu it opened.
  void menusFitTheirEntriesInsideTheWindow_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("dark");
    QTest::newRow("1600, light") << 1600 << false;
    QTest::newRow("1100, dark") << 1100 << true;
    QTest::newRow("800, light") << 800 << false;
    QTest::newRow("420, dark") << 420 << true;
  }
  void menusFitTheirEntriesInsideTheWindow() {
    QFETCH(int, width);
    QFETCH(bool, dark);
    Started app(dark ? QStringLiteral("dark") : QStringLiteral("light"));
    QVERIFY(app.waitHome());
    app.node()->addContact(kAn, QStringLiteral("An"));
    QVERIFY(app.resize(width, 720));
    QObject* state = app.homeState();
    const QString mode = QString::number(width) + (dark ? "-dark" : "-light");

    // The options menu from its button, hovered long enough for its tip first.
    QQuickItem* button = app_test::findItem(app.window().contentItem(), "headerOptions");
    QVERIFY(button != nullptr && button->isVisible());
    const QPoint centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint();
    QTest::mouseMove(&app.window(), centre);
    QTRY_VERIFY(shownToolTip(app.window()) != nullptr);
    QTest::mouseClick(&app.window(), Qt::LeftButton, Qt::NoModifier, centre);
    QObject* menu = nullptr;
    QTRY_VERIFY((menu = app.window().contentItem()->findChild<QObject*>("homeMenu")) != nullptr &&
                menu->property("opened").toBool());
    QTest::qWait(700);  // longer than the tip's delay
    auto checkMenu = [&](const QString& what) {
      auto* menuItem = menu->property("contentItem").value<QQuickItem*>();
      QVERIFY(menuItem != nullptr);
      const QRectF box = menuItem->parentItem()->mapRectToScene(
          QRectF(0, 0, menuItem->parentItem()->width(), menuItem->parentItem()->height()));
      QVERIFY2(box.left() >= 0 && box.right() <= width && box.top() >= 0 && box.bottom() <= 720,
               qPrintable(what + ": menu at " +
                          QString("%1,%2 %3x%4").arg(box.x()).arg(box.y()).arg(box.width()).arg(box.height())));
      const QList<QQuickItem*> labels = itemsNamed(menuItem, "menuLabel");
      QVERIFY(!labels.isEmpty());
      for (QQuickItem* label : labels) {
        if (!label->isVisible()) continue;
        // Whole where the window leaves the room, with room to spare at the edge.
        if (width >= 800)
          QVERIFY2(label->width() >= label->property("implicitWidth").toDouble() - 0.5,
                   qPrintable(what + ": \"" + label->property("text").toString() + "\" cut"));
        const QRectF text = label->mapRectToScene(QRectF(0, 0, label->width(), label->height()));
        QVERIFY2(text.right() <= box.right() - 12,
                 qPrintable(what + ": \"" + label->property("text").toString() + "\" touches the edge"));
      }
    };
    checkMenu("options menu");
    if (QTest::currentTestFailed()) return;
    // No tip over the menu's entries.
    QQuickItem* first = itemsNamed(menu->property("contentItem").value<QQuickItem*>(), "menuLabel").value(0);
    QVERIFY(first != nullptr);
    const QRectF firstBox = first->mapRectToScene(QRectF(0, 0, first->width(), first->height()));
    if (QQuickItem* tip = shownToolTip(app.window()))
      QVERIFY2(!sceneBox(tip).intersects(firstBox), "the button's tip covers the first entry");
    look::save(&app.window(), "menu-options-" + mode);
    QTest::keyClick(&app.window(), Qt::Key_Escape);
    QTRY_VERIFY(shownPopups(app.window()).isEmpty() || !app.window().contentItem()->findChild<QObject*>("homeMenu"));

    // The conversation menu opened near the window's bottom right corner.
    QVERIFY(QMetaObject::invokeMethod(actionsOf(state), "conversationMenu", Q_ARG(QString, kAn),
                                      Q_ARG(double, width - 10), Q_ARG(double, 700)));
    QTRY_VERIFY((menu = app.window().contentItem()->findChild<QObject*>("homeMenu")) != nullptr &&
                menu->property("opened").toBool());
    checkMenu("conversation menu");
    if (QTest::currentTestFailed()) return;
    look::save(&app.window(), "menu-conversation-" + mode);
    QTest::keyClick(&app.window(), Qt::Key_Escape);

    // A menu of the screens (the conversation header's): its entries whole.
    QVERIFY(QMetaObject::invokeMethod(state, "open", Q_ARG(QString, kAn), Q_ARG(bool, width >= 900)));
    QQuickItem* overflow = nullptr;
    QTRY_VERIFY((overflow = app_test::findItem(app.window().contentItem(), "headerOverflow")) != nullptr);
    QObject* headerMenu = objectAt(overflow, QStringLiteral("overflowMenu"));
    QVERIFY(headerMenu != nullptr);
    QVERIFY(QMetaObject::invokeMethod(headerMenu, "open"));
    QTRY_VERIFY(headerMenu->property("opened").toBool());
    const int entries = headerMenu->property("count").toInt();
    QVERIFY(entries > 0);
    for (int i = 0; i < entries; ++i) {
      QQuickItem* entry = nullptr;
      QVERIFY(QMetaObject::invokeMethod(headerMenu, "itemAt", Q_RETURN_ARG(QQuickItem*, entry), Q_ARG(int, i)));
      QVERIFY(entry != nullptr);
      QVERIFY2(entry->width() >= entry->implicitWidth() - 0.5,
               qPrintable("header menu: \"" + entry->property("text").toString() + "\" cut"));
      const QRectF box = sceneBox(entry);
      QVERIFY2(box.left() >= 0 && box.right() <= width, "header menu outside the window");
    }
    look::save(&app.window(), "menu-header-" + mode);
    QVERIFY(QMetaObject::invokeMethod(headerMenu, "close"));
    app.exit();
  }
};

// The app and the programs this test starts run in a network namespace of their own.
TESSARO_TEST_MAIN(int argc, char** argv) {
  const bool isolated = app_test::isolateNetwork();
  runner::HostApplication app(argc, argv);
  if (!isolated) qInfo("not isolated from the machine's network (needs root); listening on loopback only");
  TestAppShell test;
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&test, argc, argv);
}
#include "test_app_shell.moc"

}  // namespace test_app_shell
