/*
 * Runs the file functions against a real temporary folder and checks what they return, the
 * FileError they raise and what is left on disk. Most failures are made with injectFault, which
 * arms a fault (operation, errno, path text, number of uses, hook) that matching calls then use
 * up. Armed faults outlive the call that set them, so cleanup() clears them after each test and
 * each data row. The umask belongs to the whole process, so it is fixed at the start and given
 * back at the end. The tests share one folder and stay apart by using different names in it.
 */
#include "files.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <sys/stat.h>

namespace test_files {

using files::Fault;
using files::FileError;
using files::Op;

}  // namespace test_files
// The macro specialises a Qt template, so it must stand at global scope; that is why the namespace
// closes above and opens again below. It lets Op be a column of a test table.
Q_DECLARE_METATYPE(files::Op)

namespace test_files {

namespace {

// Returns the permission bits, or -1 when stat fails. No real mode is -1, so a missing file fails
// the comparison instead of passing by chance.
int modeOf(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
  // st_mode also holds the file type: a regular file with mode 0600 reads 0100600, and the mask
  // leaves 0600.
  return static_cast<int>(st.st_mode & 07777);
}

// Every name in the folder that is not one of the expected ones.
QStringList strayFiles(const QString& folder, const QStringList& expected) {
  QStringList stray;
  // QDir leaves out dot files and special files unless asked, and a leftover could be either.
  // Subfolders are not listed. A folder that does not exist gives an empty list, the same as a
  // tidy one.
  for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System)) {
    if (!expected.contains(name)) stray << name;
  }
  return stray;
}

}  // namespace

// Qt Test runs the private slots in the order they are declared. A slot ending in _data fills the
// table for the slot it is named after, which then runs once per row; initTestCase,
// cleanupTestCase and cleanup are hooks, not tests.
class TestFiles : public QObject {
  Q_OBJECT

 private:
  // Deleted with all its contents when the test object goes.
  QTemporaryDir _dir;
  mode_t _oldUmask = 0;
  QString path(const QString& name) const { return _dir.path() + QLatin1Char('/') + name; }

 private Q_SLOTS:
  void initTestCase() {
    QVERIFY(_dir.isValid());
    // umask returns the mask it replaces, which is kept for cleanupTestCase. With 022 the modes
    // checked below do not depend on the shell that started the test.
    _oldUmask = ::umask(022);
  }
  void cleanupTestCase() { ::umask(_oldUmask); }
  // Also runs after a failed test, so a fault that was never reached, or one with a count of -1,
  // cannot hit the next test.
  void cleanup() { files::clearFaults(); }

