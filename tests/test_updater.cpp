/*
 * Runs the updater's pure helpers on tables of inputs, and drives whole checks and downloads
 * against a small HTTP server on loopback. A network test sets up a route on that server, builds
 * an Updater with its address and the recording clock, starts check() or download() as a task, and
 * lets events run until the task ends. Time moves only when a test advances the clock, so a limit
 * can be tested to the millisecond without waiting for it. Server, temporary folder and clock are
 * made anew before each test row and taken down after it, in an order that lets the sockets finish
 * first.
 */
#include "crypto.h"
#include "encoding.h"
#include "files.h"
#include "http_test_server.h"
#include "recording_clock.h"
#include "services/http_call.h"
#include "services/updater.h"
#include "services_tasks.h"

#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

// Table columns keep their values in a QVariant, so a type used in addColumn and QFETCH has to be
// declared as a metatype. The macro specialises a Qt template and therefore stands outside the
// namespace.
Q_DECLARE_METATYPE(HttpTestServer::Framing)
Q_DECLARE_METATYPE(std::optional<UpdateFailure>)

namespace test_updater {

namespace {

// Gives the digest as hex text, the form UpdateInfo carries it in.
QString sha256Hex(const QByteArray& data) { return encoding::hexEncode(crypto::sha256(data)); }

// Builds a manifest with the installer under updater::installerKey(), so the same rows are usable
// on whichever platform runs them. An empty sha leaves the member out instead of writing an empty
// string. The notes hold letters outside ASCII, and checkAgainstServer() compares them to see that
// UTF-8 survives the trip.
QByteArray manifest(const QString& version, const QString& url, const QString& sha = {}) {
  Json installer = Json::object();
  installer["url"] = json::toStd(url);
  if (!sha.isEmpty()) installer["sha256"] = json::toStd(sha);
  Json m = Json::object();
  m["version"] = json::toStd(version);
  m["notes"] = "Sửa lỗi";
  m[updater::installerKey()] = installer;
  return json::dump(m);
}

// An installer-like body of n bytes that is not all one value.
QByteArray installerBytes(int n) {
  QByteArray data(n, Qt::Uninitialized);
  // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, while byte 256
  // is (1792 + 1) & 0xff = 1. A piece that is lost, doubled or misplaced is then likely to change
  // the content and not just the length. The loop sets each byte, which the uninitialised array
  // needs.
  for (int i = 0; i < n; ++i) data[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return data;
}

// Uses lstat, so a symbolic link reports its own mode and not that of its target. The mask drops
// the file type and keeps the permission, set-id and sticky bits. A failed call gives -1, which
// equals no real mode.
int modeOf(const QString& path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Whether a reply of the updater has its response head (Qt sets the status before it
// signals the head, so the updater has seen the head too).
bool headArrived(Updater& updater) {
  // The replies are looked up as descendants of the updater's client. With no reply yet the list
  // is empty and any_of gives false, so a test can poll this before the request exists.
  const QList<QNetworkReply*> replies = updater.client().findChildren<QNetworkReply*>();
  return std::any_of(replies.begin(), replies.end(), [](QNetworkReply* reply) {
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
  });
}

// Hidden and system entries are listed too, so a partial file with a dot name or a dangling link
// can't go unnoticed. A folder that doesn't exist gives an empty list, so isEmpty() also holds
// where a download never created it.
QStringList entries(const QString& dir) {
  return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

}  // namespace

// Qt Test calls the private slots in the order they are declared. A slot ending in _data fills the
// table for the slot of the same name, and init() and cleanup() run around every row of it, so no
// row sees the requests or files of another.
class TestUpdater : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void initTestCase();
  void init();
  void cleanup();

  void versions_data();
  void versions();
  void manifests_data();
  void manifests();
  void allowedUrls_data();
  void allowedUrls();
  void installerNames_data();
  void installerNames();
  void outOfSpace_data();
  void outOfSpace();

  void checkAgainstServer_data();
  void checkAgainstServer();
  void checkRefusedWithoutRequest_data();
  void checkRefusedWithoutRequest();
  void checkTimesOut_data();
  void checkTimesOut();
  void checkConnectionRefused();
  void checkFollowsOnlyAllowedRedirects();
  void checkRefusesUntrustedCertificate();

  void downloadSucceeds_data();
  void downloadSucceeds();
  void downloadFails_data();
  void downloadFails();
  void downloadDiskFull_data();
  void downloadDiskFull();
  void downloadStallTimesOut();
  void downloadHeadNeverArrives();
  void downloadNameStaysInFolder_data();
  void downloadNameStaysInFolder();
  void downloadFolderIsPrivate();
  void downloadRefusesForeignOrLinkedFolder();
  void closeAndDestroyDuringDownload();
  void launchInstaller();

 private:
  // Describes an installer at this path of the test server, with the digest of the given body. A
  // route that serves other bytes therefore leads to a digest mismatch, unless the test replaces
  // the digest. Needs the server that init() starts.
  UpdateInfo infoFor(const QString& path, const QByteArray& body) const {
    return UpdateInfo{QStringLiteral("0.31.0"), QString(), _server->url(path), sha256Hex(body)};
  }

  std::unique_ptr<HttpTestServer> _server;
  std::unique_ptr<QTemporaryDir> _tmp;
  // Each Updater works on this clock itself, so it has to outlive them. They are locals of the
  // tests, and the clock goes only in cleanup().
  std::unique_ptr<RecordingClock> _clock;
  // Only a path: init() doesn't create the folder, so a download has to make it unless the test
  // did so first.
  QString _folder;
};

void TestUpdater::initTestCase() {
  // Loopback only: never through a proxy that the environment might name.
  QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
  QNetworkProxyFactory::setUseSystemConfiguration(false);
}

void TestUpdater::init() {
  // A new server for each row starts with no routes and with its request counts at zero, which the
  // exact counts in the tests rely on.
  _server = std::make_unique<HttpTestServer>();
  QVERIFY(_server->listen());
  _tmp = std::make_unique<QTemporaryDir>();
  QVERIFY(_tmp->isValid());
  _folder = _tmp->path() + QStringLiteral("/tessaro-update");
  _clock = std::make_unique<RecordingClock>();
}

void TestUpdater::cleanup() {
  // Injected faults are global to the files functions, not part of the fixture. Clearing them here
  // keeps a row that failed halfway from breaking file writes in the next one.
  files::clearFaults();
  _server.reset();
  // Closing the server leaves events for the sockets at both ends. They are handled here, while
  // the clock and the temporary folder still exist.
  spinBriefly();
  _clock.reset();
  _tmp.reset();
}

void TestUpdater::versions_data() {
  QTest::addColumn<QString>("candidate");
  QTest::addColumn<QString>("current");
  QTest::addColumn<bool>("newer");
  // The parts compare as numbers: 10 is above 2, while as text "10" would sort before "2".
  QTest::newRow("patch ten over two") << "0.30.10"
                                      << "0.30.2" << true;
  QTest::newRow("minor") << "0.31"
                         << "0.30.2" << true;
  QTest::newRow("build suffix ignored") << "0.30.2+5"
                                        << "0.30.2" << false;
  QTest::newRow("suffix letters dropped") << "0.30.3-beta"
                                          << "0.30.2" << true;
  // What follows the numbers is dropped, so a beta of the running version is equal to it and is
  // not offered.
  QTest::newRow("beta counts as release") << "0.30.2-beta"
                                          << "0.30.2" << false;
  QTest::newRow("same") << "0.30.2"
                        << "0.30.2" << false;
  QTest::newRow("older") << "0.30.1"
                         << "0.30.2" << false;
  // "0.30" reads as 0.30.0, and 0 is below 2 in the third part.
  QTest::newRow("shorter missing counts as zero") << "0.30"
                                                  << "0.30.2" << false;
  QTest::newRow("trailing zero equal") << "0.30.2.0"
                                       << "0.30.2" << false;
  QTest::newRow("major one") << "1"
                             << "0.30.2" << true;
  QTest::newRow("v prefix") << "v0.30.3"
                            << "0.30.2" << true;
  QTest::newRow("empty") << ""
                         << "0.30.2" << false;
  // The current version is the lowest possible, so this row fails if letters ever count for more
  // than zero.
  QTest::newRow("garbage") << "abc"
                           << "0.0.0" << false;
  QTest::newRow("leading zeros") << "0.030.02"
                                 << "0.30.2" << false;
  // The second part doesn't fit in 64 bits. It must still rank above 30 and not wrap round to
  // something small or fail to parse.
  QTest::newRow("huge part") << "0.99999999999999999999999"
                             << "0.30.2" << true;
  // Both second parts are past 64 bits here, and the candidate must still not come out as newer.
  QTest::newRow("huge against huger") << "0.99999999999999999999999"
                                      << "0.999999999999999999999990" << false;
}

void TestUpdater::versions() {
  QFETCH(QString, candidate);
  QFETCH(QString, current);
  QFETCH(bool, newer);
  QCOMPARE(updater::isNewerVersion(candidate, current), newer);
}

void TestUpdater::manifests_data() {
  QTest::addColumn<QByteArray>("text");
  QTest::addColumn<bool>("usable");
  QTest::addColumn<QString>("notes");
  QTest::addColumn<bool>("hasSha");
  const QByteArray key = updater::installerKey();
  // Puts the JSON together as text, so that rows can hold wrong types and leave members out. The
  // rest goes before the installer and has to bring its own trailing comma: with the key linux,
  // the installer {"url":"u"} and the rest "version":"1", the result is
  // {"version":"1","linux":{"url":"u"}}.
  const auto m = [&key](const QByteArray& installer, const QByteArray& rest = {}) {
    return "{" + rest + "\"" + key + "\":" + installer + "}";
  };
  QTest::newRow("full") << m("{\"url\":\"https://h/s.exe\",\"sha256\":\"ab\"}", "\"version\":\"1\",\"notes\":\"n\",")
                        << true << "n" << true;
  QTest::newRow("no notes, no sha") << m("{\"url\":\"https://h/s.exe\"}", "\"version\":\"1\",") << true << "" << false;
  // The url "u" is enough here: reading a manifest asks for non-empty text, and whether the
  // address may be used is a separate question that allowedUrls() covers.
  QTest::newRow("other keys ignored") << m("{\"url\":\"u\",\"x\":1}", "\"version\":\"1\",\"y\":[],") << true << ""
                                      << false;
  QTest::newRow("no url") << m("{\"sha256\":\"ab\"}", "\"version\":\"1\",") << false << "" << false;
  QTest::newRow("empty url") << m("{\"url\":\"\"}", "\"version\":\"1\",") << false << "" << false;
  QTest::newRow("url not a string") << m("{\"url\":5}", "\"version\":\"1\",") << false << "" << false;
  QTest::newRow("no version") << m("{\"url\":\"u\"}") << false << "" << false;
  QTest::newRow("empty version") << m("{\"url\":\"u\"}", "\"version\":\"\",") << false << "" << false;
  QTest::newRow("number version") << m("{\"url\":\"u\"}", "\"version\":1,") << false << "" << false;
  // Notes may be absent, but notes of a wrong type make the whole manifest unusable; they are not
  // read as empty.
  QTest::newRow("notes of another type") << m("{\"url\":\"u\"}", "\"version\":\"1\",\"notes\":3,") << false << ""
                                         << false;
  QTest::newRow("notes null") << m("{\"url\":\"u\"}", "\"version\":\"1\",\"notes\":null,") << false << "" << false;
  QTest::newRow("sha of another type") << m("{\"url\":\"u\",\"sha256\":true}", "\"version\":\"1\",") << false << ""
                                       << false;
  QTest::newRow("installer not an object") << m("\"https://h/s.exe\"", "\"version\":\"1\",") << false << "" << false;
  // Names the platform that this build is not: windows where the key is linux, otherwise linux.
  // The manifest is well formed, but has nothing to install here.
  QTest::newRow("installer of the other platform only")
      << QByteArray(key == "linux" ? "{\"version\":\"1\",\"windows\":{\"url\":\"u\"}}"
                                   : "{\"version\":\"1\",\"linux\":{\"url\":\"u\"}}")
      << false << "" << false;
  QTest::newRow("array") << QByteArray("[1,2]") << false << "" << false;
}

void TestUpdater::manifests() {
  QFETCH(QByteArray, text);
  QFETCH(bool, usable);
  QFETCH(QString, notes);
  QFETCH(bool, hasSha);
  const auto info = UpdateInfo::fromManifest(json::parse(text));
  QCOMPARE(info.has_value(), usable);
  // For the unusable rows the notes and hasSha columns are only fillers, as there is no info to
  // compare them with.
  if (!info) return;
  QCOMPARE(info->notes, notes);
  QCOMPARE(info->sha256.has_value(), hasSha);
}

void TestUpdater::allowedUrls_data() {
  QTest::addColumn<QString>("url");
  QTest::addColumn<bool>("allowed");
  QTest::newRow("https") << "https://updates.example.com/update.json" << true;
  QTest::newRow("https upper-case scheme") << "HTTPS://Updates.Example.com/update.json" << true;
  QTest::newRow("https with port") << "https://10.0.0.1:8443/u" << true;
  QTest::newRow("http loopback address") << "http://127.0.0.1:8080/update.json" << true;
  QTest::newRow("http localhost") << "http://localhost/update.json" << true;
  QTest::newRow("http localhost upper case") << "http://LOCALHOST:1/x" << true;
  QTest::newRow("http other host") << "http://updates.example.com/update.json" << false;
  QTest::newRow("http other loopback address") << "http://127.0.0.2/update.json" << false;
  // A comparison by prefix would let this host through, although it can resolve to a machine
  // anywhere.
  QTest::newRow("http host that starts like loopback") << "http://127.0.0.1.example.com/x" << false;
  QTest::newRow("http localhost lookalike") << "http://localhost.example.com/x" << false;
  QTest::newRow("ftp") << "ftp://127.0.0.1/x" << false;
  QTest::newRow("file") << "file:///etc/passwd" << false;
  QTest::newRow("no scheme") << "updates.example.com/update.json" << false;
  QTest::newRow("https without host") << "https:///update.json" << false;
  QTest::newRow("empty") << "" << false;
  QTest::newRow("bad characters") << "https://exa mple.com/x" << false;
}

void TestUpdater::allowedUrls() {
  QFETCH(QString, url);
  QFETCH(bool, allowed);
  QCOMPARE(Updater::isAllowedUrl(url), allowed);
}

void TestUpdater::installerNames_data() {
  QTest::addColumn<QString>("url");
  QTest::addColumn<QString>("name");
  // Expected whenever the last part of the path can't serve as a plain file name. The url then
  // doesn't fail; the file just gets this fixed name.
  const QString fallback = QStringLiteral("tessaro-update");
  QTest::newRow("plain") << "https://h/dl/Tessaro-Setup-0.31.exe"
                         << "Tessaro-Setup-0.31.exe";
  // The name comes from the path alone. Taking what follows the last slash of the whole url would
  // give "z" here.
  QTest::newRow("query ignored") << "https://h/dl/setup.exe?x=/y/z"
                                 << "setup.exe";
  QTest::newRow("fragment ignored") << "https://h/dl/setup.exe#a/b"
                                    << "setup.exe";
  QTest::newRow("escaped space") << "https://h/dl/setup%20v2.exe"
                                 << "setup v2.exe";
  QTest::newRow("unicode") << "https://h/dl/C%C3%A0i%20%C4%91%E1%BA%B7t.exe"
                           << "Cài đặt.exe";
  QTest::newRow("path ends in slash") << "https://h/dl/" << fallback;
  QTest::newRow("no path") << "https://h" << fallback;
  QTest::newRow("dot") << "https://h/dl/." << fallback;
  QTest::newRow("dot dot") << "https://h/dl/.." << fallback;
  // %2E%2E decodes to "..", so the name has to be judged after decoding and not as it stands in
  // the url.
  QTest::newRow("escaped dot dot") << "https://h/dl/%2E%2E" << fallback;
  // Decodes to ../../.bashrc. The slashes appear only after the path was split, so the decoded
  // name must be checked for them again.
  QTest::newRow("escaped slash") << "https://h/dl/..%2F..%2F.bashrc" << fallback;
  QTest::newRow("escaped backslash") << "https://h/dl/..%5C..%5Cx.exe" << fallback;
  // On Windows a colon after a letter names a drive, so such a name could point out of the folder.
  QTest::newRow("drive colon") << "https://h/dl/C:setup.exe" << fallback;
  QTest::newRow("escaped colon") << "https://h/dl/C%3A%5Cx.exe" << fallback;
  QTest::newRow("NUL") << "https://h/dl/setup%00.exe" << fallback;
  QTest::newRow("line feed") << "https://h/dl/setup%0A.exe" << fallback;
  QTest::newRow("delete character") << "https://h/dl/setup%7F.exe" << fallback;
  // %C2%85 is the UTF-8 form of U+0085, a control character that a check of the ASCII range alone
  // would miss.
  QTest::newRow("C1 control") << "https://h/dl/setup%C2%85.exe" << fallback;
  // 240 letters and ".exe" make 244 characters. The limit is thus stricter than the 255 bytes that
  // Linux allows for a file name.
  QTest::newRow("too long") << "https://h/dl/" + QString(240, QLatin1Char('a')) + ".exe" << fallback;
}

void TestUpdater::installerNames() {
  QFETCH(QString, url);
  QFETCH(QString, name);
  QCOMPARE(updater::installerFileName(url), name);
}

void TestUpdater::outOfSpace_data() {
  QTest::addColumn<int>("code");
  QTest::addColumn<bool>("full");
  QTest::newRow("ENOSPC (28)") << ENOSPC << true;
  // On Linux 39 is ENOTEMPTY and 112 EHOSTDOWN: not a full disk.
  QTest::newRow("39") << 39 << false;
  QTest::newRow("112") << 112 << false;
  // A used-up quota is not reported as a full disk, though writing fails in a similar way.
  QTest::newRow("EDQUOT") << EDQUOT << false;
  QTest::newRow("EIO") << EIO << false;
  QTest::newRow("EACCES") << EACCES << false;
}

void TestUpdater::outOfSpace() {
  QFETCH(int, code);
  QFETCH(bool, full);
  // The operation and the path are the same in all rows, so the error code alone decides.
  QCOMPARE(Updater::outOfSpace(files::FileError(files::Op::Write, QStringLiteral("/tmp/x"), code)), full);
  // Only file-system errors count, whatever their text says.
  QVERIFY(!Updater::outOfSpace(std::runtime_error("write /tmp/x: No space left on device")));
  QVERIFY(!Updater::outOfSpace(HttpError(HttpError::Kind::network, QStringLiteral("disk is full"))));
  // An empty exception pointer stands for no error at all and has to be answered without being
  // rethrown.
  QVERIFY(!Updater::outOfSpace(std::exception_ptr()));
}

// The updater isn't told a current version here. The rows take it to be at least 0.30.2 and below
// 0.30.3, so they have to move along if that version changes. A breakAfter of -1 sends the whole
// body.
void TestUpdater::checkAgainstServer_data() {
  QTest::addColumn<int>("status");
  QTest::addColumn<QByteArray>("body");
  QTest::addColumn<HttpTestServer::Framing>("framing");
  QTest::addColumn<qint64>("breakAfter");
  QTest::addColumn<QString>("version");  // "" for none
  using F = HttpTestServer::Framing;
  const QString url = QStringLiteral("https://h/s.exe");
  QTest::newRow("newer") << 200 << manifest("0.30.3", url) << F::length << qint64(-1) << "0.30.3";
  QTest::newRow("same") << 200 << manifest("0.30.2", url) << F::length << qint64(-1) << "";
  QTest::newRow("major one") << 200 << manifest("1", url) << F::length << qint64(-1) << "1";
  QTest::newRow("shorter") << 200 << manifest("0.30", url) << F::length << qint64(-1) << "";
  QTest::newRow("chunked without length") << 200 << manifest("0.31", url) << F::chunked << qint64(-1) << "0.31";
  QTest::newRow("ended by close") << 200 << manifest("0.31", url) << F::close << qint64(-1) << "0.31";
  QTest::newRow("not found") << 404 << manifest("0.31", url) << F::length << qint64(-1) << "";
  QTest::newRow("server error") << 500 << manifest("0.31", url) << F::length << qint64(-1) << "";
  // Only status 200 counts. The body is a usable manifest in this row, so the status alone is what
  // refuses it.
  QTest::newRow("created is not ok") << 201 << manifest("0.31", url) << F::length << qint64(-1) << "";
  QTest::newRow("not json") << 200 << QByteArray("<html>") << F::length << qint64(-1) << "";
  QTest::newRow("json array") << 200 << QByteArray("[]") << F::length << qint64(-1) << "";
  QTest::newRow("bad utf-8") << 200 << QByteArray("{\"version\":\"0.31\xff\",\"notes\":\"\"}") << F::length
                             << qint64(-1) << "";
  QTest::newRow("unusable manifest") << 200 << QByteArray("{\"version\":\"9\"}") << F::length << qint64(-1) << "";
  // The connection ends after 20 bytes, before the announced length is reached. The part that
  // arrived must not be taken for an answer.
  QTest::newRow("body broken off") << 200 << manifest("0.31", url) << F::length << qint64(20) << "";
  QTest::newRow("chunked broken off") << 200 << manifest("0.31", url) << F::chunked << qint64(20) << "";
}

void TestUpdater::checkAgainstServer() {
  QFETCH(int, status);
  QFETCH(QByteArray, body);
  QFETCH(HttpTestServer::Framing, framing);
  QFETCH(qint64, breakAfter);
  QFETCH(QString, version);
  HttpTestServer::Response response;
  response.status = status;
  response.body = body;
  response.framing = framing;
  // In the chunked rows this cuts the manifest into many pieces, and a cut may fall inside a
  // multi-byte letter of the notes. The body has to be joined before it is decoded.
  response.chunkSize = 7;
  response.breakAfter = breakAfter;
  _server->route("/update.json", response);
  // The address has blanks before it and a line end after it. The request still has to arrive at
  // exactly /update.json, so check() works only if they are trimmed.
  Updater updater(QStringLiteral("  ") + _server->url("/update.json") + QStringLiteral("\n"), *_clock);
  StartedTask<std::optional<UpdateInfo>> task(updater.check());
  QVERIFY(task.wait());
  // A connection that ends before the client read anything of the answer (the broken-off
  // rows, and an answer ended by a close, on a busy machine) makes Qt send the GET once
  // more, on its own.
  if (breakAfter < 0 && framing != HttpTestServer::Framing::close)
    QCOMPARE(_server->requestCount("/update.json"), 1);
  else
    QVERIFY(_server->requestCount("/update.json") == 1 || _server->requestCount("/update.json") == 2);
  for (const auto& request : _server->requests()) QCOMPARE(request.method, QByteArray("GET"));
  // An error, an unusable manifest and a version that isn't newer all look the same to the caller:
  // a result without a value.
  QCOMPARE(task.result().has_value(), !version.isEmpty());
  if (task.result()) {
    QCOMPARE(task.result()->version, version);
    QCOMPARE(task.result()->notes, QStringLiteral("Sửa lỗi"));
  }
}

void TestUpdater::checkRefusedWithoutRequest_data() {
  QTest::addColumn<QString>("path");  // appended to the server's address after the scheme swap
  QTest::addColumn<QString>("scheme");
  QTest::newRow("empty") << ""
                         << "";
  QTest::newRow("ftp") << "/update.json"
                       << "ftp";
  QTest::newRow("plain http elsewhere") << "/update.json"
                                        << "http-other";
}

void TestUpdater::checkRefusedWithoutRequest() {
  QFETCH(QString, path);
  QFETCH(QString, scheme);
  QTcpServer other;  // a second loopback address: a refused URL must never reach it
  // Port 0 lets the system pick a free one. On Linux the whole 127 range is loopback, so this
  // address needs no setting up.
  QVERIFY(other.listen(QHostAddress(QStringLiteral("127.0.0.2")), 0));
  QString url;
  // The ftp row aims at the test server's own port, so that any attempt to connect would show in
  // its count. For the empty scheme neither line applies and the url stays empty.
  if (scheme == QLatin1String("ftp")) url = QStringLiteral("ftp://127.0.0.1:%1%2").arg(_server->port()).arg(path);
  if (scheme == QLatin1String("http-other"))
    url = QStringLiteral("http://127.0.0.2:%1%2").arg(other.serverPort()).arg(path);
  // A version far above the current one: if a refused url did get through, the task would have a
  // result and the test would notice.
  _server->route("/update.json", {.body = manifest("9.0", "https://h/x")});
  Updater updater(url, *_clock);
  StartedTask<std::optional<UpdateInfo>> task(updater.check());
  QVERIFY(task.wait());
  QVERIFY(!task.result());
  // A connection shows up only once the event loop has accepted it, so both checks below would
  // prove little without this.
  spinBriefly();
  QCOMPARE(_server->connectionsAccepted(), 0);
  QVERIFY(!other.hasPendingConnections());
}

// A head that never arrives, and a body that stops: each ends the check with nothing at
// its own time limit, not a millisecond before, and the request is aborted.
void TestUpdater::checkTimesOut_data() {
  QTest::addColumn<bool>("noHead");
  QTest::addColumn<qint64>("limitMs");
  QTest::newRow("no head") << true << qint64(Updater::kHeadTimeoutMs);
  QTest::newRow("body stalls") << false << qint64(Updater::kBodyTimeoutMs);
}

void TestUpdater::checkTimesOut() {
  QFETCH(bool, noHead);
  QFETCH(qint64, limitMs);
  if (noHead)
    _server->route("/update.json", {.noHead = true});
  else
    _server->route("/update.json", {.body = manifest("0.31", "https://h/x"), .stallAfter = 10});
  Updater updater(_server->url("/update.json"), *_clock);
  StartedTask<std::optional<UpdateInfo>> task(updater.check());
  QVERIFY(spinUntil([&] { return _server->requestCount("/update.json") == 1; }));
  // Each limit counts from what the client learns a little after the server: the head's
  // limit from the request's sending (the head's timer follows the connection's), the body's
  // from the head's arrival. The clock may move only once the client knows.
  if (noHead)
    QVERIFY(spinUntil([&] { return _clock->scheduled.size() >= 2; }));
  else
    QVERIFY(spinUntil([&] { return headArrived(updater); }));
  // Gives the updater the chance to set its timer before the clock moves. A timer set after the
  // advance would count from the later time, and the wait below would not end.
  spinBriefly();
  // The two steps add up to exactly limitMs. A shorter limit would already end the task in the
  // first step, and a longer one would leave it waiting after the second.
  _clock->advance(limitMs - 1);
  spinBriefly();
  QVERIFY(!task.done());
  _clock->advance(1);
  QVERIFY(task.wait());
  QVERIFY(!task.result());
  // A task without a result could still leave its request running; the server losing its last
  // connection shows that the request was aborted.
  QVERIFY(spinUntil([&] { return _server->connectionsOpen() == 0; }));
}

void TestUpdater::checkConnectionRefused() {
  // Listening and closing again yields a port that was free a moment ago, so a connection to it is
  // refused at once and no time limit is involved.
  QTcpServer closed;
  QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
  const quint16 port = closed.serverPort();
  closed.close();
  Updater updater(QStringLiteral("http://127.0.0.1:%1/update.json").arg(port), *_clock);
  StartedTask<std::optional<UpdateInfo>> task(updater.check());
  QVERIFY(task.wait());
  QVERIFY(!task.result());
}

void TestUpdater::checkFollowsOnlyAllowedRedirects() {
  QTcpServer other;
  QVERIFY(other.listen(QHostAddress(QStringLiteral("127.0.0.2")), 0));
  _server->route("/update.json", {.body = manifest("0.31", "https://h/x")});
  // The redirect names the full address of the same server, which is allowed as plain http because
  // its host is loopback.
  _server->route("/moved", {.status = 302, .headers = {{"Location", _server->url("/update.json").toUtf8()}}});
  _server->route(
      "/away",
      {.status = 302,
       .headers = {{"Location", QStringLiteral("http://127.0.0.2:%1/update.json").arg(other.serverPort()).toUtf8()}}});
  {
    Updater updater(_server->url("/moved"), *_clock);
    StartedTask<std::optional<UpdateInfo>> task(updater.check());
    QVERIFY(task.wait());
    QVERIFY(task.result());
    QCOMPARE(task.result()->version, QStringLiteral("0.31"));
  }
  {
    Updater updater(_server->url("/away"), *_clock);
    StartedTask<std::optional<UpdateInfo>> task(updater.check());
    QVERIFY(task.wait());
    QVERIFY(!task.result());
    spinBriefly();
    QVERIFY(!other.hasPendingConnections());
  }
}

void TestUpdater::checkRefusesUntrustedCertificate() {
  // A TLS server on loopback with a self-signed certificate: the error is never ignored,
  // so no request reaches it.
  const QString key = _tmp->path() + "/key.pem";
  const QString cert = _tmp->path() + "/cert.pem";
  QProcess openssl;
  openssl.start(QStringLiteral("openssl"), {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                            "-nodes", "-subj", "/CN=127.0.0.1", "-addext",
                                            "subjectAltName=IP:127.0.0.1", "-days", "1", "-keyout", key, "-out", cert});
  // A tool that is missing never starts, so waiting for it fails and the test is skipped instead
  // of failing.
  if (!openssl.waitForFinished(30'000) || openssl.exitCode() != 0) QSKIP("the openssl tool is not available");
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  config.setLocalCertificate(QSslCertificate(files::readAll(cert)));
  config.setPrivateKey(QSslKey(files::readAll(key), QSsl::Ec));
  QSslServer tls;
  tls.setSslConfiguration(config);
  QVERIFY(tls.listen(QHostAddress::LocalHost, 0));
  QByteArray received;
  connect(&tls, &QSslServer::pendingConnectionAvailable, this, [&] {
    // One signal may stand for several connections, so the queue is emptied each time. What a
    // client sends after the handshake is gathered in received, where a request would show up.
    while (QTcpSocket* socket = tls.nextPendingConnection()) {
      connect(socket, &QTcpSocket::readyRead, socket, [&received, socket] { received += socket->readAll(); });
    }
  });
  Updater updater(QStringLiteral("https://127.0.0.1:%1/update.json").arg(tls.serverPort()), *_clock);
  StartedTask<std::optional<UpdateInfo>> task(updater.check());
  QVERIFY(task.wait());
  QVERIFY(!task.result());
  spinBriefly();
  QVERIFY(received.isEmpty());
}

void TestUpdater::downloadSucceeds_data() {
  QTest::addColumn<HttpTestServer::Framing>("framing");
  QTest::addColumn<bool>("upperCaseSha");
  QTest::newRow("with length") << HttpTestServer::Framing::length << false;
  QTest::newRow("chunked without length") << HttpTestServer::Framing::chunked << false;
  QTest::newRow("ended by close") << HttpTestServer::Framing::close << false;
  QTest::newRow("upper-case digest") << HttpTestServer::Framing::length << true;
}

void TestUpdater::downloadSucceeds() {
  QFETCH(HttpTestServer::Framing, framing);
  QFETCH(bool, upperCaseSha);
  // With chunks of 65,536 bytes this makes ten full chunks and a last one of 44,640, so writing,
  // hashing and progress have to work across several pieces.
  const QByteArray body = installerBytes(700'000);
  _server->route("/dl/Tessaro-Setup.exe", {.body = body, .framing = framing, .chunkSize = 65'536});
  UpdateInfo info = infoFor("/dl/Tessaro-Setup.exe", body);
  // Hex digits in a manifest may be of either case, so the comparison must not depend on it.
  if (upperCaseSha) info.sha256 = info.sha256->toUpper();
  // An older file of the same name is replaced.
  files::makeDirs(_folder, 0700);
  files::writeAtomic(_folder + "/Tessaro-Setup.exe", "old");

  Updater updater(_server->url("/update.json"), *_clock);
  QList<QPair<qint64, qint64>> progress;
  StartedTask<std::optional<QString>> task(updater.download(info, _folder, [&progress](qint64 got, qint64 total) {
    progress.append({got, total});
  }));
  QVERIFY(task.wait());
  QVERIFY(task.result());
  QCOMPARE(*task.result(), _folder + "/Tessaro-Setup.exe");
  QVERIFY(!updater.lastFailure());
  QCOMPARE(files::readAll(*task.result()), body);
  // The file must be executable for its owner to be launched, and closed to everyone else.
  QCOMPARE(modeOf(*task.result()), 0700);
  // The name appears once and alone: the old file was replaced and no partial file stayed beside
  // it.
  QCOMPARE(entries(_folder), QStringList{"Tessaro-Setup.exe"});

  QVERIFY(!progress.isEmpty());
  // Only an answer with a length announces its total; for the other two framings the callback gets
  // -1.
  const qint64 total = framing == HttpTestServer::Framing::length ? body.size() : -1;
  qint64 last = 0;
  for (const auto& [got, announced] : progress) {
    // Progress reports the sum so far, not the size of each piece, and is not called when nothing
    // was added. The last report equals the whole body.
    QVERIFY(got > last);
    QCOMPARE(announced, total);
    last = got;
  }
  QCOMPARE(last, qint64(body.size()));
}

void TestUpdater::downloadFails_data() {
  QTest::addColumn<int>("status");
  QTest::addColumn<QString>("sha");  // "" = the body's digest, "-" = none
  QTest::addColumn<qint64>("breakAfter");
  QTest::addColumn<bool>("requested");
  QTest::addColumn<int>("failure");
  const int network = static_cast<int>(UpdateFailure::network);
  // A well-formed digest of other data passes the check made before the request, so the mismatch
  // shows only once the whole body has arrived.
  QTest::newRow("digest differs") << 200 << sha256Hex("other") << qint64(-1) << true
                                  << static_cast<int>(UpdateFailure::hashMismatch);
  QTest::newRow("not found") << 404 << "" << qint64(-1) << true << network;
  QTest::newRow("server error") << 500 << "" << qint64(-1) << true << network;
  QTest::newRow("no digest") << 200 << "-" << qint64(-1) << false << network;
  // A digest that is not 64 characters long can't match anything, so the download is given up
  // before a request is sent.
  QTest::newRow("short digest") << 200 << "abc" << qint64(-1) << false << network;
  QTest::newRow("65-character digest") << 200 << QString(65, QLatin1Char('a')) << qint64(-1) << false << network;
  QTest::newRow("body broken off") << 200 << "" << qint64(30'000) << true << network;
}

void TestUpdater::downloadFails() {
  QFETCH(int, status);
  QFETCH(QString, sha);
  QFETCH(qint64, breakAfter);
  QFETCH(bool, requested);
  QFETCH(int, failure);
  const QByteArray body = installerBytes(100'000);
  _server->route("/dl/setup.exe", {.status = status, .body = body, .breakAfter = breakAfter});
  UpdateInfo info = infoFor("/dl/setup.exe", body);
  // An empty sha keeps the body's own digest from infoFor(), "-" takes the digest away, and other
  // text replaces it.
  if (sha == QLatin1String("-")) {
    info.sha256.reset();
  } else if (!sha.isEmpty()) {
    info.sha256 = sha;
  }
  Updater updater(_server->url("/update.json"), *_clock);
  StartedTask<std::optional<QString>> task(updater.download(info, _folder));
  QVERIFY(task.wait());
  QVERIFY(!task.result());
  QCOMPARE(updater.lastFailure(), std::optional<UpdateFailure>(static_cast<UpdateFailure>(failure)));
  QCOMPARE(_server->requestCount("/dl/setup.exe"), requested ? 1 : 0);
  // Nothing is left behind: no installer, no partial file.
  QVERIFY(entries(_folder).isEmpty());
}

void TestUpdater::downloadDiskFull_data() {
  QTest::addColumn<int>("code");
  QTest::addColumn<int>("failure");
  QTest::newRow("ENOSPC") << ENOSPC << static_cast<int>(UpdateFailure::diskFull);
  QTest::newRow("112 is not a full disk here") << 112 << static_cast<int>(UpdateFailure::network);
  QTest::newRow("EIO") << EIO << static_cast<int>(UpdateFailure::network);
}

void TestUpdater::downloadDiskFull() {
  QFETCH(int, code);
  QFETCH(int, failure);
  const QByteArray body = installerBytes(300'000);
  _server->route("/dl/setup.exe", {.body = body});
  // The fault applies to writes below the download folder and is used up by the first download.
  // The second one can therefore succeed without anything being cleared in between.
  files::injectFault({files::Op::Write, code, QStringLiteral("/tessaro-update/"), 1});
  Updater updater(_server->url("/update.json"), *_clock);
  StartedTask<std::optional<QString>> task(updater.download(infoFor("/dl/setup.exe", body), _folder));
  QVERIFY(task.wait());
  QVERIFY(!task.result());
  QCOMPARE(updater.lastFailure(), std::optional<UpdateFailure>(static_cast<UpdateFailure>(failure)));
  QVERIFY(entries(_folder).isEmpty());
  // The same download succeeds once the disk has room again.
  StartedTask<std::optional<QString>> again(updater.download(infoFor("/dl/setup.exe", body), _folder));
  QVERIFY(again.wait());
  QVERIFY(again.result());
  // The failure of the first download must not linger: a later success resets it.
  QVERIFY(!updater.lastFailure());
}

void TestUpdater::downloadStallTimesOut() {
  const QByteArray body = installerBytes(50'000);
  _server->route("/dl/setup.exe", {.body = body, .stallAfter = 10'000});
  Updater updater(_server->url("/update.json"), *_clock);
  qint64 received = 0;
  StartedTask<std::optional<QString>> task(
      updater.download(infoFor("/dl/setup.exe", body), _folder, [&received](qint64 got, qint64) { received = got; }));
  // Received holds the sum so far, so this waits until the last bytes before the stall have been
  // handed on. The clock has not moved by then, so the stall limit counts from its present
  // reading.
  QVERIFY(spinUntil([&] { return received == 10'000; }));
  spinBriefly();
  // One millisecond short of the limit the download must still be running, and the next
  // millisecond must end it.
  _clock->advance(Updater::kStallTimeoutMs - 1);
  spinBriefly();
  QVERIFY(!task.done());
  _clock->advance(1);
  QVERIFY(task.wait());
  QVERIFY(!task.result());
  QCOMPARE(updater.lastFailure(), std::optional<UpdateFailure>(UpdateFailure::network));
  QVERIFY(entries(_folder).isEmpty());
}

void TestUpdater::downloadHeadNeverArrives() {
  _server->route("/dl/setup.exe", {.noHead = true});
  Updater updater(_server->url("/update.json"), *_clock);
  // The body is never served. It only provides a digest of the right form, without which the
  // download would be refused before sending a request.
  StartedTask<std::optional<QString>> task(updater.download(infoFor("/dl/setup.exe", "x"), _folder));
  QVERIFY(spinUntil([&] { return _server->requestCount("/dl/setup.exe") == 1; }));
  // The server has seen the request, but the client may still have events waiting. They run before
  // the clock moves, so that the head's timer is already set.
  spinBriefly();
  _clock->advance(Updater::kHeadTimeoutMs - 1);
  spinBriefly();
  QVERIFY(!task.done());
  _clock->advance(1);
  QVERIFY(task.wait());
  QVERIFY(!task.result());
  QCOMPARE(updater.lastFailure(), std::optional<UpdateFailure>(UpdateFailure::network));
}

void TestUpdater::downloadNameStaysInFolder_data() {
  QTest::addColumn<QString>("path");
  QTest::addColumn<QString>("saved");
  QTest::newRow("path ends in slash") << "/dl/"
                                      << "tessaro-update";
  QTest::newRow("escaped parent") << "/dl/..%2F..%2Fescaped"
                                  << "tessaro-update";
}

void TestUpdater::downloadNameStaysInFolder() {
  QFETCH(QString, path);
  QFETCH(QString, saved);
  const QByteArray body = installerBytes(1000);
  // The server answers every request of this test with the body, whatever its path.
  _server->route(QUrl(_server->url(path)).path(QUrl::FullyEncoded).toUtf8(), {.body = body});
  Updater updater(_server->url("/update.json"), *_clock);
  StartedTask<std::optional<QString>> task(updater.download(infoFor(path, body), _folder));
  QVERIFY(task.wait());
  // On failure the message shows what was requested last, which tells a route that didn't match
  // from a download that went wrong.
  QVERIFY2(task.result(), _server->requests().isEmpty() ? "no request" : _server->requests().last().target.constData());
  QCOMPARE(*task.result(), _folder + "/" + saved);
  QCOMPARE(entries(_folder), QStringList{saved});
  // The folder above must hold nothing but the download folder, so a file written one level up
  // would be found.
  QCOMPARE(entries(_tmp->path()), QStringList{"tessaro-update"});
}

void TestUpdater::downloadFolderIsPrivate() {
  const QByteArray body = installerBytes(1000);
  _server->route("/dl/setup.exe", {.body = body});
  Updater updater(_server->url("/update.json"), *_clock);
  // Created owner-only, with its missing parents.
  const QString nested = _tmp->path() + "/a/b/tessaro-update";
  StartedTask<std::optional<QString>> created(updater.download(infoFor("/dl/setup.exe", body), nested));
  QVERIFY(created.wait());
  QVERIFY(created.result());
  QCOMPARE(modeOf(nested), 0700);
  // An existing folder of this user that others could enter is closed to them.
  QVERIFY(QDir().mkpath(_folder));
  // The mode that mkpath gives depends on the process's umask, so it is set outright to be open to
  // everybody.
  QVERIFY(::chmod(QFile::encodeName(_folder).constData(), 0777) == 0);
  StartedTask<std::optional<QString>> opened(updater.download(infoFor("/dl/setup.exe", body), _folder));
  QVERIFY(opened.wait());
  QVERIFY(opened.result());
  QCOMPARE(modeOf(_folder), 0700);
}

void TestUpdater::downloadRefusesForeignOrLinkedFolder() {
  const QByteArray body = installerBytes(1000);
  _server->route("/dl/setup.exe", {.body = body});
  Updater updater(_server->url("/update.json"), *_clock);

  // A link in place of the folder (someone prepared it to point elsewhere).
  const QString elsewhere = _tmp->path() + "/elsewhere";
  QVERIFY(QDir().mkpath(elsewhere));
  // The link stands exactly where the folder is expected. Following it would put the installer in
  // elsewhere, so the updater has to look at the link itself.
  QVERIFY(QFile::link(elsewhere, _folder));
  StartedTask<std::optional<QString>> linked(updater.download(infoFor("/dl/setup.exe", body), _folder));
  QVERIFY(linked.wait());
  QVERIFY(!linked.result());
  QCOMPARE(updater.lastFailure(), std::optional<UpdateFailure>(UpdateFailure::network));
  QVERIFY(entries(elsewhere).isEmpty());
  // The folder is examined before anything is requested, so a bad one costs no traffic.
  QCOMPARE(_server->requestCount("/dl/setup.exe"), 0);

  // A folder that belongs to another user.
  if (::geteuid() != 0) QSKIP("changing a folder's owner needs root");
  const QString foreign = _tmp->path() + "/foreign";
  QVERIFY(QDir().mkpath(foreign));
  // Any owner other than root serves here. The mode set next is the one the updater itself would
  // choose, so the owner is all that is wrong. Root could write to the folder regardless, which
  // means the refusal has to come from comparing owners.
  QVERIFY(::chown(QFile::encodeName(foreign).constData(), 65534, 65534) == 0);
  QVERIFY(::chmod(QFile::encodeName(foreign).constData(), 0700) == 0);
  StartedTask<std::optional<QString>> other(updater.download(infoFor("/dl/setup.exe", body), foreign));
  QVERIFY(other.wait());
  QVERIFY(!other.result());
  QCOMPARE(updater.lastFailure(), std::optional<UpdateFailure>(UpdateFailure::network));
  QVERIFY(entries(foreign).isEmpty());
}

void TestUpdater::closeAndDestroyDuringDownload() {
  const QByteArray body = installerBytes(50'000);
  _server->route("/dl/setup.exe", {.body = body, .stallAfter = 10'000});
  {
    Updater updater(_server->url("/update.json"), *_clock);
    qint64 received = 0;
    StartedTask<std::optional<QString>> task(
        updater.download(infoFor("/dl/setup.exe", body), _folder, [&received](qint64 got, qint64) { received = got; }));
    QVERIFY(spinUntil([&] { return received == 10'000; }));
    // The clock is not advanced, so it is close() and not a time limit that ends the stalled
    // download. It is reported as a network failure and its partial file is removed.
    updater.close();
    QVERIFY(task.wait());
    QVERIFY(!task.result());
    QCOMPARE(updater.lastFailure(), std::optional<UpdateFailure>(UpdateFailure::network));
    QVERIFY(entries(_folder).isEmpty());
    // A closed updater makes no further requests.
    StartedTask<std::optional<UpdateInfo>> check(updater.check());
    QVERIFY(check.wait());
    QVERIFY(!check.result());
    // The address is a valid one, so the missing request is due to the closed state alone.
    QCOMPARE(_server->requestCount("/update.json"), 0);
  }
  {
    // Kept by pointer so that the updater can be destroyed while the task still exists.
    auto updater = std::make_unique<Updater>(_server->url("/update.json"), *_clock);
    qint64 received = 0;
    StartedTask<std::optional<QString>> task(updater->download(infoFor("/dl/setup.exe", body), _folder,
                                                               [&received](qint64 got, qint64) { received = got; }));
    QVERIFY(spinUntil([&] { return received == 10'000; }));
    // The task must not be left hanging when its updater goes: it ends without a result and still
    // removes its partial file. The reason can't be asked for any more, as lastFailure() belonged
    // to the updater.
    updater.reset();
    QVERIFY(task.wait());
    QVERIFY(!task.result());
    QVERIFY(entries(_folder).isEmpty());
  }
}

void TestUpdater::launchInstaller() {
  const QString script = _tmp->path() + "/installer.sh";
  const QString marker = _tmp->path() + "/installer.ran";
  files::writeAtomic(script, QStringLiteral("#!/bin/sh\ntouch '%1'\n").arg(marker).toUtf8());
  QVERIFY(::chmod(QFile::encodeName(script).constData(), 0700) == 0);
  // Launching needs no server address, so an empty one will do.
  Updater updater(QString(), *_clock);
  QVERIFY(updater.launchInstaller(script));
  // The call returns without waiting for the script to end, so the marker may appear a little
  // later and has to be polled for.
  QVERIFY(spinUntil([&] { return QFile::exists(marker); }));
  // A program that can't be started is reported by the return value.
  QVERIFY(!updater.launchInstaller(_tmp->path() + "/missing.exe"));
}

QTEST_GUILESS_MAIN(TestUpdater)
#include "test_updater.moc"

}  // namespace test_updater
