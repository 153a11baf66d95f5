/*
 * Checks the base64 and hex helpers against tables of text, each row giving the input, whether it
 * must be accepted and the bytes expected. Both decoders are held to strict rules: a refusal is an
 * empty optional, while empty text is valid and yields no bytes. The encoders are compared with
 * fixed strings or Qt's own output, and base64 is also decoded back to its source. The tests share
 * no state, so they can run in any order.
 */
#include <QTest>

#include "encoding.h"

namespace test_encoding {

namespace {

// Copies by pointer and length, so zero bytes survive and the result does not depend on the viewed
// storage, which may be a temporary.
QByteArray fromStd(std::string_view text) { return QByteArray(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

class TestEncoding : public QObject {
  Q_OBJECT

 private slots:
  // Qt pairs this with base64Decode() by the _data suffix and runs that test once per row. Values
  // must be streamed in the order of the columns.
  void base64Decode_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QByteArray>("expected");

    // Valid forms (RFC 4648 section 10 and the ends of the alphabet).
    QTest::newRow("empty") << QByteArray("") << true << QByteArray();
    QTest::newRow("f") << QByteArray("Zg==") << true << QByteArray("f");
    QTest::newRow("fo") << QByteArray("Zm8=") << true << QByteArray("fo");
    QTest::newRow("foo") << QByteArray("Zm9v") << true << QByteArray("foo");
    QTest::newRow("foob") << QByteArray("Zm9vYg==") << true << QByteArray("foob");
    QTest::newRow("fooba") << QByteArray("Zm9vYmE=") << true << QByteArray("fooba");
    QTest::newRow("foobar") << QByteArray("Zm9vYmFy") << true << QByteArray("foobar");
    // Uses the last two symbols, 62 and 63: 111110 111111 111100 regroups as 11111011 11111111 (fb
    // ff), with two zero bits left over.
    QTest::newRow("plus and slash") << QByteArray("+/8=") << true << QByteArray::fromHex("fbff");
    QTest::newRow("all bits") << QByteArray("////") << true << QByteArray::fromHex("ffffff");
    QTest::newRow("zeros") << QByteArray("AAAA") << true << QByteArray(3, '\0');

    // Missing or misplaced "=" fill.
    QTest::newRow("no fill 1") << QByteArray("Zg") << false << QByteArray();
    QTest::newRow("half fill") << QByteArray("Zg=") << false << QByteArray();
    QTest::newRow("no fill 2") << QByteArray("Zm8") << false << QByteArray();
    QTest::newRow("no fill 5") << QByteArray("Zm9vYg") << false << QByteArray();
    QTest::newRow("single char") << QByteArray("Z") << false << QByteArray();
    // Each half is valid alone, but fill may only end the whole text, so joined encodings are
    // refused.
    QTest::newRow("fill in middle") << QByteArray("Zg==Zg==") << false << QByteArray();
    QTest::newRow("fill then data") << QByteArray("Zg=a") << false << QByteArray();
    // The length is a multiple of four, yet one character carries only 6 bits, too few for a byte.
    QTest::newRow("three fill") << QByteArray("Z===") << false << QByteArray();
    QTest::newRow("only fill") << QByteArray("====") << false << QByteArray();
    QTest::newRow("fill first") << QByteArray("=Zg=") << false << QByteArray();
    QTest::newRow("extra fill") << QByteArray("Zm9v====") << false << QByteArray();

    // Characters outside the standard alphabet.
    QTest::newRow("url dash") << QByteArray("Zm9-") << false << QByteArray();
    QTest::newRow("url underscore") << QByteArray("Zm9_") << false << QByteArray();
    QTest::newRow("bang") << QByteArray("Zm9v!A==") << false << QByteArray();
    // The explicit length keeps the NUL and what follows; without it the row would hold just "Zm"
    // and fail for missing fill instead.
    QTest::newRow("nul") << QByteArray("Zm\0v", 4) << false << QByteArray();
    QTest::newRow("high byte") << QByteArray("Zm9\xc3") << false << QByteArray();

    // White space anywhere.
    QTest::newRow("trailing lf") << QByteArray("Zm9v\n") << false << QByteArray();
    QTest::newRow("leading space") << QByteArray(" Zm9v") << false << QByteArray();
    QTest::newRow("inner space") << QByteArray("Zm 9vYg==") << false << QByteArray();
    QTest::newRow("crlf between groups") << QByteArray("Zm9v\r\nYmFy") << false << QByteArray();
    QTest::newRow("tab") << QByteArray("Zm9v\tYmE=") << false << QByteArray();

    // Unused bits of the last character must be zero.
    QTest::newRow("trailing bits one byte") << QByteArray("Zh==") << false << QByteArray();
    // '9' is 111101 and leaves 01 after the two bytes of "fo"; the accepted spelling is "Zm8=",
    // where '8' leaves 00.
    QTest::newRow("trailing bits two bytes") << QByteArray("Zm9=") << false << QByteArray();
    QTest::newRow("trailing bits high") << QByteArray("Z/==") << false << QByteArray();
  }

  void base64Decode() {
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    QFETCH(QByteArray, expected);

    const auto decoded = encoding::base64Decode(std::string_view(text.constData(), static_cast<size_t>(text.size())));
    QCOMPARE(decoded.has_value(), valid);
    // A refused row has no value to dereference, so its expected column is ignored.
    if (valid) QCOMPARE(*decoded, expected);

    // The QString form agrees wherever the text is representable.
    const auto fromQString = encoding::base64Decode(QString::fromLatin1(text));
    // fromLatin1 keeps each byte's value, so the NUL and 0xc3 rows arrive as U+0000 and U+00C3 and
    // must be refused here too.
    QCOMPARE(fromQString.has_value(), valid);
    if (valid) QCOMPARE(*fromQString, expected);
  }

  void base64QStringRefusesNonAscii() {
    // Latin-1 and wider characters must not be folded into ASCII look-alikes.
    QVERIFY(!encoding::base64Decode(QStringLiteral("Zm9\u00e9")).has_value());
    QVERIFY(!encoding::base64Decode(QString::fromUtf8("Zm9\xef\xbd\x96")).has_value());  // fullwidth v
    // U+015A cut to its low byte is 0x5A, 'Z', which would turn this into the valid "Zm9v".
    QVERIFY(!encoding::base64Decode(QString(QChar(0x015A)) + QStringLiteral("m9v")).has_value());
  }

  void base64RoundTrip() {
    // Every length up to a few groups and every byte value.
    QByteArray all;
    for (int i = 0; i < 256; ++i) all.append(static_cast<char>(i));
    for (int length = 0; length <= 260; ++length) {
      // The tail adds high bytes early: length 10 gives 0 to 9, then 253 to 255. Past 256, left()
      // returns the whole array and only the tail varies.
      const QByteArray data = all.left(length) + all.right(length % 7);
      const QString text = encoding::base64Encode(data);
      // Qt's encoder is an independent reference; a round trip alone would miss an error that
      // encoder and decoder share.
      QCOMPARE(text, QString::fromLatin1(data.toBase64()));
      QCOMPARE(fromStd(encoding::base64EncodeStd(data)), data.toBase64());
      const auto back = encoding::base64Decode(text);
      QVERIFY(back.has_value());
      QCOMPARE(*back, data);
    }
  }

  void hexEncode() {
    QCOMPARE(encoding::hexEncode(QByteArray()), QString());
    // Mixed-case input to fromHex only builds the bytes; the output must be lowercase.
    QCOMPARE(encoding::hexEncode(QByteArray::fromHex("00ff1a7fA0")), QStringLiteral("00ff1a7fa0"));
  }

  void hexDecode_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("empty") << QByteArray("") << true << QByteArray();
    QTest::newRow("lower") << QByteArray("00ff1a") << true << QByteArray::fromHex("00ff1a");
    QTest::newRow("upper") << QByteArray("00FF1A") << true << QByteArray::fromHex("00ff1a");
    QTest::newRow("mixed") << QByteArray("aBcD") << true << QByteArray::fromHex("abcd");
    QTest::newRow("odd") << QByteArray("abc") << false << QByteArray();
    QTest::newRow("not hex") << QByteArray("0g") << false << QByteArray();
    // Even in length, so the 'x' alone must cause the refusal. QByteArray::fromHex would skip such
    // a character.
    QTest::newRow("prefix") << QByteArray("0x12") << false << QByteArray();
    QTest::newRow("space") << QByteArray("12 34") << false << QByteArray();
    QTest::newRow("trailing lf") << QByteArray("1234\n") << false << QByteArray();
    QTest::newRow("nul") << QByteArray("1\0", 2) << false << QByteArray();
  }

  void hexDecode() {
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    QFETCH(QByteArray, expected);
    const auto decoded = encoding::hexDecode(std::string_view(text.constData(), static_cast<size_t>(text.size())));
    QCOMPARE(decoded.has_value(), valid);
    if (valid) QCOMPARE(*decoded, expected);
  }
};

QTEST_APPLESS_MAIN(TestEncoding)
#include "test_encoding.moc"

}  // namespace test_encoding
