#pragma once
// ChatNode: the one object through which the user interface does all messaging.
//
// The node owns the peer table (one PeerState per known peer), the live secure channels,
// the transfers in progress, its timers, the TCP listener, LAN discovery and the relay
// client, and the ChatStore it is given. Its operations are spread over a core (the
// chat_node*.cpp files) and seven extensions reached as node.groups(), node.calls(),
// node.extras(), node.reactions(), node.cards(), node.avatars() and node.relay(); each
// extension is owned by the node and works on the node's own state.
//
// Events: changes() after every mutation (no payload; screens rebuild from the queries),
// incoming() for each new item that should notify the user, callEvent() for each step of
// a call. All three are emitted queued on the event loop, never inside the call that
// caused them; each ends with its *Closed() signal, emitted after "Đã dừng" was logged.
//
// Everything runs on the one event loop; every time comes from the injected clock.
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <qcorotask.h>
#include <stdexcept>

#include "async.h"
#include "relay/bridge_client.h"
#include "records/calls.h"
#include "crypto.h"
#include "lan/discovery.h"
#include "files.h"
#include "records/groups.h"
#include "wire/identity.h"
#include "json.h"
#include "records/models.h"
#include "wire/secure_channel.h"
#include "store/settings.h"
#include "store/store.h"
#include "timing.h"

class QTcpServer;
class QTcpSocket;
class ChatNode;
class GroupChat;
class Calls;
class ChatExtras;
class ChatReactions;
class ContactCards;
class Avatars;
class RelayMailbox;

// A refusal of a user action; message() is the Vietnamese text the UI shows unchanged.
class ChatActionException : public std::runtime_error {
 public:
  explicit ChatActionException(const QString& message)
      : std::runtime_error(message.toStdString()), _message(message) {}
  const QString& message() const { return _message; }

 private:
  QString _message;
};

using ChannelPtr = std::shared_ptr<SecureChannel>;

// The outcome of a dial in flight, shared by every caller that waits for it; null when no
// channel came. Every waiter gets its own copy of the result.
class PendingDial {
 public:
  PendingDial() : _channel(std::make_shared<ChannelPtr>()) {}
  void complete(ChannelPtr channel);
  bool isDone() const { return _done.isDone(); }
  QCoro::Task<ChannelPtr> wait() const;

 private:
  async::Completion<void> _done;
  std::shared_ptr<ChannelPtr> _channel;
};

// The live state of one peer. Times are monotonic milliseconds of the node's clock
// (timing::Clock::monotonicMs), except the contact's last-seen time (wall clock).
class PeerState {
 public:
  static constexpr int maxTokens = 600;
  // LAN presence counts while the last announcement is younger than this.
  static constexpr qint64 presenceMs = 20'000;

  // `store`: where the peer's saved contact lives once it is one (see contact()).
  explicit PeerState(Contact contact, timing::Clock& clock = timing::defaultClock(), ChatStore* store = nullptr);

  const QString& id() const { return _contact.id; }
  // The peer's record. While the peer is a saved contact this is the store's own Contact
  // object (so a change here is a change of contacts.json once the contacts are marked
  // dirty); otherwise the entry's own copy.
  Contact& contact();
  const Contact& contact() const;
  // Whether contact() is the store's object.
  bool isSavedContact() const;
  // Puts the entry's contact into the store's contacts (from then on contact() is that
  // object). Does not mark the contacts dirty.
  void saveContactToStore();

