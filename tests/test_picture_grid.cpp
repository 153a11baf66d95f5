// The picture grid: which messages join, columns and cells, the tile of a picture that is
// not on this computer, the reaction chip, free file names and "save all" into a folder.
#include <QtTest>

#include "files.h"
#include "image_grid.h"
#include "node_harness.h"
#include "records/reactions.h"
#include "store_fixture.h"

namespace test_picture_grid {

using storefixture::peerId;
using storefixture::uuid;

namespace {
// Builds a message from peer 7 whose id and time both come from n: n = 3 gives uuid(3) and
// 1,700,000,000,003 ms. A nullopt path stands for a picture that is not on this computer.
ChatItem picture(int n, bool out, std::optional<QString> path, FileState state = FileState::done,
                 QString name = QStringLiteral("image.png")) {
  // The size is fixed at 100 and does not follow what the tests write to disk. readyPicturePath
  // still accepts a one-byte file below, so readiness does not depend on a matching size.
  FileInfo f{name, 100};
  f.path = std::move(path);
  f.state = state;
  return ChatItem(uuid(n), out, peerId(7), models::timeFromMs(1'700'000'000'000 + n), {.file = f});
}

void write(const QString& path, const QByteArray& bytes) { files::writeAtomic(path, bytes); }
}  // namespace

// Slots with a _data partner run once per row of that table, the others once. The image_grid
// functions are called directly with built messages, so no widget or window takes part.
class TestPictureGrid : public QObject {
  Q_OBJECT

 private slots:
  // Asks two separate questions: whether a message belongs in the grid, and whether its file can
  // be shown right now. An incoming offer without a path passes the first, because the grid draws
  // a tile in its place.
  void gridPicture() {
    QTemporaryDir dir;
    // The upper-case suffix checks that the extension is compared without regard to case.
    const QString p = dir.filePath("a.JPG");
    write(p, "x");
    QVERIFY(image_grid::isGridPicture(picture(1, true, p, FileState::done, "a.JPG")));
    QVERIFY(image_grid::isGridPicture(picture(1, false, std::nullopt, FileState::offered)));
    // The path still leads to the same a.JPG, so this refusal shows that the message's file name
    // decides, not the path or the content.
    QVERIFY(!image_grid::isGridPicture(picture(1, true, p, FileState::done, "a.pdf")));
    ChatItem::Fields reply{.file = FileInfo{"a.png", 1}, .replyTo = ReplyRef{uuid(9)}};
    QVERIFY(!image_grid::isGridPicture(ChatItem(uuid(2), true, peerId(7), models::timeFromMs(1), reply)));
    // The file exists and has a picture name, so being recalled is the one reason for both
    // refusals. Without it the grid would go on showing a picture that was taken back.
    ChatItem recalled = picture(3, true, p);
    recalled.setRecalled(true);
    QVERIFY(!image_grid::isGridPicture(recalled));
    QVERIFY(!image_grid::readyPicturePath(recalled));
    ChatItem::Fields system{.file = FileInfo{"a.png", 1}, .system = true};
    QVERIFY(!image_grid::isGridPicture(ChatItem(uuid(4), true, peerId(7), models::timeFromMs(1), system)));

    QCOMPARE(image_grid::readyPicturePath(picture(1, true, p)), std::optional<QString>(p));
    // A finished transfer is no proof that the file is still there: the path is checked on disk,
    // and a deleted file gives nullopt.
    QVERIFY(!image_grid::readyPicturePath(picture(1, true, dir.filePath("gone.png"))));
    QVERIFY(!image_grid::readyPicturePath(picture(1, true, dir.path())));  // a folder is no picture
    QVERIFY(!image_grid::readyPicturePath(picture(1, true, std::nullopt)));
  }

