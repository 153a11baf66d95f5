// The table of message kinds, with the checks that run before any handler.

#include "node/chat_node.h"
#include "node/chat_node_avatar.h"
#include "node/chat_node_calls.h"
#include "node/chat_node_files.h"
#include "node/chat_node_groups.h"
#include "node/chat_node_reactions.h"
#include "node/chat_node_relay.h"
#include "store/app_log.h"
#include "wire/messages.h"

namespace {

// Notes one more line-worthy event in the peer's window. The first of a window is written at
// once (`write` (peer, 1, detail, false)); the ones after it within `windowMs` are counted
// into one line at the end of the window (`write` (peer, count, last detail, true)).
template <typename Write>
void noteInWindow(const PeerPtr& peer, LogWindow PeerState::*member, qint64 windowMs, QString detail, Write write) {
  LogWindow& window = (*peer).*member;
  ++window.count;
  window.last = std::move(detail);
  if (window.lineDue) return;
  const qint64 now = peer->clock().monotonicMs();
  auto flush = [member, write](PeerState& state, bool summary) {
    LogWindow& open = state.*member;
    write(state, open.count, open.last, summary);
    open.count = 0;
    open.last.clear();
    open.writtenAt = state.clock().monotonicMs();
  };
  if (!window.writtenAt || now - *window.writtenAt >= windowMs) {
    flush(*peer, false);
    return;
  }
  window.lineDue = true;
  std::weak_ptr<PeerState> weak = peer;
  peer->clock().schedule(*window.writtenAt + windowMs - now, [weak, member, flush] {
    const PeerPtr live = weak.lock();
    if (!live) return;
    LogWindow& open = (*live).*member;
    open.lineDue = false;
    if (open.count > 0) flush(*live, true);
  });
}

// A flood must not push the rest of the log out: the first drop is written at once, the
// ones after it within the same second are counted into one line at the end of it.
void noteDropped(const PeerPtr& peer) {
  noteInWindow(peer, &PeerState::drops, 1000, QString(), [](PeerState& state, int count, const QString&, bool) {
    AppLog::warn(QStringLiteral("Bỏ bớt tin điều khiển từ ") + identity::fingerprint(state.id()) +
                 QStringLiteral(": quá nhiều (%1 tin)").arg(count));
  });
}

// Messages whose handling failed (malformed ones) likewise, in windows of a minute: the
// first with its reason, then the count of the others and the last reason.
void noteRefused(const PeerPtr& peer, QString reason) {
  noteInWindow(peer, &PeerState::refusals, PeerState::refusalLogWindowMs, std::move(reason),
               [](PeerState& state, int count, const QString& last, bool summary) {
                 const QString who = identity::fingerprint(state.id());
                 if (!summary) {
                   AppLog::warn(QStringLiteral("Bỏ qua một gói tin lỗi từ ") + who + QStringLiteral(": ") + last);
                   return;
                 }
                 AppLog::warn(QStringLiteral("Bỏ qua thêm %1 gói tin lỗi từ ").arg(count) + who +
                              QStringLiteral(" trong %1 giây, lần cuối: ").arg(PeerState::refusalLogWindowMs / 1000) +
                              last);
               });
}

}  // namespace

QCoro::Task<void> ChatNode::_onMessage(PeerPtr peer, ChannelPtr channel, ChannelMessage message) {
  const PeerPtr entry = peer;
  try {
    co_await _handleMessage(std::move(peer), std::move(channel), std::move(message));
  } catch (...) {
    if (entry) noteRefused(entry, async::describe(std::current_exception()));
  }
}

void ChatNode::_addRoutes() {
  MessageRoutes& routes = _routes;
  routes.add("node", messages::kind::text, [this](const PeerPtr& peer, const ChannelPtr& channel, const Json& m) {
    return _onText(peer, channel, m);
  });
  routes.add("node", messages::kind::recall, [this](const PeerPtr& peer, const ChannelPtr& channel, const Json& m) {
    return _onRecall(peer, channel, m);
  });
  routes.add("node", messages::kind::recallAck, [this](const PeerPtr& peer, const ChannelPtr& channel, const Json& m) {
    return _onRecallAck(peer, channel, m);
  });
  routes.add("node", messages::kind::ping,
             [](const PeerPtr&, const ChannelPtr& channel, const Json&) -> QCoro::Task<void> {
               co_await channel->sendJson(messages::pong());
             });
  // Receiving it already refreshed the channel's last-received time.
  routes.addIgnored("node", messages::kind::pong);
  routes.add("node", messages::kind::ack, [this](const PeerPtr& peer, const ChannelPtr& channel, const Json& m) {
    return _onAck(peer, channel, m);
  });
  routes.addSync(
      "node", messages::kind::nameNew,
      [this](const PeerPtr& peer, const ChannelPtr& channel, const Json& m) { _onNameNew(peer, channel, m); });
  for (NodePart* part : std::as_const(_parts)) part->addRoutes(routes);
}

QCoro::Task<void> ChatNode::_handleMessage(PeerPtr peer, ChannelPtr channel, ChannelMessage message) {
  const bool control = message.json.has_value();
  const std::optional<std::string> kind = control ? messages::kindOf(*message.json) : std::nullopt;
  const MessageRoutes::Route* route = kind ? _routes.find(*kind) : nullptr;

  // From a blocked peer only a kind that lets the user refuse it passes (a call offer).
  if (isBlocked(peer->id()) && !(route && route->fromBlocked)) co_return;

  // Allowance: control messages only, known kinds or not.
  if (control && !peer->spend()) {
    noteDropped(peer);
    co_return;
  }

  // File chunk.
  if (!control) {
    if (!message.chunkId || !message.chunkData) co_return;
    co_await _files->onChunk(std::move(channel), *message.chunkId, *message.chunkData);
    co_return;
  }

  // A missing or unknown kind is ignored.
  if (!route) co_return;
  co_await MessageRoutes::run(*route, peer, channel, *message.json);
}
