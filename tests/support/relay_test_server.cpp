/*
 * Serves a relay on loopback: bytes of each accepted socket gather in that link's buffer, _read
 * cuts them into length-prefixed payloads, and _onPayload sends kind 0 to the control handlers and
 * kind 1 to the other end of a relayed connection. The tables for logins and relayed connections
 * hold link numbers rather than pointers, and _find turns a number into a link or into nothing
 * once the link is gone. A login must succeed before a link can open connections or handle mail.
 * Both ways a link can end, closed here or by the client, finish in _forgetLink, which clears its
 * entries and tells the peers concerned.
 */
#include "relay_test_server.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QtEndian>

#include "async.h"
#include "crypto.h"
#include "encoding.h"
#include "relay/sealed.h"
#include "wire/identity.h"
#include "wire/labels.h"
#include "wire/protocol.h"

namespace relaytest {

namespace {

// Limit on the length a frame announces, kind byte included. _read compares it as soon as the four
// length bytes are in, so an oversized frame closes the link without its body being awaited.
constexpr qint64 maxPayload = 1'048'576;

// The server's own framing, written apart from the client's code on purpose.
QByteArray frame(char kind, const QByteArray& body) {
  // The length counts the kind byte and the body but not its own four bytes: a body of 3 bytes
  // announces 4 and takes 8 bytes on the wire.
  QByteArray out(4, '\0');
  qToBigEndian(static_cast<quint32>(body.size() + 1), out.data());
  out += kind;
  out += body;
  return out;
}

QByteArray controlFrame(const Json& message) { return frame(0, json::dump(message)); }

// The connection number goes ahead of the data, big-endian like the length. Two bytes of data make
// a payload of 1 + 4 + 2 = 7, so 11 bytes on the wire.
QByteArray dataFrame(quint32 sid, const QByteArray& data) {
  QByteArray body(4, '\0');
  qToBigEndian(sid, body.data());
  body += data;
  return frame(1, body);
}

Json message(const char* type) {
  Json m = Json::object();
  m["t"] = type;
  return m;
}

// Gives nothing for a non-object, a missing key or a value that is not a string, so handlers can
// read a client's message without checking types first.
std::optional<std::string> stringMember(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

RelayTestServer::RelayTestServer(QObject* parent) : QObject(parent) {}

// The links have to go while the tables are still alive, since closing one updates them and emits
// linkClosed.
RelayTestServer::~RelayTestServer() { stop(); }

// While already listening this returns true and ignores the port asked for. The listener object is
// made once and reused after stop(), so newConnection stays connected exactly once.
bool RelayTestServer::start(quint16 port) {
  if (_server && _server->isListening()) return true;
  if (!_server) {
    _server = new QTcpServer(this);
    connect(_server, &QTcpServer::newConnection, this, &RelayTestServer::_accept);
  }
  // Port 0 lets the system choose, so a restart that must be reachable at the old address has to
  // pass port(), which keeps its value after stop().
  if (!_server->listen(QHostAddress(QHostAddress::LocalHost), port)) return false;
  _port = _server->serverPort();
  return true;
}

// Closing the listener leaves accepted sockets open, so the links are dropped separately. Held
// mail, received messages, counters and settings survive a stop and a new start.
void RelayTestServer::stop() {
  dropAllLinks();
  if (_server) _server->close();
}

bool RelayTestServer::isListening() const { return _server && _server->isListening(); }

void RelayTestServer::pushIceServers(Json list) {
  _ice = std::move(list);
  Json m = message("ice");
  m["ice"] = _ice;
  for (const QString& peer : _onlineOrder) _writeControl(_online.value(peer), m);
}

bool RelayTestServer::roundTripLink(int link, int waitMs) {
  // Counted before the ping goes out, so pongs from earlier round trips do not end the wait.
  const qsizetype pongs = receivedOfType(QStringLiteral("pong")).size();
  Json ping = Json::object();
  ping["t"] = "ping";
  if (!sendControlToLink(link, ping)) return false;
  return QTest::qWaitFor([&] { return receivedOfType(QStringLiteral("pong")).size() > pongs; }, waitMs);
}

bool RelayTestServer::kick(const QString& peerId) {
  const int link = linkOf(peerId);
  if (link == 0) return false;
  _closeLink(link);
  return true;
}

void RelayTestServer::dropAllLinks() {
  // The numbers are copied first because _closeLink erases from _links, which would break a loop
  // running over it.
  std::vector<int> numbers;
  for (const auto& [number, link] : _links) numbers.push_back(number);
  for (int number : numbers) _closeLink(number);
}

// An offline peer gives link 0, and link numbers start at 1, so the send finds no link and returns
// false.
bool RelayTestServer::sendControl(const QString& peerId, const Json& m) { return sendControlToLink(linkOf(peerId), m); }

bool RelayTestServer::sendRaw(const QString& peerId, const QByteArray& bytes) {
  return sendRawToLink(linkOf(peerId), bytes);
}

bool RelayTestServer::sendControlToLink(int link, const Json& m) { return sendRawToLink(link, controlFrame(m)); }

// True means that the bytes were handed to the link's socket, not that the client has read them.
bool RelayTestServer::sendRawToLink(int link, const QByteArray& bytes) {
  if (_find(link) == nullptr) return false;
  _write(link, bytes);
  return true;
}

bool RelayTestServer::greet(int link) {
  Link* l = _find(link);
  if (l == nullptr) return false;
  Json hello = message("hello");
  hello["challenge"] = encoding::base64EncodeStd(l->challenge);
  _writeControl(link, hello);
  return true;
}

// Mail without a string "to" is dropped silently. Delivery does not remove it from the box; only
// an acknowledgement does, and the same mail put twice is held twice.
void RelayTestServer::putMail(const Json& env) {
  const std::optional<std::string> to = stringMember(env, "to");
  if (!to) return;
  const QString peer = QString::fromStdString(*to);
  _mail[peer].append(env);
  if (const int link = linkOf(peer); link != 0) {
    Json deliver = message("mbox-deliver");
    deliver["env"] = env;
    _writeControl(link, deliver);
  }
}

QStringList RelayTestServer::onlinePeers() const { return _onlineOrder; }

bool RelayTestServer::isOnline(const QString& peerId) const { return _online.contains(peerId); }

int RelayTestServer::linkOf(const QString& peerId) const { return _online.value(peerId, 0); }

QList<Json> RelayTestServer::mailbox(const QString& peerId) const { return _mail.value(peerId); }

QList<Json> RelayTestServer::receivedOfType(const QString& type) const {
  QList<Json> out;
  const std::string t = type.toStdString();
  for (const Received& r : _received) {
    if (stringMember(r.message, "t") == t) out.append(r.message);
  }
  return out;
}

// The pointer is good only until the link is forgotten, so look it up again after anything that
// may close a link.
RelayTestServer::Link* RelayTestServer::_find(int link) {
  auto it = _links.find(link);
  return it == _links.end() ? nullptr : it->second.get();
}

void RelayTestServer::_accept() {
  while (QTcpSocket* socket = _server->nextPendingConnection()) {
    const int number = _nextLink++;
    ++_acceptedLinks;
    auto link = std::make_unique<Link>();
    link->number = number;
    link->socket = socket;
    link->challenge = crypto::randomBytes(32);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // The handlers capture the number, not the link, so a call for a link already forgotten finds
    // nothing and returns.
    connect(socket, &QIODevice::readyRead, this, [this, number] { _read(number); });
    connect(socket, &QAbstractSocket::disconnected, this, [this, number] { _forgetLink(number); });
    _links.emplace(number, std::move(link));
    // The link is in the table before the signal, so a receiver can already address it by number;
    // whatever it sends goes out ahead of the greeting.
    Q_EMIT linkAccepted(number);
    if (_greet) {
      Json hello = message("hello");
      // An override changes only what is sent. _onAuth still checks against the link's own random
      // challenge, which greet() can send later.
      hello["challenge"] =
          _challengeOverride ? *_challengeOverride : Json(encoding::base64EncodeStd(_find(number)->challenge));
      _writeControl(number, hello);
    }
    _read(number);  // bytes that came with the connection
  }
}

// One call may handle several frames or none. With 10 bytes buffered and a first frame announcing
// 4, that frame takes 8 bytes and the last 2 wait for the next readyRead.
void RelayTestServer::_read(int number) {
  Link* link = _find(number);
  if (link == nullptr || link->closing) return;
  link->buffer += link->socket->readAll();
  while (link->buffer.size() >= 4) {
    const quint32 length = qFromBigEndian<quint32>(link->buffer.constData());
    if (length > maxPayload) {
      _closeLink(number);
      return;
    }
    if (link->buffer.size() < 4 + static_cast<qsizetype>(length)) break;
    // The payload is a copy and leaves the buffer before it is handled. It thus outlives a link
    // closed by the handler, and a nested _read, from a receiver that processes events, starts at
    // the next frame.
    const QByteArray payload = link->buffer.mid(4, length);
    link->buffer.remove(0, 4 + length);
    _onPayload(number, payload);
    link = _find(number);  // a handler may have closed it
    if (link == nullptr || link->closing) return;
  }
}

// Empty payloads and unknown kinds are ignored and the link stays open.
void RelayTestServer::_onPayload(int link, const QByteArray& payload) {
  if (payload.isEmpty()) return;
  if (payload[0] == 1) {
    // Kind byte and connection number take 5 bytes; a payload of exactly 5 passes on an empty data
    // frame.
    if (payload.size() < 5) return;
    _onData(link, qFromBigEndian<quint32>(payload.constData() + 1), payload.mid(5));
    return;
  }
  if (payload[0] != 0) return;
  const std::optional<Json> parsed = json::tryParse(payload.mid(1));
  if (!parsed || !parsed->is_object()) return;
  // Recorded before any login check or dispatch, so tests also see messages that the relay then
  // ignores. Text that does not parse to an object is not recorded.
  _received.append(Received{link, *parsed});
  Q_EMIT controlReceived(link, *parsed);
  // A receiver of controlReceived may have closed the link.
  if (_find(link) != nullptr) _onControl(link, *parsed);
}

// Only "auth" and "ping" work before a login. A client's "pong" has no branch here: roundTripLink
// finds it among the recorded messages.
void RelayTestServer::_onControl(int link, const Json& m) {
  const std::string t = stringMember(m, "t").value_or("");
  Link* l = _find(link);
  if (l == nullptr) return;
  if (t == "auth") {
    _onAuth(link, m);
    return;
  }
  if (t == "ping") {
    if (_answerPings) _writeControl(link, message("pong"));
    return;
  }
  if (l->peerId.isEmpty()) return;  // everything else needs a login
  if (t == "open") {
    _onOpen(link, m);
  } else if (t == "close") {
    _onClose(link, m);
  } else if (t == "mbox-put") {
    auto it = m.find("env");
    if (it != m.end()) {
      _onMailPut(link, *it);
    } else {
      _writeControl(link, message("mbox-no"));
    }
  } else if (t == "mbox-ack") {
    _onMailAck(link, m);
  }
}

void RelayTestServer::_onAuth(int link, const Json& m) {
  Link* l = _find(link);
  // Closing destroys the link that l points to, so each refusal must return at once. The error is
  // written first because nothing can be written to a closed link.
  auto refuse = [this, link](const QString& why) {
    _lastLoginError = why;
    Json error = message("error");
    error["msg"] = why.toStdString();
    _writeControl(link, error);
    _closeLink(link);
  };
  if (!l->peerId.isEmpty()) return;  // one login per link
  auto v = m.find("v");
  // The version must be a JSON integer; "1" as a string or 1.0 is refused.
  if (v == m.end() || !v->is_number_integer() || v->get<qint64>() != 1) return refuse(QStringLiteral("bad version"));
  const auto id = stringMember(m, "id");
  const auto pub = stringMember(m, "pub");
  const auto sig = stringMember(m, "sig");
  if (!id || !pub || !sig) return refuse(QStringLiteral("malformed auth"));
  const auto publicKey = encoding::base64Decode(std::string_view(*pub));
  const auto signature = encoding::base64Decode(std::string_view(*sig));
  if (!publicKey || publicKey->size() != 32 || !signature || signature->size() != 64) {
    return refuse(QStringLiteral("malformed keys"));
  }
  // The id must follow from the key, so a client cannot log in under an id that belongs to another
  // key.
  if (identity::idFromPublicKey(*publicKey) != QString::fromStdString(*id))
    return refuse(QStringLiteral("id mismatch"));
  if (!crypto::ed25519Verify(labels::bytes(labels::relayLogin) + l->challenge, *signature, *publicKey)) {
    return refuse(QStringLiteral("bad signature"));
  }
  if (_token) {
    const auto token = stringMember(m, "token");
    if (!token || QString::fromStdString(*token) != *_token) return refuse(QStringLiteral("bad token"));
  }
  const QString peer = QString::fromStdString(*id);
  // A second login of the same peer replaces the first.
  if (const int old = linkOf(peer); old != 0 && old != link) _closeLink(old);
  // Closing the older link emits linkClosed, and a receiver may have closed this link too, so the
  // earlier pointer cannot be trusted.
  l = _find(link);
  if (l == nullptr) return;
  l->peerId = peer;
  l->name = QString::fromStdString(stringMember(m, "name").value_or(""));
  _lastLoginError.clear();

  // The peer enters _online only after "ready" and the "online" notices are written, which keeps
  // it out of its own peer list and its own notice.
  Json ready = message("ready");
  ready["ice"] = _ice;
  if (!_rosterEnabled) ready["roster"] = false;
  Json peers = Json::array();
  if (_rosterEnabled) {
    for (const QString& other : _onlineOrder) {
      Link* o = _find(_online.value(other));
      Json entry = Json::object();
      entry["id"] = other.toStdString();
      entry["name"] = o ? o->name.toStdString() : std::string();
      peers.push_back(entry);
    }
  }
  ready["peers"] = peers;
  _writeControl(link, ready);

  if (_rosterEnabled) {
    Json online = message("online");
    online["id"] = peer.toStdString();
    online["name"] = l->name.toStdString();
    for (const QString& other : _onlineOrder) _writeControl(_online.value(other), online);
  }
  // Must come before _deliverMail, which looks the link up by peer id. Receivers of loggedIn
  // already see the peer online, and run before its held mail is sent.
  _online.insert(peer, link);
  _onlineOrder.append(peer);
  Q_EMIT loggedIn(peer);
  _deliverMail(peer);
}

void RelayTestServer::_onOpen(int link, const Json& m) {
  if (!_answerOpens) return;
  auto rid = m.find("rid");
  // Without an integer "rid" an answer could not be matched to the request, so none is sent.
  if (rid == m.end() || !rid->is_number_integer()) return;
  const auto to = stringMember(m, "to");
  const QString callee = to ? QString::fromStdString(*to) : QString();
  const int target = linkOf(callee);
  Link* caller = _find(link);
  // A missing "to" becomes an empty id, which looks up to 0 and is answered like an offline peer.
  if (target == 0 || target == link) {
    Json error = message("error");
    error["rid"] = *rid;
    error["msg"] = target == link ? "cannot open a connection to yourself" : "peer is not online";
    _writeControl(link, error);
    return;
  }
  const quint32 sid = _nextSid++;
  _sessions[sid] = Session{link, target};
  // Both ends use the same number. The callee is told first, so "incoming" is written to it before
  // the caller learns the number and can send data.
  Json incoming = message("incoming");
  incoming["sid"] = sid;
  incoming["peer"] = caller->peerId.toStdString();
  _writeControl(target, incoming);
  Json opened = message("opened");
  opened["rid"] = *rid;
  opened["sid"] = sid;
  opened["peer"] = callee.toStdString();
  _writeControl(link, opened);
}

void RelayTestServer::_onClose(int link, const Json& m) {
  auto sidValue = m.find("sid");
  if (sidValue == m.end() || !sidValue->is_number_integer()) return;
  const qint64 number = sidValue->get<qint64>();
  // Checked before the cast to 32 bits: 4294967297 would otherwise become 1 and close a different
  // connection.
  if (number < 0 || number > 0xFFFFFFFFLL) return;
  auto it = _sessions.find(static_cast<quint32>(number));
  // Only the two ends may close a connection. The one that asks gets no reply; the other gets
  // "closed".
  if (it == _sessions.end() || (it->second.a != link && it->second.b != link)) return;
  const int other = it->second.a == link ? it->second.b : it->second.a;
  _sessions.erase(it);
  Json closed = message("closed");
  closed["sid"] = number;
  _writeControl(other, closed);
}

void RelayTestServer::_onData(int link, quint32 sid, const QByteArray& data) {
  auto it = _sessions.find(sid);
  if (it == _sessions.end() || (it->second.a != link && it->second.b != link)) return;
  const int other = it->second.a == link ? it->second.b : it->second.a;
  // Counts the data alone: 3 bytes add 3 here, though the frame takes 12 on the wire.
  _relayedBytes += data.size();
  _write(other, dataFrame(sid, data));
}

// The check is asynchronous, so the server may be destroyed before it ends; hence the guarded
// pointer. If only the sender's link has gone, its answer is dropped but the mail is still kept.
void RelayTestServer::_onMailPut(int link, Json env) {
  QPointer<RelayTestServer> self(this);
  async::guard(QStringLiteral("kiểm tra thư gửi máy trung chuyển"), [self, link, env]() -> QCoro::Task<void> {
    const bool ok = co_await SealedMessage::isWellFormed(env);
    if (!self) co_return;
    if (!ok) {
      self->_writeControl(link, message("mbox-no"));
      co_return;
    }
    // Written before putMail, so a client that mails itself gets "mbox-ok" ahead of the delivery.
    self->_writeControl(link, message("mbox-ok"));
    self->putMail(env);
  });
}

void RelayTestServer::_onMailAck(int link, const Json& m) {
  Link* l = _find(link);
  const auto id = stringMember(m, "id");
  if (l == nullptr || !id) return;
  // Only the sender's own box is searched, and one acknowledgement removes one entry, the oldest
  // with that id.
  QList<Json>& box = _mail[l->peerId];
  for (qsizetype i = 0; i < box.size(); ++i) {
    if (stringMember(box[i], "id") == *id) {
      box.removeAt(i);
      break;
    }
  }
}

void RelayTestServer::_deliverMail(const QString& peerId) {
  const int link = linkOf(peerId);
  if (link == 0) return;
  // Kept until acknowledged; a later login delivers it again.
  for (const Json& env : _mail.value(peerId)) {
    Json deliver = message("mbox-deliver");
    deliver["env"] = env;
    _writeControl(link, deliver);
  }
}

void RelayTestServer::_closeLink(int number) {
  Link* link = _find(number);
  if (link == nullptr || link->closing) return;
  // From here on _read and _write skip this link, and a nested _closeLink returns at once.
  link->closing = true;
  QTcpSocket* socket = link->socket;
  // Without this, a disconnected signal during the flush or the close could run _forgetLink and
  // destroy the link while it is still in use here.
  socket->disconnect(this);
  socket->flush();  // what was queued (a refusal, say) still goes out
  socket->disconnectFromHost();
  _forgetLink(number);
}

// Reached from _closeLink or from the socket's disconnected signal; a number already forgotten
// does nothing.
void RelayTestServer::_forgetLink(int number) {
  auto it = _links.find(number);
  if (it == _links.end()) return;
  std::unique_ptr<Link> link = std::move(it->second);
  // Out of the table first, so the notices below cannot be written to the link that is going.
  _links.erase(it);
  link->socket->disconnect(this);
  // Deleted later because this may be running inside one of the socket's own signals.
  link->socket->deleteLater();

  // The other ends of its relayed connections learn that they are gone.
  for (auto s = _sessions.begin(); s != _sessions.end();) {
    if (s->second.a == number || s->second.b == number) {
      const int other = s->second.a == number ? s->second.b : s->second.a;
      Json closed = message("closed");
      closed["sid"] = s->first;
      _writeControl(other, closed);
      s = _sessions.erase(s);
    } else {
      ++s;
    }
  }
  // The peer goes offline only if its id still points to this link. On a replaced login the old
  // link is forgotten before the new one is entered, so the others see "offline" and then
  // "online".
  if (!link->peerId.isEmpty() && _online.value(link->peerId) == number) {
    _online.remove(link->peerId);
    _onlineOrder.removeAll(link->peerId);
    if (_rosterEnabled) {
      Json offline = message("offline");
      offline["id"] = link->peerId.toStdString();
      for (const QString& other : _onlineOrder) _writeControl(_online.value(other), offline);
    }
  }
  // Emitted last, so receivers find the logins and relayed connections already cleared.
  Q_EMIT linkClosed(number);
}

// A number that is 0, forgotten or closing is skipped silently, which lets the handlers write
// without checking the link first.
void RelayTestServer::_write(int number, const QByteArray& bytes) {
  Link* link = _find(number);
  if (link == nullptr || link->closing) return;
  link->socket->write(bytes);
}

void RelayTestServer::_writeControl(int link, const Json& m) { _write(link, controlFrame(m)); }

}  // namespace relaytest
