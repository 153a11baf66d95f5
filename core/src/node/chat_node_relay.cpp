// RelayMailbox: sealed mail for peers that cannot be reached.
#include "node/chat_node_relay.h"

QCoro::Task<void> RelayMailbox::_relayPendingTo(QString peerId) {
  // Not yet built: seals the peer's pending texts (younger than 7 days) to its mailbox key
  // and hands each to up to three peers with an open channel and to the relay server.
  Q_UNUSED(peerId);
  co_return;
}

void RelayMailbox::_pruneRelayQueues() {
  // Not yet built: drops held sealed objects older than 7 days.
}

QCoro::Task<void> RelayMailbox::_deliverQueuedTo(PeerPtr peer, ChannelPtr channel) {
  // Not yet built: sends every sealed object held for the peer as "relay-deliver".
  Q_UNUSED(peer);
  Q_UNUSED(channel);
  co_return;
}

QCoro::Task<void> RelayMailbox::_onRelayMessage(PeerPtr peer, ChannelPtr channel, Json message) {
  // Not yet built: "relay-put" holds a sealed object for its recipient (or opens it when
  // it is for the user), "relay-deliver" opens mail for the user and answers "relay-ack",
  // "relay-ack" drops the held object, "relay-ok" is ignored.
  Q_UNUSED(peer);
  Q_UNUSED(channel);
  Q_UNUSED(message);
  co_return;
}

QCoro::Task<void> RelayMailbox::_onBridgeMail(Json env) {
  // Not yet built: opens mail that the relay server delivers and acknowledges it there.
  Q_UNUSED(env);
  co_return;
}
