/*
 * Converts bytes to and from Base64 and hex text, leaving encoding to Qt and decoding by hand so
 * that malformed input gives nullopt, not partial output. The QString overload of base64Decode
 * narrows its text to ASCII and passes it to the string_view overload, which looks characters up
 * in a table built at compile time. That constant table is the only shared state, so calls need no
 * order.
 */
#include "encoding.h"

#include <array>
#include <cstdint>

namespace encoding {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

// Starts with every entry invalid, so "=" and other bytes outside the alphabet fail the same
// lookup as any bad character. The unsigned cast keeps the index within 0 to 255.
constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = makeDecodeTable();

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

QString base64Encode(const QByteArray& bytes) { return QString::fromLatin1(bytes.toBase64()); }

std::string base64EncodeStd(const QByteArray& bytes) {
  const QByteArray encoded = bytes.toBase64();
  return std::string(encoded.constData(), static_cast<std::size_t>(encoded.size()));
}

std::optional<QByteArray> base64Decode(std::string_view text) {
  const std::size_t length = text.size();
  if (length % 4 != 0) return std::nullopt;
  if (length == 0) return QByteArray();

  // "=" may only fill the last one or two places of the final group.
  std::size_t fill = 0;
  // The length is at least 4 here, so looking two places back stays inside the text.
  if (text[length - 1] == '=') {
    fill = text[length - 2] == '=' ? 2 : 1;
  }
  const std::size_t dataChars = length - fill;
  // "TWE=" has length 4 and fill 1, giving 4 / 4 * 3 - 1 = 2 bytes.
  const std::size_t outSize = length / 4 * 3 - fill;

  QByteArray out(static_cast<qsizetype>(outSize), Qt::Uninitialized);
  auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());

  const std::size_t fullGroups = dataChars / 4;
  std::size_t o = 0;
  for (std::size_t g = 0; g < fullGroups; ++g) {
    const unsigned char* p = src + g * 4;
    const std::uint8_t a = kDecode[p[0]], b = kDecode[p[1]], c = kDecode[p[2]], d = kDecode[p[3]];
    // Invalid characters map to 0xFF, valid ones below 64.
    if (((a | b | c | d) & 0xC0) != 0) return std::nullopt;
    // "TWFu" looks up as 19, 22, 5 and 46, which pack into 0x4D616E, the bytes of "Man".
    const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    dst[o++] = static_cast<std::uint8_t>(v >> 16);
    dst[o++] = static_cast<std::uint8_t>(v >> 8);
    dst[o++] = static_cast<std::uint8_t>(v);
  }

  if (fill != 0) {
    const unsigned char* p = src + fullGroups * 4;
    const std::uint8_t a = kDecode[p[0]], b = kDecode[p[1]];
    if (((a | b) & 0xC0) != 0) return std::nullopt;
    if (fill == 2) {
      // One byte: 8 bits from two characters, the low 4 bits of the second unused.
      if ((b & 0x0F) != 0) return std::nullopt;
      dst[o++] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
    } else {
      const std::uint8_t c = kDecode[p[2]];
      if ((c & 0xC0) != 0) return std::nullopt;
      // Two bytes: 16 bits from three characters, the low 2 bits of the third unused.
      if ((c & 0x03) != 0) return std::nullopt;
      dst[o++] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
      // For "TWE=", b is 22 and c is 4: the cast cuts 352 | 1 down to 97, which is "a".
      dst[o++] = static_cast<std::uint8_t>((b << 4) | (c >> 2));
    }
  }
  return out;
}

std::optional<QByteArray> base64Decode(const QString& text) {
  std::string ascii;
  ascii.resize(static_cast<std::size_t>(text.size()));
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t unit = text.at(i).unicode();
    // Must come before the narrowing cast: U+0141 would otherwise be cut to 0x41 and pass as "A".
    if (unit > 0x7F) return std::nullopt;
    ascii[static_cast<std::size_t>(i)] = static_cast<char>(unit);
  }
  return base64Decode(std::string_view(ascii));
}

QString hexEncode(const QByteArray& bytes) { return QString::fromLatin1(bytes.toHex()); }

std::optional<QByteArray> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  // Empty text skips the loop and gives an empty array, not nullopt.
  QByteArray out(static_cast<qsizetype>(text.size() / 2), Qt::Uninitialized);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hexValue(text[i]);
    const int low = hexValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out[static_cast<qsizetype>(i / 2)] = static_cast<char>((high << 4) | low);
  }
  return out;
}

}  // namespace encoding
