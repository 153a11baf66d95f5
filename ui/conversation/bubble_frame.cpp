/*
 * Draws a bubble's background, mention bar and border in one item. Each setter ignores an equal
 * value and otherwise emits changed, which the constructor ties to update(), so a new value
 * schedules a repaint. paint then builds one outline from the current fields and uses it for the
 * fill, the clip and the border.
 */
#include "bubble_frame.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace {
QPainterPath roundedPath(const QRectF& r, double tl, double tr, double br, double bl) {
  // A radius is cut to half the shorter side so that neighbouring arcs cannot overlap: in a 40 x
  // 20 box, 14 becomes 10.
  const double m = std::min(r.width(), r.height()) / 2;
  tl = std::min(tl, m), tr = std::min(tr, m), br = std::min(br, m), bl = std::min(bl, m);
  QPainterPath p;
  p.moveTo(r.left() + tl, r.top());
  p.lineTo(r.right() - tr, r.top());
  // Qt measures angles counter-clockwise from three o'clock, so starting at 90 and sweeping -90
  // runs clockwise from the top to the right side.
  p.arcTo(QRectF(r.right() - 2 * tr, r.top(), 2 * tr, 2 * tr), 90, -90);
  p.lineTo(r.right(), r.bottom() - br);
  p.arcTo(QRectF(r.right() - 2 * br, r.bottom() - 2 * br, 2 * br, 2 * br), 0, -90);
  p.lineTo(r.left() + bl, r.bottom());
  p.arcTo(QRectF(r.left(), r.bottom() - 2 * bl, 2 * bl, 2 * bl), 270, -90);
  p.lineTo(r.left(), r.top() + tl);
  p.arcTo(QRectF(r.left(), r.top(), 2 * tl, 2 * tl), 180, -90);
  p.closeSubpath();
  return p;
}
}  // namespace

BubbleFrame::BubbleFrame(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  connect(this, &BubbleFrame::changed, this, [this] { update(); });
}

void BubbleFrame::setCorners(const QVariantList& corners) {
  if (_corners == corners) return;
  _corners = corners;
  Q_EMIT changed();
}
void BubbleFrame::setFill(const QColor& c) {
  if (_fill == c) return;
  _fill = c;
  Q_EMIT changed();
}
void BubbleFrame::setBorderWidth(double w) {
  if (_borderWidth == w) return;
  _borderWidth = w;
  Q_EMIT changed();
}
void BubbleFrame::setBorderColor(const QColor& c) {
  if (_borderColor == c) return;
  _borderColor = c;
  Q_EMIT changed();
}
void BubbleFrame::setMentionBar(bool on) {
  if (_mentionBar == on) return;
  _mentionBar = on;
  Q_EMIT changed();
}
void BubbleFrame::setMentionColor(const QColor& c) {
  if (_mentionColor == c) return;
  _mentionColor = c;
  Q_EMIT changed();
}

void BubbleFrame::paint(QPainter* painter) {
  painter->setRenderHint(QPainter::Antialiasing);
  // A missing entry gives a square corner, and a negative one is raised to 0.
  auto corner = [this](int i) { return i < _corners.size() ? std::max(0.0, _corners[i].toDouble()) : 0.0; };
  const double half = _borderWidth / 2;
  // A pen is centred on its path, so the outline moves in by half the border; a width of 2 moves
  // it by 1 and keeps the stroke inside the item.
  const QRectF box = QRectF(0, 0, width(), height()).adjusted(half, half, -half, -half);
  const QPainterPath path = roundedPath(box, corner(0), corner(1), corner(2), corner(3));
  painter->fillPath(path, _fill);
  if (_mentionBar) {
    painter->save();
    // The clip makes the bar follow the rounded corners. It must be undone before the border is
    // drawn, or the outer half of the stroke would be cut off.
    painter->setClipPath(path);
    painter->fillRect(QRectF(0, 0, 3, height()), _mentionColor);
    painter->restore();
  }
  if (_borderWidth > 0) {
    painter->setPen(QPen(_borderColor, _borderWidth));
    painter->setBrush(Qt::NoBrush);
    painter->drawPath(path);
  }
}
