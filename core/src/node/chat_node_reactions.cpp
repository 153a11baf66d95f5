// ChatReactions: own changes through the send gate, the direct "rx"/"rx-ack" exchange with
// its markers, group reaction records, and the reactions that came before their message.
#include "node/chat_node_reactions.h"
#include "ignore.h"

#include <QPointer>
#include <algorithm>

#include "async.h"
#include "node/chat_node_extras.h"
#include "node/chat_node_groups.h"
#include "node/message_routes.h"
#include "records/groups.h"
#include "store/app_log.h"
#include "wire/messages.h"
#include "wire/protocol.h"

namespace chat_node {

// Stores each change of the local user's reactions first and then tells the others, and merges the
// reactions of others into the message they name. Own changes pass a gate per message, which reads
// the reactions at the moment of sending, so several quick changes leave as one state. The item
// list holds what must outlast a send: a marker per message in direct conversations, signed
// records in groups. Gates and waiting message ids live in memory, so restoreWaitingReactions runs
// once the store has loaded. The tasks here suspend, and after each wait that is followed by
// further work they check that the node still exists.
QString reactionNotice(const PeerReactions& reactions) {
  if (const std::optional<QString> emoji = reactions.dominant()) return QStringLiteral("Đã thả cảm xúc ") + *emoji;
  return QStringLiteral("Đã gỡ cảm xúc khỏi một tin nhắn");
}

}  // namespace chat_node

namespace {

// {"t": "rx", "marker", then the update's own keys}: the own reactions to a message, with
// the hidden marker item that waits for "rx-ack".
Json reactionMessage(const QString& marker, const ReactionUpdate& update) {
  // The update's keys lie beside the marker on one level, so the receiver parses the whole message
  // as a ReactionUpdate and reads the marker from the same object.
  Json message = messages::make(messages::kind::reaction);
  message["marker"] = json::toStd(marker);
  json::addMembers(message, update.toWire());
  return message;
}

// {"t": "rx-ack", "marker", "r": the revision now held}.
Json reactionAck(const Json& marker, qint64 revision) {
  // The marker goes back exactly as it came, because the other side finds its own hidden item by
  // that id.
  Json ack = messages::make(messages::kind::reactionAck);
  ack["marker"] = marker;
  ack["r"] = revision;
  return ack;
}

// The same emoji with the same numbers, whatever their order.
bool sameCounts(const EmojiCounts& a, const EmojiCounts& b) {
  // With equal sizes, one pass over a is enough: 2 hearts and 1 star equal 1 star and 2 hearts,
  // while 2 hearts and 3 hearts differ.
  if (a.size() != b.size()) return false;
  for (const auto& entry : a) {
    const int* other = b.find(entry.first);
    if (!other || *other != entry.second) return false;
  }
  return true;
}

// The envelope tells a signed group record from the marker of a direct conversation, which carries
// the same kind of text but no envelope.
bool isReactionRecord(const ChatItem& item, const QString& text) {
  return item.system() && item.envelope() && item.text() == text;
}

}  // namespace

// The timer callbacks hold this object's address, so none may stay scheduled after it is gone.
ChatReactions::~ChatReactions() { _closeGates(); }

// The zero character keeps the two parts apart. Without it, "ab" with "c" and "a" with "bc" would
// share one gate.
QString ChatReactions::_gateKey(const QString& conversation, const QString& messageId) {
  return conversation + QChar(u'\0') + messageId;
}

void ChatReactions::_closeGates() {
  // Timers are cancelled before the gates are dropped, since the gate holds the only handle to its
  // timer. A timer of 0 means that none is scheduled.
  for (auto& gate : _reactionGates)
    if (gate.second.timer) _clock.cancel(gate.second.timer);
  _reactionGates.clear();
}

// ---------------------------------------------------------------------------------------
// Own changes

