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

bool ChatReactions::_reactionIsStale(const QString& conversation, const ReactionUpdate& update,
                                     const QString& author) {
  // Not yet built: compares with the author's stored record for the same message.
  Q_UNUSED(conversation);
  Q_UNUSED(update);
  Q_UNUSED(author);
  return false;
}

bool ChatReactions::_applyReaction(const QString& conversation, const ReactionUpdate& update,
                                   const QString& author) {
  // Not yet built: merges the update into the message, or remembers the message as waiting.
  Q_UNUSED(conversation);
  Q_UNUSED(update);
  Q_UNUSED(author);
  return false;
}

void ChatReactions::_dropSupersededReactions(const QString& conversation, const QString& messageId,
                                             const QString& author) {
  // Not yet built: removes the author's older "rx:" records for the message.
  Q_UNUSED(conversation);
  Q_UNUSED(messageId);
  Q_UNUSED(author);
}

void ChatReactions::_applyWaitingReactions(const QString& conversation, const QString& messageId) {
  // Not yet built: merges the stored records that arrived before the message.
  Q_UNUSED(conversation);
  Q_UNUSED(messageId);
}
