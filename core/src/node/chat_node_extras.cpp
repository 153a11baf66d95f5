// ChatExtras: the app's view over the conversation features, and the search in one
// conversation.
#include "node/chat_node_extras.h"

#include "services/search.h"

// Forwards the app's calls to the conversation feature that owns the state, and holds no mutable
// state of its own. Calls that return a task hand back the part's own task, so its result or
// exception reaches the awaiting caller directly. Only the search works here, reading the store's
// list synchronously and returning copies of the items.
bool ChatExtras::isSelfConversation(const QString& conversation) const {
  return _parts.selfNotes.isSelfConversation(conversation);
}

QCoro::Task<QList<ChatItem>> ChatExtras::forward(QString conversation, QString itemId, QStringList targets) {
  return _parts.forwarding.forward(std::move(conversation), std::move(itemId), std::move(targets));
}

bool ChatExtras::isMentioned(const ChatItem& item) const { return _parts.unread.isMentioned(item); }

int ChatExtras::mentionCount(const QString& conversation) const { return _parts.unread.mentionCount(conversation); }

void ChatExtras::setTyping(const QString& conversation, bool on) { _parts.typing.setTyping(conversation, on); }

QStringList ChatExtras::typingIn(const QString& conversation) const { return _parts.typing.typingIn(conversation); }

QCoro::Task<void> ChatExtras::pinMessage(QString conversation, QString itemId) {
  return _parts.pins.pinMessage(std::move(conversation), std::move(itemId));
}

QCoro::Task<void> ChatExtras::unpinMessage(QString conversation, QString itemId) {
  return _parts.pins.unpinMessage(std::move(conversation), std::move(itemId));
}

QList<ChatItem> ChatExtras::pinnedMessages(const QString& conversation) const {
  return _parts.pins.pinnedMessages(conversation);
}

QList<ChatItem> ChatExtras::searchIn(const QString& conversation, const QString& query) const {
  const QString folded = search::foldVietnamese(query.trimmed());
  QList<ChatItem> hits;
  const ChatStore::ChatList* list = _store.items(conversation);
  // A blank query must stop here, since every string contains the empty string and all searchable
  // items would match.
  if (folded.isEmpty() || !list) return hits;
  // Walking from the end puts the newest first and lets the cap drop the oldest: of 500 matches,
  // the latest 200 are returned.
  for (qsizetype i = list->size() - 1; i >= 0 && hits.size() < maxSearchHits; --i) {
    const ChatItem& item = (*list)[i];
    if (item.system() || item.recalled()) continue;
    // Text and file name are joined by a space, so a query may span both: "c d" finds text "abc"
    // with file "def.txt".
    const QString text =
        item.text().value_or(QString()) + QLatin1Char(' ') + (item.file() ? item.file()->name : QString());
    if (search::foldVietnamese(text).contains(folded)) hits.append(item);
  }
  return hits;
}
