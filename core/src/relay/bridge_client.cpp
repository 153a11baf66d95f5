#include "relay/bridge_client.h"

#include "encoding.h"
#include "ignore.h"
#include "relay/bridge_protocol.h"
#include "store/settings.h"
#include "wire/labels.h"

#include <QTcpSocket>
#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

const QString BridgeClient::textNotConnected = QStringLiteral("Chưa kết nối máy trung chuyển");
const QString BridgeClient::textNoAnswer = QStringLiteral("Máy trung chuyển không trả lời");
const QString BridgeClient::textClosedByRelay = QStringLiteral("Máy trung chuyển đã đóng kết nối");
const QString BridgeClient::textLinkLost = QStringLiteral("Mất kết nối máy trung chuyển");
const QString BridgeClient::textRelayError = QStringLiteral("Máy trung chuyển báo lỗi");
const QString BridgeClient::textRefreshing = QStringLiteral("Làm mới kết nối mạng");
const QString BridgeClient::textCannotConnect = QStringLiteral("Không kết nối được máy trung chuyển: ");

namespace bridge_client {

QString stateName(BridgeState state) {
  switch (state) {
    case BridgeState::off:
      return QStringLiteral("off");
    case BridgeState::connecting:
      return QStringLiteral("connecting");
    case BridgeState::online:
      return QStringLiteral("online");
    case BridgeState::failed:
      return QStringLiteral("failed");
  }
  return QStringLiteral("off");
}

QString toString(BridgeState state) { return QStringLiteral("BridgeState.") + stateName(state); }

}  // namespace bridge_client

namespace {

// What the guard logs when one control message could not be handled. The texts of these
// errors are the client's own and never quote the message, so nothing the relay sent
// (ICE servers with credentials among it) reaches the log.
const QString handlingWhat = QStringLiteral("xử lý thông điệp máy trung chuyển");

class ControlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

BridgeClient::ErrorHandler& uncaughtErrorHandler() {
  static BridgeClient::ErrorHandler handler;
  return handler;
}

// The kind byte and the connection number in front of the data of a relay data frame.
constexpr qint64 bridgeDataOverhead = 1 + 4;

// A connection number as the wire carries it (unsigned 32-bit); nothing otherwise.
std::optional<quint32> sidOf(const Json& message) {
  const std::optional<qint64> sid = json::getInt(message, "sid");
  if (!sid || *sid < 0 || *sid > static_cast<qint64>(std::numeric_limits<quint32>::max())) return std::nullopt;
  return static_cast<quint32>(*sid);
}

std::optional<QString> peerIdOf(const Json& message, std::string_view key) {
  const Json* value = json::member(message, key);
  if (value == nullptr || !protocol::isPeerId(*value)) return std::nullopt;
  return json::toQString(value->get_ref<const std::string&>());
}

Json control(const char* type) {
  Json message = Json::object();
  message["t"] = type;
  return message;
}

}  // namespace

// ---- the relayed transport ----

class BridgeClient::RelayTransport : public Transport {
 public:
  RelayTransport(BridgeClient* client, quint32 sid)
      : _client(client),
        _sid(sid),
        _where(QStringLiteral("máy trung chuyển ") + client->where()),
        _pipe(BridgeClient::relayedInputLimit) {
    _input = _pipe.stream();
  }

  async::Stream<QByteArray> input() override { return _input; }

  void add(QByteArray bytes) override {
    if (_closed || !_client || _refused) return;
    // A data frame past the relay's payload limit would end the relay link, and every
    // relayed connection on it: this connection refuses it instead. The bytes behind it
    // would follow a hole, so this connection sends nothing more and its flushes fail.
    if (bytes.size() > maxFrameBytes()) {
      _refused = true;
      return;
    }
    _client->_send(bridge_protocol::bridgeData(_sid, bytes));
  }

