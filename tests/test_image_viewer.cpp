// The picture viewer: its rules (the missing notes, the decoded width, the double click's
// target, zoom around a point, the swipe-down share), the conversation's pictures, and the
// viewer itself offscreen with generated PNGs: the counter and the arrows' bounds, zoom
// blocking paging, a page fitted again when it comes back, the notes with their buttons
// disabled, the caption, saving and opening, Escape.
#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QStyleHints>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "app_test_support.h"
#include "async.h"
#include "dialog_scene.h"
#include "files.h"
#include "image_viewer.h"
#include "node/chat_node.h"
#include "node_harness.h"
#include "store_fixture.h"
#include "stored_item.h"
#include "widgets.h"

namespace test_image_viewer {

using storefixture::peerId;
using storefixture::uuid;

namespace {

const qint64 kBaseMs = 1'700'000'000'000;

ChatItem picture(int n, bool out, std::optional<QString> path, FileState state = FileState::done,
                 QString name = QStringLiteral("image.png"), qint64 size = 2048) {
  FileInfo f{std::move(name), size};
  f.path = std::move(path);
  f.state = state;
  return ChatItem(uuid(n), out, peerId(7), models::timeFromMs(kBaseMs + n * 60'000), {.file = f});
}

void writePng(const QString& path, QColor color, QSize size = {320, 240}) {
  QImage image(size, QImage::Format_ARGB32);
  image.fill(color);
  // A mark in one corner, so a screenshot shows where the picture is.
  for (int y = 0; y < size.height() / 4; ++y)
    for (int x = 0; x < size.width() / 4; ++x) image.setPixelColor(x, y, Qt::white);
  if (!image.save(path, "PNG")) qFatal("cannot write %s", qPrintable(path));
}

// Opens the viewer and marks its closing; the parameters are copies, so the task may outlive
// the fixture's members.
QCoro::Task<void> openAndMark(QObject* context, ChatNode* node, ChatItem item, std::shared_ptr<bool> closed) {
  co_await image_viewer::showImageViewer(context, node, item);
  *closed = true;
}

class FakeSaveDialog : public host::FileDialogs {
 public:
  QCoro::Task<QStringList> openFiles(QString, QList<TypeGroup>, bool) override { co_return QStringList{}; }
  QCoro::Task<std::optional<QString>> saveFile(QString, QString suggestedName, QList<TypeGroup>) override {
    suggested = suggestedName;
    co_return answer;
  }
  QCoro::Task<std::optional<QString>> chooseFolder(QString) override { co_return std::nullopt; }
  std::optional<QString> answer;
  QString suggested;
};

// A node holding the pictures of peerId(7), the dialog scene, and the viewer opened on one.
struct ViewerFixture {
  explicit ViewerFixture(bool dark = false)
      : a(harness.add(QStringLiteral("a"))), scene(1000, 760, dark, &harness.clock()) {
    scene.host->nativeServices.fileDialogs = &saveDialog;
  }

  ChatItem add(const ChatItem& item) {
    putItem(a, item);
    Q_EMIT a->changes();
    return item;
  }
  // Three ready pictures, oldest first: red, green, blue.
  QList<ChatItem> addThree() {
    QList<ChatItem> out;
    const QColor colors[] = {Qt::red, Qt::darkGreen, Qt::blue};
    for (int i = 0; i < 3; ++i) {
      const QString p = dir.filePath(QStringLiteral("p%1.png").arg(i));
      writePng(p, colors[i]);
      out << add(picture(i + 1, i != 1, p, FileState::done, QStringLiteral("ảnh %1.png").arg(i + 1)));
    }
    return out;
  }

  bool open(const ChatItem& item) {
    task = std::make_unique<QCoro::Task<void>>(openAndMark(scene.page(), &a.node(), item, closedFlag));
    if (!QTest::qWaitFor([&] { return viewer() != nullptr && viewer()->property("opacity").toDouble() >= 1; },
                         test_bundle::kTryMs))
      return false;
    scene.window->grabWindow();
    return true;
  }

  QQuickItem* viewer() const { return scene.top() && scene.topName() == "imageViewer" ? scene.top() : nullptr; }
  QQuickItem* find(const QString& name) const { return viewer() ? app_test::findItem(viewer(), name) : nullptr; }
  QString counter() const { return find("imageViewerCounter")->property("text").toString(); }
  // The pages are still: no paging animation runs and the list is where its page puts it.
  bool pagesStill() const {
    QQuickItem* pages = find("imageViewerPages");
    const QObject* paging = pages->findChild<QObject*>("imageViewerPaging");
    return paging != nullptr && !paging->property("running").toBool() && !pages->property("moving").toBool() &&
           qFuzzyCompare(1.0 + pages->property("contentX").toDouble(), 1.0 + index() * viewer()->width());
  }
  int index() const { return find("imageViewerPages")->property("currentIndex").toInt(); }
  QQuickItem* page(int i) const { return find(QStringLiteral("picturePage%1").arg(i)); }
  QObject* zoomOf(int i) const { return page(i)->property("zoom").value<QObject*>(); }
  bool zoomed() const {
    return find("imageViewerPages") && !find("imageViewerPages")->property("interactive").toBool();
  }
  double scaleOf(int i) const { return zoomOf(i)->property("scale").toDouble(); }
  void key(Qt::Key k, bool repeat = false) const {
    QKeyEvent press(QEvent::KeyPress, k, Qt::NoModifier, QString(), repeat);
    QCoreApplication::sendEvent(scene.window.get(), &press);
    if (!repeat) {
      QKeyEvent release(QEvent::KeyRelease, k, Qt::NoModifier);
      QCoreApplication::sendEvent(scene.window.get(), &release);
    }
  }
  void doubleClick(QPoint at) const { QTest::mouseDClick(scene.window.get(), Qt::LeftButton, {}, at); }
  bool swipeEnabled(int i) const {
    return page(i)->findChild<QObject*>("picturePageSwipe")->property("enabled").toBool();
  }
  bool enabled(const QString& name) const { return find(name)->isEnabled(); }

  bool closed() const { return *closedFlag; }

  std::shared_ptr<bool> closedFlag = std::make_shared<bool>(false);
  std::unique_ptr<QCoro::Task<void>> task;
  app_test::QmlWarningWatch warnings;
  nodetest::NodeHarness harness;
  nodetest::TestNode& a;
  FakeSaveDialog saveDialog;
  dialog_scene::Scene scene;
  QTemporaryDir dir;
};

}  // namespace

class TestImageViewer : public QObject {
  Q_OBJECT

 private slots:
  void missingNotes() {
    QTemporaryDir dir;
    const QString p = dir.filePath("a.png");
    writePng(p, Qt::red);
    const ChatItem noFile(uuid(1), false, peerId(7), models::timeFromMs(1), {});
    QCOMPARE(image_viewer::_missingNote(noFile), std::optional<QString>(QStringLiteral("Tin nhắn này không kèm ảnh.")));
    QCOMPARE(image_viewer::_missingNote(picture(2, false, p)), std::nullopt);
    // A file on disk is shown whatever the transfer says of it.
    QCOMPARE(image_viewer::_missingNote(picture(2, false, p, FileState::transferring)), std::nullopt);
    const QString gone = QStringLiteral("Ảnh không còn trên máy này, có thể đã bị xóa khỏi thư mục tải về.");
    QCOMPARE(image_viewer::_missingNote(picture(3, false, dir.filePath("gone.png"))), gone);
    QCOMPARE(image_viewer::_missingNote(picture(3, false, dir.path())), gone);  // a folder is no picture
    QCOMPARE(image_viewer::_missingNote(picture(3, false, QString())), gone);
    const QString notYet = QStringLiteral("Ảnh chưa tải về máy này.");
    for (FileState s : {FileState::pending, FileState::offered, FileState::transferring, FileState::failed})
      QCOMPARE(image_viewer::_missingNote(picture(4, false, std::nullopt, s)), notYet);
  }

  void decodeWidth_data() {
    QTest::addColumn<double>("available");
    QTest::addColumn<double>("ratio");
    QTest::addColumn<int>("width");
    QTest::newRow("small window") << 200.0 << 1.0 << 640;
    QTest::newRow("just below the floor") << 319.7 << 1.0 << 640;
    QTest::newRow("rounded") << 400.3 << 1.0 << 801;
    QTest::newRow("hi-dpi") << 1000.0 << 1.5 << 3000;
    QTest::newRow("capped") << 1200.0 << 2.0 << 4096;
    QTest::newRow("nothing laid out") << 0.0 << 1.0 << 640;
  }
  void decodeWidth() {
    QFETCH(double, available);
    QFETCH(double, ratio);
    QTEST(image_viewer::decodeWidth(available, ratio), "width");
  }

  // Decoded to the width asked for at most, never enlarged; a file that is no picture gives
  // nothing.
  void decodeFile() {
    QTemporaryDir dir;
    const QString wide = dir.filePath("wide.png");
    writePng(wide, Qt::red, {2000, 1000});
    QCOMPARE(ViewerPicture::decodeFile(wide, 640).size(), QSize(640, 320));
    QCOMPARE(ViewerPicture::decodeFile(wide, 4096).size(), QSize(2000, 1000));
    const QString broken = dir.filePath("broken.png");
    files::writeAtomic(broken, "not a picture");
    QVERIFY(ViewerPicture::decodeFile(broken, 640).isNull());
    QVERIFY(ViewerPicture::decodeFile(dir.filePath("none.png"), 640).isNull());
  }

  void zoomRules() {
    // The double click keeps the clicked point where it is, and a second one fits again.
    const QPointF tap(300, 120);
    const image_viewer::Transform in = image_viewer::toggleTarget({}, tap);
    QCOMPARE(in.scale, 2.5);
    QCOMPARE(tap * in.scale + in.offset, tap);
    QCOMPARE(image_viewer::toggleTarget(in, QPointF(5, 5)), image_viewer::Transform{});
    // Just above 1 counts as fitted.
    QCOMPARE(image_viewer::toggleTarget({1.005, {}}, tap).scale, 2.5);
    QCOMPARE(image_viewer::toggleTarget({1.02, {}}, tap), image_viewer::Transform{});

    // Zooming around a point keeps it fixed, stays within 1 .. 6 and keeps the page covered.
    const QSizeF pageSize(800, 600);
    const image_viewer::Transform z = image_viewer::zoomedAround({}, 2, QPointF(200, 150), pageSize);
    QCOMPARE(z.scale, 2.0);
    QCOMPARE(QPointF(200, 150) * z.scale + z.offset, QPointF(200, 150));
    QCOMPARE(image_viewer::zoomedAround(z, 100, QPointF(0, 0), pageSize).scale, 6.0);
    QCOMPARE(image_viewer::zoomedAround(z, 0.01, QPointF(0, 0), pageSize), image_viewer::Transform{});
    QCOMPARE(image_viewer::zoomedAround(z, std::nan(""), QPointF(0, 0), pageSize), z);
    const image_viewer::Transform far = image_viewer::pannedBy(z, QPointF(5000, -5000), pageSize);
    QCOMPARE(far.offset, QPointF(0, -600));

    QVERIFY(!image_viewer::closesOnRelease(0.18 * 500, 500));
    QVERIFY(image_viewer::closesOnRelease(0.18 * 500 + 0.5, 500));
    QVERIFY(!image_viewer::closesOnRelease(10, 0));
  }

  void pageReportsZoomOnChange() {
    PicturePageState page;
    QSignalSpy reports(&page, &PicturePageState::zoomReported);
    page.setScale(1.005);
    QCOMPARE(reports.size(), 0);
    page.setScale(2);
    page.setScale(3);
    QCOMPARE(reports.size(), 1);
    QCOMPARE(reports[0][0].toBool(), true);
    page.panBy(-50, -40, 400, 300);
    QCOMPARE(page.offsetX(), -50.0);
    page.reset();
    QCOMPARE(reports.size(), 2);
    QCOMPARE(reports[1][0].toBool(), false);
    QCOMPARE(page.offsetX(), 0.0);
    page.panBy(-50, -40, 400, 300);  // fitted: nothing to pan
    QCOMPARE(page.offsetX(), 0.0);
  }

  void conversationPicturesOldestFirst() {
    nodetest::NodeHarness harness;
    nodetest::TestNode& a = harness.add(QStringLiteral("a"));
    putItem(a.node(), picture(1, true, std::nullopt, FileState::offered, "a.png"));
    putItem(a.node(), picture(2, false, std::nullopt, FileState::done, "doc.pdf"));
    putItem(a.node(), picture(3, false, std::nullopt, FileState::done, "b.JPG"));
    ChatItem recalled = picture(4, false, std::nullopt, FileState::done, "c.png");
    recalled.setRecalled(true);
    putItem(a.node(), recalled);
    const QList<ChatItem> pictures = image_viewer::conversationPictures(a.node(), peerId(7));
    QCOMPARE(pictures.size(), 2);
    QCOMPARE(pictures[0].id(), uuid(1));
    QCOMPARE(pictures[1].id(), uuid(3));
    QVERIFY(image_viewer::conversationPictures(a.node(), peerId(8)).isEmpty());
  }

  // With three pictures opened on the second: 2/3; Left, Left stops at 1/3; Right twice
  // reaches 3/3; a key-repeat of Right pages on and stops at the last.
  void counterAndArrowBounds() {
    ViewerFixture f;
    const QList<ChatItem> three = f.addThree();
    QVERIFY(f.open(three[1]));
    QCOMPARE(f.counter(), QStringLiteral("2/3"));
    QCOMPARE(f.find("imageViewerCaptionName")->property("text").toString(), QStringLiteral("ảnh 2.png"));
    f.key(Qt::Key_Left);
    QTRY_COMPARE(f.counter(), QStringLiteral("1/3"));
    QTRY_COMPARE(f.find("imageViewerPages")->property("contentX").toDouble(), 0.0);
    f.key(Qt::Key_Left);  // already on the first: nothing moves
    QVERIFY(f.pagesStill());
    QCOMPARE(f.counter(), QStringLiteral("1/3"));
    f.key(Qt::Key_Right);
    QTRY_COMPARE(f.counter(), QStringLiteral("2/3"));
    f.key(Qt::Key_Right);
    QTRY_COMPARE(f.counter(), QStringLiteral("3/3"));
    QTRY_COMPARE(f.find("imageViewerPages")->property("contentX").toDouble(), 2.0 * f.viewer()->width());
    // Back to the first, then held down. While a slide runs the counter stays on its
    // target, so a second press goes on from there.
    auto* state = f.viewer()->findChild<ImageViewerState*>();
    QVERIFY(state);
    QStringList shown;
    const QMetaObject::Connection watch =
        QObject::connect(state, &ImageViewerState::indexChanged, [&] { shown << state->counterText(); });
    f.key(Qt::Key_Left);
    // The key may be handled after a first look at the pages: wait for the new index
    // before waiting for the slide to end.
    QTRY_COMPARE(f.counter(), QStringLiteral("2/3"));
    QTRY_VERIFY(f.pagesStill());
    QObject::disconnect(watch);
    QCOMPARE(shown, QStringList{QStringLiteral("2/3")});
    f.key(Qt::Key_Left);
    QTRY_COMPARE(f.counter(), QStringLiteral("1/3"));
    for (int i = 0; i < 12; ++i) {
      f.key(Qt::Key_Right, true);
      QTest::qWait(40);
    }
    QTRY_COMPARE(f.counter(), QStringLiteral("3/3"));
    QTRY_COMPARE(f.find("imageViewerPages")->property("contentX").toDouble(), 2.0 * f.viewer()->width());
    QVERIFY2(f.warnings.warnings().isEmpty(), qPrintable(f.warnings.warnings().join('\n')));
  }

  // A double click zooms 2.5x around the clicked point and blocks the arrows, the swipe
  // and the swipe down; a second double click fits again and all of them work.
  void zoomBlocksPaging() {
    ViewerFixture f;
    const QList<ChatItem> three = f.addThree();
    QVERIFY(f.open(three[1]));
    QQuickItem* content = app_test::findItem(f.page(1), "picturePageContent");
    QVERIFY(content);
    const QPoint tap(620, 300);
    const QPointF local = content->mapFromScene(tap);
    f.doubleClick(tap);
    QTRY_VERIFY(f.zoomed());
    QTRY_COMPARE(f.scaleOf(1), 2.5);
    // The point under the click is still under it.
    const QPointF after = content->mapToScene(local);
    QVERIFY2(qAbs(after.x() - tap.x()) < 0.01 && qAbs(after.y() - tap.y()) < 0.01,
             qPrintable(QStringLiteral("%1,%2").arg(after.x()).arg(after.y())));
    QVERIFY(!f.swipeEnabled(1));
    f.key(Qt::Key_Right);
    f.key(Qt::Key_Left);
    QVERIFY(f.pagesStill());
    QCOMPARE(f.counter(), QStringLiteral("2/3"));
    QCOMPARE(f.index(), 1);

    QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 50);  // a new double click
    f.doubleClick(QPoint(100, 100));
    QTRY_VERIFY(!f.zoomed());
    QTRY_COMPARE(f.scaleOf(1), 1.0);
    QVERIFY(f.swipeEnabled(1));
    f.key(Qt::Key_Right);
    QTRY_COMPARE(f.counter(), QStringLiteral("3/3"));
    QVERIFY2(f.warnings.warnings().isEmpty(), qPrintable(f.warnings.warnings().join('\n')));
  }

  // A page that stops being the one shown is fitted again: coming back shows the picture
  // fitted, and the viewer is no longer zoomed.
  void pagingAwayAndBackFits() {
    ViewerFixture f;
    const QList<ChatItem> three = f.addThree();
    QVERIFY(f.open(three[0]));
    f.doubleClick(QPoint(300, 200));
    QTRY_COMPARE(f.scaleOf(0), 2.5);
    QVERIFY(f.zoomed());
    // A pinch-in that ends just above 1 leaves the page moved but not zoomed.
    f.zoomOf(0)->setProperty("scale", 1.005);
    QTRY_VERIFY(!f.zoomed());
    QVERIFY(f.zoomOf(0)->property("offsetX").toDouble() != 0);
    f.key(Qt::Key_Right);
    QTRY_COMPARE(f.counter(), QStringLiteral("2/3"));
    QCOMPARE(f.scaleOf(0), 1.0);
    QCOMPARE(f.zoomOf(0)->property("offsetX").toDouble(), 0.0);
    f.key(Qt::Key_Left);
    QTRY_COMPARE(f.counter(), QStringLiteral("1/3"));
    QCOMPARE(f.scaleOf(0), 1.0);
    QVERIFY(!f.zoomed());
    QVERIFY2(f.warnings.warnings().isEmpty(), qPrintable(f.warnings.warnings().join('\n')));
  }

  // Not downloaded and deleted pictures show their notes with save and open disabled; a
  // ready one enables both; the caption reads size, author and time.
  void notesAndButtons() {
    ViewerFixture f;
    const QString ready = f.dir.filePath("ready.png");
    writePng(ready, Qt::red);
    const ChatItem r = f.add(picture(1, true, ready, FileState::done, "ready.png", 2048));
    f.add(picture(2, false, std::nullopt, FileState::transferring, "coming.png"));
    f.add(picture(3, false, f.dir.filePath("deleted.png"), FileState::done, "deleted.png"));
    QVERIFY(f.open(r));
    QCOMPARE(f.counter(), QStringLiteral("1/3"));
    QVERIFY(f.enabled("imageViewerSave"));
    QVERIFY(f.enabled("imageViewerOpen"));
    QCOMPARE(f.find("imageViewerCaptionDetail")->property("text").toString(),
             widgets::formatSize(2048) + QStringLiteral(" · Bạn · ") + widgets::formatTime(r.ts(), f.harness.clock()));
    QTRY_COMPARE(app_test::findItem(f.page(0), "picturePageImage")->property("status").toInt(),
                 int(ViewerPicture::Ready));
    QVERIFY(!app_test::findItem(f.page(0), "picturePageLoading")->isVisible());

    f.key(Qt::Key_Right);
    QTRY_COMPARE(f.counter(), QStringLiteral("2/3"));
    QCOMPARE(app_test::findItem(f.page(1), "picturePageNote")->property("text").toString(),
             QStringLiteral("Ảnh chưa tải về máy này."));
    QVERIFY(!f.enabled("imageViewerSave"));
    QVERIFY(!f.enabled("imageViewerOpen"));
    f.key(Qt::Key_Right);
    QTRY_COMPARE(f.counter(), QStringLiteral("3/3"));
    QCOMPARE(app_test::findItem(f.page(2), "picturePageNote")->property("text").toString(),
             QStringLiteral("Ảnh không còn trên máy này, có thể đã bị xóa khỏi thư mục tải về."));
    QVERIFY(!f.enabled("imageViewerSave"));
    QVERIFY(!f.enabled("imageViewerOpen"));
    // A click on a disabled button does nothing.
    f.scene.click(f.find("imageViewerSave"));
    QCoreApplication::processEvents();
    QVERIFY(f.saveDialog.suggested.isEmpty());
    QVERIFY2(f.warnings.warnings().isEmpty(), qPrintable(f.warnings.warnings().join('\n')));
  }

  // An item that is no longer among the conversation's pictures (recalled meanwhile) is
  // shown alone, without a counter; a file that does not decode says so.
  void aloneAndUndecodable() {
    ViewerFixture f;
    f.addThree();
    const QString broken = f.dir.filePath("broken.png");
    files::writeAtomic(broken, "not a picture");
    ChatItem recalled = picture(9, false, broken, FileState::done, "broken.png");
    recalled.setRecalled(true);
    f.add(recalled);
    QVERIFY(f.open(recalled));
    QCOMPARE(f.counter(), QString());
    QCOMPARE(f.find("imageViewerPages")->property("count").toInt(), 1);
    QTRY_VERIFY(app_test::findItem(f.page(0), "picturePageError")->isVisible());
    QCOMPARE(app_test::findItem(f.page(0), "picturePageError")->property("text").toString(),
             QStringLiteral("Không mở được ảnh \"broken.png\"."));
    QVERIFY2(f.warnings.warnings().isEmpty(), qPrintable(f.warnings.warnings().join('\n')));
  }

  // Save: a cancelled dialog shows nothing, a copy its text, a failure "Không lưu được ảnh: ";
  // open hands the path to the system. Escape closes and the call completes.
  void saveOpenAndEscape() {
    ViewerFixture f;
    const QList<ChatItem> three = f.addThree();
    QVERIFY(f.open(three[2]));
    f.scene.click(f.find("imageViewerSave"));
    QTRY_COMPARE(f.saveDialog.suggested, QStringLiteral("ảnh 3.png"));
    QCoreApplication::processEvents();
    QCOMPARE(f.scene.notice(), QString());

    const QString target = f.dir.filePath("copy.png");
    f.saveDialog.answer = target;
    f.scene.click(f.find("imageViewerSave"));
    QTRY_COMPARE(f.scene.notice(), QStringLiteral("Đã lưu vào ") + target);
    QCOMPARE(files::readAll(target), files::readAll(*three[2].file()->path));

    f.saveDialog.answer = f.dir.filePath("no/such/folder/copy.png");
    f.scene.click(f.find("imageViewerSave"));
    QTRY_VERIFY(f.scene.notice().startsWith(QStringLiteral("Không lưu được ảnh: ")));
    QVERIFY(f.scene.notice().size() > QStringLiteral("Không lưu được ảnh: ").size());

    f.scene.click(f.find("imageViewerOpen"));
    QTRY_COMPARE(f.scene.launcher.opened, QStringList{*three[2].file()->path});

    QVERIFY(!f.closed());
    f.key(Qt::Key_Escape);
    QTRY_VERIFY(f.closed());
    QVERIFY(f.viewer() == nullptr);
    QVERIFY2(f.warnings.warnings().isEmpty(), qPrintable(f.warnings.warnings().join('\n')));
  }

  // A drag downwards: released short of 18 % of the height it springs back, beyond it the
  // viewer closes; while zoomed it does not move the viewer.
  void swipeDownCloses() {
    ViewerFixture f;
    const QList<ChatItem> three = f.addThree();
    QVERIFY(f.open(three[1]));
    QQuickItem* frame = f.find("imageViewerFrame");
    auto drag = [&](QPoint from, int dy) {
      QTest::mousePress(f.scene.window.get(), Qt::LeftButton, {}, from);
      for (int step = 1; step <= 10; ++step)
        QTest::mouseMove(f.scene.window.get(), from + QPoint(0, dy * step / 10), 10);
      QTest::mouseRelease(f.scene.window.get(), Qt::LeftButton, {}, from + QPoint(0, dy), 10);
    };
    drag(QPoint(500, 200), 100);  // 100 of 760: short
    QTRY_COMPARE(frame->property("dragY").toDouble(), 0.0);
    QVERIFY(!f.closed());
    QCOMPARE(f.counter(), QStringLiteral("2/3"));

    f.doubleClick(QPoint(500, 380));
    QTRY_COMPARE(f.scaleOf(1), 2.5);
    const double offsetY = f.zoomOf(1)->property("offsetY").toDouble();
    drag(QPoint(500, 200), 200);
    QCOMPARE(frame->property("dragY").toDouble(), 0.0);
    // The drag moved the enlarged picture instead.
    QVERIFY(f.zoomOf(1)->property("offsetY").toDouble() > offsetY + 100);
    QVERIFY(!f.closed());
    QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 50);
    f.doubleClick(QPoint(500, 380));
    QTRY_VERIFY(!f.zoomed());

    QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 50);
    drag(QPoint(500, 200), 200);  // beyond 18 %
    QTRY_VERIFY(f.closed());
    QVERIFY2(f.warnings.warnings().isEmpty(), qPrintable(f.warnings.warnings().join('\n')));
  }