  std::optional<QHostAddress> address;  // LAN address to dial
  std::optional<int> port;              // TCP port to dial (from an announcement only)
  std::optional<qint64> lastHeard;      // arrival of the last LAN announcement
  ChannelPtr channel;                   // the current channel; replaced, never two at once
  // The dial in flight; at most one per peer.
  std::optional<PendingDial> dialing;
  std::optional<qint64> lastDial;       // when the last dial started
  bool onBridge = false;                // the relay's roster lists the peer
  std::optional<QString> version;       // the peer's app version
  std::optional<qint64> nextGroupSync;  // when the next group synchronisation is due
  bool speaksDigest = false;            // group catch-up state
  int unansweredDigests = 0;            // group catch-up state
  int tokens = maxTokens;               // remaining control-message allowance
  qint64 tokensAt;                      // last refill of the allowance
  // The warning about dropped control messages: at most one line a second, with the count.
  int droppedControl = 0;               // dropped and not yet in a warning
  std::optional<qint64> dropWarnedAt;   // when the last warning was written
  bool dropWarningDue = false;          // a warning is scheduled for the end of the second

  // channel present and not closed.
  bool connected() const;
  // connected, or onBridge, or heard on the LAN less than 20 s ago.
  bool online() const;
  // Not connected, listed by the relay, never heard on the LAN.
  bool remoteOnly() const;
  // Takes one control message from the allowance: 600 at once, then 10 per whole second.
  bool spend();

  timing::Clock& clock() const { return _clock; }

 private:
  Contact _contact;
  timing::Clock& _clock;
  ChatStore* _store;
};
using PeerPtr = std::shared_ptr<PeerState>;

// The receiving side of one file (filled in by the file-transfer code).
struct IncomingTransfer {
  IncomingTransfer(ChatItem item, ChannelPtr channel, QString partFile, files::File sink, qint64 from, qint64 now)
      : item(std::move(item)), channel(std::move(channel)), partFile(std::move(partFile)), sink(std::move(sink)),
        from(from), lastData(now) {}
  ChatItem item;                 // the incoming file item (its id is the file id)
  ChannelPtr channel;            // the link the data must arrive on
  QString partFile;              // the hidden partial file
  files::File sink;              // appends the arriving bytes
  crypto::Sha256 hash;           // every byte of the partial file from byte 0
  qint64 from = 0;               // bytes already in the partial file when opened
  bool started = false;          // a "file-start" or a first chunk was seen
  qint64 chunks = 0;             // chunk records written
  qint64 lastData = 0;           // monotonic ms: opened or last chunk
};
using IncomingTransferPtr = std::shared_ptr<IncomingTransfer>;

// The per-message window that coalesces own reaction sends.
struct ReactionGate {
  quint64 timer = 0;  // the window's timer on the node's clock
  bool dirty = false; // another own change happened during the window
};

// Opens a TCP connection, failing after timeoutMs on the node's clock. The socket it
// returns is connected and has no parent. Raises on failure.
using TcpConnector = std::function<QCoro::Task<QTcpSocket*>(QHostAddress address, quint16 port, qint64 timeoutMs)>;
namespace chat_node {
// The node's own TcpConnector: a QTcpSocket connection with the time-out on `clock`.
// Raises TransportError ("Connection timed out" or the socket's error).
QCoro::Task<QTcpSocket*> connectTcp(timing::Clock& clock, QHostAddress address, quint16 port, qint64 timeoutMs);
// SecureChannel::handshake, with every failure turned into a null channel (the handshake
// has destroyed the transport then).
QCoro::Task<ChannelPtr> tryHandshake(std::shared_ptr<Transport> transport, Identity identity,
                                     std::optional<QString> ownAvatarHash, bool outgoing,
                                     std::optional<QString> expectedPeerId, timing::Clock* clock);
}  // namespace chat_node

// Makes the node's discovery for the own id, the bound port and the two getters; a null
// result means the node runs without discovery.
using DiscoveryFactory = std::function<std::unique_ptr<Discovery>(
    const QString& id, int port, discovery::NameGetter name, discovery::AvatarGetter avatar)>;

// What the app passes when it builds the node (the five values), and the seams that let
// tests run nodes side by side on loopback.
struct ChatNodeOptions {
  QString downloadDir;
  std::optional<Identity> identity;  // required
  QString identityFile;
  AppSettings settings;
  std::unique_ptr<ChatStore> store;  // required; the node owns it from construction on

