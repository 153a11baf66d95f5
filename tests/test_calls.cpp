// The call vocabulary: the builders' exact wire forms, the validator of received call
// messages, the readers of names, the record text of a finished call and the glare rule.
#include <QtTest>

#include "records/calls.h"

namespace test_calls {

namespace {

// The id is written in lower case because the validator refuses the same id in capitals. The rows
// that need a good id without withCid spell this value out again, so a change here must be made
// there too.
const QString kCid = QStringLiteral("0a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d");
const QString kPeer = QStringLiteral("0123456789abcdef0123456789abcdef01234567");

// The texts passed in are mostly raw literals, so a \r\n in them reaches the parser as a JSON
// escape and becomes a real line break only there.
Json j(const char* text) { return Json::parse(text); }
QString dump(const Json& v) { return QString::fromUtf8(json::dump(v)); }

// A message of the kind with the call id and the extra members.
Json withCid(const char* kind, Json extra = Json::object()) {
  Json m = Json::object();
  m["t"] = kind;
  m["cid"] = json::toStd(kCid);
  for (auto it = extra.begin(); it != extra.end(); ++it) m[it.key()] = it.value();
  return m;
}

// The length covers the head as well: text(32768, "v=0") is 3 characters of head and 32765 of
// fill. The head must not be longer than the length, since the difference is cast to an unsigned
// size.
std::string text(qsizetype length, const std::string& head = {}, char fill = 'x') {
  return head + std::string(size_t(length - qsizetype(head.size())), fill);
}

models::Time at(qint64 ms) { return models::timeFromMs(ms); }

}  // namespace

// QtTest calls a slot once for each row that the slot of the same name ending in _data adds, and
// QFETCH reads the columns by name. A column's name and type must therefore match in both slots.
// No state is kept between tests.
class TestCalls : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // The dumped text is compared, not the parsed objects, so a changed key order or added white
  // space fails here even where the content is equal.
  void buildersWriteKeysInOrder() {
    // The argument holds a real CR and LF while the expected raw literal holds backslash escapes,
    // so this also checks the escaping of line breaks.
    QCOMPARE(dump(CallMessages::offer(kCid, CallMedia::video, QStringLiteral("v=0\r\n"))),
             QStringLiteral(R"({"t":"call-offer","cid":"%1","media":"video","sdp":"v=0\r\n"})").arg(kCid));
    QCOMPARE(dump(CallMessages::answer(kCid, QStringLiteral("v=0"))),
             QStringLiteral(R"({"t":"call-answer","cid":"%1","sdp":"v=0"})").arg(kCid));
    // With mid and idx not given, their keys are left out rather than written as null.
    QCOMPARE(dump(CallMessages::ice(kCid, QStringLiteral("candidate:1"))),
             QStringLiteral(R"({"t":"call-ice","cid":"%1","cand":"candidate:1"})").arg(kCid));
    // Index 0 is a value of its own and must be written; a test for truth instead of presence
    // would drop it.
    QCOMPARE(dump(CallMessages::ice(kCid, QStringLiteral("candidate:1"), QStringLiteral("0"), 0)),
             QStringLiteral(R"({"t":"call-ice","cid":"%1","cand":"candidate:1","mid":"0","idx":0})").arg(kCid));
    QCOMPARE(dump(CallMessages::ice(kCid, QStringLiteral("candidate:1"), std::nullopt, 3)),
             QStringLiteral(R"({"t":"call-ice","cid":"%1","cand":"candidate:1","idx":3})").arg(kCid));
    QCOMPARE(dump(CallMessages::state(kCid, false, true)),
             QStringLiteral(R"({"t":"call-state","cid":"%1","mic":false,"cam":true})").arg(kCid));
    QCOMPARE(dump(CallMessages::ring(kCid)), QStringLiteral(R"({"t":"call-ring","cid":"%1"})").arg(kCid));
    QCOMPARE(dump(CallMessages::busy(kCid)), QStringLiteral(R"({"t":"call-busy","cid":"%1"})").arg(kCid));
    QCOMPARE(dump(CallMessages::end(kCid, CallEndReason::hangUp)),
             QStringLiteral(R"({"t":"call-end","cid":"%1","why":"hangUp"})").arg(kCid));
    // Every message a builder makes passes the validator.
    QVERIFY(CallMessages::isWellFormed(CallMessages::offer(kCid, CallMedia::audio, QStringLiteral("v=0"))));
    QVERIFY(CallMessages::isWellFormed(CallMessages::end(kCid, CallEndReason::cancelled)));
  }

