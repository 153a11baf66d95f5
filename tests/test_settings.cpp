// AppSettings: reading over the machine-wide defaults, normalisation, the file form, the
// protected relay token, and the loopback rule under the test runner.
#include <QtTest>

#include <sys/stat.h>

#include "data_protection.h"
#include "files.h"
#include "json.h"
#include "store/app_log.h"
#include "store/settings.h"
#include "timing.h"

namespace test_settings {

namespace {

// Runs as one Qt Test class that drives AppSettings against real files in temporary folders: one
// holds the user's settings.json, one stands in for the machine-wide ProgramData folder, one holds
// the protection keys. Before a test function or data row runs, init() empties the first two and
// clears injected faults and the log, so rows do not depend on each other. Tests then write raw
// bytes, call load, save or fromJson, and check the resulting fields, the files left on disk and
// the lines AppLog recorded. Time comes from a fake clock, which makes the names of set-aside
// files predictable.
QByteArray readBytes(const QString& path) { return files::readAll(path); }

// Writes through QFile and not through the files module, so an injected fault cannot hit the
// set-up itself. QVERIFY returns from this helper only: when the open fails the test is marked
// failed, but the caller still runs on. The data reaches the disk when f is destroyed at the end
// of the function.
void writeBytes(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

// Keeps the order in which the object yields its members, so comparing the result with a list
// checks the order as well as the set of keys.
QStringList keysOf(const Json& object) {
  QStringList keys;
  for (const auto& [key, value] : object.items()) keys.append(QString::fromStdString(key));
  return keys;
}

// Looks for the level with a space on both sides, so it matches as a separate word and not as part
// of a longer one. Level and text must be in the same log line; two lines that each hold one of
// them do not count.
bool logged(const QString& level, const QString& text) {
  for (const QString& line : AppLog::recent()) {
    if (line.contains(QLatin1Char(' ') + level + QLatin1Char(' ')) && line.contains(text)) return true;
  }
  return false;
}

// Sorted by name, so results can be compared with a literal list. Folders are left out, and so are
// names that start with a dot, because QDir::Hidden is not asked for.
QStringList filesIn(const QString& folder) { return QDir(folder).entryList(QDir::Files, QDir::Name); }

// The 28 keys in the order toJson() writes them. A new setting has to be added here at its written
// position, and the counts 26 and 28 in the tests below have to move with it.
const QStringList kAllKeys = {
    "bridgeEnabled", "bridgeHost",      "bridgePort",       "bridgeToken",      "notifications",    "callSounds",
    "messageSound",  "ringtone",        "startMinimised",   "updateUrl",        "autoCheckUpdates", "onboarded",
    "lockSalt",      "lockHash",        "lockRecoverySalt", "lockRecoveryHash", "autoLockMinutes",  "lockWhenHidden",
    "pinned",        "muted",           "hidden",           "reachPolicy",      "blocked",          "sendReadReceipts",
    "sendTyping",    "autoAcceptFiles", "sendErrorReports", "themeMode"};

}  // namespace

class TestSettings : public QObject {
  Q_OBJECT

 private:
  // Holds settings.json and whatever load or save leaves beside it. Several tests compare the full
  // file listing of this folder, so nothing else may be put here.
  QTemporaryDir _dir;
  // Separate from _dir, so key files neither show up in the folder listings nor get deleted by
  // init(). The keys must last as long as a test does, since a token saved by one call is read
  // back by a later one.
  QTemporaryDir _keys;
  QTemporaryDir _machine;
  // In milliseconds. Tests read nowMs() after load() and expect the same number in the set-aside
  // name, so they rely on the time standing still: settings.json.corrupt- is followed by this very
  // value.
  timing::FakeClock _clock{1'700'000'000'123};

  QString userFile() const { return _dir.filePath(QStringLiteral("settings.json")); }
  // Has to match the path AppSettings builds below ProgramData, which init() points at _machine.
  // If the two drift apart, the machine values are simply not found.
  QString machineFile() const { return _machine.filePath(QStringLiteral("Tessaro/defaults.json")); }
  // The temporary folder starts out empty and QFile does not create missing folders, so the
  // Tessaro folder is made first. mkpath also succeeds when the folder already exists, which lets
  // a test call this more than once.
  void writeMachine(const QByteArray& bytes) {
    QDir().mkpath(_machine.filePath(QStringLiteral("Tessaro")));
    writeBytes(machineFile(), bytes);
  }

 private slots:
  // Runs once, ahead of the first test, so protection never uses a key folder outside the
  // temporary one and the clock is in place before any load.
  void initTestCase() {
    dataprotection::setKeyFolderForTesting(_keys.path());
    timing::setDefaultClock(&_clock);
  }
  // Takes back the pointer to _clock while the test object is still alive; left in place, it would
  // dangle once the object is destroyed.
  void cleanupTestCase() {
    timing::setDefaultClock(nullptr);
    dataprotection::setKeyFolderForTesting(QString());
  }
  // Qt calls this before each test function and again before each data row, but not between passes
  // of a loop inside a test. ProgramData is set again each time because
  // machineDefaultsFileLocation() changes and finally unsets it. Removing all files in _dir also
  // clears set-aside copies, and the log reset keeps logged() from matching a line of an earlier
  // row.
  void init() {
    qputenv("ProgramData", _machine.path().toUtf8());
    QFile::remove(machineFile());
    for (const QString& name : filesIn(_dir.path())) QFile::remove(_dir.filePath(name));
    files::clearFaults();
    AppLog::resetForTesting();
  }
  // Also runs after a failed check, where the early return would skip a clearFaults() written in
  // the test body.
  void cleanup() { files::clearFaults(); }

