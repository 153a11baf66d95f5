// ContactCards: what a received card offers.
#include "node/chat_node_cards.h"

ContactCardAction ContactCards::cardAction(const ContactCard& card) const {
  if (!protocol::isPeerId(card.uid) || card.uid == _node.identity().id()) return ContactCardAction::self;
  if (_node.isBlocked(card.uid)) return ContactCardAction::blocked;
  if (_node.isSavedContact(card.uid)) return ContactCardAction::saved;
  return ContactCardAction::add;
}
