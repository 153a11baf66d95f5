#pragma once
// STAND-INS for the lock screens, until they land:
//   LockGateState                     what the desktop shell calls through
//                                     app_main::lockGateKey() when the window is hidden
//   lock_screen::changeAppPassword    the password dialog (here: only a test's password)
//   lock_screen::showRecoveryCode     the one-time display of a new recovery code (here:
//                                     a problem dialog with the code)
// Each keeps the real name and signature; remove it when the real one lands.
#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>
#include <qcorotask.h>

class ChatNode;

// The lock gate's state derives from it and sets itself as the key's state when it is built.
class LockGateState : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // Locks the app when a password is set and no call is in progress; otherwise nothing.
  virtual void lock() = 0;
};

namespace lock_screen {

// True when a new password was saved (with a new recovery code, shown once). The stand-in
// saves the password a test gave (setPasswordForTesting) and otherwise says the password
// dialog is not in this build and gives false.
QCoro::Task<bool> changeAppPassword(QObject* context, ChatNode* node);
// Completes when the user closes the display.
QCoro::Task<void> showRecoveryCode(QObject* context, QString code);

// Tests: the password the next changeAppPassword saves (none: it saves nothing), and the
// codes shown so far.
void setPasswordForTesting(std::optional<QString> password);
QStringList shownCodesForTesting();
void resetForTesting();

}  // namespace lock_screen
