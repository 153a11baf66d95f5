/*
 * Checks how error reports are built, scrubbed, queued and posted, against an HTTP server in this
 * process and a clock the tests move by hand. The first tests call the scrubber and the report
 * builder directly and compare exact text and JSON. The later ones queue reports with them(),
 * start gui() as a task and compare its result with what is left in the queue and what the server
 * received. Server, clock and the on/off switch are renewed before each test; reporters are locals
 * that hold a reference to the clock, so the clock has to outlive them.
 */
#include "http_test_server.h"
#include "recording_clock.h"
#include "services/error_report.h"
#include "services_tasks.h"
#include "store/app_log.h"

#include <QNetworkProxy>
#include <QTcpServer>
#include <QtTest>

namespace test_error_report {

namespace {

// A type declared here, so that the expected error text can prove the full qualified type name is
// reported, anonymous namespace included.
struct StorageFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reports made here differ only in may, which lets the queue tests tell them apart by that field
// alone.
BaoCaoLoi report(const QString& may, timing::Clock& clock) {
  return BaoCaoLoi::tu(std::make_exception_ptr(std::runtime_error("x")), std::nullopt, may, {}, {}, clock);
}

// Keeps the queue's order, so comparing the result checks which reports are left and also their
// sequence.
QStringList machines(const QList<BaoCaoLoi>& queue) {
  QStringList out;
  for (const BaoCaoLoi& r : queue) out << r.may;
  return out;
}

// The level must stand directly before the prefix, so the same text logged at another level does
// not count. Matching with contains allows for whatever precedes the level in a line.
bool logged(const QString& prefix) {
  for (const QString& line : AppLog::recent()) {
    if (line.contains(QStringLiteral(" WARN ") + prefix)) return true;
  }
  return false;
}

}  // namespace

class TestErrorReport : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void initTestCase();
  void init();
  void cleanup();

  void scrubbing_data();
  void scrubbing();
  void reportFromException();
  void reportJson();
  void queueing();

  void sendAnswers_data();
  void sendAnswers();
  void sendNetworkFailures_data();
  void sendNetworkFailures();
  void sendHeadTimesOut();
  void sendWaitsWhileDisabled();
  void secondSendWhileBusy();
  void acceptedBatchRemovesExactlyItsReports();
  void reporterGoneWhileSending();

 private:
  // Both are made anew in init(), so requests, held answers and clock time do not carry over from
  // one test to the next.
  std::unique_ptr<HttpTestServer> _server;
  std::unique_ptr<RecordingClock> _clock;
  // Reporters get a lambda that reads this member through the captured this, so a test can flip it
  // after the reporter is built and the next call sees the new value.
  bool _enabled = true;
};

void TestErrorReport::initTestCase() {
  // The requests go to loopback and must reach the local server directly; a proxy configured on
  // the machine would otherwise change the outcome of the network tests.
  QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
  QNetworkProxyFactory::setUseSystemConfiguration(false);
}

void TestErrorReport::init() {
  _server = std::make_unique<HttpTestServer>();
  QVERIFY(_server->listen());
  // 2025-02-03T07:05:09.123Z
  _clock = std::make_unique<RecordingClock>(1'738'566'309'123);
  _enabled = true;
  // The log is shared by the whole process, and sendAnswers demands that a warning is absent which
  // other tests provoke on purpose.
  AppLog::resetForTesting();
}

void TestErrorReport::cleanup() {
  // The server goes first and the event loop then runs briefly, so that closing connections can be
  // dealt with while the clock still exists.
  _server.reset();
  spinBriefly();
  _clock.reset();
}

