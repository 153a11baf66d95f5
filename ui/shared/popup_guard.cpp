/*
 * Finds the pop-ups of a window and asks the open ones to close. PopupGuard does this on the
 * change from inactive to active, before it emits activeChanged().
 */
#include "popup_guard.h"

#include <QPointer>
#include <QQuickWindow>
#include <functional>

void PopupGuard::setActive(bool active) {
  if (_active == active) return;
  _active = active;
  if (_active) popup_guard::closePopups(window());
  emit activeChanged();
}

namespace popup_guard {

void closePopups(QQuickWindow* window) {
  if (window == nullptr || window->contentItem() == nullptr) return;
  // An open pop-up shows its item in the window's overlay; the item's owner is the pop-up.
  QList<QObject*> popups;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
    if (item->inherits("QQuickOverlay")) {
      for (QQuickItem* shown : item->childItems()) {
        QObject* owner = shown->parent();
        if (owner != nullptr && owner->inherits("QQuickPopup") && !popups.contains(owner)) popups << owner;
      }
      return;
    }
    for (QQuickItem* child : item->childItems()) walk(child);
  };
  walk(window->contentItem());
  // Searches the object tree as well, for pop-ups that the walk through the overlay did not meet;
  // the contains() check keeps a pop-up from being listed twice.
  for (QObject* o : window->contentItem()->findChildren<QObject*>())
    if (o->inherits("QQuickPopup") && !popups.contains(o)) popups << o;
  // Closing one pop-up can run handlers that destroy another, so the list is held weakly and each
  // entry is tested just before its call.
  const QList<QPointer<QObject>> open(popups.begin(), popups.end());
  for (const QPointer<QObject>& popup : open)
    if (popup && popup->property("opened").toBool()) QMetaObject::invokeMethod(popup, "close");
}

}  // namespace popup_guard
