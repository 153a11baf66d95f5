#pragma once
// The row types of the node's conversation queries (ChatNode::conversations and
// ChatNode::search, in chat_node_queries.cpp).
//
// A row is a snapshot taken when the query ran: its group and item are copies, so a view
// that keeps the previous answer can compare it with the next one. The PeerState in a
// row is the node's live entry, shared with the peer table.
//
// The queries every screen reads (`chat_node_queries.cpp`: `conversations`, `peers`, `messages`, `media`, `search`,
// the unread marks, `exportConversation`, the network hints) compute each answer afresh, walking item lists from the
// newest end; there is no cache and no search index. `messages` brings the quotes of recalled items up to date (a walk
// of the whole conversation) only when the store's index of the conversation's quotes (`ChatStore::staleQuotes`) names
// a quote that still shows a recalled item, so the newest 50 of a conversation cost the same at 1,000 items as at
// 1,000,000, also right after a change. Their lists are new objects: the
// `PeerState`s in them are the live shared entries, while items and groups are copies, because the store keeps items
// by value in lists that move when they grow (a pointer kept until the queued `changes` event could dangle) and a view
// compares the previous answer with the next. The search over every conversation folds and matches on up to 4 threads
// (one per 20,000 items) while the loop waits for them, so the items cannot change under them; folding goes through a
// table of code units into one reused buffer. The export copies what it needs on the loop and builds and writes the
// transcript on a worker thread.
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
