/*
 * Encrypts and signs a JSON object for one recipient, checks such objects without decrypting them,
 * and opens them with the recipient's identity. seal() and open() reach the same key through
 * derive(), each from its own half of the X25519 exchange, and signing and checking both rebuild
 * the message with signedBytes(). A change to either helper must therefore reach both sides
 * together. open() runs the same checks as isWellFormed() before it decrypts, so the sender is
 * established before the plaintext is used.
 */
#include "relay/sealed.h"

#include "crypto.h"
#include "encoding.h"
#include "wire/labels.h"
#include "wire/protocol.h"

#include <array>
#include <string_view>

namespace {

// hasExactMembers compares the object's size with the size of this list, so a member added in
// seal() but not here makes every new object malformed.
constexpr std::array<std::string_view, 8> memberKeys = {"id", "to", "from", "fpub", "epk", "ct", "sig", "ts"};

// A constant nonce is acceptable only because seal() makes a new ephemeral key pair per message,
// and so a new message key. Using one derived key for two messages would repeat the ChaCha20 key
// stream.
QByteArray zeroNonce() { return QByteArray(crypto::kNonceSize, '\0'); }

// HKDF-SHA-256 of the shared secret, salted with the seal label, bound to the three keys.
QByteArray derive(const QByteArray& sharedSecret, const QByteArray& ephemeralPublicKey,
                  const QByteArray& recipientMailboxKey, const QByteArray& senderPublicKey) {
  // The order of the three keys is part of the format: the recipient must append them exactly as
  // the sender did, or the derived key differs and the tag does not verify.
  QByteArray info;
  info.reserve(3 * crypto::kKeySize);
  info += ephemeralPublicKey;
  info += recipientMailboxKey;
  info += senderPublicKey;
  return crypto::hkdfSha256(sharedSecret, labels::bytes(labels::seal), info, crypto::kKeySize);
}

// label "\n" to "\n" id "\n" ts "\n", then the ephemeral key, then ciphertext and tag.
QByteArray signedBytes(const std::string& to, const std::string& id, qint64 ts, const QByteArray& ephemeralPublicKey,
                       const QByteArray& ciphertextAndTag) {
  // The line breaks keep neighbouring fields apart. Without them the same bytes could be split
  // differently between id and ts. The ephemeral key and ciphertext need no separator because
  // checkWellFormed insists on a fixed length for the key.
  QByteArray bytes = labels::bytes(labels::seal);
  bytes += '\n';
  bytes += QByteArrayView(to.data(), static_cast<qsizetype>(to.size()));
  bytes += '\n';
  bytes += QByteArrayView(id.data(), static_cast<qsizetype>(id.size()));
  bytes += '\n';
  bytes += QByteArray::number(ts);
  bytes += '\n';
  bytes += ephemeralPublicKey;
  bytes += ciphertextAndTag;
  return bytes;
}

// The Base64 string member decoded; nothing for a missing member, another type or bad Base64.
std::optional<QByteArray> decodedMember(const Json& object, std::string_view key) {
  const Json* value = json::member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return encoding::base64Decode(std::string_view(value->get_ref<const std::string&>()));
}

bool hasExactMembers(const Json& object) {
  if (!object.is_object() || object.size() != memberKeys.size()) return false;
  for (const auto& item : object.items()) {
    bool known = false;
    for (std::string_view key : memberKeys) {
      if (item.key() == key) {
        known = true;
        break;
      }
    }
    if (!known) return false;
  }
  // Every key is one of eight and there are eight distinct keys: all of them are there.
  return true;
}

// The checks of isWellFormed; may raise on the way (the caller turns that into false).
QCoro::Task<bool> checkWellFormed(const Json& object) {
  // This comes first because the at() calls below need the members to be present. The remaining
  // tests run from cheap ones to the signature, the costly step.
  if (!hasExactMembers(object)) co_return false;
  // The length is that of the object written out again in compact form, so white space in the text
  // it was parsed from does not count.
  if (json::utf16Length(json::dumpStd(object)) > SealedMessage::maxObjectLength) co_return false;
  if (!protocol::isPeerId(object.at("to")) || !protocol::isUuid(object.at("id")) || !json::isInt(object.at("ts"))) {
    co_return false;
  }
  const Json& ct = object.at("ct");
  if (!ct.is_string() || json::utf16Length(ct.get_ref<const std::string&>()) > SealedMessage::maxCiphertextLength) {
    co_return false;
  }
  if (!protocol::isPeerId(object.at("from"))) co_return false;
  const std::optional<QByteArray> senderKey = decodedMember(object, "fpub");
  if (!senderKey || senderKey->size() != crypto::kKeySize) co_return false;
  // The signature proves only that the holder of "fpub" signed. This comparison ties that key to
  // "from"; without it, anyone could sign with their own key under another peer's id.
  if (identity::idFromPublicKey(*senderKey) != json::toQString(object.at("from").get<std::string>())) co_return false;
  const std::optional<QByteArray> ephemeral = decodedMember(object, "epk");
  if (!ephemeral || ephemeral->size() != crypto::kKeySize) co_return false;
  const std::optional<QByteArray> ciphertext = decodedMember(object, "ct");
  const std::optional<QByteArray> signature = decodedMember(object, "sig");
  if (!ciphertext || !signature || signature->size() != crypto::kSignatureSize) co_return false;
  // The signature covers the decoded key and ciphertext, not their Base64 text, so both must
  // decode before it can be checked.
  const QByteArray message = signedBytes(object.at("to").get<std::string>(), object.at("id").get<std::string>(),
                                         object.at("ts").get<qint64>(), *ephemeral, *ciphertext);
  co_return co_await Identity::verify(message, *signature, *senderKey);
}

}  // namespace