int ChatReactions::addReaction(const QString& conversation, const QString& messageId, const QString& emoji) {
  const QString& me = _context.identity().id();
  int count = 0;
  // The count is taken inside the change, so the caller gets the number just stored. A false
  // result from the lambda means the item did not change, and then nothing is sent.
  const bool added = _items._changeItem(conversation, messageId, [&](ChatItem& item) {
    if (item.recalled()) return false;
    count = item.reactions().add(me, emoji);
    return count != 0;
  });
  if (!added) return 0;
  _ownReactionChanged(conversation, messageId);
  return count;
}

void ChatReactions::removeReaction(const QString& conversation, const QString& messageId, const QString& emoji) {
  const QString& me = _context.identity().id();
  const bool removed = _items._changeItem(conversation, messageId,
                                          [&](ChatItem& item) { return item.reactions().removeKind(me, emoji); });
  // Taking away an emoji the user does not have changes nothing, so it opens no gate and makes no
  // marker.
  if (removed) _ownReactionChanged(conversation, messageId);
}

void ChatReactions::toggleReaction(const QString& conversation, const QString& messageId, const QString& emoji) {
  const ChatItem* item = _items._find(conversation, messageId);
  if (!item || item->recalled()) return;
  // The test is for presence, not for the number: an emoji the user gave three times goes away
  // whole, and the next toggle starts again at one.
  if (item->reactions().of(_context.identity().id()).contains(emoji))
    removeReaction(conversation, messageId, emoji);
  else
    addReaction(conversation, messageId, emoji);
}

void ChatReactions::_ownReactionChanged(const QString& conversation, const QString& messageId) {
  // Notes to self have nobody to tell, so the change stays in the local item.
  if (_context.isStopped() || _selfNotes.isSelfConversation(conversation)) return;
  if (const std::optional<QString> gid = models::groupIdOf(conversation)) {
    const Group* group = _store.group(*gid);
    // In a group that is unknown or no longer active the local change stands but is not sent.
    if (!group || !_groups.isActiveGroup(*group)) return;
  } else {
    // The marker is set to pending on every change, before the gate decides. A change made during
    // an open window is thus already recorded for the outbox, even if that window never ends
    // normally.
    _directReactionMarker(conversation, messageId);
  }
  _gateReaction(conversation, messageId);
}

// ---------------------------------------------------------------------------------------
// The gate

void ChatReactions::_gateReaction(const QString& conversation, const QString& messageId) {
  const QString key = _gateKey(conversation, messageId);
  // An open gate means a send happened within the current window, so the change is only flagged.
  // With direct changes at 0, 300 and 700 ms, sends happen at 0 and 1000 ms, the second carrying
  // the state after all three.
  if (ReactionGate* open = _reactionGates.find(key)) {
    open->dirty = true;
    return;
  }
  const qint64 window = models::isGroupConversation(conversation) ? groupWindowMs : directWindowMs;
  // The gate is in place before the send, so any change that follows finds it open and waits.
  ReactionGate& gate = _reactionGates.insertOrAssign(key, ReactionGate{});
  // The callback runs long after this call has returned, so it keeps its own copies of the key and
  // both ids.
  gate.timer = _clock.schedule(window, [this, key, conversation, messageId] {
    async::guardCall(
        QStringLiteral("gửi cảm xúc"), [&] { _reactionWindowEnded(key, conversation, messageId); }, &AppLog::warn);
  });
  _emitReaction(conversation, messageId);
}

void ChatReactions::_reactionWindowEnded(const QString& key, const QString& conversation, const QString& messageId) {
  ReactionGate* gate = _reactionGates.find(key);
  if (!gate) return;
  // This timer has just fired, so its handle is cleared and _closeGates will not try to cancel it.
  gate->timer = 0;
  // A window without a further change closes the gate, and the next change is sent at once again.
  if (_context.isStopped() || !gate->dirty) {
    _reactionGates.remove(key);
    return;
  }
  // The flag is cleared before the send, so it speaks only for changes after this point. Group
  // changes at 0, 2 and 5.5 s are sent at 0, 5 and 6 s, and the gate closes at 7 s if nothing else
  // happens.
  gate->dirty = false;
  gate->timer = _clock.schedule(laterWindowMs, [this, key, conversation, messageId] {
    async::guardCall(
        QStringLiteral("gửi cảm xúc"), [&] { _reactionWindowEnded(key, conversation, messageId); }, &AppLog::warn);
  });
  _emitReaction(conversation, messageId);
}

