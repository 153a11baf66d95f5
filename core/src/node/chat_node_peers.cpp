// The peer table, dialling, admission of channels and the clean-up when a channel ends.
#include <QHostAddress>
#include <QTcpSocket>
#include <algorithm>
#include <cmath>

#include "encoding.h"
#include "ignore.h"
#include "node/chat_node.h"
#include "node/chat_node_avatar.h"
#include "node/chat_node_calls.h"
#include "node/chat_node_extras.h"
#include "node/chat_node_files.h"
#include "node/chat_node_groups.h"
#include "node/chat_node_relay.h"
#include "store/app_log.h"
#include "wire/transport.h"

// ---------------------------------------------------------------------------------------
// PeerState

PeerState::PeerState(Contact contact, timing::Clock& clock, ChatStore* store)
    : tokensAt(clock.monotonicMs()), _contact(std::move(contact)), _clock(clock), _store(store) {}

// While the store holds this peer, its copy is returned, since changeContact and noteSeen then
// write there and leave _contact behind. The reference points into the store or into this entry,
// depending on that.
const Contact& PeerState::contact() const {
  if (_store)
    if (const Contact* saved = _store->contact(_contact.id)) return *saved;
  return _contact;
}

bool PeerState::isSavedContact() const { return _store && _store->isContact(_contact.id); }

// Does nothing for a peer already saved: _contact may be older than the store's copy and would
// overwrite it.
void PeerState::saveContactToStore() {
  if (!_store || _store->isContact(_contact.id)) return;
  _store->putContact(_contact);
}

// The change is applied to a single copy: the store's when it accepts the change, otherwise the
// entry's own.
void PeerState::changeContact(const std::function<void(Contact&)>& change) {
  if (_store && _store->changeContact(_contact.id, change)) return;
  change(_contact);
}

void PeerState::noteSeen(models::Time when) {
  if (_store && _store->isContact(_contact.id)) {
    _store->noteLastSeen(_contact.id, when);
  } else {
    _contact.lastSeen = when;
  }
}

bool PeerState::connected() const { return channel && !channel->closed(); }

bool PeerState::online() const {
  if (connected() || onBridge) return true;
  return lastHeard && _clock.monotonicMs() - *lastHeard < presenceMs;
}

// Unlike online(), this asks whether lastHeard is set at all, however old: a peer once heard
// directly does not count as remote only until lastHeard is cleared.
bool PeerState::remoteOnly() const { return !connected() && onBridge && !lastHeard; }

// A bucket of tokens, refilled by elapsed time before each attempt, at maxTokens a minute. If
// maxTokens were 60, 30 s since the last refill would be 0.5 minutes and add 30 tokens.
bool PeerState::spend() {
  const qint64 now = _clock.monotonicMs();
  const qint64 seconds = std::max<qint64>(0, (now - tokensAt) / 1000);
  const double minutes = double(seconds) / 60.0;
  // Under one full second nothing is added and tokensAt stays, so rapid calls still add up to a
  // refill once the second is complete.
  if (minutes > 0) {
    const qint64 added = std::llround(minutes * maxTokens);
    // The sum is made in 64 bits and clamped before it narrows to int, so a long silence fills the
    // bucket to maxTokens and no further.
    tokens = int(std::clamp<qint64>(tokens + added, 0, maxTokens));
    tokensAt = now;
  }
  if (tokens < 1) return false;
  --tokens;
  return true;
}

// ---------------------------------------------------------------------------------------
// The table

