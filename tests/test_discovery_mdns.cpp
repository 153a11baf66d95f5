// Multicast DNS discovery: the DNS codec, the parser and its caps, the answer decision
// and hold-offs, and MdnsDiscovery on a simulated network (never the machine's own).
#include <QSignalSpy>
#include <QtTest>

#include "discovery_fake_network.h"
#include "lan/discovery.h"
#include "lan/discovery_mdns.h"
#include "store/app_log.h"
#include "timing.h"

namespace test_discovery_mdns {

using namespace discovery_mdns;

namespace {

// Both ids are 40 lower-case hex digits, the length and alphabet the parser demands of an instance
// prefix. The same 40 shows up as the length byte 0x28 in the packets written out by hand below.
const QString ownId = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
const QString peerId = QStringLiteral("89abcdef0123456789abcdef0123456789abcdef");
// Passed to interpret() as the datagram's source. It differs from the addresses put into A
// records, so a test can tell which of the two ended up in an announcement.
const QHostAddress peerAddress(QStringLiteral("10.0.0.7"));

// The size is given explicitly because the literals contain zero bytes, and a QByteArray built
// from a bare pointer would end at the first one.
QByteArray bytes(const char* data, int size) { return QByteArray(data, size); }

// The wire form of a name, written out label by label.
QByteArray wireName(const QString& name) {
  QByteArray out;
  // Skipping empty parts lets a trailing dot or an empty name come out as nothing but the closing
  // zero byte. An empty label written here would otherwise end the name early.
  for (const QString& label : name.split(QLatin1Char('.'), Qt::SkipEmptyParts)) {
    const QByteArray utf8 = label.toUtf8();
    // The length goes out as one byte with no check against the 63-byte label limit, so callers
    // must pass short labels. It counts UTF-8 bytes, not characters.
    out.append(char(utf8.size()));
    out.append(utf8);
  }
  out.append('\0');
  return out;
}

// High byte first, as DNS requires: 5000 (0x1388) becomes 13 88.
QByteArray be16(quint16 v) {
  QByteArray out;
  out.append(char(v >> 8));
  out.append(char(v & 0xFF));
  return out;
}
// The cast to quint16 keeps the low half, so 0x00000078 goes out as 00 00 followed by 00 78.
QByteArray be32(quint32 v) { return be16(quint16(v >> 16)) + be16(quint16(v)); }

// The length field is taken from the data itself, so a record built here is consistent. Cases that
// need a false length either assemble the fields by hand or cut the packet afterwards.
QByteArray rr(const QByteArray& name, quint16 type, quint16 klass, quint32 ttl, const QByteArray& data) {
  return name + be16(type) + be16(klass) + be32(ttl) + be16(quint16(data.size())) + data;
}

// Always 12 bytes with a message id of 0. The counts are whatever the caller says and are not
// checked against the body, which the malformed-packet rows use. The answer count sits at bytes 6
// and 7.
QByteArray header(quint16 flags, quint16 qd, quint16 an, quint16 ns, quint16 ar) {
  return be16(0) + be16(flags) + be16(qd) + be16(an) + be16(ns) + be16(ar);
}

// Each string gets a one-byte length, so none may exceed 255 bytes. An empty list gives empty
// record data, unlike the module's own txtData(), which writes a single zero byte when it has
// nothing to say.
QByteArray txt(const QList<QByteArray>& strings) {
  QByteArray out;
  for (const QByteArray& s : strings) out += char(s.size()) + s;
  return out;
}

// Priority and weight are both zero. The port therefore ends at the sixth byte of the data, which
// is why five bytes of SRV data are too short to use.
QByteArray srvData(quint16 port, const QString& target) { return be16(0) + be16(0) + be16(port) + wireName(target); }

QString inst(const QString& id) { return id + QStringLiteral("._tessaro._tcp.local"); }
const QString service = QStringLiteral("_tessaro._tcp.local");

// A response describing one instance with PTR, SRV and TXT.
QByteArray response(const QString& id, quint16 port, quint32 srvTtl, const QList<QByteArray>& text, bool withPtr = true,
                    bool withSrv = true, bool withTxt = true) {
  // At least one of the three flags must be set, because the header below claims one answer and
  // puts count - 1 in the additional section. With none set that number would wrap to 65535.
  QByteArray body;
  int count = 0;
  if (withPtr) {
    body += rr(wireName(service), typePtr, classIn, 120, wireName(inst(id)));
    ++count;
  }
  if (withSrv) {
    // srvTtl goes to the SRV record alone, while PTR and TXT stay at 120. A goodbye made with 0
    // thus shows that the SRV record's TTL is what decides.
    body += rr(wireName(inst(id)), typeSrv, classInFlush, srvTtl, srvData(port, id + ".local"));
    ++count;
  }
  if (withTxt) {
    body += rr(wireName(inst(id)), typeTxt, classInFlush, 120, txt(text));
    ++count;
  }
  // The first record written is counted as the answer and the rest as additional records, so
  // reading a full response requires the parser to go through both sections.
  return header(flagsAnswer, 0, 1, 0, quint16(count - 1)) + body;
}

// knownAnswers is raw record data placed straight after the question, and answers must equal the
// number of records in it. The parser relies on the header count to find them.
QByteArray question(quint16 type, quint16 flags = 0, const QByteArray& knownAnswers = {}, int answers = 0) {
  return header(flags, 1, quint16(answers), 0, 0) + wireName(service) + be16(type) + be16(classIn) + knownAnswers;
}

}  // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// slot of the same name. The codec tests work on byte arrays alone, while the later ones drive a
// whole MdnsDiscovery with a fake clock and a fake network, so delays pass through advance() and
// not through waiting.
class TestDiscoveryMdns : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Runs before each test function. The log is shared by the whole process, so without the reset
  // the tests that count log lines would also see those of earlier tests.
  void init() { AppLog::resetForTesting(); }

  // ---- the codec ----

