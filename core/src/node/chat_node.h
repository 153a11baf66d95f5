#pragma once
// ChatNode: the one object through which the user interface does all messaging.
//
// The node owns the peer table (one PeerState per known peer), the live secure channels,
// the transfers in progress, its timers, the TCP listener, LAN discovery and the relay
// client, and the ChatStore it is given. Its core (peers, dispatch, direct text, tick,
// presence: the chat_node*.cpp files of those names) does the rest itself; every other
// concern is a part owned by the node, reached as node.groups(), node.calls(),
// node.extras(), node.reactions(), node.cards(), node.avatars(), node.relay() and
// node.files(), holding its own state and reaching the node only through the narrow
// interfaces of node_core.h and the typed things it was given. The public section is what the app calls, and the event
// streams.
//
// Events: changes() after every mutation (no payload; screens rebuild from the queries),
// incoming() for each new item that should notify the user, callEvent() for each step of
// a call. All three are emitted queued on the event loop, never inside the call that
// caused them; each ends with its *Closed() signal, emitted after "Đã dừng" was logged.
//
// Everything runs on the one event loop; every time comes from the injected clock.
//
// `ChatNode` is one `QObject` that owns the peer table, the live channels, its timers, the listener, `Discovery` and
// `BridgeClient`, the `ChatStore`, and its parts. Its public section is what the app calls (life cycle, queries,
// sending, recall and retry, the file operations it forwards) and the three event streams; everything else is private.
//
// The core is split by concern: `chat_node.cpp` (fields, start/stop, event streams, guard, reach rules),
// `chat_node_peers.cpp` (peer table, dialling, channel admission), `chat_node_dispatch.cpp` (the one catalogue of
// message kinds), `chat_node_tick.cpp`, `chat_node_presence.cpp`, `chat_node_text.cpp`, `chat_node_people.cpp`.
//
// The parts, each a class in `chat_node_<name>.h/.cpp`, owned by the node (created in its constructor, destroyed with
// it) and reached as `node.<part>()`, each holding the state of its concern:
//
// `GroupChat` (`groups()`): group-file holders, the group files it serves (one numbered serve per peer and file; at
// most 4 per peer and 32 in all, the rest queued in arrival order), one catch-up resend per peer and group (later
// requests join it), the blocked authors' dropped message ids (counted in the digest so a pass settles), the last
// picture answer per peer and group; what the user deleted from a group and when members were out are kept in the
// store's `group-memory.json`
// `Calls` (`calls()`): the current call, its ring (45 s) and connect (30 s) time-outs and the grace timer (30 s) of a
// lost call link, all on the node's clock; `finishCall` is the one way a call ends (record item, `ended` event)
// `ChatExtras` (`extras()`): the app's view over the conversation features, each a part of its own:
// `UnreadCounts` (unread and mention counts), `ReadReceipts` (receipts pending and reported), `Typing` (marks,
// sent-at and their timer), `Pins`, `Replies`, `SelfNotes` (the cloud copies live in `cloud/`) and `Forwarding`
// (the last four hold no state)
// `ChatReactions` (`reactions()`): the windows that coalesce own reaction sends
// `ContactCards` (`cards()`): none
// `Avatars` (`avatars()`): the own picture's hash and the last answer sent to each peer (time and hash)
// `RelayMailbox` (`relay()`): the hand-overs made in this run (item id and relay peer, or the relay server); the mail
// it holds for others lives in the store's relay queues, at most `maxBytesPerSender` (4 MiB) from one sender over all
// its recipients
// `FileTransfers` (`files()`): incoming transfers and their opens, accepts in flight, outgoing streams, cancelled and
// superseded sends, the progress timer
//
// `stop()` runs in a fixed order: timers (the core's, then `NodePart::stopTimers` of each part, reaction windows
// among them), relay client, discovery, listener, channels, open partial files, the store's last write, "Đã dừng",
// then the ends of the three streams. The node walks its parts (`_parts`) the same way for the kinds they route and
// for what they forget with a deleted conversation, a blocked peer or the erased history.
//
// Events (`changes`, `incoming`, call events) are Qt signals, always posted queued.
//
// A rename reaches every linked peer at once as "name-new" on the authenticated link, which the receiver takes as
// proven under the hello's rules (cleaned, never a name another saved contact shows); announcements never change a
// proven name. Notices to linked peers (`_sendToConnected`) are all started before any is awaited.
//
// The bind address, the TCP connector, discovery and the clock are options, so tests run nodes on 127.0.0.1 with
// discovery off or simulated; under the test runner a node without a discovery given runs none.
//
// People, flags and housekeeping (`chat_node_people.cpp`): `block` and `applySettings` stop a newly blocked peer (its
// call ended declined, its counters, typing and receipts cleared, its moving files failed with "file-cancel" sent
// straight onto the still open link, since the node dials nothing for a blocked peer) even when the settings save
// fails, and raise the save's error only afterwards. `deleteConversation` ends a call with the peer before anything
// else (the call's record would otherwise bring the conversation back), then drops the incoming transfers, the stored
// chat and every counter of the conversation (`NodePart::forgetConversation` of each part).
// Relay restarts asked for by settings run one at a time (`_restartBridge`): a restart asked for while one runs waits
// and then runs once more with the settings of that moment, so there is never a second relay client. `connectTo` dials
// the first IPv4 address of the lookup (the listener binds IPv4 only), else the first one.
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <qcorotask.h>
#include <stdexcept>