  // Completes once everything queued so far on the relay link was written. Unlike the
  // link's own write chain it does fail when this connection is closed (before or while
  // waiting), so that a send on a dead connection is never reported as done.
  QCoro::Task<void> flush() override {
    if (_refused) throw TransportError("Frame too large for the relay");
    if (_closed) throw TransportError("Relayed connection closed");
    QPointer<BridgeClient> client = _client;
    if (!client) throw TransportError("Relayed connection closed");
    co_await client->_flushLink();
    if (_closed) throw TransportError("Relayed connection closed");
  }

  // What one data frame carries besides the kind byte and the connection number.
  qint64 maxFrameBytes() const override { return protocol::maxFramePayload - bridgeDataOverhead; }

  // Ends the connection: releases its number at the relay (once) and ends the input.
  void destroy() override {
    if (_closed) return;
    _closed = true;
    if (_client) _client->_closeSession(_sid, this);
    _pipe.close();
  }

  QString where() const override { return _where; }
  bool viaRelay() const override { return true; }

  // The far side or the link ended it: nothing is sent to the relay.
  void closeLocally() {
    _closed = true;
    _pipe.close();
  }

  // Data of a data frame for this connection. Kept until the channel reads it; a peer that
  // floods a connection past relayedInputLimit unread bytes loses it (the relay link is
  // never held back for one connection).
  void receive(const protocol::ByteView& data) {
    if (_closed || data.isEmpty()) return;
    if (_pipe.push(data.toByteArray())) return;
    _closed = true;
    if (_client) _client->_closeSession(_sid, this);
    _pipe.fail(std::make_exception_ptr(TransportError("Relayed connection overflowed")));
  }

  quint32 sid() const { return _sid; }
  bool closed() const { return _closed; }

 private:
  QPointer<BridgeClient> _client;
  quint32 _sid;
  QString _where;
  async::Pipe<QByteArray> _pipe;
  async::Stream<QByteArray> _input;
  bool _closed = false;
  bool _refused = false;  // a frame past the relay's limit was refused
};

// ---- attempt and link ----

// One TCP connection attempt. Owns the socket until the link takes it over.
struct BridgeClient::Attempt {
  quint64 generation = 0;
  QTcpSocket* socket = nullptr;
  std::vector<QMetaObject::Connection> connections;
  quint64 timeoutTimer = 0;
  timing::Clock* clock = nullptr;
  async::Completion<void> done;
  std::optional<QString> error;

  // Detaches from the socket and hands it over (nullptr when it was dropped already).
  QTcpSocket* release() {
    for (const auto& c : connections) QObject::disconnect(c);
    connections.clear();
    if (timeoutTimer != 0 && clock) clock->cancel(timeoutTimer);
    timeoutTimer = 0;
    return std::exchange(socket, nullptr);
  }
  // Gives up: aborts and deletes the socket; whoever waits for the attempt goes on.
  void abandon() {
    if (QTcpSocket* s = release()) {
      s->abort();
      s->deleteLater();
    }
    if (!error) error = QStringLiteral("Connection abandoned");
    done.complete();
  }
  ~Attempt() {
    if (QTcpSocket* s = release()) {
      s->abort();
      s->deleteLater();
    }
  }
};

// The relay link while it is up: the socket (as a transport) and the frames read from it.
struct BridgeClient::Link {
  quint64 generation = 0;
  std::shared_ptr<SocketTransport> transport;
  async::Stream<protocol::ByteView> frames;
};

// ---- BridgeClient ----

BridgeClient::BridgeClient(QString host, Identity identity, NameGetter nameGetter, qint64 port,
                           std::optional<QString> token, timing::Clock* clock, QObject* parent)
    : QObject(parent),
      _identity(std::move(identity)),
      _host(std::move(host)),
      _port(port),
      _token(std::move(token)),
      _nameGetter(std::move(nameGetter)),
      _clock(clock ? *clock : timing::defaultClock()),
      _lastHeard(_clock.monotonicMs()) {}

BridgeClient::~BridgeClient() {
  _stopped = true;
  _streamsClosed = true;  // nothing is emitted from here on
  ++_generation;
  if (_reconnectTimer != 0) _clock.cancel(_reconnectTimer);
  _pingTimer.reset();
  _watchdogTimer.reset();
  auto sessions = std::move(_relayedConnections);
  _relayedConnections.clear();
  for (auto& [sid, transport] : sessions) transport->closeLocally();
  _failPendingOpens(textLinkLost);
  if (_attempt) std::exchange(_attempt, nullptr)->abandon();
  if (_link) {
    auto link = std::exchange(_link, nullptr);
    link->frames.cancel();
    link->transport->destroy();
  }
}

