// Frames, the frame decoder, the JSON codec and the value checks of received JSON.
#include "async.h"
#include "frames_await.h"
#include "wire/protocol.h"

#include <QtTest>
#include <memory>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer's allocator interface.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace test_protocol {

using framestest::awaitTask;
using protocol::ByteView;

namespace {

// A scripted input: hands out the given chunks one per pull and records how often it
// was pulled and whether it was cancelled.
struct Probe {
  // The pull that finds the input at its end is counted as well.
  int pulls = 0;
  bool cancelled = false;
};

// The queue and the probe are shared because the stream's callbacks outlive this call and the test
// reads the probe afterwards. Without a probe from the caller a private one is made, so the
// callbacks need no null check.
async::Stream<QByteArray> chunkStream(QList<QByteArray> chunks, std::shared_ptr<Probe> probe = {},
                                      std::exception_ptr errorAtEnd = {}) {
  if (!probe) probe = std::make_shared<Probe>();
  auto queue = std::make_shared<QList<QByteArray>>(std::move(chunks));
  return async::Stream<QByteArray>(
      [queue, probe, errorAtEnd]() -> QCoro::Task<std::optional<QByteArray>> {
        ++probe->pulls;
        if (queue->isEmpty()) {
          // Thrown on every pull once the chunks are used up, not just on the first, so a decoder
          // that asked again would meet the error again.
          if (errorAtEnd) std::rethrow_exception(errorAtEnd);
          co_return std::nullopt;
        }
        co_return queue->takeFirst();
      },
      [probe]() { probe->cancelled = true; });
}

// Takes the stream by value so that the coroutine owns it while suspended; a reference to the
// temporary that callers pass could dangle. The views are returned as they came, which lets a test
// check whose storage they share.
QCoro::Task<QList<ByteView>> collectViews(async::Stream<ByteView> frames) {
  QList<ByteView> out;
  while (auto frame = co_await frames.next()) out.append(*frame);
  co_return out;
}

QList<QByteArray> collect(async::Stream<ByteView> frames) {
  QList<QByteArray> out;
  for (const ByteView& v : awaitTask(collectViews(std::move(frames)))) out.append(v.toByteArray());
  return out;
}

// Takes a reference, so a test can pull from the same stream again after an error or a cancel.
std::optional<ByteView> pullOne(async::Stream<ByteView>& frames) { return awaitTask(frames.next()); }

// Builds the length prefix without encodeFrame, so the encoder is checked against something other
// than itself. For 258 the bytes are 00 00 01 02.
QByteArray header(quint32 n) {
  QByteArray h(4, Qt::Uninitialized);
  qToBigEndian<quint32>(n, h.data());
  return h;
}

// The step of 7 visits all 256 byte values before repeating, so a payload shifted or cut by fewer
// than 256 bytes no longer compares equal. A constant fill would hide such mistakes.
QByteArray pattern(qsizetype size, char seed) {
  QByteArray bytes(size, Qt::Uninitialized);
  for (qsizetype i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7);
  return bytes;
}

// Bytes the heap holds for the program right now.
qint64 heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer brings its own allocator, and the C library's figures would not include what it
  // hands out.
  return qint64(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 info = mallinfo2();
  // Large blocks are mapped separately and appear in hblkhd, not in uordblks. Without that term a
  // big reserved buffer could go unnoticed.
  return qint64(info.uordblks + info.hblkhd);
#endif
}

// The last piece is whatever remains: 10 bytes in steps of 4 give 4, 4 and 2. Empty input gives no
// chunks at all.
QList<QByteArray> splitEvery(const QByteArray& bytes, qsizetype size) {
  QList<QByteArray> out;
  for (qsizetype i = 0; i < bytes.size(); i += size) out.append(bytes.mid(i, size));
  return out;
}

}  // namespace

// The decoder tests feed scripted chunks or a pipe into FrameDecoder::bind and then pull frames
// one at a time, watching how far the input was read. The JSON and value checks need no stream and
// mostly run from tables.
class TestProtocol : public QObject {
  Q_OBJECT

