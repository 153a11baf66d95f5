// Reaction records: limits, add/remove, the merge rule and its convergence, the readers.
#include <QtTest>

#include <algorithm>
#include <map>
#include <random>

#include "records/reactions.h"

namespace test_reactions {

namespace {

// Zero-padding to 40 hex digits makes text order equal number order: peer(512) ends in 200 and
// sorts after peer(511), which ends in 1ff. personCapOf512 relies on this to know who comes last.
QString peer(int n) { return QStringLiteral("%1").arg(n, 40, 16, QLatin1Char('0')); }
// The hex letters matter: they make id.toUpper() a different string in wireUpdateTryParse.
const QString kMsg = QStringLiteral("0a1b2c3d-0000-4000-8000-00000000abcd");
// U+1F600 (surrogates D83D DE00) sorts before U+FF01 by UTF-16 code units, after it by
// code points or UTF-8 bytes.
const QString kGrin = QString::fromUtf8("\xF0\x9F\x98\x80");
const QString kBang = QString(QChar(0xFF01));

Json j(const char* text) { return Json::parse(text); }

// The order of the list is kept and shows in the output: wireUpdate passes b before a and expects
// them written that way.
EmojiCounts counts(std::initializer_list<std::pair<QString, int>> entries) {
  EmojiCounts c;
  for (const auto& [k, v] : entries) c.insertOrAssign(k, v);
  return c;
}

// Builds the record directly, so a test can pick a revision and counts that a run of add calls
// would not give. The versioned flag matters when the result is the source of a merge, since an
// unversioned source cannot replace a person.
Reactions single(const QString& who, const PeerReactions& p, bool versioned = true) {
  PeerReactionsMap m;
  m.insertOrAssign(who, p);
  return Reactions(m, versioned);
}

}  // namespace

// Each slot builds its own Reactions and the class has no fields, so the slots may run in any
// order. A slot whose name ends in _data supplies the rows for the slot of the same name, which
// then runs once for each row.
class TestReactions : public QObject {
  Q_OBJECT

 private slots:
  // The limit is 24 UTF-16 units, not characters: kGrin takes two units, so 12 of them fill the
  // limit and 13 make 26. Among control characters, 0x1F and DEL are refused, while the space at
  // 0x20 just passes.
  void okEmoji_data() {
    QTest::addColumn<QString>("emoji");
    QTest::addColumn<bool>("ok");
    QTest::newRow("thumb") << QString::fromUtf8("\xF0\x9F\x91\x8D") << true;
    QTest::newRow("plain letter") << QStringLiteral("a") << true;
    QTest::newRow("space") << QStringLiteral(" ") << true;
    QTest::newRow("24 units") << QString(24, u'x') << true;
    QTest::newRow("12 surrogate pairs") << kGrin.repeated(12) << true;
    QTest::newRow("25 units") << QString(25, u'x') << false;
    QTest::newRow("13 surrogate pairs") << kGrin.repeated(13) << false;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("line feed") << QStringLiteral("a\nb") << false;
    QTest::newRow("unit 0x1f") << QString(QChar(0x1F)) << false;
    QTest::newRow("DEL") << QString(QChar(0x7F)) << false;
    QTest::newRow("NUL") << QString(QChar(0)) << false;
  }
  void okEmoji() {
    QFETCH(QString, emoji);
    QFETCH(bool, ok);
    QCOMPARE(reactions::okEmoji(emoji), ok);
  }

  // add returns the person's new count for that emoji, while the revision counts changes across
  // all of that person's emoji. Two adds of one emoji and one of another give counts 2 and 1 but
  // revision 3. An unknown person reads as revision 0 with no emoji.
  void addCountsAndRevisions() {
    Reactions r;
    QVERIFY(!r.recorded());
    QVERIFY(r.isEmpty());
    QCOMPARE(r.add(peer(1), kGrin), 1);
    QCOMPARE(r.add(peer(1), kGrin), 2);
    QCOMPARE(r.add(peer(1), QStringLiteral("b")), 1);
    QCOMPARE(r.revisionOf(peer(1)), 3);
    QCOMPARE(r.revisionOf(peer(2)), 0);
    QCOMPARE(r.of(peer(1)), counts({{kGrin, 2}, {QStringLiteral("b"), 1}}));
    QVERIFY(r.of(peer(2)).isEmpty());
    QVERIFY(r.isNotEmpty());
  }

