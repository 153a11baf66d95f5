#pragma once
// Cryptographic primitives over OpenSSL 3 (libcrypto, EVP).
//
// Every function raises crypto::CryptoError when OpenSSL fails or an argument has the
// wrong length, except where it says otherwise. Keys, seeds and secrets are QByteArray.
//
// `crypto`: Ed25519, X25519, ChaCha20-Poly1305 (one-shot and a keyed `Aead` context for the channel), HKDF, PBKDF2,
// SHA-256, HMAC, secure random
#include <QByteArray>
#include <memory>
#include <optional>
#include <stdexcept>

namespace crypto {

class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int kKeySize = 32;        // Ed25519 seed/public key, X25519 keys, AEAD key
inline constexpr int kSignatureSize = 64;  // Ed25519
inline constexpr int kNonceSize = 12;      // ChaCha20-Poly1305
inline constexpr int kTagSize = 16;        // ChaCha20-Poly1305
inline constexpr int kSha256Size = 32;

// Secure random bytes (RAND_bytes).
QByteArray randomBytes(int count);
// A uniform random integer in [0, bound) by rejection sampling; bound > 0.
quint32 randomBelow(quint32 bound);

// ---- Ed25519 (RFC 8032, pure, no context) ----
struct Ed25519KeyPair {
  QByteArray seed;       // 32-byte private seed
  QByteArray publicKey;  // 32 bytes
};
Ed25519KeyPair ed25519Generate();
Ed25519KeyPair ed25519FromSeed(const QByteArray& seed);  // seed must be 32 bytes
QByteArray ed25519Sign(const QByteArray& seed, const QByteArray& message);
// Raises CryptoError when the key is not 32 bytes or the signature not 64 bytes;
// otherwise true exactly when the signature is valid.
bool ed25519Verify(const QByteArray& message, const QByteArray& signature, const QByteArray& publicKey);

// ---- X25519 (RFC 7748) ----
struct X25519KeyPair {
  QByteArray privateKey;  // 32 bytes
  QByteArray publicKey;   // 32 bytes
};
X25519KeyPair x25519Generate();
X25519KeyPair x25519FromPrivate(const QByteArray& privateKey);
// The 32-byte shared secret. Raises for wrong lengths and for an all-zero result
// (a low-order peer key).
QByteArray x25519(const QByteArray& privateKey, const QByteArray& peerPublicKey);

// ---- ChaCha20-Poly1305 (RFC 8439), no associated data ----
// Output of seal: ciphertext followed by the 16-byte tag.
QByteArray aeadSeal(const QByteArray& key, const QByteArray& nonce, const QByteArray& plaintext);
// Nothing when the tag does not verify or the input is shorter than a tag.
std::optional<QByteArray> aeadOpen(const QByteArray& key, const QByteArray& nonce, const QByteArray& sealed);

// A keyed ChaCha20-Poly1305 context that keeps its OpenSSL state between calls, for the
// hot path of the channel (no per-record key setup allocation).
class Aead {
 public:
  explicit Aead(const QByteArray& key);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;

  QByteArray seal(const QByteArray& nonce, const char* data, qsizetype size);
  QByteArray seal(const QByteArray& nonce, const QByteArray& plaintext) {
    return seal(nonce, plaintext.constData(), plaintext.size());
  }
  std::optional<QByteArray> open(const QByteArray& nonce, const char* data, qsizetype size);
  std::optional<QByteArray> open(const QByteArray& nonce, const QByteArray& sealed) {
    return open(nonce, sealed.constData(), sealed.size());
  }

 private:
  struct State;
  std::unique_ptr<State> _state;
};

// ---- Key derivation and hashing ----
QByteArray hkdfSha256(const QByteArray& inputKey, const QByteArray& salt, const QByteArray& info, int length);
QByteArray pbkdf2Sha256(const QByteArray& password, const QByteArray& salt, int iterations, int length);
QByteArray sha256(const QByteArray& data);
QByteArray hmacSha256(const QByteArray& key, const QByteArray& data);

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const char* data, qsizetype size);
  void update(const QByteArray& data) { update(data.constData(), data.size()); }
  QByteArray finish();  // 32 bytes; the object then starts afresh, as after reset()
  void reset();

 private:
  struct State;
  std::unique_ptr<State> _state;
};

// Constant-time comparison of two byte strings (false for different lengths).
bool constantTimeEquals(const QByteArray& a, const QByteArray& b);

}  // namespace crypto
