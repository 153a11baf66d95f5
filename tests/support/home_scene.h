/*
 * Loads the home page into a real window and lets a test drive it and look at it. The constructor
 * points the process-wide app_host at a stub carrying the fakes, builds the routes and the call
 * controller, and only then shows the scene. The lookups search the live tree on each call, so
 * they follow the page as it changes. The destructor sets app_host to null, so two scenes must not
 * overlap in time.
 */
#pragma once
// The home page in a window of its own, over a node, inside the scopes the root view
// gives it (notices, the node, a call controller without a node), with the route stack and
// the dialog layer; a fake clipboard and fake file dialogs stand for the host's.
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>
#include <memory>
#include <optional>

#include "app_host.h"
#include "app_test_support.h"
#include "call_controller.h"
#include "dialog_layer.h"
#include "fake_clipboard.h"
#include "home_page.h"
#include "host_api.h"
#include "notices.h"
#include "route_scene.h"
#include "routes.h"
#include "theme.h"

namespace home_test {

using app_test::FakeClipboard;

// No method awaits anything, so an answer is ready as soon as the dialog is asked for. openFiles
// gives an empty list and chooseFolder no folder; the other results are the arguments kept for the
// test to check.
class FakeFileDialogs : public host::FileDialogs {
 public:
  QCoro::Task<QStringList> openFiles(QString title, QList<TypeGroup> groups, bool) override {
    lastTitle = title;
    lastGroups = groups;
    co_return QStringList{};
  }
  QCoro::Task<std::optional<QString>> saveFile(QString, QString suggestedName, QList<TypeGroup> groups) override {
    suggested = suggestedName;
    saveGroups = groups;
    co_return savePath;
  }
  QCoro::Task<std::optional<QString>> chooseFolder(QString) override { co_return std::nullopt; }
  QString lastTitle;
  QList<TypeGroup> lastGroups;
  QString suggested;
  QList<TypeGroup> saveGroups;
  // What saveFile answers, and goes on answering until changed. Set it before the action that
  // saves; left unset, the caller gets no path.
  std::optional<QString> savePath;
};

// The required properties must have values when the root is created. Later siblings are drawn over
// earlier ones, so dialogs cover the pages and notices cover both. topDialog() finds the layer by
// its objectName.
inline const char* const kHomeScene = R"(
import QtQuick
import Tessaro

ThemedRoot {
    id: root
    required property var theme
    required property NoticeHost notices
    required property QtObject node
    required property Routes routes
    required property QtObject controller
    anchors.fill: parent
    appTheme: root.theme

    NoticeScope {
        anchors.fill: parent
        host: root.notices
        NodeScope {
            node: root.node
            CallScope {
                controller: root.controller
                Item {
                    RouteStack { routes: root.routes; anchors.fill: parent }
                    DialogLayer { objectName: "dialogLayer"; anchors.fill: parent }
                    NoticeBar {
                        notices: root.notices
                        anchors.horizontalCenter: parent.horizontalCenter
                    }
                }
            }
        }
    }
}
)";

class HomeScene {
 public:
  HomeScene(ChatNode& node, timing::Clock& clock, int width, int height, bool dark = false)
      : notices(clock), window(std::make_unique<QQuickWindow>()), host(engine, *window) {
    host.nativeServices.clipboard = &clipboard;
    host.nativeServices.fileDialogs = &files;
    // Set before the scene is shown, so code that runs while the page loads already finds the
    // fakes.
    app_host::set(&host);
    routes = std::make_unique<Routes>(QStringLiteral("home/HomePage.qml"), QVariantMap{});
    controller = std::make_unique<CallController>(nullptr);
    window->resize(width, height);
    root = app_test::showRouteScene(engine, *window, kHomeScene, QStringLiteral("HomeTestScene.qml"), dark, notices,
                                    node, *routes, *controller);
  }
  // The item tree goes first, while the routes, controller and notices it is bound to still exist.
  // The global pointer is cleared before the host member dies, so it never dangles.
  ~HomeScene() {
    root.reset();
    window.reset();
    app_host::set(nullptr);
  }

  // The first visible item of that name (items of repeaters and pages included), else any.
  QQuickItem* find(const QString& name) const {
    return root ? app_test::findItem(window->contentItem(), name) : nullptr;
  }
  QQuickItem* page() const { return find(QStringLiteral("homePage")); }
  // Null when there is no page, and also when its homeState is missing or of another type.
  HomePageState* state() const {
    QQuickItem* p = page();
    return p != nullptr ? p->property("homeState").value<HomePageState*>() : nullptr;
  }
  QQuickItem* topDialog() const {
    auto* layer = root ? root->findChild<DialogLayer*>(QStringLiteral("dialogLayer")) : nullptr;
    return layer != nullptr ? layer->topDialog() : nullptr;
  }
  QString topDialogName() const { return topDialog() ? topDialog()->objectName() : QString(); }
  // On failure QVERIFY marks the test failed but returns from this helper only, so the calling
  // test runs on.
  void answer(const QVariant& value) const {
    QQuickItem* top = topDialog();
    QVERIFY(top != nullptr);
    QMetaObject::invokeMethod(top, "close", Q_ARG(QVariant, value));
  }
  QObject* menu() const { return window->contentItem()->findChild<QObject*>(QStringLiteral("homeMenu")); }
  // A divider becomes "-": entries with key a, a divider and key b give a, -, b. A missing menu
  // gives the same empty list as a menu without entries.
  QStringList menuKeys() const {
    QStringList keys;
    QObject* m = menu();
    if (m == nullptr) return keys;
    for (const QVariant& e : m->property("entries").toList()) {
      const QVariantMap entry = e.toMap();
      keys.append(entry.value("divider").toBool() ? QStringLiteral("-") : entry.value("key").toString());
    }
    return keys;
  }
  void choose(const QString& key) const { QMetaObject::invokeMethod(menu(), "choose", Q_ARG(QVariant, key)); }
  // Sent to the window, which passes it to the item with focus, so the target must be focused
  // first.
  void key(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) const { QTest::keyClick(window.get(), k, mods); }
  QQuickItem* searchField() const { return find(QStringLiteral("sidebarSearch")); }
  QQuickItem* row(const QString& name) const { return find(name); }

  // The declaration order matters: host is built from engine and *window, so both must stand above
  // it.
  app_test::AppEngine engine;
  NoticeHost notices;
  std::unique_ptr<QQuickWindow> window;
  app_test::StubHost host;
  FakeClipboard clipboard;
  FakeFileDialogs files;
  std::unique_ptr<Routes> routes;
  std::unique_ptr<CallController> controller;
  std::unique_ptr<QQuickItem> root;
};

}  // namespace home_test
