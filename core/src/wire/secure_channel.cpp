#include "wire/secure_channel.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <QtEndian>
#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "encoding.h"
#include "prefetch.h"
#include "wire/labels.h"

namespace {

constexpr char kindControl = 0;
constexpr char kindChunk = 1;
// A record is at least one plaintext byte (the kind) and the tag.
constexpr qsizetype minRecordSize = 1 + crypto::kTagSize;
constexpr qsizetype chunkHeaderSize = 1 + SecureChannel::fileIdSize;
// How much of a peer's unexpected protocol version is quoted in the error.
constexpr qsizetype maxQuotedValue = 32;

// Overwrites secret bytes this code alone holds (a shared buffer is left to its other owners).
void wipe(QByteArray& secret) {
  if (!secret.isEmpty() && secret.isDetached()) OPENSSL_cleanse(secret.data(), size_t(secret.size()));
  secret = QByteArray();
}

QByteArray concat(std::initializer_list<QByteArrayView> parts) {
  qsizetype total = 0;
  for (auto part : parts) total += part.size();
  QByteArray out;
  out.reserve(total);
  for (auto part : parts) out.append(part);
  return out;
}

QByteArray helloInput(const QByteArray& ephemeralKey) {
  return concat({QByteArrayView(labels::hello.data(), qsizetype(labels::hello.size())), ephemeralKey});
}

QByteArray mailboxInput(const QByteArray& mailboxKey) {
  return concat({QByteArrayView(labels::mailbox.data(), qsizetype(labels::mailbox.size())), mailboxKey});
}

// The label, name and avatar hash as lines, then the mailbox key and the ephemeral key.
QByteArray profileBytes(const QString& name, const QString& avatarHash, const QByteArray& mailboxKey,
                        const QByteArray& ephemeralKey) {
  QByteArray text = labels::bytes(labels::helloProfile);
  text += '\n';
  text += name.toUtf8();
  text += '\n';
  text += avatarHash.toUtf8();
  text += '\n';
  text += mailboxKey;
  text += ephemeralKey;
  return text;
}

// The text of the received member for the version error: its JSON form, "null" when
// absent, shortened so that a hostile hello cannot flood the log.
QString quotedValue(const Json& hello, std::string_view key) {
  const Json* value = json::member(hello, key);
  if (!value) return QStringLiteral("null");
  QString text = json::toQString(json::dumpStd(*value));
  if (text.size() > maxQuotedValue) text = text.left(maxQuotedValue) + QStringLiteral("...");
  return text;
}

Json memberOrNull(const Json& object, std::string_view key) {
  const Json* value = json::member(object, key);
  return value ? *value : Json();
}

[[noreturn]] void fail(const char* message) { throw HandshakeException(QString::fromLatin1(message)); }

QString requireString(const Json& hello, std::string_view key) {
  auto value = json::getString(hello, key);
  if (!value) {
    throw protocol::WireError("Hello member \"" + std::string(key) + "\" is missing or not a string");
  }
  return *value;
}

QByteArray requireBase64(const QString& text, std::string_view key) {
  auto bytes = encoding::base64Decode(text);
  if (!bytes) throw protocol::WireError("Hello member \"" + std::string(key) + "\" is not valid Base64");
  return *bytes;
}

// Ed25519 verification of a hello member: a signature that is not 64 bytes is malformed and
// raises, which fails the hello with that error; a signature that does not hold is a "no".
QCoro::Task<bool> verifyMember(QByteArray message, QByteArray signature, QByteArray publicKey, std::string_view key) {
  if (signature.size() != crypto::kSignatureSize)
    throw protocol::WireError("Hello member \"" + std::string(key) + "\" is not a 64-byte signature");
  co_return co_await Identity::verify(std::move(message), std::move(signature), std::move(publicKey));
}

// True when a sorts strictly before b, unsigned byte by byte (a common prefix puts the shorter
// one first).
bool sortsBefore(const QByteArray& a, const QByteArray& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

// Flushes the hello and reads the peer's first frame, reporting to `result` (which the
// time-out may have failed already). Never raises.
QCoro::Task<void> exchangeHello(std::shared_ptr<Transport> transport, async::Stream<protocol::ByteView> frames,
                                async::Completion<std::optional<protocol::ByteView>> result) {
  try {
    co_await transport->flush();
    if (result.isDone()) co_return;
    auto frame = co_await frames.next();
    result.complete(std::move(frame));
  } catch (...) {
    result.fail(std::current_exception());
  }
}

QCoro::Task<void> awaitCompletion(async::Completion<void> done) { co_await done.wait(); }

struct HelloResult {
  SecureChannel::Peer peer;
  SecureChannel::Keys keys;
};

// The own hello, signed: the ephemeral key, the mailbox key and the profile bound to both.
QCoro::Task<Json> ownHello(Identity identity, QByteArray ephemeralPublic, std::optional<QString> ownAvatarHash) {
  const QString ownName = identity.name();
  const QString ownAvatar = ownAvatarHash.value_or(QString());
  QByteArray helloSig = co_await identity.sign(helloInput(ephemeralPublic));
  QByteArray mailboxSig = co_await identity.sign(mailboxInput(identity.mailboxPublicKey()));
  QByteArray profileSig =
      co_await identity.sign(profileBytes(ownName, ownAvatar, identity.mailboxPublicKey(), ephemeralPublic));

  Json hello = Json::object();
  hello["t"] = "hello";
  hello["app"] = "tessaro";
  hello["v"] = 1;
  hello["name"] = json::toStd(ownName);
  hello["pub"] = encoding::base64EncodeStd(identity.publicKey());
  hello["eph"] = encoding::base64EncodeStd(ephemeralPublic);
  hello["sig"] = encoding::base64EncodeStd(helloSig);
  if (ownAvatarHash) hello["av"] = json::toStd(*ownAvatarHash);
  hello["ver"] = SecureChannel::appVersion;
  hello["mbox"] = encoding::base64EncodeStd(identity.mailboxPublicKey());
  hello["msig"] = encoding::base64EncodeStd(mailboxSig);
  hello["psig"] = encoding::base64EncodeStd(profileSig);
  co_return hello;
}

// The flush of the own hello and the peer's first frame, both within the hello time-out.
QCoro::Task<protocol::ByteView> peerFirstFrame(std::shared_ptr<Transport> transport,
                                               async::Stream<protocol::ByteView> frames, timing::Clock* clock) {
  async::Completion<std::optional<protocol::ByteView>> first;
  const quint64 timer = clock->schedule(SecureChannel::helloTimeoutMs, [first]() mutable {
    first.fail(std::make_exception_ptr(TransportError("Timed out waiting for the peer's hello")));
  });
  async::guard(QStringLiteral("chờ lời chào"),
               [transport, frames, first]() { return exchangeHello(transport, frames, first); });
  std::optional<protocol::ByteView> frame;
  std::exception_ptr error;
  try {
    frame = co_await first.wait();
  } catch (...) {
    error = std::current_exception();
  }
  clock->cancel(timer);
  if (error) std::rethrow_exception(error);
  if (!frame) fail("Connection closed during handshake");
  co_return std::move(*frame);
}

// The peer's hello with the keys it must carry.
struct PeerHello {
  Json message;
  QByteArray pub;
  QByteArray eph;
  QByteArray sig;
};

PeerHello readPeerHello(const protocol::ByteView& frame) {
  PeerHello hello;
  hello.message = protocol::decodeJson(frame);
  const Json& message = hello.message;
  if (json::getString(message, "t") != QStringLiteral("hello") ||
      json::getString(message, "app") != QStringLiteral("tessaro")) {
    fail("Not a Tessaro peer");
  }
  if (json::getInt(message, "v") != 1) {
    throw HandshakeException(QStringLiteral("Unsupported protocol version ") + quotedValue(message, "v"));
  }
  hello.pub = requireBase64(requireString(message, "pub"), "pub");
  hello.eph = requireBase64(requireString(message, "eph"), "eph");
  hello.sig = requireBase64(requireString(message, "sig"), "sig");
  if (hello.pub.size() != crypto::kKeySize || hello.eph.size() != crypto::kKeySize) fail("Malformed keys");
  return hello;
}

// The two directions' keys from both ephemeral keys and both identities, the lower
// ephemeral key first; the secrets they came from are wiped.
SecureChannel::Keys channelKeys(crypto::X25519KeyPair& ephemeral, const QByteArray& ownPub, const PeerHello& hello) {
  QByteArray shared = crypto::x25519(ephemeral.privateKey, hello.eph);
  const bool ownLower = sortsBefore(ephemeral.publicKey, hello.eph);
  const QByteArray& lowerEph = ownLower ? ephemeral.publicKey : hello.eph;
  const QByteArray& higherEph = ownLower ? hello.eph : ephemeral.publicKey;
  const QByteArray& lowerPub = ownLower ? ownPub : hello.pub;
  const QByteArray& higherPub = ownLower ? hello.pub : ownPub;
  QByteArray material = crypto::hkdfSha256(shared, labels::bytes(labels::channelKeySalt),
                                           concat({lowerEph, higherEph, lowerPub, higherPub}), 64);
  SecureChannel::Keys keys;
  keys.send = material.mid(ownLower ? 0 : 32, 32);
  keys.receive = material.mid(ownLower ? 32 : 0, 32);
  wipe(material);
  wipe(shared);
  wipe(ephemeral.privateKey);
  return keys;
}

// The peer's mailbox key, when it comes under its own valid signature.
QCoro::Task<std::optional<QByteArray>> verifiedMailboxKey(Json message, QByteArray peerPub) {
  const auto mbox = json::getString(message, "mbox");
  const auto msig = json::getString(message, "msig");
  if (!mbox || !msig) co_return std::nullopt;
  const QByteArray mailboxKey = requireBase64(*mbox, "mbox");
  if (mailboxKey.size() != crypto::kKeySize) co_return std::nullopt;
  const QByteArray mailboxSig = requireBase64(*msig, "msig");
  if (!co_await verifyMember(mailboxInput(mailboxKey), mailboxSig, peerPub, "msig")) co_return std::nullopt;
  co_return QByteArray(mailboxKey.constData(), mailboxKey.size());
}

// Whether name, avatar hash and mailbox key are bound to this handshake by the peer's
// signature.
QCoro::Task<bool> peerProfileVerified(Json message, QByteArray peerPub, QByteArray peerEph, QByteArray mailboxKey) {
  const auto psig = json::getString(message, "psig");
  if (!psig) co_return false;
  const QByteArray profileSigBytes = requireBase64(*psig, "psig");
  const QString rawName = json::getString(message, "name").value_or(QString());
  const QString rawAvatar = json::getString(message, "av").value_or(QString());
  co_return co_await verifyMember(profileBytes(rawName, rawAvatar, mailboxKey, peerEph), profileSigBytes, peerPub,
                                  "psig");
}

// Steps of the hello; raises HandshakeException for the named failures and lets every other
// error through with its own text.
QCoro::Task<HelloResult> runHello(std::shared_ptr<Transport> transport, Identity identity,
                                  std::optional<QString> ownAvatarHash, std::optional<QString> expectedPeerId,
                                  async::Stream<protocol::ByteView> frames, timing::Clock* clock) {
  crypto::X25519KeyPair ephemeral = crypto::x25519Generate();
  const Json hello = co_await ownHello(identity, ephemeral.publicKey, ownAvatarHash);
  transport->add(protocol::encodeFrame(protocol::encodeJson(hello)));

  std::optional<protocol::ByteView> frame = co_await peerFirstFrame(transport, std::move(frames), clock);
  const PeerHello peerHello = readPeerHello(*frame);
  frame.reset();

  HelloResult result;
  SecureChannel::Peer& peer = result.peer;
  peer.id = identity::idFromPublicKey(peerHello.pub);
  if (expectedPeerId && *expectedPeerId != peer.id) fail("Peer identity mismatch");
  if (peer.id == identity.id()) fail("Connected to self");
  // A signature of the wrong length raises here, and fails the hello with that error.
  if (!co_await Identity::verify(helloInput(peerHello.eph), peerHello.sig, peerHello.pub))
    fail("Bad handshake signature");

  result.keys = channelKeys(ephemeral, identity.publicKey(), peerHello);
  peer.mailboxKey = co_await verifiedMailboxKey(peerHello.message, peerHello.pub);
  const QString cleanName = protocol::cleanDisplayName(memberOrNull(peerHello.message, "name"));
  if (peer.mailboxKey)
    peer.profileVerified =
        co_await peerProfileVerified(peerHello.message, peerHello.pub, peerHello.eph, *peer.mailboxKey);

  peer.helloName = cleanName;
  peer.name = cleanName.isEmpty() ? identity::fingerprint(peer.id) : cleanName;
  peer.avatarHash = json::getString(peerHello.message, "av");
  peer.version = protocol::cleanDisplayName(memberOrNull(peerHello.message, "ver"));
  co_return result;
}

}  // namespace

HandshakeException::HandshakeException(const QString& message)
    : std::runtime_error(("HandshakeException: " + message).toStdString()), _message(message) {}

// A direction's ChaCha20-Poly1305 key, shared by the records in flight on workers.
struct SecureChannel::Key {
  explicit Key(const QByteArray& key) {
    if (key.size() != crypto::kKeySize) throw crypto::CryptoError("ChaCha20-Poly1305 key must be 32 bytes");
    std::memcpy(bytes, key.constData(), sizeof bytes);
  }
  ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  unsigned char bytes[crypto::kKeySize];
};

namespace {

// One ChaCha20-Poly1305 context per thread and direction (the loop's and each worker's own),
// keyed anew for every record, so records of any channel can be sealed or opened on any
// thread at the same time.
class ThreadCipher {
 public:
  ~ThreadCipher() {
    EVP_CIPHER_CTX_free(_seal);  // also wipes the last key schedule
    EVP_CIPHER_CTX_free(_open);
  }
  static EVP_CIPHER_CTX* forThread(bool sealing) {
    thread_local ThreadCipher contexts;
    EVP_CIPHER_CTX*& ctx = sealing ? contexts._seal : contexts._open;
    if (ctx == nullptr) {
      ctx = EVP_CIPHER_CTX_new();
      if (ctx == nullptr ||
          EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, sealing ? 1 : 0) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        ctx = nullptr;
        throw crypto::CryptoError("ChaCha20-Poly1305 context setup failed");
      }
    }
    return ctx;
  }

