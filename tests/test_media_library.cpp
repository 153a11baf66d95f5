// The media library: month keys against a fixed now, the 599/600 px switch of the picture
// grid, the four tabs of a seeded conversation (generated PNGs, a video, a link, files on
// and off this computer), the conversation's name and its fallbacks, and the actions
// through the host's services: open a picture, open and reveal a file, open and copy a
// link, download what is missing; a failing service is logged and the app carries on.
// Screenshots of the four tabs in light and dark.
#include <QAbstractItemModelTester>
#include <QImage>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "app_test_support.h"
#include "async.h"
#include "chat_scene.h"
#include "dialog_scene.h"
#include "direct_pair.h"
#include "media_library.h"
#include "node/chat_node.h"
#include "node/chat_node_groups.h"
#include "node_harness.h"
#include "records/groups.h"
#include "stored_item.h"

namespace test_media_library {

using chat_test::peerIdOf;
using chat_test::uuidOf;
using nodetest::NodeHarness;
using nodetest::TestNode;

namespace {

const QString kGroupId = uuidOf(900);

qint64 localMs(int year, int month, int day, int hour = 10) {
  return QDateTime(QDate(year, month, day), QTime(hour, 0)).toMSecsSinceEpoch();
}

void onboarded(AppSettings& s) { s.onboarded = true; }

QString writePng(const QString& path, QColor color, int w = 320, int h = 200) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(color);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w / 3; ++x) image.setPixelColor(x, y, color.darker(140));
  if (!image.save(path, "PNG")) qFatal("cannot write %s", qPrintable(path));
  return path;
}

QString writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) qFatal("cannot write %s", qPrintable(path));
  return path;
}

// A conversation with peer 1 (Hương) holding three local pictures (two this January, one
// last December), an incoming picture not downloaded, a video on disk, a link, a file on
// disk and an incoming file not downloaded. Now is 20 January 2026, 10:00 local time.
struct Seeded {
  QString pictureA, pictureB, pictureC, video, document;
};

