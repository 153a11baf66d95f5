#include "home_standins.h"

#include "async.h"
#include "dialogs.h"
#include "node/chat_node_extras.h"
#include "node/chat_node_groups.h"
#include "routes.h"

namespace settings_dialog {
namespace {
std::optional<SettingsSection> g_lastSection;
int g_opened = 0;
}  // namespace
QCoro::Task<void> showSettings(QObject* context, ChatNode* node, SettingsSection section) {
  Q_UNUSED(node);
  g_lastSection = section;
  ++g_opened;
  co_await dialogs::showProblem(context, QStringLiteral("Phần cài đặt chưa có trong bản này."),
                                QStringLiteral("Cài đặt"));
}
std::optional<SettingsSection> lastSectionForTesting() { return g_lastSection; }
int openedForTesting() { return g_opened; }
void resetForTesting() {
  g_lastSection.reset();
  g_opened = 0;
}
}  // namespace settings_dialog

namespace node_ops {
QCoro::Task<Group> createGroup(ChatNode& node, QString name, QStringList memberIds) {
  QCoro::Task<Group> creating = node.groups().createGroup(std::move(name), std::move(memberIds));
  co_return co_await std::move(creating);
}

QStringList typingIn(ChatNode& node, const QString& conversation) { return node.extras().typingIn(conversation); }
}  // namespace node_ops

void ChatViewStandinHelper::back(QObject* view) const {
  if (Routes* routes = Routes::of(view)) routes->pop();
}
