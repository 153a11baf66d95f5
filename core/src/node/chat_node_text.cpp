// Direct text: sending with acknowledgement, the outbox, recall, retry and the kinds of the
// catalogue that carry texts, acknowledgements and recalls.
#include <QPointer>
#include <algorithm>
#include <cmath>

#include "ignore.h"
#include "node/chat_node.h"
#include "node/chat_node_extras.h"
#include "node/chat_node_files.h"
#include "node/chat_node_groups.h"
#include "node/chat_node_reactions.h"
#include "node/chat_node_relay.h"
#include "store/app_log.h"
#include "wire/messages.h"
#include "wire/protocol.h"

namespace {

// The same item with another reply reference (every other field kept).
ChatItem withReply(const ChatItem& item, ReplyRef reply) {
  // Every field is passed on by name, so a field added to ChatItem must be listed here too, or
  // scrubbing a quote would silently drop it. The file is copied by value because `file()` gives a
  // pointer into the old item.
  ChatItem copy(item.id(), item.out(), item.peer(), item.ts(),
                {.text = item.text(),
                 .file = item.file() ? std::optional<FileInfo>(*item.file()) : std::nullopt,
                 .status = item.status(),
                 .author = item.author(),
                 .envelope = item.envelope(),
                 .system = item.system(),
                 .recalled = item.recalled(),
                 .reactions = item.reactions(),
                 .replyTo = std::move(reply),
                 .mentions = item.mentions(),
                 .forwarded = item.forwarded(),
                 .card = item.card()});
  return copy;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Sending

QCoro::Task<ChatItem> ChatNode::sendText(QString conversation, QString text, std::optional<QString> replyTo) {
  // The reference is resolved while `conversation` is still intact; the next statement moves it
  // away.
  std::optional<ReplyRef> reply = _replies->replyRefFor(conversation, replyTo);
  co_return co_await _sendDirectText(std::move(conversation), std::move(text), std::nullopt, false, {},
                                     std::move(reply));
}

// The item is stored as pending before the first network step, so a failed dial or send leaves it
// in the outbox for a later pass. The caller gets the item back in whatever state it reached, and
// a failed delivery is not thrown.
QCoro::Task<ChatItem> ChatNode::_sendDirectText(QString conversation, QString text, std::optional<ContactCard> card,
                                                bool forwarded, QStringList mentions, std::optional<ReplyRef> reply) {
  if (_selfNotes->isSelfConversation(conversation)) {
    // Notes to self never leave the machine.
    QCoro::Task<ChatItem> adding =
        _selfNotes->addSelfItem(forwarded, std::move(reply), text, std::nullopt, std::move(card));
    co_return co_await std::move(adding);
  }
  // The node can be destroyed during any co_await below. Each resumption therefore tests `self`
  // before it touches a member or calls `current`, which uses `this`.
  QPointer<ChatNode> self(this);
  ChatItem made(_newId(), true, conversation, _now(),
                {.text = text,
                 .status = MessageStatus::pending,
                 .replyTo = std::move(reply),
                 .mentions = std::move(mentions),
                 .forwarded = forwarded,
                 .card = std::move(card)});
  const QString id = made.id();
  // Taken before `made` is moved into the store: it is what the caller gets if the node or the
  // item is gone later.
  ChatItem last = made;
  _addItem(std::move(made));
  _typing->forgetTypingSent(conversation);
  // Looks the item up afresh each time. A pointer kept across a co_await could dangle, because the
  // conversation's list may change meanwhile.
  auto current = [this, conversation, id]() -> const ChatItem* { return _find(conversation, id); };
  // The caller always gets the item: as it stands now, or as it last stood when the node was
  // destroyed or the item removed meanwhile.
  auto result = [&self, &current, &last]() -> ChatItem {
    if (self)
      if (const ChatItem* item = current()) last = *item;
    return last;
  };

  ChannelPtr channel = co_await _ensureConnected(conversation);
  // An item removed during the dial must not be sent any more, so the send is given up here.
  if (!self || !current()) co_return result();
  if (!channel) {
    // The item stays pending in the outbox whatever the relay makes of it.
    try {
      co_await _relay->relayPendingTo(conversation);
    } catch (...) {
      AppLog::warn(QStringLiteral("Lỗi khi gửi qua máy trung chuyển: ") + async::describe(std::current_exception()));
    }
    if (!self) co_return result();
  } else {
    co_await _sendTextItem(channel, *current());
    if (!self) co_return result();
    const ChatItem* item = current();
    // _sendTextItem reaches _markSent only when the send did not throw, so an item still pending
    // here did not go out. A link through the relay gets no second attempt.
    if (item && item->status() == MessageStatus::pending && !channel->transport()->viaRelay()) {
      // The direct link was stale: one fresh dial and one more send at once.
      channel->close();
      // There is one redial and no loop. If it fails too, the item stays pending for the outbox
      // pass of the tick.
      ChannelPtr again = co_await _ensureConnected(conversation);
      if (!self) co_return result();
      if (again && current()) co_await _sendTextItem(again, *current());
    }
  }
  co_return result();
}

// Channel and item are taken by value: the coroutine outlives the caller's references while it is
// suspended, and the stored item may be replaced during the send.
QCoro::Task<void> ChatNode::_sendTextItem(ChannelPtr channel, ChatItem item) {
  QPointer<ChatNode> self(this);
  // An item without text, such as one that carries just a contact card, goes out with an empty
  // string.
  Json message = messages::text(item.id(), item.tsMs(), item.text().value_or(QString()));
  json::addMembers(message, Replies::wireExtras(item));
  bool sent = true;
  try {
    co_await channel->sendJson(message);
  } catch (...) {
    ignore::caught("a text that did not go out closes the channel and stays in the outbox");
    sent = false;
  }
  if (!sent) {
    // The item's status is left alone, so needsSending still selects it, and closing the channel
    // makes the next attempt use a new link.
    channel->close();
    co_return;
  }
  if (!self) co_return;
  // Sent is not delivered: that status waits for the peer's acknowledgement in _onAck. Until then
  // the text is repeated for as long as needsSending allows.
  _markSent(item.peer(), item.id());
}

QCoro::Task<void> ChatNode::_trySend(QString peerId, Json message) {
  try {
    ChannelPtr channel = co_await _ensureConnected(peerId);
    if (channel) co_await channel->sendJson(message);
  } catch (...) {
    ignore::caught("best effort: the peer learns the outcome from its next repeated message");
  }
}

// ---------------------------------------------------------------------------------------
// Outbox

bool chat_node::needsSending(const ChatItem& item, qint64 nowMs) {
  // Decides what the outbox holds, for direct sends and the relay pass alike. Received items are
  // not repeated. A timestamp ahead of the clock gives a negative age, which counts as within
  // every time limit below.
  if (!item.out()) return false;
  const qint64 age = nowMs - item.tsMs();
  if (item.file()) {
    if (item.system()) return false;
    // Files have no age limit. An offer that was made but not yet answered is repeated on a new
    // link; any other state means the file needs no offer.
    const FileState state = item.file()->state;
    return state == FileState::pending || state == FileState::offered;
  }
  if (item.system()) {
    // Among system items just the hidden markers travel. They stay due after being sent, until the
    // peer's acknowledgement turns them delivered or their time runs out.
    if (!models::isHiddenMarker(item) || item.status() == MessageStatus::delivered) return false;
    const bool reaction = item.text().value_or(QString()).startsWith(models::kReactionMarker);
    // The limit is exclusive: a marker whose age equals the limit is no longer due. Reactions have
    // a limit of their own.
    return age < (reaction ? ChatNode::resendReactionForMs : ChatNode::resendSentForMs);
  }
  // A pending text is due however old it is, since it never went out. One already sent is repeated
  // for a limited time in case its acknowledgement was lost; delivered and failed texts are not
  // due.
  if (item.status() == MessageStatus::pending) return true;
  return item.status() == MessageStatus::sent && age < ChatNode::resendSentForMs;
}

bool chat_node::hasOutbox(const QList<ChatItem>* items, qint64 nowMs) {
  if (!items) return false;
  return std::ranges::any_of(*items, [nowMs](const ChatItem& item) { return needsSending(item, nowMs); });
}

// Sends what is due in list order, one item at a time, over the given channel. It does not dial,
// and an item that fails stays due for a later pass.
QCoro::Task<void> ChatNode::_flushOutbox(QString peerId, ChannelPtr channel) {
  QPointer<ChatNode> self(this);
  QList<ChatItem> due;
  // Looking only: a peer without a conversation must not get an empty one.
  const qint64 nowMs = _clock.nowMs();
  if (const ChatStore::ChatList* list = _store->items(peerId))
    for (const ChatItem& item : *list)
      if (chat_node::needsSending(item, nowMs)) due.append(item);

  for (const ChatItem& item : due) {
    // Tested again before each item, as the previous send may have closed the channel. The items
    // left over keep their status and wait for the next pass.
    if (!self || _stopped || channel->closed()) co_return;
    if (item.file()) {
      co_await _files->sendOffer(channel, peerId, item.id());
      continue;
    }
    if (!item.system()) {
      co_await _sendTextItem(channel, item);
      continue;
    }
    const QString text = item.text().value_or(QString());
    if (text.startsWith(models::kReactionMarker)) {
      co_await _reactions->sendReactionMarker(channel, item);
      continue;
    }
    // The target id is everything after the first ':', so "mark:abc" gives "abc". Without a ':'
    // indexOf returns -1 and mid(0) keeps the whole text.
    const QString target = text.mid(text.indexOf(u':') + 1);
    // A marker that is neither a reaction, handled above, nor a recall goes out as a pin message,
    // whose flag is true just for kPinMarker.
    const Json message = text.startsWith(models::kRecallMarker)
                             ? messages::recall(target, item.id())
                             : messages::pin(target, text.startsWith(models::kPinMarker), item.id(), item.tsMs());
    bool sent = true;
    try {
      co_await channel->sendJson(message);
    } catch (...) {
      ignore::caught("a marker that did not go out waits for the next pass");
      sent = false;
    }
    if (!sent) continue;  // a marker that did not go out waits for the next pass
    if (!self) co_return;
    _markSent(peerId, item.id());
  }
}

// ---------------------------------------------------------------------------------------
// Recall and retry

bool ChatNode::canRecall(const ChatItem& item) const {
  // Own, ordinary, not yet recalled and younger than recallWindowMs. recall() asks this again
  // after each wait that precedes the marking, because the window can close meanwhile.
  return item.out() && !item.system() && !item.recalled() && models::toMs(_now()) - item.tsMs() < recallWindowMs;
}

QCoro::Task<void> ChatNode::recall(QString conversation, QString itemId) {
  QPointer<ChatNode> self(this);
  const ChatItem* found = _find(conversation, itemId);
  if (!found || !canRecall(*found)) co_return;
  // A copy, since `found` points into the list and would not survive the waits below.
  const ChatItem item = *found;

  if (_selfNotes->isSelfConversation(conversation)) {
    // Notes to self: nothing leaves the machine; the item's cloud copy goes with it.
    QCoro::Task<void> deleting = _selfNotes->deleteCloudCopy(item);
    co_await std::move(deleting);
    if (!self || _stopped) co_return;
    const ChatItem* still = _find(conversation, itemId);
    // The item may have been removed, recalled or grown too old while its file was being deleted,
    // so the earlier answer no longer counts.
    if (!still || !canRecall(*still)) co_return;
    // _markRecalled rewrites the list that `still` points into, so it is handed a copy.
    _markRecalled(ChatItem(*still));
    co_return;
  }
  if (models::isGroupConversation(conversation)) {
    // A signed recall that every member checks against the author of the item.
    const QString gid = models::groupIdOf(conversation).value_or(QString());
    const std::optional<Group> group = _groups->group(gid);
    if (!group || !_groups->isActiveGroup(*group)) co_return;
    GroupMessageOptions options;
    options.recall = itemId;
    QCoro::Task<GroupMessage> signing = GroupMessage::create(_identity, gid, _newId(), QString(), std::move(options));
    // Signing comes before any local change: if it throws, the item is not shown as recalled
    // without a message to tell the members.
    const GroupMessage message = co_await std::move(signing);
    if (!self || _stopped) co_return;
    const ChatItem* still = _find(conversation, itemId);
    if (!still || !canRecall(*still)) co_return;
    _markRecalled(ChatItem(*still));
    // The marker takes the id, time and envelope of the signed message, so the stored item and
    // what is posted are the same message.
    const ChatItem marker = _addItem(ChatItem(message.id(), true, conversation, message.ts(),
                                              {.text = models::markerText(models::kRecallMarker, itemId),
                                               .status = MessageStatus::pending,
                                               .author = _identity.id(),
                                               .envelope = message.env(),
                                               .system = true}));
    // The group is read again because it may have changed during signing. If it is gone, the item
    // stays recalled here and nothing is posted.
    if (const std::optional<Group> now = _groups->group(gid)) _groups->postGroupMessage(*now, message, marker);
    co_return;
  }
  // The recall takes effect here before any connection is tried, so it also works while the peer
  // is offline. The pending marker then carries it to the peer from the outbox.
  _markRecalled(item);
  _addItem(ChatItem(
      _newId(), true, conversation, _now(),
      {.text = models::markerText(models::kRecallMarker, itemId), .status = MessageStatus::pending, .system = true}));
  ChannelPtr channel = co_await _ensureConnected(conversation);
  if (!self || !channel) co_return;
  // Flushes everything due for this peer and not just the marker, so older waiting items go out on
  // the same link.
  co_await _flushOutbox(conversation, channel);
}

// Used for own recalls and for those of a peer. It empties the item in place, then scrubs every
// quote of it in the same conversation.
void ChatNode::_markRecalled(const ChatItem& item) {
  // Local copies, so that the edit below does not depend on `item` if it refers to the entry being
  // overwritten.
  const QString conversation = item.peer();
  const QString id = item.id();
  // Text, file, card, reply and envelope are left out, which is what removes the content. Status
  // delivered also takes a text that never went out off the outbox, so it cannot be sent after its
  // recall.
  ChatItem recalled(id, item.out(), conversation, item.ts(),
                    {.status = MessageStatus::delivered, .author = item.author(), .recalled = true});
  _store->editItems(conversation, [&](ChatStore::ChatList& list) {
    bool replaced = false;
    for (ChatItem& entry : list) {
      if (entry.id() == id) {
        entry.setRecalled(true);  // holders of a reference see the change
        entry = recalled;
        replaced = true;
        break;
      }
    }
    // An item that is no longer in the list comes back as an empty recalled entry.
    if (!replaced) list.append(recalled);
    for (ChatItem& entry : list) {
      const std::optional<ReplyRef>& ref = entry.replyTo();
      // Quotes already scrubbed are skipped. The rest lose their preview and kind but keep the id
      // and author, so they still point at the item.
      if (ref && ref->id == id && !ref->recalled) {
        ReplyRef scrubbed;
        scrubbed.id = ref->id;
        scrubbed.author = ref->author;
        scrubbed.preview = QString();
        scrubbed.kind = QStringLiteral("text");
        scrubbed.recalled = true;
        // `ref` refers into `entry`, so what is needed from it was copied to `scrubbed` before
        // this assignment replaces the entry.
        entry = withReply(entry, std::move(scrubbed));
      }
    }
    return true;
  });
  _notify();
}

// Moves a failed item back to pending, which puts it into the outbox again, then flushes if the
// peer can be reached. An item in any other state is left alone, so a second call has no effect.
QCoro::Task<void> ChatNode::retry(QString conversation, QString itemId) {
  QPointer<ChatNode> self(this);
  bool isFile = false;
  const bool retried = _changeItem(conversation, itemId, [&isFile](ChatItem& item) {
    if (!item.out()) return false;
    if (FileInfo* file = item.file()) {
      isFile = true;
      if (file->state != FileState::failed) return false;
      file->state = FileState::pending;
      // A failed transfer starts over, so the progress returns to zero.
      file->transferred = 0;
    } else {
      if (item.status() != MessageStatus::failed) return false;
      item.setStatus(MessageStatus::pending);
    }
    return true;
  });
  if (!retried) co_return;
  if (isFile) _files->allowResend(itemId);
  // A group has no single peer to dial, so here the retry ends with the item reset to pending.
  if (models::isGroupConversation(conversation)) co_return;
  ChannelPtr channel = co_await _ensureConnected(conversation);
  if (!self || !channel) co_return;
  co_await _flushOutbox(conversation, channel);
}

// ---------------------------------------------------------------------------------------
// Receiving

QCoro::Task<void> ChatNode::_onAck(PeerPtr peer, ChannelPtr channel, Json message) {
  Q_UNUSED(channel);
  // "id" must be a string; anything else fails the handling (and costs one warning).
  const QString id = messages::ackId(message);
  // The conversation is that of the peer the acknowledgement came from, so a peer cannot confirm
  // items of another conversation.
  _markDelivered(peer->id(), id);
  co_return;
}

// Stores a text once and acknowledges it each time it arrives. A repeat means that the sender has
// not seen the acknowledgement, and without a new one it would go on sending.
QCoro::Task<void> ChatNode::_onText(PeerPtr peer, ChannelPtr channel, Json message) {
  QPointer<ChatNode> self(this);
  std::optional<messages::TextIn> in = messages::readText(message, maxTextLength);
  // A message that cannot be read is neither stored nor acknowledged.
  if (!in) co_return;
  const QString id = in->id;
  const QString conversation = peer->id();

  _typing->clearTyping(conversation, peer->id());
  if (!_find(conversation, id)) {
    const Json none;
    const Json* ts = json::member(message, "ts");
    // Throws for a time out of range. This happens before _addItem, so such a message leaves no
    // item and gets no acknowledgement.
    const models::Time time = _parseTs(ts ? *ts : none);
    const Json* replyRaw = json::member(message, "reply");
    std::optional<ReplyRef> reply = _replies->incomingReply(conversation, replyRaw ? *replyRaw : none);
    const Json* mentionsRaw = json::member(message, "mentions");
    QStringList mentions = _unread->incomingMentions(conversation, mentionsRaw ? *mentionsRaw : none);
    const bool forwarded = json::getBool(message, "fwd").value_or(false);
    const Json* cardRaw = json::member(message, "card");
    std::optional<ContactCard> card = cardRaw ? ContactCard::tryParse(*cardRaw) : std::nullopt;
    const ChatItem& stored = _addItem(ChatItem(id, false, conversation, time,
                                               {.text = std::move(in->text),
                                                .status = MessageStatus::delivered,
                                                .replyTo = std::move(reply),
                                                .mentions = std::move(mentions),
                                                .forwarded = forwarded,
                                                .card = std::move(card)}));
    // The item is stored and acknowledged either way; this decides just whether it counts as
    // unread and is announced.
    if (_mayReachMeOver(*peer, *channel)) {
      // `stored` refers into the conversation's list, which the calls below could change, so they
      // work on a copy.
      const ChatItem copy = stored;
      _unread->countUnread(copy);
      _emitIncoming(copy);
    }
  }
  // Only once it is on disk: an item the store cannot write is not reported delivered.
  _ackWhenStored(channel, messages::ack(id));
  co_return;
}

// Runs in the background so the message handler does not wait for the disk. If writing fails or
// the channel closes, no acknowledgement goes out.
void ChatNode::_ackWhenStored(ChannelPtr channel, Json ack) {
  _background(QStringLiteral("báo đã nhận"), [this, channel, ack]() -> QCoro::Task<void> {
    QPointer<ChatNode> self(this);
    const bool written = co_await _stored();
    if (!self || !written || channel->closed()) co_return;
    co_await ignore::task("a closed channel: the sender sends the item again on its next link",
                          [&] { return channel->sendJson(ack); });
  });
}

// Lets many acknowledgements share one flush. If A starts a flush and B and C arrive while it
// runs, B and C wait on one common batch that the next flush serves: three acknowledgements, two
// flushes.
QCoro::Task<bool> ChatNode::_stored() {
  if (!_storedWaiting) _storedWaiting.emplace();
  // Copied first, because _startStoredFlush empties `_storedWaiting`. The caller then waits on the
  // batch it joined and not on a later one.
  const async::Completion<bool> done = *_storedWaiting;
  if (!_storedFlushRunning) _startStoredFlush();
  co_return co_await done.wait();
}

void ChatNode::_startStoredFlush() {
  async::Completion<bool> batch = *_storedWaiting;
  // Detached before the flush begins: whoever arrives from now on may have added an item this
  // flush does not cover, and so must open a new batch.
  _storedWaiting.reset();
  _storedFlushRunning = true;
  _background(QStringLiteral("ghi trước khi báo đã nhận"), [this, batch]() mutable -> QCoro::Task<void> {
    QPointer<ChatNode> self(this);
    bool written = true;
    try {
      co_await _store->flush();
    } catch (...) {
      // The store reports its failure and retries on its own; nothing is acknowledged.
      ignore::caught("the store keeps what it could not write and retries");
      written = false;
    }
    // Completed before the node is tested, so the waiters resume even when it is gone; each of
    // them checks the node for itself.
    batch.complete(written);
    if (!self) co_return;
    _storedFlushRunning = false;
    // Callers that queued during this flush get theirs now. Without this they would wait until
    // some later text started one.
    if (_storedWaiting) _startStoredFlush();
  });
}

QCoro::Task<void> ChatNode::_onRecall(PeerPtr peer, ChannelPtr channel, Json message) {
  const std::optional<messages::RecallIn> in = messages::readRecall(message);
  if (!in) co_return;
  if (in->target) {
    const ChatItem* item = _find(peer->id(), *in->target);
    // Just items received from this peer qualify, so a peer cannot recall what was written here.
    // One already recalled needs no second edit.
    if (item && !item->out() && !item->recalled()) _markRecalled(ChatItem(*item));
  }
  if (!in->marker) co_return;
  // Answered whether or not the item was found, since the sender repeats its marker until this
  // acknowledgement arrives or the time limit passes.
  co_await channel->sendJson(messages::recallAck(*in->marker));
}

QCoro::Task<void> ChatNode::_onRecallAck(PeerPtr peer, ChannelPtr channel, Json message) {
  Q_UNUSED(channel);
  const std::optional<QString> marker = messages::markerOf(message);
  if (!marker) co_return;
  _changeItem(peer->id(), *marker, [](ChatItem& item) {
    // The id must belong to a system item, so this acknowledgement cannot mark an ordinary text as
    // delivered. Delivered is what ends the repeats in needsSending.
    if (!item.system() || item.status() == MessageStatus::delivered) return false;
    item.setStatus(MessageStatus::delivered);
    return true;
  });
  co_return;
}

// Looks for the recall marker itself and not the item's flag, so it also answers for an item that
// is no longer in the list.
bool ChatNode::_wasRecalled(const QString& conversation, const QString& itemId) const {
  const ChatStore::ChatList* list = _store->items(conversation);
  if (!list) return false;
  const QString marker = models::markerText(models::kRecallMarker, itemId);
  for (const ChatItem& item : *list)
    if (item.system() && item.text() == marker) return true;
  return false;
}

models::Time ChatNode::_parseTs(const Json& value) const { return chat_node::receivedTime(value, _now()); }

namespace {

bool isBeyond64Bits(const Json& value) {
  // An integer too long for 64 bits is still an integer, and far outside the range of times.
  // The reader keeps one up to 2^64 - 1 as an unsigned number and a longer one (10^20 on) as
  // a floating-point number: both are this one case, and so is any other number as far out.
  if (!value.is_number() || json::isInt(value)) return false;
  constexpr double twoTo63 = 9'223'372'036'854'775'808.0;
  // An unsigned value that got past the test above is at least 2^63, so it needs no conversion.
  // 10^20 arrives as a double and is beyond the bound as well, while 1.5 is not.
  const double magnitude = value.is_number_unsigned() ? twoTo63 : std::abs(value.get<double>());
  return magnitude >= twoTo63;
}

}  // namespace

// Turns a peer's timestamp into one that can be stored: a missing or non-integer value becomes
// `now`, and one outside the supported range throws.
models::Time chat_node::receivedTime(const Json& value, models::Time now) {
  // Must come before asInt: an integer too long for it would otherwise look like a missing time
  // and quietly become `now`.
  if (isBeyond64Bits(value)) throw std::out_of_range("Time out of range");
  const std::optional<qint64> ms = json::asInt(value);
  if (!ms) return now;
  if (!models::isTimeMsInRange(*ms)) throw std::out_of_range("Time out of range");
  const models::Time t = models::timeFromMs(*ms);
  // A sender whose clock runs ahead cannot place an item in the future: with now at 1000, a time
  // of 1500 becomes 1000 and 700 stays 700.
  return t > now ? now : t;
}
