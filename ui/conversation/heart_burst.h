#pragma once
// The stream of rising hearts behind holding a quick reaction.
//
// HeartBurst fills the window from its overlay, above every page and pop-up, and takes no
// input. While shown it fires hearts at a rate that grows over the first 2.5 s (120 ms
// apart at the start, 50 ms from 2.5 s on, at most one per frame), calls back once per
// heart and paints each heart rising, swaying, turning and fading for 1.4 s (at most 24
// at once). Its frames come from a FrameAnimation (HeartBurstLayer.qml) through _tick.
// When the desktop asks for reduced animations it draws nothing and calls back every
// 120 ms. Every burst draws the same numbers (seed 7, our own generator and conversion),
// so two bursts held the same way look the same.
#include <QColor>
#include <QList>
#include <QObject>
#include <QPainterPath>
#include <QPointF>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>
#include <optional>

#include "timing.h"

class AppearanceSource;

namespace heart_burst {

inline constexpr qint64 kChargeMs = 2500;
inline constexpr int kFirstIntervalMs = 120;
inline constexpr int kLastIntervalMs = 50;
inline constexpr qint64 kLifeMs = 1400;
inline constexpr int kMaxHearts = 24;
inline constexpr int kReducedIntervalMs = 120;
inline constexpr double kRise = 260;
inline constexpr double kSway = 6;
inline const QColor kTintTo = QColor::fromRgba(0xFFF48FB1);
inline const QColor kHeartColor = QColor::fromRgba(0xFFE53935);

// The heart outline, point at the bottom, built once for every burst.
const QPainterPath& _heartPath();

// splitmix64 with the draw turned into [0, 1) from its top 53 bits: the same numbers on
// every platform and library.
class Random {
 public:
  explicit Random(quint64 seed) : _state(seed) {}
  quint64 nextBits();
  double nextDouble();

 private:
  quint64 _state;
};

struct Heart {
  qint64 bornMs = 0;
  double charge = 0;
  double drift = 0;  // final sideways offset, -40..40 px
  double tilt = 0;   // final rotation, -0.35..0.35 rad
  double tint = 0;   // 0..1 from the base colour to the pink
  friend bool operator==(const Heart&, const Heart&) = default;
};

// Where a heart is at that age, for the painter.
struct HeartPose {
  QPointF at;
  double angle = 0;  // radians
  double scale = 1;
  double opacity = 1;
  QColor color;
};
HeartPose poseOf(const Heart& heart, qint64 nowMs, QPointF origin, QColor color);

// The desktop's animation setting: the portal's "org.gnome.desktop.interface"
// "enable-animations" (false asks for reduced animations), read once without blocking and
// followed; no answer means full animations.
class MotionSetting : public QObject {
  Q_OBJECT
 public:
  static MotionSetting& instance();
  explicit MotionSetting(std::unique_ptr<AppearanceSource> source, QObject* parent = nullptr);
  ~MotionSetting() override;
  bool reduced() const { return _forced.value_or(_reduced); }
  // Tests: a fixed answer (none: the desktop's again).
  void setReducedForTesting(std::optional<bool> reduced);

 Q_SIGNALS:
  void changed();

 private:
  void _take(const QVariant& value);
  std::unique_ptr<AppearanceSource> _source;
  bool _reduced = false;
  std::optional<bool> _forced;
};

}  // namespace heart_burst

class HeartBurst : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY stateChanged)
  // Window coordinates.
  Q_PROPERTY(QPointF origin READ origin WRITE setOrigin NOTIFY stateChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY stateChanged)
  // The frame clock runs (shown, active, full animations).
  Q_PROPERTY(bool ticking READ ticking NOTIFY stateChanged)
  Q_PROPERTY(bool reduced READ reduced NOTIFY stateChanged)
  Q_PROPERTY(int heartCount READ heartCount NOTIFY painted)

 public:
  explicit HeartBurst(QQuickItem* parent = nullptr);
  ~HeartBurst() override;

  bool active() const { return _active; }
  void setActive(bool active);
  QPointF origin() const { return _origin; }
  void setOrigin(QPointF origin);
  QColor color() const { return _color; }
  void setColor(const QColor& color);
  bool reduced() const { return _reduced; }
  bool ticking() const { return _active && !_reduced && isVisible() && window() != nullptr; }
  int heartCount() const { return int(_hearts.size()); }
  const QList<heart_burst::Heart>& hearts() const { return _hearts; }
  qint64 elapsedMs() const { return _elapsedMs; }

  // Run once per heart fired.
  std::function<void()> onHeart;
  // The clock of the reduced-motion timer (tests).
  void setClock(timing::Clock& clock);

  double _charge() const;
  int _interval() const;
  // One frame, `ms` after the frame clock started.
  Q_INVOKABLE void _tick(double ms);
  void _fire();
  // Reads the animation setting and starts the timer or the frame clock to match.
  void _sync();

  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void stateChanged();
  void painted();
  // One heart fired (after onHeart).
  void heart();

 protected:
  void itemChange(ItemChange change, const ItemChangeData& value) override;

 private:
  void _startTimer();
  bool _active = false;
  QPointF _origin;
  QColor _color = heart_burst::kHeartColor;
  bool _reduced = false;
  timing::Clock* _clock;
  std::unique_ptr<timing::Timer> _timer;
  QList<heart_burst::Heart> _hearts;
  heart_burst::Random _random{7};
  qint64 _elapsedMs = 0;
  qint64 _lastFireMs = 0;
  QMetaObject::Connection _motion;
};