  void validator_data() {
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<bool>("accepted");
    // The message goes into the table as text and is parsed again by the test, so the validator
    // sees number types as a parser yields them, such as 1.0 as a floating-point value.
    auto row = [](const char* name, const Json& m, bool ok) {
      QTest::newRow(name) << QByteArray::fromStdString(json::dumpStd(m)) << ok;
    };
    // The call id.
    row("no cid", j(R"({"t":"call-ring"})"), false);
    // This is kCid with only the case changed, so the case alone causes the refusal.
    row("upper-case cid", j(R"({"t":"call-ring","cid":"0A1B2C3D-4E5F-4A6B-8C7D-0E1F2A3B4C5D"})"), false);
    row("cid a number", j(R"({"t":"call-ring","cid":5})"), false);
    row("not an object", j(R"(["call-ring"])"), false);
    // The id is good here, which leaves the missing t as the only reason to refuse.
    row("no kind", j(R"({"cid":"0a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d"})"), false);
    row("other kind", withCid("call-hold"), false);
    row("ring", withCid("call-ring"), true);
    row("busy", withCid("call-busy"), true);
    // Offers and answers.
    row("offer audio", withCid("call-offer", j(R"({"media":"audio","sdp":"v=0"})")), true);
    row("offer video", withCid("call-offer", j(R"({"media":"video","sdp":"v=0\r\no=-"})")), true);
    row("offer Video", withCid("call-offer", j(R"({"media":"Video","sdp":"v=0"})")), false);
    row("offer media missing", withCid("call-offer", j(R"({"sdp":"v=0"})")), false);
    row("offer media a number", withCid("call-offer", j(R"({"media":1,"sdp":"v=0"})")), false);
    row("offer sdp after a blank", withCid("call-offer", j(R"({"media":"audio","sdp":" v=0"})")), false);
    row("offer sdp missing", withCid("call-offer", j(R"({"media":"audio"})")), false);
    Json longest = withCid("call-offer", j(R"({"media":"audio"})"));
    // The limit is inclusive: 32768 passes and 32769, one unit more, does not.
    longest["sdp"] = text(32768, "v=0");
    row("offer sdp of 32768", longest, true);
    longest["sdp"] = text(32769, "v=0");
    row("offer sdp of 32769", longest, false);
    // Lengths count UTF-16 code units: "ệ" is 3 bytes of UTF-8 and one unit.
    Json wide = withCid("call-answer");
    std::string sdp = "v=0";
    // The count starts at 3 because "v=0" already takes three units. The loop adds 32765 letters,
    // giving 32768 units in 3 + 3 * 32765 = 98298 bytes, so a limit counted in bytes would wrongly
    // refuse the text.
    for (int i = 3; i < 32768; ++i) sdp += "ệ";
    wide["sdp"] = sdp;
    row("answer of 32768 units in more bytes", wide, true);
    wide["sdp"] = sdp + "ệ";
    row("answer of 32769 units", wide, false);
    row("answer", withCid("call-answer", j(R"({"sdp":"v=0"})")), true);
    row("answer sdp null", withCid("call-answer", j(R"({"sdp":null})")), false);
    // Candidates.
    row("ice plain", withCid("call-ice", j(R"({"cand":"candidate:1 1 udp 1 127.0.0.1 9 typ host"})")), true);
    row("ice a=", withCid("call-ice", j(R"({"cand":"a=candidate:1"})")), true);
    // The start of the word is not enough; the accepted rows begin with "candidate:" or
    // "a=candidate:".
    row("ice cand only", withCid("call-ice", j(R"({"cand":"cand"})")), false);
    row("ice empty", withCid("call-ice", j(R"({"cand":""})")), false);
    Json ice = withCid("call-ice");
    // 10 characters of "candidate:" and 1014 of fill make exactly the longest candidate accepted.
    ice["cand"] = text(1024, "candidate:");
    row("ice of 1024", ice, true);
    ice["cand"] = text(1025, "candidate:");
    row("ice of 1025", ice, false);
    // 15 is the highest index accepted; the rows below try 16 and -1, just outside the range.
    row("ice mid and idx", withCid("call-ice", j(R"({"cand":"candidate:1","mid":"audio","idx":15})")), true);
    // Null counts as absent for these two optional members, whereas a null sdp is refused.
    row("ice null mid and idx", withCid("call-ice", j(R"({"cand":"candidate:1","mid":null,"idx":null})")), true);
    row("ice idx 16", withCid("call-ice", j(R"({"cand":"candidate:1","idx":16})")), false);
    row("ice idx -1", withCid("call-ice", j(R"({"cand":"candidate:1","idx":-1})")), false);
    // The value would be in range, but the parser makes it a floating-point number and only
    // integers are accepted.
    row("ice idx 1.0", withCid("call-ice", j(R"({"cand":"candidate:1","idx":1.0})")), false);
    row("ice idx text", withCid("call-ice", j(R"({"cand":"candidate:1","idx":"1"})")), false);
    row("ice mid of 16", withCid("call-ice", j(R"({"cand":"candidate:1","mid":"0123456789abcdef"})")), true);
    row("ice mid of 17", withCid("call-ice", j(R"({"cand":"candidate:1","mid":"0123456789abcdefg"})")), false);
    row("ice mid a number", withCid("call-ice", j(R"({"cand":"candidate:1","mid":0})")), false);
    // State and end.
    row("state", withCid("call-state", j(R"({"mic":true,"cam":false})")), true);
    row("state mic 1", withCid("call-state", j(R"({"mic":1,"cam":false})")), false);
    row("state no cam", withCid("call-state", j(R"({"mic":true})")), false);
    row("end timeout", withCid("call-end", j(R"({"why":"timeout"})")), true);
    // An unknown reason does not invalidate the message: the call still ends, and reasonFromName
    // reads the text as hangUp.
    row("end unknown why", withCid("call-end", j(R"({"why":"bored"})")), true);
    row("end no why", withCid("call-end"), true);
    row("end null why", withCid("call-end", j(R"({"why":null})")), true);
    // A reason may be absent, null or any text, but another type is refused.
    row("end why 5", withCid("call-end", j(R"({"why":5})")), false);
  }
  void validator() {
    QFETCH(QByteArray, message);
    QFETCH(bool, accepted);
    QCOMPARE(CallMessages::isWellFormed(json::parse(message)), accepted);
  }

