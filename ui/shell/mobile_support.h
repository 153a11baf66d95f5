#pragma once
// The phone-only notification bookkeeping. Nothing adds to it on the desktop: the desktop
// shell clears a conversation's entries when it is opened, which finds none.
#include <QHash>
#include <QList>
#include <QString>
#include <qcorotask.h>

namespace mobile_support {

// Notification number -> conversation id, and the numbers of message notifications.
QHash<int, QString>& notificationConversations();
QList<int>& messageNotifications();

// Removes the numbers of the conversation's notifications from both and returns them.
QList<int> takeMessageNotificationsFor(const QString& conversationId);
void clearMobileNotificationsFor(const QString& conversationId);
// The app keeps running in the background (in the tray): true.
QCoro::Task<bool> keepsRunningInBackground();

}  // namespace mobile_support
