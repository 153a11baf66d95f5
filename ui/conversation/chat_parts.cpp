/*
 * Works out the texts, icon names and flags that the small chat views show, without drawing
 * anything. A message or a reply reference is reduced to a MessageSnippet, whose glyph() and
 * line() derive the icon and the one-line summary on demand. The pinned bar builds its rows from
 * such snippets. The rule functions keep no state between calls, and ChatPartsHelper at the end
 * wraps them for QML, converting maps to snippets on the way in and structs to maps on the way
 * out.
 */
#include "chat_parts.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>

#include "chat_emotions.h"
#include "node/chat_node.h"
#include "node/chat_node_groups.h"
#include "records/contact_card.h"
#include "services/media.h"

MessageSnippet MessageSnippet::ofItem(ChatNode& node, const ChatItem& item) {
  MessageSnippet s;
  s.id = item.id();
  // An incoming item without an author of its own is credited to the conversation's peer.
  s.author = item.out() ? QCoreApplication::translate("chat_parts", "Bạn")
                        : node.groups().memberName(item.author().value_or(item.peer()));
  // Returns before any content is read, so the text of a recalled message does not enter the
  // snippet. The kind stays at its default "text"; glyph() and line() test the recalled flag
  // first.
  if (item.recalled()) {
    s.recalled = true;
    return s;
  }
  if (const FileInfo* f = item.file()) {
    s.text = f->name;
    // The kind is judged from the file name alone; the content is not opened. Media other than
    // images counts as "file".
    s.kind = media::kindForFileName(f->name) == MediaKind::image ? QStringLiteral("image") : QStringLiteral("file");
  } else if (item.card()) {
    s.text = contact_card::contactCardPreview(*item.card());
    s.kind = QStringLiteral("card");
  } else {
    const QString text = item.text().value_or(QString());
    // A sticker travels as plain text, so it can only be told from a typed message by looking the
    // text up. The summary then shows the title instead of the raw id.
    if (const StickerItem* sticker = ChatEmotionData::findSticker(text)) {
      s.text = sticker->title;
      s.kind = QStringLiteral("sticker");
    } else {
      s.text = text;
    }
  }
  return s;
}

// Builds the snippet from what the reference itself carries and does not look up the quoted
// message. The author has three cases: none recorded gives a neutral label, the own id gives
// "Bạn", and another id is resolved to a member name.
MessageSnippet MessageSnippet::ofReply(ChatNode& node, const ReplyRef& ref) {
  MessageSnippet s;
  s.id = ref.id;
  if (!ref.author)
    s.author = QCoreApplication::translate("chat_parts", "Tin nhắn");
  else if (*ref.author == node.identity().id())
    s.author = QCoreApplication::translate("chat_parts", "Bạn");
  else
    s.author = node.groups().memberName(*ref.author);
  s.text = ref.preview;
  // For a sticker the preview may be the id, which is swapped for the title. If the id is not in
  // the table, the preview set above stays.
  if (ref.kind == QLatin1String("sticker"))
    if (const StickerItem* sticker = ChatEmotionData::findSticker(ref.preview)) s.text = sticker->title;
  s.kind = ref.kind;
  s.recalled = ref.recalled;
  return s;
}

QString MessageSnippet::glyph() const {
  if (recalled) return QStringLiteral("block");
  if (kind == QLatin1String("image")) return QStringLiteral("image");
  if (kind == QLatin1String("file")) return QStringLiteral("description");
  if (kind == QLatin1String("sticker")) return QStringLiteral("mood");
  if (kind == QLatin1String("card")) return QStringLiteral("contact_page");
  return {};
}

