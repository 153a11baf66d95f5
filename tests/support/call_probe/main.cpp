// call_probe: a test-only program that runs one ChatNode on 127.0.0.1 (no discovery) with a
// call controller on the GStreamer engine (test sources, ICE on loopback only). It answers
// every incoming call and prints, one line each:
//
//   started <own id> <listening port>
//   peer <id> online               (discovery found a peer; --lan only)
//   ringing                        (a call came in)
//   connected                      (the current call's media connected)
//   receiving                      (ten frames of the peer's camera arrived)
//   peer-state <mic 0|1> <cam 0|1> (the peer told its microphone and camera)
//   notice <text>                  (the controller told the user something)
//   ended <reason>                 (the current call ended)
//   log <line>, then log-end       (the app's log, on "log")
//   shot <name>                    (the screenshot was written)
//
// Commands on standard input: "peer <id> <port>" tells it where a peer listens; "call <id>"
// starts a video call, "voice <id>" a voice call; "accept"; "mute" turns the microphone off
// or on again; "hangup"; "log" prints the log; "shot <name>" saves the call overlay's window
// as <TESSARO_LOOK_DIR>/<name>.png; "stop" (or the end of the input) stops it.
//
// --node-name names the node (Qt takes --name for itself). With --lan it runs real discovery and ICE on every interface
// instead, and only inside a named network namespace made for a test. --manual-answer waits for "accept"; --look shows
// the call overlay in a window. --desktop-audio captures the desktop's microphone and plays the peer's voice out, as
// the app does (through the sound server that PULSE_SERVER names); --no-camera: the machine has no camera.
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHostAddress>
#include <QQuickWindow>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>
#include <QVideoSink>
#include <cstdio>
#include <optional>

#include "app_test_support.h"
#include "async.h"
#include "call_controller.h"
#include "call_overlay_scene.h"
#include "gst_call_engine.h"
#include "lan/discovery.h"
#include "look.h"
#include "netns_probe_util.h"
#include "node/chat_node.h"
#include "node/chat_node_calls.h"
#include "node/node_inside.h"
#include "store/app_log.h"
#include "store/store.h"
#include "theme.h"
#include "wire/identity.h"

