#pragma once
// ChatExtras: replies, mentions and unread counts; forwarding and notes to self; read
// receipts, typing and pins.
//
// Forwarding and notes to self (`chat_node_forward.cpp`, part of `ChatExtras`): `forward` checks the item, what it
// carries (card, else file, else text; a file only while its copy here is complete) and every target (cards through
// `ContactCards::_checkCardTarget`) before the first copy is sent, so one refused target sends nothing. A
// notes-to-self item is stored as `seen` and never leaves the machine; its file is copied on a worker thread into a
// name reserved in `cloud/` (`chat_node::reserveUniqueFile`, the same exclusive creation as received files: only a
// taken name moves on to " (n)", and a numbered name stays within 255 bytes); a failed copy removes the reserved file.
// `_deleteCloudCopy` deletes a file only when its canonical path lies under the canonical `cloud/` plus the separator,
// so neither `cloud-x/`, `..` nor a link pointing out of the folder is touched.
//
// Replies (`ChatExtras::_settledReply`): a received quote keeps its author only when the conversation vouches for it
// (the peer or the user; in a group a member); the quote of an item recalled here takes the author of the local item,
// and one known only by its recall marker loses an author not vouched for.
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
  // Adds an item to the notes-to-self conversation (status seen, nothing sent). A file is
  // copied into the cloud folder under a name of its own first; the copy's and the
  // folder's errors reach the caller.
  QCoro::Task<ChatItem> _addSelfItem(bool forwarded, std::optional<ReplyRef> reply,
                                     std::optional<QString> text = std::nullopt,
                                     std::optional<QString> file = std::nullopt,
                                     std::optional<ContactCard> card = std::nullopt);
  // Creates the first free "<name>", "<base> (1)<ext>", ... in the folder, empty, and
  // returns its full path (only a taken name moves on to the next number).
  QCoro::Task<QString> _reserveIn(QString folder, QString name);
  // "cloud" in the store's data folder (not created here).
  QString _cloudDir() const;
  // Deletes the item's file when its canonical path lies inside the cloud folder, under
  // the guard; any other file is left alone.
  QCoro::Task<void> _deleteCloudCopy(ChatItem item);
  // Deletes the cloud folder with everything in it when it exists, under the guard
  // (deleting the notes-to-self conversation, erasing the history).
  QCoro::Task<void> _deleteCloudFolder();

  // ---- forwarding ----
  // Sends a copy of the item (its card, else its file, else its text), marked forwarded, to
  // every target (peer ids, "g_" + group id, the own id; repeats dropped) in order, after
  // every target was checked. Raises ChatActionException before anything is sent; an error
  // of one send ends the forward (copies already sent stay).
  QCoro::Task<QList<ChatItem>> forward(QString conversation, QString itemId, QStringList targets);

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
  // Scrubs reply quotes of recalled items in the list (the conversation's own list);
  // true when it changed any.
  bool _resolveReplies(QList<ChatItem>& items);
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
  static constexpr qint64 typingRepeatMs = 3'000;  // a start is repeated at most this often
  static constexpr qint64 typingMarkMs = 6'000;    // a received start holds this long
  static constexpr qint64 typingSlackMs = 20;      // the expiry timer fires this late
  static constexpr int maxPins = 3;
  // The composer reports that the user is typing (on) or stopped. Never dials.
  void setTyping(const QString& conversation, bool on);
  // The peers whose typing mark in the conversation holds, blocked ones left out, in the
  // order their marks entered the conversation.
  QStringList typingIn(const QString& conversation) const;
  // Raises ChatActionException.
  QCoro::Task<void> pinMessage(QString conversation, QString itemId);
  // Raises ChatActionException only for a pinned item of a group the user has left.
  QCoro::Task<void> unpinMessage(QString conversation, QString itemId);
  // At most three items, the most recently pinned first, replayed from the markers.
  QList<ChatItem> pinnedMessages(const QString& conversation) const;

  // Routes "pin", "pin-ack", "typing" and "seen" to their handlers.
  void _addRoutes(MessageRoutes& routes);
  // "seen": the peer read its conversation up to an own item (by id, else by time).
  void _onSeen(PeerState& peer, const Json& message);
  // Notes the newest incoming item of a direct conversation as still to report as seen
  // (unless it was reported already) and sends the report (chat_node_queries.cpp).
  void _reportSeen(const QString& conversation);
  // Sends the pending read receipt of the peer's conversation when a channel is open.
  QCoro::Task<void> _flushSeen(QString peerId);
  // The peer is not blocked and may reach the user.
  bool _maySignalTo(const QString& peerId) const;
  // Drops expired typing marks and arms the one timer for the next expiry.
  void _scheduleTypingExpiry();
  void _clearTyping(const QString& conversation, const QString& peerId);
  void _clearTypingBy(const QString& peerId);
  // An own message went out: the next typing "on" for the conversation is sent at once.
  void _forgetTypingSent(const QString& conversation) { _typingSentAt.remove(conversation); }
  // Raises the membership refusal for a group conversation the user is not in.
  void _requireMembership(const QString& conversation) const;
  // Adds the "pin:" / "unpin:" marker and sends it (group message, or the direct outbox).
  QCoro::Task<void> _postPinMarker(QString conversation, QString targetId, bool pin);
  // Part of the node's stop: no typing timer fires after it.
  void _stopTimers();

  // Housekeeping: what is held about a deleted conversation (for a direct one also the
  // peer's receipts), about a peer just blocked, or about every conversation.
  void _forgetConversation(const QString& conversation) {
    _unreadCounts.remove(conversation);
    _mentionCounts.remove(conversation);
    _typingBy.remove(conversation);
    _typingSentAt.remove(conversation);
    _seenReported.remove(conversation);
    _seenPending.remove(conversation);
  }
  void _forgetBlockedPeer(const QString& peerId) {
    _unreadCounts.remove(peerId);
    _mentionCounts.remove(peerId);
    _typingBy.remove(peerId);
    _seenPending.remove(peerId);
  }
  void _forgetAll() {
    _unreadCounts.clear();
    _mentionCounts.clear();
    _typingBy.clear();
    _typingSentAt.clear();
    _seenReported.clear();
    _seenPending.clear();
  }

  // What the node holds (tests and housekeeping read it).
  const QHash<QString, QString>& seenPending() const { return _seenPending; }
  const QHash<QString, QString>& seenReported() const { return _seenReported; }
  bool typingSentTo(const QString& conversation) const { return _typingSentAt.contains(conversation); }

 private:
  // "typing": the peer starts or stops writing, directly or in a shared group.
  void _onTyping(const PeerPtr& peer, const ChannelPtr& channel, const Json& message);
  // "pin": the peer pinned or unpinned an item of the direct conversation; answered "pin-ack".
  QCoro::Task<void> _onPin(PeerPtr peer, ChannelPtr channel, Json message);
  // "pin-ack": the peer holds the own pin marker.
  void _onPinAck(const PeerPtr& peer, const Json& message);
  NodeCore& _node;
  QHash<QString, int> _unreadCounts;
  QHash<QString, int> _mentionCounts;
  QHash<QString, qint64> _typingSentAt;  // conversation -> when "on" was last sent (monotonic)
  // conversation -> (peer -> expiry, monotonic), in the order the marks came
  OrderedMap<QString, OrderedMap<QString, qint64>> _typingBy;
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
