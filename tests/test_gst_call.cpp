// Real calls on the GStreamer engine between two nodes on 127.0.0.1: test sources, ICE on
// loopback only. A video call connects and B's renderer shows A's camera; A's camera off
// stops every later frame at B; hanging up releases the pipelines and leaves the call record
// in both conversations; the answerer follows the payload types of the offer; a side
// without a camera still gets the other's picture; a peer whose process vanishes is noticed
// by the silence of its media and the call ends after the grace; broken descriptions and
// candidates of a peer are refused or dropped. The device check as a table: a source counts
// only once it has delivered, so one that gets ready but fails to start is refused, and the
// engine captures the first source that works.
#include <QProcess>
#include <QSignalSpy>
#include <QThread>
#include <QVideoSink>
#include <QtTest>

#include "call_controller.h"
#include "gst_call_engine.h"
#include "gst_media.h"
#include "node/chat_node_calls.h"
#include "node_harness.h"
#include "store/app_log.h"

namespace test_gst_call {

using namespace nodetest;

namespace {

// The first registry scan of a fresh machine takes a while: generous waits.
constexpr int kConnectMs = 60'000;
constexpr int kWaitMs = 20'000;

gst_call_engine::Options testOptions() {
  gst_call_engine::Options o;
  o.testSources = true;
  o.loopbackOnly = true;
  o.stampFrames = true;
  return o;
}

QString recordText(TestNode& node, const QString& conversation) {
  const ChatStore::ChatList* list = node->store().items(conversation);
  if (!list) return {};
  for (const ChatItem& item : *list)
    if (item.system() && item.text().value_or(QString()).startsWith(QStringLiteral("Cuộc gọi")))
      return item.text().value_or(QString());
  return {};
}

void run(QCoro::Task<void> task) { NodeHarness::run(std::move(task)); }

// Frames that reached a sink fed by a renderer, with the newest stamp seen.
struct FrameCount {
  QVideoSink sink;
  int frames = 0;
  quint32 newestStamp = 0;
  FrameCount() {
    QObject::connect(&sink, &QVideoSink::videoFrameChanged, &sink, [this](const QVideoFrame& frame) {
      if (!frame.isValid()) return;
      ++frames;
      if (const auto stamp = gst_call_engine::readStamp(frame)) newestStamp = std::max(newestStamp, *stamp);
    });
  }
};

struct Pair {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  TestNode& b = h.addStarted(QStringLiteral("Bình"));
  std::unique_ptr<CallController> ca;
  std::unique_ptr<CallController> cb;
  Pair(gst_call_engine::Options oa, gst_call_engine::Options ob) {
    h.introduce(a, b);
    h.introduce(b, a);
    ca = std::make_unique<CallController>(&a.node(), gst_call_engine::makeEngine(oa), h.clock());
    cb = std::make_unique<CallController>(&b.node(), gst_call_engine::makeEngine(ob), h.clock());
  }
  bool link() { return h.connect(a, b) && h.waitLinked(a, b); }
  bool connected(TestNode& n) {
    const auto call = n->currentCall();
    return call && call->connectedAt.has_value();
  }
  // A places a video call, B answers it through its controller, and both connect.
  bool videoCallConnects() {
    run(ca->startCall(b.id(), CallMedia::video));
    if (!NodeHarness::waitUntil([&] { return b->currentCall() && b->currentCall()->state == CallState::ringing; },
                                kWaitMs))
      return false;
    run(cb->accept());
    return NodeHarness::waitUntil([&] { return connected(a) && connected(b); }, kConnectMs);
  }
};

// The call probe: a node with a call controller on the GStreamer engine in a process of
// its own, answering every call.
class ProbeProcess {
 public:
  ProbeProcess() {
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, [this] {
      while (process.canReadLine()) {
        const QString line = QString::fromUtf8(process.readLine()).trimmed();
        lines.append(line);
        if (line.startsWith(QStringLiteral("started "))) {
          id = line.section(' ', 1, 1);
          port = line.section(' ', 2, 2).toInt();
        }
      }
    });
    process.start(QStringLiteral(TESSARO_CALL_PROBE), {QStringLiteral("--node-name"), QStringLiteral("Bình")});
  }
  ~ProbeProcess() {
    if (process.state() == QProcess::NotRunning) return;
    process.kill();
    process.waitForFinished(5'000);
  }
  bool said(const QString& line) const { return lines.contains(line); }
  QString report() { return lines.join('\n') + '\n' + QString::fromUtf8(process.readAllStandardError()); }

  QProcess process;
  QStringList lines;
  QString id;
  int port = 0;
};

}  // namespace

class TestGstCall : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void init() { AppLog::resetForTesting(); }
  void videoCallOnLoopback_data();
  void videoCallOnLoopback();
  void videoCallWithoutACamera_data();
  void videoCallWithoutACamera();
  void peerProcessVanishes();
  void badPeerInputIsRefused();
  void sourceCheck_data();
  void sourceCheck();
  void engineCapturesTheFirstSourceThatWorks();
};

