// node_probe: a test-only program that runs one ChatNode with real LAN discovery on the
// network stack of the network namespace it is started in, and prints how it sees its
// peers, one line per change:
//
//   started <own id> <listening port>
//   peer <id> <online|offline> <connected|unconnected> <name>
//   work <hellos in progress> <channel readers> <ticks>   (the answer to "work")
//   stopped
//
// It reads "stop" from standard input (and stops the same way when the input ends). It
// runs only inside a named network namespace (made with `ip netns add`) other than that
// of process 1, so it can only ever reach networks a test made.
//
// With --loopback it is a plain peer on 127.0.0.1 instead: it listens there only, runs no
// discovery and dials nobody by itself, so it may run in the machine's own namespace.
// --tick-ms, --ping-after-ms and --close-after-ms shorten the node's keep-alive on the
// real clock. --spare-files N lowers the process's descriptor limit, once the node has
// started, to N more than it then has open; "listener" is answered with
//   listener <accept failures> <warnings about the listener in the log>
#include <QCoreApplication>
#include <QDir>
#include <QHash>
#include <QSet>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "async.h"
#include "lan/discovery.h"
#include "netns_probe_util.h"
#include "node/chat_node.h"
#include "store/app_log.h"
#include "store/store.h"
#include "wire/identity.h"

namespace {

using probe_util::argument;
using probe_util::inTestNamespace;
using probe_util::say;

QCoro::Task<void> startNode(ChatNode* node, std::optional<Identity>* identity, QString name) {
  identity->emplace(co_await Identity::generate(std::move(name)));
  Q_UNUSED(node);
}

QCoro::Task<void> runStart(ChatNode* node, int spareFiles) {
  co_await node->start();
  if (spareFiles > 0) {
    // A new descriptor takes the lowest free number below the limit: the limit goes just
    // past the spareFiles-th number free now.
    QSet<int> open;
    for (const QString& name : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot))
      open.insert(name.toInt());
    int limit = 0;
    for (int free = 0; free < spareFiles; ++limit)
      if (!open.contains(limit)) ++free;
    rlimit current{};
    getrlimit(RLIMIT_NOFILE, &current);
    current.rlim_cur = std::min(rlim_t(limit), current.rlim_max);
    setrlimit(RLIMIT_NOFILE, &current);
  }
  say(QStringLiteral("started %1 %2").arg(node->identity().id()).arg(node->port()));
}

QCoro::Task<void> stopAndExit(ChatNode* node) {
  co_await node->stop();
  say("stopped");
  QCoreApplication::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const bool loopback = app.arguments().contains(QStringLiteral("--loopback"));
  if (!loopback && !inTestNamespace()) {
    std::fprintf(stderr, "node_probe: refusing to run outside a network namespace made for a test\n");
    return 2;
  }
  const QStringList args = app.arguments();
  const QString name = argument(args, "--name", "probe");
  const qint64 maxSeconds = argument(args, "--max-seconds", "120").toLongLong();
  const int spareFiles = argument(args, "--spare-files", "0").toInt();
  QTemporaryDir dir;
  if (!dir.isValid()) return 2;

  std::optional<Identity> identity;
  QCoro::waitFor(startNode(nullptr, &identity, name));

  ChatNodeOptions o;
  o.downloadDir = dir.path() + QStringLiteral("/downloads");
  o.identity = std::move(identity);
  o.identityFile = dir.path() + QStringLiteral("/identity.json");
  AppSettings settings;
  settings.bridgeEnabled = false;
  o.settings = settings;
  o.store = std::make_unique<ChatStore>(dir.path() + QStringLiteral("/data"));
  o.timings.tickMs = argument(args, "--tick-ms", QString::number(o.timings.tickMs)).toLongLong();
  o.timings.pingAfterMs = argument(args, "--ping-after-ms", QString::number(o.timings.pingAfterMs)).toLongLong();
  o.timings.closeAfterMs = argument(args, "--close-after-ms", QString::number(o.timings.closeAfterMs)).toLongLong();
  if (loopback) {
    o.listenAddress = QHostAddress(QHostAddress::LocalHost);
    o.discovery = [](const QString&, int, discovery::NameGetter, discovery::AvatarGetter) {
      return std::unique_ptr<Discovery>();
    };
  } else {
    // The real discovery, also when started by the test runner: this process is inside a
    // namespace of the test's own.
    o.discovery = [](const QString& id, int port, discovery::NameGetter nameGetter, discovery::AvatarGetter avatar) {
      return std::make_unique<Discovery>(id, port, std::move(nameGetter), std::move(avatar));
    };
  }
  ChatNode node(std::move(o));

  QHash<QString, QString> shown;
  auto report = [&] {
    for (const auto& entry : node.peerTable()) {
      const PeerState& p = *entry.second;
      const QString line = QStringLiteral("peer %1 %2 %3 %4")
                               .arg(p.id(), p.online() ? "online" : "offline",
                                    p.connected() ? "connected" : "unconnected", p.contact().name);
      if (shown.value(p.id()) == line) continue;
      shown.insert(p.id(), line);
      say(line);
    }
  };
  QObject::connect(&node, &ChatNode::changes, &app, report);

  bool stopping = false;
  auto stop = [&] {
    if (stopping) return;
    stopping = true;
    async::guard(QStringLiteral("dừng máy"), [&node] { return stopAndExit(&node); });
  };
  QTimer::singleShot(maxSeconds * 1000, &app, [&] {
    std::fprintf(stderr, "node_probe: time is up\n");
    stop();
  });

  const auto input = probe_util::watchCommands(
      &app,
      [&](const QByteArray& command) {
        if (command == "stop") stop();
        // The hellos in progress, the channel readers and the ticks of the node.
        if (command == "work")
          say(QStringLiteral("work %1 %2 %3")
                  .arg(node.pendingHelloCount())
                  .arg(node.channelReaderCount())
                  .arg(node.tickCount()));
        if (command == "listener") {
          int warnings = 0;
          for (const QString& line : AppLog::recent())
            if (line.contains(QStringLiteral("Lỗi ở cổng lắng nghe"))) ++warnings;
          say(QStringLiteral("listener %1 %2").arg(node.acceptFailures()).arg(warnings));
        }
      },
      stop);

  async::guard(
      QStringLiteral("khởi động máy"), [&node, spareFiles] { return runStart(&node, spareFiles); },
      [](const QString& text) {
        std::fprintf(stderr, "node_probe: %s\n", text.toUtf8().constData());
        QCoreApplication::exit(1);
      });
  return app.exec();
}
