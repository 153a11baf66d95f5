/*
 * Checks the app password and the recovery code, sets a new password, and lifts the lock when the
 * password is forgotten. The curtain verifies what is typed; its other way opens a dialog whose
 * answer, byCode or erased, makes _forgot clear the four lock keys, open the gate and start
 * changeAppPassword. Both checks go through Attempts, begin before the verification and end after
 * it, with Backoff setting the waits. The coroutines hold QPointers and test them after a
 * suspension, because the node or the screen can go while a dialog or a hash is pending.
 */
#include "lock_screen.h"

#include <QCoreApplication>
#include <QQuickWindow>

#include "app_host.h"
#include "async.h"
#include "dialog_host.h"
#include "dialogs.h"
#include "guarded.h"
#include "lock_gate.h"
#include "node/chat_node.h"
#include "notices.h"
#include "scopes.h"
#include "services/app_lock.h"
#include "wire/identity.h"

namespace {

// Whether a context given to a flow is still on screen.
bool stillShown(const QPointer<QObject>& context) {
  // A context that is not a QQuickItem counts as shown for as long as it lives; an item must also
  // be in a window.
  if (!context) return false;
  auto* item = qobject_cast<QQuickItem*>(context.data());
  return item == nullptr || item->window() != nullptr;
}

}  // namespace

namespace lock_screen {

QString retryText(qint64 remainingMs) {
  // The added second keeps the text from promising 0: 4999 ms gives 4 + 1 = 5, 5000 ms gives 6,
  // and zero or a negative rest gives 1.
  const qint64 seconds = std::max<qint64>(0, remainingMs) / 1000 + 1;
  return QCoreApplication::translate("lock_screen", "Thử lại sau ") + QString::number(seconds) +
         QCoreApplication::translate("lock_screen", " giây");
}

std::optional<QString> Backoff::blockedText(qint64 nowMs) const {
  // The wait is over at the very millisecond of _blockedUntil, not one later.
  if (!_blockedUntil || nowMs >= *_blockedUntil) return std::nullopt;
  return retryText(*_blockedUntil - nowMs);
}

void Backoff::fail(qint64 nowMs) {
  ++_failures;
  // The first two failures set no wait. With a step of 5000 ms the third blocks for 5 s, the
  // fourth for 10 s and the fifth for 15 s, counted from the failure.
  if (_failures > kFreeFailures) _blockedUntil = nowMs + _stepMs * (_failures - kFreeFailures);
}

bool Attempts::begin(qint64 nowMs) {
  if (_checking) return false;
  // A refused attempt changes the error text but not the failure count, so pressing the button
  // during a wait does not lengthen it.
  if (std::optional<QString> wait = _backoff.blockedText(nowMs)) {
    _error = *wait;
    return false;
  }
  _checking = true;
  _error.clear();
  return true;
}

void Attempts::end(bool right, qint64 nowMs) {
  _checking = false;
  // A right answer leaves the failure count as it is; the error was already emptied by begin.
  if (right) return;
  _backoff.fail(nowMs);
  _error = _wrongText;
}

QCoro::Task<bool> changeAppPassword(QObject* context, ChatNode* node) {
  QPointer<QObject> ctx(context);
  QPointer<ChatNode> chat(node);
  if (!chat) co_return false;
  const QString title = chat->settings().lockEnabled() ? kChangeTitle() : kSetTitle();
  QCoro::Task<QVariant> asking =
      dialogs::showModal(context, QStringLiteral("settings/ChangePasswordDialog.qml"), {{"title", title}});
  const QVariant answer = co_await std::move(asking);
  const QVariantMap entered = answer.toMap();
  // Closing the dialog without an answer and an answer without a true "save" both end here, before
  // anything is hashed or stored.
  if (!answer.isValid() || !entered.value(QStringLiteral("save")).toBool()) co_return false;
  const QString password = entered.value(QStringLiteral("password")).toString();
  const QString repeated = entered.value(QStringLiteral("repeat")).toString();
  if (password.size() < kMinPasswordLength || password != repeated) {
    if (stillShown(ctx)) {
      if (auto* notices = qobject_cast<NoticeHost*>(scopes::noticeHostOf(ctx.data()))) notices->show(kRejectedNotice());
    }
    co_return false;
  }
  // The two derivations take about 3 s: a dialog that cannot be dismissed says that the
  // password is being set until the recovery code can be shown.
  std::unique_ptr<dialogs::DialogSession> busy;
  if (stillShown(ctx))
    busy = dialogs::DialogSession::open(ctx.data(), QStringLiteral("settings/LockBusyDialog.qml"),
                                        {{QStringLiteral("text"), kSettingText()}});
  const LockHash passwordHash = co_await AppLock::create(password);
  const QString code = AppLock::newRecoveryCode();
  const LockHash codeHash = co_await AppLock::create(AppLock::normaliseRecoveryCode(code));
  // Nothing has been saved up to here, so a node that went away or stopped during the hashing
  // leaves the old password in force.
  if (!chat || chat->isStopped()) co_return false;
  // Copied after the hashing, not before, so that settings changed during those seconds are not
  // overwritten with old values. Salt and hash are replaced in pairs, since a hash can be checked
  // only with its own salt.
  AppSettings edited = chat->settings().copy();
  edited.lockSalt = passwordHash.salt;
  edited.lockHash = passwordHash.hash;
  edited.lockRecoverySalt = codeHash.salt;
  edited.lockRecoveryHash = codeHash.hash;
  co_await chat->applySettings(edited);
  // Closed before the code is shown, so the undismissable dialog does not stay up beside the one
  // the user has to answer.
  if (busy) busy->close();
  busy.reset();
  if (stillShown(ctx)) {
    QCoro::Task<void> showing = showRecoveryCode(ctx.data(), code);
    co_await std::move(showing);
  }
  co_return true;
}

QCoro::Task<void> showRecoveryCode(QObject* context, QString code) {
  QCoro::Task<QVariant> showing =
      dialogs::showModal(context, QStringLiteral("settings/RecoveryCodeDialog.qml"), {{"code", code}});
  co_await std::move(showing);
}

}  // namespace lock_screen

