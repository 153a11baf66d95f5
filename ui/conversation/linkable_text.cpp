#include "linkable_text.h"

#include <QUrl>
#include <algorithm>

#include "ignore.h"
#include "services/search.h"
#include "widgets.h"

namespace LinkableText {

namespace {
bool isTrailing(QChar c) {
  return c == QLatin1Char('.') || c == QLatin1Char(',') || c == QLatin1Char(';') || c == QLatin1Char(')');
}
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
  if (folded.size() != text.size()) return {};
  QList<TextRange> out;
  qsizetype from = 0;
  while (true) {
    const qsizetype at = folded.indexOf(q, from);
    if (at < 0) break;
    out.append({int(at), int(at + q.size())});
    from = at + q.size();
  }
  return out;
}

QStringList extractUrls(const QString& text) {
  QStringList out;
  for (const TextRange& r : linkRanges(text)) {
    const QString link = text.mid(r.start, r.end - r.start);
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

QCoro::Task<void> defaultOpenUrl(QString text) {
  const QString url = normalizeUrl(text);
  const QUrl parsed(url, QUrl::StrictMode);
  if (!parsed.isValid() || parsed.host().isEmpty()) co_return;
  co_await ignore::task("the link simply does not open", [&url] { return widgets::openLink(url); });
}

QList<TextSpan> spans(const QString& text, const QList<TextRange>& links, const QList<FoundMention>& mentions,
                      const QList<TextRange>& hits) {
  const int length = int(text.size());
  QList<int> cuts{0, length};
  auto add = [&](int at) {
    if (at >= 0 && at <= length) cuts.append(at);
  };
  for (const TextRange& r : links) add(r.start), add(r.end);
  for (const FoundMention& m : mentions) add(m.start), add(m.end);
  for (const TextRange& r : hits) add(r.start), add(r.end);
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  QList<TextSpan> out;
  for (qsizetype i = 0; i + 1 < cuts.size(); ++i) {
    TextSpan s{cuts[i], cuts[i + 1]};
    for (qsizetype l = 0; l < links.size(); ++l)
      if (links[l].start <= s.start && links[l].end >= s.end) s.link = int(l);
    if (s.link < 0)
      s.mention = std::any_of(mentions.begin(), mentions.end(),
                              [&](const FoundMention& m) { return m.start <= s.start && m.end >= s.end; });
    s.hit =
        std::any_of(hits.begin(), hits.end(), [&](const TextRange& r) { return r.start <= s.start && r.end >= s.end; });
    out.append(s);
  }
  return out;
}

QString richText(const QString& text, const QList<FoundMention>& mentions, const QString& query, bool activeHit,
                 const SpanColors& colors) {
  const QList<TextRange> links = linkRanges(text);
  const QList<TextRange> hits = findMatches(text, query);
  if (links.isEmpty() && mentions.isEmpty() && hits.isEmpty()) return {};
  QString out;
  out.reserve(text.size() * 2 + 64);
  for (const TextSpan& s : spans(text, links, mentions, hits)) {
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
    if (s.hit) {
      QColor bg = colors.action;
      if (activeHit)
        fg = colors.onAction;
      else
        bg.setAlphaF(0.3f);
      style << QStringLiteral("background-color:") + cssColor(bg);
    }
    if (fg.isValid()) style << QStringLiteral("color:") + cssColor(fg);
    QString span = style.isEmpty() ? piece
                                   : QStringLiteral("<span style=\"") + style.join(QLatin1Char(';')) +
                                         QStringLiteral("\">") + piece + QStringLiteral("</span>");
    if (s.link >= 0) {
      const TextRange& r = links[s.link];
      const QString href = text.mid(r.start, r.end - r.start).toHtmlEscaped();
      span = QStringLiteral("<a href=\"") + href + QStringLiteral("\" style=\"text-decoration:none\">") + span +
             QStringLiteral("</a>");
    }
    out += span;
  }
  return out;
}

}  // namespace LinkableText
