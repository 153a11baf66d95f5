// Records and their JSON forms: exact output, tolerant and strict readers, helpers.
#include <QtTest>

#include "records/models.h"

namespace test_models {

namespace {

// Turns chat items, file details, reply references, contacts and envelopes into JSON and back, and
// checks both directions against fixed identifiers. Two sample items feed the tests: one with
// nothing optional set and one with every field set. Tests either compare the exact dumped text or
// edit a sample's JSON and read it again, so a changed key order, default or omission rule shows
// as a failure. Item, contact, file and envelope readers refuse a bad record by throwing
// models::RecordError, while ReplyRef::tryParse returns an empty optional. The closing tests
// change items in place and check that their copies do not follow.
const QString kPeer = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
const QString kPeer2 = QStringLiteral("fedcba9876543210fedcba9876543210fedcba98");
const QString kId = QStringLiteral("0a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d");
const QString kId2 = QStringLiteral("11111111-2222-4333-8444-555555555555");

Json j(const QString& text) { return Json::parse(text.toStdString()); }
QString dump(const Json& v) { return QString::fromUtf8(json::dump(v)); }

// Keys come out in iteration order, so comparing the list checks their order as well as their
// presence. This relies on Json keeping insertion order: "id", "peer", "out", "ts" is not
// alphabetical.
QStringList keysOf(const Json& object) {
  QStringList keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.append(json::toQString(it.key()));
  return keys;
}

// The time ends in 123 ms, so a writer or reader that cut it to whole seconds would be noticed.
ChatItem minimal(MessageStatus status = MessageStatus::pending) {
  return ChatItem(kId, true, kPeer, models::timeFromMs(1'700'000'000'123), {.status = status});
}

// An item with every field set.
ChatItem full() {
  Reactions rx;
  rx.add(kPeer, QStringLiteral("a"));
  rx.add(kPeer2, QStringLiteral("b"));
  // Several values matter to the round trip. The "g_" prefix of the peer makes this a group item,
  // and the text has a non-ASCII letter to exercise UTF-8. The transferred count equals the size
  // because it is not written to JSON: the reader sets it to the size for a file that is done, so
  // a value other than 500 would come back changed.
  return ChatItem(
      kId, false, QStringLiteral("g_") + kId2, models::timeFromMs(1'700'000'000'123),
      {.text = QStringLiteral("xin chào"),
       .file = FileInfo{.name = QStringLiteral("a.png"),
                        .size = 500,
                        .sha = QString(64, u'a'),
                        .path = QStringLiteral("/tmp/a.png"),
                        .state = FileState::done,
                        .transferred = 500},
       .status = MessageStatus::seen,
       .author = kPeer2,
       .envelope = Envelope{QStringLiteral("{}"), QStringLiteral("c2ln"), QStringLiteral("cHVi")},
       .system = true,
       .recalled = true,
       .reactions = rx,
       .replyTo =
           ReplyRef{.id = kId2, .author = kPeer, .preview = QStringLiteral("hi"), .kind = QStringLiteral("image")},
       .mentions = {QStringLiteral("all"), kPeer},
       .forwarded = true,
       .card = ContactCard{kPeer2, QStringLiteral("Lan")}});
}

// A failing QCOMPARE returns from this helper only. The calling test is marked as failed but runs
// on with its next statement.
void compareItems(const ChatItem& a, const ChatItem& b) {
  QCOMPARE(a.id(), b.id());
  QCOMPARE(a.peer(), b.peer());
  QCOMPARE(a.out(), b.out());
  QCOMPARE(a.tsMs(), b.tsMs());
  QCOMPARE(a.text(), b.text());
  QCOMPARE(a.file() != nullptr, b.file() != nullptr);
  // Both sides can be dereferenced here: the comparison above has already returned if just one of
  // them has a file.
  if (a.file()) QCOMPARE(*a.file(), *b.file());
  QCOMPARE(a.status(), b.status());
  QCOMPARE(a.author(), b.author());
  QCOMPARE(a.envelope(), b.envelope());
  QCOMPARE(a.system(), b.system());
  QCOMPARE(a.recalled(), b.recalled());
  QCOMPARE(a.reactions(), b.reactions());
  QCOMPARE(a.replyTo(), b.replyTo());
  QCOMPARE(a.mentions(), b.mentions());
  QCOMPARE(a.forwarded(), b.forwarded());
  QCOMPARE(a.card(), b.card());
}

}  // namespace

class TestModels : public QObject {
  Q_OBJECT