void ChatReactions::_emitReaction(const QString& conversation, const QString& messageId) {
  // The state is read here and not when the user clicked, which is what lets one send stand for
  // several changes.
  const std::optional<ReactionUpdate> update = _myReaction(conversation, messageId);
  if (!update) return;
  if (models::isGroupConversation(conversation)) {
    const ReactionUpdate sent = *update;
    _context._background(QStringLiteral("gửi cảm xúc trong nhóm"),
                         [this, conversation, sent]() { return _postGroupReaction(conversation, sent); });
    return;
  }
  // This normally finds the marker that _ownReactionChanged prepared. The task below gets a copy,
  // because it may still be waiting for a connection when the item list changes.
  const ChatItem marker = _directReactionMarker(conversation, messageId);
  QPointer<QObject> alive(_context.context());
  _context._background(QStringLiteral("gửi cảm xúc"), [this, alive, conversation, marker]() -> QCoro::Task<void> {
    ChannelPtr channel = co_await _links._ensureConnected(conversation);
    // Without a channel nothing is lost: the marker is still pending and the outbox offers it
    // later.
    if (!alive || _context.isStopped() || !channel) co_return;
    co_await sendReactionMarker(channel, marker);
  });
}

std::optional<ReactionUpdate> ChatReactions::_myReaction(const QString& conversation, const QString& messageId) {
  const ChatItem* item = _items._find(conversation, messageId);
  if (!item) return std::nullopt;
  const QString& me = _context.identity().id();
  const Reactions& reactions = item->reactions();
  const qint64 revision = reactions.revisionOf(me);
  const EmojiCounts& counts = reactions.of(me);
  // Only revision 0 without any emoji means that the user never reacted. A later revision with no
  // emoji left is still returned, since the others must learn of the removal.
  if (revision == 0 && counts.isEmpty()) return std::nullopt;
  return ReactionUpdate{messageId, PeerReactions(revision, counts)};
}

// ---------------------------------------------------------------------------------------
// Direct reactions

ChatItem ChatReactions::_directReactionMarker(const QString& conversation, const QString& messageId) {
  // The text is built from the message id, so it serves as the key by which the single marker of a
  // message is found again.
  const QString text = models::markerText(models::kReactionMarker, messageId);
  ChatStore& store = _store;
  if (const ChatStore::ChatList* list = store.items(conversation)) {
    // The walk starts at the newest end. Only own hidden items count, so an ordinary message with
    // the same text is never taken for a marker.
    for (qsizetype i = list->size() - 1; i >= 0; --i) {
      const ChatItem& found = (*list)[i];
      if (!found.out() || !found.system() || found.text() != text) continue;
      if (models::toMs(_context._now()) - found.tsMs() < markerLifeMs) {
        _items._changeItemAt(conversation, i, [](ChatItem& marker) {
          // A marker that was sent or delivered stood for an earlier state and must wait again.
          // One that is already pending reports no change.
          if (marker.status() == MessageStatus::pending) return false;
          marker.setStatus(MessageStatus::pending);
          return true;
        });
        // The item is read from the store again, so the copy returned shows the status just set.
        return (*store.items(conversation))[i];
      }
      // A week-old marker is replaced: the outbox no longer offers it.
      store.editItems(conversation, [i](ChatStore::ChatList& items) {
        items.removeAt(i);
        return true;
      });
      // The removal has shifted the list, so the loop must not go on with its old index and size.
      // Control falls through to the new marker.
      break;
    }
  }
  // The new marker carries the current time, so its life of a week starts over.
  return _items._addItem(ChatItem(_context._newId(), true, conversation, _context._now(),
                                  {.text = text, .status = MessageStatus::pending, .system = true}));
}

