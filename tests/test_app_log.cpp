// The application log: its memory ring, line format, file, rotation and failures.
#include "async.h"
#include "files.h"
#include "store/app_log.h"
#include "timing.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <cerrno>
#include <memory>

namespace test_app_log {

namespace {

// The 123 milliseconds show up as ".123" in every time zone, which lets lineFormat check them
// literally.
const qint64 startMs = 1'700'000'000'123;
// Must equal the text that AppLog::start() logs as its first line; the tests compare it and weigh
// it for the rotation limit.
const QString startText = QStringLiteral("--- Tessaro bắt đầu ---");

// A file that cannot be opened reads as empty, so tests that care whether it exists ask
// QFile::exists as well.
QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Creates the parent folders first, since the tests call this before the log has made its own. A
// failed check is recorded but returns only from this helper, not from the calling test.
void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  QCOMPARE(f.write(bytes), bytes.size());
}

// Local time, as the log writes it. No test advances the fake clock, so one stamp fits every line
// of a test.
QString stamp() {
  return QDateTime::fromMSecsSinceEpoch(startMs, Qt::LocalTime).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

// The form in which recent() returns a line; the file adds a line feed after each.
QString line(const QString& level, const QString& text) { return stamp() + ' ' + level + ' ' + text; }

// What a line adds to the running size: UTF-16 units plus its line feed.
qint64 weight(const QString& level, const QString& text) { return line(level, text).size() + 1; }

}  // namespace

// AppLog is reached through static functions and keeps its state between calls, so each test
// begins and ends with a reset, its own clock and its own folder.
class TestAppLog : public QObject {
  Q_OBJECT

  std::unique_ptr<timing::FakeClock> _clock;
  std::unique_ptr<QTemporaryDir> _dir;

  QString logPath(const char* name = "app.log") const { return _dir->filePath(QStringLiteral("data/logs/") + name); }
  QString dataDir() const { return _dir->filePath("data"); }

 private slots:
  // The clock is installed before anything is logged, because the expected lines carry its time.
  void init() {
    AppLog::resetForTesting();
    _clock = std::make_unique<timing::FakeClock>(startMs);
    timing::setDefaultClock(_clock.get());
    _dir = std::make_unique<QTemporaryDir>();
    QVERIFY(_dir->isValid());
  }

  // Runs after a failed test too, so an injected fault cannot reach the next one. The default
  // clock is withdrawn before the object is destroyed, otherwise the program would keep a dangling
  // pointer.
  void cleanup() {
    AppLog::resetForTesting();
    files::clearFaults();
    timing::setDefaultClock(nullptr);
    _clock.reset();
    _dir.reset();
  }