QCoro::Task<void> BridgeClient::start() {
  // A stopped client has ended its streams for good; the node builds a new one.
  if (_streamsClosed) co_return;
  _stopped = false;
  _connect();
}

QCoro::Task<void> BridgeClient::stop() {
  _stopped = true;
  if (_reconnectTimer != 0) {
    _clock.cancel(_reconnectTimer);
    _reconnectTimer = 0;
  }
  _pingTimer.reset();
  _watchdogTimer.reset();
  _teardown(BridgeState::off, std::nullopt);
  if (!_streamsClosed) {
    _emitQueued([this] { Q_EMIT closed(); });
    _streamsClosed = true;
  }
  co_return;
}

QString BridgeClient::where() const { return _host + QLatin1Char(':') + QString::number(_port); }

qint64 BridgeClient::silence() const { return _clock.monotonicMs() - _lastHeard; }

bool BridgeClient::isPeerOnline(const QString& peerId) const {
  if (!_rosterEnabled) return _state == BridgeState::online;
  return _roster.contains(peerId);
}

// ---- connecting ----

void BridgeClient::_connect() {
  if (_stopped || _link || _attempt) return;
  const quint64 generation = ++_generation;
  _state = BridgeState::connecting;
  _notify();

  if (_port < 1 || _port > 65535) {
    _teardown(BridgeState::failed,
              textCannotConnect + QStringLiteral("cổng ") + QString::number(_port) + QStringLiteral(" không hợp lệ"));
    _scheduleReconnect();
    return;
  }
  // Automated test runs never dial anything but loopback, whoever built the client.
  if (!settings::bridgeDialAllowed(_host)) {
    _teardown(BridgeState::failed, textCannotConnect + QStringLiteral("không được phép gọi ") + _host +
                                       QStringLiteral(" khi chạy kiểm thử"));
    _scheduleReconnect();
    return;
  }

  auto attempt = std::make_shared<Attempt>();
  attempt->generation = generation;
  attempt->clock = &_clock;
  attempt->socket = new QTcpSocket();
  _attempt = attempt;
  std::weak_ptr<Attempt> weak = attempt;
  QTcpSocket* socket = attempt->socket;
  attempt->connections.push_back(QObject::connect(socket, &QAbstractSocket::connected, socket, [weak] {
    if (auto a = weak.lock()) a->done.complete();
  }));
  attempt->connections.push_back(
      QObject::connect(socket, &QAbstractSocket::errorOccurred, socket, [weak, socket](QAbstractSocket::SocketError) {
        auto a = weak.lock();
        if (!a || a->done.isDone()) return;
        a->error = socket->errorString();
        a->done.complete();
      }));
  attempt->timeoutTimer = _clock.schedule(connectTimeoutMs, [weak] {
    auto a = weak.lock();
    if (!a) return;
    a->timeoutTimer = 0;
    if (a->done.isDone()) return;
    a->error = QStringLiteral("Connection timed out");
    a->done.complete();
  });
  QPointer<BridgeClient> self(this);
  async::guard(QStringLiteral("kết nối máy trung chuyển"), [self, attempt]() -> QCoro::Task<void> {
    if (self) co_await self->_runAttempt(attempt);
  });
  socket->connectToHost(_host, static_cast<quint16>(_port));
}

QCoro::Task<void> BridgeClient::_runAttempt(std::shared_ptr<Attempt> attempt) {
  QPointer<BridgeClient> self(this);
  co_await attempt->done.wait();
  // Superseded by stop(), a teardown or the client's end: the attempt was abandoned and
  // its socket is gone; nothing logs in on its behalf.
  if (!self || self->_attempt != attempt || self->_generation != attempt->generation || self->_stopped) {
    attempt->abandon();
    co_return;
  }
  self->_attempt.reset();
  if (attempt->error) {
    const QString error = *attempt->error;
    attempt->abandon();
    self->_teardown(BridgeState::failed, textCannotConnect + error);
    self->_scheduleReconnect();
    co_return;
  }
  QTcpSocket* socket = attempt->release();
  if (socket == nullptr || socket->state() != QAbstractSocket::ConnectedState) {
    if (socket) socket->deleteLater();
    self->_lost(textClosedByRelay);
    co_return;
  }
  self->_linkUp(socket);
}