 private:
  EVP_CIPHER_CTX* _seal = nullptr;
  EVP_CIPHER_CTX* _open = nullptr;
};

void recordNonce(unsigned char (&nonce)[crypto::kNonceSize], quint64 counter) {
  std::memset(nonce, 0, 4);
  qToBigEndian<quint64>(counter, nonce + 4);
}

// The size checks of sealing, made before a record takes its number.
bool sealable(const QByteArray& frame) {
  const qsizetype sealedSize = frame.size() - protocol::frameHeaderSize;
  return sealedSize - crypto::kTagSize >= 1 && sealedSize <= std::numeric_limits<int>::max();
}

// frame: 4 bytes of room, the plaintext, 16 bytes of room. Afterwards: the length, the
// ciphertext, the tag. crypto::Aead returns the sealed record in a new buffer, which would
// cost a second allocation and copy of every record and a separate write for the frame
// header; here the frame is built once with room for header and tag, and ChaCha20-Poly1305
// (RFC 8439, no associated data) runs over it in place. Pure: runs on any thread.
void sealRecord(const unsigned char* key, quint64 counter, QByteArray& frame) {
  if (!sealable(frame)) throw crypto::CryptoError("Record too large to seal");
  const qsizetype sealedSize = frame.size() - protocol::frameHeaderSize;
  const qsizetype length = sealedSize - crypto::kTagSize;
  unsigned char nonce[crypto::kNonceSize];
  recordNonce(nonce, counter);
  EVP_CIPHER_CTX* ctx = ThreadCipher::forThread(true);
  auto* p = reinterpret_cast<unsigned char*>(frame.data()) + protocol::frameHeaderSize;
  int written = 0, tail = 0;
  // In steps, with the next one fetched ahead: the frame was filled on another thread.
  const auto encrypt = [ctx, p, &written](qsizetype at, qsizetype step) {
    int out = 0;
    if (EVP_EncryptUpdate(ctx, p + at, &out, p + at, int(step)) != 1 || out != step) return false;
    written += out;
    return true;
  };
  const char* text = reinterpret_cast<const char*>(p);
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nonce, 1) != 1 || !prefetch::inSteps(text, length, encrypt) ||
      EVP_EncryptFinal_ex(ctx, p + written, &tail) != 1 || written + tail != length ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, crypto::kTagSize, p + length) != 1) {
    throw crypto::CryptoError("ChaCha20-Poly1305 sealing failed");
  }
  qToBigEndian<quint32>(quint32(sealedSize), frame.data());
}

