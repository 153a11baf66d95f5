/*
 * Turns key material into an Identity and keeps it in a JSON file. Creating goes through generate
 * and loading through fromSeeds; both pass their key pairs to _build and on to the private
 * constructor, where the peer id is derived. Private keys are wrapped by save on the way out and
 * unwrapped by readStoredKey on the way in. The coroutines await only one another: file access and
 * key work are plain calls that run to their end where they are made.
 */
#include "wire/identity.h"

#include "data_protection.h"
#include "encoding.h"
#include "files.h"
#include "json.h"

namespace identity {

QString idFromPublicKey(const QByteArray& publicKey) {
  // SHA-256 takes input of any length, so without this check a truncated key would still give a
  // plausible id.
  if (publicKey.size() != crypto::kKeySize) throw IdentityError("An Ed25519 public key must be 32 bytes");
  // 20 of the 32 digest bytes give 40 hex digits, the length that protocol::isPeerId demands.
  return hexEncode(crypto::sha256(publicKey).left(20));
}

QString fingerprint(const QString& peerId) {
  // left() and mid() return what is there, so a short id raises nothing: "0123ab" gives
  // "0123-AB-".
  const QString head = peerId.left(12).toUpper();
  return head.left(4) + QLatin1Char('-') + head.mid(4, 4) + QLatin1Char('-') + head.mid(8, 4);
}

QString hexEncode(const QByteArray& bytes) { return encoding::hexEncode(bytes); }

}  // namespace identity

namespace {

using identity::IdentityError;

// A private key as stored: Base64 of either the raw 32 bytes (unprotected, from an
// older or hand-made file) or the protected form, which is never 32 bytes long.
struct StoredKey {
  QByteArray key;
  // Tells loadOrCreate whether the file must be rewritten in protected form.
  bool wasProtected = false;
};

// The value must already be known to be a string, since get_ref raises a JSON type error
// otherwise. The field name serves the error texts only.
StoredKey readStoredKey(const Json& value, const char* field) {
  const auto decoded = encoding::base64Decode(std::string_view(value.get_ref<const std::string&>()));
  if (!decoded) throw IdentityError(std::string("identity.json: \"") + field + "\" is not valid Base64");
  // The decoded length alone tells the two forms apart, so 32 bytes are taken as the key itself
  // and never passed to unprotect.
  if (decoded->size() == crypto::kKeySize) return {*decoded, false};
  QByteArray key = dataprotection::unprotect(*decoded);
  if (key.size() != crypto::kKeySize) {
    throw IdentityError(std::string("identity.json: \"") + field + "\" does not hold a 32-byte key");
  }
  return {key, true};
}

}  // namespace

// The id is computed from the member _publicKey, because the parameter has been moved from by
// then. This relies on _publicKey being declared before _id.
Identity::Identity(crypto::Ed25519KeyPair signingKeyPair, QByteArray publicKey, crypto::X25519KeyPair mailboxKeyPair,
                   QByteArray mailboxPublicKey, QString name)
    : _signingKeyPair(std::move(signingKeyPair)),
      _publicKey(std::move(publicKey)),
      _mailboxKeyPair(std::move(mailboxKeyPair)),
      _mailboxPublicKey(std::move(mailboxPublicKey)),
      _id(identity::idFromPublicKey(_publicKey)),
      _name(std::move(name)) {}

QCoro::Task<Identity> Identity::_build(crypto::Ed25519KeyPair signingKeyPair, crypto::X25519KeyPair mailboxKeyPair,
                                       QString name) {
  // Both public keys are copied out first, because the pairs that hold them are moved away in the
  // call below.
  QByteArray publicKey = signingKeyPair.publicKey;
  QByteArray mailboxPublicKey = mailboxKeyPair.publicKey;
  co_return Identity(std::move(signingKeyPair), std::move(publicKey), std::move(mailboxKeyPair),
                     std::move(mailboxPublicKey), std::move(name));
}

QCoro::Task<Identity> Identity::generate(QString name) {
  co_return co_await _build(crypto::ed25519Generate(), crypto::x25519Generate(), std::move(name));
}

