#pragma once
// Stand-ins for pieces of later work that the conversation screen already calls: each has
// the name and the signature the real piece will have, and does the least that keeps the
// screen working until it lands.
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <qcorotask.h>

#include "linkable_text.h"
#include "records/groups.h"
#include "records/models.h"

class ChatNode;

// ---- STAND-INS of the conversation screen's neighbours ----
//   contact_card::showContactCardPicker     the card picker (chooses nobody)
//   forward_picker::showForwardPicker       the forward picker (logs)
//   conversation_details::showConversationDetails   the details dialog (logs);
//                                           conversation/ConversationDetailsStandin.qml the side panel
//   ChatViewState::_detailsGroupAction      the details panel's group actions (logged)
class ChatViewState;
namespace contact_card {
QCoro::Task<std::optional<QString>> showContactCardPicker(QObject* context, ChatNode* node, QString conversationId);
}  // namespace contact_card
namespace forward_picker {
QCoro::Task<void> showForwardPicker(QObject* context, ChatNode* node, ChatItem item);
}
namespace conversation_details {
QCoro::Task<void> showConversationDetails(QObject* context, ChatNode* node, QString conversationId,
                                          std::function<void(const QString&)> onGroupAction);
}
