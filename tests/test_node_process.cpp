// A chat node in a process of its own (the node probe in loopback mode, on 127.0.0.1 only) as
// the peer of a node in this test, on the real clock: a peer process that stops answering is
// pinged and then dropped; a node that stops with a channel open and hellos in progress ends
// them all and its process exits cleanly (in the sanitizer build: with nothing leaked).
#include <QElapsedTimer>
#include <QHostAddress>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>

#include "node/chat_node.h"
#include "store/app_log.h"
#include "store/store.h"
#include "timing.h"
#include "wire/identity.h"

namespace test_node_process {

namespace {

// A limit for what normally takes a moment; a loaded machine starts sanitized programs slowly.
constexpr int waitMs = 90'000;

template <typename T>
T run(QCoro::Task<T> task) {
  std::optional<T> out;
  auto body = [&]() -> QCoro::Task<void> { out.emplace(co_await std::move(task)); };
  QCoro::waitFor(body());
  return std::move(*out);
}

bool logged(const QString& text) {
  for (const QString& line : AppLog::recent())
    if (line.endsWith(QLatin1Char(' ') + text)) return true;
  return false;
}

// The node probe as a peer on 127.0.0.1: its id and port from its "started" line, the rest
// of what it printed, and a clean stop.
class PeerProcess {
 public:
  explicit PeerProcess(QStringList extra = {}) {
    QStringList args{QStringLiteral("--loopback"), QStringLiteral("--max-seconds"), QStringLiteral("90")};
    args += extra;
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
    process.start(QStringLiteral(TESSARO_NODE_PROBE), args);
  }
  ~PeerProcess() {
    if (process.state() == QProcess::NotRunning) return;
    ::kill(pid_t(process.processId()), SIGCONT);
    process.kill();
    process.waitForFinished(5'000);
  }
  bool started() {
    return QTest::qWaitFor([&] { return port > 0; }, waitMs);
  }
  void signal(int number) { ::kill(pid_t(process.processId()), number); }
  // Asks the probe to stop and waits for it to end.
  bool stop() {
    process.write("stop\n");
    return process.waitForFinished(waitMs);
  }
  QString report() { return lines.join('\n') + '\n' + errors(); }
  QString errors() {
    stderrText += QString::fromUtf8(process.readAllStandardError());
    return stderrText;
  }
  // Asks for the node's hellos in progress, channel readers and ticks until the first two are
  // as given and the node has ticked at least `ticks` times.
  bool waitForWork(int hellos, int readers, int ticks) {
    const QString wanted = QStringLiteral("work %1 %2 ").arg(hellos).arg(readers);
    auto done = [&] {
      for (const QString& line : lines)
        if (line.startsWith(wanted) && line.section(' ', 3, 3).toInt() >= ticks) return true;
      return false;
    };
    return ask("work\n", done);
  }

  // Asks for the listener's accept failures and warnings until `wanted` holds for them; the
  // last answer is kept in failures and warnings.
  bool waitForListener(const std::function<bool(int, int)>& wanted) {
    auto done = [&] {
      for (qsizetype i = lines.size() - 1; i >= 0; --i) {
        if (!lines[i].startsWith(QStringLiteral("listener "))) continue;
        failures = lines[i].section(' ', 1, 1).toInt();
        warnings = lines[i].section(' ', 2, 2).toInt();
        return wanted(failures, warnings);
      }
      return false;
    };
    return ask("listener\n", done);
  }
  // Sends the command again and again until `done` holds for what came back.
  bool ask(const char* command, const std::function<bool()>& done) {
    return QTest::qWaitFor(
        [&] {
          if (done()) return true;
          process.write(command);
          QTest::qWait(20);
          return done();
        },
        waitMs);
  }

  QProcess process;
  QStringList lines;
  int failures = 0;
  int warnings = 0;
  QString stderrText;
  QString id;
  int port = 0;
};

// A node of this process on 127.0.0.1 and the real clock, with the given keep-alive.
struct LocalNode {
  explicit LocalNode(ChatNodeTimings timings) {
    ChatNodeOptions options;
    options.downloadDir = dir.filePath(QStringLiteral("nhan"));
    options.identity = run(Identity::generate(QStringLiteral("An")));
    options.identityFile = dir.filePath(QStringLiteral("identity.json"));
    options.settings.bridgeEnabled = false;
    options.store = std::make_unique<ChatStore>(dir.filePath(QStringLiteral("data")));
    options.listenAddress = QHostAddress(QHostAddress::LocalHost);
    options.discovery = [](const QString&, int, discovery::NameGetter, discovery::AvatarGetter) {
      return std::unique_ptr<Discovery>();
    };
    options.timings = timings;
    node = std::make_unique<ChatNode>(std::move(options));
    QCoro::waitFor(node->start());
  }
  ~LocalNode() {
    if (node) QCoro::waitFor(node->stop());
  }
  // Dials the peer process; null when no link to it came.
  ChannelPtr connect(const PeerProcess& peer) {
    try {
      const PeerPtr entry = run(node->connectTo(QStringLiteral("127.0.0.1"), peer.port));
      return entry && entry->id() == peer.id ? entry->channel : nullptr;
    } catch (const std::exception& e) {
      qWarning("connectTo failed: %s", e.what());
      return nullptr;
    }
  }

