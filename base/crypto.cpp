/*
 * Wraps OpenSSL 3 for Qt code: random numbers, Ed25519 signatures, X25519 key agreement,
 * ChaCha20-Poly1305 sealing, HKDF, PBKDF2, SHA-256 and HMAC, all over QByteArray. Functions check
 * their sizes first, then run the library calls through check(), which turns a failure into a
 * CryptoError carrying the library's reason. A signature or tag that does not match is an ordinary
 * answer instead: false from ed25519Verify(), nothing from Aead::open(). OpenSSL handles sit in
 * unique_ptrs with matching deleters, so a throw halfway through frees them. Aead and Sha256 keep
 * their contexts between calls, so one object must not be used from two threads at once; the free
 * functions build what they need per call.
 */
#include "crypto.h"

#include "prefetch.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <string>

namespace crypto {

namespace {

// Raises CryptoError with `what` and the first queued OpenSSL reason, and empties
// the OpenSSL error queue so a later call does not see stale errors.
[[noreturn]] void fail(const char* what) {
  std::string message(what);
  const unsigned long code = ERR_get_error();
  // Zero means OpenSSL queued no reason; the message is then just the caller's text.
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    message += ": ";
    message += reason;
  }
  ERR_clear_error();
  throw CryptoError(message);
}

// OpenSSL reports failure as 0 or as a negative number depending on the call, so success is tested
// as exactly 1, not as non-zero.
void check(int ok, const char* what) {
  if (ok != 1) fail(what);
}

// Throws directly instead of through fail(), because no OpenSSL call has run and the error queue
// has nothing to say about a wrong size.
void requireSize(const QByteArray& value, qsizetype size, const char* what) {
  if (value.size() != size) throw CryptoError(what);
}

// Narrows a Qt size to the int that OpenSSL takes. Leaving room for the tag means a caller can add
// kTagSize to the result without overflow: with a 16-byte tag the largest size accepted is
// 2147483647 - 16 = 2147483631.
int toInt(qsizetype size, const char* what) {
  if (size < 0 || size > INT_MAX - kTagSize) throw CryptoError(what);
  return static_cast<int>(size);
}

const unsigned char* bytesOf(const QByteArray& value) {
  return reinterpret_cast<const unsigned char*>(value.constData());
}

// The non-const data() detaches a shared array first, so writing through this pointer cannot alter
// another copy. Take it once the array has its final size, since a later resize may move the
// buffer.
unsigned char* bytesOf(QByteArray& value) { return reinterpret_cast<unsigned char*>(value.data()); }

// unique_ptr does not call the deleter on null, so a failed allocation can be held in the wrapper
// and tested afterwards.
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Callers check the key length before this, so a wrong size is reported in their own words and not
// as an OpenSSL reason.
Pkey rawPrivate(int type, const QByteArray& key, const char* what) {
  Pkey pkey(EVP_PKEY_new_raw_private_key(type, nullptr, bytesOf(key), static_cast<size_t>(key.size())));
  if (!pkey) fail(what);
  return pkey;
}

Pkey rawPublic(int type, const QByteArray& key, const char* what) {
  Pkey pkey(EVP_PKEY_new_raw_public_key(type, nullptr, bytesOf(key), static_cast<size_t>(key.size())));
  if (!pkey) fail(what);
  return pkey;
}

QByteArray publicOf(EVP_PKEY* pkey, const char* what) {
  QByteArray out(kKeySize, Qt::Uninitialized);
  // In and out value: the room available before the call, the bytes written after it. A short
  // result would leave uninitialized bytes in out, hence the comparison that follows.
  size_t length = static_cast<size_t>(out.size());
  check(EVP_PKEY_get_raw_public_key(pkey, bytesOf(out), &length), what);
  if (length != static_cast<size_t>(kKeySize)) throw CryptoError(what);
  return out;
}

// Sets cipher, key and direction (1 encrypts, 0 decrypts) but no nonce. The context cannot process
// data until seal() or open() supplies one.
CipherCtx newAeadContext(const QByteArray& key, int encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fail("ChaCha20-Poly1305 context allocation failed");
  check(EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, bytesOf(key), nullptr, encrypt),
        "ChaCha20-Poly1305 key setup failed");
  return ctx;
}

}  // namespace

