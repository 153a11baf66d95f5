// The message list: the run rule, day labels (with a change to summer time), the layout
// into rows, picture runs, the file card's tables, the extension badge; the model on a
// node (a new message at the bottom, a recall in place, "Xem thêm tin cũ", a jump into a
// gallery) and the list in a window, with screenshots in light and dark.
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>
#include <ctime>

#include "app_test_support.h"
#include "async.h"
#include "chat_emotions.h"
#include "files.h"
#include "image_grid.h"
#include "look.h"
#include "message_list.h"
#include "node/chat_node.h"
#include "node_harness.h"
#include "records/reactions.h"
#include "store_fixture.h"
#include "stored_item.h"
#include "theme.h"

namespace test_message_list {

using storefixture::peerId;
using storefixture::uuid;

namespace {

// The string carries no offset, so Qt reads it as local time and the result depends on TZ. With
// Europe/Berlin, noon on 6 March 2026 is 11:00 UTC, while noon on 30 March is 10:00 UTC.
qint64 msAt(const char* localIso) {
  return QDateTime::fromString(QString::fromLatin1(localIso), Qt::ISODate).toMSecsSinceEpoch();
}

// The tables below fill this by position, so the order of the members is part of their meaning.
// Three of them are bools: a new member put in the middle would silently shift the values behind
// it, so add it at the end.
struct ItemSpec {
  bool out = true;
  qint64 ms = 0;
  MessageStatus status = MessageStatus::sent;
  bool recalled = false;
  bool system = false;
  std::optional<QString> author;
  bool file = false;
};

// The id comes from n alone, so two items in one conversation need different numbers. The text
// stays "x" even when a file is attached, and the recall mark is set on the finished item because
// it is not passed through the fields.
ChatItem make(int n, const ItemSpec& s, const QString& conversation = peerId(7), QString text = QStringLiteral("x")) {
  ChatItem::Fields f{.text = text, .status = s.status, .author = s.author, .system = s.system};
  if (s.file) f.file = FileInfo{QStringLiteral("a.pdf"), 10};
  ChatItem item(uuid(n), s.out, conversation, models::timeFromMs(s.ms), f);
  if (s.recalled) item.setRecalled(true);
  return item;
}

// The file's state follows from the path: with a path the picture counts as done, without one it
// is only offered. The display name "ảnh n.png" is independent of the name on disk, which the save
// test relies on.
ChatItem pictureItem(int n, bool out, qint64 ms, std::optional<QString> path = std::nullopt,
                     const QString& conversation = peerId(7)) {
  FileInfo f{QStringLiteral("ảnh %1.png").arg(n), 2048};
  f.path = std::move(path);
  f.state = f.path ? FileState::done : FileState::offered;
  return ChatItem(uuid(n), out, conversation, models::timeFromMs(ms), {.file = f, .status = MessageStatus::sent});
}

// Folds a layout into a short string, so that one comparison checks kind, order and run starts
// together. A capital M opens a run and a small m continues one; a gallery adds its picture count,
// so a day with three grouped pictures reads "DG3".
QString kinds(const QList<message_list::Row>& rows) {
  QString out;
  for (const auto& r : rows) {
    switch (r.kind) {
      case message_list::Row::Kind::day:
        out += 'D';
        break;
      case message_list::Row::Kind::notice:
        out += 'N';
        break;
      case message_list::Row::Kind::message:
        out += r.startsRun ? 'M' : 'm';
        break;
      case message_list::Row::Kind::gallery:
        out += 'G' + QString::number(r.count);
        break;
    }
  }
  return out;
}

// QVERIFY returns only from this helper when the save fails. The test is then marked as failed,
// but the caller carries on with its next line.
void writePng(const QString& path, QColor color, QSize size = {64, 48}) {
  QImage image(size, QImage::Format_ARGB32);
  image.fill(color);
  QVERIFY(image.save(path, "PNG"));
}

// The item of that object name in the visual tree under `item` (delegates have no QObject
// parent to find them by).
QQuickItem* findItem(QQuickItem* item, const QString& name) {
  // Depth first, with the item itself tested before its children, so the first match in child
  // order wins when several delegates share a name. A null start gives null, which lets callers
  // pass a lookup result straight in.
  if (item == nullptr) return nullptr;
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems())
    if (QQuickItem* found = findItem(child, name)) return found;
  return nullptr;
}

}  // namespace

// Qt Test runs each private slot as a test, and a slot with the suffix _data supplies the rows for
// the slot it is named after. The tests on a node build their own harness and model, so no
// messages pass from one test to the next.
class TestMessageList : public QObject {
  Q_OBJECT

 private slots:
  // Runs before the first test. The call to tzset makes the C library read TZ again; setting the
  // variable alone need not change a zone that has already been loaded.
  void initTestCase() {
    // Day labels in a zone with summer time (Europe/Berlin: clocks go forward on
    // 29 March 2026 and back on 25 October 2026).
    qputenv("TZ", "Europe/Berlin");
    ::tzset();
  }

  // ---- times ----

  void dayLabel_data() {
    // Both times are local and go through msAt, so a row says what a wall clock in Berlin shows,
    // not how much time lies between the two.
    QTest::addColumn<QString>("now");
    QTest::addColumn<QString>("time");
    QTest::addColumn<QString>("label");
    QTest::newRow("today") << "2026-03-06T09:00:00"
                           << "2026-03-06T00:01:00"
                           << "Hôm nay";
    // Only two minutes apart, yet "yesterday": the calendar date decides, not the time that has
    // passed.
    QTest::newRow("yesterday") << "2026-03-06T00:01:00"
                               << "2026-03-05T23:59:00"
                               << "Hôm qua";
    // Three days back in the same year gives the weekday with day and month, both padded to two
    // digits.
    QTest::newRow("this year") << "2026-03-10T12:00:00"
                               << "2026-03-07T08:05:00"
                               << "Thứ Bảy, 07/03";
    QTest::newRow("friday") << "2026-03-10T12:00:00"
                            << "2026-03-06T08:05:00"
                            << "Thứ Sáu, 06/03";
    // Sunday has a name of its own in Vietnamese, without the "Thứ" that starts the other
    // weekdays. It is also only two days back here, so the relative words end with yesterday.
    QTest::newRow("sunday") << "2026-03-10T12:00:00"
                            << "2026-03-08T08:05:00"
                            << "Chủ Nhật, 08/03";
    // Only three days apart, but the year differs, and that alone adds the year to the label.
    QTest::newRow("earlier year") << "2026-01-02T12:00:00"
                                  << "2025-12-30T08:05:00"
                                  << "Thứ Ba, 30/12/2025";
    // The day of the change has 23 hours: a division of the difference by 24 h would make
    // yesterday "Hôm nay" and the day before "Hôm qua".
    QTest::newRow("yesterday across summer time") << "2026-03-30T10:00:00"
                                                  << "2026-03-29T12:00:00"
                                                  << "Hôm qua";
    // From noon on the 28th to 10:00 on the 30th only 45 hours pass, and 45 / 24 gives 1. Counting
    // dates gives 2, which is past "Hôm qua".
    QTest::newRow("two days across summer time") << "2026-03-30T10:00:00"
                                                 << "2026-03-28T12:00:00"
                                                 << "Thứ Bảy, 28/03";
    // 25 October has 25 hours, so 25 h 20 min pass here although the wall clock suggests 24 h 20
    // min. The dates are still one apart.
    QTest::newRow("yesterday across winter time") << "2026-10-26T00:30:00"
                                                  << "2026-10-25T00:10:00"
                                                  << "Hôm qua";
  }
  // The fake clock stands at the row's "now", so the result does not depend on the day the test is
  // run.
  void dayLabel() {
    QFETCH(QString, now);
    QFETCH(QString, time);
    timing::FakeClock clock(msAt(now.toLatin1()));
    QTEST(message_list::dayLabel(models::timeFromMs(msAt(time.toLatin1())), clock), "label");
  }

