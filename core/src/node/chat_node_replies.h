#pragma once
// Replies: the quote an item carries of another one, made here or received.
//
// A received quote keeps its author only when the conversation vouches for it (the peer or
// the user; in a group a member); the quote of an item recalled here takes the author of the
// local item, and one known only by its recall marker loses an author not vouched for.
// Holds no state.
#include <QList>
#include <QString>
#include <optional>

#include "node/node_core.h"
#include "records/groups.h"

class Replies {
 public:
  Replies(PartContext& context, ConversationItems& items) : _context(context), _items(items) {}

  // The reference for replying to that item; none without an id, or for an item that is
  // missing, a system item or recalled.
  std::optional<ReplyRef> replyRefFor(const QString& conversation, const std::optional<QString>& itemId);
  // The reference that quotes a local item.
  ReplyRef replyRefOf(const ChatItem& item) const;
  // The "reply" key of a received direct message, settled against the conversation.
  std::optional<ReplyRef> incomingReply(const QString& conversation, const Json& raw);
  // A received reference settled against the local conversation.
  ReplyRef settledReply(const QString& conversation, const ReplyRef& ref, const Group* group = nullptr);
  // Scrubs reply quotes of recalled items in the list (the conversation's own list);
  // true when it changed any.
  static bool resolveReplies(QList<ChatItem>& items);
  // "reply", "mentions", "fwd", "card" of an outgoing item, each only when present.
  static Json wireExtras(const ChatItem& item);

 private:
  PartContext& _context;
  ConversationItems& _items;
};
