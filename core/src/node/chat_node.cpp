// ChatNode: construction, start and stop, the event streams, the guard and the reach rules.
#include "node/chat_node.h"
#include "ignore.h"

#include <QHostAddress>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUuid>
#include <stdexcept>
#include <utility>

#include "node/chat_node_avatar.h"
#include "node/chat_node_calls.h"
#include "node/chat_node_cards.h"
#include "node/chat_node_extras.h"
#include "node/chat_node_files.h"
#include "node/chat_node_groups.h"
#include "node/chat_node_reactions.h"
#include "node/chat_node_relay.h"
#include "node/chat_node_unread.h"
#include "store/app_log.h"

namespace {

// Throws when the options carry no identity, before any part that uses it is built. The value is
// moved out, so options.identity must not be read again afterwards.
Identity requireIdentity(std::optional<Identity>& identity) {
  if (!identity) throw std::invalid_argument("ChatNode needs an identity");
  return std::move(*identity);
}

// Because a null store is refused here, the constructor can hand *_store by reference to the parts
// it builds.
std::unique_ptr<ChatStore> requireStore(std::unique_ptr<ChatStore>& store) {
  if (!store) throw std::invalid_argument("ChatNode needs a store");
  return std::move(store);
}

// Only the exact text "true" counts: an unset variable reads as an empty string, and "1" or "TRUE"
// gives false as well.
bool underTestRunner() { return qEnvironmentVariable(settings::kTestRunnerVariable) == QLatin1String("true"); }

// The product's spans are the defaults of the options.
static_assert(ChatNodeTimings{}.tickMs == ChatNode::tickMs);
static_assert(ChatNodeTimings{}.pingAfterMs == ChatNode::pingAfterMs);
static_assert(ChatNodeTimings{}.closeAfterMs == ChatNode::closeAfterMs);

}  // namespace