#include "async.h"
#include "crypto.h"
#include "files.h"
#include "json.h"
#include "lan/discovery.h"
#include "node/chat_node_queries.h"
#include "node/message_routes.h"
#include "node/node_core.h"
#include "records/calls.h"
#include "records/groups.h"
#include "records/models.h"
#include "relay/bridge_client.h"
#include "services/media.h"
#include "store/settings.h"
#include "store/store.h"
#include "timing.h"
#include "wire/identity.h"
#include "wire/secure_channel.h"

class QSocketNotifier;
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
class FileTransfers;
class SelfNotes;
class Forwarding;
class Replies;
class UnreadCounts;
class ReadReceipts;
class Typing;
class Pins;

// A refusal of a user action; message() is the Vietnamese text the UI shows unchanged.
class ChatActionException : public std::runtime_error {
 public:
  explicit ChatActionException(const QString& message) : std::runtime_error(message.toStdString()), _message(message) {}
  const QString& message() const { return _message; }

 private:
  QString _message;
};

namespace chat_node {
// Raised by an operation of the node that finds the node stopped or destroyed after it
// waited: what it was building means nothing any more, and nothing of the node may be
// touched. Its text stays "stopped" for the logs.
class Stopped : public std::runtime_error {
 public:
  Stopped() : std::runtime_error("stopped") {}
};
}  // namespace chat_node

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

// Lines about one peer that a flood must not multiply: the first of a window is written at
// once, the ones after it in the window are counted into one line when the window closes.
struct LogWindow {
  int count = 0;                    // noted and not yet in a line
  QString last;                     // what the last one noted said
  std::optional<qint64> writtenAt;  // when the last line was written (monotonic)
  bool lineDue = false;             // a line is scheduled for the end of the window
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
  // object; otherwise the entry's own copy.
  const Contact& contact() const;
  // Changes the record: the store's saved contact (written to contacts.json), or else the
  // entry's own copy.
  void changeContact(const std::function<void(Contact&)>& change);
  // The last-seen time of the record; the store keeps it in memory until the contacts are
  // next written.
  void noteSeen(models::Time when);
  // Whether contact() is the store's object.
  bool isSavedContact() const;
  // Saves the entry's contact in the store (from then on contact() is that object).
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
  LogWindow drops;
  // The warning about messages whose handling failed (malformed ones): the first of a window
  // at once, the others of the window counted into one line when it closes.
  static constexpr qint64 refusalLogWindowMs = 60'000;
  LogWindow refusals;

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
// "^[0-9a-f]{8,64}$": the only picture hash an announcement may carry.
bool isHexDigest(const QString& text);
// The address connectTo dials among those a lookup gave: the first IPv4 one, else the
// first (the listener binds IPv4 only); none for an empty list.
std::optional<QHostAddress> dialAddressOf(const QList<QHostAddress>& addresses);
// The delay to the next group synchronisation with `openChannels` open channels for a
// draw r in [0, 1) of the node's random source.
qint64 groupSyncDelayFor(int openChannels, double r);
// The time of a received "ts" at `now`: an integer of milliseconds, never later than now;
// now for anything else. Raises std::out_of_range for an integer outside the range of times.
models::Time receivedTime(const Json& value, models::Time now);
// Whether incoming() announces a new incoming item to the user: never one of a blocked
// author; in a muted conversation only a group item that mentions `ownId` or everyone.
bool announcesIncoming(const ChatItem& item, const AppSettings& settings, const QString& ownId);
// Whether an own item still has to go to its peer at `nowMs` (wall clock): a pending text,
// a sent one younger than resendSentForMs, an undelivered hidden marker within its span, a
// file still pending or offered.
bool needsSending(const ChatItem& item, qint64 nowMs);
// Whether any item of the conversation needs sending at `nowMs`; false without one.
bool hasOutbox(const QList<ChatItem>* items, qint64 nowMs);
// The cleaned name as a peer may show it next to the saved contacts: empty when another
// contact than `id` shows the same name once folded (case and Vietnamese marks).
QString claimableName(const OrderedMap<QString, Contact>& contacts, const QString& id, const QString& name);

// The rate limit of LAN announcements per source address: maxAnnouncementsPerWindow in a
// window of announcementWindowMs (monotonic) that the first one opens; the table is emptied
// when a new window would take it past maxAnnouncementAddresses addresses.
class AnnouncementRates {
 public:
  bool allow(const QHostAddress& address, qint64 nowMs);