void TestErrorReport::scrubbing_data() {
  QTest::addColumn<QString>("line");
  QTest::addColumn<QString>("scrubbed");
  // Forty hex digits and a dotted address are replaced separately, and the words between them
  // stay. The next row shows that a port after the address is kept.
  QTest::newRow("peer id and address")
      << "Mất kết nối với 0123456789abcdef0123456789abcdef01234567 tại 192.168.1.20 lúc nãy"
      << "Mất kết nối với <uid> tại <địa chỉ> lúc nãy";
  QTest::newRow("address with port") << "nối 10.0.0.5:45821 hỏng"
                                     << "nối <địa chỉ>:45821 hỏng";
  // A path is replaced in two parts: the folders become one marker, the file name another. Names
  // such as settings.json and app.1.log in the next rows survive, since they tell nothing about
  // the user.
  QTest::newRow("conversation file in a path") << "Không đọc được /home/user/data/chats/0123456789abcdef.json: hỏng"
                                               << "Không đọc được <đường dẫn>/<tệp>: hỏng";
  QTest::newRow("kept file name") << "Ghi /home/user/data/settings.json"
                                  << "Ghi <đường dẫn>/settings.json";
  QTest::newRow("path at the start") << "/var/lib/tessaro/logs/app.1.log"
                                     << "<đường dẫn>/app.1.log";
  // The blank between the path and the colon is swallowed with the path, so the expected text has
  // none.
  QTest::newRow("path trailing space dropped") << "mở /a/b/c.txt : hỏng"
                                               << "mở <đường dẫn>/<tệp>: hỏng";
  QTest::newRow("path after unicode space") << QString("mở\u00A0/home/an/x") << QString("mở\u00A0<đường dẫn>/<tệp>");
  // A slash opens a path at the start of the line or after white space. Here the slashes follow a
  // letter, a colon or another slash, so both words stay whole.
  QTest::newRow("slash inside a word is no path") << "a/b và https://h/x"
                                                  << "a/b và https://h/x";
  // A Windows path becomes a single marker, file name included; even settings.json, kept in a Unix
  // path, is lost in the next row.
  QTest::newRow("windows path") << "Mở C:\\Users\\user\\file.txt thất bại"
                                << "Mở <đường dẫn> thất bại";
  QTest::newRow("windows path with kept name") << "D:\\data\\settings.json"
                                               << "<đường dẫn>";
  QTest::newRow("upper-case fingerprint") << "vân tay ABCD-EF01-2345."
                                          << "vân tay <uid>.";
  QTest::newRow("lower-case fingerprint stays") << "vân tay abcd-ef01-2345."
                                                << "vân tay abcd-ef01-2345.";
  // Each pair of quotes is handled by itself. A match reaching from the first quote to the last
  // would also swallow the word between the two names.
  QTest::newRow("quoted passage") << "Tên \"Nguyễn Văn A\" và \"B\" đổi"
                                  << "Tên \"<đã lọc>\" và \"<đã lọc>\" đổi";
  // The result has no path marker inside the quotes: the whole passage is replaced, whatever it
  // contains.
  QTest::newRow("quotes hide a path") << "đọc \"/home/an/x.json\""
                                      << "đọc \"<đã lọc>\"";
  // The stem has ten hex digits and is replaced while the extension stays. Seven digits, as in
  // deadbee.json below, are too few.
  QTest::newRow("hex-named part file") << "xóa deadbeef01.part rồi"
                                       << "xóa <hội thoại>.part rồi";
  QTest::newRow("hex-named other file") << "mở deadbeef01.txt"
                                        << "mở <hội thoại>.txt";
  QTest::newRow("short hex stays") << "mã deadbee.json"
                                   << "mã deadbee.json";
  QTest::newRow("e-mail") << "gửi an.nguyen+x@cong-ty.com.vn xong"
                          << "gửi <thư> xong";
  QTest::newRow("nothing to scrub") << "Khởi động xong"
                                    << "Khởi động xong";
  QTest::newRow("empty") << ""
                         << "";
  // The limit counts the text without the ellipsis: 400 characters become 300 plus the mark, while
  // exactly 300 in the next row stay unmarked.
  QTest::newRow("long line cut") << QString(400, QLatin1Char('a')) << QString(300, QLatin1Char('a')) + "…";
  QTest::newRow("exactly 300 kept") << QString(300, QLatin1Char('b')) << QString(300, QLatin1Char('b'));
  // Each emoji takes two UTF-16 units, so the line has 299 + 4 = 303. A cut at 300 would fall
  // between the halves of the first emoji; the text is cut at 299 instead.
  QTest::newRow("cut never splits a character")
      << QString(299, QLatin1Char('c')) + QStringLiteral("😀😀") << QString(299, QLatin1Char('c')) + QStringLiteral("…");
}