// The parts keep each other by reference, so order matters, and C++ initialises members in their
// declaration order in the class, not in the order of this list. _replies, _unread and _typing
// must exist before _groups, and _groups before _pins, _calls, _reactions, _cards, _files and
// _forwarding. _reactions and _files need *_groups while the group part also needs them. LaterPart
// breaks that circle, so GroupChat must not reach for either while it is being constructed.
ChatNode::ChatNode(ChatNodeOptions options, QObject* parent)
    : QObject(parent),
      _identity(requireIdentity(options.identity)),
      _store(requireStore(options.store)),
      _downloadDir(std::move(options.downloadDir)),
      _identityFile(std::move(options.identityFile)),
      _settings(std::move(options.settings)),
      _clock(options.clock ? *options.clock : timing::defaultClock()),
      _timings(options.timings),
      _listenAddress(options.listenAddress),
      _connector(std::move(options.connector)),
      _discoveryFactory(std::move(options.discovery)),
      _random(QRandomGenerator::securelySeeded()),
      _randomDraw(std::move(options.randomDraw)),
      _selfNotes(std::make_unique<SelfNotes>(partContext(), conversationItems(), *_store)),
      _replies(std::make_unique<Replies>(partContext(), conversationItems())),
      _unread(std::make_unique<UnreadCounts>(partContext(), *_store)),
      _receipts(std::make_unique<ReadReceipts>(partContext(), conversationItems(), *_store, peerLinks(), reachRules(),
                                               _settings)),
      _typing(std::make_unique<Typing>(partContext(), *_store, peerLinks(), reachRules(), _settings)),
      _groups(std::make_unique<GroupChat>(GroupChat::Uses{.context = partContext(),
                                                          .items = conversationItems(),
                                                          .links = peerLinks(),
                                                          .reach = reachRules(),
                                                          .store = *_store,
                                                          .replies = *_replies,
                                                          .counters = *_unread,
                                                          .typing = *_typing,
                                                          .reactions = LaterPart<ChatReactions>(_reactions),
                                                          .files = LaterPart<FileTransfers>(_files)})),
      _pins(std::make_unique<Pins>(partContext(), conversationItems(), *_store, peerLinks(), *_groups)),
      _calls(
          std::make_unique<Calls>(partContext(), conversationItems(), peerLinks(), reachRules(), *_groups, *_unread)),
      _reactions(std::make_unique<ChatReactions>(partContext(), conversationItems(), *_store, peerLinks(), *_groups,
                                                 *_selfNotes)),
      _cards(std::make_unique<ContactCards>(partContext(), *_store, peerLinks(), reachRules(), *_selfNotes, *_groups)),
      _avatars(std::make_unique<Avatars>(partContext(), peerLinks(), *_store)),
      _relay(std::make_unique<RelayMailbox>(RelayMailbox::Uses{.context = partContext(),
                                                               .items = conversationItems(),
                                                               .links = peerLinks(),
                                                               .reach = reachRules(),
                                                               .store = *_store,
                                                               .replies = *_replies,
                                                               .counters = *_unread})),
      _files(std::make_unique<FileTransfers>(FileTransfers::Uses{.context = partContext(),
                                                                 .items = conversationItems(),
                                                                 .links = peerLinks(),
                                                                 .reach = reachRules(),
                                                                 .store = *_store,
                                                                 .settings = _settings,
                                                                 .downloadDir = _downloadDir,
                                                                 .selfNotes = *_selfNotes,
                                                                 .replies = *_replies,
                                                                 .counters = *_unread,
                                                                 .typing = *_typing,
                                                                 .groups = *_groups})),
      _forwarding(std::make_unique<Forwarding>(partContext(), conversationItems(), *_store, reachRules(), peerLinks(),
                                               *_selfNotes, *_groups, *_cards, *_files)),
      _extras(std::make_unique<ChatExtras>(
          *_store, ChatExtras::Parts{*_selfNotes, *_forwarding, *_replies, *_unread, *_receipts, *_typing, *_pins})),
      _parts{_groups.get(), _calls.get(),  _reactions.get(), _avatars.get(), _relay.get(),
             _files.get(),  _unread.get(), _receipts.get(),  _typing.get(),  _pins.get()} {
  _addRoutes();
  if (!_connector) {
    // The default connector captures the clock's address and not the node, so the function depends
    // on nothing but a clock that outlives it.
    timing::Clock* clock = &_clock;
    _connector = [clock](QHostAddress address, quint16 port, qint64 timeoutMs) {
      return chat_node::connectTcp(*clock, std::move(address), port, timeoutMs);
    };
  }
  // A factory given in the options wins. Without one the real Discovery is used, except under the
  // test runner, where the factory stays empty and start() then skips discovery altogether.
  if (!_discoveryFactory && !underTestRunner()) {
    _discoveryFactory = [this](const QString& id, int port, discovery::NameGetter name,
                               discovery::AvatarGetter avatar) {
      DiscoveryOptions discoveryOptions;
      // Discovery must run on the node's own clock, otherwise a substituted clock would drive the
      // tick but not the discovery times.
      discoveryOptions.surroundings.clock = &_clock;
      return std::make_unique<Discovery>(id, port, std::move(name), std::move(avatar), discoveryOptions);
    };
  }
}

namespace {

// Packs the values for the delegating constructor below. Everything not set here, such as clock,
// timings, connector and discovery, keeps its default. The identity is always present on this
// path, but a null store still makes requireStore throw.
ChatNodeOptions fiveValues(QString downloadDir, Identity identity, QString identityFile, AppSettings settings,
                           std::unique_ptr<ChatStore> store) {
  ChatNodeOptions options;
  options.downloadDir = std::move(downloadDir);
  options.identity = std::move(identity);
  options.identityFile = std::move(identityFile);
  options.settings = std::move(settings);
  options.store = std::move(store);
  return options;
}

}  // namespace

ChatNode::ChatNode(QString downloadDir, Identity identity, QString identityFile, AppSettings settings,
                   std::unique_ptr<ChatStore> store, QObject* parent)
    : ChatNode(fiveValues(std::move(downloadDir), std::move(identity), std::move(identityFile), std::move(settings),
                          std::move(store)),
               parent) {}

