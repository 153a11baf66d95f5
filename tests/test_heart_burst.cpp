// The heart burst: the firing schedule driven frame by frame (nothing at 100 ms, the first
// heart at 117 ms, 50 ms apart from 2.5 s on, one heart per frame at most, never more
// than 24 alive), the same hearts in every burst (seed 7, the same numbers everywhere),
// the path of a heart over its life, reduced motion (every 120 ms, nothing drawn) and the
// desktop's animation setting; the burst in a window over a button it lets clicks through
// to, with a screenshot mid-flight.
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

#include "app_test_support.h"
#include "heart_burst.h"
#include "look.h"
#include "system_appearance.h"
#include "timing.h"

namespace test_heart_burst {

using heart_burst::Heart;
using heart_burst::MotionSetting;

namespace {

// Frames every `step` ms up to `until`; the times at which hearts fired.
QList<qint64> drive(HeartBurst& burst, qint64 until, qint64 step = 1, int* mostAlive = nullptr) {
  QList<qint64> fired;
  burst.onHeart = [&] { fired << burst.elapsedMs(); };
  for (qint64 ms = step; ms <= until; ms += step) {
    burst._tick(double(ms));
    if (mostAlive) *mostAlive = std::max(*mostAlive, burst.heartCount());
  }
  burst.onHeart = nullptr;
  return fired;
}

class ScriptedSource : public AppearanceSource {
 public:
  explicit ScriptedSource(QVariant first) : _first(std::move(first)) {}
  void read(std::function<void(QVariant)> answer) override { answer(_first); }
  void follow(std::function<void(QVariant)> changed) override { this->changed = std::move(changed); }
  std::function<void(QVariant)> changed;

 private:
  QVariant _first;
};

}  // namespace

class TestHeartBurst : public QObject {
  Q_OBJECT

 private slots:
  void init() { MotionSetting::instance().setReducedForTesting(false); }
  void cleanup() { MotionSetting::instance().setReducedForTesting(std::nullopt); }

  void interval_data() {
    QTest::addColumn<int>("elapsed");
    QTest::addColumn<int>("interval");
    QTest::newRow("start") << 0 << 120;
    QTest::newRow("first heart") << 117 << 117;
    QTest::newRow("half charged") << 1250 << 85;
    QTest::newRow("charged") << 2500 << 50;
    QTest::newRow("long after") << 9000 << 50;
  }
  void interval() {
    QFETCH(int, elapsed);
    QFETCH(int, interval);
    HeartBurst burst;
    burst.setActive(true);
    burst._tick(elapsed);
    QCOMPARE(burst._interval(), interval);
  }

  void schedule() {
    HeartBurst burst;
    burst.setActive(true);
    int mostAlive = 0;
    QVERIFY(drive(burst, 100).isEmpty());
    HeartBurst fresh;
    fresh.setActive(true);
    const QList<qint64> fired = drive(fresh, 4000, 1, &mostAlive);
    QVERIFY(fired.size() > 30);
    QCOMPARE(fired.first(), 117);
    for (qsizetype i = 1; i < fired.size(); ++i) {
      const qint64 gap = fired[i] - fired[i - 1];
      if (i >= 2) QVERIFY2(gap <= fired[i - 1] - fired[i - 2], "the hearts come ever faster");
      if (fired[i - 1] >= 2500) QCOMPARE(gap, 50);
    }
    // 1400 ms of life at 50 ms apart would be 28 alive: the oldest go first.
    QCOMPARE(mostAlive, heart_burst::kMaxHearts);
    QVERIFY(fresh.heartCount() <= heart_burst::kMaxHearts);
    for (const Heart& h : fresh.hearts()) QVERIFY(fresh.elapsedMs() - h.bornMs <= heart_burst::kLifeMs);
  }

  // A frame that comes late fires one heart, not the ones it missed.
  void oneHeartPerFrame() {
    HeartBurst burst;
    burst.setActive(true);
    const QList<qint64> fired = drive(burst, 3000, 1000);
    QCOMPARE(fired, (QList<qint64>{1000, 2000, 3000}));
  }

  void sameHeartsEveryBurst() {
    HeartBurst a, b;
    a.setActive(true);
    b.setActive(true);
    drive(a, 900, 16);
    drive(b, 900, 16);
    QVERIFY(a.heartCount() > 3);
    QCOMPARE(a.hearts(), b.hearts());
    for (const Heart& h : a.hearts()) {
      QVERIFY(h.drift >= -40 && h.drift < 40);
      QVERIFY(h.tilt >= -0.35 && h.tilt < 0.35);
      QVERIFY(h.tint >= 0 && h.tint < 1);
    }
    // Our own generator and conversion: the same numbers on every platform.
    heart_burst::Random r(7);
    QCOMPARE(r.nextBits(), 7191089600892374487ULL);
    QCOMPARE(r.nextDouble(), 309689372594955804ULL / 2048 * 0x1.0p-53);
    const Heart& first = a.hearts().first();
    QCOMPARE(first.drift, (0.3898297483912715 - 0.5) * 80);
  }

