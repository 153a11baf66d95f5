/*
 * Keeps mentions tied to ids while the text itself shows only "@name". The free functions find the
 * query being typed at the caret, rank the group's members for it and find names in a finished
 * text. MentionTextController holds the text, selection and ranges: ordinary edits run through
 * _track, which compares old and new text and moves, drops or cuts out mentions, and then through
 * _store, which sends the signals. When the controller itself changed the text, valueReplaced goes
 * out before changed. MentionHighlighter listens to changed and colours the ranges block by block.
 */
#include "mentions.h"

#include <QCoreApplication>
#include <QQuickTextDocument>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCharFormat>
#include <algorithm>
#include <numeric>

#include "node/chat_node.h"
#include "node/chat_node_groups.h"
#include "services/search.h"
#include "wire/identity.h"

QString printable(const MentionRange& range) {
  return QStringLiteral("MentionRange(") + QString::number(range.start) + QStringLiteral("..") +
         QString::number(range.end) + QStringLiteral(", ") + range.id + QLatin1Char(')');
}

QDebug operator<<(QDebug debug, const MentionRange& range) {
  // Puts the caller's quoting setting back after noquote.
  QDebugStateSaver saver(debug);
  debug.noquote() << printable(range);
  return debug;
}

namespace mentions {

std::optional<MentionQuery> activeMentionQuery(const QString& text, int caret, const QList<MentionRange>& ranges) {
  if (caret < 0 || caret > text.size()) return std::nullopt;
  // Searches backwards from the caret, at most kQueryLookBack characters, so a longer query stops
  // being one.
  for (int i = caret - 1; i >= 0 && i >= caret - kQueryLookBack; --i) {
    const QChar c = text.at(i);
    if (c == QLatin1Char('\n')) return std::nullopt;
    if (c != QLatin1Char('@')) continue;
    const bool starts = i == 0 || text.at(i - 1) == QLatin1Char(' ') || text.at(i - 1) == QLatin1Char('\t') ||
                        text.at(i - 1) == QLatin1Char('\n');
    // An at sign inside a word, as in "a@b", is passed over and the search goes on to an earlier
    // one.
    if (!starts) continue;
    // An at sign that belongs to an inserted mention ends the search, so the caret behind a
    // finished mention opens no new query.
    for (const MentionRange& r : ranges)
      if (r.start <= i && i < r.end) return std::nullopt;
    // For "hi @an" with the caret at 6 the at sign is at 3 and the query text is the two
    // characters from 4, "an".
    return MentionQuery{i, text.mid(i + 1, caret - i - 1)};
  }
  return std::nullopt;
}

// The first source that knows the id decides: the fixed entry for everyone, our own identity, a
// known peer's contact, the given group's member list, and last what the groups service returns.
QString mentionNameFor(ChatNode& node, const QString& id, const std::optional<Group>& group) {
  if (id == kAllId) return kEveryone.name;
  if (id == node.identity().id()) return node.identity().name();
  if (const PeerPtr peer = node.peer(id)) return peer->contact().name;
  if (group) {
    if (const QString* name = group->members().find(id)) return *name;
  }
  return node.groups().memberName(id);
}

QList<MentionCandidate> mentionCandidatesOf(ChatNode& node, const Group& group) {
  const QString own = node.identity().id();
  QList<MentionCandidate> out;
  for (const auto& [id, name] : group.members()) {
    Q_UNUSED(name);
    // The name stored in the group is not used directly; mentionNameFor prefers a known peer's
    // contact name.
    if (id != own) out.append({id, mentionNameFor(node, id, group)});
  }
  // Names are folded once and an index list is sorted, instead of folding both names again in
  // every comparison.
  QList<QString> folded;
  folded.reserve(out.size());
  for (const MentionCandidate& c : out) folded.append(search::foldVietnamese(c.name));
  QList<qsizetype> order(out.size());
  std::iota(order.begin(), order.end(), 0);
  // Stable, so members whose folded names are equal keep the group's order.
  std::stable_sort(order.begin(), order.end(),
                   [&](qsizetype a, qsizetype b) { return QString::compare(folded[a], folded[b]) < 0; });
  QList<MentionCandidate> sorted;
  sorted.reserve(out.size());
  for (qsizetype i : order) sorted.append(out[i]);
  return sorted;
}

QList<MentionCandidate> filterMentionCandidates(const QList<MentionCandidate>& candidates, const QString& query) {
  const QString q = search::foldVietnamese(query.trimmed());
  QList<MentionCandidate> prefix, wordPrefix, substring;
  static const QRegularExpression blanks(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
  for (const MentionCandidate& c : candidates) {
    // Left out here and put in front below under its own conditions, so it cannot appear twice.
    if (c.id == kAllId) continue;
    const QString f = search::foldVietnamese(c.name);
    // Three tiers, each keeping the incoming order: for "an", "An Binh" is a prefix hit, "Le An" a
    // word-prefix hit and "Lan" a substring hit. An empty query puts everyone in the first tier.
    if (q.isEmpty() || f.startsWith(q)) {
      prefix.append(c);
      continue;
    }
    const QStringList words = f.split(blanks, Qt::SkipEmptyParts);
    if (std::any_of(words.begin(), words.end(), [&](const QString& w) { return w.startsWith(q); })) {
      wordPrefix.append(c);
      continue;
    }
    if (f.contains(q)) substring.append(c);
  }
  QList<MentionCandidate> out;
  if (q.isEmpty() || search::foldVietnamese(kEveryone.name).startsWith(q) || QStringLiteral("all").startsWith(q) ||
      QStringLiteral("ca nhom").startsWith(q))
    out.append(kEveryone);
  out += prefix;
  out += wordPrefix;
  out += substring;
  return out;
}

// Outside ASCII every code unit except the no-break space (160) counts as part of a word, so
// accented letters and emoji halves next to a mention also prevent a match.
bool _isWordChar(QChar c) {
  const ushort u = c.unicode();
  if (u >= 128) return u != 160;
  return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
}

QList<FoundMention> findMentions(const QString& text, const QMap<QString, QString>& names) {
  if (text.isEmpty() || names.isEmpty() || !text.contains(QLatin1Char('@'))) return {};
  QStringList ordered;
  for (const QString& name : names)
    if (!name.trimmed().isEmpty()) ordered.append(name);
  // Longest first, so with both "An" and "An Binh" known, "@An Binh" is claimed by the longer name
  // and the overlap test then turns the shorter one away.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const QString& a, const QString& b) { return a.size() > b.size(); });
  QList<FoundMention> found;
  for (const QString& name : ordered) {
    const QString needle = QLatin1Char('@') + name;
    qsizetype from = 0;
    while (true) {
      const qsizetype i = text.indexOf(needle, from);
      if (i < 0) break;
      const qsizetype e = i + needle.size();
      const bool before = i == 0 || !_isWordChar(text.at(i - 1));
      const bool after = e == text.size() || !_isWordChar(text.at(e));
      // Half-open ranges overlap when each starts before the other ends. The test also stops a
      // name held by two ids from being found twice in one place.
      const bool overlaps =
          std::any_of(found.begin(), found.end(), [&](const FoundMention& m) { return i < m.end && m.start < e; });
      if (before && after && !overlaps) found.append({int(i), int(e)});
      from = e;
    }
  }
  // Found in order of name length, so the ranges still have to be put in text order.
  std::sort(found.begin(), found.end(), [](const FoundMention& a, const FoundMention& b) { return a.start < b.start; });
  return found;
}

QSet<QString> duplicateNames(const QList<MentionCandidate>& candidates) {
  QSet<QString> seen, twice;
  for (const MentionCandidate& c : candidates) {
    if (seen.contains(c.name)) twice.insert(c.name);
    seen.insert(c.name);
  }
  return twice;
}

// Rows grow by 60% of the text's growth and never shrink: a scale of 1.5 gives 1.3, and 0.8 gives
// 1.
double rowFactor(double textScale) { return textScale > 1 ? 1 + (textScale - 1) * 0.6 : 1; }

// At scale 1, three rows give 3 * 52 + 8 = 164; five or more stay at 4.5 * 52 + 8 = 242.
double pickerHeight(int rows, double textScale) {
  const double row = 52 * rowFactor(textScale);
  return (rows >= 5 ? 4.5 * row : rows * row) + 8;
}

// The id line appears only for names that occur more than once. An id of up to 11 characters is
// shown whole, a longer one as its fingerprint.
QString secondLine(const MentionCandidate& candidate, const QSet<QString>& duplicates) {
  if (candidate.id == kAllId) return QCoreApplication::translate("mentions", "Nhắc mọi người trong nhóm");
  if (!duplicates.contains(candidate.name)) return {};
  return QCoreApplication::translate("mentions", "Mã ") +
         (candidate.id.size() <= 11 ? candidate.id : identity::fingerprint(candidate.id));
}

}  // namespace mentions

// ---- MentionTextController ----

void MentionTextController::setValue(Value value) {
  if (value.text != _value.text && !_ranges.isEmpty()) {
    const QString old = _value.text;
    // Updates _ranges in place before _store sends its signals, so listeners see ranges that
    // belong to the new text.
    Value tracked = _track(old, value, _ranges);
    // A different text means _track removed the rest of a damaged mention, and the text field has
    // to be told through valueReplaced.
    const bool cut = tracked.text != value.text;
    _store(std::move(tracked), cut);
    return;
  }
  _store(std::move(value), false);
}

void MentionTextController::edit(const QString& text, int selectionStart, int selectionEnd, int composingStart,
                                 int composingEnd) {
  setValue({text, selectionStart, selectionEnd, composingStart, composingEnd});
}

void MentionTextController::select(int selectionStart, int selectionEnd) {
  if (_value.selectionStart == selectionStart && _value.selectionEnd == selectionEnd) return;
  Value v = _value;
  v.selectionStart = selectionStart;
  v.selectionEnd = selectionEnd;
  _store(std::move(v), false);
}

void MentionTextController::_store(Value value, bool replaced) {
  // An equal value ends here, so a field reporting back what it was just given causes no second
  // round. A replacement is announced even when equal.
  if (value == _value && !replaced) return;
  _value = std::move(value);
  if (replaced) emit valueReplaced(_value.text, _value.selectionEnd);
  emit changed();
}

std::optional<MentionQuery> MentionTextController::activeQuery() const {
  const int a = _value.selectionStart, b = _value.selectionEnd;
  // Negative offsets mean no selection, and a selection of more than a caret has no query.
  if (a < 0 || b < 0 || a != b) return std::nullopt;
  return mentions::activeMentionQuery(_value.text, b, _ranges);
}

void MentionTextController::insertMention(const MentionCandidate& candidate) {
  int start, end;
  if (const std::optional<MentionQuery> q = activeQuery()) {
    start = q->start;
    // The extra 1 is the at sign, so the end is the caret and the whole typed query gets replaced.
    end = q->start + int(q->text.size()) + 1;
  } else if (_value.selectionStart >= 0 && _value.selectionEnd >= 0 && _value.selectionStart <= _value.text.size() &&
             _value.selectionEnd <= _value.text.size()) {
    // The selection may run backwards, with its end before its start.
    start = std::min(_value.selectionStart, _value.selectionEnd);
    end = std::max(_value.selectionStart, _value.selectionEnd);
  } else {
    start = end = int(_value.text.size());
  }
  const QString inserted = QLatin1Char('@') + candidate.name + QLatin1Char(' ');
  const int delta = int(inserted.size()) - (end - start);
  QString text = _value.text;
  text.replace(start, end - start, inserted);
  // Later mentions move by the difference in length: "@an" replaced by "@An Binh " moves them by 9
  // - 3 = 6.
  for (MentionRange& r : _ranges)
    if (r.start >= end) {
      r.start += delta;
      r.end += delta;
    }
  // Covers the at sign and the name but not the space behind them, so deleting that space leaves
  // the mention whole.
  _ranges.append({start, start + 1 + int(candidate.name.size()), candidate.id});
  std::stable_sort(_ranges.begin(), _ranges.end(),
                   [](const MentionRange& a, const MentionRange& b) { return a.start < b.start; });
  const int caret = start + int(inserted.size());
  // Goes straight to _store, since the ranges are already adjusted and must not be tracked a
  // second time.
  _store({text, caret, caret, -1, -1}, true);
}

void MentionTextController::insertText(const QString& inserted) {
  const int len = int(_value.text.size());
  int start = len, end = len;
  if (_value.selectionStart >= 0 && _value.selectionEnd >= 0 && _value.selectionStart <= len &&
      _value.selectionEnd <= len) {
    start = std::min(_value.selectionStart, _value.selectionEnd);
    end = std::max(_value.selectionStart, _value.selectionEnd);
  }
  QString text = _value.text;
  text.replace(start, end - start, inserted);
  const int caret = start + int(inserted.size());
  const QString old = _value.text;
  Value v{text, caret, caret, -1, -1};
  // Tracked like typing: text put inside a mention makes that mention plain text, and deleting
  // part of one by inserting nothing removes it whole.
  if (!_ranges.isEmpty()) v = _track(old, v, _ranges);
  _store(std::move(v), true);
}

QStringList MentionTextController::mentions() const {
  QStringList out;
  for (const MentionRange& r : _ranges)
    if (!out.contains(r.id)) out.append(r.id);
  return out;
}

void MentionTextController::clear() {
  // Emptied before _store, so listeners never see old ranges next to an empty text.
  _ranges.clear();
  _store({QString(), 0, 0, -1, -1}, true);
}

// Finds the change as what lies between the longest common start and end of both texts. Ranges
// before it stay, ranges behind it shift, and a range it touches is lost. If the change only
// deleted text, what is left of that mention is removed too; otherwise it stays as plain text.
MentionTextController::Value MentionTextController::_track(const QString& oldText, const Value& value,
                                                           QList<MentionRange>& ranges) {
  const QString& newText = value.text;
  const int oldLen = int(oldText.size()), newLen = int(newText.size());
  const int shorter = std::min(oldLen, newLen);
  int p = 0;
  while (p < shorter && oldText.at(p) == newText.at(p)) ++p;
  // The common end may not reach into the common start: from "aa" to "a" the start takes 1 and
  // leaves 0 for the end.
  int s = 0;
  while (s < shorter - p && oldText.at(oldLen - 1 - s) == newText.at(newLen - 1 - s)) ++s;
  const int oldChangeEnd = oldLen - s;
  // True when nothing new stands between the common parts. From "hi @An ok" to "hi @A ok", p is 5,
  // s is 3 and oldChangeEnd is 6, so only the "n" went.
  const bool pureDeletion = newLen - s == p && oldChangeEnd > p;

  QString working = newText;
  bool cut = false;
  int caret = value.selectionEnd;
  QList<MentionRange> kept;  // built from the last range to the first
  // Back to front, so removing text only moves ranges already in kept, and positions further ahead
  // stay valid.
  for (qsizetype i = ranges.size() - 1; i >= 0; --i) {
    MentionRange r = ranges[i];
    if (r.end <= p) {
      kept.append(r);
    } else if (r.start >= oldChangeEnd) {
      r.start += newLen - oldLen;
      r.end += newLen - oldLen;
      kept.append(r);
    } else if (pureDeletion) {
      // The remains in new-text offsets. In the example above the mention 3..6 gives from 3 and to
      // 5, so "@A" goes and the caret lands at 3. A mention deleted entirely gives length 0 and is
      // simply dropped.
      const int from = std::min(r.start, p);
      const int to = r.end > oldChangeEnd ? p + (r.end - oldChangeEnd) : p;
      const int length = to - from;
      if (length > 0 && from >= 0 && to <= working.size()) {
        working.remove(from, length);
        for (MentionRange& k : kept) {
          k.start -= length;
          k.end -= length;
        }
        caret = from;
        cut = true;
      }
    }
  }
  std::reverse(kept.begin(), kept.end());
  QList<MentionRange> clean;
  // Last check before the ranges are stored: each must lie inside the text and still begin at an
  // at sign.
  for (const MentionRange& r : kept)
    if (r.start >= 0 && r.end <= working.size() && r.start < working.size() && working.at(r.start) == QLatin1Char('@'))
      clean.append(r);
  ranges = clean;
  // Without a cut the value passes unchanged, composing range included. After a cut those offsets
  // no longer fit, so composing is ended.
  if (!cut) return value;
  return {working, caret, caret, -1, -1};
}

// ---- MentionHighlighter ----

MentionHighlighter::MentionHighlighter(QObject* parent) : QSyntaxHighlighter(parent) {}

void MentionHighlighter::setController(MentionTextController* controller) {
  if (_controller == controller) return;
  // Otherwise the former controller's changes would still trigger redraws here.
  if (_controller) disconnect(_controller, nullptr, this, nullptr);
  _controller = controller;
  if (_controller)
    connect(_controller, &MentionTextController::changed, this, [this] {
      // Plain typing already makes QSyntaxHighlighter redo the edited blocks; a full pass is
      // needed only when the ranges differ from those last drawn.
      if (_controller && _controller->ranges() != _drawn) rehighlight();
    });
  emit controllerChanged();
  rehighlight();
}

void MentionHighlighter::setQuickDocument(QQuickTextDocument* document) {
  if (_quickDocument == document) return;
  _quickDocument = document;
  setDocument(document != nullptr ? document->textDocument() : nullptr);
  emit controllerChanged();
}

void MentionHighlighter::setAccent(const QColor& accent) {
  if (_accent == accent) return;
  _accent = accent;
  emit controllerChanged();
  rehighlight();
}

void MentionHighlighter::highlightBlock(const QString& text) {
  // Formats are reset before each block is highlighted, so returning here also clears old marks
  // once the controller is gone.
  if (!_controller) return;
  _drawn = _controller->ranges();
  // Ranges count from the start of the document but setFormat from the start of the block. In a
  // block at 10, a mention 12..15 is drawn at 2..5; the clipping below leaves nothing for mentions
  // in other blocks.
  const int base = currentBlock().position();
  QTextCharFormat format;
  format.setForeground(_accent);
  format.setFontWeight(600);
  for (const MentionRange& r : _drawn) {
    const int from = std::max(r.start - base, 0);
    const int to = std::min(r.end - base, int(text.size()));
    if (to > from) setFormat(from, to - from, format);
  }
}
