// call_probe: a test-only program that runs one ChatNode on 127.0.0.1 (no discovery) with a
// call controller on the GStreamer engine (test sources, ICE on loopback only). It answers
// every incoming call and prints, one line each:
//
//   started <own id> <listening port>
//   connected                      (the current call's media connected)
//   receiving                      (ten frames of the peer's camera arrived)
//
// Commands on standard input: "peer <id> <port>" tells it where a peer listens; "stop"
// (or the end of the input) stops it.
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHostAddress>
#include <QTemporaryDir>
#include <QTimer>
#include <QVideoSink>
#include <cstdio>
#include <optional>

#include "async.h"
#include "call_controller.h"
#include "gst_call_engine.h"
#include "netns_probe_util.h"
#include "node/chat_node.h"
#include "node/chat_node_calls.h"
#include "node/node_inside.h"
#include "store/store.h"
#include "wire/identity.h"

namespace {

using probe_util::argument;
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
  co_await node->stop();
  QCoreApplication::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const QStringList args = app.arguments();
  const QString name = argument(args, "--name", "probe");
  const qint64 maxSeconds = argument(args, "--max-seconds", "120").toLongLong();
  QTemporaryDir dir;
  if (!dir.isValid()) return 2;

  ChatNodeOptions o;
  o.downloadDir = dir.path() + QStringLiteral("/downloads");
  QCoro::waitFor(makeIdentity(&o.identity, name));
  o.identityFile = dir.path() + QStringLiteral("/identity.json");
  o.settings.bridgeEnabled = false;
  o.store = std::make_unique<ChatStore>(dir.path() + QStringLiteral("/data"));
  o.listenAddress = QHostAddress(QHostAddress::LocalHost);
  o.discovery = [](const QString&, int, discovery::NameGetter, discovery::AvatarGetter) {
    return std::unique_ptr<Discovery>();
  };
  ChatNode node(std::move(o));

  gst_call_engine::Options engine;
  engine.testSources = true;
  engine.loopbackOnly = true;
  CallController controller(&node, gst_call_engine::makeEngine(engine), timing::defaultClock());

  QObject::connect(&node, &ChatNode::callEvent, &app, [&controller](const CallEvent& event) {
    if (event.kind == CallEventKind::incoming) controller.acceptNow();
  });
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
        const QList<QByteArray> words = command.split(' ');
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
