#pragma once
// Message text with clickable links, mention highlights and search hits, and the app's
// link rules (also used by the message menu).
//
// A plain message is one plain text. A message with links, mentions, hits or emoji is cut
// into spans, and the spans are written as rich text in which every piece of the message
// is escaped, so nothing a peer writes is ever read as markup. Emoji are drawn at 19 px in
// the 15 px message text: the colour emoji font's pictures fill less of their box than
// letters do, and at the text's size they look smaller than it.
#include <QColor>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <qcorotask.h>

// A range of UTF-16 code units [start, end).
struct TextRange {
  int start = 0;
  int end = 0;
  friend bool operator==(const TextRange&, const TextRange&) = default;
};

// A mention found in a shown text (at sign included, end exclusive).
struct FoundMention {
  int start = 0;
  int end = 0;
  friend bool operator==(const FoundMention&, const FoundMention&) = default;
};

// One span of the cut text.
struct TextSpan {
  int start = 0;
  int end = 0;
  int link = -1;  // index into the link ranges, -1 for none
  bool mention = false;
  bool hit = false;
  bool emoji = false;
  friend bool operator==(const TextSpan&, const TextSpan&) = default;
};

// The colours of the rich form.
struct SpanColors {
  QColor link, accent, action, onAction;
};

namespace LinkableText {
// The size of emoji in the message text (whose size is 15 px).
inline constexpr int kEmojiPixelSize = 19;
// The link pattern, compiled once, case-insensitive.
const QRegularExpression& _urlRegex();
// Every match of the pattern with its end moved back over trailing ".", ",", ";" and ")";
// empty ranges dropped.
QList<TextRange> linkRanges(const QString& text);
// Occurrences of the folded trimmed query in the folded text, from the left, without
// overlaps; none when the query folds to nothing or folding changes the text's length.
QList<TextRange> findMatches(const QString& text, const QString& query);
// The link texts in order, trailing punctuation removed, empty results and repeats dropped.
QStringList extractUrls(const QString& text);
// Trimmed, trailing ".", ",", ";" and ")" removed, "https://" put in front unless the text
// starts with "http://" or "https://" in any case.
QString normalizeUrl(const QString& text);
// Opens normalizeUrl of the text in another program; a text that does not parse as an
// address does nothing, and opening failures are swallowed.
QCoro::Task<void> defaultOpenUrl(QString text);
// The runs of emoji in the text: pictographs and symbols of the emoji blocks, regional
// indicator pairs, and any character that a variation selector 16 or a keycap mark
// follows, each with the modifiers, variation selectors, tags and joined emoji after it.
QList<TextRange> emojiRanges(const QString& text);
// Cuts the text at every boundary of the links, mentions, hits and emoji runs (within
// 0..length) and gives one span per piece; a link covering a piece wins over a mention (the
// last link found when several cover it); a hit and an emoji run mark the piece on top of
// either.
QList<TextSpan> spans(const QString& text, const QList<TextRange>& links, const QList<FoundMention>& mentions,
                      const QList<TextRange>& hits, const QList<TextRange>& emoji = {});
// The rich-text form of the message (every piece escaped), or a null text when the
// message has no links, mentions, hits or emoji and is shown as plain text.
QString richText(const QString& text, const QList<FoundMention>& mentions, const QString& query, bool activeHit,
                 const SpanColors& colors);
}  // namespace LinkableText
