#pragma once
// What the parts of the chat node may use of it, as a few narrow interfaces the node
// implements privately; a part is given only the ones it uses, from its construction on,
// beside the typed things it needs (the store, the settings, the parts it calls), and lives
// exactly as long as the node:
//
//   PartContext        identity, clock, liveness (isStopped, context()), change and call
//                      events, the guard (_guard, _background), ids, times
//   ConversationItems  items as the node changes them (_addItem, _changeItem, _find, ...)
//   PeerLinks          the peer table, the relay client, dialling and sending
//   ReachRules         who may reach the user, whom the user keeps
//
// A part that calls one made after it holds a LaterPart of it. NodePart is the other
// direction: the one interface through which the node walks its parts for the routes they
// add, the first step of stop and what they forget with a conversation, a blocked peer or
// the history.
//
// A part that awaits keeps a QPointer to context() and checks it (and isStopped() where
// the work must end with the node) after every co_await: the node and all its parts go
// together, so a live context means a live part. Work that finds the node gone raises
// `chat_node::Stopped`. A part never sees `ChatNode`'s fields.
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcorotask.h>
#include <utility>

#include "json.h"
#include "ordered_map.h"
#include "records/calls.h"
#include "records/models.h"
#include "store/settings.h"
#include "store/store.h"
#include "timing.h"
#include "wire/identity.h"
#include "wire/secure_channel.h"

class PeerState;
using PeerPtr = std::shared_ptr<PeerState>;
using ChannelPtr = std::shared_ptr<SecureChannel>;
class BridgeClient;
class MessageRoutes;
// The parts, which name each other.
class GroupChat;
class Calls;
class ChatExtras;
class ChatReactions;
class ContactCards;
class Avatars;
class FileTransfers;

// What every part is given: the node's identity, clock and liveness, the change events, the
// guard, ids and times.
class PartContext {
 public:
  virtual Identity& identity() = 0;
  virtual timing::Clock& clock() const = 0;
  virtual bool isStopped() const = 0;
  // The node as a QObject: the liveness a part checks after every await, and the context
  // of its connections.
  virtual QObject* context() = 0;

  // One bare event on changes() (queued), unless the stream is closed.
  virtual void _notify() = 0;
  // Emits one call event queued.
  virtual void _emitCallEvent(CallEvent event) = 0;

  // Awaits the action; a failure is logged as "Lỗi khi <what>: <error>" and swallowed.
  // Build the task in its own statement and then await it: g++ 12 destroys a lambda
  // temporary that is converted to std::function inside a co_await expression twice.
  virtual QCoro::Task<void> _guard(QString what, std::function<QCoro::Task<void>()> action) = 0;
  // Starts the action without awaiting it, under the same rule.
  virtual void _background(const QString& what, std::function<QCoro::Task<void>()> action) = 0;
  // A new lower-case version 4 UUID.
  virtual QString _newId() const = 0;
  // Now on the node's clock, as a record time.
  virtual models::Time _now() const = 0;
  // The time of a received "ts": an integer of milliseconds, never later than now; now
  // for anything else. Raises for an integer outside the range of times.
  virtual models::Time _parseTs(const Json& value) const = 0;

 protected:
  ~PartContext() = default;
};

