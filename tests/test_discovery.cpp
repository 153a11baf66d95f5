// LAN discovery over UDP: the announcement datagram and its reader, the targets of an
// announcement, the interface refresh, the tick, the health check with its rebuild and
// its multicast-DNS-only restart, and the goodbye. Discovery runs on a simulated network
// here (tests/support/discovery_fake_network.h), never on the machine's own.
#include <QSignalSpy>
#include <QtTest>

#include "discovery_fake_network.h"
#include "json.h"
#include "lan/discovery.h"
#include "lan/discovery_mdns.h"
#include "store/app_log.h"
#include "timing.h"

namespace test_discovery {

namespace {

// Both ids are 40 characters long, the length interpret() accepts; the rows below cut peerId to 39
// or lengthen it to 41 to have it refused.
const QString ownId = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
const QString peerId = QStringLiteral("89abcdef0123456789abcdef0123456789abcdef");
// Each side of discovery has its own port, so the port of a logged send or bind tells whether the
// UDP or the multicast DNS side made it.
constexpr quint16 udpPort = 15821;
constexpr quint16 mdnsPort = 15353;
const QHostAddress group(QStringLiteral("239.255.43.21"));
const QHostAddress limited(QStringLiteral("255.255.255.255"));

using Targets = QList<QPair<QString, QString>>;  // (destination, outgoing interface or "")

// Runs a task to its end and gives its failure, if any.
std::exception_ptr run(QCoro::Task<void> task) {
  std::exception_ptr error;
  // The lambda captures nothing and takes the task and the result as parameters, so what it uses
  // lives in the coroutine frame and not in the closure object. The reference to error stays valid
  // because waitFor() returns only when the coroutine is done.
  QCoro::waitFor([](QCoro::Task<void> t, std::exception_ptr& out) -> QCoro::Task<void> {
    try {
      co_await t;
    } catch (...) {
      // The exception is kept instead of thrown on, so a test can check for success with !run(...)
      // or rethrow it to check its type.
      out = std::current_exception();
    }
  }(std::move(task), error));
  return error;
}

// One discovery host on a (fake) network.
struct Host {
  Host(timing::FakeClock& clock, QString id, QString hostName = QStringLiteral("host"), FakeLan* lan = nullptr,
       QList<multicast::Interface> interfaces = {})
      : net(std::move(hostName), lan) {
    // start() reads the interfaces for its joins and its first announcement, so the list has to be
    // in place before a test calls it. Tests replace it later to imitate a changed network.
    net.interfaceList = interfaces;
    // 5000 is the port that is announced, not one that is bound here. The bound ports, the clock
    // and the network all come in through the options.
    discovery = std::make_unique<Discovery>(
        std::move(id), 5000, [this] { return name; }, [this] { return av; },
        DiscoveryOptions{.udpPort = udpPort, .mdns = {.port = mdnsPort}, .surroundings = {&clock, &net}});
  }
  FakeSocket* udp() const { return net.socketOn(udpPort); }
  FakeSocket* mdns() const { return net.socketOn(mdnsPort); }
  QList<FakeSend> sentTo(quint16 port) const {
    QList<FakeSend> out;
    for (const FakeSend& s : net.sentLog)
      if (s.port == port) out.append(s);
    return out;
  }
  // clearLogs() empties the bind log too, so after it this counts only the binds made since then.
  int binds(quint16 port) const { return int(net.bindLog.count(port)); }

  QString name = QStringLiteral("An");
  std::optional<QString> av;
  FakeNetwork net;
  std::unique_ptr<Discovery> discovery;
};

// Keeps the order of the sends, so comparing two Targets also checks the order in which the
// destinations were served.
Targets targetsOf(const QList<FakeSend>& sends) {
  Targets out;
  for (const FakeSend& s : sends) {
    const bool multicast = s.to == group;
    // The interface matters only for sends to the group. For a broadcast it is dropped, and an
    // empty string beside the group means the system's default interface.
    out.append({s.to.toString(), multicast && s.multicastInterface ? s.multicastInterface->toString() : QString()});
  }
  return out;
}

// Matches a Host with its default name, no avatar and port 5000. Once a test changes name or av,
// its datagrams no longer equal this one.
QByteArray ownPayload(bool bye = false) {
  return discovery::payload(ownId, QStringLiteral("An"), std::nullopt, QStringLiteral("0.30.2"), 5000, bye);
}

}  // namespace

}  // namespace test_discovery
// The macro specializes a template of Qt's global namespace, so the test namespace is closed
// before it and reopened after. It lets the interface type travel in the data columns of
// announceTargets().
Q_DECLARE_METATYPE(multicast::Interface)

namespace test_discovery {

// Qt Test runs the private slots in the order they are declared and feeds each test the rows of
// the slot with the same name plus _data.
class TestDiscovery : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Runs before each test and each data row. The log is shared by the whole process, and the tests
  // that expect exactly one entry would otherwise count those of earlier tests.
  void init() { AppLog::resetForTesting(); }

  // ---- the datagram ----

