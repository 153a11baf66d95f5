/*
 * Checks the wrapping of small secret values under a key kept in a file of the user's own: what
 * comes back, what is refused, and how the key file is made, read and shared. Most tests point the
 * library at some folder below one temporary directory and then call protect and unprotect, which
 * work with the key of that folder. cleanup() puts the folder back to "main" and clears injected
 * faults, so a test may move the key or break a file operation without undoing it. Files and
 * faults go through the files helpers.
 */
#include "data_protection.h"
#include "files.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_data_protection {

using dataprotection::ProtectionError;

namespace {

// Keeps the permission bits and the setuid, setgid and sticky bits, and drops the file type. A
// failed stat gives -1, which equals no mode, so a check on an absent file fails.
int modeOf(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Byte i is (37i + 11) mod 256: 11, 48, 85 and so on. The same size gives the same bytes on each
// call, so a test can build the expected value again instead of keeping it.
QByteArray patterned(int size) {
  QByteArray bytes(size, '\0');
  for (int i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 37 + 11) & 0xff);
  return bytes;
}

}  // namespace

class TestDataProtection : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir _dir;
  QString folder(const QString& name) const { return _dir.path() + QLatin1Char('/') + name; }

 private Q_SLOTS:
  void initTestCase() {
    QVERIFY(_dir.isValid());
    dataprotection::setKeyFolderForTesting(folder(QStringLiteral("main")));
  }
  void cleanup() {
    files::clearFaults();
    dataprotection::setKeyFolderForTesting(folder(QStringLiteral("main")));
  }
  void cleanupTestCase() { dataprotection::setKeyFolderForTesting(QString()); }

  void roundTrip_data() {
    QTest::addColumn<QByteArray>("value");
    QTest::newRow("empty") << QByteArray();
    // The length is given because a zero byte alone would be read as the end of the text, leaving
    // an empty value.
    QTest::newRow("one byte") << QByteArray("\x00", 1);
    QTest::newRow("32-byte key") << patterned(32);
    QTest::newRow("token text") << QByteArray("tok-ữ-123");
    QTest::newRow("4 KiB") << patterned(4096);
  }
  void roundTrip() {
    QFETCH(QByteArray, value);
    const QByteArray wrapped = dataprotection::protect(value);
    // The 32 extra bytes are a 4-byte prefix, a 12-byte nonce and a 16-byte tag; even an empty
    // value wraps to 32 bytes.
    QCOMPARE(wrapped.size(), value.size() + 32);
    QVERIFY(wrapped.startsWith("TPK1"));
    QCOMPARE(dataprotection::unprotect(wrapped), value);
    // A fresh nonce every time: the same value never wraps to the same bytes.
    QVERIFY(dataprotection::protect(value) != wrapped);
  }

  void keyNeverLooksUnprotected() {
    const QByteArray key = patterned(32);
    const QByteArray wrapped = dataprotection::protect(key);
    // A 32-byte key wraps to 64 bytes, so the length alone tells a wrapped key from a plain one.
    QVERIFY(wrapped.size() != 32);
    QVERIFY(!wrapped.contains(key));
  }

  void damagedValuesAreRefused_data() {
    QTest::addColumn<int>("position");  // byte to flip; -1 = cut to 31 bytes, -2 = empty
    QTest::newRow("prefix") << 0;
    QTest::newRow("nonce") << 4 + 5;
    QTest::newRow("ciphertext") << 16 + 3;
    // Byte 63, the last of the 64 that a 32-byte value wraps to.
    QTest::newRow("tag") << 16 + 32 + 15;
    QTest::newRow("too short") << -1;
    QTest::newRow("empty") << -2;
  }
  void damagedValuesAreRefused() {
    QFETCH(int, position);
    QByteArray wrapped = dataprotection::protect(patterned(32));
    if (position == -1) {
      // One byte less than the shortest wrapped value, so there is no room for prefix, nonce and
      // tag.
      wrapped.truncate(31);
    } else if (position == -2) {
      wrapped.clear();
    } else {
      wrapped[position] = static_cast<char>(wrapped[position] ^ 0x01);
    }
    QVERIFY_THROWS_EXCEPTION(ProtectionError, dataprotection::unprotect(wrapped));
  }

  void otherKeyIsRefused() {
    const QByteArray wrapped = dataprotection::protect("secret");
    dataprotection::setKeyFolderForTesting(folder(QStringLiteral("other-user")));
    QVERIFY_THROWS_EXCEPTION(ProtectionError, dataprotection::unprotect(wrapped));
    // A plain 32-byte value (an old unprotected key) is not a protected one either.
    QVERIFY_THROWS_EXCEPTION(ProtectionError, dataprotection::unprotect(patterned(32)));
    dataprotection::setKeyFolderForTesting(folder(QStringLiteral("main")));
    // Back under the first key the same bytes open, so the refusal above came from the key and not
    // from damage to the value.
    QCOMPARE(dataprotection::unprotect(wrapped), QByteArray("secret"));
  }

  void keyFileIsOwnerOnlyAndKept() {
    const QString f = folder(QStringLiteral("fresh/Dorvik/Tessaro"));
    dataprotection::setKeyFolderForTesting(f);
    const QByteArray wrapped = dataprotection::protect("value");
    const QString keyPath = f + QStringLiteral("/user-secret.key");
    QCOMPARE(modeOf(keyPath), 0600);
    QCOMPARE(modeOf(f), 0700);
    QCOMPARE(modeOf(folder(QStringLiteral("fresh/Dorvik"))), 0700);
    QCOMPARE(files::readAll(keyPath).size(), 32);
    // Hidden files are listed too, so a temporary file left behind by the key's creation would
    // show up here.
    QCOMPARE(QDir(f).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("user-secret.key")});

    // A new run (no cached key) reads the same key back.
    const QByteArray before = files::readAll(keyPath);
    dataprotection::setKeyFolderForTesting(f);
    QCOMPARE(dataprotection::unprotect(wrapped), QByteArray("value"));
    QCOMPARE(files::readAll(keyPath), before);
  }

  void defaultKeyLocation() {
    const QByteArray oldXdg = qgetenv("XDG_CONFIG_HOME");
    const QString config = folder(QStringLiteral("xdg"));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config));
    dataprotection::setKeyFolderForTesting(QString());
    QCOMPARE(dataprotection::unprotect(dataprotection::protect("v")), QByteArray("v"));
    const QString keyPath = config + QStringLiteral("/Dorvik/Tessaro/user-secret.key");
    QVERIFY(files::exists(keyPath));
    QCOMPARE(modeOf(keyPath), 0600);
    // A null value means the variable was not set at all, which is not the same as set to empty,
    // so it is removed again.
    if (oldXdg.isNull()) {
      qunsetenv("XDG_CONFIG_HOME");
    } else {
      qputenv("XDG_CONFIG_HOME", oldXdg);
    }
  }

  void damagedOrUnreadableKey() {
    const QString f = folder(QStringLiteral("damaged"));
    files::writeAtomic(f + QStringLiteral("/user-secret.key"), "short", 0600);
    dataprotection::setKeyFolderForTesting(f);
    QVERIFY_THROWS_EXCEPTION(ProtectionError, dataprotection::protect("x"));
    // The damaged key is not silently replaced (values wrapped under it would be lost).
    QCOMPARE(files::readAll(f + QStringLiteral("/user-secret.key")), QByteArray("short"));

    const QString g = folder(QStringLiteral("unreadable"));
    files::writeExclusive(g + QStringLiteral("/user-secret.key"), patterned(32), 0600);
    dataprotection::setKeyFolderForTesting(g);
    files::injectFault(files::Fault{files::Op::Read, EIO, QStringLiteral("unreadable")});
    QVERIFY_THROWS_EXCEPTION(ProtectionError, dataprotection::protect("x"));
    // This read has to succeed, so the test counts on protect having used up the injected fault.
    QCOMPARE(files::readAll(g + QStringLiteral("/user-secret.key")), patterned(32));

    const QString h = folder(QStringLiteral("cannot-create"));
    dataprotection::setKeyFolderForTesting(h);
    files::injectFault(files::Fault{files::Op::CreateExclusive, ENOSPC, QStringLiteral("cannot-create")});
    QVERIFY_THROWS_EXCEPTION(ProtectionError, dataprotection::protect("x"));
    QVERIFY(!files::exists(h + QStringLiteral("/user-secret.key")));
  }

  // Copies of the app starting at the same moment must end up with one key between them.
  void racingProcessesAgreeOnOneKey() {
    constexpr int kChildren = 6;
    const QString f = folder(QStringLiteral("race"));
    const QString out = folder(QStringLiteral("race-out"));
    files::makeDirs(out);
    // Set before the fork, so the children inherit the folder with no key loaded and each has to
    // find or create it.
    dataprotection::setKeyFolderForTesting(f);

    int gate[2];
    QCOMPARE(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; ++i) {
      const pid_t pid = ::fork();
      QVERIFY(pid >= 0);
      if (pid == 0) {
        ::close(gate[1]);
        char c;
        // The read returns 0 once no write end is open: each child closes its own copy, and the
        // parent closes the last one after the loop.
        const bool opened = ::read(gate[0], &c, 1) == 0;  // all start when the gate closes
        // Exit codes: 0 is success, 1 an exception, 2 a gate that did not open. The child leaves
        // by _exit, so it never goes on into the parent's part of the test.
        int code = opened ? 0 : 2;
        try {
          const QByteArray wrapped = dataprotection::protect(QByteArray::number(i));
          files::writeAtomic(out + QStringLiteral("/%1").arg(i), wrapped);
        } catch (...) {
          code = 1;
        }
        ::_exit(code);
      }
      children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t pid : children) {
      int status = 0;
      QCOMPARE(::waitpid(pid, &status, 0), pid);
      QVERIFY(WIFEXITED(status));
      QCOMPARE(WEXITSTATUS(status), 0);
    }
    for (int i = 0; i < kChildren; ++i) {
      const QByteArray wrapped = files::readAll(out + QStringLiteral("/%1").arg(i));
      try {
        // The parent has not used this folder's key yet, so it loads the one on disk; a child that
        // wrapped under a key of its own fails here.
        QCOMPARE(dataprotection::unprotect(wrapped), QByteArray::number(i));
      } catch (const ProtectionError& e) {
        QFAIL(qPrintable(QStringLiteral("process %1 used another key: %2").arg(i).arg(QString::fromUtf8(e.what()))));
      }
    }
    QCOMPARE(QDir(f).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("user-secret.key")});
  }
};

// Needs no window system: the tests use files, processes and the environment only.
QTEST_GUILESS_MAIN(TestDataProtection)
#include "test_data_protection.moc"

}  // namespace test_data_protection