void ChatReactions::_dropDirectReactionMarker(const ChatItem& marker) {
  const QString id = marker.id();
  // The id is looked up in the list at this moment, and views are notified only when an item was
  // really removed.
  if (_store.removeItems(marker.peer(), [&id](const ChatItem& item) { return item.id() == id; }) == 0) return;
  _context._notify();
}

QCoro::Task<void> ChatReactions::sendReactionMarker(ChannelPtr channel, ChatItem marker) {
  QPointer<QObject> alive(_context.context());
  const QString text = marker.text().value_or(QString());
  const QString messageId = text.mid(models::kReactionMarker.size());
  const QString conversation = marker.peer();
  // The marker supplies just the message id, cut from its text behind the prefix. The reactions
  // come from the message itself, so a retry after days sends today's state and not that of the
  // first attempt.
  const std::optional<ReactionUpdate> update = _myReaction(conversation, messageId);
  if (!update) {
    // The message is gone or the user never reacted: nothing is left to tell.
    _dropDirectReactionMarker(marker);
    co_return;
  }
  const Json message = reactionMessage(marker.id(), *update);
  try {
    co_await channel->sendJson(message);
  } catch (...) {
    ignore::caught("the marker stays pending for the outbox");
    co_return;  // the marker stays pending for the outbox
  }
  if (!alive) co_return;
  // A completed send makes the marker sent, no more. Delivered is left to the acknowledgement,
  // which proves that the peer handled it.
  _items._markSent(conversation, marker.id());
}

void ChatReactions::addRoutes(MessageRoutes& routes) {
  routes.add(
      "reactions", messages::kind::reaction,
      [this](const PeerPtr& peer, const ChannelPtr& channel, const Json& m) { return _onReaction(peer, channel, m); });
  routes.addSync("reactions", messages::kind::reactionAck,
                 [this](const PeerPtr& peer, const ChannelPtr&, const Json& m) { _onReactionAck(peer, m); });
}

QCoro::Task<void> ChatReactions::_onReaction(PeerPtr peer, ChannelPtr channel, Json message) {
  // The sender's id serves as both conversation and author, so a peer can change only its own
  // reactions, and only in its direct conversation with the user.
  const QString sender = peer->id();
  const std::optional<ReactionUpdate> update = ReactionUpdate::tryParse(message);
  const Json* marker = json::member(message, "marker");
  // An update that cannot be read or has no valid marker id is neither applied nor answered.
  if (!update || !marker || !protocol::isUuid(*marker)) co_return;
  applyReaction(sender, *update, sender);
  // The answer does not depend on whether the merge changed anything. An update repeated because
  // its acknowledgement was lost is therefore acknowledged again, and the sender can settle its
  // marker.
  co_await channel->sendJson(reactionAck(*marker, update->reactions.revision()));
}

void ChatReactions::_onReactionAck(const PeerPtr& peer, const Json& message) {
  const QString sender = peer->id();
  // A marker that is there but is no text fails the message.
  const Json* markerValue = json::member(message, "marker");
  const QString markerId = markerValue ? json::toQString(markerValue->get<std::string>()) : QString();
  const ChatItem* marker = _items._find(sender, markerId);
  // Together with the prefix test below, this limits the acknowledgement to own reaction markers.
  // Naming the id of an ordinary message cannot set that message to delivered.
  if (!marker || !marker->out() || !marker->system()) return;
  const QString text = marker->text().value_or(QString());
  if (!text.startsWith(models::kReactionMarker)) return;
  const std::optional<ReactionUpdate> mine = _myReaction(sender, text.mid(models::kReactionMarker.size()));
  const Json* revision = json::member(message, "r");
  const std::optional<qint64> r = revision ? json::asInt(*revision) : std::nullopt;
  // Only the current revision settles the marker. If the answer names 4 while the own reactions
  // already stand at 5, the marker stays pending until 5 is acknowledged.
  if (!mine || !r || *r != mine->reactions.revision()) return;
  _items._changeItem(sender, markerId, [](ChatItem& item) {
    if (item.status() == MessageStatus::delivered) return false;
    item.setStatus(MessageStatus::delivered);
    return true;
  });
}

// ---------------------------------------------------------------------------------------
// Applying reactions of others

