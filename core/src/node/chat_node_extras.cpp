// ChatExtras: replies, mentions, unread counts and the search in one conversation; the
// receipt, typing and pin kinds of the catalogue.
#include "node/chat_node_extras.h"
#include "ignore.h"

#include <QPointer>
#include <algorithm>
#include <vector>

#include "node/chat_node_groups.h"
#include "node/message_routes.h"
#include "records/contact_card.h"
#include "services/media.h"
#include "services/search.h"
#include "wire/messages.h"
#include "wire/protocol.h"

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
  // The local copy of the quoted item wins; a recalled one keeps only its own author.
  if (const ChatItem* local = _node._find(conversation, ref.id)) {
    if (local->recalled()) return _replyRefOf(*local).scrubbed();
    if (!local->system()) return _replyRefOf(*local);
  }
  // An author the conversation cannot vouch for is dropped.
  const bool authorStands =
      !ref.author ||
      (group ? group->hasMember(*ref.author) : *ref.author == conversation || *ref.author == _node.identity().id());
  ReplyRef vouched = ref;
  if (!authorStands) {
    vouched.author.reset();
    vouched.recalled = false;
  }
  if (_node._wasRecalled(conversation, ref.id)) return vouched.scrubbed();
  return vouched;
}

bool ChatExtras::_resolveReplies(QList<ChatItem>& items) {
  bool anyLive = false;
  for (const ChatItem& item : items)
    if (item.replyTo() && !item.replyTo()->recalled) {
      anyLive = true;
      break;
    }
  if (!anyLive) return false;
  QSet<QString> recalled;
  for (const ChatItem& item : items) {
    if (item.recalled()) recalled.insert(item.id());
    const QString text = item.text().value_or(QString());
    if (item.system() && text.startsWith(models::kRecallMarker))
      recalled.insert(text.mid(models::kRecallMarker.size()));
  }
  if (recalled.isEmpty()) return false;
  bool changed = false;
  for (ChatItem& item : items) {
    if (!item.replyTo() || item.replyTo()->recalled || !recalled.contains(item.replyTo()->id)) continue;
    // The item keeps everything but its quote, which loses its preview.
    Json form = item.toJson();
    form["reply"] = item.replyTo()->scrubbed().toJson();
    item = ChatItem::fromJson(form);
    changed = true;
  }
  return changed;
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
    const Group* group = _node.store().group(*gid);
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
  const ChatStore::ChatList* list = _node.store().items(conversation);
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

void ChatExtras::_addRoutes(MessageRoutes& routes) {
  routes.addSync("extras", messages::kind::seen,
                 [this](const PeerPtr& peer, const ChannelPtr&, const Json& m) { _onSeen(*peer, m); });
  routes.addSync(
      "extras", messages::kind::typing,
      [this](const PeerPtr& peer, const ChannelPtr& channel, const Json& m) { _onTyping(peer, channel, m); });
  routes.add("extras", messages::kind::pin, [this](const PeerPtr& peer, const ChannelPtr& channel, const Json& m) {
    return _onPin(peer, channel, m);
  });
  routes.addSync("extras", messages::kind::pinAck,
                 [this](const PeerPtr& peer, const ChannelPtr&, const Json& m) { _onPinAck(peer, m); });
}

void ChatExtras::_onTyping(const PeerPtr& peer, const ChannelPtr& channel, const Json& message) {
  const QString sender = peer->id();
  const std::optional<messages::TypingIn> in = messages::readTyping(message);
  if (!in) return;
  QString conversation;
  if (in->gid) {
    const QString groupId = *in->gid;
    const Group* group = _node.store().group(groupId);
    if (!group || !_node.groups().isActiveGroup(*group) || !group->hasMember(sender)) return;
    conversation = models::groupConversationId(groupId);
  } else {
    if (!_node._mayReachMeOver(*peer, *channel)) return;
    conversation = sender;
  }
  if (!in->on) {
    _clearTyping(conversation, sender);
    return;
  }
  _typingBy.getOrInsert(conversation).insertOrAssign(sender, _node.clock().monotonicMs() + typingMarkMs);
  _scheduleTypingExpiry();
  _node._notify();
}

QCoro::Task<void> ChatExtras::_onPin(PeerPtr peer, ChannelPtr channel, Json message) {
  const QString sender = peer->id();
  const std::optional<messages::PinIn> in = messages::readPin(message);
  if (!in) co_return;
  if (!_node._find(sender, in->marker)) {
    const models::Time time = _node._parseTs(in->ts);
    _node._addItem(ChatItem(in->marker, false, sender, time,
                            {.text = models::markerText(in->on ? models::kPinMarker : models::kUnpinMarker, in->target),
                             .status = MessageStatus::delivered,
                             .system = true}));
  }
  co_await channel->sendJson(messages::pinAck(in->marker));
}

void ChatExtras::_onPinAck(const PeerPtr& peer, const Json& message) {
  const QString markerId = messages::markerOf(message).value_or(QString());
  ChatItem* item = _node._find(peer->id(), markerId);
  if (item && item->out() && models::isHiddenMarker(*item) && item->status() != MessageStatus::delivered) {
    item->setStatus(MessageStatus::delivered);
    _node._changed(*item);
  }
}

void ChatExtras::_onSeen(PeerState& peer, const Json& message) {
  const QString conversation = peer.id();
  const ChatStore::ChatList* list = _node.store().items(conversation);
  if (!list) return;
  const Json* idValue = json::member(message, "id");
  if (!idValue || !protocol::isUuid(*idValue)) return;
  const QString id = json::toQString(idValue->get<std::string>());
  const ChatStore::ChatList& items = *list;
  qsizetype upTo = -1;
  for (qsizetype i = items.size() - 1; i >= 0; --i)
    if (items[i].id() == id) {
      upTo = i;
      break;
    }
  if (upTo >= 0) {
    if (!items[upTo].out()) return;
  } else {
    const Json* ts = json::member(message, "ts");
    if (!ts || !json::isInt(*ts)) return;
    const models::Time time = _node._parseTs(*ts);
    for (qsizetype i = items.size() - 1; i >= 0; --i)
      if (items[i].ts() <= time) {
        upTo = i;
        break;
      }
    if (upTo < 0) return;
  }
  for (qsizetype i = 0; i <= upTo; ++i) {
    const ChatItem& item = items[i];
    if (!item.out() || item.system() || item.recalled()) continue;
    if (item.status() != MessageStatus::sent && item.status() != MessageStatus::delivered) continue;
    ChatItem& stored = _node.store().itemAt(conversation, i);
    stored.setStatus(MessageStatus::seen);
    _node._changed(stored);
  }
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
  const Json receipt = messages::seen(id, item->tsMs());
  QPointer<QObject> alive(_node.context());
  _node._background(QStringLiteral("báo đã xem"), [this, alive, channel, receipt, peerId, id]() -> QCoro::Task<void> {
    try {
      co_await channel->sendJson(receipt);
    } catch (...) {
      if (alive && _seenReported.value(peerId) == id) _seenReported.remove(peerId);
    }
  });
}

// ---- typing ----

void ChatExtras::setTyping(const QString& conversation, bool on) {
  if (_node.isStopped() || isSelfConversation(conversation)) return;
  if (!_node.settings().sendTyping) {
    _typingSentAt.remove(conversation);
    return;
  }
  const qint64 now = _node.clock().monotonicMs();
  const auto sentAt = _typingSentAt.constFind(conversation);
  if (on && sentAt != _typingSentAt.constEnd() && now - *sentAt < typingRepeatMs) return;
  if (!on && sentAt == _typingSentAt.constEnd()) return;

  QStringList targets;
  const std::optional<QString> gid = models::groupIdOf(conversation);
  if (gid) {
    const Group* group = _node.store().group(*gid);
    if (!group || !_node.groups().isActiveGroup(*group)) return;
    for (const QString& member : group->memberIds())
      if (member != _node.identity().id()) targets.append(member);
  } else {
    targets.append(conversation);
  }
  const Json signal = messages::typing(on, gid);
  if (on)
    _typingSentAt.insert(conversation, now);
  else
    _typingSentAt.remove(conversation);

  for (const QString& target : targets) {
    if (_node.isBlocked(target) || !_node.mayReachMe(target)) continue;
    const PeerPtr entry = _node.peer(target);
    if (!entry || !entry->connected()) continue;  // typing never dials
    ChannelPtr channel = entry->channel;
    _node._background(QStringLiteral("báo đang soạn tin"), [channel, signal]() -> QCoro::Task<void> {
      co_await ignore::task("a lost typing signal is not worth a retry or a log line",
                            [&] { return channel->sendJson(signal); });
    });
  }
}

QStringList ChatExtras::typingIn(const QString& conversation) const {
  QStringList out;
  const OrderedMap<QString, qint64>* marks = _typingBy.find(conversation);
  if (!marks) return out;
  const qint64 now = _node.clock().monotonicMs();
  for (const auto& mark : *marks)
    if (mark.second > now && !_node.isBlocked(mark.first)) out.append(mark.first);
  return out;
}

void ChatExtras::_scheduleTypingExpiry() {
  if (_typingTimer) _typingTimer->stop();
  if (_node.isStopped()) return;
  const qint64 now = _node.clock().monotonicMs();
  std::optional<qint64> earliest;
  const QList<QString> conversations = _typingBy.keys();
  for (const QString& conversation : conversations) {
    OrderedMap<QString, qint64>* marks = _typingBy.find(conversation);
    if (!marks) continue;
    marks->removeIf([now](const QString&, qint64 expiry) { return expiry <= now; });
    if (marks->isEmpty()) {
      _typingBy.remove(conversation);
      continue;
    }
    for (const auto& mark : *marks)
      if (!earliest || mark.second < *earliest) earliest = mark.second;
  }
  if (!earliest) return;
  if (!_typingTimer) {
    _typingTimer = std::make_unique<timing::Timer>(_node.clock());
    QObject::connect(_typingTimer.get(), &timing::Timer::timeout, _node.context(), [this] {
      _node._notify();
      _scheduleTypingExpiry();
    });
  }
  _typingTimer->start(*earliest - now + typingSlackMs, false);
}

void ChatExtras::_clearTyping(const QString& conversation, const QString& peerId) {
  OrderedMap<QString, qint64>* marks = _typingBy.find(conversation);
  if (!marks || !marks->remove(peerId)) return;
  if (marks->isEmpty()) _typingBy.remove(conversation);
  _node._notify();
}

void ChatExtras::_clearTypingBy(const QString& peerId) {
  const QList<QString> conversations = _typingBy.keys();
  for (const QString& conversation : conversations) _clearTyping(conversation, peerId);
}

// ---- pins ----

QList<ChatItem> ChatExtras::pinnedMessages(const QString& conversation) const {
  QList<ChatItem> out;
  const ChatStore::ChatList* list = _node.store().items(conversation);
  if (!list) return out;
  struct Marker {
    qint64 ts;
    QString id;
    QString target;
    bool pin;
  };
  std::vector<Marker> markers;
  for (const ChatItem& item : *list) {
    if (!item.system()) continue;
    const QString text = item.text().value_or(QString());
    const bool pin = text.startsWith(models::kPinMarker);
    if (!pin && !text.startsWith(models::kUnpinMarker)) continue;
    markers.push_back({item.tsMs(), item.id(), text.mid(text.indexOf(u':') + 1), pin});
  }
  if (markers.empty()) return out;
  std::stable_sort(markers.begin(), markers.end(),
                   [](const Marker& a, const Marker& b) { return a.ts != b.ts ? a.ts < b.ts : a.id < b.id; });
  QHash<QString, int> order;
  int counter = 0;
  for (const Marker& marker : markers) {
    order.remove(marker.target);
    if (marker.pin) order.insert(marker.target, counter++);
  }
  QList<std::pair<int, QString>> ranked;
  for (auto it = order.constBegin(); it != order.constEnd(); ++it) ranked.append({it.value(), it.key()});
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // The newest item of each id, as _find gives it.
  QHash<QString, qsizetype> newest;
  for (qsizetype i = 0; i < list->size(); ++i)
    if (order.contains((*list)[i].id())) newest.insert((*list)[i].id(), i);
  for (const auto& entry : ranked) {
    const auto at = newest.constFind(entry.second);
    if (at == newest.constEnd()) continue;
    const ChatItem& item = (*list)[*at];
    if (item.recalled() || item.system()) continue;
    out.append(item);
    if (out.size() == maxPins) break;
  }
  return out;
}

void ChatExtras::_requireMembership(const QString& conversation) const {
  const std::optional<QString> gid = models::groupIdOf(conversation);
  if (!gid) return;
  const Group* group = _node.store().group(*gid);
  if (!group || !_node.groups().isActiveGroup(*group))
    throw ChatActionException(QStringLiteral("Chỉ thành viên của nhóm mới ghim được tin nhắn."));
}

QCoro::Task<void> ChatExtras::pinMessage(QString conversation, QString itemId) {
  QPointer<QObject> alive(_node.context());
  const ChatItem* item = _node._find(conversation, itemId);
  if (!item || item->system()) throw ChatActionException(QStringLiteral("Không tìm thấy tin nhắn để ghim."));
  if (item->recalled()) throw ChatActionException(QStringLiteral("Tin nhắn đã thu hồi, không ghim được."));
  _requireMembership(conversation);
  const QList<ChatItem> pinned = pinnedMessages(conversation);
  for (const ChatItem& p : pinned)
    if (p.id() == itemId) co_return;
  if (pinned.size() >= maxPins) {
    co_await _postPinMarker(conversation, pinned.last().id(), false);
    if (!alive) throw chat_node::Stopped();
  }
  co_await _postPinMarker(conversation, itemId, true);
}

QCoro::Task<void> ChatExtras::unpinMessage(QString conversation, QString itemId) {
  const QList<ChatItem> pinned = pinnedMessages(conversation);
  const bool isPinned = std::any_of(pinned.begin(), pinned.end(), [&](const ChatItem& p) { return p.id() == itemId; });
  if (!isPinned) co_return;
  _requireMembership(conversation);
  co_await _postPinMarker(conversation, itemId, false);
}

QCoro::Task<void> ChatExtras::_postPinMarker(QString conversation, QString targetId, bool pin) {
  QPointer<QObject> alive(_node.context());
  const QString text = models::markerText(pin ? models::kPinMarker : models::kUnpinMarker, targetId);
  if (const std::optional<QString> gid = models::groupIdOf(conversation)) {
    GroupMessageOptions options;
    if (pin)
      options.pin = targetId;
    else
      options.unpin = targetId;
    const GroupMessage message = co_await GroupMessage::create(
        _node.identity(), *gid, _node._newId(),
        pin ? QStringLiteral("Đã ghim một tin nhắn") : QStringLiteral("Đã bỏ ghim một tin nhắn"), options);
    if (!alive) throw chat_node::Stopped();
    const Group* group = _node.store().group(*gid);
    if (!group || !_node.groups().isActiveGroup(*group))
      throw ChatActionException(QStringLiteral("Chỉ thành viên của nhóm mới ghim được tin nhắn."));
    const Group held = *group;
    const ChatItem& item = _node._addItem(ChatItem(message.id(), true, conversation, message.ts(),
                                                   {.text = text,
                                                    .status = MessageStatus::pending,
                                                    .author = _node.identity().id(),
                                                    .envelope = message.env(),
                                                    .system = true}));
    _node.groups()._postGroupMessage(held, message, ChatItem(item));
    co_return;
  }
  const bool self = isSelfConversation(conversation);
  _node._addItem(
      ChatItem(_node._newId(), true, conversation, _node._now(),
               {.text = text, .status = self ? MessageStatus::delivered : MessageStatus::pending, .system = true}));
  if (self) co_return;
  ChannelPtr channel = co_await _node._ensureConnected(conversation);
  if (!alive) throw chat_node::Stopped();
  if (!channel) co_return;  // the marker waits in the outbox
  co_await _node._flushOutbox(conversation, channel);
}