  void errorText() {
    const FileError e(Op::Write, QStringLiteral("/tmp/x/settings.json"), ENOSPC);
    QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("write /tmp/x/settings.json: No space left on device"));
    QCOMPARE(e.op(), Op::Write);
    QCOMPARE(e.errorCode(), ENOSPC);
    QCOMPARE(e.path(), QStringLiteral("/tmp/x/settings.json"));
    // The word in the message is not always the enumerator's name: CreateExclusive reads "create".
    QCOMPARE(QString::fromUtf8(FileError(Op::CreateExclusive, QStringLiteral("a"), EEXIST).what()),
             QStringLiteral("create a: File exists"));
  }

  // Read whole whatever the system says of the size: exactly the size, more than the first
  // buffer, and a file that reports no size at all.
  void readAllReadsToTheEnd_data() {
    QTest::addColumn<int>("size");
    QTest::newRow("empty") << 0;
    QTest::newRow("one byte") << 1;
    QTest::newRow("64 KiB") << 65536;
    // Plus binds tighter than the stream operator, so the row gets 3145728 + 7 = 3145735, an odd
    // size that no power-of-two buffer divides.
    QTest::newRow("3 MiB and a bit") << (3 << 20) + 7;
  }
  void readAllReadsToTheEnd() {
    QFETCH(int, size);
    QByteArray bytes(size, Qt::Uninitialized);
    // The pattern runs 7, 38, 69 and so on, cut to one byte, and repeats only after 256 bytes
    // because 31 is odd. Lost or shifted bytes therefore show, unless the shift is a multiple of
    // 256. The largest product stays far below the int limit.
    for (int i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + 7);
    const QString target = path(QStringLiteral("read-%1").arg(size));
    files::writeAtomic(target, bytes);
    QCOMPARE(files::readAll(target), bytes);
    // /proc files report a size of 0 and are read on to their end all the same.
    const QByteArray status = files::readAll(QStringLiteral("/proc/self/status"));
    // This line stands well after the start of the status file, so finding it shows that the
    // reading went on although the reported size was 0.
    QVERIFY(status.contains("VmRSS:"));
  }

  void writeAtomicReplacesAndCreatesFolders() {
    // Neither new nor new/sub exists yet, so the first write has to make both levels.
    const QString target = path(QStringLiteral("new/sub/doc.json"));
    files::writeAtomic(target, "first");
    QCOMPARE(files::readAll(target), QByteArray("first"));
    files::writeAtomic(target, "second, longer than the first");
    QCOMPARE(files::readAll(target), QByteArray("second, longer than the first"));
    // Going from long to empty shows that nothing of the old content survives a shorter write.
    files::writeAtomic(target, QByteArray());
    QCOMPARE(files::readAll(target), QByteArray());
    QCOMPARE(strayFiles(path(QStringLiteral("new/sub")), {QStringLiteral("doc.json")}), QStringList());
  }

  void writeAtomicPermissions_data() {
    QTest::addColumn<int>("umaskValue");
    QTest::addColumn<int>("permissions");
    QTest::addColumn<int>("expected");
    // The values are octal literals kept as plain ints. The first row has no umask to hide extra
    // bits: a file made with 0666 would keep them and fail against 0600.
    QTest::newRow("secret, open umask") << 0 << 0600 << 0600;
    QTest::newRow("secret, usual umask") << 022 << 0600 << 0600;
    QTest::newRow("document") << 022 << 0644 << 0644;
  }
  void writeAtomicPermissions() {
    QFETCH(int, umaskValue);
    QFETCH(int, permissions);
    QFETCH(int, expected);
    ::umask(static_cast<mode_t>(umaskValue));
    // The numbers print in decimal, so umask 022 with mode 0600 gives the folder perm-18-384. Each
    // row gets its own folder.
    const QString target = path(QStringLiteral("perm-%1-%2/key").arg(umaskValue).arg(permissions));
    // Replacing a file with other permissions gives the requested ones, not the old ones.
    files::makeDirs(QFileInfo(target).path());
    {
      // The inner block closes the file, which also flushes it, before its mode is changed and it
      // is replaced.
      QFile f(target);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("old");
    }
    // 0666 is none of the requested modes, so a mode taken over from the old file would be
    // noticed. chmod ignores the umask, unlike open.
    QVERIFY(::chmod(QFile::encodeName(target).constData(), 0666) == 0);
    // The umask goes back to 022 right after the write, ahead of the comparisons, because a
    // failing QCOMPARE leaves the function at once.
    files::writeAtomic(target, "secret", permissions);
    ::umask(022);
    QCOMPARE(modeOf(target), expected);
    QCOMPARE(files::readAll(target), QByteArray("secret"));
  }

  void writeAtomicSecretCreatesPrivateFolder() {
    const QString target = path(QStringLiteral("private-folder/key"));
    files::writeAtomic(target, "k", 0600);
    // Under umask 022 a folder made with 0777 would come out as 0755. Getting 0700 shows that the
    // folder's mode follows from the private mode asked for the file.
    QCOMPARE(modeOf(path(QStringLiteral("private-folder"))), 0700);
  }

  // A failure anywhere before the rename lands leaves the old file as it was and no
  // temporary file behind.
  void writeAtomicFailureKeepsOldFile_data() {
    QTest::addColumn<Op>("op");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("expectedStart");
    QTest::addColumn<QString>("expectedEnd");
    // %1 becomes the target path. Errors met while the new content is being prepared name the
    // temporary file, which is the target plus ".tmp-" and a suffix.
    QTest::newRow("fsync EIO") << Op::Fsync << EIO << QStringLiteral("fsync %1.tmp-")
                               << QStringLiteral(": Input/output error");
    // A failed rename names the final path, so the text goes on with a colon straight after it.
    QTest::newRow("rename ENOSPC") << Op::Rename << ENOSPC << QStringLiteral("rename %1: ")
                                   << QStringLiteral(": No space left on device");
    QTest::newRow("write ENOSPC") << Op::Write << ENOSPC << QStringLiteral("write %1.tmp-")
                                  << QStringLiteral(": No space left on device");
    QTest::newRow("open EACCES") << Op::Open << EACCES << QStringLiteral("open %1.tmp-")
                                 << QStringLiteral(": Permission denied");
  }
  void writeAtomicFailureKeepsOldFile() {
    QFETCH(Op, op);
    QFETCH(int, error);
    QFETCH(QString, expectedStart);
    QFETCH(QString, expectedEnd);
    // The row's tag becomes part of the folder name, with spaces replaced: "fsync EIO" gives
    // fail-fsync_EIO.
    const QString folder =
        path(QStringLiteral("fail-%1").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_')));
    const QString target = folder + QStringLiteral("/settings.json");
    // Written before the fault is armed, or this write would use it up.
    files::writeAtomic(target, "old content");

    // The text is searched for anywhere in the path, so it matches settings.json.tmp-... as well
    // as the target.
    files::injectFault(Fault{op, error, QStringLiteral("settings.json")});
    try {
      files::writeAtomic(target, "new content that must not appear");
      QFAIL("writeAtomic did not raise");
    } catch (const FileError& e) {
      QCOMPARE(e.op(), op);
      QCOMPARE(e.errorCode(), error);
      const QString text = QString::fromUtf8(e.what());
      QVERIFY2(text.startsWith(expectedStart.arg(target)), qPrintable(text));
      QVERIFY2(text.endsWith(expectedEnd), qPrintable(text));
    }
    QCOMPARE(files::readAll(target), QByteArray("old content"));
    QCOMPARE(strayFiles(folder, {QStringLiteral("settings.json")}), QStringList());

    // The fault was used up: the next write goes through.
    files::writeAtomic(target, "after");
    QCOMPARE(files::readAll(target), QByteArray("after"));
  }

  void writeAtomicFailureWithoutOldFileLeavesNothing() {
    const QString folder = path(QStringLiteral("fail-fresh"));
    files::makeDirs(folder);
    files::injectFault(Fault{Op::Fsync, EIO, QString()});
    QVERIFY_THROWS_EXCEPTION(FileError, files::writeAtomic(folder + QStringLiteral("/doc.json"), "x"));
    // With nothing expected, doc.json itself counts as stray, so this rules out both a half-made
    // target and a leftover temporary file.
    QCOMPARE(strayFiles(folder, {}), QStringList());
  }

  void faultMatching() {
    const QString a = path(QStringLiteral("match-a.txt"));
    const QString b = path(QStringLiteral("match-b.txt"));
    files::writeAtomic(a, "a");
    files::writeAtomic(b, "b");

    // Only paths containing the text; two uses, then gone.
    files::injectFault(Fault{Op::Read, EIO, QStringLiteral("match-a"), 2});
    // Reading b first shows that a call that does not match neither fails nor takes one of the two
    // uses.
    QCOMPARE(files::readAll(b), QByteArray("b"));
    QVERIFY_THROWS_EXCEPTION(FileError, files::readAll(a));
    QVERIFY_THROWS_EXCEPTION(FileError, files::readAll(a));
    QCOMPARE(files::readAll(a), QByteArray("a"));

    // -1: every call until cleared.
    files::injectFault(Fault{Op::Open, EMFILE, QString(), -1});
    for (int i = 0; i < 3; ++i) {
      try {
        // The fault sits on opening, so readAll fails before it reads anything.
        files::readAll(b);
        QFAIL("no fault");
      } catch (const FileError& e) {
        QCOMPARE(e.errorCode(), EMFILE);
        QCOMPARE(e.op(), Op::Open);
      }
    }
    files::clearFaults();
    QCOMPARE(files::readAll(b), QByteArray("b"));
  }

  void createExclusive() {
    const QString p = path(QStringLiteral("lock"));
    {
      // The file is closed at the end of the block; the lock file itself stays, which is what the
      // second create runs into.
      files::File f = files::File::createExclusive(p, 0600);
      QVERIFY(f.isOpen());
      f.write("mine");
      f.fsync();
    }
    QCOMPARE(modeOf(p), 0600);
    try {
      files::File::createExclusive(p);
      QFAIL("second create succeeded");
    } catch (const FileError& e) {
      QCOMPARE(e.op(), Op::CreateExclusive);
      QCOMPARE(e.errorCode(), EEXIST);
      QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("create %1: File exists").arg(p));
    }
    // The refused create must not have emptied the file it found.
    QCOMPARE(files::readAll(p), QByteArray("mine"));

    files::injectFault(Fault{Op::CreateExclusive, ENOSPC, QStringLiteral("lock2")});
    QVERIFY_THROWS_EXCEPTION(FileError, files::File::createExclusive(path(QStringLiteral("lock2"))));
    // An injected error stands in place of the system call, so no file was made.
    QVERIFY(!files::exists(path(QStringLiteral("lock2"))));
  }

  void writeExclusive() {
    const QString p = path(QStringLiteral("excl/user.key"));
    files::writeExclusive(p, "0123456789abcdef", 0600);
    QCOMPARE(files::readAll(p), QByteArray("0123456789abcdef"));
    QCOMPARE(modeOf(p), 0600);
    try {
      files::writeExclusive(p, "other");
      QFAIL("second exclusive write succeeded");
    } catch (const FileError& e) {
      QCOMPARE(e.errorCode(), EEXIST);
      QCOMPARE(e.op(), Op::CreateExclusive);
    }
    QCOMPARE(files::readAll(p), QByteArray("0123456789abcdef"));
    // The refused write also has to clear away whatever it had put in the folder.
    QCOMPARE(strayFiles(path(QStringLiteral("excl")), {QStringLiteral("user.key")}), QStringList());

    // A failing fsync publishes nothing.
    const QString q = path(QStringLiteral("excl/second.key"));
    files::injectFault(Fault{Op::Fsync, EIO, QStringLiteral("second.key")});
    QVERIFY_THROWS_EXCEPTION(FileError, files::writeExclusive(q, "x"));
    // second.key is not in the expected list, so neither it nor a temporary file may be there.
    QCOMPARE(strayFiles(path(QStringLiteral("excl")), {QStringLiteral("user.key")}), QStringList());
  }

  void appendDurable() {
    const QString p = path(QStringLiteral("journal/chat.jsonl"));
    files::makeDirs(path(QStringLiteral("journal")));
    files::appendDurable(p, "{\"a\":1}\n");
    files::appendDurable(p, "{\"b\":2}\n");
    QCOMPARE(files::readAll(p), QByteArray("{\"a\":1}\n{\"b\":2}\n"));

    // A record whose fsync failed is cut off again: no half-trusted line stays behind.
    files::injectFault(Fault{Op::Fsync, EIO, QStringLiteral("chat.jsonl")});
    QVERIFY_THROWS_EXCEPTION(FileError, files::appendDurable(p, "{\"c\":3}\n"));
    // The two good records take 8 bytes each, so the file must be back at 16 bytes after the
    // failed third.
    QCOMPARE(files::readAll(p), QByteArray("{\"a\":1}\n{\"b\":2}\n"));

    files::injectFault(Fault{Op::Write, ENOSPC, QStringLiteral("chat.jsonl")});
    QVERIFY_THROWS_EXCEPTION(FileError, files::appendDurable(p, "{\"c\":3}\n"));
    // Appending still works after both failures, and the new record starts right at byte 16.
    files::appendDurable(p, "{\"d\":4}\n");
    QCOMPARE(files::readAll(p), QByteArray("{\"a\":1}\n{\"b\":2}\n{\"d\":4}\n"));
  }

  void readIfExists() {
    QCOMPARE(files::readIfExists(path(QStringLiteral("missing.json"))), std::nullopt);
    // A missing parent folder counts as a missing file too and gives nullopt, not an error.
    QCOMPARE(files::readIfExists(path(QStringLiteral("missing-folder/x.json"))), std::nullopt);

    const QString p = path(QStringLiteral("present.bin"));
    QByteArray big(200'000, '\0');
    for (int i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
    files::writeAtomic(p, big);
    QCOMPARE(files::readIfExists(p), std::optional<QByteArray>(big));

    // Any failure other than a missing file is raised.
    files::injectFault(Fault{Op::Read, EIO, QStringLiteral("present.bin")});
    QVERIFY_THROWS_EXCEPTION(FileError, files::readIfExists(p));
    try {
      // A folder exists, so it must not be reported as missing; its error is passed on.
      files::readIfExists(_dir.path());
      QFAIL("reading a folder succeeded");
    } catch (const FileError& e) {
      QCOMPARE(e.errorCode(), EISDIR);
    }
    try {
      files::readAll(path(QStringLiteral("missing.json")));
      QFAIL("readAll of a missing file succeeded");
    } catch (const FileError& e) {
      QCOMPARE(e.op(), Op::Open);
      QCOMPARE(e.errorCode(), ENOENT);
    }
  }

  void primitives() {
    const QString p = path(QStringLiteral("prim.bin"));
    {
      // The file does not exist yet: ReadWrite creates it, with the mode given.
      files::File f = files::File::open(p, files::Mode::ReadWrite, 0600);
      f.write("hello world");
      QCOMPARE(f.size(), 11);
      f.truncate(5);
      // Truncating does not move the position, which is still 11 after the write. Without the seek
      // the read would start beyond the end and return nothing.
      f.seek(0);
      QCOMPARE(f.read(100), QByteArray("hello"));
      // At the end of the file read gives an empty array and raises nothing.
      QCOMPARE(f.read(100), QByteArray());
      // Moving hands the open file over and leaves the source closed, so just one object owns it.
      files::File moved = std::move(f);
      QVERIFY(!f.isOpen());
      QVERIFY(moved.isOpen());
    }
    {
      files::File f = files::File::open(p, files::Mode::Write);
      f.write("x");
    }
    // Mode::Write empties an existing file; otherwise this would read "xello".
    QCOMPARE(files::readAll(p), QByteArray("x"));

    const QString q = path(QStringLiteral("prim-renamed.bin"));
    files::writeAtomic(q, "old");
    // Plain rename replaces a taken target, unlike renameNoReplace.
    files::rename(p, q);
    QCOMPARE(files::readAll(q), QByteArray("x"));
    QVERIFY(!files::exists(p));

    files::remove(q);
    QVERIFY(!files::exists(q));
    files::remove(q);  // missing: fine
    files::writeAtomic(q, "y");
    files::injectFault(Fault{Op::Remove, EBUSY, QStringLiteral("prim-renamed")});
    QVERIFY_THROWS_EXCEPTION(FileError, files::remove(q));
    QVERIFY(files::exists(q));

    // A rename fault matches either name and names the target.
    files::injectFault(Fault{Op::Rename, EXDEV, QStringLiteral("prim-renamed")});
    try {
      // Here only the source contains the fault's text, yet the error carries the target's path.
      files::rename(q, path(QStringLiteral("elsewhere")));
      QFAIL("rename fault not applied");
    } catch (const FileError& e) {
      QCOMPARE(e.path(), path(QStringLiteral("elsewhere")));
    }
  }

  // Moving without replacing: a taken target fails with EEXIST and both files stay.
  void renameNoReplace() {
    const QString from = path(QStringLiteral("nr-from.bin"));
    const QString to = path(QStringLiteral("nr-to.bin"));
    files::writeAtomic(from, "new");
    files::writeAtomic(to, "taken");
    try {
      files::renameNoReplace(from, to);
      QFAIL("a taken name was replaced");
    } catch (const FileError& e) {
      QCOMPARE(e.errorCode(), EEXIST);
    }
    QCOMPARE(files::readAll(to), QByteArray("taken"));
    QCOMPARE(files::readAll(from), QByteArray("new"));
    // Once the name is free the same call succeeds.
    files::remove(to);
    files::renameNoReplace(from, to);
    QCOMPARE(files::readAll(to), QByteArray("new"));
    QVERIFY(!files::exists(from));
  }

  // A fault with a hook and no error lets the call go ahead after the hook ran; readInto
  // goes through the same seam as read.
  void faultHookWithoutError() {
    const QString p = path(QStringLiteral("hook.bin"));
    files::writeAtomic(p, "abcdef");
    int hits = 0;
    // Error 0 means that only the hook runs. The hook refers to the local hits, so it must not
    // fire after this function; its single use sees to that.
    files::injectFault(Fault{Op::Read, 0, QStringLiteral("hook.bin"), 1, [&] { ++hits; }});
    files::File f = files::File::open(p, files::Mode::Read);
    char buffer[4];
    QCOMPARE(f.readInto(buffer, sizeof buffer), qint64(4));
    QCOMPARE(QByteArray(buffer, 4), QByteArray("abcd"));
    QCOMPARE(hits, 1);
    files::injectFault(Fault{Op::Read, EIO, QStringLiteral("hook.bin")});
    QVERIFY_THROWS_EXCEPTION(FileError, f.readInto(buffer, sizeof buffer));
    // The failed read did not move the position: 4 of the 6 bytes were taken before it, so "ef" is
    // next.
    QCOMPARE(f.read(10), QByteArray("ef"));
  }

  void makeDirs() {
    const QString deep = path(QStringLiteral("a/b/c"));
    files::makeDirs(deep, 0700);
    QVERIFY(QFileInfo(deep).isDir());
    // The mode applies to the folders made on the way, not only to the last one.
    QCOMPARE(modeOf(path(QStringLiteral("a"))), 0700);
    files::makeDirs(deep);  // existing: fine
    files::fsyncDir(deep);

    const QString file = path(QStringLiteral("a/plain"));
    files::writeAtomic(file, "f");
    try {
      files::makeDirs(file + QStringLiteral("/under"));
      QFAIL("made a folder under a file");
    } catch (const FileError& e) {
      QCOMPARE(e.errorCode(), ENOTDIR);
    }
    files::injectFault(Fault{Op::MakeDir, ENOSPC, QStringLiteral("d/e")});
    QVERIFY_THROWS_EXCEPTION(FileError, files::makeDirs(path(QStringLiteral("d/e"))));
    // Only the last folder is checked; whether its parent d was made is left open.
    QVERIFY(!files::exists(path(QStringLiteral("d/e"))));
  }
};

QTEST_GUILESS_MAIN(TestFiles)
#include "test_files.moc"

}  // namespace test_files
