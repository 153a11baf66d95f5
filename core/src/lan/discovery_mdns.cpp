/*
 * Writes and reads the multicast DNS messages by which peers advertise themselves, and runs the
 * socket that exchanges them. Outgoing packets are built with MessageWriter; incoming ones go
 * through parse(), which gathers the records of a packet by instance, and interpret(), which turns
 * them into announcements and decides whether a question deserves an answer. MdnsDiscovery asks
 * and announces once on start, then leaves the rhythm to its owner, apart from delayed answers to
 * questions, which AnswerLimiter holds down. A failed start is only logged, so the owner can carry
 * on without this side. stop() says goodbye with a TTL of 0 and is final.
 */
#include "lan/discovery_mdns.h"

#include <QPointer>
#include <QRandomGenerator>
#include <QStringList>
#include <exception>

#include "async.h"
#include "json.h"
#include "store/app_log.h"
#include "wire/protocol.h"

namespace discovery_mdns {

namespace {

// parse() compares lower-cased names with this text, so serviceType must be lower case itself.
const QString& serviceName() {
  static const QString name = QString::fromLatin1(serviceType);
  return name;
}

// The leading dot makes peerIdOf() match at a label boundary, not in the middle of a label.
const QString& instanceSuffix() {
  static const QString suffix = QLatin1Char('.') + QString::fromLatin1(serviceType);
  return suffix;
}

QByteArray nameBytes(const QString& name) {
  MessageWriter writer;
  writer.name(name);
  return writer.take();
}

}  // namespace

// ---- MessageWriter ----

void MessageWriter::byte(quint8 value) { _buffer.append(char(value)); }

// Network byte order, high byte first: 5353 is 0x14E9 and goes out as 0x14, 0xE9.
void MessageWriter::u16(quint16 value) {
  byte(quint8(value >> 8));
  byte(quint8(value));
}

void MessageWriter::u32(quint32 value) {
  u16(quint16(value >> 16));
  u16(quint16(value));
}

void MessageWriter::bytes(const QByteArray& data) { _buffer.append(data); }

// Each label is preceded by its length in UTF-8 bytes and a zero ends the name: "ab.local" becomes
// 2, "ab", 5, "local", 0. Names are written in full, without compression pointers. Empty labels
// are skipped, so a trailing dot changes nothing.
void MessageWriter::name(const QString& text) {
  for (const QString& label : text.split(QLatin1Char('.'), Qt::SkipEmptyParts)) {
    const QByteArray utf8 = label.toUtf8();
    // A length byte has only six bits for the length; the top two set mark a compression pointer.
    if (utf8.size() > 63) throw std::invalid_argument("DNS label longer than 63 bytes");
    byte(quint8(utf8.size()));
    bytes(utf8);
  }
  byte(0);
}

// Leaves the writer empty and ready for another message.
QByteArray MessageWriter::take() { return std::exchange(_buffer, QByteArray()); }

// ---- MessageReader ----

quint8 MessageReader::byte() {
  if (_position >= _data.size()) throw PacketError("Truncated message");
  return quint8(_data[_position++]);
}

quint16 MessageReader::u16() {
  // Both bytes are checked before the position moves, so a failed read consumes nothing.
  if (_data.size() - _position < 2) throw PacketError("Truncated message");
  const quint16 value = quint16((quint8(_data[_position]) << 8) | quint8(_data[_position + 1]));
  _position += 2;
  return value;
}

quint32 MessageReader::u32() {
  // The high half is read in its own statement because C++ does not fix the order of two calls
  // within one expression.
  const quint32 high = u16();
  return (high << 16) | u16();
}

// Follows compression pointers with "at", while _position stops moving at the first one, so the
// reader goes on right after the name. Example: "foo" at offset 40 followed by the pointer 0xC0
// 0x0C at 44 continues at offset 12, and the next read starts at 46.
QString MessageReader::name() {
  QStringList labels;
  qsizetype at = _position;
  bool followed = false;
  int total = 0;
  int count = 0;
  for (;;) {
    if (at >= _data.size()) throw PacketError("Truncated name");
    const quint8 length = quint8(_data[at]);
    if (length == 0) {
      if (!followed) _position = at + 1;
      break;
    }
    if ((length & 0xC0) == 0xC0) {
      if (at + 1 >= _data.size()) throw PacketError("Truncated name");
      // The offset has 14 bits, the lower six of this byte and all eight of the next, counted from
      // the start of the message.
      const qsizetype target = (qsizetype(length & 0x3F) << 8) | quint8(_data[at + 1]);
      // Only backward: every jump lands strictly before the pointer, so reading ends.
      if (target >= at) throw PacketError("Name points forward");
      if (!followed) {
        _position = at + 2;
        followed = true;
      }
      at = target;
      continue;
    }
    // Counts the length byte too. A pointer may lead back to labels that run into the same pointer
    // again; these limits end such a cycle, since every round adds at least one label.
    total += length + 1;
    ++count;
    if (total > maxNameBytes || count > maxNameLabels) throw PacketError("Name too long");
    if (_data.size() - (at + 1) < length) throw PacketError("Truncated name");
    labels.append(QString::fromUtf8(_data.constData() + at + 1, length));
    at += 1 + length;
    if (!followed) _position = at;
  }
  return labels.join(QLatin1Char('.'));
}

// ---- names ----

QString instanceName(const QString& peerId) { return peerId.toLower() + instanceSuffix(); }

QString hostName(const QString& peerId) { return peerId.toLower() + QStringLiteral(".local"); }

// Expects a name already in lower case. Names of other services, and prefixes that isPeerId()
// rejects, give nullopt.
std::optional<QString> peerIdOf(const QString& lowerCaseName) {
  if (!lowerCaseName.endsWith(instanceSuffix())) return std::nullopt;
  const QString prefix = lowerCaseName.left(lowerCaseName.size() - instanceSuffix().size());
  if (!protocol::isPeerId(prefix)) return std::nullopt;
  return prefix;
}

// ---- packets ----

void record(MessageWriter& writer, const QString& name, quint16 type, quint16 klass, quint32 ttl,
            const QByteArray& data) {
  writer.name(name);
  writer.u16(type);
  writer.u16(klass);
  writer.u32(ttl);
  // The length precedes the data, so callers build the data with a separate writer first. It has
  // 16 bits, so the data must stay below 65,536 bytes.
  writer.u16(quint16(data.size()));
  writer.bytes(data);
}

// Each entry is one length byte and "key=value": the name Ann gives 5 and "n=Ann". Empty values
// are left out.
QByteArray txtData(const QString& name, const std::optional<QString>& av, const QString& version) {
  MessageWriter writer;
  const std::pair<const char*, QString> entries[] = {{"n", name}, {"av", av.value_or(QString())}, {"ver", version}};
  for (const auto& [key, value] : entries) {
    if (value.isEmpty()) continue;
    const QByteArray text = QByteArray(key) + '=' + value.toUtf8();
    // One byte holds the length, so a longer entry is dropped whole instead of being cut.
    if (text.size() > 255) continue;
    writer.byte(quint8(text.size()));
    writer.bytes(text);
  }
  // A TXT record must hold at least one string; a single zero length stands for none.
  if (writer.size() == 0) writer.byte(0);
  return writer.take();
}

// The PTR record leads from the service to the instance, SRV from the instance to host and port,
// TXT carries name, avatar and version, and A records give the host's addresses. All share the
// given TTL, so 0 withdraws the whole set.
QByteArray answerPacket(const QString& peerId, int port, const QString& name, const std::optional<QString>& av,
                        const QString& version, const QList<QHostAddress>& addresses, quint32 ttl) {
  QList<QHostAddress> v4;
  for (const QHostAddress& a : addresses)
    if (a.protocol() == QAbstractSocket::IPv4Protocol) v4.append(a);
  const QString instance = instanceName(peerId);
  const QString host = hostName(peerId);

  MessageWriter writer;
  writer.u16(0);
  writer.u16(flagsAnswer);
  writer.u16(0);
  writer.u16(1);
  writer.u16(0);
  // Counts SRV, TXT and one A record per IPv4 address, so two addresses give 4. It is written
  // before the records and must change with them, or readers lose step.
  writer.u16(quint16(2 + v4.size()));
  // Plain class without the flush bit: many peers share the service name, and flushing would push
  // their PTR records out of caches. The records below belong to this peer alone.
  record(writer, serviceName(), typePtr, classIn, ttl, nameBytes(instance));

  MessageWriter srv;
  srv.u16(0);
  srv.u16(0);
  srv.u16(quint16(port));
  srv.name(host);
  record(writer, instance, typeSrv, classInFlush, ttl, srv.take());
  record(writer, instance, typeTxt, classInFlush, ttl, txtData(name, av, version));
  for (const QHostAddress& a : v4) {
    MessageWriter data;
    data.u32(a.toIPv4Address());
    record(writer, host, typeA, classInFlush, ttl, data.take());
  }
  return writer.take();
}

QByteArray questionPacket(const QString& peerId) {
  MessageWriter writer;
  writer.u16(0);
  writer.u16(0);
  writer.u16(1);
  writer.u16(1);
  writer.u16(0);
  writer.u16(0);
  writer.name(serviceName());
  writer.u16(typePtr);
  writer.u16(classIn);
  // Lists the own instance as an already known answer. When the question loops back, parse() sets
  // namesOwnInstance and interpret() asks for no answer, so a peer does not reply to itself.
  record(writer, serviceName(), typePtr, classIn, recordTtl, nameBytes(instanceName(peerId)));
  return writer.take();
}

// ---- parsing ----

void readText(MessageReader& reader, qsizetype recordEnd, QHash<QString, QString>& text) {
  while (reader.position() < recordEnd && text.size() < maxTextKeys) {
    const qsizetype length = reader.byte();
    const qsizetype start = reader.position();
    // An entry that crosses the end of its record ends the reading; the entries before it are
    // kept.
    if (start + length > recordEnd) return;
    if (start + length > reader.size()) throw PacketError("Truncated message");
    const QString entry = QString::fromUtf8(reader.data().constData() + start, length);
    reader.setPosition(start + length);
    const qsizetype equals = entry.indexOf(QLatin1Char('='));
    // Skips entries without "=" (-1) and those with an empty key (0). Only the first "=" splits,
    // so "ver=1=2" gives "1=2", and a repeated key keeps its last value.
    if (equals <= 0) continue;
    text.insert(entry.left(equals), entry.mid(equals + 1));
  }
}

// Names are lower-cased because DNS ignores case. Records of one instance may come in any order.
// Broken data throws PacketError, on which interpret() drops the whole datagram, including what
// was read before.
Packet parse(const QByteArray& datagram, const QString& ownId) {
  const QString own = instanceName(ownId);
  MessageReader reader(datagram);
  Packet packet;
  packet.instances.reserve(maxInstancesPerPacket);
  reader.u16();  // id
  packet.flags = reader.u16();
  const int questions = reader.u16();
  // Answer, authority and additional records are treated alike. The order of the three reads is
  // open here, but the sum is the same.
  const int records = reader.u16() + reader.u16() + reader.u16();

  for (int i = 0; i < questions; ++i) {
    const QString name = reader.name().toLower();
    const quint16 type = reader.u16();
    reader.u16();  // class
    if (name == serviceName() && (type == typePtr || type == typeAny)) packet.asksForService = true;
  }

  // The instance a record is about, noted on first sight; nothing once 16 are noted.
  auto note = [&packet](const QString& name) -> Instance* {
    if (packet.instances.size() >= size_t(maxInstancesPerPacket)) return nullptr;
    for (Instance& i : packet.instances)
      if (i.name == name) return &i;
    packet.instances.push_back(Instance{name, std::nullopt, std::nullopt, {}});
    return &packet.instances.back();
  };

  for (int i = 0; i < records; ++i) {
    const QString name = reader.name().toLower();
    const quint16 type = reader.u16();
    reader.u16();  // class
    const quint32 ttl = reader.u32();
    const qsizetype length = reader.u16();
    // Fixed before the data is read; the jump to it after the switch puts the reader at the next
    // record, however much of this one was used.
    const qsizetype end = reader.position() + length;
    if (end > reader.size()) throw PacketError("Record overruns");
    if (name == own) packet.namesOwnInstance = true;
    switch (type) {
      case typePtr:
        if (name == serviceName()) {
          const QString target = reader.name().toLower();
          if (target == own) packet.namesOwnInstance = true;
          if (peerIdOf(target)) {
            // A PTR record only fills in a missing TTL, while SRV below overwrites it. With PTR
            // 120 and SRV 0, the result is 0 in either order.
            if (Instance* instance = note(target); instance && !instance->ttl) instance->ttl = ttl;
          }
        }
        break;
      case typeSrv:
        // Priority, weight and port take six bytes. The target host after them is not read, since
        // the announcement uses the source address of the datagram.
        if (length >= 6) {
          reader.u16();  // priority
          reader.u16();  // weight
          if (peerIdOf(name)) {
            if (Instance* instance = note(name)) {
              instance->port = reader.u16();
              instance->ttl = ttl;
            }
          }
        }
        break;
      case typeTxt:
        if (peerIdOf(name)) {
          if (Instance* instance = note(name)) readText(reader, end, instance->text);
        }
        break;
      default:
        break;
    }
    reader.setPosition(end);
  }
  return packet;
}

std::optional<Announcement> announcementOf(const Instance& instance, const QHostAddress& source, const QString& ownId) {
  const std::optional<QString> id = peerIdOf(instance.name);
  if (!id || *id == ownId) return std::nullopt;
  // The port comes from an SRV record, so an instance known only by PTR or TXT, as in a question's
  // known answers, yields no announcement.
  if (!instance.port || *instance.port < 1 || *instance.port > 65535) return std::nullopt;
  Announcement a;
  a.id = *id;
  const auto n = instance.text.constFind(QStringLiteral("n"));
  a.name = n == instance.text.cend() ? QString() : protocol::cleanDisplayName(*n);
  const auto av = instance.text.constFind(QStringLiteral("av"));
  if (av != instance.text.cend() && !av->isEmpty() && av->size() <= maxAvatarLength) a.av = *av;
  const auto ver = instance.text.constFind(QStringLiteral("ver"));
  if (ver != instance.text.cend()) a.ver = protocol::cleanDisplayName(*ver);
  a.address = source;
  a.port = *instance.port;
  // A TTL of 0 is the goodbye that announce(true) sends.
  a.bye = instance.ttl == quint32(0);
  return a;
}

// Gives nullopt for an oversized or malformed datagram, but an empty result for a well-formed one
// that does not concern this service.
std::optional<Heard> interpret(const QByteArray& datagram, const QHostAddress& source, const QString& ownId) {
  if (datagram.size() > maxDatagram) return std::nullopt;
  Packet packet;
  try {
    packet = parse(datagram, ownId);
  } catch (const PacketError&) {
    return std::nullopt;
  }
  Heard heard;
  const QString own = instanceName(ownId);
  for (const Instance& instance : packet.instances) {
    if (instance.name == own) heard.self = true;
    if (auto a = announcementOf(instance, source, ownId)) heard.announcements.append(*a);
  }
  // Answers only a question, not a response, and only when the sender does not already list this
  // instance.
  heard.answer = packet.asksForService && !(packet.flags & flagResponse) && !packet.namesOwnInstance;
  return heard;
}

// ---- AnswerLimiter ----

bool AnswerLimiter::allow(const QString& source, qint64 nowMs) {
  // A source must wait out its own hold-off, and all sources together the general one below.
  // Refused questions are not recorded, so asking again does not lengthen the wait.
  if (const auto it = _answeredBySource.constFind(source);
      it != _answeredBySource.cend() && nowMs - *it < answerHoldOffPerSourceMs)
    return false;
  // _answered keeps the first question from being measured against an answer that was never given.
  if (_answered && nowMs - _lastAnswer < answerHoldOffMs) return false;
  // Bounds the table by forgetting every source at once; the general hold-off still applies
  // afterwards.
  if (_answeredBySource.size() > answerTableLimit) _answeredBySource.clear();
  _answeredBySource.insert(source, nowMs);
  _lastAnswer = nowMs;
  _answered = true;
  return true;
}

}  // namespace discovery_mdns

