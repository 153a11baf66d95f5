/*
 * Finds links, query hits and emoji runs as ranges of UTF-16 offsets and turns them, with the
 * mentions passed in, into one piece of rich text. richText runs the finders and hands their
 * ranges to spans, which cuts the text wherever a range begins or ends, so each piece carries a
 * single set of marks. All offsets refer to the unescaped text, so escaping has to come after
 * cutting. The link functions also collect, complete and open addresses, using the same
 * trailing-punctuation rule as the ranges.
 */
#include "linkable_text.h"

#include <QUrl>
#include <algorithm>
#include <utility>

#include "ignore.h"
#include "services/search.h"
#include "widgets.h"

namespace LinkableText {

namespace {
// Shared by linkRanges and normalizeUrl, so the marked text and the opened address end at the same
// character.
bool isTrailing(QChar c) {
  return c == QLatin1Char('.') || c == QLatin1Char(',') || c == QLatin1Char(';') || c == QLatin1Char(')');
}
// Characters that are emoji by themselves (drawn from the colour emoji font).
bool isPictograph(char32_t c) {
  return (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF) || (c >= 0x2300 && c <= 0x23FF) ||
         (c >= 0x2B00 && c <= 0x2BFF) || c == 0x3030 || c == 0x303D || c == 0x3297 || c == 0x3299;
}
// What continues an emoji: variation selectors, the keycap mark, skin tones (among the
// pictographs already) and tags.
bool continuesEmoji(char32_t c) { return c == 0xFE0E || c == 0xFE0F || c == 0x20E3 || (c >= 0xE0020 && c <= 0xE007F); }
QString cssColor(const QColor& c) {
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
}
}  // namespace

const QRegularExpression& _urlRegex() {
  static const QRegularExpression pattern(
      QStringLiteral("(https?:\\/\\/[^\\s<]+|www\\.[^\\s<]+|[a-zA-Z0-9.-]+\\.(?:vn|com|org|net|io|dev|app|edu|gov)"
                     "(?:\\/[^\\s<]*)?)"),
      QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
  return pattern;
}

QList<TextRange> linkRanges(const QString& text) {
  QList<TextRange> out;
  auto it = _urlRegex().globalMatch(text);
  while (it.hasNext()) {
    const QRegularExpressionMatch m = it.next();
    // The pattern is greedy about punctuation: in "(see a.com/x)." it matches "a.com/x).", and the
    // loop below moves the end back to "a.com/x".
    int start = int(m.capturedStart()), end = int(m.capturedEnd());
    while (end > start && isTrailing(text.at(end - 1))) --end;
    if (end > start) out.append({start, end});
  }
  return out;
}

QList<TextRange> findMatches(const QString& text, const QString& query) {
  const QString q = search::foldVietnamese(query.trimmed());
  if (q.isEmpty()) return {};
  const QString folded = search::foldVietnamese(text);
  // Offsets found in the folded text are used on the original, which only works while both have
  // the same length.
  if (folded.size() != text.size()) return {};
  QList<TextRange> out;
  qsizetype from = 0;
  while (true) {
    const qsizetype at = folded.indexOf(q, from);
    if (at < 0) break;
    out.append({int(at), int(at + q.size())});
    // Continues behind the hit, so "aa" in "aaa" is found once. The query is not empty here, so
    // the loop always advances.
    from = at + q.size();
  }
  return out;
}

QStringList extractUrls(const QString& text) {
  QStringList out;
  for (const TextRange& r : linkRanges(text)) {
    const QString link = text.mid(r.start, r.end - r.start);
    // Repeats are compared as written: "a.com" and "A.com" both stay.
    if (!link.isEmpty() && !out.contains(link)) out.append(link);
  }
  return out;
}

QString normalizeUrl(const QString& text) {
  QString t = text.trimmed();
  while (!t.isEmpty() && isTrailing(t.back())) t.chop(1);
  const QString lower = t.toLower();
  if (!lower.startsWith(QLatin1String("http://")) && !lower.startsWith(QLatin1String("https://")))
    t.prepend(QStringLiteral("https://"));
  return t;
}

// Takes the text by value because a coroutine can outlive the caller's string; url lives in the
// coroutine's frame, so the lambda may refer to it during the await.
QCoro::Task<void> defaultOpenUrl(QString text) {
  const QString url = normalizeUrl(text);
  const QUrl parsed(url, QUrl::StrictMode);
  if (!parsed.isValid() || parsed.host().isEmpty()) co_return;
  co_await ignore::task("the link simply does not open", [&url] { return widgets::openLink(url); });
}

QList<TextRange> emojiRanges(const QString& text) {
  // The code points with the offsets where they start.
  QList<std::pair<char32_t, int>> points;
  points.reserve(text.size());
  for (int i = 0; i < text.size();) {
    const QChar c = text.at(i);
    if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
      points.append({QChar::surrogateToUcs4(c, text.at(i + 1)), i});
      i += 2;
    } else {
      // A surrogate without its partner is kept as a point of its own, so the offsets still cover
      // the whole text.
      points.append({c.unicode(), i});
      i += 1;
    }
  }
  const auto endOf = [&](qsizetype p) { return p + 1 < points.size() ? points[p + 1].second : int(text.size()); };
  // The look-ahead lets an ordinary character start an emoji: "1" followed by 0xFE0F and 0x20E3
  // becomes one range of three units.
  const auto startsEmoji = [&](qsizetype p) {
    return isPictograph(points[p].first) ||
           (p + 1 < points.size() && (points[p + 1].first == 0xFE0F || points[p + 1].first == 0x20E3));
  };
  QList<TextRange> out;
  for (qsizetype p = 0; p < points.size(); ++p) {
    if (!startsEmoji(p)) continue;
    const int start = points[p].second;
    qsizetype last = p;
    while (last + 1 < points.size()) {
      const char32_t next = points[last + 1].first;
      if (continuesEmoji(next)) {
        ++last;
      } else if (next == 0x200D && last + 2 < points.size() && startsEmoji(last + 2)) {
        last += 2;  // a joined emoji
      } else {
        break;
      }
    }
    const int end = endOf(last);
    // Runs that touch are merged. This is what joins the two halves of a flag, and a skin tone to
    // the emoji before it, since each of them starts a run of its own.
    if (!out.isEmpty() && out.last().end == start)
      out.last().end = end;
    else
      out.append({start, end});
    p = last;
  }
  return out;
}

QList<TextSpan> spans(const QString& text, const QList<TextRange>& links, const QList<FoundMention>& mentions,
                      const QList<TextRange>& hits, const QList<TextRange>& emoji) {
  const int length = int(text.size());
  // For an empty text both cuts are 0 and collapse into one, so no span comes out.
  QList<int> cuts{0, length};
  auto add = [&](int at) {
    if (at >= 0 && at <= length) cuts.append(at);
  };
  for (const TextRange& r : links) add(r.start), add(r.end);
  for (const FoundMention& m : mentions) add(m.start), add(m.end);
  for (const TextRange& r : hits) add(r.start), add(r.end);
  for (const TextRange& r : emoji) add(r.start), add(r.end);
  std::sort(cuts.begin(), cuts.end());
  // Neighbouring cuts now differ and no range begins or ends inside a piece, so each test below is
  // plain containment. A mention 0..3 with a hit 1..3 gives piece 0..1 with the mention only and
  // piece 1..3 with both.
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  QList<TextSpan> out;
  for (qsizetype i = 0; i + 1 < cuts.size(); ++i) {
    TextSpan s{cuts[i], cuts[i + 1]};
    for (qsizetype l = 0; l < links.size(); ++l)
      if (links[l].start <= s.start && links[l].end >= s.end) s.link = int(l);
    if (s.link < 0)
      s.mention = std::any_of(mentions.begin(), mentions.end(),
                              [&](const FoundMention& m) { return m.start <= s.start && m.end >= s.end; });
    const auto covers = [&s](const TextRange& r) { return r.start <= s.start && r.end >= s.end; };
    s.hit = std::any_of(hits.begin(), hits.end(), covers);
    s.emoji = std::any_of(emoji.begin(), emoji.end(), covers);
    out.append(s);
  }
  return out;
}

QString richText(const QString& text, const QList<FoundMention>& mentions, const QString& query, bool activeHit,
                 const SpanColors& colors) {
  const QList<TextRange> links = linkRanges(text);
  const QList<TextRange> hits = findMatches(text, query);
  const QList<TextRange> emoji = emojiRanges(text);
  if (links.isEmpty() && mentions.isEmpty() && hits.isEmpty() && emoji.isEmpty()) return {};
  QString out;
  out.reserve(text.size() * 2 + 64);
  for (const TextSpan& s : spans(text, links, mentions, hits, emoji)) {
    // Escaping comes before the line breaks are replaced, or the inserted tags would be escaped
    // too.
    QString piece = text.mid(s.start, s.end - s.start).toHtmlEscaped();
    piece.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    QStringList style;
    QColor fg;
    if (s.link >= 0) {
      fg = colors.link;
      style << QStringLiteral("font-weight:600") << QStringLiteral("text-decoration:underline");
    } else if (s.mention) {
      fg = colors.accent;
      QColor bg = colors.accent;
      bg.setAlphaF(0.14f);
      style << QStringLiteral("font-weight:600") << QStringLiteral("background-color:") + cssColor(bg);
    }
    // Added after the mention's style, so the hit's background is the later declaration and wins.
    // Only the active hit also changes the text colour; other hits keep the link or mention
    // colour.
    if (s.hit) {
      QColor bg = colors.action;
      if (activeHit)
        fg = colors.onAction;
      else
        bg.setAlphaF(0.3f);
      style << QStringLiteral("background-color:") + cssColor(bg);
    }
    if (fg.isValid()) style << QStringLiteral("color:") + cssColor(fg);
    if (s.emoji) style << QStringLiteral("font-size:%1px").arg(kEmojiPixelSize);
    QString span = style.isEmpty() ? piece
                                   : QStringLiteral("<span style=\"") + style.join(QLatin1Char(';')) +
                                         QStringLiteral("\">") + piece + QStringLiteral("</span>");
    if (s.link >= 0) {
      const TextRange& r = links[s.link];
      // The address is the whole link, not this piece, so a link cut by a hit becomes several
      // anchors with one target. Escaping covers double quotes as well, which keeps the text
      // inside the attribute.
      const QString href = text.mid(r.start, r.end - r.start).toHtmlEscaped();
      span = QStringLiteral("<a href=\"") + href + QStringLiteral("\" style=\"text-decoration:none\">") + span +
             QStringLiteral("</a>");
    }
    out += span;
  }
  // Spaces stay as the peer wrote them, as in the plain form.
  return QStringLiteral("<span style=\"white-space:pre-wrap\">") + out + QStringLiteral("</span>");
}

}  // namespace LinkableText