 private:
  QHash<QString, std::pair<int, qint64>> _rates;  // address -> (count, window start)
};
}  // namespace chat_node

// Makes the node's discovery for the own id, the bound port and the two getters; a null
// result means the node runs without discovery.
using DiscoveryFactory = std::function<std::unique_ptr<Discovery>(
    const QString& id, int port, discovery::NameGetter name, discovery::AvatarGetter avatar)>;

// The spans of the node's tick and keep-alive. The defaults are the product's; tests and
// probe programs that run on the real clock shorten them.
struct ChatNodeTimings {
  qint64 tickMs = 2'000;
  qint64 pingAfterMs = 30'000;   // silence before a ping
  qint64 closeAfterMs = 90'000;  // silence before the channel is closed
};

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
  ChatNodeTimings timings;
  // The draw in [0, 1) of the group-synchronisation jitter. Default: the node's own securely
  // seeded random source.
  std::function<double()> randomDraw;
};

class ChatNode : public QObject, private PartContext, private ConversationItems, private PeerLinks, private ReachRules {
  Q_OBJECT

 public:
  // Dial time-outs: the LAN address of a peer heard recently, or any other.
  static constexpr qint64 connectTimeoutRecentMs = 3'000;
  static constexpr qint64 connectTimeoutMs = 1'000;
  // At most this many peer-table entries are made without a verified hello.
  static constexpr int maxUnverifiedPeers = 2'000;
  // Hellos in progress on accepted TCP connections, in total and from one source address.
  // Addresses that no saved contact or group member was heard from (strangers) share only
  // part of them, and one such address a smaller part. A connection beyond a bound takes the
  // place of the oldest hello it competes with that has stalled for helloGiveWayMs, or is
  // closed at once when none has. (Relayed connections are bounded by the relay client.)
  static constexpr int maxPendingHellos = 64;
  static constexpr int maxPendingHellosPerAddress = 8;
  static constexpr int maxStrangerHellos = 40;
  static constexpr int maxStrangerHellosPerAddress = 4;
  static constexpr qint64 helloGiveWayMs = 2'000;
  // Links that peers opened to the listener and that completed their hello, in total, of
  // strangers (peers that were neither saved contacts nor group members when the link came)
  // and of strangers from one address. A stranger beyond a bound takes the place of the
  // stranger link it competes with that has been silent longest, when that one has been
  // silent for linkGiveWayIdleMs, and is refused otherwise; a contact beyond the total takes
  // the place of the stranger link silent longest. Links this node dialled are not counted.
  static constexpr int maxLinks = 512;
  static constexpr int maxStrangerLinks = 256;
  static constexpr int maxStrangerLinksPerAddress = 16;
  static constexpr qint64 linkGiveWayIdleMs = 30'000;
  // A listener out of descriptors stops accepting for this long, then tries again (one
  // warning per acceptLogWindowMs).
  static constexpr qint64 acceptRetryMs = 1'000;
  static constexpr qint64 acceptLogWindowMs = 60'000;
  static constexpr int acceptsPerTurn = 64;

  explicit ChatNode(ChatNodeOptions options, QObject* parent = nullptr);
  // The app's form: what start-up gathered, with every seam at its default.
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
  bool isStopped() const override { return _stopped; }
  // The port the listener is bound to. Raises std::logic_error before start().
  int port() const;

  // ---- the parts ----
  GroupChat& groups() { return *_groups; }
  Calls& calls() { return *_calls; }
  ChatExtras& extras() { return *_extras; }
  ChatReactions& reactions() { return *_reactions; }
  ContactCards& cards() { return *_cards; }
  Avatars& avatars() { return *_avatars; }
  RelayMailbox& relay() { return *_relay; }
  FileTransfers& files() { return *_files; }

