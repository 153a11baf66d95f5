#pragma once
// UnreadCounts: the unread and mention counts of the conversations, and the mentions an
// item may carry. Kept in memory only (a restart starts from none).
#include <QHash>
#include <QString>
#include <QStringList>

#include "node/node_core.h"

namespace chat_node {
// Incoming, not recalled, and mentions `ownId` or "all".
bool mentions(const ChatItem& item, const QString& ownId);
}  // namespace chat_node

class UnreadCounts : public NodePart {
 public:
  UnreadCounts(PartContext& context, const ChatStore& store) : _context(context), _store(store) {}

  // The unread count of a conversation, 0 when absent; the sum of all of them.
  int unread(const QString& conversation) const { return _unreadCounts.value(conversation, 0); }
  int totalUnread() const;
  // Incoming, not recalled, and mentions the own id or "all".
  bool isMentioned(const ChatItem& item) const;
  int mentionCount(const QString& conversation) const { return _mentionCounts.value(conversation, 0); }
  // One more unread item (and mention) for the item's conversation. No change event.
  void countUnread(const ChatItem& item);
  // Drops the conversation's unread and mention counts; true when one was above 0.
  bool clearCounts(const QString& conversation);
  // An unread count of 1 (the caller checked it had none). No change event.
  void markUnread(const QString& conversation) { _unreadCounts[conversation] = 1; }

  // The received "mentions" that may stand: "all", the own id, or the peer itself.
  QStringList incomingMentions(const QString& conversation, const Json& raw) const;
  // The mentions an outgoing item may carry: "all" and members of the group, or the peer.
  QStringList outgoingMentions(const QString& conversation, const QStringList& list) const;

  void forgetConversation(const QString& conversation) override;
  void forgetBlockedPeer(const QString& peerId) override { forgetConversation(peerId); }
  void forgetAll() override;

 private:
  PartContext& _context;
  const ChatStore& _store;
  QHash<QString, int> _unreadCounts;
  QHash<QString, int> _mentionCounts;
};
