// The node's message handling as a whole: records from a linked peer, whatever the input
// holds, one line each:
//   +<digits>         the node's clock moves on by that many milliseconds (at most ten minutes),
//                     the peer answering the node's pings meanwhile
//   #<36 bytes><data> a file chunk record with that file id
//   !                 the link is closed and the peer links again
//   anything else     a control record, when the line is a JSON object (else skipped)
// The node must never crash, raise into the loop or hang: every record's handling ends, and
// after the input the node still answers a "ping" (timers may run first).
//
// For speed (thousands of inputs a second) nothing of an input touches a socket or waits on
// a thread: the peer is linked to the node in memory (ScriptedPeer::linkInMemory), the work
// the node hands to workers and the store's writes run inline (async::setWorkInlineForTesting),
// its profile is on /dev/shm where there is one, and the node and the link are made once and
// kept from one input to the next. The records go straight to the dispatch entry a channel's
// reader hands them to (with the peer's entry and the node's end of the link, so answers
// still go out on it), each handled to its end before the next as the reader does. The
// loop is moved on by delivering what is posted to it until nothing is left (no poll of
// the system per record), the event loop itself only when that does not do; lines that
// are not JSON are passed over before the parser would raise on them. Before
// each input the peer's allowance is refilled and it is heard again (unblocked), and a link
// the node closed is made anew; every 64th input the "ping" goes over the link itself. The
// node is built afresh every kInputsPerNode inputs, which bounds what the inputs leave in it;
// a finding that needs the inputs before it is replayed with them.
//
// The node keeps what inputs leave (conversations, timers) by design, so libFuzzer's leak
// check after each input would only find that, at the cost of a heap scan; it is off, as is
// the entropic schedule, unless the command line turns them on
// (LLVMFuzzerInitialize puts its defaults before the command line's flags).
#include <QCoreApplication>
#include <QDir>
#include <QtGlobal>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "async.h"
#include "async_testing.h"
#include "data_protection.h"
#include "fuzz_wait.h"
#include "json.h"
#include "node/node_inside.h"
#include "node_harness.h"
#include "scripted_peer.h"
#include "store/app_log.h"

using nodetest::NodeHarness;
using nodetest::ScriptedPeer;
using nodetest::TestNode;

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fuzz harness: %s\n", what);
  std::abort();
}

void quiet(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtFatalMsg) {
    std::fprintf(stderr, "%s\n", qPrintable(text));
    std::abort();
  }
}

// argv with the target's own flags after the program's name, where a flag of the command
// line (later, so it wins) still overrides them.
void addDefaultFlags(int* argc, char*** argv) {
  static char noLeakCheck[] = "-detect_leaks=0";
  static char noEntropic[] = "-entropic=0";
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + (args.empty() ? 0 : 1), {noLeakCheck, noEntropic});
  args.push_back(nullptr);
  *argc = int(args.size()) - 1;
  *argv = args.data();
}

// Lines acted on per input (records, clock moves, new links): records stay below the
// allowance, so the last "ping" is never dropped, and no input runs long.
constexpr int kMaxSteps = 400;
constexpr qint64 kMaxStepMs = 600'000;

// Counts the events the loop delivers, so that a round which delivered none tells that
// nothing was left to deliver.
class EventCounter : public QObject {
 public:
  bool eventFilter(QObject*, QEvent*) override {
    ++count;
    return false;
  }
  quint64 count = 0;
};
EventCounter* g_events = nullptr;

// Delivers what is posted to the loop (queued calls, deferred deletions), round after
// round while a round still delivers something, until `done`. With the link in memory and
// the work inline that is all that moves the node on, and it costs no poll of the system as
// a round of the event loop does. A round delivers only what was posted before it began,
// so a chain of queued calls takes a round a link; the bound stops one that never ends.
template <typename Done>
void drainPosted(Done done) {
  for (int round = 0; round < 256 && !done(); ++round) {
    const quint64 before = g_events->count;
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (g_events->count == before) break;
  }
}
void drainPosted() {
  drainPosted([] { return false; });
}