void BridgeClient::_linkUp(QTcpSocket* socket) {
  auto link = std::make_shared<Link>();
  link->generation = _generation;
  link->transport = std::make_shared<SocketTransport>(socket);  // no-delay on; owns the socket
  link->frames = FrameDecoder::bind(link->transport->input());
  _link = link;

  _pingTimer = std::make_unique<timing::Timer>(_clock);
  connect(_pingTimer.get(), &timing::Timer::timeout, this, [this] {
    if (_state == BridgeState::online) _sendControl(control("ping"));
  });
  _pingTimer->start(pingIntervalMs, true);

  _lastHeard = _clock.monotonicMs();
  _watchdogTimer = std::make_unique<timing::Timer>(_clock);
  connect(_watchdogTimer.get(), &timing::Timer::timeout, this, [this] {
    if (_clock.monotonicMs() - _lastHeard >= silenceLimitMs) _lost(textNoAnswer);
  });
  _watchdogTimer->start(watchdogIntervalMs, true);

  QPointer<BridgeClient> self(this);
  async::guard(QStringLiteral("đọc kết nối máy trung chuyển"), [self, link]() -> QCoro::Task<void> {
    if (self) co_await self->_readLink(link);
  });
  // Nothing is sent before the relay's "hello".
}

QCoro::Task<void> BridgeClient::_readLink(std::shared_ptr<Link> link) {
  QPointer<BridgeClient> self(this);
  async::Stream<protocol::ByteView> frames = link->frames;
  for (;;) {
    std::optional<protocol::ByteView> frame;
    std::optional<QString> error;
    try {
      frame = co_await frames.next();
    } catch (...) {
      error = async::describe(std::current_exception());
    }
    if (!self || self->_link != link) co_return;
    if (error) {
      self->_lost(*error);
      co_return;
    }
    if (!frame) {
      self->_lost(textClosedByRelay);
      co_return;
    }
    // Handled at once; only the answer to "hello" waits, and frames behind it go on.
    self->_onFrame(*frame);
    if (!self || self->_link != link) co_return;
  }
}

void BridgeClient::_scheduleReconnect() {
  if (_stopped) return;
  if (_reconnectTimer != 0) _clock.cancel(_reconnectTimer);
  QPointer<BridgeClient> self(this);
  _reconnectTimer = _clock.schedule(static_cast<qint64>(_backoffSeconds) * 1000, [self] {
    if (!self) return;
    self->_reconnectTimer = 0;
    async::guardCall(QStringLiteral("kết nối lại máy trung chuyển"), [&self] { self->_connect(); });
  });
  _backoffSeconds = std::clamp(_backoffSeconds * 2, 1, maxBackoffSeconds);
}

void BridgeClient::_lost(const QString& text) {
  _teardown(BridgeState::failed, text);
  _scheduleReconnect();
}

void BridgeClient::_teardown(BridgeState state, std::optional<QString> text) {
  _watchdogTimer.reset();  // the ping timer sends nothing unless online; the next link replaces it
  ++_generation;           // work that waited on the old link or attempt drops
  _state = state;
  _message = text;
  _rosterEnabled = true;
  _roster.clear();
  _iceServers = Json::array();

  auto sessions = std::move(_relayedConnections);
  _relayedConnections.clear();
  for (auto& [sid, transport] : sessions) transport->closeLocally();

  _failPendingOpens(text.value_or(textLinkLost));

  if (_attempt) std::exchange(_attempt, nullptr)->abandon();
  if (_link) {
    auto link = std::exchange(_link, nullptr);
    link->frames.cancel();
    link->transport->destroy();
  }
  _notify();
}