  // A failure inside a task the viewer starts reaches the guard and is logged; the viewer
  // stays open.
  void failedOpenIsLogged() {
    ViewerFixture f;
    const QList<ChatItem> three = f.addThree();
    QVERIFY(f.open(three[0]));
    QStringList logged;
    async::setWarningSink([&](const QString& text) { logged << text; });
    f.scene.host->nativeServices.urlLauncher = nullptr;
    f.scene.click(f.find("imageViewerOpen"));
    QTRY_COMPARE(logged.size(), 1);
    QVERIFY2(logged[0].startsWith(QStringLiteral("Lỗi khi mở ảnh bằng ứng dụng khác: ")), qPrintable(logged[0]));
    async::setWarningSink({});
    QVERIFY(f.viewer() != nullptr);
    QVERIFY(!f.closed());
  }

  void closeButton() {
    ViewerFixture f;
    const QList<ChatItem> three = f.addThree();
    QVERIFY(f.open(three[0]));
    f.scene.click(f.find("imageViewerClose"));
    QTRY_VERIFY(f.closed());
  }

  void look_data() {
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
  }
  void look() {
    QFETCH(bool, dark);
    ViewerFixture f(dark);
    const QList<ChatItem> three = f.addThree();
    QVERIFY(f.open(three[1]));
    QTRY_COMPARE(app_test::findItem(f.page(1), "picturePageImage")->property("status").toInt(),
                 int(ViewerPicture::Ready));
    f.doubleClick(QPoint(400, 300));
    QTRY_COMPARE(f.scaleOf(1), 2.5);
    f.scene.save(QStringLiteral("image_viewer_zoomed_") + (dark ? "dark" : "light"));
  }
};

QTEST_MAIN(TestImageViewer)
#include "test_image_viewer.moc"

}  // namespace test_image_viewer
