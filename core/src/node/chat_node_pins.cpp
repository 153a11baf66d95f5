// Pins: pinning and unpinning, and the "pin" kinds of the catalogue.
#include "node/chat_node_pins.h"

#include <QPointer>
#include <algorithm>
#include <vector>

#include "node/chat_node.h"
#include "node/chat_node_groups.h"
#include "node/message_routes.h"
#include "wire/messages.h"

// Keeps each pin or unpin as a system item whose text names its target, and works out the pinned
// list by replaying those markers whenever it is asked for. Local actions check the item and the
// membership, then _postPinMarker stores a marker and sends it as a group message or through the
// direct outbox. A direct peer's marker arrives in _onPin, which stores it and answers; the answer
// ends in _onPinAck, which settles the sender's own marker.
void Pins::addRoutes(MessageRoutes& routes) {
  routes.add("pins", messages::kind::pin, [this](const PeerPtr& peer, const ChannelPtr& channel, const Json& m) {
    return _onPin(peer, channel, m);
  });
  routes.addSync("pins", messages::kind::pinAck,
                 [this](const PeerPtr& peer, const ChannelPtr&, const Json& m) { _onPinAck(peer, m); });
}

QCoro::Task<void> Pins::_onPin(PeerPtr peer, ChannelPtr channel, Json message) {
  const QString sender = peer->id();
  const std::optional<messages::PinIn> in = messages::readPin(message);
  if (!in) co_return;
  // A marker that is already held is not added twice but is still answered, so a resend after a
  // lost answer can settle at the sender.
  if (!_items._find(sender, in->marker)) {
    const models::Time time = _context._parseTs(in->ts);
    _items._addItem(
        ChatItem(in->marker, false, sender, time,
                 {.text = models::markerText(in->on ? models::kPinMarker : models::kUnpinMarker, in->target),
                  .status = MessageStatus::delivered,
                  .system = true}));
  }
  co_await channel->sendJson(messages::pinAck(in->marker));
}

void Pins::_onPinAck(const PeerPtr& peer, const Json& message) {
  const QString markerId = messages::markerOf(message).value_or(QString());
  _items._changeItem(peer->id(), markerId, [](ChatItem& item) {
    // Only an own hidden marker that is not yet delivered may change, so a repeated answer, or one
    // naming an ordinary message, alters nothing.
    if (!item.out() || !models::isHiddenMarker(item) || item.status() == MessageStatus::delivered) return false;
    item.setStatus(MessageStatus::delivered);
    return true;
  });
}

QList<ChatItem> Pins::pinnedMessages(const QString& conversation) const {
  QList<ChatItem> out;
  const ChatStore::ChatList* list = _store.items(conversation);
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
    // The target is everything after the first colon: "unpin:abc" gives "abc".
    markers.push_back({item.tsMs(), item.id(), text.mid(text.indexOf(u':') + 1), pin});
  }
  if (markers.empty()) return out;
  // The replay needs time order; equal times fall back to the id, so the result does not hang on
  // the order in which the list holds the markers.
  std::stable_sort(markers.begin(), markers.end(),
                   [](const Marker& a, const Marker& b) { return a.ts != b.ts ? a.ts < b.ts : a.id < b.id; });
  QHash<QString, int> order;
  int counter = 0;
  for (const Marker& marker : markers) {
    // Removing first serves both kinds: an unpin stops here, and a repeated pin gets a fresh,
    // higher rank. Pin A, pin B, pin A leaves B at 1 and A at 2, so A comes first.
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
    // Targets that are absent, recalled or system items take no place, so an older pin can fill
    // the gap before maxPins is reached.
    if (at == newest.constEnd()) continue;
    const ChatItem& item = (*list)[*at];
    if (item.recalled() || item.system()) continue;
    out.append(item);
    if (out.size() == maxPins) break;
  }
  return out;
}

