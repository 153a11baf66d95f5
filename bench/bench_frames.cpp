// Frame decoding throughput: frames per second and MB/s.
//
//   bench_frames [total MiB per case, default 512]
//
// Cases: 64 KiB payloads arriving in 16 KiB chunks (every frame straddles chunks and is
// copied once), 64 KiB payloads arriving one frame per chunk (views, no copy), 16 such
// frames per 1 MiB chunk, small 200-byte payloads in 16 KiB chunks, and 64 KiB payloads
// end to end through a SocketTransport on 127.0.0.1.
#include "async.h"
#include "wire/protocol.h"
#include "wire/transport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <cstdio>
#include <memory>

namespace {

// Starts the task and blocks until it finishes by spinning a nested event loop, so sockets and
// timers are still served meanwhile. The closure `runner` and the task `running` are named locals
// because the coroutine uses the captures until it ends.
template <typename T>
T run(QCoro::Task<T> task) {
  QEventLoop loop;
  bool done = false;
  std::optional<T> result;
  auto runner = [&]() -> QCoro::Task<void> {
    result.emplace(co_await std::move(task));
    done = true;
    loop.quit();
  };
  // The task starts at once and may finish without suspending, as replayed chunks allow. Its
  // quit() then came before exec() and has no effect, so entering the loop would never return.
  auto running = runner();
  if (!done) loop.exec();
  return std::move(*result);
}

// The read position is shared by successive calls of the lambda but fresh for each replay, so
// several rounds can run over the same chunks.
async::Stream<QByteArray> replay(std::shared_ptr<const QList<QByteArray>> chunks) {
  auto next = std::make_shared<qsizetype>(0);
  return async::Stream<QByteArray>([chunks, next]() -> QCoro::Task<std::optional<QByteArray>> {
    if (*next >= chunks->size()) co_return std::nullopt;
    co_return chunks->at((*next)++);
  });
}

struct Count {
  qint64 frames = 0;
  qint64 bytes = 0;
  quint64 check = 0;
};

QCoro::Task<Count> drain(async::Stream<protocol::ByteView> frames) {
  Count count;
  while (auto frame = co_await frames.next()) {
    ++count.frames;
    count.bytes += frame->size();
    // The emptiness test keeps the index from becoming -1 on a zero-length payload.
    if (!frame->isEmpty()) count.check += static_cast<unsigned char>(frame->at(frame->size() - 1));
  }
  co_return count;
}

// MB here means 10^6 bytes, while the command line argument counts MiB.
void report(const char* name, const Count& count, qint64 nanos) {
  const double seconds = static_cast<double>(nanos) / 1e9;
  std::printf("%-46s %8lld frames  %9.0f frames/s  %8.1f MB/s\n", name, static_cast<long long>(count.frames),
              static_cast<double>(count.frames) / seconds, static_cast<double>(count.bytes) / 1e6 / seconds);
}

// The byte stream of `frames` frames of `payload` bytes, cut into chunks of `chunk`
// bytes (0: one chunk per frame).
std::shared_ptr<const QList<QByteArray>> makeChunks(qsizetype payload, qint64 frames, qsizetype chunk) {
  QByteArray body(payload, Qt::Uninitialized);
  for (qsizetype i = 0; i < payload; ++i) body[i] = static_cast<char>(i * 31);
  const QByteArray frame = protocol::encodeFrame(body);
  auto chunks = std::make_shared<QList<QByteArray>>();
  if (chunk == 0) {
    // Constructing from pointer and size copies the bytes, giving each chunk its own buffer;
    // appending `frame` itself would share one buffer among all of them.
    for (qint64 i = 0; i < frames; ++i) chunks->append(QByteArray(frame.constData(), frame.size()));
    return chunks;
  }
  QByteArray stream;
  stream.reserve(frame.size() * frames);
  for (qint64 i = 0; i < frames; ++i) stream += frame;
  // mid() stops at the end of the stream, so the last chunk may be shorter.
  for (qsizetype at = 0; at < stream.size(); at += chunk) chunks->append(stream.mid(at, chunk));
  return chunks;
}

void decodeCase(const char* name, qsizetype payload, qsizetype chunk, qint64 totalBytes) {
  // Each frame takes 4 bytes beyond its payload: 512 MiB / 65540 gives 8191 frames.
  const qint64 frames = std::max<qint64>(1, totalBytes / (payload + 4));
  const auto chunks = makeChunks(payload, frames, chunk);
  qint64 best = std::numeric_limits<qint64>::max();
  Count count;
  // The chunks are built before the clock starts, and the fastest of three rounds is reported.
  for (int round = 0; round < 3; ++round) {
    QElapsedTimer timer;
    timer.start();
    count = run(drain(FrameDecoder::bind(replay(chunks))));
    best = std::min(best, timer.nsecsElapsed());
  }
  if (count.frames != frames)
    std::fprintf(stderr, "%s: %lld frames, expected %lld\n", name, static_cast<long long>(count.frames),
                 static_cast<long long>(frames));
  report(name, count, best);
}

void socketCase(qint64 totalBytes) {
  QTcpServer server;
  if (!server.listen(QHostAddress::LocalHost, 0)) {
    std::fprintf(stderr, "listen failed\n");
    return;
  }
  auto* client = new QTcpSocket;
  client->connectToHost(QHostAddress::LocalHost, server.serverPort());
  QEventLoop wait;
  QObject::connect(&server, &QTcpServer::newConnection, &wait, &QEventLoop::quit);
  // A connection already queued would not signal again, so the loop is entered only when none is
  // pending.
  if (!server.hasPendingConnections()) wait.exec();
  SocketTransport receiver(server.nextPendingConnection());
  SocketTransport sender(client);

  const qsizetype payload = 64 * 1024;
  const qint64 frames = totalBytes / (payload + 4);
  QByteArray body(payload, 'p');
  const QByteArray frame = protocol::encodeFrame(body);

  auto send = [&]() -> QCoro::Task<void> {
    for (qint64 i = 0; i < frames; ++i) {
      sender.add(frame);
      // Flushing after every 16th frame bounds what is queued to about 1 MiB.
      if (i % 16 == 15) co_await sender.flush();
    }
    // Sends the remainder: with 4095 frames, the last 15 follow the final flush inside the loop.
    co_await sender.flush();
    // Closing the sending side ends the receiver's input, which is what lets drain() return.
    sender.destroy();
  };
  QElapsedTimer timer;
  timer.start();
  // Sender and receiver share this thread: send() runs to its first suspension here, then
  // continues inside the event loop of run().
  auto sending = send();
  auto count = run(drain(FrameDecoder::bind(receiver.input())));
  report("64 KiB payloads over loopback TCP", count, timer.nsecsElapsed());
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const qint64 mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 512;
  // Text that is not a number parses as 0 and is raised to 1 MiB.
  const qint64 total = std::max<qint64>(1, mib) * 1024 * 1024;
  decodeCase("64 KiB payloads in 16 KiB chunks", 64 * 1024, 16 * 1024, total);
  decodeCase("64 KiB payloads, one chunk per frame", 64 * 1024, 0, total);
  // The extra 64 bytes are 16 headers of 4 bytes, so a chunk holds exactly 16 whole frames and
  // none straddles.
  decodeCase("64 KiB payloads, 16 frames per 1 MiB chunk", 64 * 1024, 1024 * 1024 + 64, total);
  decodeCase("200-byte payloads in 16 KiB chunks", 200, 16 * 1024, total / 8);
  socketCase(total / 2);
  return 0;
}
