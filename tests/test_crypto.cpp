/*
 * Checks the crypto functions against published test vectors, against each other, and against a
 * second AEAD assembled here from OpenSSL's raw ChaCha20 and Poly1305. That reference is first
 * compared with the RFC's own numbers, then used to predict tags for which the RFC prints no
 * value. Two kinds of failure are kept apart throughout: arguments of an impossible length must
 * throw CryptoError, while well-formed input that fails authentication must come back as false or
 * an empty optional. Tests share only the constants and helpers at the top; keys that need not be
 * fixed are drawn fresh inside each test.
 */
#include <QSet>
#include <QTest>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "crypto.h"
#include "wire/labels.h"

namespace test_crypto {

namespace {

// fromHex skips characters that are not hex digits instead of failing, so a typo in a vector shows
// up as a shorter array and a failed comparison, not as an error here.
QByteArray hex(const char* text) { return QByteArray::fromHex(QByteArray(text)); }

// Consecutive byte values, as the RFC vectors use for keys and salts: range(0x80, 32) is 80, 81 up
// to 9f. The highest run used, range(0xb0, 80), ends exactly at ff.
QByteArray range(int first, int count) {
  QByteArray out;
  for (int i = 0; i < count; ++i) out.append(static_cast<char>(first + i));
  return out;
}

// 114 bytes, a multiple of neither 16 nor 64, so it exercises a partial last ChaCha20 block and a
// padded last Poly1305 block.
const QByteArray kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

// Raw ChaCha20 (RFC 8439 section 2.4) with an explicit block counter.
QByteArray chacha20(const QByteArray& key, quint32 counter, const QByteArray& nonce, const QByteArray& input) {
  // OpenSSL's EVP_chacha20 takes a 16-byte IV: the block counter as four little-endian bytes, then
  // the 12-byte nonce. Counter 1 becomes 01 00 00 00.
  QByteArray iv(4, '\0');
  for (int i = 0; i < 4; ++i) iv[i] = static_cast<char>((counter >> (8 * i)) & 0xFF);
  iv += nonce;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  QByteArray out(input.size(), '\0');
  int length = 0;
  // The chain stops at the first failing call, and the context is freed on both paths. A stream
  // cipher yields as many bytes as it is given, so no final call is needed to flush a block.
  const bool ok =
      EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                         reinterpret_cast<const unsigned char*>(iv.constData())) == 1 &&
      EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &length,
                        reinterpret_cast<const unsigned char*>(input.constData()), int(input.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // An empty result means failure, but also the success of encrypting nothing; callers tell the
  // two apart by comparing with the expected bytes.
  return ok ? out : QByteArray();
}

// Poly1305 (RFC 8439 section 2.5) through OpenSSL's MAC interface.
QByteArray poly1305(const QByteArray& key, const QByteArray& message) {
  // A failed fetch leaves mac null, which leaves ctx null and makes ok false. Both free functions
  // accept null, so there is one cleanup path for every outcome.
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  QByteArray out(16, '\0');
  size_t length = 0;
  const bool ok =
      ctx &&
      EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.constData()), size_t(key.size()), nullptr) == 1 &&
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size())) == 1 &&
      EVP_MAC_final(ctx, reinterpret_cast<unsigned char*>(out.data()), &length, size_t(out.size())) == 1;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  // A tag of any length but 16 counts as failure, so a short write can't pass as a tag padded with
  // the zeros that out was filled with.
  return ok && length == 16 ? out : QByteArray();
}

// The zero bytes needed to reach the next multiple of 16. The outer modulo turns 16 into 0 for
// aligned or empty data: 114 bytes need 14, 12 need 4, 16 need none.
QByteArray pad16(const QByteArray& data) { return QByteArray((16 - data.size() % 16) % 16, '\0'); }

