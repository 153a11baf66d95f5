#pragma once
// Sealed messages: store-and-forward mail for a peer that is offline.
//
// The sender encrypts an inner JSON object to the recipient's X25519 mailbox key with a
// key pair made for this one message and signs the result with its Ed25519 identity key.
// Any holder (other peers, the relay server's mailbox) can check an object with
// isWellFormed() before keeping or passing it on, but only the recipient can open() it.
//
// Sealed object, members in this order (a well-formed object has exactly these eight):
//   "id"   message id (lower-case UUID)     "to"   recipient peer id
//   "from" sender peer id                   "fpub" Base64 of the sender's Ed25519 key
//   "epk"  Base64 of the 32-byte ephemeral X25519 public key
//   "ct"   Base64 of ciphertext and 16-byte tag
//   "sig"  Base64 of the Ed25519 signature over the signed bytes
//   "ts"   sealing time, ms since the epoch (integer)
// Signed bytes: UTF-8 of labels::seal "\n" to "\n" id "\n" ts "\n", then the 32 bytes of
// the ephemeral key, then the decoded "ct".
// Message key: HKDF-SHA-256(ikm = X25519(ephemeral, mailbox key), salt = labels::seal,
// info = epk || recipient mailbox key || sender Ed25519 key, 32 bytes); ChaCha20-Poly1305
// with a zero nonce (each key is used once) and no associated data over the compact
// UTF-8 JSON of the inner object.
#include "json.h"
#include "timing.h"
#include "wire/identity.h"

#include <QString>
#include <optional>
#include <qcorotask.h>

// An opened sealed message.
struct SealedMessage {
  QString id;    // the object's "id"
  QString from;  // the sender's peer id
  Json inner;    // the decrypted inner object

  // Limits every holder tests (UTF-16 code units of the compact JSON / of "ct").
  static constexpr qsizetype maxObjectLength = 34'816;
  static constexpr qsizetype maxCiphertextLength = 32'768;

  // Seals `inner` for the recipient. ts comes from `clock` (the default clock when null).
  // Raises only when the inner object cannot be written as JSON or a key operation fails
  // (a mailbox key that is not 32 bytes). Checks no size: an object too large for the
  // limits is refused by every holder.
  static QCoro::Task<Json> seal(Identity identity, QString messageId, Json inner, QString recipientId,
                                QByteArray recipientMailboxKey, timing::Clock* clock = nullptr);
  // The opened message when the object is addressed to `identity`, well-formed, and its
  // ciphertext authenticates and holds a JSON object; nothing otherwise. Never raises.
  static QCoro::Task<std::optional<SealedMessage>> open(Identity identity, Json object);
  // Whether any holder may keep and pass on the object: exactly the eight members, within
  // the size limits, valid ids, the sender's key matching "from", and a valid signature.
  // Never raises.
  static QCoro::Task<bool> isWellFormed(Json object);
};
