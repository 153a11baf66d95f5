#pragma once
// ContactCards: a person's card sent into a conversation, and what a received card offers.
#include "node/chat_node.h"

class ContactCards {
 public:
  explicit ContactCards(NodeCore& node) : _node(node) {}

  // self when the uid is not a peer id or is the own id; else blocked, saved or add.
  ContactCardAction cardAction(const ContactCard& card) const;

 private:
  NodeCore& _node;
};
