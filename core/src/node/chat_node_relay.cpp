// RelayMailbox: sealed mail for peers that cannot be reached.
#include "node/chat_node_relay.h"
#include "ignore.h"

#include <QPointer>

#include "encoding.h"
#include "node/chat_node_replies.h"
#include "node/chat_node_unread.h"
#include "node/message_routes.h"
#include "records/contact_card.h"
#include "relay/sealed.h"
#include "wire/messages.h"

const QString RelayMailbox::serverRelay = QStringLiteral("@relay-server");

namespace {

// The node is gone or stopped: nothing of it may be touched any more.
bool gone(const QPointer<QObject>& alive, const PartContext& node) { return !alive || node.isStopped(); }

// What a sealed object holds when a holder has already checked it.
QString stringOf(const Json& object, std::string_view key) { return json::getString(object, key).value_or(QString()); }

// {"t": kind, key: value}: every kind of the mailbox has one key, "env" (the sealed object)
// for "relay-put" and "relay-deliver", "id" (the object's id) for "relay-ok" and "relay-ack".
Json wire(const char* kind, const char* key, Json value) {
  Json m = messages::make(kind);
  m[key] = std::move(value);
  return m;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Sender: handing pending texts over

QCoro::Task<void> RelayMailbox::relayPendingTo(QString peerId) {
  QPointer<QObject> alive(_context.context());
  const PeerPtr recipient = _links.peer(peerId);
  if (!recipient || recipient->connected()) co_return;
  const std::optional<QString>& mbox = recipient->contact().mbox;
  if (!mbox) co_return;
  const std::optional<QByteArray> mailboxKey = encoding::base64Decode(*mbox);
  if (!mailboxKey || mailboxKey->size() != 32) co_return;  // nothing can be sealed to it

  // The pending texts younger than the holding time, in conversation order.
  QList<ChatItem> pending;
  const qint64 oldest = models::toMs(_context._now()) - holdMs;
  if (const ChatStore::ChatList* list = _store.items(peerId))
    for (const ChatItem& item : *list)
      if (item.out() && !item.file() && !item.system() && item.status() == MessageStatus::pending &&
          item.tsMs() > oldest)
        pending.append(item);
  if (pending.isEmpty()) co_return;

  auto relayPeers = [this, &peerId]() {
    QList<PeerPtr> out;
    for (const auto& entry : _links.peerTable()) {
      if (out.size() >= maxRelayPeers) break;
      if (entry.first != peerId && entry.second->connected()) out.append(entry.second);
    }
    return out;
  };
  auto serverOnline = [this]() {
    BridgeClient* bridge = _links.bridge();
    return bridge && bridge->state() == BridgeState::online;
  };
  if (relayPeers().isEmpty() && !serverOnline()) co_return;

  for (const ChatItem& item : pending) {
    if (gone(alive, _context)) co_return;
    // The outbox takes over once the peer has a channel again.
    if (recipient->connected()) co_return;
    const ChatItem* now = _items._find(peerId, item.id());
    if (!now || now->status() != MessageStatus::pending) continue;

    const QString id = item.id();
    const bool useServer = serverOnline() && !_relayedTo.contains({id, serverRelay});
    QList<PeerPtr> peers;
    for (const PeerPtr& relay : relayPeers())
      if (!_relayedTo.contains({id, relay->id()})) peers.append(relay);
    if (!useServer && peers.isEmpty()) continue;

    Json inner = Json::object();
    inner["id"] = json::toStd(id);
    inner["ts"] = item.tsMs();
    inner["text"] = json::toStd(item.text().value_or(QString()));
    json::addMembers(inner, Replies::wireExtras(item));
    QCoro::Task<Json> sealing =
        SealedMessage::seal(_context.identity(), id, std::move(inner), peerId, *mailboxKey, &_context.clock());
    const Json sealed = co_await std::move(sealing);
    if (gone(alive, _context)) co_return;

    // The server: only while it is online, so a hand-over that cannot happen is not counted.
    if (useServer && serverOnline() && !_relayedTo.contains({id, serverRelay})) {
      _relayedTo.insert({id, serverRelay});
      _links.bridge()->putMail(sealed);
    }
    for (const PeerPtr& relay : peers) {
      const std::pair<QString, QString> pair{id, relay->id()};
      if (_relayedTo.contains(pair)) continue;  // an overlapping pass took it
      _relayedTo.insert(pair);
      const ChannelPtr channel = relay->channel;
      bool sent = false;
      if (channel && !channel->closed()) {
        try {
          const Json out = wire(messages::kind::relayPut, "env", sealed);
          co_await channel->sendJson(out);
          sent = true;
        } catch (...) {
          ignore::caught("a hand-over that did not go out is given back for the next pass");
          sent = false;
        }
        if (gone(alive, _context)) co_return;
      }
      if (!sent) _relayedTo.erase(pair);  // a later pass tries again
    }
  }
}

// ---------------------------------------------------------------------------------------
// Holder: keeping, delivering, dropping

void RelayMailbox::pruneRelayQueues() {
  ChatStore& store = _store;
  // Compared as "ts < now - holdMs": a "ts" far from the present cannot overflow anything.
  const qint64 oldest = _context.clock().nowMs() - holdMs;
  const QList<QString> recipients = store.relayIndex().keys();
  for (const QString& recipient : recipients)
    store.dropRelayWhere(recipient, [oldest](const HeldMail& held) { return !held.ts || *held.ts < oldest; });
}

QCoro::Task<void> RelayMailbox::deliverQueuedTo(PeerPtr peer, ChannelPtr channel) {
  QPointer<QObject> alive(_context.context());
  if (!_store.relayHeld(peer->id())) co_return;
  // Read from the files (on the store's writer); a copy, so acknowledgements may change the
  // queue while a send waits.
  QCoro::Task<QList<Json>> reading = _store.readRelay(peer->id());
  const QList<Json> held = co_await std::move(reading);
  for (const Json& env : held) {
    if (gone(alive, _context) || channel->closed()) co_return;
    try {
      const Json out = wire(messages::kind::relayDeliver, "env", env);
      co_await channel->sendJson(out);
    } catch (...) {
      ignore::caught("the rest of the held mail waits for the next channel");
      co_return;  // the rest waits for the next channel
    }
  }
}

void RelayMailbox::addRoutes(MessageRoutes& routes) {
  routes.add("relay", messages::kind::relayPut,
             [this](const PeerPtr&, const ChannelPtr& channel, const Json& m) { return _onMail(channel, m, false); });
  routes.add("relay", messages::kind::relayDeliver,
             [this](const PeerPtr&, const ChannelPtr& channel, const Json& m) { return _onMail(channel, m, true); });
  routes.addSync("relay", messages::kind::relayAck,
                 [this](const PeerPtr& peer, const ChannelPtr&, const Json& m) { _onAck(peer, m); });
  routes.addIgnored("relay", messages::kind::relayOk);
}

QCoro::Task<void> RelayMailbox::_onMail(ChannelPtr channel, Json message, bool delivered) {
  const Json* env = json::getObject(message, "env");
  if (!env) co_return;
  if (json::getString(*env, "to") == _context.identity().id()) {
    co_await _acceptSealed(channel, *env);
    co_return;
  }
  if (delivered) co_return;  // delivered mail is never held again
  co_await _hold(channel, *env);
}

QCoro::Task<void> RelayMailbox::_hold(ChannelPtr channel, Json env) {
  QPointer<QObject> alive(_context.context());
  QCoro::Task<bool> checking = SealedMessage::isWellFormed(env);
  const bool wellFormed = co_await std::move(checking);
  if (gone(alive, _context) || !wellFormed) co_return;

  ChatStore& store = _store;
  const QString to = stringOf(env, "to");
  if (!store.relayHeld(to) && store.relayIndex().size() >= maxRecipients) co_return;
  const std::optional<qint64> ts = json::getInt(env, "ts");
  if (!ts || *ts > _context.clock().nowMs() + maxAheadMs) co_return;

  const QString id = stringOf(env, "id");
  const QString from = stringOf(env, "from");
  bool held = false;
  if (const QList<HeldMail>* queue = store.relayHeld(to)) {
    for (const HeldMail& other : *queue)
      if (other.id == id && other.from == from) held = true;
  }
  // A new object beyond its sender's share is refused like the other excess: no answer.
  if (!held && heldBytesFrom(from) + heldSize(env) > maxBytesPerSender) co_return;
  if (!held) store.pushRelay(to, env, maxPerRecipient);
  // Also for a repeat; a failed answer is the dispatcher's to log, and the object stays.
  const Json out = wire(messages::kind::relayOk, "id", json::toStd(id));
  co_await channel->sendJson(out);
}

qint64 RelayMailbox::heldSize(const Json& env) { return HeldMail::sizeOf(env); }

qint64 RelayMailbox::heldBytesFrom(const QString& sender) const {
  qint64 total = 0;
  for (const auto& entry : _store.relayIndex()) {
    for (const HeldMail& held : entry.second)
      if (held.from == sender) total += held.size;
  }
  return total;
}

void RelayMailbox::_onAck(const PeerPtr& peer, const Json& message) {
  const std::optional<QString> id = json::getString(message, "id");
  ChatStore& store = _store;
  if (!store.relayHeld(peer->id()) || !id) return;
  // An empty queue goes at once, so it no longer takes one of the recipients' places.
  store.dropRelayWhere(peer->id(), [&id](const HeldMail& held) { return held.id == *id; });
}

// ---------------------------------------------------------------------------------------
// Recipient: opening and acknowledging

QCoro::Task<void> RelayMailbox::_acceptSealed(ChannelPtr channel, Json env) {
  QPointer<QObject> alive(_context.context());
  QCoro::Task<std::optional<QString>> opening = _openSealed(std::move(env));
  const std::optional<QString> id = co_await std::move(opening);
  if (gone(alive, _context) || !id) co_return;
  try {
    const Json out = wire(messages::kind::relayAck, "id", json::toStd(*id));
    co_await channel->sendJson(out);
  } catch (...) {
    ignore::caught("the relay offers it again on the next channel; the copy is then only acknowledged");
  }
}

QCoro::Task<std::optional<QString>> RelayMailbox::_openSealed(Json env) {
  QPointer<QObject> alive(_context.context());
  QCoro::Task<std::optional<SealedMessage>> opening = SealedMessage::open(_context.identity(), std::move(env));
  const std::optional<SealedMessage> opened = co_await std::move(opening);
  if (gone(alive, _context) || !opened) co_return std::nullopt;
  const QString from = opened->from;
  if (from == _context.identity().id() || _reach.isBlocked(from)) co_return std::nullopt;
  const Json& inner = opened->inner;
  if (!inner.is_object() || json::getString(inner, "id") != opened->id) co_return std::nullopt;
  const Json* text = json::member(inner, "text");
  if (!text || !text->is_string()) co_return std::nullopt;

  const QString id = opened->id;
  if (!_items._find(from, id)) {
    const Json none;
    auto raw = [&inner, &none](std::string_view key) -> const Json& {
      const Json* value = json::member(inner, key);
      return value ? *value : none;
    };
    const models::Time time = _context._parseTs(raw("ts"));  // raises for a time out of range
    _links._peer(from);
    std::optional<ReplyRef> reply = _replies.incomingReply(from, raw("reply"));
    QStringList mentions = _counters.incomingMentions(from, raw("mentions"));
    const bool forwarded = json::getBool(inner, "fwd").value_or(false);
    const Json& cardRaw = raw("card");
    std::optional<ContactCard> card = cardRaw.is_null() ? std::nullopt : ContactCard::tryParse(cardRaw);
    const ChatItem stored = _items._addItem(ChatItem(id, false, from, time,
                                                     {.text = json::toQString(text->get<std::string>()),
                                                      .status = MessageStatus::delivered,
                                                      .replyTo = std::move(reply),
                                                      .mentions = std::move(mentions),
                                                      .forwarded = forwarded,
                                                      .card = std::move(card)}));
    // A sender that may not reach the user keeps its item, without count or notice.
    if (_reach.mayReachMe(from)) {
      _counters.countUnread(stored);
      _items._emitIncoming(stored);
    }
  }
  std::optional<QString> result = id;
  co_return result;
}

QCoro::Task<void> RelayMailbox::onBridgeMail(Json env) {
  QPointer<QObject> alive(_context.context());
  const std::optional<QString> envId = json::getString(env, "id");
  QCoro::Task<std::optional<QString>> opening = _openSealed(std::move(env));
  const std::optional<QString> opened = co_await std::move(opening);
  if (gone(alive, _context)) co_return;
  // Mail that cannot be opened or is refused is acknowledged too, so the server drops it.
  const std::optional<QString> id = opened ? opened : envId;
  if (!id) co_return;
  if (BridgeClient* bridge = _links.bridge()) bridge->ackMail(*id);
}