QCoro::Task<Json> SealedMessage::seal(Identity identity, QString messageId, Json inner, QString recipientId,
                                      QByteArray recipientMailboxKey, timing::Clock* clock) {
  if (recipientMailboxKey.size() != crypto::kKeySize) {
    throw crypto::CryptoError("The recipient's mailbox key must be 32 bytes");
  }
  // The private half stays in this coroutine and is not put into the object. The sender therefore
  // cannot derive the message key again later from the object and its own identity.
  const crypto::X25519KeyPair ephemeral = crypto::x25519Generate();
  const QByteArray shared = crypto::x25519(ephemeral.privateKey, recipientMailboxKey);
  const QByteArray key = derive(shared, ephemeral.publicKey, recipientMailboxKey, identity.publicKey());
  const QByteArray sealed = crypto::aeadSeal(key, zeroNonce(), json::dump(inner));
  const qint64 ts = (clock ? *clock : timing::defaultClock()).nowMs();
  // The same two strings go into the signed bytes and into the object. Converting them separately
  // would risk a signature that does not match the members.
  const std::string to = json::toStd(recipientId);
  const std::string id = json::toStd(messageId);
  // Signing follows encryption because the signature covers the ciphertext; that lets a holder
  // without the message key verify it.
  const QByteArray signature = co_await identity.sign(signedBytes(to, id, ts, ephemeral.publicKey, sealed));

  Json object = Json::object();
  object["id"] = id;
  object["to"] = to;
  object["from"] = json::toStd(identity.id());
  object["fpub"] = encoding::base64EncodeStd(identity.publicKey());
  object["epk"] = encoding::base64EncodeStd(ephemeral.publicKey);
  object["ct"] = encoding::base64EncodeStd(sealed);
  object["sig"] = encoding::base64EncodeStd(signature);
  object["ts"] = ts;
  co_return object;
}

// The object is taken by value, so it stays in this coroutine's frame while checkWellFormed, which
// holds only a reference, is suspended. The co_await must stay inside the try block for an
// exception raised during the check to become false.
QCoro::Task<bool> SealedMessage::isWellFormed(Json object) {
  try {
    co_return co_await checkWellFormed(object);
  } catch (...) {
    co_return false;
  }
}

QCoro::Task<std::optional<SealedMessage>> SealedMessage::open(Identity identity, Json object) {
  try {
    const Json* to = json::member(object, "to");
    // Mail for someone else is turned away here, before the cost of a signature check.
    if (to == nullptr || !to->is_string() || json::toQString(to->get<std::string>()) != identity.id()) {
      co_return std::nullopt;
    }
    if (!co_await checkWellFormed(object)) co_return std::nullopt;
    const std::optional<QByteArray> ephemeral = decodedMember(object, "epk");
    const std::optional<QByteArray> sealed = decodedMember(object, "ct");
    const std::optional<QByteArray> senderKey = decodedMember(object, "fpub");
    if (!ephemeral || !sealed || !senderKey) co_return std::nullopt;
    // The recipient's private mailbox key with the sender's ephemeral public key gives the same
    // secret that seal() computed from the opposite halves.
    const QByteArray shared = co_await identity.mailboxSecret(*ephemeral);
    const QByteArray key = derive(shared, *ephemeral, identity.mailboxPublicKey(), *senderKey);
    // Ciphertext followed by the 16-byte tag; a tag that does not verify gives nothing.
    const std::optional<QByteArray> plaintext = crypto::aeadOpen(key, zeroNonce(), *sealed);
    if (!plaintext) co_return std::nullopt;
    // Authenticated bytes can still be something other than the expected JSON; the exception then
    // ends in the catch below and gives nothing.
    Json inner = protocol::decodeJson(*plaintext);
    co_return SealedMessage{json::toQString(object.at("id").get<std::string>()),
                            json::toQString(object.at("from").get<std::string>()), std::move(inner)};
  } catch (...) {
    co_return std::nullopt;
  }
}