void ChatReactions::_noteWaiting(const QString& conversation, const QString& messageId) {
  QSet<QString>& waiting = _waitingReactions[conversation];
  // Once 256 ids wait in a conversation, further ones are not noted. Only the id is kept here, not
  // the reaction.
  if (waiting.size() < maxWaiting) waiting.insert(messageId);
  if (waiting.isEmpty()) _waitingReactions.remove(conversation);
}

bool ChatReactions::applyReaction(const QString& conversation, const ReactionUpdate& update, const QString& author) {
  if (_items._find(conversation, update.id)) return _mergeReaction(conversation, update, author);
  _noteWaiting(conversation, update.id);
  return false;
}

bool ChatReactions::_mergeReaction(const QString& conversation, const ReactionUpdate& update, const QString& author) {
  return _items._changeItem(conversation, update.id, [&](ChatItem& item) { return _mergeInto(item, update, author); });
}

bool ChatReactions::_mergeInto(ChatItem& item, const ReactionUpdate& update, const QString& author) {
  if (item.recalled()) return false;
  const qint64 revisionBefore = std::as_const(item).reactions().revisionOf(author);
  // The counts are copied, since the merge below would change them under a reference and the
  // comparison at the end would find no difference.
  const EmojiCounts countsBefore = std::as_const(item).reactions().of(author);
  // The update is wrapped as a set of reactions with a single author, so the merge concerns nobody
  // else's entry.
  PeerReactionsMap theirs;
  theirs.insertOrAssign(author, update.reactions);
  item.reactions().mergeFrom(Reactions(std::move(theirs), true));
  const Reactions& now = std::as_const(item).reactions();
  // Either difference counts as a change. An update that is already held leaves both as they were
  // and gives false, so the item is not marked as changed.
  return now.revisionOf(author) != revisionBefore || !sameCounts(now.of(author), countsBefore);
}

bool ChatReactions::reactionIsStale(const QString& conversation, const ReactionUpdate& update, const QString& author) {
  const ChatStore::ChatList* list = _store.items(conversation);
  if (!list) return false;
  const QString text = models::markerText(models::kReactionMarker, update.id);
  const QString& me = _context.identity().id();
  for (const ChatItem& item : *list) {
    // A record without an author is taken as the local user's own.
    if (!isReactionRecord(item, text) || item.author().value_or(me) != author) continue;
    const std::optional<GroupMessage> held = GroupMessage::read(*item.envelope());
    // An equal revision is stale too: with 3 held, updates 2 and 3 are refused and 4 goes on.
    // Records whose envelope cannot be read are passed over.
    if (held && held->rx() && held->rx()->reactions.revision() >= update.reactions.revision()) return true;
  }
  return false;
}

void ChatReactions::dropSupersededReactions(const QString& conversation, const QString& messageId,
                                            const QString& author) {
  const QString text = models::markerText(models::kReactionMarker, messageId);
  const QString& me = _context.identity().id();
  // This must run before the new record is added, because that record has the same text and author
  // and would be removed as well. Together with reactionIsStale it keeps one record per author and
  // message.
  _store.removeItems(conversation, [&](const ChatItem& item) {
    return item.system() && item.text() == text && item.author().value_or(me) == author;
  });
}

void ChatReactions::applyWaitingReactions(const QString& conversation, const QString& messageId) {
  auto waiting = _waitingReactions.find(conversation);
  if (waiting != _waitingReactions.end()) {
    // The id stops waiting whether or not a stored record is found for it below.
    waiting->remove(messageId);
    if (waiting->isEmpty()) _waitingReactions.erase(waiting);
  }
  const ChatStore::ChatList* list = _store.items(conversation);
  if (!list || !_items._find(conversation, messageId)) return;
  // The records are read first: merging changes the message, not the list.
  const QString text = models::markerText(models::kReactionMarker, messageId);
  QList<std::pair<QString, ReactionUpdate>> records;
  for (const ChatItem& item : *list) {
    if (!isReactionRecord(item, text)) continue;
    const std::optional<GroupMessage> held = GroupMessage::read(*item.envelope());
    // The signed message must name the same target as the item's text. The author too comes from
    // the signed message and not from the item.
    if (held && held->rx() && held->rx()->id == messageId) records.append({held->author(), *held->rx()});
  }
  for (const auto& [author, update] : records) _mergeReaction(conversation, update, author);
}