void TestErrorReport::scrubbing() {
  QFETCH(QString, line);
  QFETCH(QString, scrubbed);
  QCOMPARE(error_report::locDongNhatKy(line), scrubbed);
}

void TestErrorReport::reportFromException() {
  QStringList stack;
  // Blank lines are mixed in to show that they are dropped before the limit of 12 is applied.
  // Cutting first would leave only #0 to #6 among the first 12 lines.
  for (int i = 0; i < 30; ++i) {
    stack << QStringLiteral("#%1 at /home/an/src/file%1.cpp:10").arg(i);
    if (i % 3 == 0) stack << QString() << QStringLiteral("   \t");
  }
  QStringList log;
  // Of 25 log lines the newest 20 are kept, so the first one left is number 5. The stack is cut
  // the other way round and keeps its beginning.
  for (int i = 0; i < 25; ++i) log << QStringLiteral("dòng %1 từ 10.1.2.3").arg(i);
  const TinhTrangMang mang{true, false, 3};
  const BaoCaoLoi r = BaoCaoLoi::tu(std::make_exception_ptr(StorageFailure("không ghi được /home/an/x.json")),
                                    stack.join(QLatin1Char('\n')), QStringLiteral("m1"), mang, log, *_clock);
  QCOMPARE(r.loi, QStringLiteral(
                      "test_error_report::(anonymous namespace)::StorageFailure: không ghi được <đường dẫn>/<tệp>"));
  QCOMPARE(r.viTri.size(), 12);
  QCOMPARE(r.viTri.first(), QStringLiteral("#0 at <đường dẫn>/<tệp>:10"));
  QCOMPARE(r.viTri.last(), QStringLiteral("#11 at <đường dẫn>/<tệp>:10"));
  QCOMPARE(r.nhatKy.size(), 20);
  QCOMPARE(r.nhatKy.first(), QStringLiteral("dòng 5 từ <địa chỉ>"));
  QCOMPARE(r.nhatKy.last(), QStringLiteral("dòng 24 từ <địa chỉ>"));
  QCOMPARE(r.may, QStringLiteral("m1"));
  // These values are written out here and again in reportJson, so both tests need editing when the
  // reported ones change.
  QCOMPARE(r.ban, QStringLiteral("0.30.2"));
  QCOMPARE(r.nen, QStringLiteral("linux"));
  // Equal milliseconds say nothing about the zone, hence the separate check that the time is held
  // as local time.
  QCOMPARE(r.luc.toMSecsSinceEpoch(), _clock->nowMs());
  QCOMPARE(r.luc.timeSpec(), Qt::LocalTime);

  // Few log lines are all attached; an exception that is no std::exception still names its type.
  const BaoCaoLoi odd = BaoCaoLoi::tu(std::make_exception_ptr(42), std::nullopt, "m", {}, {"a", "b"}, *_clock);
  QCOMPARE(odd.loi, QStringLiteral("int: "));
  QVERIFY(odd.viTri.isEmpty());
  QCOMPARE(odd.nhatKy, (QStringList{"a", "b"}));

  // Kind and text given as strings are joined with a colon and scrubbed like an exception's text;
  // a stack of nothing but line feeds yields no frames.
  const BaoCaoLoi script = BaoCaoLoi::tu(QStringLiteral("TypeError"), QStringLiteral("x is \"undefined\""),
                                         QStringLiteral("\n\n"), "m", {}, {}, *_clock);
  QCOMPARE(script.loi, QStringLiteral("TypeError: x is \"<đã lọc>\""));
  QVERIFY(script.viTri.isEmpty());
}