  // The plain clock text needs only the time itself. The full text also takes a clock, because its
  // first part is the day label, which is relative to today.
  void clockTexts() {
    timing::FakeClock clock(msAt("2026-03-06T10:00:00"));
    const models::Time t = models::timeFromMs(msAt("2026-03-05T08:05:00"));
    QCOMPARE(message_list::_clock(t), QStringLiteral("08:05"));
    QCOMPARE(message_list::_fullTime(t, clock), QStringLiteral("Hôm qua lúc 08:05"));
  }

  // ---- runs and layout ----

  void sameRun_data() {
    // Each row picks two entries of the table in sameRun by index, and the pair differs mainly in
    // the property that the row is named after.
    QTest::addColumn<int>("a");  // index into the specs below
    QTest::addColumn<int>("b");
    QTest::addColumn<bool>("same");
    // The limit is five minutes and belongs to the run: 300000 ms still joins, one millisecond
    // more does not.
    QTest::newRow("300000 ms apart") << 0 << 1 << true;
    QTest::newRow("300001 ms apart") << 0 << 2 << false;
    // The distance is taken without its sign, so the later item may come first.
    QTest::newRow("order does not matter") << 1 << 0 << true;
    // Two minutes apart and well within the limit, but a day label has to stand between them, so
    // the run breaks at the date.
    QTest::newRow("across midnight") << 3 << 4 << false;
    // One millisecond apart and both own: the failed status alone splits them. The next row shows
    // that two failed texts do stay together.
    QTest::newRow("failed and delivered") << 5 << 6 << false;
    QTest::newRow("two failed") << 5 << 7 << true;
    QTest::newRow("pending and sent") << 8 << 0 << false;
    // Sent and seen do not split a run, unlike pending and failed, so a receipt that arrives later
    // does not by itself break up a group of bubbles.
    QTest::newRow("sent and seen") << 0 << 9 << true;
    QTest::newRow("recalled and not") << 10 << 0 << false;
    QTest::newRow("own and other") << 11 << 0 << false;
    // Both are incoming and 1 ms apart, so only the author can separate them, as in a group where
    // several people write into one conversation.
    QTest::newRow("other authors") << 12 << 13 << false;
    QTest::newRow("same author") << 12 << 14 << true;
    QTest::newRow("system") << 15 << 0 << false;
    // The exception to the failed rule: a failed file still joins a sent text. The same pair with
    // a failed text instead of a file would split, compare "failed and delivered".
    QTest::newRow("failed own file joins") << 16 << 0 << true;
  }
  void sameRun() {
    const qint64 t = msAt("2026-03-06T12:00:00");
    // The rows of sameRun_data refer to these by position, so new entries belong at the end. An
    // insertion further up would leave the rows compiling but comparing other pairs.
    const QList<ItemSpec> specs{
        {true, t},                                                     // 0
        {true, t + 300'000},                                           // 1
        {true, t + 300'001},                                           // 2
        {true, msAt("2026-03-06T23:59:00")},                           // 3
        {true, msAt("2026-03-07T00:01:00")},                           // 4
        {true, t, MessageStatus::failed},                              // 5
        {true, t + 1, MessageStatus::delivered},                       // 6
        {true, t + 2, MessageStatus::failed},                          // 7
        {true, t, MessageStatus::pending},                             // 8
        {true, t + 5, MessageStatus::seen},                            // 9
        {true, t, MessageStatus::sent, true},                          // 10
        {false, t},                                                    // 11
        {false, t, MessageStatus::sent, false, false, peerId(1)},      // 12
        {false, t + 1, MessageStatus::sent, false, false, peerId(2)},  // 13
        {false, t + 2, MessageStatus::sent, false, false, peerId(1)},  // 14
        {true, t, MessageStatus::sent, false, true},                   // 15
        {true, t + 3, MessageStatus::failed, false, false, {}, true},  // 16
    };
    QFETCH(int, a);
    QFETCH(int, b);
    // The ids are 1 and 2 whatever the indices are, so the outcome rests on the specs and not on
    // the ids.
    QTEST(message_list::_sameRun(make(1, specs[a]), make(2, specs[b])), "same");
  }

  // Items 5 and 6 are system items that must leave no trace. Items 3 and 7 are own and two seconds
  // apart, but the notice of item 4 stands between them, so item 7 opens a new run.
  void layout() {
    const qint64 t = msAt("2026-03-06T12:00:00");
    QList<ChatItem> items{
        make(1, {false, t}),
        make(2, {false, t + 1000}),
        make(3, {true, t + 2000}),
        ChatItem(uuid(4), false, peerId(7), models::timeFromMs(t + 3000),
                 {.text = QStringLiteral("Cuộc gọi thoại · không trả lời"), .system = true}),
        ChatItem(uuid(5), false, peerId(7), models::timeFromMs(t + 3500),
                 {.text = QStringLiteral("recall:x"), .system = true}),                       // a hidden marker: no row
        ChatItem(uuid(6), false, peerId(7), models::timeFromMs(t + 3600), {.system = true}),  // no text: no row
        make(7, {true, t + 4000}),
        // The next day opens with a system item.
        ChatItem(uuid(8), false, peerId(7), models::timeFromMs(msAt("2026-03-07T08:00:00")),
                 {.text = QStringLiteral("Đã thêm"), .system = true}),
        make(9, {true, msAt("2026-03-07T08:01:00")}),
    };
    const QList<message_list::Row> rows = message_list::_layout(items);
    // In order: the day, items 1 and 2 as one run, item 3, the notice, item 7, the second day, its
    // notice, and item 9. The day row comes before the notice although that day's first item is a
    // system item.
    QCOMPARE(kinds(rows), QStringLiteral("DMmMNMDNM"));
    // Row 0 is the day, so rows 1 to 3 are items 1 to 3. Item 2 ends the incoming run because an
    // own item follows, and item 3 ends its run because the notice follows.
    QVERIFY(!rows[1].endsRun && rows[2].endsRun && rows[3].endsRun);
    // No items means no rows at all, not even a day label.
    QCOMPARE(message_list::_layout(QList<ChatItem>{}).size(), 0);
  }

  void pictureRuns() {
    const qint64 t = msAt("2026-03-06T12:00:00");
    // The pictures lie 0, 20, 60 and 61 seconds after the start. Each one is close to its
    // neighbour, so the split after the third can only come from measuring against the first.
    QList<ChatItem> items{pictureItem(1, true, t), pictureItem(2, true, t + 20'000), pictureItem(3, true, t + 60'000),
                          pictureItem(4, true, t + 61'000), make(5, {true, t + 62'000})};
    // Returns how many items from the given index form one gallery. Exactly 60 s after the first
    // picture still counts, which makes three here.
    QCOMPARE(message_list::_pictureRun(std::span<const ChatItem>(items.constData(), items.size()), 0), 3);
    // The fourth picture, 61 s after the first, starts a new count and is alone: a message row.
    QCOMPARE(kinds(message_list::_layout(items)), QStringLiteral("DG3mm"));
    // A reply or a recalled picture never joins.
    ChatItem::Fields reply{.file = FileInfo{"b.png", 1}, .replyTo = ReplyRef{uuid(1)}};
    // The reply is kept out of the gallery, but it still continues the message run, hence the
    // small m. The recalled picture further down breaks both and gives a capital M.
    QList<ChatItem> withReply{pictureItem(1, true, t),
                              ChatItem(uuid(2), true, peerId(7), models::timeFromMs(t + 1), reply)};
    QCOMPARE(kinds(message_list::_layout(withReply)), QStringLiteral("DMm"));
    QList<ChatItem> withRecalled{pictureItem(1, true, t), pictureItem(2, true, t + 1)};
    withRecalled[1].setRecalled(true);
    QCOMPARE(kinds(message_list::_layout(withRecalled)), QStringLiteral("DMM"));
    // Two runs of different authors stay apart.
    QList<ChatItem> twoAuthors{pictureItem(1, true, t), pictureItem(2, false, t + 1), pictureItem(3, false, t + 2)};
    // The incoming pair still becomes a gallery of two: the change of side ends one count and
    // begins the next.
    QCOMPARE(kinds(message_list::_layout(twoAuthors)), QStringLiteral("DMG2"));
  }

  // ---- bubbles and file cards ----

  void extension_data() {
    // The badge is the part after the last dot, in capitals and at most four characters long, with
    // FILE for names that have no usable extension.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("badge");
    QTest::newRow("tar") << "archive.tar"
                         << "TAR";
    QTest::newRow("jpeg") << "photo.jpeg"
                          << "JPEG";
    // Six letters are cut to the first four, where JPEG above just fits.
    QTest::newRow("backup") << "archive.backup"
                            << "BACK";
    // A dot in first place does not start an extension, so this is not shown as PROF.
    QTest::newRow("dot first") << ".profile"
                               << "FILE";
    QTest::newRow("dot last") << "name."
                              << "FILE";
    QTest::newRow("no dot") << "README"
                            << "FILE";
    QTest::newRow("last dot counts") << "a.b.Gz"
                                     << "GZ";
  }
  void extension() {
    QFETCH(QString, name);
    QTEST(message_list::_extension(name), "badge");
  }

  // Each row checks two functions at once: the status line with its colour, and the buttons.
  // "notes" reaches only the status and "exists" only the buttons. The state travels as an int and
  // is cast back in fileCard.
  void fileCard_data() {
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("mine");
    QTest::addColumn<bool>("group");
    QTest::addColumn<bool>("notes");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("color");
    QTest::addColumn<QStringList>("buttons");
    using S = FileState;
    const QStringList none;
    // The two open buttons depend on the file being on disk, not on the transfer having happened,
    // so the sender can open a file that is still waiting.
    QTest::newRow("pending own") << int(S::pending) << true << false << false << true << "Chờ kết nối để gửi"
                                 << "inkSoft" << QStringList{"Mở thư mục", "Mở"};
    QTest::newRow("pending other") << int(S::pending) << false << false << false << false << "Chờ kết nối để gửi"
                                   << "muted" << none;
    // Buttons for the transfer come before the two for the local file. The order is part of the
    // check, since whole lists are compared.
    QTest::newRow("offered own direct") << int(S::offered) << true << false << false << true << "Chờ người nhận đồng ý"
                                        << "inkSoft" << QStringList{"Hủy", "Mở thư mục", "Mở"};
    // In a group the sender gets no cancel button. The open buttons are missing for another
    // reason: this row says that the file is not on disk.
    QTest::newRow("offered own group") << int(S::offered) << true << true << false << false << "Chờ người nhận đồng ý"
                                       << "inkSoft" << none;
    // Direct and group offers differ for the receiver: a direct one is refused or accepted, a
    // group one in the next row is simply downloaded, so there is nothing to decline.
    QTest::newRow("offered incoming direct")
        << int(S::offered) << false << false << false << false << "Đang chờ bạn nhận"
        << "accent" << QStringList{"Từ chối", "Nhận tệp"};
    QTest::newRow("offered incoming group") << int(S::offered) << false << true << false << false << "Chưa tải về"
                                            << "accent" << QStringList{"Tải về"};
    // The 512 comes from the value fileCard sets for every row, and 2048 bytes become 2,0 KB with
    // a decimal comma. Only this row's text shows the progress.
    QTest::newRow("transferring incoming")
        << int(S::transferring) << false << false << false << false << "512 B / 2,0 KB"
        << "muted" << QStringList{"Hủy"};
    QTest::newRow("done own direct") << int(S::done) << true << false << false << true << "Đã gửi"
                                     << "inkSoft" << QStringList{"Mở thư mục", "Mở"};
    QTest::newRow("done own group") << int(S::done) << true << true << false << true << "Đã chia sẻ với nhóm"
                                    << "inkSoft" << QStringList{"Mở thư mục", "Mở"};
    QTest::newRow("done incoming present") << int(S::done) << false << false << false << true << "Đã lưu vào máy"
                                           << "muted" << QStringList{"Mở thư mục", "Mở"};
    // The status still says saved, because it does not look at the disk. Only the buttons notice
    // that the file is gone.
    QTest::newRow("done incoming gone") << int(S::done) << false << true << false << false << "Đã lưu vào máy"
                                        << "muted" << none;
    QTest::newRow("done in own notes") << int(S::done) << true << false << true << true << "Đã cất trên máy này"
                                       << "inkSoft" << QStringList{"Mở thư mục", "Mở"};
    QTest::newRow("declined own") << int(S::declined) << true << false << false << false << "Người nhận đã từ chối"
                                  << "inkSoft" << none;
    // A declined incoming file gets no open buttons even when something is on disk, so the state
    // overrides "exists" here.
    QTest::newRow("declined incoming present") << int(S::declined) << false << false << false << true << "Đã từ chối"
                                               << "muted" << none;
    QTest::newRow("failed own direct") << int(S::failed) << true << false << false << false << "Truyền không thành công"
                                       << "danger" << QStringList{"Gửi lại"};
    QTest::newRow("failed own group") << int(S::failed) << true << true << false << false << "Truyền không thành công"
                                      << "danger" << none;
    // A direct transfer can be picked up where it broke off, so the button offers to continue. The
    // group row below words it as a new attempt.
    QTest::newRow("failed incoming direct")
        << int(S::failed) << false << false << false << false << "Bị ngắt giữa đường, nhận tiếp được"
        << "danger" << QStringList{"Nhận tiếp"};
    QTest::newRow("failed incoming group")
        << int(S::failed) << false << true << false << false << "Chưa tải được, người gửi đang ngoại tuyến"
        << "danger" << QStringList{"Thử lại"};
    // Resending and opening can stand side by side; the resend button comes first.
    QTest::newRow("failed in own notes") << int(S::failed) << true << false << true << true << "Truyền không thành công"
                                         << "danger" << QStringList{"Gửi lại", "Mở thư mục", "Mở"};
  }
  // The FileInfo has no path, so whether the file is on disk is decided by the "exists" flag alone
  // and no row needs a real file.
  void fileCard() {
    QFETCH(int, state);
    QFETCH(bool, mine);
    QFETCH(bool, group);
    QFETCH(bool, notes);
    QFETCH(bool, exists);
    FileInfo f{QStringLiteral("báo cáo.pdf"), 2048};
    f.state = static_cast<FileState>(state);
    f.transferred = 512;
    const message_list::FileStatus status = message_list::fileStatus(f, mine, group, notes);
    QTEST(status.text, "text");
    QTEST(status.color, "color");
    QStringList labels;
    for (const auto& b : message_list::fileButtons(f, mine, group, exists)) labels << b.label;
    QTEST(labels, "buttons");
  }

  // The table test compares only labels. This one checks the action strings and which button is
  // filled: declining is plain and comes first, accepting is filled and comes second.
  void fileButtonKinds() {
    FileInfo f{QStringLiteral("a.pdf"), 1};
    f.state = FileState::offered;
    const auto buttons = message_list::fileButtons(f, false, false, false);
    QCOMPARE(buttons.size(), 2);
    QVERIFY(!buttons[0].filled && buttons[0].action == QStringLiteral("decline"));
    QVERIFY(buttons[1].filled && buttons[1].action == QStringLiteral("accept"));
  }

  // The order matters: the preview is asked for before the picture is written, so that a finished
  // state with a missing file is covered, and then again once the file is there.
  void imagePreviewOnlyForFinishedPictureOnDisk() {
    QTemporaryDir dir;
    FileInfo f{QStringLiteral("ảnh.png"), 10};
    f.state = FileState::done;
    f.path = dir.filePath("a.png");
    QVERIFY(!message_list::showsImagePreview(f));  // gone: the card
    writePng(*f.path, Qt::red, {640, 480});
    QVERIFY(message_list::showsImagePreview(f));
    // 640 x 480 is scaled by one half, which keeps the 4:3 shape.
    QCOMPARE(message_list::previewSize(*f.path), QSizeF(320, 240));
    f.state = FileState::transferring;
    // The picture is still on disk, so the state alone turns the preview off.
    QVERIFY(!message_list::showsImagePreview(f));
    write(dir.filePath("broken.png"), "not a picture");
    // A file that cannot be read as a picture gives the default QSizeF, which Qt treats as
    // invalid, not as a size of zero.
    QCOMPARE(message_list::previewSize(dir.filePath("broken.png")), QSizeF());
  }

  void cornersAndInset() {
    using V = QList<double>;
    // The first flag picks which places in the list may shrink to 4: the first and fourth when it
    // is false, the second and third when it is true. The second flag being false shrinks the
    // earlier of the two, the third flag being false shrinks the later.
    QCOMPARE(message_list::bubbleCorners(false, true, true), (V{14, 14, 14, 14}));
    QCOMPARE(message_list::bubbleCorners(false, false, false), (V{4, 14, 14, 4}));
    QCOMPARE(message_list::bubbleCorners(false, true, false), (V{14, 14, 14, 4}));
    QCOMPARE(message_list::bubbleCorners(true, false, true), (V{14, 4, 14, 14}));
    QCOMPARE(message_list::bubbleCorners(true, true, false), (V{14, 14, 4, 14}));
    // The three values fit 8 % of the width held between 12 and 56: 500 gives 40, while 100 would
    // give 8 and is raised to 12, and 1200 would give 96 and is cut to 56.
    QCOMPARE(message_list::sideInset(100), 12.0);
    QCOMPARE(message_list::sideInset(500), 40.0);
    QCOMPARE(message_list::sideInset(1200), 56.0);
  }

  // ---- the model on a node ----

  void modelFollowsTheNode() {
    nodetest::NodeHarness harness;
    nodetest::TestNode& a = harness.add(QStringLiteral("a"));
    a->addContact(peerId(7), QStringLiteral("Chi"));
    const qint64 t = a->clock().nowMs() - 3'600'000;
    // Sides alternate own, other, own, so no two neighbours share a run although they are one
    // second apart.
    for (int i = 0; i < 3; ++i) putItem(a.node(), make(i, {i % 2 == 0, t + i * 1000}));
    MessageListModel model;
    model.setChatNode(&a.node());
    model.setConversation(peerId(7));
    // Rebuilds the entries at once. The changes signal used further down only schedules a refresh,
    // which is why the checks after it have to wait.
    model.refreshNow();
    // Day, then three runs: entry 0 is the newest row.
    QCOMPARE(model.rowCount(), 4);
    QCOMPARE(model.data(model.index(0), MessageListModel::KeyRole).toString(), QStringLiteral("msg:") + uuid(2));
    // The entries run from newest to oldest, so a day label has a higher index than the messages
    // that belong to it.
    QCOMPARE(model.data(model.index(3), MessageListModel::KindRole).toString(), QStringLiteral("day"));

    // A new message arrives: one insert at the bottom, one refresh per turn of the loop.
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    // The spies are made after the first load, so they count only what the new message causes. A
    // model reset would make a view rebuild its delegates.
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    putItem(a, make(3, {true, t + 3000}));
    // Two signals in one turn of the loop must lead to a single refresh. The insert count of 1
    // below would also hold with two refreshes, since the second would find nothing new.
    Q_EMIT a->changes();
    Q_EMIT a->changes();
    QTRY_COMPARE(model.rowCount(), 5);
    QCOMPARE(inserted.size(), 1);
    // The arguments of rowsInserted are parent, first and last, so this is the first index: the
    // new row went in at 0.
    QCOMPARE(inserted[0][1].toInt(), 0);
    QCOMPARE(reset.size(), 0);
    QCOMPARE(model.data(model.index(0), MessageListModel::KeyRole).toString(), QStringLiteral("msg:") + uuid(3));
    // uuid(2) and uuid(3) are own and close: one run now, so the former newest row changed.
    QVERIFY(
        !model.data(model.index(1), MessageListModel::RowRole).toMap().value("footer").toMap().value("show").toBool());

    // A recall changes one entry in place.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    inserted.clear();
    // The position counts from the oldest item, so 1 is uuid(1). The store is changed directly,
    // and the model learns of it only through the signal on the next line.
    a->store().changeItemAt(peerId(7), 1, [](ChatItem& item) { item.setRecalled(true); });
    Q_EMIT a->changes();
    QTRY_VERIFY(!changed.isEmpty());
    // The recall must keep the entry's identity: a removal followed by an insert would show the
    // right content too, but as a different row.
    QCOMPARE(inserted.size() + removed.size(), 0);
    const int recalledEntry = model.entryOf(uuid(1));
    QCOMPARE(model.data(model.index(recalledEntry), MessageListModel::RowRole).toMap().value("content").toString(),
             QStringLiteral("recalled"));
    QCOMPARE(model.data(model.index(recalledEntry), MessageListModel::RowRole).toMap().value("border").toDouble(), 1.0);

    // Typing: a typing entry below the newest row.
    model.setTypingNames({QStringLiteral("Chi")});
    model.refreshNow();
    QCOMPARE(model.data(model.index(0), MessageListModel::KindRole).toString(), QStringLiteral("typing"));
    QCOMPARE(model.data(model.index(0), MessageListModel::RowRole).toMap().value("label").toString(),
             QStringLiteral("Chi đang soạn tin…"));
  }

  // Typing counts as content: with no message at all, the list stops being empty as soon as
  // someone types. The single row also shows that typing brings no day label with it.
  void emptyAndTyping() {
    nodetest::NodeHarness harness;
    nodetest::TestNode& a = harness.add(QStringLiteral("a"));
    MessageListModel model;
    model.setChatNode(&a.node());
    model.setConversation(peerId(7));
    model.refreshNow();
    QVERIFY(model.empty());
    model.setTypingNames({QStringLiteral("Chi")});
    model.refreshNow();
    QVERIFY(!model.empty());
    QCOMPARE(model.rowCount(), 1);
  }

  void windowWidens() {
    nodetest::NodeHarness harness;
    nodetest::TestNode& a = harness.add(QStringLiteral("a"));
    const qint64 t = a->clock().nowMs() - 3'600'000;
    // One item more than the starting window of 300, which is the smallest case in which something
    // is hidden.
    for (int i = 0; i < 301; ++i) putItem(a.node(), make(i, {true, t + i}));
    MessageListModel model;
    model.setChatNode(&a.node());
    model.setConversation(peerId(7));
    model.refreshNow();
    QCOMPARE(model.items().size(), 300);
    QCOMPARE(model.hiddenCount(), 1);
    // The last index is the top of the list on screen, where the entry for older messages has to
    // stand.
    const int last = model.rowCount() - 1;
    QCOMPARE(model.data(model.index(last), MessageListModel::KindRole).toString(), QStringLiteral("more"));
    QCOMPARE(model.data(model.index(last), MessageListModel::RowRole).toMap().value("label").toString(),
             QStringLiteral("Xem thêm tin cũ (1 tin)"));
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    // Takes effect at once, without a turn of the loop. The added rows arrive without a reset.
    model.showOlder();
    QCOMPARE(model.items().size(), 301);
    QCOMPARE(model.hiddenCount(), 0);
    QVERIFY(model.data(model.index(model.rowCount() - 1), MessageListModel::KindRole).toString() != "more");
    QCOMPARE(reset.size(), 0);
    // The window never shrinks.
    model.refreshNow();
    // The window grew from 300 to 600 although only 301 items exist: it is a limit that grows in
    // steps, not a count of the items held.
    QCOMPARE(model.window(), 600);
  }

  // The target lies far outside the first window and inside a gallery, so the jump has to widen
  // the window and also find a row whose key names another picture.
  void jumpWidensAndFindsGalleries() {
    nodetest::NodeHarness harness;
    nodetest::TestNode& a = harness.add(QStringLiteral("a"));
    QTemporaryDir dir;
    const qint64 t = a->clock().nowMs() - 7 * 86'400'000LL;
    // Three pictures at the very start, then 1000 texts.
    for (int i = 0; i < 3; ++i) {
      const QString p = dir.filePath(QStringLiteral("p%1.png").arg(i));
      writePng(p, Qt::blue);
      putItem(a.node(), pictureItem(i, false, t + i * 1000, p));
    }
    // The steps of 400 s are above the 300 s run limit, so no two texts share a run. The last one
    // lies about 5.6 days after the start, still before the present.
    for (int i = 3; i < 1003; ++i) putItem(a.node(), make(i, {i % 3 == 0, t + 86'400'000 + i * 400'000}));
    MessageListModel model;
    model.setChatNode(&a.node());
    model.setConversation(peerId(7));
    model.refreshNow();
    QCOMPARE(model.window(), 300);
    QVERIFY(model.entryOf(uuid(1)) < 0);
    const int entry = model.prepareJump(uuid(1));
    // The target has index 1 of 1003, so reaching it from the newest item takes 1002 items, and 20
    // more are loaded beyond it. The result of 1022 may exceed the number of items.
    QCOMPARE(model.window(), 1003 - 1 + 20);
    QVERIFY(entry >= 0);
    // A gallery is keyed by its first picture, uuid(0), while the jump was to uuid(1). So entryOf
    // matches any picture inside a gallery, not just the one in the key.
    QCOMPARE(model.data(model.index(entry), MessageListModel::KeyRole).toString(),
             QStringLiteral("gallery:") + uuid(0));
    // An unknown id gives -1, the same answer a caller gets for an item that cannot be jumped to.
    QCOMPARE(model.prepareJump(QStringLiteral("no-such-id")), -1);
    // Flash: the gallery row lights while any of its pictures is the flash id.
    timing::FakeClock clock;
    model.setClock(clock);
    model.flash(uuid(2));
    QVERIFY(model.data(model.index(entry), MessageListModel::RowRole).toMap().value("flash").toBool());
    // The flash lasts 1400 ms: it is still lit after 1399 and dark one millisecond later. The row
    // is worked out from the clock on reading, so no refresh is needed in between.
    clock.advance(1399);
    QVERIFY(model.data(model.index(entry), MessageListModel::RowRole).toMap().value("flash").toBool());
    clock.advance(1);
    QVERIFY(!model.data(model.index(entry), MessageListModel::RowRole).toMap().value("flash").toBool());
  }

  // The item exists, lies within the window and has text to show, yet the jump is refused because
  // it is a system item.
  void jumpToSystemItemFails() {
    nodetest::NodeHarness harness;
    nodetest::TestNode& a = harness.add(QStringLiteral("a"));
    putItem(a.node(), ChatItem(uuid(1), false, peerId(7), models::timeFromMs(a->clock().nowMs()),
                               {.text = QStringLiteral("Thông báo"), .system = true}));
    MessageListModel model;
    model.setChatNode(&a.node());
    model.setConversation(peerId(7));
    model.refreshNow();
    QCOMPARE(model.prepareJump(uuid(1)), -1);
  }

  void rowsOfBubbles() {
    nodetest::NodeHarness harness;
    nodetest::TestNode& a = harness.add(QStringLiteral("a"));
    a->addContact(peerId(7), QStringLiteral("Chi"));
    const qint64 t = a->clock().nowMs() - 60'000;
    putItem(a.node(), make(1, {false, t}, peerId(7), QStringLiteral("sticker:love")));
    // The text holds markup that must appear as typed, and a bare address followed by a full stop
    // that must not become part of the link.
    putItem(a.node(), make(2, {true, t + 1, MessageStatus::failed}, peerId(7), QStringLiteral("<b>xem</b> a.com.")));
    ChatItem reply(
        uuid(3), true, peerId(7), models::timeFromMs(t + 2),
        {.text = QStringLiteral("sticker:ok"),
         .status = MessageStatus::seen,
         .replyTo = ReplyRef{uuid(1), peerId(7), QStringLiteral("sticker:love"), QStringLiteral("sticker")}});
    putItem(a.node(), reply);
    MessageListModel model;
    model.setChatNode(&a.node());
    model.setConversation(peerId(7));
    // The pin and the search hit are set before the refresh, and both point at the failed text so
    // that they meet in one row.
    model.setPinnedIds({uuid(2)});
    model.setCurrentHitId(uuid(2));
    model.refreshNow();
    const QVariantMap sticker = model.data(model.index(model.entryOf(uuid(1))), MessageListModel::RowRole).toMap();
    QCOMPARE(sticker.value("content").toString(), QStringLiteral("sticker"));
    // A sticker is drawn without a bubble around it, but still gets the sender's avatar, as the
    // only item of its run.
    QVERIFY(!sticker.value("framed").toBool());
    QVERIFY(sticker.value("showAvatar").toBool());
    QVERIFY(!sticker.value("showName").toBool());  // direct conversation
    const QVariantMap text = model.data(model.index(model.entryOf(uuid(2))), MessageListModel::RowRole).toMap();
    QCOMPARE(text.value("content").toString(), QStringLiteral("text"));
    QCOMPARE(text.value("border").toDouble(), 1.5);  // the current hit, even though own
    QCOMPARE(text.value("borderColor").toString(), QStringLiteral("accent"));
    QCOMPARE(text.value("fill").toString(), QStringLiteral("accentSoft"));
    QVERIFY(text.value("richText").toString().contains(QStringLiteral("&lt;b&gt;xem&lt;/b&gt;")));
    // The closing quote right after "a.com" is what shows that the full stop was left out of the
    // link. The address is kept as typed, with no scheme added.
    QVERIFY(text.value("richText").toString().contains(QStringLiteral("href=\"a.com\"")));
    QCOMPARE(text.value("tags").toList().size(), 1);
    QVERIFY(!text.value("showAvatar").toBool());
    const QVariantMap footer = text.value("footer").toMap();
    QVERIFY(footer.value("show").toBool());  // a failed text ends its run
    QVERIFY(footer.value("retry").toBool());
    const QVariantMap quoted = model.data(model.index(model.entryOf(uuid(3))), MessageListModel::RowRole).toMap();
    QCOMPARE(quoted.value("content").toString(), QStringLiteral("sticker"));
    QVERIFY(quoted.value("hasQuote").toBool());
    // The message is own, but a sticker has no accent bubble behind it, so its quote must not use
    // the colours meant for one.
    QVERIFY(!quoted.value("quoteOnAccent").toBool());
    // A quoted sticker is shown by its name, not by the raw "sticker:love" that the reply carries.
    QCOMPARE(quoted.value("quote").toMap().value("line").toString(), QStringLiteral("Yêu thương"));
    QCOMPARE(quoted.value("footer").toMap().value("tickLabel").toString(), QStringLiteral("Đã xem"));
  }

  // "Tải tất cả": the folder picker that fails gives its notice; a cancel changes nothing.
  void saveAllFolderPicker() {
    nodetest::NodeHarness harness;
    nodetest::TestNode& a = harness.add(QStringLiteral("a"));
    QTemporaryDir dir, target;
    const qint64 t = a->clock().nowMs() - 60'000;
    // Own pictures one millisecond apart, so the two form a gallery, and a gallery is the row that
    // offers to save everything.
    for (int i = 0; i < 2; ++i) {
      const QString p = dir.filePath(QStringLiteral("p%1.png").arg(i));
      writePng(p, Qt::green);
      putItem(a.node(), pictureItem(i, true, t + i, p));
    }
    MessageListModel model;
    model.setChatNode(&a.node());
    model.setConversation(peerId(7));
    model.refreshNow();
    const int entry = model.entryOf(uuid(0));
    QVariantMap row = model.data(model.index(entry), MessageListModel::RowRole).toMap();
    QVERIFY(row.value("showSaveAll").toBool());
    QCOMPARE(row.value("saveAllLabel").toString(), QStringLiteral("Tải tất cả (2 ảnh)"));
    QCOMPARE(row.value("cellRows").toList().size(), 1);

    // The picker is a replaceable global. It has to be put back at the end, because the first
    // replacement refers to local variables of this test and the setting outlives the function.
    const auto savedPicker = image_grid::pickSaveFolder;
    int asked = 0;
    image_grid::pickSaveFolder = [&]() -> QCoro::Task<std::optional<QString>> {
      ++asked;
      // Without this pause the first run could finish before the second press, and the check that
      // only one dialog opens would prove nothing.
      co_await async::yieldToLoop();  // the dialog is open for a while
      co_return target.path();
    };
    model.saveAll(uuid(0), nullptr);
    model.saveAll(uuid(0), nullptr);  // a second press meanwhile does nothing
    // The saved file has the message's display name, "ảnh 1.png", not the name p1.png that the
    // source has on disk.
    QTRY_VERIFY(QFile::exists(target.filePath(QStringLiteral("ảnh 1.png"))));
    // Wait for the run to end before the picker is replaced. A lambda that is a coroutine reads
    // its captures through the stored closure, so that must not be swapped while it is suspended.
    QTRY_VERIFY(!model.data(model.index(entry), MessageListModel::RowRole).toMap().value("saving").toBool());
    QCOMPARE(asked, 1);
    QVERIFY(QFile::exists(target.filePath(QStringLiteral("ảnh 0.png"))));

    // The co_return after the throw is never reached, but it makes the lambda a coroutine. The
    // error therefore arises when the task is awaited, as with a real dialog, and not in the call
    // itself.
    image_grid::pickSaveFolder = []() -> QCoro::Task<std::optional<QString>> {
      throw host::ServiceError("no dialog");
      co_return std::nullopt;
    };
    model.saveAll(uuid(0), nullptr);
    QTRY_VERIFY(nodetest::NodeHarness::logCount(QStringLiteral("Không mở được hộp thoại chọn thư mục: no dialog")) >=
                1);
    // The saving flag has to clear after an error too; otherwise the guard against a second press
    // would block the button for good.
    QTRY_VERIFY(!model.data(model.index(entry), MessageListModel::RowRole).toMap().value("saving").toBool());
    image_grid::pickSaveFolder = savedPicker;
  }

  // ---- the list in a window ----

  void listInWindow_data() {
    // Both themes at a wide and a narrow width. Theme and width also form the name of the
    // screenshot, so rows that share both would write to the same name.
    QTest::addColumn<bool>("dark");
    QTest::addColumn<int>("width");
    QTest::newRow("light wide") << false << 900;
    QTest::newRow("dark wide") << true << 900;
    QTest::newRow("light narrow") << false << 420;
    QTest::newRow("dark narrow") << true << 420;
  }
  // Fills one conversation with as many kinds of rows as possible, loads the list from a small QML
  // scene, takes a picture at each end and finishes with a jump. A warning from QML fails the
  // test, not just a wrong value.
  void listInWindow() {
    QFETCH(bool, dark);
    QFETCH(int, width);
    nodetest::NodeHarness harness;
    nodetest::TestNode& a = harness.add(QStringLiteral("a"));
    const QString chi = peerId(7);
    a->addContact(chi, QStringLiteral("Chi Nguyễn"));
    QTemporaryDir dir;
    const qint64 now = a->clock().nowMs();
    const qint64 y = now - 86'400'000;
    int n = 0;
    // Raises n before using it, so the first text is uuid(1). Later lines refer to uuid(1) and
    // uuid(3) by number, so an item put in front of these would change what they point at.
    auto text = [&](bool out, qint64 ms, const QString& body, MessageStatus st = MessageStatus::delivered) {
      putItem(a.node(), make(++n, {out, ms, st}, chi, body));
    };
    text(false, y, QStringLiteral("Chào bạn! Hôm nay trời Hà Nội đẹp quá 😊"));
    text(false, y + 30'000, QStringLiteral("Tối nay đi ăn phở không? Quán ở www.pho-ngon.vn nhé."));
    text(true, y + 90'000, QStringLiteral("Được chứ, hẹn 7 giờ 🍜"), MessageStatus::seen);
    text(true, y + 95'000, QStringLiteral("Nhớ mang ô ☂️ vì có thể mưa"), MessageStatus::seen);
    // Has an id of its own and leaves n alone, so it does not shift the numbers of the items after
    // it.
    putItem(a.node(), ChatItem(QStringLiteral("sys-1"), false, chi, models::timeFromMs(y + 100'000),
                               {.text = QStringLiteral("Cuộc gọi thoại · 2 phút 5 giây"),
                                .status = MessageStatus::delivered,
                                .system = true}));
    putItem(a.node(), ChatItem(uuid(++n), false, chi, models::timeFromMs(now - 3'000'000),
                               {.text = QStringLiteral("Ảnh hôm qua đây, xem https://example.com/album."),
                                .status = MessageStatus::delivered,
                                .replyTo = ReplyRef{uuid(3), a.id(), QStringLiteral("Được chứ, hẹn 7 giờ 🍜")}}));
    ChatItem recalled = make(++n, {false, now - 2'900'000}, chi, QStringLiteral("bí mật"));
    recalled.setRecalled(true);
    putItem(a.node(), recalled);
    for (int i = 0; i < 3; ++i) {
      const QString p = dir.filePath(QStringLiteral("g%1.png").arg(i));
      writePng(p, QColor::fromHsv(40 + 90 * i, 160, 220), {120, 90});
      // The third picture gets no path and is therefore only offered, so the gallery shows a
      // picture that is not on disk beside two that are.
      ChatItem pic = pictureItem(++n, false, now - 2'800'000 + i * 1000, i == 2 ? std::nullopt : std::optional(p), chi);
      if (i == 0) {
        EmojiCounts c;
        c.insertOrAssign(QStringLiteral("❤️"), 2);
        PeerReactionsMap byPeer;
        byPeer.insertOrAssign(a.id(), PeerReactions(1, c));
        // Reactions are passed in with the fields, so the item is built anew from its own id,
        // side, peer and time. The id must stay the same for the numbering to hold.
        pic = ChatItem(pic.id(), pic.out(), pic.peer(), pic.ts(),
                       {.file = *pic.file(), .status = MessageStatus::delivered, .reactions = Reactions(byPeer)});
      }
      putItem(a.node(), pic);
    }
    text(false, now - 2'000'000, QStringLiteral("sticker:haha"));
    putItem(a.node(),
            ChatItem(uuid(++n), false, chi, models::timeFromMs(now - 1'900'000),
                     {.text = QStringLiteral("@") + a->identity().name() + QStringLiteral(" ơi, tải tệp này nhé"),
                      .status = MessageStatus::delivered,
                      .mentions = {a.id()}}));
    const QList<FileState> states{FileState::offered, FileState::transferring, FileState::done, FileState::declined,
                                  FileState::failed};
    for (int i = 0; i < states.size(); ++i) {
      FileInfo f{QStringLiteral("báo-cáo-quý-%1.pdf").arg(i + 1), 3'500'000};
      f.state = states[i];
      f.transferred = 1'200'000;
      // Only the finished file is really written. Its three bytes are enough, because the card
      // needs the file to exist and does not show its content.
      if (states[i] == FileState::done) {
        f.path = dir.filePath(QStringLiteral("done.pdf"));
        files::writeAtomic(*f.path, "pdf");
      }
      // Odd positions are own, so the transferring and declined cards appear on the sender's side
      // and the other three on the receiver's. The steps of 400 s keep the cards in separate runs.
      putItem(a.node(), ChatItem(uuid(++n), i % 2 == 1, chi, models::timeFromMs(now - 1'500'000 + i * 400'000),
                                 {.file = f, .status = MessageStatus::sent}));
    }
    const QString pic = dir.filePath("photo.png");
    writePng(pic, QColor(0x33, 0x99, 0xcc), {480, 320});
    putItem(a.node(), ChatItem(uuid(++n), true, chi, models::timeFromMs(now - 400'000),
                               {.file = FileInfo{QStringLiteral("photo.png"), 9000, std::nullopt, pic, FileState::done},
                                .status = MessageStatus::delivered}));
    text(true, now - 200'000, QStringLiteral("Đang gửi lại…"), MessageStatus::failed);
    text(true, now - 100'000, QStringLiteral("Tin cuối cùng"), MessageStatus::pending);

    app_test::AppEngine engine;
    QQuickWindow window;
    window.resize(width, 1400);
    // Set up before the component is loaded, so that warnings raised while the scene is being
    // created are counted as well.
    app_test::QmlWarningWatch watch;
    QQmlComponent component(&engine);
    component.setData(R"(
import QtQuick
import Tessaro
ThemedRoot {
    id: root
    required property var theme
    required property var node
    required property string conversation
    anchors.fill: parent
    appTheme: root.theme
    NodeScope {
        anchors.fill: parent
        node: root.node
        MessageList {
            objectName: "list"
            node: root.node
            conversation: root.conversation
            emptyText: "Chưa có tin nhắn. Gửi lời chào để bắt đầu."
            typingNames: ["Chi Nguyễn"]
        }
    }
}
)",
                      app_test::sceneUrl("MessageListScene.qml"));
    QVERIFY2(component.isReady(), qPrintable(component.errorString()));
    // Creation is split in two because the scene has required properties: they are set after
    // beginCreate and before completeCreate, and the bindings can rely on them from the start.
    QObject* made = component.beginCreate(engine.rootContext());
    component.setInitialProperties(
        made,
        {{"theme", QVariant::fromValue(theme::buildTheme(dark ? theme::Brightness::dark : theme::Brightness::light))},
         {"node", QVariant::fromValue<QObject*>(&a.node())},
         {"conversation", chi}});
    // The caller owns what beginCreate returns. Declared after the engine and the window, the root
    // is destroyed before both. The parent set on the next line is only the visual one and does
    // not take ownership.
    std::unique_ptr<QQuickItem> root(qobject_cast<QQuickItem*>(made));
    root->setParentItem(window.contentItem());
    component.completeCreate();
    window.show();
    // Nothing is drawn before the window is exposed, so a screenshot taken earlier could be blank.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* list = root->findChild<QQuickItem*>("list");
    QVERIFY(list);
    auto* model = list->property("model").value<MessageListModel*>();
    QVERIFY(model);
    // The list refreshes through the event loop, so the rows are not there as soon as the scene is
    // complete.
    QTRY_VERIFY(model->rowCount() > 10);
    QCOMPARE(model->data(model->index(0), MessageListModel::KindRole).toString(), QStringLiteral("typing"));
    // The view creates delegates while it lays itself out, so the first lookup has to wait. The
    // two after it use the same tree and can check at once.
    QTRY_VERIFY(findItem(root.get(), "fileCard") != nullptr);
    QVERIFY(findItem(root.get(), "stickerCard") != nullptr);
    QVERIFY(findItem(root.get(), "pictureGrid") != nullptr);
    const QString name = QStringLiteral("message_list_%1_%2").arg(dark ? "dark" : "light").arg(width);
    look::save(&window, name);
    // The older half of the conversation.
    auto* view = root->findChild<QQuickItem*>("messageListView");
    QVERIFY(view);
    // The entries run from newest to oldest, so the end of the view is the oldest message, which
    // is the top of the conversation on screen.
    QMetaObject::invokeMethod(view, "positionViewAtEnd");
    look::save(&window, name + QStringLiteral("_top"));
    // Checked only after both positions have been shown, so that the delegates of the older rows
    // have had the chance to warn too.
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));

    // A jump to the first message brings it into view and flashes it.
    auto* controller = list->property("controller").value<MessageListController*>();
    QVERIFY(controller);
    // Goes back to the newest row first. Otherwise the target would already be in view and the
    // jump would have nothing to do.
    QMetaObject::invokeMethod(view, "positionViewAtBeginning");
    // The jump is a coroutine; the harness drives the event loop until it is finished and hands
    // back its result.
    const bool jumped = nodetest::NodeHarness::run(controller->jumpTo(uuid(1)));
    QVERIFY(jumped);
    QCOMPARE(model->flashId(), uuid(1));
  }

 private:
  static void write(const QString& path, const QByteArray& bytes) { files::writeAtomic(path, bytes); }
};

// The zone is set before the application object exists, so code that reads local time during
// start-up already sees Berlin. The return value is the one from qExec, which is not zero when a
// test fails.
TESSARO_TEST_MAIN(int argc, char** argv) {
  qputenv("TZ", "Europe/Berlin");
  ::tzset();
  QGuiApplication app(argc, argv);
  TestMessageList test;
  return QTest::qExec(&test, argc, argv);
}
#include "test_message_list.moc"

}  // namespace test_message_list
