#pragma once
// A test scene around a route stack, as the root view gives its pages: the theme, the
// notices, the node, the routes and the call controller as its required properties.
#include <QQuickItem>
#include <QQuickWindow>
#include <memory>

#include "app_test_support.h"
#include "notices.h"
#include "routes.h"
#include "theme.h"

namespace app_test {

inline std::unique_ptr<QQuickItem> showRouteScene(QQmlEngine& engine, QQuickWindow& window, const char* qml,
                                                  const QString& name, bool dark, NoticeHost& notices, QObject& node,
                                                  Routes& routes, QObject& controller) {
  return showScene(
      engine, window, qml, name,
      QVariantMap{
          {"theme", QVariant::fromValue(theme::buildTheme(dark ? theme::Brightness::dark : theme::Brightness::light))},
          {"notices", QVariant::fromValue<QObject*>(&notices)},
          {"node", QVariant::fromValue<QObject*>(&node)},
          {"routes", QVariant::fromValue<QObject*>(&routes)},
          {"controller", QVariant::fromValue<QObject*>(&controller)}});
}

}  // namespace app_test