  // ---- The file form ----

  void defaultsWriteEveryKeyInOrder() {
    AppSettings s;
    // The recovery pair is written only when there is a recovery hash, and a default object has
    // none, so 28 keys become 26.
    QStringList expected = kAllKeys;
    expected.removeAll(QStringLiteral("lockRecoverySalt"));
    expected.removeAll(QStringLiteral("lockRecoveryHash"));
    const Json j = s.toJson();
    QCOMPARE(keysOf(j), expected);
    QCOMPARE(expected.size(), 26);
    QCOMPARE(j["bridgeHost"], Json(TESSARO_DEFAULT_RELAY_HOST));
    QCOMPARE(j["updateUrl"], Json(std::string("https://") + TESSARO_WEB_SERVICE_HOST + "/update.json"));
    QCOMPARE(j["bridgePort"], Json(45900));
    QCOMPARE(j["autoLockMinutes"], Json(15));
    QCOMPARE(j["reachPolicy"], Json("contacts"));
    QCOMPARE(j["ringtone"], Json("builtin:ringtone.wav"));
    QCOMPARE(j["themeMode"], Json("system"));
    // The top-level domain .invalid is reserved and never resolves, so the built-in hosts this
    // build is compiled with cannot lead to a real server.
    QVERIFY(QString::fromLatin1(TESSARO_DEFAULT_RELAY_HOST).endsWith(u".invalid"));
    QVERIFY(QString::fromLatin1(TESSARO_WEB_SERVICE_HOST).endsWith(u".invalid"));
  }

  // The hash alone decides whether the pair is written; both parts are needed for
  // hasRecoveryCode(). The row with a hash and an empty salt separates the two rules: both keys
  // appear, 28 in all, yet there is no usable code.
  void recoveryPairOnlyWithHash_data() {
    QTest::addColumn<QString>("salt");
    QTest::addColumn<QString>("hash");
    QTest::addColumn<bool>("written");
    QTest::addColumn<bool>("hasCode");
    QTest::newRow("none") << ""
                          << "" << false << false;
    QTest::newRow("salt only") << "c2FsdA=="
                               << "" << false << false;
    QTest::newRow("hash, empty salt") << ""
                                      << "aGFzaA==" << true << false;
    QTest::newRow("both") << "c2FsdA=="
                          << "aGFzaA==" << true << true;
  }
  void recoveryPairOnlyWithHash() {
    QFETCH(QString, salt);
    QFETCH(QString, hash);
    QFETCH(bool, written);
    QFETCH(bool, hasCode);
    AppSettings s({.lockRecoverySalt = salt, .lockRecoveryHash = hash});
    const Json j = s.toJson();
    QCOMPARE(j.contains("lockRecoverySalt"), written);
    QCOMPARE(j.contains("lockRecoveryHash"), written);
    QCOMPARE(keysOf(j).size(), written ? 28 : 26);
    if (written) QCOMPARE(keysOf(j), kAllKeys);
    QCOMPARE(s.hasRecoveryCode(), hasCode);
  }

  // The constructor replaces a ringtone or theme it does not accept: "Dark" becomes "system"
  // because the match is case-sensitive. The getters work from the current fields, so plain
  // assignments afterwards change their answers. lockEnabled() needs both hash and salt, and
  // bridgeConfigured() needs a host that is not blank as well as the enabled flag.
  void gettersAndConstructorNormalising() {
    AppSettings s({.bridgeHost = QStringLiteral("   "), .ringtone = QStringLiteral("BAD"), .themeMode = "Dark"});
    QVERIFY(!s.bridgeConfigured());  // a host of spaces
    QCOMPARE(s.ringtone, QStringLiteral("builtin:ringtone.wav"));
    QCOMPARE(s.themeMode, QStringLiteral("system"));
    QVERIFY(!s.lockEnabled());
    s.lockHash = QStringLiteral("aA==");
    QVERIFY(!s.lockEnabled());
    s.lockSalt = QStringLiteral("bB==");
    QVERIFY(s.lockEnabled());
    s.bridgeHost = QStringLiteral("relay.example");
    QVERIFY(s.bridgeConfigured());
    s.bridgeEnabled = false;
    QVERIFY(!s.bridgeConfigured());
  }

  void copyIsDeep() {
    AppSettings s({.pinned = {QStringLiteral("a")}, .blocked = {QStringLiteral("b")}});
    AppSettings c = s.copy();
    QCOMPARE(c, s);
    // One list is appended to and the other cleared, so both growing and emptying the copy are
    // shown to leave the source as it was.
    c.pinned.append(QStringLiteral("x"));
    c.blocked.clear();
    QCOMPARE(s.pinned, QStringList{QStringLiteral("a")});
    QCOMPARE(s.blocked, QStringList{QStringLiteral("b")});
  }

  // ---- Reading values ----

