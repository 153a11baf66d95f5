// The diagnostics dialog: the summary's lines on a running node (the network cards before
// and after they are read, the relay line's forms, the log file, the newest 60 log lines
// newest first), the interface filter, and the dialog as a user drives it: "Chép" puts the
// text computed at that moment on the clipboard, "Mở thư mục dữ liệu" opens the data folder.
#include <QTcpServer>
#include <QtTest>

#include "async.h"
#include "diagnostics_dialog.h"
#include "dialog_scene.h"
#include "node/chat_node.h"
#include "node_harness.h"
#include "relay/bridge_client.h"
#include "store/app_log.h"
#include "wire/identity.h"

namespace test_diagnostics {

using diagnostics_dialog::NetInterface;
using nodetest::NodeHarness;
using nodetest::TestNode;

}  // namespace test_diagnostics
Q_DECLARE_METATYPE(QList<diagnostics_dialog::NetInterface>)

namespace test_diagnostics {

namespace {

QStringList linesOf(ChatNode& node, const QStringList& interfaces = {}) {
  return diagnostics_dialog::summary(node, interfaces).split(u'\n');
}

QHostAddress ip(const char* text) { return QHostAddress(QString::fromLatin1(text)); }

// A port on 127.0.0.1 that refuses connections.
quint16 closedPort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

}  // namespace

class TestDiagnostics : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void cleanup() {
    diagnostics_dialog::setInterfaceSourceForTesting({});
    AppLog::resetForTesting();
  }

  void interfaceFilter_data() {
    QTest::addColumn<QList<NetInterface>>("interfaces");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("none") << QList<NetInterface>{} << QStringList{};
    QTest::newRow("loopback and link-local left out")
        << QList<NetInterface>{{"lo", {ip("127.0.0.1"), ip("::1")}}, {"eth0", {ip("169.254.10.2"), ip("10.1.2.3")}}}
        << QStringList{"eth0: 10.1.2.3"};
    QTest::newRow("IPv6 left out") << QList<NetInterface>{{"wlan0",
                                                           {ip("fe80::1"), ip("2001:db8::5"), ip("192.168.1.20")}}}
                                   << QStringList{"wlan0: 192.168.1.20"};
    QTest::newRow("two addresses of one card, in order")
        << QList<NetInterface>{{"Ethernet", {ip("192.168.1.20"), ip("10.0.0.7")}}, {"vpn", {ip("172.16.0.2")}}}
        << QStringList{"Ethernet: 192.168.1.20", "Ethernet: 10.0.0.7", "vpn: 172.16.0.2"};
    QTest::newRow("a card without addresses")
        << QList<NetInterface>{{"docker0", {}}, {"eth1", {ip("127.5.5.5"), ip("169.254.255.255")}}} << QStringList{};
  }
  void interfaceFilter() {
    QFETCH(QList<NetInterface>, interfaces);
    QFETCH(QStringList, lines);
    QCOMPARE(diagnostics_dialog::interfaceLines(interfaces), lines);
  }

  // The fixed lines on a running node without relay and without a log file.
  void summaryLines() {
    AppLog::resetForTesting();
    NodeHarness h;
    TestNode& a = h.addStarted("a");
    TestNode& b = h.addStarted("b");
    h.introduce(a, b);
    QVERIFY(h.connect(a, b) != nullptr);
    const QStringList lines = linesOf(a.node(), {"eth0: 10.1.2.3", "eth0: 10.1.2.4"});
    QVERIFY(lines.size() >= 12);
    QVERIFY2(lines[0].startsWith(QStringLiteral("Tessaro 0.30.2 (linux ")), qPrintable(lines[0]));
    QVERIFY(lines[0].endsWith(u')'));
    QCOMPARE(lines[1], QStringLiteral("Tên: ") + a->identity().name());
    QCOMPARE(lines[2], QStringLiteral("Mã định danh: ") + identity::fingerprint(a.id()) + " (" + a.id() + ")");
    QCOMPARE(lines[3], QStringLiteral("Cổng chat: ") + QString::number(a.port()));
    QCOMPARE(lines[4], QStringLiteral("Card mạng: eth0: 10.1.2.3, eth0: 10.1.2.4"));
    QCOMPARE(lines[5], QStringLiteral("Số người biết: 1, đang trực tuyến: 1, đang kết nối: 1"));
    QCOMPARE(lines[6], QStringLiteral("Nhóm: 0"));
    QCOMPARE(lines[7], QStringLiteral("Máy trung chuyển: không dùng"));
    QCOMPARE(lines[8], QStringLiteral("Thư mục nhận tệp: ") + a.downloadDir());
    QCOMPARE(lines[9], QStringLiteral("Nhật ký: chưa ghi"));
    QCOMPARE(lines[10], diagnostics_dialog::kCallAdvice());
    QCOMPARE(lines[11], QString());
    // Once the log writes its file, line 10 names it.
    AppLog::start(a.dataDir());
    QCOMPARE(linesOf(a.node())[9], QStringLiteral("Nhật ký: ") + a.dataDir() + "/logs/app.log");
    QCOMPARE(linesOf(a.node())[4], QStringLiteral("Card mạng: "));
  }

