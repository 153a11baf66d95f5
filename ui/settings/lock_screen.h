#pragma once
// The lock screens: the curtain with its password check (LockCurtain.qml over
// LockCurtainState), the forgotten-password dialog with the recovery code or the erase
// (ForgotDialog.qml over ForgotDialogState), setting or changing the app password
// (ChangePasswordDialog.qml) and the one-time display of the recovery code
// (RecoveryCodeDialog.qml). Hashing and the recovery code are AppLock's; the four lock
// keys are changed only through ChatNode::applySettings. Neither the password nor the
// recovery code is ever logged.
#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <optional>
#include <qcorotask.h>

#include "node_view_model.h"
#include "timing.h"

class ChatNode;
class LockGateState;

namespace lock_screen {

// ---- the fixed texts and measures ----
inline QString kLockedText() { return QCoreApplication::translate("lock_screen", "Tessaro đang khóa"); }
inline QString kPasswordLabel() { return QCoreApplication::translate("lock_screen", "Mật khẩu"); }
inline QString kUnlockLabel() { return QCoreApplication::translate("lock_screen", "Mở khóa"); }
inline QString kStillReceiving() {
  return QCoreApplication::translate("lock_screen", "App vẫn nhận tin khi đang khóa.");
}
inline QString kForgotLabel() { return QCoreApplication::translate("lock_screen", "Quên mật khẩu?"); }
inline QString kWrongPassword() { return QCoreApplication::translate("lock_screen", "Mật khẩu chưa đúng"); }
inline QString kWrongCode() { return QCoreApplication::translate("lock_screen", "Mã khôi phục chưa đúng"); }
inline QString kForgotTitle() { return QCoreApplication::translate("lock_screen", "Quên mật khẩu"); }
inline QString kResetTitle() { return QCoreApplication::translate("lock_screen", "Đặt lại Tessaro"); }
inline QString kCodeIntro() {
  return QCoreApplication::translate(
      "lock_screen",
      "Nhập mã khôi phục mà Tessaro đã đưa khi bạn đặt mật khẩu. Tin nhắn được giữ nguyên, bạn sẽ đặt mật khẩu mới "
      "ngay sau đó.");
}
inline QString kCodeLabel() { return QCoreApplication::translate("lock_screen", "Mã khôi phục"); }
inline QString kCodeHint() { return QCoreApplication::translate("lock_screen", "XXXX-XXXX-XXXX-XXXX"); }
inline QString kNoCodeLabel() { return QCoreApplication::translate("lock_screen", "Tôi không còn mã khôi phục"); }
inline QString kCodeLostText() {
  return QCoreApplication::translate("lock_screen", "Không có mã khôi phục thì chỉ còn cách đặt lại.");
}
inline QString kOldPasswordText() {
  return QCoreApplication::translate(
      "lock_screen", "Mật khẩu này được đặt từ bản cũ, chưa có mã khôi phục, nên chỉ còn cách đặt lại.");
}
inline QString kEraseWarning() {
  return QCoreApplication::translate(
      "lock_screen",
      "Đặt lại sẽ XÓA toàn bộ tin nhắn và tệp trong Cloud của tôi trên máy này. Danh bạ, nhóm và mã định danh của bạn "
      "được giữ nguyên. Khóa tồn tại để người khác không đọc được tin nhắn, nên không có cách nào mở khóa mà vẫn giữ "
      "tin "
      "nhắn khi thiếu cả mật khẩu lẫn mã khôi phục.");
}
inline QString kEraseWordLabel() { return QCoreApplication::translate("lock_screen", "Gõ XOA để xác nhận"); }
inline const QString kEraseWord = QStringLiteral("XOA");
inline QString kEraseAction() { return QCoreApplication::translate("lock_screen", "Xóa tin nhắn và đặt lại"); }
inline QString kChangeTitle() { return QCoreApplication::translate("lock_screen", "Đổi mật khẩu"); }
inline QString kSetTitle() { return QCoreApplication::translate("lock_screen", "Đặt mật khẩu mở app"); }
inline QString kNewPasswordLabel() { return QCoreApplication::translate("lock_screen", "Mật khẩu mới"); }
inline QString kRepeatLabel() { return QCoreApplication::translate("lock_screen", "Nhập lại"); }
inline QString kSaveLabel() { return QCoreApplication::translate("lock_screen", "Lưu"); }
inline QString kSettingText() { return QCoreApplication::translate("lock_screen", "Đang đặt mật khẩu…"); }
inline QString kRejectedNotice() {
  return QCoreApplication::translate("lock_screen", "Mật khẩu phải từ 4 ký tự và hai ô phải giống nhau");
}
inline QString kCodeTitle() { return QCoreApplication::translate("lock_screen", "Mã khôi phục"); }
inline QString kCodeExplain() {
  return QCoreApplication::translate(
      "lock_screen",
      "Nếu quên mật khẩu, mã này là cách duy nhất để mở lại Tessaro mà không mất tin nhắn. Hãy chép ra giấy hoặc cất "
      "vào nơi an toàn, không để trên chính máy này.");
}
inline QString kCodeOnce() {
  return QCoreApplication::translate(
      "lock_screen",
      "Mã chỉ hiện một lần. Tessaro không lưu lại mã, chỉ lưu dấu vết để đối chiếu, nên không ai đọc lại được nó từ "
      "máy này.");
}
inline QString kCopyLabel() { return QCoreApplication::translate("lock_screen", "Chép"); }
inline QString kCodeKeptLabel() { return QCoreApplication::translate("lock_screen", "Tôi đã cất mã"); }
inline const QString kByCode = QStringLiteral("byCode");
inline const QString kErased = QStringLiteral("erased");
inline constexpr int kMinPasswordLength = 4;
inline constexpr qint64 kPasswordStepMs = 5'000;
inline constexpr qint64 kCodeStepMs = 10'000;
inline constexpr int kFreeFailures = 2;
inline constexpr double kCurtainMaxWidth = 360;
inline constexpr double kForgotMaxWidth = 400;
inline constexpr double kCodeMaxWidth = 380;
inline constexpr double kAvatarRadius = 34;

// "Thử lại sau <n> giây", n the whole seconds left (fraction dropped) plus 1.
QString retryText(qint64 remainingMs);

// Failed attempts and the wait they impose: from the third failure the next attempt
// waits step x (failures - 2), without upper limit.
class Backoff {
 public:
  explicit Backoff(qint64 stepMs) : _stepMs(stepMs) {}
  // The text to show instead of trying, while a wait runs; none when an attempt may go.
  std::optional<QString> blockedText(qint64 nowMs) const;
  void fail(qint64 nowMs);
  int failures() const { return _failures; }
  std::optional<qint64> blockedUntil() const { return _blockedUntil; }