  void readsValues_data() {
    QTest::addColumn<QString>("doc");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");  // compact JSON of toJson()[key]
    // Host and enabled flag are read as a pair. With a blank or missing host the default host is
    // used and the flag becomes true, whatever the document says; only a document with its own
    // host can switch the bridge off.
    QTest::newRow("blank host forces enabled") << R"({"bridgeHost":"  ","bridgeEnabled":false})"
                                               << "bridgeEnabled"
                                               << "true";
    QTest::newRow("blank host gives default")
        << R"({"bridgeHost":" \t"})"
        << "bridgeHost" << QStringLiteral("\"%1\"").arg(TESSARO_DEFAULT_RELAY_HOST);
    QTest::newRow("missing host ignores enabled") << R"({"bridgeEnabled":false})"
                                                  << "bridgeEnabled"
                                                  << "true";
    QTest::newRow("host kept, enabled read") << R"({"bridgeHost":"r.example","bridgeEnabled":false})"
                                             << "bridgeEnabled"
                                             << "false";
    // The escape becomes a byte order mark once the JSON is parsed, and it must be trimmed
    // together with the spaces. QString::trimmed() alone would leave it in place, since Qt does
    // not count that character as a space.
    QTest::newRow("host trimmed") << "{\"bridgeHost\":\"\\ufeff r.example \"}"
                                  << "bridgeHost"
                                  << "\"r.example\"";
    QTest::newRow("null enabled") << R"({"bridgeHost":"r.example","bridgeEnabled":null})"
                                  << "bridgeEnabled"
                                  << "true";
    // Unlike host and URL, a token is taken exactly as it stands, because spaces could be part of
    // it.
    QTest::newRow("token not trimmed") << R"({"bridgeToken":" t "})"
                                       << "bridgeToken"
                                       << "\" t \"";
    QTest::newRow("null port") << R"({"bridgePort":null})"
                               << "bridgePort"
                               << "45900";
    QTest::newRow("port") << R"({"bridgePort":1234})"
                          << "bridgePort"
                          << "1234";
    // startMinimised and onboarded are lenient: only a real JSON true counts, and values such as
    // "true", 1 or {} read as false. Most other switches reject the document on a wrong type, as
    // wrongTypeRejectsDocument() shows.
    QTest::newRow("startMinimised string") << R"({"startMinimised":"true"})"
                                           << "startMinimised"
                                           << "false";
    QTest::newRow("startMinimised number") << R"({"startMinimised":1})"
                                           << "startMinimised"
                                           << "false";
    QTest::newRow("startMinimised true") << R"({"startMinimised":true})"
                                         << "startMinimised"
                                         << "true";
    QTest::newRow("onboarded object") << R"({"onboarded":{}})"
                                      << "onboarded"
                                      << "false";
    QTest::newRow("update url trimmed") << R"({"updateUrl":" https://u.example/x.json "})"
                                        << "updateUrl"
                                        << "\"https://u.example/x.json\"";
    QTest::newRow("update url blank") << R"({"updateUrl":""})"
                                      << "updateUrl"
                                      << QStringLiteral("\"https://%1/update.json\"").arg(TESSARO_WEB_SERVICE_HOST);
    // Only the part after the last dot is compared, so "ReachRule.everyone" gives everyone. The
    // comparison is case-sensitive, and a value that is missing, unknown or not a string falls
    // back to contacts instead of failing.
    QTest::newRow("reach legacy name") << R"({"reachPolicy":"ReachRule.everyone"})"
                                       << "reachPolicy"
                                       << "\"everyone\"";
    QTest::newRow("reach nobody") << R"({"reachPolicy":"nobody"})"
                                  << "reachPolicy"
                                  << "\"nobody\"";
    QTest::newRow("reach case") << R"({"reachPolicy":"Everyone"})"
                                << "reachPolicy"
                                << "\"contacts\"";
    QTest::newRow("reach missing") << R"({})"
                                   << "reachPolicy"
                                   << "\"contacts\"";
    QTest::newRow("reach number") << R"({"reachPolicy":5})"
                                  << "reachPolicy"
                                  << "\"contacts\"";
    QTest::newRow("theme dark") << R"({"themeMode":"dark"})"
                                << "themeMode"
                                << "\"dark\"";
    QTest::newRow("theme case") << R"({"themeMode":"Dark"})"
                                << "themeMode"
                                << "\"system\"";
    // The theme is not trimmed before it is compared, while the ringtone below is.
    QTest::newRow("theme spaces") << R"({"themeMode":" dark"})"
                                  << "themeMode"
                                  << "\"system\"";
    QTest::newRow("ringtone builtin trimmed") << R"({"ringtone":"  builtin:bell_2.wav "})"
                                              << "ringtone"
                                              << "\"builtin:bell_2.wav\"";
    // A built-in name with a capital letter is refused, and so is an empty one; both end up as the
    // default tone, not as an error.
    QTest::newRow("ringtone upper case") << R"({"ringtone":"builtin:Bell.wav"})"
                                         << "ringtone"
                                         << "\"builtin:ringtone.wav\"";
    QTest::newRow("ringtone empty builtin") << R"({"ringtone":"builtin:"})"
                                            << "ringtone"
                                            << "\"builtin:ringtone.wav\"";
    QTest::newRow("ringtone file blank") << R"({"ringtone":"file:   "})"
                                         << "ringtone"
                                         << "\"builtin:ringtone.wav\"";
    // For file: the rest only has to be more than blanks. It is kept as written, including the
    // space after the colon and the one inside the path.
    QTest::newRow("ringtone file") << R"({"ringtone":"file: /a b/c.wav"})"
                                   << "ringtone"
                                   << "\"file: /a b/c.wav\"";
    QTest::newRow("ringtone system") << R"({"ringtone":" system "})"
                                     << "ringtone"
                                     << "\"system\"";
    QTest::newRow("ringtone other") << R"({"ringtone":"http://x"})"
                                    << "ringtone"
                                    << "\"builtin:ringtone.wav\"";
    QTest::newRow("ringtone number") << R"({"ringtone":7})"
                                     << "ringtone"
                                     << "\"builtin:ringtone.wav\"";
    QTest::newRow("list of strings") << R"({"blocked":["a","b"]})"
                                     << "blocked"
                                     << R"(["a","b"])";
    // Entries that are not strings are dropped one by one and the order of the rest is kept:
    // ["a",1,null,"b",{}] gives ["a","b"]. A value that is no list at all rejects the document,
    // except null, which gives an empty list.
    QTest::newRow("list skips non-strings") << R"({"pinned":["a",1,null,"b",{}]})"
                                            << "pinned"
                                            << R"(["a","b"])";
    QTest::newRow("null list") << R"({"muted":null})"
                               << "muted"
                               << "[]";
  }
  // Reads the value back through toJson() instead of the field, so a single text column can serve
  // booleans, numbers, strings and lists alike.
  void readsValues() {
    QFETCH(QString, doc);
    QFETCH(QString, key);
    QFETCH(QString, expected);
    const AppSettings s = AppSettings::fromJson(json::parse(doc.toUtf8()));
    // Must be a copy: the object returned by toJson() is gone at the end of this statement, and a
    // reference into it would dangle.
    const Json value = s.toJson()[key.toStdString()];
    QCOMPARE(QString::fromUtf8(json::dump(value)), expected);
  }

