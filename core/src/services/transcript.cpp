/*
 * Turns a list of chat items into plain text that a person can read. buildTranscript goes over the
 * items twice: first to count the ones that are not hidden markers for the header, then to write
 * those under a heading for each run of the same day. The helpers build times, dates and weekdays
 * from numbers and fixed Vietnamese words, so the text does not change with the system's locale.
 * formatSize gives the sizes in the file lines.
 */
#include "services/transcript.h"

#include <QDate>
#include <QDateTime>
#include <QTime>

namespace transcript {
namespace {

QString two(int n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); }

QString time(const QDateTime& t) { return two(t.time().hour()) + QLatin1Char(':') + two(t.time().minute()); }

QString date(const QDate& d) {
  return two(d.day()) + QLatin1Char('/') + two(d.month()) + QLatin1Char('/') + QString::number(d.year());
}

QString weekday(const QDate& d) {
  // Qt counts Monday as 1 and Sunday as 7. The default branch takes Sunday, and also the 0 of an
  // invalid date.
  switch (d.dayOfWeek()) {
    case 1:
      return QStringLiteral("Thứ Hai");
    case 2:
      return QStringLiteral("Thứ Ba");
    case 3:
      return QStringLiteral("Thứ Tư");
    case 4:
      return QStringLiteral("Thứ Năm");
    case 5:
      return QStringLiteral("Thứ Sáu");
    case 6:
      return QStringLiteral("Thứ Bảy");
    default:
      return QStringLiteral("Chủ Nhật");
  }
}

bool sameDay(const QDate& a, const QDate& b) {
  return a.year() == b.year() && a.month() == b.month() && a.day() == b.day();
}

}  // namespace

QString formatSize(qint64 bytes) {
  static const char* const units[] = {"B", "KB", "MB", "GB"};
  // x = bytes / 1024^divisions; the divisions are counted on exact integers so the
  // rounding below sees the exact value.
  int divisions = 0;
  qint64 unit = 1;
  // Stops after three divisions, so sizes past 1024 GB stay in GB.
  while (divisions < 3 && bytes / unit >= 1024) {
    unit *= 1024;
    ++divisions;
  }
  if (divisions == 0) return QString::number(bytes) + QStringLiteral(" B");
  QString number;
  if (bytes < 10 * unit) {
    // One decimal, halves away from zero: round(bytes * 10 / unit). bytes < 10 * 2^30 here.
    const qint64 tenths = (bytes * 10 * 2 + unit) / (2 * unit);
    // 1536 bytes: unit is 1024, tenths is (30720 + 1024) / 2048 = 15, shown as "1,5 KB".
    number = QString::number(tenths / 10) + QLatin1Char(',') + QString::number(tenths % 10);
  } else {
    // From ten units up there is no decimal, and half a unit rounds up: 10752 bytes is 10 KB and
    // 512 bytes, shown as "11 KB".
    const qint64 whole = bytes / unit + ((bytes % unit) * 2 >= unit ? 1 : 0);
    number = QString::number(whole);
  }
  return number + QLatin1Char(' ') + QLatin1String(units[divisions]);
}

QString buildTranscript(const NameOf& nameOf, std::span<const ChatItem> items, const QString& title,
                        timing::Clock& clock) {
  const QDateTime exportedAt = QDateTime::fromMSecsSinceEpoch(clock.nowMs());
  qsizetype shown = 0;
  for (const ChatItem& item : items) {
    if (!models::isHiddenMarker(item)) ++shown;
  }

  QStringList lines;
  lines << title;
  lines << QStringLiteral("Xuất lúc ") + time(exportedAt) + QStringLiteral(" ngày ") + date(exportedAt.date()) +
               QStringLiteral(" từ Tessaro");
  lines << QStringLiteral("Số tin: ") + QString::number(shown);
  lines << QString();

  std::optional<QDate> heading;
  for (const ChatItem& item : items) {
    if (models::isHiddenMarker(item)) continue;
    const QDateTime at = models::toLocalDateTime(item.ts());
    const QDate day = at.date();
    // Compares with the previous shown item only, so items out of time order can give the same day
    // a second heading.
    if (!heading || !sameDay(*heading, day)) {
      lines << QString();
      lines << QStringLiteral("--- ") + weekday(day) + QStringLiteral(", ") + date(day) + QStringLiteral(" ---");
      heading = day;
    }
    QString line = time(at);
    // The order of the cases matters: a recalled file shows only the recall notice, without its
    // name or size.
    if (item.system()) {
      line += QStringLiteral("  * ") + item.text().value_or(QString());
    } else if (item.recalled()) {
      line += QStringLiteral("  ") + nameOf(item) + QStringLiteral(": (đã thu hồi)");
    } else if (const FileInfo* file = item.file()) {
      line += QStringLiteral("  ") + nameOf(item) + QStringLiteral(" gửi file: ") + file->name + QStringLiteral(" (") +
              formatSize(file->size) + QLatin1Char(')');
    } else {
      QString text = item.text().value_or(QString());
      // Seven spaces match the width of "HH:mm" and the two spaces after it, so continued lines
      // start under the sender's name.
      text.replace(QLatin1Char('\n'), QStringLiteral("\n       "));
      line += QStringLiteral("  ") + nameOf(item) + QStringLiteral(": ") + text;
    }
    lines << line;
  }
  return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

}  // namespace transcript
