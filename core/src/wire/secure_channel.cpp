#include "wire/secure_channel.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <QtEndian>
#include <algorithm>
#include <cstring>
#include <limits>

#include "encoding.h"
#include "wire/labels.h"

namespace {

constexpr char kindControl = 0;
constexpr char kindChunk = 1;
// A record is at least one plaintext byte (the kind) and the tag.
constexpr qsizetype minRecordSize = 1 + crypto::kTagSize;
constexpr qsizetype chunkHeaderSize = 1 + SecureChannel::fileIdSize;
// How much of a peer's unexpected protocol version is quoted in the error.
constexpr qsizetype maxQuotedValue = 32;

// Writes the record nonce: 4 zero bytes, then the counter as unsigned 64-bit big-endian.
void setNonce(QByteArray& nonce, quint64 counter) {
  nonce.resize(crypto::kNonceSize);
  char* p = nonce.data();
  std::memset(p, 0, 4);
  qToBigEndian<quint64>(counter, p + 4);
}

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

// Ed25519 verification where a key or signature of the wrong length only means "no".
QCoro::Task<bool> verifyOrFalse(QByteArray message, QByteArray signature, QByteArray publicKey) {
  if (signature.size() != crypto::kSignatureSize || publicKey.size() != crypto::kKeySize) co_return false;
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

// Steps of the hello; raises HandshakeException for the named failures and lets every other
// error through with its own text.
QCoro::Task<HelloResult> runHello(std::shared_ptr<Transport> transport, Identity identity,
                                  std::optional<QString> ownAvatarHash, std::optional<QString> expectedPeerId,
                                  async::Stream<protocol::ByteView> frames, timing::Clock* clock) {
  // Sending half.
  crypto::X25519KeyPair ephemeral = crypto::x25519Generate();
  const QString ownName = identity.name();
  const QString ownAvatar = ownAvatarHash.value_or(QString());
  QByteArray helloSig = co_await identity.sign(helloInput(ephemeral.publicKey));
  QByteArray mailboxSig = co_await identity.sign(mailboxInput(identity.mailboxPublicKey()));
  QByteArray profileSig =
      co_await identity.sign(profileBytes(ownName, ownAvatar, identity.mailboxPublicKey(), ephemeral.publicKey));

  Json hello = Json::object();
  hello["t"] = "hello";
  hello["app"] = "tessaro";
  hello["v"] = 1;
  hello["name"] = json::toStd(ownName);
  hello["pub"] = encoding::base64EncodeStd(identity.publicKey());
  hello["eph"] = encoding::base64EncodeStd(ephemeral.publicKey);
  hello["sig"] = encoding::base64EncodeStd(helloSig);
  if (ownAvatarHash) hello["av"] = json::toStd(*ownAvatarHash);
  hello["ver"] = SecureChannel::appVersion;
  hello["mbox"] = encoding::base64EncodeStd(identity.mailboxPublicKey());
  hello["msig"] = encoding::base64EncodeStd(mailboxSig);
  hello["psig"] = encoding::base64EncodeStd(profileSig);
  transport->add(protocol::encodeFrame(protocol::encodeJson(hello)));

  // Reading half: the flush and the first frame, both within the hello time-out.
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

  const Json peerHello = protocol::decodeJson(*frame);
  frame.reset();
  if (json::getString(peerHello, "t") != QStringLiteral("hello") ||
      json::getString(peerHello, "app") != QStringLiteral("tessaro")) {
    fail("Not a Tessaro peer");
  }
  if (json::getInt(peerHello, "v") != 1) {
    throw HandshakeException(QStringLiteral("Unsupported protocol version ") + quotedValue(peerHello, "v"));
  }
  const QByteArray peerPub = requireBase64(requireString(peerHello, "pub"), "pub");
  const QByteArray peerEph = requireBase64(requireString(peerHello, "eph"), "eph");
  const QByteArray peerSig = requireBase64(requireString(peerHello, "sig"), "sig");
  if (peerPub.size() != crypto::kKeySize || peerEph.size() != crypto::kKeySize) fail("Malformed keys");

  HelloResult result;
  SecureChannel::Peer& peer = result.peer;
  peer.id = identity::idFromPublicKey(peerPub);
  if (expectedPeerId && *expectedPeerId != peer.id) fail("Peer identity mismatch");
  if (peer.id == identity.id()) fail("Connected to self");
  // A signature of the wrong length raises here, and fails the hello with that error.
  if (!co_await Identity::verify(helloInput(peerEph), peerSig, peerPub)) fail("Bad handshake signature");

  // Channel keys.
  QByteArray shared = crypto::x25519(ephemeral.privateKey, peerEph);
  const bool ownLower = sortsBefore(ephemeral.publicKey, peerEph);
  const QByteArray& lowerEph = ownLower ? ephemeral.publicKey : peerEph;
  const QByteArray& higherEph = ownLower ? peerEph : ephemeral.publicKey;
  const QByteArray& lowerPub = ownLower ? identity.publicKey() : peerPub;
  const QByteArray& higherPub = ownLower ? peerPub : identity.publicKey();
  QByteArray material = crypto::hkdfSha256(shared, labels::bytes(labels::channelKeySalt),
                                           concat({lowerEph, higherEph, lowerPub, higherPub}), 64);
  result.keys.send = material.mid(ownLower ? 0 : 32, 32);
  result.keys.receive = material.mid(ownLower ? 32 : 0, 32);
  wipe(material);
  wipe(shared);
  wipe(ephemeral.privateKey);

  // Mailbox key, under its own signature.
  const auto mbox = json::getString(peerHello, "mbox");
  const auto msig = json::getString(peerHello, "msig");
  if (mbox && msig) {
    const QByteArray mailboxKey = requireBase64(*mbox, "mbox");
    if (mailboxKey.size() == crypto::kKeySize) {
      const QByteArray mailboxSig = requireBase64(*msig, "msig");
      if (co_await verifyOrFalse(mailboxInput(mailboxKey), mailboxSig, peerPub)) {
        peer.mailboxKey = QByteArray(mailboxKey.constData(), mailboxKey.size());
      }
    }
  }

  const QString cleanName = protocol::cleanDisplayName(memberOrNull(peerHello, "name"));

  // Profile: name, avatar hash and mailbox key bound to this handshake.
  const auto psig = json::getString(peerHello, "psig");
  const auto rawAvatar = json::getString(peerHello, "av");
  if (psig && peer.mailboxKey) {
    const QByteArray profileSigBytes = requireBase64(*psig, "psig");
    const QString rawName = json::getString(peerHello, "name").value_or(QString());
    peer.profileVerified = co_await verifyOrFalse(
        profileBytes(rawName, rawAvatar.value_or(QString()), *peer.mailboxKey, peerEph), profileSigBytes, peerPub);
  }

  peer.name = cleanName.isEmpty() ? identity::fingerprint(peer.id) : cleanName;
  peer.avatarHash = rawAvatar;
  peer.version = protocol::cleanDisplayName(memberOrNull(peerHello, "ver"));
  co_return result;
}

}  // namespace

HandshakeException::HandshakeException(const QString& message)
    : std::runtime_error(("HandshakeException: " + message).toStdString()), _message(message) {}

// Seals records in place for the send path. crypto::Aead returns the sealed record in a new
// buffer, which would cost a second allocation and copy of every record and a separate write
// for the frame header; here the frame is built once with room for header and tag, and
// ChaCha20-Poly1305 (RFC 8439, no associated data) runs over it in place.
struct SecureChannel::Sealer {
  explicit Sealer(const QByteArray& key) : ctx(EVP_CIPHER_CTX_new()) {
    if (ctx == nullptr || key.size() != crypto::kKeySize ||
        EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.constData()), nullptr) != 1) {
      EVP_CIPHER_CTX_free(ctx);
      throw crypto::CryptoError("ChaCha20-Poly1305 key setup failed");
    }
  }
  ~Sealer() { EVP_CIPHER_CTX_free(ctx); }  // also wipes the key schedule
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;

  // frame: 4 bytes of room, the plaintext, 16 bytes of room. Afterwards: the length, the
  // ciphertext, the tag. Raises before touching anything when the record cannot be framed.
  void seal(quint64 counter, QByteArray& frame) {
    const qsizetype sealedSize = frame.size() - protocol::frameHeaderSize;
    const qsizetype length = sealedSize - crypto::kTagSize;
    if (length < 1 || sealedSize > std::numeric_limits<int>::max()) {
      throw crypto::CryptoError("Record too large to seal");
    }
    unsigned char nonce[crypto::kNonceSize] = {};
    qToBigEndian<quint64>(counter, nonce + 4);
    auto* p = reinterpret_cast<unsigned char*>(frame.data()) + protocol::frameHeaderSize;
    int written = 0, tail = 0;
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_EncryptUpdate(ctx, p, &written, p, int(length)) != 1 || EVP_EncryptFinal_ex(ctx, p + written, &tail) != 1 ||
        written + tail != length ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, crypto::kTagSize, p + length) != 1) {
      throw crypto::CryptoError("ChaCha20-Poly1305 sealing failed");
    }
    qToBigEndian<quint32>(quint32(sealedSize), frame.data());
  }

  EVP_CIPHER_CTX* ctx;
};