// May run with or without an earlier stop(). The store callback captures this, so it is cleared
// before the members go.
ChatNode::~ChatNode() {
  // A node destroyed without stop(): drop the store callback and the channels at once.
  if (_store) _store->onChange = {};
  for (auto& entry : _peerTable)
    if (entry.second->channel) entry.second->channel->close();
  // QObject's own destructor would cut these connections only after the members of ChatNode are
  // gone. Cutting them here keeps a late signal from running a handler on a half-destroyed node.
  if (_bridge) {
    QObject::disconnect(_bridgeChangesSubscription);
    QObject::disconnect(_bridgeIncomingSubscription);
    QObject::disconnect(_bridgeMailSubscription);
  }
  QObject::disconnect(_announcementSubscription);
}

// ---------------------------------------------------------------------------------------
// Life cycle

QCoro::Task<void> ChatNode::start() {
  // The node can be deleted while this coroutine is suspended. Every co_await in this method's own
  // body is therefore followed by a test of self before a member is touched again, and a new await
  // needs the same test.
  QPointer<ChatNode> self(this);
  // The store reports its storage errors through changes().
  _store->onChange = [this] { _notify(); };
  // Loading comes after the callback is set, so that an error during the load is reported too, and
  // before the loops below, which read the contacts and conversations it brings in.
  _store->load();

  // One entry per saved contact.
  for (const auto& entry : _store->contacts()) {
    auto state = std::make_shared<PeerState>(entry.second, _clock, _store.get());
    _peerTable.insertOrAssign(entry.first, std::move(state));
  }

  _reactions->restoreWaitingReactions();

  // One entry per direct conversation.
  const QList<QString> keys = _store->conversations().keys();
  for (const QString& key : keys) {
    // Group keys, the own id and keys that are not valid peer ids get no entry, since none of them
    // stands for another node that could hold a channel.
    if (models::isGroupConversation(key) || key == _identity.id()) continue;
    if (!protocol::isPeerId(key)) continue;
    _peer(key);
  }

  // Awaited before discovery starts, because the avatar getter handed to discovery below answers
  // with this hash.
  co_await _avatars->loadOwnAvatarHash();
  if (!self) co_return;

  // The listener.
  auto* server = new QTcpServer(this);
  connect(server, &QTcpServer::acceptError, this,
          [this, server](QAbstractSocket::SocketError) { _onAcceptError(server->errorString()); });
  // Takes connections until nextPendingConnection() returns null, so that several which arrived
  // together are all handled on one signal.
  connect(server, &QTcpServer::newConnection, this, [this, server] {
    while (QTcpSocket* socket = server->nextPendingConnection()) _onIncomingSocket(socket);
  });
  // Port 0 lets the system pick a free port. The real number is read back with serverPort() for
  // discovery and port().
  if (!server->listen(_listenAddress, 0)) {
    // The text is copied before the server that supplies it is deleted. The throw leaves _server
    // unset, so port() still throws, and neither discovery nor the tick has been started.
    const QString error = server->errorString();
    delete server;
    throw std::runtime_error(error.toStdString());
  }
  _server = server;
  _startAccepting();

  // Discovery.
  if (_discoveryFactory) {
    // The port is fixed for the run, but name and avatar hash are passed as getters, so discovery
    // can ask for the current values each time instead of keeping those from start-up.
    auto disc = _discoveryFactory(
        _identity.id(), int(server->serverPort()), [this] { return _identity.name(); },
        [this] { return _avatars->ownAvatarHash(); });
    // A factory may return null; the node then runs on without discovery.
    if (disc) {
      Discovery* raw = disc.get();
      // Ownership moves to the node before the await, so the object stays alive while its start()
      // is suspended. The local raw pointer still serves for the calls below.
      _discovery = std::move(disc);
      co_await raw->start();
      if (!self) co_return;
      // Connected only after discovery has started. The handle is kept so that stop() and the
      // destructor can cut exactly this connection.
      _announcementSubscription =
          connect(raw, &Discovery::announcements, this, [this](const Announcement& a) { _onAnnouncement(a); });
    }
  }

  // The tick.
  _tickTimer = std::make_unique<timing::Timer>(_clock);
  // Qt does not support exceptions leaving a slot, so the tick's work goes through guardCall and
  // not straight to _onTick().
  connect(_tickTimer.get(), &timing::Timer::timeout, this, [this] {
    async::guardCall(
        QStringLiteral("chạy nhịp"), [this] { _onTick(); }, &AppLog::warn);
  });
  _tickTimer->start(_timings.tickMs, true);

  // start() does not wait for this or for the bridge below: the node is usable while both are
  // still running.
  _background(QStringLiteral("dọn file nhận dở"),
              [this]() -> QCoro::Task<void> { co_await _files->prunePartialFiles(); });

  if (_settings.bridgeConfigured())
    _background(QStringLiteral("khởi động máy trung chuyển"),
                [this]() -> QCoro::Task<void> { co_await _startBridge(); });
}

