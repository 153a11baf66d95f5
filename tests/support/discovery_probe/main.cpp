// discovery_probe: a test-only program that runs Discovery (UDP announcements and
// multicast DNS) on the real network stack of the network namespace it is started in,
// and prints what it hears, one line per event:
//
//   started <id> <send addresses, comma-separated>
//   self udp | self mdns                 the own announcements came back
//   heard <udp|mdns> <id> <address> <port> <bye 0|1> <name>
//   restarted | closed | stopped
//
// It reads commands from standard input: "stop" (goodbye, then exit 0), "restart", and
// stops the same way when standard input ends. It runs only inside a named network
// namespace (made with `ip netns add`) other than that of process 1, so it can only
// ever reach networks a test made.
//
// The probe announces an avatar hash of 65 characters: the UDP side passes any avatar
// hash on, while multicast DNS takes only 1 to 64 characters, so the way each
// announcement came is known from whether it carries the hash.
#include <QCoreApplication>
#include <QDir>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "async.h"
#include "lan/discovery.h"
#include "lan/discovery_mdns.h"
#include "netns_probe_util.h"
#include "timing.h"

namespace {

using probe_util::argument;
using probe_util::inTestNamespace;
using probe_util::say;

// Coroutines take their arguments by value: a lambda's captures would not outlive it.
QCoro::Task<void> stopAndExit(Discovery* discovery) {
  co_await discovery->stop();
  say("stopped");
  QCoreApplication::exit(0);
}

QCoro::Task<void> restartAndSay(Discovery* discovery) {
  co_await discovery->restart();
  say("restarted");
}

QCoro::Task<void> startAndSay(Discovery* discovery, int* status) {
  try {
    co_await discovery->start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "discovery_probe: %s\n", e.what());
    *status = 1;
    QCoreApplication::exit(1);
    co_return;
  }
  QStringList addresses;
  for (const QHostAddress& a : discovery->sendAddresses()) addresses << a.toString();
  say(QStringLiteral("started %1 %2").arg(discovery->id(), addresses.join(',')));
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (!inTestNamespace()) {
    std::fprintf(stderr, "discovery_probe: refusing to run outside a network namespace made for a test\n");
    return 2;
  }

  const QStringList args = app.arguments();
  const QString id = argument(args, "--id");
  const int port = argument(args, "--port", "4000").toInt();
  const QString name = argument(args, "--name", "probe");
  const qint64 maxSeconds = argument(args, "--max-seconds", "120").toLongLong();
  DiscoveryOptions options;
  options.tickMs = argument(args, "--tick-ms", QString::number(options.tickMs)).toLongLong();
  options.udpPort = quint16(argument(args, "--udp-port", QString::number(options.udpPort)).toUInt());
  options.mdns.port = quint16(argument(args, "--mdns-port", QString::number(options.mdns.port)).toUInt());
  if (id.size() != 40) {
    std::fprintf(stderr, "usage: discovery_probe --id <40 hex digits> [--port n] [--name text]\n");
    return 2;
  }
  const QString avatar(65, QLatin1Char('a'));

  Discovery discovery(
      id, port, [name] { return name; }, [avatar] { return std::optional(avatar); }, options);
  QObject::connect(&discovery, &Discovery::announcements, &app, [avatar](const Announcement& a) {
    const QString way = a.av == avatar ? QStringLiteral("udp") : QStringLiteral("mdns");
    say(QStringLiteral("heard %1 %2 %3 %4 %5 %6")
            .arg(way, a.id, a.address.toString(), QString::number(a.port), a.bye ? "1" : "0", a.name));
  });
  QObject::connect(&discovery, &Discovery::announcementsClosed, &app, [] { say("closed"); });

  bool stopping = false;
  auto stop = [&] {
    if (stopping) return;
    stopping = true;
    async::guard(QStringLiteral("dừng dò tìm"), [&discovery] { return stopAndExit(&discovery); });
  };

  bool saidUdp = false;
  bool saidMdns = false;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, &app, [&] {
    if (!saidUdp && discovery.heardSelf()) {
      saidUdp = true;
      say("self udp");
    }
    if (!saidMdns && discovery.mdns() && discovery.mdns()->heardSelf()) {
      saidMdns = true;
      say("self mdns");
    }
  });
  watch.start(100);

  QTimer::singleShot(maxSeconds * 1000, &app, [&] {
    std::fprintf(stderr, "discovery_probe: time is up\n");
    stop();
  });

  const auto input = probe_util::watchCommands(
      &app,
      [&](const QByteArray& command) {
        if (command == "stop") {
          stop();
        } else if (command == "restart") {
          async::guard(QStringLiteral("dựng lại dò tìm"), [&discovery] { return restartAndSay(&discovery); });
        }
      },
      stop);

  int status = 0;
  async::guard(QStringLiteral("bật dò tìm"), [&discovery, &status] { return startAndSay(&discovery, &status); });
  if (status != 0) return status;
  return app.exec();
}
