#pragma once
// A scripted peer for node tests: a real SecureChannel with its own identity that sends
// whatever JSON objects and file chunks a test gives it, and records what comes back.
// It can dial a node's listener on 127.0.0.1, listen on 127.0.0.1 for a node's dial, or
// be linked to a node in memory (no socket at all); every connection is kept as one Link.
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>

#include "json.h"
#include "timing.h"
#include "wire/identity.h"
#include "wire/secure_channel.h"

class ChatNode;
class QTcpServer;

namespace nodetest {

// The two ends of a link in memory: bytes added at one end come out of the other's input,
// in order, delivered queued on the event loop (never inside the add), flushes complete at
// once. destroy() at either end ends both inputs (what the other end sent before still
// comes out there) and fails later flushes of both. `where` describes each end's far end.
struct MemoryLink {
  std::shared_ptr<Transport> first;
  std::shared_ptr<Transport> second;
};
MemoryLink memoryLink(const QString& firstWhere, const QString& secondWhere);

class ScriptedPeer : public QObject {
  Q_OBJECT
 public:
  // One connection and what arrived on it.
  struct Link {
    std::shared_ptr<SecureChannel> channel;
    QList<Json> received;           // control messages, in order
    int chunks = 0;                 // chunk records received
    QList<ChannelMessage> records;  // every record (control and chunk), in arrival order
    bool ended = false;             // the node closed it (its record stream ended)
  };

  // A new identity with that display name; the channels run on `clock` (the default
  // clock when null).
  explicit ScriptedPeer(const QString& name, timing::Clock* clock = nullptr);
  ~ScriptedPeer() override;

  const Identity& identity() const { return *_identity; }
  QString id() const { return _identity->id(); }
  QString fingerprint() const { return identity::fingerprint(id()); }

  // Dials 127.0.0.1:port and runs the hello as the dialling side (expecting that peer id
  // when given), from the loopback address `from` when one is given (127.0.0.2 ...). The
  // new link is current(). Null when it failed.
  Link* connectTo(quint16 port, std::optional<QString> expectedPeerId = std::nullopt,
                  const QHostAddress& from = QHostAddress());
  // Links the peer to the node over a memory link: the peer's hello as the dialling side,
  // the node's as the accepting side, and the node's channel handed to the node as a
  // connection it accepted (past the limits on hellos and links, which count sockets). The
  // new link is current(). Null when a hello failed or the node kept another channel.
  Link* linkInMemory(ChatNode& node);
  // Listens on 127.0.0.1 (ephemeral port) for a node's dial; every accepted socket runs the
  // hello as the accepting side and becomes a new link.
  quint16 listen();
  // Links that completed their hello, oldest first; the newest is current().
  const QList<std::shared_ptr<Link>>& links() const { return _links; }
  Link* current() const { return _links.isEmpty() ? nullptr : _links.back().get(); }

  // Queues on the current link, in order, without waiting (the record still goes out).
  void send(const Json& message);
  void sendChunk(const QString& fileId, const QByteArray& data);
  // Sends and waits until the record was flushed; false when the send failed.
  bool sendAndFlush(const Json& message);

  // The control messages of the current link with that kind "t".
  QList<Json> receivedOfType(const QString& type) const;
  // Waits (processing events) until the current link received n messages of that kind.
  bool waitForType(const QString& type, int n = 1, int timeoutMs = 30'000) const;
  // Sends a "ping" and waits for its "pong": the node has handled everything sent before.
  bool roundTrip(int timeoutMs = 30'000);
  // Closes the current link.
  void close();

 private:
  void _adopt(std::shared_ptr<SecureChannel> channel);

  std::optional<Identity> _identity;
  timing::Clock* _clock;
  QPointer<QTcpServer> _server;
  QList<std::shared_ptr<Link>> _links;
};

}  // namespace nodetest
