#pragma once
// ContactCards: a person's card sent into a conversation, the checks of a card that is
// forwarded, what a received card offers, and adding the person on it.
//
// Contact cards (`chat_node_cards.*`): `sendContactCard` refuses before anything is stored, names the person as the
// peer table knows them now ("" for a name never learnt), `addFromCard` goes through `ChatNode::addContact`, which
// keeps the person in the peer table and the contacts even when the table is full of unverified entries.
#include <QList>
#include <optional>
#include <qcorotask.h>

#include "node/chat_node.h"

class SelfNotes;

class ContactCards {
 public:
  ContactCards(PartContext& context, const ChatStore& store, PeerLinks& links, ReachRules& reach,
               const SelfNotes& selfNotes, GroupChat& groups)
      : _context(context), _store(store), _links(links), _reach(reach), _selfNotes(selfNotes), _groups(groups) {}

  // Sends the card of personId into the conversation (a peer id, "g_" + group id or the
  // own id) as a text whose text is the card's notice. None when the group is missing or
  // was left. Raises ChatActionException before anything is stored or sent.
  QCoro::Task<std::optional<ChatItem>> sendContactCard(QString conversation, QString personId, bool forwarded = false);
  // Raises ChatActionException when the card may not be forwarded to that conversation.
  void checkCardTarget(const ContactCard& card, const QString& target) const;
  // self when the uid is not a peer id or is the own id; else blocked, saved or add.
  ContactCardAction cardAction(const ContactCard& card) const;
  // Saves the person on the card as a contact; raises ChatActionException when the card
  // offers nothing to add.
  void addFromCard(const ContactCard& card);
  // The saved contacts whose card may be sent into the conversation with exceptId: not the
  // user, not exceptId, not blocked; by lower-cased name.
  QList<Contact> cardCandidates(const QString& exceptId) const;

 private:
  // The name on a card of that person: the peer table's, cleaned; "" when the table has no
  // entry or only the fingerprint-shaped name of one never learnt.
  QString _nameOnCard(const QString& personId) const;

  PartContext& _context;
  const ChatStore& _store;
  PeerLinks& _links;
  ReachRules& _reach;
  const SelfNotes& _selfNotes;
  GroupChat& _groups;
};