  // The relay line: not configured, configured without a client, a client that failed
  // (with its message), and an old client's message after the switch went off.
  void relayLine() {
    NodeHarness h;
    const quint16 port = closedPort();
    TestNode& a = h.addStarted("a", [port](AppSettings& s) {
      s.bridgeEnabled = true;
      s.bridgeHost = QStringLiteral("127.0.0.1");
      s.bridgePort = port;
    });
    TestNode& b = h.addStarted("b");
    QVERIFY(a->bridge() != nullptr);
    QVERIFY(NodeHarness::waitUntil(
        [&] { return a->bridge()->state() == BridgeState::failed && a->bridge()->message().has_value(); }));
    const QString message = *a->bridge()->message();
    QVERIFY(!message.isEmpty());
    QCOMPARE(linesOf(a.node())[7], QStringLiteral("Máy trung chuyển: 127.0.0.1:%1 · failed · ").arg(port) + message);
    a->settings().bridgeEnabled = false;
    QCOMPARE(linesOf(a.node())[7], QStringLiteral("Máy trung chuyển: không dùng · ") + message);
    // A host of blanks counts as not configured.
    a->settings().bridgeEnabled = true;
    a->settings().bridgeHost = QStringLiteral("  ");
    QCOMPARE(linesOf(a.node())[7], QStringLiteral("Máy trung chuyển: không dùng · ") + message);
    // Configured, but the node runs no client.
    QVERIFY(b->bridge() == nullptr);
    b->settings().bridgeEnabled = true;
    b->settings().bridgeHost = QStringLiteral("relay.example");
    QCOMPARE(linesOf(b.node())[7], QStringLiteral("Máy trung chuyển:  · off"));
  }

  void newestSixtyLogLinesNewestFirst_data() {
    QTest::addColumn<int>("logged");
    QTest::newRow("fewer") << 5;
    QTest::newRow("exactly 60") << 60;
    QTest::newRow("more") << 130;
  }
  void newestSixtyLogLinesNewestFirst() {
    QFETCH(int, logged);
    NodeHarness h;
    TestNode& a = h.addStarted("a");
    AppLog::resetForTesting();
    for (int i = 1; i <= logged; ++i) AppLog::info(QStringLiteral("dòng %1").arg(i));
    const QStringList lines = linesOf(a.node());
    const QStringList tail = lines.mid(12);
    QCOMPARE(tail.size(), std::min(logged, 60));
    QVERIFY(tail.first().endsWith(QStringLiteral("INFO dòng %1").arg(logged)));
    QVERIFY(tail.last().endsWith(QStringLiteral("INFO dòng %1").arg(std::max(1, logged - 59))));
    QVERIFY(!lines.last().isEmpty());  // no line feed after the last line
  }