  // The side is what remains of the width after 3-pixel gaps, divided by the columns. Three
  // pictures in 360: (360 - 2 * 3) / 3 = 118.
  void columnsAndCells_data() {
    QTest::addColumn<int>("pictures");
    QTest::addColumn<double>("available");
    QTest::addColumn<int>("columns");
    QTest::addColumn<double>("side");
    QTest::newRow("two") << 2 << 360.0 << 2 << 178.5;
    QTest::newRow("three") << 3 << 360.0 << 3 << 118.0;
    // Four pictures make two rows of two, not three and one. The 400 available is capped at 360,
    // so the side is (360 - 3) / 2 = 178.5, as in the first row.
    QTest::newRow("four") << 4 << 400.0 << 2 << 178.5;
    QTest::newRow("five") << 5 << 360.0 << 3 << 118.0;
    // Below the cap the grid shrinks with its space: (240 - 2 * 3) / 3 = 78.
    QTest::newRow("seven, narrow") << 7 << 240.0 << 3 << 78.0;
  }
  void columnsAndCells() {
    QFETCH(int, pictures);
    QFETCH(double, available);
    QTEST(image_grid::columnsFor(pictures), "columns");
    QTEST(image_grid::cellSide(available, pictures), "side");
    QVERIFY(image_grid::gridWidth(available) <= image_grid::kMaxWidth);
  }

  // State and action travel as int and are compared by number, so renumbering the action enum
  // breaks these rows even when the tiles behave the same.
  void tiles_data() {
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("out");
    QTest::addColumn<QString>("icon");
    QTest::addColumn<QString>("label");
    QTest::addColumn<int>("action");
    QTest::newRow("pending") << int(FileState::pending) << true << "schedule"
                             << "Chờ gửi" << 0;
    QTest::newRow("offered own") << int(FileState::offered) << true << "schedule"
                                 << "Chờ nhận" << 0;
    // The same state reads differently by direction: the sender can just wait, while the receiver
    // gets an action to fetch the picture.
    QTest::newRow("offered incoming") << int(FileState::offered) << false << "download"
                                      << "Tải về" << 1;
    QTest::newRow("transferring") << int(FileState::transferring) << false << "downloading"
                                  << "Đang tải" << 0;
    // The transfer finished but there is no path, so the tile reports the file as gone and offers
    // no action.
    QTest::newRow("done, gone") << int(FileState::done) << false << "image_not_supported"
                                << "Không còn trên máy" << 0;
    QTest::newRow("declined") << int(FileState::declined) << true << "block"
                              << "Đã từ chối" << 0;
    QTest::newRow("failed own") << int(FileState::failed) << true << "refresh"
                                << "Gửi lại" << 2;
    // A failed incoming picture has the same action as an offered one, since trying again means
    // downloading again. A failed picture of our own has a different action, sending.
    QTest::newRow("failed incoming") << int(FileState::failed) << false << "refresh"
                                     << "Thử lại" << 1;
  }
  void tiles() {
    QFETCH(int, state);
    QFETCH(bool, out);
    const PictureTile t = image_grid::tileFor(picture(1, out, std::nullopt, static_cast<FileState>(state)));
    QTEST(t.icon, "icon");
    QTEST(t.label, "label");
    QTEST(int(t.action), "action");
    // A message without a file must still give a tile with a label, so tileFor may not read the
    // file unchecked.
    const ChatItem noFile(uuid(5), false, peerId(7), models::timeFromMs(1), {});
    QCOMPARE(image_grid::tileFor(noFile).label, QStringLiteral("Không có ảnh"));
  }

  void progress() {
    ChatItem::Fields f{.file = FileInfo{"a.png", 200}};
    f.file->state = FileState::transferring;
    f.file->transferred = 50;
    QCOMPARE(image_grid::progressOf(ChatItem(uuid(1), false, peerId(7), models::timeFromMs(1), f)),
             std::optional<double>(0.25));
    // 900 of 200 bytes would be 4.5; the fraction is held at 1.0 so that a progress ring cannot
    // run past its end.
    f.file->transferred = 900;
    QCOMPARE(image_grid::progressOf(ChatItem(uuid(1), false, peerId(7), models::timeFromMs(1), f)),
             std::optional<double>(1.0));
    // A size of zero gives 0.0 and not the result of a division by zero.
    f.file->size = 0;
    QCOMPARE(image_grid::progressOf(ChatItem(uuid(1), false, peerId(7), models::timeFromMs(1), f)),
             std::optional<double>(0.0));
    // Outside a transfer there is no progress at all, which differs from a progress of 0.0.
    QVERIFY(!image_grid::progressOf(picture(1, false, std::nullopt, FileState::offered)));
  }

