// The shared dialogs: each dialog's answers (its buttons, Escape, a tap outside), the
// text prompt's rules, the problem report's width and technical details, the picture
// confirmation, dialogs whose window or layer goes away while they are open, stacked
// dialogs and the focus, and the dialog layer of the root view inside the scopes.
//
// The UI is driven as a user would: keys on the window, clicks at item centres.
#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickTextDocument>
#include <QQuickWindow>
#include <QScreen>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QtTest>
#include <memory>

#include "app_host.h"
#include "app_module.h"
#include "app_test_support.h"
#include "call_controller.h"
#include "dialog_host.h"
#include "dialogs.h"
#include "fake_clipboard.h"
#include "host_api.h"
#include "main.h"
#include "node_starter.h"
#include "notices.h"
#include "routes.h"
#include "scopes.h"
#include "startup_error.h"
#include "technical_details.h"
#include "tessaro_app.h"
#include "theme.h"
#include "timing.h"

namespace test_dialogs {

namespace {

// Lets what the last input queued run (the dialogs answer through queued calls), without
// waiting for anything else.
void deliverQueued() {
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
}

// ---- the host's clipboard ----

using app_test::FakeClipboard;

class FakeHost : public app_test::StubHost {
 public:
  FakeHost(QQmlEngine& engine, QQuickWindow& window, host::Clipboard* clipboard) : StubHost(engine, window) {
    nativeServices.clipboard = clipboard;
  }
};

// ---- a window with a page and a dialog layer inside a NoticeScope ----

const char* kSceneQml = R"(
import QtQuick
import QtQuick.Controls
import Tessaro

ThemedRoot {
    id: root
    required property var theme
    required property NoticeHost notices
    anchors.fill: parent
    appTheme: root.theme

    NoticeScope {
        anchors.fill: parent
        host: root.notices
        Item {
            Item {
                objectName: "page"
                anchors.fill: parent
                TextField { objectName: "pageField"; x: 10; y: 10; width: 200; focus: true }
                Button { objectName: "pageButton"; x: 10; y: 60; text: "Trang"; focusPolicy: Qt.StrongFocus }
            }
            DialogLayer { anchors.fill: parent }
            NoticeBar {
                objectName: "noticeBar"
                notices: root.notices
                anchors.horizontalCenter: parent.horizontalCenter
            }
        }
    }
}
)";

class Scene {
 public:
  explicit Scene(int width = 800, int height = 600) : notices(clock) {
    window = std::make_unique<QQuickWindow>();
    window->resize(width, height);
    QQmlComponent component(&engine);
    component.setData(kSceneQml, app_test::sceneUrl("DialogTestScene.qml"));
    if (!component.isReady()) qFatal("%s", qPrintable(component.errorString()));
    QObject* made = component.beginCreate(engine.rootContext());
    component.setInitialProperties(made, {{"theme", QVariant::fromValue(theme::buildTheme(theme::Brightness::light))},
                                          {"notices", QVariant::fromValue<QObject*>(&notices)}});
    root.reset(qobject_cast<QQuickItem*>(made));
    root->setParentItem(window->contentItem());
    component.completeCreate();
    window->show();
    window->requestActivate();
    if (!QTest::qWaitForWindowActive(window.get())) qWarning("the test window did not become active");
  }
  ~Scene() {
    root.reset();
    window.reset();
  }

  // Lays out and draws one frame (the layouts settle in it) and gives its picture.
  QImage frame() const { return window->grabWindow(); }

  QQuickItem* find(const QString& name) const {
    if (!root) return nullptr;
    return root->findChild<QQuickItem*>(name);
  }
  QQuickItem* page() const { return find("page"); }
  QQuickItem* layer() const { return find("dialogLayer"); }
  // The open dialogs of the layer, oldest first.
  QList<QQuickItem*> dialogs() const {
    QList<QQuickItem*> open;
    if (QQuickItem* l = layer())
      for (QQuickItem* child : l->childItems())
        if (child->isVisible()) open << child;
    return open;
  }
  QQuickItem* top() const { return dialogs().isEmpty() ? nullptr : dialogs().last(); }
  QQuickItem* inTop(const QString& name) const { return top() ? top()->findChild<QQuickItem*>(name) : nullptr; }

  void click(QQuickItem* item) const {
    QVERIFY(item != nullptr);
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre.toPoint());
  }
  void key(Qt::Key key) const { QTest::keyClick(window.get(), key); }
  void type(const QString& text) const {
    for (QChar c : text) QTest::keyClick(window.get(), c.toLatin1());
  }
  // A tap on the backdrop, in the top-left corner of the window.
  void tapOutside() const { QTest::mouseClick(window.get(), Qt::LeftButton, {}, QPoint(4, 4)); }

  timing::FakeClock clock;
  app_test::AppEngine engine;
  NoticeHost notices;
  std::unique_ptr<QQuickWindow> window;
  std::unique_ptr<QQuickItem> root;
};

// ---- running a dialog operation ----

using Answer = std::shared_ptr<std::optional<QVariant>>;

QCoro::Task<void> into(QCoro::Task<QVariant> task, Answer out) { *out = co_await std::move(task); }
QCoro::Task<void> into(QCoro::Task<bool> task, Answer out) {
  const bool value = co_await std::move(task);
  *out = QVariant(value);
}
QCoro::Task<void> into(QCoro::Task<std::optional<QString>> task, Answer out) {
  const std::optional<QString> value = co_await std::move(task);
  *out = value ? QVariant(*value) : QVariant();
}
QCoro::Task<void> into(QCoro::Task<void> task, Answer out) {
  co_await std::move(task);
  *out = QVariant(QStringLiteral("closed"));
}

// Starts the operation (it runs up to its dialog at once) and gives its answer once it
// has completed.
template <typename T>
Answer start(QCoro::Task<T> task) {
  auto out = std::make_shared<std::optional<QVariant>>();
  into(std::move(task), out);
  return out;
}