// The conversations' items as the node changes them: every change is marked for the next
// journal write and announced.
class ConversationItems {
 public:
  // Inserts a new item into its conversation in time order (after items of the same
  // time), marked for the next journal write, then _notify(). Returns the stored item
  // (valid until the conversation next changes).
  virtual const ChatItem& _addItem(ChatItem item) = 0;
  // The newest item with that id in the conversation (which is not created), or null.
  // The pointer is valid until the conversation or any of its items next changes: read
  // it again after every change and every wait.
  virtual const ChatItem* _find(const QString& conversation, const QString& itemId) const = 0;
  // Hands the newest item with that id in the conversation to `change`, which returns
  // whether it changed it; a changed item is marked for the next journal write, then
  // _notify(). False when there is no such item or nothing changed.
  virtual bool _changeItem(const QString& conversation, const QString& itemId,
                           const std::function<bool(ChatItem&)>& change) = 0;
  // The same for the item at `index` of the conversation's list (which must hold it).
  virtual bool _changeItemAt(const QString& conversation, qsizetype index,
                             const std::function<bool(ChatItem&)>& change) = 0;
  // How many bytes of the item's file have moved so far (ChatStore::noteTransferred: in
  // memory only); no event: the caller throttles those.
  virtual void _noteTransferred(const QString& conversation, const QString& itemId, qint64 bytes) = 0;
  // Offers an incoming item to incoming(), dropping muted and blocked ones.
  virtual void _emitIncoming(const ChatItem& item) = 0;
  // A stored recall marker names the item.
  virtual bool _wasRecalled(const QString& conversation, const QString& itemId) const = 0;
  // Replaces the item with its recalled form and scrubs the quotes of it.
  virtual void _markRecalled(const ChatItem& item) = 0;

  // _changeItem for the file of an item that has one: `change` gets the item and its file.
  bool _changeFile(const QString& conversation, const QString& itemId,
                   const std::function<bool(const ChatItem&, FileInfo&)>& change) {
    return _changeItem(conversation, itemId, [&change](ChatItem& item) {
      FileInfo* file = item.file();
      return file != nullptr && change(std::as_const(item), *file);
    });
  }
  // Moves the file of the item from a state `from` picks to `to`; false when there is no
  // such file or `from` refused its state.
  bool _moveFileState(const QString& conversation, const QString& itemId, const std::function<bool(FileState)>& from,
                      FileState to) {
    return _changeFile(conversation, itemId, [&](const ChatItem&, FileInfo& file) {
      if (!from(file.state)) return false;
      file.state = to;
      return true;
    });
  }
  // Sets the state of the item's file, whatever it was; false when there is no such file.
  bool _setFileState(const QString& conversation, const QString& itemId, FileState to) {
    return _moveFileState(
        conversation, itemId, [](FileState) { return true; }, to);
  }
  // A pending item that went out is sent from then on.
  bool _markSent(const QString& conversation, const QString& itemId) {
    return _changeItem(conversation, itemId, [](ChatItem& item) {
      if (item.status() != MessageStatus::pending) return false;
      item.setStatus(MessageStatus::sent);
      return true;
    });
  }
  // An own item still on its way (pending or sent) that the peer confirmed is delivered.
  bool _markDelivered(const QString& conversation, const QString& itemId) {
    return _changeItem(conversation, itemId, [](ChatItem& item) {
      if (!item.out() || (item.status() != MessageStatus::pending && item.status() != MessageStatus::sent))
        return false;
      item.setStatus(MessageStatus::delivered);
      return true;
    });
  }

 protected:
  ~ConversationItems() = default;
};

