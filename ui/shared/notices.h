#pragma once
// Short notices at the bottom of the window: one at a time, each shown for 4 seconds
// unless it names its own time; a new notice replaces the one on screen. A notice with an
// action ("Hoàn tác", "Mở thư mục") carries a button that runs it and stays until the
// action is used or the notice is dismissed (its close button, or a newer notice).
#include <QObject>
#include <QRectF>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <functional>

#include "timing.h"

class NoticeHost : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the root view")
  Q_PROPERTY(QString text READ text NOTIFY changed)
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  // The label of the notice's action; "" without one.
  Q_PROPERTY(QString actionLabel READ actionLabel NOTIFY changed)
  // The card of the open dialog on top and its row of buttons, in window coordinates;
  // empty rectangles while no dialog is open (told by the dialog layer).
  Q_PROPERTY(QRectF dialogCard READ dialogCard NOTIFY dialogCardChanged)
  Q_PROPERTY(QRectF dialogButtons READ dialogButtons NOTIFY dialogCardChanged)

 public:
  static constexpr qint64 kShowMs = 4000;
  // The bar keeps this far from the window's bottom (or top), and this far from a card.
  static constexpr double kBarMargin = 24;
  static constexpr double kBarGap = 16;
  // Where room is short, both come down to this.
  static constexpr double kBarTightMargin = 8;

  explicit NoticeHost(timing::Clock& clock = timing::defaultClock(), QObject* parent = nullptr);
  QString text() const { return _text; }
  bool shown() const { return _shown; }
  QString actionLabel() const { return _actionLabel; }
  Q_INVOKABLE void show(const QString& text);
  // Shown for that many milliseconds.
  void showFor(const QString& text, qint64 ms);
  // Shown with its action until it is used or dismissed, or until the owner (the screen
  // the action belongs to), when given, goes away.
  void showAction(const QString& text, const QString& actionLabel, std::function<void()> action,
                  QObject* owner = nullptr);
  Q_INVOKABLE void hide();
  // The action button: hides the notice, then runs the action.
  Q_INVOKABLE void act();

  QRectF dialogCard() const { return _dialogCard; }
  QRectF dialogButtons() const { return _dialogButtons; }
  void setDialogCard(const QRectF& card, const QRectF& buttons);
  // The top of the notice bar, of that height, in an area of that height (its top at the
  // window's top): kBarMargin above the bottom; with a dialog open, there when it stays
  // kBarGap below the card, else below the card with kBarTightMargin around it, else
  // above the card, else over the card's body but clear of its buttons (never above the
  // area's top); a card without buttons is covered at the bottom instead.
  Q_INVOKABLE static double barY(double areaHeight, double barHeight, const QRectF& card, const QRectF& buttons);

 Q_SIGNALS:
  void changed();
  void dialogCardChanged();

 private:
  timing::Timer _timer;
  QString _text;
  bool _shown = false;
  QString _actionLabel;
  std::function<void()> _action;
  QMetaObject::Connection _ownerGone;
  QRectF _dialogCard;
  QRectF _dialogButtons;
};
