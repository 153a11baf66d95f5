#pragma once
// A window that shows one conversation screen as the page of a route stack, inside the
// notice, node and call scopes (the call controller's stand-in), with a fake window
// service that is visible and focused; and the ids the conversation tests use.
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>
#include <initializer_list>
#include <memory>

#include "app_host.h"
#include "app_test_support.h"
#include "call_controller.h"
#include "chat_view.h"
#include "notices.h"
#include "route_scene.h"
#include "routes.h"
#include "shell_fakes.h"
#include "theme.h"

namespace chat_test {

// The rows of a screenshot table: light and dark at each width; with kinds, each kind
// (a "kind" column) in both at each width.
inline void lookRows(std::initializer_list<int> widths, std::initializer_list<const char*> kinds = {}) {
  if (kinds.size() > 0) QTest::addColumn<QString>("kind");
  QTest::addColumn<bool>("dark");
  QTest::addColumn<int>("width");
  if (kinds.size() == 0) {
    for (bool dark : {false, true})
      for (int width : widths) QTest::addRow("%s_%d", dark ? "dark" : "light", width) << dark << width;
    return;
  }
  for (const char* kind : kinds)
    for (bool dark : {false, true})
      for (int width : widths)
        QTest::addRow("%s_%s_%d", kind, dark ? "dark" : "light", width) << QString::fromLatin1(kind) << dark << width;
}

inline QString peerIdOf(int n) { return QString::number(0xabc000 + n, 16).rightJustified(40, QLatin1Char('0')); }
inline QString uuidOf(int n) {
  return QStringLiteral("00000000-0000-4000-8000-") + QString::number(n, 16).rightJustified(12, QLatin1Char('0'));
}

inline const char* kScene = R"(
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
            anchors.fill: parent
            node: root.node
            CallScope {
                anchors.fill: parent
                controller: root.controller
                Item {
                    anchors.fill: parent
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

// A window showing one conversation screen as the page of a route stack.
class ChatScene {
 public:
  ChatScene(ChatNode& node, timing::Clock& clock, const QString& conversation, int width, int height = 720,
            bool dark = false)
      : notices(clock), window(std::make_unique<QQuickWindow>()), host(engine, *window) {
    host.nativeServices.windowControl = &windowControl;
    windowControl.visible = true;
    windowControl.focused = true;
    app_host::set(&host);
    routes = std::make_unique<Routes>(QStringLiteral("conversation/ChatView.qml"),
                                      QVariantMap{{QStringLiteral("conversationId"), conversation}});
    controller = std::make_unique<CallController>(nullptr);
    window->resize(width, height);
    root = app_test::showRouteScene(engine, *window, kScene, QStringLiteral("ChatViewTestScene.qml"), dark, notices,
                                    node, *routes, *controller);
  }
  ~ChatScene() {
    root.reset();
    window.reset();
    app_host::set(nullptr);
  }
  QQuickItem* find(const QString& name) const { return app_test::findItem(window->contentItem(), name); }
  bool shows(const QString& name) const {
    QQuickItem* item = find(name);
    return item != nullptr && item->isVisible();
  }
  ChatViewState* state() const {
    QQuickItem* view = find(QStringLiteral("chatView"));
    return view != nullptr ? view->property("chatState").value<ChatViewState*>() : nullptr;
  }
  QQuickItem* input() const { return find(QStringLiteral("composerInput")); }
  // A left click in the middle of the item, where the user sees it once laid out.
  void click(QQuickItem* item) const {
    if (item == nullptr) qFatal("click on nothing");
    window->grabWindow();
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre.toPoint());
  }

  app_test::AppEngine engine;
  NoticeHost notices;
  std::unique_ptr<QQuickWindow> window;
  app_test::StubHost host;
  shell_fakes::FakeWindow windowControl;
  std::unique_ptr<Routes> routes;
  std::unique_ptr<CallController> controller;
  std::unique_ptr<QQuickItem> root;
};

}  // namespace chat_test
