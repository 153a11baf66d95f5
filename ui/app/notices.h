#pragma once
// Short notices at the bottom of the window: one at a time, each shown for 4 seconds; a
// new notice replaces the one on screen.
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include "timing.h"

class NoticeHost : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the root view")
  Q_PROPERTY(QString text READ text NOTIFY changed)
  Q_PROPERTY(bool shown READ shown NOTIFY changed)

 public:
  static constexpr qint64 kShowMs = 4000;

  explicit NoticeHost(timing::Clock& clock = timing::defaultClock(), QObject* parent = nullptr);
  QString text() const { return _text; }
  bool shown() const { return _shown; }
  Q_INVOKABLE void show(const QString& text);
  Q_INVOKABLE void hide();

 Q_SIGNALS:
  void changed();

 private:
  timing::Timer _timer;
  QString _text;
  bool _shown = false;
};
