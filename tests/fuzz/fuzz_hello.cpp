// Fuzzes the reading half of the hello: whatever the far end sends, the handshake either
// gives a channel with sane fields or fails with HandshakeException, and it always ends.
//
// Input: one flag byte, then the body.
//   bit 0: the body is the raw byte stream of the far end (frames included);
//   otherwise the body is the hello's JSON, framed by the harness. When it is a JSON object,
//   bit 1 fills in a missing "pub"/"eph"/"sig" with valid values, bit 2 a missing
//   "mbox"/"msig", bit 3 a missing "psig" (signed over the object's own "name" and "av"), so
//   the fuzzer reaches the checks behind the signatures;
//   bit 4: dial expecting the far end's id; bit 5: dial expecting another id;
//   bit 6: feed the stream in two chunks; the second input byte says where to cut, and the
//   body starts after it.
#include <cstdint>

#include "channel_fuzz_support.h"
#include "wire/protocol.h"

using namespace channelfuzz;

namespace {

void fillIn(Json& h, unsigned flags, const FarEnd& far) {
  auto str = [&](const char* key) { return json::getString(h, key); };
  if (flags & 2) {
    if (!json::member(h, "pub")) h["pub"] = encoding::base64EncodeStd(far.signing.publicKey);
    if (!json::member(h, "eph")) h["eph"] = encoding::base64EncodeStd(far.eph.publicKey);
    if (!json::member(h, "sig")) {
      auto eph = str("eph") ? encoding::base64Decode(*str("eph")) : std::nullopt;
      if (eph) h["sig"] = encoding::base64EncodeStd(far.sign(labels::bytes(labels::hello) + *eph));
    }
  }
  if (flags & 4) {
    if (!json::member(h, "mbox")) h["mbox"] = encoding::base64EncodeStd(far.mailbox.publicKey);
    if (!json::member(h, "msig")) {
      auto mbox = str("mbox") ? encoding::base64Decode(*str("mbox")) : std::nullopt;
      if (mbox) h["msig"] = encoding::base64EncodeStd(far.sign(labels::bytes(labels::mailbox) + *mbox));
    }
  }
  if ((flags & 8) && !json::member(h, "psig")) {
    auto mbox = str("mbox") ? encoding::base64Decode(*str("mbox")) : std::nullopt;
    auto eph = str("eph") ? encoding::base64Decode(*str("eph")) : std::nullopt;
    if (mbox && eph) {
      h["psig"] = encoding::base64EncodeStd(
          far.sign(profileBytes(str("name").value_or(QString()), str("av").value_or(QString()), *mbox, *eph)));
    }
  }
}

void check(bool condition, const char* what) {
  if (!condition) die(what);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ensureApp();
  localIdentity();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  const unsigned flags = data[0];
  // With bit 6 the second byte says where to split the stream; the body follows it.
  const size_t skip = (flags & 64) ? 2 : 1;
  if (size < skip) return 0;
  const QByteArray body(reinterpret_cast<const char*>(data + skip), static_cast<qsizetype>(size - skip));
  static const FarEnd far;

  QByteArray stream;
  if (flags & 1) {
    stream = body;
  } else {
    std::optional<Json> parsed = json::tryParse(body);
    if (parsed && parsed->is_object()) {
      fillIn(*parsed, flags, far);
      stream = frame(json::dump(*parsed));
    } else {
      stream = frame(body);
    }
  }

  std::optional<QString> expected;
  if (flags & 16) expected = far.id();
  if (flags & 32) expected = QString(40, QLatin1Char('0'));

  timing::FakeClock clock;
  auto transport = std::make_shared<MemoryTransport>();
  std::optional<std::shared_ptr<SecureChannel>> channel;
  std::exception_ptr error;
  bool done = false;
  auto task =
      settle(SecureChannel::handshake(transport, localIdentity(), std::nullopt, (flags & 48) != 0, expected, &clock),
             &channel, &error, &done);
  if ((flags & 64) && stream.size() > 1) {
    const qsizetype cut = 1 + data[1] % (stream.size() - 1);
    transport->feed(stream.left(cut));
    transport->feed(stream.mid(cut));
  } else {
    transport->feed(stream);
  }
  transport->end();
  runUntil([&] { return done; });

  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const HandshakeException& e) {
      check(!e.message().isEmpty(), "a handshake failed without a message");
      check(transport->destroyed, "a failed handshake left the transport open");
    }
    // Any other exception escapes to libFuzzer as a finding.
    return 0;
  }
  const std::shared_ptr<SecureChannel>& c = *channel;
  check(c != nullptr, "no channel and no error");
  check(protocol::isPeerId(c->peerId()), "bad peer id");
  check(c->peerId() != localIdentity().id(), "connected to self");
  check(!expected || *expected == c->peerId(), "expected id not enforced");
  check(!c->peerName().isEmpty() && c->peerName().size() <= 60, "bad peer name");
  check(c->peerVersion().size() <= 60, "bad peer version");
  check(!c->peerMailboxKey() || c->peerMailboxKey()->size() == 32, "bad mailbox key");
  check(!c->profileVerified() || c->peerMailboxKey(), "profile verified without a mailbox key");
  // The input has ended: the record stream ends too, possibly after reporting an error.
  std::optional<std::optional<ChannelMessage>> next;
  std::exception_ptr recordError;
  bool pulled = false;
  auto drain = settle(c->messages().next(), &next, &recordError, &pulled);
  runUntil([&] { return pulled; });
  c->close();
  return 0;
}