// The least significant byte goes first: 114 becomes 72 followed by seven zero bytes. It serves
// both the length fields of the MAC input and the record counters in aeadContextIsReused.
QByteArray le64(quint64 value) {
  QByteArray out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// The AEAD construction of RFC 8439 section 2.8 built from its parts: the one-time
// Poly1305 key from block 0, the ciphertext from block 1 on, the tag over
// aad | pad | ciphertext | pad | len(aad) | len(ciphertext).
QByteArray referenceSeal(const QByteArray& key, const QByteArray& nonce, const QByteArray& aad,
                         const QByteArray& plaintext) {
  // Encrypting zeros returns the bare key stream, so this is the first 32 bytes of block 0.
  const QByteArray oneTimeKey = chacha20(key, 0, nonce, QByteArray(32, '\0'));
  // Starting at 1 keeps block 0, which supplies the MAC key, out of the text's key stream.
  const QByteArray ciphertext = chacha20(key, 1, nonce, plaintext);
  // The lengths count the data without padding, so the padding can't be confused with content.
  // With 12 bytes of AAD and 114 of text the input is 12 + 4 + 114 + 14 + 8 + 8 = 160 bytes.
  const QByteArray macData =
      aad + pad16(aad) + ciphertext + pad16(ciphertext) + le64(quint64(aad.size())) + le64(quint64(ciphertext.size()));
  return ciphertext + poly1305(oneTimeKey, macData);
}

}  // namespace

// QtTest calls a slot named X_data before X and then runs X once for each row it added. Columns
// have to be added before rows, and the values of a row must follow the columns in order and type,
// since QFETCH looks them up by name.
class TestCrypto : public QObject {
  Q_OBJECT

