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

 private:
  NodeCore& _node;
  OrderedMap<QString, ReactionGate> _reactionGates;  // conversation + U+0000 + message id
};
