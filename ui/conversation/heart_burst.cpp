/*
 * Frame times come in through _tick, which drops hearts past their life and lets _fire run the
 * callbacks and append a new one. paint works out each pose afresh from a heart's birth time and
 * the current elapsed time, so nothing about a heart is updated between frames. _sync switches
 * between this path and the reduced-motion timer, and runs on activation, on scene or visibility
 * changes and when MotionSetting reports a change. The timer ends in the same _fire, which then
 * stops after the callbacks.
 */
#include "heart_burst.h"

#include <QCoreApplication>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "system_appearance.h"

namespace heart_burst {

// The coordinates surround (0, 0), from the notch at y -6 to the point at y 10, so the rotation
// and scaling in paint act about a spot inside the heart.
const QPainterPath& _heartPath() {
  static const QPainterPath path = [] {
    QPainterPath p;
    p.moveTo(0, 10);
    p.cubicTo(-16, -3, -9, -15, 0, -6);
    p.cubicTo(9, -15, 16, -3, 0, 10);
    p.closeSubpath();
    return p;
  }();
  return path;
}

// Relies on unsigned wrap-around. Only the addition changes the state; the mixing works on a copy.
quint64 Random::nextBits() {
  quint64 z = (_state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// A double holds 53 bits exactly, so the largest result is 1 - 2^-53 and rounding cannot produce
// 1.
double Random::nextDouble() { return double(nextBits() >> 11) * 0x1.0p-53; }

HeartPose poseOf(const Heart& heart, qint64 nowMs, QPointF origin, QColor color) {
  const double t = std::clamp(double(nowMs - heart.bornMs) / double(kLifeMs), 0.0, 1.0);
  // Fast at first, then slowing: at half its life a heart has covered 1 - 0.5^2.2 = 0.78 of the
  // way, about 203 of the 260 px.
  const double rise = 1 - std::pow(1 - t, 2.2);
  HeartPose pose;
  // Fully opaque for the first 1008 ms, then linear to 0; at t = 0.86 it is 0.14 / 0.28 = 0.5.
  pose.opacity = t < 0.72 ? 1.0 : std::clamp((1 - t) / 0.28, 0.0, 1.0);
  pose.at =
      QPointF(origin.x() + heart.drift * rise + kSway * std::sin(2 * std::numbers::pi * t), origin.y() - kRise * rise);
  pose.angle = heart.tilt * rise;
  // Uses the charge stored at birth, so a heart keeps its size: 16/24 = 0.67 at charge 0, 42/24 =
  // 1.75 at charge 1.
  pose.scale = (heart.charge * 26 + 16) / 24;
  const auto mix = [&](float a, float b) { return a + (b - a) * float(heart.tint); };
  pose.color = QColor::fromRgbF(mix(color.redF(), kTintTo.redF()), mix(color.greenF(), kTintTo.greenF()),
                                mix(color.blueF(), kTintTo.blueF()), mix(color.alphaF(), kTintTo.alphaF()));
  return pose;
}

namespace {
const QString kInterface = QStringLiteral("org.gnome.desktop.interface");
const QString kAnimations = QStringLiteral("enable-animations");
}  // namespace

MotionSetting& MotionSetting::instance() {
  static MotionSetting* made = nullptr;
  if (!made)
    made = new MotionSetting(system_appearance::portalSetting(kInterface, kAnimations), QCoreApplication::instance());
  return *made;
}

MotionSetting::MotionSetting(std::unique_ptr<AppearanceSource> source, QObject* parent)
    : QObject(parent), _source(std::move(source)) {
  // Either answer may arrive after this object is gone, so the callbacks hold a guarded pointer
  // instead of a bare this.
  QPointer<MotionSetting> self(this);
  _source->follow([self](const QVariant& value) {
    if (self) self->_take(value);
  });
  _source->read([self](const QVariant& value) {
    if (self) self->_take(value);
  });
}

// Defined here because the header only forward-declares AppearanceSource, and the unique_ptr needs
// the full type to delete it.
MotionSetting::~MotionSetting() = default;

void MotionSetting::_take(const QVariant& value) {
  // Only a boolean answer counts; anything else leaves full animations.
  const bool reduced = value.metaType() == QMetaType::fromType<bool>() && !value.toBool();
  if (reduced == _reduced) return;
  // Compares the effective value, so while a forced answer is set the desktop's one is stored
  // without a signal.
  const bool before = this->reduced();
  _reduced = reduced;
  if (before != this->reduced()) emit changed();
}

void MotionSetting::setReducedForTesting(std::optional<bool> reduced) {
  const bool before = this->reduced();
  _forced = reduced;
  if (before != this->reduced()) emit changed();
}

}  // namespace heart_burst

using namespace heart_burst;

HeartBurst::HeartBurst(QQuickItem* parent) : QQuickPaintedItem(parent), _clock(&timing::defaultClock()) {
  setAcceptedMouseButtons(Qt::NoButton);
  setAcceptHoverEvents(false);
  setAcceptTouchEvents(false);
  setEnabled(false);
  _motion = connect(&MotionSetting::instance(), &MotionSetting::changed, this, &HeartBurst::_sync);
}

HeartBurst::~HeartBurst() {
  // Comes first so that no change signal can reach _sync while the members go away.
  disconnect(_motion);
  _timer.reset();
  _hearts.clear();
}

void HeartBurst::setActive(bool active) {
  if (_active == active) return;
  _active = active;
  _sync();
}

void HeartBurst::setOrigin(QPointF origin) {
  if (_origin == origin) return;
  _origin = origin;
  emit stateChanged();
}

void HeartBurst::setColor(const QColor& color) {
  if (_color == color) return;
  _color = color;
  emit stateChanged();
}

// A running timer is tied to the clock it was made with, so it is dropped and _sync makes a new
// one if it is still needed.
void HeartBurst::setClock(timing::Clock& clock) {
  _clock = &clock;
  if (_timer) {
    _timer.reset();
    _sync();
  }
}

double HeartBurst::_charge() const { return std::clamp(double(_elapsedMs) / double(kChargeMs), 0.0, 1.0); }

// Halfway through charging, at 1250 ms, this gives 120 - 70 * 0.5 = 85 ms.
int HeartBurst::_interval() const {
  return int(std::lround(kFirstIntervalMs - (kFirstIntervalMs - kLastIntervalMs) * _charge()));
}

void HeartBurst::_tick(double ms) {
  if (_reduced || !_active) return;
  const qint64 before = _elapsedMs;
  const qsizetype count = _hearts.size();
  _elapsedMs = qint64(std::trunc(std::max(0.0, ms)));
  _hearts.removeIf([this](const Heart& h) { return _elapsedMs - h.bornMs > kLifeMs; });
  // With _lastFireMs at 0 the first heart comes on the first frame at or after 117 ms, since the
  // interval has already shrunk a little by then.
  if (_elapsedMs - _lastFireMs >= _interval()) _fire();
  // The count from before the removal matters: the frame that drops the last heart must still
  // repaint to erase it.
  if ((before != _elapsedMs || count != _hearts.size()) && (count > 0 || !_hearts.isEmpty())) {
    update();
    emit painted();
  }
}

void HeartBurst::_fire() {
  // Set before the callbacks, so the next interval is measured from this heart even if a callback
  // leads back here.
  _lastFireMs = _elapsedMs;
  QPointer<HeartBurst> self(this);
  if (onHeart) onHeart();
  if (!self) return;
  emit heart();
  if (!self || _reduced) return;
  if (_hearts.size() > kMaxHearts - 1) _hearts.removeFirst();
  // Drawn in a fixed order, drift, tilt, tint; changing it would change every burst. An r1 of 0.75
  // gives a drift of 20 px.
  const double r1 = _random.nextDouble(), r2 = _random.nextDouble(), r3 = _random.nextDouble();
  _hearts.append({_elapsedMs, _charge(), (r1 - 0.5) * 80, (r2 - 0.5) * 0.7, r3});
}

void HeartBurst::_startTimer() {
  // _sync may call this repeatedly; keeping the running timer avoids restarting its interval each
  // time.
  if (_timer) return;
  _timer = std::make_unique<timing::Timer>(*_clock);
  connect(_timer.get(), &timing::Timer::timeout, this, [this] {
    if (_active && _reduced) _fire();
  });
  _timer->start(kReducedIntervalMs, true);
}

void HeartBurst::_sync() {
  const bool reduced = MotionSetting::instance().reduced();
  if (reduced != _reduced) {
    _reduced = reduced;
    if (_reduced) {
      _hearts.clear();
      update();
    } else {
      // A new frame clock counts from 0 again: so does the schedule.
      _timer.reset();
      _elapsedMs = 0;
      _lastFireMs = 0;
    }
  }
  if (_active && _reduced)
    _startTimer();
  else
    _timer.reset();
  // Sent even when nothing changed here, because ticking also depends on visibility and the
  // window, which have no setter in this class.
  emit stateChanged();
}

void HeartBurst::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickPaintedItem::itemChange(change, value);
  if (change == ItemSceneChange || change == ItemVisibleHasChanged) _sync();
}

void HeartBurst::paint(QPainter* painter) {
  if (_reduced || _hearts.isEmpty()) return;
  const QList<Heart> hearts = _hearts;
  const QPainterPath& path = _heartPath();
  // The origin is in window coordinates while painting is in the item's own. Mapping it on each
  // paint also moves hearts already in flight when the origin changes.
  const QPointF local = mapFromScene(_origin);
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setPen(Qt::NoPen);
  for (const Heart& h : hearts) {
    const HeartPose pose = poseOf(h, _elapsedMs, local, _color);
    painter->save();
    // The painter applies these to the shape in reverse: scaled first, then turned about its own
    // origin, then moved into place.
    painter->translate(pose.at);
    painter->rotate(pose.angle * 180 / std::numbers::pi);
    painter->scale(pose.scale, pose.scale);
    painter->setOpacity(pose.opacity);
    painter->setBrush(pose.color);
    painter->drawPath(path);
    painter->restore();
  }
}
