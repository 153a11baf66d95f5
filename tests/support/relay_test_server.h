#pragma once
// A relay server for tests, speaking the server side of the relay link faithfully and
// listening on 127.0.0.1 only.
//
// - Every new link is greeted with {"t": "hello", "challenge"} (32 random bytes).
// - "auth" is checked: "v" = 1, "id" = the peer id of "pub", "sig" an Ed25519 signature
//   by "pub" over labels::relayLogin followed by the challenge, and "token" equal to the
//   required token when one is set. A bad login gets {"t": "error", "msg"} and the link is
//   closed. A second login of the same id replaces the first link.
// - A good login gets "ready" with the ICE list, "roster" (false when the roster is turned
//   off) and the other peers online; they get "online", and "offline" when it leaves.
//   Mail held for the peer is delivered right after "ready".
// - "open" {rid, to}: "incoming" {sid, peer} to the callee and "opened" {rid, sid, peer}
//   to the caller, or "error" {rid, msg} when the callee is not online. Data frames pass
//   between the two ends unchanged; "close" from one end (or its link going away) sends
//   "closed" to the other. Connection numbers are unique across the server.
// - "mbox-put": kept for the recipient when SealedMessage::isWellFormed holds ("mbox-ok",
//   delivered at once when the recipient is online), else "mbox-no". "mbox-ack" removes
//   the recipient's mail with that id.
// - "ping" is answered with "pong".
// Knobs and inspection below let tests make it misbehave and look at what it received.
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <map>
#include <memory>
#include <optional>

#include "json.h"

class QTcpServer;
class QTcpSocket;

namespace relaytest {

class RelayTestServer : public QObject {
  Q_OBJECT
 public:
  // One control message received from a client, with its link number.
  struct Received {
    int link = 0;
    Json message;
  };

  explicit RelayTestServer(QObject* parent = nullptr);
  ~RelayTestServer() override;

  // Listens on 127.0.0.1, on an ephemeral port unless one is given. False when listening
  // fails. May be called again after stop() (the same port is tried when given).
  bool start(quint16 port = 0);
  // Closes every link and stops listening.
  void stop();
  bool isListening() const;
  quint16 port() const { return _port; }
  static QString host() { return QStringLiteral("127.0.0.1"); }

  // ---- behaviour ----
  // The "ice" value of "ready" (a JSON array of ICE server objects).
  void setIceServers(Json list) { _ice = std::move(list); }
  // Sends {"t": "ice", "ice": list} to every logged-in client (and keeps it for later logins).
  void pushIceServers(Json list);
  // Logins must carry this token (nothing: no token is required).
  void requireToken(std::optional<QString> token) { _token = std::move(token); }
  // false: "ready" says "roster": false, carries no peers, and no online/offline is sent.
  void setRosterEnabled(bool enabled) { _rosterEnabled = enabled; }
  // false: new links get no "hello" (the client then stays connecting).
  void setGreeting(bool greet) { _greet = greet; }
  // The value sent as "challenge" instead of fresh random bytes (any JSON, to test bad ones).
  void setChallengeOverride(std::optional<Json> value) { _challengeOverride = std::move(value); }
  // false: "open" requests get no answer at all.
  void setAnswerOpens(bool answer) { _answerOpens = answer; }
  // false: "ping" gets no "pong".
  void setAnswerPings(bool answer) { _answerPings = answer; }
  // The number the next relayed connection gets.
  void setNextSid(quint32 sid) { _nextSid = sid; }

