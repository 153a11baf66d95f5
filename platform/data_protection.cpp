#include "data_protection.h"

#ifdef _WIN32

// The current user's data-protection interface. Its output carries a header of its own
// and is always far longer than 32 bytes.
#include <windows.h>
#include <dpapi.h>

#include <string>
#ifdef _MSC_VER
#pragma comment(lib, "crypt32.lib")
#endif

namespace dataprotection {

namespace {

QByteArray takeBlob(DATA_BLOB& blob) {
  QByteArray bytes(reinterpret_cast<const char*>(blob.pbData), static_cast<qsizetype>(blob.cbData));
  SecureZeroMemory(blob.pbData, blob.cbData);
  LocalFree(blob.pbData);
  return bytes;
}

}  // namespace

QByteArray protect(const QByteArray& value) {
  DATA_BLOB in{static_cast<DWORD>(value.size()), reinterpret_cast<BYTE*>(const_cast<char*>(value.constData()))};
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    throw ProtectionError("CryptProtectData failed, error " + std::to_string(GetLastError()));
  }
  return takeBlob(out);
}

QByteArray unprotect(const QByteArray& wrapped) {
  DATA_BLOB in{static_cast<DWORD>(wrapped.size()), reinterpret_cast<BYTE*>(const_cast<char*>(wrapped.constData()))};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    throw ProtectionError("CryptUnprotectData failed, error " + std::to_string(GetLastError()));
  }
  return takeBlob(out);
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
  if (c.loadedFrom == path && !c.key.isEmpty()) return c.key;
  try {
    QByteArray key = readKey(path);
    if (key.isEmpty()) {
      files::makeDirs(folder, 0700);
      const QByteArray fresh = crypto::randomBytes(crypto::kKeySize);
      try {
        files::writeExclusive(path, fresh, 0600);
        key = fresh;
      } catch (const files::FileError& e) {
        if (e.errorCode() != EEXIST) throw;
        key = readKey(path);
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
  c.testFolder = folder;
  c.loadedFrom.clear();
  c.key.clear();
}

}  // namespace dataprotection

#endif