  // One wrong value rejects the whole document; fromJson() does not fall back for that key alone.
  // There is no conversion between types either: 0 is not false, "15" is not 15, and 1.0 is not
  // accepted as a port because it is not an integer.
  void wrongTypeRejectsDocument_data() {
    QTest::addColumn<QString>("doc");
    // Carries a host because without one the flag would not be taken from the document.
    QTest::newRow("enabled") << R"({"bridgeHost":"r.example","bridgeEnabled":"yes"})";
    QTest::newRow("host") << R"({"bridgeHost":5})";
    QTest::newRow("port string") << R"({"bridgePort":"x"})";
    QTest::newRow("port fraction") << R"({"bridgePort":1.0})";
    QTest::newRow("token") << R"({"bridgeToken":1})";
    QTest::newRow("notifications") << R"({"notifications":"true"})";
    QTest::newRow("callSounds") << R"({"callSounds":0})";
    QTest::newRow("messageSound") << R"({"messageSound":[]})";
    QTest::newRow("updateUrl") << R"({"updateUrl":true})";
    QTest::newRow("autoCheckUpdates") << R"({"autoCheckUpdates":1})";
    QTest::newRow("lockSalt") << R"({"lockSalt":1})";
    QTest::newRow("lockHash") << R"({"lockHash":{}})";
    QTest::newRow("lockRecoverySalt") << R"({"lockRecoverySalt":false})";
    QTest::newRow("lockRecoveryHash") << R"({"lockRecoveryHash":[]})";
    QTest::newRow("autoLockMinutes string") << R"({"autoLockMinutes":"15"})";
    QTest::newRow("lockWhenHidden") << R"({"lockWhenHidden":"no"})";
    QTest::newRow("pinned") << R"({"pinned":"a"})";
    QTest::newRow("muted") << R"({"muted":{}})";
    QTest::newRow("hidden") << R"({"hidden":1})";
    QTest::newRow("blocked") << R"({"blocked":"x"})";
    QTest::newRow("sendReadReceipts") << R"({"sendReadReceipts":1})";
    QTest::newRow("sendTyping string") << R"({"sendTyping":"true"})";
    QTest::newRow("sendErrorReports") << R"({"sendErrorReports":"x"})";
    QTest::newRow("autoAcceptFiles") << R"({"autoAcceptFiles":[]})";
    QTest::newRow("not an object") << R"([1])";
  }
  void wrongTypeRejectsDocument() {
    QFETCH(QString, doc);
    // The documents are all well-formed JSON, so the error comes from reading the values and not
    // from parsing.
    QVERIFY_THROWS_EXCEPTION(settings::SettingsError, AppSettings::fromJson(json::parse(doc.toUtf8())));
  }