  // The clock of every timer and time of the node (and of its channels); the default
  // clock when null. Must outlive the node.
  timing::Clock* clock = nullptr;
  // Where the listener binds: every IPv4 address unless told otherwise.
  QHostAddress listenAddress = QHostAddress(QHostAddress::AnyIPv4);
  // How the node opens TCP connections (dials and connectTo). Default: QTcpSocket with
  // the time-out on the node's clock.
  TcpConnector connector;
  // How the node makes its discovery. Default: the real Discovery, except under the
  // automated test runner (settings::kTestRunnerVariable), where the default is none so
  // that no test ever announces itself on the machine's own network.
  DiscoveryFactory discovery;
};

class ChatNode : public QObject {
  Q_OBJECT

 public:
  // Dial time-outs: the LAN address of a peer heard recently, or any other.
  static constexpr qint64 connectTimeoutRecentMs = 3'000;
  static constexpr qint64 connectTimeoutMs = 1'000;
  // At most this many peer-table entries are made without a verified hello.
  static constexpr int maxUnverifiedPeers = 2'000;

  explicit ChatNode(ChatNodeOptions options, QObject* parent = nullptr);
  // The app's form: the five values, with every seam at its default.
  ChatNode(QString downloadDir, Identity identity, QString identityFile, AppSettings settings,
           std::unique_ptr<ChatStore> store, QObject* parent = nullptr);
  ~ChatNode() override;
  ChatNode(const ChatNode&) = delete;
  ChatNode& operator=(const ChatNode&) = delete;

  // ---- life cycle ----
  // Loads the store, fills the peer table, binds the listener, starts discovery, the tick,
  // the pruning of old partial files and (when configured) the relay client. Called once.
  QCoro::Task<void> start();
  // Closes everything in order and logs "Đã dừng". Idempotent.
  QCoro::Task<void> stop();
  bool isStopped() const { return _stopped; }
  // The port the listener is bound to. Raises std::logic_error before start().
  int port() const;

  // ---- the extensions ----
  GroupChat& groups() { return *_groups; }
  Calls& calls() { return *_calls; }
  ChatExtras& extras() { return *_extras; }
  ChatReactions& reactions() { return *_reactions; }
  ContactCards& cards() { return *_cards; }
  Avatars& avatars() { return *_avatars; }
  RelayMailbox& relay() { return *_relay; }

  // ---- the node's state, read by the user interface and by tests ----
  Identity& identity() { return _identity; }
  const Identity& identity() const { return _identity; }
  ChatStore& store() { return *_store; }
  const ChatStore& store() const { return *_store; }
  AppSettings& settings() { return _settings; }
  const AppSettings& settings() const { return _settings; }
  const QString& downloadDir() const { return _downloadDir; }
  const QString& identityFile() const { return _identityFile; }
  timing::Clock& clock() const { return _clock; }
  const OrderedMap<QString, PeerPtr>& peerTable() const { return _peerTable; }
  Discovery* discovery() const { return _discovery.get(); }
  BridgeClient* bridge() const { return _bridge.get(); }
  const std::optional<QString>& ownAvatarHash() const { return _ownAvatarHash; }
  const std::shared_ptr<CallSession>& currentCall() const { return _currentCall; }
  int tickCount() const { return _tickCount; }

  // ---- reach rules ----
  // The setting `blocked` holds the id.
  bool isBlocked(const QString& id) const;
  // A saved contact, or a member of a stored group that the user is also a member of.
  bool isKnown(const QString& id) const;
  // Not blocked, and on a direct LAN link or allowed by the reach policy.
  bool mayReachMe(const QString& id) const;

