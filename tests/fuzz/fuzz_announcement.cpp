// Fuzzes the reader of UDP announcement datagrams: any bytes from any source give an
// announcement, the own-announcement mark or nothing, and never raise or hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "lan/discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const QString ownId = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
  static const QHostAddress source(QStringLiteral("10.0.0.7"));
  const QByteArray datagram(reinterpret_cast<const char*>(data), qsizetype(size));
  const discovery::Heard heard = discovery::interpret(datagram, source, ownId);
  if (heard.self && heard.announcement) std::abort();
  if (heard.announcement) {
    const Announcement& a = *heard.announcement;
    if (a.id.size() != 40 || a.id == ownId || a.address != source) std::abort();
    if (a.ver && a.ver->size() > 60) std::abort();
  }
  return 0;
}