  QTemporaryDir dir;
  std::unique_ptr<ChatNode> node;
};

}  // namespace

class TestNodeProcess : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() { QVERIFY2(QFileInfo::exists(QStringLiteral(TESSARO_NODE_PROBE)), TESSARO_NODE_PROBE); }
  void init() { AppLog::resetForTesting(); }

  // The peer's process is frozen (as by a sleeping laptop or a debugger): its socket stays
  // open and takes bytes, but nothing comes back. The keep-alive pings it after the ping
  // span of silence and closes the channel once the close span has passed.
  void frozenPeerIsPingedThenClosed() {
    const ChatNodeTimings timings{.tickMs = 100, .pingAfterMs = 500, .closeAfterMs = 2'500};
    LocalNode local(timings);
    PeerProcess peer({QStringLiteral("--name"), QStringLiteral("Bình")});
    QVERIFY2(peer.started(), qPrintable(peer.report()));
    ChannelPtr channel = local.connect(peer);
    QVERIFY2(channel, qPrintable(peer.report()));

    // While the peer runs, quiet spells are bridged by its answers to the pings.
    const qint64 openedAt = channel->lastReceived();
    QTRY_VERIFY_WITH_TIMEOUT(channel->lastReceived() > openedAt + timings.pingAfterMs, waitMs);
    QVERIFY(!channel->closed());

    peer.signal(SIGSTOP);
    const quint64 sentBefore = channel->sendCounter();
    QTRY_VERIFY_WITH_TIMEOUT(channel->closed(), waitMs);
    // Pinged while silent, then closed for a silence longer than the close span.
    QVERIFY(channel->sendCounter() > sentBefore);
    QVERIFY(local.node->clock().monotonicMs() - channel->lastReceived() > timings.closeAfterMs);
    QVERIFY(logged(QStringLiteral("Đóng kết nối im lặng với Bình")));
    QTRY_VERIFY(!local.node->peer(peer.id)->connected());

    peer.signal(SIGCONT);
    QVERIFY2(peer.stop(), qPrintable(peer.report()));
  }

  // The probe stops while a channel is open (and the node has ticked a few times since) and
  // three connections are in their hello (one has sent part of a hello frame): stop ends the
  // channel's reader and fails the hellos, and the process exits with status 0; under the
  // sanitizer nothing is left allocated. (This process's own node stops the same way at the
  // end of the test, and the sanitizer checks this process at its exit.)
  void stopEndsReadersAndHellos() {
    LocalNode local(ChatNodeTimings{.tickMs = 200});
    PeerProcess peer(
        {QStringLiteral("--name"), QStringLiteral("Bình"), QStringLiteral("--tick-ms"), QStringLiteral("200")});
    QVERIFY2(peer.started(), qPrintable(peer.report()));
    ChannelPtr channel = local.connect(peer);
    QVERIFY2(channel, qPrintable(peer.report()));
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    for (int i = 0; i < 3; ++i) {
      auto socket = std::make_unique<QTcpSocket>();
      socket->connectToHost(QHostAddress(QHostAddress::LocalHost), quint16(peer.port));
      QVERIFY(socket->waitForConnected(waitMs));
      silent.push_back(std::move(socket));
    }
    silent.back()->write(QByteArray::fromHex("00000200") + QByteArray(100, '{'));
    QVERIFY2(peer.waitForWork(3, 1, 3), qPrintable(peer.report()));

    QVERIFY2(peer.stop(), qPrintable(peer.report()));
    QCOMPARE(peer.process.exitStatus(), QProcess::NormalExit);
    QVERIFY2(peer.process.exitCode() == 0, qPrintable(peer.report()));
    QVERIFY2(!peer.errors().contains(QStringLiteral("Sanitizer")), qPrintable(peer.errors()));
    QVERIFY(peer.lines.contains(QStringLiteral("stopped")));
    // The peer's end closed the hellos' connections.
    for (auto& socket : silent) QTRY_VERIFY_WITH_TIMEOUT(socket->state() == QAbstractSocket::UnconnectedState, waitMs);
  }

  // Connections that never say hello take every descriptor the probe has left: its listener
  // stops accepting with one warning and tries again once a second (no loop that fails as
  // fast as it turns), and once they are gone an honest peer links as before.
  void outOfDescriptorsPausesAccepting() {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime needs descriptors of its own (a pipe to check an object's
    // type, the symbolizer), which a process out of them cannot open: it reports faults that
    // are not there. The suite's Release build runs this test.
    QSKIP("a process out of descriptors defeats the sanitizers' own checks");
#endif
    PeerProcess peer(
        {QStringLiteral("--name"), QStringLiteral("Bình"), QStringLiteral("--spare-files"), QStringLiteral("8")});
    QVERIFY2(peer.started(), qPrintable(peer.report()));
    QElapsedTimer elapsed;
    elapsed.start();
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    // From several addresses, so that the bounds on hellos per address do not turn them away.
    for (int host = 2; host < 2 + ChatNode::maxStrangerHellos / ChatNode::maxStrangerHellosPerAddress; ++host) {
      for (int i = 0; i < ChatNode::maxStrangerHellosPerAddress; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        QVERIFY(socket->bind(QHostAddress(QStringLiteral("127.0.0.%1").arg(host)), 0));
        socket->connectToHost(QHostAddress(QHostAddress::LocalHost), quint16(peer.port));
        QVERIFY(socket->waitForConnected(waitMs));
        silent.push_back(std::move(socket));
      }
    }
    QVERIFY2(peer.waitForListener([](int failures, int) { return failures >= 3; }), qPrintable(peer.report()));
    QCOMPARE(peer.warnings, 1);
    const qint64 retries = elapsed.elapsed() / ChatNode::acceptRetryMs;
    QVERIFY2(peer.failures <= retries + 2, qPrintable(QStringLiteral("%1 failures").arg(peer.failures)));

    // The strangers leave; the listener takes connections again.
    silent.clear();
    LocalNode local(ChatNodeTimings{});
    ChannelPtr channel = local.connect(peer);
    QVERIFY2(channel, qPrintable(peer.report()));
    QVERIFY2(peer.stop(), qPrintable(peer.report()));
    QVERIFY2(!peer.errors().contains(QStringLiteral("Sanitizer")), qPrintable(peer.errors()));
  }
};

QTEST_GUILESS_MAIN(TestNodeProcess)
#include "test_node_process.moc"

}  // namespace test_node_process
