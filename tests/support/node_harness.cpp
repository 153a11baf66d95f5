/*
 * Builds complete chat nodes over injected parts and drives their coroutines to completion from
 * plain synchronous test code. Adding a node prepares its profile, settings and simulated host,
 * then _build wires these into a ChatNode whose factories and signal handlers point back to the
 * TestNode. Asynchronous calls go through runLoop, which blocks on a nested event loop, while
 * waitUntil and settle pump events without a task. All nodes share the harness's fake clock, so
 * that clock and each TestNode have to outlive the ChatNode using them.
 */
#include "node_harness.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QTest>

#include "node/node_inside.h"
#include "store/app_log.h"

namespace nodetest {

QString TestNode::identityFile() const { return QDir(profileDir).filePath(QStringLiteral("identity.json")); }
QString TestNode::dataDir() const { return QDir(profileDir).filePath(QStringLiteral("data")); }
QString TestNode::downloadDir() const { return QDir(profileDir).filePath(QStringLiteral("downloads")); }

// The fake clock becomes the process-wide default before any simulated part or node exists. A
// relay that cannot start ends the whole test process through qFatal.
NodeHarness::NodeHarness(Options options) : _options(options), _clock(std::make_unique<timing::FakeClock>()) {
  timing::setDefaultClock(_clock.get());
  if (_options.discovery == DiscoveryMode::fake) {
    _lan = std::make_unique<FakeLan>();
    _lan->autoDeliver = true;
  }
  if (_options.relay == RelayMode::loopback) {
    _relay = std::make_unique<relaytest::RelayTestServer>();
    if (!_relay->start()) qFatal("relay test server did not start");
  }
}

// Teardown runs from users to what they use: started nodes stop, the ChatNodes go, then the relay
// stops, and only then do the TestNodes holding the spies and networks go. The settle calls
// between the steps let queued events and deferred deletions run while their targets still exist.
// The default clock is cleared last, just before the member it points to is destroyed.
NodeHarness::~NodeHarness() {
  for (auto& node : _nodes)
    if (node->_node && node->_started) stop(*node);
  settle();
  for (auto& node : _nodes) node->_node.reset();
  settle();
  if (_relay) _relay->stop();
  settle();
  _nodes.clear();
  _relay.reset();
  _lan.reset();
  timing::setDefaultClock(nullptr);
}

TestNode& NodeHarness::add(const QString& name, const std::function<void(AppSettings&)>& tweak) {
  // The counter is raised before use and never reused: the third node gets profile-3, host-3 and
  // 10.77.0.3.
  const QString dir = QDir(_root.path()).filePath(QStringLiteral("profile-%1").arg(++_counter));
  QDir().mkpath(dir);
  auto node = std::unique_ptr<TestNode>(new TestNode(name, dir));
  node->settings.bridgeEnabled = false;
  if (_relay) {
    node->settings.bridgeEnabled = true;
    node->settings.bridgeHost = relaytest::RelayTestServer::host();
    node->settings.bridgePort = _relay->port();
  }
  // Runs after the relay defaults, so a test can override them, and before _build hands the
  // settings to the node.
  if (tweak) tweak(node->settings);
  if (_lan || _options.discovery == DiscoveryMode::alone) {
    // In alone mode there is no LAN, so the host is built with a null one.
    node->network = std::make_unique<FakeNetwork>(QStringLiteral("host-%1").arg(_counter), _lan.get());
    node->network->interfaceList = QList<multicast::Interface>{
        fakeInterface(QStringLiteral("eth0"), {QStringLiteral("10.77.0.%1").arg(_counter)})};
  }
  _build(*node);
  // The vector owns pointers, so returned references and the addresses captured in _build stay
  // valid as it grows.
  _nodes.push_back(std::move(node));
  return *_nodes.back();
}

TestNode& NodeHarness::addStarted(const QString& name, const std::function<void(AppSettings&)>& tweak) {
  TestNode& node = add(name, tweak);
  // A failed start only warns; the caller still gets the node, not running.
  if (!start(node)) qWarning("node %s did not start", qPrintable(name));
  return node;
}

void NodeHarness::_build(TestNode& node) {
  Identity identity = run(Identity::loadOrCreate(node.identityFile(), node.name));
  ChatNodeOptions options;
  options.downloadDir = node.downloadDir();
  options.identity = identity;
  options.identityFile = node.identityFile();
  options.settings = node.settings.copy();
  options.store = std::make_unique<ChatStore>(node.dataDir(), *_clock);
  options.clock = _clock.get();
  options.listenAddress = QHostAddress(QHostAddress::LocalHost);
  TestNode* self = &node;
  timing::Clock* dialClock = _clock.get();
  options.connector = [self, dialClock](QHostAddress address, quint16 port,
                                        qint64 timeoutMs) -> QCoro::Task<QTcpSocket*> {
    // Recorded before dialling, so dials that fail or time out are listed too. The connector is
    // looked up at each dial, which lets a test swap it on a running node.
    self->dials.append({address, port, timeoutMs});
    // The node's own connector is reached through the node when the test did not replace it.
    if (self->connector) co_return co_await self->connector(address, port, timeoutMs);
    co_return co_await chat_node::connectTcp(*dialClock, address, port, timeoutMs);
  };
  FakeNetwork* network = node.network.get();
  timing::Clock* clock = _clock.get();
  options.discovery = [network, clock](const QString& id, int port, discovery::NameGetter name,
                                       discovery::AvatarGetter avatar) -> std::unique_ptr<Discovery> {
    if (!network) return nullptr;  // discovery off
    DiscoveryOptions discoveryOptions;
    discoveryOptions.surroundings.clock = clock;
    discoveryOptions.surroundings.network = network;
    return std::make_unique<Discovery>(id, port, std::move(name), std::move(avatar), discoveryOptions);
  };
  node._node = std::make_unique<ChatNode>(std::move(options));
  node._started = false;
  ChatNode* raw = node._node.get();
  // The node is both sender and context, so these connections end with it and a rebuilt node gets
  // its own set.
  QObject::connect(raw, &ChatNode::changes, raw, [self] { ++self->spy.changes; });
  QObject::connect(raw, &ChatNode::incoming, raw, [self](const ChatItem& item) { self->spy.incoming.append(item); });
  QObject::connect(raw, &ChatNode::callEvent, raw, [self](const CallEvent& e) { self->spy.callEvents.append(e); });
  QObject::connect(raw, &ChatNode::changesClosed, raw, [self] { self->spy.closed.append(QStringLiteral("changes")); });
  QObject::connect(raw, &ChatNode::incomingClosed, raw,
                   [self] { self->spy.closed.append(QStringLiteral("incoming")); });
  QObject::connect(raw, &ChatNode::callEventsClosed, raw,
                   [self] { self->spy.closed.append(QStringLiteral("callEvents")); });
}

bool NodeHarness::start(TestNode& node) {
  try {
    run(node._node->start());
    node._started = true;
    return true;
  } catch (const std::exception& e) {
    qWarning("start failed: %s", e.what());
    return false;
  }
}

void NodeHarness::stop(TestNode& node) {
  if (!node._node) return;
  run(node._node->stop());
  node._started = false;
  settle();
}

void NodeHarness::destroy(TestNode& node) {
  node._node.reset();
  node._started = false;
}

// The spy and dials are cleared only after the old node is gone and the queue has drained, so its
// late events do not show up in the new node's record. The settings, network and connector carry
// over. It also works after destroy(), since stop() returns early without a node.
bool NodeHarness::restart(TestNode& node) {
  stop(node);
  node._node.reset();
  settle();
  node.spy = StreamSpy();
  node.dials.clear();
  _build(node);
  return start(node);
}

PeerPtr NodeHarness::introduce(TestNode& from, TestNode& to, std::optional<qint64> heardAgoMs) {
  PeerPtr entry = inside(from)._peer(to.id(), to.name);
  entry->address = QHostAddress(QHostAddress::LocalHost);
  entry->port = to.port();
  // With the clock at 10000 and heardAgoMs 3000, lastHeard becomes 7000; nullopt leaves the peer
  // as never heard.
  if (heardAgoMs)
    entry->lastHeard = _clock->monotonicMs() - *heardAgoMs;
  else
    entry->lastHeard.reset();
  return entry;
}

ChannelPtr NodeHarness::connect(TestNode& from, TestNode& to) { return run(inside(from)._ensureConnected(to.id())); }

bool NodeHarness::waitLinked(TestNode& a, TestNode& b, int timeoutMs) {
  return waitUntil(
      [&] {
        // Both directions are checked because one side can see the link before the other, and the
        // entries are looked up anew each round.
        PeerPtr ab = a->peer(b.id());
        PeerPtr ba = b->peer(a.id());
        return ab && ba && ab->connected() && ba->connected();
      },
      timeoutMs);
}

bool NodeHarness::waitRelayOnline(TestNode& node, const QList<TestNode*>& others, int timeoutMs) {
  return waitUntil(
      [&] {
        BridgeClient* bridge = node->bridge();
        if (!bridge || bridge->state() != BridgeState::online) return false;
        for (TestNode* other : others)
          if (!bridge->isPeerOnline(other->id())) return false;
        return true;
      },
      timeoutMs);
}

void NodeHarness::runLoop(const std::function<QCoro::Task<void>()>& body) {
  bool done = false;
  std::exception_ptr error;
  QEventLoop loop;
  auto wrapper = [&]() -> QCoro::Task<void> {
    try {
      co_await body();
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
    loop.quit();
  };
  QCoro::Task<void> task = wrapper();
  // The body may finish without suspending, in which case quit() came before exec() and entering
  // the loop would block for good. There is no time limit here.
  if (!done) loop.exec();
  if (error) std::rethrow_exception(error);
}

bool NodeHarness::waitUntil(const std::function<bool()>& condition, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  // The condition is tested before the deadline, so it is evaluated at least once even with a zero
  // timeout.
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QTest::qWait(1);
  }
  return true;
}

void NodeHarness::settle(int rounds) {
  for (int i = 0; i < rounds; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    // Deferred deletions are sent explicitly because processEvents alone may leave them queued;
    // repeated rounds catch work queued by earlier ones.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

int NodeHarness::logCount(const QString& text) {
  int count = 0;
  for (const QString& line : AppLog::recent())
    if (line.contains(text)) ++count;
  return count;
}

}  // namespace nodetest
