// People, flags and housekeeping: who counts as a saved contact or a stranger, blocking,
// the pin, mute and hide flags, deleting conversations and items, renaming, applying the
// settings screen's edits, refreshing the network, linking to an address, and finding
// peers by the start of their id.
#include <QCoreApplication>
#include <QHostInfo>
#include <QPointer>
#include <QTcpSocket>
#include <algorithm>
#include <exception>

#include "files.h"
#include "ignore.h"
#include "node/chat_node.h"
#include "node/chat_node_avatar.h"
#include "node/chat_node_calls.h"
#include "node/chat_node_extras.h"
#include "node/chat_node_files.h"
#include "node/chat_node_groups.h"
#include "node/chat_node_reactions.h"
#include "services/search.h"
#include "store/app_log.h"
#include "wire/messages.h"
#include "wire/protocol.h"
#include "wire/transport.h"

// ---------------------------------------------------------------------------------------
// Saved contacts and strangers

void ChatNode::_keepAsContact(const QString& id) {
  // Groups and the self-notes conversation never become saved contacts, so callers may pass in
  // whatever conversation id they hold.
  if (models::isGroupConversation(id) || _selfNotes->isSelfConversation(id)) return;
  // A removed id stays out of the store here. A caller that wants it back must run _unremove
  // first, as addContact does; in the other order this line returns without saving.
  if (_store->isRemoved(id) || _store->isContact(id)) return;
  PeerPtr entry = peer(id);
  if (!entry) return;
  entry->saveContactToStore();
}

void ChatNode::_unremove(const QString& id) {
  // Stops unless the id really carried the removed mark, so calling this for an ordinary peer
  // changes nothing.
  if (!_store->dropRemoved(id)) return;
  PeerPtr entry = peer(id);
  // Dropping the mark alone does not save the peer again. It returns to the store here if its name
  // was proven and it is not saved yet; otherwise saving is left to the caller.
  if (entry && entry->contact().nameVerified && !entry->isSavedContact()) entry->saveContactToStore();
}

QString chat_node::claimableName(const OrderedMap<QString, Contact>& contacts, const QString& id, const QString& name) {
  if (name.isEmpty()) return name;
  // Names are compared in folded form, so two spellings that fold to the same string count as the
  // same name. An empty result means that another contact holds the name, and callers then keep
  // the name they had.
  const QString folded = search::foldVietnamese(name);
  for (const auto& entry : contacts) {
    // The peer's own entry is skipped, otherwise a contact could not keep or confirm the name it
    // already has.
    if (entry.first == id) continue;
    if (search::foldVietnamese(entry.second.name) == folded) return QString();
  }
  return name;
}

QString ChatNode::_claimableName(const QString& id, const QString& name) const {
  return chat_node::claimableName(_store->contacts(), id, name);
}

void ChatNode::addContact(const QString& id, std::optional<QString> name) {
  // The id is checked before anything is touched: a malformed id or our own throws and leaves
  // table and store as they were.
  if (!protocol::isPeerId(id) || id == _identity.id())
    throw std::invalid_argument(("peerId: Invalid contact: " + id).toStdString());
  _unremove(id);
  PeerPtr entry = _peer(id, name);
  if (!_peerTable.contains(id)) {
    // The table was full and _peer made an entry outside it: this one is kept, with the
    // name as given (cleaned and not another contact's) and a place in the store.
    Contact contact = entry->contact();
    // With no name given, the cleaned text is empty and passes through _claimableName unchanged,
    // so the contact keeps the name that _peer gave it.
    const QString cleaned = _claimableName(id, protocol::cleanDisplayName(name.value_or(QString())));
    if (!cleaned.isEmpty()) contact.name = cleaned;
    entry = _peerTable.insertOrAssign(id, std::make_shared<PeerState>(std::move(contact), _clock, _store.get()));
  }
  _keepAsContact(id);
  _notify();
}

bool ChatNode::isSavedContact(const QString& id) const { return _store->isContact(id); }

bool ChatNode::isStranger(const QString& conversation) const {
  // Our own id and groups are never strangers; for any other conversation the answer is the
  // opposite of isKnown.
  return conversation != _identity.id() && !models::isGroupConversation(conversation) && !isKnown(conversation);
}