QByteArray pngOf(int width, int height, QColor color) {
  QImage image(width, height, QImage::Format_ARGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

QString textOf(QQuickItem* item) { return item != nullptr ? item->property("text").toString() : QString(); }

bool isPlainText(QQuickItem* item) { return item != nullptr && item->property("textFormat").toInt() == 0; }

// The y of an item's top in the coordinates of another.
double topIn(QQuickItem* item, QQuickItem* reference) { return item->mapToItem(reference, QPointF(0, 0)).y(); }

// ---- a node for the root view ----

class QuietNode : public app_test::StubNode {
 public:
  QuietNode() : StubNode(QStringLiteral("0123456789abcdef0123456789abcdef01234567")) {}
};

}  // namespace

class TestDialogs : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() { app_module::registerTypes(); }

  void init() {
    _watch = std::make_unique<app_test::QmlWarningWatch>();
    _expectedWarnings = 0;
  }
  void cleanup() {
    // Let the removed dialogs go before the next test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const QStringList warnings = _watch->warnings().mid(_expectedWarnings);
    _watch.reset();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
  }

  // The root view: the layer lies above the route stack inside the call overlay host, so
  // a dialog sees the node, the call controller and the notices; without a node (the
  // start-up error screen) it still has a layer inside the notice scope. (First, so the
  // dialogs' own types are registered after the root view has imported the module, as
  // in the app.)
  void layerOfTheRootView_data() {
    QTest::addColumn<bool>("withNode");
    QTest::newRow("with the node") << true;
    QTest::newRow("start-up error") << false;
  }
  void layerOfTheRootView() {
    QFETCH(bool, withNode);
    app_test::AppEngine engine;
    QuietNode node;
    std::unique_ptr<TessaroApp> app =
        withNode ? TessaroApp::withNode(&node, nullptr) : TessaroApp::withError(QStringLiteral("errno = 28"), nullptr);
    QQuickWindow window;
    window.resize(900, 700);
    QQmlComponent component(&engine, app_module::fileUrl("app/RootView.qml"));
    QVERIFY2(component.isReady(), qPrintable(component.errorString()));
    QObject* made = component.beginCreate(engine.rootContext());
    component.setInitialProperties(made, {{"app", QVariant::fromValue<QObject*>(app.get())}});
    std::unique_ptr<QQuickItem> root(qobject_cast<QQuickItem*>(made));
    root->setParentItem(window.contentItem());
    component.completeCreate();
    root->setSize(window.size());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QQuickItem* routes = root->findChild<QQuickItem*>("routeStack");
    const QString pageName = withNode ? QStringLiteral("homePage") : QStringLiteral("startupError");
    QQuickItem* page = nullptr;
    QTRY_VERIFY((page = root->findChild<QQuickItem*>(pageName)) != nullptr);
    QQuickItem* layer = dialogs::dialogLayerFor(page);
    QVERIFY(layer != nullptr);
    QCOMPARE(layer->parentItem(), routes->parentItem());
    QVERIFY(layer->parentItem()->childItems().indexOf(layer) > layer->parentItem()->childItems().indexOf(routes));
    QCOMPARE(layer->size(), QSizeF(window.size()));
    if (withNode) QCOMPARE(layer->parentItem()->objectName(), QStringLiteral("callOverlayHost"));

    Answer answer = start(dialogs::confirm(page, "Xóa?", "Xóa liên hệ này.", "Xóa"));
    QQuickItem* dialog = layer->childItems().value(0);
    QVERIFY(dialog != nullptr);
    QCOMPARE(scopes::noticeHostOf(dialog), app->notices());
    QCOMPARE(scopes::nodeOf(dialog), withNode ? static_cast<QObject*>(&node) : nullptr);
    QCOMPARE(scopes::callControllerOf(dialog), withNode ? app->callControllerObject() : nullptr);
    QQuickItem* card = dialog->findChild<QQuickItem*>("dialogCard");
    QCOMPARE(card->property("color").value<QColor>(), app->theme().dialog.background);
    QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint(3, 3));
    QTRY_VERIFY(answer->has_value());
    QCOMPARE(**answer, QVariant(false));

    // A pop-up of a page lies in the window's overlay, outside the route stack; it still
    // reaches the scopes through the route stack.
    QQmlComponent popupComponent(&engine);
    popupComponent.setData(
        "import QtQuick\nimport QtQuick.Controls\n"
        "Popup { contentItem: Item { objectName: \"popupContent\" } }",
        app_test::sceneUrl("PopupTest.qml"));
    QVERIFY2(popupComponent.isReady(), qPrintable(popupComponent.errorString()));
    std::unique_ptr<QObject> popup(
        popupComponent.createWithInitialProperties({{"parent", QVariant::fromValue<QObject*>(page)}}));
    QVERIFY(popup != nullptr);
    QMetaObject::invokeMethod(popup.get(), "open");
    QQuickItem* content = popup->property("contentItem").value<QQuickItem*>();
    QTRY_VERIFY(content != nullptr && content->window() == &window);
    QCOMPARE(scopes::noticeHostOf(content), app->notices());
    QCOMPARE(scopes::nodeOf(content), withNode ? static_cast<QObject*>(&node) : nullptr);
  }

  // The route stack shows what the routes hold: pages pushed and popped from C++ above
  // the home page, which stays; a page found from inside reaches its routes; a text that
  // names no page of the app, or a page that cannot be made, is refused.
  void routesPushAndPopFromCpp() {
    app_test::AppEngine engine;
    QuietNode node;
    std::unique_ptr<TessaroApp> app = TessaroApp::withNode(&node, nullptr);
    QQuickWindow window;
    window.resize(900, 700);
    QQmlComponent component(&engine, app_module::fileUrl("app/RootView.qml"));
    QVERIFY2(component.isReady(), qPrintable(component.errorString()));
    std::unique_ptr<QQuickItem> root(qobject_cast<QQuickItem*>(
        component.createWithInitialProperties({{"app", QVariant::fromValue<QObject*>(app.get())}})));
    QVERIFY(root != nullptr);
    root->setParentItem(window.contentItem());
    root->setSize(window.size());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    Routes* routes = app->routes();
    QQuickItem* stack = nullptr;
    QTRY_VERIFY((stack = root->findChild<QQuickItem*>("routeStack")) != nullptr);
    auto current = [stack] { return stack->property("currentItem").value<QQuickItem*>(); };
    // The home route: the lock gate around the home page.
    QTRY_VERIFY(current() != nullptr && current()->objectName() == "lockGate");
    QQuickItem* home = current();
    QCOMPARE(Routes::of(home), routes);
    QCOMPARE(routes->depth(), 1);
    QVERIFY(!routes->pop());

    QVERIFY(routes->push("app/StartupError.qml", {{"error", "errno = 28"}}));
    QCOMPARE(routes->depth(), 2);
    QTRY_COMPARE(stack->property("depth").toInt(), 2);
    QQuickItem* second = current();
    QCOMPARE(second->objectName(), QStringLiteral("startupError"));
    QCOMPARE(second->property("error").toString(), QStringLiteral("errno = 28"));
    QCOMPARE(Routes::of(second), routes);
    // A dialog opened from the page lies in the dialog layer of the same routes.
    QCOMPARE(Routes::of(dialogs::dialogLayerFor(second)), routes);

    QVERIFY(routes->push("conversation/ChatView.qml"));
    QTRY_COMPARE(stack->property("depth").toInt(), 3);
    QCOMPARE(routes->pages(), QStringList({"app/StartupError.qml", "conversation/ChatView.qml"}));
    QVERIFY(routes->pop());
    QTRY_COMPARE(stack->property("depth").toInt(), 2);
    QTRY_COMPARE(current(), second);
    QVERIFY(routes->push("conversation/ChatView.qml"));
    routes->popToHome();
    QCOMPARE(routes->depth(), 1);
    QTRY_COMPARE(stack->property("depth").toInt(), 1);
    QTRY_COMPARE(current(), home);

    // Refused, each with one UI error, and nothing pushed.
    for (const QString& page : {QStringLiteral("../shared/ConfirmDialog.qml"), QStringLiteral("home/NoSuchPage.qml")})
      QVERIFY(!routes->push(page));
    QCOMPARE(routes->depth(), 1);
    QCOMPARE(stack->property("depth").toInt(), 1);
    QCOMPARE(_watch->warnings().size(), 2);
    _expectedWarnings = 2;
  }

  // Every dialog, answered by each of its ways out. A name from a peer is plain text.
  void answers_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("way");
    QTest::addColumn<QVariant>("expected");
    const QVariant none;
    QTest::newRow("confirm: action") << "confirm"
                                     << "action" << QVariant(true);
    QTest::newRow("confirm: Hủy") << "confirm"
                                  << "cancel" << QVariant(false);
    QTest::newRow("confirm: Escape") << "confirm"
                                     << "escape" << QVariant(false);
    QTest::newRow("confirm: tap outside") << "confirm"
                                          << "outside" << QVariant(false);
    QTest::newRow("prompt: action") << "prompt"
                                    << "action" << QVariant(QStringLiteral("abc"));
    QTest::newRow("prompt: Enter") << "prompt"
                                   << "enter" << QVariant(QStringLiteral("abc"));
    QTest::newRow("prompt: Hủy after typing") << "prompt"
                                              << "cancel" << none;
    QTest::newRow("prompt: Escape") << "prompt"
                                    << "escape" << none;
    QTest::newRow("prompt: tap outside") << "prompt"
                                         << "outside" << none;
    QTest::newRow("picture: Dùng ảnh này") << "picture"
                                           << "action" << QVariant(true);
    QTest::newRow("picture: Hủy") << "picture"
                                  << "cancel" << QVariant(false);
    QTest::newRow("picture: Escape") << "picture"
                                     << "escape" << QVariant(false);
    QTest::newRow("picture: tap outside") << "picture"
                                          << "outside" << QVariant(false);
    QTest::newRow("problem: Đã hiểu") << "problem"
                                      << "action" << QVariant(QStringLiteral("closed"));
    QTest::newRow("problem: Escape") << "problem"
                                     << "escape" << QVariant(QStringLiteral("closed"));
    QTest::newRow("problem: tap outside") << "problem"
                                          << "outside" << QVariant(QStringLiteral("closed"));
  }
  void answers() {
    QFETCH(QString, kind);
    QFETCH(QString, way);
    QFETCH(QVariant, expected);
    Scene scene;
    const QString name = QStringLiteral("<b>x</b>");
    Answer answer;
    if (kind == "confirm")
      answer = start(dialogs::confirm(scene.page(), "Xóa " + name + "?", "Tin nhắn của " + name, "Xóa"));
    else if (kind == "prompt")
      answer = start(dialogs::promptText(scene.page(), "Lưu", "Đổi tên " + name));
    else if (kind == "picture")
      answer = start(dialogs::confirmPicture(scene.page(), "Ảnh của " + name, pngOf(40, 30, Qt::red)));
    else
      answer = start(dialogs::showProblem(scene.page(), "Không kết nối được " + name, "Lỗi"));
    QCOMPARE(scene.dialogs().size(), 1);
    QVERIFY(!answer->has_value());

    // Texts and buttons: "Hủy" (plain) before the action (filled).
    QQuickItem* title = scene.inTop("dialogTitle");
    QVERIFY(isPlainText(title));
    QQuickItem* action = scene.inTop("dialogAction");
    QQuickItem* cancel = scene.inTop("dialogCancel");
    QVERIFY(action != nullptr);
    const AppTheme theme = theme::buildTheme(theme::Brightness::light);
    QCOMPARE(action->property("fillColor").value<QColor>(), theme.filledButton.background);
    if (kind == "problem") {
      QVERIFY(cancel == nullptr);
      QCOMPARE(textOf(action), QStringLiteral("Đã hiểu"));
      QCOMPARE(textOf(title), QStringLiteral("Lỗi"));
      QCOMPARE(textOf(scene.inTop("problemMessage")), "Không kết nối được " + name);
      QVERIFY(isPlainText(scene.inTop("problemMessage")));
    } else {
      QVERIFY(cancel != nullptr);
      QCOMPARE(textOf(cancel), QStringLiteral("Hủy"));
      QCOMPARE(cancel->property("fillColor").value<QColor>().alpha(), 0);
      QVERIFY(cancel->mapToScene({0, 0}).x() < action->mapToScene({0, 0}).x());
    }
    if (kind == "confirm") {
      QCOMPARE(textOf(title), "Xóa " + name + "?");
      QCOMPARE(textOf(scene.inTop("dialogMessage")), "Tin nhắn của " + name);
      QVERIFY(isPlainText(scene.inTop("dialogMessage")));
      QCOMPARE(textOf(action), QStringLiteral("Xóa"));
    } else if (kind == "prompt") {
      QCOMPARE(textOf(title), "Đổi tên " + name);
      QCOMPARE(textOf(action), QStringLiteral("Lưu"));
      QTRY_VERIFY(scene.inTop("promptField")->hasActiveFocus());
      scene.type("abc");
      QCOMPARE(textOf(scene.inTop("promptField")), QStringLiteral("abc"));
    } else if (kind == "picture") {
      QCOMPARE(textOf(title), QStringLiteral("Ảnh nhóm mới"));
      QCOMPARE(textOf(action), QStringLiteral("Dùng ảnh này"));
      QCOMPARE(textOf(scene.inTop("dialogMessage")), "Ảnh của " + name);
      QVERIFY(isPlainText(scene.inTop("dialogMessage")));
    }

    if (way == "action")
      scene.click(action);
    else if (way == "cancel")
      scene.click(cancel);
    else if (way == "enter")
      scene.key(Qt::Key_Return);
    else if (way == "escape")
      scene.key(Qt::Key_Escape);
    else
      scene.tapOutside();
    QTRY_VERIFY(answer->has_value());
    QCOMPARE(**answer, expected);
    QVERIFY(scene.dialogs().isEmpty());
    // The dialog is removed, and the focus is back on the page.
    QTRY_VERIFY(scene.layer()->childItems().isEmpty());
    QTRY_VERIFY(scene.find("pageField")->hasActiveFocus());
  }

  // The keyboard stays inside the open dialog: Tab and Shift+Tab go round its own
  // controls, typing lands in its field and never in the page behind the backdrop, the
  // focus taken by the page comes back, and Escape still reaches the dialog.
  void focusStaysInTheDialog_data() {
    QTest::addColumn<bool>("forward");
    QTest::newRow("Tab") << true;
    QTest::newRow("Shift+Tab") << false;
  }
  void focusStaysInTheDialog() {
    QFETCH(bool, forward);
    Scene scene;
    QQuickItem* pageField = scene.find("pageField");
    QTRY_VERIFY(pageField->hasActiveFocus());
    Answer answer = start(dialogs::promptText(scene.page(), "Lưu", "Tên nhóm"));
    QQuickItem* dialog = scene.top();
    QQuickItem* field = scene.inTop("promptField");
    QTRY_VERIFY(field->hasActiveFocus());
    // The field and the two buttons, then round again.
    QList<QQuickItem*> visited;
    for (int i = 0; i < 6; ++i) {
      if (forward)
        scene.key(Qt::Key_Tab);
      else
        QTest::keyClick(scene.window.get(), Qt::Key_Backtab, Qt::ShiftModifier);
      QQuickItem* focus = scene.window->activeFocusItem();
      QVERIFY2(
          focus != nullptr && dialog->isAncestorOf(focus),
          qPrintable(
              QStringLiteral("Tab %1 left the dialog for %2").arg(i + 1).arg(focus ? focus->objectName() : "nothing")));
      visited << focus;
    }
    QCOMPARE(visited.mid(0, 3), visited.mid(3, 3));
    QVERIFY(visited.contains(field) && visited.contains(scene.inTop("dialogCancel")) &&
            visited.contains(scene.inTop("dialogAction")));
    while (!field->hasActiveFocus()) scene.key(Qt::Key_Tab);
    scene.type("ab");
    QCOMPARE(textOf(field), QStringLiteral("ab"));
    QCOMPARE(textOf(pageField), QString());

    // The page takes the focus while the dialog is open: it goes back to the dialog.
    pageField->forceActiveFocus();
    QTRY_VERIFY(dialog->isAncestorOf(scene.window->activeFocusItem()));
    scene.type("c");
    QCOMPARE(textOf(pageField), QString());
    scene.key(Qt::Key_Escape);
    QTRY_VERIFY(answer->has_value());
    QVERIFY(!(*answer)->isValid());
    // Closed: the page has the keyboard again.
    QTRY_VERIFY(pageField->hasActiveFocus());
    scene.type("d");
    QCOMPARE(textOf(pageField), QStringLiteral("d"));
  }

  // The notice bar is never over the open dialog's buttons: below the card when there is
  // room, else clear of the buttons; 24 px above the bottom without a dialog.
  void noticeBarClearOfTheDialog_data() {
    QTest::addColumn<int>("height");
    QTest::newRow("tall window") << 700;
    QTest::newRow("card fills the window") << 300;
    QTest::newRow("short window") << 240;
    QTest::newRow("tiny window") << 200;
  }
  void noticeBarClearOfTheDialog() {
    QFETCH(int, height);
    Scene scene(800, height);
    QQuickItem* bar = scene.find("noticeBar");
    // A notice as wide as the window allows, so it spans the buttons' columns.
    scene.notices.show(
        QStringLiteral("Đã lưu vào /home/an/Tải xuống/Tessaro/ảnh-đại-diện-của-nhóm-bạn-bè-thân-thiết.jpg"));
    scene.frame();
    QVERIFY(bar->isVisible());
    QCOMPARE(bar->y() + bar->height(), height - 24.0);
    Answer answer = start(dialogs::showProblem(scene.page(), "Không gửi được tệp vì máy kia đã tắt.", "Lỗi"));
    scene.frame();
    auto rectOf = [](QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); };
    const QRectF buttons = rectOf(scene.inTop("dialogButtons"));
    const QRectF card = rectOf(scene.inTop("dialogCard"));
    const QRectF notice = rectOf(bar);
    QVERIFY2(!notice.intersects(buttons), qPrintable(QStringLiteral("notice %1..%2, buttons %3..%4")
                                                         .arg(notice.top())
                                                         .arg(notice.bottom())
                                                         .arg(buttons.top())
                                                         .arg(buttons.bottom())));
    QVERIFY(notice.left() < buttons.right() && notice.right() > buttons.left());
    QVERIFY(notice.top() >= 0);
    // Off the card wherever the window leaves room beside it.
    if (card.bottom() + 8 + notice.height() + 8 <= height) QVERIFY(!notice.intersects(card));
    // The window grows: the bar follows the card.
    scene.window->resize(800, height + 200);
    scene.frame();
    QTRY_VERIFY(!rectOf(bar).intersects(rectOf(scene.inTop("dialogButtons"))));
    scene.key(Qt::Key_Escape);
    QTRY_VERIFY(answer->has_value());
    scene.frame();
    QTRY_COMPARE(bar->y() + bar->height(), height + 200 - 24.0);
  }

  // A tap on the card itself does not dismiss.
  void tapOnTheCardKeepsTheDialog() {
    Scene scene;
    Answer answer = start(dialogs::confirm(scene.page(), "Chặn?", "Người này sẽ không nhắn được cho bạn.", "Chặn"));
    QQuickItem* card = scene.inTop("dialogCard");
    QQuickItem* message = scene.inTop("dialogMessage");
    scene.click(card);
    scene.click(message);
    deliverQueued();
    QVERIFY(!answer->has_value());
    scene.key(Qt::Key_Escape);
    QTRY_VERIFY(answer->has_value());
    QCOMPARE(**answer, QVariant(false));
  }

  // Submitting: the trimmed text, or the error naming the action; the next edit clears it.
  void promptSubmit_data() {
    QTest::addColumn<QString>("initial");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("byEnter");
    QTest::addColumn<QVariant>("expected");  // invalid: refused with the error
    QTest::newRow("initial text with two trailing spaces, no edit")
        << QStringLiteral("Phòng Kế toán  ") << "" << false << QVariant(QStringLiteral("Phòng Kế toán"));
    QTest::newRow("typed text with spaces around, Enter")
        << ""
        << "  hello there  " << true << QVariant(QStringLiteral("hello there"));
    QTest::newRow("byte-order mark and no-break space around")
        << QStringLiteral("\uFEFF\u00A0Lan\u2003\n") << "" << false << QVariant(QStringLiteral("Lan"));
    QTest::newRow("nothing") << ""
                             << "" << false << QVariant();
    QTest::newRow("only spaces typed") << ""
                                       << "    " << false << QVariant();
    QTest::newRow("only spaces typed, Enter") << ""
                                              << "   " << true << QVariant();
    QTest::newRow("only white space given") << QStringLiteral(" \t\u3000") << "" << false << QVariant();
  }
  void promptSubmit() {
    QFETCH(QString, initial);
    QFETCH(QString, typed);
    QFETCH(bool, byEnter);
    QFETCH(QVariant, expected);
    Scene scene;
    Answer answer = start(dialogs::promptText(scene.page(), "Đổi tên", "Tên mới", {.initial = initial}));
    QQuickItem* field = scene.inTop("promptField");
    QQuickItem* error = scene.inTop("promptError");
    QTRY_VERIFY(field->hasActiveFocus());
    QCOMPARE(textOf(field), initial);
    QVERIFY(!error->isVisible());
    QTest::keyClick(scene.window.get(), Qt::Key_End);
    scene.type(typed);
    if (byEnter)
      scene.key(Qt::Key_Enter);
    else
      scene.click(scene.inTop("dialogAction"));
    if (expected.isValid()) {
      QTRY_VERIFY(answer->has_value());
      QCOMPARE(**answer, expected);
      return;
    }
    // Refused: the dialog stays open with the error naming the action.
    deliverQueued();
    QVERIFY(!answer->has_value());
    QCOMPARE(scene.dialogs().size(), 1);
    QVERIFY(error->isVisible());
    QCOMPARE(textOf(error), QStringLiteral("Chưa nhập gì. Hãy gõ nội dung rồi bấm \"Đổi tên\"."));
    QVERIFY(isPlainText(error));
    // Submitting again keeps it; typing one character removes it.
    scene.key(Qt::Key_Return);
    deliverQueued();
    QVERIFY(!answer->has_value());
    QVERIFY(error->isVisible());
    scene.type("x");
    QVERIFY(!error->isVisible());
    scene.key(Qt::Key_Return);
    QTRY_VERIFY(answer->has_value());
    QCOMPARE(**answer, QVariant(QStringLiteral("x")));
  }

  // At most 60 characters, with the count shown; the hint in the empty field.
  void promptLimit() {
    Scene scene;
    Answer answer = start(dialogs::promptText(scene.page(), "Kết nối", "Kết nối theo địa chỉ",
                                              {.hint = QStringLiteral("192.168.1.20:45820")}));
    QQuickItem* field = scene.inTop("promptField");
    QQuickItem* counter = scene.inTop("promptCounter");
    QCOMPARE(field->property("placeholderText").toString(), QStringLiteral("192.168.1.20:45820"));
    QCOMPARE(textOf(counter), QStringLiteral("0/60"));
    QTRY_VERIFY(field->hasActiveFocus());
    const QString sixty = QString(59, QLatin1Char('a')) + QLatin1Char('b');
    scene.type(sixty);
    QCOMPARE(textOf(counter), QStringLiteral("60/60"));
    scene.type("c");  // the 61st
    QCOMPARE(textOf(field), sixty);
    QCOMPARE(textOf(counter), QStringLiteral("60/60"));
    scene.key(Qt::Key_Return);
    QTRY_VERIFY(answer->has_value());
    QCOMPARE(**answer, QVariant(sixty));
  }

  // The message stands above the field with a 12 px gap; without one the field comes first.
  void promptMessage_data() {
    QTest::addColumn<bool>("withMessage");
    QTest::newRow("with a message") << true;
    QTest::newRow("without a message") << false;
  }
  void promptMessage() {
    QFETCH(bool, withMessage);
    Scene scene;
    dialogs::PromptOptions options;
    if (withMessage) options.message = QStringLiteral("Nhập địa chỉ IP và cổng của <i>máy kia</i>.");
    Answer answer = start(dialogs::promptText(scene.page(), "Kết nối", "Kết nối", options));
    scene.frame();
    QQuickItem* body = scene.inTop("dialogBody");
    QQuickItem* field = scene.inTop("promptField");
    QQuickItem* message = scene.inTop("promptMessage");
    QVERIFY(body && field && message);
    if (withMessage) {
      QVERIFY(message->isVisible());
      QCOMPARE(textOf(message), *options.message);
      QVERIFY(isPlainText(message));
      QCOMPARE(topIn(message, body), 0.0);
      QCOMPARE(topIn(field, body), message->height() + 12);
    } else {
      QVERIFY(!message->isVisible());
      QCOMPARE(topIn(field, body), 0.0);
    }
    QVERIFY(topIn(scene.inTop("dialogTitle"), body) < 0);
    scene.key(Qt::Key_Escape);
    QTRY_VERIFY(answer->has_value());
  }

  // The body is min(420, window width - 80) wide.
  void problemWidth_data() {
    QTest::addColumn<int>("windowWidth");
    QTest::addColumn<double>("bodyWidth");
    QTest::newRow("400 px window") << 400 << 320.0;
    QTest::newRow("500 px window") << 500 << 420.0;
    QTest::newRow("wide window") << 1200 << 420.0;
  }
  void problemWidth() {
    QFETCH(int, windowWidth);
    QFETCH(double, bodyWidth);
    Scene scene(windowWidth, 600);
    Answer answer = start(dialogs::showProblem(
        scene.page(),
        QStringLiteral("Địa chỉ này không đúng dạng. Hãy nhập theo dạng máy:cổng, ví dụ 192.168.1.20:45820."),
        QStringLiteral("Không kết nối được"), QStringLiteral("FormatException: bad port")));
    scene.frame();
    QQuickItem* body = scene.inTop("problemBody");
    QCOMPARE(body->width(), bodyWidth);
    // Left-aligned, and all of it inside the window.
    QCOMPARE(body->mapToItem(scene.inTop("dialogBody"), QPointF(0, 0)).x(), 0.0);
    QVERIFY(body->mapToScene(QPointF(body->width(), 0)).x() <= windowWidth);
    QCOMPARE(scene.inTop("problemMessage")->width(), bodyWidth);
    scene.click(scene.inTop("dialogAction"));
    QTRY_VERIFY(answer->has_value());
  }

  // The technical block: only for details that are not blank; collapsed at first; the
  // trimmed text shown and copied exactly; the notice after copying.
  void problemDetails_data() {
    QTest::addColumn<QVariant>("details");  // invalid: none given
    QTest::addColumn<QString>("shown");     // empty: no block
    QTest::newRow("none") << QVariant() << "";
    QTest::newRow("empty") << QVariant(QString()) << "";
    QTest::newRow("only white space") << QVariant(QStringLiteral("  \n\t \u00A0")) << "";
    QTest::newRow("text with spaces and lines around")
        << QVariant(QStringLiteral("\n  SocketException: Connection refused (errno = 111)\n  at dial <b>\n\n  "))
        << QStringLiteral("SocketException: Connection refused (errno = 111)\n  at dial <b>");
  }
  void problemDetails() {
    QFETCH(QVariant, details);
    QFETCH(QString, shown);
    Scene scene;
    FakeClipboard clipboard;
    FakeHost host(scene.engine, *scene.window, &clipboard);
    app_host::set(&host);
    const auto resetHost = qScopeGuard([] { app_host::set(nullptr); });

    const std::optional<QString> given = details.isValid() ? std::optional<QString>(details.toString()) : std::nullopt;
    Answer answer = start(dialogs::showProblem(scene.page(), "Không kết nối được", "Lỗi", given));
    QQuickItem* block = scene.inTop("problemDetails");
    QVERIFY(block != nullptr);
    if (shown.isEmpty()) {
      QVERIFY(!block->isVisible());
      scene.key(Qt::Key_Escape);
      QTRY_VERIFY(answer->has_value());
      return;
    }
    QVERIFY(block->isVisible());
    scene.frame();
    QQuickItem* message = scene.inTop("problemMessage");
    QCOMPARE(topIn(block, message), message->height() + 8);
    QCOMPARE(block->property("details").toString(), shown);

    // The header in the small body style, on-surface-variant; collapsed.
    const AppTheme theme = theme::buildTheme(theme::Brightness::light);
    QQuickItem* header = scene.inTop("technicalDetailsTitle");
    QCOMPARE(textOf(header), QStringLiteral("Chi tiết kỹ thuật"));
    QCOMPARE(header->property("font").value<QFont>().pixelSize(), qRound(theme.bodySmall.size));
    QCOMPARE(header->property("color").value<QColor>(), theme.scheme.onSurfaceVariant);
    QQuickItem* text = scene.inTop("technicalDetailsText");
    QQuickItem* copy = scene.inTop("technicalDetailsCopy");
    QVERIFY(!text->isVisible());
    QVERIFY(!copy->isVisible());

    scene.click(scene.inTop("technicalDetailsHeader"));
    QTRY_VERIFY(text->isVisible());
    scene.frame();
    QVERIFY(copy->isVisible());
    QCOMPARE(textOf(text), shown);
    QCOMPARE(text->property("textFormat").toInt(), 0);  // plain text
    QVERIFY(text->property("selectByMouse").toBool());
    // 11.5 px (a font size in points, as a pixel size is a whole number).
    const QFont detailsFont = text->property("font").value<QFont>();
    const double dpi = QGuiApplication::primaryScreen()->logicalDotsPerInchY();
    QVERIFY2(qAbs(detailsFont.pointSizeF() * dpi / 72 - 11.5) < 1e-6,
             qPrintable(QString::number(detailsFont.pointSizeF())));
    QCOMPARE(detailsFont.family(), theme.fontFamily);
    auto* document = text->property("textDocument").value<QQuickTextDocument*>();
    QVERIFY(document != nullptr);
    for (QTextBlock b = document->textDocument()->begin(); b.isValid(); b = b.next()) {
      QCOMPARE(b.blockFormat().lineHeightType(), int(QTextBlockFormat::FixedHeight));
      QVERIFY(qAbs(b.blockFormat().lineHeight() - 11.5 * 1.4) < 1e-9);
    }
    QQuickItem* copyIcon = scene.inTop("technicalDetailsCopyIcon");
    QCOMPARE(textOf(copyIcon), QStringLiteral("content_copy"));
    QCOMPARE(copyIcon->property("font").value<QFont>().pixelSize(), 16);
    QCOMPARE(copy->property("text").toString(), QStringLiteral("Chép chi tiết"));
    // Below the text, on the left.
    QVERIFY(topIn(copy, text) >= text->height());
    QCOMPARE(copy->mapToItem(block, QPointF(0, 0)).x(), 0.0);

    scene.click(copy);
    QCOMPARE(clipboard.text(), shown);
    QVERIFY(scene.notices.shown());
    QCOMPARE(scene.notices.text(), QStringLiteral("Đã chép chi tiết kỹ thuật"));
    scene.clock.advance(NoticeHost::kShowMs);
    QVERIFY(!scene.notices.shown());

    // A failing clipboard shows no notice and leaves the dialog working.
    clipboard.writesFail = true;
    scene.click(copy);
    QCOMPARE(clipboard.sets, 2);
    QVERIFY(!scene.notices.shown());
    scene.click(scene.inTop("dialogAction"));
    QTRY_VERIFY(answer->has_value());
  }

  // The picture at its own size, clipped to rounded corners, 16 px above the message.
  void pictureAtItsOwnSize() {
    Scene scene;
    const QColor red(0xD9, 0x30, 0x25);
    Answer answer = start(dialogs::confirmPicture(scene.page(), "Đặt ảnh này làm ảnh nhóm?", pngOf(120, 80, red)));
    QQuickItem* picture = scene.inTop("pictureImage");
    QQuickItem* message = scene.inTop("dialogMessage");
    QVERIFY(picture->isVisible());
    scene.frame();
    QCOMPARE(picture->width(), 120.0);
    QCOMPARE(picture->height(), 80.0);
    QCOMPARE(picture->property("cornerRadius").toDouble(), 24.0);
    QCOMPARE(topIn(message, picture), 80.0 + 16);
    QCOMPARE(message->property("horizontalAlignment").toInt(), int(Qt::AlignHCenter));
    // Centred in the dialog's body.
    QQuickItem* body = scene.inTop("dialogBody");
    const double left = picture->mapToItem(body, QPointF(0, 0)).x();
    QVERIFY(qAbs(left + 60 - body->width() / 2) <= 0.5);

    // Drawn clipped: the corner of its box shows the card, the middle the picture.
    const QImage shot = scene.frame();
    QVERIFY(!shot.isNull());
    const QPointF corner = picture->mapToScene(QPointF(1, 1)) * shot.devicePixelRatio();
    const QPointF middle = picture->mapToScene(QPointF(60, 40)) * shot.devicePixelRatio();
    QCOMPARE(shot.pixelColor(middle.toPoint()).rgb(), red.rgb());
    QCOMPARE(shot.pixelColor(corner.toPoint()).rgb(),
             theme::buildTheme(theme::Brightness::light).dialog.background.rgb());
    scene.click(scene.inTop("dialogAction"));
    QTRY_VERIFY(answer->has_value());
    QCOMPARE(**answer, QVariant(true));
  }

  void pictureThatCannotBeDecoded() {
    Scene scene;
    Answer answer = start(dialogs::confirmPicture(scene.page(), "Ảnh nhóm", QByteArray("not a picture")));
    QVERIFY(!scene.inTop("pictureImage")->isVisible());
    QVERIFY(scene.inTop("pictureBroken")->isVisible());
    scene.click(scene.inTop("dialogCancel"));
    QTRY_VERIFY(answer->has_value());
    QCOMPARE(**answer, QVariant(false));
  }

  // The window, the layer or the dialog goes away while the dialog is open: the
  // operation completes with no answer and nothing destroyed is touched.
  void goneWhileOpen_data() {
    QTest::addColumn<QString>("what");
    QTest::newRow("window") << "window";
    QTest::newRow("layer") << "layer";
    QTest::newRow("dialog") << "dialog";
  }
  void goneWhileOpen() {
    QFETCH(QString, what);
    auto scene = std::make_unique<Scene>();
    Answer raw = start(
        dialogs::showModal(scene->page(), "ConfirmDialog.qml",
                           {{"title", "Rời nhóm?"}, {"message", "Bạn sẽ không nhận tin nữa."}, {"action", "Rời"}}));
    Answer confirmed = start(dialogs::confirm(scene->page(), "Xóa?", "Xóa cuộc trò chuyện.", "Xóa"));
    QCOMPARE(scene->dialogs().size(), 2);
    if (what == "window") {
      scene->window.reset();
    } else if (what == "layer") {
      delete scene->layer();
    } else {
      const QList<QQuickItem*> open = scene->dialogs();
      delete open[0];
      delete open[1];
    }
    QTRY_VERIFY(raw->has_value() && confirmed->has_value());
    QVERIFY(!(*raw)->isValid());
    QCOMPARE(**confirmed, QVariant(false));
    scene.reset();
  }

  // Without a window or a layer no dialog is shown and the answer is none at once.
  void nowhereToShow_data() {
    QTest::addColumn<QString>("where");
    QTest::newRow("an item in no window") << "no window";
    QTest::newRow("a window without a layer") << "no layer";
    QTest::newRow("no context") << "null";
    QTest::newRow("a file name with a folder") << "bad file";
  }
  void nowhereToShow() {
    QFETCH(QString, where);
    QQuickItem loose;
    QQuickWindow bare;
    auto* inBare = new QQuickItem(bare.contentItem());
    Scene scene;
    QObject* context = where == "no window"  ? &loose
                       : where == "no layer" ? inBare
                       : where == "null"     ? nullptr
                                             : scene.page();
    const QString file =
        where == "bad file" ? QStringLiteral("../qml/ConfirmDialog.qml") : QStringLiteral("ConfirmDialog.qml");
    Answer answer = start(dialogs::showModal(context, file, {{"title", "t"}, {"message", "m"}, {"action", "a"}}));
    QTRY_VERIFY(answer->has_value());
    QVERIFY(!(*answer)->isValid());
    QVERIFY(scene.dialogs().isEmpty());
    // Reported as a UI error; that one warning is expected here.
    const QStringList warnings = _watch->warnings();
    QCOMPARE(warnings.size(), 1);
    _expectedWarnings = 1;
  }

  // A dialog opened from a dialog lies above it; Escape closes the top one first, and the
  // focus goes back down the stack to the page.
  void stackedDialogs() {
    Scene scene;
    QTRY_VERIFY(scene.find("pageField")->hasActiveFocus());
    Answer prompt = start(dialogs::promptText(scene.page(), "Lưu", "Tên nhóm"));
    QQuickItem* field = scene.inTop("promptField");
    QTRY_VERIFY(field->hasActiveFocus());
    scene.type("ab");
    Answer confirmed = start(dialogs::confirm(field, "Lưu?", "Đổi tên nhóm.", "Lưu"));
    QCOMPARE(scene.dialogs().size(), 2);
    QCOMPARE(scene.top()->objectName(), QStringLiteral("confirmDialog"));
    QVERIFY(scene.top()->z() >= scene.dialogs().first()->z());
    // Keys reach only the top dialog.
    scene.type("c");
    QCOMPARE(textOf(field), QStringLiteral("ab"));
    scene.key(Qt::Key_Escape);
    QTRY_VERIFY(confirmed->has_value());
    QCOMPARE(**confirmed, QVariant(false));
    QVERIFY(!prompt->has_value());
    QTRY_VERIFY(field->hasActiveFocus());
    scene.type("c");
    scene.key(Qt::Key_Return);
    QTRY_VERIFY(prompt->has_value());
    QCOMPARE(**prompt, QVariant(QStringLiteral("abc")));
    QTRY_VERIFY(scene.find("pageField")->hasActiveFocus());
  }

  // showModal with a dialog of the caller's own: its answer of any type comes back as a
  // plain value, and a body that fills the card's height when it does not scroll.
  void ownDialog_data() {
    QTest::addColumn<QString>("answer");  // JavaScript
    QTest::addColumn<QVariant>("expected");
    QTest::newRow("text") << "\"ok\"" << QVariant(QStringLiteral("ok"));
    QTest::newRow("number") << "7" << QVariant(7);
    QTest::newRow("object") << "({ id: \"a\", n: 2 })" << QVariant(QVariantMap{{"id", "a"}, {"n", 2}});
    QTest::newRow("null") << "null" << QVariant();
    QTest::newRow("undefined") << "undefined" << QVariant();
  }
  void ownDialog() {
    QFETCH(QString, answer);
    QFETCH(QVariant, expected);
    QTemporaryDir dir;
    QFile own(dir.filePath("OwnDialog.qml"));
    QVERIFY(own.open(QIODevice::WriteOnly));
    own.write(QStringLiteral(R"(
import QtQuick
import QtQuick.Layouts
import Tessaro
ModalDialog {
    required property string label
    scrollable: false
    minimumWidth: 480
    maximumWidth: 480
    minimumHeight: 600
    maximumHeight: 600
    cardRadius: 16
    Rectangle { objectName: "filler"; Layout.fillWidth: true; Layout.fillHeight: true; color: "black" }
    buttons: [ DialogButton { objectName: "dialogAction"; text: label; onClicked: close(%1) } ]
}
)")
                  .arg(answer)
                  .toUtf8());
    own.close();
    Scene scene(800, 500);
    Answer got = start(
        dialogs::showModal(scene.page(), QUrl::fromLocalFile(dir.filePath("OwnDialog.qml")), {{"label", "Xong"}}));
    scene.frame();
    QQuickItem* card = scene.inTop("dialogCard");
    QCOMPARE(card->width(), 480.0);
    QCOMPARE(card->height(), 500.0 - 2 * 24);  // kept 24 px from the top and the bottom
    QCOMPARE(card->property("radius").toDouble(), 16.0);
    QQuickItem* filler = scene.inTop("filler");
    QCOMPARE(filler->height(), scene.inTop("dialogScroll")->height());
    QCOMPARE(textOf(scene.inTop("dialogAction")), QStringLiteral("Xong"));
    scene.click(scene.inTop("dialogAction"));
    QTRY_VERIFY(got->has_value());
    QCOMPARE(**got, expected);
  }

  void rules() {
    QCOMPARE(dialogs::emptyPromptError(QStringLiteral("Lưu")),
             QStringLiteral("Chưa nhập gì. Hãy gõ nội dung rồi bấm \"Lưu\"."));
    QCOMPARE(dialogs::trimText(QStringLiteral("\uFEFF\t a b \u2028")), QStringLiteral("a b"));
    QCOMPARE(dialogs::problemBodyWidth(60), 0.0);
  }

  // The picture confirmation's picture: its own size, scaled down only to fit the room
  // the dialog leaves it (layer 800 x 600, margin 16, padding 24: 720 px wide, 320 high).
  void pictureScale_data() {
    QTest::addColumn<QSizeF>("picture");
    QTest::addColumn<QSizeF>("layer");
    QTest::addColumn<double>("expected");
    QTest::newRow("fits") << QSizeF(120, 80) << QSizeF(800, 600) << 1.0;
    QTest::newRow("too wide") << QSizeF(1440, 100) << QSizeF(800, 600) << 0.5;
    QTest::newRow("too high") << QSizeF(100, 640) << QSizeF(800, 600) << 0.5;
    QTest::newRow("short window: at least 64 px high") << QSizeF(100, 128) << QSizeF(800, 200) << 0.5;
    QTest::newRow("narrow window: at least 1 px wide") << QSizeF(100, 100) << QSizeF(50, 600) << 0.01;
    QTest::newRow("no size") << QSizeF(0, 0) << QSizeF(800, 600) << 0.0;
  }
  void pictureScale() {
    QFETCH(QSizeF, picture);
    QFETCH(QSizeF, layer);
    QFETCH(double, expected);
    QCOMPARE(dialogs::pictureScale(picture.width(), picture.height(), layer.width(), layer.height(), 16, 24), expected);
  }

 private:
  std::unique_ptr<app_test::QmlWarningWatch> _watch;
  qsizetype _expectedWarnings = 0;
};

QTEST_MAIN(TestDialogs)
#include "test_dialogs.moc"

}  // namespace test_dialogs
