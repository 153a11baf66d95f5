// Checking outside pictures with Qt's image readers.
#include "services/pictures.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QSize>

namespace {

bool isPlainFormat(const QByteArray& format) {
  for (const char* allowed : {"png", "jpeg", "jpg", "gif", "webp", "bmp"})
    if (format == allowed) return true;
  return false;
}

}  // namespace

bool pictures::decodes(const QByteArray& bytes) {
  if (bytes.isEmpty()) return false;
  QByteArray copy = bytes;  // the buffer reads a copy that nobody changes meanwhile
  QBuffer buffer(&copy);
  if (!buffer.open(QIODevice::ReadOnly)) return false;
  QImageReader reader(&buffer);
  reader.setDecideFormatFromContent(true);
  // The format by content only, and only the plain ones (no vector or container formats).
  if (!isPlainFormat(reader.format())) return false;
  const QSize size = reader.size();
  if (!size.isValid() || size.width() > maxSide || size.height() > maxSide) return false;
  // A bound on what one decode may allocate, beside the size its header declared.
  reader.setAllocationLimit(int(qint64(maxSide) * maxSide * 4 / (1024 * 1024)) + 1);
  const QImage image = reader.read();
  return !image.isNull() && image.width() <= maxSide && image.height() <= maxSide;
}