  // ---- small queries and rules used across the node ----
  // The PeerState stored under the id, or null.
  PeerPtr peer(const QString& id) const;
  // The unread count of a conversation, 0 when absent; the sum of all of them.
  int unread(const QString& conversation) const;
  int totalUnread() const;
  bool isPinned(const QString& conversation) const;
  bool isMuted(const QString& conversation) const;
  bool isHidden(const QString& conversation) const;
  // The store's saved contacts hold the id.
  bool isSavedContact(const QString& id) const;
  // Not the own id, not a group conversation, and not isKnown.
  bool isStranger(const QString& conversation) const;
  // Not blocked, in the peer table, and online or reachable through an online relay.
  bool canContact(const QString& id) const;

  // ---- internal operations shared by the core, the extensions and the node's tests ----
  // One bare event on changes() (queued), unless the stream is closed.
  void _notify();
  // Marks the item for the next journal write, then _notify().
  void _changed(const ChatItem& item);
  // Inserts a new item into its conversation in time order (after items of the same
  // time) and calls _changed. Returns the stored item (valid until the list changes).
  ChatItem& _addItem(ChatItem item);
  // Offers an incoming item to incoming(), dropping muted and blocked ones.
  void _emitIncoming(const ChatItem& item);
  // The newest item with that id in the conversation (which is not created), or null.
  // The pointer is valid until the conversation's list changes.
  ChatItem* _find(const QString& conversation, const QString& itemId);
  // Awaits the action; a failure is logged as "Lỗi khi <what>: <error>" and swallowed.
  // Build the task in its own statement and then await it: g++ 12 destroys a lambda
  // temporary that is converted to std::function inside a co_await expression twice.
  QCoro::Task<void> _guard(QString what, std::function<QCoro::Task<void>()> action);
  // Starts the action without awaiting it, under the same rule.
  void _background(const QString& what, std::function<QCoro::Task<void>()> action);
  // A new lower-case version 4 UUID.
  QString _newId() const;
  // Now on the node's clock, as a record time.
  models::Time _now() const;

  bool _policyAllows(const QString& id) const;
  bool _isLocalPeer(const PeerState& peer, const SecureChannel* channel = nullptr) const;
  bool _mayReachMeOver(const PeerState& peer, const SecureChannel& channel) const;

  // Peer table (chat_node_peers.cpp).
  PeerPtr _peer(const QString& id, std::optional<QString> name = std::nullopt, bool verified = false,
                bool viaRelay = false);
  // An open channel to the peer, dialling over the LAN or the relay when needed; null
  // when none can be had. Never throws. Callers share one dial per peer.
  QCoro::Task<ChannelPtr> _ensureConnected(QString peerId);
  void _onIncomingSocket(QTcpSocket* socket);
  // Admits a channel whose hello completed; returns the channel that now serves the
  // peer, or null after stop().
  ChannelPtr _register(ChannelPtr channel);
  QCoro::Task<void> _afterConnect(PeerPtr peer, ChannelPtr channel);
  void _onChannelClosed(PeerPtr peer, ChannelPtr channel);

  // Dispatch (chat_node_dispatch.cpp).
  QCoro::Task<void> _onMessage(PeerPtr peer, ChannelPtr channel, ChannelMessage message);
  QCoro::Task<void> _handleMessage(PeerPtr peer, ChannelPtr channel, ChannelMessage message);

  // People (chat_node_people.cpp).
  void _keepAsContact(const QString& id);
  void _unremove(const QString& id);
  QString _claimableName(const QString& id, const QString& name) const;

  // Direct text (chat_node_text.cpp).
  QCoro::Task<void> _flushOutbox(QString peerId, ChannelPtr channel);
  bool _wasRecalled(const QString& conversation, const QString& itemId) const;
  // The time of a received "ts": an integer of milliseconds, never later than now; now
  // for anything else. Raises for an integer outside the range of times.
  models::Time _parseTs(const Json& value) const;