void Pins::_requireMembership(const QString& conversation) const {
  const std::optional<QString> gid = models::groupIdOf(conversation);
  // Direct conversations have no membership to check and pass.
  if (!gid) return;
  const Group* group = _store.group(*gid);
  if (!group || !_groups.isActiveGroup(*group))
    throw ChatActionException(QStringLiteral("Chỉ thành viên của nhóm mới ghim được tin nhắn."));
}

QCoro::Task<void> Pins::pinMessage(QString conversation, QString itemId) {
  // Watches the context object over the awaits below; once it is gone, this part's references must
  // not be used.
  QPointer<QObject> alive(_context.context());
  const ChatItem* item = _items._find(conversation, itemId);
  if (!item || item->system()) throw ChatActionException(QStringLiteral("Không tìm thấy tin nhắn để ghim."));
  if (item->recalled()) throw ChatActionException(QStringLiteral("Tin nhắn đã thu hồi, không ghim được."));
  _requireMembership(conversation);
  const QList<ChatItem> pinned = pinnedMessages(conversation);
  for (const ChatItem& p : pinned)
    if (p.id() == itemId) co_return;
  // The last entry is the earliest pinned. With A, B, C pinned in that order, pinning D first
  // posts an unpin of A; without it, A would reappear as soon as D was unpinned.
  if (pinned.size() >= maxPins) {
    co_await _postPinMarker(conversation, pinned.last().id(), false);
    if (!alive) throw chat_node::Stopped();
  }
  co_await _postPinMarker(conversation, itemId, true);
}

QCoro::Task<void> Pins::unpinMessage(QString conversation, QString itemId) {
  const QList<ChatItem> pinned = pinnedMessages(conversation);
  const bool isPinned = std::any_of(pinned.begin(), pinned.end(), [&](const ChatItem& p) { return p.id() == itemId; });
  // Comes before the membership check, so unpinning something that is not pinned ends quietly,
  // even in a group the user has left.
  if (!isPinned) co_return;
  _requireMembership(conversation);
  co_await _postPinMarker(conversation, itemId, false);
}

QCoro::Task<void> Pins::_postPinMarker(QString conversation, QString targetId, bool pin) {
  QPointer<QObject> alive(_context.context());
  const QString text = models::markerText(pin ? models::kPinMarker : models::kUnpinMarker, targetId);
  if (const std::optional<QString> gid = models::groupIdOf(conversation)) {
    GroupMessageOptions options;
    if (pin)
      options.pin = targetId;
    else
      options.unpin = targetId;
    const GroupMessage message = co_await GroupMessage::create(
        _context.identity(), *gid, _context._newId(),
        pin ? QStringLiteral("Đã ghim một tin nhắn") : QStringLiteral("Đã bỏ ghim một tin nhắn"), options);
    if (!alive) throw chat_node::Stopped();
    // Creating the message can suspend, so the group is looked up and checked again: the user may
    // have left it meanwhile.
    const Group* group = _store.group(*gid);
    if (!group || !_groups.isActiveGroup(*group))
      throw ChatActionException(QStringLiteral("Chỉ thành viên của nhóm mới ghim được tin nhắn."));
    const Group held = *group;
    const ChatItem& item = _items._addItem(ChatItem(message.id(), true, conversation, message.ts(),
                                                    {.text = text,
                                                     .status = MessageStatus::pending,
                                                     .author = _context.identity().id(),
                                                     .envelope = message.env(),
                                                     .system = true}));
    _groups.postGroupMessage(held, message, ChatItem(item));
    co_return;
  }
  const bool self = conversation == _context.identity().id();
  // Stored before connecting, so the pin shows locally at once and stays pending if no channel
  // comes. In the own conversation nobody will answer, so it starts out delivered.
  _items._addItem(
      ChatItem(_context._newId(), true, conversation, _context._now(),
               {.text = text, .status = self ? MessageStatus::delivered : MessageStatus::pending, .system = true}));
  if (self) co_return;
  ChannelPtr channel = co_await _links._ensureConnected(conversation);
  if (!alive) throw chat_node::Stopped();
  if (!channel) co_return;  // the marker waits in the outbox
  co_await _links._flushOutbox(conversation, channel);
}