void TestErrorReport::reportJson() {
  const BaoCaoLoi r =
      BaoCaoLoi::tu(QStringLiteral("E"), QStringLiteral("t"), QStringLiteral("s1\ns2"),
                    QStringLiteral("0123456789abcdef0123456789abcdef"), TinhTrangMang{false, true, 2}, {"l1"}, *_clock);
  // Compared as bytes, which fixes key order, spacing and the time format: luc is written in UTC
  // although the report holds local time. Only hdh depends on the machine, so it is computed and
  // passed through the same JSON writer to get equal escaping.
  const QByteArray expected =
      "{\"may\":\"0123456789abcdef0123456789abcdef\",\"ban\":\"0.30.2\",\"nen\":\"linux\","
      "\"hdh\":" +
      json::dump(json::toStd(error_report::osVersion())) +
      ",\"loi\":\"E: t\",\"viTri\":[\"s1\",\"s2\"],\"luc\":\"2025-02-03T07:05:09.123Z\","
      "\"nhatKy\":[\"l1\"],\"mang\":{\"lan\":false,\"relay\":true,\"peers\":2}}";
  QCOMPARE(json::dump(r.toJson()), expected);

  // An empty log leaves nhatKy out altogether, whereas an empty stack is still written as an empty
  // array.
  const BaoCaoLoi bare = BaoCaoLoi::tu(QStringLiteral("E"), QString(), std::nullopt, "m", {}, {}, *_clock);
  const Json j = bare.toJson();
  QVERIFY(!j.contains("nhatKy"));
  QCOMPARE(j.at("viTri"), Json::array());
  std::vector<std::string> keys;
  // The expected order is not alphabetical, so this also checks that the keys come out in the
  // order they are listed here.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  QCOMPARE(keys, (std::vector<std::string>{"may", "ban", "nen", "hdh", "loi", "viTri", "luc", "mang"}));

  QCOMPARE(NguoiBaoLoi::batchBody({r, bare}),
           "{\"bao\":[" + json::dump(r.toJson()) + "," + json::dump(bare.toJson()) + "]}");
}

void TestErrorReport::queueing() {
  NguoiBaoLoi reporter(
      _server->url("/api/loi"), [this] { return _enabled; }, *_clock);
  // Turned off after the reporter is built, which shows that the switch is asked at each them()
  // and not just once.
  _enabled = false;
  reporter.them(report("off", *_clock));
  QVERIFY(reporter.queue().isEmpty());
  _enabled = true;
  // One more than the queue holds: the 51st report pushes out the oldest, leaving 2 to 51.
  for (int i = 1; i <= 51; ++i) reporter.them(report(QString::number(i), *_clock));
  QCOMPARE(reporter.queue().size(), 50);
  QCOMPARE(reporter.queue().first().may, QStringLiteral("2"));
  QCOMPARE(reporter.queue().last().may, QStringLiteral("51"));
  // A switch that throws counts as off.
  NguoiBaoLoi broken(
      _server->url("/api/loi"), []() -> bool { throw std::runtime_error("settings gone"); }, *_clock);
  broken.them(report("x", *_clock));
  QVERIFY(broken.queue().isEmpty());
}

// Acceptance depends on the status being 2xx. The accepted rows also vary how the end of the body
// is marked, since each kind of answer has to be read to completion.
void TestErrorReport::sendAnswers_data() {
  QTest::addColumn<int>("status");
  QTest::addColumn<HttpTestServer::Framing>("framing");
  QTest::addColumn<bool>("accepted");
  QTest::newRow("204") << 204 << HttpTestServer::Framing::length << true;
  QTest::newRow("200 chunked body") << 200 << HttpTestServer::Framing::chunked << true;
  QTest::newRow("299 body ended by close") << 299 << HttpTestServer::Framing::close << true;
  QTest::newRow("503") << 503 << HttpTestServer::Framing::length << false;
  QTest::newRow("400") << 400 << HttpTestServer::Framing::length << false;
  QTest::newRow("302 not followed") << 302 << HttpTestServer::Framing::length << false;
}