  // ---- the node's state, read by the user interface and by tests ----
  Identity& identity() override { return _identity; }
  const Identity& identity() const { return _identity; }
  ChatStore& store() { return *_store; }
  const ChatStore& store() const { return *_store; }
  AppSettings& settings() { return _settings; }
  const AppSettings& settings() const { return _settings; }
  const QString& downloadDir() const { return _downloadDir; }
  const QString& identityFile() const { return _identityFile; }
  timing::Clock& clock() const override { return _clock; }
  const ChatNodeTimings& timings() const { return _timings; }
  // Hellos in progress and channel readers running (what stop() ends and waits for).
  int pendingHelloCount() const { return int(_pendingHellos.size()); }
  int channelReaderCount() const { return int(_channelReaders.size()); }
  // Times the listener failed to accept a connection (out of descriptors above all).
  int acceptFailures() const { return _acceptFailures; }
  const OrderedMap<QString, PeerPtr>& peerTable() const override { return _peerTable; }
  Discovery* discovery() const { return _discovery.get(); }
  BridgeClient* bridge() const override { return _bridge.get(); }
  // The call in progress, or null (kept by node.calls()).
  const std::shared_ptr<CallSession>& currentCall() const;
  int tickCount() const { return _tickCount; }

  // ---- reach rules ----
  // The setting `blocked` holds the id.
  bool isBlocked(const QString& id) const override;
  // A saved contact, or a member of a stored group that the user is also a member of.
  bool isKnown(const QString& id) const override;
  // Not blocked, and on a direct LAN link or allowed by the reach policy.
  bool mayReachMe(const QString& id) const override;

  // ---- small queries ----
  // The PeerState stored under the id, or null.
  PeerPtr peer(const QString& id) const override;
  // The stored items of a conversation in time order (hidden markers included), or null
  // when it has none; valid until the node next changes it.
  const QList<ChatItem>* items(const QString& conversation) const { return _store->items(conversation); }
  // Every stored conversation with its items, in the store's order.
  const OrderedMap<QString, QList<ChatItem>>& allItems() const { return _store->conversations(); }
  // The number of items stored over all conversations.
  qint64 storedItemCount() const;
  // The profile's data folder.
  const QString& dataDir() const { return _store->dataDir; }
  // The unread count of a conversation, 0 when absent; the sum of all of them.
  int unread(const QString& conversation) const;
  int totalUnread() const;
  bool isPinned(const QString& conversation) const;
  bool isMuted(const QString& conversation) const;
  bool isHidden(const QString& conversation) const;
  // The store's saved contacts hold the id.
  bool isSavedContact(const QString& id) const override;
  // Not the own id, not a group conversation, and not isKnown.
  bool isStranger(const QString& conversation) const;
  // Not blocked, in the peer table, and online or reachable through an online relay.
  bool canContact(const QString& id) const override;

  // ---- people, flags and housekeeping (chat_node_people.cpp) ----
  // Saves a valid peer id other than the own one as a contact with the name (taken out of
  // the removed set, the peer entry made or renamed); any other id raises
  // std::invalid_argument "Invalid contact".
  void addContact(const QString& id, std::optional<QString> name = std::nullopt) override;
  // The ids of the peer table, the saved contacts and the relay's roster (own and removed
  // ids left out) that begin with the code's hexadecimal characters lower-cased; empty for
  // fewer than 8 or more than 40 of them; in ascending order.
  QStringList peersMatchingShortCode(const QString& code) const;
  // Blocks a valid peer id other than the own one (nothing for any other id or one already
  // blocked): saves the settings, logs "Đã chặn <fingerprint>", ends a call with the peer
  // as declined, clears its counters, typing and receipts and cancels its transfers. The
  // link stays open; from then on only call offers of the peer are handled. A failed save
  // is raised after the peer was stopped (the block holds in memory).
  QCoro::Task<void> block(QString id);
  // Nothing when the id is not blocked.
  QCoro::Task<void> unblock(QString id);
  // A copy of the block list.
  QStringList blocked() const { return _settings.blocked; }
  // Adds the key to (on) or takes its first occurrence out of the pinned, muted or hidden
  // list, saves the settings (raising a failed save) and fires a change.
  QCoro::Task<void> setPinned(QString conversation, bool on);
  QCoro::Task<void> setMuted(QString conversation, bool on);
  QCoro::Task<void> setHidden(QString conversation, bool on);
  // Deletes the stored conversation with its incoming transfers, counters, typing, waiting
  // reactions and receipts. Notes to self: the cloud folder goes too. A group: dropped
  // when the user is no longer a member. A peer: a call with it is ended first, its link
  // closed, the peer entry, the contact and its relay queue forgotten and the id put into
  // the removed set (until a new item, addContact or connectTo brings it back).
  QCoro::Task<void> deleteConversation(QString conversation);
  // Removes the conversation's items with that id, locally only.
  QCoro::Task<void> deleteLocally(QString conversation, QString itemId);
  // Deletes every stored conversation (contacts, groups, the removed set, relay queues,
  // settings and the identity stay).
  QCoro::Task<void> eraseHistory();
  // A name that is not blank after trimming becomes the own name, saved to the identity
  // file, announced on the LAN and sent to every connected peer.
  QCoro::Task<void> rename(QString name);
  // Takes every field of the edited settings over into the live object (which stays the
  // same object), saves it, stops the peers that became blocked and restarts the relay
  // client when a relay field changed. A failed save is raised after the newly blocked
  // peers were stopped.
  QCoro::Task<void> applySettings(AppSettings edited);
  // Restarts discovery, refreshes the relay client, closes links silent for more than
  // 30 s and forgets every peer's LAN presence.
  QCoro::Task<void> refreshNetwork();
  // Links to whatever peer answers at host:port (the first IPv4 address of the lookup,
  // else its first address; 5 s to connect) and returns its entry. Raises every failure.
  QCoro::Task<PeerPtr> connectTo(QString host, int port);
  static constexpr qint64 connectToTimeoutMs = 5'000;
  static constexpr qint64 refreshSilenceMs = 30'000;