  void addRefusalsChangeNothing_data() {
    QTest::addColumn<QString>("emoji");
    QTest::newRow("25 units") << QString(25, u'x');
    QTest::newRow("empty") << QString();
    QTest::newRow("line feed") << QStringLiteral("\n");
  }
  // Comparing the whole JSON also catches side effects that the return value hides: a raised
  // revision for peer(1), or an empty entry created for peer(2), who was unknown before.
  void addRefusalsChangeNothing() {
    QFETCH(QString, emoji);
    Reactions r;
    r.add(peer(1), QStringLiteral("a"));
    Json before = r.toJson();
    QCOMPARE(r.add(peer(1), emoji), 0);
    QCOMPARE(r.add(peer(2), emoji), 0);
    QCOMPARE(r.toJson(), before);
  }

  // One person may hold 12 different emoji and 99 reactions in total. The two limits are tested on
  // separate records, so that neither can hide the other.
  void kindAndTotalLimits() {
    Reactions r;
    for (int i = 0; i < 12; ++i) QCOMPARE(r.add(peer(1), QString(QChar(u'a' + i))), 1);
    QCOMPARE(r.add(peer(1), QStringLiteral("z")), 0);  // 13th emoji
    QCOMPARE(r.add(peer(1), QStringLiteral("a")), 2);  // an existing one still grows
    qint64 rev = r.revisionOf(peer(1));

    Reactions full;
    for (int i = 0; i < 99; ++i) QCOMPARE(full.add(peer(1), QStringLiteral("a")), i + 1);
    QCOMPARE(full.add(peer(1), QStringLiteral("a")), 0);
    // The 99 is a sum over all of the person's emoji, so a new emoji with a count of zero is
    // refused as well.
    QCOMPARE(full.add(peer(1), QStringLiteral("b")), 0);
    // Of 101 calls, the two refused ones leave the revision alone.
    QCOMPARE(full.revisionOf(peer(1)), 99);
    QCOMPARE(r.revisionOf(peer(1)), rev);
  }

  void personCapOf512() {
    Reactions r;
    for (int i = 0; i < 512; ++i) QCOMPARE(r.add(peer(i), QStringLiteral("a")), 1);
    QCOMPARE(r.add(peer(512), QStringLiteral("a")), 0);
    QCOMPARE(r.add(peer(0), QStringLiteral("a")), 2);  // known persons still may change
    QCOMPARE(r.byPeer().size(), 512);

    Reactions other;
    other.add(peer(600), QStringLiteral("b"));
    // The cap holds for merges too: a person new to a full record is dropped without an error.
    r.mergeFrom(other);
    QVERIFY(!r.byPeer().contains(peer(600)));

    // The store's reader takes the first 512 persons only.
    Json stored = Json::object();
    Json legacy = Json::object();
    // Writes peer(0) to peer(512). The last one is both inserted last and sorted last, so it is
    // the one left out whichever order the reader walks the object in.
    for (int i = 0; i < 513; ++i) {
      stored[peer(i).toStdString()] = j(R"({"r":1,"c":{"a":1}})");
      legacy[peer(i).toStdString()] = "a";
    }
    Reactions read = Reactions::parse(stored, Json());
    QCOMPARE(read.byPeer().size(), 512);
    QVERIFY(!read.byPeer().contains(peer(512)));
    // With no object as the first argument the reader falls back to the legacy form, which has the
    // same cap.
    QCOMPARE(Reactions::parse(Json(), legacy).byPeer().size(), 512);
  }

  // Removing a person's last emoji keeps the entry with empty counts and a higher revision.
  // Without it, a merge with an older copy would see a new person and bring the removed reaction
  // back.
  void removeKindKeepsATombstone() {
    Reactions r;
    r.add(peer(1), QStringLiteral("a"));
    r.add(peer(1), QStringLiteral("a"));
    QVERIFY(!r.removeKind(peer(1), QStringLiteral("b")));
    QVERIFY(!r.removeKind(peer(2), QStringLiteral("a")));
    QVERIFY(r.removeKind(peer(1), QStringLiteral("a")));  // the whole count goes
    // Two adds and one removal make 3, so the two removals that found nothing did not raise the
    // revision.
    QCOMPARE(r.revisionOf(peer(1)), 3);
    QVERIFY(r.of(peer(1)).isEmpty());
    // isEmpty asks whether there is any emoji, recorded whether there is any entry; a lone
    // tombstone answers yes to both. The legacy form has no place for a tombstone and leaves the
    // person out.
    QVERIFY(r.isEmpty());
    QVERIFY(r.recorded());
    QCOMPARE(json::dumpStd(r.toJson()), "{\"" + peer(1).toStdString() + "\":{\"r\":3,\"c\":{}}}");
    QCOMPARE(json::dumpStd(r.toLegacyJson()), std::string("{}"));
  }