// The plaintext of a record, or nothing when it fails to authenticate. Pure: runs on any
// thread.
std::optional<QByteArray> openRecord(const unsigned char* key, quint64 counter, const char* data, qsizetype size) {
  if (size < crypto::kTagSize || size > std::numeric_limits<int>::max()) return std::nullopt;
  const qsizetype length = size - crypto::kTagSize;
  unsigned char nonce[crypto::kNonceSize];
  recordNonce(nonce, counter);
  EVP_CIPHER_CTX* ctx = ThreadCipher::forThread(false);
  QByteArray plaintext(length, Qt::Uninitialized);
  auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
  int written = 0, tail = 0;
  // In steps, with the next one fetched ahead: the frame was read on another thread.
  const auto decrypt = [ctx, out, data, &written](qsizetype at, qsizetype step) {
    int produced = 0;
    if (EVP_DecryptUpdate(ctx, out + at, &produced, reinterpret_cast<const unsigned char*>(data + at), int(step)) !=
            1 ||
        produced != step)
      return false;
    written += produced;
    return true;
  };
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nonce, 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, crypto::kTagSize, const_cast<char*>(data + length)) != 1 ||
      !prefetch::inSteps(data, length, decrypt, plaintext.constData()) ||
      EVP_DecryptFinal_ex(ctx, out + written, &tail) != 1 || written + tail != length) {
    OPENSSL_cleanse(plaintext.data(), size_t(plaintext.size()));
    return std::nullopt;
  }
  return plaintext;
}