void TestErrorReport::sendAnswers() {
  QFETCH(int, status);
  QFETCH(HttpTestServer::Framing, framing);
  QFETCH(bool, accepted);
  // Location is sent with every status, so the 302 row has a target that a followed redirect would
  // hit; the count for /elsewhere below would then not be zero.
  _server->route("/api/loi", {.status = status,
                              .headers = {{"Location", _server->url("/elsewhere").toUtf8()}},
                              .body = QByteArray(5000, 'k'),
                              .framing = framing,
                              .chunkSize = 333});
  NguoiBaoLoi reporter(
      _server->url("/api/loi"), [this] { return _enabled; }, *_clock);
  reporter.them(report("a", *_clock));
  reporter.them(report("b", *_clock));
  // Taken before sending, because an accepted answer empties the queue.
  const QByteArray body = NguoiBaoLoi::batchBody(reporter.queue());
  StartedTask<int> task(reporter.gui());
  QVERIFY(task.wait());
  // The result is the number of reports the server accepted. On refusal it is 0 and both stay
  // queued for a later attempt.
  QCOMPARE(task.result(), accepted ? 2 : 0);
  QCOMPARE(reporter.queue().size(), accepted ? 0 : 2);
  QVERIFY(!reporter.busy());
  QCOMPARE(_server->requests().size(), 1);
  const auto& request = _server->requests().first();
  QCOMPARE(request.method, QByteArray("POST"));
  QCOMPARE(request.target, QByteArray("/api/loi"));
  QCOMPARE(request.headers.value("content-type"), QByteArray("application/json; charset=utf-8"));
  QCOMPARE(request.body, body);
  QCOMPARE(_server->requestCount("/elsewhere"), 0);
  // An HTTP refusal is still an answer, so this warning is left to failures of the transfer
  // itself, as in sendNetworkFailures.
  QVERIFY(!logged(QStringLiteral("Không gửi được báo cáo lỗi: ")));
}

void TestErrorReport::sendNetworkFailures_data() {
  // "refused" and "broken" are keywords that the test turns into a URL; other values are used as
  // the endpoint unchanged.
  QTest::addColumn<QString>("endpoint");
  QTest::newRow("connection refused") << "refused";
  QTest::newRow("answer broken off") << "broken";
  QTest::newRow("plain http elsewhere refused") << "http://127.0.0.2:9/api/loi";
  QTest::newRow("not a web address") << "mailto:x@example.com";
}

void TestErrorReport::sendNetworkFailures() {
  QFETCH(QString, endpoint);
  QString url = endpoint;
  if (endpoint == QLatin1String("refused")) {
    // Listening on port 0 gets a free port from the system. The server is destroyed at the end of
    // this block, so nobody listens on that port when the reporter connects.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    url = QStringLiteral("http://127.0.0.1:%1/api/loi").arg(closed.serverPort());
  } else if (endpoint == QLatin1String("broken")) {
    // The answer stops short of its 1000-byte body, and an incomplete answer must not remove the
    // report.
    _server->route("/api/loi", {.body = QByteArray(1000, 'x'), .breakAfter = 10});
    url = _server->url("/api/loi");
  }
  NguoiBaoLoi reporter(
      QUrl(url), [this] { return _enabled; }, *_clock);
  reporter.them(report("a", *_clock));
  StartedTask<int> task(reporter.gui());
  QVERIFY(task.wait());
  QCOMPARE(task.result(), 0);
  QCOMPARE(machines(reporter.queue()), QStringList{"a"});
  QVERIFY(!reporter.busy());
  QVERIFY(logged(QStringLiteral("Không gửi được báo cáo lỗi: ")));
}

void TestErrorReport::sendHeadTimesOut() {
  _server->route("/api/loi", {.noHead = true});
  NguoiBaoLoi reporter(
      _server->url("/api/loi"), [this] { return _enabled; }, *_clock);
  reporter.them(report("a", *_clock));
  StartedTask<int> task(reporter.gui());
  QVERIFY(spinUntil([&] { return _server->requestCount("/api/loi") == 1; }));
  // The head's limit counts from the request's sending as the reporter learns it, a little
  // after the server has it: the clock moves once the head's timer is there.
  QVERIFY(spinUntil([&] { return _clock->scheduled.contains(error_report::kHeadTimeoutMs); }));
  spinBriefly();
  // One millisecond short of the limit the send must still be pending; the single step further
  // down then ends it, which pins the limit exactly.
  _clock->advance(error_report::kHeadTimeoutMs - 1);
  spinBriefly();
  QVERIFY(!task.done());
  QVERIFY(reporter.busy());
  _clock->advance(1);
  QVERIFY(task.wait());
  QCOMPARE(task.result(), 0);
  QCOMPARE(reporter.queue().size(), 1);
  QVERIFY(!reporter.busy());
  QVERIFY(logged(QStringLiteral("Không gửi được báo cáo lỗi: ")));
  // Timing out must also drop the connection, not just finish the task and leave the socket open.
  QVERIFY(spinUntil([&] { return _server->connectionsOpen() == 0; }));
}

