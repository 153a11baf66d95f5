#pragma once
// A stand-in for the chat node behind the app's node seam, for start-up tests.
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "async.h"
#include "node_starter.h"
#include "store/app_log.h"

namespace test_support {

// The system's wording for a listening socket that could not be opened, so that the
// start-up error screen recognises a port in use.
inline int listenErrno(QAbstractSocket::SocketError error) {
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
      return 0;
  }
}

// A node that owns the store and the settings, loads the store, holds a TCP listening
// socket as the chat node would and closes every connection made to it at once: no
// discovery, no peers, no messages. Start-up tests run the app on it.
class ListenerOnlyNode : public AppNode {
 public:
  explicit ListenerOnlyNode(node_starter::NodeParts parts)
      : _downloadDir(std::move(parts.downloadDir)),
        _identity(std::move(parts.identity)),
        _identityFile(std::move(parts.identityFile)),
        _settings(std::move(parts.settings)),
        _store(std::move(parts.store)) {}

  ~ListenerOnlyNode() override {
    if (_store) _store->onChange = {};
  }

  QCoro::Task<void> start() override {
    QPointer<ListenerOnlyNode> self(this);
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
    if (!_server->listen(address, 0)) {
      const int code = listenErrno(_server->serverError());
      const QString reason = code != 0 ? QString::fromLocal8Bit(std::strerror(code)) : _server->errorString();
      throw std::runtime_error(QStringLiteral("listen %1:0: %2").arg(address.toString(), reason).toStdString());
    }
    connect(_server, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = _server->nextPendingConnection()) {
        socket->abort();
        socket->deleteLater();
      }
    });
    co_return;
  }

  QCoro::Task<void> stop() override {
    if (_stopped) co_return;
    _stopped = true;
    if (_server != nullptr) _server->close();
    _store->onChange = {};
    try {
      co_await _store->close();
    } catch (const std::exception& e) {
      AppLog::warn(QStringLiteral("Lỗi khi ghi lịch sử: ") + QString::fromUtf8(e.what()));
    }
    AppLog::info(QStringLiteral("Đã dừng"));
    AppLog::stop();
  }

  int port() const override { return _server != nullptr ? _server->serverPort() : 0; }
  QString peerId() const override { return _identity.id(); }
  AppSettings& settings() override { return _settings; }
  bool isChatNode() const override { return false; }
  ChatNode* chatNode() override { return nullptr; }

 private:
  QString _downloadDir;
  Identity _identity;
  QString _identityFile;
  AppSettings _settings;
  std::unique_ptr<ChatStore> _store;
  QTcpServer* _server = nullptr;
  bool _stopped = false;
};

inline std::unique_ptr<AppNode> buildListenerOnlyNode(node_starter::NodeParts parts) {
  return std::make_unique<ListenerOnlyNode>(std::move(parts));
}

}  // namespace test_support