// One received frame as a record: opened, then its kind and body checked. Raises the record
// errors. Pure: runs on any thread.
ChannelMessage decodeRecord(const unsigned char* key, quint64 counter, const protocol::ByteView& frame) {
  if (frame.size() < minRecordSize) throw protocol::WireError("Short frame");
  std::optional<QByteArray> opened = openRecord(key, counter, frame.data(), frame.size());
  if (!opened) throw crypto::CryptoError("Record failed authentication");
  QByteArray plaintext = std::move(*opened);
  opened.reset();

  ChannelMessage message;
  const int kind = static_cast<unsigned char>(plaintext.at(0));
  if (kind == kindControl) {
    message.json = protocol::decodeJson(QByteArrayView(plaintext).sliced(1));
  } else if (kind == kindChunk) {
    if (plaintext.size() < chunkHeaderSize) throw protocol::WireError("Short chunk");
    const char* id = plaintext.constData() + 1;
    if (std::any_of(id, id + SecureChannel::fileIdSize, [](char c) { return static_cast<unsigned char>(c) > 0x7f; })) {
      throw protocol::WireError("Chunk file id is not ASCII");
    }
    message.chunkId = QString::fromLatin1(id, SecureChannel::fileIdSize);
    plaintext.remove(0, chunkHeaderSize);  // the data stays where it is
    message.chunkData = std::move(plaintext);
  } else {
    throw protocol::WireError("Unknown frame kind " + std::to_string(kind));
  }
  return message;
}

}  // namespace

// The receiving side: the frames after the hello, the receive key and counter, and the
// window of frames read ahead of the consumer. Each frame takes its number as it arrives;
// its record is opened at once (small) or on a worker (large), and the consumer takes the
// results strictly in that order.
struct SecureChannel::Receiver : std::enable_shared_from_this<SecureChannel::Receiver> {
  struct Slot {
    bool ready = false;
    bool end = false;  // the input ended here
    std::optional<ChannelMessage> message;
    std::exception_ptr error;
  };