  // ---- direct text and direct files (chat_node_text.cpp, chat_node_files.cpp) ----
  static constexpr int maxTextLength = 8'192;                    // UTF-16 code units, receiving side
  static constexpr qint64 resendSentForMs = 7LL * 24 * 3600'000;  // a sent text or marker
  static constexpr qint64 resendReactionForMs = 600'000;          // an "rx:" marker
  static constexpr qint64 recallWindowMs = 86'400'000;
  static constexpr qint64 chunkSize = 65'536;
  static constexpr qint64 maxOfferSize = 68'719'476'736LL;        // 64 GiB
  static constexpr qint64 autoAcceptDirectMax = 209'715'200;      // 200 MiB
  static constexpr qint64 autoAcceptRelayMax = 26'214'400;        // 25 MiB
  static constexpr qint64 stallMs = 90'000;
  static constexpr qint64 partialFileMaxAgeMs = 7LL * 24 * 3600'000;
  static constexpr qint64 progressThrottleMs = 150;
  // Bytes read between two turns of the event loop while rebuilding a hash.
  static constexpr qint64 hashSliceBytes = 4 * 1024 * 1024;
  // A stream hands the loop back after this many bytes sent without a wait.
  static constexpr qint64 streamSliceBytes = 1024 * 1024;

  QCoro::Task<ChatItem> sendText(QString conversation, QString text, std::optional<QString> replyTo = std::nullopt);
  QCoro::Task<ChatItem> _sendDirectText(QString conversation, QString text, std::optional<ContactCard> card = std::nullopt,
                                        bool forwarded = false, QStringList mentions = {},
                                        std::optional<ReplyRef> reply = std::nullopt);
  QCoro::Task<void> _sendTextItem(ChannelPtr channel, ChatItem item);
  QCoro::Task<void> _trySend(QString peerId, Json message);
  bool _needsSending(const ChatItem& item) const;
  bool _hasOutbox(const QString& peerId) const;
  QCoro::Task<void> recall(QString conversation, QString itemId);
  bool canRecall(const ChatItem& item) const;
  void _markRecalled(const ChatItem& item);
  QCoro::Task<void> retry(QString conversation, QString itemId);

  QCoro::Task<ChatItem> sendFile(QString peerId, QString file, std::optional<QString> replyTo = std::nullopt);
  QCoro::Task<ChatItem> _sendDirectFile(QString peerId, QString file, std::optional<ReplyRef> reply = std::nullopt,
                                        bool forwarded = false);
  QCoro::Task<void> _sendOffer(ChannelPtr channel, QString conversation, QString itemId);
  QCoro::Task<void> _sendFileData(ChannelPtr channel, QString conversation, QString itemId, qint64 from);
  QCoro::Task<void> _streamFile(ChannelPtr channel, QString conversation, QString itemId, qint64 from);
  void _notifyThrottled();
  QCoro::Task<void> cancelTransfer(QString conversation, QString fileId);
  bool autoAcceptsFrom(const QString& peerId, qint64 size, bool viaRelay) const;
  QCoro::Task<void> acceptFile(QString peerId, QString fileId);
  QCoro::Task<void> _acceptFile(QString peerId, QString fileId);
  QCoro::Task<void> declineFile(QString peerId, QString fileId);
  QCoro::Task<IncomingTransferPtr> _openIncoming(QString conversation, QString itemId, ChannelPtr channel);
  QCoro::Task<IncomingTransferPtr> _openIncomingNow(QString conversation, QString itemId, ChannelPtr channel);
  QCoro::Task<void> _finishIncoming(IncomingTransferPtr transfer, std::optional<QString> sha256);
  QCoro::Task<void> _restartIncoming(IncomingTransferPtr transfer);
  QString _partFile(const QString& fileId) const;
  // A name that is safe to create in the received-files folder (see the .cpp for the rules).
  static QString _safeFileName(const QString& name);
  // Creates the first free "<base> (<n>)<ext>" in the folder, empty, and returns its path.
  QCoro::Task<QString> _reserveName(QString name);
  // "." + 32 lower-case hex digits + ".part": the shape of the node's own partial files.
  static bool _isOwnPartialName(const QString& fileName);
  const OrderedMap<QString, IncomingTransferPtr>& incomingTransfers() const { return _incomingTransfers; }

