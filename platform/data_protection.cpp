/*
 * Seals a small value so that the same user's key is needed to open it again, using one of two
 * implementations chosen at compile time. On Windows both directions go to the system's data
 * protection, and its errors are rethrown as ProtectionError. Elsewhere protect() and unprotect()
 * first ask userKey() for the key, which comes from a process-wide cache, from the key file, or is
 * created on the spot. If that key file is lost or replaced, values wrapped earlier can no longer
 * be opened.
 */
#include "data_protection.h"

#ifdef _WIN32

// The current user's data-protection interface (windows/dpapi_protection.h). Its output
// carries a header of its own and is always far longer than 32 bytes.
#include "dpapi_protection.h"

#include <algorithm>
#include <string_view>

namespace dataprotection {

namespace {

std::string_view bytesOf(const QByteArray& bytes) { return {bytes.constData(), static_cast<size_t>(bytes.size())}; }

// Copies first, then overwrites the source string with zeros, so the plain value that unprotect()
// receives is not left behind in that buffer.
QByteArray toBytes(std::string&& bytes) {
  QByteArray out(bytes.data(), static_cast<qsizetype>(bytes.size()));
  std::fill(bytes.begin(), bytes.end(), '\0');
  return out;
}

}  // namespace

QByteArray protect(const QByteArray& value) {
  try {
    return toBytes(win32::dpapi::protect(bytesOf(value)));
  } catch (const win32::dpapi::DpapiError& e) {
    throw ProtectionError(e.what());
  }
}

QByteArray unprotect(const QByteArray& wrapped) {
  try {
    return toBytes(win32::dpapi::unprotect(bytesOf(wrapped)));
  } catch (const win32::dpapi::DpapiError& e) {
    throw ProtectionError(e.what());
  }
}

void setKeyFolderForTesting(const QString&) {}

}  // namespace dataprotection

#else

#include "crypto.h"
#include "files.h"

#include <QDir>
#include <cerrno>

namespace dataprotection {

namespace {

constexpr char kMagic[] = "TPK1";
constexpr int kMagicSize = 4;
// 4 + 12 + 16 = 32 bytes, so a 5-byte value wraps to 37. unprotect() uses the same sum as its
// smallest acceptable length.
constexpr int kOverhead = kMagicSize + crypto::kNonceSize + crypto::kTagSize;

struct KeyCache {
  QString testFolder;
  QString loadedFrom;  // path of the cached key
  QByteArray key;
};

KeyCache& cache() {
  static KeyCache c;
  return c;
}

QString keyFolder() {
  if (!cache().testFolder.isEmpty()) return cache().testFolder;
  QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
  // The XDG rules ignore a relative value.
  if (base.isEmpty() || !QDir::isAbsolutePath(base)) {
    const QString home = QDir::homePath();
    base = home + QStringLiteral("/.config");
  }
  return base + QStringLiteral("/Dorvik/Tessaro");
}

// An empty result means that no file exists: a file of zero length fails the size check and throws
// instead. userKey() relies on this, so a damaged key file raises an error and is not taken for a
// first run.
QByteArray readKey(const QString& path) {
  std::optional<QByteArray> bytes = files::readIfExists(path);
  if (!bytes) return {};
  if (bytes->size() != crypto::kKeySize) {
    throw ProtectionError("the per-user key file " + path.toStdString() + " is damaged");
  }
  return *bytes;
}

// The per-user key, made on first use. Two processes starting together agree on one
// key: the file is published exclusively and the loser reads the winner's.
QByteArray userKey() {
  const QString folder = keyFolder();
  const QString path = folder + QStringLiteral("/user-secret.key");
  KeyCache& c = cache();
  // The path is compared because keyFolder() looks at the environment on each call; after a change
  // of folder the old key must not serve the new place.
  if (c.loadedFrom == path && !c.key.isEmpty()) return c.key;
  try {
    QByteArray key = readKey(path);
    if (key.isEmpty()) {
      files::makeDirs(folder, 0700);
      const QByteArray fresh = crypto::randomBytes(crypto::kKeySize);
      try {
        files::writeExclusive(path, fresh, 0600);
        // Adopted after the write succeeded. A key used without being stored would seal values
        // that no later run could open.
        key = fresh;
      } catch (const files::FileError& e) {
        if (e.errorCode() != EEXIST) throw;
        key = readKey(path);
        // The file existed a moment ago but is gone now. This rethrows the EEXIST error, which the
        // outer handler turns into ProtectionError.
        if (key.isEmpty()) throw;
      }
    }
    c.loadedFrom = path;
    c.key = key;
    return key;
  } catch (const files::FileError& e) {
    throw ProtectionError(std::string("the per-user key cannot be made or read: ") + e.what());
  } catch (const crypto::CryptoError& e) {
    throw ProtectionError(std::string("the per-user key cannot be made: ") + e.what());
  }
}

}  // namespace

QByteArray protect(const QByteArray& value) {
  const QByteArray key = userKey();
  try {
    // Each call needs a new nonce, since ChaCha20-Poly1305 loses its protection when one repeats
    // under the same key. Equal values therefore wrap to different bytes.
    const QByteArray nonce = crypto::randomBytes(crypto::kNonceSize);
    QByteArray out;
    out.reserve(value.size() + kOverhead);
    out.append(kMagic, kMagicSize);
    out.append(nonce);
    out.append(crypto::aeadSeal(key, nonce, value));
    return out;
  } catch (const crypto::CryptoError& e) {
    throw ProtectionError(std::string("cannot protect the value: ") + e.what());
  }
}

QByteArray unprotect(const QByteArray& wrapped) {
  // Exactly 32 bytes passes, being a wrapped empty value. Past this check the nonce and tag are
  // known to be complete.
  if (wrapped.size() < kOverhead) throw ProtectionError("the protected value is too short");
  if (!wrapped.startsWith(QByteArray::fromRawData(kMagic, kMagicSize))) {
    throw ProtectionError("the value is not in the protected form");
  }
  const QByteArray key = userKey();
  const QByteArray nonce = wrapped.mid(kMagicSize, crypto::kNonceSize);
  const QByteArray sealed = wrapped.mid(kMagicSize + crypto::kNonceSize);
  std::optional<QByteArray> value;
  try {
    value = crypto::aeadOpen(key, nonce, sealed);
  } catch (const crypto::CryptoError& e) {
    throw ProtectionError(std::string("cannot unwrap the protected value: ") + e.what());
  }
  if (!value) throw ProtectionError("the protected value does not belong to this user's key or was changed");
  return *value;
}

void setKeyFolderForTesting(const QString& folder) {
  KeyCache& c = cache();
  // The cached key is dropped even if the folder stays the same, so the next call reads the file
  // again.
  c.testFolder = folder;
  c.loadedFrom.clear();
  c.key.clear();
}

}  // namespace dataprotection

#endif
