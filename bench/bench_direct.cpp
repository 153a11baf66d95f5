// Direct file transfer and text round trip between chat nodes on 127.0.0.1.
//
//   bench_direct [megabytes]     file size, 1024 MiB by default
//
// The file goes from this process to a forked child, each running its own ChatNode (discovery
// and relay off), both profiles in temporary folders of the same file system. Beside it: a raw
// TCP copy of the same file between two processes with blocking system calls, the
// in-process rate of SHA-256 plus ChaCha20-Poly1305 over the file in 64 KiB chunks, and the
// single-stream SHA-256 rate of this machine over the same file (the anchor of the transfer
// figure: target at least 75 % of it). Peak RSS of both sides of the node transfer is printed,
// and the lateness of each side's event loop during the transfer: a 1 ms timer's delay
// beyond its interval (targets: longest under 16 ms, 99th percentile under 4 ms).
// The text round trip runs two nodes in this process: 500 messages, each sent and awaited
// until acknowledged, on a fresh pair; then the sustained rate of 500 sent back to back on
// another fresh pair.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <qcorotask.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "allocator.h"
#include "async.h"
#include "bench_support.h"
#include "crypto.h"
#include "node/chat_node.h"
#include "node/node_inside.h"
#include "store/store.h"
#include "wire/identity.h"

namespace {

using namespace bench;

constexpr qsizetype chunk = 64 * 1024;

long peakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void writeAllFd(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) fail("write");
    data += n;
    size -= size_t(n);
  }
}

std::string readLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

void writeLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  writeAllFd(fd, text.data(), text.size());
}

void makeFile(const QString& path, qint64 size) {
  const int fd = ::open(path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) fail("create file");
  std::mt19937_64 generator(42);
  std::vector<quint64> block(1 << 17);  // 1 MiB
  for (qint64 left = size; left > 0;) {
    for (auto& word : block) word = generator();
    const qint64 n = std::min<qint64>(left, qint64(block.size() * sizeof(quint64)));
    writeAllFd(fd, reinterpret_cast<const char*>(block.data()), size_t(n));
    left -= n;
  }
  // On disk before the runs, so its write-back does not run beside them.
  ::fsync(fd);
  ::close(fd);
}

// Raw TCP: a child reads until end of stream, this process sends the file from disk.
double rawTcp(const QString& path) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  ::listen(listener, 1);
  const pid_t child = ::fork();
  if (child == 0) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::_Exit(2);
    std::vector<char> buffer(1 << 20);
    while (::read(s, buffer.data(), buffer.size()) > 0) {
    }
    std::_Exit(0);
  }
  const int s = ::accept(listener, nullptr, nullptr);
  const int fd = ::open(path.toLocal8Bit().constData(), O_RDONLY);
  std::vector<char> buffer(chunk);
  qint64 total = 0;
  QElapsedTimer timer;
  timer.start();
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
    writeAllFd(s, buffer.data(), size_t(n));
    total += n;
  }
  ::shutdown(s, SHUT_WR);
  int status = 0;
  ::waitpid(child, &status, 0);
  const qint64 ns = timer.nsecsElapsed();
  ::close(fd);
  ::close(s);
  ::close(listener);
  return mbPerSecond(total, ns);
}

// SHA-256 of the file, with ChaCha20-Poly1305 over each 64 KiB chunk when `seal` is set,
// reading from disk, on one thread.
double hashRate(const QString& path, bool seal) {
  crypto::Sha256 hash;
  crypto::Aead aead(QByteArray(32, '\x07'));
  const int fd = ::open(path.toLocal8Bit().constData(), O_RDONLY);
  std::vector<char> buffer(chunk);
  QByteArray nonce(12, '\0');
  qint64 total = 0;
  quint64 counter = 0;
  QElapsedTimer timer;
  timer.start();
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
    hash.update(buffer.data(), n);
    if (seal) {
      ++counter;
      std::memcpy(nonce.data() + 4, &counter, sizeof counter);
      const QByteArray sealed = aead.seal(nonce, buffer.data(), n);
      if (sealed.isEmpty()) fail("seal");
    }
    total += n;
  }
  (void)hash.finish();
  const qint64 ns = timer.nsecsElapsed();
  ::close(fd);
  return mbPerSecond(total, ns);
}