  void roundTripThroughJson() {
    // The initialisers must follow the order in which the fields are declared, which is not the
    // order of the file: sendErrorReports stands before autoAcceptFiles here and after it in
    // kAllKeys. The negative autoLockMinutes has to come back as -3, so neither direction may
    // clamp it.
    AppSettings s({.bridgeEnabled = false,
                   .bridgeHost = QStringLiteral("relay.example"),
                   .bridgePort = 1,
                   .bridgeToken = QStringLiteral("tok"),
                   .notifications = false,
                   .callSounds = false,
                   .messageSound = false,
                   .ringtone = QStringLiteral("file:/x.wav"),
                   .startMinimised = true,
                   .updateUrl = QStringLiteral("https://u.example/u.json"),
                   .autoCheckUpdates = false,
                   .onboarded = true,
                   .lockSalt = QStringLiteral("s"),
                   .lockHash = QStringLiteral("h"),
                   .lockRecoverySalt = QStringLiteral("rs"),
                   .lockRecoveryHash = QStringLiteral("rh"),
                   .autoLockMinutes = -3,
                   .lockWhenHidden = false,
                   .pinned = {QStringLiteral("p")},
                   .muted = {QStringLiteral("m")},
                   .hidden = {QStringLiteral("h")},
                   .reachPolicy = ReachRule::nobody,
                   .blocked = {QStringLiteral("b")},
                   .sendReadReceipts = false,
                   .sendTyping = false,
                   .sendErrorReports = false,
                   .autoAcceptFiles = false,
                   .themeMode = QStringLiteral("light")});
    QCOMPARE(AppSettings::fromJson(s.toJson()), s);
    // Comparing the JSON as well catches a difference in the written form that the comparison of
    // the objects would not report.
    QCOMPARE(AppSettings::fromJson(s.toJson()).toJson(), s.toJson());
  }

  void reachRuleFromValues() {
    // Null gives contacts. "a.b.nobody" is cut at its last dot and gives nobody, while "nobody."
    // leaves nothing after the dot and falls back to contacts. A value that already is a ReachRule
    // passes through unchanged.
    QCOMPARE(settings::reachRuleFrom(Json()), ReachRule::contacts);
    QCOMPARE(settings::reachRuleFrom(Json("a.b.nobody")), ReachRule::nobody);
    QCOMPARE(settings::reachRuleFrom(Json("nobody.")), ReachRule::contacts);
    QCOMPARE(settings::reachRuleFrom(ReachRule::everyone), ReachRule::everyone);
  }

  // ---- Loading over the machine defaults ----

  void noUserFileTakesMachineKeysOnly() {
    // Mixes keys an administrator may set with two that belong to the user. blocked and callSounds
    // are well formed here, so their absence from the result shows that they are filtered out and
    // not rejected.
    writeMachine(R"({"bridgeEnabled":false,"bridgeHost":"relay.corp","blocked":["x"],"callSounds":false,)"
                 R"("reachPolicy":"nobody","autoLockMinutes":3})");
    const AppSettings s = AppSettings::load(userFile());
    QCOMPARE(s.bridgeEnabled, false);
    QCOMPARE(s.bridgeHost, QStringLiteral("relay.corp"));
    QVERIFY(s.blocked.isEmpty());  // not a machine key
    QCOMPARE(s.callSounds, true);  // not a machine key
    QCOMPARE(s.reachPolicy, ReachRule::nobody);
    QCOMPARE(s.autoLockMinutes, qint64(3));
  }

  // The pairing of host and flag holds for machine values too: false without a host is dropped and
  // the bridge stays enabled on the default host.
  void machineEnabledFalseWithoutHost() {
    writeMachine(R"({"bridgeEnabled":false})");
    const AppSettings s = AppSettings::load(userFile());
    QCOMPARE(s.bridgeEnabled, true);
    QCOMPARE(s.bridgeHost, settings::defaultBridgeHost());
  }

  void userValuesWinOverMachine() {
    // Three cases in one load: bridgePort is in both files and the user's 2 wins over 1;
    // notifications is only in the machine file and is taken from there; a null counts as not set.
    writeMachine(R"({"bridgePort":1,"notifications":false,"autoLockMinutes":null})");
    writeBytes(userFile(), R"({"bridgePort":2})");
    const AppSettings s = AppSettings::load(userFile());
    QCOMPARE(s.bridgePort, qint64(2));
    QCOMPARE(s.notifications, false);
    QCOMPARE(s.autoLockMinutes, qint64(15));  // null in the machine file gives the default
  }

  void machineValueOfWrongTypeUsesUserAlone() {
    // The valid notifications value sits next to the bad port on purpose. One bad machine value
    // discards the machine layer as a whole, so notifications comes out as true, and the user's
    // file is neither blamed nor moved.
    writeMachine(R"({"bridgePort":"x","notifications":false})");
    writeBytes(userFile(), R"({"bridgeHost":"r.example","callSounds":false})");
    const AppSettings s = AppSettings::load(userFile());
    QCOMPARE(s.bridgePort, qint64(45900));
    QCOMPARE(s.notifications, true);
    QCOMPARE(s.callSounds, false);
    QCOMPARE(s.bridgeHost, QStringLiteral("r.example"));
    QVERIFY(QFile::exists(userFile()));
  }

  void machineFileProblemsAreIgnoredSilently_data() {
    QTest::addColumn<QByteArray>("machine");
    QTest::newRow("not json") << QByteArray("{nope");
    QTest::newRow("array") << QByteArray("[]");
    QTest::newRow("bad utf8") << QByteArray("{\"bridgeHost\":\"\xff\"}");
    QTest::newRow("empty") << QByteArray();
  }
  // A broken machine file must not disturb the user: no log line, no error, and the file itself
  // stays byte for byte as it was, whereas a damaged user file is renamed and reported.
  void machineFileProblemsAreIgnoredSilently() {
    QFETCH(QByteArray, machine);
    writeMachine(machine);
    writeBytes(userFile(), R"({"callSounds":false})");
    const AppSettings s = AppSettings::load(userFile());
    QCOMPARE(s.callSounds, false);
    QVERIFY(AppLog::recent().isEmpty());
    QCOMPARE(readBytes(machineFile()), machine);
  }