// ---- MdnsDiscovery ----

MdnsDiscovery::MdnsDiscovery(QString id, int port, discovery::NameGetter nameGetter,
                             discovery::AvatarGetter avatarGetter, MdnsOptions options,
                             discovery::Surroundings surroundings, QObject* parent)
    : QObject(parent),
      _id(std::move(id)),
      _nameGetter(std::move(nameGetter)),
      _avatarGetter(std::move(avatarGetter)),
      _version(QString::fromLatin1(discovery::appVersion)),
      _port(port),
      _mdnsPort(options.port),
      _group(options.group),
      _clock(surroundings.clockOrDefault()),
      _network(surroundings.networkOrDefault()) {
  _lastHeard = _clock.monotonicMs();
  _stopwatchStart = _lastHeard;
}

MdnsDiscovery::~MdnsDiscovery() {
  // Answers still waiting are cancelled with the object that would send them.
  for (quint64 id : _pendingAnswers) _clock.cancel(id);
  if (_socket) _socket->close();
}

QCoro::Task<void> MdnsDiscovery::start() {
  if (_socket || _stopped) co_return;
  QPointer<MdnsDiscovery> self(this);
  QString failure;
  try {
    multicast::BindOptions bind;
    bind.port = _mdnsPort;
    bind.multicastTtl = 1;
    bind.multicastLoopback = true;
    std::unique_ptr<multicast::Socket> socket = _network.bind(bind);
    socket->setMulticastHopLimit(255);  // an error here is ignored
    // Must be set before refreshInterfaces(), which does nothing without a socket.
    _socket = std::move(socket);
    co_await refreshInterfaces();
    if (!self) co_return;
    // stop() may have closed the socket during the wait; this leads to the common failure path
    // instead of a null access.
    if (!_socket) throw multicast::SocketError("socket closed while starting");
    _socket->setReceiver([self](const QByteArray& datagram, const QHostAddress& from) {
      if (self) self->_handle(datagram, from);
    });
    query();
    announce();
    co_return;
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  } catch (...) {
    failure = QStringLiteral("unknown error");
  }
  if (!self) co_return;
  // Closing a half-started socket turns announce() and query() into no-ops and lets start() be
  // tried again.
  if (_socket) {
    _socket->close();
    _socket.reset();
  }
  AppLog::warn(QStringLiteral("Không bật được dò tìm mDNS, vẫn dùng UDP: ") + failure);
}

