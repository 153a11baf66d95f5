/*
 * Acts as the far side of a node's connections, over TCP or over an in-memory pair of pipes, with
 * a real handshake in both cases. A channel that finishes its handshake goes through _adopt, which
 * files it as a Link and starts readLink, the loop that sorts incoming records until the stream
 * ends. Sends go out on the newest link, and the waiting helpers look at what its reader has
 * recorded. Reading and queued sending are tasks on the event loop, so they move on only while a
 * test lets that loop run.
 */
#include "scripted_peer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <limits>

#include "async.h"
#include "node/chat_node_avatar.h"
#include "node/node_inside.h"
#include "node_harness.h"
#include "wire/transport.h"

namespace nodetest {

namespace {

// Processes events until the condition holds, sleeping until the next event (a memory
// link's records come as queued calls) with a heartbeat for the deadline; false after
// timeoutMs of real time.
bool waitForEvents(const std::function<bool()>& condition, int timeoutMs) {
  if (condition()) return true;
  QDeadlineTimer deadline(timeoutMs);
  QTimer heartbeat;
  // WaitForMoreEvents blocks until some event comes; without this tick an idle loop would never
  // get to the deadline check.
  heartbeat.start(10);
  while (true) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    // processEvents alone does not run deferred deletes posted at this loop level, so they are
    // sent by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (condition()) return true;
    if (deadline.hasExpired()) return false;
  }
}

// One end of a memory link.
class MemoryTransport : public Transport {
 public:
  // Shared state of one side, kept apart from the transport so that a stream or a flush still in
  // use can outlive the transport object.
  struct End {
    // What the far end sent; never full (the reader is the test's own loop).
    async::Pipe<QByteArray> in{std::numeric_limits<qint64>::max()};
    bool destroyed = false;
    // Weak, since the two ends point at each other and would otherwise keep each other alive.
    std::weak_ptr<End> far;
  };

  MemoryTransport(std::shared_ptr<End> end, QString where) : _end(std::move(end)), _where(std::move(where)) {}
  ~MemoryTransport() override { destroy(); }

  async::Stream<QByteArray> input() override {
    // Made on the first call; later calls give back the same stream, so reading goes on where it
    // was.
    if (!_input.isValid()) {
      // Nothing comes out once this end is destroyed, even what was still buffered.
      auto end = _end;
      auto bytes = std::make_shared<async::Stream<QByteArray>>(end->in.stream());
      _input = async::Stream<QByteArray>(
          [end, bytes]() -> QCoro::Task<std::optional<QByteArray>> {
            if (end->destroyed) co_return std::nullopt;
            std::optional<QByteArray> chunk = co_await bytes->next();
            // Asked again after the wait, since destroy() may have come meanwhile; a chunk that
            // arrived is then dropped.
            if (end->destroyed) co_return std::nullopt;
            co_return chunk;
          },
          [bytes] { bytes->cancel(); });
    }
    return _input;
  }
  void add(QByteArray bytes) override {
    if (_end->destroyed) return;
    // Bytes for a far end that is gone or destroyed are dropped without an error; the sender
    // learns of it from flush().
    if (auto far = _end->far.lock(); far && !far->destroyed) far->in.push(std::move(bytes));
  }
  QCoro::Task<void> flush() override { return _flush(_end); }
  void destroy() override {
    if (_end->destroyed) return;
    // Set before the pipes are closed, so a reader woken by the closing already finds this end
    // destroyed. It also makes a second call, such as the destructor's, do nothing.
    _end->destroyed = true;
    _end->in.close();
    if (auto far = _end->far.lock()) far->in.close();
  }
  QString where() const override { return _where; }
  bool viaRelay() const override { return false; }
  bool writesTogether() const override { return true; }

 private:
  static QCoro::Task<void> _flush(std::shared_ptr<End> end) {
    const std::shared_ptr<End> far = end->far.lock();
    if (end->destroyed || !far || far->destroyed) throw TransportError("Connection closed");
    co_return;
  }

  std::shared_ptr<End> _end;
  QString _where;
  async::Stream<QByteArray> _input;
};

// Takes the link by value, so the records have a place to go even after the peer is gone. A read
// error ends the loop just like a normal end of the stream, and `ended` is set in both cases.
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

MemoryLink memoryLink(const QString& firstWhere, const QString& secondWhere) {
  auto first = std::make_shared<MemoryTransport::End>();
  auto second = std::make_shared<MemoryTransport::End>();
  // The weak pointers can be set only once both ends exist; from the return on, each transport
  // owns its own end.
  first->far = second;
  second->far = first;
  return MemoryLink{std::make_shared<MemoryTransport>(first, firstWhere),
                    std::make_shared<MemoryTransport>(second, secondWhere)};
}

ScriptedPeer::ScriptedPeer(const QString& name, timing::Clock* clock) : _clock(clock) {
  // The constructor waits for the identity, because id(), identity() and the handshakes read the
  // optional without checking it.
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
  // Filed before the reader starts, so the link is already current() when its first record is
  // stored.
  _links.append(link);
  async::guard(QStringLiteral("đọc kênh thử"), [link]() -> QCoro::Task<void> { co_await readLink(link); });
}

ScriptedPeer::Link* ScriptedPeer::connectTo(quint16 port, std::optional<QString> expectedPeerId,
                                            const QHostAddress& from) {
  auto* socket = new QTcpSocket();
  // The source address must be bound before connecting; without one the system chooses it.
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
    // The peer gives no avatar hash, and `true` makes it the dialling side.
    auto channel =
        NodeHarness::run(SecureChannel::handshake(transport, *_identity, std::nullopt, true, expectedPeerId, _clock));
    _adopt(std::move(channel));
  } catch (const std::exception& e) {
    qWarning("scripted peer hello failed: %s", e.what());
    // A failed hello adds no link, so current() still gives the older one although this call
    // returns null.
    return nullptr;
  }
  return current();
}

