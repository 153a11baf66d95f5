#pragma once
// STAND-IN for the lock gate's state, until the lock screens land: what the desktop shell
// calls through app_main::lockGateKey() when the window is hidden. The lock gate's state
// derives from it and sets itself as the key's state when it is built.
#include <QObject>

class LockGateState : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // Locks the app when a password is set and no call is in progress; otherwise nothing.
  virtual void lock() = 0;
};