// Until `done`: what is posted first, then, should that not do, the event loop itself up
// to the hang limit.
template <typename Done>
void runUntil(Done done, const char* what) {
  drainPosted(done);
  if (!done()) fuzz_wait::untilEvents(done, what);
}

}  // namespace

// AddressSanitizer's defaults, which ASAN_OPTIONS still overrides: no filling of every new
// block with a marker byte (a memset of up to 4 KiB per allocation, coroutine frames
// included; the sanitizer reports nothing from it), allocation stacks of 10 frames instead
// of 30 (each recorded at every allocation and free; a report still names the place), and
// a quarantine of 16 MiB instead of 256 (freed blocks stay poisoned over some hundreds of
// inputs, an input allocating some tens of KiB, instead of thousands; the large one kept the
// process touching fresh or long-cold memory at every allocation).
extern "C" const char* __asan_default_options() {
  return "max_malloc_fill_size=0:malloc_context_size=10:quarantine_size_mb=16";
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  addDefaultFlags(argc, argv);
  async::setWorkInlineForTesting(true);
  // Profiles in memory: the store's syncs cost nothing there.
  if (QDir(QStringLiteral("/dev/shm")).exists()) qputenv("TMPDIR", "/dev/shm");
  static int appArgc = 1;
  static char name[] = "fuzz";
  static char* appArgv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(appArgc, appArgv);
  g_events = new EventCounter();
  app->installEventFilter(g_events);
  qInstallMessageHandler(quiet);
  async::setWarningSink([](const QString&) {});
  static QTemporaryDir* keys = new QTemporaryDir();
  dataprotection::setKeyFolderForTesting(keys->path());
  qputenv("ProgramData", keys->path().toUtf8());  // no machine-wide defaults
  return 0;
}

namespace {

constexpr int kInputsPerNode = 2000;
// Below the silence after which the node pings a peer (30 s).
constexpr qint64 kQuietMs = 20'000;

// The node and the peer that the inputs share.
struct Session {
  NodeHarness h;
  TestNode& a = h.addStarted(QStringLiteral("An"));
  ScriptedPeer peer{QStringLiteral("Bình"), &h.clock()};
  int inputs = 0;