  // The dialog: line 5 has nothing after the label until the cards arrive; then every
  // address. "Chép" puts the text of that moment on the clipboard and shows the notice.
  void dialogLoadsCardsAndCopies() {
    NodeHarness h;
    TestNode& a = h.addStarted("a");
    async::Completion<QList<NetInterface>> cards;
    diagnostics_dialog::setInterfaceSourceForTesting([cards]() -> QCoro::Task<QList<NetInterface>> {
      QList<NetInterface> list = co_await cards.wait();
      co_return list;
    });
    dialog_scene::Scene scene(1000, 760, false, &h.clock());
    app_test::QmlWarningWatch watch;
    diagnostics_dialog::showDiagnostics(scene.page(), &a.node());
    QTRY_COMPARE(scene.topName(), QStringLiteral("diagnosticsDialog"));
    QQuickItem* summary = scene.inTop("diagnosticsSummary");
    QVERIFY(summary != nullptr);
    QCOMPARE(summary->property("text").toString().split(u'\n')[4], QStringLiteral("Card mạng: "));
    cards.complete({{"eth0", {ip("10.1.2.3"), ip("10.1.2.4")}}, {"lo", {ip("127.0.0.1")}}});
    QTRY_COMPARE(summary->property("text").toString().split(u'\n')[4],
                 QStringLiteral("Card mạng: eth0: 10.1.2.3, eth0: 10.1.2.4"));
    // The content: min(640, W - 64) x min(480, H - 220).
    QQuickItem* body = scene.inTop("diagnosticsBody");
    QTRY_COMPARE(body->width(), 640.0);
    QCOMPARE(body->height(), 480.0);

    AppLog::info(QStringLiteral("một dòng mới sau khi mở"));
    scene.click(scene.inTop("diagnosticsCopy"));
    QTRY_VERIFY(!scene.clipboard.value.isEmpty());
    QCOMPARE(scene.clipboard.value, diagnostics_dialog::summary(a.node(), {"eth0: 10.1.2.3", "eth0: 10.1.2.4"}));
    QVERIFY(scene.clipboard.value.split(u'\n')[12].endsWith(QStringLiteral("một dòng mới sau khi mở")));
    QTRY_COMPARE(scene.notice(), QStringLiteral("Đã chép thông tin chẩn đoán"));

    scene.click(scene.inTop("diagnosticsOpenFolder"));
    QTRY_COMPARE(scene.launcher.opened, QStringList{a->store().dataDir});
    scene.click(scene.inTop("dialogAction"));
    QTRY_VERIFY(scene.top() == nullptr);
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }

  // A failed read of the cards leaves line 5 with the label alone, without a message.
  void cardsThatCannotBeRead() {
    NodeHarness h;
    TestNode& a = h.addStarted("a");
    diagnostics_dialog::setInterfaceSourceForTesting([]() -> QCoro::Task<QList<NetInterface>> {
      throw std::runtime_error("netlink refused");
      co_return QList<NetInterface>{};
    });
    dialog_scene::Scene scene(1000, 760, false, &h.clock());
    diagnostics_dialog::showDiagnostics(scene.page(), &a.node());
    QTRY_COMPARE(scene.topName(), QStringLiteral("diagnosticsDialog"));
    NodeHarness::settle();
    QCOMPARE(scene.inTop("diagnosticsSummary")->property("text").toString().split(u'\n')[4],
             QStringLiteral("Card mạng: "));
    QVERIFY(scene.notice().isEmpty());
  }

  // Screens: light and dark, wide and narrow (written only when screenshots are asked for).
  void looks_data() {
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QSize>("size");
    QTest::newRow("light-wide") << false << QSize(1280, 800);
    QTest::newRow("dark-wide") << true << QSize(1280, 800);
    QTest::newRow("light-narrow") << false << QSize(480, 640);
    QTest::newRow("dark-narrow") << true << QSize(480, 640);
  }
  void looks() {
    QFETCH(bool, dark);
    QFETCH(QSize, size);
    NodeHarness h;
    TestNode& a = h.addStarted("a");
    for (int i = 0; i < 80; ++i)
      AppLog::info(QStringLiteral("Đã kết nối với Lan (7F3A-19C2-0B44) qua mạng LAN, lượt %1").arg(i));
    diagnostics_dialog::setInterfaceSourceForTesting([]() -> QCoro::Task<QList<NetInterface>> {
      co_return QList<NetInterface>{{"eth0", {ip("192.168.1.20"), ip("10.0.0.7")}}};
    });
    dialog_scene::Scene scene(size.width(), size.height(), dark, &h.clock());
    app_test::QmlWarningWatch watch;
    diagnostics_dialog::showDiagnostics(scene.page(), &a.node());
    QTRY_COMPARE(scene.topName(), QStringLiteral("diagnosticsDialog"));
    QTRY_VERIFY(scene.inTop("diagnosticsSummary")->property("text").toString().contains("192.168.1.20"));
    QQuickItem* body = scene.inTop("diagnosticsBody");
    QTRY_COMPARE(body->width(), std::min(640.0, size.width() - 64.0));
    // The dialog's card stays inside the window.
    QQuickItem* card = scene.top()->findChild<QQuickItem*>("dialogCard");
    const QRectF box = card->mapRectToScene(QRectF(0, 0, card->width(), card->height()));
    QVERIFY(box.left() >= 0 && box.right() <= size.width() && box.top() >= 0 && box.bottom() <= size.height());
    scene.save(QStringLiteral("diagnostics-%1").arg(QString::fromLatin1(QTest::currentDataTag())));
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }
};

QTEST_MAIN(TestDiagnostics)
#include "test_diagnostics.moc"

}  // namespace test_diagnostics
