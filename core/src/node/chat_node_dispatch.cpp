// The one catalogue of message kinds, with the checks that run before any handler.
#include <array>
#include <string_view>

#include "node/chat_node.h"
#include "node/chat_node_avatar.h"
#include "node/chat_node_calls.h"
#include "node/chat_node_extras.h"
#include "node/chat_node_files.h"
#include "node/chat_node_groups.h"
#include "node/chat_node_reactions.h"
#include "node/chat_node_relay.h"
#include "store/app_log.h"

namespace {

template <size_t N>
bool oneOf(std::string_view kind, const std::array<std::string_view, N>& kinds) {
  for (std::string_view k : kinds)
    if (k == kind) return true;
  return false;
}

constexpr std::array<std::string_view, 4> kExtrasKinds{"pin", "pin-ack", "typing", "seen"};
constexpr std::array<std::string_view, 2> kReactionKinds{"rx", "rx-ack"};
constexpr std::array<std::string_view, 6> kFileKinds{"file-accept", "file-decline", "file-start",
                                                     "file-end",    "file-done",    "file-cancel"};
constexpr std::array<std::string_view, 7> kCallKinds{"call-offer", "call-answer", "call-ice", "call-ring",
                                                     "call-busy",  "call-state",  "call-end"};
constexpr std::array<std::string_view, 10> kGroupKinds{"ginfo", "ginfo-req", "gsync",      "gsyncd",   "gmsg",
                                                       "gack",  "gfile-get", "gfile-miss", "gpic-get", "gpic"};
constexpr std::array<std::string_view, 4> kRelayKinds{"relay-put", "relay-deliver", "relay-ack", "relay-ok"};
constexpr std::array<std::string_view, 3> kAvatarKinds{"avatar", "avatar-get", "avatar-new"};

// The kind "t" of a control message, or nothing when it is missing or not a string.
std::optional<std::string> kindOf(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("t");
  if (it == message.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void warnDropped(PeerState& peer) {
  AppLog::warn(QStringLiteral("Bỏ bớt tin điều khiển từ ") + identity::fingerprint(peer.id()) +
               QStringLiteral(": quá nhiều (%1 tin)").arg(peer.droppedControl));
  peer.droppedControl = 0;
  peer.dropWarnedAt = peer.clock().monotonicMs();
}

// A flood must not push the rest of the log out: the first drop is written at once, the
// ones after it within the same second are counted into one line at the end of it.
void noteDropped(const PeerPtr& peer) {
  ++peer->droppedControl;
  if (peer->dropWarningDue) return;
  const qint64 now = peer->clock().monotonicMs();
  if (!peer->dropWarnedAt || now - *peer->dropWarnedAt >= 1000) {
    warnDropped(*peer);
    return;
  }
  peer->dropWarningDue = true;
  std::weak_ptr<PeerState> weak = peer;
  peer->clock().schedule(*peer->dropWarnedAt + 1000 - now, [weak] {
    const PeerPtr live = weak.lock();
    if (!live) return;
    live->dropWarningDue = false;
    if (live->droppedControl > 0) warnDropped(*live);
  });
}

}  // namespace

QCoro::Task<void> ChatNode::_onMessage(PeerPtr peer, ChannelPtr channel, ChannelMessage message) {
  const QString id = peer->id();
  try {
    co_await _handleMessage(std::move(peer), std::move(channel), std::move(message));
  } catch (...) {
    AppLog::warn(QStringLiteral("Bỏ qua một gói tin lỗi từ ") + identity::fingerprint(id) + QStringLiteral(": ") +
                 async::describe(std::current_exception()));
  }
}

QCoro::Task<void> ChatNode::_handleMessage(PeerPtr peer, ChannelPtr channel, ChannelMessage message) {
  const bool control = message.json.has_value();
  const std::optional<std::string> kind = control ? kindOf(*message.json) : std::nullopt;

  // From a blocked peer only a call offer passes, so that the call can be refused.
  if (isBlocked(peer->id()) && !(control && kind == "call-offer")) co_return;

  // Allowance: control messages only.
  if (control && !peer->spend()) {
    noteDropped(peer);
    co_return;
  }

  // File chunk.
  if (!control) {
    if (!message.chunkId || !message.chunkData) co_return;
    co_await _files->_onChunk(std::move(channel), *message.chunkId, *message.chunkData);
    co_return;
  }

  // The catalogue, in order. A missing or unknown kind is ignored.
  if (!kind) co_return;
  const Json& m = *message.json;
  const std::optional<QString> fid = json::getString(m, "fid");
  const std::string& t = *kind;

  if (t == "msg") {
    co_await _onText(peer, channel, m);
  } else if (t == "recall") {
    co_await _onRecall(peer, channel, m);
  } else if (t == "recall-ack") {
    co_await _onRecallAck(peer, channel, m);
  } else if (t == "ping") {
    Json pong = Json::object();
    pong["t"] = "pong";
    co_await channel->sendJson(pong);
  } else if (t == "pong") {
    // Receiving it already refreshed the channel's last-received time.
  } else if (t == "ack") {
    co_await _onAck(peer, channel, m);
  } else if (oneOf(t, kExtrasKinds)) {
    co_await _extras->_onExtrasMessage(peer, channel, m);
  } else if (oneOf(t, kReactionKinds)) {
    co_await _reactions->_onReactionMessage(peer, channel, m);
  } else if (t == "file-offer") {
    co_await _files->_onOffer(peer, channel, m);
  } else if (oneOf(t, kFileKinds)) {
    co_await _files->_onFileMessage(peer, channel, QString::fromStdString(t), fid, m);
  } else if (oneOf(t, kCallKinds)) {
    co_await _calls->_onCallMessage(peer, channel, m);
  } else if (oneOf(t, kGroupKinds)) {
    co_await _groups->_onGroupMessage(peer, channel, m);
  } else if (oneOf(t, kRelayKinds)) {
    co_await _relay->_onRelayMessage(peer, channel, m);
  } else if (oneOf(t, kAvatarKinds)) {
    co_await _avatars->_onAvatarMessage(peer, channel, m);
  } else if (t == "name-new") {
    _onNameNew(peer, channel, m);
  }
}
