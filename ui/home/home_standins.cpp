#include "home_standins.h"

#include "async.h"
#include "dialogs.h"
#include "node/chat_node_extras.h"
#include "node/chat_node_groups.h"

namespace node_ops {
QCoro::Task<Group> createGroup(ChatNode& node, QString name, QStringList memberIds) {
  QCoro::Task<Group> creating = node.groups().createGroup(std::move(name), std::move(memberIds));
  co_return co_await std::move(creating);
}

QStringList typingIn(ChatNode& node, const QString& conversation) { return node.extras().typingIn(conversation); }
}  // namespace node_ops

namespace call_ops {
namespace {
QStringList g_calls;
}
QCoro::Task<void> startCall(CallController* controller, QString peerId, CallMedia media) {
  Q_UNUSED(controller);
  g_calls.append(peerId + (media == CallMedia::video ? QStringLiteral("/video") : QStringLiteral("/audio")));
  co_return;
}
QStringList callsForTesting() { return g_calls; }
void resetForTesting() { g_calls.clear(); }
}  // namespace call_ops