// ---- Random ----

QByteArray randomBytes(int count) {
  if (count < 0) throw CryptoError("Negative random byte count");
  QByteArray out(count, Qt::Uninitialized);
  if (count > 0) check(RAND_bytes(bytesOf(out), count), "Random generator failed");
  return out;
}

// Uniform number in 0..bound-1 by rejection. For bound 10 the negation wraps to 4294967286, and
// modulo 10 that gives threshold 6: the values 0 to 5 are redrawn, which leaves 4294967290 values,
// exactly 429496729 for each result. A power of two gives threshold 0 and never redraws.
quint32 randomBelow(quint32 bound) {
  if (bound == 0) throw CryptoError("Random bound must be positive");
  // 2^32 mod bound: values below it would make the low results more likely.
  const quint32 threshold = static_cast<quint32>(-bound) % bound;
  // The threshold is always below 2^31, so each draw is accepted with a chance above one half and
  // the loop ends quickly in practice.
  for (;;) {
    quint32 value = 0;
    check(RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value), "Random generator failed");
    if (value >= threshold) return value % bound;
  }
}

// ---- Ed25519 ----

Ed25519KeyPair ed25519Generate() { return ed25519FromSeed(randomBytes(kKeySize)); }

// The private half of the pair is the seed itself, so the same seed always gives the same pair and
// storing the seed is enough to restore it.
Ed25519KeyPair ed25519FromSeed(const QByteArray& seed) {
  requireSize(seed, kKeySize, "Ed25519 seed must be 32 bytes");
  Pkey pkey = rawPrivate(EVP_PKEY_ED25519, seed, "Ed25519 key setup failed");
  return Ed25519KeyPair{seed, publicOf(pkey.get(), "Ed25519 public key export failed")};
}

QByteArray ed25519Sign(const QByteArray& seed, const QByteArray& message) {
  requireSize(seed, kKeySize, "Ed25519 seed must be 32 bytes");
  Pkey pkey = rawPrivate(EVP_PKEY_ED25519, seed, "Ed25519 key setup failed");
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) fail("Ed25519 context allocation failed");
  // The digest argument stays null because Ed25519 does its own hashing. It also has to see the
  // whole message at once, which is why the one-shot EVP_DigestSign follows and not a series of
  // updates.
  check(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()), "Ed25519 signing failed");
  QByteArray signature(kSignatureSize, Qt::Uninitialized);
  size_t length = static_cast<size_t>(signature.size());
  check(EVP_DigestSign(ctx.get(), bytesOf(signature), &length, bytesOf(message), static_cast<size_t>(message.size())),
        "Ed25519 signing failed");
  if (length != static_cast<size_t>(kSignatureSize)) throw CryptoError("Ed25519 signing failed");
  return signature;
}

// Wrong lengths are a caller error and throw; only inputs of the right length get a yes or no.
// Code that handles received data must check the lengths or catch CryptoError.
bool ed25519Verify(const QByteArray& message, const QByteArray& signature, const QByteArray& publicKey) {
  requireSize(publicKey, kKeySize, "Ed25519 public key must be 32 bytes");
  requireSize(signature, kSignatureSize, "Ed25519 signature must be 64 bytes");
  Pkey pkey = rawPublic(EVP_PKEY_ED25519, publicKey, "Ed25519 key setup failed");
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) fail("Ed25519 context allocation failed");
  check(EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()), "Ed25519 verification failed");
  // Not passed through check(): 0 and negative results both have to come back as false here, not
  // as an exception.
  const int result = EVP_DigestVerify(ctx.get(), bytesOf(signature), static_cast<size_t>(signature.size()),
                                      bytesOf(message), static_cast<size_t>(message.size()));
  // A bad signature or a public key that is not a curve point is a plain "no".
  ERR_clear_error();
  return result == 1;
}

// ---- X25519 ----

X25519KeyPair x25519Generate() { return x25519FromPrivate(randomBytes(kKeySize)); }

