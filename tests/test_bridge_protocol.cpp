// Frames of the relay link: the two writers and BridgeFrame::parse.
#include "relay/bridge_protocol.h"

#include <QtTest>

namespace test_bridge_protocol {

namespace {

// fromHex skips characters that are not hex digits and reports nothing, so a typo in a row
// silently changes the bytes under test.
QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

// A control payload: the kind byte 0, then the text.
QByteArray ctl(const QByteArray& text) { return QByteArray(1, '\0') + text; }

}  // namespace

// Qt Test runs each private slot as a test and feeds it the rows of the slot with the same name
// plus _data. The parse tests take a bare payload that starts at the kind byte; the writer tests
// expect a 4-byte big-endian length in front of it.
class TestBridgeProtocol : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void parseData_data() {
    QTest::addColumn<QByteArray>("payload");
    // Signed 64 bits hold the whole unsigned 32-bit range and still leave room for the -1 that
    // control frames report.
    QTest::addColumn<qint64>("sid");
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("empty data") << hex("0100000007") << qint64(7) << QByteArray();
    QTest::newRow("largest number") << hex("01FFFFFFFF41") << qint64(4294967295LL) << QByteArray("A");
    // Read as a signed 32-bit value, 80000000 would come out as -2147483648.
    QTest::newRow("high bit set") << hex("0180000000") << qint64(2147483648LL) << QByteArray();
    QTest::newRow("number zero") << hex("0100000000DEADBEEF") << qint64(0) << hex("DEADBEEF");
    // After kind 01 and number 1, the rest is 0000000100, itself a length of 1 and a kind byte 0.
    // It must come back untouched as data.
    QTest::newRow("data that looks like a frame") << hex("01000000010000000100") << qint64(1) << hex("0000000100");
  }
  void parseData() {
    QFETCH(QByteArray, payload);
    QFETCH(qint64, sid);
    QFETCH(QByteArray, data);
    const BridgeFrame frame = BridgeFrame::parse(payload);
    QVERIFY(!frame.isControl());
    QVERIFY(!frame.control);
    QCOMPARE(frame.sid, sid);
    QVERIFY(frame.data);
    QCOMPARE(frame.data->toByteArray(), data);
  }

  // The data is a view into the payload, not a copy.
  void dataSharesThePayload() {
    const QByteArray payload = hex("010000000248656C6C6F");
    const BridgeFrame frame = BridgeFrame::parse(payload);
    QVERIFY(frame.data->sharesStorageWith(payload));
    const protocol::ByteView inner(payload, 0, payload.size());
    const BridgeFrame fromView = BridgeFrame::parse(inner.mid(0));
    QCOMPARE(fromView.data->toByteArray(), QByteArray("Hello"));
  }

