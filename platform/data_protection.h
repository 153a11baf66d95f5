#pragma once
// Per-user protection of small secrets at rest (the identity's private keys, the relay
// access token).
//
// Linux: a random 32-byte key kept per user outside every profile folder
// ($XDG_CONFIG_HOME/Dorvik/Tessaro/user-secret.key, owner-only), and each value
// wrapped with ChaCha20-Poly1305 under it as "TPK1" + 12-byte nonce + ciphertext + tag.
// A wrapped value is always 32 bytes longer than the value, so a wrapped 32-byte key
// is 64 bytes and never decodes to exactly 32 bytes (only an empty value wraps to 32
// bytes; nothing tells forms apart by length where a value can be empty).
// The key file is published exclusively, so two copies of the app starting at once
// agree on one key.
// Windows: the current user's data-protection interface (CryptProtectData), in
// windows/dpapi_protection.h.
//
// `platform/data_protection`: per-user protection of small secrets (Linux: a per-user key outside the profile,
// authenticated encryption; Windows: DPAPI)
#include <QByteArray>
#include <QString>
#include <stdexcept>

namespace dataprotection {

class ProtectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Wraps a value. Raises ProtectionError when the per-user key cannot be made or read.
QByteArray protect(const QByteArray& value);
// Unwraps a value made by protect(). Raises ProtectionError for anything it cannot
// unwrap (other form, other user's key, tampered bytes).
QByteArray unprotect(const QByteArray& wrapped);

// Tests: keep the per-user key in this folder instead ("" restores the default).
void setKeyFolderForTesting(const QString& folder);

}  // namespace dataprotection