// The receiving side: the frames after the hello, the receive key and counter.
struct SecureChannel::Receiver {
  Receiver(async::Stream<protocol::ByteView> f, const QByteArray& key, timing::Clock& c)
      : frames(std::move(f)), aead(key), clock(c), lastReceived(c.monotonicMs()) {}
  async::Stream<protocol::ByteView> frames;
  crypto::Aead aead;
  timing::Clock& clock;
  QByteArray nonce;
  quint64 counter = 0;
  qint64 lastReceived;
};

SecureChannel::SecureChannel(Private, std::shared_ptr<Transport> transport, bool outgoing, Peer peer, const Keys& keys,
                             async::Stream<protocol::ByteView> frames, timing::Clock& clock)
    : _transport(std::move(transport)),
      _outgoing(outgoing),
      _peer(std::move(peer)),
      _sealer(std::make_unique<Sealer>(keys.send)),
      _receiver(std::make_shared<Receiver>(std::move(frames), keys.receive, clock)) {
  auto receiver = _receiver;
  _messages = async::Stream<ChannelMessage>([receiver]() { return _readRecord(receiver); },
                                            [receiver]() { receiver->frames.cancel(); });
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
  return _send(kindChunk, fileId.toLatin1(), data);
}

SecureChannel::ChunkFrame::ChunkFrame(const QString& fileId, qsizetype capacity)
    : _capacity(std::max<qsizetype>(capacity, 0)) {
  static_assert(dataOffset == protocol::frameHeaderSize + 1 + fileIdSize);
  checkFileId(fileId);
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
  return _queueFrame(std::move(frame));
}

