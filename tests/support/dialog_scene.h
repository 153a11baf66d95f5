/*
 * Puts fakes behind a stub host, publishes that host through app_host and only then loads the QML,
 * so code in the scene can reach the fakes from its first binding. Tests look up open dialogs as
 * visible children of the dialog layer and read results from the notice host, the clipboard or the
 * launcher. The published host is global and the destructor clears it, so keep one Scene alive at
 * a time.
 */
#pragma once
// A window for dialog tests of the app: a page, the dialog layer and the notice bar inside
// a NoticeScope, in the light or the dark theme, on a host whose clipboard the test reads.
// Header-only; for tests that link the app library.
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <memory>

#include "app_host.h"
#include "app_test_support.h"
#include "fake_clipboard.h"
#include "look.h"
#include "notices.h"
#include "theme.h"
#include "timing.h"

namespace dialog_scene {

using app_test::FakeClipboard;

// Reports success without starting a browser or file manager. Addresses, opened paths and revealed
// paths share one list in call order, so it does not tell which method was called.
class FakeLauncher : public host::UrlLauncher {
 public:
  bool openUrl(const QString& url) override {
    opened << url;
    return true;
  }
  bool openPath(const QString& path) override {
    opened << path;
    return true;
  }
  bool revealPath(const QString& path) override {
    opened << path;
    return true;
  }
  QStringList opened;
};

// At equal z, later siblings are painted over earlier ones, so the order page, dialog layer,
// notice bar matters.
inline const char* kSceneQml = R"(
import QtQuick
import QtQuick.Controls.Material
import Tessaro

ThemedRoot {
    id: root
    required property var theme
    required property NoticeHost notices
    anchors.fill: parent
    appTheme: root.theme
    Rectangle { anchors.fill: parent; color: Theme.current.pageBackground }

    NoticeScope {
        anchors.fill: parent
        host: root.notices
        Item {
            anchors.fill: parent
            Item { objectName: "page"; anchors.fill: parent }
            DialogLayer { objectName: "dialogLayer"; anchors.fill: parent }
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
  explicit Scene(int width = 1000, int height = 760, bool dark = false, timing::Clock* clock = nullptr)
      : notices(clock != nullptr ? *clock : timing::defaultClock()) {
    window = std::make_unique<QQuickWindow>();
    window->resize(width, height);
    host = std::make_unique<app_test::StubHost>(engine, *window);
    host->nativeServices.clipboard = &clipboard;
    host->nativeServices.urlLauncher = &launcher;
    app_host::set(host.get());
    const auto brightness = dark ? theme::Brightness::dark : theme::Brightness::light;
    root = app_test::showScene(engine, *window, kSceneQml, QStringLiteral("DialogTestScene.qml"),
                               {{"theme", QVariant::fromValue(theme::buildTheme(brightness))},
                                {"notices", QVariant::fromValue<QObject*>(&notices)}});
  }
  // The items go while their window and host still exist. The global pointer is cleared before the
  // host it names is freed, and the window goes last because the host was built on it.
  ~Scene() {
    root.reset();
    app_host::set(nullptr);
    host.reset();
    window.reset();
  }

  QQuickItem* find(const QString& name) const { return root ? root->findChild<QQuickItem*>(name) : nullptr; }
  QQuickItem* page() const { return find("page"); }
  // Hidden children are left out: with A shown, B hidden and C shown the result is A, C, and top()
  // gives C.
  QList<QQuickItem*> dialogs() const {
    QList<QQuickItem*> open;
    if (QQuickItem* l = find("dialogLayer"))
      for (QQuickItem* child : l->childItems())
        if (child->isVisible()) open << child;
    return open;
  }
  QQuickItem* top() const { return dialogs().isEmpty() ? nullptr : dialogs().last(); }
  QString topName() const { return top() ? top()->objectName() : QString(); }
  QQuickItem* inTop(const QString& name) const { return top() ? top()->findChild<QQuickItem*>(name) : nullptr; }
  void click(QQuickItem* item) const {
    if (item == nullptr) qFatal("click on nothing");
    window->grabWindow();  // lay out first: the item is where the user sees it
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre.toPoint());
  }
  void save(const QString& name) const {
    window->grabWindow();
    look::save(window.get(), name);
  }
  QString notice() const { return notices.shown() ? notices.text() : QString(); }

  // Members are destroyed in reverse order, so the engine outlives what was created with it.
  app_test::AppEngine engine;
  NoticeHost notices;
  FakeClipboard clipboard;
  FakeLauncher launcher;
  std::unique_ptr<QQuickWindow> window;
  std::unique_ptr<app_test::StubHost> host;
  std::unique_ptr<QQuickItem> root;
};

}  // namespace dialog_scene
