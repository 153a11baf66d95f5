#pragma once
// The frame of a message bubble: a rounded rectangle with its own radius at each corner,
// a fill, an optional border and an optional mention bar down the left edge inside the
// corners.
#include <QColor>
#include <QQuickPaintedItem>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

class BubbleFrame : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  // Top-left, top-right, bottom-right, bottom-left.
  Q_PROPERTY(QVariantList corners READ corners WRITE setCorners NOTIFY changed)
  Q_PROPERTY(QColor fill READ fill WRITE setFill NOTIFY changed)
  Q_PROPERTY(double borderWidth READ borderWidth WRITE setBorderWidth NOTIFY changed)
  Q_PROPERTY(QColor borderColor READ borderColor WRITE setBorderColor NOTIFY changed)
  Q_PROPERTY(bool mentionBar READ mentionBar WRITE setMentionBar NOTIFY changed)
  Q_PROPERTY(QColor mentionColor READ mentionColor WRITE setMentionColor NOTIFY changed)
 public:
  explicit BubbleFrame(QQuickItem* parent = nullptr);
  QVariantList corners() const { return _corners; }
  void setCorners(const QVariantList& corners);
  QColor fill() const { return _fill; }
  void setFill(const QColor& c);
  double borderWidth() const { return _borderWidth; }
  void setBorderWidth(double w);
  QColor borderColor() const { return _borderColor; }
  void setBorderColor(const QColor& c);
  bool mentionBar() const { return _mentionBar; }
  void setMentionBar(bool on);
  QColor mentionColor() const { return _mentionColor; }
  void setMentionColor(const QColor& c);
  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void changed();

 private:
  QVariantList _corners{14, 14, 14, 14};
  QColor _fill;
  double _borderWidth = 0;
  QColor _borderColor;
  bool _mentionBar = false;
  QColor _mentionColor;
};