QCoro::Task<void> SecureChannel::_send(char kind, QByteArrayView body, QByteArrayView bodyTail) {
  // One allocation and one copy of the body per record; the rest happens in place.
  const qsizetype plaintextSize = 1 + body.size() + bodyTail.size();
  QByteArray frame(protocol::frameHeaderSize + plaintextSize + crypto::kTagSize, Qt::Uninitialized);
  char* p = frame.data() + protocol::frameHeaderSize;
  *p++ = kind;
  if (!body.isEmpty()) std::memcpy(p, body.data(), size_t(body.size()));
  if (!bodyTail.isEmpty()) std::memcpy(p + body.size(), bodyTail.data(), size_t(bodyTail.size()));
  return _queueFrame(std::move(frame));
}

QCoro::Task<void> SecureChannel::_queueFrame(QByteArray frame) {
  async::Completion<void> done;
  _queue.push_back(Outgoing{std::move(frame), done});
  _startPump();
  return awaitCompletion(done);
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
    Outgoing record = std::move(_queue.front());
    _queue.pop_front();
    try {
      if (_closed) throw TransportError("Channel closed");
      // Refused whole before it takes a record number, so the records behind it still match
      // the peer's counter; a frame the link cannot carry would end the link (or, through
      // the relay, every relayed connection with it).
      if (record.frame.size() > _transport->maxFrameBytes()) {
        throw TransportError("Record too large for the link: " + std::to_string(record.frame.size()) + " bytes");
      }
      _sealer->seal(_sendCounter, record.frame);
      ++_sendCounter;
      _transport->add(std::move(record.frame));
      co_await _transport->flush();
      record.done.complete();
    } catch (...) {
      record.done.fail(std::current_exception());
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

QCoro::Task<std::optional<ChannelMessage>> SecureChannel::_readRecord(std::shared_ptr<Receiver> r) {
  std::optional<protocol::ByteView> frame = co_await r->frames.next();
  if (!frame) co_return std::nullopt;
  r->lastReceived = r->clock.monotonicMs();
  if (frame->size() < minRecordSize) throw protocol::WireError("Short frame");
  setNonce(r->nonce, r->counter++);
  std::optional<QByteArray> opened = r->aead.open(r->nonce, frame->data(), frame->size());
  frame.reset();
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
    if (std::any_of(id, id + fileIdSize, [](char c) { return static_cast<unsigned char>(c) > 0x7f; })) {
      throw protocol::WireError("Chunk file id is not ASCII");
    }
    message.chunkId = QString::fromLatin1(id, fileIdSize);
    plaintext.remove(0, chunkHeaderSize);  // the data stays where it is
    message.chunkData = std::move(plaintext);
  } else {
    throw protocol::WireError("Unknown frame kind " + std::to_string(kind));
  }
  co_return message;
}
