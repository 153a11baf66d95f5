// Sealed messages: sealing, checking by any holder, opening by the recipient only.
#include "crypto.h"
#include "encoding.h"
#include "frames_await.h"
#include "relay/sealed.h"
#include "wire/labels.h"

#include <QtTest>
#include <functional>

namespace test_sealed {

using framestest::awaitTask;

namespace {

// A lower-case UUID with letters in it, so the upper-case row in tamper_data really changes it.
const QString messageId = QStringLiteral("0b8f3c52-7a61-4d3e-9a1b-2c4d5e6f7a8b");

Identity makeIdentity(const QString& name) { return awaitTask(Identity::generate(name)); }

bool wellFormed(const Json& object) { return awaitTask(SealedMessage::isWellFormed(object)); }

// An empty result stands for any refusal, whether the object is malformed, addressed to someone
// else or cannot be decrypted.
std::optional<SealedMessage> openAs(const Identity& identity, const Json& object) {
  return awaitTask(SealedMessage::open(identity, object));
}

// Builds a sealed object from the documented format with the raw primitives, apart from
// the module's own code: the plaintext bytes are taken as they are.
Json craft(const Identity& sender, const QString& to, const QByteArray& mailboxKey, const QByteArray& plaintext,
           qint64 ts = 1'700'000'000'123) {
  // A new pair for each call; the private half is dropped on return, so afterwards only the holder
  // of the mailbox private key can derive the shared secret again.
  const crypto::X25519KeyPair ephemeral = crypto::x25519Generate();
  const QByteArray shared = crypto::x25519(ephemeral.privateKey, mailboxKey);
  // The label is the salt. The info ties the key to the ephemeral key, the mailbox key and the
  // sender's key, in that order; another order gives another key, and the module could not open
  // the result.
  const QByteArray key = crypto::hkdfSha256(shared, labels::bytes(labels::seal),
                                            ephemeral.publicKey + mailboxKey + sender.publicKey(), 32);
  // The nonce can be constant because each key encrypts one message only: it comes from the
  // ephemeral pair made above.
  const QByteArray sealed = crypto::aeadSeal(key, QByteArray(12, '\0'), plaintext);
  // The signature covers the label, "to", "id" and the decimal "ts", each ended by a line feed,
  // then the raw ephemeral key and ciphertext rather than their Base64 text. "from" and "fpub" are
  // not in it, so a reader has to check separately that they belong together.
  QByteArray signedBytes = labels::bytes(labels::seal) + "\n" + to.toUtf8() + "\n" + messageId.toUtf8() + "\n" +
                           QByteArray::number(ts) + "\n";
  signedBytes += ephemeral.publicKey + sealed;
  Json object = Json::object();
  object["id"] = messageId.toStdString();
  object["to"] = to.toStdString();
  object["from"] = sender.id().toStdString();
  object["fpub"] = encoding::base64EncodeStd(sender.publicKey());
  object["epk"] = encoding::base64EncodeStd(ephemeral.publicKey);
  object["ct"] = encoding::base64EncodeStd(sealed);
  object["sig"] = encoding::base64EncodeStd(crypto::ed25519Sign(sender.signingKeyPair().seed, signedBytes));
  object["ts"] = ts;
  return object;
}

// One character of a Base64 text changed to another character of the alphabet.
std::string flipChar(std::string text, size_t at) {
  // An 'A' becomes 'B' and anything else becomes 'A', so the text always changes while its length
  // and alphabet stay valid. The index must lie inside the text.
  text[at] = text[at] == 'A' ? 'B' : 'A';
  return text;
}

// Forty characters like a real peer id, but not the id of any identity made here.
QString otherPeerId() { return QString(40, QLatin1Char('7')); }

using Tamper = std::function<void(Json&)>;

}  // namespace

}  // namespace test_sealed
// The macro specializes a Qt template and must stand at global scope, so the namespace is closed
// before it and reopened after it. It lets a Tamper travel through the test data table.
Q_DECLARE_METATYPE(test_sealed::Tamper)

