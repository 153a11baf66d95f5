#pragma once
// The relay client: the one TCP link of the local user to the relay server (the bridge).
//
// Over that link it logs in with the identity key (challenge signature, optional access
// token), keeps the roster of peers online at the relay, opens and accepts relayed
// connections (each one a Transport on which the node runs an ordinary SecureChannel),
// stores and receives sealed mail, and receives the ICE server list for calls. It
// reconnects by itself with a back-off of 1, 2, 4, 8, 16, 30, 30, ... seconds.
//
// Every time-out, the ping, the watchdog and the back-off run on the injected clock.
// Secrets (the token, the login frame, the ICE server objects, which may hold TURN
// credentials) are never logged.
//
// Events are delivered queued, never inside the call that caused them: changes() after
// every state, message or roster change; incoming() for each relayed connection a peer
// opened; mailbox() for each sealed object the relay delivers. After stop() the three
// streams end with closed() and nothing further is emitted.
//
// `bridge_protocol`, `sealed`, `bridge_client`: relay frames and control vocabulary, sealed store-and-forward
// messages, the relay client (login by challenge signature, roster, relayed connections as `Transport`s, mailbox,
// ping/watchdog, back-off; connect attempts tracked by a generation)
#include "async.h"
#include "json.h"
#include "ordered_map.h"
#include "timing.h"
#include "wire/identity.h"
#include "wire/protocol.h"
#include "wire/transport.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <qcorotask.h>
#include <stdexcept>

class QTcpSocket;

enum class BridgeState { off, connecting, online, failed };

namespace bridge_client {

// The state's name: "off", "connecting", "online", "failed".
QString stateName(BridgeState state);
// Its text form: "BridgeState." followed by the name.
QString toString(BridgeState state);

}  // namespace bridge_client

// BridgeClient::open refused by the client's state or by the relay, or ended by the loss
// of the link. what() is the UTF-8 of message().
class BridgeStateError : public std::runtime_error {
 public:
  explicit BridgeStateError(const QString& message) : std::runtime_error(message.toStdString()), _message(message) {}
  const QString& message() const { return _message; }

 private:
  QString _message;
};

// BridgeClient::open without an answer in time ("Máy trung chuyển không trả lời").
class BridgeTimeoutError : public std::runtime_error {
 public:
  explicit BridgeTimeoutError(const QString& message) : std::runtime_error(message.toStdString()), _message(message) {}
  const QString& message() const { return _message; }

 private:
  QString _message;
};

class BridgeClient : public QObject {
  Q_OBJECT
 public:
  using NameGetter = std::function<QString()>;

  // A relayed connection that a peer opened to this client.
  struct IncomingConnection {
    QString peerId;
    std::shared_ptr<Transport> transport;
  };

  static constexpr quint16 defaultPort = 45900;
  static constexpr qint64 connectTimeoutMs = 10'000;
  static constexpr qint64 openTimeoutMs = 20'000;
  static constexpr qint64 pingIntervalMs = 25'000;
  static constexpr qint64 watchdogIntervalMs = 25'000;
  static constexpr qint64 silenceLimitMs = 70'000;
  static constexpr int maxBackoffSeconds = 30;
  static constexpr int maxRoster = 2'000;
  static constexpr int maxRelayedConnections = 64;
  // Bytes of one relayed connection that may wait unread before the connection is ended
  // (the relay link itself is never held back for one connection).
  static constexpr qint64 relayedInputLimit = 32 * 1024 * 1024;

  // Texts of the system (shown to the user through `message` and open() failures).
  static const QString textNotConnected;   // "Chưa kết nối máy trung chuyển"
  static const QString textNoAnswer;       // "Máy trung chuyển không trả lời"
  static const QString textClosedByRelay;  // "Máy trung chuyển đã đóng kết nối"
  static const QString textLinkLost;       // "Mất kết nối máy trung chuyển"
  static const QString textRelayError;     // "Máy trung chuyển báo lỗi"
  static const QString textRefreshing;     // "Làm mới kết nối mạng"
  static const QString textCannotConnect;  // "Không kết nối được máy trung chuyển: "

  // Connects nothing. host and token as the node passes them (trimmed; no token when
  // blank). `clock` (the default clock when null) must outlive the client.
  BridgeClient(QString host, Identity identity, NameGetter nameGetter, qint64 port, std::optional<QString> token,
               timing::Clock* clock = nullptr, QObject* parent = nullptr);
  ~BridgeClient() override;
  BridgeClient(const BridgeClient&) = delete;
  BridgeClient& operator=(const BridgeClient&) = delete;