PeerPtr ChatNode::_peer(const QString& id, std::optional<QString> name, bool verified, bool viaRelay) {
  // The name as the peer may show it.
  QString cleaned = name ? protocol::cleanDisplayName(*name) : QString();
  // An empty result counts as no name below: a new entry falls back to the fingerprint and an
  // existing one keeps the name it has.
  cleaned = _claimableName(id, cleaned);

  // A removed contact is not brought back by a hello, and a channel that came in through the relay
  // adds no new contact, since it passes this test only when the peer is already saved.
  const bool toSave = verified && !_store->isRemoved(id) && (!viaRelay || _store->isContact(id));

  PeerPtr* existing = _peerTable.find(id);
  // A new entry.
  if (!existing) {
    // The size counts verified entries too, so unverified peers stop getting entries once the
    // table holds maxUnverifiedPeers of either kind. A verified peer is let in past that number.
    if (verified || _peerTable.size() < maxUnverifiedPeers) {
      Contact contact;
      contact.id = id;
      contact.name = cleaned.isEmpty() ? identity::fingerprint(id) : cleaned;
      // A verified profile without a usable name leaves the mark off, so the fingerprint shown
      // meanwhile can still be replaced by an unproven name.
      contact.nameVerified = verified && !cleaned.isEmpty();
      auto state = std::make_shared<PeerState>(std::move(contact), _clock, _store.get());
      if (toSave && !state->isSavedContact()) state->saveContactToStore();
      return _peerTable.insertOrAssign(id, std::move(state));
    }
    // With the table full, the caller still gets a usable entry, but one outside the table and
    // without a store. What is written to it is lost with its last pointer, and the next call
    // makes another.
    Contact stray;
    stray.id = id;
    stray.name = identity::fingerprint(id);
    return std::make_shared<PeerState>(std::move(stray), _clock, nullptr);
  }

  // An existing entry: a proven name is never replaced by an unproven one.
  PeerPtr entry = *existing;
  const Contact& contact = entry->contact();
  // A verified "An" replaces "Binh" whether or not "Binh" was proven; an unverified "An" replaces
  // it only if it was not. A verified name equal to the present one just gains the mark, in the
  // branch below.
  if (!cleaned.isEmpty() && cleaned != contact.name && (verified || !contact.nameVerified)) {
    entry->changeContact([&](Contact& changed) {
      changed.name = cleaned;
      if (verified) changed.nameVerified = true;
    });
  } else if (verified && !cleaned.isEmpty() && !contact.nameVerified) {
    entry->changeContact([](Contact& changed) { changed.nameVerified = true; });
  }
  // Saved after the name change, because saveContactToStore copies _contact as it stands at that
  // moment.
  if (toSave && !entry->isSavedContact()) entry->saveContactToStore();
  return entry;
}

// ---------------------------------------------------------------------------------------
// Dialling

void PendingDial::complete(ChannelPtr channel) {
  // The first result wins. A later call must not swap the channel under waiters that have yet to
  // read it.
  if (_done.isDone()) return;
  *_channel = std::move(channel);
  // Signalled after the slot is filled, because waiters read the slot as soon as they wake.
  _done.complete();
}

QCoro::Task<ChannelPtr> PendingDial::wait() const {
  // The slot and the completion are held by the coroutine itself, so the wait does not depend on
  // this PendingDial outliving it.
  const std::shared_ptr<ChannelPtr> slot = _channel;
  const async::Completion<void> done = _done;
  co_await done.wait();
  // Several waiters share the slot. Each returns its own copy, so that none moves the pointer away
  // from the rest.
  ChannelPtr copy = *slot;
  co_return copy;
}

bool ChatNode::_relayUsableFor(const QString& peerId) const {
  return _bridge && _bridge->state() == BridgeState::online && _bridge->isPeerOnline(peerId);
}

namespace {

// Both arguments are taken by value: the coroutine keeps the channel and the message alive until
// the send has ended.
QCoro::Task<void> sendIgnoringFailure(ChannelPtr channel, Json message) {
  co_await ignore::task("a closed channel: the peer learns the news from its next hello",
                        [&] { return channel->sendJson(message); });
}

}  // namespace

QCoro::Task<void> ChatNode::_sendToConnected(Json message) {
  // The channels are collected before anything is awaited, since the table may change while sends
  // are suspended.
  QList<ChannelPtr> channels;
  for (const auto& entry : _peerTable)
    if (entry.second->connected()) channels.append(entry.second->channel);
  // Every send starts before the first is awaited: one slow link holds up no other.
  std::vector<QCoro::Task<void>> sends;
  sends.reserve(size_t(channels.size()));
  for (const ChannelPtr& channel : channels) sends.push_back(sendIgnoringFailure(channel, message));
  for (QCoro::Task<void>& send : sends) co_await std::move(send);
}