  // A removal that empties one person also sweeps the whole map for entries with no emoji and
  // revision 0. Such entries carry nothing a merge could use, while an empty entry with a higher
  // revision is a tombstone and must stay.
  void removeKindPrunesOnlyRevisionZeroEmpties() {
    PeerReactionsMap initial;
    initial.insertOrAssign(peer(1), PeerReactions(0, {}));
    initial.insertOrAssign(peer(2), PeerReactions(4, {}));
    initial.insertOrAssign(peer(3), PeerReactions(1, counts({{QStringLiteral("a"), 1}})));
    initial.insertOrAssign(peer(4), PeerReactions(0, {}));
    Reactions r(initial);
    r.add(peer(5), QStringLiteral("x"));
    r.add(peer(5), QStringLiteral("y"));
    QVERIFY(r.removeKind(peer(5), QStringLiteral("x")));  // not emptied: no prune
    QCOMPARE(r.byPeer().size(), 5);
    QVERIFY(r.removeKind(peer(3), QStringLiteral("a")));  // emptied: prune
    // peer(1) and peer(4) go. peer(2) stays for its revision 4, and peer(3), emptied just now,
    // stays because the removal took it from revision 1 to 2.
    QCOMPARE(r.byPeer().keys(), (QList<QString>{peer(2), peer(3), peer(5)}));
    QCOMPARE(r.revisionOf(peer(3)), 2);
  }

  void initialMapIsCopied() {
    PeerReactionsMap initial;
    initial.insertOrAssign(peer(1), PeerReactions(1, counts({{QStringLiteral("a"), 1}})));
    Reactions r(initial);
    r.add(peer(1), QStringLiteral("a"));
    QCOMPARE(initial.find(peer(1))->counts().value(QStringLiteral("a")), 1);
    QVERIFY(r.versioned());
    QVERIFY(!Reactions({}, false).versioned());
  }

  // Emoji are listed in the order they are met, walking persons by arrival and each person's emoji
  // by first add: peer(2) gives b and a, then peer(1) adds c. The count of a is 1 + 2 = 3.
  void tallyFollowsFirstMeeting() {
    Reactions r;
    r.add(peer(2), QStringLiteral("b"));
    r.add(peer(2), QStringLiteral("a"));
    r.add(peer(1), QStringLiteral("c"));
    r.add(peer(1), QStringLiteral("a"));
    r.add(peer(1), QStringLiteral("a"));
    EmojiCounts t = r.tally();
    QCOMPARE(t.keys(), (QList<QString>{QStringLiteral("b"), QStringLiteral("a"), QStringLiteral("c")}));
    QCOMPARE(t.value(QStringLiteral("a")), 3);
  }

  // The highest count wins, and a tie goes to the emoji that is lower in UTF-16 order: kGrin beats
  // kBang at 2 each although kBang was inserted first. The fingerprint sorts by the same order, so
  // it does not depend on the order of insertion.
  void dominantAndFingerprintUseUtf16Order() {
    PeerReactions tie(1, counts({{kBang, 2}, {kGrin, 2}, {QStringLiteral("z"), 1}}));
    QCOMPARE(tie.dominant(), std::optional<QString>(kGrin));
    QCOMPARE(tie.fingerprint(), QStringLiteral("z=1,") + kGrin + QStringLiteral("=2,") + kBang + QStringLiteral("=2"));
    PeerReactions higher(1, counts({{kGrin, 1}, {QStringLiteral("b"), 3}}));
    QCOMPARE(higher.dominant(), std::optional<QString>(QStringLiteral("b")));
    QCOMPARE(PeerReactions(2, {}).dominant(), std::nullopt);
  }