 private slots:
  // ---- Ed25519, RFC 8032 section 7.1 ----
  void ed25519Vectors_data() {
    QTest::addColumn<QByteArray>("seed");
    QTest::addColumn<QByteArray>("publicKey");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("signature");
    // The message is empty here, so signing and verifying zero bytes is covered too.
    QTest::newRow("test 1") << hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
                            << hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a") << QByteArray()
                            << hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                                   "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    QTest::newRow("test 2") << hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb")
                            << hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c") << hex("72")
                            << hex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                                   "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
    QTest::newRow("test 3") << hex("c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7")
                            << hex("fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025") << hex("af82")
                            << hex("6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
                                   "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a");
  }

  void ed25519Vectors() {
    QFETCH(QByteArray, seed);
    QFETCH(QByteArray, publicKey);
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, signature);
    // The key pair is rebuilt from the seed alone. Ed25519 signing is deterministic, which is why
    // the signature can be compared byte for byte instead of only being verified.
    const crypto::Ed25519KeyPair pair = crypto::ed25519FromSeed(seed);
    QCOMPARE(pair.seed, seed);
    QCOMPARE(pair.publicKey, publicKey);
    QCOMPARE(crypto::ed25519Sign(seed, message), signature);
    QVERIFY(crypto::ed25519Verify(message, signature, publicKey));

    // One input is altered at a time while the other two stay valid: a byte added to the message,
    // a bit in the first half of the signature, a bit in the public key. Lengths of key and
    // signature stay right, so the answer must be false and not an exception.
    QVERIFY(!crypto::ed25519Verify(message + 'x', signature, publicKey));
    QByteArray flipped = signature;
    flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
    QVERIFY(!crypto::ed25519Verify(message, flipped, publicKey));
    QByteArray otherKey = publicKey;
    otherKey[0] = static_cast<char>(otherKey[0] ^ 0x01);
    QVERIFY(!crypto::ed25519Verify(message, signature, otherKey));
  }

  // Each key or signature is one byte too short or too long, or empty. The valid call comes first
  // to show that the base values are good, so the exceptions that follow can only come from the
  // changed lengths.
  void ed25519WrongLengthsRaise() {
    const crypto::Ed25519KeyPair pair = crypto::ed25519Generate();
    const QByteArray message = "m";
    const QByteArray signature = crypto::ed25519Sign(pair.seed, message);
    QVERIFY(crypto::ed25519Verify(message, signature, pair.publicKey));
    QVERIFY_THROWS_EXCEPTION(crypto::CryptoError, crypto::ed25519Verify(message, signature, pair.publicKey.left(31)));
    QVERIFY_THROWS_EXCEPTION(crypto::CryptoError, crypto::ed25519Verify(message, signature, pair.publicKey + 'x'));
    QVERIFY_THROWS_EXCEPTION(crypto::CryptoError, crypto::ed25519Verify(message, signature.left(63), pair.publicKey));
    QVERIFY_THROWS_EXCEPTION(crypto::CryptoError, crypto::ed25519Verify(message, signature + 'x', pair.publicKey));
    QVERIFY_THROWS_EXCEPTION(crypto::CryptoError, crypto::ed25519Verify(message, QByteArray(), QByteArray()));
    QVERIFY_THROWS_EXCEPTION(crypto::CryptoError, crypto::ed25519Sign(pair.seed.left(31), message));
    QVERIFY_THROWS_EXCEPTION(crypto::CryptoError, crypto::ed25519FromSeed(QByteArray(33, 'a')));
  }

  void ed25519JunkOfRightLengthIsFalse() {
    // Right lengths but no valid key or signature: a plain "no", never an exception.
    QVERIFY(!crypto::ed25519Verify("m", QByteArray(64, '\xff'), QByteArray(32, '\xff')));
    // A signature whose S half is not reduced below the group order.
    const crypto::Ed25519KeyPair pair = crypto::ed25519Generate();
    QByteArray signature = crypto::ed25519Sign(pair.seed, "m");
    // Bytes 32 to 63 of a signature hold S. The first half stays genuine, so only the out-of-range
    // S can cause the refusal.
    signature.replace(32, 32, QByteArray(32, '\xff'));
    QVERIFY(!crypto::ed25519Verify("m", signature, pair.publicKey));
    // The failures above leave nothing behind: a good signature still verifies.
    QVERIFY(crypto::ed25519Verify("m", crypto::ed25519Sign(pair.seed, "m"), pair.publicKey));
  }

  // Besides the sizes, this checks that two calls give different seeds and that the two halves of
  // a pair belong together, by deriving the public key again from the seed.
  void ed25519Generate() {
    const crypto::Ed25519KeyPair a = crypto::ed25519Generate();
    const crypto::Ed25519KeyPair b = crypto::ed25519Generate();
    QCOMPARE(a.seed.size(), crypto::kKeySize);
    QCOMPARE(a.publicKey.size(), crypto::kKeySize);
    QVERIFY(a.seed != b.seed);
    QCOMPARE(crypto::ed25519FromSeed(a.seed).publicKey, a.publicKey);
  }

  // ---- X25519, RFC 7748 section 6.1 ----
  void x25519Vector() {
    const QByteArray alicePrivate = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const QByteArray alicePublic = hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    const QByteArray bobPrivate = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    const QByteArray bobPublic = hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const QByteArray shared = hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    QCOMPARE(crypto::x25519FromPrivate(alicePrivate).publicKey, alicePublic);
    QCOMPARE(crypto::x25519FromPrivate(bobPrivate).publicKey, bobPublic);
    // Each side combines its own private key with the other's public key, and both must reach the
    // same secret.
    QCOMPARE(crypto::x25519(alicePrivate, bobPublic), shared);
    QCOMPARE(crypto::x25519(bobPrivate, alicePublic), shared);
  }

  // The same agreement for fresh keys, where no expected value exists: the two directions are
  // compared with each other.
  void x25519Generated() {
    const crypto::X25519KeyPair a = crypto::x25519Generate();
    const crypto::X25519KeyPair b = crypto::x25519Generate();
    QVERIFY(a.privateKey != b.privateKey);
    QCOMPARE(crypto::x25519(a.privateKey, b.publicKey), crypto::x25519(b.privateKey, a.publicKey));
  }

  // The first three rows have correct lengths, so the refusal must come from the point itself; the
  // other three fail on length.
  void x25519Refuses_data() {
    QTest::addColumn<QByteArray>("privateKey");
    QTest::addColumn<QByteArray>("peerKey");
    // Any private key serves: X25519 clears the low three bits of the scalar, making it a multiple
    // of 8, which sends points of order 1, 2, 4 or 8 to zero.
    const QByteArray good = crypto::x25519Generate().privateKey;
    // Points of small order give an all-zero secret.
    QTest::newRow("zero point") << good << QByteArray(32, '\0');
    // Coordinates are little-endian, so the leading 01 byte is the number one.
    QTest::newRow("point one") << good << hex("0100000000000000000000000000000000000000000000000000000000000000");
    QTest::newRow("order 8 point") << good << hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
    QTest::newRow("short peer key") << good << QByteArray(31, '\x09');
    QTest::newRow("long peer key") << good << QByteArray(33, '\x09');
    // The peer key is a real one, leaving the 31-byte private key as the only reason to refuse.
    QTest::newRow("short private key") << good.left(31) << crypto::x25519Generate().publicKey;
  }

  // A small-order point must raise as a wrong length does; returning the zero secret would give
  // both sides a key that doesn't depend on their private keys.
  void x25519Refuses() {
    QFETCH(QByteArray, privateKey);
    QFETCH(QByteArray, peerKey);
    QVERIFY_THROWS_EXCEPTION(crypto::CryptoError, crypto::x25519(privateKey, peerKey));
  }

  // ---- ChaCha20-Poly1305, RFC 8439 ----
  void referenceConstructionMatchesRfc() {
    // Checks the test's own reference against the RFC before it is trusted below:
    // section 2.5.2 (Poly1305), 2.6.2 (one-time key) and 2.8.2 (the AEAD with its AAD).
    QCOMPARE(poly1305(hex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b"),
                      "Cryptographic Forum Research Group"),
             hex("a8061dc1305136c6c22b8baf0c0127a9"));
    // Counter 0 over 32 zero bytes is the same call referenceSeal makes for its one-time key.
    QCOMPARE(chacha20(range(0x80, 32), 0, hex("000000000001020304050607"), QByteArray(32, '\0')),
             hex("8ad5a08b905f81cc815040274ab29471a833b637e3fd0da508dbb8e2fdd1a646"));
    // The expected value is the 114 ciphertext bytes followed by the 16-byte tag, the layout that
    // crypto::aeadSeal is later compared with.
    QCOMPARE(
        referenceSeal(range(0x80, 32), hex("070000004041424344454647"), hex("50515253c0c1c2c3c4c5c6c7"), kSunscreen),
        hex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
            "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
            "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
            "3ff4def08e4b7a9de576d26586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691"));
  }

  void aeadVectors_data() {
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("nonce");
    QTest::addColumn<QByteArray>("plaintext");
    QTest::addColumn<QByteArray>("ciphertext");  // the ChaCha20 part, from block 1 on
    // Section 2.4.2: the ChaCha20 encryption vector (initial counter 1, as in the AEAD).
    QTest::newRow("2.4.2") << range(0, 32) << hex("000000000000004a00000000") << kSunscreen
                           << hex("6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
                                  "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
                                  "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
                                  "5af90bbf74a35be6b40b8eedf2785e42874d");
    // Section 2.8.2: its ciphertext does not depend on the AAD; the tag is recomputed
    // below for the empty AAD this AEAD uses.
    QTest::newRow("2.8.2") << range(0x80, 32) << hex("070000004041424344454647") << kSunscreen
                           << hex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
                                  "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
                                  "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
                                  "3ff4def08e4b7a9de576d26586cec64b6116");
    // Nothing to encrypt, so the sealed form is the tag alone.
    QTest::newRow("empty plaintext") << range(0x80, 32) << hex("070000004041424344454647") << QByteArray()
                                     << QByteArray();
  }

  void aeadVectors() {
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, nonce);
    QFETCH(QByteArray, plaintext);
    QFETCH(QByteArray, ciphertext);
    // The size and the ciphertext part are checked against the row, then the whole, tag included,
    // against the reference with an empty AAD.
    const QByteArray sealed = crypto::aeadSeal(key, nonce, plaintext);
    QCOMPARE(sealed.size(), plaintext.size() + crypto::kTagSize);
    QCOMPARE(sealed.left(plaintext.size()), ciphertext);
    QCOMPARE(sealed, referenceSeal(key, nonce, QByteArray(), plaintext));
    // aeadOpen returns an optional. In the empty-plaintext row a present but empty value must come
    // back, which differs from the missing value that signals refusal.
    QCOMPARE(crypto::aeadOpen(key, nonce, sealed), plaintext);

    // The Aead object must produce the same bytes as the free functions, and one object must be
    // able to seal and then open.
    crypto::Aead aead(key);
    QCOMPARE(aead.seal(nonce, plaintext), sealed);
    QCOMPARE(aead.open(nonce, sealed), plaintext);
  }

  void aeadRefusesTampering() {
    const QByteArray key = crypto::randomBytes(32);
    const QByteArray nonce = crypto::randomBytes(12);
    const QByteArray sealed = crypto::aeadSeal(key, nonce, kSunscreen);
    // The first, a middle and the last ciphertext byte, then the first and last tag byte:
    // positions 0, 50, 113, 114 and 129 of 130. The position is printed when a changed byte is
    // accepted.
    for (const int position : {0, 50, int(kSunscreen.size()) - 1, int(kSunscreen.size()), int(sealed.size()) - 1}) {
      QByteArray changed = sealed;
      changed[position] = static_cast<char>(changed[position] ^ 0x80);
      QVERIFY2(!crypto::aeadOpen(key, nonce, changed).has_value(), qPrintable(QString::number(position)));
    }
    // Wrong sealed lengths are refused with an empty optional, unlike wrong key or nonce lengths,
    // which throw. This includes 15 bytes, too few to hold a tag, and no bytes at all.
    QVERIFY(!crypto::aeadOpen(key, nonce, sealed.left(sealed.size() - 1)).has_value());
    QVERIFY(!crypto::aeadOpen(key, nonce, sealed + 'x').has_value());
    QVERIFY(!crypto::aeadOpen(key, nonce, sealed.left(crypto::kTagSize - 1)).has_value());
    QVERIFY(!crypto::aeadOpen(key, nonce, QByteArray()).has_value());
    // Nonce and key of the right length but with other values: the tag no longer matches.
    QVERIFY(!crypto::aeadOpen(key, crypto::randomBytes(12), sealed).has_value());
    QVERIFY(!crypto::aeadOpen(crypto::randomBytes(32), nonce, sealed).has_value());
    // A bare tag of nothing only opens when it is the right one.
    QCOMPARE(crypto::aeadOpen(key, nonce, crypto::aeadSeal(key, nonce, {})), QByteArray());
    QVERIFY(!crypto::aeadOpen(key, nonce, QByteArray(16, '\0')).has_value());
  }

  // Keys must be 32 bytes and nonces 12. The 20-byte inputs to open are long enough to contain a
  // tag, so the exception comes from the key or nonce and not from the data.
  void aeadWrongLengthsRaise() {
    const QByteArray key(32, 'k');
    const QByteArray nonce(12, 'n');
    QVERIFY_THROWS_EXCEPTION(crypto::CryptoError, crypto::aeadSeal(key.left(31), nonce, "x"));
    QVERIFY_THROWS_EXCEPTION(crypto::CryptoError, crypto::aeadSeal(key, nonce.left(11), "x"));
    QVERIFY_THROWS_EXCEPTION(crypto::CryptoError, crypto::aeadSeal(key, nonce + 'n', "x"));
    QVERIFY_THROWS_EXCEPTION(crypto::CryptoError, crypto::aeadOpen(key + 'k', nonce, QByteArray(20, 'x')));
    // The object checks its key when constructed, before any record is handled.
    QVERIFY_THROWS_EXCEPTION(crypto::CryptoError, crypto::Aead{QByteArray()});
    crypto::Aead aead(key);
    QVERIFY_THROWS_EXCEPTION(crypto::CryptoError, aead.open(QByteArray(8, 'n'), QByteArray(20, 'x')));
    // The new object takes over and keeps working, while the moved-from one must throw on use
    // instead of sealing with nothing behind it.
    crypto::Aead moved(std::move(aead));
    QVERIFY_THROWS_EXCEPTION(crypto::CryptoError, aead.seal(nonce, "x"));  // NOLINT(bugprone-use-after-move)
    QCOMPARE(moved.open(nonce, moved.seal(nonce, "x")), QByteArray("x"));
  }

  void aeadContextIsReused() {
    // One context sealing and opening many records, interleaved and after failures,
    // gives exactly what a fresh context gives for each record.
    const QByteArray key = crypto::randomBytes(32);
    crypto::Aead sender(key);
    crypto::Aead receiver(key);
    for (quint64 counter = 0; counter < 200; ++counter) {
      // Four zero bytes plus the 8-byte counter make a 12-byte nonce that differs for each record,
      // as reusing one under the same key would break the cipher's guarantees.
      const QByteArray nonce = QByteArray(4, '\0') + le64(counter);
      // Lengths vary from 0 at counter 0 to 2997 at counter 81, then wrap: counter 82 gives 3034 %
      // 3000 = 34. Empty records and many partial blocks are covered.
      const QByteArray plaintext = crypto::randomBytes(int(counter * 37 % 3000));
      const QByteArray sealed = sender.seal(nonce, plaintext);
      QCOMPARE(sealed, crypto::aeadSeal(key, nonce, plaintext));
      // On every third record a copy with a damaged tag is opened first. The genuine record with
      // the same nonce must open right after, so a refusal may leave no state in the context.
      if (counter % 3 == 0) {
        QByteArray changed = sealed;
        changed[changed.size() - 1] = static_cast<char>(changed[changed.size() - 1] ^ 1);
        QVERIFY(!receiver.open(nonce, changed).has_value());
      }
      QCOMPARE(receiver.open(nonce, sealed), plaintext);
      // The sealing object now opens, which makes its context switch direction between records.
      QCOMPARE(sender.open(nonce, sealed), plaintext);
    }
  }

  // ---- HKDF-SHA-256, RFC 5869 appendix A ----
  void hkdfVectors_data() {
    QTest::addColumn<QByteArray>("ikm");
    QTest::addColumn<QByteArray>("salt");
    QTest::addColumn<QByteArray>("info");
    QTest::addColumn<QByteArray>("okm");
    QTest::newRow("case 1") << QByteArray(22, '\x0b') << hex("000102030405060708090a0b0c")
                            << hex("f0f1f2f3f4f5f6f7f8f9")
                            << hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
                                   "34007208d5b887185865");
    // 82 bytes of output need three 32-byte HMAC blocks, the last one cut short; case 1 needs two
    // for its 42 bytes.
    QTest::newRow("case 2") << range(0x00, 80) << range(0x60, 80) << range(0xb0, 80)
                            << hex("b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
                                   "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
                                   "cc30c58179ec3e87c14c01d5c1f3434f1d87");
    QTest::newRow("case 3") << QByteArray(22, '\x0b') << QByteArray() << QByteArray()
                            << hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"
                                   "9d201395faa4b61a96c8");
  }

  void hkdfVectors() {
    QFETCH(QByteArray, ikm);
    QFETCH(QByteArray, salt);
    QFETCH(QByteArray, info);
    QFETCH(QByteArray, okm);
    // The requested length comes from the row's expected output, so a new vector needs no separate
    // length column.
    QCOMPARE(crypto::hkdfSha256(ikm, salt, info, int(okm.size())), okm);
    // A shorter output is a prefix of the longer one.
    QCOMPARE(crypto::hkdfSha256(ikm, salt, info, 16), okm.left(16));
  }

  void hkdfLengthLimits() {
    // HKDF numbers its output blocks with a single byte starting at 1, so 255 blocks of 32 bytes,
    // 8160 in all, is the most it can give. One byte more must throw, and so must zero or a
    // negative length.
    QCOMPARE(crypto::hkdfSha256("k", "s", "i", 255 * 32).size(), 255 * 32);
    QVERIFY_THROWS_EXCEPTION(crypto::CryptoError, crypto::hkdfSha256("k", "s", "i", 255 * 32 + 1));
    QVERIFY_THROWS_EXCEPTION(crypto::CryptoError, crypto::hkdfSha256("k", "s", "i", 0));
    QVERIFY_THROWS_EXCEPTION(crypto::CryptoError, crypto::hkdfSha256("k", "s", "i", -1));
  }

  // ---- PBKDF2-HMAC-SHA-256 (published vectors for "password" / "salt") ----
  void pbkdf2Vectors_data() {
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("salt");
    QTest::addColumn<int>("iterations");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("1 iteration") << QByteArray("password") << QByteArray("salt") << 1
                                 << hex("120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
    QTest::newRow("2 iterations") << QByteArray("password") << QByteArray("salt") << 2
                                  << hex("ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43");
    QTest::newRow("4096 iterations") << QByteArray("password") << QByteArray("salt") << 4096
                                     << hex("c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
    // Asks for 40 bytes, more than one 32-byte digest, so a second block has to be derived and
    // truncated.
    QTest::newRow("long inputs 40 bytes")
        << QByteArray("passwordPASSWORDpassword") << QByteArray("saltSALTsaltSALTsaltSALTsaltSALTsalt") << 4096
        << hex("348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9");
  }

  void pbkdf2Vectors() {
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, salt);
    QFETCH(int, iterations);
    QFETCH(QByteArray, expected);
    QCOMPARE(crypto::pbkdf2Sha256(password, salt, iterations, int(expected.size())), expected);
  }

  // First no iterations, then no output bytes; neither is treated as a request for an empty
  // result.
  void pbkdf2Refuses() {
    QVERIFY_THROWS_EXCEPTION(crypto::CryptoError, crypto::pbkdf2Sha256("p", "s", 0, 32));
    QVERIFY_THROWS_EXCEPTION(crypto::CryptoError, crypto::pbkdf2Sha256("p", "s", 1, 0));
  }

  // ---- SHA-256 and HMAC-SHA-256 ----
  void sha256Vectors_data() {
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("digest");
    QTest::newRow("empty") << QByteArray() << hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    QTest::newRow("abc") << QByteArray("abc")
                         << hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The message is 56 bytes. The padding byte and the 8-byte length bring it to 65, past the
    // 64-byte block, which forces a second one.
    QTest::newRow("two blocks") << QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
                                << hex("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  }

  void sha256Vectors() {
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, digest);
    QCOMPARE(crypto::sha256(data), digest);

    // Incremental in uneven pieces, then again on the same object.
    crypto::Sha256 hash;
    // The second round works only if finish() leaves the object ready for a new message. Pieces of
    // 3 split the 56-byte message into 18 full pieces and one of 2; the empty row calls finish()
    // without any update.
    for (int round = 0; round < 2; ++round) {
      for (qsizetype i = 0; i < data.size(); i += 3) hash.update(data.mid(i, 3));
      QCOMPARE(hash.finish(), digest);
    }
  }

  void sha256IncrementalLarge() {
    const QByteArray data = crypto::randomBytes(1 << 20);
    crypto::Sha256 hash;
    // These bytes must be dropped by reset(), or the digest below would differ.
    hash.update("junk", 4);
    hash.reset();
    // One more than 64 KiB, so the pieces start at shifting offsets within a 64-byte hash block.
    // The 1 MiB buffer takes 15 full pieces and a last one of 65521 bytes, which qMin keeps inside
    // the buffer.
    for (qsizetype i = 0; i < data.size(); i += 65537)
      hash.update(data.constData() + i, qMin<qsizetype>(65537, data.size() - i));
    // A null pointer with length 0 is allowed and must not change the digest.
    hash.update(nullptr, 0);
    QCOMPARE(hash.finish(), crypto::sha256(data));
  }

  void hmacVectors() {
    // RFC 4231 test cases 1 and 2.
    QCOMPARE(crypto::hmacSha256(QByteArray(20, '\x0b'), "Hi There"),
             hex("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"));
    QCOMPARE(crypto::hmacSha256("Jefe", "what do ya want for nothing?"),
             hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
    // An empty key is legal.
    QCOMPARE(crypto::hmacSha256(QByteArray(), QByteArray()),
             hex("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"));
  }

  // ---- Random and comparison ----
  void randomBytes() {
    // Zero bytes is a legal request with an empty result; only a negative count throws. Two equal
    // 32-byte draws would be a 1 in 2^256 chance.
    QCOMPARE(crypto::randomBytes(0).size(), 0);
    QCOMPARE(crypto::randomBytes(33).size(), 33);
    QVERIFY(crypto::randomBytes(32) != crypto::randomBytes(32));
    QVERIFY_THROWS_EXCEPTION(crypto::CryptoError, crypto::randomBytes(-1));
  }

  void randomBelow() {
    // With a bound of 1 the only possible value is 0, so this can be compared exactly.
    QCOMPARE(crypto::randomBelow(1), 0u);
    QSet<quint32> seen;
    for (int i = 0; i < 600; ++i) {
      const quint32 value = crypto::randomBelow(6);
      QVERIFY(value < 6);
      seen.insert(value);
    }
    QCOMPARE(seen.size(), 6);  // missing a value in 600 draws has odds below 1e-45
    // Above the largest signed 32-bit value, so the bound and the results have to be handled as
    // unsigned.
    const quint32 big = 0x80000001u;
    for (int i = 0; i < 100; ++i) QVERIFY(crypto::randomBelow(big) < big);
    // No number is below zero, so there is no value to return and the call must throw.
    QVERIFY_THROWS_EXCEPTION(crypto::CryptoError, crypto::randomBelow(0));
  }

  void constantTimeEquals_data() {
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<QByteArray>("b");
    QTest::addColumn<bool>("equal");
    // A null array and an empty one count as equal, since only length and content matter.
    QTest::newRow("both empty") << QByteArray() << QByteArray("") << true;
    QTest::newRow("same") << QByteArray("abc") << QByteArray("abc") << true;
    QTest::newRow("last differs") << QByteArray("abc") << QByteArray("abd") << false;
    QTest::newRow("prefix") << QByteArray("abc") << QByteArray("ab") << false;
    // A zero byte is still content: arrays of different length are unequal even if the extra byte
    // is 0.
    QTest::newRow("empty vs one") << QByteArray() << QByteArray(1, '\0') << false;
  }

  void constantTimeEquals() {
    QFETCH(QByteArray, a);
    QFETCH(QByteArray, b);
    QFETCH(bool, equal);
    // Both orders are tried, so a shorter first argument is covered as well as a shorter second
    // one.
    QCOMPARE(crypto::constantTimeEquals(a, b), equal);
    QCOMPARE(crypto::constantTimeEquals(b, a), equal);
  }

  // ---- The fixed wire labels ----
  void labels_data() {
    // The expected strings are written out here instead of being taken from the header, so
    // changing a label fails this test. The constant's name is no guide to its bytes: relayLogin
    // is tessaro/bridge/v1, and channelKeySalt has no version suffix.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("hello") << labels::bytes(labels::hello) << QByteArray("tessaro/hello/v1");
    QTest::newRow("mailbox") << labels::bytes(labels::mailbox) << QByteArray("tessaro/mailbox/v1");
    QTest::newRow("hello-profile") << labels::bytes(labels::helloProfile) << QByteArray("tessaro/hello-profile/v1");
    QTest::newRow("channel-key salt") << labels::bytes(labels::channelKeySalt) << QByteArray("tessaro/ck");
    QTest::newRow("seal") << labels::bytes(labels::seal) << QByteArray("tessaro/seal/v1");
    QTest::newRow("group") << labels::bytes(labels::group) << QByteArray("tessaro/group/v1");
    QTest::newRow("group message") << labels::bytes(labels::groupMessage) << QByteArray("tessaro/gmsg/v1");
    QTest::newRow("relay login") << labels::bytes(labels::relayLogin) << QByteArray("tessaro/bridge/v1");
  }

  void labels() {
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, expected);
    QCOMPARE(bytes, expected);
    // Printable ASCII without spaces. A stray terminator or control byte fails the lower bound,
    // and bytes from 0x80 up fail whether char is signed or not.
    for (const char c : bytes) QVERIFY(c > 0x20 && c < 0x7F);
  }
};

QTEST_APPLESS_MAIN(TestCrypto)
#include "test_crypto.moc"

}  // namespace test_crypto