  void lineFormat() {
    AppLog::info(QStringLiteral("xin chào"));
    AppLog::warn(QStringLiteral("cẩn thận"));
    AppLog::error(QStringLiteral("hỏng"));
    const QStringList recent = AppLog::recent();
    QCOMPARE(recent, (QStringList{line("INFO", "xin chào"), line("WARN", "cẩn thận"), line("ERROR", "hỏng")}));
    // The expected lines above come from the helper; this pattern pins the layout separately. Date
    // and time stay as digits because they depend on the machine's time zone.
    static const QRegularExpression format(
        QRegularExpression::anchoredPattern(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.123 INFO xin chào)"));
    QVERIFY2(format.match(recent.first()).hasMatch(), qPrintable(recent.first()));
  }

  // Of the 301 lines numbered 0 to 300, only the oldest, 0, is pushed out.
  void ringKeepsTheLatest300() {
    for (int i = 0; i < 301; ++i) AppLog::info(QString::number(i));
    const QStringList recent = AppLog::recent();
    QCOMPARE(recent.size(), 300);
    QCOMPARE(recent.first(), line("INFO", "1"));
    QCOMPARE(recent.last(), line("INFO", "300"));
  }

  // The error follows the text after " | ", and a trace becomes a second ERROR line with its
  // frames joined by " / ". An absent value and an empty one are separate inputs.
  void errorLines_data() {
    QTest::addColumn<std::optional<QString>>("error");
    QTest::addColumn<std::optional<QString>>("trace");
    QTest::addColumn<QStringList>("texts");
    QTest::newRow("text only") << std::optional<QString>() << std::optional<QString>() << QStringList{"Lỗi gửi"};
    QTest::newRow("with an error") << std::optional<QString>("timeout") << std::optional<QString>()
                                   << QStringList{"Lỗi gửi | timeout"};
    // Ten frames go in and six come out: the log cuts the trace after the sixth.
    QStringList ten;
    for (int i = 1; i <= 10; ++i) ten << QStringLiteral("#%1 frame").arg(i);
    QTest::newRow("ten-line trace") << std::optional<QString>("boom") << std::optional<QString>(ten.join('\n'))
                                    << QStringList{"Lỗi gửi | boom",
                                                   "#1 frame / #2 frame / #3 frame / #4 frame / #5 frame / #6 frame"};
    // Neither the carriage return nor the empty piece after the last line feed may reach the log.
    QTest::newRow("short trace with a final line feed")
        << std::optional<QString>() << std::optional<QString>("a\r\nb\n") << QStringList{"Lỗi gửi", "a / b"};
    QTest::newRow("empty trace") << std::optional<QString>() << std::optional<QString>("") << QStringList{"Lỗi gửi"};
  }
  void errorLines() {
    QFETCH(std::optional<QString>, error);
    QFETCH(std::optional<QString>, trace);
    QFETCH(QStringList, texts);
    AppLog::error(QStringLiteral("Lỗi gửi"), error, trace);
    QStringList expected;
    for (const QString& t : texts) expected << line("ERROR", t);
    // Compares the whole ring, so an extra line, such as one for an empty trace, fails too.
    QCOMPARE(AppLog::recent(), expected);
  }

  // The exception's what() takes the place of the error text; a null pointer adds nothing after
  // the message.
  void errorFromAnException() {
    AppLog::error(QStringLiteral("Lỗi"), std::make_exception_ptr(std::runtime_error("disk full")));
    AppLog::error(QStringLiteral("Không lỗi"), std::exception_ptr());
    QCOMPARE(AppLog::recent(), (QStringList{line("ERROR", "Lỗi | disk full"), line("ERROR", "Không lỗi")}));
  }

  // The file receives only what is logged between start() and stop(), while the ring takes lines
  // before and after as well. The path is unset until the first start and stays known after the
  // stop.
  void fileHoldsOnlyLinesLoggedWhileStarted() {
    QVERIFY(!AppLog::logFilePath().has_value());
    AppLog::info(QStringLiteral("too early"));
    AppLog::start(dataDir());
    QCOMPARE(AppLog::logFilePath().value(), logPath());
    AppLog::info(QStringLiteral("một"));
    AppLog::warn(QStringLiteral("hai"));
    QCoreApplication::processEvents();  // the chained writes run on the loop
    QCOMPARE(QString::fromUtf8(readFile(logPath())),
             line("INFO", startText) + '\n' + line("INFO", "một") + '\n' + line("WARN", "hai") + '\n');
    AppLog::stop();
    AppLog::info(QStringLiteral("too late"));
    QCoreApplication::processEvents();
    // One search covers both "too early" and "too late".
    QVERIFY(!readFile(logPath()).contains("too"));
    QCOMPARE(AppLog::logFilePath().value(), logPath());
    QCOMPARE(AppLog::recent().first(), line("INFO", "too early"));
    QCOMPARE(AppLog::recent().last(), line("INFO", "too late"));
  }

  // stop() must write the queue itself, since no event loop turn happens between the calls. Index
  // 0 holds the start line, so "dòng 49" sits at index 50.
  void stopWritesOutQueuedLines() {
    AppLog::start(dataDir());
    for (int i = 0; i < 50; ++i) AppLog::info(QStringLiteral("dòng %1").arg(i));
    AppLog::stop();  // before the loop ran any step
    const QList<QByteArray> lines = readFile(logPath()).split('\n');
    QCOMPARE(lines.size(), 52);  // start line, 50 lines, the empty rest after the last feed
    QCOMPARE(QString::fromUtf8(lines[50]), line("INFO", "dòng 49"));
  }

  // A second start keeps the file's content and adds another start line, hence the count of two.
  void restartAppends() {
    AppLog::start(dataDir());
    AppLog::stop();
    AppLog::start(dataDir());
    AppLog::info(QStringLiteral("again"));
    AppLog::stop();
    QCOMPARE(readFile(logPath()).count(startText.toUtf8()), 2);
    QVERIFY(readFile(logPath()).endsWith("INFO again\n"));
  }

  // The limit itself is still allowed: a file is moved aside at start only when it is larger than
  // 524288 bytes.
  void existingFileAtStart_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("moved");
    QTest::newRow("exactly 524288 stays") << qint64(524288) << false;
    QTest::newRow("524289 is moved aside") << qint64(524289) << true;
  }
  void existingFileAtStart() {
    QFETCH(qint64, size);
    QFETCH(bool, moved);
    const QByteArray old(size, 'o');
    writeFile(logPath(), old);
    // An earlier app.1.log exists in both rows, so each also shows that moving a file aside
    // replaces it.
    writeFile(logPath("app.1.log"), "older");
    AppLog::start(dataDir());
    AppLog::stop();
    const QByteArray startLine = (line("INFO", startText) + '\n').toUtf8();
    if (moved) {
      QCOMPARE(readFile(logPath("app.1.log")), old);
      QCOMPARE(readFile(logPath()), startLine);
    } else {
      // Kept and appended to; the start line then crosses the limit and ends that file.
      QCOMPARE(readFile(logPath("app.1.log")), old + startLine);
      QCOMPARE(readFile(logPath()), QByteArray());
    }
  }