  void noNormalisation() {
    // "é" precomposed and decomposed are different emoji.
    Reactions r;
    QCOMPARE(r.add(peer(1), QString(QChar(0xE9))), 1);
    QCOMPARE(r.add(peer(1), QStringLiteral("e") + QChar(0x301)), 1);
    QCOMPARE(r.of(peer(1)).size(), 2);
  }

  void mergeRules() {
    const PeerReactions four(4, counts({{QStringLiteral("a"), 1}}));
    Reactions local = single(peer(1), four);

    // The lower revision loses even though it carries the larger count; only revisions decide
    // here.
    local.mergeFrom(single(peer(1), PeerReactions(3, counts({{QStringLiteral("b"), 5}}))));
    QCOMPARE(*local.byPeer().find(peer(1)), four);

    // A higher revision wins even when it is empty, which is how a removal reaches other copies.
    local.mergeFrom(single(peer(1), PeerReactions(5, {})));
    QCOMPARE(*local.byPeer().find(peer(1)), PeerReactions(5, {}));

    // An unversioned source adds new persons but never replaces one.
    Reactions legacy = Reactions::parse(
        Json(), j(("{\"" + peer(1).toStdString() + "\":\"x\",\"" + peer(2).toStdString() + "\":\"y\"}").c_str()));
    QVERIFY(!legacy.versioned());
    local.mergeFrom(legacy);
    QCOMPARE(*local.byPeer().find(peer(1)), PeerReactions(5, {}));
    // A legacy entry holds just an emoji, so it arrives as a count of 1 at revision 0 and any
    // later versioned record outranks it.
    QCOMPARE(*local.byPeer().find(peer(2)), PeerReactions(0, counts({{QStringLiteral("y"), 1}})));
    QVERIFY(local.versioned());

    // mergeFrom never changes versioned of the target.
    Reactions target = Reactions({}, false);
    target.mergeFrom(single(peer(3), four));
    QVERIFY(!target.versioned());
  }

  // With equal revisions the greater fingerprint wins, whichever side is the target. The choice
  // depends only on the two records, so both copies end up the same after exchanging them.
  void equalRevisionsConverge() {
    const PeerReactions a(7, counts({{QStringLiteral("a"), 2}}));
    const PeerReactions b(7, counts({{QStringLiteral("a"), 1}, {QStringLiteral("b"), 1}}));
    Reactions x = single(peer(1), a);
    Reactions y = single(peer(1), b);
    x.mergeFrom(single(peer(1), b));
    y.mergeFrom(single(peer(1), a));
    QCOMPARE(x, y);
    // "a=2" sorts after "a=1,b=1".
    QCOMPARE(*x.byPeer().find(peer(1)), a);

    // Fingerprints compare by UTF-16 code units too.
    const PeerReactions grin(2, counts({{kGrin, 1}}));
    const PeerReactions bang(2, counts({{kBang, 1}}));
    Reactions g = single(peer(1), grin);
    g.mergeFrom(single(peer(1), bang));
    QCOMPARE(*g.byPeer().find(peer(1)), bang);
    Reactions h = single(peer(1), bang);
    h.mergeFrom(single(peer(1), grin));
    QCOMPARE(*h.byPeer().find(peer(1)), bang);
  }