  void unreadableMachineFileIgnored() {
    writeMachine(R"({"notifications":false})");
    // The fault names defaults.json, so it is the machine file that cannot be opened. There is no
    // user file in this test, which is why notifications ends at the default true.
    files::injectFault({files::Op::Open, EACCES, QStringLiteral("defaults.json"), -1});
    const AppSettings s = AppSettings::load(userFile());
    QCOMPARE(s.notifications, true);
    QVERIFY(AppLog::recent().isEmpty());
  }

  // A value of the wrong type in the user's own file: the file is kept aside like a
  // damaged one, instead of being replaced at the next save without a word.
  void userValueOfWrongTypeIsMovedAside() {
    writeMachine(R"({"notifications":false})");
    // Only autoLockMinutes is wrong. The block list and the lock are valid but are lost from the
    // result as well, because the document is rejected as a whole; that is why the original bytes
    // must survive in the set-aside file.
    const QByteArray doc = R"({"autoLockMinutes":"15","blocked":["b"],"lockHash":"h","lockSalt":"s"})";
    writeBytes(userFile(), doc);
    AppSettings::LoadOutcome outcome;
    const AppSettings s = AppSettings::load(userFile(), &outcome);
    QVERIFY(s.blocked.isEmpty());
    QCOMPARE(s.autoLockMinutes, qint64(15));
    QCOMPARE(s.notifications, false);  // the machine values still apply
    QVERIFY(!outcome.damagedKeptInPlace);
    const QString aside = QStringLiteral("settings.json.corrupt-%1").arg(_clock.nowMs());
    // The set-aside file is the only one left, so load() does not write a fresh settings.json on
    // its own.
    QCOMPARE(filesIn(_dir.path()), QStringList{aside});
    QCOMPARE(readBytes(_dir.filePath(aside)), doc);
    // The expected text stops right after the colon, so this check does not depend on the wording
    // of whatever follows it.
    QVERIFY(logged(QStringLiteral("WARN"), QStringLiteral("Cài đặt hỏng, đã giữ lại ") + aside +
                                               QStringLiteral(" và dùng mặc định. Khóa ứng dụng và danh sách chặn "
                                                              "cần đặt lại: ")));
  }

  // With no machine file to fill in, a rejected user file must leave exactly the state of a fresh
  // object.
  void noMachineAndBadUserGivesDefaults() {
    writeBytes(userFile(), R"({"autoLockMinutes":"15"})");
    QCOMPARE(AppSettings::load(userFile()), AppSettings());
  }

  // A row with an empty error text skips the check of the reason. An existing file of zero length
  // counts as damaged, unlike a file that is absent, which is an ordinary first start.
  void damagedUserFileIsMovedAside_data() {
    QTest::addColumn<QByteArray>("doc");
    QTest::addColumn<QString>("error");
    QTest::newRow("not json") << QByteArray("{\"a\":") << QString();
    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("array") << QByteArray("[1]") << QStringLiteral("settings.json không phải một đối tượng");
    QTest::newRow("string") << QByteArray("\"x\"") << QStringLiteral("settings.json không phải một đối tượng");
  }
  void damagedUserFileIsMovedAside() {
    QFETCH(QByteArray, doc);
    QFETCH(QString, error);
    // startMinimised is false by default, so a true in the result can only have come from the
    // machine file.
    writeMachine(R"({"startMinimised":true})");
    writeBytes(userFile(), doc);
    const AppSettings s = AppSettings::load(userFile());
    QCOMPARE(s.startMinimised, true);
    const QString aside = QStringLiteral("settings.json.corrupt-%1").arg(_clock.nowMs());
    QCOMPARE(filesIn(_dir.path()), QStringList{aside});
    QVERIFY(logged(QStringLiteral("WARN"), QStringLiteral("Cài đặt hỏng, đã giữ lại ") + aside));
    if (!error.isEmpty()) QVERIFY(logged(QStringLiteral("WARN"), error));
  }

  void moveAsideFailureKeepsFileAndSaysSo() {
    const QByteArray doc = R"({"sendTyping":"true"})";
    writeBytes(userFile(), doc);
    // Only the rename fails. The file can still be read, so load() gets as far as finding the
    // wrong type and then cannot move the file away.
    files::injectFault({files::Op::Rename, EACCES, QStringLiteral("settings.json"), -1});
    AppSettings::LoadOutcome outcome;
    QCOMPARE(AppSettings::load(userFile(), &outcome), AppSettings());
    // Tells the caller that the damaged file is still at its usual path, where the next save would
    // replace it.
    QVERIFY(outcome.damagedKeptInPlace);
    QCOMPARE(readBytes(userFile()), doc);
    QVERIFY(logged(QStringLiteral("WARN"), QStringLiteral("Cài đặt hỏng và không chuyển đi được")));
  }

