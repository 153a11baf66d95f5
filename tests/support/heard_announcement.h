#pragma once
// Hands an announcement to a node the way its discovery does with one it heard: through the
// Discovery's announcements stream. The node must run a discovery (a fake one in tests).
#include <QtGlobal>

#include "lan/discovery.h"
#include "node/chat_node.h"

inline void hear(ChatNode& node, const Announcement& announcement) {
  Discovery* discovery = node.discovery();
  if (!discovery) qFatal("hear: the node runs no discovery");
  Q_EMIT discovery->announcements(announcement);
}
