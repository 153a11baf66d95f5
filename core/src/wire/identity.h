#pragma once
// The local user's long-lived keys, and the functions that turn keys into the ids and
// short codes shown and compared everywhere.
//
// identity.json (compact UTF-8 JSON, in this key order):
//   "seed":  Base64 of the 32-byte Ed25519 seed, protected by the per-user data protection
//   "mseed": Base64 of the 32-byte X25519 mailbox private key, protected the same way
//   "name":  the display name
// A "seed"/"mseed" value that decodes to exactly 32 bytes is an unprotected key: it is
// read, and loading rewrites the file in protected form. A file without "mseed" gets a
// new mailbox key on load. The peer id depends on "seed" only.
//
// `identity`: the Ed25519 identity and X25519 mailbox key in `identity.json` (both private keys wrapped by
// `platform/data_protection`), peer id and fingerprint
#include "crypto.h"

#include <QByteArray>
#include <QString>
#include <qcorotask.h>
#include <stdexcept>

namespace identity {

// Raised for a damaged identity file (wrong types, bad Base64, wrong key sizes).
// Errors of the lower layers (files::FileError, json::ParseError,
// dataprotection::ProtectionError) reach the caller unchanged.
class IdentityError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The peer id: 40 lower-case hex digits, the first 20 bytes of SHA-256 of the 32-byte
// Ed25519 public key. Raises IdentityError for a key that is not 32 bytes.
QString idFromPublicKey(const QByteArray& publicKey);
// The short form shown to users: the first 12 characters of a peer id, upper-cased, in
// three groups of four joined by "-" (0123-4567-89AB).
QString fingerprint(const QString& peerId);
// Two lower-case hex digits per byte, most significant first, no separators.
QString hexEncode(const QByteArray& bytes);

}  // namespace identity

class Identity {
 public:
  // Missing file: a new identity with defaultName, saved to the file. Existing file: the
  // identity it holds (rewritten when a key was unprotected or "mseed" was missing). A
  // damaged file raises and is left untouched.
  static QCoro::Task<Identity> loadOrCreate(QString file, QString defaultName);
  // Fresh random Ed25519 and X25519 key pairs.
  static QCoro::Task<Identity> generate(QString name);
  // The key pairs of a 32-byte Ed25519 seed and a 32-byte X25519 private key.
  static QCoro::Task<Identity> fromSeeds(QByteArray seed, QByteArray mailboxPrivateKey, QString name);

  // Writes the identity (both private keys protected) atomically and owner-only.
  QCoro::Task<void> save(QString file) const;
  // Ed25519 signature (RFC 8032, pure) of message: 64 bytes.
  QCoro::Task<QByteArray> sign(QByteArray message) const;
  // Ed25519 verification against a 32-byte public key. Raises crypto::CryptoError for a
  // key that is not 32 bytes or a signature that is not 64 bytes.
  static QCoro::Task<bool> verify(QByteArray message, QByteArray signature, QByteArray publicKey);
  // X25519 of the own mailbox private key with a peer's 32-byte public key (32 bytes).
  // Raises crypto::CryptoError for a wrong length or a low-order peer key.
  QCoro::Task<QByteArray> mailboxSecret(QByteArray peerPublicKey) const;

  const crypto::Ed25519KeyPair& signingKeyPair() const { return _signingKeyPair; }
  const QByteArray& publicKey() const { return _publicKey; }
  const crypto::X25519KeyPair& mailboxKeyPair() const { return _mailboxKeyPair; }
  const QByteArray& mailboxPublicKey() const { return _mailboxPublicKey; }
  const QString& id() const { return _id; }
  const QString& name() const { return _name; }
  // The only mutable field; whoever changes it saves the file afterwards.
  void setName(QString name) { _name = std::move(name); }

 private:
  Identity(crypto::Ed25519KeyPair signingKeyPair, QByteArray publicKey, crypto::X25519KeyPair mailboxKeyPair,
           QByteArray mailboxPublicKey, QString name);
  static QCoro::Task<Identity> _build(crypto::Ed25519KeyPair signingKeyPair, crypto::X25519KeyPair mailboxKeyPair,
                                      QString name);

  crypto::Ed25519KeyPair _signingKeyPair;
  QByteArray _publicKey;
  crypto::X25519KeyPair _mailboxKeyPair;
  QByteArray _mailboxPublicKey;
  QString _id;
  QString _name;
};