  void unreadableUserFileStopsStartUp_data() {
    QTest::addColumn<int>("op");
    QTest::newRow("open") << int(files::Op::Open);
    QTest::newRow("read") << int(files::Op::Read);
  }
  // A file that cannot be read is treated differently from a damaged one. Its content may be
  // perfectly good, so load() throws instead of returning defaults, which would mean starting
  // without the app lock and the block list. The file is not moved or changed.
  void unreadableUserFileStopsStartUp() {
    QFETCH(int, op);
    const QByteArray doc = R"({"blocked":["b"]})";
    writeBytes(userFile(), doc);
    files::injectFault({files::Op(op), EACCES, QStringLiteral("settings.json"), -1});
    // A plain try block is used because the message itself is checked: its fixed start, the
    // system's reason for EACCES in the middle, and the advice to the user at the end.
    try {
      AppSettings::load(userFile());
      QFAIL("no error");
    } catch (const settings::UnreadableError& e) {
      const QString text = QString::fromUtf8(e.what());
      QVERIFY2(text.startsWith(QStringLiteral("Không đọc được cài đặt của bạn (settings.json): ")), qPrintable(text));
      QVERIFY(text.contains(QStringLiteral("Permission denied")));
      QVERIFY(text.endsWith(QStringLiteral(
          "\n\nTessaro dừng lại thay vì mở ra trong tình trạng chưa khóa và không còn danh sách chặn. Hãy đóng "
          "các phần mềm đang giữ tệp, kiểm tra quyền truy cập thư mục dữ liệu, rồi mở lại.")));
    }
    // readBytes() goes through the files module, so the open or read fault would hit the check
    // below if it were still active.
    files::clearFaults();
    QCOMPARE(readBytes(userFile()), doc);
  }

  void userFileNotUtf8StopsStartUp() {
    // The byte C3 opens a two-byte UTF-8 sequence and needs a second byte from 80 to BF; 28 is
    // outside that range. Such a file raises UnreadableError and stays in place under its own
    // name, while broken JSON in valid UTF-8 is moved aside.
    writeBytes(userFile(), "{\"lockHash\":\"\xc3\x28\"}");
    QVERIFY_THROWS_EXCEPTION(settings::UnreadableError, AppSettings::load(userFile()));
    QCOMPARE(filesIn(_dir.path()), QStringList{QStringLiteral("settings.json")});
  }

  void machineDefaultsFileLocation() {
    // The trailing space is deliberate: a value that is not blank is used untrimmed, giving
    // "/srv/pd /Tessaro/defaults.json". Only a blank or unset variable falls back to /etc/xdg. The
    // variable is left unset at the end, and init() sets it again for the next test.
    qputenv("ProgramData", "/srv/pd ");
    QCOMPARE(AppSettings::machineDefaultsFile(),
             std::optional<QString>(QStringLiteral("/srv/pd /Tessaro/defaults.json")));
    qputenv("ProgramData", "   ");
    QCOMPARE(AppSettings::machineDefaultsFile(),
             std::optional<QString>(QStringLiteral("/etc/xdg/Tessaro/defaults.json")));
    qunsetenv("ProgramData");
    QCOMPARE(AppSettings::machineDefaultsFile(),
             std::optional<QString>(QStringLiteral("/etc/xdg/Tessaro/defaults.json")));
  }

  // ---- Saving and the protected token ----

  void saveWritesCompactOwnerOnlyFile() {
    AppSettings s({.pinned = {QStringLiteral("k")}});
    s.save(userFile());
    const QByteArray bytes = readBytes(userFile());
    // Holds only because the token is empty here; with a token the stored bytes differ from
    // toJson(), as the next test shows.
    QCOMPARE(bytes, json::dump(s.toJson()));
    // Works as a check for compact output because none of the values in this object contains a
    // space.
    QVERIFY(!bytes.contains(' '));
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(userFile()).constData(), &st), 0);
    // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
    // the owner, nothing for group and others.
    QCOMPARE(int(st.st_mode & 0777), 0600);
    QCOMPARE(AppSettings::load(userFile()), s);
    // No temporary file may be left next to the result.
    QCOMPARE(filesIn(_dir.path()), QStringList{QStringLiteral("settings.json")});
  }

  void tokenIsNeverStoredReadable() {
    const QString token = QStringLiteral("sëcret-token-123");
    AppSettings s({.bridgeToken = token});
    s.save(userFile());
    const QByteArray bytes = readBytes(userFile());
    QVERIFY(!bytes.contains(token.toUtf8()));
    QVERIFY(!bytes.contains("secret"));
    const Json doc = json::parse(bytes);
    // Compared after parsing, so a token that was merely written with JSON escapes would still be
    // caught.
    QVERIFY(doc["bridgeToken"].get<std::string>() != token.toStdString());
    // Protection happens in save(), not in toJson(), so the output of toJson() holds the readable
    // token and must not be written to disk as it is.
    QCOMPARE(s.toJson()["bridgeToken"], Json(token.toStdString()));  // readable in memory
    QCOMPARE(AppSettings::load(userFile()).bridgeToken, token);
  }

  // An empty token is stored as an empty string and not as a protected value.
  void emptyTokenStaysEmpty() {
    AppSettings().save(userFile());
    QCOMPARE(json::parse(readBytes(userFile()))["bridgeToken"], Json(""));
  }