 private:
  qint64 _stepMs;
  int _failures = 0;
  std::optional<qint64> _blockedUntil;
};

// One kind of check (the password, the recovery code): the check in progress, the
// field's error text and the back-off, for as long as its screen lives.
class Attempts {
 public:
  Attempts(qint64 stepMs, QString wrongText) : _backoff(stepMs), _wrongText(std::move(wrongText)) {}
  bool checking() const { return _checking; }
  const QString& error() const { return _error; }
  int failures() const { return _backoff.failures(); }
  // Starts an attempt: false while one is being checked, and while a wait runs (the
  // error then tells how long; the attempt does not count). Else checking, no error.
  bool begin(qint64 nowMs);
  // The check answered: right ends it; wrong counts a failure and shows the wrong text.
  void end(bool right, qint64 nowMs);
  void clearError() { _error.clear(); }

 private:
  Backoff _backoff;
  QString _wrongText;
  bool _checking = false;
  QString _error;
};

// The password dialog: "Đặt mật khẩu mở app" or "Đổi mật khẩu". A password of at least 4
// characters typed twice the same is hashed, a new recovery code is made and hashed,
// both go into the settings through ChatNode::applySettings, and the code is shown once;
// true then. Cancelled: false. Rejected: the notice, false, the old password stays.
QCoro::Task<bool> changeAppPassword(QObject* context, ChatNode* node);
// The recovery code (with its dashes) in a dialog that only its button closes.
QCoro::Task<void> showRecoveryCode(QObject* context, QString code);

}  // namespace lock_screen