void MdnsDiscovery::_sendToGroup(const QByteArray& packet) {
  for (const QHostAddress& address : _state.sendAddresses) {
    if (!_socket) return;
    if (!_socket->setMulticastInterface(address)) continue;
    _socket->send(packet, _group, _mdnsPort);
  }
  if (_state.sendAddresses.isEmpty() && _socket) _socket->send(packet, _group, _mdnsPort);
}

// A failure while building the packet becomes a warning, so stop() still gets to close the socket
// after its goodbye.
void MdnsDiscovery::announce(bool bye) {
  if (!_socket) return;
  QByteArray packet;
  try {
    const QString name = _nameGetter ? _nameGetter() : QString();
    const std::optional<QString> av = _avatarGetter ? _avatarGetter() : std::nullopt;
    packet = discovery_mdns::answerPacket(_id, _port, name, av, _version, _state.sendAddresses,
                                          bye ? 0 : discovery_mdns::recordTtl);
  } catch (const std::exception& e) {
    async::warn(QStringLiteral("Lỗi khi gửi bản ghi mDNS: %1").arg(QString::fromUtf8(e.what())));
    return;
  }
  _sendToGroup(packet);
}

void MdnsDiscovery::query() {
  if (!_socket) return;
  QByteArray packet;
  try {
    packet = discovery_mdns::questionPacket(_id);
  } catch (const std::exception& e) {
    async::warn(QStringLiteral("Lỗi khi gửi câu hỏi mDNS: %1").arg(QString::fromUtf8(e.what())));
    return;
  }
  _sendToGroup(packet);
}

