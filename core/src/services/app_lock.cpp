#include "services/app_lock.h"

#include "async.h"
#include "crypto.h"
#include "encoding.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <exception>
#include <memory>

static_assert(sizeof("ABCDEFGHJKMNPQRSTUVWXYZ23456789") - 1 == AppLock::kRecoveryAlphabetSize);

namespace {

// Iterations between two turns of the event loop: the whole derivation takes a good
// fraction of a second, which must not freeze the interface.
constexpr int kIterationsPerSlice = 5'000;

struct MacDeleter {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacPtr = std::unique_ptr<EVP_MAC, MacDeleter>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacDeleter>;

// HMAC-SHA-256 keyed once; each call computes one MAC from a copy of the keyed state.
class KeyedHmac {
 public:
  explicit KeyedHmac(const QByteArray& key) {
    MacPtr mac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
    if (!mac) throw crypto::CryptoError("HMAC unavailable");
    _keyed.reset(EVP_MAC_CTX_new(mac.get()));
    if (!_keyed) throw crypto::CryptoError("HMAC unavailable");
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    // An empty key is legal; OpenSSL takes a null pointer as "keep the old key".
    static const unsigned char empty = 0;
    const auto* bytes = key.isEmpty() ? &empty : reinterpret_cast<const unsigned char*>(key.constData());
    if (EVP_MAC_init(_keyed.get(), bytes, static_cast<size_t>(key.size()), params) != 1) {
      throw crypto::CryptoError("HMAC key setup failed");
    }
  }
  void mac(const unsigned char* data, size_t size, unsigned char out[32]) const {
    MacCtxPtr ctx(EVP_MAC_CTX_dup(_keyed.get()));
    size_t written = 0;
    if (!ctx || EVP_MAC_update(ctx.get(), data, size) != 1 || EVP_MAC_final(ctx.get(), out, &written, 32) != 1 ||
        written != 32) {
      throw crypto::CryptoError("HMAC-SHA-256 failed");
    }
  }

 private:
  MacCtxPtr _keyed;
};

}  // namespace

QByteArray AppLock::_random(int count) { return crypto::randomBytes(count); }

// PBKDF2-HMAC-SHA-256 (RFC 8018) for one 32-byte block, computed in slices with a turn
// of the event loop between them. Gives the same bytes as crypto::pbkdf2Sha256.
QCoro::Task<QByteArray> AppLock::_derive(QString password, QByteArray salt) {
  const KeyedHmac hmac(password.toUtf8());
  QByteArray first = salt;
  first.append(QByteArray::fromRawData("\x00\x00\x00\x01", 4));
  unsigned char u[32];
  unsigned char t[32];
  hmac.mac(reinterpret_cast<const unsigned char*>(first.constData()), static_cast<size_t>(first.size()), u);
  std::copy(u, u + 32, t);
  const int iterations = AppLock::iterations();
  for (int i = 1; i < iterations; ++i) {
    if (i % kIterationsPerSlice == 0) co_await async::yieldToLoop();
    hmac.mac(u, sizeof u, u);
    for (int b = 0; b < 32; ++b) t[b] ^= u[b];
  }
  co_return QByteArray(reinterpret_cast<const char*>(t), kHashBytes);
}

QCoro::Task<LockHash> AppLock::create(QString password) {
  const QByteArray salt = _random(kSaltBytes);
  const QByteArray derived = co_await _derive(password, salt);
  co_return LockHash{encoding::base64Encode(derived), encoding::base64Encode(salt)};
}

QCoro::Task<bool> AppLock::verify(QString password, QString hash, QString salt) {
  try {
    // Damaged stored values fail before the costly derivation; the answer is the same.
    const auto saltBytes = encoding::base64Decode(salt);
    const auto stored = encoding::base64Decode(hash);
    if (!saltBytes || !stored || stored->size() != kHashBytes) co_return false;
    const QByteArray saltValue = *saltBytes;
    const QByteArray derived = co_await _derive(password, saltValue);
    unsigned char diff = 0;
    for (qsizetype i = 0; i < derived.size(); ++i) {
      diff |= static_cast<unsigned char>(derived.at(i) ^ stored->at(i));
    }
    co_return diff == 0;
  } catch (const std::exception&) {
    co_return false;
  }
}

QString AppLock::newRecoveryCode() {
  QString code;
  code.reserve(kRecoveryLength + 3);
  for (int i = 0; i < kRecoveryLength; ++i) {
    if (i > 0 && i % 4 == 0) code.append(QLatin1Char('-'));
    // Rejection sampling inside randomBelow keeps every character equally likely.
    const quint32 index = crypto::randomBelow(kRecoveryAlphabetSize);
    code.append(QLatin1Char(kRecoveryAlphabet[index]));
  }
  return code;
}

QString AppLock::normaliseRecoveryCode(const QString& typed) {
  const QString upper = typed.toUpper();
  QString out;
  out.reserve(upper.size());
  for (const QChar c : upper) {
    const char16_t u = c.unicode();
    if ((u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9')) out.append(c);
  }
  return out;
}