  // ---- acting on clients ----
  // Closes the link of that logged-in peer; false when it is not online.
  bool kick(const QString& peerId);
  // Closes every link (the listener stays up).
  void dropAllLinks();
  // Sends one control message / raw bytes (already framed or not) to a logged-in peer or
  // to a link by number. False when there is no such peer or link.
  bool sendControl(const QString& peerId, const Json& message);
  bool sendRaw(const QString& peerId, const QByteArray& bytes);
  bool sendControlToLink(int link, const Json& message);
  bool sendRawToLink(int link, const QByteArray& bytes);
  // Sends a proper "hello" with the link's own challenge (after setGreeting(false) or a
  // challenge override), so the link can still log in.
  bool greet(int link);
  // Keeps mail for a peer as if another client had put it (no checks).
  void putMail(const Json& env);
  // A round trip over one link: sends "ping" and processes events (up to waitMs) until the
  // client's "pong" is back. The client has then handled everything the relay sent before
  // it, and what the client sent before the "pong" has arrived. False on a time-out or
  // when there is no such link or peer.
  bool roundTripLink(int link, int waitMs = 10'000);
  bool roundTrip(const QString& peerId, int waitMs = 10'000) { return roundTripLink(linkOf(peerId), waitMs); }

  // ---- inspection ----
  QStringList onlinePeers() const;
  bool isOnline(const QString& peerId) const;
  // The link number of a logged-in peer, or 0.
  int linkOf(const QString& peerId) const;
  // Links open now / accepted since start.
  int openLinks() const { return static_cast<int>(_links.size()); }
  int acceptedLinks() const { return _acceptedLinks; }
  // The number of the newest link (0 before the first).
  int lastLink() const { return _nextLink - 1; }
  // Mail held for a peer, oldest first.
  QList<Json> mailbox(const QString& peerId) const;
  // Relayed connections open now.
  int sessionCount() const { return static_cast<int>(_sessions.size()); }
  // Bytes of data frames relayed so far.
  qint64 relayedBytes() const { return _relayedBytes; }
  // Every control message received, in arrival order; and those of one kind "t".
  const QList<Received>& received() const { return _received; }
  QList<Json> receivedOfType(const QString& type) const;
  void clearReceived() { _received.clear(); }
  // Why the last login was refused ("" when none was).
  const QString& lastLoginError() const { return _lastLoginError; }

 Q_SIGNALS:
  void linkAccepted(int link);
  void loggedIn(const QString& peerId);
  void linkClosed(int link);
  void controlReceived(int link, const Json& message);

 private:
  struct Link {
    int number = 0;
    QTcpSocket* socket = nullptr;
    QByteArray buffer;
    QByteArray challenge;
    QString peerId;  // after a good login
    QString name;
    bool closing = false;
  };
  struct Session {
    int a = 0;  // the link that opened it
    int b = 0;  // the link it was opened to
  };

  void _accept();
  void _read(int link);
  void _onPayload(int link, const QByteArray& payload);
  void _onControl(int link, const Json& message);
  void _onAuth(int link, const Json& message);
  void _onOpen(int link, const Json& message);
  void _onClose(int link, const Json& message);
  void _onData(int link, quint32 sid, const QByteArray& data);
  void _onMailPut(int link, Json env);
  void _onMailAck(int link, const Json& message);
  void _deliverMail(const QString& peerId);
  void _closeLink(int link);
  void _forgetLink(int link);
  void _write(int link, const QByteArray& bytes);
  void _writeControl(int link, const Json& message);
  Link* _find(int link);

  QTcpServer* _server = nullptr;
  quint16 _port = 0;
  std::map<int, std::unique_ptr<Link>> _links;
  QHash<QString, int> _online;  // peer id → link
  QStringList _onlineOrder;
  std::map<quint32, Session> _sessions;
  QHash<QString, QList<Json>> _mail;
  QList<Received> _received;
  Json _ice = Json::array();
  std::optional<QString> _token;
  std::optional<Json> _challengeOverride;
  QString _lastLoginError;
  bool _rosterEnabled = true;
  bool _greet = true;
  bool _answerOpens = true;
  bool _answerPings = true;
  quint32 _nextSid = 1;
  int _nextLink = 1;
  int _acceptedLinks = 0;
  qint64 _relayedBytes = 0;
};

}  // namespace relaytest