  bool linked() {
    ScriptedPeer::Link* link = peer.current();
    PeerPtr entry = a->peer(peer.id());
    return link && !link->ended && !link->channel->closed() && entry && entry->connected();
  }
  bool dial() { return peer.linkInMemory(a.node()) && linked(); }
  // The records of the inputs pass the channel by, so its last-received time stands still
  // while the clock moves on; before the node would take the link for silent, the peer is
  // heard on it (a "pong", as a live peer answering the node's pings), so that clock moves
  // of earlier inputs do not cost every later one a new link.
  void hear() {
    const ChannelPtr channel = a->peer(peer.id())->channel;
    if (h.clock().monotonicMs() - channel->lastReceived() < kQuietMs) return;
    const quint64 received = channel->receiveCounter();
    Json pong = Json::object();
    pong["t"] = "pong";
    peer.send(pong);
    runUntil([&] { return channel->receiveCounter() > received || channel->closed(); },
             "the node never read the peer's record");
  }
};

// Kept to the end of the process (never destroyed at exit: stopping a node needs the loop).
Session* g_session = nullptr;

// The session for the next input: heard, with a full allowance and a link.
Session& nextSession() {
  if (g_session && g_session->inputs >= kInputsPerNode) {
    delete g_session;
    g_session = nullptr;
    AppLog::resetForTesting();
  }
  if (!g_session) {
    g_session = new Session();
    if (!g_session->dial()) die("the peer could not link");
  }
  Session& s = *g_session;
  ++s.inputs;
  s.a->settings().blocked.removeAll(s.peer.id());
  if (!s.linked()) {
    drainPosted();
    if (!s.dial()) die("the node no longer takes a link");
  }
  s.hear();
  if (PeerPtr entry = s.a->peer(s.peer.id())) entry->tokens = PeerState::maxTokens;
  for (const auto& link : s.peer.links()) {
    link->received.clear();
    link->records.clear();
  }
  return s;
}

// Hands one record to the node's dispatch and waits until its handling has ended.
void dispatch(Session& s, ChannelMessage message) {
  // Without its entry or its channel no record of the peer reaches the dispatch.
  PeerPtr entry = s.a->peer(s.peer.id());
  if (!entry || !entry->channel) return;
  bool done = false;
  auto handle = [&s, &done](PeerPtr peer, ChannelPtr channel, ChannelMessage m) -> QCoro::Task<void> {
    co_await inside(s.a)._onMessage(std::move(peer), std::move(channel), std::move(m));
    done = true;
  };
  auto task = handle(entry, entry->channel, std::move(message));
  runUntil([&] { return done; }, "a message's handling never ended");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const QList<QByteArray> lines =
      QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)).split('\n');
  Session& s = nextSession();
  NodeHarness& h = s.h;
  TestNode& a = s.a;
  ScriptedPeer& peer = s.peer;
  int steps = 0;
  for (const QByteArray& line : lines) {
    if (steps >= kMaxSteps) break;
    if (line.startsWith('+')) {
      bool ok = false;
      const qint64 ms = line.mid(1).toLongLong(&ok);
      if (!ok || ms < 0) continue;
      // In slices the node's pings fit in, the peer heard after each as a live peer
      // answering them is: a clock move keeps the link (and costs no new hello).
      for (qint64 left = std::min(ms, kMaxStepMs); left > 0; left -= kQuietMs) {
        h.clock().advance(std::min(left, kQuietMs));
        drainPosted();
        if (s.linked()) s.hear();
      }
      ++steps;
    } else if (line == "!") {
      peer.close();
      drainPosted();
      if (!s.dial()) die("the node no longer takes a link");
      ++steps;
    } else if (line.startsWith('#')) {
      // The id is 36 ASCII bytes on the wire; other ids are the channel's concern.
      if (line.size() < 37 || std::any_of(line.begin() + 1, line.begin() + 37, [](char c) { return uchar(c) >= 128; }))
        continue;
      ChannelMessage chunk;
      chunk.chunkId = QString::fromLatin1(line.mid(1, 36));
      chunk.chunkData = line.mid(37);
      dispatch(s, std::move(chunk));
      ++steps;
    } else if (!Json::accept(line.begin(), line.end())) {
      // Not JSON (the parser would refuse it too): skipped without the cost of its
      // exception, which under AddressSanitizer is a system call and an unwinding.
      continue;
    } else if (auto value = json::tryParse(line); value && value->is_object()) {
      dispatch(s, ChannelMessage{std::move(*value), std::nullopt, std::nullopt});
      ++steps;
    }
  }
  drainPosted();

  // Still answering: a "ping" is handled to its end (its "pong" sent), and every 64th input
  // it goes over the link and its "pong" comes back, timers that a handler waits on given
  // their time.
  PeerPtr entry = a->peer(peer.id());
  if (!entry || !entry->connected() || entry->tokens <= 0 || a->settings().blocked.contains(peer.id())) return 0;
  Json ping = Json::object();
  ping["t"] = "ping";
  if (s.inputs % 64 != 0) {
    dispatch(s, ChannelMessage{ping, std::nullopt, std::nullopt});
    return 0;
  }
  ScriptedPeer::Link* link = peer.current();
  if (!link || link->ended || link->channel->closed()) return 0;
  const int pongs = peer.receivedOfType(QStringLiteral("pong")).size();
  peer.send(ping);
  bool answered = false;
  auto pongCame = [&] { return peer.receivedOfType(QStringLiteral("pong")).size() > pongs || link->ended; };
  for (int step = 0; step < 20 && !answered; ++step) {
    drainPosted(pongCame);
    // What is not posted (a socket, a real timer) gets a round of the loop too.
    if (!pongCame()) QCoreApplication::processEvents(QEventLoop::AllEvents);
    answered = pongCame();
    if (!answered) h.clock().advance(30'000);
  }
  if (!answered) die("the node no longer answers");
  return 0;
}
