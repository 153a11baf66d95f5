#pragma once
// Forwarding: a copy of an item sent on to other conversations. `forward` checks the item,
// what it carries (card, else file, else text; a file only while its copy here is complete)
// and every target (cards through `ContactCards::checkCardTarget`) before the first copy is
// sent, so one refused target sends nothing. Holds no state.
#include <QList>
#include <QString>
#include <QStringList>
#include <qcorotask.h>

#include "node/node_core.h"

class SelfNotes;

class Forwarding {
 public:
  Forwarding(PartContext& context, ConversationItems& items, const ChatStore& store, const ReachRules& reach,
             PeerLinks& links, const SelfNotes& selfNotes, GroupChat& groups, ContactCards& cards, FileTransfers& files)
      : _context(context),
        _items(items),
        _store(store),
        _reach(reach),
        _links(links),
        _selfNotes(selfNotes),
        _groups(groups),
        _cards(cards),
        _files(files) {}

  // Sends a copy of the item (its card, else its file, else its text), marked forwarded, to
  // every target (peer ids, "g_" + group id, the own id; repeats dropped) in order, after
  // every target was checked. Raises ChatActionException before anything is sent; an error
  // of one send ends the forward (copies already sent stay).
  QCoro::Task<QList<ChatItem>> forward(QString conversation, QString itemId, QStringList targets);

 private:
  PartContext& _context;
  ConversationItems& _items;
  const ChatStore& _store;
  const ReachRules& _reach;
  PeerLinks& _links;
  const SelfNotes& _selfNotes;
  GroupChat& _groups;
  ContactCards& _cards;
  FileTransfers& _files;
};
