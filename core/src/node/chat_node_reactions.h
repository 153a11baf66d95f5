#pragma once
// ChatReactions: the local user's reactions and every participant's, direct ("rx",
// "rx-ack" with hidden markers) and in groups (signed group records).
#include <QString>
#include <qcorotask.h>

#include "node/chat_node.h"

// The per-message window that coalesces own reaction sends.
struct ReactionGate {
  quint64 timer = 0;   // the window's timer on the node's clock
  bool dirty = false;  // another own change happened during the window
};

class ChatReactions {
 public:
  explicit ChatReactions(NodeCore& node) : _node(node) {}

  // ---- for the node ----
  // After the store loaded: remembers group reaction records whose message is missing.
  void restoreWaitingReactions();
  // Handler of "rx" and "rx-ack".
  QCoro::Task<void> _onReactionMessage(PeerPtr peer, ChannelPtr channel, Json message);
  // Sends the current own reactions for a pending "rx:" marker (the outbox calls it).
  QCoro::Task<void> _sendReactionMarker(ChannelPtr channel, ChatItem marker);
  // Part of the node's stop: an open window would send after the channels are gone.
  void _closeGates();

  // ---- for the group message handler ----
  // The author's stored record for the message is at least as new as the update.
  bool _reactionIsStale(const QString& conversation, const ReactionUpdate& update, const QString& author);
  // Merges the author's reactions into the message; false when the message is not here.
  bool _applyReaction(const QString& conversation, const ReactionUpdate& update, const QString& author);
  // Removes the author's older reaction records for the message.
  void _dropSupersededReactions(const QString& conversation, const QString& messageId, const QString& author);
  // A message just stored takes the reaction records that came before it.
  void _applyWaitingReactions(const QString& conversation, const QString& messageId);

 private:
  NodeCore& _node;
  OrderedMap<QString, ReactionGate> _reactionGates;  // conversation + U+0000 + message id
};