// The peer table and the links to peers.
class PeerLinks {
 public:
  // The PeerState stored under the id, or null.
  virtual PeerPtr peer(const QString& id) const = 0;
  virtual const OrderedMap<QString, PeerPtr>& peerTable() const = 0;
  // The relay client, or null while there is none.
  virtual BridgeClient* bridge() const = 0;
  // The entry of the id, made or updated with the name the peer gives (see the peer table).
  virtual PeerPtr _peer(const QString& id, std::optional<QString> name = std::nullopt, bool verified = false,
                        bool viaRelay = false) = 0;
  // An open channel to the peer, dialling over the LAN or the relay when needed; null
  // when none can be had. Never throws. Callers share one dial per peer.
  virtual QCoro::Task<ChannelPtr> _ensureConnected(QString peerId) = 0;
  // _ensureConnected and one send; every failure is swallowed.
  virtual QCoro::Task<void> _trySend(QString peerId, Json message) = 0;
  // Sends an acknowledgement of a received item on the channel once the store has written
  // what it holds now; when that write fails nothing is sent, so the sender keeps the item
  // and sends it again later. Never waits: the channel's next message is handled meanwhile.
  virtual void _ackWhenStored(ChannelPtr channel, Json ack) = 0;
  // The peer's current link came from it while it was neither a saved contact nor a group
  // member (or, without a link, it is neither now): what it holds counts against the part
  // of the node's room that strangers share.
  virtual bool _cameAsStranger(const QString& peerId) const = 0;
  // Sends over the channel whatever of the peer's conversation still has to go out
  // (texts, offers, hidden markers).
  virtual QCoro::Task<void> _flushOutbox(QString peerId, ChannelPtr channel) = 0;
  // A direct text (or card) to the peer's conversation, sent now or left pending in the
  // outbox; for the own id the notes-to-self item. Raises only what storing raises.
  virtual QCoro::Task<ChatItem> _sendDirectText(QString conversation, QString text,
                                                std::optional<ContactCard> card = std::nullopt, bool forwarded = false,
                                                QStringList mentions = {},
                                                std::optional<ReplyRef> reply = std::nullopt) = 0;
  // An immediate LAN announcement (own name and picture hash), when discovery runs.
  virtual void _announceNow() = 0;
  // Sends the message on the channel of every peer that has one, all side by side, and
  // completes once each send has ended; failures (a closed channel among them) are ignored.
  virtual QCoro::Task<void> _sendToConnected(Json message) = 0;

 protected:
  ~PeerLinks() = default;
};

// Who may reach the user and whom the user keeps.
class ReachRules {
 public:
  virtual bool isBlocked(const QString& id) const = 0;
  virtual bool isKnown(const QString& id) const = 0;
  virtual bool isSavedContact(const QString& id) const = 0;
  virtual bool mayReachMe(const QString& id) const = 0;
  // The name, or "" when another saved contact already shows it (folded for case and
  // diacritics): a peer cannot borrow a saved contact's name.
  virtual QString _claimableName(const QString& id, const QString& name) const = 0;
  // Saves a valid peer id other than the own one as a contact (see ChatNode::addContact);
  // raises std::invalid_argument for any other id.
  virtual void addContact(const QString& id, std::optional<QString> name = std::nullopt) = 0;
  // Saves the peer of the table as a contact (not a group, not the own notes, not removed).
  virtual void _keepAsContact(const QString& id) = 0;
  // Not blocked, in the peer table, and online or reachable through an online relay.
  virtual bool canContact(const QString& id) const = 0;
  // mayReachMe for a message that came over that channel.
  virtual bool _mayReachMeOver(const PeerState& peer, const SecureChannel& channel) const = 0;

 protected:
  ~ReachRules() = default;
};

// The one interface through which the node walks its parts: the kinds each handles, the
// first step of stop, and what each forgets with a conversation, a peer or the history.
// Every step does nothing unless the part overrides it.
class NodePart {
 public:
  virtual ~NodePart() = default;
  // Adds the kinds the part handles to the node's table (once, at construction).
  virtual void addRoutes(MessageRoutes& routes) { (void)routes; }
  // The first step of the node's stop: none of the part's timers fires after it.
  virtual void stopTimers() {}
  // The conversation was deleted.
  virtual void forgetConversation(const QString& conversation) { (void)conversation; }
  // The peer was just blocked.
  virtual void forgetBlockedPeer(const QString& peerId) { (void)peerId; }
  // The whole history was erased.
  virtual void forgetAll() {}
};

// A part that the node makes after the one holding this: reached only once the node has
// made it (never from the holder's constructor).
template <typename Part>
class LaterPart {
 public:
  explicit LaterPart(const std::unique_ptr<Part>& slot) : _slot(slot) {}
  Part& operator*() const { return *_slot; }
  Part* operator->() const { return _slot.get(); }

 private:
  const std::unique_ptr<Part>& _slot;
};