// The private key is returned exactly as given. X25519 fixes certain bits of the scalar during the
// computation, so the stored bytes need no adjustment.
X25519KeyPair x25519FromPrivate(const QByteArray& privateKey) {
  requireSize(privateKey, kKeySize, "X25519 private key must be 32 bytes");
  Pkey pkey = rawPrivate(EVP_PKEY_X25519, privateKey, "X25519 key setup failed");
  return X25519KeyPair{privateKey, publicOf(pkey.get(), "X25519 public key export failed")};
}

// Both sides reach the same 32 bytes, each from its own private key and the other's public key.
// The raw result is not evenly distributed, so pass it through a derivation such as hkdfSha256()
// before using it as a key.
QByteArray x25519(const QByteArray& privateKey, const QByteArray& peerPublicKey) {
  requireSize(privateKey, kKeySize, "X25519 private key must be 32 bytes");
  requireSize(peerPublicKey, kKeySize, "X25519 public key must be 32 bytes");
  Pkey own = rawPrivate(EVP_PKEY_X25519, privateKey, "X25519 key setup failed");
  Pkey peer = rawPublic(EVP_PKEY_X25519, peerPublicKey, "X25519 key setup failed");
  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!ctx) fail("X25519 context allocation failed");
  check(EVP_PKEY_derive_init(ctx.get()), "X25519 failed");
  check(EVP_PKEY_derive_set_peer(ctx.get(), peer.get()), "X25519 failed");
  QByteArray shared(kKeySize, Qt::Uninitialized);
  size_t length = static_cast<size_t>(shared.size());
  // OpenSSL itself refuses an all-zero result (a low-order peer key).
  check(EVP_PKEY_derive(ctx.get(), bytesOf(shared), &length), "X25519 failed");
  if (length != static_cast<size_t>(kKeySize)) throw CryptoError("X25519 failed");
  // ORs all bytes together without leaving early, so the result is zero only if every byte is. An
  // all-zero secret would be the same for any private key, and this test refuses it whatever the
  // library does.
  unsigned char any = 0;
  for (const char byte : shared) any |= static_cast<unsigned char>(byte);
  if (any == 0) throw CryptoError("X25519 gave an all-zero shared secret");
  return shared;
}

// ---- ChaCha20-Poly1305 ----

struct Aead::State {
  // One context per direction, so a seal() and an open() can alternate without either disturbing
  // the other's key, nonce or direction.
  CipherCtx encrypt;
  CipherCtx decrypt;
};

Aead::Aead(const QByteArray& key) {
  requireSize(key, kKeySize, "ChaCha20-Poly1305 key must be 32 bytes");
  auto state = std::make_unique<State>();
  // The key schedule is set once per direction; each record then only sets its nonce.
  state->encrypt = newAeadContext(key, 1);
  state->decrypt = newAeadContext(key, 0);
  _state = std::move(state);
}

// Defaulted here, after State is complete, because destroying the held state needs its full type.
// A move leaves the source without state, which seal() and open() test for first.
Aead::~Aead() = default;
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;

// Returns the ciphertext followed by the tag, so 100 bytes in give 116 out with a 16-byte tag. The
// caller chooses the nonce and must never use one twice under the same key: that would reveal the
// XOR of the two plaintexts and allow forged tags.
QByteArray Aead::seal(const QByteArray& nonce, const char* data, qsizetype size) {
  if (!_state) throw CryptoError("ChaCha20-Poly1305 context was moved from");
  requireSize(nonce, kNonceSize, "ChaCha20-Poly1305 nonce must be 12 bytes");
  const int length = toInt(size, "ChaCha20-Poly1305 input too large");
  EVP_CIPHER_CTX* ctx = _state->encrypt.get();
  // Null cipher and key keep those set in newAeadContext(). Setting the nonce also starts a new
  // record, so nothing of the previous one carries over.
  check(EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, bytesOf(nonce)), "ChaCha20-Poly1305 sealing failed");
  QByteArray out(static_cast<qsizetype>(length) + kTagSize, Qt::Uninitialized);
  unsigned char* dst = bytesOf(out);
  int written = 0;
  // An empty plaintext skips the update, so data may be null then; the output is the tag alone.
  if (length > 0) {
    check(EVP_EncryptUpdate(ctx, dst, &written, reinterpret_cast<const unsigned char*>(data), length),
          "ChaCha20-Poly1305 sealing failed");
  }
  int tail = 0;
  check(EVP_EncryptFinal_ex(ctx, dst + written, &tail), "ChaCha20-Poly1305 sealing failed");
  if (written + tail != length) throw CryptoError("ChaCha20-Poly1305 sealing failed");
  // The tag exists only once the final call has run, so this step must stay last. It fills the
  // bytes reserved behind the ciphertext.
  check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, dst + length), "ChaCha20-Poly1305 sealing failed");
  return out;
}

