/*
 * Keeps the names of the pages pushed above a fixed home page and reports each change by signal,
 * after the list itself has changed. The object also stores itself as a dynamic property on the
 * attached view, and of() finds it again by walking up from an item inside that view.
 */
#include "routes.h"

#include <QLoggingCategory>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>

#include "app_module.h"
#include "view_tree.h"

// Reported like every other UI error (the app's UI error hook logs this category).
Q_LOGGING_CATEGORY(lcRoutes, "qml.tessaro.routes")

namespace {
constexpr char kRoutesProperty[] = "tessaroRoutes";
}

Routes::Routes(const QString& homePage, QVariantMap homeProperties, QObject* parent)
    : QObject(parent), _homePage(app_module::fileUrl(homePage).toString()), _homeProperties(std::move(homeProperties)) {}

bool Routes::push(const QString& page, const QVariantMap& properties) {
  const QUrl url = app_module::fileUrl(page);
  if (!url.isValid()) {
    qCWarning(lcRoutes).noquote() << "not a page of the app:" << page;
    return false;
  }
  // This trial component only detects a page that cannot be made, before the list changes. With no
  // view attached there is no engine, and the page is taken without this check.
  if (QQmlEngine* engine = _view ? qmlEngine(_view) : nullptr) {
    QQmlComponent component(engine, url, QQmlComponent::PreferSynchronous);
    if (!component.isReady()) {
      qCWarning(lcRoutes).noquote() << "page" << page << "cannot be shown:" << component.errorString();
      return false;
    }
  }
  _pages.append(page);
  emit pushed(url.toString(), properties);
  emit depthChanged();
  return true;
}

bool Routes::pop() {
  if (_pages.isEmpty()) return false;
  _popTo(depth() - 1);
  return true;
}

void Routes::popToHome() { _popTo(1); }

void Routes::_popTo(int target) {
  if (target >= depth()) return;
  // Depth counts the home page and the list does not: with A and B pushed, target 2 keeps A and
  // target 1 leaves the list empty.
  _pages.resize(target - 1);
  emit popped(target);
  emit depthChanged();
}

void Routes::attach(QQuickItem* view) {
  if (_view == view) return;
  // An invalid QVariant removes the dynamic property; otherwise of() would still find these routes
  // through the old view.
  if (_view) _view->setProperty(kRoutesProperty, QVariant());
  _view = view;
  if (view == nullptr) return;
  view->setProperty(kRoutesProperty, QVariant::fromValue<QObject*>(this));
  view_tree::anchorOverlay(view);
}

Routes* Routes::of(const QObject* viewContext) {
  QObject* found = view_tree::findUp(viewContext, [](QObject* o) {
    return qobject_cast<Routes*>(o->property(kRoutesProperty).value<QObject*>()) != nullptr;
  });
  return found != nullptr ? qobject_cast<Routes*>(found->property(kRoutesProperty).value<QObject*>()) : nullptr;
}