  // Clears the stopped mark (unless stop() already ran) and runs one connection attempt.
  QCoro::Task<void> start();
  // Stops for good: cancels every timer and the attempt in flight, tears down to off with
  // no message, then ends the three event streams. A stopped client never starts again.
  QCoro::Task<void> stop();
  // A relayed connection to the peer. Fails with BridgeStateError ("Chưa kết nối máy trung
  // chuyển" when not online; the relay's text on its "error"; the teardown text when the
  // link goes down first) or BridgeTimeoutError after 20 s without an answer.
  QCoro::Task<std::shared_ptr<Transport>> open(QString peerId);
  // Sends {"t": "mbox-put", "env"} when online; otherwise nothing. Never fails.
  void putMail(const Json& env);
  // Sends {"t": "mbox-ack", "id"} when online; otherwise nothing. Never fails.
  void ackMail(const QString& id);
  // With a roster: whether it holds the id; without one: whether the client is online.
  bool isPeerOnline(const QString& peerId) const;
  // The node's network refresh: resets the back-off; with force and a link, tears down to
  // connecting ("Làm mới kết nối mạng") and reconnects at once; without a link (and no
  // attempt in flight), connects; otherwise sends a ping. Nothing once stopped.
  QCoro::Task<void> refresh(bool force);
  // Milliseconds since the last frame from the relay (or since construction).
  qint64 silence() const;
  // "<host>:<port>".
  QString where() const;

  BridgeState state() const { return _state; }
  const std::optional<QString>& message() const { return _message; }
  // Peer id → cleaned display name, in the relay's order; at most maxRoster entries.
  const OrderedMap<QString, QString>& roster() const { return _roster; }
  // The ICE server objects of the relay (each with a string "urls"); a JSON array.
  const Json& iceServers() const { return _iceServers; }
  bool rosterEnabled() const { return _rosterEnabled; }
  const QString& host() const { return _host; }
  qint64 port() const { return _port; }
  bool hasToken() const { return _token.has_value(); }
  bool isStopped() const { return _stopped; }
  // Whether the event streams have ended (after stop()).
  bool isClosed() const { return _streamsClosed; }
  int backoffSeconds() const { return _backoffSeconds; }
  int relayedConnectionCount() const { return static_cast<int>(_relayedConnections.size()); }
  int pendingOpenCount() const { return static_cast<int>(_pendingOpens.size()); }
  // Whether a connection attempt is in flight (the TCP connect has not finished yet).
  bool isConnecting() const { return _attempt != nullptr; }

  // Handles one payload as if the relay link had delivered it (the fuzz targets drive
  // the frame handling through this without a socket; frames it answers are dropped).
  void receiveFrameForTesting(const protocol::ByteView& payload) { _onFrame(payload); }

  // Where errors in the handling of a relay control message go (a "hello" whose challenge
  // is not Base64, a "ready" whose peer list is not a list, ...): the handling of that one
  // message is abandoned and the link stays up. The app installs its handler of uncaught
  // errors here; without one, the error is logged as a warning. Process-wide; set on the
  // event loop's thread.
  using ErrorHandler = std::function<void(std::exception_ptr)>;
  static void setUncaughtErrorHandler(ErrorHandler handler);

 Q_SIGNALS:
  void changes();
  void incoming(const BridgeClient::IncomingConnection& connection);
  void mailbox(const Json& env);
  // The end of changes(), incoming() and mailbox() (after stop()).
  void closed();

 private:
  class RelayTransport;
  struct Attempt;
  struct Link;
  struct PendingOpen {
    async::Completion<std::shared_ptr<Transport>> result;
    quint64 timer = 0;
  };

  void _connect();
  QCoro::Task<void> _runAttempt(std::shared_ptr<Attempt> attempt);
  void _linkUp(QTcpSocket* socket);
  QCoro::Task<void> _readLink(std::shared_ptr<Link> link);
  void _scheduleReconnect();
  void _lost(const QString& text);
  void _teardown(BridgeState state, std::optional<QString> text);
  void _notify();
  void _emitQueued(std::function<void()> emitter);
  void _send(const QByteArray& frame);
  void _sendControl(const Json& message);
  QCoro::Task<void> _flushLink();
  void _onFrame(const protocol::ByteView& payload);
  void _onControl(const Json& message);
  void _onHello(const Json& message);
  QCoro::Task<void> _answerHello(QByteArray challenge, quint64 linkGeneration);
  void _onReady(const Json& message);
  void _readIce(const Json* value);
  void _onOpened(const Json& message);
  void _onIncoming(const Json& message);
  void _onError(const Json& message);
  static void _reportControlError(std::exception_ptr error);
  std::shared_ptr<RelayTransport> _createSession(quint32 sid);
  void _closeSession(quint32 sid, const RelayTransport* transport);
  void _failPendingOpens(const QString& text);

  // Given.
  Identity _identity;
  QString _host;
  qint64 _port;
  std::optional<QString> _token;
  NameGetter _nameGetter;
  timing::Clock& _clock;

  OrderedMap<QString, QString> _roster;
  std::map<quint32, std::shared_ptr<RelayTransport>> _relayedConnections;
  std::map<qint64, PendingOpen> _pendingOpens;
  // The relay link while it is up, and the connection attempt in flight (at most one).
  std::shared_ptr<Link> _link;
  std::shared_ptr<Attempt> _attempt;
  // Grows with every attempt and every teardown: work that waited on an older one drops.
  quint64 _generation = 0;
  quint64 _reconnectTimer = 0;
  std::unique_ptr<timing::Timer> _pingTimer;
  std::unique_ptr<timing::Timer> _watchdogTimer;
  qint64 _lastHeard;
  qint64 _nextRid = 1;
  int _backoffSeconds = 1;
  bool _stopped = false;
  bool _streamsClosed = false;
  BridgeState _state = BridgeState::off;
  std::optional<QString> _message;
  Json _iceServers = Json::array();
  bool _rosterEnabled = true;
};