  // The running size counts UTF-16 units: a Vietnamese line that brings it to exactly
  // the limit (though more bytes in UTF-8) keeps the file; the next line crosses the
  // limit, ends the old file and the line after it opens the new one.
  void rotationAtTheLimit() {
    // Each weight is 23 for the stamp, 6 for " INFO ", the text and a line feed: 53 for the start
    // line and 61 for this one. The filler is therefore 114 under rotateAfter, and this line lands
    // exactly on the limit.
    const QString vietnamese = QStringLiteral("Nguyễn Thị Ánh Tuyết đã gửi ảnh");
    // The test depends on this difference: a count in bytes would cross the limit one line early,
    // and app.1.log would already exist at the first check.
    QVERIFY(vietnamese.toUtf8().size() > vietnamese.size());
    const qint64 existing = AppLog::rotateAfter - weight("INFO", startText) - weight("INFO", vietnamese);
    writeFile(logPath(), QByteArray(existing, 'o'));
    AppLog::start(dataDir());
    AppLog::info(vietnamese);
    QCoreApplication::processEvents();
    QVERIFY(!QFile::exists(logPath("app.1.log")));
    // The line that crosses the limit still belongs to the old file; the switch comes after it is
    // written.
    AppLog::info(QStringLiteral("crossing"));
    AppLog::info(QStringLiteral("first of the new file"));
    QCoreApplication::processEvents();
    const QByteArray old = readFile(logPath("app.1.log"));
    QVERIFY(old.startsWith(QByteArray(existing, 'o')));
    QVERIFY(old.endsWith((line("INFO", vietnamese) + '\n' + line("INFO", "crossing") + '\n').toUtf8()));
    QCOMPARE(QString::fromUtf8(readFile(logPath())), line("INFO", "first of the new file") + '\n');
    AppLog::stop();
  }