void TestGstCall::videoCallOnLoopback_data() {
  QTest::addColumn<int>("offerAudioPt");
  QTest::addColumn<int>("offerVideoPt");
  QTest::addColumn<bool>("echoCancellation");
  // The answerer's own payload types are 96 (Opus) and 97 (VP8).
  QTest::newRow("same payload types, echo cancelled") << 96 << 97 << true;
  QTest::newRow("mismatched payload types") << 111 << 100 << false;
}

void TestGstCall::videoCallOnLoopback() {
  QFETCH(int, offerAudioPt);
  QFETCH(int, offerVideoPt);
  QFETCH(bool, echoCancellation);
  gst_call_engine::Options oa = testOptions();
  oa.audioPayloadType = offerAudioPt;
  oa.videoPayloadType = offerVideoPt;
  oa.echoCancellation = echoCancellation;
  gst_call_engine::Options ob = testOptions();
  ob.echoCancellation = echoCancellation;
  {
    Pair p(oa, ob);
    QVERIFY(p.link());
    FrameCount atB;
    p.cb->remoteRenderer()->attachSink(&atB.sink);
    FrameCount selfA;
    p.ca->localRenderer()->attachSink(&selfA.sink);

    QVERIFY2(p.videoCallConnects(), qPrintable(AppLog::recent().join('\n')));
    QVERIFY(NodeHarness::waitUntil([&] { return atB.frames >= 10; }, kWaitMs));
    QVERIFY(p.cb->remoteVideo());
    QVERIFY(p.cb->remoteRenderer()->showing());
    QCOMPARE(p.cb->remoteRenderer()->frameWidth(), 320);
    QVERIFY(selfA.frames > 0);
    QVERIFY(p.ca->errorText() == std::nullopt);

    // A stalled loop gets the newest frame, not the backlog: one waits, newer ones are dropped.
    const int beforeStall = atB.frames;
    QThread::msleep(1'000);
    QCoreApplication::processEvents();
    QVERIFY2(atB.frames - beforeStall <= 2, qPrintable(QString::number(atB.frames - beforeStall)));

    // A's camera off: B hears of it, and no frame made after it reaches B.
    p.ca->toggleCamera();
    const quint32 cameraOff = gst_call_engine::stampClockMs();
    QVERIFY(NodeHarness::waitUntil([&] { return !p.cb->peerCameraOn(); }, kWaitMs));
    const int before = atB.frames;
    // What was already on its way may still come; nothing stamped after the switch.
    QTest::qWait(1'500);
    QVERIFY2(atB.newestStamp <= cameraOff, qPrintable(QString::number(atB.newestStamp - cameraOff)));
    QVERIFY(atB.frames - before < 15);

    // Back on: the picture comes back (from a key frame).
    p.ca->toggleCamera();
    QVERIFY(NodeHarness::waitUntil([&] { return p.cb->peerCameraOn(); }, kWaitMs));
    const int resumed = atB.frames;
    QVERIFY(NodeHarness::waitUntil([&] { return atB.frames >= resumed + 10 && atB.newestStamp > cameraOff; }, kWaitMs));

    // Three seconds on the nodes' clock, then A hangs up.
    p.h.clock().advance(3'000);
    run(p.ca->hangUp());
    QVERIFY(NodeHarness::waitUntil([&] { return !p.a->calls().hasLiveCall() && !p.b->calls().hasLiveCall(); }));
    QVERIFY(NodeHarness::waitUntil([] { return gst_call_engine::livePipelines() == 0; }, kWaitMs));
    QVERIFY(!p.ca->hasConnectionForTesting());
    QVERIFY(!p.cb->hasConnectionForTesting());
    QCOMPARE(recordText(p.a, p.b.id()), QStringLiteral("Cuộc gọi video · 3 giây"));
    QCOMPARE(recordText(p.b, p.a.id()), QStringLiteral("Cuộc gọi video · 3 giây"));
    p.ca->dispose();
    p.cb->dispose();
  }
  QVERIFY(NodeHarness::waitUntil([] { return gst_call_engine::livePipelines() == 0; }, kWaitMs));
}

void TestGstCall::videoCallWithoutACamera_data() {
  QTest::addColumn<bool>("callerHasCamera");
  QTest::newRow("the caller has none") << false;
  QTest::newRow("the answerer has none") << true;
}

// The side without a camera sends its voice and no picture, is off camera for the peer,
// and receives the peer's picture all the same.
void TestGstCall::videoCallWithoutACamera() {
  QFETCH(bool, callerHasCamera);
  gst_call_engine::Options withCamera = testOptions();
  gst_call_engine::Options without = testOptions();
  without.cameras = QStringList();
  {
    Pair p(callerHasCamera ? withCamera : without, callerHasCamera ? without : withCamera);
    QVERIFY(p.link());
    CallController& blind = callerHasCamera ? *p.cb : *p.ca;
    CallController& seeing = callerHasCamera ? *p.ca : *p.cb;
    FrameCount atBlind;
    blind.remoteRenderer()->attachSink(&atBlind.sink);
    FrameCount atSeeing;
    seeing.remoteRenderer()->attachSink(&atSeeing.sink);
    QSignalSpy notices(&blind, &CallController::notice);

    QVERIFY2(p.videoCallConnects(), qPrintable(AppLog::recent().join('\n')));
    QVERIFY2(NodeHarness::waitUntil([&] { return atBlind.frames >= 10; }, kWaitMs),
             qPrintable(AppLog::recent().join('\n')));
    QVERIFY(blind.remoteVideo());
    QVERIFY(!blind.cameraOn());
    QVERIFY(seeing.cameraOn());
    QVERIFY(NodeHarness::waitUntil([&] { return !seeing.peerCameraOn(); }, kWaitMs));
    QCOMPARE(atSeeing.frames, 0);
    QCOMPARE(notices.count(), 1);
    QVERIFY(!blind.errorText());

    run(p.ca->hangUp());
    QVERIFY(NodeHarness::waitUntil([&] { return !p.a->calls().hasLiveCall() && !p.b->calls().hasLiveCall(); }));
    p.ca->dispose();
    p.cb->dispose();
  }
  QVERIFY(NodeHarness::waitUntil([] { return gst_call_engine::livePipelines() == 0; }, kWaitMs));
}

// B's process is killed during the call: its media fall silent, A's engine reports the
// connection disconnected, and A's controller ends the call as failed after its 15 s grace
// (on the system clock here; the node's own timers stay on the harness clock).
void TestGstCall::peerProcessVanishes() {
  {
    NodeHarness h;
    TestNode& a = h.addStarted(QStringLiteral("An"));
    CallController ca(&a.node(), gst_call_engine::makeEngine(testOptions()), timing::systemClock());
    ProbeProcess b;
    QVERIFY2(NodeHarness::waitUntil([&] { return b.port > 0; }, kWaitMs), qPrintable(b.report()));
    b.process.write(QStringLiteral("peer %1 %2\n").arg(a.id()).arg(a.node().port()).toUtf8());
    QCOMPARE(NodeHarness::run(a->connectTo(QStringLiteral("127.0.0.1"), b.port))->id(), b.id);
    QVERIFY(NodeHarness::waitUntil([&] { return a->peer(b.id) && a->peer(b.id)->connected(); }));

    run(ca.startCall(b.id, CallMedia::video));
    QVERIFY2(NodeHarness::waitUntil([&] { return b.said(QStringLiteral("receiving")); }, kConnectMs),
             qPrintable(b.report()));
    QVERIFY(NodeHarness::waitUntil([&] { return a->currentCall() && a->currentCall()->connectedAt; }, kWaitMs));
    QElapsedTimer since;
    since.start();
    b.process.kill();
    QVERIFY(b.process.waitForFinished(kWaitMs));

    // The node posts its call events: the end is awaited, not read as soon as the call is gone.
    auto endedEvent = [&] {
      return std::find_if(a.spy.callEvents.crbegin(), a.spy.callEvents.crend(),
                          [](const CallEvent& e) { return e.kind == CallEventKind::ended; });
    };
    QVERIFY(NodeHarness::waitUntil(
        [&] { return !a->calls().hasLiveCall() && endedEvent() != a.spy.callEvents.crend(); }, 60'000));
    QVERIFY(since.elapsed() >= CallController::disconnectGraceMs);
    const auto ended = endedEvent();
    QVERIFY(ended->call);
    QCOMPARE(ended->call->endReason, std::optional<CallEndReason>(CallEndReason::failed));
    QVERIFY(NodeHarness::waitUntil([] { return gst_call_engine::livePipelines() == 0; }, kWaitMs));
    ca.dispose();
  }
  QVERIFY(NodeHarness::waitUntil([] { return gst_call_engine::livePipelines() == 0; }, kWaitMs));
}

// A description that is no SDP is refused with an engine error; candidates for no media
// line, empty ones and, on loopback, those of other hosts are dropped without harm.
void TestGstCall::badPeerInputIsRefused() {
  {
    std::unique_ptr<call_engine::CallEngine> engine = gst_call_engine::makeEngine(testOptions());
    call_engine::ConnectionPtr connection;
    run([&]() -> QCoro::Task<void> {
      QCoro::Task<call_engine::ConnectionPtr> creating = engine->createConnection(Json::object());
      connection = co_await std::move(creating);
    }());
    QVERIFY(connection);
    const QStringList bad{QString(), QStringLiteral("hello"), QStringLiteral("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n"),
                          QString(QChar(0xFEFF)) + QStringLiteral("m=\r\n\0\0")};
    for (const QString& text : bad) {
      bool refused = false;
      run([&]() -> QCoro::Task<void> {
        try {
          QCoro::Task<void> setting = connection->setRemoteDescription({QStringLiteral("offer"), text});
          co_await std::move(setting);
        } catch (const CallEngineError&) {
          refused = true;
        }
      }());
      QVERIFY2(refused, qPrintable(text));
    }
    bool refusedType = false;
    run([&]() -> QCoro::Task<void> {
      try {
        QCoro::Task<void> setting =
            connection->setRemoteDescription({QStringLiteral("pranswer"), QStringLiteral("v=0")});
        co_await std::move(setting);
      } catch (const CallEngineError&) {
        refusedType = true;
      }
    }());
    QVERIFY(refusedType);
    std::optional<call_engine::SessionDescription> remote;
    run([&]() -> QCoro::Task<void> {
      QCoro::Task<std::optional<call_engine::SessionDescription>> reading = connection->remoteDescription();
      remote = co_await std::move(reading);
      const QList<call_engine::IceCandidate> candidates{
          {QString(), std::nullopt, 0},
          {QStringLiteral("candidate:1 1 UDP 2122252543 127.0.0.1 40000 typ host"), std::nullopt, 7},
          {QStringLiteral("candidate:1 1 UDP 2122252543 127.0.0.1 40000 typ host"), QStringLiteral("nope"), -3},
          {QStringLiteral("candidate:1 1 UDP 2122252543 192.0.2.1 40000 typ host"), std::nullopt, 0},
          {QStringLiteral("garbage"), std::nullopt, 0}};
      for (const call_engine::IceCandidate& c : candidates) {
        QCoro::Task<void> adding = connection->addCandidate(c);
        co_await std::move(adding);
      }
    }());
    QVERIFY(!remote);
    QCOMPARE(connection->state(), call_engine::ConnectionState::fresh);
    run([&]() -> QCoro::Task<void> {
      QCoro::Task<void> closing = connection->close();
      co_await std::move(closing);
    }());
    QCOMPARE(connection->state(), call_engine::ConnectionState::closed);
  }
  QVERIFY(NodeHarness::waitUntil([] { return gst_call_engine::livePipelines() == 0; }, kWaitMs));
}

void TestGstCall::sourceCheck_data() {
  QTest::addColumn<QString>("description");
  QTest::addColumn<bool>("getsReady");  // what a check up to READY alone would have accepted
  QTest::addColumn<int>("timeoutMs");
  QTest::addColumn<bool>("works");
  QTest::newRow("a live tone") << "audiotestsrc is-live=true volume=0.05" << true << gst_media::kSourceCheckMs << true;
  QTest::newRow("a moving picture") << "videotestsrc is-live=true" << true << gst_media::kSourceCheckMs << true;
  QTest::newRow("ready, fails to start") << "filesrc location=/nonexistent/tessaro-microphone" << true
                                         << gst_media::kSourceCheckMs << false;
  QTest::newRow("ready, ends at once") << "audiotestsrc num-buffers=0" << true << gst_media::kSourceCheckMs << false;
  QTest::newRow("ready, delivers nothing") << "appsrc is-live=true" << true << 300 << false;
  QTest::newRow("no sound server") << "pulsesrc server=unix:/nonexistent/tessaro-pulse" << false
                                   << gst_media::kSourceCheckMs << false;
  QTest::newRow("no such camera") << "v4l2src device=/nonexistent/video9" << false << gst_media::kSourceCheckMs
                                  << false;
  QTest::newRow("no such element") << "tessaronosuchsrc" << false << gst_media::kSourceCheckMs << false;
  QTest::newRow("not one element") << "audiotestsrc ! fakesink" << false << gst_media::kSourceCheckMs << false;
}

void TestGstCall::sourceCheck() {
  QFETCH(QString, description);
  QFETCH(bool, getsReady);
  QFETCH(int, timeoutMs);
  QFETCH(bool, works);
  gst_media::ensureInit();
  const QString factory = description.section(u' ', 0, 0);
  if (factory == QLatin1String("pulsesrc") || factory == QLatin1String("v4l2src")) {
    GstElementFactory* found = gst_element_factory_find(factory.toUtf8().constData());
    if (found == nullptr) QSKIP("the GStreamer plug-in of this source is not installed");
    gst_object_unref(found);
  }
  // What the source does at READY, where a check that only gets it ready would stop.
  bool ready = false;
  try {
    GstElement* element = gst_media::makeSource(description);
    ready = gst_element_set_state(element, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
    gst_element_set_state(element, GST_STATE_NULL);
    gst_object_unref(element);
  } catch (const CallEngineError&) {
  }
  QCOMPARE(ready, getsReady);
  const std::optional<QString> problem = gst_media::sourceProblem(description, timeoutMs);
  QVERIFY2(works == !problem.has_value(), qPrintable(problem.value_or(QStringLiteral("works"))));
  if (problem) QVERIFY(!problem->isEmpty());
}

// The engine starts each listed source in turn and captures the first that delivers; a
// video call's stream without a camera has no video track; without any microphone the
// capture fails.
void TestGstCall::engineCapturesTheFirstSourceThatWorks() {
  gst_call_engine::Options o = testOptions();
  o.microphones = QStringList{QStringLiteral("filesrc location=/nonexistent/tessaro-microphone"),
                              QStringLiteral("audiotestsrc is-live=true volume=0.05")};
  o.cameras = QStringList{QStringLiteral("tessaronosuchsrc")};
  std::unique_ptr<call_engine::CallEngine> engine = gst_call_engine::makeEngine(o);
  Json video = Json::object();
  video["facingMode"] = "user";
  video["width"] = 640;
  video["height"] = 480;
  Json constraints = Json::object();
  constraints["audio"] = true;
  constraints["video"] = video;
  call_engine::Devices devices;
  call_engine::StreamPtr stream;
  run([&]() -> QCoro::Task<void> {
    QCoro::Task<call_engine::Devices> checking = engine->checkDevices(constraints);
    devices = co_await std::move(checking);
    QCoro::Task<call_engine::StreamPtr> capturing = engine->getUserMedia(constraints);
    stream = co_await std::move(capturing);
  }());
  QVERIFY(devices.microphone);
  QVERIFY(!devices.camera);
  QVERIFY2(devices.problem.contains(QStringLiteral("no camera")) &&
               devices.problem.contains(QStringLiteral("tessaronosuchsrc")),
           qPrintable(devices.problem));
  QVERIFY(!devices.problem.contains(QStringLiteral("no microphone")));
  QVERIFY(stream);
  QCOMPARE(stream->audioTracks().size(), 1);
  QCOMPARE(stream->videoTracks().size(), 0);

  o.microphones = QStringList{QStringLiteral("filesrc location=/nonexistent/tessaro-microphone")};
  engine = gst_call_engine::makeEngine(o);
  bool refused = false;
  run([&]() -> QCoro::Task<void> {
    QCoro::Task<call_engine::Devices> checking = engine->checkDevices(constraints);
    devices = co_await std::move(checking);
    try {
      QCoro::Task<call_engine::StreamPtr> capturing = engine->getUserMedia(constraints);
      co_await std::move(capturing);
    } catch (const CallEngineError&) {
      refused = true;
    }
  }());
  QVERIFY(!devices.microphone);
  QVERIFY2(devices.problem.contains(QStringLiteral("no microphone: filesrc")), qPrintable(devices.problem));
  QVERIFY(refused);
}

QTEST_MAIN(TestGstCall)
#include "test_gst_call.moc"

}  // namespace test_gst_call