  // ---- conversation queries (chat_node_queries.cpp) ----
  // What every screen reads after a changes() event. Each answer is computed afresh from
  // the current state; nothing is cached and there is no search index. The lists are new
  // objects; the PeerState entries in them are the node's live ones, the items copies.
  // Only markRead, markUnread and exportConversation change anything.
  static constexpr int maxSearchHits = 60;
  static constexpr int minSearchLength = 2;  // UTF-16 code units of the folded query
  // The search folds and matches on up to this many threads, one per this many items.
  static constexpr int searchMaxWorkers = 4;
  static constexpr qint64 searchItemsPerWorker = 20'000;
  // The notes-to-self row, every peer of the table that was not removed, every group;
  // a hidden row is left out while it has no unread count and no visible item. Pinned
  // first, then the newest last item, then online, then the lower-cased title.
  QList<Conversation> conversations() const;
  // Every peer of the table that was not removed: online first, then the newest visible
  // item of the peer's conversation, then the lower-cased contact name.
  QList<PeerPtr> peers() const;
  // The conversation's items, oldest first, without hidden markers, after the quotes of
  // recalled items were scrubbed. With `newest` >= 0 only that many of the newest.
  QList<ChatItem> messages(const QString& conversation, qsizetype newest = -1);
  QList<MediaEntry> media(const QString& conversation, MediaKind kind) const;
  // Every item of every conversation (not system, not recalled) whose folded text and
  // file name contain the folded query; newest first, at most maxSearchHits. Nothing for
  // a folded query shorter than minSearchLength.
  QList<SearchHit> search(const QString& query) const;
  // Clears the conversation's unread and mention counts (a change only when one was above
  // 0) and, for a direct conversation, reports the newest incoming item as seen.
  void markRead(const QString& conversation);
  // An unread count of 1 when it had none.
  void markUnread(const QString& conversation);
  // Writes the conversation's transcript to `file` (atomically, parent folders created)
  // and returns the file. Raises the write's error.
  QCoro::Task<QString> exportConversation(QString conversation, QString file);
  // Discovery heard its own UDP announcement or its own multicast DNS record.
  bool heardOwnAnnouncements() const;
  // The highest version newer than the running one among the online peers, or none.
  std::optional<QString> newerVersionAround() const;
  // Online peers counted by their version, the most common first.
  OrderedMap<QString, int> versionsAround() const;
  // "<host>:<port>" of the relay client, "" without one.
  QString bridgeWhere() const;
  std::optional<QString> storageError() const;
  // ---- end of conversation queries ----

  // ---- direct text (chat_node_text.cpp) ----
  static constexpr int maxTextLength = 8'192;                     // UTF-16 code units, receiving side
  static constexpr qint64 resendSentForMs = 7LL * 24 * 3600'000;  // a sent text or marker
  static constexpr qint64 resendReactionForMs = 600'000;          // an "rx:" marker
  static constexpr qint64 recallWindowMs = 86'400'000;
  QCoro::Task<ChatItem> sendText(QString conversation, QString text, std::optional<QString> replyTo = std::nullopt);
  QCoro::Task<void> recall(QString conversation, QString itemId);
  bool canRecall(const ChatItem& item) const;
  QCoro::Task<void> retry(QString conversation, QString itemId);