namespace test_sealed {

// All tests share one message sealed by Alice for Bob. Tests that alter it work on a copy, so they
// do not depend on the order they run in.
class TestSealed : public QObject {
  Q_OBJECT

  std::optional<Identity> _alice, _bob, _carol;
  Json _inner;
  Json _sealed;

 private Q_SLOTS:
  // Qt Test runs this once before the other slots and skips them if it fails, so they may
  // dereference the identities without checking.
  void initTestCase() {
    _alice = makeIdentity(QStringLiteral("Alice"));
    _bob = makeIdentity(QStringLiteral("Bob"));
    _carol = makeIdentity(QStringLiteral("Carol"));
    _inner = Json::object();
    _inner["t"] = "msg";
    _inner["id"] = messageId.toStdString();
    // The accented letters take two or three bytes each in UTF-8, so a size counted in characters
    // instead of bytes would show up in sealedObjectShape.
    _inner["text"] = "Chào bạn, hẹn gặp lúc 9 giờ";
    // A fixed clock makes "ts" predictable to the millisecond.
    timing::FakeClock clock(1'712'345'678'901);
    _sealed = awaitTask(SealedMessage::seal(*_alice, messageId, _inner, _bob->id(), _bob->mailboxPublicKey(), &clock));
    QCOMPARE(_sealed["ts"].get<qint64>(), qint64(1'712'345'678'901));
  }

  void sealedObjectShape() {
    QStringList keys;
    for (const auto& item : _sealed.items()) keys << QString::fromStdString(item.key());
    // The list is compared in order, so this fixes the member order as well as the names.
    QCOMPARE(keys, QStringList({"id", "to", "from", "fpub", "epk", "ct", "sig", "ts"}));
    QCOMPARE(QString::fromStdString(_sealed["id"].get<std::string>()), messageId);
    QCOMPARE(QString::fromStdString(_sealed["to"].get<std::string>()), _bob->id());
    QCOMPARE(QString::fromStdString(_sealed["from"].get<std::string>()), _alice->id());
    QCOMPARE(*encoding::base64Decode(_sealed["fpub"].get<std::string>()), _alice->publicKey());
    QCOMPARE(encoding::base64Decode(_sealed["epk"].get<std::string>())->size(), 32);
    QCOMPARE(encoding::base64Decode(_sealed["sig"].get<std::string>())->size(), 64);
    // Ciphertext as long as the inner JSON, plus the tag.
    QCOMPARE(encoding::base64Decode(_sealed["ct"].get<std::string>())->size(), json::dump(_inner).size() + 16);
  }

  void roundTrip() {
    QVERIFY(wellFormed(_sealed));
    const std::optional<SealedMessage> opened = openAs(*_bob, _sealed);
    QVERIFY(opened);
    QCOMPARE(opened->id, messageId);
    QCOMPARE(opened->from, _alice->id());
    QCOMPARE(opened->inner, _inner);
    QCOMPARE(json::dump(opened->inner), json::dump(_inner));  // member order kept
  }

  // Two seals of the same message never share the ephemeral key.
  void freshEphemeralKeyEachTime() {
    const Json again = awaitTask(SealedMessage::seal(*_alice, messageId, _inner, _bob->id(), _bob->mailboxPublicKey()));
    QVERIFY(again["epk"] != _sealed["epk"]);
    // The encryption key depends on the ephemeral key, so the same plaintext gives different
    // ciphertext.
    QVERIFY(again["ct"] != _sealed["ct"]);
    QVERIFY(openAs(*_bob, again));
  }

  void wrongRecipient() {
    // Even the sender cannot open her own message: she is not the addressee, and the ephemeral
    // private key is not in the object.
    QVERIFY(!openAs(*_alice, _sealed));
    QVERIFY(!openAs(*_carol, _sealed));
    // Carol claims the message by rewriting "to": the signature no longer holds.
    Json readdressed = _sealed;
    readdressed["to"] = _carol->id().toStdString();
    QVERIFY(!wellFormed(readdressed));
    QVERIFY(!openAs(*_carol, readdressed));
  }