 private slots:
  // Unset optional fields are left out altogether, not written as null. Comparing the whole text
  // also catches an unexpected extra key.
  void minimalItemWritesFiveKeys() {
    QCOMPARE(
        dump(minimal().toJson()),
        QStringLiteral(R"({"id":"%1","peer":"%2","out":true,"ts":1700000000123,"status":"pending"})").arg(kId, kPeer));
  }

  void fullItemKeyOrderAndRoundTrip() {
    ChatItem item = full();
    Json out = item.toJson();
    QCOMPARE(keysOf(out), (QStringList{"id", "peer", "out", "ts", "text", "file", "status", "author", "env", "system",
                                       "recalled", "rx", "rxc", "reply", "mentions", "fwd", "card"}));
    // The transferred count has no key of its own. A sha key appears here because the sample sets
    // one; without it the key is omitted, while path is written even when it is null.
    QCOMPARE(keysOf(out["file"]), (QStringList{"name", "size", "path", "state", "sha"}));
    QCOMPARE(dump(out["reply"]),
             QStringLiteral(R"({"id":"%1","author":"%2","preview":"hi","kind":"image"})").arg(kId2, kPeer));
    QCOMPARE(dump(out["card"]), QStringLiteral(R"({"uid":"%1","name":"Lan"})").arg(kPeer2));
    QCOMPARE(dump(out["env"]), QStringLiteral(R"({"body":"{}","sig":"c2ln","pub":"cHVi"})"));
    // The record goes through text and not just through a Json value, so escaping and UTF-8
    // encoding are covered too.
    ChatItem back = ChatItem::fromJson(j(dump(out)));
    compareItems(back, item);
    QVERIFY(back.isGroup());
    // Writing the item again must give the same text, which also catches differences in fields
    // that compareItems does not look at.
    QCOMPARE(dump(back.toJson()), dump(out));
  }

  void reactionsWrittenByState() {
    ChatItem item = minimal();
    item.reactions().add(kPeer, QStringLiteral("a"));
    item.reactions().removeKind(kPeer, QStringLiteral("a"));
    Json out = item.toJson();
    QVERIFY(!out.contains("rx"));  // nothing to show
    QVERIFY(out.contains("rxc"));  // but the tombstone is recorded
    ChatItem back = ChatItem::fromJson(out);
    // Two changes, the add and the removal, bring the revision to 2. The number has to survive the
    // round trip although no reaction is left to show.
    QCOMPARE(back.reactions().revisionOf(kPeer), 2);
    QVERIFY(back.reactions().versioned());
    // A legacy record (rx only) reads unversioned.
    Json legacy = minimal().toJson();
    // Here the peer id maps straight to a kind, with no count. The reader takes that as one
    // reaction: the kind "a" for kPeer comes back with the value 1.
    legacy["rx"] = Json::object({{kPeer.toStdString(), "a"}});
    ChatItem old = ChatItem::fromJson(legacy);
    QVERIFY(!old.reactions().versioned());
    QCOMPARE(old.reactions().of(kPeer).value(QStringLiteral("a")), 1);
  }

  // The second argument of QVERIFY2 prints the offending key, as a plain QVERIFY in a loop would
  // not tell which one failed.
  void falseFlagsNotWritten() {
    Json out = minimal().toJson();
    for (const char* key : {"system", "recalled", "fwd", "mentions", "reply", "card", "rx", "rxc", "file", "env"}) {
      QVERIFY2(!out.contains(key), key);
    }
  }