  void payload_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("av");  // "-" for none
    QTest::addColumn<bool>("bye");
    QTest::addColumn<QByteArray>("expected");
    // The comparison is byte for byte, so the order of the keys and the absence of spaces are part
    // of what is checked.
    const QByteArray head = "{\"app\":\"tessaro\",\"v\":1,\"id\":\"" + ownId.toLatin1() + "\",";
    QTest::newRow("plain") << "An"
                           << "-" << false << head + "\"name\":\"An\",\"port\":5000,\"ver\":\"0.30.2\"}";
    QTest::newRow("avatar") << "An"
                            << "ab12" << false
                            << head + "\"name\":\"An\",\"port\":5000,\"av\":\"ab12\",\"ver\":\"0.30.2\"}";
    // The bye key is written only for a goodbye; the other rows pass false and expect no such key
    // at all.
    QTest::newRow("goodbye") << ""
                             << "-" << true << head + "\"name\":\"\",\"port\":5000,\"ver\":\"0.30.2\",\"bye\":true}";
    // An empty avatar is still sent, as "av":"", unlike a missing one, which leaves the key out.
    // Letters outside ASCII go out as plain UTF-8 and only the quotes are escaped.
    QTest::newRow("Vietnamese and quotes") << QString::fromUtf8("Đức \"Bé\"") << "" << false
                                           << head + "\"name\":\"" + QString::fromUtf8("Đức \\\"Bé\\\"").toUtf8() +
                                                  "\",\"port\":5000,\"av\":\"\",\"ver\":\"0.30.2\"}";
  }

  void payload() {
    QFETCH(QString, name);
    QFETCH(QString, av);
    QFETCH(bool, bye);
    QFETCH(QByteArray, expected);
    QCOMPARE(discovery::payload(ownId, name, av == "-" ? std::nullopt : std::optional(av), "0.30.2", 5000, bye),
             expected);
  }

  void interpret_data() {
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<bool>("announced");
    QTest::addColumn<bool>("self");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("av");   // "-" for none
    QTest::addColumn<QString>("ver");  // "-" for none
    QTest::addColumn<qint64>("port");
    QTest::addColumn<bool>("bye");

    // Builds the smallest datagram that is accepted and puts extra just before the closing brace,
    // so extra must be empty or begin with a comma.
    auto with = [](const QByteArray& extra, const QByteArray& id = peerId.toLatin1()) {
      return "{\"app\":\"tessaro\",\"v\":1,\"id\":\"" + id + "\",\"port\":4000" + extra + "}";
    };
    QTest::newRow("minimal") << with("") << true << false << ""
                             << "-"
                             << "-" << qint64(4000) << false;
    QTest::newRow("full") << with(",\"name\":\"Lan\",\"av\":\"cafe\",\"ver\":\"0.30.2\",\"bye\":true") << true << false
                          << "Lan"
                          << "cafe"
                          << "0.30.2" << qint64(4000) << true;
    // An own datagram sets self and yields no announcement, so the remaining columns of this row
    // are placeholders that interpret() does not reach.
    QTest::newRow("own announcement") << ownPayload() << false << true << ""
                                      << "-"
                                      << "-" << qint64(0) << false;
    QTest::newRow("own goodbye") << ownPayload(true) << false << true << ""
                                 << "-"
                                 << "-" << qint64(0) << false;
    // A wrong type in an optional field counts as a missing field: the name becomes empty and the
    // announcement still stands. A wrong type in v, id or port rejects the whole datagram, as the
    // rows further down show.
    QTest::newRow("name as a number") << with(",\"name\":7") << true << false << ""
                                      << "-"
                                      << "-" << qint64(4000) << false;
    // The name keeps its outer spaces and its tab, so whoever uses it has to clean it. Compare ver
    // in the next row, which is already cleaned here.
    QTest::newRow("name is passed as sent") << with(",\"name\":\" a\\tb \"") << true << false << " a\tb "
                                            << "-"
                                            << "-" << qint64(4000) << false;
    // The leading tab is removed and the 70 letters are cut to 60.
    QTest::newRow("ver cleaned and cut") << with(",\"ver\":\"\\t" + QByteArray(70, 'v') + "\"") << true << false << ""
                                         << "-" << QString(60, 'v') << qint64(4000) << false;
    QTest::newRow("ver as a number") << with(",\"ver\":1") << true << false << ""
                                     << "-"
                                     << "-" << qint64(4000) << false;
    // Only the JSON value true is a goodbye; a string or the number 1 leaves bye false and the
    // host counts as present.
    QTest::newRow("bye yes is no goodbye") << with(",\"bye\":\"yes\"") << true << false << ""
                                           << "-"
                                           << "-" << qint64(4000) << false;
    QTest::newRow("bye 1 is no goodbye") << with(",\"bye\":1") << true << false << ""
                                         << "-"
                                         << "-" << qint64(4000) << false;
    QTest::newRow("av as a number") << with(",\"av\":5") << true << false << ""
                                    << "-"
                                    << "-" << qint64(4000) << false;
    // 70000 does not fit a 16-bit port. The reader checks only that the port is an integer and
    // hands it on in 64 bits, so the range is left to the receiver of the announcement.
    QTest::newRow("port out of range is passed on")
        << QByteArray("{\"app\":\"tessaro\",\"v\":1,\"id\":\"" + peerId.toLatin1() + "\",\"port\":70000}") << true
        << false << ""
        << "-"
        << "-" << qint64(70000) << false;
    QTest::newRow("upper-case id is passed on") << with("", peerId.toUpper().toLatin1()) << true << false << ""
                                                << "-"
                                                << "-" << qint64(4000) << false;
    // The length of an id is counted in UTF-16 code units, not bytes: 40 times U+00E9 is 80 bytes
    // of UTF-8 but 40 units, and is accepted.
    QTest::newRow("40 non-ASCII characters") << with("", QString(40, QChar(0xE9)).toUtf8()) << true << false << ""
                                             << "-"
                                             << "-" << qint64(4000) << false;
    // v is compared as a number, so 1.0 equals 1. The port is stricter: 4000.0 is refused below
    // because it is not written as an integer.
    QTest::newRow("v 1.0 is the number 1")
        << QByteArray("{\"app\":\"tessaro\",\"v\":1.0,\"id\":\"" + peerId.toLatin1() + "\",\"port\":4000}") << true
        << false << ""
        << "-"
        << "-" << qint64(4000) << false;

    // Adds a row for a datagram that must be ignored: neither an announcement nor a sign that the
    // host heard itself.
    auto nothing = [](const char* tag, const QByteArray& bytes) {
      QTest::newRow(tag) << bytes << false << false << ""
                         << "-"
                         << "-" << qint64(0) << false;
    };
    const QByteArray id = peerId.toLatin1();
    nothing("v 2", "{\"app\":\"tessaro\",\"v\":2,\"id\":\"" + id + "\",\"port\":4000}");
    nothing("v as a string", "{\"app\":\"tessaro\",\"v\":\"1\",\"id\":\"" + id + "\",\"port\":4000}");
    nothing("v missing", "{\"app\":\"tessaro\",\"id\":\"" + id + "\",\"port\":4000}");
    nothing("id of 39", "{\"app\":\"tessaro\",\"v\":1,\"id\":\"" + id.left(39) + "\",\"port\":4000}");
    nothing("id of 41", "{\"app\":\"tessaro\",\"v\":1,\"id\":\"" + id + "0\",\"port\":4000}");
    nothing("id as a number", "{\"app\":\"tessaro\",\"v\":1,\"id\":5,\"port\":4000}");
    // The counterpart of the row with 40 non-ASCII characters: each emoji takes a surrogate pair,
    // so 40 of them make 80 units and the id is too long.
    nothing("40 emoji are 80 code units", "{\"app\":\"tessaro\",\"v\":1,\"id\":\"" +
                                              QString::fromUcs4(U"\U0001F600").repeated(40).toUtf8() +
                                              "\",\"port\":4000}");
    nothing("port as a string", "{\"app\":\"tessaro\",\"v\":1,\"id\":\"" + id + "\",\"port\":\"4000\"}");
    nothing("port as a fraction", "{\"app\":\"tessaro\",\"v\":1,\"id\":\"" + id + "\",\"port\":4000.5}");
    nothing("port as 4000.0", "{\"app\":\"tessaro\",\"v\":1,\"id\":\"" + id + "\",\"port\":4000.0}");
    nothing("port missing", "{\"app\":\"tessaro\",\"v\":1,\"id\":\"" + id + "\"}");
    nothing("other app", "{\"app\":\"other\",\"v\":1,\"id\":\"" + id + "\",\"port\":4000}");
    nothing("app missing", "{\"v\":1,\"id\":\"" + id + "\",\"port\":4000}");
    nothing("array", "[1,2]");
    nothing("string", "\"tessaro\"");
    nothing("empty", "");
    nothing("not JSON", "hello");
    nothing("truncated", "{\"app\":\"tessaro\",\"v\":1");
    // The byte FF cannot occur in UTF-8, so the datagram is dropped as a whole even though its
    // structure is sound JSON.
    nothing("not UTF-8", "{\"app\":\"tessaro\xFF\",\"v\":1,\"id\":\"" + id + "\",\"port\":4000}");
    nothing("lone byte FF", "\xFF");
    // 60000 open brackets would exhaust the stack of a parser that recurses without a limit; the
    // reader has to return with nothing instead.
    nothing("deep nesting", QByteArray(60000, '['));
  }

  void interpret() {
    QFETCH(QByteArray, datagram);
    QFETCH(bool, announced);
    QFETCH(bool, self);
    QFETCH(QString, name);
    QFETCH(QString, av);
    QFETCH(QString, ver);
    QFETCH(qint64, port);
    QFETCH(bool, bye);
    const QHostAddress source(QStringLiteral("10.0.0.7"));
    const discovery::Heard heard = discovery::interpret(datagram, source, ownId);
    QCOMPARE(heard.self, self);
    QCOMPARE(bool(heard.announcement), announced);
    // Rows without an announcement end here, after self and the missing announcement have been
    // checked.
    if (!heard.announcement) return;
    const Announcement& a = *heard.announcement;
    QCOMPARE(a.name, name);
    QCOMPARE(a.av, av == "-" ? std::nullopt : std::optional(av));
    QCOMPARE(a.ver, ver == "-" ? std::nullopt : std::optional(ver));
    QCOMPARE(a.port, port);
    QCOMPARE(a.bye, bye);
    // The address is that of the sender of the datagram; the datagram itself carries none.
    QCOMPARE(a.address, source);
  }

  void subnetBroadcastAndTunnels() {
    QCOMPARE(discovery::subnetBroadcast(QHostAddress("10.1.2.3")), QHostAddress("10.1.2.255"));
    QCOMPARE(discovery::subnetBroadcast(QHostAddress("192.168.0.255")), QHostAddress("192.168.0.255"));
    // Upper and lower case both match, as TAP-Windows and wg0 show. The name is passed on as the
    // failure message, so a failing loop says which one it was.
    for (const char* name : {"utun3", "tun0", "tunnel0", "TAP-Windows", "wg0", "PPP adapter", "ipsec0", "gif0", "stf0"})
      QVERIFY2(discovery::isTunnel(name), name);
    // Virtual adapters such as vEthernet, veth1 and br0 are not tunnels, so they still get
    // broadcasts.
    for (const char* name : {"eth0", "Wi-Fi", "vEthernet", "en0", "veth1", "br0"})
      QVERIFY2(!discovery::isTunnel(name), name);
  }

  // ---- where announcements go ----

  void announceTargets_data() {
    QTest::addColumn<QList<multicast::Interface>>("interfaces");
    // Failing interfaces are given by address, while a joined key is the interface name and an
    // address with a colon between, or "default".
    QTest::addColumn<QStringList>("failingInterfaces");
    QTest::addColumn<QSet<QString>>("joined");
    QTest::addColumn<Targets>("targets");

    QTest::newRow("no interface: the group once through the default")
        << QList<multicast::Interface>{} << QStringList{} << QSet<QString>{"default"}
        << Targets{{group.toString(), ""}};
    QTest::newRow("interface without addresses")
        << QList<multicast::Interface>{fakeInterface("eth0", {})} << QStringList{} << QSet<QString>{"default"}
        << Targets{{group.toString(), ""}};
    // Neither address can be used, so the result is the same as with no interface at all: one join
    // and one send through the default.
    QTest::newRow("loopback and link-local are left out")
        << QList<multicast::Interface>{fakeInterface("lo", {"127.0.0.1"}), fakeInterface("eth0", {"169.254.3.4"})}
        << QStringList{} << QSet<QString>{"default"} << Targets{{group.toString(), ""}};
    QTest::newRow("only tunnels: the group through each, no broadcast")
        << QList<multicast::Interface>{fakeInterface("wg0", {"10.8.0.2"}), fakeInterface("utun3", {"10.9.0.2"})}
        << QStringList{} << QSet<QString>{"wg0:10.8.0.2", "utun3:10.9.0.2"}
        << Targets{{group.toString(), "10.8.0.2"}, {group.toString(), "10.9.0.2"}};
    QTest::newRow("two addresses in one /24 and a tunnel")
        << QList<multicast::Interface>{fakeInterface("eth0", {"10.0.0.5", "10.0.0.6"}),
                                       fakeInterface("wg0", {"10.8.0.2"}), fakeInterface("wlan0", {"192.168.1.20"})}
        << QStringList{} << QSet<QString>{"eth0:10.0.0.5", "wg0:10.8.0.2", "wlan0:192.168.1.20"}
        << Targets{{group.toString(), "10.0.0.5"},
                   {group.toString(), "10.0.0.6"},
                   {group.toString(), "10.8.0.2"},
                   {group.toString(), "192.168.1.20"},
                   {"255.255.255.255", ""},
                   {"10.0.0.255", ""},
                   {"10.0.0.255", ""},
                   {"192.168.1.255", ""}};
    QTest::newRow("an interface that cannot be chosen is skipped")
        << QList<multicast::Interface>{fakeInterface("eth0", {"10.0.0.5"}), fakeInterface("eth1", {"10.0.1.5"})}
        << QStringList{"10.0.0.5"} << QSet<QString>{"eth0:10.0.0.5", "eth1:10.0.1.5"}
        << Targets{{group.toString(), "10.0.1.5"}, {"255.255.255.255", ""}, {"10.0.0.255", ""}, {"10.0.1.255", ""}};
  }

  void announceTargets() {
    QFETCH(QList<multicast::Interface>, interfaces);
    QFETCH(QStringList, failingInterfaces);
    QFETCH(QSet<QString>, joined);
    QFETCH(Targets, targets);
    timing::FakeClock clock;
    Host host(clock, ownId, "host", nullptr, interfaces);
    // Has to come before start(), because start() already sends the announcement that is checked.
    for (const QString& a : failingInterfaces) host.net.failMulticastInterfaces.insert(a);
    QVERIFY(!run(host.discovery->start()));
    FakeSocket* socket = host.udp();
    QVERIFY(socket);
    // Sending to a broadcast address needs the broadcast option. Loopback lets a host receive its
    // own multicast, on which heardSelf() and the health check rest, and a TTL of 1 keeps
    // multicast from being routed beyond the local network.
    QVERIFY(socket->options.broadcast);
    QVERIFY(socket->options.multicastLoopback);
    QCOMPARE(socket->options.multicastTtl, 1);
    QCOMPARE(host.discovery->joined(), joined);
    for (const FakeSocket::Join& j : socket->joins) QCOMPARE(j.group, group);
    // start() announces once.
    const QList<FakeSend> sends = host.sentTo(udpPort);
    QCOMPARE(targetsOf(sends), targets);
    for (const FakeSend& s : sends) QCOMPARE(s.datagram, ownPayload());
  }

  void announceToOneAddress() {
    timing::FakeClock clock;
    Host host(clock, ownId, "host", nullptr, {fakeInterface("eth0", {"10.0.0.5"})});
    host.discovery->announce();  // no socket yet: nothing
    QVERIFY(host.net.sentLog.isEmpty());
    QVERIFY(!run(host.discovery->start()));
    host.net.clearLogs();
    host.discovery->announce({.to = QHostAddress("10.0.0.9")});
    // The whole log is counted, not just the UDP port, so this also shows that the multicast DNS
    // side sends nothing when one address is asked for.
    QCOMPARE(host.net.sentLog.size(), 1);
    QCOMPARE(host.net.sentLog[0].to, QHostAddress("10.0.0.9"));
    QCOMPARE(host.net.sentLog[0].port, udpPort);
    host.discovery->announce({.bye = true, .to = QHostAddress("10.0.0.9")});
    QCOMPARE(host.net.sentLog.size(), 2);
    QCOMPARE(host.net.sentLog[1].datagram, ownPayload(true));
  }

  void gettersAreReadForEveryAnnouncement() {
    timing::FakeClock clock;
    Host host(clock, ownId);
    QVERIFY(!run(host.discovery->start()));
    // Changed after start(), so the new values can reach the datagram only if the getters are
    // called again for the announcement.
    host.name = QStringLiteral("Bình");
    host.av = QStringLiteral("beef");
    host.net.clearLogs();
    host.discovery->announce();
    const Json sent = json::parse(host.sentTo(udpPort).first().datagram);
    QCOMPARE(sent["name"].get<std::string>(), std::string("Bình"));
    QCOMPARE(sent["av"].get<std::string>(), std::string("beef"));
  }

  void ownAnnouncementSetsHeardSelf() {
    timing::FakeClock clock;
    Host host(clock, ownId);
    QSignalSpy spy(host.discovery.get(), &Discovery::announcements);
    QVERIFY(!run(host.discovery->start()));
    // Having sent is not enough: only a datagram that comes back sets the flag. This host has no
    // FakeLan, so the test hands the datagram over itself.
    QVERIFY(!host.discovery->heardSelf());
    host.udp()->receive(ownPayload(), QHostAddress("10.0.0.5"));
    QVERIFY(host.discovery->heardSelf());
    // The own datagram only sets the flag and is not passed on to listeners, who would otherwise
    // list the host as its own peer.
    QCOMPARE(spy.size(), 0);
    host.udp()->receive(discovery::payload(peerId, "Lan", std::nullopt, "0.30.2", 4000, false),
                        QHostAddress("10.0.0.7"));
    QCOMPARE(spy.size(), 1);
    const Announcement a = spy.at(0).at(0).value<Announcement>();
    QCOMPARE(a.id, peerId);
    QCOMPARE(a.address, QHostAddress("10.0.0.7"));
  }

  // ---- the tick ----

  void interfaceRefreshEveryTenSeconds() {
    timing::FakeClock clock;
    Host host(clock, ownId, "host", nullptr, {fakeInterface("eth0", {"10.0.0.5"})});
    // The join of eth1 is set to fail before the interface appears, so its first attempt, at 10 s,
    // is the one that fails.
    host.net.failJoinKeys = {"eth1:192.168.1.2"};
    QVERIFY(!run(host.discovery->start()));
    QCOMPARE(host.discovery->joined(), QSet<QString>{"eth0:10.0.0.5"});

    host.net.interfaceList =
        QList<multicast::Interface>{fakeInterface("eth0", {"10.0.0.9"}), fakeInterface("eth1", {"192.168.1.2"})};
    // Four ticks of 2 s: the list has already changed, but the addresses in use are still the old
    // ones.
    clock.advance(8000);
    QCOMPARE(host.discovery->sendAddresses(), QList<QHostAddress>{QHostAddress("10.0.0.5")});
    clock.advance(2000);  // the fifth tick
    // The old key is forgotten, the new one joined; the failed join is not recorded.
    QCOMPARE(host.discovery->joined(), QSet<QString>{"eth0:10.0.0.9"});
    // eth1 is used for sending although its join failed; joining is needed only to receive from
    // the group.
    QCOMPARE(host.discovery->sendAddresses(),
             (QList<QHostAddress>{QHostAddress("10.0.0.9"), QHostAddress("192.168.1.2")}));
    QCOMPARE(host.discovery->broadcastAddresses(), host.discovery->sendAddresses());

    // The failed join is tried again at the next refresh.
    host.net.failJoinKeys.clear();
    clock.advance(10000);
    QCOMPARE(host.discovery->joined(), (QSet<QString>{"eth0:10.0.0.9", "eth1:192.168.1.2"}));
    // Remembered to show that the failed listing below causes no new join.
    const int joins = host.udp()->joins.size();

    // A failing listing leaves everything as it was.
    host.net.interfaceList = std::nullopt;
    clock.advance(10000);
    QCOMPARE(host.discovery->joined(), (QSet<QString>{"eth0:10.0.0.9", "eth1:192.168.1.2"}));
    QCOMPARE(host.discovery->sendAddresses().size(), 2);
    QCOMPARE(host.udp()->joins.size(), joins);

    // No interface left: the group is joined once on the default interface.
    host.net.interfaceList = QList<multicast::Interface>{};
    clock.advance(10000);
    QCOMPARE(host.discovery->joined(), QSet<QString>{"default"});
    QVERIFY(host.discovery->sendAddresses().isEmpty());
  }

  void tickSchedule() {
    timing::FakeClock clock;
    Host host(clock, ownId);
    QVERIFY(!run(host.discovery->start()));
    const QByteArray question = discovery_mdns::questionPacket(ownId);
    auto counts = [&] {
      int udp = host.sentTo(udpPort).size();
      int mdnsAnswers = 0;
      int mdnsQuestions = 0;
      // A datagram equal to the question packet counts as a question, and whatever else goes to
      // the multicast DNS port counts as an answer.
      for (const FakeSend& s : host.sentTo(mdnsPort)) (s.datagram == question ? mdnsQuestions : mdnsAnswers)++;
      return QList<int>{udp, mdnsAnswers, mdnsQuestions};
    };
    QCOMPARE(counts(), (QList<int>{1, 1, 1}));
    clock.advance(2000);
    QCOMPARE(counts(), (QList<int>{2, 1, 1}));
    clock.advance(2000);
    QCOMPARE(counts(), (QList<int>{3, 2, 1}));  // every 4 s a multicast DNS answer
    // At 30 s there have been 15 ticks, so 1 + 15 = 16 UDP sends. Answers fell at 4, 8 and so on
    // to 28 s, which is 1 + 7 = 8, and the question was sent at 0 and 30 s.
    clock.advance(26000);
    QCOMPARE(counts(), (QList<int>{16, 8, 2}));  // at 30 s the question again
    clock.advance(30000);
    QCOMPARE(counts(), (QList<int>{31, 16, 3}));
    // Nothing heard itself, so nothing was rebuilt.
    QCOMPARE(host.binds(udpPort), 1);
    QCOMPARE(host.binds(mdnsPort), 1);
  }

  // ---- health ----

  void silentUdpSideIsRebuilt() {
    timing::FakeClock clock;
    FakeLan lan;
    Host host(clock, ownId, "host", &lan, {fakeInterface("eth0", {"10.0.0.5"})});
    QVERIFY(!run(host.discovery->start()));
    lan.deliverAll();  // hears itself at 0 s
    QVERIFY(host.discovery->heardSelf());
    // Sending goes on, but nothing arrives on either port any more: the host looks healthy to
    // itself and is deaf.
    lan.blockedPorts = {udpPort, mdnsPort};

    clock.advance(28000);
    QCOMPARE(host.binds(udpPort), 1);
    clock.advance(2000);  // 30 s since the last rebuild (construction), 30 s silent
    // A silent UDP side rebuilds both sides, unlike a silent multicast DNS side, which is
    // restarted alone.
    QCOMPARE(host.binds(udpPort), 2);
    QCOMPARE(host.binds(mdnsPort), 2);
    // The flag starts over with the new sockets. The health check acts only on a side that has
    // heard itself before, which keeps a network that never returns multicast from causing endless
    // rebuilds.
    QVERIFY(!host.discovery->heardSelf());
    QVERIFY(host.discovery->isOpen());
    QCOMPARE(host.discovery->joined(), QSet<QString>{"eth0:10.0.0.5"});
    // The rebuild announced at once, besides the tick's own announcement.
    QVERIFY(host.udp()->sent.size() >= 3);

    // Not heard itself since: no further rebuild, however long.
    clock.advance(120000);
    QCOMPARE(host.binds(udpPort), 2);

    // Heard once more at 150 s, silent from then on: rebuilt at 170 s (20 s silent).
    lan.blockedPorts.clear();
    host.discovery->announce();
    lan.deliverAll();
    lan.blockedPorts = {udpPort, mdnsPort};
    QVERIFY(host.discovery->heardSelf());
    clock.advance(18000);
    QCOMPARE(host.binds(udpPort), 2);
    // Exactly 20 s of silence is enough here, since the last rebuild, at 30 s, is long past the 30
    // s gap.
    clock.advance(2000);
    QCOMPARE(host.binds(udpPort), 3);
  }

  // The silence reaches 20 s at 30 s on the clock, but a restart by hand counts as a rebuild too,
  // so the gap of 30 s puts the next one off until 40 s.
  void rebuildWaitsThirtySecondsAfterTheLast() {
    timing::FakeClock clock;
    Host host(clock, ownId);
    QVERIFY(!run(host.discovery->start()));
    clock.advance(10000);
    QVERIFY(!run(host.discovery->restart()));  // the user's refresh at 10 s
    QCOMPARE(host.binds(udpPort), 2);
    host.udp()->receive(ownPayload(), QHostAddress("10.0.0.5"));  // heard at 10 s
    clock.advance(28000);  // 38 s: silent for 28 s, but the last rebuild was 28 s ago
    QCOMPARE(host.binds(udpPort), 2);
    clock.advance(2000);  // 40 s
    QCOMPARE(host.binds(udpPort), 3);
  }

  void silentMdnsSideIsRestartedAlone() {
    timing::FakeClock clock;
    FakeLan lan;
    Host host(clock, ownId, "host", &lan, {fakeInterface("eth0", {"10.0.0.5"})});
    QVERIFY(!run(host.discovery->start()));
    lan.deliverAll();
    QVERIFY(host.discovery->mdns()->heardSelf());
    lan.blockedPorts = {mdnsPort};
    // One tick at a time with a delivery after each, so the UDP side stays fresh while only the
    // multicast DNS side falls silent.
    for (int i = 0; i < 14; ++i) {
      clock.advance(2000);
      lan.deliverAll();  // the UDP side keeps hearing itself
    }
    QCOMPARE(host.binds(mdnsPort), 1);
    host.net.clearLogs();
    clock.advance(2000);  // 30 s
    // The logs were cleared at 28 s, so these count the tick at 30 s alone: no UDP bind and one
    // for multicast DNS.
    QCOMPARE(host.binds(udpPort), 0);
    QCOMPARE(host.binds(mdnsPort), 1);
    QVERIFY(!host.discovery->mdns()->heardSelf());
    const QStringList log = AppLog::recent();
    QCOMPARE(log.size(), 1);
    // The text says that the Bonjour channel is being rebuilt because it was silent for more than
    // 20 seconds. Only the end is compared, as the start of the entry varies.
    QVERIFY(log.first().endsWith(" INFO Dựng lại kênh Bonjour: kênh Bonjour im lặng quá 20 giây"));
    // The 30 s question of the old side, its goodbye, then the new side's question, its
    // answer at start and the announcement after the restart.
    const QByteArray question = discovery_mdns::questionPacket(ownId);
    const QList<FakeSend> sends = host.sentTo(mdnsPort);
    // 30 s is no multiple of 4 s, so no periodic answer mixes in and the five sends are those of
    // the question and the restart.
    QCOMPARE(sends.size(), 5);
    QCOMPARE(sends[0].datagram, question);
    // The last argument is the time to live: 0 withdraws the record in multicast DNS, while 120 in
    // the answer below keeps it alive.
    QCOMPARE(sends[1].datagram,
             discovery_mdns::answerPacket(ownId, 5000, "An", std::nullopt, "0.30.2", {QHostAddress("10.0.0.5")}, 0));
    QCOMPARE(sends[2].datagram, question);
    QCOMPARE(sends[3].datagram,
             discovery_mdns::answerPacket(ownId, 5000, "An", std::nullopt, "0.30.2", {QHostAddress("10.0.0.5")}, 120));
    QCOMPARE(sends[4].datagram, sends[3].datagram);
    // The new side has not heard itself: no further restart while UDP stays healthy.
    for (int i = 0; i < 30; ++i) {
      clock.advance(2000);
      lan.deliverAll();
    }
    QCOMPARE(host.binds(mdnsPort), 1);
    QCOMPARE(host.binds(udpPort), 0);
  }

  // ---- failures ----

  void startFailsWhenTheUdpSocketCannotOpen() {
    timing::FakeClock clock;
    Host host(clock, ownId);
    host.net.failBindPorts = {udpPort};
    const std::exception_ptr error = run(host.discovery->start());
    QVERIFY(error);
    // The failure reaches the caller of start() as the socket error itself, so its type can be
    // told apart.
    QVERIFY_THROWS_EXCEPTION(multicast::SocketError, std::rethrow_exception(error));
    QVERIFY(!host.discovery->isOpen());
    // The UDP socket is opened first, and its failure ends start() before the multicast DNS side
    // is tried.
    QCOMPARE(host.binds(mdnsPort), 0);
    // Five tick intervals pass without a send, so a failed start leaves no working tick behind.
    clock.advance(10000);
    QVERIFY(host.net.sentLog.isEmpty());
  }

  void aFailingMdnsSideDoesNotFailStart() {
    timing::FakeClock clock;
    Host host(clock, ownId);
    host.net.failBindPorts = {mdnsPort};
    QVERIFY(!run(host.discovery->start()));
    QVERIFY(host.discovery->isOpen());
    QVERIFY(host.discovery->mdns());  // kept, closed
    QVERIFY(!host.discovery->mdns()->isOpen());
    QCOMPARE(AppLog::recent().size(), 1);
    // The text says that mDNS discovery could not be turned on and UDP is still used: multicast
    // DNS is an extra, so its failure is logged and not thrown.
    QVERIFY(AppLog::recent().first().contains(" WARN Không bật được dò tìm mDNS, vẫn dùng UDP: "));
    clock.advance(4000);
    // Without interfaces each announcement is a single send, made at 0, 2 and 4 s. A multicast DNS
    // answer would also be due at 4 s, but the closed side sends none.
    QCOMPARE(host.sentTo(udpPort).size(), 3);
    QVERIFY(host.sentTo(mdnsPort).isEmpty());
  }

  void aFailedRebuildLeavesTheSocketClosed() {
    timing::FakeClock clock;
    Host host(clock, ownId);
    QVERIFY(!run(host.discovery->start()));
    host.udp()->receive(ownPayload(), QHostAddress("10.0.0.5"));
    host.net.failBindPorts = {udpPort};
    // Unlike start(), restart() does not throw when the socket cannot be opened; the caller has to
    // ask isOpen().
    QVERIFY(!run(host.discovery->restart()));
    QVERIFY(!host.discovery->isOpen());
    QVERIFY(!host.discovery->heardSelf());
    host.net.clearLogs();
    host.discovery->announce();
    clock.advance(120000);
    QVERIFY(host.sentTo(udpPort).isEmpty());
    // The failed rebuild also cleared heardSelf(), without which the health check does nothing.
    // Only another restart(), as below, opens the socket again.
    QCOMPARE(host.binds(udpPort), 0);  // the health check does not try again
    host.net.failBindPorts.clear();
    QVERIFY(!run(host.discovery->restart()));
    QVERIFY(host.discovery->isOpen());
    QCOMPARE(host.sentTo(udpPort).size(), 1);
  }

  // ---- stopping ----

  void stopSaysGoodbyeOnceToEachTarget() {
    timing::FakeClock clock;
    Host host(clock, ownId, "host", nullptr, {fakeInterface("eth0", {"10.0.0.5"})});
    QSignalSpy closed(host.discovery.get(), &Discovery::announcementsClosed);
    QVERIFY(!run(host.discovery->start()));
    // One second is short of the first tick at 2 s, so with the log cleared, what is counted below
    // comes from stop() alone.
    clock.advance(1000);
    host.net.clearLogs();
    QVERIFY(!run(host.discovery->stop()));
    // The goodbye takes the same ways as an announcement, so peers that were reached by only one
    // of them hear it too.
    QCOMPARE(targetsOf(host.sentTo(udpPort)),
             (Targets{{group.toString(), "10.0.0.5"}, {"255.255.255.255", ""}, {"10.0.0.255", ""}}));
    for (const FakeSend& s : host.sentTo(udpPort)) QCOMPARE(s.datagram, ownPayload(true));
    QCOMPARE(host.sentTo(mdnsPort).size(), 1);
    QCOMPARE(host.sentTo(mdnsPort).first().datagram,
             discovery_mdns::answerPacket(ownId, 5000, "An", std::nullopt, "0.30.2", {QHostAddress("10.0.0.5")}, 0));
    QCOMPARE(closed.size(), 1);
    QVERIFY(!host.discovery->isOpen());
    // After a stop the multicast DNS side is gone, whereas after a failed start of that side it is
    // kept, closed.
    QVERIFY(!host.discovery->mdns());
    QVERIFY(host.net.openSockets().isEmpty());

    // A stopped discovery stays stopped.
    host.net.clearLogs();
    clock.advance(60000);
    host.discovery->announce();
    // Stopping is final: restart(), start() and a second stop() return without an error, open no
    // socket, send nothing and do not signal the close again.
    QVERIFY(!run(host.discovery->restart()));
    QVERIFY(!run(host.discovery->start()));
    QVERIFY(!run(host.discovery->stop()));
    QVERIFY(host.net.sentLog.isEmpty());
    QVERIFY(host.net.bindLog.isEmpty());
    QCOMPARE(closed.size(), 1);
  }

  void aListenerMayStopDiscoveryWhileBeingTold() {
    timing::FakeClock clock;
    FakeLan lan;
    Host a(clock, ownId, "a", &lan, {fakeInterface("eth0", {"10.0.0.5"})});
    Host b(clock, peerId, "b", &lan, {fakeInterface("eth0", {"10.0.0.6"})});
    int told = 0;
    connect(a.discovery.get(), &Discovery::announcements, this, [&](const Announcement&) {
      ++told;
      // The task is dropped and not awaited. A QCoro task starts running when it is called, so the
      // stop is under way before the listener returns to the code that reads the socket.
      a.discovery->stop();  // closes the socket whose datagram is being handled
    });
    QVERIFY(!run(a.discovery->start()));
    QVERIFY(!run(b.discovery->start()));
    lan.deliverAll();
    clock.advance(10000);
    lan.deliverAll();
    // b sends several datagrams at its start and goes on announcing, yet the listener is called
    // once: nothing is passed on after the stop.
    QCOMPARE(told, 1);
    QVERIFY(a.discovery->isStopped());
    QVERIFY(a.net.openSockets().isEmpty());
  }

  void twoHostsHearEachOtherAndTheGoodbye() {
    timing::FakeClock clock;
    FakeLan lan;
    Host a(clock, ownId, "a", &lan, {fakeInterface("eth0", {"10.0.0.5"})});
    Host b(clock, peerId, "b", &lan, {fakeInterface("eth0", {"10.0.0.6"})});
    // Set before start(), because already the first announcement has to carry this name for the
    // loop below to hold.
    b.name = QStringLiteral("Bình");
    QSignalSpy heard(a.discovery.get(), &Discovery::announcements);
    QVERIFY(!run(a.discovery->start()));
    QVERIFY(!run(b.discovery->start()));
    lan.deliverAll();
    clock.advance(2000);
    lan.deliverAll();
    QVERIFY(a.discovery->heardSelf());
    QVERIFY(b.discovery->heardSelf());
    // From b by UDP (group and both broadcasts) and by multicast DNS.
    QVERIFY(heard.size() >= 4);
    // Each announcement must come from b; one with a's own id here would mean that a reports
    // itself as a peer.
    for (const auto& args : heard) {
      const Announcement x = args.at(0).value<Announcement>();
      QCOMPARE(x.id, peerId);
      QCOMPARE(x.name, QStringLiteral("Bình"));
      QCOMPARE(x.address, QHostAddress("10.0.0.6"));
      QCOMPARE(x.port, qint64(5000));
      QVERIFY(!x.bye);
    }
    // Earlier announcements are already delivered and now cleared, so the exact count below covers
    // only what b sends while stopping.
    heard.clear();
    QVERIFY(!run(b.discovery->stop()));
    lan.deliverAll();
    // The UDP goodbye by three ways and the multicast DNS goodbye.
    QCOMPARE(heard.size(), 4);
    for (const auto& args : heard) QVERIFY(args.at(0).value<Announcement>().bye);
  }
};

// Runs with a QCoreApplication and no display, which is enough for the event loop that
// QCoro::waitFor() uses.
QTEST_GUILESS_MAIN(TestDiscovery)
#include "test_discovery.moc"

}  // namespace test_discovery
