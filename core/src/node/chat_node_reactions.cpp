// ChatReactions: reactions on the wire.
#include "node/chat_node_reactions.h"

void ChatReactions::_closeGates() {
  for (auto& gate : _reactionGates)
    if (gate.second.timer) _node.clock().cancel(gate.second.timer);
  _reactionGates.clear();
}

void ChatReactions::restoreWaitingReactions() {
  // Not yet built: records, per group conversation, the message ids of stored reaction
  // records whose message is not (yet) in the conversation, so they apply when it comes.
}

QCoro::Task<void> ChatReactions::_onReactionMessage(PeerPtr peer, ChannelPtr channel, Json message) {
  // Not yet built: "rx" merges the peer's reactions to one message and answers "rx-ack";
  // "rx-ack" marks the own reaction marker delivered when its revision is current.
  Q_UNUSED(peer);
  Q_UNUSED(channel);
  Q_UNUSED(message);
  co_return;
}

QCoro::Task<void> ChatReactions::_sendReactionMarker(ChannelPtr channel, ChatItem marker) {
  // Not yet built: sends "rx" with the current own reactions to the marker's message and
  // marks the marker sent (or drops the marker when there is nothing to send).
  Q_UNUSED(channel);
  Q_UNUSED(marker);
  co_return;
}
