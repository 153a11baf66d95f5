// UnreadCounts: the counters of the conversation list and the mentions of items.
#include "node/chat_node_unread.h"

int UnreadCounts::totalUnread() const {
  int sum = 0;
  for (int count : _unreadCounts) sum += count;
  return sum;
}

bool chat_node::mentions(const ChatItem& item, const QString& ownId) {
  if (item.out() || item.recalled()) return false;
  return item.mentions().contains(ownId) || item.mentions().contains(QStringLiteral("all"));
}

bool UnreadCounts::isMentioned(const ChatItem& item) const {
  return chat_node::mentions(item, _context.identity().id());
}

void UnreadCounts::countUnread(const ChatItem& item) {
  _unreadCounts[item.peer()] += 1;
  if (isMentioned(item)) _mentionCounts[item.peer()] += 1;
}

bool UnreadCounts::clearCounts(const QString& conversation) {
  const int unreadCount = _unreadCounts.take(conversation);
  const int mentions = _mentionCounts.take(conversation);
  return unreadCount > 0 || mentions > 0;
}

QStringList UnreadCounts::incomingMentions(const QString& conversation, const Json& raw) const {
  QStringList out;
  for (const QString& m : models::cleanMentions(raw))
    if (m == QLatin1String("all") || m == _context.identity().id() || m == conversation) out.append(m);
  return out;
}

QStringList UnreadCounts::outgoingMentions(const QString& conversation, const QStringList& list) const {
  Json raw = Json::array();
  for (const QString& m : list) raw.push_back(json::toStd(m));
  const QStringList cleaned = models::cleanMentions(raw);
  if (cleaned.isEmpty() || conversation == _context.identity().id()) return {};
  QStringList out;
  if (const std::optional<QString> gid = models::groupIdOf(conversation)) {
    const Group* group = _store.group(*gid);
    if (!group) return {};
    for (const QString& m : cleaned)
      if (m == QLatin1String("all") || group->hasMember(m)) out.append(m);
    return out;
  }
  for (const QString& m : cleaned)
    if (m == QLatin1String("all") || m == conversation) out.append(m);
  return out;
}

void UnreadCounts::forgetConversation(const QString& conversation) {
  _unreadCounts.remove(conversation);
  _mentionCounts.remove(conversation);
}

void UnreadCounts::forgetAll() {
  _unreadCounts.clear();
  _mentionCounts.clear();
}
