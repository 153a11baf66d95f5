/*
 * Checks the app lock's password hashing and its recovery codes through the real key derivation.
 * The two helpers wait for the coroutines, so most tests read as plain calls, while one test
 * awaits the derivation itself to see that the event loop keeps running. Hash and salt travel as
 * Base64 strings, and a password verifies only with the pair made for it. Data tables supply
 * damaged values, reference derivations and typed codes. The recovery code tests compare the shown
 * form with the normalised one.
 */
#include "encoding.h"
#include "services/app_lock.h"

#include <QtTest>
#include <qcorotask.h>

namespace test_app_lock {

namespace {

// waitFor runs an event loop until the coroutine ends, so queued events can run inside this call.
LockHash create(const QString& password) { return QCoro::waitFor(AppLock::create(password)); }
bool verify(const QString& password, const QString& hash, const QString& salt) {
  return QCoro::waitFor(AppLock::verify(password, hash, salt));
}

}  // namespace

class TestAppLock : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void createAndVerify();
  void passwordBytesAreUnchanged();
  void damagedStoredValuesNeverVerify_data();
  void damagedStoredValuesNeverVerify();
  void knownDerivation_data();
  void knownDerivation();
  void eventLoopRunsDuringDerivation();
  void recoveryCodeShape();
  void recoveryCodeCharactersAreUniform();
  void normalise_data();
  void normalise();
};

// Base64 turns 32 hash bytes into 44 characters and 16 salt bytes into 24, fill included. Two
// calls with one password must give different salts and so different hashes, and the last check
// crosses the pairs: the right password with the other call's salt is refused.
void TestAppLock::createAndVerify() {
  const LockHash first = create(QStringLiteral("mật khẩu"));
  const LockHash second = create(QStringLiteral("mật khẩu"));
  QCOMPARE(first.hash.size(), 44);
  QCOMPARE(first.salt.size(), 24);
  QVERIFY(first.salt != second.salt);
  QVERIFY(first.hash != second.hash);
  QVERIFY(verify(QStringLiteral("mật khẩu"), first.hash, first.salt));
  QVERIFY(verify(QStringLiteral("mật khẩu"), second.hash, second.salt));
  QVERIFY(!verify(QStringLiteral("mật khẩu!"), first.hash, first.salt));
  QVERIFY(!verify(QStringLiteral("mật khẩu"), first.hash, second.salt));

  // A null QString counts as an empty password: it can be hashed and verified, and a single space
  // is still a different password.
  const LockHash empty = create(QString());
  QVERIFY(verify(QString(), empty.hash, empty.salt));
  QVERIFY(!verify(QStringLiteral(" "), empty.hash, empty.salt));
}

void TestAppLock::passwordBytesAreUnchanged() {
  // No trimming and no Unicode normalisation: "é" precomposed and decomposed differ.
  const LockHash h = create(QStringLiteral(" é "));
  QVERIFY(verify(QStringLiteral(" é "), h.hash, h.salt));
  QVERIFY(!verify(QStringLiteral("é"), h.hash, h.salt));
  QVERIFY(!verify(QStringLiteral(" e\u0301 "), h.hash, h.salt));
}

void TestAppLock::damagedStoredValuesNeverVerify_data() {
  QTest::addColumn<int>("hashBytes");
  QTest::addColumn<QString>("salt");
  // Sixteen bytes, the length create() uses, so the hash length is what varies in the first three
  // rows.
  const QString goodSalt = encoding::base64Encode(QByteArray(16, 'x'));
  QTest::newRow("hash of 31 bytes") << 31 << goodSalt;
  QTest::newRow("hash of 33 bytes") << 33 << goodSalt;
  QTest::newRow("hash of 0 bytes") << 0 << goodSalt;
  QTest::newRow("salt not Base64") << 32 << QStringLiteral("not base64 at all!");
  // The same sixteen bytes as goodSalt with the two closing '=' left off; the decoder must not
  // accept the shorter spelling.
  QTest::newRow("salt without fill") << 32 << QStringLiteral("eHh4eHh4eHh4eHh4eHh4eA");
}

void TestAppLock::damagedStoredValuesNeverVerify() {
  QFETCH(int, hashBytes);
  QFETCH(QString, salt);
  // Static, so the slow derivation runs once and its result serves every row.
  static const LockHash real = create(QStringLiteral("pw"));
  QByteArray hash = encoding::base64Decode(real.hash).value();
  // Lengths up to 32 cut the real hash and longer ones add zero bytes: 31 drops the last byte, 33
  // appends one zero, and 32 leaves the hash as it is for the salt rows.
  hash = hashBytes <= 32 ? hash.left(hashBytes) : hash + QByteArray(hashBytes - 32, '\0');
  QVERIFY(!verify(QStringLiteral("pw"), encoding::base64Encode(hash), salt));
  QVERIFY(!verify(QStringLiteral("pw"), QStringLiteral("%%%"), real.salt));
}