// Gives a null channel when the node is stopped, the peer is blocked or unknown, no route exists
// or the dial fails, so callers must check the result.
QCoro::Task<ChannelPtr> ChatNode::_ensureConnected(QString peerId) {
  if (_stopped || isBlocked(peerId)) co_return ChannelPtr();
  PeerPtr entry = peer(peerId);
  if (!entry) co_return ChannelPtr();
  // (A copy: QCoro's co_return moves out of a non-const lvalue.)
  if (entry->connected()) co_return ChannelPtr(entry->channel);
  // One shared dial.
  if (entry->dialing) {
    // A copy, because the dialling task resets entry->dialing before it wakes the waiters.
    const PendingDial pending = *entry->dialing;
    ChannelPtr shared = co_await pending.wait();
    co_return shared;
  }
  // A direct dial needs both address and port. An address alone, as _acceptSocket records it, is
  // not enough without the relay.
  if (!((entry->address && entry->port) || _relayUsableFor(peerId))) co_return ChannelPtr();
  entry->lastDial = _clock.monotonicMs();
  PendingDial result;
  // Set before the task starts: if the task ran to its end at once, a mark set afterwards would
  // never be cleared, and later callers would join a finished dial.
  entry->dialing = result;
  _background(QStringLiteral("kết nối"), [this, entry, result]() mutable -> QCoro::Task<void> {
    ChannelPtr channel;
    try {
      channel = co_await _dial(entry);
    } catch (...) {
      ignore::caught("a failed dial is a null channel for every waiter; the next dial tries again");
      channel = nullptr;
    }
    // Cleared before the result is out, so the next caller can dial again at once.
    entry->dialing.reset();
    result.complete(channel);
  });
  ChannelPtr channel = co_await result.wait();
  co_return channel;
}

QCoro::Task<ChannelPtr> ChatNode::_dial(PeerPtr entry) {
  // The node may be deleted during any co_await here, so self is tested after each one before a
  // member is touched.
  QPointer<ChatNode> self(this);
  const qint64 now = _clock.monotonicMs();
  // A peer heard within presenceMs is tried directly first, even when the relay could carry it,
  // with the timeout for recent peers. One not heard lately goes straight to the relay if that is
  // usable, and otherwise gets the ordinary timeout.
  const bool heardRecently = entry->lastHeard && now - *entry->lastHeard < PeerState::presenceMs;
  // The LAN, when the peer was heard recently or the relay cannot carry the dial.
  if (entry->address && entry->port && (heardRecently || !_relayUsableFor(entry->id()))) {
    try {
      const qint64 timeout = heardRecently ? connectTimeoutRecentMs : connectTimeoutMs;
      QTcpSocket* socket = co_await _connector(*entry->address, quint16(*entry->port), timeout);
      if (!self) {
        // No transport has taken the socket yet, so it is still this coroutine's to delete.
        delete socket;
        co_return ChannelPtr();
      }
      auto transport = std::make_shared<SocketTransport>(socket);
      ChannelPtr channel = co_await _runHello(transport, true, entry->id());
      if (!self) {
        channel->close();
        co_return ChannelPtr();
      }
      // May be null, or the older channel when the duplicate rule prefers that one; neither counts
      // as a failed dial, so the address is kept.
      co_return _register(channel);
    } catch (...) {
      ignore::caught("a failed direct dial forgets the address and falls back to the relay");
      if (!self) co_return ChannelPtr();
      // A failed direct dial forgets the address; the next announcement brings it back.
      entry->address.reset();
      entry->port.reset();
      if (!_relayUsableFor(entry->id())) co_return ChannelPtr();
    }
  }
  // The relay.
  co_return co_await _dialRelay(entry);
}

