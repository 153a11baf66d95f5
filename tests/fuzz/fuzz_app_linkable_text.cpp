// The rich text built from a received message: any text, with mentions of any names and any
// search query. Whatever the text holds, the result is only the builder's own markup around
// the escaped text: taking the markup away and reading the entities back gives the text.
//
// Input: the search query up to the first line feed, then the mentioned names separated by
// "|" up to the second, then the message text (line feeds and all).
#include <QColor>
#include <QMap>
#include <QRegularExpression>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "linkable_text.h"
#include "mentions.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// The text of the rich form: the builder's tags taken away, line breaks and entities read.
QString plainOf(const QString& rich) {
  static const QRegularExpression ownTags(
      QStringLiteral(R"(<span style="[^"<>]*">|</span>|<a href="[^"<>]*" style="text-decoration:none">|</a>)"));
  QString text = rich;
  text.remove(ownTags);
  text.replace(QStringLiteral("<br>"), QStringLiteral("\n"));
  // Anything left that is markup came from the message.
  require(!text.contains(u'<') && !text.contains(u'>') && !text.contains(u'"'));
  text.replace(QStringLiteral("&lt;"), QStringLiteral("<"));
  text.replace(QStringLiteral("&gt;"), QStringLiteral(">"));
  text.replace(QStringLiteral("&quot;"), QStringLiteral("\""));
  text.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16 * 1024) return 0;
  const QString input = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const qsizetype first = input.indexOf(u'\n');
  const qsizetype second = first < 0 ? -1 : input.indexOf(u'\n', first + 1);
  const QString query = first < 0 ? QString() : input.left(first);
  const QString names = second < 0 ? QString() : input.mid(first + 1, second - first - 1);
  const QString text = second < 0 ? input : input.mid(second + 1);

  QMap<QString, QString> mentioned;
  int n = 0;
  for (const QString& name : names.split(u'|', Qt::SkipEmptyParts)) mentioned.insert(QString::number(n++), name);
  const QList<FoundMention> found = mentions::findMentions(text, mentioned);
  for (const FoundMention& m : found) require(m.start >= 0 && m.start < m.end && m.end <= text.size());

  const SpanColors colors{QColor(0x1a, 0x73, 0xe8), QColor(0xe8, 0x1a, 0x73), QColor(0xff, 0xc1, 0x07), Qt::black};
  for (const bool activeHit : {false, true}) {
    const QString rich = LinkableText::richText(text, found, query, activeHit, colors);
    if (rich.isNull()) continue;
    require(plainOf(rich) == text);
  }
  for (const QString& url : LinkableText::extractUrls(text)) {
    const QString normal = LinkableText::normalizeUrl(url);
    require(normal.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
            normal.startsWith(QLatin1String("https://"), Qt::CaseInsensitive));
  }
  return 0;
}