  void reactionChip() {
    // Puts the whole list of counts under one peer, so a count of 2 is that peer's own number and
    // not two peers added together.
    auto with = [](std::initializer_list<std::pair<QString, int>> counts) {
      EmojiCounts c;
      for (const auto& [e, n] : counts) c.insertOrAssign(e, n);
      PeerReactionsMap byPeer;
      byPeer.insertOrAssign(peerId(1), PeerReactions(1, c));
      return ChatItem(uuid(1), false, peerId(7), models::timeFromMs(1), {.reactions = Reactions(byPeer)});
    };
    QCOMPARE(image_grid::reactionChipText(picture(1, true, std::nullopt)), QString());
    QCOMPARE(image_grid::reactionChipText(with({{"❤️", 1}})), QStringLiteral("❤️"));
    QCOMPARE(image_grid::reactionChipText(with({{"❤️", 2}})), QStringLiteral("❤️ 2"));
    // At most three emoji are shown, but the number covers the hidden one too: 1 + 1 + 1 + 1 = 4.
    // A total of 1 is left out, as the single heart above shows.
    QCOMPARE(image_grid::reactionChipText(with({{"😀", 1}, {"👍", 1}, {"🔥", 1}, {"🎉", 1}})), QStringLiteral("😀👍🔥 4"));
  }

