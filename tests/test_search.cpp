#include "services/search.h"

#include <QtTest>

class TestSearch : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void folds_data();
  void folds();
  void everyLetterOfTheTable_data();
  void everyLetterOfTheTable();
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

QTEST_GUILESS_MAIN(TestSearch)
#include "test_search.moc"
