// Direct text: the kinds of the catalogue that carry texts, acknowledgements and recalls.
#include "chat_node.h"

QCoro::Task<void> ChatNode::_onAck(PeerPtr peer, ChannelPtr channel, Json message) {
  Q_UNUSED(channel);
  // "id" must be a string; anything else fails the handling (and costs one warning).
  const QString id = json::toQString(message.at("id").get<std::string>());
  ChatItem* item = _find(peer->id(), id);
  if (item && item->out() && (item->status() == MessageStatus::pending || item->status() == MessageStatus::sent)) {
    item->setStatus(MessageStatus::delivered);
    _changed(*item);
  }
  co_return;
}

QCoro::Task<void> ChatNode::_onText(PeerPtr peer, ChannelPtr channel, Json message) {
  // Not yet built: stores a valid "msg" (lower-case UUID id, text of at most 8192 code
  // units) as a delivered incoming item once, counts and announces it when the sender
  // may reach the user over this channel, and answers {"t": "ack", "id"} every time.
  Q_UNUSED(peer);
  Q_UNUSED(channel);
  Q_UNUSED(message);
  co_return;
}

QCoro::Task<void> ChatNode::_onRecall(PeerPtr peer, ChannelPtr channel, Json message) {
  // Not yet built: marks the peer's incoming item "id" recalled and answers
  // {"t": "recall-ack", "marker"} when "marker" is a string.
  Q_UNUSED(peer);
  Q_UNUSED(channel);
  Q_UNUSED(message);
  co_return;
}

QCoro::Task<void> ChatNode::_onRecallAck(PeerPtr peer, ChannelPtr channel, Json message) {
  // Not yet built: the system item whose id is "marker" becomes delivered, so the outbox
  // stops resending it.
  Q_UNUSED(peer);
  Q_UNUSED(channel);
  Q_UNUSED(message);
  co_return;
}

QCoro::Task<void> ChatNode::_flushOutbox(QString peerId, ChannelPtr channel) {
  // Not yet built: sends every item of the peer's conversation that still needs sending
  // (texts, file offers, recall, pin and reaction markers) over the channel, in order.
  Q_UNUSED(peerId);
  Q_UNUSED(channel);
  co_return;
}

bool ChatNode::_wasRecalled(const QString& conversation, const QString& itemId) const {
  const ChatStore::ChatList* list = _store->chats.find(conversation);
  if (!list) return false;
  const QString marker = models::markerText(models::kRecallMarker, itemId);
  for (const ChatItem& item : *list)
    if (item.system() && item.text() == marker) return true;
  return false;
}

models::Time ChatNode::_parseTs(const Json& value) const {
  const models::Time now = _now();
  const std::optional<qint64> ms = json::asInt(value);
  if (!ms) return now;
  if (!models::isTimeMsInRange(*ms)) throw std::out_of_range("Time out of range");
  const models::Time t = models::timeFromMs(*ms);
  return t > now ? now : t;
}