bool ChatNode::canContact(const QString& id) const {
  if (isBlocked(id)) return false;
  PeerPtr entry = peer(id);
  if (!entry) return false;
  if (entry->online()) return true;
  // The relay is asked about the peer only while our own link to it is online. A direct link,
  // checked above, is enough without any relay.
  if (_bridge && _bridge->state() == BridgeState::online) return _bridge->isPeerOnline(id);
  return false;
}

QStringList ChatNode::peersMatchingShortCode(const QString& code) const {
  QString hex;
  // Everything that is not a hex digit is dropped, so a code may be typed with spaces or dashes:
  // "AB12-cd34" becomes "ab12cd34".
  for (QChar c : code) {
    if ((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F')) hex.append(c.toLower());
  }
  // The length is counted after the clean-up. "AB12-cd34" leaves 8 digits and is searched;
  // "AB12-cd3" leaves 7 and gives an empty result, as does anything over 40.
  if (hex.size() < 8 || hex.size() > 40) return {};
  QStringList out;
  auto consider = [&](const QString& id) {
    // One peer can be in the table, the contacts and the relay's roster at once, so an id already
    // found is not added again. Our own id and removed peers are never offered.
    if (id == _identity.id() || _store->isRemoved(id) || out.contains(id)) return;
    if (id.toLower().startsWith(hex)) out << id;
  };
  for (const auto& entry : _peerTable) consider(entry.first);
  for (const auto& entry : _store->contacts()) consider(entry.first);
  if (_bridge)
    for (const auto& entry : _bridge->roster()) consider(entry.first);
  // Sorting makes the result independent of which of the three sources an id came from.
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------------------------------
// Blocking

QCoro::Task<void> ChatNode::block(QString id) {
  // Blocking twice, blocking ourselves or passing a malformed id ends quietly, without a save or a
  // notification.
  if (_stopped || !protocol::isPeerId(id) || id == _identity.id() || isBlocked(id)) co_return;
  QPointer<ChatNode> self(this);
  QStringList list = _settings.blocked;
  list.append(id);
  _settings.blocked = list;
  // The block holds in memory whatever the save does: the peer is stopped either way,
  // and only then does a failed save reach the caller.
  std::exception_ptr saveError;
  try {
    co_await _store->saveSettings(_settings);
  } catch (...) {
    // A co_await is not allowed inside a catch handler, so the exception is kept and the work that
    // must follow runs after the block.
    saveError = std::current_exception();
  }
  // The node can be destroyed while a coroutine waits. The QPointer is then null, and no member
  // may be touched, so this check follows each await that is followed by more work on the node.
  if (!self) throw chat_node::Stopped();
  AppLog::info(QStringLiteral("Đã chặn ") + identity::fingerprint(id));
  co_await _stopBlockedPeer(id);
  if (!self) throw chat_node::Stopped();
  _notify();
  if (saveError) std::rethrow_exception(saveError);
}

QCoro::Task<void> ChatNode::unblock(QString id) {
  if (!isBlocked(id)) co_return;
  QPointer<ChatNode> self(this);
  QStringList list = _settings.blocked;
  list.removeAll(id);
  _settings.blocked = list;
  co_await _store->saveSettings(_settings);
  if (!self) throw chat_node::Stopped();
  AppLog::info(QStringLiteral("Đã bỏ chặn ") + identity::fingerprint(id));
  _notify();
}

QCoro::Task<void> ChatNode::_stopBlockedPeer(QString id) {
  QPointer<ChatNode> self(this);
  if (const std::shared_ptr<CallSession> call = currentCall(); call && call->isLive() && call->peer == id)
    _calls->finishCall(call, CallEndReason::declined, true);
  for (NodePart* part : std::as_const(_parts)) part->forgetBlockedPeer(id);

  // Every file still moving either way fails, and the peer is told. (The node sends
  // nothing else to a blocked peer, so the notice goes straight onto the open link.)
  QList<ChatItem> items;
  // The list is copied because the loop awaits, and the stored list can change in the meantime. A
  // null pointer leaves the copy empty and the loop does nothing.
  if (const ChatStore::ChatList* list = _store->items(id)) items = *list;
  for (const ChatItem& item : items) {
    const FileInfo* file = item.file();
    if (!file) continue;
    const FileState state = file->state;
    // Only transfers that have not reached an end are cancelled; items in any other state keep it.
    if (state != FileState::pending && state != FileState::offered && state != FileState::transferring) continue;
    co_await cancelTransfer(id, item.id());
    if (!self) throw chat_node::Stopped();
    const PeerPtr entry = peer(id);
    // The copied item still shows the state from before cancelTransfer, so the item is looked up
    // again. The notice goes out only if the peer is connected and the stored file is now failed.
    const ChatItem* now = _find(id, item.id());
    if (!entry || !entry->connected() || !now || !now->file() || now->file()->state != FileState::failed) continue;
    const Json cancel = messages::file(messages::kind::fileCancel, item.id());
    // A local handle to the channel, because the entry's own one may be replaced or cleared while
    // the send is waiting.
    const ChannelPtr channel = entry->channel;
    co_await ignore::task("the file has failed here already; a blocked peer is told once, without retries",
                          [&] { return channel->sendJson(cancel); });
    if (!self) throw chat_node::Stopped();
  }
}

// ---------------------------------------------------------------------------------------
// Flags

QCoro::Task<void> ChatNode::_setFlag(QStringList AppSettings::*list, QString conversation, bool on) {
  QPointer<ChatNode> self(this);
  // The pointer to member selects which list of the settings is edited, so pin, mute and hide
  // share this one path. Turning a flag on twice does not add the conversation twice.
  QStringList copy = _settings.*list;
  if (on) {
    if (!copy.contains(conversation)) copy.append(conversation);
  } else {
    copy.removeOne(conversation);
  }
  _settings.*list = copy;
  co_await _store->saveSettings(_settings);
  if (!self) throw chat_node::Stopped();
  _notify();
}

QCoro::Task<void> ChatNode::setPinned(QString conversation, bool on) {
  // Not a coroutine itself: it hands back the task of _setFlag, which takes the id by value and so
  // does not depend on this call's arguments.
  return _setFlag(&AppSettings::pinned, std::move(conversation), on);
}
QCoro::Task<void> ChatNode::setMuted(QString conversation, bool on) {
  return _setFlag(&AppSettings::muted, std::move(conversation), on);
}
QCoro::Task<void> ChatNode::setHidden(QString conversation, bool on) {
  return _setFlag(&AppSettings::hidden, std::move(conversation), on);
}

// ---------------------------------------------------------------------------------------
// Deleting

QCoro::Task<void> ChatNode::deleteConversation(QString conversation) {
  if (_stopped) co_return;
  QPointer<ChatNode> self(this);
  // The conversation is exactly one of three kinds, self-notes, group or direct, and the clean-up
  // after the chat's deletion branches on that.
  const bool selfNotes = _selfNotes->isSelfConversation(conversation);
  const bool group = models::isGroupConversation(conversation);
  const bool direct = !selfNotes && !group;

  // A call with the peer ends before its conversation goes (its record would bring the
  // conversation back).
  if (direct)
    if (const std::shared_ptr<CallSession> call = currentCall(); call && call->isLive() && call->peer == conversation)
      _calls->finishCall(call, call->state == CallState::ringing ? CallEndReason::declined : CallEndReason::hangUp,
                         true);

  // The matching transfers are collected first, because the map may change during the awaits below
  // and an iterator into it must not be held across them.
  QList<IncomingTransferPtr> transfers;
  for (const auto& entry : _files->incomingTransfers())
    if (entry.second->item.peer() == conversation) transfers.append(entry.second);
  for (const IncomingTransferPtr& transfer : transfers) {
    co_await _files->failIncoming(transfer, true, false, false);
    if (!self) throw chat_node::Stopped();
  }

  // What the user deletes from a group stays deleted: catch-up must not bring it back.
  if (group)
    if (const std::optional<QString> gid = models::groupIdOf(conversation))
      if (const ChatStore::ChatList* items = _store->items(conversation)) _groups->rememberDeleted(*gid, *items);
  // Has to come after rememberDeleted, which reads the very items that this call deletes.
  co_await _store->deleteChat(conversation);
  if (!self) throw chat_node::Stopped();
  for (NodePart* part : std::as_const(_parts)) part->forgetConversation(conversation);

  if (selfNotes) {
    co_await _selfNotes->deleteCloudFolder();
    if (!self) throw chat_node::Stopped();
  } else if (group) {
    const std::optional<QString> gid = models::groupIdOf(conversation);
    // The group's record and memory go only when the group is no longer active. Deleting the chat
    // of an active group clears its items but keeps the group itself.
    if (gid)
      if (const std::optional<Group> stored = _groups->group(*gid); stored && !_groups->isActiveGroup(*stored)) {
        _store->removeGroup(*gid);
        _groups->forgetGroupMemory(*gid);
      }
  } else if (protocol::isPeerId(conversation)) {
    // The link is closed while the entry can still be reached through the table; the next line
    // takes it out.
    if (const PeerPtr entry = peer(conversation); entry && entry->channel) entry->channel->close();
    _peerTable.remove(conversation);
    _store->removeContact(conversation);
    _store->removeRelay(conversation);
    // The mark keeps the peer from being saved again by _keepAsContact and from turning up in the
    // short code search, until _unremove drops it.
    _store->addRemoved(conversation);
  }
  _notify();
}

QCoro::Task<void> ChatNode::deleteLocally(QString conversation, QString itemId) {
  if (!_store->hasConversation(conversation)) co_return;
  QPointer<ChatNode> self(this);
  QList<ChatItem> removed;
  _store->editItems(conversation, [&](ChatStore::ChatList& list) {
    // Walking from the end keeps the indexes still to be visited valid after takeAt. Prepending
    // restores the list's order: matches at 1 and 3 are taken as 3, then 1, and end up in removed
    // as 1, 3.
    for (qsizetype i = list.size() - 1; i >= 0; --i)
      if (list[i].id() == itemId) removed.prepend(list.takeAt(i));
    return !removed.isEmpty();
  });
  if (removed.isEmpty()) co_return;
  // As with a whole conversation, the ids deleted from a group are remembered so that catch-up
  // does not bring them back.
  if (models::isGroupConversation(conversation))
    if (const std::optional<QString> gid = models::groupIdOf(conversation)) _groups->rememberDeleted(*gid, removed);
  if (_selfNotes->isSelfConversation(conversation)) {
    for (const ChatItem& item : removed) {
      QCoro::Task<void> deleting = _selfNotes->deleteCloudCopy(item);
      co_await std::move(deleting);
      if (!self) throw chat_node::Stopped();
    }
  }
  _notify();
}

QCoro::Task<void> ChatNode::eraseHistory() {
  if (_stopped) co_return;
  QPointer<ChatNode> self(this);
  QList<IncomingTransferPtr> transfers;
  for (const auto& entry : _files->incomingTransfers()) transfers.append(entry.second);
  for (const IncomingTransferPtr& transfer : transfers) {
    co_await _files->failIncoming(transfer, true, false, false);
    if (!self) throw chat_node::Stopped();
  }
  // A copy of the keys, since deleteChat removes conversations while the second loop is still
  // running over them.
  const QList<QString> keys = _store->conversations().keys();
  // All groups are remembered in a pass of their own, without an await, before the first chat is
  // deleted and its items are gone.
  for (const QString& key : keys)
    if (models::isGroupConversation(key))
      if (const std::optional<QString> gid = models::groupIdOf(key))
        if (const ChatStore::ChatList* items = _store->items(key)) _groups->rememberDeleted(*gid, *items);
  for (const QString& key : keys) {
    co_await _store->deleteChat(key);
    if (!self) throw chat_node::Stopped();
  }
  for (NodePart* part : std::as_const(_parts)) part->forgetAll();
  co_await _selfNotes->deleteCloudFolder();
  if (!self) throw chat_node::Stopped();
  _notify();
}

// ---------------------------------------------------------------------------------------
// Own name and settings

void ChatNode::_announceNow() {
  if (_discovery) _discovery->announce();
}

QCoro::Task<void> ChatNode::rename(QString name) {
  // A name of nothing but white space is ignored and the old one stays.
  const QString trimmed = name.trimmed();
  if (trimmed.isEmpty() || _stopped) co_return;
  QPointer<ChatNode> self(this);
  _identity.setName(trimmed);
  // The save comes before the announcement: if it throws, neither the local network nor the linked
  // peers have been told the new name.
  co_await _identity.save(_identityFile);
  if (!self) throw chat_node::Stopped();
  _announceNow();
  // Peers that are linked already heard the old name in their hello; an announcement
  // cannot replace a name proven there, a message on the link can.
  co_await _sendToConnected(messages::nameNew(trimmed));
  if (!self) throw chat_node::Stopped();
  _notify();
}

void ChatNode::_onNameNew(const PeerPtr& peer, const ChannelPtr& channel, const Json& message) {
  const std::optional<QString> name = messages::newName(message);
  if (!name) return;
  // The link proves who speaks, as the hello did: the name counts as proven, under the
  // same rules as the hello's (cleaned, never another saved contact's).
  const QString before = peer->contact().name;
  // True only for a link that runs through the relay and that the other side opened; a channel
  // without a transport counts as direct.
  const bool viaRelay = channel->transport() && channel->transport()->viaRelay() && !channel->outgoing();
  const PeerPtr entry = _peer(peer->id(), *name, true, viaRelay);
  if (entry->contact().name != before) _notify();
}

QCoro::Task<void> ChatNode::applySettings(AppSettings edited) {
  QPointer<ChatNode> self(this);
  // Worked out before the settings are overwritten. Afterwards isBlocked would already see the new
  // list, no id would count as new, and no call or transfer would be stopped.
  QStringList newlyBlocked;
  for (const QString& id : edited.blocked)
    if (!isBlocked(id) && !newlyBlocked.contains(id)) newlyBlocked.append(id);
  // Also compared against the old values, before the assignment below makes both sides equal.
  const bool relayChanged = edited.bridgeEnabled != _settings.bridgeEnabled ||
                            edited.bridgeHost != _settings.bridgeHost || edited.bridgePort != _settings.bridgePort ||
                            edited.bridgeToken != _settings.bridgeToken;

  // Every field, into the same object: whoever holds it sees the new values at once.
  static_cast<AppSettingsValues&>(_settings) = static_cast<const AppSettingsValues&>(edited);
  // These two are passed through their converters after the plain copy, so the settings hold the
  // converters' results rather than the raw edited values.
  _settings.ringtone = settings::ringtoneFrom(edited.ringtone);
  _settings.themeMode = settings::themeModeFrom(edited.themeMode);

  std::exception_ptr saveError;
  try {
    co_await _store->saveSettings(_settings);
  } catch (...) {
    saveError = std::current_exception();
  }
  if (!self) throw chat_node::Stopped();
  // The peers just blocked are stopped whatever the save did: the block holds in memory.
  for (const QString& id : newlyBlocked) {
    // Malformed ids and our own may be in the edited list, but there is no peer to stop for them.
    if (!protocol::isPeerId(id) || id == _identity.id()) continue;
    co_await _stopBlockedPeer(id);
    if (!self) throw chat_node::Stopped();
  }
  // After a failed save the screen is still refreshed, since the values in memory have changed.
  // The relay is not restarted in this case.
  if (saveError) {
    _notify();
    std::rethrow_exception(saveError);
  }
  if (relayChanged && !_stopped) {
    co_await _restartBridge();
    if (!self) throw chat_node::Stopped();
  }
  _notify();
}

QCoro::Task<void> ChatNode::_restartBridge() {
  QPointer<ChatNode> self(this);
  // Set before looking for a running restart, so that the loop below sees the request. Three calls
  // during one turn cause one further turn, not three.
  _bridgeRestartDue = true;
  if (_bridgeRestart) {
    // The restart in progress runs once more after its current turn.
    const async::Completion<void> running = *_bridgeRestart;
    co_await running.wait();
    co_return;
  }
  async::Completion<void> done;
  _bridgeRestart = done;
  // self is tested first, as the other two conditions read members of a node that may be gone
  // after the await.
  while (self && _bridgeRestartDue && !_stopped) {
    // Cleared before the start, not after it: settings changed while _startBridge is waiting set
    // the flag again and get their own turn.
    _bridgeRestartDue = false;
    co_await ignore::task("_startBridge reports its own failures through the relay client's state",
                          [this] { return _startBridge(); });
  }
  // Reset before completing, so that a waiter which resumes and asks for another restart begins a
  // new loop instead of joining this finished one.
  if (self) _bridgeRestart.reset();
  // Completed even when the node is gone or stopped, otherwise callers that joined this restart
  // would wait forever.
  done.complete();
}

// ---------------------------------------------------------------------------------------
// The network

QCoro::Task<void> ChatNode::refreshNetwork() {
  if (_stopped) co_return;
  QPointer<ChatNode> self(this);
  AppLog::info(QStringLiteral("Làm mới kết nối mạng"));
  {
    QCoro::Task<void> step = _guard(QStringLiteral("làm mới dò tìm"), [this]() -> QCoro::Task<void> {
      if (_discovery) co_await _discovery->restart();
    });
    co_await std::move(step);
  }
  if (!self) throw chat_node::Stopped();
  {
    QCoro::Task<void> step = _guard(QStringLiteral("làm mới máy trung chuyển"), [this]() -> QCoro::Task<void> {
      if (!_bridge) co_return;
      // The relay client can be replaced or destroyed during a wait, so it is held through a
      // QPointer and not a plain pointer.
      QPointer<BridgeClient> bridge(_bridge.get());
      // A refresh is forced when the relay has been silent for longer than refreshSilenceMs or is
      // not online; a link that was heard from recently gets the unforced kind.
      const bool force = bridge->silence() > refreshSilenceMs || bridge->state() != BridgeState::online;
      co_await bridge->refresh(force);
    });
    co_await std::move(step);
  }
  if (!self) throw chat_node::Stopped();
  // Monotonic time, so a change of the system clock cannot make a live link look silent.
  const qint64 now = _clock.monotonicMs();
  // A snapshot of the table, because closing a channel can set off clean-up that changes the table
  // during the loop.
  const QList<PeerPtr> entries = [this] {
    QList<PeerPtr> out;
    for (const auto& entry : _peerTable) out.append(entry.second);
    return out;
  }();
  for (const PeerPtr& entry : entries) {
    const ChannelPtr channel = entry->channel;
    // No goodbye: the link's end runs the usual clean-up.
    if (channel && !channel->closed() && now - channel->lastReceived() > refreshSilenceMs) channel->close();
    // Cleared for every peer, including those whose link was heard from recently and stays open.
    entry->lastHeard.reset();
  }
  _notify();
}

std::optional<QHostAddress> chat_node::dialAddressOf(const QList<QHostAddress>& addresses) {
  // The first IPv4 address wins wherever it stands: for IPv6, IPv6, IPv4 the third is returned.
  // Without one, the first address is used, and an empty list gives no value.
  for (const QHostAddress& address : addresses)
    if (address.protocol() == QAbstractSocket::IPv4Protocol) return address;
  if (addresses.isEmpty()) return std::nullopt;
  return addresses.first();
}

QCoro::Task<PeerPtr> ChatNode::connectTo(QString host, int port) {
  QPointer<ChatNode> self(this);
  if (_stopped) throw chat_node::Stopped();
  if (port < 1 || port > 65535) throw std::invalid_argument("port: out of range");
  std::optional<QHostAddress> address;
  // A host that is already an IP address skips the name lookup.
  if (QHostAddress literal; literal.setAddress(host)) {
    address = literal;
  } else {
    async::Completion<QHostInfo> lookup;
    // Answered on the application, so that the wait ends even when the node goes first.
    QObject* context = QCoreApplication::instance() ? static_cast<QObject*>(QCoreApplication::instance()) : this;
    // The callback holds its own copy of the completion, so it can still be answered after this
    // function's frame has gone.
    QHostInfo::lookupHost(host, context, [lookup](const QHostInfo& info) mutable { lookup.complete(info); });
    const QHostInfo info = co_await lookup.wait();
    if (!self) throw chat_node::Stopped();
    if (info.error() != QHostInfo::NoError)
      throw TransportError(("Host lookup failed: " + info.errorString()).toStdString());
    address = chat_node::dialAddressOf(info.addresses());
    if (!address) throw TransportError("Host lookup failed: no address");
  }
  // The socket arrives as a raw pointer that belongs to this function until SocketTransport takes
  // it, which is why it is deleted by hand if the node has gone.
  QTcpSocket* socket = co_await _connector(*address, quint16(port), connectToTimeoutMs);
  if (!self) {
    delete socket;
    throw chat_node::Stopped();
  }
  auto transport = std::make_shared<SocketTransport>(socket);
  // (The hello in its own statement: its default argument must stay out of the await.)
  QCoro::Task<ChannelPtr> hello = _runHello(transport, true, std::nullopt, QString());
  ChannelPtr channel = co_await std::move(hello);
  if (!self) {
    // The channel has not been registered with any node yet, so nobody else would close it.
    channel->close();
    throw chat_node::Stopped();
  }
  const QString id = channel->peerId();
  // Linking to an address brings back a peer that had been removed. The id is known only now, from
  // the hello, so this cannot happen earlier.
  _unremove(id);
  PeerPtr entry = _peer(id, channel->helloName(), channel->profileVerified());
  // The address and port that just worked are stored in the peer's entry before the channel is
  // registered.
  entry->address = *address;
  entry->port = port;
  if (!_register(channel)) throw chat_node::Stopped();
  co_return entry;
}
