// Contact cards: reader, JSON form and the two texts made from a card.
#include <QtTest>

#include "records/contact_card.h"

namespace test_contact_card {

namespace {
// Forty lower-case hex digits, the shape a uid must have. The bad rows below are this value with
// one thing changed.
const QString kUid = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
Json j(const QString& text) { return Json::parse(text.toStdString()); }
}  // namespace

class TestContactCard : public QObject {
  Q_OBJECT

 private slots:
  void rejectsBadUid_data() {
    QTest::addColumn<QString>("json");
    // The same digits in upper case are refused, not folded to lower case.
    QTest::newRow("upper case") << QStringLiteral(R"({"uid":"%1","name":"a"})").arg(kUid.toUpper());
    QTest::newRow("39 characters") << QStringLiteral(R"({"uid":"%1","name":"a"})").arg(kUid.left(39));
    // The added "a" is itself a hex digit, so only the length, 40 + 1 = 41, is wrong here.
    QTest::newRow("41 characters") << QStringLiteral(R"({"uid":"%1a","name":"a"})").arg(kUid);
    // In the raw string, \n is still a backslash and an n. The JSON parser turns it into a real
    // line feed after the 40 digits, and the reader must refuse it rather than trim it as it does
    // in a name.
    QTest::newRow("trailing line feed") << QStringLiteral(R"({"uid":"%1\n","name":"a"})").arg(kUid);
    QTest::newRow("number") << QStringLiteral(R"({"uid":5,"name":"a"})");
    QTest::newRow("missing") << QStringLiteral(R"({"name":"a"})");
    // This row and the next hold a valid uid, but the root is not an object, so there is no card
    // to read.
    QTest::newRow("array") << QStringLiteral(R"(["%1"])").arg(kUid);
    QTest::newRow("string") << QStringLiteral(R"("%1")").arg(kUid);
  }
  void rejectsBadUid() {
    QFETCH(QString, json);
    QCOMPARE(ContactCard::tryParse(j(json)), std::nullopt);
    // A default-constructed Json gives no card either. This does not depend on the row and is
    // simply repeated with each.
    QCOMPARE(ContactCard::tryParse(Json()), std::nullopt);
  }

  void cleansName_data() {
    QTest::addColumn<QString>("nameJson");  // "" for a missing key
    QTest::addColumn<QString>("name");
    QTest::newRow("missing") << ""
                             << "";
    QTest::newRow("null") << "null"
                          << "";
    QTest::newRow("number") << "5"
                            << "";
    // Each control character becomes one space, so the words stay apart.
    QTest::newRow("tab and line feed") << R"("Lan\tAnh\nB")"
                                       << "Lan Anh B";
    QTest::newRow("trimmed") << R"("  Lan \n")"
                             << "Lan";
    // The name is cut to 60 characters. All 80 are the same letter, so the row proves the length
    // kept and not which end was cut.
    QTest::newRow("80 characters") << QStringLiteral("\"%1\"").arg(QString(80, u'n')) << QString(60, u'n');
  }
  void cleansName() {
    QFETCH(QString, nameJson);
    QFETCH(QString, name);
    // The column is put in as raw JSON, so rows carry their own quotes. An empty column leaves the
    // key out altogether.
    QString text = nameJson.isEmpty() ? QStringLiteral(R"({"uid":"%1"})").arg(kUid)
                                      : QStringLiteral(R"({"uid":"%1","name":%2})").arg(kUid, nameJson);
    auto card = ContactCard::tryParse(j(text));
    // An unusable name never costs the card: with a good uid, null or 5 only leaves the name
    // empty.
    QVERIFY(card);
    QCOMPARE(card->uid, kUid);
    QCOMPARE(card->name, name);
  }

  void jsonFormAndEquality() {
    ContactCard card{kUid, QStringLiteral("Nguyễn Văn A")};
    // This fixes the written form: uid before name, no blanks, and accented letters left as they
    // are instead of being escaped.
    QCOMPARE(QString::fromUtf8(json::dump(card.toJson())),
             QStringLiteral(R"({"uid":"%1","name":"Nguyễn Văn A"})").arg(kUid));
    QCOMPARE(ContactCard::tryParse(card.toJson()), std::optional<ContactCard>(card));
    // The uid is the same and only the name differs, so equality has to compare both fields.
    QVERIFY(!(card == ContactCard{kUid, QStringLiteral("B")}));
  }

  void previewAndNotice() {
    ContactCard named{kUid, QStringLiteral("Lan")};
    ContactCard nameless{kUid, QString()};
    QCOMPARE(contact_card::contactCardPreview(named), QStringLiteral("Danh thiếp: Lan"));
    // Without a name, the preview shows the uid's first 12 digits in upper case, in groups of
    // four. The notice below gives the whole uid unchanged, with or without a name.
    QCOMPARE(contact_card::contactCardPreview(nameless), QStringLiteral("Danh thiếp: 0123-4567-89AB"));
    QCOMPARE(contact_card::contactCardNotice(named), QStringLiteral("Danh thiếp của Lan · Mã định danh: ") + kUid);
    QCOMPARE(contact_card::contactCardNotice(nameless), QStringLiteral("Danh thiếp · Mã định danh: ") + kUid);
    // The separator is space, U+00B7, space.
    QVERIFY(
        contact_card::contactCardNotice(nameless).contains(QStringLiteral(" ") + QChar(0xB7) + QStringLiteral(" ")));
  }

  void actionNames() {
    // ContactCardState::action() gives these same strings, so a renamed action also changes what
    // the card's view state reports.
    QCOMPARE(contact_card::actionName(ContactCardAction::self), QStringLiteral("self"));
    QCOMPARE(contact_card::actionName(ContactCardAction::blocked), QStringLiteral("blocked"));
    QCOMPARE(contact_card::actionName(ContactCardAction::saved), QStringLiteral("saved"));
    QCOMPARE(contact_card::actionName(ContactCardAction::add), QStringLiteral("add"));
  }
};

QTEST_GUILESS_MAIN(TestContactCard)
#include "test_contact_card.moc"

}  // namespace test_contact_card
