#include "popup_guard.h"

#include "lock_gate.h"

void PopupGuard::setActive(bool active) {
  if (_active == active) return;
  _active = active;
  if (_active) lock_gate::closePopups(window());
  emit activeChanged();
}