  void unprotectedTokenIsReadAndProtectedOnSave_data() {
    QTest::addColumn<bool>("inMachineFile");
    QTest::newRow("user file") << false;
    QTest::newRow("machine file") << true;
  }
  void unprotectedTokenIsReadAndProtectedOnSave() {
    QFETCH(bool, inMachineFile);
    // "dG9rZW4=" is valid Base64 that does not unwrap: still taken as the token itself.
    for (const QString& token : {QStringLiteral("plain token"), QStringLiteral("dG9rZW4=")}) {
      const QByteArray doc = "{\"bridgeToken\":\"" + token.toUtf8() + "\"}";
      // init() does not run between the two tokens, so both files are removed here; otherwise the
      // second pass could read what the first one saved.
      QFile::remove(userFile());
      QFile::remove(machineFile());
      if (inMachineFile) {
        writeMachine(doc);
      } else {
        writeBytes(userFile(), doc);
      }
      AppSettings s = AppSettings::load(userFile());
      QCOMPARE(s.bridgeToken, token);
      s.save(userFile());
      QVERIFY(!readBytes(userFile()).contains(token.toUtf8()));
      // With the machine file gone, the last load can only take the token from the user's file,
      // which proves that save() stored it there in a form load() can unwrap.
      QFile::remove(machineFile());
      QCOMPARE(AppSettings::load(userFile()).bridgeToken, token);
    }
  }

  // The three points at which saving can fail. At none of them may the old file have been touched
  // yet.
  void failedSaveRaisesAndKeepsOldFile_data() {
    QTest::addColumn<int>("op");
    QTest::newRow("write") << int(files::Op::Write);
    QTest::newRow("fsync") << int(files::Op::Fsync);
    QTest::newRow("rename") << int(files::Op::Rename);
  }
  void failedSaveRaisesAndKeepsOldFile() {
    QFETCH(int, op);
    AppSettings old({.blocked = {QStringLiteral("b")}});
    old.save(userFile());
    const QByteArray before = readBytes(userFile());
    // Injected after the first save, which has to succeed so that there is an old file to keep.
    files::injectFault({files::Op(op), ENOSPC, QStringLiteral("settings.json"), 1});
    // The default object has an empty block list, so its bytes differ from the old file and a
    // partial or completed replacement would show in the comparison below.
    QVERIFY_THROWS_EXCEPTION(files::FileError, AppSettings().save(userFile()));
    QCOMPARE(readBytes(userFile()), before);
    QCOMPARE(filesIn(_dir.path()), QStringList{QStringLiteral("settings.json")});
  }

  // ---- Dialling rule ----

  void loopbackHosts_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("loopback");
    QTest::newRow("localhost") << "localhost" << true;
    QTest::newRow("LocalHost spaced") << "  LocalHOST " << true;
    QTest::newRow("127.0.0.1") << "127.0.0.1" << true;
    QTest::newRow("127.5.6.7") << "127.5.6.7" << true;
    QTest::newRow("127.255.255.254") << "127.255.255.254" << true;
    QTest::newRow("::1") << "::1" << true;
    QTest::newRow("long ::1") << "0:0:0:0:0:0:0:1" << true;
    QTest::newRow("128.0.0.1") << "128.0.0.1" << false;
    QTest::newRow("10.0.0.1") << "10.0.0.1" << false;
    QTest::newRow("192.168.1.1") << "192.168.1.1" << false;
    QTest::newRow("0.0.0.0") << "0.0.0.0" << false;
    QTest::newRow("::") << "::" << false;
    QTest::newRow("fe80::1") << "fe80::1" << false;
    QTest::newRow("relay host") << TESSARO_DEFAULT_RELAY_HOST << false;
    QTest::newRow("localhost.example") << "localhost.example" << false;
    QTest::newRow("127.0.0.1.example") << "127.0.0.1.example" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("bracketed") << "[::1]" << false;
  }
  void loopbackHosts() {
    QFETCH(QString, host);
    QFETCH(bool, loopback);
    QCOMPARE(settings::isLoopbackHost(host), loopback);
    // A precondition for the next line: only with the value "true" does bridgeDialAllowed()
    // restrict dialling to loopback. Started by hand without the variable, the test fails here.
    QCOMPARE(qgetenv("TESSARO_TEST_RUNNER"), QByteArray("true"));  // ctest sets it for every test
    QCOMPARE(settings::bridgeDialAllowed(host), loopback);
  }

  void dialAllowedOutsideTheTestRunner() {
    const QByteArray saved = qgetenv("TESSARO_TEST_RUNNER");
    // The exact text "true" is what turns the restriction on; "1" leaves a remote host allowed,
    // just like an unset variable.
    qputenv("TESSARO_TEST_RUNNER", "1");
    QVERIFY(settings::bridgeDialAllowed(QStringLiteral("relay.example")));
    qunsetenv("TESSARO_TEST_RUNNER");
    QVERIFY(settings::bridgeDialAllowed(QStringLiteral("relay.example")));
    // Put back before the last check, which needs the original value, and so that later tests keep
    // the restriction.
    qputenv("TESSARO_TEST_RUNNER", saved);
    QVERIFY(!settings::bridgeDialAllowed(QStringLiteral("relay.example")));
  }
};

QTEST_GUILESS_MAIN(TestSettings)
#include "test_settings.moc"

}  // namespace test_settings
