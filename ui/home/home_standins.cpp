/*
 * Passes group creation and the typing query on to the node's groups and extras; a failure of the
 * node's creation task reaches whoever awaits createGroup.
 */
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