QString MessageSnippet::line() const {
  if (recalled) return QCoreApplication::translate("chat_parts", "Tin nhắn đã được thu hồi");
  // The Unicode option makes \s match blanks beyond ASCII as well, such as the no-break space. A
  // text like "a", line break, two spaces, "b" becomes "a b" and fits on one line.
  static const QRegularExpression blanks(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
  const QString squeezed = QString(text).replace(blanks, QStringLiteral(" ")).trimmed();
  // Only a text that is empty or all blanks falls through to the label of its kind.
  if (!squeezed.isEmpty()) return squeezed;
  if (kind == QLatin1String("image")) return QCoreApplication::translate("chat_parts", "Hình ảnh");
  if (kind == QLatin1String("file")) return QCoreApplication::translate("chat_parts", "Tệp đính kèm");
  if (kind == QLatin1String("sticker")) return QCoreApplication::translate("chat_parts", "Nhãn dán");
  if (kind == QLatin1String("card")) return QCoreApplication::translate("chat_parts", "Danh thiếp");
  return QCoreApplication::translate("chat_parts", "Tin nhắn");
}

QVariantMap MessageSnippet::toMap() const {
  return {{QStringLiteral("id"), id},      {QStringLiteral("author"), author},     {QStringLiteral("text"), text},
          {QStringLiteral("kind"), kind},  {QStringLiteral("recalled"), recalled}, {QStringLiteral("glyph"), glyph()},
          {QStringLiteral("line"), line()}};
}

namespace TypingRow {

// One name stands alone and two are joined; from three on only the first is named and the rest are
// counted. Names A, B and C give "A và 2 người khác đang soạn tin…".
QString label(const QStringList& names) {
  if (names.isEmpty()) return {};
  const QString tail = QCoreApplication::translate("chat_parts", " đang soạn tin…");
  if (names.size() == 1) return names[0] + tail;
  if (names.size() == 2) return names[0] + QCoreApplication::translate("chat_parts", " và ") + names[1] + tail;
  return names[0] + QCoreApplication::translate("chat_parts", " và ") + QString::number(names.size() - 1) +
         QCoreApplication::translate("chat_parts", " người khác") + tail;
}

double dotLift(double beat, int index, bool reducedMotion) {
  // Half a beat is already the rest position, so reduced motion gets 0 from the check below.
  double t = 0.5;
  if (!reducedMotion) {
    // Each dot runs 0.18 of a beat behind the one before it. At beat 0.1, dot 1 gets -0.08; fmod
    // keeps the sign, so 1 is added and the phase becomes 0.92, which is at rest.
    t = std::fmod(beat - 0.18 * index, 1.0);
    if (t < 0) t += 1.0;
  }
  if (t >= 0.5) return 0;
  // The first half of the beat is a triangle: phase 0 gives 0, 0.25 gives the peak 1, and 0.375
  // gives 0.5 on the way down.
  return 1 - std::abs(4 * t - 1);
}

}  // namespace TypingRow

namespace status_ticks {
StatusTick of(MessageStatus status) {
  switch (status) {
    case MessageStatus::pending:
      return {QStringLiteral("schedule"), QCoreApplication::translate("chat_parts", "Đang chờ gửi"),
              QCoreApplication::translate("chat_parts", "Đang chờ kết nối để gửi")};
    case MessageStatus::sent:
      return {QStringLiteral("done"), QCoreApplication::translate("chat_parts", "Đã gửi"),
              QCoreApplication::translate("chat_parts", "Đã gửi, máy người nhận chưa báo đã nhận")};
    case MessageStatus::delivered:
      return {QStringLiteral("done_all"), QCoreApplication::translate("chat_parts", "Đã nhận"),
              QCoreApplication::translate("chat_parts", "Đã tới máy người nhận")};
    case MessageStatus::seen:
      return {QStringLiteral("done_all"), QCoreApplication::translate("chat_parts", "Đã xem"),
              QCoreApplication::translate("chat_parts", "Người nhận đã xem"), true};
    // Leaves the switch for the return below, which also serves a value that matches no case.
    case MessageStatus::failed:
      break;
  }
  return {
      QStringLiteral("schedule_send"), QCoreApplication::translate("chat_parts", "Sẽ tự gửi khi máy kia bật lại"),
      QCoreApplication::translate("chat_parts",
                                  "Tin nhắn đã được lưu lại. Tessaro tự gửi khi máy người nhận trực tuyến trở lại; bạn "
                                  "không cần gõ lại.")};
}
}  // namespace status_ticks

namespace pinned_bar {
// Collapsed, three pins give one row titled with the count 3, with a toggle and no unpin button.
// Expanded, they give three rows titled with their authors, each with an unpin button, and only
// the first has the toggle. A single pin shows its author and can be unpinned in either state. No
// pins give no rows.
QList<PinnedRow> rows(const QList<MessageSnippet>& pins, bool expanded) {
  QList<PinnedRow> out;
  const bool several = pins.size() > 1;
  for (qsizetype i = 0; i < pins.size(); ++i) {
    if (i > 0 && !(expanded && several)) break;
    PinnedRow row{pins[i]};
    if (i == 0)
      row.title = QCoreApplication::translate("chat_parts", "Tin đã ghim · ") +
                  (!expanded && several ? QString::number(pins.size()) : pins[i].author);
    else
      row.title = pins[i].author;
    row.filledGlyph = i == 0;
    row.unpin = expanded || !several;
    row.toggle = i == 0 && several;
    out.append(row);
  }
  return out;
}
}  // namespace pinned_bar

namespace search_bar {
QString counter(const QString& query, int position, int total) {
  if (query.trimmed().isEmpty()) return {};
  if (total > 0) return QString::number(position) + QLatin1Char('/') + QString::number(total);
  return QCoreApplication::translate("chat_parts", "Không thấy");
}
}  // namespace search_bar

QVariantMap ChatPartsHelper::statusTick(int status) const {
  // QML passes a bare int, so it is forced into 0..4 before the cast: -1 is read as 0 and 9 as 4.
  const StatusTick t = status_ticks::of(static_cast<MessageStatus>(std::clamp(status, 0, 4)));
  return {{QStringLiteral("glyph"), t.glyph},
          {QStringLiteral("label"), t.label},
          {QStringLiteral("tooltip"), t.tooltip},
          {QStringLiteral("accent"), t.accent}};
}

// The reverse of toMap() for the stored fields. "glyph" and "line" are not read back because they
// are computed again. A missing "kind" means "text"; other missing keys give empty strings or
// false.
MessageSnippet ChatPartsHelper::snippetFromMap(const QVariantMap& map) {
  MessageSnippet s;
  s.id = map.value(QStringLiteral("id")).toString();
  s.author = map.value(QStringLiteral("author")).toString();
  s.text = map.value(QStringLiteral("text")).toString();
  s.kind = map.value(QStringLiteral("kind"), QStringLiteral("text")).toString();
  s.recalled = map.value(QStringLiteral("recalled")).toBool();
  return s;
}

QVariantList ChatPartsHelper::pinnedRows(const QVariantList& pins, bool expanded) const {
  QList<MessageSnippet> snippets;
  for (const QVariant& v : pins) snippets.append(snippetFromMap(v.toMap()));
  QVariantList out;
  for (const PinnedRow& r : pinned_bar::rows(snippets, expanded))
    out.append(QVariantMap{{QStringLiteral("snippet"), r.snippet.toMap()},
                           {QStringLiteral("title"), r.title},
                           {QStringLiteral("filledGlyph"), r.filledGlyph},
                           {QStringLiteral("unpin"), r.unpin},
                           {QStringLiteral("toggle"), r.toggle}});
  return out;
}
