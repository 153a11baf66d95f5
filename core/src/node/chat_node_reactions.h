#pragma once
// ChatReactions: the local user's reactions and every participant's, direct ("rx",
// "rx-ack" with hidden markers) and in groups (signed group records).
#include <QString>
#include <qcorotask.h>

#include "node/chat_node.h"

class ChatReactions {
 public:
  explicit ChatReactions(ChatNode& node) : _node(node) {}

  // ---- for the node ----
  // After the store loaded: remembers group reaction records whose message is missing.
  void restoreWaitingReactions();
  // Handler of "rx" and "rx-ack".
  QCoro::Task<void> _onReactionMessage(PeerPtr peer, ChannelPtr channel, Json message);
  // Sends the current own reactions for a pending "rx:" marker (the outbox calls it).
  QCoro::Task<void> _sendReactionMarker(ChannelPtr channel, ChatItem marker);

 private:
  [[maybe_unused]] ChatNode& _node;  // used once its handlers are built
};