QCoro::Task<ChannelPtr> ChatNode::_dialRelay(PeerPtr entry) {
  QPointer<ChatNode> self(this);
  QPointer<BridgeClient> bridge(_bridge.get());
  if (!bridge) co_return ChannelPtr();
  std::shared_ptr<Transport> transport;
  try {
    transport = co_await bridge->open(entry->id());
  } catch (...) {
    ignore::caught("a relayed connection that cannot be opened is a null channel");
    co_return ChannelPtr();
  }
  // A transport that opened after the node went away has no one to use it and is destroyed here.
  if (!self || !transport) {
    if (transport) transport->destroy();
    co_return ChannelPtr();
  }
  ChannelPtr channel;
  try {
    channel = co_await _runHello(transport, true, entry->id());
  } catch (...) {
    ignore::caught("a relayed hello that fails is a null channel; its transport is destroyed");
    transport->destroy();
    co_return ChannelPtr();
  }
  if (!self) {
    channel->close();
    co_return ChannelPtr();
  }
  co_return _register(channel);
}

QCoro::Task<QTcpSocket*> chat_node::connectTcp(timing::Clock& clock, QHostAddress address, quint16 port,
                                               qint64 timeoutMs) {
  // The unique_ptr owns the socket until release() hands it to the caller, who must then delete it
  // or wrap it in a transport. Connection, error and timeout all feed the same completion.
  auto socket = std::make_unique<QTcpSocket>();
  async::Completion<bool> done;
  QObject::connect(socket.get(), &QTcpSocket::connected, socket.get(), [done]() mutable { done.complete(true); });
  QObject::connect(socket.get(), &QTcpSocket::errorOccurred, socket.get(),
                   [done](QAbstractSocket::SocketError) mutable { done.complete(false); });
  bool timedOut = false;
  const quint64 timer = clock.schedule(timeoutMs, [done, &timedOut]() mutable {
    timedOut = true;
    done.complete(false);
  });
  socket->connectToHost(address, port);
  const bool ok = co_await done.wait();
  // The timer refers to the local timedOut and the handlers to this attempt, so both are detached
  // before the socket is passed on or aborted.
  clock.cancel(timer);
  QObject::disconnect(socket.get(), nullptr, nullptr, nullptr);
  if (!ok) {
    // On a timeout the socket has reported no error of its own, so the text is supplied here.
    const QString error = timedOut ? QStringLiteral("Connection timed out") : socket->errorString();
    socket->abort();
    throw TransportError(error.toStdString());
  }
  co_return socket.release();
}

QCoro::Task<ChannelPtr> chat_node::tryHandshake(std::shared_ptr<Transport> transport, Identity identity,
                                                std::optional<QString> ownAvatarHash, bool outgoing,
                                                std::optional<QString> expectedPeerId, timing::Clock* clock) {
  std::optional<ChannelPtr> result;
  try {
    result = co_await SecureChannel::handshake(std::move(transport), std::move(identity), std::move(ownAvatarHash),
                                               outgoing, std::move(expectedPeerId), clock);
  } catch (...) {
    ignore::caught("a failed handshake is a null channel; the handshake destroyed the transport");
    result.reset();
  }
  co_return result ? *result : ChannelPtr();
}

// ---------------------------------------------------------------------------------------
// Channels that peers open

void ChatNode::_onIncomingSocket(QTcpSocket* socket) {
  // Failures end the operation silently: nothing here can throw past the catch-all.
  _background(QStringLiteral("nhận kết nối"),
              [this, socket]() -> QCoro::Task<void> { co_await _acceptSocket(socket); });
}