// The flag is set before the first await, so a second call returns at once, even while the first
// is still closing things; its return does not mean the node has finished. From here on
// _emitCallEvent drops new call events, whereas changes() and incoming() can still be emitted
// until _endStreams(). The order runs from what can start work to what records it: timers,
// listener, channels, pending work, files, store, log.
QCoro::Task<void> ChatNode::stop() {
  if (_stopped) co_return;
  _stopped = true;
  QPointer<ChatNode> self(this);
  _stopTimers();
  {
    QCoro::Task<void> step = _stopListening();
    co_await std::move(step);
  }
  if (!self) co_return;
  _closeChannels();
  // Hellos in progress fail and channel readers end before stop() goes on, so that nothing
  // waits on a link of a stopped node.
  {
    QCoro::Task<void> step = _endPendingWork();
    co_await std::move(step);
  }
  if (!self) co_return;
  {
    QCoro::Task<void> step = _closeIncomingFiles();
    co_await std::move(step);
  }
  if (!self) co_return;
  {
    QCoro::Task<void> step = _closeStore();
    co_await std::move(step);
  }
  if (!self) co_return;
  AppLog::info(QStringLiteral("Đã dừng"));
  // The log stops after the last step that can report a failure through _guard, and after the
  // closing line above.
  AppLog::stop();
  _endStreams();
}

// Timers first: no tick, progress, typing, call or reaction-window event may start new work
// while the rest closes.
void ChatNode::_stopTimers() {
  // The timer is missing when start() never ran or failed before reaching it, for instance because
  // listening was refused.
  if (_tickTimer) _tickTimer->stop();
  for (NodePart* part : std::as_const(_parts)) part->stopTimers();
}

// The relay client before the listener and the channels, so that it opens no new session;
// then discovery, then the listener.
QCoro::Task<void> ChatNode::_stopListening() {
  QPointer<ChatNode> self(this);
  {
    // Each step has its own _guard, so a failing bridge is logged and discovery and the listener
    // are still closed.
    QCoro::Task<void> step =
        _guard(QStringLiteral("dừng máy trung chuyển"), [this]() -> QCoro::Task<void> { co_await _stopBridge(); });
    co_await std::move(step);
  }
  if (!self) co_return;
  if (_discovery) {
    {
      QCoro::Task<void> step = _guard(QStringLiteral("dừng dò tìm"), [this]() -> QCoro::Task<void> {
        // Cut before discovery stops, so that nothing it hears while closing reaches
        // _onAnnouncement().
        QObject::disconnect(_announcementSubscription);
        co_await _discovery->stop();
      });
      co_await std::move(step);
    }
    if (!self) co_return;
  }
  if (_server) {
    QCoro::Task<void> step = _guard(QStringLiteral("đóng cổng lắng nghe"), [this]() -> QCoro::Task<void> {
      _stopAccepting();
      _server->close();
      _server->deleteLater();
      // Clearing the pointer at once makes port() throw again, although the server object itself
      // is only deleted later by the event loop.
      _server.clear();
      co_return;
    });
    co_await std::move(step);
  }
}