void BridgeClient::_failPendingOpens(const QString& text) {
  auto pending = std::move(_pendingOpens);
  _pendingOpens.clear();
  for (auto& [rid, open] : pending) {
    if (open.timer != 0) _clock.cancel(open.timer);
    open.result.fail(std::make_exception_ptr(BridgeStateError(text)));
  }
}

void BridgeClient::_notify() {
  _emitQueued([this] { Q_EMIT changes(); });
}

void BridgeClient::_emitQueued(std::function<void()> emitter) {
  if (_streamsClosed) return;
  async::post(this, std::move(emitter));
}

// ---- writing ----

void BridgeClient::_send(const QByteArray& frame) {
  if (!_link) return;  // without a link the frame is dropped
  // Bytes go to the socket in call order; a failed write shows up on the link's input.
  _link->transport->add(frame);
}

void BridgeClient::_sendControl(const Json& message) { _send(bridge_protocol::bridgeControl(message)); }

QCoro::Task<void> BridgeClient::_flushLink() {
  std::shared_ptr<Link> link = _link;
  if (!link) co_return;
  co_await ignore::task("write failures are the link's business: its input reports them",
                        [&link] { return link->transport->flush(); });
}

void BridgeClient::putMail(const Json& env) {
  if (_state != BridgeState::online) return;
  ignore::call("mail that did not go out stays with the node, which offers it again", [&] {
    Json message = control("mbox-put");
    message["env"] = env;
    _sendControl(message);
  });
}

void BridgeClient::ackMail(const QString& id) {
  if (_state != BridgeState::online) return;
  ignore::call("an acknowledgement that did not go out is asked for again: the relay offers the mail anew", [&] {
    Json message = control("mbox-ack");
    message["id"] = json::toStd(id);
    _sendControl(message);
  });
}

QCoro::Task<std::shared_ptr<Transport>> BridgeClient::open(QString peerId) {
  if (_state != BridgeState::online) throw BridgeStateError(textNotConnected);
  const qint64 rid = _nextRid++;
  PendingOpen pending;
  async::Completion<std::shared_ptr<Transport>> result = pending.result;
  QPointer<BridgeClient> self(this);
  pending.timer = _clock.schedule(openTimeoutMs, [self, rid, result]() mutable {
    if (self) self->_pendingOpens.erase(rid);
    result.fail(std::make_exception_ptr(BridgeTimeoutError(textNoAnswer)));
  });
  _pendingOpens.emplace(rid, pending);
  Json message = control("open");
  message["rid"] = rid;
  message["to"] = json::toStd(peerId);
  _sendControl(message);
  co_return co_await result.wait();
}

QCoro::Task<void> BridgeClient::refresh(bool force) {
  if (_stopped) co_return;
  _backoffSeconds = 1;
  if (_reconnectTimer != 0) {
    _clock.cancel(_reconnectTimer);
    _reconnectTimer = 0;
  }
  if (force && _link) {
    _teardown(BridgeState::connecting, textRefreshing);
    _connect();
  } else if (!_link) {
    // An attempt in flight goes on; no second socket beside it.
    if (!_attempt) _connect();
  } else {
    try {
      _sendControl(control("ping"));
    } catch (...) {
      _lost(textLinkLost);
    }
  }
}

// ---- reading ----

void BridgeClient::_onFrame(const protocol::ByteView& payload) {
  _lastHeard = _clock.monotonicMs();
  BridgeFrame frame;
  try {
    frame = BridgeFrame::parse(payload);
  } catch (const std::exception&) {
    return;  // unparsable frames are dropped silently
  }
  if (!frame.isControl()) {
    auto it = _relayedConnections.find(static_cast<quint32>(frame.sid));
    if (it != _relayedConnections.end()) it->second->receive(*frame.data);
    return;
  }
  const Json& message = *frame.control;
  try {
    _onControl(message);
  } catch (...) {
    _reportControlError(std::current_exception());
  }
}

void BridgeClient::setUncaughtErrorHandler(ErrorHandler handler) { uncaughtErrorHandler() = std::move(handler); }

