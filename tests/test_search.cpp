#include "services/search.h"

#include <QHash>
#include <QRandomGenerator>
#include <QtTest>

namespace test_search {

namespace {

// The folding in its plainest form: Qt's lower case of the whole text, then every letter
// of the table replaced by its base letter.
QString referenceFold(const QString& text) {
  static const QHash<QChar, QChar> letters = [] {
    QHash<QChar, QChar> map;
    const std::pair<QChar, QString> rows[] = {{u'a', QStringLiteral("àáâãăạảấầẩẫậắằẳẵặ")},
                                              {u'e', QStringLiteral("èéêẹẻẽếềểễệ")},
                                              {u'i', QStringLiteral("ìíĩỉị")},
                                              {u'o', QStringLiteral("òóôõơọỏốồổỗộớờởỡợ")},
                                              {u'u', QStringLiteral("ùúũưụủứừửữự")},
                                              {u'y', QStringLiteral("ỳýỵỷỹ")},
                                              {u'd', QStringLiteral("đ")}};
    for (const auto& [base, row] : rows)
      for (QChar c : row) map.insert(c, base);
    return map;
  }();
  QString out = text.toLower();
  for (QChar& c : out) c = letters.value(c, c);
  return out;
}

}  // namespace

class TestSearch : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void folds_data();
  void folds();
  void everyLetterOfTheTable_data();
  void everyLetterOfTheTable();
  void everyCodeUnitFoldsAsTheWholeText();
  void mixedTextsFoldAsTheWholeText();
};

void TestSearch::folds_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("folded");
  QTest::newRow("street") << QStringLiteral("Đường Phố") << QStringLiteral("duong pho");
  QTest::newRow("capital breve") << QStringLiteral("ĂN") << QStringLiteral("an");
  QTest::newRow("capital y tilde") << QStringLiteral("Ỹ") << QStringLiteral("y");
  QTest::newRow("plain text only lower-cased") << QStringLiteral("Hello 123") << QStringLiteral("hello 123");
  QTest::newRow("empty") << QString() << QString();
  QTest::newRow("combining mark kept") << QStringLiteral("E\u0301") << QStringLiteral("e\u0301");
  QTest::newRow("emoji passes") << QStringLiteral("Chào 😀 bạn") << QStringLiteral("chao 😀 ban");
  QTest::newRow("non-latin passes") << QStringLiteral("日本 Ω") << QStringLiteral("日本 ω");
  QTest::newRow("sentence") << QStringLiteral("Nguyễn Thị Hồng Nhung, Quận Tư")
                            << QStringLiteral("nguyen thi hong nhung, quan tu");
  // Letters outside the table keep their marks: the table is not a decomposition.
  QTest::newRow("french letters outside the table") << QStringLiteral("Çë ñ") << QStringLiteral("çë ñ");
  QTest::newRow("lone surrogate") << QString(QChar(0xD83D)) + QStringLiteral("Á")
                                  << QString(QChar(0xD83D)) + QStringLiteral("a");
}

void TestSearch::folds() {
  QFETCH(QString, text);
  QFETCH(QString, folded);
  QCOMPARE(search::foldVietnamese(text), folded);
}

void TestSearch::everyLetterOfTheTable_data() {
  QTest::addColumn<QString>("letters");
  QTest::addColumn<QChar>("base");
  QTest::newRow("a") << QStringLiteral("àáâãăạảấầẩẫậắằẳẵặ") << QChar(u'a');
  QTest::newRow("e") << QStringLiteral("èéêẹẻẽếềểễệ") << QChar(u'e');
  QTest::newRow("i") << QStringLiteral("ìíĩỉị") << QChar(u'i');
  QTest::newRow("o") << QStringLiteral("òóôõơọỏốồổỗộớờởỡợ") << QChar(u'o');
  QTest::newRow("u") << QStringLiteral("ùúũưụủứừửữự") << QChar(u'u');
  QTest::newRow("y") << QStringLiteral("ỳýỵỷỹ") << QChar(u'y');
  QTest::newRow("d") << QStringLiteral("đ") << QChar(u'd');
}

void TestSearch::everyLetterOfTheTable() {
  QFETCH(QString, letters);
  QFETCH(QChar, base);
  QCOMPARE(search::foldVietnamese(letters), QString(letters.size(), base));
  // Upper-case forms fold the same way through the lower-case mapping.
  QCOMPARE(search::foldVietnamese(letters.toUpper()), QString(letters.size(), base));
}

// The folding looks most code units up in a table and leaves the rest to Qt: one by one,
// every code unit of the Basic Multilingual Plane folds as the plain form folds it.
void TestSearch::everyCodeUnitFoldsAsTheWholeText() {
  for (int u = 0; u <= 0xFFFF; ++u) {
    const QString one = QString(QChar(char16_t(u)));
    const QString folded = search::foldVietnamese(one);
    if (folded != referenceFold(one))
      QFAIL(qPrintable(QStringLiteral("U+%1 folds wrongly").arg(u, 4, 16, QLatin1Char('0'))));
  }
}

// Texts mixing covered code units with runs left to Qt (letters whose lower case is longer
// than one unit, letters of other scripts, surrogate pairs).
void TestSearch::mixedTextsFoldAsTheWholeText() {
  QStringList atoms;
  for (QChar c : QStringLiteral("aZ Đđ ÂỆỸỳ\u0130\u212A\u2126ΣσΟΔ日本\u0301Ǆǅ")) atoms << QString(c);
  atoms << QString::fromUcs4(U"\U0001F600") << QString::fromUcs4(U"\U00010400");  // Deseret has a lower case
  QRandomGenerator rng(2024);
  for (int round = 0; round < 5000; ++round) {
    QString text;
    const int length = 1 + int(rng.bounded(14));
    for (int i = 0; i < length; ++i) text += atoms.at(qsizetype(rng.bounded(quint32(atoms.size()))));
    QCOMPARE(search::foldVietnamese(text), referenceFold(text));
    // Appending folds after what is already there.
    QString out = QStringLiteral("x ");
    search::foldInto(text, out);
    QCOMPARE(out, QStringLiteral("x ") + referenceFold(text));
  }
  // Lone surrogate halves pass unchanged wherever they stand (Qt's own lower case of a
  // whole text may turn them into U+FFFD or not, depending on the rest of the text).
  const QString high(QChar(0xD83D)), low(QChar(0xDE00));
  QCOMPARE(search::foldVietnamese(high + QStringLiteral("ÁB") + low + QStringLiteral("a") + high),
           high + QStringLiteral("ab") + low + QStringLiteral("a") + high);
}

QTEST_GUILESS_MAIN(TestSearch)
#include "test_search.moc"

}  // namespace test_search