// How late the event loop serves a 1 ms timer: each tick's delay beyond 1 ms, in ms.
class Lateness {
 public:
  void start() {
    _timer.setTimerType(Qt::PreciseTimer);
    _timer.setInterval(1);
    QObject::connect(&_timer, &QTimer::timeout, [this] {
      const qint64 now = _clock.nsecsElapsed();
      _delays.push_back(std::max(0.0, double(now - _last) / 1e6 - 1.0));
      _last = now;
    });
    _clock.start();
    _last = 0;
    _timer.start();
  }
  void stop() { _timer.stop(); }
  const std::vector<double>& delays() const { return _delays; }

 private:
  QTimer _timer;
  QElapsedTimer _clock;
  qint64 _last = 0;
  std::vector<double> _delays;
};

struct Node {
  QTemporaryDir dir;
  std::optional<Identity> identity;
  std::unique_ptr<ChatNode> node;

  explicit Node(const QString& name) {
    identity = run(Identity::generate(name));
    ChatNodeOptions options =
        loopbackOptions(*identity, dir.filePath(QStringLiteral("data")), dir.filePath(QStringLiteral("nhan")));
    options.settings.autoAcceptFiles = true;
    node = std::make_unique<ChatNode>(std::move(options));
    QCoro::waitFor(node->start());
  }
  ~Node() {
    if (node) QCoro::waitFor(node->stop());
  }
  QString id() const { return identity->id(); }

  // This node learns where the other listens and keeps it as a saved contact.
  void know(const QString& peerId, const QString& name, int port) {
    PeerPtr entry = inside(node)._peer(peerId, name, true);
    entry->address = QHostAddress(QHostAddress::LocalHost);
    entry->port = port;
    if (!entry->isSavedContact()) {
      entry->saveContactToStore();
    }
  }
};

FileState fileState(ChatNode& node, const QString& conversation, const QString& itemId) {
  const ChatItem* item = node.store().findItem(conversation, itemId);
  return item && item->file() ? item->file()->state : FileState::pending;
}

MessageStatus statusOf(ChatNode& node, const QString& conversation, const QString& itemId) {
  const ChatItem* item = node.store().findItem(conversation, itemId);
  return item ? item->status() : MessageStatus::pending;
}

