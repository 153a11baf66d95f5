#include "scripted_peer.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include "async.h"
#include "node_harness.h"
#include "wire/transport.h"

namespace nodetest {

namespace {

QCoro::Task<void> readLink(std::shared_ptr<ScriptedPeer::Link> link) {
  async::Stream<ChannelMessage> messages = link->channel->messages();
  try {
    while (true) {
      std::optional<ChannelMessage> message = co_await messages.next();
      if (!message) break;
      link->records.append(*message);
      if (message->json)
        link->received.append(*message->json);
      else
        ++link->chunks;
    }
  } catch (...) {
  }
  link->ended = true;
}

}  // namespace

ScriptedPeer::ScriptedPeer(const QString& name, timing::Clock* clock) : _clock(clock) {
  _identity = NodeHarness::run(Identity::generate(name));
}

ScriptedPeer::~ScriptedPeer() {
  for (auto& link : _links) link->channel->close();
  if (_server) _server->close();
  NodeHarness::settle();
}

void ScriptedPeer::_adopt(std::shared_ptr<SecureChannel> channel) {
  auto link = std::make_shared<Link>();
  link->channel = std::move(channel);
  _links.append(link);
  async::guard(QStringLiteral("đọc kênh thử"), [link]() -> QCoro::Task<void> { co_await readLink(link); });
}

ScriptedPeer::Link* ScriptedPeer::connectTo(quint16 port, std::optional<QString> expectedPeerId,
                                            const QHostAddress& from) {
  auto* socket = new QTcpSocket();
  if (!from.isNull() && !socket->bind(from)) {
    delete socket;
    return nullptr;
  }
  socket->connectToHost(QHostAddress(QHostAddress::LocalHost), port);
  if (!NodeHarness::waitUntil([socket] { return socket->state() == QAbstractSocket::ConnectedState; }, 5000)) {
    delete socket;
    return nullptr;
  }
  auto transport = std::make_shared<SocketTransport>(socket);
  try {
    auto channel =
        NodeHarness::run(SecureChannel::handshake(transport, *_identity, std::nullopt, true, expectedPeerId, _clock));
    _adopt(std::move(channel));
  } catch (const std::exception& e) {
    qWarning("scripted peer hello failed: %s", e.what());
    return nullptr;
  }
  return current();
}

quint16 ScriptedPeer::listen() {
  if (!_server) {
    _server = new QTcpServer(this);
    _server->listen(QHostAddress(QHostAddress::LocalHost), 0);
    connect(_server, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = _server->nextPendingConnection()) {
        socket->setParent(nullptr);
        auto transport = std::make_shared<SocketTransport>(socket);
        QPointer<ScriptedPeer> self(this);
        async::guard(QStringLiteral("nhận kết nối thử"), [self, transport]() -> QCoro::Task<void> {
          if (!self) co_return;
          auto channel = co_await SecureChannel::handshake(transport, *self->_identity, std::nullopt, false,
                                                           std::nullopt, self->_clock);
          if (self) self->_adopt(std::move(channel));
        });
      }
    });
  }
  return _server->serverPort();
}

void ScriptedPeer::send(const Json& message) {
  if (Link* link = current()) {
    auto channel = link->channel;
    async::guard(QStringLiteral("gửi thử"), [channel, message]() -> QCoro::Task<void> {
      try {
        co_await channel->sendJson(message);
      } catch (...) {
      }
    });
  }
}

void ScriptedPeer::sendChunk(const QString& fileId, const QByteArray& data) {
  if (Link* link = current()) {
    auto channel = link->channel;
    async::guard(QStringLiteral("gửi thử"), [channel, fileId, data]() -> QCoro::Task<void> {
      try {
        co_await channel->sendChunk(fileId, data);
      } catch (...) {
      }
    });
  }
}

bool ScriptedPeer::sendAndFlush(const Json& message) {
  Link* link = current();
  if (!link) return false;
  try {
    NodeHarness::run(link->channel->sendJson(message));
    return true;
  } catch (...) {
    return false;
  }
}

QList<Json> ScriptedPeer::receivedOfType(const QString& type) const {
  QList<Json> out;
  if (Link* link = current())
    for (const Json& m : link->received)
      if (json::getString(m, "t") == type) out.append(m);
  return out;
}

bool ScriptedPeer::waitForType(const QString& type, int n, int timeoutMs) const {
  return NodeHarness::waitUntil([&] { return receivedOfType(type).size() >= n; }, timeoutMs);
}

bool ScriptedPeer::roundTrip(int timeoutMs) {
  const int pongs = int(receivedOfType(QStringLiteral("pong")).size());
  Json ping = Json::object();
  ping["t"] = "ping";
  send(ping);
  return waitForType(QStringLiteral("pong"), pongs + 1, timeoutMs);
}

void ScriptedPeer::close() {
  if (Link* link = current()) link->channel->close();
}

}  // namespace nodetest