// ---- the curtain ----

LockCurtainState::LockCurtainState(QObject* parent) : NodeViewModel(parent), _clock(timing::defaultClock()) {}

// Null when no gate is set, when it has been destroyed, or when the object is of another type;
// callers test for that.
LockGateState* LockCurtainState::gate() const { return qobject_cast<LockGateState*>(_gate.data()); }
void LockCurtainState::setGate(LockGateState* gate) {
  if (_gate == gate) return;
  _gate = gate;
  emit gateChanged();
}

void LockCurtainState::setPassword(const QString& password) {
  // An unchanged value emits nothing, which keeps a two-way binding with the text field from
  // looping.
  if (_password == password) return;
  _password = password;
  emit changed();
}

QString LockCurtainState::ownId() const {
  ChatNode* chat = chatNode();
  return chat != nullptr ? chat->identity().id() : QString();
}
QString LockCurtainState::ownName() const {
  ChatNode* chat = chatNode();
  return chat != nullptr ? chat->identity().name() : QString();
}

void LockCurtainState::unlock() {
  // The flow holds a guarded pointer instead of this, so a curtain destroyed before the flow runs
  // simply ends it.
  QPointer<LockCurtainState> self(this);
  app_main::runGuarded([self]() -> QCoro::Task<void> {
    if (!self) co_return;
    co_await self->_unlock();
  });
}

void LockCurtainState::forgot() {
  QPointer<LockCurtainState> self(this);
  app_main::runGuarded([self]() -> QCoro::Task<void> {
    if (!self) co_return;
    co_await self->_forgot();
  });
}

QCoro::Task<void> LockCurtainState::_unlock() {
  ChatNode* chat = chatNode();
  if (chat == nullptr) co_return;
  // The check is marked as running before the first suspension, so a second press meanwhile is
  // refused. The signal goes out for a refusal too, since begin may have put a wait text in the
  // error.
  const bool started = _attempts.begin(_clock.nowMs());
  emit changed();
  if (!started) co_return;
  QPointer<LockCurtainState> self(this);
  const AppSettings& s = chat->settings();
  QCoro::Task<bool> checking = AppLock::verify(_password, s.lockHash, s.lockSalt);
  const bool right = co_await std::move(checking);
  // Tested before any member is used: the curtain can be destroyed or taken out of its window
  // while the hash is computed.
  if (!self || !self->inWindow()) co_return;
  _attempts.end(right, _clock.nowMs());
  // A wrong password leaves the field empty, so the next try is typed afresh instead of
  // being added to the wrong one.
  _password.clear();
  emit changed();
  // The curtain goes with the gate's opening: nothing of it is touched afterwards.
  if (right && gate() != nullptr) gate()->unlock();
}