ScriptedPeer::Link* ScriptedPeer::linkInMemory(ChatNode& node) {
  const MemoryLink link = memoryLink(QStringLiteral("nút thử trong bộ nhớ"), QStringLiteral("bạn thử trong bộ nhớ"));
  // Shared with both tasks, so a hello that ends after the wait below has given up still writes to
  // live memory.
  struct Hellos {
    ChannelPtr mine;
    ChannelPtr theirs;
    int ended = 0;
  };
  auto hellos = std::make_shared<Hellos>();
  // The two sides run at once, each on its own task, as over a socket.
  async::guard(QStringLiteral("chào thử trong bộ nhớ"),
               [hellos, transport = link.first, identity = *_identity, nodeId = node.identity().id(),
                clock = _clock]() -> QCoro::Task<void> {
                 try {
                   hellos->mine =
                       co_await SecureChannel::handshake(transport, identity, std::nullopt, true, nodeId, clock);
                 } catch (...) {
                   // Destroying this end also closes the other's input, so the other hello is not
                   // left waiting for bytes.
                   transport->destroy();
                 }
                 // Counted after success and failure alike; 2 means both sides are through, and
                 // the two channels tell how it went.
                 ++hellos->ended;
               });
  async::guard(QStringLiteral("chào thử trong bộ nhớ"),
               [hellos, transport = link.second, identity = node.identity(), avatar = node.avatars().ownAvatarHash(),
                clock = &node.clock()]() -> QCoro::Task<void> {
                 try {
                   hellos->theirs =
                       co_await SecureChannel::handshake(transport, identity, avatar, false, std::nullopt, clock);
                 } catch (...) {
                   transport->destroy();
                 }
                 ++hellos->ended;
               });
  if (!waitForEvents([hellos] { return hellos->ended == 2; }, 5000) || !hellos->mine || !hellos->theirs) {
    link.first->destroy();
    return nullptr;
  }
  // The node answers with the channel it keeps. If that is a different one, the peer closes its
  // side and files no link.
  if (inside(node)._register(hellos->theirs) != hellos->theirs) {
    hellos->mine->close();
    return nullptr;
  }
  _adopt(hellos->mine);
  return current();
}

quint16 ScriptedPeer::listen() {
  // The server is made once; later calls return the same port.
  if (!_server) {
    _server = new QTcpServer(this);
    _server->listen(QHostAddress(QHostAddress::LocalHost), 0);
    connect(_server, &QTcpServer::newConnection, this, [this] {
      // One signal can stand for several waiting sockets, so all of them are taken.
      while (QTcpSocket* socket = _server->nextPendingConnection()) {
        // A pending socket is a child of the server; detached, it is not deleted along with it.
        socket->setParent(nullptr);
        auto transport = std::make_shared<SocketTransport>(socket);
        QPointer<ScriptedPeer> self(this);
        async::guard(QStringLiteral("nhận kết nối thử"), [self, transport]() -> QCoro::Task<void> {
          if (!self) co_return;
          auto channel = co_await SecureChannel::handshake(transport, *self->_identity, std::nullopt, false,
                                                           std::nullopt, self->_clock);
          // Checked again because the peer may have been destroyed during the handshake.
          if (self) self->_adopt(std::move(channel));
        });
      }
    });
  }
  return _server->serverPort();
}

void ScriptedPeer::send(const Json& message) {
  if (Link* link = current()) {
    // The task holds the channel itself, so the send does not depend on the link or the peer. Its
    // errors are dropped, as nobody waits for the result.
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
  // Counts from the start of the link, not from this call: with n = 1 it returns at once if such a
  // message came earlier.
  return NodeHarness::waitUntil([&] { return receivedOfType(type).size() >= n; }, timeoutMs);
}

bool ScriptedPeer::roundTrip(int timeoutMs) {
  // Taken before the ping goes out: with 2 pongs already recorded, the wait is for 3, so an old
  // pong cannot satisfy it.
  const int pongs = int(receivedOfType(QStringLiteral("pong")).size());
  Json ping = Json::object();
  ping["t"] = "ping";
  send(ping);
  return waitForType(QStringLiteral("pong"), pongs + 1, timeoutMs);
}

void ScriptedPeer::close() {
  // The link stays in the list and remains current(), so what it received can still be read.
  if (Link* link = current()) link->channel->close();
}

}  // namespace nodetest