  // ---- direct files: the file-transfer part does the work (node.files()) ----
  QCoro::Task<ChatItem> sendFile(QString peerId, QString file, std::optional<QString> replyTo = std::nullopt);
  QCoro::Task<void> cancelTransfer(QString conversation, QString fileId);
  QCoro::Task<void> acceptFile(QString peerId, QString fileId);
  QCoro::Task<void> declineFile(QString peerId, QString fileId);

  // ---- tick and presence (chat_node_tick.cpp, chat_node_presence.cpp) ----
  static constexpr qint64 tickMs = 2'000;
  static constexpr int relayPassTicks = 15;        // outbox and relay pass every 30 s
  static constexpr qint64 pingAfterMs = 30'000;    // silence before a ping
  static constexpr qint64 closeAfterMs = 90'000;   // silence before the channel is closed
  static constexpr qint64 dialSpacingMs = 10'000;  // between automatic dials to one peer
  static constexpr qint64 groupSyncBaseMs = 30'000;
  static constexpr int groupSyncLinksPerStep = 20;
  static constexpr qint64 groupSyncCapMs = 300'000;
  static constexpr double groupSyncJitter = 0.4;
  static constexpr int maxAnnouncementsPerWindow = 120;
  static constexpr qint64 announcementWindowMs = 60'000;
  static constexpr int maxAnnouncementAddresses = 4'096;
  // No LAN announcement of another peer since start while the relay is online.
  bool lanLooksBlocked() const;

 Q_SIGNALS:
  void changes();
  void incoming(const ChatItem& item);
  void callEvent(const CallEvent& event);
  // The ends of the three streams, emitted by stop() in this order.
  void changesClosed();
  void incomingClosed();
  void callEventsClosed();

 private:
  // The export's title: "Nhóm <name> (<n> thành viên)", "Cloud của tôi" or
  // "Trò chuyện với <name>".
  QString _exportTitle(const QString& conversation) const;
  // The one way tests reach the node's inside (node/node_inside.h).
  friend class NodeInside;

  // ---- what the parts use (node_core.h) ----
  PartContext& partContext() { return *this; }
  ConversationItems& conversationItems() { return *this; }
  PeerLinks& peerLinks() { return *this; }
  ReachRules& reachRules() { return *this; }
  QObject* context() override { return this; }
  void _notify() override;
  bool _changeItem(const QString& conversation, const QString& itemId,
                   const std::function<bool(ChatItem&)>& change) override;
  bool _changeItemAt(const QString& conversation, qsizetype index,
                     const std::function<bool(ChatItem&)>& change) override;
  const ChatItem& _addItem(ChatItem item) override;
  void _emitIncoming(const ChatItem& item) override;
  const ChatItem* _find(const QString& conversation, const QString& itemId) const override;
  void _noteTransferred(const QString& conversation, const QString& itemId, qint64 bytes) override;
  void _emitCallEvent(CallEvent event) override;
  QCoro::Task<void> _guard(QString what, std::function<QCoro::Task<void>()> action) override;
  void _background(const QString& what, std::function<QCoro::Task<void>()> action) override;
  QString _newId() const override;
  models::Time _now() const override;
  bool _mayReachMeOver(const PeerState& peer, const SecureChannel& channel) const override;
  PeerPtr _peer(const QString& id, std::optional<QString> name = std::nullopt, bool verified = false,
                bool viaRelay = false) override;
  QCoro::Task<ChannelPtr> _ensureConnected(QString peerId) override;
  QCoro::Task<void> _trySend(QString peerId, Json message) override;
  void _ackWhenStored(ChannelPtr channel, Json ack) override;
  bool _cameAsStranger(const QString& peerId) const override;
  // Completes with whether a store flush that starts after this call succeeded. Callers
  // while one runs share the next one (chat_node_text.cpp).
  QCoro::Task<bool> _stored();
  void _startStoredFlush();
  bool _wasRecalled(const QString& conversation, const QString& itemId) const override;
  models::Time _parseTs(const Json& value) const override;
  // A JSON number that is not a 64-bit integer and lies at or beyond 2^63 either way.

