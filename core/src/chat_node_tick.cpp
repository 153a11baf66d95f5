// The node's 2-second tick.
#include "chat_node.h"

void ChatNode::_onTick() {
  if (_stopped) return;
  // Not yet built: fails stalled transfers, pings quiet channels (30 s) and closes dead
  // ones (90 s), runs the outbox and relay pass every 15th tick, schedules jittered group
  // synchronisation, notes a LAN that looks blocked, expires LAN presence after 20 s and
  // dials peers with something to deliver.
}