// Every channel, so that the readers end and no handler changes the store after its flush.
void ChatNode::_closeChannels() {
  for (auto& entry : _peerTable) {
    const ChannelPtr& channel = entry.second->channel;
    if (channel && !channel->closed())
      ignore::call("a channel that fails to close is dropped with the node all the same",
                   [&channel] { channel->close(); });
  }
}

// Partial files are closed, not removed: a later start resumes them.
QCoro::Task<void> ChatNode::_closeIncomingFiles() {
  QPointer<ChatNode> self(this);
  // Works on a copy of the ids and looks each one up again, because a transfer can end and leave
  // the table while an earlier one is being closed.
  const QList<QString> transferIds = _files->incomingTransfers().keys();
  for (const QString& id : transferIds) {
    const IncomingTransferPtr* transfer = _files->incomingTransfers().find(id);
    if (!transfer) continue;
    // The shared copy keeps the transfer alive across the await. The pointer returned by find()
    // refers into the table and must not be used once other code has run.
    IncomingTransferPtr held = *transfer;
    {
      QCoro::Task<void> step = _guard(QStringLiteral("đóng file đang nhận"), [this, held]() -> QCoro::Task<void> {
        // The queued writes land first.
        co_await _files->closeSink(held);
      });
      co_await std::move(step);
    }
    if (!self) co_return;
  }
}

// The store is written last, once nothing can change it any more.
QCoro::Task<void> ChatNode::_closeStore() {
  // Cleared first, so the final write no longer posts changes(). An exception from close() still
  // reaches the log through _guard.
  _store->onChange = {};
  QCoro::Task<void> step =
      _guard(QStringLiteral("ghi lịch sử"), [this]() -> QCoro::Task<void> { co_await _store->close(); });
  co_await std::move(step);
}

// The streams end last, in this order.
void ChatNode::_endStreams() {
  _postClosed(_changesClosed, &ChatNode::changesClosed);
  _postClosed(_incomingClosed, &ChatNode::incomingClosed);
  _postClosed(_callEventsClosed, &ChatNode::callEventsClosed);
}

// Not a coroutine itself: this and the three methods below hand back the task made by the file
// part, so errors reach the caller unchanged.
QCoro::Task<ChatItem> ChatNode::sendFile(QString peerId, QString file, std::optional<QString> replyTo) {
  return _files->sendFile(std::move(peerId), std::move(file), std::move(replyTo));
}

QCoro::Task<void> ChatNode::cancelTransfer(QString conversation, QString fileId) {
  return _files->cancelTransfer(std::move(conversation), std::move(fileId));
}

QCoro::Task<void> ChatNode::acceptFile(QString peerId, QString fileId) {
  return _files->acceptFile(std::move(peerId), std::move(fileId));
}

QCoro::Task<void> ChatNode::declineFile(QString peerId, QString fileId) {
  return _files->declineFile(std::move(peerId), std::move(fileId));
}

// Valid only while the listener exists, so it throws before start() has opened it and again after
// stop().
int ChatNode::port() const {
  if (!_server) throw std::logic_error("ChatNode::port before start");
  return int(_server->serverPort());
}

// ---------------------------------------------------------------------------------------
// Streams

void ChatNode::_notify() {
  // The flag is tested here and again on delivery, because the stream may be closed between the
  // two. Posting instead of emitting lets the caller finish its own changes before any receiver
  // reads the store.
  if (_changesClosed) return;
  async::post(this, [this] {
    if (!_changesClosed) Q_EMIT changes();
  });
}

