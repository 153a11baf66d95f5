#include "mobile_support.h"

namespace mobile_support {

QHash<int, QString>& notificationConversations() {
  static QHash<int, QString> map;
  return map;
}

QList<int>& messageNotifications() {
  static QList<int> list;
  return list;
}

QList<int> takeMessageNotificationsFor(const QString& conversationId) {
  QList<int> taken;
  for (auto it = notificationConversations().begin(); it != notificationConversations().end();) {
    if (it.value() == conversationId) {
      taken.append(it.key());
      messageNotifications().removeAll(it.key());
      it = notificationConversations().erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

void clearMobileNotificationsFor(const QString& conversationId) { takeMessageNotificationsFor(conversationId); }

QCoro::Task<bool> keepsRunningInBackground() { co_return true; }

}  // namespace mobile_support