  Receiver(async::Stream<protocol::ByteView> f, const QByteArray& k, timing::Clock& c)
      : frames(std::move(f)), key(std::make_shared<Key>(k)), clock(c), lastReceived(c.monotonicMs()) {}

  async::Stream<protocol::ByteView> frames;
  std::shared_ptr<const Key> key;
  timing::Clock& clock;
  quint64 counter = 0;
  qint64 lastReceived;
  std::deque<std::shared_ptr<Slot>> window;
  bool reading = false;             // a read of the next frames is running
  bool finished = false;            // the input ended or failed, or a record failed: nothing more is read
  bool cancelled = false;           // the consumer is gone
  async::Completion<void> arrived;  // completed when a slot becomes ready

  void wake() {
    async::Completion<void> waiting = arrived;
    arrived = async::Completion<void>();
    waiting.complete();
  }

  // Starts reading when the window has room.
  void fill() {
    if (reading || finished || cancelled || int(window.size()) >= readAheadFrames) return;
    reading = true;
    auto self = shared_from_this();
    async::guard(QStringLiteral("đọc bản ghi"), [self]() { return self->readAhead(); });
  }

  // Large frames read in a row, not yet handed to a worker: they are opened together, in one
  // job, once the next frame is not there at once (or the window is full).
  struct Batch {
    std::vector<std::shared_ptr<Slot>> places;  // held on the loop only
    std::vector<protocol::ByteView> frames;
    std::vector<quint64> numbers;
  };
  Batch pending;

  void openPending() {
    if (pending.places.empty()) return;
    struct Job {
      std::vector<protocol::ByteView> frames;
      std::vector<quint64> numbers;
      std::vector<std::optional<ChannelMessage>> messages;
      std::vector<std::exception_ptr> errors;
    };
    auto job = std::make_shared<Job>();
    job->frames = std::move(pending.frames);
    job->numbers = std::move(pending.numbers);
    job->messages.resize(job->frames.size());
    job->errors.resize(job->frames.size());
    std::vector<std::shared_ptr<Slot>> places = std::move(pending.places);
    pending = Batch();
    auto k = key;
    std::weak_ptr<Receiver> weak = weak_from_this();
    async::onWorkerThen(
        [k, job]() {
          for (size_t i = 0; i < job->frames.size(); ++i) {
            try {
              job->messages[i] = decodeRecord(k->bytes, job->numbers[i], job->frames[i]);
            } catch (...) {
              job->errors[i] = std::current_exception();
            }
          }
          job->frames.clear();
        },
        [weak, places = std::move(places), job]() {
          bool failed = false;
          for (size_t i = 0; i < places.size(); ++i) {
            places[i]->message = std::move(job->messages[i]);
            places[i]->error = job->errors[i];
            places[i]->ready = true;
            failed = failed || places[i]->error;
          }
          if (auto receiver = weak.lock()) {
            if (failed) receiver->finished = true;
            receiver->wake();
          }
        });
  }

  QCoro::Task<void> readAhead() {
    auto self = shared_from_this();
    while (!finished && !cancelled && int(window.size()) < readAheadFrames) {
      auto slot = std::make_shared<Slot>();
      std::optional<protocol::ByteView> frame;
      try {
        QCoro::Task<std::optional<protocol::ByteView>> pulling = frames.next();
        if (!pulling.isReady()) openPending();  // nothing more to add to the batch for now
        frame = co_await std::move(pulling);
      } catch (...) {
        slot->error = std::current_exception();
      }
      if (cancelled) break;
      window.push_back(slot);
      if (slot->error || !frame) {
        slot->end = !slot->error;
        slot->ready = true;
        finished = true;
        wake();
        break;
      }
      lastReceived = clock.monotonicMs();
      const quint64 number = counter++;
      if (frame->size() < workerRecordBytes) {
        try {
          slot->message = decodeRecord(key->bytes, number, *frame);
        } catch (...) {
          slot->error = std::current_exception();
        }
        slot->ready = true;
        if (slot->error) finished = true;  // nothing behind a bad record is read
        wake();
        continue;
      }
      pending.places.push_back(slot);
      pending.frames.push_back(std::move(*frame));
      pending.numbers.push_back(number);
    }
    if (cancelled) {
      pending = Batch();
    } else {
      openPending();
    }
    reading = false;
  }

  // The next record in order.
  QCoro::Task<std::optional<ChannelMessage>> next() {
    auto self = shared_from_this();
    for (;;) {
      fill();
      if (cancelled) co_return std::nullopt;
      if (!window.empty() && window.front()->ready) break;
      const async::Completion<void> waiting = arrived;
      co_await waiting.wait();
    }
    std::shared_ptr<Slot> slot = std::move(window.front());
    window.pop_front();
    if (slot->error) {
      // The stream ends here: what was read behind the bad record is dropped unseen.
      finished = true;
      window.clear();
      frames.cancel();
      std::rethrow_exception(slot->error);
    }
    if (slot->end) co_return std::nullopt;
    fill();
    co_return std::move(slot->message);
  }