  // Hellos in progress and channel readers (chat_node_work.cpp). The hello of any connection
  // goes through _runHello, which raises like SecureChannel::handshake; _tryHello gives null
  // instead. `source` is the address of an accepted TCP connection (counted against the
  // caps), empty for any other.
  QCoro::Task<ChannelPtr> _runHello(std::shared_ptr<Transport> transport, bool outgoing,
                                    std::optional<QString> expectedPeerId, QString source = {});
  QCoro::Task<ChannelPtr> _tryHello(std::shared_ptr<Transport> transport, bool outgoing,
                                    std::optional<QString> expectedPeerId, QString source = {});
  // Whether one more accepted connection from that address may start its hello; may end
  // a stalled hello to make room (chat_node_links.cpp).
  bool _admitHello(const QString& source);
  // A saved contact or group member was last heard from that address.
  bool _isContactAddress(const QString& source) const;
  // Whether a link that a peer opened from that address and whose hello completed may be
  // registered; may close a silent stranger link to make room. `stranger` tells how it
  // counts (chat_node_links.cpp).
  bool _admitLink(const SecureChannel& channel, const QString& source, bool& stranger);
  void _noteLink(const ChannelPtr& channel, const QString& source, bool stranger);
  // Accepting on the listener (chat_node_links.cpp): the node takes the waiting connections
  // itself, at most acceptsPerTurn a turn; a failure to accept (out of descriptors above all)
  // pauses accepting until acceptRetryMs later.
  void _startAccepting();
  void _stopAccepting();
  void _acceptWaiting();
  void _onAcceptError(const QString& error);
  static QString _sourceOf(const QHostAddress& address);
  // Destroys the transport of every hello in progress and ends every channel, then lets the
  // loop run until the hellos and readers have ended (a bounded number of turns).
  QCoro::Task<void> _endPendingWork();

  // Reach rules.
  bool _policyAllows(const QString& id) const;
  bool _isLocalPeer(const PeerState& peer, const SecureChannel* channel = nullptr) const;

  // Peer table, dialling and admission (chat_node_peers.cpp).
  void _onIncomingSocket(QTcpSocket* socket);
  // Admits a channel whose hello completed; returns the channel that now serves the
  // peer, or null after stop().
  ChannelPtr _register(ChannelPtr channel);
  QCoro::Task<void> _afterConnect(PeerPtr peer, ChannelPtr channel);
  void _onChannelClosed(PeerPtr peer, ChannelPtr channel);
  QCoro::Task<ChannelPtr> _dial(PeerPtr peer);
  QCoro::Task<ChannelPtr> _dialRelay(PeerPtr peer);
  QCoro::Task<void> _acceptSocket(QTcpSocket* socket);
  QCoro::Task<void> _readChannel(PeerPtr peer, ChannelPtr channel);
  bool _relayUsableFor(const QString& peerId) const;

  // Dispatch (chat_node_dispatch.cpp).
  QCoro::Task<void> _onMessage(PeerPtr peer, ChannelPtr channel, ChannelMessage message);
  QCoro::Task<void> _handleMessage(PeerPtr peer, ChannelPtr channel, ChannelMessage message);
  // The table of kinds: the node's own and every part's.
  void _addRoutes();

  // People (chat_node_people.cpp).
  void _keepAsContact(const QString& id) override;
  void _unremove(const QString& id);
  QString _claimableName(const QString& id, const QString& name) const override;
  // The user and the peer are both members of a stored group.
  bool _sharesActiveGroup(const QString& id) const;
  QCoro::Task<void> _stopBlockedPeer(QString id);
  QCoro::Task<void> _setFlag(QStringList AppSettings::*list, QString conversation, bool on);
  void _announceNow() override;
  QCoro::Task<void> _sendToConnected(Json message) override;
  // Handler of "name-new": a connected peer's new name, proven by the link it came on.
  void _onNameNew(const PeerPtr& peer, const ChannelPtr& channel, const Json& message);
  // _startBridge, one at a time: a restart asked for while one runs waits for it and then
  // runs once more with the settings of that moment.
  QCoro::Task<void> _restartBridge();

  // Direct text (chat_node_text.cpp).
  QCoro::Task<ChatItem> _sendDirectText(QString conversation, QString text,
                                        std::optional<ContactCard> card = std::nullopt, bool forwarded = false,
                                        QStringList mentions = {},
                                        std::optional<ReplyRef> reply = std::nullopt) override;
  QCoro::Task<void> _sendTextItem(ChannelPtr channel, ChatItem item);
  QCoro::Task<void> _flushOutbox(QString peerId, ChannelPtr channel) override;
  void _markRecalled(const ChatItem& item) override;
  QCoro::Task<void> _onText(PeerPtr peer, ChannelPtr channel, Json message);
  QCoro::Task<void> _onRecall(PeerPtr peer, ChannelPtr channel, Json message);
  QCoro::Task<void> _onRecallAck(PeerPtr peer, ChannelPtr channel, Json message);
  QCoro::Task<void> _onAck(PeerPtr peer, ChannelPtr channel, Json message);