  void writesNamesAndNumbers() {
    MessageWriter w;
    w.byte(0xAB);
    w.u16(0x1234);
    w.u32(0xDEADBEEF);
    // The doubled and the trailing dot must not produce empty labels. The result is 1 "a", 2 "bc",
    // 1 "d" and a zero: 8 bytes after the 7 bytes of numbers, 15 in all.
    w.name(QStringLiteral("a.bc..d."));
    // The literal is split after each length because a hex escape takes in every hex digit that
    // follows: "\x01a" in one piece would be the single byte 0x1A.
    QCOMPARE(w.take(), bytes("\xAB\x12\x34\xDE\xAD\xBE\xEF\x01"
                             "a\x02"
                             "bc\x01"
                             "d\x00",
                             15));
    // take() hands over the bytes and leaves the writer empty.
    QCOMPARE(w.size(), 0);
    // A label has room for 63 bytes because the two top bits of its length byte mark a compression
    // pointer. The writer refuses 64 bytes instead of cutting the label.
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, w.name(QString(64, QLatin1Char('x'))));
  }

  // Each row is a raw packet, the offset to start reading at, the expected name and the offset
  // where the reader must stand afterwards. That last offset matters because the next field of a
  // record is read from there.
  void readsNames_data() {
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<int>("start");
    QTest::addColumn<QString>("name");  // expected name, or the error text
    QTest::addColumn<int>("position");  // -1 when an error is expected

    QTest::newRow("plain") << bytes(
                                  "\x03"
                                  "abc\x02"
                                  "de\x00",
                                  8)
                           << 0 << "abc.de" << 8;
    QTest::newRow("root") << bytes("\x00", 1) << 0 << "" << 1;
    // Reading starts at 5 with the label "x", then the pointer at 7 jumps back to offset 0 for
    // "abc". The reader must end at 9, just past the two pointer bytes, and not where the jump
    // led.
    QTest::newRow("backward pointer") << bytes(
                                             "\x03"
                                             "abc\x00\x01x\xC0\x00",
                                             9)
                                      << 5 << "x.abc" << 9;
    QTest::newRow("pointer first") << bytes(
                                          "\x03"
                                          "abc\x00\xC0\x00",
                                          7)
                                   << 5 << "abc" << 7;
    // The pointer sits at offset 1 and targets offset 1. A target has to lie strictly before the
    // pointer, so this is refused along with truly forward ones.
    QTest::newRow("pointer to itself") << bytes("\x00\xC0\x01", 3) << 1 << "Name points forward" << -1;
    QTest::newRow("pointer forward") << bytes("\xC0\x02\x00", 3) << 0 << "Name points forward" << -1;
    // The pointer at offset 2 goes back to 0, so the direction check accepts it, but each round
    // adds another "a". The cap on the name's length is what ends the loop.
    QTest::newRow("pointer loop through a label") << bytes(
                                                         "\x01"
                                                         "a\xC0\x00",
                                                         4)
                                                  << 0 << "Name too long" << -1;
    QTest::newRow("truncated pointer") << bytes(
                                              "\x01"
                                              "a\xC0",
                                              3)
                                       << 0 << "Truncated name" << -1;
    QTest::newRow("label past the end") << bytes(
                                               "\x05"
                                               "ab",
                                               3)
                                        << 0 << "Truncated name" << -1;
    QTest::newRow("no final zero") << bytes(
                                          "\x01"
                                          "a",
                                          2)
                                   << 0 << "Truncated name" << -1;
    QTest::newRow("empty packet") << QByteArray() << 0 << "Truncated name" << -1;
    // A byte that is not valid UTF-8 becomes U+FFFD and reading goes on, so one odd label does not
    // cost the whole packet.
    QTest::newRow("bad UTF-8 is replaced") << bytes(
                                                  "\x02\xFF"
                                                  "a\x00",
                                                  4)
                                           << 0 << QString(QChar(0xFFFD)) + "a" << 4;
    // 0x40 has just one of the two top bits that mark a pointer, so it is read as a length of 64,
    // more than the writer would produce. The reader ends at 1 + 64 + 1 = 66.
    QTest::newRow("0x40 length is a plain label")
        << QByteArray(1, '\x40') + QByteArray(64, 'y') + '\0' << 0 << QString(64, 'y') << 66;

    // 255 bytes in all (labels of 63 + 1 bytes, four times, less one) pass; 256 do not.
    QByteArray exact;
    for (int i = 0; i < 3; ++i) exact += char(63) + QByteArray(63, 'a');
    exact += char(62) + QByteArray(62, 'b');  // 3 * 64 + 63 = 255
    QTest::newRow("255 bytes")
        << exact + '\0' << 0
        << QString(QStringList{QString(63, 'a'), QString(63, 'a'), QString(63, 'a'), QString(62, 'b')}.join('.'))
        << int(exact.size() + 1);
    QByteArray over = exact;
    // The last label's length byte is at 255 - 63 = 192. Raising it from 62 to 63 and adding one
    // more "b" keeps the name well formed, so its size of 256 is the sole reason to refuse it.
    over[over.size() - 63] = char(63);
    over.insert(over.size(), 'b');
    QTest::newRow("256 bytes") << over + '\0' << 0 << "Name too long" << -1;
    // 128 one-byte labels are 256 bytes: the byte cap comes first. 127 labels of zero
    // length do not exist (a zero ends the name), so the label cap guards pointer loops.
    QByteArray many;
    for (int i = 0; i < 127; ++i) many += "\x01z";
    QTest::newRow("127 labels") << many + '\0' << 0 << QStringList(127, "z").join('.') << 255;
    QTest::newRow("128 labels") << many + "\x01z" + '\0' << 0 << "Name too long" << -1;
  }

  void readsNames() {
    QFETCH(QByteArray, packet);
    QFETCH(int, start);
    QFETCH(QString, name);
    QFETCH(int, position);
    MessageReader reader(packet);
    reader.setPosition(start);
    // A negative position marks a row that must fail, and the name column then holds the error
    // text. The exception is caught by hand because the test compares its message as well as its
    // type.
    if (position < 0) {
      try {
        reader.name();
        QFAIL("expected a format error");
      } catch (const PacketError& e) {
        QCOMPARE(QString::fromUtf8(e.what()), name);
      }
    } else {
      QCOMPARE(reader.name(), name);
      QCOMPARE(reader.position(), qsizetype(position));
    }
  }

  void readsNumbersWithinBounds() {
    // Seven bytes are exactly one 1-byte, one 2-byte and one 4-byte number, so the next read has
    // nothing left and must throw instead of returning a made-up value.
    MessageReader reader(bytes("\x01\x02\x03\x04\x05\x06\x07", 7));
    QCOMPARE(reader.byte(), quint8(1));
    QCOMPARE(reader.u16(), quint16(0x0203));
    QCOMPARE(reader.u32(), quint32(0x04050607));
    QVERIFY_THROWS_EXCEPTION(PacketError, reader.byte());
    // One byte is present but two are needed, so the bounds check has to cover the full width of
    // the number and not just its first byte.
    MessageReader shortOne(bytes("\x01", 1));
    QVERIFY_THROWS_EXCEPTION(PacketError, shortOne.u16());
  }

  void txtData_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("av");  // "" for none
    QTest::addColumn<QString>("version");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("all three") << "An"
                               << "ab12"
                               << "0.30.2"
                               << bytes(
                                      "\x04n=An\x07"
                                      "av=ab12\x0Aver=0.30.2",
                                      24);
    QTest::newRow("no name, no avatar") << ""
                                        << ""
                                        << "0.30.2" << bytes("\x0Aver=0.30.2", 11);
    // With nothing to say the record still holds one zero-length string, because DNS requires a
    // TXT record to contain at least one string.
    QTest::newRow("nothing at all") << ""
                                    << ""
                                    << "" << bytes("\x00", 1);
    // Lengths count UTF-8 bytes: the three letters take 2 + 3 + 1 = 6 bytes, and with "n=" the
    // string is 8 long.
    QTest::newRow("Vietnamese name") << QString::fromUtf8("Đức") << ""
                                     << "" << QByteArray("\x08n=") + QString::fromUtf8("Đức").toUtf8();
    // "n=" plus 254 bytes is 256, more than a one-byte length can express. The name is dropped
    // whole rather than cut, and the version is still written. The next row, with 253 bytes, just
    // fits at 255.
    QTest::newRow("name over 255 bytes left out") << QString(254, 'x') << ""
                                                  << "1" << bytes("\x05ver=1", 6);
    QTest::newRow("name of 253 bytes kept") << QString(253, 'x') << ""
                                            << "" << QByteArray(1, char(255)) + "n=" + QByteArray(253, 'x');
  }

  void txtData() {
    QFETCH(QString, name);
    QFETCH(QString, av);
    QFETCH(QString, version);
    QFETCH(QByteArray, expected);
    // The namespace is spelled out because this slot has the same name and would hide the
    // function. The empty string in the av column is turned into "no avatar" here.
    QCOMPARE(discovery_mdns::txtData(name, av.isEmpty() ? std::nullopt : std::optional(av), version), expected);
  }

  void answerPacketHasTheStandardRecords() {
    // The expected bytes are spelled out by hand instead of with the module's constants, so a
    // wrong constant cannot cancel itself out. Of the three addresses, ::1 gets no record, which
    // leaves SRV, TXT and two A records: the 4 in the header's additional count.
    const QByteArray packet =
        answerPacket(ownId, 5000, QStringLiteral("An"), std::nullopt, QStringLiteral("0.30.2"),
                     {QHostAddress(QStringLiteral("10.0.0.5")), QHostAddress(QStringLiteral("::1")),
                      QHostAddress(QStringLiteral("192.168.1.9"))},
                     120);
    const QByteArray serviceName = bytes("\x08_tessaro\x04_tcp\x05local\x00", 21);
    // 0x28 is 40, the length of the id label. The instance name is 41 + 21 = 62 bytes, which is
    // the 0x3E given as the PTR data length below.
    const QByteArray instanceName = "\x28" + ownId.toLatin1() + serviceName;
    // The host name is 41 + 7 = 48 bytes. With the 6 bytes of priority, weight and port it makes
    // the SRV data length 54, or 0x36.
    const QByteArray host = "\x28" + ownId.toLatin1() + bytes("\x05local\x00", 7);
    QByteArray expected = bytes("\x00\x00\x84\x00\x00\x00\x00\x01\x00\x00\x00\x04", 12);
    // PTR _tessaro._tcp.local -> instance
    expected += serviceName + bytes("\x00\x0C\x00\x01\x00\x00\x00\x78\x00\x3E", 10) + instanceName;
    // SRV instance: priority 0, weight 0, port 5000, target <id>.local
    expected += instanceName + bytes("\x00\x21\x80\x01\x00\x00\x00\x78\x00\x36", 10) +
                bytes("\x00\x00\x00\x00\x13\x88", 6) + host;
    // TXT instance: "n=An", "ver=0.30.2"
    expected +=
        instanceName + bytes("\x00\x10\x80\x01\x00\x00\x00\x78\x00\x10", 10) + bytes("\x04n=An\x0Aver=0.30.2", 16);
    // A <id>.local for each IPv4 address
    expected += host + bytes("\x00\x01\x80\x01\x00\x00\x00\x78\x00\x04\x0A\x00\x00\x05", 14);
    expected += host + bytes("\x00\x01\x80\x01\x00\x00\x00\x78\x00\x04\xC0\xA8\x01\x09", 14);
    // Compared as hex so that a failure prints something that can be read and searched.
    QCOMPARE(packet.toHex(), expected.toHex());

    // The goodbye is the same with every TTL 0.
    const QByteArray goodbye =
        answerPacket(ownId, 5000, QStringLiteral("An"), std::nullopt, QStringLiteral("0.30.2"), {}, 0);
    // Looks for the SRV type, the class with the cache-flush bit and a TTL of zero in one run. The
    // next check makes sure that no record kept the TTL of 120.
    QVERIFY(goodbye.contains(bytes("\x00\x21\x80\x01\x00\x00\x00\x00", 8)));
    QVERIFY(!goodbye.contains(bytes("\x00\x00\x00\x78", 4)));
  }

  void questionPacketCarriesTheOwnInstance() {
    const QByteArray serviceName = bytes("\x08_tessaro\x04_tcp\x05local\x00", 21);
    // One question and one answer. The answer is the sender's own PTR record, and it is what lets
    // a host recognise its own question when multicast loopback hands it back.
    QByteArray expected = bytes("\x00\x00\x00\x00\x00\x01\x00\x01\x00\x00\x00\x00", 12);
    expected += serviceName + bytes("\x00\x0C\x00\x01", 4);
    expected +=
        serviceName + bytes("\x00\x0C\x00\x01\x00\x00\x00\x78\x00\x3E", 10) + "\x28" + ownId.toLatin1() + serviceName;
    QCOMPARE(questionPacket(ownId).toHex(), expected.toHex());
  }

  void ownPacketsComeBackAsSelf() {
    // The source given is the peer's address, yet the packet counts as the host's own: the id
    // inside decides, not the address. An own question must not be answered either, or the host
    // would reply to itself.
    const auto question = interpret(questionPacket(ownId), peerAddress, ownId);
    QVERIFY(question);
    QVERIFY(question->self);
    QVERIFY(question->announcements.isEmpty());
    QVERIFY(!question->answer);
    const auto answer = interpret(answerPacket(ownId, 5000, "An", {}, "0.30.2", {}, 120), peerAddress, ownId);
    QVERIFY(answer);
    QVERIFY(answer->self);
    QVERIFY(answer->announcements.isEmpty());
  }

  void anotherPeersAnswerIsHeard() {
    // A round trip through the module's own writer and parser, with a non-ASCII name to cover the
    // UTF-8 path in both directions.
    const QByteArray packet = answerPacket(peerId, 4100, QStringLiteral("Bình"), QStringLiteral("cafe"), "0.30.2",
                                           {QHostAddress(QStringLiteral("10.9.9.9"))}, 120);
    const auto heard = interpret(packet, peerAddress, ownId);
    QVERIFY(heard);
    QVERIFY(!heard->self);
    QVERIFY(!heard->answer);
    QCOMPARE(heard->announcements.size(), 1);
    const Announcement a = heard->announcements.first();
    QCOMPARE(a.id, peerId);
    QCOMPARE(a.name, QStringLiteral("Bình"));
    QCOMPARE(a.av, std::optional<QString>(QStringLiteral("cafe")));
    QCOMPARE(a.ver, std::optional<QString>(QStringLiteral("0.30.2")));
    QCOMPARE(a.address, peerAddress);  // the source, not the A record
    QCOMPARE(a.port, qint64(4100));
    QVERIFY(!a.bye);
  }

  void interpretsPackets_data() {
    QTest::addColumn<QByteArray>("packet");
    // A dropped packet gives no result at all. That is different from a packet that is read
    // properly but announces nothing, where the result exists and is empty.
    QTest::addColumn<bool>("dropped");
    QTest::addColumn<int>("announcements");
    QTest::addColumn<bool>("bye");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<bool>("self");

    const QList<QByteArray> text{"n=Peer", "ver=1.0"};
    QTest::newRow("PTR SRV TXT") << response(peerId, 4000, 120, text) << false << 1 << false << false << false;
    QTest::newRow("SRV with TTL 0 is a goodbye")
        << response(peerId, 4000, 0, text) << false << 1 << true << false << false;
    QTest::newRow("no SRV gives nothing")
        << response(peerId, 4000, 120, text, true, false, true) << false << 0 << false << false << false;
    QTest::newRow("SRV port 0 gives nothing")
        << response(peerId, 0, 120, text) << false << 0 << false << false << false;
    QTest::newRow("SRV alone is enough") << response(peerId, 4000, 120, text, false, true, false) << false << 1 << false
                                         << false << false;
    // DNS names ignore case, and the checking slot compares the id with the lower-case peerId, so
    // the parser has to lower the id and not merely accept it.
    QTest::newRow("upper-case names") << response(peerId.toUpper(), 4000, 120, text) << false << 1 << false << false
                                      << false;
    QTest::newRow("prefix of 39 hex") << response(peerId.left(39), 4000, 120, text) << false << 0 << false << false
                                      << false;
    QTest::newRow("prefix not hex") << response(QString(40, 'g'), 4000, 120, text) << false << 0 << false << false
                                    << false;
    QTest::newRow("question PTR") << question(typePtr) << false << 0 << false << true << false;
    QTest::newRow("question ANY") << question(typeAny) << false << 0 << false << true << false;
    // The name matches but the type is neither PTR nor ANY, so no answer is due.
    QTest::newRow("question A") << question(typeA) << false << 0 << false << false << false;
    // The response bit turns the packet into a response, and a question section inside a response
    // is not something to reply to.
    QTest::newRow("question with the response bit")
        << question(typePtr, flagResponse) << false << 0 << false << false << false;
    // A known answer naming the own instance shows that the host sent this question itself, so
    // self is set and the answer is withheld. The next row names another peer and must still be
    // answered.
    QTest::newRow("question naming the own instance")
        << question(typePtr, 0, rr(wireName(service), typePtr, classIn, 120, wireName(inst(ownId))), 1) << false << 0
        << false << false << true;
    QTest::newRow("question with another known answer")
        << question(typePtr, 0, rr(wireName(service), typePtr, classIn, 120, wireName(inst(peerId))), 1) << false << 0
        << false << true << false;
    QTest::newRow("question with upper-case service")
        << header(0, 1, 0, 0, 0) + wireName(service.toUpper()) + be16(typePtr) + be16(classIn) << false << 0 << false
        << true << false;
    QTest::newRow("empty") << QByteArray() << true << 0 << false << false << false;
    QTest::newRow("header only") << header(0, 0, 0, 0, 0) << false << 0 << false << false << false;
    QTest::newRow("short header") << QByteArray(11, '\0') << true << 0 << false << false << false;
    // The header promises three questions but the data holds one. Running out of data drops the
    // packet as a whole; the part that was read is not used.
    QTest::newRow("counts beyond the data")
        << header(0, 3, 0, 0, 0) + wireName(service) + be16(12) + be16(1) << true << 0 << false << false << false;
    QByteArray overrun = response(peerId, 4000, 120, text);
    // Cutting one byte leaves the TXT record, the last one, shorter than its length says. The
    // complete SRV record before it does not save the packet.
    overrun.chop(1);
    QTest::newRow("record overruns") << overrun << true << 0 << false << false << false;
    // A record's data length that reaches past the packet.
    QTest::newRow("length past the end") << header(flagsAnswer, 0, 1, 0, 0) + wireName(inst(peerId)) + be16(typeTxt) +
                                                be16(1) + be32(1) + be16(100) +
                                                "\x03"
                                                "n=x"
                                         << true << 0 << false << false << false;
    // The record begins at offset 12 and its pointer targets 14, the byte right after the pointer.
    // A bad name makes the whole packet unusable because the place of the next field can no longer
    // be trusted.
    QTest::newRow("forward pointer in a record")
        << header(flagsAnswer, 0, 1, 0, 0) + bytes("\xC0\x0E", 2) + be16(typeA) + be16(1) + be32(1) + be16(0) << true
        << 0 << false << false << false;
    QTest::newRow("pointer into itself in a question")
        << header(0, 1, 0, 0, 0) + bytes("\xC0\x0C", 2) + be16(12) + be16(1) << true << 0 << false << false << false;
    // Compression back into the first record's names works as any resolver expects.
    QTest::newRow("compressed response") << header(flagsAnswer, 0, 1, 0, 1) +
                                                rr(wireName(service), typePtr, classIn, 120, wireName(inst(peerId))) +
                                                rr(bytes("\xC0\x2B", 2) /* the PTR target, at offset 12 + 21 + 10 */,
                                                   typeSrv, classInFlush, 120, srvData(4000, "x.local"))
                                         << false << 1 << false << false << false;
    QTest::newRow("A records are skipped")
        << header(flagsAnswer, 0, 1, 0, 0) + rr(wireName(inst(peerId)), typeA, 1, 120, bytes("\x0A\x00\x00\x01", 4))
        << false << 0 << false << false << false;
    // Five bytes end in the middle of the port. The record's own length is honest, so the parser
    // can step over it and the packet is still accepted, just without an announcement.
    QTest::newRow("short SRV is skipped") << header(flagsAnswer, 0, 1, 0, 0) + rr(wireName(inst(peerId)), typeSrv, 1,
                                                                                  120, bytes("\x00\x00\x00\x00\x0F", 5))
                                          << false << 0 << false << false << false;
    // The zero padding brings the datagram to exactly 9001 bytes. It lies after the counted
    // records and is not parsed, so the size alone makes the difference between this row and the
    // 9000-byte one.
    QTest::newRow("datagram of 9001 bytes")
        << response(peerId, 4000, 120, text) +
               QByteArray(9001, '\0').left(9001 - response(peerId, 4000, 120, text).size())
        << true << 0 << false << false << false;
    QTest::newRow("datagram of 9000 bytes")
        << response(peerId, 4000, 120, text) +
               QByteArray(9000, '\0').left(9000 - response(peerId, 4000, 120, text).size())
        << false << 1 << false << false << false;
  }

  void interpretsPackets() {
    QFETCH(QByteArray, packet);
    QFETCH(bool, dropped);
    QFETCH(int, announcements);
    QFETCH(bool, bye);
    QFETCH(bool, answer);
    QFETCH(bool, self);
    const auto heard = interpret(packet, peerAddress, ownId);
    QCOMPARE(!heard, dropped);
    if (!heard) return;
    QCOMPARE(heard->announcements.size(), announcements);
    QCOMPARE(heard->self, self);
    QCOMPARE(heard->answer, answer);
    for (const Announcement& a : heard->announcements) {
      // Each announcement must carry the lower-case peerId whatever form the packet used, and the
      // address of the datagram's source.
      QCOMPARE(a.id, peerId);
      QCOMPARE(a.bye, bye);
      QCOMPARE(a.address, peerAddress);
    }
  }

  void readsTheTextRecord_data() {
    QTest::addColumn<QList<QByteArray>>("strings");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("av");   // "-" for none
    QTest::addColumn<QString>("ver");  // "-" for none
    QTest::newRow("plain") << QList<QByteArray>{"n=Lan", "av=ab", "ver=0.30.2"} << "Lan"
                           << "ab"
                           << "0.30.2";
    QTest::newRow("no text") << QList<QByteArray>{} << ""
                             << "-"
                             << "-";
    QTest::newRow("avatar of 64") << QList<QByteArray>{"av=" + QByteArray(64, 'a')} << "" << QString(64, 'a') << "-";
    // An avatar over 64 characters is dropped entirely, since a shortened one would be a different
    // value. A version that is too long is instead cut to 60.
    QTest::newRow("avatar of 65") << QList<QByteArray>{"av=" + QByteArray(65, 'a')} << ""
                                  << "-"
                                  << "-";
    QTest::newRow("empty avatar") << QList<QByteArray>{"av="} << ""
                                  << "-"
                                  << "-";
    // The control character between the words becomes a space, and the whitespace at both ends is
    // trimmed away.
    QTest::newRow("name with control characters") << QList<QByteArray>{"n=\t Mai\x01Hoa \n"} << "Mai Hoa"
                                                  << "-"
                                                  << "-";
    QTest::newRow("long version is cut") << QList<QByteArray>{"ver=" + QByteArray(70, 'v')} << ""
                                         << "-" << QString(60, 'v');
    QTest::newRow("value holds =") << QList<QByteArray>{"n=a=b"} << "a=b"
                                   << "-"
                                   << "-";
    // A string with no "=" and one with an empty key are both passed over, and reading goes on to
    // the valid string after them.
    QTest::newRow("without = and starting with =") << QList<QByteArray>{"n", "=n=x", "n=ok"} << "ok"
                                                   << "-"
                                                   << "-";
    QTest::newRow("later string replaces") << QList<QByteArray>{"n=one", "n=two"} << "two"
                                           << "-"
                                           << "-";
    // Keys are matched exactly as written, unlike the ids in names, so "N" does not set the name.
    QTest::newRow("keys keep their case") << QList<QByteArray>{"N=upper"} << ""
                                          << "-"
                                          << "-";
    QTest::newRow("bad UTF-8 replaced") << QList<QByteArray>{"n=a\xFF"} << QString("a") + QChar(0xFFFD) << "-"
                                        << "-";
  }

  void readsTheTextRecord() {
    QFETCH(QList<QByteArray>, strings);
    QFETCH(QString, name);
    QFETCH(QString, av);
    QFETCH(QString, ver);
    const auto heard = interpret(response(peerId, 4000, 120, strings), peerAddress, ownId);
    QVERIFY(heard);
    QCOMPARE(heard->announcements.size(), 1);
    const Announcement a = heard->announcements.first();
    QCOMPARE(a.name, name);
    QCOMPARE(a.av, av == "-" ? std::nullopt : std::optional(av));
    QCOMPARE(a.ver, ver == "-" ? std::nullopt : std::optional(ver));
  }

  void keepsEightTextKeys() {
    QList<QByteArray> strings;
    // Ten different keys, k0 to k9, of which the first eight must stay. The cap limits how much
    // memory one record can claim, and k8 is the first key past it.
    for (int i = 0; i < 10; ++i) strings << "k" + QByteArray::number(i) + "=v";
    const Packet packet = parse(response(peerId, 4000, 120, strings), ownId);
    QCOMPARE(packet.instances.size(), size_t(1));
    const auto& text = packet.instances.front().text;
    QCOMPARE(text.size(), 8);
    for (int i = 0; i < 8; ++i) QVERIFY(text.contains("k" + QString::number(i)));
    QVERIFY(!text.contains("k8"));
  }

  void textStringsEndAtTheRecord() {
    // A string whose length reaches past its record ends the text without an error;
    // the following record is still read.
    const QByteArray inner = bytes(
        "\x04n=ab\x09"
        "av=x",
        10);
    QByteArray packet = header(flagsAnswer, 0, 2, 0, 0) + rr(wireName(inst(peerId)), typeTxt, 1, 120, inner) +
                        rr(wireName(inst(peerId)), typeSrv, 1, 120, srvData(4000, "h.local"));
    const auto heard = interpret(packet, peerAddress, ownId);
    QVERIFY(heard);
    QCOMPARE(heard->announcements.size(), 1);
    QCOMPARE(heard->announcements.first().name, QStringLiteral("ab"));
    QCOMPARE(heard->announcements.first().av, std::nullopt);
  }

  void notesAtMostSixteenInstances() {
    QByteArray body;
    QStringList ids;
    for (int i = 0; i < 20; ++i) {
      // Writes the index as a 40-digit hex number padded with zeros, so 19 ends in "13". Each id
      // is valid and distinct, and the port 1000 + i ties each announcement to its record.
      const QString id = QStringLiteral("%1").arg(i, 40, 16, QLatin1Char('0'));
      ids << id;
      body += rr(wireName(inst(id)), typeSrv, 1, 120, srvData(quint16(1000 + i), "h.local"));
    }
    // A second SRV about the first instance, after the cap: ignored (its port stays).
    body += rr(wireName(inst(ids.first())), typeSrv, 1, 0, srvData(9999, "h.local"));
    const QByteArray packet = header(flagsAnswer, 0, 21, 0, 0) + body;
    const auto heard = interpret(packet, peerAddress, ownId);
    QVERIFY(heard);
    // Twenty instances are offered and the first sixteen are kept, in the order they arrived.
    QCOMPARE(heard->announcements.size(), 16);
    for (int i = 0; i < 16; ++i) {
      QCOMPARE(heard->announcements[i].id, ids[i]);
      QCOMPARE(heard->announcements[i].port, qint64(1000 + i));
    }
    // The late record had a TTL of 0, so had it been taken the first instance would now be a
    // goodbye.
    QVERIFY(!heard->announcements.first().bye);
  }

  void hostileNamesAreBounded() {
    // The first record's data is a chain of 2000 pointers, each to the one before; every
    // further record is named by a pointer to the end of that chain. Parsing follows
    // each chain back to its start and stays bounded.
    QByteArray packet = header(flagsAnswer, 0, 0, 0, 0);
    // An empty root name, type 99 and a data length of 0 to be filled in later. The record takes
    // 11 bytes, so its data begins at offset 12 + 11 = 23 and the length field is the two bytes
    // before that.
    packet += '\0' + be16(99) + be16(classIn) + be32(0) + be16(0);
    const int dataStart = int(packet.size());
    packet += '\0';
    for (int i = 0; i < 2000; ++i) {
      // The first pointer targets the zero byte at dataStart, and each later one targets the
      // pointer just before it. All jumps go backward, so the direction check accepts them, and
      // since they add no labels the length cap does not end the chain either.
      const int target = i == 0 ? dataStart : int(packet.size()) - 2;
      packet += char(0xC0 | (target >> 8));
      packet += char(target & 0xFF);
    }
    const int dataLength = int(packet.size()) - dataStart;
    // The data is 1 + 2000 * 2 = 4001 bytes, so the last pointer sits at offset 4022, well within
    // the 14 bits a pointer can hold.
    packet[dataStart - 2] = char(dataLength >> 8);
    packet[dataStart - 1] = char(dataLength & 0xFF);
    const int last = int(packet.size()) - 2;
    int count = 1;
    // Each further record is 12 bytes: a two-byte pointer as its name and ten bytes of fixed
    // fields with no data. In a 9000-byte datagram 414 of them fit after the chain.
    while (packet.size() + 12 <= maxDatagram) {
      packet += char(0xC0 | (last >> 8));
      packet += char(last & 0xFF);
      packet += be16(typeTxt) + be16(classIn) + be32(1) + be16(0);
      ++count;
    }
    packet[6] = char(count >> 8);
    packet[7] = char(count & 0xFF);
    // Makes sure the packet really is heavy: if the limits changed so that few records fit, the
    // test would pass without proving anything. The names all resolve to the root, so the packet
    // is valid and announces nobody.
    QVERIFY(count > 300);
    const auto heard = interpret(packet, peerAddress, ownId);
    QVERIFY(heard);
    QVERIFY(heard->announcements.isEmpty());
  }

  // ---- the answer hold-offs ----

  void answerHoldOffs_data() {
    QTest::addColumn<QStringList>("sources");
    QTest::addColumn<QList<qint64>>("times");
    QTest::addColumn<QList<bool>>("answered");
    // The hold-off includes its end: 4999 ms after the first answer is still too early, while 5000
    // ms is enough.
    QTest::newRow("same source within 5 s")
        << QStringList{"a", "a", "a"} << QList<qint64>{0, 4999, 5000} << QList<bool>{true, false, true};
    QTest::newRow("any source within 1 s")
        << QStringList{"a", "b", "b"} << QList<qint64>{100, 1099, 1100} << QList<bool>{true, false, true};
    // Zero is a real time of an answer and must not be mistaken for "nothing answered yet", or the
    // ask at 999 would be let through.
    QTest::newRow("first answer at time zero")
        << QStringList{"a", "b"} << QList<qint64>{0, 999} << QList<bool>{true, false};
    // The refused ask at 500 leaves no trace. If it did, the ask at 1000 would be just 500 ms
    // after it and would be refused as well.
    QTest::newRow("refused asks are not recorded")
        << QStringList{"a", "b", "b"} << QList<qint64>{0, 500, 1000} << QList<bool>{true, false, true};
  }

  void answerHoldOffs() {
    QFETCH(QStringList, sources);
    QFETCH(QList<qint64>, times);
    QFETCH(QList<bool>, answered);
    // One limiter serves the whole row, because each result depends on the asks before it.
    AnswerLimiter limiter;
    for (int i = 0; i < sources.size(); ++i) QCOMPARE(limiter.allow(sources[i], times[i]), answered[i]);
  }

  void answerTableIsEmptiedPast512() {
    AnswerLimiter limiter;
    qint64 now = 0;
    // Steps of 1000 ms clear the hold-off between different sources, so all 513 asks are allowed
    // and each adds an entry.
    for (int i = 0; i < 513; ++i, now += 1000) QVERIFY(limiter.allow(QString::number(i), now));
    QCOMPARE(limiter.tableSize(), 513);
    // "0" was answered long ago, "512" just now; the next answer empties the table first.
    QVERIFY(limiter.allow(QStringLiteral("new"), now));
    QCOMPARE(limiter.tableSize(), 1);
    now += 1000;
    // "512" was answered at 512000 and it is now 514000. Two seconds is inside the 5-second
    // hold-off for one source, so a yes proves that the entry was forgotten.
    QVERIFY(limiter.allow(QStringLiteral("512"), now));  // forgotten, so answered again
    QVERIFY(limiter.tableSize() <= 513);
  }

  // ---- MdnsDiscovery on a simulated network ----

  void startAsksThenAnnounces() {
    // The clock and the network are handed over as pointers, so they are declared before the
    // discovery object and outlive it.
    timing::FakeClock clock;
    FakeNetwork net;
    net.interfaceList = QList<multicast::Interface>{fakeInterface("eth0", {"10.0.0.5", "10.0.0.6"}, 2),
                                                    fakeInterface("wg0", {"10.8.0.2"}, 3)};
    MdnsDiscovery mdns(
        ownId, 5000, [] { return QStringLiteral("An"); }, [] { return std::nullopt; }, {.port = 15353}, {&clock, &net});
    // Runs the coroutine to its end, so the checks below see the finished state of the start.
    QCoro::waitFor(mdns.start());
    QVERIFY(mdns.isOpen());
    FakeSocket* socket = net.socketOn(15353);
    QVERIFY(socket);
    QCOMPARE(socket->options.multicastTtl, 1);
    QVERIFY(socket->options.multicastLoopback);
    QCOMPARE(socket->hopLimit, 255);
    // The tunnel is left out entirely.
    QCOMPARE(mdns.joined(), QSet<QString>{"eth0:10.0.0.5"});
    QCOMPARE(mdns.sendAddresses().size(), 2);
    // Two packets, the question and the announcement, each sent from two addresses. The loop
    // checks that the addresses alternate, so entries 0 and 1 are the question and 2 and 3 the
    // announcement.
    QCOMPARE(socket->sent.size(), 4);
    const QHostAddress group(QStringLiteral("224.0.0.251"));
    for (int i = 0; i < 4; ++i) {
      QCOMPARE(socket->sent[i].to, group);
      QCOMPARE(socket->sent[i].port, quint16(15353));
      QCOMPARE(*socket->sent[i].multicastInterface, QHostAddress(i % 2 ? "10.0.0.6" : "10.0.0.5"));
    }
    QCOMPARE(socket->sent[0].datagram, questionPacket(ownId));
    QCOMPARE(socket->sent[2].datagram,
             answerPacket(ownId, 5000, "An", std::nullopt, "0.30.2", mdns.sendAddresses(), 120));
  }

  void withoutInterfacesUsesTheDefault() {
    timing::FakeClock clock;
    FakeNetwork net;
    net.interfaceList = QList<multicast::Interface>{fakeInterface("tun0", {"10.8.0.2"})};
    // The name and avatar callbacks are empty functions here. Calling an empty std::function would
    // throw, so the discovery has to cope with having none.
    MdnsDiscovery mdns(ownId, 5000, {}, {}, {.port = 15353}, {&clock, &net});
    QCoro::waitFor(mdns.start());
    FakeSocket* socket = net.socketOn(15353);
    // The sole interface is a tunnel and is left out, so the group is joined once without naming
    // an interface. One question and one announcement are sent, and the system chooses the way
    // out.
    QCOMPARE(mdns.joined(), QSet<QString>{"default"});
    QCOMPARE(socket->sent.size(), 2);
    QVERIFY(!socket->sent[0].multicastInterface);
  }

  void aFailedStartLeavesItInert() {
    timing::FakeClock clock;
    FakeNetwork net;
    // Binding the port fails, which must turn mDNS off without an exception reaching the caller.
    // The user sees it as a single warning in the log.
    net.failBindPorts = {15353};
    MdnsDiscovery mdns(ownId, 5000, {}, {}, {.port = 15353}, {&clock, &net});
    QCoro::waitFor(mdns.start());
    QVERIFY(!mdns.isOpen());
    const QStringList log = AppLog::recent();
    QCOMPARE(log.size(), 1);
    QVERIFY(log.first().contains(" WARN Không bật được dò tìm mDNS, vẫn dùng UDP: bind: Address already in use"));
    // After a failed start each of these calls must do nothing: no interface listing, no packet,
    // and not even a goodbye from stop().
    mdns.announce();
    mdns.query();
    QCoro::waitFor(mdns.refreshInterfaces());
    QCOMPARE(net.listings, 0);
    QVERIFY(net.sentLog.isEmpty());
    QCoro::waitFor(mdns.stop());
    QVERIFY(net.sentLog.isEmpty());
  }

  void aFailingHopLimitIsIgnored() {
    timing::FakeClock clock;
    FakeNetwork net;
    net.failHopLimit = true;
    MdnsDiscovery mdns(ownId, 5000, {}, {}, {.port = 15353}, {&clock, &net});
    QCoro::waitFor(mdns.start());
    // A network that cannot set the hop limit still leaves mDNS usable, so the start succeeds and
    // logs nothing.
    QVERIFY(mdns.isOpen());
    QVERIFY(AppLog::recent().isEmpty());
  }

  void answersQuestionsWithHoldOffs() {
    timing::FakeClock clock;
    FakeNetwork net;
    MdnsDiscovery mdns(ownId, 5000, {}, {}, {.port = 15353}, {&clock, &net});
    QCoro::waitFor(mdns.start());
    FakeSocket* socket = net.socketOn(15353);
    // Removes the question and the announcement sent by the start, so the counts below cover
    // answers alone.
    socket->sent.clear();
    const QHostAddress asker(QStringLiteral("10.0.0.7"));
    const QHostAddress other(QStringLiteral("10.0.0.8"));

    socket->receive(question(typePtr), asker);
    // Answers wait a random time so that several hosts do not reply at the same moment. Checking
    // at 19 ms and again at 119 ms pins both ends of that delay without knowing the value drawn.
    clock.advance(19);
    QCOMPARE(socket->sent.size(), 0);  // at least 20 ms
    clock.advance(100);
    QCOMPARE(socket->sent.size(), 1);  // at most 119 ms
    // With empty callbacks the answer carries an empty name and no avatar.
    QCOMPARE(socket->sent[0].datagram, answerPacket(ownId, 5000, "", {}, "0.30.2", {}, 120));
    QCOMPARE(socket->sent[0].to, QHostAddress(QStringLiteral("224.0.0.251")));  // to the group

    socket->receive(question(typePtr), other);  // any address within 1 s
    socket->receive(question(typeAny), asker);  // the same address within 5 s
    // The fake clock now stands at 1119 ms, long enough for any answer to have gone out, so the
    // unchanged count means both questions were refused.
    clock.advance(1000);
    QCOMPARE(socket->sent.size(), 1);
    socket->receive(question(typePtr), other);  // 1.119 s after the answer: answered
    clock.advance(200);
    QCOMPARE(socket->sent.size(), 2);
    socket->receive(question(typePtr), asker);  // 1.3 s: still within 5 s of its answer
    // The clock goes from 1319 to 5019 ms. The hold-off must run from the arrival of the first
    // question at 0: its answer left at 20 ms or later, and counted from there the next question
    // would come at most 4999 ms after it and be refused.
    clock.advance(3700);
    socket->receive(question(typePtr), asker);  // 5 s after its answer
    clock.advance(200);
    QCOMPARE(socket->sent.size(), 3);

    // An own question looped back sets heardSelf and is not answered.
    QVERIFY(!mdns.heardSelf());
    // Lets both hold-offs run out first, so the silence that follows can come from nothing but
    // recognising the own question.
    clock.advance(6000);
    socket->receive(questionPacket(ownId), QHostAddress(QStringLiteral("10.0.0.5")));
    clock.advance(200);
    QVERIFY(mdns.heardSelf());
    QCOMPARE(socket->sent.size(), 3);
  }

  void heardAnnouncementsAndLastHeard() {
    timing::FakeClock clock;
    FakeNetwork net;
    MdnsDiscovery mdns(ownId, 5000, {}, {}, {.port = 15353}, {&clock, &net});
    QSignalSpy spy(&mdns, &MdnsDiscovery::announcements);
    // Read before the start, this is already a valid time, so an age computed from lastHeard()
    // makes sense even when nothing has been received.
    const qint64 started = mdns.lastHeard();
    QCoro::waitFor(mdns.start());
    FakeSocket* socket = net.socketOn(15353);
    clock.advance(5000);
    // Four bytes are less than a DNS header, so nothing is announced, but the time still moves. It
    // shows that the socket receives, not that a peer was found.
    socket->receive(QByteArray("junk"), peerAddress);  // any datagram counts as heard
    QCOMPARE(mdns.lastHeard(), started + 5000);
    QCOMPARE(spy.size(), 0);
    socket->receive(response(peerId, 4000, 120, {"n=Peer"}), peerAddress);
    QCOMPARE(spy.size(), 1);
    QCOMPARE(spy.at(0).at(0).value<Announcement>().name, QStringLiteral("Peer"));
  }

  void stopSaysGoodbyeAndEndsTheStream() {
    timing::FakeClock clock;
    FakeNetwork net;
    net.interfaceList = QList<multicast::Interface>{fakeInterface("eth0", {"10.0.0.5"})};
    MdnsDiscovery mdns(ownId, 5000, [] { return QStringLiteral("An"); }, {}, {.port = 15353}, {&clock, &net});
    QSignalSpy closed(&mdns, &MdnsDiscovery::announcementsClosed);
    QCoro::waitFor(mdns.start());
    FakeSocket* socket = net.socketOn(15353);
    socket->receive(question(typePtr), peerAddress);  // an answer is pending
    // Clears the packets of the start, so the goodbye is the sole entry that may appear. The
    // answer requested just before is still waiting for its delay.
    net.clearLogs();
    QCoro::waitFor(mdns.stop());
    QCOMPARE(net.sentLog.size(), 1);
    // The goodbye is the usual answer with TTL 0, sent while the socket is still open and the
    // addresses are still known.
    QCOMPARE(net.sentLog[0].datagram, answerPacket(ownId, 5000, "An", {}, "0.30.2", {QHostAddress("10.0.0.5")}, 0));
    QVERIFY(!mdns.isOpen());
    QVERIFY(mdns.joined().isEmpty());
    QCOMPARE(closed.size(), 1);
    clock.advance(1000);  // the pending answer is not sent
    QCOMPARE(net.sentLog.size(), 1);
    // A second stop sends no second goodbye and does not signal the end again. The object is used
    // up after the first one: starting it again does nothing.
    QCoro::waitFor(mdns.stop());
    QCoro::waitFor(mdns.start());  // never restarted
    QCOMPARE(net.sentLog.size(), 1);
    QCOMPARE(closed.size(), 1);
  }

  void twoHostsFindEachOther() {
    timing::FakeClock clock;
    // Both fake networks are attached to one LAN, which holds the packets until deliverAll(). That
    // lets the test decide when the hosts hear each other.
    FakeLan lan;
    FakeNetwork netA(QStringLiteral("a"), &lan);
    FakeNetwork netB(QStringLiteral("b"), &lan);
    netA.interfaceList = QList<multicast::Interface>{fakeInterface("eth0", {"10.0.0.5"})};
    netB.interfaceList = QList<multicast::Interface>{fakeInterface("eth0", {"10.0.0.6"})};
    MdnsDiscovery a(ownId, 5000, [] { return QStringLiteral("A"); }, {}, {.port = 15353}, {&clock, &netA});
    MdnsDiscovery b(peerId, 6000, [] { return QStringLiteral("B"); }, {}, {.port = 15353}, {&clock, &netB});
    QSignalSpy heardByA(&a, &MdnsDiscovery::announcements);
    QSignalSpy heardByB(&b, &MdnsDiscovery::announcements);
    // Both hosts start before anything is delivered, so neither misses the other's first question.
    QCoro::waitFor(a.start());
    QCoro::waitFor(b.start());
    lan.deliverAll();
    // 200 ms is more than the longest answer delay, so the replies are on the LAN before the
    // second delivery.
    clock.advance(200);  // the answers to each other's questions
    lan.deliverAll();
    // Each host also gets its own multicast packets back, which sets heardSelf() without making it
    // announce itself.
    QVERIFY(a.heardSelf());
    QVERIFY(b.heardSelf());
    QVERIFY(heardByA.size() >= 1);
    const Announcement fromB = heardByA.last().at(0).value<Announcement>();
    QCOMPARE(fromB.id, peerId);
    QCOMPARE(fromB.port, qint64(6000));
    QCOMPARE(fromB.address, QHostAddress(QStringLiteral("10.0.0.6")));
    QCOMPARE(heardByB.last().at(0).value<Announcement>().name, QStringLiteral("A"));
    // Drops what was heard so far, so the one announcement counted below must be the goodbye that
    // B sends when it stops.
    heardByA.clear();
    QCoro::waitFor(b.stop());
    lan.deliverAll();
    QCOMPARE(heardByA.size(), 1);
    QVERIFY(heardByA.first().at(0).value<Announcement>().bye);
  }
};

QTEST_GUILESS_MAIN(TestDiscoveryMdns)
#include "test_discovery_mdns.moc"

}  // namespace test_discovery_mdns