// The curtain's state: the password field, the check and its back-off, the way to the
// forgotten-password dialog. Its counters live as long as this curtain.
// The view is the curtain's item: the context of its dialogs, and whether it is still shown.
class LockCurtainState : public NodeViewModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(LockGateState* gate READ gate WRITE setGate NOTIFY gateChanged)
  Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
  Q_PROPERTY(bool checking READ checking NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(QString ownId READ ownId NOTIFY nodeChanged)
  Q_PROPERTY(QString ownName READ ownName NOTIFY nodeChanged)

 public:
  explicit LockCurtainState(QObject* parent = nullptr);
  LockGateState* gate() const;
  void setGate(LockGateState* gate);
  QString password() const { return _password; }
  void setPassword(const QString& password);
  bool checking() const { return _attempts.checking(); }
  QString error() const { return _attempts.error(); }
  QString ownId() const;
  QString ownName() const;
  int failures() const { return _attempts.failures(); }

  Q_INVOKABLE void unlock();
  Q_INVOKABLE void forgot();

  QCoro::Task<void> _unlock();
  QCoro::Task<void> _forgot();

 Q_SIGNALS:
  void gateChanged();
  void changed();

 private:
  timing::Clock& _clock;
  QPointer<QObject> _gate;
  QString _password;
  lock_screen::Attempts _attempts{lock_screen::kPasswordStepMs, lock_screen::kWrongPassword()};
};

// The forgotten-password dialog's state: code mode (the recovery code, checked with its
// own back-off) or erase mode (no code stored, or the user said it is lost; there is no
// way back within the same dialog).
class ForgotDialogState : public NodeViewModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString code READ code WRITE setCode NOTIFY changed)
  Q_PROPERTY(QString eraseWord READ eraseWord WRITE setEraseWord NOTIFY changed)
  Q_PROPERTY(bool checking READ checking NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(bool hasCode READ hasCode NOTIFY changed)
  Q_PROPERTY(bool eraseMode READ eraseMode NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString eraseIntro READ eraseIntro NOTIFY changed)
  Q_PROPERTY(bool eraseAllowed READ eraseAllowed NOTIFY changed)

 public:
  explicit ForgotDialogState(QObject* parent = nullptr);
  QString code() const { return _code; }
  void setCode(const QString& code);
  QString eraseWord() const { return _eraseWord; }
  void setEraseWord(const QString& word);
  bool checking() const { return _attempts.checking(); }
  QString error() const { return _attempts.error(); }
  bool hasCode() const;
  bool eraseMode() const { return _noCode || !hasCode(); }
  QString title() const;
  QString eraseIntro() const;
  bool eraseAllowed() const;

  // "Tôi không còn mã khôi phục".
  Q_INVOKABLE void loseCode();
  Q_INVOKABLE void useCode();
  QCoro::Task<void> _useCode();

 Q_SIGNALS:
  void changed();
  // The code was verified: the dialog closes with byCode.
  void recovered();

 protected:
  void nodeSet() override { emit changed(); }
  void viewSet() override { emit changed(); }

 private:
  timing::Clock& _clock;
  QString _code;
  QString _eraseWord;
  bool _noCode = false;
  lock_screen::Attempts _attempts{lock_screen::kCodeStepMs, lock_screen::kWrongCode()};
};

// What the recovery code's dialog does: the copy button.
class RecoveryCodeModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
 public:
  using QObject::QObject;
  // Puts the code, with its dashes, on the clipboard; nothing else.
  Q_INVOKABLE void copy(const QString& code);
};