  // Versioned updates of many persons, with duplicates and equal-revision conflicts,
  // applied in many random orders: the same revision and counts for every person, and
  // persons in the order in which they first arrived.
  void mergeConvergesInAnyOrder() {
    // The fixed seed lets a failure be repeated with the same standard library.
    std::mt19937 rng(20240611);
    const QStringList emoji = {QStringLiteral("a"), kGrin, kBang, QStringLiteral("\u2764"), QStringLiteral("b")};
    struct Update {
      QString who;
      PeerReactions p;
    };
    std::vector<Update> updates;
    std::map<QString, PeerReactions> expected;
    // Works out the winner separately from mergeFrom, as a model to check against: a higher
    // revision wins, then the greater fingerprint. The comparison is strict, so an identical
    // record changes nothing.
    auto consider = [&](const QString& who, const PeerReactions& p) {
      updates.push_back({who, p});
      auto it = expected.find(who);
      bool wins = it == expected.end() || p.revision() > it->second.revision();
      if (!wins && p.revision() == it->second.revision()) {
        const QString mine = it->second.fingerprint(), theirs = p.fingerprint();
        wins = std::lexicographical_compare(mine.utf16(), mine.utf16() + mine.size(), theirs.utf16(),
                                            theirs.utf16() + theirs.size());
      }
      if (wins) expected.insert_or_assign(who, p);
    };
    // Exactly the person cap. With one more, the person turned away would depend on the arrival
    // order and the rounds could not agree.
    const int persons = 512;
    for (int i = 0; i < persons; ++i) {
      Reactions own;
      int steps = 1 + static_cast<int>(rng() % 6);
      for (int s = 0; s < steps; ++s) {
        const QString& e = emoji[static_cast<qsizetype>(rng() % emoji.size())];
        if (rng() % 4 == 0)
          own.removeKind(peer(i), e);
        else
          own.add(peer(i), e);
        // Submits the state after each step, so older revisions circulate as well. A step that
        // changed nothing submits the same state again, and a removal before any add leaves no
        // entry, hence the check.
        if (own.byPeer().contains(peer(i))) consider(peer(i), *own.byPeer().find(peer(i)));
      }
      if (rng() % 5 == 0 && own.byPeer().contains(peer(i))) {
        // A conflicting copy with the same revision (an edit made on two devices).
        const PeerReactions& last = *own.byPeer().find(peer(i));
        consider(peer(i), PeerReactions(last.revision(), counts({{emoji[static_cast<qsizetype>(rng() % 5)], 3}})));
      }
    }
    std::vector<size_t> order(updates.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;

    for (int round = 0; round < 40; ++round) {
      std::shuffle(order.begin(), order.end(), rng);
      // Works on a copy, so the repeats do not pile up in order from round to round. They come
      // after every update has been merged once and must not change anything, even when they are
      // long outdated.
      std::vector<size_t> sequence = order;
      // Duplicates arrive too.
      for (int d = 0; d < 100; ++d) sequence.push_back(order[rng() % order.size()]);
      Reactions r;
      QStringList arrival;
      for (size_t idx : sequence) {
        const Update& u = updates[idx];
        // Only the first appearance counts: a later update that replaces a person's record must
        // not move that person to the end.
        if (!arrival.contains(u.who)) arrival.append(u.who);
        r.mergeFrom(single(u.who, u.p));
      }
      QCOMPARE(r.byPeer().size(), static_cast<qsizetype>(expected.size()));
      QCOMPARE(r.byPeer().keys(), arrival);
      for (const auto& [who, p] : expected) {
        QCOMPARE(r.revisionOf(who), p.revision());
        QCOMPARE(r.of(who), p.counts());
      }
    }
  }

  void peerTryParse_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<qint64>("revision");
    QTest::addColumn<QString>("countsOut");  // the "c" object as written
    QTest::newRow("current") << R"({"r":3,"c":{"b":1,"a":2}})" << true << qint64(3) << R"({"a":2,"b":1})";
    // Keys are read in sorted order, so x takes its full 60 and y gets what is left of the total:
    // 99 - 60 = 39.
    QTest::newRow("60+60 clipped") << R"({"r":1,"c":{"y":60,"x":60}})" << true << qint64(1) << R"({"x":60,"y":39})";
    QTest::newRow("13th dropped")
        << R"({"r":1,"c":{"a":1,"b":1,"c":1,"d":1,"e":1,"f":1,"g":1,"h":1,"i":1,"j":1,"k":1,"l":1,"m":1}})" << true
        << qint64(1) << R"({"a":1,"b":1,"c":1,"d":1,"e":1,"f":1,"g":1,"h":1,"i":1,"j":1,"k":1,"l":1})";
    QTest::newRow("skipped keys do not count")
        << R"({"r":1,"c":{"":1,"a":0,"b":-1,"c":1.5,"d":"2","e":true,"f":null,"g":2}})" << true << qint64(1)
        << R"({"g":2})";
    // The number is above the signed 64-bit range. It has to be clipped to 99, not wrapped to a
    // negative value that would then be skipped.
    QTest::newRow("huge count clipped") << R"({"r":1,"c":{"a":18446744073709551615}})" << true << qint64(1)
                                        << R"({"a":99})";
    // An object with neither r nor c is taken as the counts themselves, at revision 0.
    QTest::newRow("bare counts") << R"({"a":2})" << true << qint64(0) << R"({"a":2})";
    QTest::newRow("c null, no r: bare") << R"({"c":null,"a":1})" << true << qint64(0) << R"({"a":1})";
    // Empty counts are accepted only with a revision above 0; the row with revision 0 and nothing
    // usable in c is rejected.
    QTest::newRow("tombstone") << R"({"r":4,"c":{}})" << true << qint64(4) << "{}";
    QTest::newRow("negative revision") << R"({"r":-2,"c":{"a":1}})" << true << qint64(0) << R"({"a":1})";
    QTest::newRow("string revision") << R"({"r":"5","c":{"a":1}})" << true << qint64(0) << R"({"a":1})";
    // The presence of r selects the record form, so this is a record that lacks its counts, not a
    // bare count of 2 for the emoji "r".
    QTest::newRow("r without c") << R"({"r":2})" << false << qint64(0) << "";
    QTest::newRow("r with null c") << R"({"r":2,"c":null})" << false << qint64(0) << "";
    QTest::newRow("c not an object") << R"({"r":2,"c":[1]})" << false << qint64(0) << "";
    QTest::newRow("nothing, revision 0") << R"({"r":0,"c":{"a":0}})" << false << qint64(0) << "";
    QTest::newRow("empty object") << "{}" << false << qint64(0) << "";
    QTest::newRow("array") << "[1]" << false << qint64(0) << "";
    QTest::newRow("string") << R"("a")" << false << qint64(0) << "";
  }
  void peerTryParse() {
    QFETCH(QString, input);
    QFETCH(bool, valid);
    QFETCH(qint64, revision);
    QFETCH(QString, countsOut);
    auto p = PeerReactions::tryParse(Json::parse(input.toStdString()));
    QCOMPARE(p.has_value(), valid);
    if (!valid) return;
    QCOMPARE(p->revision(), revision);
    // Comparing the written text checks the order of the keys as well as their counts.
    QCOMPARE(json::toQString(json::dumpStd(p->toJson()["c"])), countsOut);
  }