  // Sealed for Bob's id but to another mailbox key: holders accept it, Bob cannot open it.
  void wrongMailboxKey() {
    const Json misdirected =
        awaitTask(SealedMessage::seal(*_alice, messageId, _inner, _bob->id(), _carol->mailboxPublicKey()));
    // Holders can check only the form and the signature; nothing in the object tells them whose
    // mailbox key was used.
    QVERIFY(wellFormed(misdirected));
    // Bob is the addressee, but his mailbox key leads to a different secret, so decryption fails.
    QVERIFY(!openAs(*_bob, misdirected));
    // Carol's mailbox key does fit the ciphertext, so this refusal must come from comparing "to"
    // with her own id.
    QVERIFY(!openAs(*_carol, misdirected));
  }

  void sealRefusesBadMailboxKey() {
    QVERIFY_THROWS_EXCEPTION(crypto::CryptoError, awaitTask(SealedMessage::seal(*_alice, messageId, _inner, _bob->id(),
                                                                                QByteArray(31, 'k'))));
  }

  void tamper_data() {
    QTest::addColumn<Tamper>("tamper");
    // The pointer is captured by value; it refers to a string literal, which outlives the stored
    // function.
    auto flip = [](const char* key, size_t at) {
      return Tamper([key, at](Json& o) { o[key] = flipChar(o[key].get<std::string>(), at); });
    };
    QTest::newRow("ninth member") << Tamper([](Json& o) { o["x"] = 1; });
    for (const char* key : {"id", "to", "from", "fpub", "epk", "ct", "sig", "ts"}) {
      QTest::newRow(qPrintable(QStringLiteral("missing %1").arg(key))) << Tamper([key](Json& o) { o.erase(key); });
    }
    // The object still has eight members, so counting them is not enough to notice the change.
    QTest::newRow("missing one, extra one") << Tamper([](Json& o) {
      o.erase("ts");
      o["tz"] = 1;
    });
    QTest::newRow("ts as string") << Tamper([](Json& o) { o["ts"] = std::to_string(o["ts"].get<qint64>()); });
    QTest::newRow("ts as float") << Tamper([](Json& o) { o["ts"] = 1.5; });
    // The largest unsigned 64-bit value is an integer but does not fit the signed type that "ts"
    // is read as.
    QTest::newRow("ts beyond int64") << Tamper([](Json& o) { o["ts"] = std::numeric_limits<quint64>::max(); });
    // Still a valid time, so only the signature can give it away.
    QTest::newRow("ts changed") << Tamper([](Json& o) { o["ts"] = o["ts"].get<qint64>() + 1; });
    QTest::newRow("id upper case") << Tamper(
        [](Json& o) { o["id"] = QString::fromStdString(o["id"].get<std::string>()).toUpper().toStdString(); });
    QTest::newRow("id not a uuid") << Tamper([](Json& o) { o["id"] = "hello"; });
    // The leading '0' becomes '1', which is still a valid UUID; the signature over "id" has to
    // catch it.
    QTest::newRow("id one digit changed") << Tamper([](Json& o) {
      std::string id = o["id"].get<std::string>();
      id[0] = id[0] == '0' ? '1' : '0';
      o["id"] = id;
    });
    // The line feed is also the separator in the signed bytes, so it must not be accepted inside a
    // field.
    QTest::newRow("id with line feed") << Tamper([](Json& o) { o["id"] = o["id"].get<std::string>() + "\n"; });
    QTest::newRow("id a number") << Tamper([](Json& o) { o["id"] = 5; });
    QTest::newRow("to upper case") << Tamper(
        [](Json& o) { o["to"] = QString::fromStdString(o["to"].get<std::string>()).toUpper().toStdString(); });
    QTest::newRow("to null") << Tamper([](Json& o) { o["to"] = nullptr; });
    // The signature still holds here, because "from" is not among the signed bytes. Only comparing
    // "from" with the id derived from "fpub" finds the forgery.
    QTest::newRow("from another peer") << Tamper([](Json& o) { o["from"] = otherPeerId().toStdString(); });
    QTest::newRow("from not a peer id") << Tamper([](Json& o) { o["from"] = "alice"; });
    QTest::newRow("fpub another key") << Tamper(
        [](Json& o) { o["fpub"] = encoding::base64EncodeStd(crypto::ed25519Generate().publicKey); });
    // Four characters, a valid Base64 length, so the alphabet itself has to be checked.
    QTest::newRow("fpub not base64") << Tamper([](Json& o) { o["fpub"] = "%%%%"; });
    QTest::newRow("fpub short") << Tamper([](Json& o) { o["fpub"] = encoding::base64EncodeStd(QByteArray(31, 'p')); });
    QTest::newRow("fpub a number") << Tamper([](Json& o) { o["fpub"] = 7; });
    QTest::newRow("epk one char") << flip("epk", 5);
    QTest::newRow("epk short") << Tamper([](Json& o) { o["epk"] = encoding::base64EncodeStd(QByteArray(31, 'e')); });
    QTest::newRow("epk not base64") << Tamper([](Json& o) { o["epk"] = "not base64!"; });
    // 32 bytes encode to 44 characters ending in one '='; cutting that leaves 43.
    QTest::newRow("epk missing padding") << Tamper([](Json& o) {
      std::string e = o["epk"].get<std::string>();
      o["epk"] = e.substr(0, e.size() - 1);
    });
    QTest::newRow("ct first char") << flip("ct", 0);
    QTest::newRow("ct middle char") << flip("ct", 20);
    // Decoding and encoding again keeps the Base64 valid, so the loss is one byte of the tag and
    // not a broken text.
    QTest::newRow("ct cut short") << Tamper([](Json& o) {
      const QByteArray ct = *encoding::base64Decode(o["ct"].get<std::string>());
      o["ct"] = encoding::base64EncodeStd(ct.left(ct.size() - 1));
    });
    QTest::newRow("ct empty") << Tamper([](Json& o) { o["ct"] = ""; });
    QTest::newRow("ct not base64") << Tamper([](Json& o) { o["ct"] = "@@@@"; });
    // All 'A' is valid Base64, and 32,772 is one group of four past the limit, so only the length
    // is wrong.
    QTest::newRow("ct too long") << Tamper([](Json& o) { o["ct"] = std::string(32772, 'A'); });
    QTest::newRow("ct an object") << Tamper([](Json& o) { o["ct"] = Json::object(); });
    QTest::newRow("sig one char") << flip("sig", 10);
    QTest::newRow("sig short") << Tamper([](Json& o) { o["sig"] = encoding::base64EncodeStd(QByteArray(63, 's')); });
    QTest::newRow("sig long") << Tamper([](Json& o) { o["sig"] = encoding::base64EncodeStd(QByteArray(65, 's')); });
    QTest::newRow("sig a list") << Tamper([](Json& o) { o["sig"] = Json::array({1, 2}); });
    // A real 64-byte signature, but by an unrelated key over other text.
    QTest::newRow("sig of another message") << Tamper([](Json& o) {
      o["sig"] = encoding::base64EncodeStd(crypto::ed25519Sign(crypto::ed25519Generate().seed, "x"));
    });
    QTest::newRow("oversized id") << Tamper([](Json& o) { o["id"] = std::string(40000, 'a'); });
    QTest::newRow("an array") << Tamper([](Json& o) { o = Json::array({o}); });
    QTest::newRow("null") << Tamper([](Json& o) { o = nullptr; });
    QTest::newRow("a string") << Tamper([](Json& o) { o = o.dump(); });
  }
  void tamper() {
    QFETCH(Tamper, tamper);
    Json object = _sealed;
    tamper(object);
    bool good = true;
    std::optional<SealedMessage> opened;
    // Bad input must be answered with a plain refusal; an exception from either call fails the
    // row.
    try {
      good = wellFormed(object);
      opened = openAs(*_bob, object);
    } catch (const std::exception& e) {
      QFAIL(e.what());
    }
    QVERIFY(!good);
    QVERIFY(!opened);
  }