// Admission has two stages: _admitHello judges by address before the handshake is paid for, and
// _admitLink judges by the peer id once the handshake has established it.
QCoro::Task<void> ChatNode::_acceptSocket(QTcpSocket* socket) {
  QPointer<ChatNode> self(this);
  // A socket already closed ends the operation.
  if (socket->state() != QAbstractSocket::ConnectedState) {
    socket->abort();
    socket->deleteLater();
    co_return;
  }
  // Read now because it is needed after the hello, when the socket belongs to the transport.
  const QHostAddress remote = socket->peerAddress();
  // Connections that have not finished their hello are bounded, in total and per address.
  const QString source = _sourceOf(remote);
  if (!_admitHello(source)) {
    socket->abort();
    socket->deleteLater();
    co_return;
  }
  // A socket from QTcpServer is the server's child and would be deleted with it; without a parent
  // its lifetime is left to the transport.
  socket->setParent(nullptr);
  // A failed hello has destroyed the transport.
  ChannelPtr channel = co_await _tryHello(std::make_shared<SocketTransport>(socket), false, std::nullopt, source);
  if (!channel) co_return;
  if (!self) {
    channel->close();
    co_return;
  }
  // Judged before the hello can make the peer a saved contact.
  bool stranger = true;
  if (!_admitLink(*channel, source, stranger)) {
    channel->close();
    co_return;
  }
  PeerPtr entry = _peer(channel->peerId(), channel->helloName(), channel->profileVerified());
  // Only the address is taken: the remote port of an accepted connection is not the one the peer
  // listens on.
  if (!entry->address) entry->address = remote;
  // _register may return null or the older channel. Only a channel it kept is noted, since the
  // notes are what _admitLink counts and _cameAsStranger consults.
  if (_register(channel) == channel) _noteLink(channel, source, stranger);
}

// ---------------------------------------------------------------------------------------
// Admission

ChannelPtr ChatNode::_register(ChannelPtr channel) {
  if (_stopped) {
    channel->close();
    return nullptr;
  }
  const QString id = channel->peerId();
  const QString& me = _identity.id();
  // Only channels the peer opened count as relayed here. One this node dialled through the relay
  // may still save the peer as a contact.
  const bool viaRelay = channel->transport() && channel->transport()->viaRelay() && !channel->outgoing();
  PeerPtr entry = _peer(id, channel->helloName(), channel->profileVerified(), viaRelay);

  // Two channels to one peer: both ends keep the one dialled by the lower id.
  if (entry->channel && !entry->channel->closed()) {
    const QString existingDialler = entry->channel->outgoing() ? me : id;
    const QString newDialler = channel->outgoing() ? me : id;
    // Both ends compare the same two ids and so agree without a message. If the existing channel
    // was dialled by "a" and the new one by "b", the new one is closed; the other way round, it
    // replaces the old. With the same dialler twice, the newer stays.
    if (existingDialler != newDialler && newDialler > existingDialler) {
      channel->close();
      return entry->channel;
    }
    entry->channel->close();
  }

  const Contact& contact = entry->contact();
  const QString version = channel->peerVersion();
  const QString versionText = version.isEmpty() ? QStringLiteral("bản không rõ") : QStringLiteral("bản ") + version;
  AppLog::info(QStringLiteral("Kết nối với ") + contact.name + QStringLiteral(" (") + versionText +
               QStringLiteral(") qua ") + channel->where());
  // A call waiting for its link goes on.
  _calls->resumeOnReconnect(id, contact.name);
  if (!version.isEmpty()) entry->version = version;
  // From here on a replaced channel no longer matches entry->channel, so when its reader ends,
  // _onChannelClosed leaves the new link's state in place.
  entry->channel = channel;
  entry->nextGroupSync.reset();
  entry->unansweredDigests = 0;
  entry->changeContact([this, &channel](Contact& changed) {
    changed.lastSeen = _now();
    // A hello without a mailbox key leaves the stored one as it was.
    if (channel->peerMailboxKey()) changed.mbox = encoding::base64Encode(*channel->peerMailboxKey());
  });
  // One message at a time, in arrival order.
  _background(QStringLiteral("đọc kênh"),
              [this, entry, channel]() -> QCoro::Task<void> { co_await _readChannel(entry, channel); });
  _notify();
  // Started after the reader, so that replies to these steps can be read while the steps are still
  // running.
  _background(QStringLiteral("chạy các bước sau khi kết nối"),
              [this, entry, channel]() -> QCoro::Task<void> { co_await _afterConnect(entry, channel); });
  return channel;
}

