/*
 * Picks and builds the node that start-up runs. A factory set for tests wins, then the real
 * ChatNode behind a thin forwarding wrapper if the build has one, else the listener-only node. The
 * parts are moved all the way down, so the resulting node owns the store and the settings. The
 * listener-only node gets its store callback and its socket in start() and gives both up in
 * stop().
 */
#include "node_starter.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "app_log.h"
#include "async.h"

#if TESSARO_HAS_CHAT_NODE
#include "chat_node.h"
#endif

namespace {

// An empty function means no override: build() tests it as a bool and goes on to the default.
node_starter::Factory& factoryOverride() {
  static node_starter::Factory factory;
  return factory;
}

// The system's wording for a listening socket that could not be opened, so that the
// start-up error screen recognises a port in use.
int errnoFor(QAbstractSocket::SocketError error) {
  switch (error) {
    case QAbstractSocket::AddressInUseError:
      return EADDRINUSE;
    case QAbstractSocket::SocketAccessError:
      return EACCES;
    case QAbstractSocket::SocketAddressNotAvailableError:
      return EADDRNOTAVAIL;
    case QAbstractSocket::SocketResourceError:
      return EMFILE;
    default:
      // Zero means no match; start() then uses Qt's own errorString() instead of the system's
      // wording.
      return 0;
  }
}

// The stand-in for the chat node (see node_starter.h).
class ListenerOnlyNode : public AppNode {
 public:
  explicit ListenerOnlyNode(node_starter::NodeParts parts)
      : _downloadDir(std::move(parts.downloadDir)),
        _identity(std::move(parts.identity)),
        _identityFile(std::move(parts.identityFile)),
        _settings(std::move(parts.settings)),
        _store(std::move(parts.store)) {}

  ~ListenerOnlyNode() override {
    // The store is a member and is destroyed after this body, so the callback is dropped while the
    // store still exists.
    if (_store) _store->onChange = {};
  }

  QCoro::Task<void> start() override {
    QPointer<ListenerOnlyNode> self(this);
    // The emit is posted rather than made inside the store's callback. The node may be stopped or
    // deleted before the posted call runs, so both are checked there.
    _store->onChange = [self] {
      async::post(self.data(), [self] {
        if (self && !self->_stopped) emit self->changes();
      });
    };
    _store->load();
    _server = new QTcpServer(this);
    // Under the test runner nothing listens beyond loopback.
    const bool testRun = qEnvironmentVariable(settings::kTestRunnerVariable) == QLatin1String("true");
    const QHostAddress address = testRun ? QHostAddress(QHostAddress::LocalHost) : QHostAddress(QHostAddress::AnyIPv4);
    // Port 0 lets the system choose a free port, which port() reads back from the server. On
    // failure the exception reaches whoever awaits start(); AddressInUseError, for example, ends
    // the message with the system's text for EADDRINUSE.
    if (!_server->listen(address, 0)) {
      const int code = errnoFor(_server->serverError());
      const QString reason = code != 0 ? QString::fromLocal8Bit(std::strerror(code)) : _server->errorString();
      throw std::runtime_error(
          QStringLiteral("listen %1:0: %2").arg(address.toString(), reason).toStdString());
    }
    connect(_server, &QTcpServer::newConnection, this, [this] {
      // One signal can stand for several waiting connections, so the queue is drained until it
      // answers null.
      while (QTcpSocket* socket = _server->nextPendingConnection()) {
        socket->abort();
        socket->deleteLater();
      }
    });
    co_return;
  }

  QCoro::Task<void> stop() override {
    if (_stopped) co_return;
    // Set before the wait below, so a second stop() during the store's close returns at once and
    // changes already posted are not emitted.
    _stopped = true;
    if (_server != nullptr) _server->close();
    _store->onChange = {};
    try {
      co_await _store->close();
    } catch (const std::exception& e) {
      // A failed write is only logged, so that stopping still runs to its end. The log itself is
      // stopped last because the lines before it still write to it.
      AppLog::warn(QStringLiteral("Lỗi khi ghi lịch sử: ") + QString::fromUtf8(e.what()));
    }
    AppLog::info(QStringLiteral("Đã dừng"));
    AppLog::stop();
  }

  int port() const override { return _server != nullptr ? _server->serverPort() : 0; }
  QString peerId() const override { return _identity.id(); }
  AppSettings& settings() override { return _settings; }
  bool isChatNode() const override { return false; }
#if TESSARO_HAS_CHAT_NODE
  ChatNode* chatNode() override { return nullptr; }
#endif

 private:
  QString _downloadDir;
  Identity _identity;
  QString _identityFile;
  AppSettings _settings;
  std::unique_ptr<ChatStore> _store;
  QTcpServer* _server = nullptr;
  bool _stopped = false;
};

#if TESSARO_HAS_CHAT_NODE
// The chat node, built with its five named values in their order.
class ChatNodeSeam : public AppNode {
 public:
  // Each argument moves a different member of parts, so the order in which they are evaluated does
  // not matter.
  explicit ChatNodeSeam(node_starter::NodeParts parts)
      : _node(std::make_unique<ChatNode>(std::move(parts.downloadDir), std::move(parts.identity),
                                         std::move(parts.identityFile), std::move(parts.settings),
                                         std::move(parts.store))) {
    connect(_node.get(), &ChatNode::changes, this, &AppNode::changes);
  }
  QCoro::Task<void> start() override { co_await _node->start(); }
  QCoro::Task<void> stop() override { co_await _node->stop(); }
  int port() const override { return _node->port(); }
  QString peerId() const override { return _node->identity().id(); }
  AppSettings& settings() override { return _node->settings(); }
  bool isChatNode() const override { return true; }
  ChatNode* chatNode() override { return _node.get(); }

 private:
  std::unique_ptr<ChatNode> _node;
};
#endif

}  // namespace

namespace node_starter {

std::unique_ptr<AppNode> buildListenerOnlyNode(NodeParts parts) {
  return std::make_unique<ListenerOnlyNode>(std::move(parts));
}

std::unique_ptr<AppNode> build(NodeParts parts) {
  if (factoryOverride()) return factoryOverride()(std::move(parts));
#if TESSARO_HAS_CHAT_NODE
  return std::make_unique<ChatNodeSeam>(std::move(parts));
#else
  return buildListenerOnlyNode(std::move(parts));
#endif
}

void setFactoryForTesting(Factory factory) { factoryOverride() = std::move(factory); }

}  // namespace node_starter
