#pragma once
// Reacting with emoji: the row of six quick reactions at the top of the message menu and
// the reaction pills under a bubble.
//
// QuickReactionRowState is the row's state: a tap picks an emoji (the menu then toggles
// the own reaction), a long press holds it, which puts a heart burst (HeartBurstLayer.qml)
// into the window's overlay; every heart adds one more of the emoji (hearted). Releasing
// removes the burst and, when a heart fired, asks the menu to close.
//
// reaction_pills: one pill per emoji of the tally, the user's own marked; a tap adds one
// more, a long press on an own pill takes all of the user's back, with "Hoàn tác".
#include <QCoreApplication>
#include <QList>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <functional>

#include "records/models.h"

class ChatNode;
class HeartBurst;

namespace quick_reactions {
// "👍", "❤️", "😂", "😮", "😢", "😡".
const QStringList& emojis();
inline QString kCaption() {
  return QCoreApplication::translate("quick_reactions", "Nhấn để thả · Giữ để bắn liên tiếp");
}
inline QString kHint() {
  return QCoreApplication::translate("quick_reactions", "Nhấn để thả, nhấn giữ để bắn liên tiếp");
}
// "Thả cảm xúc <e>", or with ", bạn đã thả <a> lần" once the user has reacted with it.
QString accessibleName(const QString& emoji, int own);
}  // namespace quick_reactions

// The one long-press time of the app's long presses (menu, quick reactions, pills).
class Gestures : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(double longPress READ longPress CONSTANT)
 public:
  using QObject::QObject;
  // Seconds (the desktop's press-and-hold time).
  static double longPress();
};

class QuickReactionRowState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariantMap counts READ counts WRITE setCounts NOTIFY changed)
  Q_PROPERTY(QStringList emojis READ emojis CONSTANT)
  Q_PROPERTY(QString holding READ holding NOTIFY changed)
  Q_PROPERTY(int fired READ fired NOTIFY changed)
  // The window's overlay (Overlay.overlay), where the burst goes.
  Q_PROPERTY(QQuickItem* overlay READ overlay WRITE setOverlay NOTIFY changed)
  // The row is still shown (its view sets it).
  Q_PROPERTY(bool shown READ shown WRITE setShown NOTIFY changed)

 public:
  explicit QuickReactionRowState(QObject* parent = nullptr);
  ~QuickReactionRowState() override;

  QVariantMap counts() const { return _counts; }
  void setCounts(const QVariantMap& counts);
  QStringList emojis() const { return quick_reactions::emojis(); }
  QString holding() const { return _holding; }
  int fired() const { return _fired; }
  QQuickItem* overlay() const { return _overlay; }
  void setOverlay(QQuickItem* overlay);
  bool shown() const { return _shown; }
  void setShown(bool shown);
  QPointF origin() const { return _origin; }
  HeartBurst* burst() const;

  Q_INVOKABLE int countOf(const QString& emoji) const;
  Q_INVOKABLE QString accessibleName(const QString& emoji) const {
    return quick_reactions::accessibleName(emoji, countOf(emoji));
  }
  // A long press began on the emoji's box (nothing when the box is not on screen).
  Q_INVOKABLE void startHold(const QString& emoji, QQuickItem* box);
  // The long press ended or was cancelled.
  Q_INVOKABLE void endHold();
  // A tap (none in the same turn as the end of a hold: the release belongs to the hold).
  Q_INVOKABLE void pick(const QString& emoji);

 Q_SIGNALS:
  void changed();
  void picked(const QString& emoji);
  // One heart of the hold: one more of the emoji (the menu adds it).
  void hearted(const QString& emoji);
  // The surrounding menu closes (after a hold that fired).
  void closeRequested();

 private:
  void _removeEntry();
  QVariantMap _counts;
  QPointer<QQuickItem> _overlay;
  QPointer<QQuickItem> _entry;
  QString _holding;
  QPointF _origin;
  int _fired = 0;
  bool _shown = true;
  bool _holdJustEnded = false;
};

namespace reaction_pills {
struct Pill {
  QString emoji;
  int total = 0;
  int own = 0;
  friend bool operator==(const Pill&, const Pill&) = default;
};
// In the order of the tally; none without reactions.
QList<Pill> pillsOf(const ChatItem& item, const QString& ownId);
// The hover hint of a pill.
QString hintOf(const Pill& pill);
// The pills as the bubble's row maps them (emoji, total, own, mine, hint).
QVariantList rowsOf(const ChatItem& item, const QString& ownId);
// "Đã bỏ <e> của bạn khỏi tin nhắn này".
QString removedText(const QString& emoji);
inline QString kUndo() { return QCoreApplication::translate("quick_reactions", "Hoàn tác"); }

// A tap: one more of the emoji from the user.
void add(ChatNode& node, const ChatItem& item, const QString& emoji);
// A long press on an own pill: all of the user's emoji taken back, then the notice with
// "Hoàn tác", which adds `own` of them again (the node checks the item each time).
void takeBack(ChatNode& node, const ChatItem& item, const QString& emoji, int own, QObject* context);
}  // namespace reaction_pills