namespace {

using probe_util::argument;
using probe_util::inTestNamespace;
using probe_util::say;

QCoro::Task<void> makeIdentity(std::optional<Identity>* identity, QString name) {
  identity->emplace(co_await Identity::generate(std::move(name)));
}

QCoro::Task<void> runStart(ChatNode* node) {
  co_await node->start();
  say(QStringLiteral("started %1 %2").arg(node->identity().id()).arg(node->port()));
}

QCoro::Task<void> stopAndExit(ChatNode* node, CallController* controller) {
  controller->dispose();
  say(QStringLiteral("stopped"));
  co_await node->stop();
  QCoreApplication::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const QStringList args = app.arguments();
  const bool lan = args.contains(QStringLiteral("--lan"));
  const bool manualAnswer = args.contains(QStringLiteral("--manual-answer"));
  const bool showOverlay = args.contains(QStringLiteral("--look"));
  if (lan && !inTestNamespace()) {
    std::fprintf(stderr, "call_probe: refusing to run outside a network namespace made for a test\n");
    return 2;
  }
  const QString name = argument(args, "--node-name", "probe");
  const qint64 maxSeconds = argument(args, "--max-seconds", "120").toLongLong();
  QTemporaryDir dir;
  if (!dir.isValid()) return 2;

  ChatNodeOptions o;
  o.downloadDir = dir.path() + QStringLiteral("/downloads");
  QCoro::waitFor(makeIdentity(&o.identity, name));
  o.identityFile = dir.path() + QStringLiteral("/identity.json");
  o.settings.bridgeEnabled = false;
  o.store = std::make_unique<ChatStore>(dir.path() + QStringLiteral("/data"));
  if (lan) {
    // Inside a namespace of the test's own: the real discovery.
    o.discovery = [](const QString& id, int port, discovery::NameGetter nameGetter, discovery::AvatarGetter avatar) {
      return std::make_unique<Discovery>(id, port, std::move(nameGetter), std::move(avatar));
    };
  } else {
    o.listenAddress = QHostAddress(QHostAddress::LocalHost);
    o.discovery = [](const QString&, int, discovery::NameGetter, discovery::AvatarGetter) {
      return std::unique_ptr<Discovery>();
    };
  }
  ChatNode node(std::move(o));

  gst_call_engine::Options engine;
  engine.loopbackOnly = !lan;
  if (args.contains(QStringLiteral("--desktop-audio"))) {
    engine.cameras = gst_call_engine::testCameras();
    engine.pictureSize = QSize(320, 240);
  } else {
    engine.testSources = true;
  }
  if (args.contains(QStringLiteral("--no-camera"))) engine.cameras = QStringList();
  CallController controller(&node, gst_call_engine::makeEngine(engine), timing::defaultClock());

  QObject::connect(&node, &ChatNode::callEvent, &app, [&controller, manualAnswer](const CallEvent& event) {
    if (event.kind == CallEventKind::ended && event.call && event.call->endReason)
      say(QStringLiteral("ended ") + calls::reasonName(*event.call->endReason));
    if (event.kind == CallEventKind::peerState && event.call)
      say(QStringLiteral("peer-state %1 %2").arg(int(event.call->mic)).arg(int(event.call->cam)));
    if (event.kind != CallEventKind::incoming) return;
    say(QStringLiteral("ringing"));
    if (!manualAnswer) controller.acceptNow();
  });
  QObject::connect(&controller, &CallController::notice, &app,
                   [](const QString& text) { say(QStringLiteral("notice ") + text); });
  QSet<QString> online;
  QObject::connect(&node, &ChatNode::changes, &app, [&] {
    for (const auto& entry : node.peerTable()) {
      const PeerState& peer = *entry.second;
      if (!peer.online() || online.contains(peer.id())) continue;
      online.insert(peer.id());
      say(QStringLiteral("peer %1 online").arg(peer.id()));
    }
  });

  std::unique_ptr<app_test::AppEngine> qml;
  std::unique_ptr<QQuickWindow> window;
  std::unique_ptr<QQuickItem> scene;
  if (showOverlay) {
    qml = std::make_unique<app_test::AppEngine>();
    window = std::make_unique<QQuickWindow>();
    window->resize(1000, 680);
    scene = app_test::showScene(*qml, *window, calltest::kOverlayScene, QStringLiteral("CallProbeScene.qml"),
                                {{"theme", QVariant::fromValue(theme::buildTheme(theme::Brightness::light))},
                                 {"node", QVariant::fromValue<QObject*>(&node)},
                                 {"controller", QVariant::fromValue<QObject*>(&controller)}});
  }
  bool connected = false;
  QObject::connect(&controller, &CallController::changed, &app, [&] {
    const auto call = node.currentCall();
    if (!connected && call && call->connectedAt) {
      connected = true;
      say(QStringLiteral("connected"));
    }
  });
  QVideoSink sink;
  int frames = 0;
  controller.remoteRenderer()->attachSink(&sink);
  QObject::connect(&sink, &QVideoSink::videoFrameChanged, &app, [&frames](const QVideoFrame& frame) {
    if (frame.isValid() && ++frames == 10) say(QStringLiteral("receiving"));
  });

  bool stopping = false;
  auto stop = [&] {
    if (stopping) return;
    stopping = true;
    async::guard(QStringLiteral("dừng máy"), [&] { return stopAndExit(&node, &controller); });
  };
  QTimer::singleShot(maxSeconds * 1000, &app, [&] {
    std::fprintf(stderr, "call_probe: time is up\n");
    stop();
  });
  const auto input = probe_util::watchCommands(
      &app,
      [&](const QByteArray& command) {
        if (command == "stop") stop();
        if (command == "accept") controller.acceptNow();
        if (command == "mute") controller.toggleMic();
        if (command == "hangup") controller.hangUpNow();
        if (command == "log") {
          for (const QString& line : AppLog::recent()) say(QStringLiteral("log ") + line);
          say(QStringLiteral("log-end"));
        }
        const QList<QByteArray> words = command.split(' ');
        if (words.size() == 2 && (words[0] == "call" || words[0] == "voice")) {
          const QString peer = QString::fromUtf8(words[1]);
          const CallMedia media = words[0] == "call" ? CallMedia::video : CallMedia::audio;
          async::guard(QStringLiteral("gọi"), [&controller, peer, media] { return controller.startCall(peer, media); });
        }
        if (words.size() == 2 && words[0] == "shot" && window) {
          const QString shot = QString::fromUtf8(words[1]);
          say(QStringLiteral("shot %1 %2").arg(shot, look::save(window.get(), shot)));
        }
        if (words.size() == 3 && words[0] == "peer") {
          PeerPtr entry = inside(node)._peer(QString::fromUtf8(words[1]), QStringLiteral("An"));
          entry->address = QHostAddress(QHostAddress::LocalHost);
          entry->port = words[2].toInt();
        }
      },
      stop);

  async::guard(
      QStringLiteral("khởi động máy"), [&node] { return runStart(&node); },
      [](const QString& text) {
        std::fprintf(stderr, "call_probe: %s\n", text.toUtf8().constData());
        QCoreApplication::exit(1);
      });
  return app.exec();
}