 private slots:
  void encodeFrameWritesBigEndianLength_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("three bytes") << QByteArray("abc");
    QTest::newRow("300 bytes") << pattern(300, 1);
    // The limit applies to receiving only: the encoder still writes a payload one byte above it. A
    // caller that sends such a frame must expect the decoder at the other end to refuse it.
    QTest::newRow("over the receive limit") << pattern(protocol::maxFramePayload + 1, 3);
  }
  void encodeFrameWritesBigEndianLength() {
    QFETCH(QByteArray, payload);
    const QByteArray frame = protocol::encodeFrame(payload);
    QCOMPARE(frame.size(), payload.size() + 4);
    QCOMPARE(frame.left(4), header(static_cast<quint32>(payload.size())));
    QCOMPARE(frame.mid(4), payload);
  }

  void encodeFrameOfKnownBytes() {
    QCOMPARE(protocol::encodeFrame(QByteArray()), QByteArray::fromHex("00000000"));
    // 258 is 0x0102, two different bytes, so a swapped byte order would show up as 02 01 00 00.
    QCOMPARE(protocol::encodeFrame(pattern(258, 0)).left(4), QByteArray::fromHex("00000102"));
  }

  // The rows move the chunk borders through header and payload; the frames that come out must not
  // depend on where the borders fall.
  void decoderCutsChunks_data() {
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<QList<QByteArray>>("frames");

    const QByteArray a = pattern(10, 'a');
    const QByteArray b = pattern(1, 'b');
    // 70,000 bytes need three bytes of the length field, and with the header they make 71 chunks
    // of up to 1000 bytes, the last holding 4.
    const QByteArray c = pattern(70000, 'c');
    const QByteArray d = pattern(33, 'd');
    const QByteArray fa = protocol::encodeFrame(a);
    const QByteArray fc = protocol::encodeFrame(c);
    const QByteArray fd = protocol::encodeFrame(d);

    // A length of zero is a complete frame with an empty payload and must not be taken for the end
    // of the stream.
    QTest::newRow("one empty frame") << QList<QByteArray>{QByteArray::fromHex("00000000")}
                                     << QList<QByteArray>{QByteArray()};
    QTest::newRow("empty frames back to back")
        << QList<QByteArray>{QByteArray::fromHex("0000000000000000")} << QList<QByteArray>{QByteArray(), QByteArray()};
    QTest::newRow("header split 1 + 3") << QList<QByteArray>{fa.left(1), fa.mid(1, 3), fa.mid(4)}
                                        << QList<QByteArray>{a};
    QTest::newRow("header split 1 + 3 with the payload")
        << QList<QByteArray>{fa.left(1), fa.mid(1)} << QList<QByteArray>{a};
    QTest::newRow("header split 2 + 2") << QList<QByteArray>{fa.left(2), fa.mid(2)} << QList<QByteArray>{a};
    QTest::newRow("payload over many chunks") << splitEvery(fc, 1000) << QList<QByteArray>{c};
    QTest::newRow("payload byte by byte") << splitEvery(fa, 1) << QList<QByteArray>{a};
    // A frame of a is 14 bytes long. The first chunk ends with its header and 3 payload bytes, and
    // the other 7 bytes open the second chunk.
    QTest::newRow("three frames and a partial fourth")
        << QList<QByteArray>{fa + protocol::encodeFrame(b) + fd + fa.left(7), fa.mid(7)}
        << QList<QByteArray>{a, b, d, a};
    QTest::newRow("fourth frame's header cut")
        << QList<QByteArray>{fa + fa + fa + fd.left(2), fd.mid(2)} << QList<QByteArray>{a, a, a, d};
    // Only nullopt ends the input. An empty chunk carries no bytes, and the decoder goes on to the
    // next one.
    QTest::newRow("empty chunks are skipped")
        << QList<QByteArray>{QByteArray(), fa.left(5), QByteArray(), fa.mid(5)} << QList<QByteArray>{a};
    // The first chunk ends 496 bytes into the payload of c. The next one brings the remaining
    // 69,504 and then two whole frames, so the decoder must go from assembling back to cutting at
    // the right offset.
    QTest::newRow("straddling frame then frames inside the next chunk")
        << QList<QByteArray>{fa + fc.left(500), fc.mid(500) + fd + fa} << QList<QByteArray>{a, c, d, a};
    // An input that stops inside a header or a payload ends the frames quietly: no error is raised
    // and no partial frame is handed out.
    QTest::newRow("input ends after 3 bytes")
        << QList<QByteArray>{QByteArray::fromHex("000000")} << QList<QByteArray>{};
    QTest::newRow("input ends mid payload") << QList<QByteArray>{fa + fc.left(1000)} << QList<QByteArray>{a};
    // The limit is inclusive: a payload of exactly maxFramePayload bytes passes.
    QTest::newRow("largest payload") << splitEvery(protocol::encodeFrame(pattern(protocol::maxFramePayload, 'm')),
                                                   65536)
                                     << QList<QByteArray>{pattern(protocol::maxFramePayload, 'm')};
  }
  void decoderCutsChunks() {
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(QList<QByteArray>, frames);
    QCOMPARE(collect(FrameDecoder::bind(chunkStream(chunks))), frames);
  }

  void frameTooLargeRaisedOnceHeaderIsIn_data() {
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<int>("framesBefore");
    QTest::addColumn<int>("pullsAtError");
    // 0x00100001 is 1,048,577. No payload byte follows, so the length alone must be enough to
    // raise the error.
    QTest::newRow("header alone") << QList<QByteArray>{QByteArray::fromHex("00100001")} << 0 << 1;
    QTest::newRow("header split 1 + 3") << QList<QByteArray>{QByteArray::fromHex("00"), QByteArray::fromHex("100001")}
                                        << 0 << 2;
    // The frame of x comes out first and the error waits for the next pull. The second chunk, with
    // payload bytes, must stay unread, so the count of pulls remains 1.
    QTest::newRow("after a frame in the same chunk")
        << QList<QByteArray>{protocol::encodeFrame("x") + QByteArray::fromHex("00100001"), pattern(100, 'p')} << 1 << 1;
    // Held in a signed 32-bit number this length would be -1 and slip under a check for being too
    // large.
    QTest::newRow("largest 32-bit length") << QList<QByteArray>{QByteArray::fromHex("ffffffff")} << 0 << 1;
  }
  void frameTooLargeRaisedOnceHeaderIsIn() {
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(int, framesBefore);
    QFETCH(int, pullsAtError);
    auto probe = std::make_shared<Probe>();
    auto frames = FrameDecoder::bind(chunkStream(chunks, probe));
    for (int i = 0; i < framesBefore; ++i) QVERIFY(pullOne(frames).has_value());
    // The refused length is read back from the input itself. When a frame precedes it, it starts
    // after that frame's 5 bytes: 4 of header and the single x.
    const quint32 n = qFromBigEndian<quint32>(chunks.join().constData() + (framesBefore ? 5 : 0));
    try {
      pullOne(frames);
      QFAIL("no error raised");
    } catch (const protocol::WireError& e) {
      QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Frame too large: %1 bytes").arg(n));
    }
    // Raised before any payload was asked for; the input is cancelled and the frames end.
    QCOMPARE(probe->pulls, pullsAtError);
    QVERIFY(probe->cancelled);
    // The error is raised once; later pulls report the end. The unchanged count below shows that
    // they no longer touch the input.
    QVERIFY(!pullOne(frames).has_value());
    QCOMPARE(probe->pulls, pullsAtError);
  }

  // The counterpart of the refusal above: a length equal to the limit is accepted, and the pull
  // stays open until the last payload byte is in.
  void largestHeaderWaitsForItsPayload() {
    async::Pipe<QByteArray> pipe;
    auto frames = FrameDecoder::bind(pipe.stream());
    pipe.push(header(protocol::maxFramePayload));
    auto pending = frames.next();
    // Gives the waiting coroutine a chance to run, so that not being ready means it lacks bytes
    // and not that it had no turn.
    QCoreApplication::processEvents();
    QVERIFY(!pending.isReady());
    const QByteArray payload = pattern(protocol::maxFramePayload, 'z');
    pipe.push(payload.left(100000));
    QCoreApplication::processEvents();
    QVERIFY(!pending.isReady());
    pipe.push(payload.mid(100000));
    const auto frame = awaitTask(std::move(pending));
    QVERIFY(frame.has_value());
    QCOMPARE(frame->size(), protocol::maxFramePayload);
    QVERIFY(frame->view() == QByteArrayView(payload));
  }

  // A header that announces a large payload costs nothing until the payload comes: the
  // buffer of a frame in assembly grows with what arrived, it is not reserved up front.
  void announcedLengthIsNotReserved() {
    // Several decoders at once make a reserved buffer per decoder add up to far more than the
    // ordinary noise of the heap.
    constexpr int bindings = 8;
    std::vector<async::Pipe<QByteArray>> pipes(bindings);
    std::vector<async::Stream<ByteView>> frames;
    std::vector<QCoro::Task<std::optional<ByteView>>> pending;
    // Measured after the pipes exist, so the difference covers the decoders, their waiting pulls
    // and the small chunks pushed to them.
    const qint64 before = heapInUse();
    for (auto& pipe : pipes) {
      frames.push_back(FrameDecoder::bind(pipe.stream()));
      // Ten payload bytes follow the header so that assembly has really begun; a header alone
      // might not have made the decoder create its buffer yet.
      pipe.push(header(protocol::maxFramePayload) + QByteArray(10, 'x'));
      pending.push_back(frames.back().next());
    }
    QCoreApplication::processEvents();
    for (auto& task : pending) QVERIFY(!task.isReady());
    const qint64 held = heapInUse() - before;
    // Allows 64 KiB per decoder, 524,288 bytes for the eight, which leaves room for coroutine and
    // stream bookkeeping but not for eight full payloads.
    QVERIFY2(held < bindings * 64 * 1024, qPrintable(QString::number(held)));
    // The frame still completes as the rest arrives.
    const QByteArray rest = pattern(protocol::maxFramePayload - 10, 'r');
    pipes[0].push(rest.left(300'000));
    pipes[0].push(rest.mid(300'000));
    const auto frame = awaitTask(std::move(pending[0]));
    QVERIFY(frame.has_value());
    QCOMPARE(frame->size(), protocol::maxFramePayload);
    QVERIFY(frame->view() == QByteArrayView(QByteArray(10, 'x') + rest));
    // Seven pulls are still waiting. Cancelling ends them before the tasks, the streams and the
    // pipes are destroyed, in that order.
    for (auto& stream : frames) stream.cancel();
  }

  // A limit of the consumer's own, changed between two frames of the same chunk.
  void consumerLimit() {
    // The limit is shared with the decoder, so the test can change it after binding.
    auto limit = std::make_shared<qint64>(10);
    {
      auto frames = FrameDecoder::bind(chunkStream({protocol::encodeFrame(QByteArray(11, 'a'))}), limit);
      QVERIFY_THROWS_EXCEPTION(protocol::WireError, pullOne(frames));
    }
    // The same input once more, because the macro above checks the type of the exception but does
    // not give access to its text.
    try {
      auto frames = FrameDecoder::bind(chunkStream({protocol::encodeFrame(QByteArray(11, 'a'))}), limit);
      pullOne(frames);
      QFAIL("no error");
    } catch (const protocol::WireError& error) {
      QCOMPARE(QString::fromUtf8(error.what()), QStringLiteral("Frame too large: 11 bytes"));
    }
    // The first frame under the small limit, the next under the raised one.
    auto frames = FrameDecoder::bind(
        chunkStream({protocol::encodeFrame(QByteArray(10, 'a')) + protocol::encodeFrame(QByteArray(500, 'b'))}), limit);
    // Ten bytes against a limit of ten pass, so this limit is inclusive too.
    const auto first = pullOne(frames);
    QVERIFY(first && first->size() == 10);
    *limit = protocol::maxFramePayload;
    // Both frames arrived in one chunk, yet 500 bytes are accepted. The length is therefore
    // checked against the limit when the frame is pulled; a decoder that checked the whole chunk
    // ahead would have refused it at 10.
    const auto second = pullOne(frames);
    QVERIFY(second && second->size() == 500);
  }

  void frameInsideOneChunkSharesItsBytes() {
    const QByteArray a = pattern(10, 'a');
    const QByteArray b = pattern(5000, 'b');
    const QByteArray c = pattern(20, 'c');
    // The first chunk holds all of a, then the header of b and 96 of its 5000 payload bytes. The
    // second brings the other 4904 and the whole of c, so b alone needs assembling.
    const QByteArray first = protocol::encodeFrame(a) + protocol::encodeFrame(b).left(100);
    const QByteArray second = protocol::encodeFrame(b).mid(100) + protocol::encodeFrame(c);
    const QList<ByteView> views = awaitTask(collectViews(FrameDecoder::bind(chunkStream({first, second}))));
    QCOMPARE(views.size(), 3);
    // The chunk handed to the decoder and our copy share one buffer (implicit sharing).
    QVERIFY(views[0].sharesStorageWith(first));
    // Sharing storage is not enough; the view must also begin right behind the 4-byte header.
    QCOMPARE(static_cast<const void*>(views[0].data()), static_cast<const void*>(first.constData() + 4));
    QVERIFY(views[0] == a);
    // The straddling frame is one copy of exactly its own size.
    QVERIFY(!views[1].sharesStorageWith(first));
    QVERIFY(!views[1].sharesStorageWith(second));
    QVERIFY(views[1] == b);
    QCOMPARE(views[1].buffer().size(), b.size());  // the payload alone
    // Because the view spans its whole buffer, turning it into a QByteArray costs no second copy.
    QCOMPARE(static_cast<const void*>(views[1].toByteArray().constData()), static_cast<const void*>(views[1].data()));
    // After an assembled frame the decoder goes back to handing out views into the chunk.
    QVERIFY(views[2].sharesStorageWith(second));
    QVERIFY(views[2] == c);
  }

  void decoderReadsOnlyAsFastAsItsConsumer() {
    auto probe = std::make_shared<Probe>();
    const QByteArray f = protocol::encodeFrame("one");
    auto frames = FrameDecoder::bind(chunkStream({f + f + f, f, f}, probe));
    // Binding alone reads nothing; the first pull of a frame causes the first read. Reading ahead
    // would take away the back-pressure on the sender.
    QCOMPARE(probe->pulls, 0);
    QVERIFY(pullOne(frames).has_value());
    QCOMPARE(probe->pulls, 1);
    QVERIFY(pullOne(frames).has_value());
    QVERIFY(pullOne(frames).has_value());
    QCOMPARE(probe->pulls, 1);  // three frames from one chunk, one read
    QVERIFY(pullOne(frames).has_value());
    // The fourth frame needs the second chunk, and the third chunk stays unread because nobody
    // asked for a fifth frame.
    QCOMPARE(probe->pulls, 2);
  }

  void cancellingTheFramesCancelsTheInput() {
    auto probe = std::make_shared<Probe>();
    auto frames = FrameDecoder::bind(chunkStream({protocol::encodeFrame("x"), protocol::encodeFrame("y")}, probe));
    QVERIFY(pullOne(frames).has_value());
    frames.cancel();
    QVERIFY(probe->cancelled);
    QVERIFY(!pullOne(frames).has_value());
    // The second frame was still in the input. The pull after the cancel is answered without
    // reading it.
    QCOMPARE(probe->pulls, 1);
  }

  void cancelWhileWaitingEndsThePull() {
    async::Pipe<QByteArray> pipe;
    auto frames = FrameDecoder::bind(pipe.stream());
    // Three of the four header bytes leave the decoder waiting in the middle of a header when the
    // cancel comes.
    pipe.push(QByteArray::fromHex("000000"));
    auto pending = frames.next();
    QCoreApplication::processEvents();
    QVERIFY(!pending.isReady());
    frames.cancel();
    QVERIFY(pipe.isCancelled());
    // The suspended pull finishes with nullopt. If it stayed suspended, whoever awaits it would
    // hang for good.
    QVERIFY(!awaitTask(std::move(pending)).has_value());
  }

  void inputErrorReachesTheConsumer() {
    auto probe = std::make_shared<Probe>();
    const auto error = std::make_exception_ptr(std::runtime_error("connection reset"));
    // The two extra bytes are the start of a header, so the error arrives with a frame unfinished
    // and must not turn into a quiet end. Their length is given because a C string would stop at
    // the first zero byte.
    auto frames = FrameDecoder::bind(chunkStream({protocol::encodeFrame("ok") + QByteArray("\0\0", 2)}, probe, error));
    QVERIFY(pullOne(frames).has_value());
    try {
      pullOne(frames);
      QFAIL("no error raised");
    } catch (const std::runtime_error& e) {
      QCOMPARE(QByteArray(e.what()), QByteArray("connection reset"));
    }
    // The scripted input would throw again if asked, so an empty result shows that the consumer
    // sees the error once and then the end.
    QVERIFY(!pullOne(frames).has_value());
  }

  void byteViewParts() {
    const QByteArray bytes("0123456789");
    const ByteView whole(bytes);
    // Spanning its whole buffer, it hands that buffer out without a copy.
    QCOMPARE(static_cast<const void*>(whole.toByteArray().constData()), static_cast<const void*>(bytes.constData()));
    // A view that leaves out even one byte has to be copied, since a QByteArray of its own cannot
    // begin inside this buffer here.
    QVERIFY(static_cast<const void*>(whole.mid(1).toByteArray().constData()) !=
            static_cast<const void*>(bytes.constData() + 1));
    const ByteView part = whole.mid(2, 5);
    QVERIFY(part == QByteArray("23456"));
    QVERIFY(part.sharesStorageWith(bytes));
    // Positions count from the start of the view, not of the buffer: 3 within 23456 gives 56.
    QVERIFY(part.mid(3) == QByteArray("56"));
    // The length is cut at the end of the view, although the buffer goes on with 789. Running on
    // would hand out bytes of a neighbouring frame.
    QVERIFY(part.mid(4, 100) == QByteArray("6"));
    // A position past the end gives an empty view and no error.
    QVERIFY(part.mid(50).isEmpty());
    QCOMPARE(part.toByteArray(), QByteArray("23456"));
  }

  void encodeJsonIsCompactInInsertionOrder() {
    Json map = Json::object();
    map["t"] = "msg";
    map["b"] = 1;
    map["a"] = Json::array({true, nullptr});
    map["text"] = "Xin chào";
    QCOMPARE(protocol::encodeJson(map), QByteArray("{\"t\":\"msg\",\"b\":1,\"a\":[true,null],\"text\":\"Xin chào\"}"));
    // A byte that is not UTF-8 makes encoding throw; it is not replaced or dropped without notice.
    QVERIFY_THROWS_EXCEPTION(std::exception, protocol::encodeJson(Json{{"bad", std::string("\xff")}}));
  }

  void decodeJsonKeepsOrderAndExactNumbers() {
    // The number is 2^53 + 1, the first whole number a double cannot hold. Passing through a
    // double would give 9007199254740992.
    const Json value = protocol::decodeJson(QByteArray("{\"z\":9007199254740993,\"a\":\"\xc3\xa9\"}"));
    QCOMPARE(QString::fromStdString(value.begin().key()), QStringLiteral("z"));
    QCOMPARE(json::getInt(value, "z").value(), Q_INT64_C(9007199254740993));
    QCOMPARE(json::getString(value, "a").value(), QStringLiteral("é"));
    const QByteArray framed = protocol::encodeFrame("{\"k\":1}");
    // Decodes straight from a view into the frame, skipping the 4 length bytes, so the payload
    // need not be copied out first.
    QCOMPARE(protocol::decodeJson(ByteView(framed, 4, framed.size() - 4))["k"], Json(1));
  }

  void decodeJsonRefuses_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");  // a part of the message
    // The first four rows are valid JSON of the wrong kind: messages are objects, and callers may
    // look up keys without checking that again.
    QTest::newRow("array") << QByteArray("[1,2]") << "Expected a JSON object";
    QTest::newRow("string") << QByteArray("\"x\"") << "Expected a JSON object";
    QTest::newRow("number") << QByteArray("3") << "Expected a JSON object";
    QTest::newRow("null") << QByteArray("null") << "Expected a JSON object";
    QTest::newRow("lone FF") << QByteArray("\xff") << "UTF-8";
    // C0 80 is a two-byte spelling of NUL, which UTF-8 forbids. The next row encodes U+D800, half
    // of a surrogate pair, which is forbidden as well.
    QTest::newRow("overlong in a string") << QByteArray("{\"a\":\"\xc0\x80\"}") << "UTF-8";
    QTest::newRow("surrogate in a string") << QByteArray("{\"a\":\"\xed\xa0\x80\"}") << "UTF-8";
    QTest::newRow("truncated sequence") << QByteArray("{\"a\":\"\xe1\x80") << "UTF-8";
    QTest::newRow("unfinished object") << QByteArray("{\"a\":") << "JSON";
    QTest::newRow("trailing garbage") << QByteArray("{}x") << "JSON";
    QTest::newRow("empty") << QByteArray() << "JSON";
    // Recursing once per bracket could exhaust the stack, so 100,000 of them must end in a
    // WireError. The empty text matches any message, which leaves only the type of the error
    // checked.
    QTest::newRow("deep nesting") << QByteArray("{\"a\":") + QByteArray(100000, '[') << "";
  }
  void decodeJsonRefuses() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);
    try {
      protocol::decodeJson(bytes);
      QFAIL("no error raised");
    } catch (const protocol::WireError& e) {
      QVERIFY2(QString::fromUtf8(e.what()).contains(message), e.what());
    }
  }

  void identifierChecks_data() {
    QTest::addColumn<Json>("value");
    QTest::addColumn<bool>("uuid");
    QTest::addColumn<bool>("peerId");
    const std::string uuid = "0f8e2b6a-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
    const std::string id = "0123456789abcdef0123456789abcdef01234567";
    QTest::newRow("uuid") << Json(uuid) << true << false;
    QTest::newRow("any version digits") << Json("00000000-0000-0000-0000-000000000000") << true << false;
    QTest::newRow("upper-case uuid") << Json("0F8E2B6A-1C3D-4E5F-8A9B-0C1D2E3F4A5B") << false << false;
    // In many regular expressions a dollar sign also matches before a final line feed. These rows
    // make sure the whole text is compared.
    QTest::newRow("uuid + line feed") << Json(uuid + "\n") << false << false;
    QTest::newRow("uuid without dashes") << Json("0f8e2b6a1c3d4e5f8a9b0c1d2e3f4a5b") << false << false;
    // A peer id is exactly 40 lower-case hex digits; the rows below miss that by one character, by
    // case or by one letter.
    QTest::newRow("peer id") << Json(id) << false << true;
    QTest::newRow("upper-case peer id") << Json("0123456789ABCDEF0123456789ABCDEF01234567") << false << false;
    QTest::newRow("39 characters") << Json(id.substr(0, 39)) << false << false;
    QTest::newRow("41 characters") << Json(id + "0") << false << false;
    QTest::newRow("peer id + line feed") << Json(id + "\n") << false << false;
    QTest::newRow("non-hex letter") << Json("g123456789abcdef0123456789abcdef01234567") << false << false;
    // Values that are not strings give false and do not throw, so the checks can be used on
    // received fields of unknown type. A list holding a valid id is not unpacked.
    QTest::newRow("number") << Json(12345) << false << false;
    QTest::newRow("null") << Json(nullptr) << false << false;
    QTest::newRow("list") << Json::array({id}) << false << false;
    QTest::newRow("object") << Json{{"id", id}} << false << false;
  }
  void identifierChecks() {
    QFETCH(Json, value);
    QFETCH(bool, uuid);
    QFETCH(bool, peerId);
    QCOMPARE(protocol::isUuid(value), uuid);
    QCOMPARE(protocol::isPeerId(value), peerId);
    // The overloads for QString must agree with those for Json on the same text.
    if (value.is_string()) {
      const QString text = json::toQString(value.get<std::string>());
      QCOMPARE(protocol::isUuid(text), uuid);
      QCOMPARE(protocol::isPeerId(text), peerId);
    }
  }

  void cleanDisplayName_data() {
    QTest::addColumn<Json>("value");
    QTest::addColumn<QString>("expected");
    // A value that is not a string gives an empty name; the number is not turned into the text 42.
    QTest::newRow("number") << Json(42) << QString();
    QTest::newRow("null") << Json(nullptr) << QString();
    QTest::newRow("list") << Json::array({"An"}) << QString();
    QTest::newRow("tab inside, spaces and line feed around") << Json("  Minh\tAnh \n") << QStringLiteral("Minh Anh");
    // Three control characters become three spaces; runs inside the name are not merged. The
    // literal is split because b is a hex digit and would otherwise be read as part of the \x7f
    // escape.
    QTest::newRow("control characters become spaces") << Json(std::string("a\x01\x1f\x7f"
                                                                          "b"))
                                                      << QStringLiteral("a   b");
    QTest::newRow("NUL inside") << Json(std::string("a\0b", 3)) << QStringLiteral("a b");
    // The spaces trimmed at the ends include Unicode ones: a byte order mark and U+00A0 in front,
    // U+3000 and the line separator U+2028 behind.
    QTest::newRow("BOM and no-break spaces around")
        << Json("\xef\xbb\xbf\xc2\xa0Lan\xe3\x80\x80\xe2\x80\xa8") << QStringLiteral("Lan");
    QTest::newRow("only white space") << Json(" \t\n ") << QString();
    QTest::newRow("Vietnamese kept") << Json("Nguyễn Văn Ánh") << QStringLiteral("Nguyễn Văn Ánh");
    QTest::newRow("60 letters stay") << Json(std::string(60, 'x')) << QString(60, QLatin1Char('x'));
    QTest::newRow("61 letters become 60") << Json(std::string(61, 'x')) << QString(60, QLatin1Char('x'));
    QTest::newRow("70 letters become 60") << Json(std::string(70, 'y')) << QString(60, QLatin1Char('y'));
    // Trimming comes before the cut. The other way round, the first 60 characters would be 3
    // spaces and 57 letters, and the name would lose 3 letters.
    QTest::newRow("cut after trimming") << Json("   " + std::string(60, 'z') + "   ") << QString(60, QLatin1Char('z'));
    // 59 letters and an emoji (two UTF-16 units): the cut falls inside the pair.
    QTest::newRow("cut inside a surrogate pair")
        << Json(std::string(59, 'e') + "\xf0\x9f\x98\x80") << QString(59, QLatin1Char('e')) + QChar(0xD83D);
  }
  void cleanDisplayName() {
    QFETCH(Json, value);
    QFETCH(QString, expected);
    QCOMPARE(protocol::cleanDisplayName(value), expected);
    if (value.is_string()) QCOMPARE(protocol::cleanDisplayName(json::toQString(value.get<std::string>())), expected);
  }

  void tunnelInterface_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("tunnel");
    QTest::newRow("utun3") << "utun3" << true;
    // Upper case matches as well as lower case, here and in the TAP row.
    QTest::newRow("PPP adapter") << "PPP adapter" << true;
    QTest::newRow("tunnel0") << "tunnel0" << true;
    QTest::newRow("TAP-Windows") << "TAP-Windows Adapter V9" << true;
    QTest::newRow("wg0") << "wg0" << true;
    QTest::newRow("ipsec0") << "ipsec0" << true;
    QTest::newRow("gif0") << "gif0" << true;
    QTest::newRow("stf0") << "stf0" << true;
    QTest::newRow("Wi-Fi") << "Wi-Fi" << false;
    // Virtual adapters are not tunnels merely for being virtual; this name must not match.
    QTest::newRow("vEthernet") << "vEthernet (WSL)" << false;
    QTest::newRow("Ethernet") << "Ethernet" << false;
    QTest::newRow("eth0") << "eth0" << false;
    // The match is tied to the start of the name, so tun further along does not count.
    QTest::newRow("prefix later in the name") << "my-tun0" << false;
  }
  void tunnelInterface() {
    QFETCH(QString, name);
    QFETCH(bool, tunnel);
    QCOMPARE(protocol::tunnelInterface().match(name).hasMatch(), tunnel);
    // Both calls return the same object, so callers can keep the reference, and the expression is
    // not built anew for each interface name.
    QCOMPARE(&protocol::tunnelInterface(), &protocol::tunnelInterface());
  }
};

QTEST_GUILESS_MAIN(TestProtocol)
#include "test_protocol.moc"

}  // namespace test_protocol
