// Draws the program's icon: a rounded tile in the app's blue-to-teal gradient holding a
// white speech bubble made of four mosaic stones. Writes
//   <out>/tray_icon.ico  (16 to 256 px, PNG entries; the tray and the Windows program)
//   <out>/app_icon.png   (256 px; the window icon elsewhere)
//   make_icons <output folder>
// Small sizes are drawn with less detail, so the mark stays clear in the tray.
#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>
#include <QtEndian>
#include <cstdio>

namespace {

QImage draw(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const double s = size;
  // The tile.
  const double inset = size <= 18 ? 0.0 : s * 0.04;
  const QRectF tile(inset, inset, s - 2 * inset, s - 2 * inset);
  QLinearGradient gradient(tile.topLeft(), tile.bottomRight());
  gradient.setColorAt(0, QColor(0x25, 0x63, 0xEB));
  gradient.setColorAt(1, QColor(0x14, 0xB8, 0xA6));
  p.setPen(Qt::NoPen);
  p.setBrush(gradient);
  p.drawRoundedRect(tile, tile.width() * 0.24, tile.height() * 0.24);
  // The bubble with its tail at the lower left.
  const QRectF bubble(s * 0.2, s * 0.2, s * 0.6, s * 0.48);
  QPainterPath path;
  path.addRoundedRect(bubble, bubble.height() * 0.3, bubble.height() * 0.3);
  QPainterPath tail;
  tail.moveTo(s * 0.3, bubble.bottom() - s * 0.04);
  tail.lineTo(s * 0.26, s * 0.82);
  tail.lineTo(s * 0.46, bubble.bottom() - s * 0.02);
  tail.closeSubpath();
  path = path.united(tail);
  p.setBrush(Qt::white);
  p.drawPath(path);
  if (size >= 24) {
    // Four stones inside, in the tile's colours.
    const double gap = s * 0.035;
    const double w = (bubble.width() * 0.56 - gap) / 2;
    const double h = (bubble.height() * 0.6 - gap) / 2;
    const QPointF origin(bubble.center().x() - w - gap / 2, bubble.center().y() - h - gap / 2);
    const QColor stones[] = {QColor(0x25, 0x63, 0xEB), QColor(0x14, 0xB8, 0xA6), QColor(0x1D, 0x8E, 0xC9),
                             QColor(0xF5, 0x9E, 0x0B)};
    for (int i = 0; i < 4; ++i) {
      const QRectF stone(origin.x() + (i % 2) * (w + gap), origin.y() + (i / 2) * (h + gap), w, h);
      p.setBrush(stones[i]);
      p.drawRoundedRect(stone, w * 0.22, h * 0.22);
    }
  } else {
    // At tray size: one blue stone.
    const QRectF stone(bubble.center().x() - s * 0.13, bubble.center().y() - s * 0.1, s * 0.26, s * 0.2);
    p.setBrush(QColor(0x25, 0x63, 0xEB));
    p.drawRect(stone);
  }
  p.end();
  return image.convertToFormat(QImage::Format_ARGB32);
}

QByteArray png(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

void put16(QByteArray& out, quint16 v) {
  const quint16 le = qToLittleEndian(v);
  out.append(reinterpret_cast<const char*>(&le), 2);
}
void put32(QByteArray& out, quint32 v) {
  const quint32 le = qToLittleEndian(v);
  out.append(reinterpret_cast<const char*>(&le), 4);
}

// An ICO file whose entries are PNG images.
QByteArray ico(const QList<int>& sizes) {
  QList<QByteArray> images;
  for (int size : sizes) images << png(draw(size));
  QByteArray out;
  put16(out, 0);
  put16(out, 1);  // icon
  put16(out, quint16(sizes.size()));
  quint32 offset = 6 + 16 * quint32(sizes.size());
  for (int i = 0; i < sizes.size(); ++i) {
    out.append(char(sizes[i] >= 256 ? 0 : sizes[i]));
    out.append(char(sizes[i] >= 256 ? 0 : sizes[i]));
    out.append(char(0));  // no palette
    out.append(char(0));
    put16(out, 1);   // planes
    put16(out, 32);  // bits per pixel
    put32(out, quint32(images[i].size()));
    put32(out, offset);
    offset += quint32(images[i].size());
  }
  for (const QByteArray& image : images) out.append(image);
  return out;
}

bool save(const QString& path, const QByteArray& bytes) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.write(bytes);
  return file.commit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_icons <output folder>\n");
    return 2;
  }
  const QDir dir(QString::fromLocal8Bit(argv[1]));
  if (!save(dir.filePath(QStringLiteral("tray_icon.ico")), ico({16, 18, 20, 24, 32, 48, 64, 128, 256})) ||
      !save(dir.filePath(QStringLiteral("app_icon.png")), png(draw(256)))) {
    std::fprintf(stderr, "make_icons: cannot write into %s\n", argv[1]);
    return 1;
  }
  return 0;
}
