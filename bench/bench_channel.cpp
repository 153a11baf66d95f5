// Throughput of the secure channel between two processes over loopback TCP, beside raw TCP
// between the same two processes and the in-process ChaCha20-Poly1305 rate; and handshakes
// per second.
//
//   bench_channel [megabytes]       the whole run (this process sends, a child receives)
//   bench_channel --peer <mode> <port> <amount>
//                                   the child: mode raw | posix | channel (amount in bytes) or
//                                   handshakes (amount = number of connections)
//
// Each throughput figure is the best of five rounds (the machine may be busy with other work).
// The channel is measured twice: unpinned, and (on a machine with at least 4 cores) with this
// process on the first half of the cores and the child on the other half, each process with
// cores of its own for its worker threads.
// Raw TCP is measured twice: through Qt sockets as the channel uses them, and with plain
// blocking system calls; the faster figure makes the bound 1/(1/TCP + 1/AEAD). The channel is driven the way a file
// transfer drives it: 64 KiB chunk records, a window of them in the channel, the oldest send
// awaited before the next goes in.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>
#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <qcoroabstractsocket.h>
#include <qcoroiodevice.h>
#include <qcorotask.h>
#include <qcorotcpserver.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "allocator.h"
#include "async.h"
#include "bench_support.h"
#include "crypto.h"
#include "json.h"
#include "node/chat_node_files.h"
#include "wire/identity.h"
#include "wire/secure_channel.h"
#include "wire/transport.h"

namespace {

using bench::fail;
using bench::mbPerSecond;

// One payload block and also one chunk record: 65536 bytes. A run's total is a whole number of MiB
// and so a multiple of this, which lets the block-counting send loops end exactly on the total.
constexpr qsizetype blockSize = 64 * 1024;
// The most unsent data rawRound leaves in the Qt socket before it waits, 64 blocks.
// QTcpSocket::write takes whatever it is given, so without this limit the whole payload would pile
// up in memory.
constexpr qint64 rawWriteAhead = 4 * 1024 * 1024;
// The highest figure of these rounds is kept for each measurement.
constexpr int rounds = 5;
// Chunk records in the channel at once, as a file transfer keeps them.
constexpr int sendWindow = FileTransfers::sendWindowChunks;
// channelRound puts this id on every chunk and channelReceiver fails on another one, so both
// processes must use the same constant.
const QString fileId = QStringLiteral("0b3c2c1e-5a7d-4f5e-9a44-3e6f6e0b8f21");

// Runs a task to its end from plain code by turning the event loop until the wrapper coroutine
// sets done. The lambda captures nothing and gets pointers as parameters: those are copied into
// the coroutine frame, while captures would die with the temporary closure at the first
// suspension. The locals they point to stay alive because this function does not return before
// done is set.
template <typename T>
T run(QCoro::Task<T> task) {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  auto body = [](QCoro::Task<T> t, std::optional<T>* v, std::exception_ptr* e, bool* d) -> QCoro::Task<void> {
    try {
      v->emplace(co_await t);
    } catch (...) {
      *e = std::current_exception();
    }
    *d = true;
  }(std::move(task), &value, &error, &done);
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  // An exception of the task was stored by the wrapper and surfaces here. One derived from
  // std::exception is printed and ends the process with code 1, which endChild sees when this runs
  // in a child.
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench_channel: %s\n", e.what());
      std::exit(1);
    }
  }
  return std::move(*value);
}

// Fills the block with a fixed pattern, so both processes and all rounds work on the same content:
// the bytes start 7, 38, 69 and wrap at 256.
QByteArray block() {
  QByteArray b(blockSize, Qt::Uninitialized);
  for (qsizetype i = 0; i < b.size(); ++i) b[i] = char(i * 31 + 7);
  return b;
}

// ---- the child ----

