// Fuzzes the multicast DNS reader: any datagram is parsed with the caps (backward
// pointers only, 255-byte names, 16 instances, 8 text keys) or dropped, and never
// raises anything but the parser's own format error, hangs or grows memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "lan/discovery_mdns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const QString ownId = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
  static const QHostAddress source(QStringLiteral("10.0.0.7"));
  const QByteArray datagram(reinterpret_cast<const char*>(data), qsizetype(size));

  const auto heard = discovery_mdns::interpret(datagram, source, ownId);
  if (heard) {
    if (heard->announcements.size() > discovery_mdns::maxInstancesPerPacket) std::abort();
    for (const Announcement& a : heard->announcements) {
      if (a.id == ownId || a.id.size() != 40 || a.port < 1 || a.port > 65535) std::abort();
      if (a.av && (a.av->isEmpty() || a.av->size() > discovery_mdns::maxAvatarLength)) std::abort();
      if (a.name.size() > 60 || (a.ver && a.ver->size() > 60)) std::abort();
    }
  }
  if (datagram.size() <= discovery_mdns::maxDatagram) {
    try {
      const discovery_mdns::Packet packet = discovery_mdns::parse(datagram, ownId);
      if (packet.instances.size() > size_t(discovery_mdns::maxInstancesPerPacket)) std::abort();
      for (const auto& instance : packet.instances)
        if (instance.text.size() > discovery_mdns::maxTextKeys) std::abort();
    } catch (const discovery_mdns::PacketError&) {
    }
  }

  // Names read from every starting position stay within the caps.
  for (qsizetype start = 0; start < datagram.size() && start < 64; ++start) {
    discovery_mdns::MessageReader reader(datagram);
    reader.setPosition(start);
    try {
      const QString name = reader.name();
      if (name.toUtf8().size() > 255 * 3) std::abort();
    } catch (const discovery_mdns::PacketError&) {
    }
  }
  return 0;
}
