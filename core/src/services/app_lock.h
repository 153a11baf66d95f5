#pragma once
// Password hashing behind the app lock, and the recovery code that unlocks it when
// the password is forgotten. Nothing is stored here: the hashes and salts go into the
// settings (lockHash, lockSalt, lockRecoveryHash, lockRecoverySalt). The lock guards
// the user interface only; no stored data is encrypted with it.
//
// `app_lock`: PBKDF2 lock hashes in slices that yield to the loop, recovery codes drawn uniformly
#include <QString>
#include <qcorotask.h>

// A salted hash as stored: standard Base64 of the 32 derived bytes (44 characters) and
// of the 16-byte salt (24 characters).
struct LockHash {
  QString hash;
  QString salt;
};

class AppLock {
 public:
  AppLock() = delete;

  static constexpr int kIterations = 120'000;
  static constexpr int kHashBytes = 32;
  static constexpr int kSaltBytes = 16;
  // Capital letters without I, L and O, and the digits 2 to 9.
  static constexpr const char* kRecoveryAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
  static constexpr int kRecoveryAlphabetSize = 31;
  static constexpr int kRecoveryLength = 16;

  // PBKDF2-HMAC-SHA-256 of the password's UTF-8 bytes (unchanged: no trimming, no
  // normalisation) with a fresh random salt. The derivation is sliced: the event loop
  // keeps running while it works.
  static QCoro::Task<LockHash> create(QString password);

  // Derives the password with the stored salt and compares with the stored hash in
  // constant time. Any damaged input (not Base64, a hash of another length) gives false.
  static QCoro::Task<bool> verify(QString password, QString hash, QString salt);

  // 16 characters of the alphabet, each drawn uniformly, in four groups of four joined
  // by "-" (19 characters).
  static QString newRecoveryCode();

  // Upper case, then every character that is not A-Z or 0-9 removed.
  static QString normaliseRecoveryCode(const QString& typed);

  // The iterations every derivation of this process runs: kIterations, unless a test
  // lowered them so that the many passwords it sets and types cost little. A hash made
  // under a lowered count verifies only under that count.
  static int iterations() { return _iterations; }
  static void setIterationsForTesting(int count) { _iterations = count > 0 ? count : kIterations; }

 private:
  // PBKDF2-HMAC-SHA-256, iterations() iterations, 32 bytes; yields to the event loop
  // between slices of the work.
  static QCoro::Task<QByteArray> _derive(QString password, QByteArray salt);
  // The secure random source of every draw here.
  static QByteArray _random(int count);

  inline static int _iterations = kIterations;
};