  void itemReader_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<bool>("accepted");
    const QString base = QStringLiteral(R"("id":"x","peer":"%1","out":false)").arg(kPeer);
    // The argument has to start with a comma unless it is empty. With an empty one the record is
    // still well-formed JSON but lacks "ts", which is the case of the row "ts missing".
    auto rec = [&](const QString& rest) { return QStringLiteral("{") + base + rest + QStringLiteral("}"); };
    // The id "x" is not a UUID and is accepted all the same: the item reader checks that the id is
    // a string, not what it looks like.
    QTest::newRow("minimal") << rec(R"(,"ts":5)") << true;
    // The limit itself is accepted on both sides of zero and one millisecond more is refused, so
    // the range check has to be inclusive.
    QTest::newRow("ts at +limit") << rec(R"(,"ts":8640000000000000)") << true;
    QTest::newRow("ts at -limit") << rec(R"(,"ts":-8640000000000000)") << true;
    QTest::newRow("ts beyond +limit") << rec(R"(,"ts":8640000000000001)") << false;
    QTest::newRow("ts beyond -limit") << rec(R"(,"ts":-8640000000000001)") << false;
    // A fraction in the input is refused, not rounded, although the writer rounds finer times down
    // to whole milliseconds.
    QTest::newRow("ts fraction") << rec(R"(,"ts":1.5)") << false;
    QTest::newRow("ts string") << rec(R"(,"ts":"5")") << false;
    QTest::newRow("ts missing") << rec("") << false;
    // For text, author, file and env, null means the same as an absent key. A value of another
    // wrong type makes the whole record unreadable.
    QTest::newRow("text null") << rec(R"(,"ts":5,"text":null,"author":null)") << true;
    QTest::newRow("text number") << rec(R"(,"ts":5,"text":5)") << false;
    QTest::newRow("author object") << rec(R"(,"ts":5,"author":{})") << false;
    QTest::newRow("file null") << rec(R"(,"ts":5,"file":null)") << true;
    QTest::newRow("file string") << rec(R"(,"ts":5,"file":"a")") << false;
    // An unknown or missing file state refuses the whole item. The message status is treated
    // differently: an unknown one falls back to a default.
    QTest::newRow("file state paused") << rec(R"(,"ts":5,"file":{"name":"a","size":1,"path":null,"state":"paused"})")
                                       << false;
    QTest::newRow("file state missing") << rec(R"(,"ts":5,"file":{"name":"a","size":1,"path":null})") << false;
    QTest::newRow("file size string") << rec(R"(,"ts":5,"file":{"name":"a","size":"1","state":"done"})") << false;
    QTest::newRow("file name missing") << rec(R"(,"ts":5,"file":{"size":1,"state":"done"})") << false;
    QTest::newRow("file path number") << rec(R"(,"ts":5,"file":{"name":"a","size":1,"path":3,"state":"done"})")
                                      << false;
    QTest::newRow("file sha number") << rec(R"(,"ts":5,"file":{"name":"a","size":1,"sha":3,"state":"done"})") << false;
    QTest::newRow("env null") << rec(R"(,"ts":5,"env":null)") << true;
    QTest::newRow("env without pub") << rec(R"(,"ts":5,"env":{"body":"{}","sig":"x"})") << false;
    QTest::newRow("env array") << rec(R"(,"ts":5,"env":[])") << false;
    // Seven keys are wrong at once, and the message is still read. A reader that became strict
    // about even one of them would lose the whole item over a side detail.
    QTest::newRow("bad extras tolerated")
        << rec(R"(,"ts":5,"status":3,"system":"yes","reply":5,"mentions":"all","card":{"uid":1},"rx":[],"rxc":7)")
        << true;
    QTest::newRow("id number") << QStringLiteral(R"({"id":1,"peer":"p","out":true,"ts":1})") << false;
    QTest::newRow("peer missing") << QStringLiteral(R"({"id":"x","out":true,"ts":1})") << false;
    // The direction has to be a real boolean. Unlike system or recalled, where a wrong type reads
    // as false, it has no fallback.
    QTest::newRow("out string") << QStringLiteral(R"({"id":"x","peer":"p","out":"true","ts":1})") << false;
    QTest::newRow("array") << QStringLiteral("[]") << false;
    QTest::newRow("null") << QStringLiteral("null") << false;
  }
  // Only models::RecordError counts as a refusal. Another exception type leaves the function and
  // fails the test, so the reader has to report wrong types through its own error and not let the
  // JSON library's exceptions pass.
  void itemReader() {
    QFETCH(QString, json);
    QFETCH(bool, accepted);
    bool ok = true;
    try {
      ChatItem::fromJson(j(json));
    } catch (const models::RecordError&) {
      ok = false;
    }
    QCOMPARE(ok, accepted);
  }

