#pragma once
// The small views that the conversation screen, the message list, the forward picker and
// the home page share, and their rules: the one-message summary (MessageSnippet) shown by
// the quote block, the reply bar and the pinned bar; the typing row and its sentence; the
// delivery mark of own messages (StatusTicks); the search bar's counter.
//
// QML side: QuoteBlock.qml, ReplyBar.qml, PinnedBar.qml, TypingRow.qml, StatusTicks.qml,
// ChatSearchBar.qml over the singleton `ChatParts`.
#include <QCoreApplication>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "records/models.h"

class ChatNode;

struct MessageSnippet {
  QString id;
  QString author;
  QString text;
  QString kind = QStringLiteral("text");  // "text", "image", "file", "sticker", "card"
  bool recalled = false;

  static MessageSnippet ofItem(ChatNode& node, const ChatItem& item);
  static MessageSnippet ofReply(ChatNode& node, const ReplyRef& ref);
  // The icon name: "block", "image", "file", "sticker", "card" or "" (text).
  QString glyph() const;
  QString line() const;
  QVariantMap toMap() const;
  friend bool operator==(const MessageSnippet&, const MessageSnippet&) = default;
};

namespace TypingRow {
QString label(const QStringList& names);
// The lift b (0..1) of dot i at the beat (0..1); reduced motion keeps every dot at rest.
double dotLift(double beat, int index, bool reducedMotion = false);
}  // namespace TypingRow

// The delivery mark of an own message.
struct StatusTick {
  QString glyph;  // "clock", "check", "doubleCheck", "clockArrow"
  QString label;
  QString tooltip;
  bool accent = false;  // the accent colour, else muted
};
namespace status_ticks {
StatusTick of(MessageStatus status);
}

// One row of the pinned bar as it shows.
struct PinnedRow {
  MessageSnippet snippet;
  QString title;
  bool filledGlyph = false;
  bool unpin = false;   // the unpin button
  bool toggle = false;  // the expand/collapse button (first row, several pins)
};
namespace pinned_bar {
inline QString kNote() {
  return QCoreApplication::translate("chat_parts", "Giữ tối đa 3 tin ghim. Ghim thêm thì tin ghim cũ nhất tự bỏ ghim.");
}
QList<PinnedRow> rows(const QList<MessageSnippet>& pins, bool expanded);
// The note shows under the rows while expanded with several pins.
inline bool showsNote(int pins, bool expanded) { return expanded && pins > 1; }
}  // namespace pinned_bar

namespace search_bar {
// "" for a blank query, "<position>/<total>" with hits, else "Không thấy".
QString counter(const QString& query, int position, int total);
}  // namespace search_bar

// QML: the rules above for the views.
class ChatPartsHelper : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(ChatParts)
  QML_SINGLETON
 public:
  using QObject::QObject;
  Q_INVOKABLE QString typingLabel(const QStringList& names) const { return TypingRow::label(names); }
  Q_INVOKABLE double dotLift(double beat, int index, bool reducedMotion) const {
    return TypingRow::dotLift(beat, index, reducedMotion);
  }
  // {glyph, label, tooltip, accent} of a MessageStatus value.
  Q_INVOKABLE QVariantMap statusTick(int status) const;
  // [{snippet, title, filledGlyph, unpin, toggle}] from snippet maps {id, author, text, kind, recalled}.
  Q_INVOKABLE QVariantList pinnedRows(const QVariantList& pins, bool expanded) const;
  Q_INVOKABLE QString pinnedNote() const { return pinned_bar::kNote(); }
  Q_INVOKABLE QString searchCounter(const QString& query, int position, int total) const {
    return search_bar::counter(query, position, total);
  }
  static MessageSnippet snippetFromMap(const QVariantMap& map);
};