  void cancel() {
    cancelled = true;
    window.clear();
    pending = Batch();
    frames.cancel();
    wake();
  }
};

SecureChannel::SecureChannel(Private, std::shared_ptr<Transport> transport, bool outgoing, Peer peer, const Keys& keys,
                             async::Stream<protocol::ByteView> frames, timing::Clock& clock)
    : _transport(std::move(transport)),
      _outgoing(outgoing),
      _peer(std::move(peer)),
      _sendKey(std::make_shared<Key>(keys.send)),
      _receiver(std::make_shared<Receiver>(std::move(frames), keys.receive, clock)) {
  auto receiver = _receiver;
  _messages = async::Stream<ChannelMessage>([receiver]() { return _readRecord(receiver); },
                                            [receiver]() { receiver->cancel(); });
}

SecureChannel::~SecureChannel() {
  // An abandoned channel does not keep its link open.
  close();
}

QCoro::Task<std::shared_ptr<SecureChannel>> SecureChannel::handshake(
    std::shared_ptr<Transport> transport, Identity identity, std::optional<QString> ownAvatarHash, bool outgoing,
    std::optional<QString> expectedPeerId, timing::Clock* clock) {
  timing::Clock* clk = clock ? clock : &timing::defaultClock();
  std::exception_ptr error;
  std::shared_ptr<SecureChannel> channel;
  try {
    auto limit = std::make_shared<qint64>(helloFrameLimit);
    auto frames = FrameDecoder::bind(transport->input(), limit);
    HelloResult hello = co_await runHello(transport, std::move(identity), std::move(ownAvatarHash),
                                          std::move(expectedPeerId), frames, clk);
    // The records behind the hello may be as large as any frame.
    *limit = protocol::maxFramePayload;
    channel = std::make_shared<SecureChannel>(Private{}, transport, outgoing, std::move(hello.peer), hello.keys,
                                              std::move(frames), *clk);
    wipe(hello.keys.send);
    wipe(hello.keys.receive);
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) co_return channel;

  transport->destroy();
  try {
    std::rethrow_exception(error);
  } catch (const HandshakeException&) {
    throw;
  } catch (const std::exception& e) {
    throw HandshakeException(QString::fromUtf8(e.what()));
  } catch (...) {
    throw HandshakeException(QStringLiteral("unknown error"));
  }
}

QCoro::Task<void> SecureChannel::sendJson(const Json& message) {
  return _send(kindControl, protocol::encodeJson(message));
}

namespace {

void checkFileId(const QString& fileId) {
  if (fileId.size() != SecureChannel::fileIdSize ||
      std::any_of(fileId.begin(), fileId.end(), [](QChar c) { return c.unicode() > 0x7f; })) {
    throw std::invalid_argument("Bad file id");
  }
}

}  // namespace

QCoro::Task<void> SecureChannel::sendChunk(const QString& fileId, const QByteArray& data) {
  checkFileId(fileId);
  return _send(kindChunk, fileId.toLatin1(), data, fileId);
}

SecureChannel::ChunkFrame::ChunkFrame(const QString& fileId, qsizetype capacity)
    : _capacity(std::max<qsizetype>(capacity, 0)) {
  static_assert(dataOffset == protocol::frameHeaderSize + 1 + fileIdSize);
  checkFileId(fileId);
  _fileId = fileId;
  _frame = QByteArray(dataOffset + _capacity + crypto::kTagSize, Qt::Uninitialized);
  char* p = _frame.data() + protocol::frameHeaderSize;
  *p++ = kindChunk;
  const QByteArray id = fileId.toLatin1();
  std::memcpy(p, id.constData(), size_t(fileIdSize));
}

void SecureChannel::ChunkFrame::resize(qsizetype count) { _size = std::clamp<qsizetype>(count, 0, _capacity); }

void SecureChannel::ChunkFrame::dropFront(qsizetype count) {
  count = std::clamp<qsizetype>(count, 0, _size);
  if (count == 0) return;
  std::memmove(data(), data() + count, size_t(_size - count));
  _size -= count;
}

QCoro::Task<void> SecureChannel::sendChunk(ChunkFrame chunk) {
  QByteArray frame = std::move(chunk._frame);
  frame.truncate(ChunkFrame::dataOffset + chunk._size + crypto::kTagSize);
  return _queueFrame(std::move(frame), std::move(chunk._fileId));
}

QCoro::Task<void> SecureChannel::_send(char kind, QByteArrayView body, QByteArrayView bodyTail, QString chunkFile) {
  // One allocation and one copy of the body per record; the rest happens in place.
  const qsizetype plaintextSize = 1 + body.size() + bodyTail.size();
  QByteArray frame(protocol::frameHeaderSize + plaintextSize + crypto::kTagSize, Qt::Uninitialized);
  char* p = frame.data() + protocol::frameHeaderSize;
  *p++ = kind;
  if (!body.isEmpty()) std::memcpy(p, body.data(), size_t(body.size()));
  if (!bodyTail.isEmpty()) std::memcpy(p + body.size(), bodyTail.data(), size_t(bodyTail.size()));
  return _queueFrame(std::move(frame), std::move(chunkFile));
}

