#pragma once
// RelayMailbox: store and forward of direct texts for peers that cannot be reached,
// sealed to their mailbox keys and held by other peers and by the relay server.
//
// Three roles:
// - sender: the pending texts of a peer without a channel are sealed to its mailbox key
//   and handed, once per run for each relay, to up to three peers with an open channel
//   ("relay-put") and to the relay server's mailbox; the texts stay pending;
// - holder: sealed objects for others are kept in the store's relay queues (at most
//   maxRecipients recipients, maxPerRecipient objects each, the oldest evicted first, and
//   at most maxBytesPerSender from one sender, the excess refused),
//   delivered ("relay-deliver") whenever the recipient connects and dropped on its
//   "relay-ack" or after holdMs;
// - recipient: every copy that arrives is opened, the first one becomes an incoming text
//   of the sender's conversation, and every copy is acknowledged to whoever brought it.
//
// Held objects stay the JSON values the store keeps (their strings UTF-8, the long
// ciphertext one string); nothing is turned into UTF-16 text while it is held.
//
// A direct text whose peer cannot be reached stays pending in the outbox; the mailbox seals it to the peer's mailbox
// key (learnt from its verified hello) and hands it to up to three peers with an open channel ("relay-put") and to the
// relay server's mailbox. Each (item, relay) pair is handed over once per run: the pair is taken before a peer's send
// and given back when the send fails, and the server's pair is taken only while the server is online, so a put that
// the client would drop is not counted. Texts of 7 days and older are no longer handed over; a hand-over changes no
// status.
//
// Mail held for others is the store's relay queues (`relay/<peer id>.json` with its journal `relay/<peer id>.log`, so
// it survives restarts; in memory only their index, the objects read from disk for a delivery): only objects that pass
// the sealed-message check, at most 200 recipients and 200 objects each (the oldest evicted), a "ts" at most one hour
// ahead; a repeat (same id and sender) is kept once and answered again. The objects stay the JSON values they arrived
// as (UTF-8 strings, the ciphertext one string). Everything held for a peer goes out as "relay-deliver" on each of its
// new channels; its "relay-ack" drops the object, and a queue that becomes empty leaves the map at once (so it frees
// its recipient's place) and its file goes with the next flush. The prune every 30 s drops objects whose "ts" is not an
// integer or is before now - 7 days (written that way round, so no "ts" can overflow the comparison).
//
// Mail for the user, from a relay peer or the server, is opened and checked (not from itself, not blocked, inner "id"
// equal to the object's, a text); the first copy becomes an incoming item, counted and announced only when the sender
// may reach the user; every copy is acknowledged to whoever brought it. The server is acknowledged even for mail that
// is refused, so it drops it; a "ts" that cannot be read ends the opening without an acknowledgement, and the mail is
// offered again later.
#include <QString>
#include <optional>
#include <qcorotask.h>
#include <set>
#include <utility>

#include "node/chat_node.h"

class RelayMailbox : public NodePart {
 public:
  static constexpr int maxRelayPeers = 3;          // relay peers per pass
  static constexpr qsizetype maxRecipients = 200;  // queues held for others
  static constexpr qsizetype maxPerRecipient = 200;
  static constexpr qint64 holdMs = 7LL * 24 * 3600'000;  // held, and handed over, this long
  static constexpr qint64 maxAheadMs = 3'600'000;        // a "ts" at most this far after now
  // What the objects of one sender ("from") may take of the held mail, over all its
  // recipients: one peer cannot fill the holder for everyone. Thousands of ordinary texts,
  // or about a hundred of the largest objects.
  static constexpr qint64 maxBytesPerSender = 4 * 1024 * 1024;

  // What the mailbox uses of the node.
  struct Uses {
    PartContext& context;
    ConversationItems& items;
    PeerLinks& links;
    const ReachRules& reach;
    ChatStore& store;
    Replies& replies;
    UnreadCounts& counters;
  };
  explicit RelayMailbox(Uses uses)
      : _context(uses.context),
        _items(uses.items),
        _links(uses.links),
        _reach(uses.reach),
        _store(uses.store),
        _replies(uses.replies),
        _counters(uses.counters) {}

  // ---- for the node ----
  // Seals the peer's pending texts and hands them to relays.
  QCoro::Task<void> relayPendingTo(QString peerId);
  // Drops held objects that expired ("ts" not an integer, or before now - holdMs).
  void pruneRelayQueues();
  // Delivers the objects held for the peer over its new channel.
  QCoro::Task<void> deliverQueuedTo(PeerPtr peer, ChannelPtr channel);
  // Routes "relay-put", "relay-deliver", "relay-ack" and "relay-ok" (nothing to do).
  void addRoutes(MessageRoutes& routes) override;
  // Handler of the relay server's mail deliveries.
  QCoro::Task<void> onBridgeMail(Json env);

  // ---- what it holds ----
  // The bytes a held object counts for against its sender's bound (its compact length,
  // give or take the punctuation).
  static qint64 heldSize(const Json& env);
  // The bytes held for others from that sender, over every queue.
  qint64 heldBytesFrom(const QString& sender) const;

  // The hand-overs made in this run: (item id, relay peer id or serverRelay).
  const std::set<std::pair<QString, QString>>& relayedTo() const { return _relayedTo; }
  // The relay of a hand-over to the relay server's mailbox (never a peer id).
  static const QString serverRelay;

 private:
  // Opens mail addressed to the user and answers "relay-ack" on the channel it came on.
  QCoro::Task<void> _acceptSealed(ChannelPtr channel, Json env);
  // Opens mail and stores it as an incoming item (once per id); the id to acknowledge, or
  // nothing for mail that cannot be opened or is refused. Raises when the item's time
  // cannot be read (the mail is then offered again later).
  QCoro::Task<std::optional<QString>> _openSealed(Json env);
  // "relay-put" (mail for the user or to hold for another) and "relay-deliver" (mail that
  // another held for the user, never held again): an object "env".
  QCoro::Task<void> _onMail(ChannelPtr channel, Json message, bool delivered);
  QCoro::Task<void> _hold(ChannelPtr channel, Json env);
  void _onAck(const PeerPtr& peer, const Json& message);

  PartContext& _context;
  ConversationItems& _items;
  PeerLinks& _links;
  const ReachRules& _reach;
  ChatStore& _store;
  Replies& _replies;
  UnreadCounts& _counters;
  std::set<std::pair<QString, QString>> _relayedTo;
};
