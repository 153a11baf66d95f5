/*
 * Sorts the messages of a conversation into media entries, by file extension for attachments and
 * by a text pattern for links. collectMedia walks the items once for the requested kind and relies
 * on kindForFileName and extractLinks, which keep no state of their own beyond constant tables
 * built at first use.
 */
#include "services/media.h"

#include <QRegularExpression>
#include <QSet>
#include <algorithm>

namespace media {
namespace {

// Case-insensitive; "\s" takes every Unicode white space (PCRE2's is ASCII otherwise).
const QRegularExpression& linkPattern() {
  static const QRegularExpression pattern(
      QStringLiteral("((https?://|www\\.)[^\\s<>'\"]{2,})"),
      QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
  return pattern;
}

const QSet<QString>& imageExtensions() {
  static const QSet<QString> set = {
      QStringLiteral("jpg"),  QStringLiteral("jpeg"), QStringLiteral("png"),  QStringLiteral("gif"),
      QStringLiteral("webp"), QStringLiteral("bmp"),  QStringLiteral("heic"), QStringLiteral("heif"),
      QStringLiteral("tif"),  QStringLiteral("tiff"), QStringLiteral("svg"),
  };
  return set;
}

const QSet<QString>& videoExtensions() {
  static const QSet<QString> set = {
      QStringLiteral("mp4"),  QStringLiteral("mov"), QStringLiteral("avi"),  QStringLiteral("mkv"),
      QStringLiteral("webm"), QStringLiteral("m4v"), QStringLiteral("wmv"),  QStringLiteral("flv"),
      QStringLiteral("3gp"),  QStringLiteral("mpg"), QStringLiteral("mpeg"),
  };
  return set;
}

constexpr QStringView kTrailingCuts = u".,;:!?)]}";
constexpr qsizetype kMinLinkLength = 6;

}  // namespace

MediaKind kindForFileName(const QString& name) {
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  // The first test also catches a missing dot, where lastIndexOf gives -1. "photo.JPG" becomes an
  // image, while ".png" and "name." stay files.
  if (dot <= 0 || dot == name.size() - 1) return MediaKind::file;
  const QString extension = name.mid(dot + 1).toLower();
  if (imageExtensions().contains(extension)) return MediaKind::image;
  if (videoExtensions().contains(extension)) return MediaKind::video;
  return MediaKind::file;
}

QStringList extractLinks(const QString& text) {
  QStringList links;
  auto it = linkPattern().globalMatch(text);
  while (it.hasNext()) {
    QString link = it.next().captured(0);
    while (!link.isEmpty() && kTrailingCuts.contains(link.back())) link.chop(1);
    if (link.size() < kMinLinkLength) continue;
    if (link.startsWith(QLatin1String("www."), Qt::CaseInsensitive)) link.prepend(QStringLiteral("https://"));
    if (!links.contains(link)) links.append(link);
  }
  return links;
}

QList<MediaEntry> collectMedia(std::span<const ChatItem> items, MediaKind kind) {
  QList<MediaEntry> entries;
  for (const ChatItem& item : items) {
    if (item.system() || item.recalled()) continue;
    if (kind == MediaKind::link) {
      // Links are distinct only within one message; the same link in two messages gives two
      // entries.
      for (const QString& link : extractLinks(item.text().value_or(QString()))) {
        entries.append(MediaEntry{MediaKind::link, item, link});
      }
    } else if (const FileInfo* file = item.file(); file && kindForFileName(file->name) == kind) {
      entries.append(MediaEntry{kind, item, std::nullopt});
    }
  }
  // Links a and b of an older message and c of a newer one come out as c, b, a.
  std::reverse(entries.begin(), entries.end());
  return entries;
}

}  // namespace media
