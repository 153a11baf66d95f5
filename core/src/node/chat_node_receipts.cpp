// ReadReceipts: receipts received and reported.
#include "node/chat_node_receipts.h"
#include "ignore.h"

#include <QPointer>

#include "node/chat_node.h"
#include "node/chat_node_extras.h"
#include "node/message_routes.h"
#include "wire/messages.h"
#include "wire/protocol.h"

// Marks own messages as seen when a peer's receipt arrives, and tells a peer which of its messages
// was read last. One receipt covers everything up to the item it names, so a single id per peer is
// enough in each direction. reportSeen notes that id as pending, and flushSeen sends it, drops it
// or leaves it until a channel is open. The id last reported is remembered, so reading the same
// message again sends nothing.
void ReadReceipts::addRoutes(MessageRoutes& routes) {
  routes.addSync("receipts", messages::kind::seen,
                 [this](const PeerPtr& peer, const ChannelPtr&, const Json& m) { _onSeen(*peer, m); });
}

void ReadReceipts::_onSeen(const PeerState& peer, const Json& message) {
  const QString conversation = peer.id();
  const ChatStore::ChatList* list = _store.items(conversation);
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
    // A receipt can only speak of messages the user sent, so one that names an incoming item is
    // ignored.
    if (!items[upTo].out()) return;
  } else {
    const Json* ts = json::member(message, "ts");
    if (!ts || !json::isInt(*ts)) return;
    const models::Time time = _context._parseTs(*ts);
    // When the id is not in the list, the time decides: with items at 100, 200 and 300 and a
    // receipt for 250, the item at 200 becomes the limit.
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
    // Only sent and delivered items move to seen. A pending one has not left yet, and one already
    // seen is not written again.
    if (item.status() != MessageStatus::sent && item.status() != MessageStatus::delivered) continue;
    _items._changeItemAt(conversation, i, [](ChatItem& stored) {
      stored.setStatus(MessageStatus::seen);
      return true;
    });
  }
}

bool ReadReceipts::_maySignalTo(const QString& peerId) const {
  return !_reach.isBlocked(peerId) && _reach.mayReachMe(peerId);
}

void ReadReceipts::reportSeen(const QString& conversation) {
  const ChatStore::ChatList* list = _store.items(conversation);
  if (!list) return;
  // A recalled incoming item counts: it was read too.
  const ChatItem* newest =
      chat_node::lastWhereOrNull<ChatItem>(*list, [](const ChatItem& item) { return !item.out() && !item.system(); });
  if (!newest) return;
  const auto reported = _seenReported.constFind(conversation);
  if (reported != _seenReported.constEnd() && *reported == newest->id()) return;
  // A newer id replaces one still waiting, since its receipt covers the older message too.
  _seenPending[conversation] = newest->id();
  ReadReceipts* self = this;
  const QString peerId = conversation;
  _context._background(QStringLiteral("báo đã xem"), [self, peerId]() { return self->flushSeen(peerId); });
}

QCoro::Task<void> ReadReceipts::flushSeen(QString peerId) {
  auto pending = _seenPending.constFind(peerId);
  if (pending == _seenPending.constEnd()) co_return;
  const QString id = *pending;
  // A receipt that may not go out is dropped for good.
  if (!_settings.sendReadReceipts || !_maySignalTo(peerId)) {
    _seenPending.remove(peerId);
    co_return;
  }
  // Without an open channel it waits for the next one.
  PeerPtr entry = _links.peer(peerId);
  if (!entry || !entry->connected()) co_return;
  ChannelPtr channel = entry->channel;
  const ChatItem* item = _items._find(peerId, id);
  // The id leaves the pending map before the send starts, so a second flush in the meantime finds
  // nothing to repeat.
  _seenPending.remove(peerId);
  if (!item) co_return;
  // Not awaited; a failed send lets the next markRead report again.
  _seenReported[peerId] = id;
  // The time goes along for a receiver that no longer has the id and must place the receipt by
  // time.
  const Json receipt = messages::seen(id, item->tsMs());
  QPointer<QObject> alive(_context.context());
  _context._background(QStringLiteral("báo đã xem"),
                       [this, alive, channel, receipt, peerId, id]() -> QCoro::Task<void> {
                         try {
                           co_await channel->sendJson(receipt);
                         } catch (...) {
                           ignore::caught("a failed send lets the next markRead report again");
                           // The entry is removed only if it still holds this id, so a late
                           // failure does not undo a newer report.
                           if (alive && _seenReported.value(peerId) == id) _seenReported.remove(peerId);
                         }
                       });
}

void ReadReceipts::forgetConversation(const QString& conversation) {
  _seenReported.remove(conversation);
  _seenPending.remove(conversation);
}

void ReadReceipts::forgetAll() {
  _seenReported.clear();
  _seenPending.clear();
}