  // Tick (chat_node_tick.cpp).
  void _onTick();
  // ---- tick and presence: constants and passes (chat_node_tick.cpp, chat_node_presence.cpp) ----
  static constexpr qint64 tickMs = 2'000;
  static constexpr int relayPassTicks = 15;              // outbox and relay pass every 30 s
  static constexpr qint64 pingAfterMs = 30'000;          // silence before a ping
  static constexpr qint64 closeAfterMs = 90'000;         // silence before the channel is closed
  static constexpr qint64 dialSpacingMs = 10'000;        // between automatic dials to one peer
  static constexpr qint64 groupSyncBaseMs = 30'000;
  static constexpr int groupSyncLinksPerStep = 20;
  static constexpr qint64 groupSyncCapMs = 300'000;
  static constexpr double groupSyncJitter = 0.4;
  static constexpr int maxAnnouncementsPerWindow = 120;
  static constexpr qint64 announcementWindowMs = 60'000;
  static constexpr int maxAnnouncementAddresses = 4'096;
  // No LAN announcement of another peer since start while the relay is online.
  bool lanLooksBlocked() const;
  void _checkConnections();
  void _syncGroupsDue();
  // The delay to the next group synchronisation with `openChannels` open channels, drawn
  // from the node's random source; groupSyncDelayFor gives it for a given draw r in [0, 1).
  qint64 _groupSyncDelay(int openChannels);
  static qint64 groupSyncDelayFor(int openChannels, double r);
  void _noteLanBlocked();
  void _maybeAutoConnect(const PeerPtr& peer);
  bool _shouldDial(const PeerState& peer) const;
  // Rate limit of announcements per source address: 120 per 60 s window.
  bool _announcementAllowed(const QHostAddress& address);
  // "^[0-9a-f]{8,64}$"
  static bool _isHexDigest(const QString& text);
  // Test seam: replaces the random draw of the group-synchronisation jitter.
  std::function<double()> _randomDraw;
  // ---- end of tick and presence ----

  // Presence (chat_node_presence.cpp).
  void _onAnnouncement(const Announcement& announcement);
  QCoro::Task<void> _startBridge();
  QCoro::Task<void> _stopBridge();
  void _onBridgeChanged();
  QCoro::Task<void> _onBridgeSession(QString peerId, std::shared_ptr<Transport> transport);

  // File transfer (chat_node_files.cpp).
  QCoro::Task<void> _onOffer(PeerPtr peer, ChannelPtr channel, Json message);
  QCoro::Task<void> _onFileMessage(PeerPtr peer, ChannelPtr channel, QString kind, std::optional<QString> fid,
                                   Json message);
  QCoro::Task<void> _onChunk(ChannelPtr channel, QString fileId, QByteArray data);
  QCoro::Task<void> _resumeIncomingFiles(QString peerId);
  QCoro::Task<void> _failIncoming(IncomingTransferPtr transfer, bool discard = false, bool notifyPeer = true,
                                  bool tryNext = true);
  void _failStalledTransfers();
  QCoro::Task<void> _prunePartialFiles();

  // Emits one call event queued (used by Calls).
  void _emitCallEvent(CallEvent event);

 Q_SIGNALS:
  void changes();
  void incoming(const ChatItem& item);
  void callEvent(const CallEvent& event);
  // The ends of the three streams, emitted by stop() in this order.
  void changesClosed();
  void incomingClosed();
  void callEventsClosed();

 private:
  friend class GroupChat;
  friend class Calls;
  friend class ChatExtras;
  friend class ChatReactions;
  friend class ContactCards;
  friend class Avatars;
  friend class RelayMailbox;