QCoro::Task<void> SecureChannel::_queueFrame(QByteArray frame, QString chunkFile) {
  auto record = std::make_shared<Outgoing>();
  record->chunkFile = std::move(chunkFile);
  // Refused whole before it takes a record number, so the records behind it still match the
  // peer's counter; a frame the link cannot carry would end the link (or, through the relay,
  // every relayed connection with it).
  try {
    if (_closed) throw TransportError("Channel closed");
    if (frame.size() > _transport->maxFrameBytes()) {
      throw TransportError("Record too large for the link: " + std::to_string(frame.size()) + " bytes");
    }
    if (!sealable(frame)) throw crypto::CryptoError("Record too large to seal");
  } catch (...) {
    record->error = std::current_exception();
    record->ready = true;
  }
  if (!record->ready) {
    record->frame = std::move(frame);
    ++_unnumbered;
  }
  _queue.push_back(record);
  _sealAhead();
  _startPump();
  return awaitCompletion(record->done);
}

void SecureChannel::_sealAhead() {
  if (_closed) return;
  std::vector<std::shared_ptr<Outgoing>> toSeal;
  while (_numberedUpTo < _queue.size()) {
    const std::shared_ptr<Outgoing>& record = _queue[_numberedUpTo];
    if (record->ready) {  // refused: it takes no number
      ++_numberedUpTo;
      continue;
    }
    const bool large = record->frame.size() >= workerRecordBytes;
    if (large && _aheadCount >= sealAheadRecords) break;
    // The number is taken here, in call order; the records leave in number order.
    const quint64 number = _sendCounter++;
    --_unnumbered;
    ++_numberedUpTo;
    record->numbered = true;
    record->number = number;
    if (!large) {
      try {
        sealRecord(_sendKey->bytes, number, record->frame);
        record->sealedAs = number;
      } catch (...) {
        record->error = std::current_exception();
      }
      record->ready = true;
      continue;
    }
    record->ahead = true;
    ++_aheadCount;
    toSeal.push_back(record);
  }
  _handToSealer(std::move(toSeal));
}

// What the loop and the sealing worker share, under the mutex. Frames go in with the number
// to seal them under and come back in the same order, with the error of a failed seal.
struct SecureChannel::SealLane {
  struct Item {
    QByteArray frame;
    quint64 number = 0;
    std::exception_ptr error;
  };
  std::mutex mutex;
  std::deque<Item> toSeal;
  std::deque<Item> sealed;
  bool running = false;  // the worker runs
  bool told = false;     // the loop has been told of sealed items and not yet taken them
};

void SecureChannel::_handToSealer(std::vector<std::shared_ptr<Outgoing>> records) {
  if (records.empty()) return;
  if (!_sealLane) _sealLane = std::make_shared<SealLane>();
  // The worker gets the frames and their numbers (as they are now) only; the records stay
  // with the loop.
  bool start = false;
  {
    std::lock_guard lock(_sealLane->mutex);
    for (const std::shared_ptr<Outgoing>& record : records) {
      _sealLane->toSeal.push_back(SealLane::Item{std::move(record->frame), record->number, {}});
      _inLane.push_back(record);
    }
    start = !_sealLane->running;
    _sealLane->running = true;
  }
  if (!start) return;
  auto key = _sendKey;
  std::weak_ptr<SecureChannel> weak = weak_from_this();
  async::onWorkerThen(
      [key, lane = _sealLane, weak]() {
        for (;;) {
          SealLane::Item item;
          {
            std::lock_guard lock(lane->mutex);
            if (lane->toSeal.empty()) {
              lane->running = false;
              return;
            }
            item = std::move(lane->toSeal.front());
            lane->toSeal.pop_front();
          }
          try {
            sealRecord(key->bytes, item.number, item.frame);
          } catch (...) {
            item.error = std::current_exception();
          }
          bool tell = false;
          {
            std::lock_guard lock(lane->mutex);
            lane->sealed.push_back(std::move(item));
            tell = !lane->told;
            lane->told = true;
          }
          if (tell) {
            async::toLoop([weak]() {
              if (auto self = weak.lock()) self->_takeSealed();
            });
          }
        }
      },
      {});
}

void SecureChannel::_takeSealed() {
  std::deque<SealLane::Item> sealed;
  {
    std::lock_guard lock(_sealLane->mutex);
    sealed.swap(_sealLane->sealed);
    _sealLane->told = false;
  }
  for (SealLane::Item& item : sealed) {
    if (_inLane.empty()) break;  // cannot happen: the lane gives back what it was given
    const std::shared_ptr<Outgoing> record = std::move(_inLane.front());
    _inLane.pop_front();
    record->frame = std::move(item.frame);
    record->error = item.error;
    record->sealedAs = item.number;
    record->ready = true;
    _resealIfRenumbered(*record);
  }
  _recordSealed();
}