  void rotationWhileLinesAreQueued() {
    AppLog::start(dataDir());
    const QString filler(100, QLatin1Char('f'));
    // The total must stay under twice the limit. A second rotation would replace app.1.log, and
    // the lines in it would be missing from the count below.
    const int count = 6000;  // about 780 KB: one rotation
    for (int i = 0; i < count; ++i) AppLog::info(QString::number(i) + ' ' + filler);
    AppLog::stop();
    // The rotated file holds the older lines, so it goes first to restore the logging order.
    const QByteArray all = readFile(logPath("app.1.log")) + readFile(logPath());
    QList<QByteArray> lines = all.split('\n');
    QCOMPARE(lines.takeLast(), QByteArray());
    QCOMPARE(lines.size(), count + 1);
    // Index 0 is the start line, so message i stands at i + 1; this proves that nothing was lost,
    // doubled or reordered across the switch.
    for (int i = 0; i < count; ++i) QVERIFY(lines[i + 1].contains(" INFO " + QByteArray::number(i) + ' '));
    QVERIFY(QFileInfo(logPath("app.1.log")).size() > AppLog::rotateAfter);
  }

  // With opening refused, no file appears, yet the ring still takes the lines and the path is
  // still reported.
  void unwritableFileKeepsMemoryWorking() {
    files::injectFault({files::Op::Open, EACCES, QStringLiteral("app.log"), -1});
    AppLog::start(dataDir());
    AppLog::info(QStringLiteral("chỉ trong bộ nhớ"));
    QCoreApplication::processEvents();
    AppLog::stop();
    QCOMPARE(AppLog::logFilePath().value(), logPath());
    QCOMPARE(AppLog::recent().last(), line("INFO", "chỉ trong bộ nhớ"));
    QVERIFY(!QFile::exists(logPath()));
  }

  // A plain file occupies the name of the logs folder, so the folder cannot be made; start,
  // logging and stop must still run through and leave the line in memory.
  void logsFolderThatIsAFile() {
    writeFile(dataDir() + "/logs", "not a folder");
    AppLog::start(dataDir());
    AppLog::info(QStringLiteral("vẫn chạy"));
    AppLog::stop();
    QCOMPARE(AppLog::recent().last(), line("INFO", "vẫn chạy"));
  }

  void failedWriteLosesOnlyThatStep() {
    AppLog::start(dataDir());
    // Lets the start line reach the file before the fault is set, so that the fault meets "lost"
    // instead.
    QCoreApplication::processEvents();
    files::injectFault({files::Op::Write, ENOSPC, QStringLiteral("app.log"), 1});
    AppLog::info(QStringLiteral("lost"));
    // Gives "lost" a write step of its own, apart from the one that carries "kept".
    QCoreApplication::processEvents();
    AppLog::info(QStringLiteral("kept"));
    AppLog::stop();
    const QByteArray bytes = readFile(logPath());
    QVERIFY(!bytes.contains("lost"));
    QVERIFY(bytes.endsWith("INFO kept\n"));
    // The start line, "lost" and "kept": a failed write to the file takes nothing out of memory.
    QCOMPARE(AppLog::recent().size(), 3);
  }

  void startedLogReceivesAsyncWarnings() {
    AppLog::start(dataDir());
    async::warn(QStringLiteral("cảnh báo"));
    // The exception must not leave guardCall; it turns into a warning made of the given label and
    // the what() text.
    async::guardCall(QStringLiteral("thử"), [] { throw std::runtime_error("boom"); });
    AppLog::stop();
    const QStringList recent = AppLog::recent();
    QCOMPARE(recent.at(recent.size() - 2), line("WARN", "cảnh báo"));
    QCOMPARE(recent.last(), line("WARN", "Lỗi khi thử: boom"));
    QVERIFY(readFile(logPath()).contains("WARN Lỗi khi thử: boom"));
  }
};

// The application object it creates is needed for processEvents() to run the queued writes.
QTEST_GUILESS_MAIN(TestAppLog)
#include "test_app_log.moc"

}  // namespace test_app_log
