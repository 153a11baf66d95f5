#pragma once
// RelayMailbox: store and forward of direct texts for peers that cannot be reached,
// sealed to their mailbox keys and held by other peers and by the relay server.
#include <QString>
#include <qcorotask.h>

#include "node/chat_node.h"

class RelayMailbox {
 public:
  explicit RelayMailbox(NodeCore& node) : _node(node) {}

  // ---- for the node ----
  // Seals the peer's pending texts and hands them to relays.
  QCoro::Task<void> _relayPendingTo(QString peerId);
  // Drops held objects that expired.
  void _pruneRelayQueues();
  // Delivers the objects held for the peer over its new channel.
  QCoro::Task<void> _deliverQueuedTo(PeerPtr peer, ChannelPtr channel);
  // Handler of "relay-put", "relay-deliver", "relay-ack" and "relay-ok".
  QCoro::Task<void> _onRelayMessage(PeerPtr peer, ChannelPtr channel, Json message);
  // Handler of the relay server's mail deliveries.
  QCoro::Task<void> _onBridgeMail(Json env);

 private:
  [[maybe_unused]] NodeCore& _node;  // used once its handlers are built
};
