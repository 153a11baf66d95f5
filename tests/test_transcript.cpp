/*
 * Compares the plain-text export of a chat with exact expected text: heading, day sections,
 * message lines, file sizes. The items are built by hand, the export time comes from a fixed fake
 * clock and names come from a callback that records its calls. Times are printed in local time, so
 * the custom main sets the zone before the application object exists, and initTestCase confirms it
 * before the text is compared.
 */
#include "services/transcript.h"

#include <QtTest>
#include <ctime>

namespace test_transcript {

namespace {

const QString kPeer = QStringLiteral("0123456789abcdef0123456789abcdef01234567");

// Designated initializers at the call sites set just the fields a case needs; the defaults give an
// outgoing or incoming item with no text, file or system flag.
ChatItem item(const QString& id, bool out, qint64 ms, ChatItem::Fields fields = {}) {
  return ChatItem(id, out, kPeer, models::timeFromMs(ms), fields);
}

FileInfo file(const QString& name, qint64 size) {
  FileInfo f;
  f.name = name;
  f.size = size;
  f.state = FileState::done;
  return f;
}

}  // namespace

class TestTranscript : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void initTestCase();
  void golden();
  void emptyAndMarkersOnly();
  void sizes_data();
  void sizes();

 private:
  // 2025-02-03 14:05:09 in Ho Chi Minh City (UTC+7).
  timing::FakeClock _clock{1'738'566'309'000};
};

void TestTranscript::initTestCase() {
  // UTC+7 is 25200 seconds. A failure here stops the run, instead of letting wrong hours show up
  // as confusing text differences.
  QCOMPARE(QDateTime::fromMSecsSinceEpoch(1'738'566'309'000).offsetFromUtc(), 7 * 3600);
}