void ChatReactions::restoreWaitingReactions() {
  ChatStore& store = _store;
  for (const auto& entry : store.conversations()) {
    const QString& conversation = entry.first;
    const ChatStore::ChatList& list = entry.second;
    // Records first, so that a long conversation is walked once to index it.
    QList<std::pair<QString, ReactionUpdate>> records;
    for (const ChatItem& item : list) {
      // The cheap tests on the item come first, so envelopes are read only for reaction records.
      if (!item.system() || !item.envelope() || !item.text().value_or(QString()).startsWith(models::kReactionMarker))
        continue;
      const std::optional<GroupMessage> held = GroupMessage::read(*item.envelope());
      const QString target = item.text()->mid(models::kReactionMarker.size());
      if (held && held->rx() && held->rx()->id == target) records.append({held->author(), *held->rx()});
    }
    if (records.isEmpty()) continue;
    QHash<QString, qsizetype> newest;
    // Inserting an id again overwrites its position, so the last item with that id wins. For
    // 10,000 items and 50 records this means two walks and 50 lookups instead of up to 50 searches
    // through the list.
    for (qsizetype i = 0; i < list.size(); ++i) newest.insert(list[i].id(), i);
    for (const auto& record : records) {
      // Named, not bound: a lambda below uses them.
      const auto& author = record.first;
      const auto& update = record.second;
      const auto at = newest.constFind(update.id);
      if (at == newest.constEnd()) {
        // The record itself stays in the conversation, and applyWaitingReactions merges it when
        // the message arrives.
        _noteWaiting(conversation, update.id);
        continue;
      }
      // The positions stay right during this loop because merging changes items in place and
      // neither adds nor removes any.
      _items._changeItemAt(conversation, *at, [&](ChatItem& item) { return _mergeInto(item, update, author); });
    }
  }
}

// ---------------------------------------------------------------------------------------
// Group reactions

QCoro::Task<void> ChatReactions::_postGroupReaction(QString conversation, ReactionUpdate update) {
  QPointer<QObject> alive(_context.context());
  const std::optional<QString> gid = models::groupIdOf(conversation);
  if (!gid) co_return;
  const Group* stored = _store.group(*gid);
  // Checking before the signature spares that work for a group that has already been left or
  // closed.
  if (!stored || !_groups.isActiveGroup(*stored)) co_return;
  GroupMessageOptions options;
  options.reaction = update;
  const GroupMessage message = co_await GroupMessage::create(_context.identity(), *gid, _context._newId(),
                                                             chat_node::reactionNotice(update.reactions), options);
  if (!alive || _context.isStopped()) co_return;
  // The group is looked up again, since it may have changed or disappeared during signing and the
  // earlier pointer may no longer be valid. The copy below is what the send uses.
  stored = _store.group(*gid);
  if (!stored || !_groups.isActiveGroup(*stored)) co_return;
  const Group group = *stored;
  const QString& me = _context.identity().id();
  // Signing runs off the loop: a later state signed sooner must not be replaced by this one.
  if (reactionIsStale(conversation, update, me)) co_return;
  dropSupersededReactions(conversation, update.id, me);
  // The record takes the id and time of the signed message, so both sides speak of the same one.
  // Its text is the marker key, while the readable notice exists only inside the message.
  const ChatItem& record = _items._addItem(ChatItem(message.id(), true, conversation, message.ts(),
                                                    {.text = models::markerText(models::kReactionMarker, update.id),
                                                     .status = MessageStatus::pending,
                                                     .author = me,
                                                     .envelope = message.env(),
                                                     .system = true}));
  // A copy is passed on, because the record lies in a list whose items can move when it grows.
  _groups.postGroupMessage(group, message, ChatItem(record));
}