  void poseOverLife_data() {
    QTest::addColumn<int>("age");
    QTest::addColumn<double>("rise");
    QTest::addColumn<double>("opacity");
    QTest::newRow("born") << 0 << 0.0 << 1.0;
    QTest::newRow("still opaque") << 1008 << 1 - std::pow(0.28, 2.2) << 1.0;
    QTest::newRow("fading") << 1204 << 1 - std::pow(0.14, 2.2) << 0.5;
    QTest::newRow("gone") << 1400 << 1.0 << 0.0;
  }
  void poseOverLife() {
    QFETCH(int, age);
    QFETCH(double, rise);
    QFETCH(double, opacity);
    const Heart h{100, 1.0, 40, 0.3, 1.0};
    const heart_burst::HeartPose p = heart_burst::poseOf(h, 100 + age, {200, 500}, heart_burst::kHeartColor);
    QVERIFY(qAbs(p.at.y() - (500 - 260 * rise)) < 1e-6);
    QVERIFY(qAbs(p.at.x() - (200 + 40 * rise + 6 * std::sin(2 * M_PI * age / 1400.0))) < 1e-6);
    QVERIFY(qAbs(p.angle - 0.3 * rise) < 1e-9);
    QVERIFY(qAbs(p.opacity - opacity) < 1e-6);
    QCOMPARE(p.scale, 42.0 / 24);  // charge 1
    QCOMPARE(p.color.rgba(), heart_burst::kTintTo.rgba());
    QCOMPARE(heart_burst::poseOf({0, 0, 0, 0, 0}, 0, {}, heart_burst::kHeartColor).scale, 16.0 / 24);
  }

  void reducedMotion() {
    MotionSetting::instance().setReducedForTesting(true);
    timing::FakeClock clock;
    HeartBurst burst;
    burst.setClock(clock);
    int fired = 0;
    burst.onHeart = [&] { ++fired; };
    burst.setActive(true);
    QVERIFY(burst.reduced());
    QVERIFY(!burst.ticking());
    burst._tick(5000);  // frames draw nothing and fire nothing
    QCOMPARE(fired, 0);
    clock.advance(119);
    QCOMPARE(fired, 0);
    clock.advance(1);
    QCOMPARE(fired, 1);
    clock.advance(1200);
    QCOMPARE(fired, 11);
    QCOMPARE(burst.heartCount(), 0);
    QCOMPARE(burst._charge(), 0.0);

    // The setting changes back: the timer stops, the frames take over.
    MotionSetting::instance().setReducedForTesting(false);
    QVERIFY(!burst.reduced());
    clock.advance(1200);
    QCOMPARE(fired, 11);
    // The frames start their schedule afresh: the first heart 117 ms in, drawn.
    burst._tick(116);
    QCOMPARE(fired, 11);
    burst._tick(117);
    QCOMPARE(fired, 12);
    QCOMPARE(burst.heartCount(), 1);
    burst.setActive(false);
  }

  void desktopSetting_data() {
    QTest::addColumn<QVariant>("answer");
    QTest::addColumn<bool>("reduced");
    QTest::newRow("animations off") << QVariant(false) << true;
    QTest::newRow("animations on") << QVariant(true) << false;
    QTest::newRow("no answer") << QVariant() << false;
    QTest::newRow("not a boolean") << QVariant(QStringLiteral("false")) << false;
  }
  void desktopSetting() {
    QFETCH(QVariant, answer);
    QFETCH(bool, reduced);
    auto source = std::make_unique<ScriptedSource>(answer);
    ScriptedSource* s = source.get();
    MotionSetting setting(std::move(source));
    QCOMPARE(setting.reduced(), reduced);
    QSignalSpy changed(&setting, &MotionSetting::changed);
    s->changed(QVariant(reduced));  // animations on when they were off, and the other way round
    QCOMPARE(setting.reduced(), !reduced);
    QCOMPARE(changed.size(), 1);
  }

  // In a window, from the overlay: frames fire and draw hearts, and a click goes through
  // to the button below.
  void inWindow() {
    app_test::AppEngine engine;
    QQuickWindow window;
    window.resize(480, 640);
    app_test::QmlWarningWatch watch;
    QQmlComponent component(&engine);
    component.setData(R"(
import QtQuick
import QtQuick.Controls
import Tessaro
Item {
    anchors.fill: parent
    property int clicks: 0
    Rectangle { anchors.fill: parent; color: "#fafafa" }
    Button { objectName: "below"; x: 190; y: 300; width: 100; height: 40; text: "Nút"; onClicked: parent.clicks++ }
    Item {
        id: layer
        anchors.fill: parent
        HeartBurstLayer { objectName: "burst"; origin: Qt.point(240, 560) }
    }
}
)",
                      QUrl(QStringLiteral("qrc:/tests/BurstScene.qml")));
    std::unique_ptr<QObject> made(component.create());
    QVERIFY2(made, qPrintable(component.errorString()));
    auto* root = qobject_cast<QQuickItem*>(made.get());
    root->setParentItem(window.contentItem());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* burst = qobject_cast<HeartBurst*>(app_test::findItem(root, QStringLiteral("burst")));
    QVERIFY(burst != nullptr);
    QVERIFY(burst->ticking());
    QSignalSpy hearts(burst, &HeartBurst::heart);
    QTRY_VERIFY(hearts.size() >= 8);
    QVERIFY(burst->heartCount() > 0);
    look::save(&window, QStringLiteral("heart_burst_mid_flight"));
    QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint(240, 320));
    QTRY_COMPARE(root->property("clicks").toInt(), 1);
    QVERIFY(watch.warnings().isEmpty());
  }
};

QTEST_MAIN(TestHeartBurst)
#include "test_heart_burst.moc"

}  // namespace test_heart_burst
