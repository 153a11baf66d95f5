#include "conversation_standins.h"

#include <stdexcept>

#include "app_host.h"
#include "chat_view.h"
#include "message_list.h"
#include "node/chat_node_extras.h"
#include "node/chat_node_groups.h"

#include "node/chat_node.h"
#include "store/app_log.h"

// ---- STAND-INS of the conversation screen's neighbours ----

namespace contact_card {
QCoro::Task<std::optional<QString>> showContactCardPicker(QObject* context, ChatNode* node, QString conversationId) {
  Q_UNUSED(context);
  Q_UNUSED(node);
  AppLog::info(QStringLiteral("Chọn danh thiếp chưa có: ") + conversationId);
  co_return std::nullopt;
}
}  // namespace contact_card

namespace forward_picker {
QCoro::Task<void> showForwardPicker(QObject* context, ChatNode* node, ChatItem item) {
  Q_UNUSED(context);
  Q_UNUSED(node);
  AppLog::info(QStringLiteral("Chuyển tiếp chưa có: ") + item.id());
  co_return;
}
}  // namespace forward_picker

namespace conversation_details {
QCoro::Task<void> showConversationDetails(QObject* context, ChatNode* node, QString conversationId,
                                          std::function<void(const QString&)> onGroupAction) {
  Q_UNUSED(context);
  Q_UNUSED(node);
  Q_UNUSED(onGroupAction);
  AppLog::info(QStringLiteral("Thông tin cuộc trò chuyện chưa có: ") + conversationId);
  co_return;
}
}  // namespace conversation_details

void ChatViewState::_detailsGroupAction(const QString& action) {
  AppLog::info(QStringLiteral("Thao tác nhóm chưa có: ") + action);
}