void TestErrorReport::sendWaitsWhileDisabled() {
  _server->route("/api/loi", {.status = 204});
  NguoiBaoLoi reporter(
      _server->url("/api/loi"), [this] { return _enabled; }, *_clock);
  reporter.them(report("a", *_clock));
  // The report was queued while sending was allowed. gui() asks the switch again, returns 0
  // without a request and keeps the report for later.
  _enabled = false;
  StartedTask<int> off(reporter.gui());
  QVERIFY(off.wait());
  QCOMPARE(off.result(), 0);
  QCOMPARE(reporter.queue().size(), 1);
  QCOMPARE(_server->requests().size(), 0);
  _enabled = true;
  StartedTask<int> on(reporter.gui());
  QVERIFY(on.wait());
  QCOMPARE(on.result(), 1);
  // An empty queue sends nothing.
  StartedTask<int> empty(reporter.gui());
  QVERIFY(empty.wait());
  QCOMPARE(empty.result(), 0);
  QCOMPARE(_server->requests().size(), 1);
}

void TestErrorReport::secondSendWhileBusy() {
  _server->route("/api/loi", {.status = 204, .hold = true});
  NguoiBaoLoi reporter(
      _server->url("/api/loi"), [this] { return _enabled; }, *_clock);
  reporter.them(report("a", *_clock));
  StartedTask<int> first(reporter.gui());
  // Once the server holds the request, the first send is certainly in flight, so the second call
  // meets a busy reporter.
  QVERIFY(spinUntil([&] { return _server->heldCount() == 1; }));
  QVERIFY(reporter.busy());
  StartedTask<int> second(reporter.gui());
  QVERIFY(second.wait());
  // The second call ends at once with 0 instead of waiting or posting the same report again; the
  // first still finishes normally.
  QCOMPARE(second.result(), 0);
  _server->releaseHeld();
  QVERIFY(first.wait());
  QCOMPARE(first.result(), 1);
  QCOMPARE(_server->requests().size(), 1);
  QVERIFY(reporter.queue().isEmpty());
}

void TestErrorReport::acceptedBatchRemovesExactlyItsReports() {
  _server->route("/api/loi", {.status = 204, .hold = true});
  NguoiBaoLoi reporter(
      _server->url("/api/loi"), [this] { return _enabled; }, *_clock);
  for (const char* may : {"a", "b", "c"}) reporter.them(report(may, *_clock));
  StartedTask<int> task(reporter.gui());
  QVERIFY(spinUntil([&] { return _server->heldCount() == 1; }));
  // While the batch is in flight the queue overflows: "a" and "b" drop out of it.
  QStringList later;
  // With the three in flight that makes 52 reports for 50 places. Left are "c" and n0 to n48.
  for (int i = 0; i < 49; ++i) {
    later << QStringLiteral("n%1").arg(i);
    reporter.them(report(later.last(), *_clock));
  }
  QCOMPARE(reporter.queue().size(), 50);
  _server->releaseHeld();
  QVERIFY(task.wait());
  // The result counts the batch as sent, not what was still there to remove. Taking three entries
  // off the front instead would lose n0 and n1, which were not posted.
  QCOMPARE(task.result(), 3);
  // Only "c" of the batch was still queued; every report queued later stays.
  QCOMPARE(machines(reporter.queue()), later);
}

void TestErrorReport::reporterGoneWhileSending() {
  _server->route("/api/loi", {.status = 204, .hold = true});
  auto reporter = std::make_unique<NguoiBaoLoi>(
      _server->url("/api/loi"), [this] { return _enabled; }, *_clock);
  reporter->them(report("a", *_clock));
  StartedTask<int> task(reporter->gui());
  QVERIFY(spinUntil([&] { return _server->heldCount() == 1; }));
  // Destroyed while its gui() is suspended on the held answer. The task must still finish, with 0
  // despite the 204, because there is no queue left to update.
  reporter.reset();
  _server->releaseHeld();
  QVERIFY(task.wait());
  QCOMPARE(task.result(), 0);
}

// The tests need an event loop but no window system, so an application object without a GUI is
// enough.
QTEST_GUILESS_MAIN(TestErrorReport)
#include "test_error_report.moc"

}  // namespace test_error_report
