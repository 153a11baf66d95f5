// Fuzzes the record layer: after a valid hello the far end sends whatever the input says.
// Every record either comes out as a well-formed ChannelMessage or ends the stream with one
// of the record errors; nothing comes out after an error, and the stream always ends.
//
// Input: a sequence of operations, each [op][length, 2 bytes little-endian][bytes]:
//   op % 4 == 0: the bytes are a plaintext (kind byte first), sealed with the right counter;
//   op % 4 == 1: the bytes are a frame payload sent as they are (not encrypted);
//   op % 4 == 2: the bytes go into the stream as they are (no framing);
//   op % 4 == 3: a sealed plaintext under a counter moved by (op >> 2) - 32 from the right one.
// Every operation arrives as its own chunk of input, so frames straddle chunks.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "channel_fuzz_support.h"
#include "wire/protocol.h"

using namespace channelfuzz;

namespace {

void check(bool condition, const char* what) {
  if (!condition) die(what);
}

// Whether the channel must deliver this plaintext: a control record holding a JSON object or
// a chunk with an ASCII id.
bool isGoodPlaintext(const QByteArray& bytes) {
  if (bytes.isEmpty()) return false;
  if (bytes[0] == 0) {
    auto parsed = json::tryParse(bytes.mid(1));
    return parsed && parsed->is_object();
  }
  if (bytes[0] == 1 && bytes.size() >= 37) {
    return std::all_of(bytes.begin() + 1, bytes.begin() + 37, [](char c) { return uchar(c) < 128; });
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ensureApp();
  localIdentity();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256 * 1024) return 0;
  timing::FakeClock clock;
  FarEnd far;
  auto transport = std::make_shared<MemoryTransport>();
  std::optional<std::shared_ptr<SecureChannel>> channel;
  std::exception_ptr error;
  bool done = false;
  auto task = settle(SecureChannel::handshake(transport, localIdentity(), std::nullopt, false, far.id(), &clock),
                     &channel, &error, &done);

  // The channel's hello is written at once; the far end derives its keys from it.
  if (transport->written.size() < 4) die("no hello written");
  const Json ownHello = protocol::decodeJson(transport->written.mid(4));
  far.deriveKeys(*encoding::base64Decode(ownHello["eph"].get<std::string>()), localIdentity().publicKey());

  transport->feed(frame(json::dump(far.hello())));
  int expectedGood = 0;  // records the channel must deliver, all before the first bad one
  bool stillGood = true;
  size_t pos = 0;
  while (pos + 3 <= size) {
    const uint8_t op = data[pos];
    const size_t length = std::min<size_t>(data[pos + 1] | (size_t(data[pos + 2]) << 8), size - pos - 3);
    const QByteArray bytes(reinterpret_cast<const char*>(data + pos + 3), static_cast<qsizetype>(length));
    pos += 3 + length;
    const qint64 shift = op % 4 == 3 ? qint64(op >> 2) - 32 : 0;
    if (op % 4 == 0 || (op % 4 == 3 && shift == 0)) {
      transport->feed(frame(far.seal(bytes, far.sent++)));
      if (isGoodPlaintext(bytes)) {
        ++expectedGood;
      } else {
        stillGood = false;
      }
    } else if (op % 4 == 1) {
      transport->feed(frame(bytes));
      stillGood = false;
    } else if (op % 4 == 2) {
      transport->feed(bytes);
      stillGood = false;
    } else {
      transport->feed(frame(far.seal(bytes, far.sent + quint64(shift))));
      stillGood = false;
    }
    if (!stillGood) break;  // what follows a bad record is never read
  }
  transport->end();
  runUntil([&] { return done; });
  if (error) die("the valid hello was refused");
  const std::shared_ptr<SecureChannel> c = *channel;

  int delivered = 0;
  bool failed = false;
  for (int guard = 0; guard < 100000; ++guard) {
    std::optional<std::optional<ChannelMessage>> next;
    std::exception_ptr recordError;
    bool pulled = false;
    auto pull = settle(c->messages().next(), &next, &recordError, &pulled);
    runUntil([&] { return pulled; });
    if (recordError) {
      try {
        std::rethrow_exception(recordError);
      } catch (const json::ParseError&) {
      } catch (const crypto::CryptoError&) {
      } catch (const TransportError&) {
      }
      failed = true;
      continue;  // the stream must have ended: the next pull gives nothing
    }
    if (!*next) break;
    check(!failed, "a message came after an error");
    const ChannelMessage& m = **next;
    if (m.json) {
      check(m.json->is_object() && !m.chunkId && !m.chunkData, "bad control message");
    } else {
      check(m.chunkId && m.chunkData && m.chunkId->size() == SecureChannel::fileIdSize, "bad chunk message");
    }
    ++delivered;
  }
  check(delivered == expectedGood, "the records delivered are not the good ones before the first bad one");
  c->close();
  return 0;
}