QCoro::Task<Identity> Identity::fromSeeds(QByteArray seed, QByteArray mailboxPrivateKey, QString name) {
  if (seed.size() != crypto::kKeySize) throw IdentityError("The Ed25519 seed must be 32 bytes");
  if (mailboxPrivateKey.size() != crypto::kKeySize) throw IdentityError("The X25519 private key must be 32 bytes");
  co_return co_await _build(crypto::ed25519FromSeed(seed), crypto::x25519FromPrivate(mailboxPrivateKey),
                            std::move(name));
}

QCoro::Task<Identity> Identity::loadOrCreate(QString file, QString defaultName) {
  const std::optional<QByteArray> bytes = files::readIfExists(file);
  if (!bytes) {
    // The default name is used only here; for an existing file the stored name wins.
    Identity fresh = co_await generate(std::move(defaultName));
    // Saved before it is returned, so when saving raises, the caller gets no identity that would
    // be lost at the next start.
    co_await fresh.save(file);
    co_return fresh;
  }

  const Json document = json::parse(*bytes);
  if (!document.is_object()) throw IdentityError("identity.json: expected a JSON object");

  const Json* seedValue = json::member(document, "seed");
  if (seedValue == nullptr || !seedValue->is_string()) {
    throw IdentityError("identity.json: \"seed\" is missing or not a string");
  }
  const Json* mailboxValue = json::member(document, "mseed");
  // A missing "mseed" is allowed, a wrong type is not: treating it as missing would overwrite the
  // stored value with a new key.
  if (mailboxValue != nullptr && !mailboxValue->is_string()) {
    throw IdentityError("identity.json: \"mseed\" is not a string");
  }
  const std::optional<QString> name = json::getString(document, "name");
  if (!name) throw IdentityError("identity.json: \"name\" is missing or not a string");

  const StoredKey seed = readStoredKey(*seedValue, "seed");
  StoredKey mailbox;
  if (mailboxValue == nullptr) {
    // Only the private half is kept, as fromSeeds derives the public key from it again.
    mailbox.key = crypto::x25519Generate().privateKey;
  } else {
    mailbox = readStoredKey(*mailboxValue, "mseed");
  }

  Identity loaded = co_await fromSeeds(seed.key, mailbox.key, *name);
  // A new mailbox key must persist, and unprotected keys are stored protected from now on.
  if (mailboxValue == nullptr || !seed.wasProtected || !mailbox.wasProtected) co_await loaded.save(file);
  co_return loaded;
}

QCoro::Task<void> Identity::save(QString file) const {
  // Only the private halves are stored; the public keys and the peer id follow from them on load.
  const QByteArray seed = dataprotection::protect(_signingKeyPair.seed);
  const QByteArray mailbox = dataprotection::protect(_mailboxKeyPair.privateKey);
  Json document = Json::object();
  document["seed"] = encoding::base64EncodeStd(seed);
  document["mseed"] = encoding::base64EncodeStd(mailbox);
  document["name"] = json::toStd(_name);
  // Written to a temporary file in the same folder (created owner-only), flushed to disk
  // and only then renamed over the old file, so a crash never leaves a partial identity.
  files::writeAtomic(file, json::dump(document), 0600);
  // With nothing awaited above, this statement is what makes the function a coroutine.
  co_return;
}

QCoro::Task<QByteArray> Identity::sign(QByteArray message) const {
  co_return crypto::ed25519Sign(_signingKeyPair.seed, message);
}

QCoro::Task<bool> Identity::verify(QByteArray message, QByteArray signature, QByteArray publicKey) {
  co_return crypto::ed25519Verify(message, signature, publicKey);
}

QCoro::Task<QByteArray> Identity::mailboxSecret(QByteArray peerPublicKey) const {
  // This is the raw shared secret with no key derivation applied. The peer gets the same bytes
  // from its private key and this mailbox's public key.
  co_return crypto::x25519(_mailboxKeyPair.privateKey, peerPublicKey);
}
