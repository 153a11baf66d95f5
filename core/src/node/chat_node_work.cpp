// Work of the node that stop() ends and waits for: the hellos in progress (with the caps on
// hellos of accepted connections) and the channel readers.
#include <QHostAddress>
#include <vector>

#include "ignore.h"
#include "node/chat_node.h"
#include "node/chat_node_avatar.h"

namespace {

// How many turns of the event loop stop() gives the hellos and readers it ended to unwind.
// Each turn resumes what the previous one woke; a reader stuck in a handler that waits for
// something else (a time-out on the node's clock) does not hold stop() back for longer.
constexpr int stopTurns = 200;

}  // namespace

QString ChatNode::_sourceOf(const QHostAddress& address) {
  bool isV4 = false;
  const quint32 v4 = address.toIPv4Address(&isV4);  // also unwraps ::ffff:a.b.c.d
  return isV4 ? QHostAddress(v4).toString() : address.toString();
}

QCoro::Task<ChannelPtr> ChatNode::_runHello(std::shared_ptr<Transport> transport, bool outgoing,
                                            std::optional<QString> expectedPeerId, QString source) {
  QPointer<ChatNode> self(this);
  const quint64 id = ++_nextHello;
  const bool fromContact = !source.isEmpty() && _isContactAddress(source);
  _pendingHellos.emplace(id, PendingHello{transport, source, _clock.monotonicMs(), fromContact});
  std::exception_ptr error;
  ChannelPtr channel;
  try {
    channel = co_await SecureChannel::handshake(transport, _identity, _avatars->ownAvatarHash(), outgoing,
                                                std::move(expectedPeerId), &_clock);
  } catch (...) {
    error = std::current_exception();
  }
  if (self) _pendingHellos.erase(id);
  if (error) std::rethrow_exception(error);
  co_return channel;
}

QCoro::Task<ChannelPtr> ChatNode::_tryHello(std::shared_ptr<Transport> transport, bool outgoing,
                                            std::optional<QString> expectedPeerId, QString source) {
  ChannelPtr channel;
  try {
    channel = co_await _runHello(std::move(transport), outgoing, std::move(expectedPeerId), std::move(source));
  } catch (...) {
    ignore::caught("a hello that fails is a null channel");
    channel.reset();
  }
  co_return channel;
}

QCoro::Task<void> ChatNode::_endPendingWork() {
  QPointer<ChatNode> self(this);
  // A hello ends when its link does: "Connection closed during handshake".
  std::vector<std::shared_ptr<Transport>> links;
  for (const auto& [id, hello] : _pendingHellos)
    if (auto transport = hello.transport.lock()) links.push_back(std::move(transport));
  for (const auto& transport : links) transport->destroy();
  links.clear();
  // A reader ends with its channel's messages.
  std::vector<ChannelPtr> channels;
  for (const auto& [id, reader] : _channelReaders)
    if (auto channel = reader.lock()) channels.push_back(std::move(channel));
  for (const ChannelPtr& channel : channels) channel->close();
  channels.clear();
  for (int turn = 0; turn < stopTurns && (!_pendingHellos.empty() || !_channelReaders.empty()); ++turn) {
    co_await async::yieldToLoop();
    if (!self) co_return;
  }
}