QCoro::Task<void> ChatNode::_readChannel(PeerPtr entry, ChannelPtr channel) {
  QPointer<ChatNode> self(this);
  const quint64 reader = ++_nextReader;
  _channelReaders.emplace(reader, channel);
  async::Stream<ChannelMessage> messages = channel->messages();
  try {
    while (true) {
      std::optional<ChannelMessage> message = co_await messages.next();
      if (!self) co_return;
      // An empty optional is the end of the stream: the channel closed without an error.
      if (!message) break;
      co_await _onMessage(entry, channel, std::move(*message));
      if (!self) co_return;
    }
  } catch (...) {
    // An exception that escapes _onMessage lands here too and ends the channel in the same way.
    ignore::caught("the channel's own failure (decryption, framing, transport) ends it");
  }

  // Tested again because the exception may have arrived after the node was deleted.
  if (!self) co_return;
  _channelReaders.erase(reader);
  _onChannelClosed(entry, channel);
}

// The steps run one after another, waiting messages first. Those that take a channel get the one
// that started them, not entry->channel, which may have been replaced in the meantime.
QCoro::Task<void> ChatNode::_afterConnect(PeerPtr entry, ChannelPtr channel) {
  QPointer<ChatNode> self(this);
  const QString id = entry->id();
  {
    QCoro::Task<void> step = _guard(QStringLiteral("gửi tin còn chờ"),
                                    [this, id, channel]() -> QCoro::Task<void> { co_await _flushOutbox(id, channel); });
    co_await std::move(step);
  }
  if (!self) co_return;
  {
    QCoro::Task<void> step = _guard(QStringLiteral("nhận tiếp file dở"),
                                    [this, id]() -> QCoro::Task<void> { co_await _files->resumeIncomingFiles(id); });
    co_await std::move(step);
  }
  if (!self) co_return;
  {
    QCoro::Task<void> step = _guard(QStringLiteral("đồng bộ nhóm"), [this, entry, channel]() -> QCoro::Task<void> {
      co_await _groups->syncGroupsWith(entry, channel, true);
    });
    co_await std::move(step);
  }
  if (!self) co_return;
  {
    QCoro::Task<void> step = _guard(QStringLiteral("chuyển tin giữ hộ"), [this, entry, channel]() -> QCoro::Task<void> {
      co_await _relay->deliverQueuedTo(entry, channel);
    });
    co_await std::move(step);
  }
  if (!self) co_return;
  {
    QCoro::Task<void> step =
        _guard(QStringLiteral("đồng bộ ảnh đại diện"), [this, entry, channel]() -> QCoro::Task<void> {
          co_await _avatars->syncAvatar(entry, channel, channel->av());
        });
    co_await std::move(step);
  }
  if (!self) co_return;
  {
    QCoro::Task<void> step =
        _guard(QStringLiteral("báo đã xem"), [this, id]() -> QCoro::Task<void> { co_await _receipts->flushSeen(id); });
    co_await std::move(step);
  }
}

void ChatNode::_onChannelClosed(PeerPtr entry, ChannelPtr channel) {
  const QString id = entry->id();
  if (currentCall() && currentCall()->isLive() && currentCall()->peer == id)
    AppLog::info(QStringLiteral("Kênh với ") + entry->contact().name + QStringLiteral(" qua ") + channel->where() +
                 QStringLiteral(" đóng khi đang gọi"));
  // The reader may have stopped on an exception with the channel still open.
  channel->close();
  // A channel that lost the duplicate rule leaves the entry alone.
  if (entry->channel == channel) {
    // Cleared before the call and file code below runs, so that entry->connected() is already
    // false for it unless another channel has taken over.
    entry->channel.reset();
    entry->nextGroupSync.reset();
    _typing->clearTypingBy(id);
  }
  _calls->endCallOnPeerLost(id);
  // Transfers over this channel give up without telling the peer.
  _files->abandonTransfersOver(channel);
  _notify();
}