  void parseControl_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("compact");
    QTest::newRow("ping") << ctl("{\"t\":\"ping\"}") << QByteArray("{\"t\":\"ping\"}");
    QTest::newRow("white space") << ctl(" { \"t\" : \"pong\" } ") << QByteArray("{\"t\":\"pong\"}");
    QTest::newRow("empty object") << ctl("{}") << QByteArray("{}");
    // A container that sorts its keys would put "a" first and fail this row.
    QTest::newRow("order kept") << ctl("{\"z\":1,\"a\":2}") << QByteArray("{\"z\":1,\"a\":2}");
    QTest::newRow("utf-8 text") << ctl("{\"name\":\"M\xC3\xA1y\"}") << QByteArray("{\"name\":\"M\xC3\xA1y\"}");
  }
  void parseControl() {
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, compact);
    const BridgeFrame frame = BridgeFrame::parse(payload);
    QVERIFY(frame.isControl());
    // -1 lies outside 0 to 4294967295, so it cannot be mistaken for a data frame's number.
    QCOMPARE(frame.sid, qint64(-1));
    QVERIFY(!frame.data);
    QCOMPARE(json::dump(*frame.control), compact);
  }

  // Every malformed payload raises a format error (a json::ParseError), never anything
  // else, and never crashes.
  void parseRefuses_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("message");  // empty: the JSON codec's own text
    QTest::newRow("empty") << QByteArray() << "Empty bridge frame";
    // A data payload needs 5 bytes, one for the kind and four for the number; this one has 4.
    QTest::newRow("short data 4") << hex("01000007") << "Short bridge data frame";
    QTest::newRow("short data 1") << hex("01") << "Short bridge data frame";
    QTest::newRow("array") << ctl("[1]") << "Bridge control must be an object";
    QTest::newRow("string") << ctl("\"x\"") << "Bridge control must be an object";
    QTest::newRow("null") << ctl("null") << "Bridge control must be an object";
    QTest::newRow("number") << ctl("12") << "Bridge control must be an object";
    QTest::newRow("kind 2") << hex("02") << "Unknown bridge frame kind 2";
    QTest::newRow("kind 255") << hex("FF0000") << "Unknown bridge frame kind 255";
    // The text digit '0' is byte 48, not the kind byte 0.
    QTest::newRow("kind 48") << QByteArray("0{}") << "Unknown bridge frame kind 48";
    QTest::newRow("control without text") << hex("00") << "";
    QTest::newRow("bad json") << ctl("{\"t\":") << "";
    QTest::newRow("trailing text") << ctl("{}x") << "";
    QTest::newRow("bad utf-8") << ctl("{\"t\":\"\xFF\"}") << "";
    // C0 AF is a two-byte form of '/' (2F), which UTF-8 forbids.
    QTest::newRow("overlong utf-8") << ctl("{\"t\":\"\xC0\xAF\"}") << "";
    // The explicit 10 covers nine characters of JSON plus the NUL. Without it the array would end
    // before the NUL and the text would be valid.
    QTest::newRow("nul byte") << ctl(QByteArray("{\"t\":\"a\"}\0", 10)) << "";
    // Unbounded recursion could exhaust the stack here, so the parser has to give up with an
    // exception.
    QTest::newRow("deep nesting") << QByteArray(1, '\0') + QByteArray(100000, '[') << "";
  }
  void parseRefuses() {
    QFETCH(QByteArray, payload);
    QFETCH(QString, message);
    // A row with a message passes only through the WireError branch with exactly that text; a
    // plain ParseError passes only when the message is empty. WireError is caught first, since a
    // ParseError handler ahead of it would also take any type derived from ParseError.
    try {
      BridgeFrame::parse(payload);
      QFAIL("parsed");
    } catch (const protocol::WireError& e) {
      if (!message.isEmpty()) QCOMPARE(QString::fromUtf8(e.what()), message);
    } catch (const json::ParseError& e) {
      QVERIFY2(message.isEmpty(), e.what());
    }
  }

  void controlFrameBytes() {
    Json ping = Json::object();
    ping["t"] = "ping";
    const QByteArray frame = bridge_protocol::bridgeControl(ping);
    // The length 0D is 13: one kind byte plus 12 bytes of JSON. It does not count its own four
    // bytes.
    QCOMPARE(frame, hex("0000000D00") + QByteArray("{\"t\":\"ping\"}"));
    QCOMPARE(frame.size(), 4 + 1 + 12);

    // Members leave in insertion order, compact.
    Json open = Json::object();
    open["t"] = "open";
    open["rid"] = 3;
    open["to"] = "ab";
    // Skips the four length bytes and the kind byte.
    QCOMPARE(bridge_protocol::bridgeControl(open).mid(5), QByteArray("{\"t\":\"open\",\"rid\":3,\"to\":\"ab\"}"));
  }

  void controlWriterRaisesOnBadText() {
    Json bad = Json::object();
    // The byte FF never occurs in UTF-8. Storing it must succeed, because only the writer call
    // below is expected to throw.
    bad["t"] = std::string("\xFF");
    QVERIFY_THROWS_EXCEPTION(std::exception, bridge_protocol::bridgeControl(bad));
  }

  void dataFrameBytes_data() {
    QTest::addColumn<quint32>("sid");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("empty") << quint32(7) << QByteArray() << hex("000000050100000007");
    QTest::newRow("largest") << quint32(0xFFFFFFFF) << QByteArray("A") << hex("0000000601FFFFFFFF41");
    // Four different bytes in the number expose a wrong byte order, and the zero bytes show that
    // data is not cut at a NUL. The length is 5 + 2 = 7.
    QTest::newRow("bytes") << quint32(0x01020304) << hex("0000") << hex("000000070101020304") + hex("0000");
  }
  void dataFrameBytes() {
    QFETCH(quint32, sid);
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, expected);
    QCOMPARE(bridge_protocol::bridgeData(sid, data), expected);
  }

  // What the writers produce, the parser reads back.
  void roundTrip() {
    // Larger than 65535, so a size kept in 16 bits would lose data.
    QByteArray big(70000, 'x');
    const QByteArray frame = bridge_protocol::bridgeData(123456789, big);
    // parse expects the kind byte first, so the length prefix is dropped.
    const BridgeFrame parsed = BridgeFrame::parse(frame.mid(4));
    QCOMPARE(parsed.sid, qint64(123456789));
    QCOMPARE(parsed.data->toByteArray(), big);

    Json m = Json::object();
    m["t"] = "ready";
    m["peers"] = Json::array({Json::object({{"id", "x"}, {"name", "Lan"}})});
    const BridgeFrame control = BridgeFrame::parse(bridge_protocol::bridgeControl(m).mid(4));
    QCOMPARE(*control.control, m);
  }
};

QTEST_GUILESS_MAIN(TestBridgeProtocol)
#include "test_bridge_protocol.moc"

}  // namespace test_bridge_protocol