// The texts of the lock screens, for QML: LockTexts.unlockLabel and so on.
class LockTexts : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString lockedText READ lockedText CONSTANT)
  Q_PROPERTY(QString passwordLabel READ passwordLabel CONSTANT)
  Q_PROPERTY(QString unlockLabel READ unlockLabel CONSTANT)
  Q_PROPERTY(QString stillReceiving READ stillReceiving CONSTANT)
  Q_PROPERTY(QString forgotLabel READ forgotLabel CONSTANT)
  Q_PROPERTY(QString codeIntro READ codeIntro CONSTANT)
  Q_PROPERTY(QString codeLabel READ codeLabel CONSTANT)
  Q_PROPERTY(QString codeHint READ codeHint CONSTANT)
  Q_PROPERTY(QString noCodeLabel READ noCodeLabel CONSTANT)
  Q_PROPERTY(QString eraseWarning READ eraseWarning CONSTANT)
  Q_PROPERTY(QString eraseWordLabel READ eraseWordLabel CONSTANT)
  Q_PROPERTY(QString eraseAction READ eraseAction CONSTANT)
  Q_PROPERTY(QString newPasswordLabel READ newPasswordLabel CONSTANT)
  Q_PROPERTY(QString repeatLabel READ repeatLabel CONSTANT)
  Q_PROPERTY(QString saveLabel READ saveLabel CONSTANT)
  Q_PROPERTY(QString cancelLabel READ cancelLabel CONSTANT)
  Q_PROPERTY(QString codeTitle READ codeTitle CONSTANT)
  Q_PROPERTY(QString codeExplain READ codeExplain CONSTANT)
  Q_PROPERTY(QString codeOnce READ codeOnce CONSTANT)
  Q_PROPERTY(QString copyLabel READ copyLabel CONSTANT)
  Q_PROPERTY(QString codeKeptLabel READ codeKeptLabel CONSTANT)
  Q_PROPERTY(QString byCode READ byCode CONSTANT)
  Q_PROPERTY(QString erased READ erased CONSTANT)
  Q_PROPERTY(double curtainMaxWidth READ curtainMaxWidth CONSTANT)
  Q_PROPERTY(double forgotMaxWidth READ forgotMaxWidth CONSTANT)
  Q_PROPERTY(double codeMaxWidth READ codeMaxWidth CONSTANT)
  Q_PROPERTY(double avatarRadius READ avatarRadius CONSTANT)

 public:
  using QObject::QObject;
  static QString lockedText() { return lock_screen::kLockedText(); }
  static QString passwordLabel() { return lock_screen::kPasswordLabel(); }
  static QString unlockLabel() { return lock_screen::kUnlockLabel(); }
  static QString stillReceiving() { return lock_screen::kStillReceiving(); }
  static QString forgotLabel() { return lock_screen::kForgotLabel(); }
  static QString codeIntro() { return lock_screen::kCodeIntro(); }
  static QString codeLabel() { return lock_screen::kCodeLabel(); }
  static QString codeHint() { return lock_screen::kCodeHint(); }
  static QString noCodeLabel() { return lock_screen::kNoCodeLabel(); }
  static QString eraseWarning() { return lock_screen::kEraseWarning(); }
  static QString eraseWordLabel() { return lock_screen::kEraseWordLabel(); }
  static QString eraseAction() { return lock_screen::kEraseAction(); }
  static QString newPasswordLabel() { return lock_screen::kNewPasswordLabel(); }
  static QString repeatLabel() { return lock_screen::kRepeatLabel(); }
  static QString saveLabel() { return lock_screen::kSaveLabel(); }
  static QString cancelLabel();
  static QString codeTitle() { return lock_screen::kCodeTitle(); }
  static QString codeExplain() { return lock_screen::kCodeExplain(); }
  static QString codeOnce() { return lock_screen::kCodeOnce(); }
  static QString copyLabel() { return lock_screen::kCopyLabel(); }
  static QString codeKeptLabel() { return lock_screen::kCodeKeptLabel(); }
  static QString byCode() { return lock_screen::kByCode; }
  static QString erased() { return lock_screen::kErased; }
  static double curtainMaxWidth() { return lock_screen::kCurtainMaxWidth; }
  static double forgotMaxWidth() { return lock_screen::kForgotMaxWidth; }
  static double codeMaxWidth() { return lock_screen::kCodeMaxWidth; }
  static double avatarRadius() { return lock_screen::kAvatarRadius; }
};