// Input too short to hold a tag gives nothing, just like a wrong tag, so the caller handles
// damaged records in one way. A wrong nonce size or a moved-from object throws.
std::optional<QByteArray> Aead::open(const QByteArray& nonce, const char* data, qsizetype size) {
  if (!_state) throw CryptoError("ChaCha20-Poly1305 context was moved from");
  requireSize(nonce, kNonceSize, "ChaCha20-Poly1305 nonce must be 12 bytes");
  if (size < kTagSize) return std::nullopt;
  const int length = toInt(size - kTagSize, "ChaCha20-Poly1305 input too large");
  EVP_CIPHER_CTX* ctx = _state->decrypt.get();
  const auto* src = reinterpret_cast<const unsigned char*>(data);
  check(EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, bytesOf(nonce)), "ChaCha20-Poly1305 opening failed");
  // The tag is only read by OpenSSL; the control interface takes a non-const pointer.
  check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, const_cast<unsigned char*>(src + length)),
        "ChaCha20-Poly1305 opening failed");
  QByteArray out(length, Qt::Uninitialized);
  unsigned char* dst = bytesOf(out);
  int written = 0;
  if (length > 0) {
    check(EVP_DecryptUpdate(ctx, dst, &written, src, length), "ChaCha20-Poly1305 opening failed");
  }
  // The final call compares the tag. Until it succeeds the bytes in out are unverified and must
  // not leave this function.
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx, dst + written, &tail) != 1) {
    // Wrong tag: drop the unauthenticated plaintext.
    ERR_clear_error();
    OPENSSL_cleanse(dst, static_cast<size_t>(length));
    return std::nullopt;
  }
  if (written + tail != length) throw CryptoError("ChaCha20-Poly1305 opening failed");
  return out;
}

// Sets up both directions for a single use. For many records under one key, keep an Aead instead.
QByteArray aeadSeal(const QByteArray& key, const QByteArray& nonce, const QByteArray& plaintext) {
  return Aead(key).seal(nonce, plaintext);
}

std::optional<QByteArray> aeadOpen(const QByteArray& key, const QByteArray& nonce, const QByteArray& sealed) {
  return Aead(key).open(nonce, sealed);
}

// ---- Key derivation and hashing ----

QByteArray hkdfSha256(const QByteArray& inputKey, const QByteArray& salt, const QByteArray& info, int length) {
  // HKDF numbers its output blocks with one byte, so it can give at most 255 blocks of 32 bytes,
  // 8160 in all.
  if (length <= 0 || length > 255 * kSha256Size) throw CryptoError("HKDF output length out of range");
  struct KdfDeleter {
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
  };
  struct KdfCtxDeleter {
    void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) fail("HKDF unavailable");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) fail("HKDF context allocation failed");

  char digest[] = "SHA256";
  // OSSL_PARAM takes non-const pointers; OpenSSL only reads these buffers.
  auto octets = [](const char* key, const QByteArray& value) {
    return OSSL_PARAM_construct_octet_string(key, const_cast<char*>(value.constData()),
                                             static_cast<size_t>(value.size()));
  };
  // The entries point into the arguments and into digest without copying, so all of these must
  // outlive the derive call. The length 0 for the digest name tells OpenSSL to measure the string
  // itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      octets(OSSL_KDF_PARAM_KEY, inputKey),
      octets(OSSL_KDF_PARAM_SALT, salt),
      octets(OSSL_KDF_PARAM_INFO, info),
      OSSL_PARAM_construct_end(),
  };
  QByteArray out(length, Qt::Uninitialized);
  check(EVP_KDF_derive(ctx.get(), bytesOf(out), static_cast<size_t>(length), params), "HKDF failed");
  return out;
}

