// ChatExtras: replies, mentions, unread counts and the search in one conversation; the
// receipt, typing and pin kinds of the catalogue.
#include "node/chat_node_extras.h"

#include "records/contact_card.h"
#include "services/media.h"
#include "services/search.h"

int ChatExtras::unread(const QString& conversation) const { return _unreadCounts.value(conversation, 0); }

int ChatExtras::totalUnread() const {
  int sum = 0;
  for (int count : _unreadCounts) sum += count;
  return sum;
}

void ChatExtras::_stopTimers() {
  if (_typingTimer) _typingTimer->stop();
}

bool ChatExtras::isSelfConversation(const QString& conversation) const { return conversation == _node.identity().id(); }

// ---- replies ----

std::optional<ReplyRef> ChatExtras::_replyRefFor(const QString& conversation, const std::optional<QString>& itemId) {
  if (!itemId) return std::nullopt;
  const ChatItem* item = _node._find(conversation, *itemId);
  if (!item || item->system() || item->recalled()) return std::nullopt;
  return _replyRefOf(*item);
}

ReplyRef ChatExtras::_replyRefOf(const ChatItem& item) const {
  ReplyRef ref;
  ref.id = item.id();
  if (item.out())
    ref.author = _node.identity().id();
  else
    ref.author = item.author() ? *item.author() : item.peer();
  if (const FileInfo* file = item.file()) {
    ref.preview = models::clipReplyPreview(file->name);
    ref.kind =
        media::kindForFileName(file->name) == MediaKind::image ? QStringLiteral("image") : QStringLiteral("file");
  } else if (item.card()) {
    ref.preview = models::clipReplyPreview(contact_card::contactCardPreview(*item.card()));
    ref.kind = QStringLiteral("text");
  } else {
    const QString text = item.text().value_or(QString());
    ref.preview = models::clipReplyPreview(text);
    ref.kind = text.startsWith(QLatin1String("sticker:")) ? QStringLiteral("sticker") : QStringLiteral("text");
  }
  ref.recalled = false;
  return ref;
}

std::optional<ReplyRef> ChatExtras::_incomingReply(const QString& conversation, const Json& raw) {
  if (!raw.is_object()) return std::nullopt;
  Json copy = raw;
  copy.erase("recalled");  // a sender cannot mark a quote recalled
  const std::optional<ReplyRef> ref = ReplyRef::tryParse(copy);
  if (!ref) return std::nullopt;
  return _settledReply(conversation, *ref);
}

ReplyRef ChatExtras::_settledReply(const QString& conversation, const ReplyRef& ref, const Group* group) {
  // The local copy of the quoted item wins.
  if (const ChatItem* local = _node._find(conversation, ref.id)) {
    if (local->recalled()) return ref.scrubbed();
    if (!local->system()) return _replyRefOf(*local);
  }
  if (_node._wasRecalled(conversation, ref.id)) return ref.scrubbed();
  // An author the conversation cannot vouch for is dropped.
  if (!ref.author) return ref;
  bool authorStands;
  if (group)
    authorStands = group->hasMember(*ref.author);
  else
    authorStands = *ref.author == conversation || *ref.author == _node.identity().id();
  if (authorStands) return ref;
  ReplyRef stripped = ref;
  stripped.author.reset();
  stripped.recalled = false;
  return stripped;
}

void ChatExtras::_resolveReplies(const QString& conversation, QList<ChatItem>& items) {
  bool anyLive = false;
  for (const ChatItem& item : items)
    if (item.replyTo() && !item.replyTo()->recalled) {
      anyLive = true;
      break;
    }
  if (!anyLive) return;
  QSet<QString> recalled;
  for (const ChatItem& item : items) {
    if (item.recalled()) recalled.insert(item.id());
    const QString text = item.text().value_or(QString());
    if (item.system() && text.startsWith(models::kRecallMarker))
      recalled.insert(text.mid(models::kRecallMarker.size()));
  }
  if (recalled.isEmpty()) return;
  bool changed = false;
  for (ChatItem& item : items) {
    if (!item.replyTo() || item.replyTo()->recalled || !recalled.contains(item.replyTo()->id)) continue;
    // The item keeps everything but its quote, which loses its preview.
    Json form = item.toJson();
    form["reply"] = item.replyTo()->scrubbed().toJson();
    item = ChatItem::fromJson(form);
    changed = true;
  }
  if (changed) _node.store().markChatDirty(conversation);
}

Json ChatExtras::_wireExtras(const ChatItem& item) const {
  Json extras = Json::object();
  if (item.replyTo()) {
    const ReplyRef& ref = *item.replyTo();
    extras["reply"] = ref.recalled ? ref.scrubbed().toWire() : ref.toWire();
  }
  if (!item.mentions().isEmpty()) {
    Json list = Json::array();
    for (const QString& m : item.mentions()) list.push_back(json::toStd(m));
    extras["mentions"] = std::move(list);
  }
  if (item.forwarded()) extras["fwd"] = true;
  if (item.card()) extras["card"] = item.card()->toJson();
  return extras;
}