  // The why column holds JSON text, so strings carry their own quotes inside the raw literal,
  // while 5 and null stand bare.
  void names_data() {
    QTest::addColumn<QByteArray>("why");
    QTest::addColumn<QString>("reason");
    QTest::newRow("timeout") << QByteArray(R"("timeout")") << "timeout";
    QTest::newRow("declined") << QByteArray(R"("declined")") << "declined";
    QTest::newRow("cancelled") << QByteArray(R"("cancelled")") << "cancelled";
    QTest::newRow("unknown") << QByteArray(R"("bored")") << "hangUp";
    // Names are matched by exact case, so "Busy" falls back to hangUp like an unknown word.
    QTest::newRow("other case") << QByteArray(R"("Busy")") << "hangUp";
    QTest::newRow("number") << QByteArray("5") << "hangUp";
    QTest::newRow("null") << QByteArray("null") << "hangUp";
  }
  // The name is read into the enum and written back, so a known name must return unchanged and the
  // other inputs must come out as hangUp.
  void names() {
    QFETCH(QByteArray, why);
    QFETCH(QString, reason);
    QCOMPARE(calls::reasonName(CallMessages::reasonFromName(json::parse(why))), reason);
  }

  // Unlike the reasons, media has no fallback: a wrong case, a number or null gives no value, and
  // the caller must handle that.
  void mediaNames() {
    QCOMPARE(calls::mediaFromName(Json("audio")), std::optional<CallMedia>(CallMedia::audio));
    QCOMPARE(calls::mediaFromName(Json("video")), std::optional<CallMedia>(CallMedia::video));
    QVERIFY(!calls::mediaFromName(Json("Video")));
    QVERIFY(!calls::mediaFromName(Json(1)));
    QVERIFY(!calls::mediaFromName(Json()));
  }

