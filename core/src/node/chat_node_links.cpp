// What strangers may hold of the node's listener: hellos in progress and established links
// of accepted connections, with room kept for contacts, and the pause of accepting when the
// process runs out of descriptors.
#include <QHostAddress>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>

#include "node/chat_node.h"
#include "store/app_log.h"

#ifndef Q_OS_WIN
#include <sys/socket.h>
#include <unistd.h>
#endif

bool ChatNode::_isContactAddress(const QString& source) const {
  for (const auto& [id, entry] : _peerTable) {
    if (!entry->address || _sourceOf(*entry->address) != source) continue;
    if (isKnown(id)) return true;
  }
  return false;
}

bool ChatNode::_admitHello(const QString& source) {
  const bool contact = _isContactAddress(source);
  int total = 0;
  int strangers = 0;
  int fromSource = 0;
  for (const auto& [id, hello] : _pendingHellos) {
    if (hello.source.isEmpty() || hello.gaveWay) continue;
    ++total;
    if (!hello.fromContact) ++strangers;
    if (hello.source == source) ++fromSource;
  }
  // The oldest hello of those `competes` picks that has stalled gives way, when there is one.
  const qint64 now = _clock.monotonicMs();
  auto giveWay = [&](const std::function<bool(const PendingHello&)>& competes) {
    PendingHello* oldest = nullptr;
    for (auto& [id, hello] : _pendingHellos) {
      if (hello.source.isEmpty() || hello.gaveWay || !competes(hello)) continue;
      if (now - hello.startedAt < helloGiveWayMs) continue;
      if (!oldest || hello.startedAt < oldest->startedAt) oldest = &hello;
    }
    if (!oldest) return false;
    oldest->gaveWay = true;
    // The hello ends with "Connection closed during handshake" on its next turn.
    if (auto transport = oldest->transport.lock()) transport->destroy();
    return true;
  };
  // One address competes only with itself.
  const int perAddress = contact ? maxPendingHellosPerAddress : maxStrangerHellosPerAddress;
  if (fromSource >= perAddress) return giveWay([&](const PendingHello& h) { return h.source == source; });
  if (!contact && strangers >= maxStrangerHellos) return giveWay([](const PendingHello& h) { return !h.fromContact; });
  if (total >= maxPendingHellos) {
    if (!contact) return giveWay([](const PendingHello& h) { return !h.fromContact; });
    return giveWay([](const PendingHello& h) { return !h.fromContact; }) ||
           giveWay([](const PendingHello&) { return true; });
  }
  return true;
}

bool ChatNode::_admitLink(const SecureChannel& channel, const QString& source, bool& stranger) {
  const QString id = channel.peerId();
  stranger = !isKnown(id);
  // A second link of a peer replaces its first or loses to it: it takes no further room.
  if (PeerPtr entry = peer(id); entry && entry->connected()) return true;

  std::erase_if(_inboundLinks, [](const InboundLink& link) {
    const ChannelPtr open = link.channel.lock();
    return !open || open->closed();
  });
  int total = 0;
  int strangers = 0;
  int fromSource = 0;
  for (const InboundLink& link : _inboundLinks) {
    ++total;
    if (!link.stranger) continue;
    ++strangers;
    if (link.source == source) ++fromSource;
  }
  // The stranger link of those `competes` picks that has been silent longest gives way (when
  // `idleOnly`, only after linkGiveWayIdleMs of silence).
  const qint64 now = _clock.monotonicMs();
  auto giveWay = [&](const std::function<bool(const InboundLink&)>& competes, bool idleOnly) {
    ChannelPtr quietest;
    qint64 quietSince = std::numeric_limits<qint64>::max();
    for (const InboundLink& link : _inboundLinks) {
      if (!link.stranger || !competes(link)) continue;
      ChannelPtr open = link.channel.lock();
      if (!open) continue;
      const qint64 heard = open->lastReceived();
      if (idleOnly && now - heard < linkGiveWayIdleMs) continue;
      if (heard < quietSince) {
        quietSince = heard;
        quietest = std::move(open);
      }
    }
    if (!quietest) return false;
    // Its reader ends and cleans up as for any closed link.
    quietest->close();
    std::erase_if(_inboundLinks, [&](const InboundLink& link) { return link.channel.lock() == quietest; });
    return true;
  };
  auto anyStranger = [](const InboundLink&) { return true; };
  if (!stranger) return total < maxLinks || giveWay(anyStranger, false);
  if (fromSource >= maxStrangerLinksPerAddress)
    return giveWay([&](const InboundLink& link) { return link.source == source; }, true);
  if (strangers >= maxStrangerLinks || total >= maxLinks) return giveWay(anyStranger, true);
  return true;
}

