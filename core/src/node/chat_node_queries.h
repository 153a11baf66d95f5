#pragma once
// The row types of the node's conversation queries (ChatNode::conversations and
// ChatNode::search, in chat_node_queries.cpp).
//
// A row is a snapshot taken when the query ran: its group and item are copies, so a view
// that keeps the previous answer can compare it with the next one. The PeerState in a
// row is the node's live entry, shared with the peer table.
#include <QString>
#include <memory>
#include <optional>

#include "records/groups.h"
#include "records/models.h"

class PeerState;
using PeerPtr = std::shared_ptr<PeerState>;

// One row of the conversation list.
struct Conversation {
  // A peer id, "g_" + group id, or the own peer id for the notes-to-self row.
  QString id;
  // The peer of a direct conversation.
  PeerPtr peer;
  // The group of a group conversation.
  std::optional<Group> group;
  // The newest item of the conversation that is not a hidden marker.
  std::optional<ChatItem> last;
  int unread = 0;
  bool isSelf = false;

  // The group's name, else the peer's contact name, else "Cloud của tôi".
  QString title() const;
  // The peer's PeerState::online; false without a peer.
  bool online() const;
};

// One hit of the search over every conversation.
struct SearchHit {
  QString conversation;
  ChatItem item;
};