  void summary_data() {
    QTest::addColumn<bool>("video");
    QTest::addColumn<bool>("outgoing");
    QTest::addColumn<QString>("reason");       // "" for none
    QTest::addColumn<qint64>("connectedFor");  // ms; -1 never connected
    QTest::addColumn<QString>("text");
    const QString hangUp = QStringLiteral("hangUp");
    // The same reason reads differently by direction: the called side missed the call, the calling
    // side got no answer.
    QTest::newRow("missed incoming") << false << false << "missed" << -1LL << "Cuộc gọi thoại · bạn đã bỏ lỡ";
    QTest::newRow("missed outgoing") << false << true << "missed" << -1LL << "Cuộc gọi thoại · không trả lời";
    QTest::newRow("declined outgoing") << true << true << "declined" << -1LL << "Cuộc gọi video · bị từ chối";
    QTest::newRow("declined incoming") << true << false << "declined" << -1LL << "Cuộc gọi video · bạn đã từ chối";
    QTest::newRow("busy outgoing") << true << true << "busy" << -1LL << "Cuộc gọi video · máy bên kia đang bận";
    QTest::newRow("busy incoming") << false << false << "busy" << -1LL << "Cuộc gọi thoại · máy bên kia đang bận";
    QTest::newRow("timeout") << false << true << "timeout" << -1LL << "Cuộc gọi thoại · không kết nối được";
    QTest::newRow("failed") << false << false << "failed" << -1LL << "Cuộc gọi thoại · lỗi kết nối";
    QTest::newRow("hung up outgoing") << false << true << hangUp << -1LL << "Cuộc gọi thoại · đã hủy";
    QTest::newRow("hung up incoming") << false << false << hangUp << -1LL << "Cuộc gọi thoại · bị hủy";
    QTest::newRow("cancelled") << true << true << "cancelled" << -1LL << "Cuộc gọi video · đã hủy";
    // Without a reason the text is the one for an incoming call hung up before it connected.
    QTest::newRow("no reason") << true << false << "" << -1LL << "Cuộc gọi video · bị hủy";
    QTest::newRow("125 s") << true << true << hangUp << 125'000LL << "Cuộc gọi video · 2 phút 5 giây";
    // Part seconds are cut off, not rounded: 59'999 ms stays 59 seconds and does not become a
    // minute.
    QTest::newRow("59 s") << true << true << hangUp << 59'999LL << "Cuộc gọi video · 59 giây";
    // Minutes appear from 60 seconds on. Once a call has connected, its length is shown and the
    // reason, here failed, no longer matters.
    QTest::newRow("60 s") << false << false << "failed" << 60'000LL << "Cuộc gọi thoại · 1 phút 0 giây";
    // A length of zero still counts as connected, so the presence of connectedAt decides and not
    // the length; the reason missed is ignored.
    QTest::newRow("0 s") << false << false << "missed" << 0LL << "Cuộc gọi thoại · 0 giây";
  }
  void summary() {
    QFETCH(bool, video);
    QFETCH(bool, outgoing);
    QFETCH(QString, reason);
    QFETCH(qint64, connectedFor);
    QFETCH(QString, text);
    // The second argument is the reverse of outgoing, so the session and the flag passed to
    // callSummary agree on the direction.
    CallSession call(kCid, !outgoing, video ? CallMedia::video : CallMedia::audio, kPeer, CallState::ended);
    const qint64 end = 1'700'000'500'000;
    // The start is counted back from the fixed end: 125'000 ms gives 1'700'000'375'000. With -1
    // connectedAt stays unset, which marks a call that never connected.
    if (connectedFor >= 0) call.connectedAt = at(end - connectedFor);
    if (!reason.isEmpty()) call.endReason = CallMessages::reasonFromName(Json(json::toStd(reason)));
    QCOMPARE(calls::callSummary(call, outgoing, at(end)), text);
  }

  // The length runs from connectedAt to the given time: 7'500 - 5'000 = 2'500 ms. It is 0 while
  // connectedAt is unset, and 4'000 - 5'000 is held at 0 instead of going negative.
  void duration() {
    CallSession call(kCid, false, CallMedia::audio, kPeer, CallState::active);
    QCOMPARE(call.duration(at(5'000)).count(), 0);
    call.connectedAt = at(5'000);
    QCOMPARE(call.duration(at(7'500)).count(), 2'500);
    QCOMPARE(call.duration(at(4'000)).count(), 0);  // a clock set back
  }

  // Both ids have 40 characters and differ in the first, where "3" sorts before "a". Swapping the
  // arguments flips the answer, so when two nodes call each other and each applies the rule, one
  // yields and the other does not.
  void glareRule() {
    const QString low = QStringLiteral("3") + QString(39, u'0');
    const QString high = QStringLiteral("a") + QString(39, u'0');
    QVERIFY(calls::shouldYieldToIncomingCall(high, low));
    QVERIFY(!calls::shouldYieldToIncomingCall(low, high));
  }
};

// The guiless main creates a QCoreApplication, so these tests run without a display. The moc
// include has to follow the class because its Q_OBJECT is declared in a source file, not a header.
QTEST_GUILESS_MAIN(TestCalls)
#include "test_calls.moc"

}  // namespace test_calls