Seeded seed(ChatNode& node, timing::FakeClock& clock, const QTemporaryDir& dir) {
  clock.setWallMs(localMs(2026, 1, 20));
  node.addContact(peerIdOf(1), QStringLiteral("Nguyễn Thị Hương"));
  GroupMembers members;
  members.insertOrAssign(node.identity().id(), QStringLiteral("Tôi"));
  members.insertOrAssign(peerIdOf(1), QStringLiteral("Nguyễn Thị Hương"));
  const Group group = NodeHarness::run(Group::create(node.identity(), node.identity().id(), kGroupId, members,
                                                     QStringLiteral("Phòng Kế toán"), std::nullopt, 1, {}));
  node.store().putGroup(group);

  Seeded s;
  s.pictureA = writePng(dir.filePath("bien.png"), QColor(0x2f, 0x80, 0xc0));
  s.pictureB = writePng(dir.filePath("nui.png"), QColor(0x4c, 0xaf, 0x50));
  s.pictureC = writePng(dir.filePath("hoa.png"), QColor(0xe0, 0x60, 0x80));
  s.video = writeFile(dir.filePath("clip.mp4"), QByteArray(2048, 'v'));
  s.document = writeFile(dir.filePath("hop-dong.pdf"), QByteArray(1536, 'd'));
  const QString peer = peerIdOf(1);
  int n = 1;
  auto add = [&](qint64 ts, bool out, ChatItem::Fields fields) {
    fields.status = out ? MessageStatus::seen : MessageStatus::delivered;
    putItem(node, ChatItem(uuidOf(n++), out, peer, models::timeFromMs(ts), fields));
  };
  auto file = [](const QString& name, qint64 size, std::optional<QString> path, FileState state) {
    FileInfo f{name, size};
    f.path = std::move(path);
    f.state = state;
    return f;
  };
  add(localMs(2025, 12, 28), true, {.file = file("hoa.png", 40'000, s.pictureC, FileState::done)});
  add(localMs(2025, 12, 29), false,
      {.text = QStringLiteral("Tài liệu ở https://example.com/tai-lieu nhé"), .file = std::nullopt});
  add(localMs(2026, 1, 3), false, {.file = file("clip.mp4", 2048, s.video, FileState::done)});
  add(localMs(2026, 1, 5), true, {.file = file("bien.png", 52'000, s.pictureA, FileState::done)});
  add(localMs(2026, 1, 6), false, {.file = file("bao-cao.xlsx", 9'000, std::nullopt, FileState::offered)});
  add(localMs(2026, 1, 8), true, {.file = file("hop-dong.pdf", 1536, s.document, FileState::done)});
  add(localMs(2026, 1, 10), false, {.file = file("nui.png", 61'000, s.pictureB, FileState::done)});
  add(localMs(2026, 1, 12), false, {.file = file("cho-tai.png", 70'000, std::nullopt, FileState::offered)});
  return s;
}

// The library opened over a dialog scene; its view-model and its dialog item.
struct Library {
  Library(ChatNode& node, const QString& conversation, int width = 1000, int height = 760, bool dark = false)
      : scene(width, height, dark) {
    task.emplace(media_panel::showMediaLibrary(scene.page(), &node, conversation));
    QTRY_VERIFY(scene.topName() == QStringLiteral("mediaLibrary"));
    vm = scene.top()->property("vm").value<MediaLibraryModel*>();
    scene.window->grabWindow();  // lay the list out
  }
  QList<QQuickItem*> all(const QString& name) const {
    QList<QQuickItem*> out;
    collect(scene.top(), name, out);
    return out;
  }
  // The shown items of that name under the item, in the order they are drawn.
  static void collect(QQuickItem* item, const QString& name, QList<QQuickItem*>& out) {
    if (item == nullptr || !item->isVisible()) return;
    if (item->objectName() == name) out << item;
    for (QQuickItem* child : item->childItems()) collect(child, name, out);
  }
  void showTab(int tab) {
    auto* bar = scene.inTop(QStringLiteral("mediaTabs"));
    bar->setProperty("currentIndex", tab);
    // The bar's underline glides to the tab: wait until it is there.
    auto* strip = bar->property("contentItem").value<QQuickItem*>();
    auto itemX = [strip](const char* which) {
      auto* item = strip ? strip->property(which).value<QQuickItem*>() : nullptr;
      return item ? item->x() : -1.0;
    };
    QTRY_COMPARE(itemX("highlightItem"), itemX("currentItem"));
    scene.window->grabWindow();
  }
  QStringList pageTexts(int tab, const QString& role) const {
    QStringList out;
    for (const QVariant& row : vm->pages()[tab].toMap()[QStringLiteral("rows")].toList()) {
      const QVariantMap m = row.toMap();
      if (m.contains(role)) out << m[role].toString();
    }
    return out;
  }
  dialog_scene::Scene scene;
  std::optional<QCoro::Task<void>> task;
  MediaLibraryModel* vm = nullptr;
};

}  // namespace

class TestMediaLibrary : public QObject {
  Q_OBJECT

 private slots:
  void monthKeys_data() {
    QTest::addColumn<QDate>("date");
    QTest::addColumn<QString>("key");
    QTest::newRow("this year") << QDate(2026, 3, 2) << "Tháng 3";
    QTest::newRow("january") << QDate(2026, 1, 31) << "Tháng 1";
    QTest::newRow("december last year") << QDate(2025, 12, 31) << "Tháng 12/2025";
    QTest::newRow("next year") << QDate(2027, 1, 1) << "Tháng 1/2027";
    QTest::newRow("early year") << QDate(987, 6, 1) << "Tháng 6/0987";
  }
  void monthKeys() {
    QFETCH(QDate, date);
    QTEST(media_panel::monthKey(date, 2026), "key");
  }

  void groupsInOrderOfFirstAppearance() {
    timing::FakeClock clock(localMs(2026, 1, 20));
    auto entry = [](int n, qint64 ms) {
      return MediaEntry{MediaKind::file, ChatItem(uuidOf(n), true, peerIdOf(1), models::timeFromMs(ms)), {}};
    };
    // Newest first, as the node lists them: January this year, then December of last year.
    const QList<media_panel::MonthGroup> groups =
        media_panel::groupByMonth({entry(4, localMs(2026, 1, 9)), entry(3, localMs(2026, 1, 1, 0)),
                                   entry(2, localMs(2025, 12, 31, 23)), entry(1, localMs(2025, 12, 1))},
                                  clock);
    QCOMPARE(groups.size(), 2);
    QCOMPARE(groups[0].key, QStringLiteral("Tháng 1"));
    QCOMPARE(groups[0].entries.size(), 2);
    QCOMPARE(groups[0].entries[0].item.id(), uuidOf(4));
    QCOMPARE(groups[1].key, QStringLiteral("Tháng 12/2025"));
    QCOMPARE(groups[1].entries[1].item.id(), uuidOf(1));
    // A year later the January group carries its year too.
    clock.setWallMs(localMs(2027, 2, 1));
    QCOMPARE(media_panel::groupByMonth({entry(4, localMs(2026, 1, 9))}, clock)[0].key, QStringLiteral("Tháng 1/2026"));
  }

  void gridColumns_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("columns");
    QTest::newRow("599") << 599 << 3;
    QTest::newRow("600") << 600 << 4;
  }
  void gridColumns() {
    QFETCH(int, width);
    QFETCH(int, columns);
    QCOMPARE(media_panel::columnsFor(width), columns);
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    QTemporaryDir dir;
    seed(a.node(), h.clock(), dir);
    app_test::QmlWarningWatch watch;
    Library lib(a.node(), peerIdOf(1), width, 700);
    QCOMPARE(lib.vm->columns(), columns);
    lib.scene.window->grabWindow();
    const QList<QQuickItem*> cells = lib.all(QStringLiteral("mediaCell"));
    QCOMPARE(cells.size(), 4);
    // The January cells lie in one row; their side fills the row with 8 px gaps.
    const double inner = media_panel::dialogWidth(width) - 40;
    QCOMPARE(lib.vm->cellSide(), (inner - (columns - 1) * media_panel::kCellGap) / columns);
    QCOMPARE(cells[0]->width(), lib.vm->cellSide());
    QCOMPARE(cells[1]->x() - cells[0]->x(), cells[0]->width() + media_panel::kCellGap);
    QCOMPARE(lib.scene.find(QStringLiteral("dialogCard"))->width(), media_panel::dialogWidth(width));
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }

  void fourTabs() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    QTemporaryDir dir;
    seed(a.node(), h.clock(), dir);
    app_test::QmlWarningWatch watch;
    Library lib(a.node(), peerIdOf(1));
    QCOMPARE(lib.scene.inTop(QStringLiteral("mediaTitle"))->property("text").toString(),
             QStringLiteral("Kho ảnh và tệp"));
    QCOMPARE(lib.vm->subtitle(), QStringLiteral("Nguyễn Thị Hương"));
    QStringList labels;
    for (const QVariant& t : lib.vm->tabs()) labels << t.toMap()[QStringLiteral("label")].toString();
    QCOMPARE(labels, (QStringList{"Ảnh", "Video", "Link", "File"}));

    // Pictures: this January's three (one to download), then last December's.
    QCOMPARE(lib.pageTexts(0, "text"), (QStringList{"Tháng 1 · 3", "Tháng 12/2025 · 1"}));
    const QList<QQuickItem*> cells = lib.all(QStringLiteral("mediaCell"));
    QCOMPARE(cells.size(), 4);
    QVERIFY(!cells[0]->property("local").toBool());  // the newest, not downloaded: "Tải về"
    QCOMPARE(cells[0]->findChild<QQuickItem*>(QStringLiteral("cellLabel"))->property("text").toString(),
             QStringLiteral("Tải về"));
    QVERIFY(cells[1]->property("local").toBool());
    QCOMPARE(cells[1]->property("modelData").toMap()[QStringLiteral("tooltip")].toString(),
             QStringLiteral("nui.png\n60 KB · 10/01 10:00"));

    lib.showTab(1);
    QCOMPARE(lib.pageTexts(1, "title"), QStringList{"clip.mp4"});
    QCOMPARE(lib.pageTexts(1, "subtitle"), QStringList{"2,0 KB · Nguyễn Thị Hương · 03/01 10:00"});
    QCOMPARE(lib.all(QStringLiteral("rowAction")).size(), 1);

    lib.showTab(2);
    QCOMPARE(lib.pageTexts(2, "text"), QStringList{"Tháng 12/2025 · 1"});
    QCOMPARE(lib.pageTexts(2, "title"), QStringList{"https://example.com/tai-lieu"});
    QCOMPARE(lib.pageTexts(2, "subtitle"), QStringList{"Nguyễn Thị Hương · 29/12 10:00"});

    lib.showTab(3);
    QCOMPARE(lib.pageTexts(3, "title"), (QStringList{"hop-dong.pdf", "bao-cao.xlsx"}));
    QCOMPARE(lib.pageTexts(3, "subtitle").first(), QStringLiteral("1,5 KB · Bạn · 08/01 10:00"));
    QCOMPARE(lib.all(QStringLiteral("rowDownload")).size(), 1);
    QCOMPARE(lib.all(QStringLiteral("rowAction")).size(), 1);

    // A change that does not touch what the library shows leaves its lists alone (a tab
    // keeps its scroll position); a file deleted since it was received offers the
    // download again, at once.
    QSignalSpy handed(lib.vm, &MediaLibraryModel::changed);
    auto* files = lib.vm->pages()[3].toMap()[QStringLiteral("rowModel")].value<QAbstractItemModel*>();
    QVERIFY(files != nullptr);
    QAbstractItemModelTester tester(files, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy resets(files, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(files, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(files, &QAbstractItemModel::rowsRemoved);
    QSignalSpy rowChanged(files, &QAbstractItemModel::dataChanged);
    Q_EMIT a->changes();
    QCoreApplication::processEvents();
    QCOMPARE(handed.count(), 0);
    QVERIFY(QFile::remove(dir.filePath("hop-dong.pdf")));
    Q_EMIT a->changes();
    QTRY_COMPARE(lib.all(QStringLiteral("rowDownload")).size(), 2);
    QCOMPARE(handed.count(), 1);
    // The row changed in place: the list keeps its rows (and where it was scrolled).
    QCOMPARE(resets.count() + inserted.count() + removed.count(), 0);
    QCOMPARE(rowChanged.count(), 1);

    // The close button ends the library.
    lib.scene.click(lib.scene.inTop(QStringLiteral("mediaClose")));
    QTRY_VERIFY(lib.task->isReady());
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }

  void namesAndEmptyTabs_data() {
    QTest::addColumn<QString>("conversation");
    QTest::addColumn<QString>("subtitle");
    QTest::newRow("own notes") << "self"
                               << "Cuộc trò chuyện";
    QTest::newRow("group") << QString("g_" + kGroupId) << "Phòng Kế toán";
    QTest::newRow("unknown group") << QString("g_" + uuidOf(901)) << "Nhóm";
  }
  void namesAndEmptyTabs() {
    QFETCH(QString, conversation);
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    QTemporaryDir dir;
    seed(a.node(), h.clock(), dir);
    if (conversation == "self") conversation = a.id();
    app_test::QmlWarningWatch watch;
    Library lib(a.node(), conversation);
    QTEST(lib.vm->subtitle(), "subtitle");
    for (int tab = 0; tab < 4; ++tab) {
      lib.showTab(tab);
      const QList<QQuickItem*> empty = lib.all(QStringLiteral("mediaEmpty"));
      QCOMPARE(empty.size(), 1);
      QCOMPARE(empty[0]->property("text").toString(), media_panel::kTabs[tab].emptyText);
    }
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }

  void actions() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    QTemporaryDir dir;
    const Seeded s = seed(a.node(), h.clock(), dir);
    app_test::QmlWarningWatch watch;
    Library lib(a.node(), peerIdOf(1));
    auto& launcher = lib.scene.launcher;

    // A picture on disk opens in the viewer above the library; closing it comes back.
    lib.scene.click(lib.all(QStringLiteral("mediaCell"))[1]);
    QTRY_COMPARE(lib.scene.topName(), QStringLiteral("imageViewer"));
    QTRY_COMPARE(lib.scene.inTop(QStringLiteral("imageViewerCaptionName"))->property("text").toString(),
                 QStringLiteral("nui.png"));
    lib.scene.click(lib.scene.inTop(QStringLiteral("imageViewerClose")));
    QTRY_COMPARE(lib.scene.topName(), QStringLiteral("mediaLibrary"));

    // The video opens with its program, its folder button reveals it.
    lib.showTab(1);
    lib.scene.click(lib.all(QStringLiteral("mediaRow"))[0]);
    QTRY_COMPARE(launcher.opened, QStringList{s.video});
    lib.scene.click(lib.all(QStringLiteral("rowAction"))[0]);
    QTRY_COMPARE(launcher.opened, (QStringList{s.video, s.video}));

    // A tap on the link opens it; its button copies it.
    lib.showTab(2);
    launcher.opened.clear();
    lib.scene.click(lib.all(QStringLiteral("mediaRow"))[0]);
    QTRY_COMPARE(launcher.opened, QStringList{"https://example.com/tai-lieu"});
    lib.scene.click(lib.all(QStringLiteral("rowAction"))[0]);
    QCOMPARE(lib.scene.clipboard.value, QStringLiteral("https://example.com/tai-lieu"));

    lib.showTab(3);
    launcher.opened.clear();
    // Without a launcher or a clipboard the tasks fail: each error reaches the guard's
    // log and the library stays open.
    QStringList logged;
    async::setWarningSink([&logged](const QString& text) { logged << text; });
    lib.scene.host->nativeServices.urlLauncher = nullptr;
    lib.scene.host->nativeServices.clipboard = nullptr;
    lib.scene.click(lib.all(QStringLiteral("mediaRow"))[0]);
    QTRY_COMPARE(logged.size(), 1);
    lib.scene.click(lib.all(QStringLiteral("rowAction"))[0]);
    QTRY_COMPARE(logged.size(), 2);
    lib.showTab(2);
    lib.scene.click(lib.all(QStringLiteral("rowAction"))[0]);
    QTRY_COMPARE(logged.size(), 3);
    async::setWarningSink({});
    QVERIFY(logged[0].startsWith(QStringLiteral("Lỗi khi mở tệp: ")));
    QVERIFY(logged[1].startsWith(QStringLiteral("Lỗi khi mở thư mục: ")));
    QVERIFY(logged[2].startsWith(QStringLiteral("Lỗi khi chép đường dẫn: ")));
    QCOMPARE(lib.scene.topName(), QStringLiteral("mediaLibrary"));
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }

  void directDownload() {
    directpair::Pair pair(false);
    const QString source = pair.a.dir->filePath(QStringLiteral("bang-gia.xlsx"));
    writeFile(source, QByteArray(3000, 'x'));
    const ChatItem sent = directpair::run(pair.a.node->sendFile(pair.b.id(), source));
    app_test::QmlWarningWatch watch;
    Library lib(*pair.b.node, pair.a.id());
    lib.showTab(3);
    QTRY_COMPARE(lib.all(QStringLiteral("rowDownload")).size(), 1);
    QCOMPARE(lib.pageTexts(3, "title"), QStringList{"bang-gia.xlsx"});
    // "Tải về" accepts the peer's offer; the finished file shows at once.
    lib.scene.click(lib.all(QStringLiteral("rowDownload"))[0]);
    QTRY_COMPARE_WITH_TIMEOUT(lib.all(QStringLiteral("rowAction")).size(), 1, 20'000);
    QVERIFY(lib.all(QStringLiteral("rowDownload")).isEmpty());
    const ChatItem* received = storedItem(*pair.b.node, pair.a.id(), sent.id());
    QVERIFY(received && received->file() && received->file()->path);
    lib.scene.click(lib.all(QStringLiteral("rowAction"))[0]);
    QTRY_COMPARE(lib.scene.launcher.opened, QStringList{*received->file()->path});
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }

  void groupDownload() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    QTemporaryDir dir;
    seed(a.node(), h.clock(), dir);
    FileInfo f{QStringLiteral("so-lieu.zip"), 4096};
    f.state = FileState::offered;
    f.sha = QString(64, QLatin1Char('a'));
    putItem(a.node(), ChatItem(uuidOf(50), false, "g_" + kGroupId, models::timeFromMs(localMs(2026, 1, 15)),
                               {.file = f, .author = peerIdOf(1)}));
    Library lib(a.node(), "g_" + kGroupId);
    lib.showTab(3);
    QTRY_COMPARE(lib.pageTexts(3, "subtitle"), QStringList{"4,0 KB · Nguyễn Thị Hương · 15/01 10:00"});
    lib.scene.click(lib.all(QStringLiteral("mediaRow"))[0]);
    // The group's holders are asked (a direct accept would leave a group file alone):
    // nobody can be reached here, so the download ends as failed and is offered again.
    QTRY_COMPARE(storedItem(a.node(), "g_" + kGroupId, uuidOf(50))->file()->state, FileState::failed);
    QTRY_COMPARE(lib.all(QStringLiteral("rowDownload")).size(), 1);
  }

  void look_data() {
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
  }
  void look() {
    QFETCH(bool, dark);
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    QTemporaryDir dir;
    seed(a.node(), h.clock(), dir);
    app_test::QmlWarningWatch watch;
    Library lib(a.node(), peerIdOf(1), 1000, 760, dark);
    const QStringList names{"anh", "video", "link", "file"};
    for (int tab = 0; tab < 4; ++tab) {
      lib.showTab(tab);
      lib.scene.save(QStringLiteral("media_library_%1_%2").arg(names[tab], dark ? "dark" : "light"));
    }
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }
};

QTEST_MAIN(TestMediaLibrary)
#include "test_media_library.moc"

}  // namespace test_media_library
