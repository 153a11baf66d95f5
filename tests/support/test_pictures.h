#pragma once
// Real pictures of any size for tests of received avatars and group pictures: a PNG of one
// pixel, padded to exactly `size` bytes with a private ancillary chunk filled with `fill`
// (decoders skip it), so different fills give different bytes and hashes. Under 81 bytes
// the one-pixel picture is cut or followed by fill bytes.
#include <QByteArray>
#include <QtEndian>
#include <array>
#include <cstdint>

namespace testpictures {

inline quint32 crc32(const QByteArray& bytes) {
  static const std::array<quint32, 256> table = [] {
    std::array<quint32, 256> t{};
    for (quint32 n = 0; n < 256; ++n) {
      quint32 c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  quint32 c = 0xFFFFFFFFu;
  for (const char byte : bytes) c = table[(c ^ quint8(byte)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

inline QByteArray chunk(const QByteArray& type, const QByteArray& data) {
  QByteArray out(4, '\0');
  qToBigEndian<quint32>(quint32(data.size()), out.data());
  const QByteArray body = type + data;
  QByteArray crc(4, '\0');
  qToBigEndian<quint32>(crc32(body), crc.data());
  return out + body + crc;
}

inline const QByteArray& signature() {
  static const QByteArray bytes("\x89PNG\r\n\x1a\n", 8);
  return bytes;
}

// The header chunk of a true-colour picture of width × height pixels.
inline QByteArray header(quint32 width, quint32 height) {
  QByteArray data(13, '\0');
  qToBigEndian<quint32>(width, data.data());
  qToBigEndian<quint32>(height, data.data() + 4);
  data[8] = 8;  // bits per sample
  data[9] = 2;  // red, green, blue
  return chunk("IHDR", data);
}

// The pixels of one pixel, compressed.
inline const QByteArray& onePixel() {
  static const QByteArray bytes = chunk("IDAT", QByteArray("\x78\x9c\x63\x10\x68\xf8\x00\x00\x02\x24\x01\x81", 12));
  return bytes;
}

// A PNG whose header promises width × height pixels and that holds the pixels of one.
inline QByteArray claiming(quint32 width, quint32 height) {
  return signature() + header(width, height) + onePixel() + chunk("IEND", QByteArray());
}

inline QByteArray picture(qint64 size, char fill = 'p') {
  const QByteArray plain = claiming(1, 1);
  const qint64 padded = size - plain.size() - 12;
  if (padded < 0) {
    QByteArray out = plain.left(size);
    if (out.size() < size) out.append(QByteArray(size - out.size(), fill));
    return out;
  }
  return signature() + header(1, 1) + chunk("prVt", QByteArray(padded, fill)) + onePixel() +
         chunk("IEND", QByteArray());
}

}  // namespace testpictures
