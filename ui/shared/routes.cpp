/*
 * Keeps the paths of the pages above the home page and announces each change by signal to the view
 * that shows them. The list changes before the signals go out, so a handler already reads the new
 * depth. The attached view carries a pointer back to its Routes in a dynamic property, and of()
 * finds the routes by looking for that property up the view tree.
 */
#include "routes.h"

#include <QLoggingCategory>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>

#include "module_paths.h"
#include "view_tree.h"

// Reported like every other UI error (the app's UI error hook logs this category).
Q_LOGGING_CATEGORY(lcRoutes, "qml.tessaro.routes")

namespace {
constexpr char kRoutesProperty[] = "tessaroRoutes";
}

Routes::Routes(const QString& homePage, QVariantMap homeProperties, QObject* parent)
    : QObject(parent),
      _homePage(app_module::fileUrl(homePage).toString()),
      _homeProperties(std::move(homeProperties)) {}

bool Routes::push(const QString& page, const QVariantMap& properties) {
  const QUrl url = app_module::fileUrl(page);
  if (!url.isValid()) {
    qCWarning(lcRoutes).noquote() << "not a page of the app:" << page;
    return false;
  }
  // Without a view there is no engine to test with, and the page is accepted unchecked. With one,
  // the component is loaded here only to find errors; the view gets the address, not this
  // component.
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

// The target counts the home page, so the list keeps target - 1 entries: with three pages pushed
// the depth is 4, and _popTo(1) empties the list. A target not below the depth changes nothing and
// emits nothing.
void Routes::_popTo(int target) {
  if (target >= depth()) return;
  _pages.resize(target - 1);
  emit popped(target);
  emit depthChanged();
}

void Routes::attach(QQuickItem* view) {
  if (_view == view) return;
  // Clears the back pointer of the old view, so that of() no longer finds these routes through it.
  if (_view) _view->setProperty(kRoutesProperty, QVariant());
  _view = view;
  if (view == nullptr) return;
  view->setProperty(kRoutesProperty, QVariant::fromValue<QObject*>(this));
  view_tree::anchorOverlay(view);
}

namespace {
Routes* routesShownBy(const QObject* o) {
  return qobject_cast<Routes*>(o->property(kRoutesProperty).value<QObject*>());
}
}  // namespace

Routes* Routes::of(const QObject* viewContext) {
  // The route stack that encloses the object, or one beside an ancestor on the way up
  // (from the dialog layer, which lies beside the route stack).
  for (const QObject* o = viewContext; o != nullptr; o = view_tree::parentOf(o)) {
    // At each level the object itself is asked before its direct children, and a lower level
    // before a higher one.
    if (Routes* routes = routesShownBy(o)) return routes;
    if (const auto* item = qobject_cast<const QQuickItem*>(o))
      for (const QQuickItem* child : item->childItems())
        if (Routes* routes = routesShownBy(child)) return routes;
  }
  return nullptr;
}