// The time taken grows in step with iterations. The same password, salt, count and length are
// needed to get the same key again, so the salt and count have to be kept with whatever the key
// protects.
QByteArray pbkdf2Sha256(const QByteArray& password, const QByteArray& salt, int iterations, int length) {
  if (iterations < 1) throw CryptoError("PBKDF2 needs at least one iteration");
  if (length <= 0) throw CryptoError("PBKDF2 output length out of range");
  QByteArray out(length, Qt::Uninitialized);
  check(PKCS5_PBKDF2_HMAC(password.constData(), toInt(password.size(), "PBKDF2 password too long"), bytesOf(salt),
                          toInt(salt.size(), "PBKDF2 salt too long"), iterations, EVP_sha256(), length, bytesOf(out)),
        "PBKDF2 failed");
  return out;
}

QByteArray sha256(const QByteArray& data) {
  QByteArray out(kSha256Size, Qt::Uninitialized);
  unsigned int length = 0;
  check(EVP_Digest(data.constData(), static_cast<size_t>(data.size()), bytesOf(out), &length, EVP_sha256(), nullptr),
        "SHA-256 failed");
  if (length != static_cast<unsigned int>(kSha256Size)) throw CryptoError("SHA-256 failed");
  return out;
}

QByteArray hmacSha256(const QByteArray& key, const QByteArray& data) {
  QByteArray out(kSha256Size, Qt::Uninitialized);
  unsigned int length = 0;
  // An empty key is legal for HMAC; hand OpenSSL a valid pointer all the same.
  static const unsigned char emptyKey = 0;
  const unsigned char* keyBytes = key.isEmpty() ? &emptyKey : bytesOf(key);
  // HMAC() returns a pointer, not a status of 1, so failure is tested as null and reported through
  // fail() directly.
  if (HMAC(EVP_sha256(), keyBytes, toInt(key.size(), "HMAC key too long"), bytesOf(data),
           static_cast<size_t>(data.size()), bytesOf(out), &length) == nullptr) {
    fail("HMAC-SHA-256 failed");
  }
  if (length != static_cast<unsigned int>(kSha256Size)) throw CryptoError("HMAC-SHA-256 failed");
  return out;
}

struct Sha256::State {
  MdCtx ctx;
};

// Ends with reset(), so update() can be called straight away.
Sha256::Sha256() : _state(std::make_unique<State>()) {
  _state->ctx.reset(EVP_MD_CTX_new());
  if (!_state->ctx) fail("SHA-256 context allocation failed");
  reset();
}

Sha256::~Sha256() = default;

// Can be called repeatedly: the digest depends only on the bytes and their order, not on how they
// are split. That is also why the data can be fed in steps, each given as an offset and a length.
void Sha256::update(const char* data, qsizetype size) {
  if (size < 0) throw CryptoError("Negative SHA-256 input size");
  if (size == 0) return;
  EVP_MD_CTX* ctx = _state->ctx.get();
  prefetch::inSteps(data, size, [ctx, data](qsizetype at, qsizetype length) {
    check(EVP_DigestUpdate(ctx, data + at, static_cast<size_t>(length)), "SHA-256 failed");
    return true;
  });
}

// Returns the digest and starts afresh, so the next update() begins a new message. Without any
// update it gives the digest of empty input.
QByteArray Sha256::finish() {
  QByteArray out(kSha256Size, Qt::Uninitialized);
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(_state->ctx.get(), bytesOf(out), &length), "SHA-256 failed");
  if (length != static_cast<unsigned int>(kSha256Size)) throw CryptoError("SHA-256 failed");
  reset();
  return out;
}

// Drops whatever was fed so far and reuses the same context without a new allocation.
void Sha256::reset() { check(EVP_DigestInit_ex(_state->ctx.get(), EVP_sha256(), nullptr), "SHA-256 failed"); }

// The time does not depend on where the contents first differ, which matters when comparing tags
// or other secrets. Different lengths return at once, so the length itself is not hidden.
bool constantTimeEquals(const QByteArray& a, const QByteArray& b) {
  if (a.size() != b.size()) return false;
  if (a.isEmpty()) return true;
  return CRYPTO_memcmp(a.constData(), b.constData(), static_cast<size_t>(a.size())) == 0;
}

}  // namespace crypto