  // The keys go in as kBang, kGrin, z. A reader sorting by UTF-8 bytes would put kBang (EF...)
  // before kGrin (F0...) and fail here.
  void parseSortsKeysByUtf16() {
    Json c = Json::object();
    c[kBang.toStdString()] = 1;
    c[kGrin.toStdString()] = 1;
    c["z"] = 1;
    Json v = Json::object();
    v["r"] = 1;
    v["c"] = c;
    auto p = PeerReactions::tryParse(v);
    QVERIFY(p);
    QCOMPARE(p->counts().keys(), (QList<QString>{QStringLiteral("z"), kGrin, kBang}));
  }

  void storedForms() {
    const std::string p1 = peer(1).toStdString(), p2 = peer(2).toStdString(), p3 = peer(3).toStdString();
    // The current form wins whenever it is an object.
    Json current =
        j(("{\"" + p1 + "\":{\"r\":2,\"c\":{\"a\":1}},\"" + p2 + "\":{\"r\":1},\"" + p3 + "\":{\"r\":1,\"c\":{}}}")
              .c_str());
    Json legacy = j(("{\"" + p1 + "\":\"q\"}").c_str());
    Reactions r = Reactions::parse(current, legacy);
    QVERIFY(r.versioned());
    // peer(2) is dropped because its record has no c, while peer(3) stays as a tombstone. For
    // peer(1) the legacy "q" is ignored: the two forms are not combined.
    QCOMPARE(r.byPeer().keys(), (QList<QString>{peer(1), peer(3)}));
    QCOMPARE(r.of(peer(1)), counts({{QStringLiteral("a"), 1}}));

    // An array is not an object, so the legacy form is read. Its number and its empty string are
    // skipped one by one without spoiling the valid entry.
    Reactions l = Reactions::parse(j("[]"), j(("{\"" + p1 + "\":\"q\",\"" + p2 + "\":5,\"" + p3 + "\":\"\"}").c_str()));
    QVERIFY(!l.versioned());
    QCOMPARE(l.byPeer().keys(), (QList<QString>{peer(1)}));
    QCOMPARE(*l.byPeer().find(peer(1)), PeerReactions(0, counts({{QStringLiteral("q"), 1}})));

    for (const Json& nothing : {Json(), j("3"), j("\"x\""), j("[1]")}) {
      Reactions e = Reactions::parse(nothing, nothing);
      QVERIFY(!e.versioned());
      QVERIFY(!e.recorded());
    }
  }

