#pragma once
// A harness for node tests: N chat nodes on temporary profiles, on one injected FakeClock,
// listening on 127.0.0.1 only. Discovery is off (no Discovery at all) or fake (a Discovery
// over a simulated LAN, see discovery_fake_network.h): a node never runs discovery on the
// machine's own network. The relay is off or a RelayTestServer on 127.0.0.1.
//
// Nodes are linked through their real listening sockets: introduce() tells one node the
// other's loopback address and port as an announcement would, connect() dials it.
// Every node's three event streams are recorded by its spy. restart() stops a node and
// builds a new one on the same profile (identity, store and settings files).
//
// The fake clock moves only when a test advances it; socket work runs on the real event
// loop, so waitUntil() processes events (bounded in real time) until a condition holds.
#include <QEventLoop>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "discovery_fake_network.h"
#include "node/chat_node.h"
#include "relay_test_server.h"
#include "timing.h"

namespace nodetest {

// off: no Discovery; fake: a Discovery over the simulated LAN all nodes share; alone: a
// Discovery over a simulated host of its own that hears no other (a test hands it
// announcements with hear(), heard_announcement.h).
enum class DiscoveryMode { off, fake, alone };
enum class RelayMode { off, loopback };

// What a node's three streams delivered, in order.
struct StreamSpy {
  int changes = 0;
  QList<ChatItem> incoming;
  QList<CallEvent> callEvents;
  // "changes", "incoming", "callEvents" in the order their ends arrived.
  QStringList closed;
  void clear() {
    changes = 0;
    incoming.clear();
    callEvents.clear();
  }
};

class NodeHarness;

// One node of the harness and its profile.
class TestNode {
 public:
  ChatNode& node() { return *_node; }
  ChatNode* operator->() { return _node.get(); }
  bool exists() const { return _node != nullptr; }
  QString id() const { return _node->identity().id(); }
  quint16 port() const { return quint16(_node->port()); }

  const QString name;
  const QString profileDir;  // identity.json, data/, downloads/
  QString identityFile() const;
  QString dataDir() const;
  QString downloadDir() const;
  // The settings the node is built with (also on restart); a test may change them before
  // start().
  AppSettings settings;
  StreamSpy spy;
  // The simulated host of the node when discovery is fake.
  std::unique_ptr<FakeNetwork> network;
  // The connector every dial of the node goes through; by default the real one. A test may
  // replace it (to record time-outs or make dials fail) before or after start().
  TcpConnector connector;
  // Every dial the node made: address, port, time-out.
  struct Dial {
    QHostAddress address;
    quint16 port = 0;
    qint64 timeoutMs = 0;
  };
  QList<Dial> dials;

 private:
  friend class NodeHarness;
  TestNode(QString name, QString profileDir) : name(std::move(name)), profileDir(std::move(profileDir)) {}
  std::unique_ptr<ChatNode> _node;
  bool _started = false;
};

struct HarnessOptions {
  DiscoveryMode discovery = DiscoveryMode::off;
  RelayMode relay = RelayMode::off;
};

class NodeHarness {
 public:
  using Options = HarnessOptions;
  // How long a wait for a condition lasts unless told: it ends only a wait whose condition
  // never comes, and a loaded machine running the sanitizer build takes many times longer
  // for a round trip than a quiet one.
  static constexpr int kWaitMs = 20'000;

  explicit NodeHarness(Options options = {});
  ~NodeHarness();
  NodeHarness(const NodeHarness&) = delete;
  NodeHarness& operator=(const NodeHarness&) = delete;

  timing::FakeClock& clock() { return *_clock; }
  // The relay server (RelayMode::loopback), else null.
  relaytest::RelayTestServer* relay() { return _relay.get(); }
  // The simulated LAN (DiscoveryMode::fake), else null.
  FakeLan* lan() { return _lan.get(); }

  // A node on a new profile, built but not started. `tweak` adjusts its settings.
  TestNode& add(const QString& name, const std::function<void(AppSettings&)>& tweak = {});
  // add() and start().
  TestNode& addStarted(const QString& name, const std::function<void(AppSettings&)>& tweak = {});
  // Awaits the node's start (fails the test through QVERIFY-style return: false on error).
  bool start(TestNode& node);
  // Awaits the node's stop.
  void stop(TestNode& node);
  // Destroys the node without stopping it (as a window closed in the middle of work would).
  void destroy(TestNode& node);
  // stop(), destroy, and a new node on the same profile, started.
  bool restart(TestNode& node);

  // Tells `from` that `to` listens on 127.0.0.1 at its port, heard now (as a LAN
  // announcement would). Returns from's entry for `to`.
  PeerPtr introduce(TestNode& from, TestNode& to, std::optional<qint64> heardAgoMs = 0);
  // Dials `to` from `from` and waits for the outcome; null when no channel came.
  ChannelPtr connect(TestNode& from, TestNode& to);
  // Waits until each node has an open channel to the other.
  bool waitLinked(TestNode& a, TestNode& b, int timeoutMs = kWaitMs);
  // With the relay: waits until the node's relay client is online and lists the others.
  bool waitRelayOnline(TestNode& node, const QList<TestNode*>& others = {}, int timeoutMs = kWaitMs);

  // Processes events until the condition holds; false after timeoutMs of real time.
  static bool waitUntil(const std::function<bool()>& condition, int timeoutMs = kWaitMs);
  // Lets everything queued so far run (a few rounds of the event loop).
  static void settle(int rounds = 20);
  // Runs a task on a nested event loop until it finishes; raises its error.
  template <typename T>
  static T run(QCoro::Task<T> task) {
    std::optional<T> result;
    runLoop([&]() -> QCoro::Task<void> { result.emplace(co_await std::move(task)); });
    return std::move(*result);
  }
  static void run(QCoro::Task<void> task) {
    runLoop([&]() -> QCoro::Task<void> { co_await std::move(task); });
  }
  static void runLoop(const std::function<QCoro::Task<void>()>& body);

  // Log lines (AppLog::recent) that contain the text.
  static int logCount(const QString& text);

  std::vector<std::unique_ptr<TestNode>>& nodes() { return _nodes; }

 private:
  void _build(TestNode& node);

  Options _options;
  std::unique_ptr<timing::FakeClock> _clock;
  QTemporaryDir _root;
  std::unique_ptr<FakeLan> _lan;
  std::unique_ptr<relaytest::RelayTestServer> _relay;
  std::vector<std::unique_ptr<TestNode>> _nodes;
  int _counter = 0;
};

}  // namespace nodetest
