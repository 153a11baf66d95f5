#pragma once
// Mentions in group conversations: the composer's text controller that remembers which
// stretches of the text are mentions of whom (MentionTextController) and keeps them right
// while the text is edited, the mention being typed at the caret, the candidates and
// their filter, the names under which ids are mentioned, and the search for mentions in a
// shown text. Offsets are UTF-16 code units, as the edit field counts its caret.
//
// QML: the composer's TextArea reports every edit to the controller (`edit`) and takes
// back what the controller decides (`valueReplaced`); MentionHighlighter draws the ranges
// into the field's document; MentionPicker.qml lists the candidates.
#include <QColor>
#include <QCoreApplication>
#include <QDebug>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QQuickTextDocument>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QSyntaxHighlighter>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <optional>

#include "linkable_text.h"
#include "records/groups.h"

class ChatNode;

struct MentionRange {
  int start = 0;  // the at sign
  int end = 0;    // just after the name
  QString id;     // a peer id or "all"
  friend bool operator==(const MentionRange&, const MentionRange&) = default;
};
QDebug operator<<(QDebug debug, const MentionRange& range);
// "MentionRange(<start>..<end>, <id>)"
QString printable(const MentionRange& range);

struct MentionQuery {
  int start = 0;  // the at sign
  QString text;   // between the at sign and the caret
  friend bool operator==(const MentionQuery&, const MentionQuery&) = default;
};

struct MentionCandidate {
  QString id;
  QString name;
  friend bool operator==(const MentionCandidate&, const MentionCandidate&) = default;
};

namespace mentions {

inline constexpr int kQueryLookBack = 33;
inline const QString kAllId = QStringLiteral("all");
inline const MentionCandidate kEveryone{QStringLiteral("all"), QCoreApplication::translate("mentions", "Tất cả")};

// The mention being typed before the caret, or none.
std::optional<MentionQuery> activeMentionQuery(const QString& text, int caret, const QList<MentionRange>& ranges);
// "Tất cả" for "all", the own name, a known peer's name, the group's member name, else
// GroupChat::memberName.
QString mentionNameFor(ChatNode& node, const QString& id, const std::optional<Group>& group);
// Every member but me, sorted by folded name (equal names keep the member order).
QList<MentionCandidate> mentionCandidatesOf(ChatNode& node, const Group& group);
// Everyone (when it fits), then the prefix, word-prefix and substring matches.
QList<MentionCandidate> filterMentionCandidates(const QList<MentionCandidate>& candidates, const QString& query);
// Every "@" + name of the map in the text that stands as a whole word (longest names
// first, no overlaps), sorted by start.
QList<FoundMention> findMentions(const QString& text, const QMap<QString, QString>& names);
// ASCII digits and letters and every code unit from 128 up except the no-break space.
bool _isWordChar(QChar c);

// The names that occur more than once among the candidates.
QSet<QString> duplicateNames(const QList<MentionCandidate>& candidates);
// The picker's row height factor for a text scale.
double rowFactor(double textScale);
// The picker's height for that many rows: 4.5 rows from 5 on, else all, plus 8 px.
double pickerHeight(int rows, double textScale = 1);
// The second line of a row: "Nhắc mọi người trong nhóm" for everyone, "Mã <fingerprint>"
// for a name shown more than once, else "".
QString secondLine(const MentionCandidate& candidate, const QSet<QString>& duplicates);

}  // namespace mentions

// The composer's text, selection and composing range, with the mention ranges.
class MentionTextController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the conversation screen")
  Q_PROPERTY(QString text READ text NOTIFY changed)
  Q_PROPERTY(int selectionStart READ selectionStart NOTIFY changed)
  Q_PROPERTY(int selectionEnd READ selectionEnd NOTIFY changed)

 public:
  struct Value {
    QString text;
    int selectionStart = -1;  // -1: no valid selection
    int selectionEnd = -1;
    int composingStart = -1;  // -1: no composing range
    int composingEnd = -1;
    friend bool operator==(const Value&, const Value&) = default;
  };

  using QObject::QObject;

  const Value& value() const { return _value; }
  QString text() const { return _value.text; }
  int selectionStart() const { return _value.selectionStart; }
  int selectionEnd() const { return _value.selectionEnd; }
  const QList<MentionRange>& ranges() const { return _ranges; }
  void setRangesForTesting(QList<MentionRange> ranges) { _ranges = std::move(ranges); }

  // Every edit of the field: tracks the ranges when the text changed. When the tracking
  // cut text, valueReplaced tells the field the text and caret to take.
  void setValue(Value value);
  // The field reports an edit (a caret of -1 keeps none).
  Q_INVOKABLE void edit(const QString& text, int selectionStart, int selectionEnd, int composingStart = -1,
                        int composingEnd = -1);
  // Only the selection moved.
  Q_INVOKABLE void select(int selectionStart, int selectionEnd);
  // The query at a collapsed caret, else none.
  std::optional<MentionQuery> activeQuery() const;
  void insertMention(const MentionCandidate& candidate);
  // Replaces the selection (else appends) with the text, caret after it; ranges follow.
  Q_INVOKABLE void insertText(const QString& text);
  // The mentioned ids in text order, each once.
  QStringList mentions() const;
  void clear();

  // The change of the value; returns the value to store (pure: the ranges of `ranges` are
  // updated in place).
  static Value _track(const QString& oldText, const Value& value, QList<MentionRange>& ranges);

 Q_SIGNALS:
  void changed();
  // The field must show this text and caret (set by the controller itself).
  void valueReplaced(const QString& text, int caret);

 private:
  void _store(Value value, bool replaced);
  Value _value;
  QList<MentionRange> _ranges;
};

// Draws the mention ranges of a controller into an edit field's document: accent colour
// at weight 600.
class MentionHighlighter : public QSyntaxHighlighter {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(MentionTextController* controller READ controller WRITE setController NOTIFY controllerChanged)
  Q_PROPERTY(QQuickTextDocument* document READ quickDocument WRITE setQuickDocument NOTIFY controllerChanged)
  Q_PROPERTY(QColor accent READ accent WRITE setAccent NOTIFY controllerChanged)
 public:
  explicit MentionHighlighter(QObject* parent = nullptr);
  MentionTextController* controller() const { return _controller; }
  void setController(MentionTextController* controller);
  QQuickTextDocument* quickDocument() const { return _quickDocument; }
  void setQuickDocument(QQuickTextDocument* document);
  QColor accent() const { return _accent; }
  void setAccent(const QColor& accent);

 Q_SIGNALS:
  void controllerChanged();

 protected:
  void highlightBlock(const QString& text) override;

 private:
  QPointer<MentionTextController> _controller;
  QPointer<QQuickTextDocument> _quickDocument;
  QColor _accent;
  QList<MentionRange> _drawn;
};