  void roundTripThroughBothForms() {
    Reactions r;
    r.add(peer(2), QStringLiteral("a"));
    r.add(peer(2), kGrin);
    r.add(peer(2), kGrin);
    r.add(peer(1), kBang);
    r.add(peer(3), QStringLiteral("x"));
    r.removeKind(peer(3), QStringLiteral("x"));
    Reactions back = Reactions::parse(r.toJson(), r.toLegacyJson());
    // Holds because the current form is preferred: peer(3) is a tombstone by now and exists only
    // there.
    QCOMPARE(back, r);
    // The reader keeps a person's emoji in UTF-16 order, not in the order they were added.
    Reactions unsorted;
    unsorted.add(peer(1), kBang);
    unsorted.add(peer(1), kGrin);
    unsorted.add(peer(1), QStringLiteral("a"));
    Reactions sorted = Reactions::parse(unsorted.toJson(), Json());
    QCOMPARE(sorted.of(peer(1)).keys(), (QList<QString>{QStringLiteral("a"), kGrin, kBang}));
    QCOMPARE(sorted.revisionOf(peer(1)), 3);
    // The legacy form keeps one emoji per person, the dominant one: kGrin with 2 against a with 1
    // for peer(2). Persons stay in order of arrival, and peer(3) is missing because no emoji is
    // left.
    QCOMPARE(json::dumpStd(r.toLegacyJson()), "{\"" + peer(2).toStdString() + "\":\"" + kGrin.toStdString() + "\",\"" +
                                                  peer(1).toStdString() + "\":\"" + kBang.toStdString() + "\"}");
  }

  // The message id sits beside r and c in one flat object. Counts are written in the order they
  // are held, here b before a, without sorting.
  void wireUpdate() {
    ReactionUpdate u{kMsg, PeerReactions(3, counts({{QStringLiteral("b"), 1}, {QStringLiteral("a"), 2}}))};
    QCOMPARE(json::dumpStd(u.toWire()), "{\"id\":\"" + kMsg.toStdString() + "\",\"r\":3,\"c\":{\"b\":1,\"a\":2}}");
    auto back = ReactionUpdate::tryParse(u.toWire());
    QVERIFY(back);
    QCOMPARE(back->id, kMsg);
    QCOMPARE(back->reactions.revision(), 3);
    QCOMPARE(back->reactions.counts().value(QStringLiteral("a")), 2);
  }

  void wireUpdateTryParse_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<bool>("valid");
    const QString id = kMsg;
    QTest::newRow("ok") << QStringLiteral(R"({"id":"%1","r":1,"c":{"a":1}})").arg(id) << true;
    QTest::newRow("ok, any version digit")
        << R"({"id":"0a1b2c3d-0000-0000-0000-00000000abcd","r":1,"c":{"a":1}})" << true;
    QTest::newRow("tombstone") << QStringLiteral(R"({"id":"%1","r":2,"c":{}})").arg(id) << true;
    QTest::newRow("no c") << QStringLiteral(R"({"id":"%1","r":1})").arg(id) << false;
    // Unlike PeerReactions::tryParse, an update does not accept bare counts: c must be present.
    QTest::newRow("no c, counts beside") << QStringLiteral(R"({"id":"%1","a":1})").arg(id) << false;
    QTest::newRow("upper-case id") << QStringLiteral(R"({"id":"%1","r":1,"c":{"a":1}})").arg(id.toUpper()) << false;
    // In the raw string \n is a JSON escape, so the parsed id ends in a real line feed. The id
    // must match to its very end.
    QTest::newRow("id with line feed") << QStringLiteral(R"({"id":"%1\n","r":1,"c":{"a":1}})").arg(id) << false;
    QTest::newRow("no id") << R"({"r":1,"c":{"a":1}})" << false;
    QTest::newRow("not an object") << R"([1])" << false;
  }
  void wireUpdateTryParse() {
    QFETCH(QString, input);
    QFETCH(bool, valid);
    QCOMPARE(ReactionUpdate::tryParse(Json::parse(input.toStdString())).has_value(), valid);
  }
};

QTEST_GUILESS_MAIN(TestReactions)
#include "test_reactions.moc"

}  // namespace test_reactions
