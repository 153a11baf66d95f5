// Typing: the composer's reports out, the peers' marks in.
#include "node/chat_node_typing.h"
#include "ignore.h"

#include "node/chat_node.h"
#include "node/message_routes.h"
#include "wire/messages.h"

const Group* Typing::_activeGroup(const QString& groupId) const {
  const Group* group = _store.group(groupId);
  return group && group->hasMember(_context.identity().id()) ? group : nullptr;
}

void Typing::addRoutes(MessageRoutes& routes) {
  routes.addSync(
      "typing", messages::kind::typing,
      [this](const PeerPtr& peer, const ChannelPtr& channel, const Json& m) { _onTyping(peer, channel, m); });
}

void Typing::stopTimers() {
  if (_typingTimer) _typingTimer->stop();
}

void Typing::_onTyping(const PeerPtr& peer, const ChannelPtr& channel, const Json& message) {
  const QString sender = peer->id();
  const std::optional<messages::TypingIn> in = messages::readTyping(message);
  if (!in) return;
  QString conversation;
  if (in->gid) {
    const QString groupId = *in->gid;
    const Group* group = _activeGroup(groupId);
    if (!group || !group->hasMember(sender)) return;
    conversation = models::groupConversationId(groupId);
  } else {
    if (!_reach._mayReachMeOver(*peer, *channel)) return;
    conversation = sender;
  }
  if (!in->on) {
    clearTyping(conversation, sender);
    return;
  }
  _typingBy.getOrInsert(conversation).insertOrAssign(sender, _context.clock().monotonicMs() + markMs);
  _scheduleTypingExpiry();
  _context._notify();
}

void Typing::setTyping(const QString& conversation, bool on) {
  if (_context.isStopped() || conversation == _context.identity().id()) return;
  if (!_settings.sendTyping) {
    _typingSentAt.remove(conversation);
    return;
  }
  const qint64 now = _context.clock().monotonicMs();
  const auto sentAt = _typingSentAt.constFind(conversation);
  if (on && sentAt != _typingSentAt.constEnd() && now - *sentAt < repeatMs) return;
  if (!on && sentAt == _typingSentAt.constEnd()) return;

  QStringList targets;
  const std::optional<QString> gid = models::groupIdOf(conversation);
  if (gid) {
    const Group* group = _activeGroup(*gid);
    if (!group) return;
    for (const QString& member : group->memberIds())
      if (member != _context.identity().id()) targets.append(member);
  } else {
    targets.append(conversation);
  }
  const Json signal = messages::typing(on, gid);
  if (on)
    _typingSentAt.insert(conversation, now);
  else
    _typingSentAt.remove(conversation);

  for (const QString& target : targets) {
    if (_reach.isBlocked(target) || !_reach.mayReachMe(target)) continue;
    const PeerPtr entry = _links.peer(target);
    if (!entry || !entry->connected()) continue;  // typing never dials
    ChannelPtr channel = entry->channel;
    _context._background(QStringLiteral("báo đang soạn tin"), [channel, signal]() -> QCoro::Task<void> {
      co_await ignore::task("a lost typing signal is not worth a retry or a log line",
                            [&] { return channel->sendJson(signal); });
    });
  }
}

QStringList Typing::typingIn(const QString& conversation) const {
  QStringList out;
  const OrderedMap<QString, qint64>* marks = _typingBy.find(conversation);
  if (!marks) return out;
  const qint64 now = _context.clock().monotonicMs();
  for (const auto& mark : *marks)
    if (mark.second > now && !_reach.isBlocked(mark.first)) out.append(mark.first);
  return out;
}

void Typing::_scheduleTypingExpiry() {
  if (_typingTimer) _typingTimer->stop();
  if (_context.isStopped()) return;
  const qint64 now = _context.clock().monotonicMs();
  std::optional<qint64> earliest;
  const QList<QString> conversations = _typingBy.keys();
  for (const QString& conversation : conversations) {
    OrderedMap<QString, qint64>* marks = _typingBy.find(conversation);
    if (!marks) continue;
    marks->removeIf([now](const QString&, qint64 expiry) { return expiry <= now; });
    if (marks->isEmpty()) {
      _typingBy.remove(conversation);
      continue;
    }
    for (const auto& mark : *marks)
      if (!earliest || mark.second < *earliest) earliest = mark.second;
  }
  if (!earliest) return;
  if (!_typingTimer) {
    _typingTimer = std::make_unique<timing::Timer>(_context.clock());
    QObject::connect(_typingTimer.get(), &timing::Timer::timeout, _context.context(), [this] {
      _context._notify();
      _scheduleTypingExpiry();
    });
  }
  _typingTimer->start(*earliest - now + slackMs, false);
}

void Typing::clearTyping(const QString& conversation, const QString& peerId) {
  OrderedMap<QString, qint64>* marks = _typingBy.find(conversation);
  if (!marks || !marks->remove(peerId)) return;
  if (marks->isEmpty()) _typingBy.remove(conversation);
  _context._notify();
}

void Typing::clearTypingBy(const QString& peerId) {
  const QList<QString> conversations = _typingBy.keys();
  for (const QString& conversation : conversations) clearTyping(conversation, peerId);
}

void Typing::forgetConversation(const QString& conversation) {
  _typingBy.remove(conversation);
  _typingSentAt.remove(conversation);
}

void Typing::forgetAll() {
  _typingBy.clear();
  _typingSentAt.clear();
}
