#pragma once
// ChatReactions: the local user's reactions and every participant's, direct ("rx",
// "rx-ack" with hidden markers) and in groups (signed group records).
//
// Own changes go out through a per-message gate: the first change at once, then at most
// one send per window (1 s direct, 5 s group for the first window, 1 s after that), each
// send carrying the state of the moment. A direct send is remembered by an "rx:" marker
// item that the outbox retries until the peer acknowledges the current revision; a group
// send is a signed group message kept as a hidden record item (one per author and
// message), which catch-up hands on.
#include <QHash>
#include <QSet>
#include <QString>
#include <optional>
#include <qcorotask.h>

#include "node/chat_node.h"
#include "records/reactions.h"

// The per-message window that coalesces own reaction sends.
struct ReactionGate {
  quint64 timer = 0;   // the window's timer on the node's clock
  bool dirty = false;  // another own change happened during the window
};

namespace chat_node {
// "Đã thả cảm xúc " + the dominant emoji, or "Đã gỡ cảm xúc khỏi một tin nhắn" when the
// person has none left: the text of every group reaction message.
QString reactionNotice(const PeerReactions& reactions);
}  // namespace chat_node

class ChatReactions : public NodePart {
 public:
  static constexpr qint64 directWindowMs = 1'000;
  static constexpr qint64 groupWindowMs = 5'000;
  static constexpr qint64 laterWindowMs = 1'000;
  // A direct marker this old is replaced by a new one.
  static constexpr qint64 markerLifeMs = 604'800'000;
  // Message ids remembered per conversation whose reaction came before the message.
  static constexpr int maxWaiting = 256;

  ChatReactions(PartContext& context, ConversationItems& items, ChatStore& store, PeerLinks& links, GroupChat& groups,
                const SelfNotes& selfNotes)
      : _context(context),
        _items(items),
        _store(store),
        _links(links),
        _groups(groups),
        _selfNotes(selfNotes),
        _clock(context.clock()) {}
  ~ChatReactions();
  ChatReactions(const ChatReactions&) = delete;
  ChatReactions& operator=(const ChatReactions&) = delete;

  // ---- for the user interface ----
  // One more of that emoji from the local user; the new count of it, or 0 when nothing
  // changed (message missing or recalled, or the reactions refused it).
  int addReaction(const QString& conversation, const QString& messageId, const QString& emoji);
  // Takes that emoji of the local user away (its whole count).
  void removeReaction(const QString& conversation, const QString& messageId, const QString& emoji);
  // Takes the emoji away when the local user has it, else adds one.
  void toggleReaction(const QString& conversation, const QString& messageId, const QString& emoji);

  // ---- for the node ----
  // After the store loaded: merges every stored group reaction record into its message,
  // and remembers the records whose message is not (yet) in the conversation.
  void restoreWaitingReactions();
  // Routes "rx" and "rx-ack" to their handlers.
  void addRoutes(MessageRoutes& routes) override;
  // Sends the current own reactions for a pending "rx:" marker (the outbox calls it).
  QCoro::Task<void> sendReactionMarker(ChannelPtr channel, ChatItem marker);
  // Part of the node's stop: an open window would send after the channels are gone.
  void stopTimers() override { _closeGates(); }

  // ---- for the group message handler ----
  // The conversation already holds a record of that author for the message whose
  // revision is at least the update's.
  bool reactionIsStale(const QString& conversation, const ReactionUpdate& update, const QString& author);
  // Merges the author's update into the message; when the message is not there, notes
  // its id as waiting. True when the message's reactions changed.
  bool applyReaction(const QString& conversation, const ReactionUpdate& update, const QString& author);
  // Removes the author's reaction records for the message.
  void dropSupersededReactions(const QString& conversation, const QString& messageId, const QString& author);
  // A message just arrived: merges the stored records that name it.
  void applyWaitingReactions(const QString& conversation, const QString& messageId);

  // Housekeeping: a deleted conversation (or every one) waits for no reaction any more.
  void forgetConversation(const QString& conversation) override { _waitingReactions.remove(conversation); }
  void forgetAll() override { _waitingReactions.clear(); }

  // What the node holds (tests and housekeeping read it).
  const QHash<QString, QSet<QString>>& waitingReactions() const { return _waitingReactions; }
  bool hasGate(const QString& conversation, const QString& messageId) const {
    return _reactionGates.contains(_gateKey(conversation, messageId));
  }

 private:
  void _closeGates();
  // "rx": the peer's reactions to a message of the direct conversation; answered "rx-ack".
  QCoro::Task<void> _onReaction(PeerPtr peer, ChannelPtr channel, Json message);
  // "rx-ack": the peer holds the own reactions of the revision it names.
  void _onReactionAck(const PeerPtr& peer, const Json& message);
  static QString _gateKey(const QString& conversation, const QString& messageId);
  // After an own change of the reactions to the message (already marked): tells the others.
  void _ownReactionChanged(const QString& conversation, const QString& messageId);
  void _gateReaction(const QString& conversation, const QString& messageId);
  void _reactionWindowEnded(const QString& key, const QString& conversation, const QString& messageId);
  void _emitReaction(const QString& conversation, const QString& messageId);
  std::optional<ReactionUpdate> _myReaction(const QString& conversation, const QString& messageId);
  ChatItem _directReactionMarker(const QString& conversation, const QString& messageId);
  void _dropDirectReactionMarker(const ChatItem& marker);
  // Merges the author's update into the message it names and marks it changed; false when
  // nothing changed.
  bool _mergeReaction(const QString& conversation, const ReactionUpdate& update, const QString& author);
  // The merge alone: whether it changed the item (a recalled one never changes).
  bool _mergeInto(ChatItem& item, const ReactionUpdate& update, const QString& author);
  QCoro::Task<void> _postGroupReaction(QString conversation, ReactionUpdate update);
  void _noteWaiting(const QString& conversation, const QString& messageId);

  PartContext& _context;
  ConversationItems& _items;
  ChatStore& _store;
  PeerLinks& _links;
  GroupChat& _groups;
  const SelfNotes& _selfNotes;
  timing::Clock& _clock;
  OrderedMap<QString, ReactionGate> _reactionGates;  // conversation + U+0000 + message id
  QHash<QString, QSet<QString>> _waitingReactions;   // conversation -> message ids
};
