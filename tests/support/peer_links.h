#pragma once
// Linking a scripted peer to a node of the harness.
#include "node_harness.h"
#include "scripted_peer.h"

namespace nodetest {

// The peer dials the node's listener and the node holds an open channel to it.
inline bool linkUp(TestNode& node, ScriptedPeer& peer) {
  return peer.connectTo(node.port()) &&
         NodeHarness::waitUntil([&] { return node->peer(peer.id()) && node->peer(peer.id())->connected(); });
}

}  // namespace nodetest
