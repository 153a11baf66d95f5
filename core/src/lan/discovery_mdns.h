#pragma once
// Multicast DNS discovery: a small mDNS (RFC 6762) responder and browser for the DNS-SD
// (RFC 6763) service type "_tessaro._tcp.local", with its own DNS codec. It announces the
// own node as the instance "<peer id>._tessaro._tcp.local" (PTR, SRV, TXT and A records
// that any mDNS browser can read), answers other hosts' questions for the service type,
// asks the question itself with the own instance as known answer, and turns the service
// records it hears into Announcement records.
#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <memory>
#include <optional>
#include <qcorotask.h>
#include <stdexcept>
#include <vector>

#include "lan/discovery.h"
#include "multicast.h"
#include "timing.h"

namespace discovery_mdns {

inline constexpr char serviceType[] = "_tessaro._tcp.local";
inline constexpr quint32 recordTtl = 120;
inline constexpr qsizetype maxDatagram = 9000;
inline constexpr int maxInstancesPerPacket = 16;
inline constexpr int maxTextKeys = 8;
inline constexpr int maxAvatarLength = 64;
inline constexpr int maxNameBytes = 255;
inline constexpr int maxNameLabels = 128;
inline constexpr qint64 answerHoldOffPerSourceMs = 5000;
inline constexpr qint64 answerHoldOffMs = 1000;
inline constexpr int answerTableLimit = 512;
inline constexpr int answerDelayBaseMs = 20;
inline constexpr int answerDelaySpreadMs = 100;  // 0 to 99 drawn uniformly

inline constexpr quint16 typeA = 1;
inline constexpr quint16 typePtr = 12;
inline constexpr quint16 typeTxt = 16;
inline constexpr quint16 typeSrv = 33;
inline constexpr quint16 typeAny = 255;
inline constexpr quint16 classIn = 1;
inline constexpr quint16 classInFlush = 0x8001;
inline constexpr quint16 flagResponse = 0x8000;
inline constexpr quint16 flagsAnswer = 0x8400;  // response, authoritative

// A malformed packet: "Truncated message", "Truncated name", "Name too long",
// "Name points forward", "Record overruns". Never shown or logged.
class PacketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Builds a DNS message: big-endian numbers, raw bytes and uncompressed names.
class MessageWriter {
 public:
  void byte(quint8 value);
  void u16(quint16 value);
  void u32(quint32 value);
  void bytes(const QByteArray& data);
  // Each non-empty label between "." as a length byte and its UTF-8 bytes, then a zero
  // byte. Raises std::invalid_argument for a label over 63 bytes, which DNS cannot carry.
  void name(const QString& text);
  QByteArray take();
  qsizetype size() const { return _buffer.size(); }

 private:
  QByteArray _buffer;
};

// Reads a DNS message. Every read checks its bounds and raises PacketError.
class MessageReader {
 public:
  explicit MessageReader(QByteArray data) : _data(std::move(data)) {}
  quint8 byte();
  quint16 u16();
  quint32 u32();
  // A possibly compressed name; pointers may only point backward, at most 255 bytes and
  // 128 labels in all.
  QString name();
  qsizetype position() const { return _position; }
  void setPosition(qsizetype position) { _position = position; }
  qsizetype size() const { return _data.size(); }
  const QByteArray& data() const { return _data; }