  // Handlers of the catalogue kept by the direct-text code.
  QCoro::Task<void> _onText(PeerPtr peer, ChannelPtr channel, Json message);
  QCoro::Task<void> _onRecall(PeerPtr peer, ChannelPtr channel, Json message);
  QCoro::Task<void> _onRecallAck(PeerPtr peer, ChannelPtr channel, Json message);
  QCoro::Task<void> _onAck(PeerPtr peer, ChannelPtr channel, Json message);
  QCoro::Task<ChannelPtr> _dial(PeerPtr peer);
  QCoro::Task<ChannelPtr> _dialRelay(PeerPtr peer);
  QCoro::Task<void> _acceptSocket(QTcpSocket* socket);
  QCoro::Task<void> _readChannel(PeerPtr peer, ChannelPtr channel);
  bool _relayUsableFor(const QString& peerId) const;
  void _postClosed(bool& closed, void (ChatNode::*signal)());

  // Fields in declaration order.
  Identity _identity;
  std::unique_ptr<ChatStore> _store;
  QString _downloadDir;
  QString _identityFile;
  AppSettings _settings;
  timing::Clock& _clock;
  QHostAddress _listenAddress;
  TcpConnector _connector;
  DiscoveryFactory _discoveryFactory;

  OrderedMap<QString, PeerPtr> _peerTable;
  OrderedMap<QString, IncomingTransferPtr> _incomingTransfers;
  QHash<QString, async::Completion<void>> _outgoingStreams;
  QSet<QString> _cancelledSends;
  QHash<QString, int> _unreadCounts;
  QHash<QString, int> _mentionCounts;
  OrderedMap<QString, OrderedMap<QString, qint64>> _typingBy;  // conversation -> author -> expiry
  QHash<QString, qint64> _typingSentAt;
  std::unique_ptr<timing::Timer> _typingTimer;
  OrderedMap<QString, ReactionGate> _reactionGates;           // conversation + U+0000 + message id
  QHash<QString, OrderedSet<QString>> _waitingReactions;
  QHash<QString, QString> _seenReported;
  QHash<QString, QString> _seenPending;
  QHash<QString, QStringList> _groupFileHolders;
  QHash<QString, async::Completion<void>> _groupFileServes;   // "<peer id>:<file id>"
  QHash<QString, async::Completion<void>> _acceptsInFlight;
  QHash<QString, async::Completion<IncomingTransferPtr>> _incomingOpens;
  QHash<QString, std::pair<qint64, std::optional<QString>>> _avatarFetches;
  QHash<QString, std::pair<qint64, QString>> _groupPictureFetches;  // "<peer id>:<group id>"
  QSet<QString> _supersededSends;
  QSet<QString> _relayedTo;  // "<item id>\n<relay>"
  std::optional<QString> _ownAvatarHash;
  std::optional<BridgeState> _loggedBridgeState;
  bool _changesClosed = false;
  bool _incomingClosed = false;
  bool _callEventsClosed = false;
  std::shared_ptr<CallSession> _currentCall;
  std::unique_ptr<timing::Timer> _callReconnectTimer;
  int _tickCount = 0;
  QRandomGenerator _random;
  QPointer<QTcpServer> _server;
  std::unique_ptr<Discovery> _discovery;
  std::unique_ptr<BridgeClient> _bridge;
  QMetaObject::Connection _bridgeChangesSubscription;
  QMetaObject::Connection _bridgeIncomingSubscription;
  QMetaObject::Connection _bridgeMailSubscription;
  std::unique_ptr<timing::Timer> _tickTimer;
  std::unique_ptr<timing::Timer> _progressTimer;
  bool _stopped = false;
  QHash<QString, std::pair<int, qint64>> _announcementRates;  // address -> (count, window start)
  bool _heardLan = false;
  std::optional<bool> _lanBlockedNoted;
  QMetaObject::Connection _announcementSubscription;

  std::unique_ptr<GroupChat> _groups;
  std::unique_ptr<Calls> _calls;
  std::unique_ptr<ChatExtras> _extras;
  std::unique_ptr<ChatReactions> _reactions;
  std::unique_ptr<ContactCards> _cards;
  std::unique_ptr<Avatars> _avatars;
  std::unique_ptr<RelayMailbox> _relay;
};