QCoro::Task<void> LockCurtainState::_forgot() {
  // The two ways of opening do not overlap: the dialog is not offered while a password is being
  // verified.
  if (_attempts.checking()) co_return;
  QPointer<LockCurtainState> self(this);
  QPointer<LockGateState> theGate = gate();
  QCoro::Task<QVariant> asking = dialogs::showModal(view(), QStringLiteral("settings/ForgotDialog.qml"),
                                                    {{"node", QVariant::fromValue<QObject*>(node())}});
  const QVariant answer = co_await std::move(asking);
  if (!self || !self->inWindow() || !answer.isValid()) co_return;
  const QString result = answer.toString();
  // Only these two results lift the lock; with any other answer the keys stay as they are.
  if (result != lock_screen::kByCode && result != lock_screen::kErased) co_return;
  QPointer<ChatNode> chat = chatNode();
  if (!chat || chat->isStopped()) co_return;
  AppSettings edited = chat->settings().copy();
  edited.lockSalt.clear();
  edited.lockHash.clear();
  edited.lockRecoverySalt.clear();
  edited.lockRecoveryHash.clear();
  // The erase comes before the keys are removed. If it throws, applySettings is not reached and
  // the lock remains, so messages are not opened up by a failed erase.
  if (result == lock_screen::kErased) {
    QCoro::Task<void> erasing = chat->eraseHistory();
    co_await std::move(erasing);
    if (!chat || chat->isStopped()) co_return;
  }
  QCoro::Task<void> applying = chat->applySettings(edited);
  co_await std::move(applying);
  if (!self || !self->inWindow() || !chat) co_return;
  // The gate opens (this curtain goes with it); the password dialog belongs to the home
  // page from here, so it and its notices show in full.
  if (!theGate) co_return;
  // Fetched while the gate is still closed, and guarded, because unlocking changes what is on
  // screen. If the object does not survive that, no password dialog follows.
  QPointer<QObject> context = theGate->child();
  theGate->unlock();
  if (!context) co_return;
  QCoro::Task<bool> setting = lock_screen::changeAppPassword(context.data(), chat.data());
  co_await std::move(setting);
}

// ---- the forgotten-password dialog ----

ForgotDialogState::ForgotDialogState(QObject* parent) : NodeViewModel(parent), _clock(timing::defaultClock()) {
  // The mode follows the stored keys.
  connect(this, &NodeViewModel::nodeChanges, this, &ForgotDialogState::changed);
}

void ForgotDialogState::setCode(const QString& code) {
  if (_code == code) return;
  _code = code;
  emit changed();
}

void ForgotDialogState::setEraseWord(const QString& word) {
  if (_eraseWord == word) return;
  _eraseWord = word;
  emit changed();
}

bool ForgotDialogState::hasCode() const {
  ChatNode* chat = chatNode();
  if (chat == nullptr) return false;
  const AppSettings& s = chat->settings();
  // Hash and salt are both needed to verify a code; if either is empty, eraseMode is true.
  return !s.lockRecoveryHash.isEmpty() && !s.lockRecoverySalt.isEmpty();
}

QString ForgotDialogState::title() const {
  return eraseMode() ? lock_screen::kResetTitle() : lock_screen::kForgotTitle();
}

QString ForgotDialogState::eraseIntro() const {
  return hasCode() ? lock_screen::kCodeLostText() : lock_screen::kOldPasswordText();
}

bool ForgotDialogState::eraseAllowed() const {
  // The typed word goes through the same normalisation as a recovery code and must then equal the
  // word exactly.
  return AppLock::normaliseRecoveryCode(_eraseWord) == lock_screen::kEraseWord;
}

void ForgotDialogState::loseCode() {
  // The flag is not set back, so the dialog stays in erase mode. The error is cleared because it
  // spoke of the code field; failures and a running wait are kept.
  if (_noCode) return;
  _noCode = true;
  _attempts.clearError();
  emit changed();
}

void ForgotDialogState::useCode() {
  QPointer<ForgotDialogState> self(this);
  app_main::runGuarded([self]() -> QCoro::Task<void> {
    if (!self) co_return;
    co_await self->_useCode();
  });
}

QCoro::Task<void> ForgotDialogState::_useCode() {
  ChatNode* chat = chatNode();
  if (chat == nullptr || eraseMode()) co_return;
  const bool started = _attempts.begin(_clock.nowMs());
  emit changed();
  if (!started) co_return;
  QPointer<ForgotDialogState> self(this);
  const AppSettings& s = chat->settings();
  QCoro::Task<bool> checking =
      AppLock::verify(AppLock::normaliseRecoveryCode(_code), s.lockRecoveryHash, s.lockRecoverySalt);
  const bool right = co_await std::move(checking);
  if (!self || !self->inWindow()) co_return;
  _attempts.end(right, _clock.nowMs());
  emit changed();
  // Only announces the success: the lock keys are still stored, and the curtain's _forgot clears
  // them once the dialog has answered.
  if (right) emit recovered();
}

// ---- the recovery code's display ----

void RecoveryCodeModel::copy(const QString& code) {
  host::Clipboard* clipboard = app_host::services().clipboard;
  if (clipboard == nullptr) return;
  // The lambda captures by reference, so it has to run before copy returns.
  async::guardCall(QStringLiteral("chép mã khôi phục"), [&] { clipboard->setText(code); });
}

QString LockTexts::cancelLabel() { return dialogs::kCancelLabel(); }