int SecureChannel::withdrawChunks(const QString& fileId) {
  if (fileId.isEmpty()) return 0;
  std::vector<std::shared_ptr<Outgoing>> withdrawn;
  std::optional<quint64> freed;  // the first number taken back
  for (size_t i = 0; i < _queue.size();) {
    const std::shared_ptr<Outgoing> record = _queue[i];
    const bool refused = record->ready && !record->numbered;
    if (refused || record->chunkFile != fileId) {
      ++i;
      continue;
    }
    if (i < _numberedUpTo) --_numberedUpTo;
    if (record->numbered) {
      if (!freed) freed = record->number;
    } else {
      --_unnumbered;
    }
    if (record->ahead) --_aheadCount;
    _queue.erase(_queue.begin() + qsizetype(i));
    withdrawn.push_back(record);
  }
  if (freed) {
    // The numbered records left behind the first one taken back move up, in order.
    quint64 next = *freed;
    for (const std::shared_ptr<Outgoing>& record : _queue) {
      if (!record->numbered || record->number < *freed) continue;
      record->number = next++;
      if (record->ready) _resealIfRenumbered(*record);
    }
    _sendCounter = next;
  }
  for (const auto& record : withdrawn) {
    record->frame = QByteArray();
    record->done.fail(std::make_exception_ptr(TransportError("Record withdrawn")));
  }
  if (withdrawn.empty()) return 0;
  _sealAhead();     // places ahead may have come free
  _recordSealed();  // the pump looks at its head again
  return int(withdrawn.size());
}

void SecureChannel::_resealIfRenumbered(Outgoing& record) {
  if (record.error || !record.numbered || record.sealedAs == record.number) return;
  // ChaCha20 runs the same keystream both ways: sealing the ciphertext again under the old
  // number gives the plaintext back (the old tag is overwritten), then it is sealed under the
  // new one.
  try {
    sealRecord(_sendKey->bytes, record.sealedAs, record.frame);
    sealRecord(_sendKey->bytes, record.number, record.frame);
    record.sealedAs = record.number;
  } catch (...) {
    record.error = std::current_exception();
  }
}

void SecureChannel::_recordSealed() {
  async::Completion<void> waiting = _sealedSignal;
  _sealedSignal = async::Completion<void>();
  waiting.complete();
}

void SecureChannel::_startPump() {
  if (_pumping) return;
  _pumping = true;
  auto self = shared_from_this();
  async::guard(QStringLiteral("gửi bản ghi"), [self]() { return self->_pump(); });
}

QCoro::Task<void> SecureChannel::_pump() {
  // The queue keeps the channel alive until every waiting record has its result.
  auto self = shared_from_this();
  while (!_queue.empty()) {
    std::shared_ptr<Outgoing> record = _queue.front();
    if (!record->ready) {
      if (!record->numbered) {
        if (_closed) {
          // Closed before it took a number: it never goes out.
          _queue.pop_front();
          --_unnumbered;
          record->done.fail(std::make_exception_ptr(TransportError("Channel closed")));
          continue;
        }
        _sealAhead();
        if (record->numbered) continue;
      }
      const async::Completion<void> sealed = _sealedSignal;
      co_await sealed.wait();
      continue;
    }
    // On a link that writes them together, the head and the ready records right behind it go
    // out under one flush, so that one system call carries several records.
    std::vector<std::shared_ptr<Outgoing>> written;
    qint64 writtenBytes = 0;
    const qint64 batchBytes = _transport->writesTogether() ? writeBatchBytes : 0;
    bool control = false;
    std::exception_ptr failure;
    while (!_queue.empty() && _queue.front()->ready && (written.empty() || writtenBytes < batchBytes)) {
      std::shared_ptr<Outgoing> next = _queue.front();
      _queue.pop_front();
      if (_numberedUpTo > 0) --_numberedUpTo;
      if (next->ahead) --_aheadCount;
      if (next->error) {
        // A numbered record that could not be sealed leaves a gap in the peer's counter:
        // nothing behind it could be read, so the channel ends here.
        if (next->numbered) close();
        next->done.fail(next->error);
        if (next->numbered) break;
        continue;
      }
      if (_closed) {
        next->done.fail(std::make_exception_ptr(TransportError("Channel closed")));
        continue;
      }
      control = control || next->chunkFile.isEmpty();
      writtenBytes += next->frame.size();
      _transport->add(std::move(next->frame));
      written.push_back(std::move(next));
    }
    if (written.empty()) continue;
    _sealAhead();  // places ahead came free
    try {
      // A control record waits for its flush; chunks only for the link's buffer to be within
      // bounds, so the socket always has the next records to write.
      if (control) {
        co_await _transport->flush();
      } else {
        co_await _transport->flushTo(sendBacklogBytes);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    for (const std::shared_ptr<Outgoing>& done : written) {
      if (failure) {
        done->done.fail(failure);
      } else {
        done->done.complete();
      }
    }
  }
  _pumping = false;
}

void SecureChannel::close() {
  if (_closed) return;
  _closed = true;
  if (_transport) _transport->destroy();
}

QString SecureChannel::where() const { return _transport ? _transport->where() : QString(); }

qint64 SecureChannel::lastReceived() const { return _receiver->lastReceived; }

quint64 SecureChannel::receiveCounter() const { return _receiver->counter; }

QCoro::Task<std::optional<ChannelMessage>> SecureChannel::_readRecord(std::shared_ptr<Receiver> r) { return r->next(); }