QCoro::Task<void> MdnsDiscovery::refreshInterfaces() {
  if (!_socket) co_return;
  // True leaves tunnels out, so their addresses are neither joined, sent on nor advertised in A
  // records.
  discovery::refreshMemberships(_network, *_socket, _group, true, _state);
}

void MdnsDiscovery::_handle(const QByteArray& datagram, const QHostAddress& source) {
  // Any datagram counts, even one of another service or one that cannot be parsed; Discovery reads
  // this through lastHeard().
  _lastHeard = _clock.monotonicMs();
  const std::optional<discovery_mdns::Heard> heard = discovery_mdns::interpret(datagram, source, _id);
  if (!heard) return;
  QPointer<MdnsDiscovery> self(this);
  for (const Announcement& a : heard->announcements) {
    // A listener may call stop() or destroy this object during the signal, hence this test before
    // each signal and the one of self after it.
    if (_streamClosed) break;
    Q_EMIT announcements(a);
    if (!self) return;
  }
  if (heard->self) _heardSelf = true;
  if (heard->answer) _answerQuestion(source);
}

// The answer is an ordinary announcement to the whole group, not a reply to the asker. The random
// part of the delay keeps many peers from answering at the same moment.
void MdnsDiscovery::_answerQuestion(const QHostAddress& source) {
  if (!_socket) return;
  const qint64 now = _clock.monotonicMs() - _stopwatchStart;
  if (!_limiter.allow(source.toString(), now)) return;
  const int delay =
      discovery_mdns::answerDelayBaseMs + int(QRandomGenerator::global()->bounded(discovery_mdns::answerDelaySpreadMs));
  // The callback needs its own id, which schedule() returns only after the callback has been made,
  // so both share this slot.
  auto slot = std::make_shared<quint64>(0);
  QPointer<MdnsDiscovery> self(this);
  *slot = _clock.schedule(delay, [self, slot] {
    if (!self) return;
    self->_pendingAnswers.removeOne(*slot);
    if (self->_socket) self->announce();
  });
  _pendingAnswers.append(*slot);
}

void MdnsDiscovery::_closeStream() {
  if (_streamClosed) return;
  _streamClosed = true;
  Q_EMIT announcementsClosed();
}

QCoro::Task<void> MdnsDiscovery::stop() {
  if (_stopped) co_return;
  _stopped = true;
  // Sent while the socket is still open; after the close below, announce() would do nothing.
  announce(true);
  if (_socket) {
    _socket->close();
    _socket.reset();
  }
  _state.joined.clear();
  // Without this, answers already scheduled would stay with the clock after the stop.
  for (quint64 id : _pendingAnswers) _clock.cancel(id);
  _pendingAnswers.clear();
  _closeStream();
}