void BridgeClient::_reportControlError(std::exception_ptr error) {
  const ErrorHandler& handler = uncaughtErrorHandler();
  if (handler) {
    // The handler must not take the link down with it.
    async::guardCall(handlingWhat, [&handler, error] { handler(error); });
    return;
  }
  async::guardCall(handlingWhat, [error] { std::rethrow_exception(error); });
}

void BridgeClient::_onControl(const Json& message) {
  const std::optional<QString> type = json::getString(message, "t");
  if (!type) return;
  const QString& t = *type;
  if (t == QLatin1String("hello")) {
    _onHello(message);
  } else if (t == QLatin1String("ice")) {
    _readIce(json::member(message, "ice"));
  } else if (t == QLatin1String("ready")) {
    _onReady(message);
  } else if (t == QLatin1String("online")) {
    const std::optional<QString> id = peerIdOf(message, "id");
    if (id && _roster.size() < maxRoster) {
      const Json* name = json::member(message, "name");
      _roster.insertOrAssign(*id, protocol::cleanDisplayName(name ? *name : Json()));
      _notify();
    }
  } else if (t == QLatin1String("offline")) {
    if (const std::optional<QString> id = json::getString(message, "id")) _roster.remove(*id);
    _notify();
  } else if (t == QLatin1String("opened")) {
    _onOpened(message);
  } else if (t == QLatin1String("incoming")) {
    _onIncoming(message);
  } else if (t == QLatin1String("closed")) {
    if (const std::optional<quint32> sid = sidOf(message)) {
      auto it = _relayedConnections.find(*sid);
      if (it != _relayedConnections.end()) {
        std::shared_ptr<RelayTransport> transport = std::move(it->second);
        _relayedConnections.erase(it);
        transport->closeLocally();
      }
    }
  } else if (t == QLatin1String("error")) {
    _onError(message);
  } else if (t == QLatin1String("mbox-deliver")) {
    if (const Json* env = json::getObject(message, "env")) {
      Json copy = *env;
      _emitQueued([this, copy] { Q_EMIT mailbox(copy); });
    }
  } else if (t == QLatin1String("ping")) {
    _sendControl(control("pong"));
  }
  // "mbox-ok", "mbox-no", "pong" and anything else: nothing to do.
}

void BridgeClient::_onHello(const Json& message) {
  const Json* value = json::member(message, "challenge");
  if (value == nullptr || !value->is_string()) throw ControlError("Relay hello without a challenge text");
  const std::optional<QByteArray> challenge =
      encoding::base64Decode(std::string_view(value->get_ref<const std::string&>()));
  if (!challenge) throw ControlError("Relay hello with a challenge that is not Base64");
  QPointer<BridgeClient> self(this);
  const quint64 generation = _generation;
  async::guard(handlingWhat, [self, challenge = *challenge, generation]() -> QCoro::Task<void> {
    try {
      if (self) co_await self->_answerHello(challenge, generation);
    } catch (...) {
      _reportControlError(std::current_exception());
    }
  });
}

QCoro::Task<void> BridgeClient::_answerHello(QByteArray challenge, quint64 linkGeneration) {
  QPointer<BridgeClient> self(this);
  const Identity identity = _identity;
  const QByteArray signature = co_await identity.sign(labels::bytes(labels::relayLogin) + challenge);
  // A client that was stopped, or whose link was replaced meanwhile, does not log in.
  if (!self || self->_stopped || !self->_link || self->_generation != linkGeneration) co_return;
  Json auth = control("auth");
  auth["v"] = 1;
  auth["id"] = json::toStd(identity.id());
  auth["pub"] = encoding::base64EncodeStd(identity.publicKey());
  auth["sig"] = encoding::base64EncodeStd(signature);
  auth["name"] = json::toStd(self->_nameGetter ? self->_nameGetter() : identity.name());
  if (self->_token) auth["token"] = json::toStd(*self->_token);
  self->_sendControl(auth);
}

void BridgeClient::_readIce(const Json* value) {
  if (value == nullptr || !value->is_array()) return;
  Json servers = Json::array();
  for (const Json& element : *value) {
    if (json::getString(element, "urls")) servers.push_back(element);
  }
  _iceServers = std::move(servers);
}