  // The documented format, built from the primitives, opens with the module.
  void craftedObjectOpens() {
    // Written exactly as json::dump prints it, without spaces, because the last check compares
    // bytes.
    const QByteArray text = R"({"t":"msg","text":"xin chào"})";
    const Json object = craft(*_alice, _bob->id(), _bob->mailboxPublicKey(), text);
    QVERIFY(wellFormed(object));
    const auto opened = openAs(*_bob, object);
    QVERIFY(opened);
    QCOMPARE(json::dump(opened->inner), text);
  }

  // Authentic ciphertext whose plaintext is not a JSON object gives nothing.
  void innerMustBeAnObject_data() {
    QTest::addColumn<QByteArray>("plaintext");
    QTest::newRow("array") << QByteArray("[1]");
    QTest::newRow("string") << QByteArray("\"x\"");
    // The byte 0xFF never occurs in valid UTF-8.
    QTest::newRow("bad utf-8") << QByteArray("{\"t\":\"\xFF\"}");
    QTest::newRow("not json") << QByteArray("hello");
    QTest::newRow("empty") << QByteArray();
  }
  void innerMustBeAnObject() {
    QFETCH(QByteArray, plaintext);
    const Json object = craft(*_alice, _bob->id(), _bob->mailboxPublicKey(), plaintext);
    // The plaintext is hidden from holders, so they accept the object; only the recipient can find
    // the fault after decrypting.
    QVERIFY(wellFormed(object));
    QVERIFY(!openAs(*_bob, object));
  }

