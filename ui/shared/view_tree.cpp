/*
 * Climbs from an object towards the scopes above it, one parentOf step at a time; ChainWatch
 * repeats those steps to subscribe to the items on the way. A window's anchor replaces its overlay
 * in the climb, so it has to be registered before a lookup from a dialog can reach the scopes
 * around it. The anchors are held weakly, and a destroyed one leaves the climb at the overlay
 * itself.
 */
#include "view_tree.h"

#include <QHash>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

namespace {

QHash<const QQuickWindow*, QPointer<QQuickItem>>& anchors() {
  static QHash<const QQuickWindow*, QPointer<QQuickItem>> map;
  return map;
}

}  // namespace

namespace view_tree {

QObject* parentOf(const QObject* object) {
  if (object == nullptr) return nullptr;
  if (const auto* item = qobject_cast<const QQuickItem*>(object)) {
    QQuickItem* up = item->parentItem();
    if (up != nullptr) {
      if (up->inherits("QQuickOverlay")) {
        const QPointer<QQuickItem> anchor = anchors().value(up->window());
        // An anchor that sits directly in the overlay must not be its own parent, or the climb
        // would never end.
        if (anchor && anchor != item) return anchor.data();
      }
      return up;
    }
  }
  return object->parent();
}

void ChainWatch::arm(const QObject* from, const QObject* until, QObject* receiver, std::function<void()> changed) {
  clear();
  for (const QObject* o = from; o != nullptr && o != until; o = parentOf(o)) {
    // Objects that are not items have no parentChanged signal; the climb passes through them
    // unwatched.
    if (const auto* item = qobject_cast<const QQuickItem*>(o))
      _connections << QObject::connect(item, &QQuickItem::parentChanged, receiver, [changed] { changed(); });
  }
}

void ChainWatch::clear() {
  for (const QMetaObject::Connection& c : std::as_const(_connections)) QObject::disconnect(c);
  _connections.clear();
}

void setOverlayAnchor(QQuickWindow* window, QQuickItem* anchor) {
  if (window == nullptr) return;
  if (anchor == nullptr)
    anchors().remove(window);
  else
    anchors().insert(window, anchor);
}

void anchorOverlay(QQuickItem* item) {
  if (item == nullptr) return;
  QObject::connect(item, &QQuickItem::windowChanged, item, [item](QQuickWindow* window) {
    if (window != nullptr) setOverlayAnchor(window, item);
  });
  if (item->window() != nullptr) setOverlayAnchor(item->window(), item);
}

}  // namespace view_tree