// Sets the flag at once but posts the signal. A second call does nothing, and events posted
// earlier but not yet delivered find the flag set and are dropped, so no ordinary event follows
// the closing signal.
void ChatNode::_postClosed(bool& closed, void (ChatNode::*signal)()) {
  if (closed) return;
  closed = true;
  async::post(this, [this, signal] { Q_EMIT(this->*signal)(); });
}

// Listeners are told only when the store reports a change. A false result means no changes() was
// posted, so a caller need not call _notify() itself in either case.
bool ChatNode::_changeItem(const QString& conversation, const QString& itemId,
                           const std::function<bool(ChatItem&)>& change) {
  if (!_store->changeItem(conversation, itemId, change)) return false;
  _notify();
  return true;
}

// As _changeItem, but by position. The index must be current: an insertion or removal in the
// conversation since it was obtained can make it name another item.
bool ChatNode::_changeItemAt(const QString& conversation, qsizetype index,
                             const std::function<bool(ChatItem&)>& change) {
  if (!_store->changeItemAtIf(conversation, index, change)) return false;
  _notify();
  return true;
}

// For a direct conversation the peer's entry is prepared before the item is stored; groups and the
// own notes skip that. The result is the stored item and not the argument, which has been moved
// from.
const ChatItem& ChatNode::_addItem(ChatItem item) {
  // A copy, because insertItem() below needs the key while the item is being moved away.
  const QString key = item.peer();
  if (!models::isGroupConversation(key) && !_selfNotes->isSelfConversation(key)) {
    _unremove(key);
    _peer(key);
    // Only writing to someone makes them a contact. A received message or a system line leaves the
    // contact list as it is.
    if (item.out() && !item.system()) _keepAsContact(key);
  }
  const ChatItem& stored = _store->insertItem(key, std::move(item));
  _notify();
  return stored;
}

// Muting silences a direct conversation completely, but a muted group still gets through when the
// item mentions ownId. The block test comes afterwards and applies to both: a mention by a blocked
// author in a muted group passes the first test and is refused by the second. An item whose author
// is unknown counts as not blocked.
bool chat_node::announcesIncoming(const ChatItem& item, const AppSettings& settings, const QString& ownId) {
  const QString& key = item.peer();
  if (settings.muted.contains(key)) {
    if (!models::isGroupConversation(key) || !chat_node::mentions(item, ownId)) return false;
  }
  const QString author = item.isGroup() ? item.author().value_or(QString()) : key;
  return author.isEmpty() || !settings.blocked.contains(author);
}

void ChatNode::_emitIncoming(const ChatItem& item) {
  if (!chat_node::announcesIncoming(item, _settings, _identity.id())) return;
  if (_incomingClosed) return;
  // The posted call runs after this method has returned, when the reference may no longer be
  // valid, so it carries its own copy. Muting or blocking is judged now, not on delivery.
  ChatItem copy = item;
  async::post(this, [this, copy] {
    if (!_incomingClosed) Q_EMIT incoming(copy);
  });
}

void ChatNode::_emitCallEvent(CallEvent event) {
  if (_callEventsClosed || _stopped) return;
  async::post(this, [this, event] {
    if (!_callEventsClosed) Q_EMIT callEvent(event);
  });
}

const ChatItem* ChatNode::_find(const QString& conversation, const QString& itemId) const {
  return _store->findItem(conversation, itemId);
}

// Deliberately without _notify(): recording the byte count alone posts no changes().
void ChatNode::_noteTransferred(const QString& conversation, const QString& itemId, qint64 bytes) {
  _store->noteTransferred(conversation, itemId, bytes);
}

// ---------------------------------------------------------------------------------------
// Guard

QCoro::Task<void> ChatNode::_guard(QString what, std::function<QCoro::Task<void>()> action) {
  // Catches everything, so the awaiting caller goes on with its next step. With what = "ghi lịch
  // sử" the log line reads "Lỗi khi ghi lịch sử: " and then the error. Both parameters are taken
  // by value because the coroutine outlives the call: the captures of a lambda coroutine live in
  // the lambda object, which action keeps alive until the work is done.
  try {
    co_await action();
  } catch (...) {
    AppLog::warn(QStringLiteral("Lỗi khi ") + what + QStringLiteral(": ") + async::describe(std::current_exception()));
  }
}