  // "ct" of 32,768 characters is within the limit, 32,772 is not.
  void ciphertextLimit() {
    // 24,560 bytes plus the 16-byte tag make 24,576, which is 8,192 groups of three and so 32,768
    // characters.
    const Json atLimit = craft(*_alice, _bob->id(), _bob->mailboxPublicKey(), QByteArray(24560, 'a'));
    QCOMPARE(atLimit["ct"].get<std::string>().size(), size_t(32768));
    QVERIFY(wellFormed(atLimit));
    // One byte more makes 24,577 bytes, which needs a further, padded group: 8,193 times four is
    // 32,772.
    const Json over = craft(*_alice, _bob->id(), _bob->mailboxPublicKey(), QByteArray(24561, 'a'));
    QCOMPARE(over["ct"].get<std::string>().size(), size_t(32772));
    QVERIFY(!wellFormed(over));
  }

  // Sealing checks no size; the holders refuse what is too big.
  void oversizedInnerIsSealedButRefused() {
    Json big = Json::object();
    // The JSON is 30,011 bytes, 30,027 with the tag, and so 40,036 characters of Base64, well past
    // the limit.
    big["text"] = std::string(30000, 'x');
    const Json object = awaitTask(SealedMessage::seal(*_alice, messageId, big, _bob->id(), _bob->mailboxPublicKey()));
    QVERIFY(!wellFormed(object));
    QVERIFY(!openAs(*_bob, object));
  }

  void emptyInnerObject() {
    const Json object =
        awaitTask(SealedMessage::seal(*_alice, messageId, Json::object(), _bob->id(), _bob->mailboxPublicKey()));
    // "{}" is 2 bytes, 18 with the tag, which is six groups of three and so 24 characters.
    QCOMPARE(object["ct"].get<std::string>().size(), size_t(24));
    const auto opened = openAs(*_bob, object);
    QVERIFY(opened);
    QCOMPARE(opened->inner, Json::object());
  }

  // A low-order ephemeral key makes the shared secret fail: a plain "no".
  void lowOrderEphemeralKey() {
    Json object = _sealed;
    object["epk"] = encoding::base64EncodeStd(QByteArray(32, '\0'));
    QVERIFY(!wellFormed(object));  // the signature covers epk
    // The refusal has to arrive as an empty result, not as the CryptoError that seal raises for a
    // bad mailbox key.
    QVERIFY(!openAs(*_bob, object));
  }
};

QTEST_GUILESS_MAIN(TestSealed)
#include "test_sealed.moc"

}  // namespace test_sealed
