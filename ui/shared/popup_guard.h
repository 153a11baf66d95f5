#pragma once
// Closes the window's open pop-ups (menus, tool tips, pickers) when something that lies
// above them in meaning appears: the call overlay. Menus are drawn in the window's
// overlay, above the scene's own layers, so a layer that must cover them closes them.
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

class QQuickWindow;

class PopupGuard : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  // Turning true closes the open pop-ups of the window.
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
 public:
  using QQuickItem::QQuickItem;
  bool active() const { return _active; }
  void setActive(bool active);

 Q_SIGNALS:
  void activeChanged();

 private:
  bool _active = false;
};

namespace popup_guard {
// Closes every open pop-up (menus, tool tips, pickers) of the window.
void closePopups(QQuickWindow* window);
}  // namespace popup_guard