void ChatNode::_noteLink(const ChannelPtr& channel, const QString& source, bool stranger) {
  _inboundLinks.push_back(InboundLink{channel, source, stranger});
}

bool ChatNode::_cameAsStranger(const QString& peerId) const {
  if (models::isGroupConversation(peerId)) return false;
  const PeerPtr entry = peer(peerId);
  if (entry && entry->connected())
    for (const InboundLink& link : _inboundLinks)
      if (link.channel.lock() == entry->channel) return link.stranger;
  return !isKnown(peerId);
}

void ChatNode::_startAccepting() {
#ifndef Q_OS_WIN
  // QTcpServer cannot tell a listener out of descriptors from one with nothing to accept once
  // it has seen the latter (its socket keeps the first error it met): it would try again as
  // fast as the loop turns and never report it. The node accepts by itself instead.
  _server->pauseAccepting();
  _acceptNotifier = std::make_unique<QSocketNotifier>(_server->socketDescriptor(), QSocketNotifier::Read);
  connect(_acceptNotifier.get(), &QSocketNotifier::activated, this, [this] { _acceptWaiting(); });
#endif
}

void ChatNode::_stopAccepting() {
  if (_acceptRetry) _clock.cancel(std::exchange(_acceptRetry, 0));
  _acceptNotifier.reset();
}

void ChatNode::_acceptWaiting() {
#ifndef Q_OS_WIN
  if (!_server || _stopped) return;
  // A bounded number a turn, so that a crowd at the door holds up nothing else.
  for (int i = 0; i < acceptsPerTurn; ++i) {
    const int descriptor = ::accept4(int(_server->socketDescriptor()), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (descriptor < 0) {
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      _onAcceptError(QString::fromLocal8Bit(std::strerror(error)));
      return;
    }
    auto* socket = new QTcpSocket();
    if (!socket->setSocketDescriptor(descriptor)) {
      ::close(descriptor);
      delete socket;
      continue;
    }
    _onIncomingSocket(socket);
  }
#endif
}

void ChatNode::_onAcceptError(const QString& error) {
  if (!_server || _stopped) return;
  // Out of descriptors, the connection waits in the system's queue; trying again at once
  // would only fail again, as fast as the loop turns.
  if (_acceptNotifier)
    _acceptNotifier->setEnabled(false);
  else
    _server->pauseAccepting();
  ++_acceptFailures;
  const qint64 now = _clock.monotonicMs();
  if (!_acceptErrorLoggedAt || now - *_acceptErrorLoggedAt >= acceptLogWindowMs) {
    _acceptErrorLoggedAt = now;
    AppLog::warn(QStringLiteral("Lỗi ở cổng lắng nghe: ") + error);
  }
  if (_acceptRetry) return;
  _acceptRetry = _clock.schedule(acceptRetryMs, [this] {
    _acceptRetry = 0;
    if (_stopped || !_server) return;
    if (_acceptNotifier) {
      _acceptNotifier->setEnabled(true);
      _acceptWaiting();
    } else {
      _server->resumeAccepting();
    }
  });
}