// ---- mentions and counters ----

bool ChatExtras::isMentioned(const ChatItem& item) const {
  if (item.out() || item.recalled()) return false;
  return item.mentions().contains(_node.identity().id()) || item.mentions().contains(QStringLiteral("all"));
}

int ChatExtras::mentionCount(const QString& conversation) const { return _mentionCounts.value(conversation, 0); }

void ChatExtras::_countUnread(const ChatItem& item) {
  _unreadCounts[item.peer()] += 1;
  if (isMentioned(item)) _mentionCounts[item.peer()] += 1;
}

QStringList ChatExtras::_incomingMentions(const QString& conversation, const Json& raw) const {
  QStringList out;
  for (const QString& m : models::cleanMentions(raw))
    if (m == QLatin1String("all") || m == _node.identity().id() || m == conversation) out.append(m);
  return out;
}

QStringList ChatExtras::_outgoingMentions(const QString& conversation, const QStringList& list) const {
  Json raw = Json::array();
  for (const QString& m : list) raw.push_back(json::toStd(m));
  const QStringList cleaned = models::cleanMentions(raw);
  if (cleaned.isEmpty() || isSelfConversation(conversation)) return {};
  QStringList out;
  if (const std::optional<QString> gid = models::groupIdOf(conversation)) {
    const Group* group = _node.store().groups.find(*gid);
    if (!group) return {};
    for (const QString& m : cleaned)
      if (m == QLatin1String("all") || group->hasMember(m)) out.append(m);
    return out;
  }
  for (const QString& m : cleaned)
    if (m == QLatin1String("all") || m == conversation) out.append(m);
  return out;
}

// ---- search ----

QList<ChatItem> ChatExtras::searchIn(const QString& conversation, const QString& query) const {
  const QString folded = search::foldVietnamese(query.trimmed());
  QList<ChatItem> hits;
  const ChatStore::ChatList* list = _node.store().chats.find(conversation);
  if (folded.isEmpty() || !list) return hits;
  for (qsizetype i = list->size() - 1; i >= 0 && hits.size() < maxSearchHits; --i) {
    const ChatItem& item = (*list)[i];
    if (item.system() || item.recalled()) continue;
    const QString text =
        item.text().value_or(QString()) + QLatin1Char(' ') + (item.file() ? item.file()->name : QString());
    if (search::foldVietnamese(text).contains(folded)) hits.append(item);
  }
  return hits;
}

// ---- receipts, typing, pins ----

QCoro::Task<void> ChatExtras::_onExtrasMessage(PeerPtr peer, ChannelPtr channel, Json message) {
  // Not yet built: "pin" stores the peer's pin or unpin marker and answers "pin-ack";
  // "pin-ack" marks the own marker delivered; "typing" sets or clears the peer's typing
  // mark (in a group by "gid"); "seen" marks own items up to "id" as seen.
  Q_UNUSED(peer);
  Q_UNUSED(channel);
  Q_UNUSED(message);
  co_return;
}

bool ChatExtras::_maySignalTo(const QString& peerId) const {
  return !_node.isBlocked(peerId) && _node.mayReachMe(peerId);
}

QCoro::Task<void> ChatExtras::_flushSeen(QString peerId) {
  auto pending = _seenPending.constFind(peerId);
  if (pending == _seenPending.constEnd()) co_return;
  const QString id = *pending;
  // A receipt that may not go out is dropped for good.
  if (!_node.settings().sendReadReceipts || !_maySignalTo(peerId)) {
    _seenPending.remove(peerId);
    co_return;
  }
  // Without an open channel it waits for the next one.
  PeerPtr entry = _node.peer(peerId);
  if (!entry || !entry->connected()) co_return;
  ChannelPtr channel = entry->channel;
  const ChatItem* item = _node._find(peerId, id);
  _seenPending.remove(peerId);
  if (!item) co_return;
  // Not awaited; a failed send lets the next markRead report again.
  _seenReported[peerId] = id;
  const Json receipt{{"t", "seen"}, {"id", json::toStd(id)}, {"ts", item->tsMs()}};
  QPointer<QObject> alive(_node.context());
  _node._background(QStringLiteral("báo đã xem"), [this, alive, channel, receipt, peerId, id]() -> QCoro::Task<void> {
    try {
      co_await channel->sendJson(receipt);
    } catch (...) {
      if (alive && _seenReported.value(peerId) == id) _seenReported.remove(peerId);
    }
  });
}

void ChatExtras::_clearTyping(const QString& conversation, const QString& peerId) {
  // Not yet built: removes the peer's typing mark in the conversation and fires a change
  // when there was one.
  Q_UNUSED(conversation);
  Q_UNUSED(peerId);
}

void ChatExtras::_clearTypingBy(const QString& peerId) {
  // Not yet built: removes the peer's typing marks in every conversation and fires a
  // change when there were any.
  Q_UNUSED(peerId);
}
