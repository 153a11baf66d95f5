/*
 * Saves an app password handed in beforehand, without asking the user for one. changeAppPassword
 * takes that password, hashes it and a fresh recovery code, writes both results to the node's
 * settings and passes the code to showRecoveryCode, which records it before its dialog opens. The
 * pending password and the recorded codes are shared by the whole process, so resetForTesting has
 * to run between tests that must not see each other's.
 */
#include "lock_gate_standin.h"

#include <QPointer>

#include "dialogs.h"
#include "node/chat_node.h"
#include "services/app_lock.h"

namespace lock_screen {

namespace {
std::optional<QString> g_password;
QStringList g_shown;
}  // namespace

QCoro::Task<bool> changeAppPassword(QObject* context, ChatNode* node) {
  QPointer<QObject> view(context);
  QPointer<ChatNode> alive(node);
  if (!g_password) {
    co_await dialogs::showProblem(context, QStringLiteral("Phần đặt mật khẩu chưa có trong bản này."),
                                  QStringLiteral("Mật khẩu mở app"));
    co_return false;
  }
  const QString password = *g_password;
  // Taken before the first hash suspends, so one password serves one call: the next call without a
  // new one gives false.
  g_password.reset();
  QCoro::Task<LockHash> hashing = AppLock::create(password);
  const LockHash first = co_await std::move(hashing);
  const QString code = AppLock::newRecoveryCode();
  QCoro::Task<LockHash> hashingCode = AppLock::create(AppLock::normaliseRecoveryCode(code));
  const LockHash second = co_await std::move(hashingCode);
  if (!alive) co_return false;
  AppSettings edited = alive->settings().copy();
  edited.lockSalt = first.salt;
  edited.lockHash = first.hash;
  edited.lockRecoverySalt = second.salt;
  edited.lockRecoveryHash = second.hash;
  QCoro::Task<void> applying = alive->applySettings(std::move(edited));
  co_await std::move(applying);
  if (view) {
    QCoro::Task<void> showing = showRecoveryCode(view, code);
    co_await std::move(showing);
  }
  co_return true;
}

QCoro::Task<void> showRecoveryCode(QObject* context, QString code) {
  g_shown.append(code);
  co_await dialogs::showProblem(context, code, QStringLiteral("Mã khôi phục"));
}

void setPasswordForTesting(std::optional<QString> password) { g_password = std::move(password); }
QStringList shownCodesForTesting() { return g_shown; }
void resetForTesting() {
  g_password.reset();
  g_shown.clear();
}

}  // namespace lock_screen