void TestAppLock::knownDerivation_data() {
  // PBKDF2-HMAC-SHA-256, 120,000 iterations, computed independently with Python's
  // hashlib.pbkdf2_hmac.
  QTest::addColumn<QString>("password");
  QTest::addColumn<QString>("salt");
  QTest::addColumn<QString>("hash");
  QTest::newRow("ascii") << "tessaro"
                         << "MDEyMzQ1Njc4OWFiY2RlZg=="
                         << "mIl/tk5qfJAqqYEx8/0Hl4X04pB+w0sDlAVZXQQ1kho=";
  QTest::newRow("empty password, zero salt") << ""
                                             << "AAAAAAAAAAAAAAAAAAAAAA=="
                                             << "8O2SD1FBoTaNi8fClFI69S0WwGcte50ce7WG7hQNEAg=";
  QTest::newRow("vietnamese and emoji") << QStringLiteral("mật khẩu 😀") << "AAECAwQFBgcICQoLDA0ODw=="
                                        << "ymHUH0y486z1cfvi2vLVTpxUWKIVBZvgvDpEcbFWP/8=";
  // 100 bytes exceed the 64-byte block of SHA-256, so HMAC hashes the password first, a path the
  // shorter passwords do not take.
  QTest::newRow("password longer than a block") << QString(100, QLatin1Char('a')) << "c2JsnDOngXMyZKg1d5YikY=="
                                                << "BXxvWrr6spmjuGmHuShROC4h3osQJycB0KgIwm2Zhtg=";
}

// Only verify() can be held against fixed values, because create() draws a new salt on each call.
void TestAppLock::knownDerivation() {
  QFETCH(QString, password);
  QFETCH(QString, salt);
  QFETCH(QString, hash);
  QVERIFY(verify(password, hash, salt));
}

void TestAppLock::eventLoopRunsDuringDerivation() {
  // The derivation is sliced: a queued call runs before it has finished.
  bool ran = false;
  // Queued before the derivation starts; it can fire only once control returns to the event loop.
  QTimer::singleShot(0, this, [&ran] { ran = true; });
  bool ranBeforeEnd = false;
  // The pointers are parameters rather than captures: parameters are copied into the coroutine's
  // frame, while captures would die with the temporary lambda at the end of this statement, before
  // the coroutine resumes.
  auto task = [](bool* ran, bool* ranBeforeEnd) -> QCoro::Task<void> {
    co_await AppLock::create(QStringLiteral("pw"));
    *ranBeforeEnd = *ran;
  }(&ran, &ranBeforeEnd);
  QCoro::waitFor(std::move(task));
  QVERIFY(ranBeforeEnd);
}

void TestAppLock::recoveryCodeShape() {
  // Four groups of four characters and three dashes make 19; without the dashes 16 remain.
  static const QRegularExpression shape(
      QRegularExpression::anchoredPattern(QStringLiteral("([A-HJKMNP-Z2-9]{4}-){3}[A-HJKMNP-Z2-9]{4}")));
  for (int i = 0; i < 200; ++i) {
    const QString code = AppLock::newRecoveryCode();
    QCOMPARE(code.size(), 19);
    QVERIFY2(shape.match(code).hasMatch(), qPrintable(code));
    for (QChar c : {u'I', u'L', u'O', u'0', u'1'}) QVERIFY(!code.contains(c));
    const QString normal = AppLock::normaliseRecoveryCode(code);
    QCOMPARE(normal.size(), 16);
    QCOMPARE(normal, QString(code).remove(QLatin1Char('-')));
  }
}

void TestAppLock::recoveryCodeCharactersAreUniform() {
  // 2,000 codes give 32,000 draws, about 1,032 per character (standard deviation ~32);
  // a modulo-biased draw over bytes would put the first 8 characters near 1,130.
  QHash<QChar, int> counts;
  for (int i = 0; i < 2000; ++i) {
    for (QChar c : AppLock::normaliseRecoveryCode(AppLock::newRecoveryCode())) ++counts[c];
  }
  // Every character of the alphabet must turn up, and no other.
  QCOMPARE(counts.size(), AppLock::kRecoveryAlphabetSize);
  for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
    // The bounds lie nearly five standard deviations from the mean on either side, so chance alone
    // seldom fails this.
    QVERIFY2(it.value() > 880 && it.value() < 1190, qPrintable(QStringLiteral("%1: %2").arg(it.key()).arg(it.value())));
  }
}

void TestAppLock::normalise_data() {
  QTest::addColumn<QString>("typed");
  QTest::addColumn<QString>("normal");
  QTest::newRow("as shown") << QStringLiteral("ABCD-EFGH-JKMN-PQRS") << QStringLiteral("ABCDEFGHJKMNPQRS");
  QTest::newRow("lower case") << QStringLiteral("abcd-efgh-jkmn-pqrs") << QStringLiteral("ABCDEFGHJKMNPQRS");
  QTest::newRow("spaces") << QStringLiteral(" abcd efgh\tjkmn pqrs\n") << QStringLiteral("ABCDEFGHJKMNPQRS");
  QTest::newRow("no dashes") << QStringLiteral("ABCDEFGHJKMNPQRS") << QStringLiteral("ABCDEFGHJKMNPQRS");
  // Underscore, full stop, en dash and the accented letter all vanish, while the plain letters are
  // raised to upper case and the digits stay.
  QTest::newRow("other characters dropped") << QStringLiteral("ab_c.d–2ă9") << QStringLiteral("ABCD29");
  QTest::newRow("empty") << QString() << QString();
}

void TestAppLock::normalise() {
  QFETCH(QString, typed);
  QFETCH(QString, normal);
  QCOMPARE(AppLock::normaliseRecoveryCode(typed), normal);
}

// Supplies the QCoreApplication that the timer and waitFor depend on.
QTEST_GUILESS_MAIN(TestAppLock)
#include "test_app_lock.moc"

}  // namespace test_app_lock