 private:
  QByteArray _data;
  qsizetype _position = 0;
};

QString instanceName(const QString& peerId);  // "<peer id>._tessaro._tcp.local"
QString hostName(const QString& peerId);      // "<peer id>.local"
// The peer id of an instance name (lower case), or nothing when it is not one of a peer.
std::optional<QString> peerIdOf(const QString& lowerCaseName);

// One resource record: name, type, class, TTL, data length, data.
void record(MessageWriter& writer, const QString& name, quint16 type, quint16 klass, quint32 ttl,
            const QByteArray& data);
// TXT data: "n=<name>", "av=<hash>", "ver=<version>", empty values and strings over 255
// bytes left out; a single zero byte when nothing is left.
QByteArray txtData(const QString& name, const std::optional<QString>& av, const QString& version);
// The answer: PTR, then SRV, TXT and one A record per IPv4 address.
QByteArray answerPacket(const QString& peerId, int port, const QString& name, const std::optional<QString>& av,
                        const QString& version, const QList<QHostAddress>& addresses, quint32 ttl);
// The question for the service type with the own instance as known answer.
QByteArray questionPacket(const QString& peerId);

// One service instance described in a packet.
struct Instance {
  QString name;  // lower case
  std::optional<qint64> port;
  std::optional<quint32> ttl;
  QHash<QString, QString> text;
};
struct Packet {
  quint16 flags = 0;
  bool asksForService = false;
  bool namesOwnInstance = false;
  std::vector<Instance> instances;  // in the order first noted, at most 16
};
// Parses a packet; raises PacketError.
Packet parse(const QByteArray& datagram, const QString& ownId);
// Reads TXT strings from the reader's position up to recordEnd into `text`.
void readText(MessageReader& reader, qsizetype recordEnd, QHash<QString, QString>& text);
// The announcement of one instance, or nothing (own id, no port, port out of range).
std::optional<Announcement> announcementOf(const Instance& instance, const QHostAddress& source, const QString& ownId);

// What one received datagram means, or nothing when it is dropped (too long or malformed).
struct Heard {
  QList<Announcement> announcements;
  bool self = false;    // the own instance was named
  bool answer = false;  // a question for the service from another host
};
std::optional<Heard> interpret(const QByteArray& datagram, const QHostAddress& source, const QString& ownId);

// The hold-offs of answers: 5 s per asking address, 1 s for any answer, and a table of
// asking addresses that is emptied once it holds more than 512 entries.
class AnswerLimiter {
 public:
  // Whether to answer `source` at `nowMs` (monotonic); records the answer when so.
  bool allow(const QString& source, qint64 nowMs);
  qsizetype tableSize() const { return _answeredBySource.size(); }

 private:
  qint64 _lastAnswer = 0;
  bool _answered = false;
  QHash<QString, qint64> _answeredBySource;
};

}  // namespace discovery_mdns

class MdnsDiscovery : public QObject {
  Q_OBJECT
 public:
  MdnsDiscovery(QString id, int port, discovery::NameGetter nameGetter, discovery::AvatarGetter avatarGetter,
                MdnsOptions options = {}, discovery::Surroundings surroundings = {}, QObject* parent = nullptr);
  ~MdnsDiscovery() override;

  // Binds the socket, joins the group, asks and announces. Never fails: a failure is
  // logged and leaves the object inert.
  QCoro::Task<void> start();
  // The answer packet to the group through every interface (TTL 0 with bye).
  void announce(bool bye = false);
  // The question packet to the group through every interface.
  void query();
  QCoro::Task<void> refreshInterfaces();
  // Sends the goodbye, closes the socket and ends the stream.
  QCoro::Task<void> stop();

  bool heardSelf() const { return _heardSelf; }
  // Monotonic time (ms) of the last received datagram; the construction time at first.
  qint64 lastHeard() const { return _lastHeard; }
  bool isOpen() const { return _socket != nullptr; }
  const QSet<QString>& joined() const { return _state.joined; }
  const QList<QHostAddress>& sendAddresses() const { return _state.sendAddresses; }

 Q_SIGNALS:
  void announcements(const Announcement& announcement);
  void announcementsClosed();

 private:
  void _sendToGroup(const QByteArray& packet);
  void _handle(const QByteArray& datagram, const QHostAddress& source);
  void _answerQuestion(const QHostAddress& source);
  void _closeStream();

  QString _id;
  discovery::NameGetter _nameGetter;
  discovery::AvatarGetter _avatarGetter;
  QString _version;
  int _port;
  quint16 _mdnsPort;
  QHostAddress _group;
  timing::Clock& _clock;
  multicast::Network& _network;
  std::unique_ptr<multicast::Socket> _socket;
  qint64 _lastHeard;
  bool _heardSelf = false;
  discovery::Memberships _state;
  qint64 _stopwatchStart;
  discovery_mdns::AnswerLimiter _limiter;
  QList<quint64> _pendingAnswers;
  bool _stopped = false;
  bool _streamClosed = false;
};
