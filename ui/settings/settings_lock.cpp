/*
 * Backs the lock section with two kinds of action. The auto-lock choice only changes the draft,
 * while removing the password or making a recovery code edits the live settings through
 * settings_part::applyToLive, and a password change is handed to lock_screen. Those three run as
 * coroutines started by launch. The dialog or the node can go away during a co_await, so they hold
 * QPointers and test them again before touching either.
 */
#include "settings_lock.h"

#include "lock_screen.h"
#include "node/chat_node.h"
#include "services/app_lock.h"
#include "settings_dialog.h"

bool LockSettingsPart::passwordSet() const {
  ChatNode* chat = chatNode();
  return chat != nullptr && chat->settings().lockEnabled();
}

QString LockSettingsPart::recoveryTitle() const {
  ChatNode* chat = chatNode();
  return chat != nullptr && chat->settings().hasRecoveryCode() ? tr("Tạo mã khôi phục mới") : tr("Tạo mã khôi phục");
}

QString LockSettingsPart::recoverySubtitle() const {
  ChatNode* chat = chatNode();
  return chat != nullptr && chat->settings().hasRecoveryCode()
             ? tr("Mã cũ sẽ hết hiệu lực")
             : tr("Chưa có. Thiếu mã này, quên mật khẩu là phải xóa tin nhắn mới vào lại được");
}

QStringList LockSettingsPart::autoLockLabels() const {
  QStringList labels;
  for (const auto& c : settings_dialog::autoLockChoices(draft().autoLockMinutes)) labels.append(c.label);
  return labels;
}

int LockSettingsPart::autoLockIndex() const {
  return static_cast<int>(settings_dialog::autoLockIndex(draft().autoLockMinutes));
}

void LockSettingsPart::chooseAutoLock(int index) {
  // The list depends on the draft's minutes, so it is rebuilt from the value autoLockLabels used,
  // before that value is overwritten; otherwise the index could point at a different entry. With n
  // choices, 0 to n-1 are valid, and -1 or n falls back to the default.
  const QList<settings_dialog::AutoLockChoice> choices = settings_dialog::autoLockChoices(draft().autoLockMinutes);
  draft().autoLockMinutes =
      index >= 0 && index < choices.size() ? choices[index].value : settings::kDefaultAutoLockMinutes;
  repaint();
}

void LockSettingsPart::changePassword() {
  launch<LockSettingsPart>(this, QStringLiteral("đổi mật khẩu"),
                           [](LockSettingsPart* s) { return s->_changePassword(); });
}

QCoro::Task<void> LockSettingsPart::_changePassword() {
  QPointer<LockSettingsPart> self(this);
  QPointer<ChatNode> node(chatNode());
  if (!node) co_return;
  QCoro::Task<bool> changing = lock_screen::changeAppPassword(view(), node);
  const bool changed = co_await std::move(changing);
  // A false result repaints nothing. The order of the tests matters: self must be known alive
  // before shown() is called on it, as the part may have been deleted during the wait.
  if (changed && self && self->shown()) self->repaint();
}

void LockSettingsPart::removePassword() {
  launch<LockSettingsPart>(this, QStringLiteral("bỏ mật khẩu"),
                           [](LockSettingsPart* s) { return s->_removePassword(); });
}

QCoro::Task<void> LockSettingsPart::_removePassword() {
  QPointer<LockSettingsPart> self(this);
  QPointer<ChatNode> node(chatNode());
  if (!node) co_return;
  // The recovery code goes with the password.
  QCoro::Task<void> applying = settings_part::applyToLive(node, [](AppSettings& s) {
    s.lockSalt = QString();
    s.lockHash = QString();
    s.lockRecoverySalt = QString();
    s.lockRecoveryHash = QString();
  });
  co_await std::move(applying);
  if (self && self->shown()) self->repaint();
}

void LockSettingsPart::createRecoveryCode() {
  launch<LockSettingsPart>(this, QStringLiteral("tạo mã khôi phục"),
                           [](LockSettingsPart* s) { return s->_createRecoveryCode(); });
}

QCoro::Task<void> LockSettingsPart::_createRecoveryCode() {
  QPointer<LockSettingsPart> self(this);
  QPointer<ChatNode> node(chatNode());
  if (!node) co_return;
  const QString code = AppLock::newRecoveryCode();
  // The settings receive just the salt and hash of the normalised code; the readable code stays in
  // this coroutine until it is shown below.
  QCoro::Task<LockHash> hashing = AppLock::create(AppLock::normaliseRecoveryCode(code));
  const LockHash hash = co_await std::move(hashing);
  if (!node) co_return;
  // From here the old code no longer works.
  QCoro::Task<void> applying = settings_part::applyToLive(node, [hash](AppSettings& s) {
    s.lockRecoverySalt = hash.salt;
    s.lockRecoveryHash = hash.hash;
  });
  co_await std::move(applying);
  if (!self || !self->shown() || !node) co_return;
  QCoro::Task<void> showing = lock_screen::showRecoveryCode(self->view(), code);
  co_await std::move(showing);
  if (self && self->shown()) self->repaint();
}