// The receiving child: its own node, introduced over the pipes; reports its peak RSS.
[[noreturn]] void receiver(int in, int out, int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int code = 0;
  {
    Node b(QStringLiteral("Bình"));
    writeLine(out, b.id().toStdString() + " " + std::to_string(b.node->port()));
    const QString aId = QString::fromStdString(readLine(in));
    const int aPort = std::stoi(readLine(in));
    b.know(aId, QStringLiteral("An"), aPort);
    writeLine(out, "ready");
    Lateness lateness;
    lateness.start();
    bool accepted = false;
    // The pipe is not read again until the file is in: the node must keep serving its socket.
    const bool ok = waitUntil(
        [&] {
          const ChatStore::ChatList* list = b.node->store().items(aId);
          if (!list) return false;
          // Files above the auto-accept limit wait for the user: accept them here.
          for (const ChatItem& item : *list) {
            if (!item.file()) continue;
            if (item.file()->state == FileState::done) return true;
            if (item.file()->state == FileState::offered && !accepted) {
              accepted = true;
              const QString fileId = item.id();
              ChatNode* node = b.node.get();
              async::guard(QStringLiteral("nhận tệp"), [node, aId, fileId] { return node->acceptFile(aId, fileId); });
            }
          }
          return false;
        },
        600'000);
    lateness.stop();
    code = ok ? 0 : 3;
    writeLine(out, std::to_string(peakRssKb()));
    std::string delays;
    for (double d : lateness.delays()) delays += std::to_string(d) + " ";
    writeLine(out, delays);
  }
  std::_Exit(code);
}

struct Child {
  pid_t pid = -1;
  int toChild = -1;
  int fromChild = -1;
};

// A receiving child, forked before this process has a QCoreApplication; it waits for "go".
Child forkReceiver(int argc, char** argv) {
  int toChild[2];
  int fromChild[2];
  if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) fail("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    if (readLine(toChild[0]) != "go") std::_Exit(0);
    receiver(toChild[0], fromChild[1], argc, argv);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  return Child{pid, toChild[1], fromChild[0]};
}

// One node-to-node transfer of the file to the child; MB/s. The loop delays of both sides
// during the transfer are added to the lists.
double transfer(Child& child, const QString& source, qint64 size, long& receiverRss, std::vector<double>& senderLate,
                std::vector<double>& receiverLate) {
  writeLine(child.toChild, "go");
  double rate = 0;
  {
    Node a(QStringLiteral("An"));
    const std::string hello = readLine(child.fromChild);
    const auto space = hello.find(' ');
    if (space == std::string::npos) fail("child did not start");
    const QString bId = QString::fromStdString(hello.substr(0, space));
    a.know(bId, QStringLiteral("Bình"), std::stoi(hello.substr(space + 1)));
    writeLine(child.toChild, a.id().toStdString());
    writeLine(child.toChild, std::to_string(a.node->port()));
    if (readLine(child.fromChild) != "ready") fail("child not ready");

    Lateness lateness;
    lateness.start();
    QElapsedTimer timer;
    timer.start();
    const ChatItem item = run(a.node->sendFile(bId, source));
    const bool ok = waitUntil(
        [&] {
          const FileState state = fileState(*a.node, bId, item.id());
          return state == FileState::done || state == FileState::failed || state == FileState::declined;
        },
        600'000);
    const qint64 ns = timer.nsecsElapsed();
    lateness.stop();
    if (!ok || fileState(*a.node, bId, item.id()) != FileState::done) fail("transfer did not finish");
    rate = mbPerSecond(size, ns);
    senderLate.insert(senderLate.end(), lateness.delays().begin(), lateness.delays().end());
    receiverRss = std::max(receiverRss, std::atol(readLine(child.fromChild).c_str()));
    const std::string delays = readLine(child.fromChild);
    size_t at = 0;
    while (at < delays.size()) {
      const size_t end = delays.find(' ', at);
      const std::string word = delays.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (!word.empty()) receiverLate.push_back(std::atof(word.c_str()));
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("receiver failed");
  ::close(child.toChild);
  ::close(child.fromChild);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  allocator::keepFreedMemory();  // as the program does
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const qint64 megabytes = argc > 1 ? std::atoll(argv[1]) : 1024;
  if (megabytes <= 0) fail("usage: bench_direct [megabytes]");
  const qint64 size = megabytes * 1024 * 1024;
  // Each figure is the median of this many runs, so that one disturbed run does not decide.
  constexpr int runs = 3;

  QTemporaryDir work;
  const QString source = work.filePath(QStringLiteral("tệp.bin"));
  makeFile(source, size);
  std::vector<double> raws, crypts, shas, directs, ratios;
  std::vector<Child> children;
  for (int i = 0; i < runs; ++i) children.push_back(forkReceiver(argc, argv));

  QCoreApplication app(argc, argv);
  long receiverRss = 0;
  std::vector<double> senderLate, receiverLate;
  // Each transfer right behind its own anchors, so that a machine whose speed drifts during
  // the benchmark still compares like with like.
  for (Child& child : children) {
    raws.push_back(rawTcp(source));
    crypts.push_back(hashRate(source, true));
    shas.push_back(hashRate(source, false));
    directs.push_back(transfer(child, source, size, receiverRss, senderLate, receiverLate));
    ratios.push_back(100.0 * directs.back() / shas.back());
  }
  const long senderRss = peakRssKb();

  const double raw = median(raws);
  const double crypt = median(crypts);
  const double direct = median(directs);
  const double bound = std::min(raw, crypt);
  std::printf("file %lld MiB, two processes on 127.0.0.1, median of %d runs\n", static_cast<long long>(megabytes),
              runs);
  std::printf("  raw TCP copy           %9.1f MB/s\n", raw);
  std::printf("  SHA-256 + ChaCha20-Poly1305 in-process %9.1f MB/s\n", crypt);
  const double sha = median(shas);
  std::printf("  SHA-256 single stream  %9.1f MB/s\n", sha);
  std::printf(
      "  direct transfer        %9.1f MB/s  = %.0f %% of SHA-256 (target >= 75 %%; median of the runs' own ratios), "
      "%.0f %% of min(TCP, hash+AEAD) %.1f; runs",
      direct, median(ratios), 100.0 * direct / bound, bound);
  for (size_t i = 0; i < directs.size(); ++i) std::printf(" %.0f (%.0f %%)", directs[i], ratios[i]);
  std::printf("\n  peak RSS sender %ld KiB, receiver %ld KiB\n", senderRss, receiverRss);
  auto late = [](const char* side, const std::vector<double>& delays) {
    const double longest = delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end());
    std::printf("  loop lateness %-8s longest %6.2f ms (target < 16), p99 %5.2f ms (target < 4), %zu ticks\n", side,
                longest, percentile(delays, 0.99), delays.size());
  };
  late("sender", senderLate);
  late("receiver", receiverLate);

  // Text round trip, two nodes in this process.
  constexpr int messages = 500;
  {
    Node a(QStringLiteral("An"));
    Node b(QStringLiteral("Bình"));
    a.know(b.id(), QStringLiteral("Bình"), b.node->port());
    b.know(a.id(), QStringLiteral("An"), a.node->port());
    std::vector<double> micros;
    micros.reserve(messages);
    for (int i = 0; i < messages; ++i) {
      QElapsedTimer timer;
      timer.start();
      const ChatItem sent = run(a.node->sendText(b.id(), QStringLiteral("tin %1").arg(i)));
      if (!waitUntil([&] { return statusOf(*a.node, b.id(), sent.id()) == MessageStatus::delivered; }, 10'000, 0))
        fail("text not acknowledged");
      micros.push_back(double(timer.nsecsElapsed()) / 1e3);
    }
    std::printf("text round trip, %d messages one at a time (first includes the dial)\n", messages);
    std::printf("  median %.0f us, p99 %.0f us, max %.0f us\n", percentile(micros, 0.5), percentile(micros, 0.99),
                *std::max_element(micros.begin(), micros.end()));
  }
  {
    Node a(QStringLiteral("An"));
    Node b(QStringLiteral("Bình"));
    a.know(b.id(), QStringLiteral("Bình"), b.node->port());
    b.know(a.id(), QStringLiteral("An"), a.node->port());
    // Connect first so the rate does not include the dial.
    const ChatItem first = run(a.node->sendText(b.id(), QStringLiteral("chào")));
    if (!waitUntil([&] { return statusOf(*a.node, b.id(), first.id()) == MessageStatus::delivered; }, 10'000, 0))
      fail("text not acknowledged");
    std::vector<QString> ids;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < messages; ++i)
      ids.push_back(run(a.node->sendText(b.id(), QStringLiteral("tin %1").arg(i))).id());
    const bool ok = waitUntil(
        [&] {
          return std::all_of(ids.begin(), ids.end(), [&](const QString& id) {
            return statusOf(*a.node, b.id(), id) == MessageStatus::delivered;
          });
        },
        60'000);
    const qint64 ns = timer.nsecsElapsed();
    if (!ok) fail("sustained run not acknowledged");
    std::printf("sustained text rate, %d messages back to back: %.0f messages/s acknowledged\n", messages,
                double(messages) / (double(ns) / 1e9));
  }
  return 0;
}