  // Tick (chat_node_tick.cpp).
  void _onTick();
  void _checkConnections();
  void _syncGroupsDue();
  qint64 _groupSyncDelay(int openChannels);
  void _noteLanBlocked();
  void _maybeAutoConnect(const PeerPtr& peer);
  bool _shouldDial(const PeerState& peer) const;

  // Presence (chat_node_presence.cpp).
  void _onAnnouncement(const Announcement& announcement);
  QCoro::Task<void> _startBridge();
  QCoro::Task<void> _stopBridge();
  void _onBridgeChanged();
  QCoro::Task<void> _onBridgeSession(QString peerId, std::shared_ptr<Transport> transport);

  void _postClosed(bool& closed, void (ChatNode::*signal)());

  // The steps of stop(), in their order (chat_node.cpp).
  void _stopTimers();
  QCoro::Task<void> _stopListening();
  void _closeChannels();
  QCoro::Task<void> _closeIncomingFiles();
  QCoro::Task<void> _closeStore();
  void _endStreams();

  // Fields in declaration order.
  Identity _identity;
  std::unique_ptr<ChatStore> _store;
  QString _downloadDir;
  QString _identityFile;
  AppSettings _settings;
  timing::Clock& _clock;
  ChatNodeTimings _timings;
  QHostAddress _listenAddress;
  TcpConnector _connector;
  DiscoveryFactory _discoveryFactory;

  OrderedMap<QString, PeerPtr> _peerTable;
  struct PendingHello {
    std::weak_ptr<Transport> transport;
    QString source;  // accepted TCP connections only
    qint64 startedAt = 0;
    bool fromContact = false;  // the source is a contact's address
    bool gaveWay = false;      // ended to make room; no longer counted
  };
  struct InboundLink {
    std::weak_ptr<SecureChannel> channel;
    QString source;
    bool stranger = false;
  };
  std::optional<async::Completion<bool>> _storedWaiting;  // callers of _stored for the next flush
  bool _storedFlushRunning = false;
  std::vector<InboundLink> _inboundLinks;            // links peers opened to the listener
  std::unique_ptr<QSocketNotifier> _acceptNotifier;  // the listener has connections waiting
  quint64 _acceptRetry = 0;                          // the timer that resumes accepting
  int _acceptFailures = 0;
  std::optional<qint64> _acceptErrorLoggedAt;
  std::map<quint64, PendingHello> _pendingHellos;
  quint64 _nextHello = 0;
  std::map<quint64, std::weak_ptr<SecureChannel>> _channelReaders;  // the channel of every reader
  quint64 _nextReader = 0;
  std::optional<BridgeState> _loggedBridgeState;
  bool _changesClosed = false;
  bool _incomingClosed = false;
  bool _callEventsClosed = false;
  int _tickCount = 0;
  QRandomGenerator _random;
  QPointer<QTcpServer> _server;
  std::unique_ptr<Discovery> _discovery;
  std::unique_ptr<BridgeClient> _bridge;
  QMetaObject::Connection _bridgeChangesSubscription;
  QMetaObject::Connection _bridgeIncomingSubscription;
  QMetaObject::Connection _bridgeMailSubscription;
  std::unique_ptr<timing::Timer> _tickTimer;
  bool _stopped = false;
  std::function<double()> _randomDraw;  // ChatNodeOptions::randomDraw
  chat_node::AnnouncementRates _announcementRates;
  bool _heardLan = false;
  std::optional<bool> _lanBlockedNoted;
  QMetaObject::Connection _announcementSubscription;
  std::optional<async::Completion<void>> _bridgeRestart;  // the restart in progress
  bool _bridgeRestartDue = false;

  // The parts, each made after the ones it is given.
  std::unique_ptr<SelfNotes> _selfNotes;
  std::unique_ptr<Replies> _replies;
  std::unique_ptr<UnreadCounts> _unread;
  std::unique_ptr<ReadReceipts> _receipts;
  std::unique_ptr<Typing> _typing;
  std::unique_ptr<GroupChat> _groups;
  std::unique_ptr<Pins> _pins;
  std::unique_ptr<Calls> _calls;
  std::unique_ptr<ChatReactions> _reactions;
  std::unique_ptr<ContactCards> _cards;
  std::unique_ptr<Avatars> _avatars;
  std::unique_ptr<RelayMailbox> _relay;
  std::unique_ptr<FileTransfers> _files;
  std::unique_ptr<Forwarding> _forwarding;
  // The app's view over the conversation features (extras()).
  std::unique_ptr<ChatExtras> _extras;
  // Every part the node walks for routes, stop and housekeeping, in this order.
  QList<NodePart*> _parts;
  MessageRoutes _routes;  // filled once the parts exist
};