  void statusByName_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<MessageStatus>("status");
    QTest::newRow("pending") << R"("pending")" << MessageStatus::pending;
    QTest::newRow("sent") << R"("sent")" << MessageStatus::sent;
    QTest::newRow("seen") << R"("seen")" << MessageStatus::seen;
    QTest::newRow("failed") << R"("failed")" << MessageStatus::failed;
    // From here on the rows hold values that match no status name exactly. They read as delivered,
    // not as pending or as an error.
    QTest::newRow("read") << R"("read")" << MessageStatus::delivered;
    QTest::newRow("position") << "3" << MessageStatus::delivered;
    QTest::newRow("upper case") << R"("SENT")" << MessageStatus::delivered;
    // Empty text is not valid JSON, so it can stand for "remove the key" in the test below.
    QTest::newRow("absent") << "" << MessageStatus::delivered;
  }
  void statusByName() {
    QFETCH(QString, value);
    QFETCH(MessageStatus, status);
    Json rec = minimal().toJson();
    if (value.isEmpty())
      rec.erase("status");
    else
      rec["status"] = j(value);
    QCOMPARE(ChatItem::fromJson(rec).status(), status);
    // The opposite direction: the expected status is written by its name. For the fallback rows
    // this covers delivered.
    ChatItem item = minimal(status);
    QCOMPARE(json::toQString(item.toJson()["status"].get<std::string>()), models::messageStatusName(status));
  }

  // The number 1 and the texts "yes" and "true" read as false without an error. A JSON true is
  // needed to set a flag.
  void flagsOnlyWhenExactlyTrue() {
    Json rec = minimal().toJson();
    rec["system"] = "yes";
    rec["recalled"] = 1;
    rec["fwd"] = "true";
    ChatItem item = ChatItem::fromJson(rec);
    QVERIFY(!item.system() && !item.recalled() && !item.forwarded());
    rec["system"] = true;
    QVERIFY(ChatItem::fromJson(rec).system());
  }

  void fileStates() {
    auto read = [](const char* state) {
      Json f = Json::object({{"name", "a"}, {"size", 500}, {"path", nullptr}, {"state", state}});
      return FileInfo::fromJson(f);
    };
    // A transfer in progress does not survive being read back: it becomes failed with 0 bytes
    // transferred, whatever the size of the file.
    FileInfo t = read("transferring");
    QCOMPARE(t.state, FileState::failed);
    QCOMPARE(t.transferred, 0);
    FileInfo d = read("done");
    // The count is derived from the state: done gives the full size of 500, offered gives 0.
    QCOMPARE(d.transferred, 500);
    QCOMPARE(read("offered").transferred, 0);
    // FileState::transferring is left out of the list because it is read as failed and so cannot
    // come back unchanged.
    for (FileState s :
         {FileState::pending, FileState::offered, FileState::done, FileState::declined, FileState::failed}) {
      // The temporary byte array lives until the end of the full expression, so the pointer stays
      // valid while read() uses it.
      QCOMPARE(read(models::fileStateName(s).toUtf8().constData()).state, s);
    }
    QVERIFY_THROWS_EXCEPTION(models::RecordError, read("Done"));

    // Only name and size are given. The state defaults to pending, path is written as null and sha
    // is left out.
    FileInfo bare{.name = QStringLiteral("n"), .size = 3};
    QCOMPARE(dump(bare.toJson()), QStringLiteral(R"({"name":"n","size":3,"path":null,"state":"pending"})"));
  }

  void timesDropFractionsTowardEarlier_data() {
    QTest::addColumn<qint64>("micros");
    QTest::addColumn<qint64>("ms");
    QTest::newRow("0.9 ms") << qint64(900) << qint64(0);
    // Rounding goes down, not toward zero: -500 microseconds is half a millisecond before the
    // epoch and gives -1, where plain integer division would give 0. The next row guards against
    // overshooting, since exactly -1000 must stay -1.
    QTest::newRow("-0.5 ms") << qint64(-500) << qint64(-1);
    QTest::newRow("-1 ms exact") << qint64(-1000) << qint64(-1);
    QTest::newRow("1.999 ms") << qint64(1999) << qint64(1);
  }
  void timesDropFractionsTowardEarlier() {
    QFETCH(qint64, micros);
    QFETCH(qint64, ms);
    ChatItem item(kId, true, kPeer, models::Time(std::chrono::microseconds(micros)));
    QCOMPARE(item.toJson()["ts"].get<qint64>(), ms);
    // After one round trip the fraction is gone for good, and the time read equals the whole
    // millisecond that was written.
    QCOMPARE(ChatItem::fromJson(item.toJson()).ts(), models::timeFromMs(ms));
  }

  void cleanMentions() {
    // Of these four entries one survives. The second "all" is a duplicate, 5 is not a string and
    // the upper-case id does not have the shape of a peer id.
    Json arr = Json::array({"all", "all", 5, kPeer.toUpper().toStdString()});
    QStringList ids;
    for (int i = 0; i < 60; ++i) {
      // Pads the number to 40 lower-case hex digits, the length of a peer id. For i = 10 that is
      // 39 zeros and an "a".
      QString id = QStringLiteral("%1").arg(i, 40, 16, QLatin1Char('0'));
      ids.append(id);
      arr.push_back(id.toStdString());
    }
    QStringList out = models::cleanMentions(arr);
    // The cap applies to what is kept, not to what is read: "all" and the first 49 ids make 50,
    // and the remaining 11 ids are dropped. The input order is preserved.
    QCOMPARE(out.size(), 50);
    QCOMPARE(out.first(), QStringLiteral("all"));
    QCOMPARE(out.mid(1), ids.mid(0, 49));
    QVERIFY(models::cleanMentions(j(R"({"a":"all"})")).isEmpty());
    QVERIFY(models::cleanMentions(j(R"("all")")).isEmpty());
    // In the raw string the backslash and the n stay two characters, and the JSON parser turns
    // them into a newline. An id followed by a newline must be dropped, which a pattern ending in
    // a plain "$" would let through.
    QCOMPARE(models::cleanMentions(j(QStringLiteral(R"(["%1","%1\n","all"])").arg(kPeer))),
             (QStringList{kPeer, QStringLiteral("all")}));
  }

  void clipReplyPreview_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("output");
    QTest::newRow("white space") << QStringLiteral("  a\n\n b\t") << QStringLiteral("a b");
    // An em space next to a no-break space counts as one run of white space and shrinks to a
    // single ordinary space.
    QTest::newRow("unicode spaces") << (QStringLiteral("a") + QChar(0x2003) + QChar(0x00A0) + QStringLiteral("b"))
                                    << QStringLiteral("a b");
    QTest::newRow("120 letters") << QString(120, u'x') << QString(120, u'x');
    // The ellipsis is part of the limit: 119 letters and the ellipsis make 120 characters.
    QTest::newRow("121 letters") << QString(121, u'x') << (QString(119, u'x') + QChar(0x2026));
    // One code point that takes two UTF-16 code units, so a QString reports a length of 2 for it.
    const QString grin = QString::fromUtf8("\xF0\x9F\x98\x80");
    // The limit counts code points. 200 emoji are 400 code units and are cut to 119 emoji and the
    // ellipsis, which are 239 units. Cutting by units could split a surrogate pair.
    QTest::newRow("200 emoji: 119 code points") << grin.repeated(200) << (grin.repeated(119) + QChar(0x2026));
    // Longer than 120 code units but nothing to cut: returned whole, no ellipsis.
    QTest::newRow("61 emoji") << grin.repeated(61) << grin.repeated(61);
    QTest::newRow("empty") << QString() << QString();
  }
  void clipReplyPreview() {
    QFETCH(QString, input);
    QFETCH(QString, output);
    QString once = models::clipReplyPreview(input);
    QCOMPARE(once, output);
    // A clipped preview is clipped again when it is read from a record, so a second pass must not
    // shorten it further or add another ellipsis.
    QCOMPARE(models::clipReplyPreview(once), once);  // stable when read back
  }

  void replyRefForms() {
    ReplyRef r = *ReplyRef::tryParse(j(
        QStringLiteral(R"({"id":"%1","author":"%2","preview":"old","kind":"file","recalled":true})").arg(kId, kPeer)));
    // The stored preview "old" is discarded on reading because the reference is marked as
    // recalled.
    QCOMPARE(r.preview, QString());
    QVERIFY(r.recalled);
    QCOMPARE(r.kind, QStringLiteral("file"));
    QCOMPARE(dump(r.toJson()),
             QStringLiteral(R"({"id":"%1","author":"%2","preview":"","kind":"file","recalled":true})").arg(kId, kPeer));
    // The wire form leaves out the recalled mark, while the stored form above keeps it. The two
    // are not interchangeable.
    QCOMPARE(dump(r.toWire()),
             QStringLiteral(R"({"id":"%1","author":"%2","preview":"","kind":"file"})").arg(kId, kPeer));

    // Without an author the key is omitted, and the kind defaults to "text".
    ReplyRef plain{.id = kId, .preview = QStringLiteral("p")};
    QCOMPARE(dump(plain.toJson()), QStringLiteral(R"({"id":"%1","preview":"p","kind":"text"})").arg(kId));

    // Scrubbing keeps the id and the author, so the reference still points at its message. It
    // empties the preview, resets the kind to "text" and sets the recalled mark.
    ReplyRef s = ReplyRef{.id = kId, .author = kPeer, .preview = QStringLiteral("x"), .kind = QStringLiteral("image")}
                     .scrubbed();
    QCOMPARE(
        s,
        (ReplyRef{.id = kId, .author = kPeer, .preview = QString(), .kind = QStringLiteral("text"), .recalled = true}));
  }

  void replyRefReader_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("author");
    QTest::addColumn<QString>("preview");
    QTest::addColumn<QString>("kind");
    // An author of the wrong shape is dropped and the rest of the reference is kept. The id is
    // judged more strictly: in upper case it refuses the whole reference.
    QTest::newRow("upper-case author")
        << QStringLiteral(R"({"id":"%1","author":"%2","preview":"p","kind":"sticker"})").arg(kId, kPeer.toUpper())
        << true << QString() << "p"
        << "sticker";
    // "card" is not among the kinds the reader accepts for a reply, so it becomes "text" and not
    // an error.
    QTest::newRow("card kind") << QStringLiteral(R"({"id":"%1","preview":"p","kind":"card"})").arg(kId) << true
                               << QString() << "p"
                               << "text";
    QTest::newRow("preview clipped") << QStringLiteral(R"({"id":"%1","preview":"  a\n b "})").arg(kId) << true
                                     << QString() << "a b"
                                     << "text";
    QTest::newRow("preview number") << QStringLiteral(R"({"id":"%1","preview":5,"recalled":"yes"})").arg(kId) << true
                                    << QString() << ""
                                    << "text";
    QTest::newRow("upper-case id") << QStringLiteral(R"({"id":"%1"})").arg(kId.toUpper()) << false << ""
                                   << ""
                                   << "";
    QTest::newRow("id missing") << R"({"preview":"p"})" << false << ""
                                << ""
                                << "";
    QTest::newRow("array") << "[]" << false << ""
                           << ""
                           << "";
  }
  void replyRefReader() {
    QFETCH(QString, json);
    QFETCH(bool, valid);
    auto r = ReplyRef::tryParse(j(json));
    QCOMPARE(r.has_value(), valid);
    // Rows that are refused stop here, so their author, preview and kind columns are fillers that
    // are not compared.
    if (!valid) return;
    QFETCH(QString, author);
    QFETCH(QString, preview);
    QFETCH(QString, kind);
    QCOMPARE(r->id, kId);
    // An absent author and an empty one look the same in this comparison.
    QCOMPARE(r->author.value_or(QString()), author);
    QCOMPARE(r->preview, preview);
    QCOMPARE(r->kind, kind);
  }

  void hiddenMarkers_data() {
    QTest::addColumn<bool>("system");
    QTest::addColumn<QString>("text");
    // A separate column is needed because an absent text and an empty one are different values in
    // the item, and a QString alone cannot express that.
    QTest::addColumn<bool>("hasText");
    QTest::addColumn<bool>("marker");
    QTest::newRow("pin") << true << QStringLiteral("pin:") + kId << true << true;
    QTest::newRow("unpin") << true << QStringLiteral("unpin:") + kId << true << true;
    QTest::newRow("recall") << true << QStringLiteral("recall:") + kId << true << true;
    QTest::newRow("rx") << true << QStringLiteral("rx:") + kId << true << true;
    // The text alone does not make a marker. The system flag is needed too, so a user who types
    // "pin:" and an id still sends a visible message.
    QTest::newRow("not system") << false << QStringLiteral("pin:") + kId << true << false;
    QTest::newRow("system without text") << true << QString() << false << false;
    QTest::newRow("ordinary notice") << true << QStringLiteral("Nhóm đã đổi tên") << true << false;
    QTest::newRow("upper case") << true << QStringLiteral("PIN:") + kId << true << false;
  }
  void hiddenMarkers() {
    QFETCH(bool, system);
    QFETCH(QString, text);
    QFETCH(bool, hasText);
    QFETCH(bool, marker);
    ChatItem item(kId2, true, kPeer, models::timeFromMs(1),
                  {.text = hasText ? std::optional<QString>(text) : std::nullopt, .system = system});
    QCOMPARE(models::isHiddenMarker(item), marker);
  }

  void conversationIds() {
    // Only the prefix is tested: "g_" with nothing after it already counts as a group. Callers
    // cannot conclude that a valid group id follows.
    QVERIFY(models::isGroupConversation(QStringLiteral("g_")));
    QVERIFY(models::isGroupConversation(QStringLiteral("g_") + kId));
    QVERIFY(!models::isGroupConversation(QStringLiteral("G_") + kId));
    QVERIFY(!models::isGroupConversation(kPeer));
    QCOMPARE(models::groupConversationId(kId), QStringLiteral("g_") + kId);
    QCOMPARE(models::groupIdOf(QStringLiteral("g_") + kId), std::optional<QString>(kId));
    QCOMPARE(models::groupIdOf(kPeer), std::nullopt);
    QCOMPARE(models::markerText(models::kPinMarker, kId), QStringLiteral("pin:") + kId);
  }

  void identifierShapes() {
    QVERIFY(models::isUuidLike(kId));
    // The digits that hold a UUID's version and variant are not checked, so a UUID of zeros
    // passes.
    QVERIFY(models::isUuidLike(QStringLiteral("00000000-0000-0000-0000-000000000000")));
    QVERIFY(!models::isUuidLike(kId.toUpper()));
    QVERIFY(!models::isUuidLike(kId + QStringLiteral("\n")));
    // Position 8 holds the first dash. The copy is needed because replace() changes the string in
    // place and kId is const.
    QVERIFY(!models::isUuidLike(QString(kId).replace(8, 1, u'x')));
    QVERIFY(models::isPeerIdLike(kPeer));
    // The length has to be exactly 40: 39 and 41 characters both fail.
    QVERIFY(!models::isPeerIdLike(kPeer.left(39)));
    QVERIFY(!models::isPeerIdLike(kPeer + u'0'));
    QVERIFY(!models::isPeerIdLike(kPeer.toUpper()));
  }

  void contactForms() {
    Contact c{.id = kPeer, .name = QStringLiteral("Lan")};
    // The optional keys and a false nv are left out, so a new contact has just id and name.
    QCOMPARE(dump(c.toJson()), QStringLiteral(R"({"id":"%1","name":"Lan"})").arg(kPeer));
    c.lastSeen = models::timeFromMs(1234);
    c.mbox = QStringLiteral("bWJveA==");
    c.av = QStringLiteral("abc");
    c.nameVerified = true;
    Json out = c.toJson();
    QCOMPARE(
        dump(out),
        QStringLiteral(R"({"id":"%1","name":"Lan","seen":1234,"mbox":"bWJveA==","av":"abc","nv":true})").arg(kPeer));
    QCOMPARE(Contact::fromJson(out), c);

    // The text "true" does not verify a name; the mark needs a JSON true. A wrong type here reads
    // as false and does not refuse the contact.
    out["nv"] = "true";
    QVERIFY(!Contact::fromJson(out).nameVerified);
  }

  void contactReader_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<bool>("accepted");
    // Null is accepted for the three optional fields and means unset. Any other wrong type in them
    // refuses the contact, as the rows below show.
    QTest::newRow("nulls") << R"({"id":"a","name":"b","seen":null,"mbox":null,"av":null})" << true;
    QTest::newRow("seen at limit") << R"({"id":"a","name":"b","seen":-8640000000000000})" << true;
    QTest::newRow("seen beyond") << R"({"id":"a","name":"b","seen":8640000000000001})" << false;
    QTest::newRow("seen string") << R"({"id":"a","name":"b","seen":"1"})" << false;
    QTest::newRow("seen fraction") << R"({"id":"a","name":"b","seen":1.5})" << false;
    QTest::newRow("mbox number") << R"({"id":"a","name":"b","mbox":1})" << false;
    QTest::newRow("av bool") << R"({"id":"a","name":"b","av":true})" << false;
    QTest::newRow("name missing") << R"({"id":"a"})" << false;
    QTest::newRow("id number") << R"({"id":1,"name":"b"})" << false;
    QTest::newRow("string") << R"("a")" << false;
  }
  void contactReader() {
    QFETCH(QString, json);
    QFETCH(bool, accepted);
    bool ok = true;
    try {
      Contact::fromJson(j(json));
    } catch (const models::RecordError&) {
      ok = false;
    }
    QCOMPARE(ok, accepted);
  }

  void envelopeForms() {
    Envelope e{QStringLiteral("{\"a\":1}"), QStringLiteral("s"), QStringLiteral("p")};
    // The body stays a string that happens to contain JSON, so its quotes are escaped once more.
    // It must not turn into a nested object.
    const QString expected = QStringLiteral("{\"body\":\"{\\\"a\\\":1}\",\"sig\":\"s\",\"pub\":\"p\"}");
    QCOMPARE(dump(e.toJson()), expected);
    QCOMPARE(Envelope::fromJson(e.toJson()), e);
    // All three fields are required strings: one wrong or missing field refuses the envelope.
    QVERIFY_THROWS_EXCEPTION(models::RecordError, Envelope::fromJson(j(R"({"body":"x","sig":"s","pub":1})")));
    QVERIFY_THROWS_EXCEPTION(models::RecordError, Envelope::fromJson(j(R"({"body":"x","sig":"s"})")));
    QVERIFY_THROWS_EXCEPTION(models::RecordError, Envelope::fromJson(j("[]")));
  }

  void inPlaceChanges() {
    ChatItem item = full();
    item.setStatus(MessageStatus::failed);
    item.setRecalled(false);
    item.file()->state = FileState::transferring;
    item.file()->transferred = 10;
    QCOMPARE(item.toJson()["status"], Json("failed"));
    // The writer does record a transfer in progress under its own name. It is the reader that
    // later turns it into failed.
    QCOMPARE(item.toJson()["file"]["state"], Json("transferring"));
    QVERIFY(!item.toJson().contains("recalled"));
  }

  // Copies share their body until one changes; a change never shows in another copy, also
  // not one made through a pointer that file() or reactions() handed out before the copy.
  void copiesAreIndependent() {
    ChatItem a = full();
    // The dumped bytes serve as a snapshot of the item: whatever happens to the copies, dumping it
    // again has to give exactly these.
    const QByteArray before = json::dump(a.toJson());
    ChatItem b = a;
    b.setStatus(MessageStatus::failed);
    b.setRecalled(true);
    b.file()->state = FileState::declined;
    b.reactions().add(kPeer2, QStringLiteral("c"));
    QCOMPARE(json::dump(a.toJson()), before);

    // Both handles are taken before the copies are made. An implementation that separates shared
    // bodies only when file() or reactions() is called would let the later writes through them
    // leak into c and d.
    FileInfo* file = a.file();
    Reactions& reactions = a.reactions();
    const ChatItem c = a;
    ChatItem d = minimal();
    // Assignment is checked as well as copy construction, since both have to give an independent
    // item.
    d = a;
    file->state = FileState::failed;
    reactions.add(kPeer, QStringLiteral("z"));
    QCOMPARE(json::dump(c.toJson()), before);
    QCOMPARE(json::dump(d.toJson()), before);
    // The old pointer must still lead to the body of a: the write made through it after the copies
    // were taken has to be visible there.
    QCOMPARE(a.file()->state, FileState::failed);

    // A plain item gains reactions in place, and a legacy one keeps reading unversioned.
    ChatItem plain = minimal();
    const ChatItem plainCopy = plain;
    QVERIFY(plain.reactions().add(kPeer, QStringLiteral("a")) > 0);
    QVERIFY(plain.toJson().contains("rxc"));
    QVERIFY(!plainCopy.toJson().contains("rxc"));
    // This record has neither "rx" nor "rxc". Read from JSON, that means unversioned reactions,
    // while an item built in code without reactions is versioned, as the last check shows.
    const ChatItem legacy = ChatItem::fromJson(
        j(QStringLiteral(R"({"id":"%1","peer":"%2","out":true,"ts":1,"status":"sent"})").arg(kId, kPeer)));
    QVERIFY(!legacy.reactions().versioned());
    ChatItem changed = legacy;
    // The item is not const here, so this call goes through the access that allows changes. Merely
    // asking for it must not turn unversioned reactions into versioned ones.
    QVERIFY(!changed.reactions().versioned());
    QVERIFY(minimal().reactions().versioned());
  }
};

QTEST_GUILESS_MAIN(TestModels)
#include "test_models.moc"

}  // namespace test_models