// The counterpart of _guard for work nobody awaits. An action that resumes late must allow for the
// node having stopped or gone.
void ChatNode::_background(const QString& what, std::function<QCoro::Task<void>()> action) {
  async::guard(what, std::move(action), &AppLog::warn);
}

// A random UUID as 36 lower-case characters including the hyphens.
QString ChatNode::_newId() const { return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower(); }

models::Time ChatNode::_now() const { return models::Time(std::chrono::milliseconds(_clock.nowMs())); }

// ---------------------------------------------------------------------------------------
// Reach rules

bool ChatNode::isBlocked(const QString& id) const { return _settings.blocked.contains(id); }

bool ChatNode::isKnown(const QString& id) const { return _store->isContact(id) || _sharesActiveGroup(id); }

// The own membership is required as well: a stored group that still lists the other person but no
// longer this node does not make them known.
bool ChatNode::_sharesActiveGroup(const QString& id) const {
  const QString& me = _identity.id();
  for (const auto& entry : _store->groups()) {
    const Group& g = entry.second;
    if (g.hasMember(me) && g.hasMember(id)) return true;
  }
  return false;
}

bool ChatNode::_policyAllows(const QString& id) const {
  switch (_settings.reachPolicy) {
    case ReachRule::everyone:
      return true;
    case ReachRule::contacts:
      return isKnown(id);
    case ReachRule::nobody:
      return false;
  }
  // Reached only for a value outside the enumeration, which is refused like nobody.
  return false;
}

// Judges the given channel, or the peer's current one when none is given. Local means an open
// channel with a transport that does not run through the relay; with no channel at all the answer
// is false.
bool ChatNode::_isLocalPeer(const PeerState& peer, const SecureChannel* channel) const {
  const SecureChannel* c = channel ? channel : peer.channel.get();
  return c && !c->closed() && c->transport() && !c->transport()->viaRelay();
}

// The order decides. Blocking beats everything, then an open direct link beats the policy. With
// the policy nobody, a peer on a direct channel may reach this node, the same peer over the relay
// may not, and a blocked one may not either way.
bool ChatNode::mayReachMe(const QString& id) const {
  if (isBlocked(id)) return false;
  const PeerPtr* entry = _peerTable.find(id);
  if (entry && _isLocalPeer(**entry)) return true;
  return _policyAllows(id);
}

// The same rules for one particular channel. If a peer's current channel is direct but the one
// passed in runs over the relay, the policy applies here, whereas mayReachMe() would answer by the
// direct one.
bool ChatNode::_mayReachMeOver(const PeerState& peer, const SecureChannel& channel) const {
  if (isBlocked(peer.id())) return false;
  if (_isLocalPeer(peer, &channel)) return true;
  return _policyAllows(peer.id());
}

// ---------------------------------------------------------------------------------------
// Small queries

PeerPtr ChatNode::peer(const QString& id) const {
  // Only looks up: an unknown id gives null and creates no entry. The shared pointer keeps the
  // state alive even if the table drops it.
  const PeerPtr* entry = _peerTable.find(id);
  return entry ? *entry : nullptr;
}

int ChatNode::unread(const QString& conversation) const { return _unread->unread(conversation); }

int ChatNode::totalUnread() const { return _unread->totalUnread(); }

const std::shared_ptr<CallSession>& ChatNode::currentCall() const { return _calls->currentCall(); }

// This and the next two answer from the settings alone, so a key that names no conversation simply
// gives false.
bool ChatNode::isPinned(const QString& conversation) const { return _settings.pinned.contains(conversation); }
bool ChatNode::isMuted(const QString& conversation) const { return _settings.muted.contains(conversation); }
bool ChatNode::isHidden(const QString& conversation) const { return _settings.hidden.contains(conversation); }