  void freeFileName_data() {
    QTest::addColumn<QString>("wanted");
    QTest::addColumn<QStringList>("taken");
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<QString>("name");
    QTest::newRow("free") << "image.png" << QStringList{} << QStringList{} << "image.png";
    QTest::newRow("taken in the batch, any case")
        << "image.png" << QStringList{"image.png"} << QStringList{} << "image (2).png";
    // Both taken names match without regard to case, so the number goes up to 3, while the wanted
    // name keeps its own spelling. This matters on file systems that treat both spellings as one
    // file.
    QTest::newRow("third of a batch") << "Image.PNG" << QStringList{"image.png", "image (2).png"} << QStringList{}
                                      << "Image (3).PNG";
    QTest::newRow("existing file") << "image.png" << QStringList{} << QStringList{"image.png"} << "image (2).png";
    QTest::newRow("empty name") << "" << QStringList{} << QStringList{} << "anh.jpg";
    // A name that leaves nothing usable gets the same default as an empty one; used as it is, it
    // would mean the parent folder.
    QTest::newRow("dot dot") << ".." << QStringList{} << QStringList{} << "anh.jpg";
    // Both kinds of slash count as separators on every platform, and just the part after the last
    // one is kept.
    QTest::newRow("backslash path") << "..\\x" << QStringList{} << QStringList{} << "x";
    QTest::newRow("slash path") << "../../etc/passwd" << QStringList{} << QStringList{} << "passwd";
    QTest::newRow("no extension taken") << "notes" << QStringList{"notes"} << QStringList{} << "notes (2)";
    // A leading dot does not start an extension, so the number goes at the end and not in front of
    // the dot.
    QTest::newRow("dot file") << ".profile" << QStringList{".profile"} << QStringList{} << ".profile (2)";
  }
  void freeFileName() {
    QFETCH(QString, wanted);
    QFETCH(QStringList, taken);
    QFETCH(QStringList, existing);
    // A new folder for each row keeps the existing files of one row from taking names in the next.
    QTemporaryDir dir;
    for (const QString& e : existing) write(dir.filePath(e), "old");
    const QString name = image_grid::freeFileName(dir.path(), wanted, QSet<QString>(taken.begin(), taken.end()));
    QTEST(name, "name");
    QVERIFY(!name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')));
  }

  // Three pictures named image.png into a folder that already has one, a fourth missing
  // from disk, a recalled one: nothing is overwritten and the report counts them.
  void savePicturesInto() {
    QTemporaryDir source, target;
    QList<ChatItem> items;
    // The files on disk are p0.png to p2.png while the messages all say image.png, so the saved
    // names below can only come from the messages.
    for (int i = 0; i < 3; ++i) {
      const QString p = source.filePath(QStringLiteral("p%1.png").arg(i));
      write(p, QByteArray("picture ") + QByteArray::number(i));
      items.append(picture(i, i % 2 == 0, p));
    }
    items.append(picture(3, false, source.filePath("missing.png")));
    const QString unnamed = source.filePath("unnamed.jpg");
    write(unnamed, "unnamed");
    // With no name in the message, the name of the file on disk is used: unnamed.jpg, not the
    // default anh.jpg.
    items.append(picture(4, true, unnamed, FileState::done, QString()));
    ChatItem recalled = picture(5, true, unnamed);
    recalled.setRecalled(true);
    items.append(recalled);
    write(target.filePath("image.png"), "already there");

    const SaveReport report = nodetest::NodeHarness::run(image_grid::savePicturesInto(items, target.path()));
    // Saved: three image.png and the unnamed one. Skipped: the missing file and the recalled
    // message, which share one count. No copy failed.
    QCOMPARE(report, (SaveReport{target.path(), 4, 2, 0}));
    QCOMPARE(files::readAll(target.filePath("image.png")), QByteArray("already there"));
    QCOMPARE(files::readAll(target.filePath("image (2).png")), QByteArray("picture 0"));
    QCOMPARE(files::readAll(target.filePath("image (3).png")), QByteArray("picture 1"));
    QCOMPARE(files::readAll(target.filePath("image (4).png")), QByteArray("picture 2"));
    QCOMPARE(files::readAll(target.filePath("unnamed.jpg")), QByteArray("unnamed"));
    // Four saved files and the one already there. Hidden files are listed too, so a leftover
    // temporary with a leading dot would also be counted.
    QCOMPARE(QDir(target.path()).entryList(QDir::Files | QDir::Hidden).size(), 5);  // no temporary left
    QCOMPARE(image_grid::saveReportSentence(report),
             QStringLiteral("Đã lưu 4 ảnh vào ") + target.path() + QStringLiteral(", bỏ qua 2 ảnh chưa tải về máy."));
  }

  void copyFailureCounts() {
    QTemporaryDir source;
    const QString p = source.filePath("a.png");
    write(p, "a");
    // The source is readable and the target folder does not exist, so the copy itself fails. That
    // counts as failed, not as missing, and the run still ends with a report.
    const SaveReport report = nodetest::NodeHarness::run(
        image_grid::savePicturesInto({picture(1, true, p)}, source.filePath("no-such-folder")));
    QCOMPARE(report.saved, 0);
    QCOMPARE(report.failed, 1);
    QVERIFY(nodetest::NodeHarness::logCount(QStringLiteral("Không lưu được ảnh ") + p) >= 1);
  }

  void reportSentence_data() {
    QTest::addColumn<int>("saved");
    QTest::addColumn<int>("missing");
    QTest::addColumn<int>("failed");
    QTest::addColumn<QString>("sentence");
    // The folder is named only when something was saved; otherwise the sentence gives the reasons,
    // and with no reasons either it says there was nothing to save.
    QTest::newRow("nothing") << 0 << 0 << 0 << "Không có ảnh nào để lưu.";
    QTest::newRow("all vanished") << 0 << 3 << 0 << "Chưa lưu được ảnh nào: 3 ảnh chưa tải về máy.";
    QTest::newRow("both") << 0 << 1 << 2 << "Chưa lưu được ảnh nào: 1 ảnh chưa tải về máy và 2 ảnh không chép được.";
    QTest::newRow("saved") << 2 << 0 << 0 << "Đã lưu 2 ảnh vào /tmp/x.";
    QTest::newRow("saved, one failed") << 2 << 0 << 1 << "Đã lưu 2 ảnh vào /tmp/x, bỏ qua 1 ảnh không chép được.";
  }
  void reportSentence() {
    QFETCH(int, saved);
    QFETCH(int, missing);
    QFETCH(int, failed);
    // The fields are filled by position: folder, saved, missing, failed. Swapping two counts in
    // the struct would still compile but would give the wrong reason in the sentence.
    QTEST(image_grid::saveReportSentence({QStringLiteral("/tmp/x"), saved, missing, failed}), "sentence");
  }
};

QTEST_GUILESS_MAIN(TestPictureGrid)
#include "test_picture_grid.moc"

}  // namespace test_picture_grid
