#pragma once
// store::QuoteIndex: the items of one conversation whose quote of another item still shows
// a preview although that item was recalled there.
//
// An item is recalled by its flag, or stands recalled by a system item "recall:<id>" (the
// item itself may be gone). A quote is live while it is not marked recalled. The index
// keeps, for one conversation, who quotes what live and which ids are recalled, and from
// both the stale quotes, so a reader learns that there is nothing to bring up to date
// without walking the list. It is built once from the whole list and then told of every
// item put in or changed (`note`); a change of the list it is not told of (removals, a
// whole list edited) must drop it, to be built again when next asked.
//
// It follows items by id and only ever learns more from a note: a live quote is forgotten
// only when the item it belongs to now holds the same quote marked recalled, and a
// recalled id stays recalled. What it reports is therefore never less than the truth,
// also for a list that holds an id twice; at worst it names an item that a walk of the list
// then finds nothing to do for.
#include <QHash>
#include <QList>
#include <QMultiHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include "records/models.h"

namespace store {

class QuoteIndex {
 public:
  explicit QuoteIndex(const QList<ChatItem>& items);

  // An item was put into the conversation or changed in place.
  void note(const ChatItem& item);
  // The ids of the items whose live quote names a recalled id.
  QStringList stale() const;
  bool anyStale() const { return !_stale.isEmpty(); }

 private:
  void _quote(const QString& item, const QString& quoted);
  void _unquote(const QString& item, const QString& quoted);
  void _recall(const QString& id);

  QMultiHash<QString, QString> _quoters;  // quoted id -> the items that quote it live
  QSet<QString> _recalled;
  QHash<QString, int> _stale;  // item -> how many recalled ids it quotes live (an id may be held twice)
};

}  // namespace store