QCoro::Task<QTcpSocket*> dial(quint16 port) {
  auto* socket = new QTcpSocket;
  socket->connectToHost(QHostAddress::LocalHost, port);
  if (!co_await qCoro(socket).waitForConnected(10'000)) fail("cannot connect to the parent");
  co_return socket;
}

// Waits until the far end closes the channel, then closes this end.
QCoro::Task<void> untilClosed(std::shared_ptr<SecureChannel> channel) {
  try {
    auto messages = channel->messages();
    while (co_await messages.next()) {
    }
  } catch (const std::exception&) {
    // A reset from the far end is an end like any other here.
  }
  channel->close();
}

// Counts bytes until the total is in, acknowledges with one byte, then holds the connection until
// rawRound disconnects. The content is not checked.
QCoro::Task<int> rawReceiver(quint16 port, qint64 total) {
  QTcpSocket* socket = co_await dial(port);
  socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  qint64 received = 0;
  while (received < total) {
    // Bytes already buffered are read without waiting. The 30 s limit applies to each wait, not to
    // the whole transfer, so a slow but moving transfer goes on.
    if (socket->bytesAvailable() == 0 && !co_await qCoro(socket).waitForReadyRead(30'000)) fail("raw: stalled");
    received += socket->readAll().size();
  }
  // rawRound stops its clock on this byte, so its figure covers delivery of the whole payload and
  // not just the writes into local buffers.
  socket->write("k");
  socket->flush();
  co_await qCoro(socket).waitForDisconnected(30'000);
  delete socket;
  co_return 0;
}

// The same with plain blocking system calls, without Qt's buffers: the ceiling of TCP itself.
int posixReceiver(quint16 port, qint64 total) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("posix: connect");
  std::vector<char> buffer(1 << 20);
  qint64 received = 0;
  while (received < total) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    // Zero means the parent closed before the total arrived, a negative value an error; both end
    // the measurement.
    if (n <= 0) fail("posix: receive");
    received += n;
  }
  if (::send(fd, "k", 1, 0) != 1) fail("posix: acknowledge");
  char byte;
  // Reads until posixRound shuts the connection down. This also drains the surplus, since after a
  // partial send the sender may run past the total by less than one block.
  while (::recv(fd, &byte, 1, 0) > 0) {
  }
  ::close(fd);
  return 0;
}

// The receiving end of channelRound: handshake, chunks up to the total, one JSON record as
// acknowledgement, then wait for the close. Only chunk payload is counted, so record overhead does
// not enter the figure.
QCoro::Task<int> channelReceiver(quint16 port, qint64 total) {
  Identity me = co_await Identity::generate(QStringLiteral("receiver"));
  QTcpSocket* socket = co_await dial(port);
  auto channel = co_await SecureChannel::handshake(std::make_shared<SocketTransport>(socket), me, std::nullopt, true,
                                                   std::nullopt);
  qint64 received = 0;
  auto messages = channel->messages();
  while (received < total) {
    auto message = co_await messages.next();
    if (!message) fail("channel: ended early");
    // A record without chunk data, or with another id, must not count towards the total.
    if (!message->chunkData || message->chunkId != fileId) fail("channel: unexpected record");
    received += message->chunkData->size();
  }
  Json done = Json::object();
  // channelRound waits for a JSON record and does not look at its content.
  done["t"] = "done";
  co_await channel->sendJson(done);
  co_await untilClosed(channel);
  co_return 0;
}

// Makes one connection after another with a single identity. The next dial comes only after the
// parent has closed the previous channel, so handshakes never overlap and identity generation is
// paid once.
QCoro::Task<int> handshakeDialler(quint16 port, qint64 count) {
  Identity me = co_await Identity::generate(QStringLiteral("dialler"));
  for (qint64 i = 0; i < count; ++i) {
    QTcpSocket* socket = co_await dial(port);
    auto channel = co_await SecureChannel::handshake(std::make_shared<SocketTransport>(socket), me, std::nullopt, true,
                                                     std::nullopt);
    co_await untilClosed(channel);
  }
  co_return 0;
}

// ---- the parent ----

struct Child {
  std::unique_ptr<QProcess> process;
  // Null for a handshakes child, whose connections handshakeRound accepts itself. In the other
  // modes the round that started the child deletes it or passes it to its transport.
  QTcpSocket* socket = nullptr;
};

// Pins this process to one half of the cores: the first (0) or the second (1).
bool pinToHalf(int half) {
  // With 8 cores half 0 is cores 0 to 3 and half 1 is 4 to 7. With 5, the division gives halves of
  // 2 and core 4 belongs to neither. Below 4 cores nothing changes and the result is false.
  const int cores = int(std::thread::hardware_concurrency());
  if (cores < 4) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i = half * (cores / 2); i < (half + 1) * (cores / 2); ++i) CPU_SET(i, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

void unpin() {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i = 0; i < int(std::thread::hardware_concurrency()); ++i) CPU_SET(i, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// Set while the children should pin themselves to the second half of the cores.
bool pinChildren = false;

// Starts this same executable in peer mode and, except for handshakes, accepts its connection. The
// server must be listening already, as its port goes on the command line, and rounds must run one
// at a time so that the next connection is that of this child.
QCoro::Task<Child> startChild(QTcpServer& server, const QString& mode, qint64 amount) {
  Child child;
  child.process = std::make_unique<QProcess>();
  if (pinChildren) {
    // Starts from the system environment because setProcessEnvironment replaces the whole set. The
    // child tests only whether the variable exists.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TESSARO_BENCH_PIN"), QStringLiteral("1"));
    child.process->setProcessEnvironment(environment);
  }
  // The child writes straight to this process's output and error streams, so its failure messages
  // are visible.
  child.process->setProcessChannelMode(QProcess::ForwardedChannels);
  child.process->start(QCoreApplication::applicationFilePath(),
                       {QStringLiteral("--peer"), mode, QString::number(server.serverPort()), QString::number(amount)});
  if (!child.process->waitForStarted(10'000)) fail("cannot start the child");
  if (mode != QStringLiteral("handshakes")) {
    child.socket = co_await qCoro(server).waitForNewConnection(10'000);
    if (!child.socket) fail("the child did not connect");
  }
  co_return child;
}

void endChild(Child& child) {
  // This blocks without turning the event loop, so a round must have ended its connection first;
  // otherwise the child still waits for that end.
  if (!child.process->waitForFinished(30'000) || child.process->exitCode() != 0) fail("the child failed");
}

QCoro::Task<double> rawRound(QTcpServer& server, qint64 total) {
  Child child = co_await startChild(server, QStringLiteral("raw"), total);
  QTcpSocket* socket = child.socket;
  socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  const QByteArray data = block();
  QElapsedTimer timer;
  timer.start();
  // Writes block by block and pauses while more than rawWriteAhead bytes are unsent, giving the
  // event loop the chance to send them.
  for (qint64 sent = 0; sent < total; sent += data.size()) {
    while (socket->bytesToWrite() > rawWriteAhead) co_await qCoro(socket).waitForBytesWritten(30'000);
    socket->write(data);
  }
  // Waiting here also lets the socket send the rest of its buffer; the clock stops only after the
  // receiver's byte has arrived.
  while (socket->bytesAvailable() == 0) {
    if (!co_await qCoro(socket).waitForReadyRead(30'000)) fail("raw: no acknowledgement");
  }
  const qint64 ns = timer.nsecsElapsed();
  // rawReceiver stays in its wait until this disconnect, so it has to come before endChild.
  socket->disconnectFromHost();
  endChild(child);
  delete socket;
  co_return mbPerSecond(total, ns);
}

QCoro::Task<double> posixRound(QTcpServer& server, qint64 total) {
  Child child = co_await startChild(server, QStringLiteral("posix"), total);
  // The descriptor still belongs to the Qt socket and is only borrowed. Qt sockets are
  // non-blocking, and in that mode send would return -1 as soon as the kernel buffer is full,
  // which the loop below takes for a failure.
  const int fd = int(child.socket->socketDescriptor());
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const QByteArray data = block();
  QElapsedTimer timer;
  timer.start();
  for (qint64 sent = 0; sent < total;) {
    // A send may take part of the block. The next one starts at the front of the block again,
    // which is fine because the receiver only counts bytes.
    const ssize_t n = ::send(fd, data.constData(), size_t(data.size()), 0);
    if (n <= 0) fail("posix: send");
    sent += n;
  }
  char ack;
  if (::recv(fd, &ack, 1, 0) != 1) fail("posix: no acknowledgement");
  const qint64 ns = timer.nsecsElapsed();
  ::shutdown(fd, SHUT_RDWR);
  // Comes after the shutdown, which makes the last recv loop of the child return 0 and lets it
  // exit.
  endChild(child);
  delete child.socket;
  co_return mbPerSecond(total, ns);
}

QCoro::Task<double> channelRound(QTcpServer& server, Identity me, qint64 total) {
  Child child = co_await startChild(server, QStringLiteral("channel"), total);
  // The handshake is finished before the clock starts, so the figure covers the transfer alone.
  auto channel = co_await SecureChannel::handshake(std::make_shared<SocketTransport>(child.socket), me, std::nullopt,
                                                   false, std::nullopt);
  const QByteArray data = block();
  QElapsedTimer timer;
  timer.start();
  std::deque<QCoro::Task<void>> inFlight;
  for (qint64 sent = 0; sent < total; sent += data.size()) {
    inFlight.push_back(channel->sendChunk(fileId, data));
    // Checked after the push, so sendWindow + 1 tasks are held while the oldest is awaited.
    // Awaiting in sending order also rethrows the error of a failed send here.
    if (int(inFlight.size()) > sendWindow) {
      QCoro::Task<void> oldest = std::move(inFlight.front());
      inFlight.pop_front();
      co_await std::move(oldest);
    }
  }
  // Sends still in the window are part of the payload and must finish before the acknowledgement
  // can come.
  while (!inFlight.empty()) {
    QCoro::Task<void> oldest = std::move(inFlight.front());
    inFlight.pop_front();
    co_await std::move(oldest);
  }
  auto done = co_await channel->messages().next();
  const qint64 ns = timer.nsecsElapsed();
  if (!done || !done->json) fail("channel: no acknowledgement");
  // The child sits in untilClosed by now, and this close lets it finish before endChild blocks on
  // it.
  channel->close();
  endChild(child);
  co_return mbPerSecond(total, ns);
}

QCoro::Task<double> handshakeRound(QTcpServer& server, Identity me, qint64 count) {
  Child child = co_await startChild(server, QStringLiteral("handshakes"), count);
  QElapsedTimer timer;
  timer.start();
  for (qint64 i = 0; i < count; ++i) {
    QTcpSocket* socket = co_await qCoro(server).waitForNewConnection(10'000);
    if (!socket) fail("handshakes: the child did not connect");
    // The first connection arrives only after the child has started and generated its identity;
    // restarting here keeps both out of the rate.
    if (i == 0) timer.restart();
    auto channel = co_await SecureChannel::handshake(std::make_shared<SocketTransport>(socket), me, std::nullopt, false,
                                                     std::nullopt);
    // The dialler waits for this close before it connects again.
    channel->close();
  }
  const qint64 ns = timer.nsecsElapsed();
  endChild(child);
  co_return double(count - 1) / (double(ns) / 1e9);
}

double aeadRate(qint64 total) {
  crypto::Aead aead(crypto::randomBytes(32));
  QByteArray nonce(12, '\0');
  const QByteArray data = block();
  QElapsedTimer timer;
  timer.start();
  quint64 counter = 0;
  for (qint64 done = 0; done < total; done += data.size()) {
    // A nonce must not repeat under one key, so the counter goes big-endian into the last 8 of the
    // 12 bytes and the first 4 stay zero. Record 1, for example, differs from record 0 in the last
    // byte only.
    qToBigEndian<quint64>(counter++, nonce.data() + 4);
    const QByteArray sealed = aead.seal(nonce, data);
    // The sealed record is the ciphertext plus a 16-byte tag: 65536 bytes become 65552.
    if (sealed.size() != data.size() + 16) fail("aead");
  }
  return mbPerSecond(total, timer.nsecsElapsed());
}

// Opens one sealed record again and again, which needs no new nonce. Each pass counts the
// plaintext size without the tag, so the rate compares directly with aeadRate.
double aeadOpenRate(qint64 total) {
  crypto::Aead aead(crypto::randomBytes(32));
  const QByteArray nonce(12, '\0');
  const QByteArray sealed = aead.seal(nonce, block());
  QElapsedTimer timer;
  timer.start();
  for (qint64 done = 0; done < total; done += blockSize) {
    if (!aead.open(nonce, sealed)) fail("aead open");
  }
  return mbPerSecond(total, timer.nsecsElapsed());
}

QCoro::Task<int> parent(qint64 megabytes) {
  const qint64 total = megabytes * 1024 * 1024;
  QTcpServer server;
  // Port 0 lets the system choose a free port; the children learn it from their arguments.
  if (!server.listen(QHostAddress::LocalHost, 0)) fail("cannot listen on 127.0.0.1");
  Identity me = co_await Identity::generate(QStringLiteral("sender"));

  double aead = 0, aeadOpen = 0, qtTcp = 0, posixTcp = 0, channel = 0;
  // Each round takes all five measurements in turn, so a busy spell of the machine does not fall
  // on one kind alone.
  for (int round = 0; round < rounds; ++round) {
    aead = std::max(aead, aeadRate(total));
    aeadOpen = std::max(aeadOpen, aeadOpenRate(total));
    qtTcp = std::max(qtTcp, co_await rawRound(server, total));
    posixTcp = std::max(posixTcp, co_await posixRound(server, total));
    channel = std::max(channel, co_await channelRound(server, me, total));
  }
  // The same with each process on cores of its own.
  double pinned = 0;
  // Where pinning is refused, pinned stays 0, and the report takes that as not measured.
  if (pinToHalf(0)) {
    pinChildren = true;
    for (int round = 0; round < rounds; ++round) pinned = std::max(pinned, co_await channelRound(server, me, total));
    // Must be cleared before the handshake rounds, or their children would pin themselves as well.
    pinChildren = false;
    unpin();
  }
  // The stricter of the two TCP figures makes the bound.
  const double tcp = std::max(qtTcp, posixTcp);
  // The time per byte of sealing and of sending, added as if done one after the other. With TCP at
  // 3000 MB/s and sealing at 1500 MB/s the bound is 1000 MB/s.
  const double bound = 1.0 / (1.0 / tcp + 1.0 / aead);
  double handshakes = 0;
  for (int round = 0; round < rounds; ++round)
    handshakes = std::max(handshakes, co_await handshakeRound(server, me, 300));

  std::printf("payload per run                         %lld MiB in %lld-byte chunk records\n",
              static_cast<long long>(megabytes), static_cast<long long>(blockSize));
  std::printf("ChaCha20-Poly1305 seal, in process      %9.1f MB/s\n", aead);
  std::printf("ChaCha20-Poly1305 open, in process      %9.1f MB/s\n", aeadOpen);
  std::printf("raw TCP, Qt sockets, two processes      %9.1f MB/s\n", qtTcp);
  std::printf("raw TCP, blocking calls, two processes  %9.1f MB/s\n", posixTcp);
  std::printf("secure channel, two processes           %9.1f MB/s\n", channel);
  if (pinned > 0)
    std::printf("secure channel, pinned to own cores     %9.1f MB/s  = %.1f %% of the bound\n", pinned,
                100.0 * pinned / (1.0 / (1.0 / std::max(qtTcp, posixTcp) + 1.0 / aead)));
  else
    std::printf("secure channel, pinned: fewer than 4 cores, not measured\n");
  std::printf("1/(1/TCP + 1/AEAD), faster TCP figure    %9.1f MB/s\n", bound);
  std::printf("channel / bound                         %9.1f %%   (target >= 70 %%)\n", 100.0 * channel / bound);
  std::printf("channel / raw TCP                       %9.1f %%\n", 100.0 * channel / tcp);
  std::printf("channel / AEAD seal                     %9.1f %%\n", 100.0 * channel / aead);
  std::printf("handshakes, sequential, two processes   %9.1f per second\n", handshakes);
  std::fflush(stdout);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  allocator::keepFreedMemory();  // as the program does
  QCoreApplication app(argc, argv);
  // Warnings go to the error stream and stay out of the table on standard output.
  async::setWarningSink([](const QString& text) { std::fprintf(stderr, "%s\n", qPrintable(text)); });
  const QStringList args = app.arguments();
  if (args.size() >= 5 && args[1] == QStringLiteral("--peer")) {
    // A child inherits the affinity of its parent, which is on the first half at this time, so it
    // has to move itself. It does so before the transfer begins.
    if (qEnvironmentVariableIsSet("TESSARO_BENCH_PIN")) pinToHalf(1);
    const quint16 port = quint16(args[3].toUInt());
    const qint64 amount = args[4].toLongLong();
    if (args[2] == QStringLiteral("raw")) return run(rawReceiver(port, amount));
    // Called without run because it is a plain blocking function and needs no event loop.
    if (args[2] == QStringLiteral("posix")) return posixReceiver(port, amount);
    if (args[2] == QStringLiteral("channel")) return run(channelReceiver(port, amount));
    if (args[2] == QStringLiteral("handshakes")) return run(handshakeDialler(port, amount));
    fail("unknown peer mode");
  }
  // Without an argument the payload is 1024 MiB. Smaller values are raised to 16, and so is text
  // that is not a number, since it parses as 0.
  const qint64 megabytes = args.size() >= 2 ? std::max<qint64>(16, args[1].toLongLong()) : 1024;
  return run(parent(megabytes));
}
