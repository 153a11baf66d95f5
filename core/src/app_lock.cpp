/*
 * Turns a password into a salted PBKDF2 hash, checks a typed password against it, and makes and
 * tidies recovery codes. Creating and verifying share one derivation, so changing its iteration
 * count or hash length stops stored hashes from matching. Hash and salt travel as base64 text.
 */
#include "app_lock.h"

#include "async.h"
#include "crypto.h"
#include "encoding.h"

#include <exception>

static_assert(sizeof("ABCDEFGHJKMNPQRSTUVWXYZ23456789") - 1 == AppLock::kRecoveryAlphabetSize);

QByteArray AppLock::_random(int count) { return crypto::randomBytes(count); }

QByteArray AppLock::_derive(const QString& password, const QByteArray& salt) {
  return crypto::pbkdf2Sha256(password.toUtf8(), salt, kIterations, kHashBytes);
}

QCoro::Task<LockHash> AppLock::create(QString password) {
  co_await async::yieldToLoop();
  const QByteArray salt = _random(kSaltBytes);
  const QByteArray derived = _derive(password, salt);
  co_return LockHash{encoding::base64Encode(derived), encoding::base64Encode(salt)};
}

// Undecodable base64, a stored hash of another length and a std::exception all give false, just
// like a wrong password.
QCoro::Task<bool> AppLock::verify(QString password, QString hash, QString salt) {
  try {
    co_await async::yieldToLoop();
    const auto saltBytes = encoding::base64Decode(salt);
    if (!saltBytes) co_return false;
    const QByteArray derived = _derive(password, *saltBytes);
    const auto stored = encoding::base64Decode(hash);
    if (!stored || stored->size() != derived.size()) co_return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < derived.size(); ++i) {
      // Collects the differences of all bytes without stopping early, so timing does not show
      // where a mismatch lies.
      diff |= static_cast<unsigned char>(derived.at(i) ^ stored->at(i));
    }
    co_return diff == 0;
  } catch (const std::exception&) {
    co_return false;
  }
}

// A dash precedes every fourth character after the first group, as in ABCD-EFGH.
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

// Upper-casing must precede the filter, which drops lower-case letters: "abcd-ef 2" gives
// "ABCDEF2".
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