void BridgeClient::_onReady(const Json& message) {
  // Checked before anything changes: a refused "ready" leaves the client as it was.
  const Json* peers = json::member(message, "peers");
  if (peers != nullptr && !peers->is_null() && !peers->is_array()) {
    throw ControlError("Relay ready with a peer list that is not a list");
  }
  _readIce(json::member(message, "ice"));
  const Json* roster = json::member(message, "roster");
  _rosterEnabled = !(roster != nullptr && roster->is_boolean() && !roster->get<bool>());
  _roster.clear();
  if (peers != nullptr && peers->is_array()) {
    for (const Json& peer : *peers) {
      const std::optional<QString> id = peerIdOf(peer, "id");
      if (!id || _roster.size() >= maxRoster) continue;
      const Json* name = json::member(peer, "name");
      _roster.insertOrAssign(*id, protocol::cleanDisplayName(name ? *name : Json()));
    }
  }
  _state = BridgeState::online;
  _message.reset();
  _backoffSeconds = 1;
  _notify();
}

void BridgeClient::_onOpened(const Json& message) {
  const std::optional<qint64> rid = json::getInt(message, "rid");
  if (!rid) return;
  auto it = _pendingOpens.find(*rid);
  if (it == _pendingOpens.end()) return;  // timed out already, or never asked
  PendingOpen pending = std::move(it->second);
  _pendingOpens.erase(it);
  const std::optional<quint32> sid = sidOf(message);
  // A malformed answer leaves the request to its time-out. The peer is not compared with
  // the one asked for: the channel's expected-peer check covers that.
  if (!sid || !peerIdOf(message, "peer")) return;
  if (pending.timer != 0) _clock.cancel(pending.timer);
  pending.result.complete(_createSession(*sid));
}

void BridgeClient::_onIncoming(const Json& message) {
  const std::optional<quint32> sid = sidOf(message);
  const std::optional<QString> peer = peerIdOf(message, "peer");
  if (!sid || !peer) return;
  const int others = relayedConnectionCount() - (_relayedConnections.count(*sid) ? 1 : 0);
  if (others >= maxRelayedConnections) {
    Json close = control("close");
    close["sid"] = *sid;
    _sendControl(close);
    return;
  }
  IncomingConnection connection{*peer, _createSession(*sid)};
  _emitQueued([this, connection] { Q_EMIT incoming(connection); });
}

void BridgeClient::_onError(const Json& message) {
  const QString text = json::getString(message, "msg").value_or(textRelayError);
  if (const std::optional<qint64> rid = json::getInt(message, "rid")) {
    auto it = _pendingOpens.find(*rid);
    if (it != _pendingOpens.end()) {
      PendingOpen pending = std::move(it->second);
      _pendingOpens.erase(it);
      if (!pending.result.isDone()) {
        if (pending.timer != 0) _clock.cancel(pending.timer);
        pending.result.fail(std::make_exception_ptr(BridgeStateError(text)));
        return;
      }
    }
  }
  _message = text;
  _notify();
}

// ---- relayed connections ----

std::shared_ptr<BridgeClient::RelayTransport> BridgeClient::_createSession(quint32 sid) {
  auto transport = std::make_shared<RelayTransport>(this, sid);
  auto it = _relayedConnections.find(sid);
  if (it != _relayedConnections.end()) {
    // The relay reused the number: the old connection is gone at the relay, so it ends
    // here too, and its later destroy() must not release the new one.
    std::shared_ptr<RelayTransport> old = std::move(it->second);
    it->second = transport;
    old->closeLocally();
  } else {
    _relayedConnections.emplace(sid, transport);
  }
  return transport;
}

void BridgeClient::_closeSession(quint32 sid, const RelayTransport* transport) {
  auto it = _relayedConnections.find(sid);
  if (it == _relayedConnections.end() || it->second.get() != transport) return;
  _relayedConnections.erase(it);
  Json close = control("close");
  close["sid"] = sid;
  _sendControl(close);
}