void TestTranscript::golden() {
  // Local times in the test zone. mon2359 is 23:59:59 and tue0000 is one second later, so the day
  // heading has to change exactly at local midnight.
  const qint64 mon0930 = 1'738'549'800'000;
  const qint64 mon0931 = 1'738'549'860'000;
  const qint64 mon2359 = 1'738'601'999'000;
  const qint64 tue0000 = 1'738'602'000'000;
  const qint64 sun0800 = 1'739'062'800'000;
  const QString target = QStringLiteral("3f1c2a4e-0000-4000-8000-000000000001");

  // Carries a file and is also recalled; the recall wins, so neither the file name nor its size
  // may appear.
  ChatItem recalledFile = item("r", false, tue0000 + 120'000, {.file = file("old.png", 5)});
  recalledFile.setRecalled(true);
  // Twelve items, ten counted: m1 and m2 are system items whose text starts with "pin:" and "rx:",
  // and they are left out. Items 3 and 6 are system items too but are shown with a star, even with
  // empty text.
  const QList<ChatItem> items = {
      item("1", true, mon0930, {.text = "xin chào"}),
      item("m1", true, mon0930 + 1000, {.text = "pin:" + target, .system = true}),
      item("2", false, mon0931, {.file = file("bao-cao.pdf", 1'572'864)}),
      item("3", false, mon2359, {.text = "Bạn đã thêm người này vào danh bạ", .system = true}),
      item("m2", false, tue0000, {.text = "rx:" + target, .system = true}),
      item("4", false, tue0000 + 60'000, {.text = "dòng một\ndòng hai\ndòng ba"}),
      recalledFile,
      item("5", true, sun0800, {}),
      item("6", true, sun0800 + 60'000, {.system = true}),
      item("7", true, sun0800 + 120'000, {.file = file("trống.txt", 0)}),
      item("8", true, sun0800 + 180'000, {.file = file("kb.bin", 1024)}),
      item("9", true, sun0800 + 240'000, {.file = file("lớn.iso", 10'485'760)}),
  };
  QStringList named;
  const auto nameOf = [&named](const ChatItem& i) {
    named << i.id();
    return i.out() ? QStringLiteral("Tôi") : QStringLiteral("Đồng nghiệp");
  };
  const QString text = transcript::buildTranscript(nameOf, items, QStringLiteral("Trò chuyện với Đồng nghiệp"), _clock);
  // Continuation lines are indented by seven spaces, the width of "00:01" plus two spaces. Sizes
  // use a decimal comma: 1,572,864 bytes is 1.5 times 1,048,576, hence "1,5 MB".
  const QString expected = QStringLiteral(
      "Trò chuyện với Đồng nghiệp\n"
      "Xuất lúc 14:05 ngày 03/02/2025 từ Tessaro\n"
      "Số tin: 10\n"
      "\n"
      "\n"
      "--- Thứ Hai, 03/02/2025 ---\n"
      "09:30  Tôi: xin chào\n"
      "09:31  Đồng nghiệp gửi file: bao-cao.pdf (1,5 MB)\n"
      "23:59  * Bạn đã thêm người này vào danh bạ\n"
      "\n"
      "--- Thứ Ba, 04/02/2025 ---\n"
      "00:01  Đồng nghiệp: dòng một\n"
      "       dòng hai\n"
      "       dòng ba\n"
      "00:02  Đồng nghiệp: (đã thu hồi)\n"
      "\n"
      "--- Chủ Nhật, 09/02/2025 ---\n"
      "08:00  Tôi: \n"
      "08:01  * \n"
      "08:02  Tôi gửi file: trống.txt (0 B)\n"
      "08:03  Tôi gửi file: kb.bin (1,0 KB)\n"
      "08:04  Tôi gửi file: lớn.iso (10 MB)\n");
  QCOMPARE(text, expected);
  // Once per shown item that is not a system item.
  QCOMPARE(named, (QStringList{"1", "2", "4", "r", "5", "7", "8", "9"}));
}

void TestTranscript::emptyAndMarkersOnly() {
  // Ends after one blank line. The second blank line in the golden text belongs to the day
  // heading, which is absent when nothing is shown.
  const QString head = QStringLiteral("Tiêu đề\nXuất lúc 14:05 ngày 03/02/2025 từ Tessaro\nSố tin: 0\n\n");
  int calls = 0;
  const auto nameOf = [&calls](const ChatItem&) {
    ++calls;
    return QStringLiteral("x");
  };
  QCOMPARE(transcript::buildTranscript(nameOf, QList<ChatItem>{}, QStringLiteral("Tiêu đề"), _clock), head);
  // Items that are all markers must give the same text as an empty list: count 0, no day heading,
  // no name looked up.
  const QList<ChatItem> markers = {
      item("a", true, 1'738'549'800'000, {.text = "recall:x", .system = true}),
      item("b", false, 1'738'549'800'000, {.text = "unpin:x", .system = true}),
  };
  QCOMPARE(transcript::buildTranscript(nameOf, markers, QStringLiteral("Tiêu đề"), _clock), head);
  QCOMPARE(calls, 0);
}

void TestTranscript::sizes_data() {
  QTest::addColumn<qint64>("bytes");
  QTest::addColumn<QString>("text");
  QTest::newRow("0") << qint64(0) << "0 B";
  QTest::newRow("1023") << qint64(1023) << "1023 B";
  QTest::newRow("1024") << qint64(1024) << "1,0 KB";
  QTest::newRow("1536") << qint64(1536) << "1,5 KB";
  QTest::newRow("below a half tenth") << qint64(1075) << "1,0 KB";            // 1.0498 KB
  QTest::newRow("above a half tenth") << qint64(1076) << "1,1 KB";            // 1.0508 KB
  QTest::newRow("exact half tenth rounds away") << qint64(1280) << "1,3 KB";  // 1.25 KB
  // 10239 / 1024 is about 9.999. The decimal is kept because the value is below ten before
  // rounding, so this reads "10,0" while 10240 reads "10".
  QTest::newRow("just under ten rounds up") << qint64(10239) << "10,0 KB";
  QTest::newRow("10240") << qint64(10240) << "10 KB";
  QTest::newRow("10.5 KB rounds away") << qint64(10752) << "11 KB";
  // The unit is also chosen before rounding: 1023.999 KB stays in KB and rounds to 1024 instead of
  // becoming 1,0 MB.
  QTest::newRow("just under a MiB") << qint64(1'048'575) << "1024 KB";
  QTest::newRow("10 MiB") << qint64(10'485'760) << "10 MB";
  // The cast comes first so that the product is computed in 64 bits; 5 GiB does not fit an int.
  QTest::newRow("5 GiB") << qint64(5) * 1024 * 1024 * 1024 << "5,0 GB";
  // GB is the largest unit, so bigger values just grow in digits.
  QTest::newRow("2 TiB") << qint64(2) * 1024 * 1024 * 1024 * 1024 << "2048 GB";
  // 2^63 - 1 bytes over 2^30 is just under 2^33 and rounds up to 8589934592.
  QTest::newRow("largest") << std::numeric_limits<qint64>::max() << "8589934592 GB";
}

void TestTranscript::sizes() {
  QFETCH(qint64, bytes);
  QFETCH(QString, text);
  QCOMPARE(transcript::formatSize(bytes), text);
}

TESSARO_TEST_MAIN(int argc, char** argv) {
  // Local time of the whole run: before anything reads the zone.
  qputenv("TZ", "Asia/Ho_Chi_Minh");
  // Makes the C library take up the TZ value just set.
  tzset();
  QCoreApplication app(argc, argv);
  TestTranscript test;
  return QTest::qExec(&test, argc, argv);
}

#include "test_transcript.moc"

}  // namespace test_transcript
