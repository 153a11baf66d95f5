#pragma once
// ChatExtras: replies, mentions and unread counts; notes to self; read receipts, typing
// and pins.
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <qcorotask.h>

#include "node/chat_node.h"

class ChatExtras {
 public:
  static constexpr int maxSearchHits = 200;

  explicit ChatExtras(NodeCore& node) : _node(node) {}

  // ---- notes to self ----
  // The conversation key is the own peer id.
  bool isSelfConversation(const QString& conversation) const;

  // ---- replies ----
  // The reference for replying to that item; none without an id, or for an item that is
  // missing, a system item or recalled.
  std::optional<ReplyRef> _replyRefFor(const QString& conversation, const std::optional<QString>& itemId);
  // The reference that quotes a local item.
  ReplyRef _replyRefOf(const ChatItem& item) const;
  // The "reply" key of a received direct message, settled against the conversation.
  std::optional<ReplyRef> _incomingReply(const QString& conversation, const Json& raw);
  // A received reference settled against the local conversation.
  ReplyRef _settledReply(const QString& conversation, const ReplyRef& ref, const Group* group = nullptr);
  // Scrubs reply quotes of recalled items in the list (the conversation's own list).
  void _resolveReplies(const QString& conversation, QList<ChatItem>& items);
  // "reply", "mentions", "fwd", "card" of an outgoing item, each only when present.
  Json _wireExtras(const ChatItem& item) const;

  // ---- mentions and counters ----
  // The unread count of a conversation, 0 when absent; the sum of all of them.
  int unread(const QString& conversation) const;
  int totalUnread() const;
  // Incoming, not recalled, and mentions the own id or "all".
  bool isMentioned(const ChatItem& item) const;
  int mentionCount(const QString& conversation) const;
  // One more unread item (and mention) for the item's conversation. No change event.
  void _countUnread(const ChatItem& item);
  // Drops the conversation's unread and mention counts; true when one was above 0.
  bool _clearCounts(const QString& conversation);
  // An unread count of 1 (the caller checked it had none). No change event.
  void _markUnread(const QString& conversation);
  QStringList _incomingMentions(const QString& conversation, const Json& raw) const;
  QStringList _outgoingMentions(const QString& conversation, const QStringList& list) const;

  // ---- search in one conversation ----
  // At most 200 items, newest first.
  QList<ChatItem> searchIn(const QString& conversation, const QString& query) const;

  // ---- receipts, typing, pins ----
  // Handler of "pin", "pin-ack", "typing" and "seen".
  QCoro::Task<void> _onExtrasMessage(PeerPtr peer, ChannelPtr channel, Json message);
  // Notes the newest incoming item of a direct conversation as still to report as seen
  // (unless it was reported already) and sends the report (chat_node_queries.cpp).
  void _reportSeen(const QString& conversation);
  // Sends the pending read receipt of the peer's conversation when a channel is open.
  QCoro::Task<void> _flushSeen(QString peerId);
  // The peer is not blocked and may reach the user.
  bool _maySignalTo(const QString& peerId) const;
  void _clearTyping(const QString& conversation, const QString& peerId);
  void _clearTypingBy(const QString& peerId);
  // An own message went out: the next typing "on" for the conversation is sent at once.
  void _forgetTypingSent(const QString& conversation) { _typingSentAt.remove(conversation); }
  // Part of the node's stop: no typing timer fires after it.
  void _stopTimers();

 private:
  NodeCore& _node;
  QHash<QString, int> _unreadCounts;
  QHash<QString, int> _mentionCounts;
  QHash<QString, qint64> _typingSentAt;  // conversation -> when "on" was last sent
  std::unique_ptr<timing::Timer> _typingTimer;
  QHash<QString, QString> _seenReported;  // peer -> the item id last reported as seen
  QHash<QString, QString> _seenPending;   // peer -> the item id waiting to be reported
};

namespace chat_node {

// The last element of the list that passes the test, scanning from the end, or null.
template <typename T>
const T* lastWhereOrNull(const QList<T>& list, const std::function<bool(const T&)>& test) {
  for (qsizetype i = list.size() - 1; i >= 0; --i)
    if (test(list[i])) return &list[i];
  return nullptr;
}

}  // namespace chat_node
