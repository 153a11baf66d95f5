/*
 * Counts for each item the recalled ids it quotes live, updated from both sides: _quote adds one
 * when the recall is already known, and _recall adds one for each quoter already known. Either
 * order of notes therefore gives the same counts.
 */
#include "store/quote_index.h"

namespace store {

QuoteIndex::QuoteIndex(const QList<ChatItem>& items) {
  for (const ChatItem& item : items) note(item);
}

void QuoteIndex::note(const ChatItem& item) {
  if (const std::optional<ReplyRef>& quote = item.replyTo()) {
    if (quote->recalled) {
      _unquote(item.id(), quote->id);
    } else {
      _quote(item.id(), quote->id);
    }
  }
  if (item.recalled()) _recall(item.id());
  if (item.system()) {
    const std::optional<QString>& text = item.text();
    if (text && text->startsWith(models::kRecallMarker)) _recall(text->mid(models::kRecallMarker.size()));
  }
}

QStringList QuoteIndex::stale() const { return _stale.keys(); }

void QuoteIndex::_quote(const QString& item, const QString& quoted) {
  // Noting an unchanged item again must not count its quote twice, since _unquote takes it off
  // only once and the entry would then never reach zero.
  if (_quoters.contains(quoted, item)) return;
  _quoters.insert(quoted, item);
  if (_recalled.contains(quoted)) ++_stale[item];
}

void QuoteIndex::_unquote(const QString& item, const QString& quoted) {
  if (_quoters.remove(quoted, item) == 0 || !_recalled.contains(quoted)) return;
  const auto it = _stale.find(item);
  if (it != _stale.end() && --*it == 0) _stale.erase(it);
}

void QuoteIndex::_recall(const QString& id) {
  if (_recalled.contains(id)) return;
  _recalled.insert(id);
  for (auto it = _quoters.constFind(id); it != _quoters.cend() && it.key() == id; ++it) ++_stale[it.value()];
}

}  // namespace store
