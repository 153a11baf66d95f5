// Any bytes through the strict Base64 and hex readers: accepted text is exactly the
// canonical encoding of what it decodes to.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto bytes = encoding::base64Decode(text)) {
    if (encoding::base64EncodeStd(*bytes) != text) std::abort();
  }
  if (const auto bytes = encoding::hexDecode(text)) {
    const QByteArray lower = QByteArray(text.data(), static_cast<qsizetype>(size)).toLower();
    if (encoding::hexEncode(*bytes).toLatin1() != lower) std::abort();
  }
  return 0;
}
