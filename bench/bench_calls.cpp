// Calls between two chat nodes in this process on 127.0.0.1, each with a call controller on
// the GStreamer engine (test sources at 320 × 240, ICE on loopback only):
//
//   bench_calls [calls]       10 calls by default
//
// For each video call: the set-up time from B's accept to both sides connected, then the
// delay of 60 camera frames of A from the source (a stamp written into the frame before the
// encoder) to their arrival in B's renderer. Median and 95th percentile of both, with their
// targets (set-up under 1 s, frame delay under 150 ms), beside the anchor of the same run:
// the direct text round trip between the two nodes.
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QHostAddress>
#include <QTemporaryDir>
#include <QTimer>
#include <QVideoSink>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <qcorotask.h>
#include <vector>

#include "bench_support.h"
#include "call_controller.h"
#include "gst_call_engine.h"
#include "node/chat_node.h"
#include "node/chat_node_calls.h"
#include "node/node_inside.h"
#include "store/store.h"
#include "wire/identity.h"

namespace {

using namespace bench;

struct Node {
  QTemporaryDir dir;
  std::optional<Identity> identity;
  std::unique_ptr<ChatNode> node;
  std::unique_ptr<CallController> calls;

  explicit Node(const QString& name) {
    identity = run(Identity::generate(name));
    ChatNodeOptions options =
        loopbackOptions(*identity, dir.filePath(QStringLiteral("data")), dir.filePath(QStringLiteral("nhan")));
    node = std::make_unique<ChatNode>(std::move(options));
    QCoro::waitFor(node->start());
    gst_call_engine::Options engine;
    engine.testSources = true;
    engine.loopbackOnly = true;
    engine.stampFrames = true;
    calls = std::make_unique<CallController>(node.get(), gst_call_engine::makeEngine(engine), timing::systemClock());
  }
  ~Node() {
    calls->dispose();
    calls.reset();
    QCoro::waitFor(node->stop());
  }
  QString id() const { return identity->id(); }
  void know(Node& other) {
    PeerPtr entry = inside(node)._peer(other.id(), other.identity->name(), true);
    entry->address = QHostAddress(QHostAddress::LocalHost);
    entry->port = other.node->port();
  }
  bool connected() const {
    const auto call = node->currentCall();
    return call && call->isLive() && call->connectedAt.has_value();
  }
};

MessageStatus statusOf(ChatNode& node, const QString& conversation, const QString& itemId) {
  const ChatItem* item = node.store().findItem(conversation, itemId);
  return item ? item->status() : MessageStatus::pending;
}

// Microseconds per direct text, sent and acknowledged one at a time.
double directRoundTrip(Node& a, Node& b) {
  std::vector<double> micros;
  for (int i = 0; i < 200; ++i) {
    QElapsedTimer timer;
    timer.start();
    const ChatItem sent = run(a.node->sendText(b.id(), QStringLiteral("tin %1").arg(i)));
    if (!waitUntil([&] { return statusOf(*a.node, b.id(), sent.id()) == MessageStatus::delivered; }, 10'000))
      fail("text not acknowledged");
    micros.push_back(double(timer.nsecsElapsed()) / 1e3);
  }
  return percentile(micros, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("TESSARO_TEST_RUNNER", "true");
  QGuiApplication app(argc, argv);
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;

  Node a(QStringLiteral("An"));
  Node b(QStringLiteral("Bình"));
  a.know(b);
  b.know(a);
  if (!run(inside(a.node)._ensureConnected(b.id()))) fail("no link");
  const double anchorUs = directRoundTrip(a, b);

  QVideoSink sink;
  b.calls->remoteRenderer()->attachSink(&sink);
  std::vector<double> delays;
  bool measuring = false;
  QObject::connect(&sink, &QVideoSink::videoFrameChanged, &sink, [&](const QVideoFrame& frame) {
    if (!measuring || !frame.isValid()) return;
    if (const auto stamp = gst_call_engine::readStamp(frame))
      delays.push_back(double(quint32(gst_call_engine::stampClockMs() - *stamp)));
  });

  std::vector<double> setups;
  for (int i = 0; i < calls; ++i) {
    run(a.calls->startCall(b.id(), CallMedia::video));
    if (!waitUntil([&] { return b.node->currentCall() && b.node->currentCall()->state == CallState::ringing; }, 30'000))
      fail("the call did not ring");
    // The incoming event has been handled: the offer waits for the answer.
    if (!waitUntil([&] { return b.calls->chainLengthForTesting() == 0; }, 10'000)) fail("the chain is stuck");
    QElapsedTimer setup;
    setup.start();
    run(b.calls->accept());
    if (!waitUntil([&] { return a.connected() && b.connected(); }, 60'000)) fail("the call did not connect");
    setups.push_back(double(setup.nsecsElapsed()) / 1e6);
    // The first frames after connecting wait for a key frame; measure steady frames.
    if (!waitUntil([&] { return b.calls->remoteRenderer()->showing(); }, 20'000)) fail("no picture");
    const size_t before = delays.size();
    measuring = true;
    if (!waitUntil([&] { return delays.size() >= before + 60; }, 30'000)) fail("too few stamped frames");
    measuring = false;
    run(a.calls->hangUp());
    if (!waitUntil(
            [&] {
              return !a.node->calls().hasLiveCall() && !b.node->calls().hasLiveCall() &&
                     a.calls->chainLengthForTesting() == 0 && b.calls->chainLengthForTesting() == 0 &&
                     gst_call_engine::livePipelines() == 0;
            },
            20'000))
      fail("the call did not end");
  }

  std::printf("calls on loopback: %d video calls, 320x240 test sources\n", calls);
  std::printf("  direct text round trip           %9.0f us  (anchor)\n", anchorUs);
  const double setupMedian = percentile(setups, 0.5);
  const double setupP95 = percentile(setups, 0.95);
  std::printf(
      "  set-up, accept to connected      median %6.1f ms  p95 %6.1f ms  (target < 1000 ms)  = %.0f round trips\n",
      setupMedian, setupP95, setupMedian * 1000.0 / anchorUs);
  const double delayMedian = percentile(delays, 0.5);
  const double delayP95 = percentile(delays, 0.95);
  std::printf(
      "  frame, source to peer renderer   median %6.1f ms  p95 %6.1f ms  (target < 150 ms)  = %.0f round trips\n",
      delayMedian, delayP95, delayMedian * 1000.0 / anchorUs);
  return 0;
}
