#pragma once
// Walking up the view tree, for the scopes that hand values to every view below them
// (the theme, the node, the call controller, the place for notices).
//
// The tree is the items' parent chain. Dialogs and menus open in the window's overlay,
// outside the route stack; from there the walk continues at the item that the root view
// registered as the window's route stack, so every page and dialog lies inside the scopes.
#include <QList>
#include <QObject>
#include <functional>

class QQuickItem;
class QQuickWindow;

namespace view_tree {

// The next object up: an item's parent item (or, from an overlay, the registered route
// stack); a non-item's QObject parent; null at the top.
QObject* parentOf(const QObject* object);

// The item that dialogs and menus of this window sit inside (null to forget it).
void setOverlayAnchor(QQuickWindow* window, QQuickItem* anchor);
// Makes the item the anchor of its window's overlay, now and whenever it is shown in a
// window later (the root view's route stack, which is made before it has a window).
void anchorOverlay(QQuickItem* item);

// Tells when the way up from an object changes: once any item on it, from the object up
// to `until` (not included; null: to the top), is put under another parent. A lookup of
// the nearest scope arms it after each lookup, so a view moved (itself or any of its
// ancestors) under another parent looks again.
class ChainWatch {
 public:
  ChainWatch() = default;
  ChainWatch(const ChainWatch&) = delete;
  ChainWatch& operator=(const ChainWatch&) = delete;
  ~ChainWatch() { clear(); }
  // `changed` runs on `receiver`'s thread and not after the receiver is gone.
  void arm(const QObject* from, const QObject* until, QObject* receiver, std::function<void()> changed);
  void clear();

 private:
  QList<QMetaObject::Connection> _connections;
};

// The first object at or above `object` for which test() holds, or null.
template <typename Test>
QObject* findUp(const QObject* object, Test test) {
  for (QObject* o = const_cast<QObject*>(object); o != nullptr; o = parentOf(o))
    if (test(o)) return o;
  return nullptr;
}

}  // namespace view_tree
