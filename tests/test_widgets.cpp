// Shared views and helpers: initials, avatar colours, time and size texts, the viewer's
// rules, avatar PNGs, saving a copy, links, the node's picture queries, and the avatar
// views in a window (tap callback, viewer, plain-text names, pictures from the node).
#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

#include "app_host.h"
#include "app_test_support.h"
#include "dialogs.h"
#include "fake_clipboard.h"
#include "files.h"
#include "main.h"
#include "node/chat_node_avatar.h"
#include "node/chat_node_groups.h"
#include "node/node_inside.h"
#include "node_harness.h"
#include "notices.h"
#include "scopes.h"
#include "services_tasks.h"
#include "store/app_log.h"
#include "theme.h"
#include "widgets.h"
#include "wire/identity.h"

namespace test_widgets {

namespace {

using Widgets = WidgetsHelper;

// Keeps the alpha byte of the value; constructing a QColor directly from a QRgb would ignore it.
QColor argb(QRgb value) { return QColor::fromRgba(value); }

// The scene in kTapScene repeats these ids as literals, so a change here must be made there too,
// or the comparisons with tapped and with the clipboard fail. The group id appears there with "g_"
// in front.
const QString kPeerA = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
const QString kPeerB = QStringLiteral("fedcba9876543210fedcba9876543210fedcba98");
const QString kGid = QStringLiteral("7c1f0f5e-1111-4222-8333-444455556666");
const QString kPicHash = QStringLiteral("0123456789abcdef");

// ---- a host with recording services ----

class FakeLauncher : public host::UrlLauncher {
 public:
  // Calls in the order made, each as a verb and its argument, so one list shows both which entry
  // point was used and what it was given.
  QStringList calls;
  bool answer = true;
  bool fail = false;
  bool openUrl(const QString& url) override { return record(QStringLiteral("url ") + url); }
  bool openPath(const QString& path) override { return record(QStringLiteral("open ") + path); }
  bool revealPath(const QString& path) override { return record(QStringLiteral("reveal ") + path); }

 private:
  // Notes the call before throwing, so a test can tell a launcher that was asked and failed from
  // one that was not asked at all.
  bool record(const QString& call) {
    calls << call;
    if (fail) throw host::ServiceError("boom");
    return answer;
  }
};

// Answers the save dialog from fields the test fills in. The open dialog gives an empty list and
// the folder dialog gives no choice.
class FakeFileDialogs : public host::FileDialogs {
 public:
  std::optional<QString> chosen;
  QStringList suggested;
  // When set, the save dialog answers only once the gate opens.
  std::optional<async::Completion<void>> gate;
  QCoro::Task<QStringList> openFiles(QString, QList<TypeGroup>, bool) override { co_return QStringList{}; }
  // The strings come in by value, so they stay valid in the coroutine frame while the task is
  // suspended on the gate.
  QCoro::Task<std::optional<QString>> saveFile(QString title, QString suggestedName, QList<TypeGroup>) override {
    Q_UNUSED(title);
    // Recorded before the gate, which lets a test wait for this entry to know that the dialog is
    // open and still unanswered.
    suggested << suggestedName;
    if (gate) co_await gate->wait();
    // Read only after the gate has opened, so a value put in chosen while the dialog was waiting
    // is the one returned.
    std::optional<QString> answer = chosen;
    co_return answer;
  }
  QCoro::Task<std::optional<QString>> chooseFolder(QString) override { co_return std::nullopt; }
};

using app_test::FakeClipboard;

// The engine and window, made before the host that refers to them.
struct EngineAndWindow {
  app_test::AppEngine qmlEngine;
  QQuickWindow quickWindow;
};

// The order of the bases matters: EngineAndWindow is built first, so StubHost receives references
// to a finished engine and window, and is destroyed last, after StubHost has gone.
class FakeHost : public EngineAndWindow, public app_test::StubHost {
 public:
  FakeLauncher launcher;
  FakeFileDialogs fileDialogs;
  FakeClipboard clipboard;

  FakeHost() : StubHost(qmlEngine, quickWindow) {
    // These point at members of this same object, so the services are valid only as long as the
    // host is. The members do not exist yet while StubHost is being constructed, which is why the
    // pointers are set in the body.
    nativeServices.urlLauncher = &launcher;
    nativeServices.fileDialogs = &fileDialogs;
    nativeServices.clipboard = &clipboard;
  }
};

// Installs the host for the object's life.
struct HostInstalled {
  FakeHost host;
  HostInstalled() { app_host::set(&host); }
  // Runs before the host member is destroyed, so the global pointer is cleared while the object it
  // refers to still exists.
  ~HostInstalled() { app_host::set(nullptr); }
};

// Runs a task to its end from ordinary test code and hands back its value. A task that takes more
// than 20 seconds ends the whole run, since there would be no value to return.
template <typename T>
T await(QCoro::Task<T> task) {
  StartedTask<T> started(std::move(task));
  if (!started.wait(20000)) qFatal("task did not finish");
  return std::move(started.result());
}

// Runs a task that may raise; the text of its error, or "" when it finished.
QString failureOf(QCoro::Task<void> task) {
  // The task is passed as a parameter, not captured, so it belongs to the coroutine's own frame.
  // Only exceptions derived from std::exception become text; another kind would pass through. An
  // error with an empty message would look the same as success.
  auto wrapped = [](QCoro::Task<void> t) -> QCoro::Task<QString> {
    try {
      co_await std::move(t);
    } catch (const std::exception& e) {
      co_return QString::fromUtf8(e.what());
    }
    co_return QString();
  };
  return await(wrapped(std::move(task)));
}

QByteArray encode(const QImage& image, const char* format) {
  QByteArray bytes;
  // The buffer writes straight into bytes, which therefore holds the finished encoding when the
  // function returns.
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytes;
}

// Vertical bands (landscape) or horizontal bands (portrait): outer quarters blue, then
// red on the left/top and green on the right/bottom of the centre square.
QImage bandedPicture(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  // A square picture counts as landscape, so its bands are vertical.
  const bool wide = w >= h;
  const int length = wide ? w : h;
  const int side = std::min(w, h);
  // For 300 x 200, side is 200 and start is 50: x 0 to 49 is blue, 50 to 149 red, 150 to 249 green
  // and 250 to 299 blue. A square picture has start 0 and so no blue at all.
  const int start = (length - side) / 2;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int p = wide ? x : y;
      QRgb c = 0xFF0000FF;
      if (p >= start && p < start + side / 2)
        c = 0xFFFF0000;
      else if (p >= start + side / 2 && p < start + side)
        c = 0xFF00FF00;
      image.setPixel(x, y, c);
    }
  }
  return image;
}

// Allows each channel to be off by up to 39, because JPEG coding and scaling shift colours
// slightly. The pure red, green and blue of the bands differ by 255 in two channels, so they
// cannot be confused. Alpha is not compared.
bool near(QRgb a, QRgb b) {
  return qAbs(qRed(a) - qRed(b)) < 40 && qAbs(qGreen(a) - qGreen(b)) < 40 && qAbs(qBlue(a) - qBlue(b)) < 40;
}

// Creates the parent folder first, so tests can write into a node's picture folders before the
// node has made them. An existing file is replaced.
void writePng(const QString& path, QRgb colour, int side = 32) {
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(colour);
  files::makeDirs(QFileInfo(path).absolutePath());
  files::writeAtomic(path, encode(image, "PNG"));
}

// A window with a scene written in QML, the notice host, the node and a tap recorder as context properties.
class Scene {
 public:
  // Loads the scene, puts it in the host's window and returns once the window is exposed. Failures
  // end the run through qFatal, because a constructor cannot report a failed test and each later
  // step needs the root item.
  Scene(FakeHost& host, const QByteArray& qml, QObject* node = nullptr, QSize size = QSize(800, 700)) : _host(host) {
    QQmlContext* context = host.qmlEngine.rootContext();
    // Both properties must be set before create(), since the bindings in the scene read them while
    // it is being built. A null node is allowed and gives a scene without a node.
    context->setContextProperty(QStringLiteral("testNotices"), &notices);
    context->setContextProperty(QStringLiteral("testNode"), node);
    QQmlComponent component(&host.qmlEngine);
    component.setData(qml, app_test::sceneUrl("WidgetsTestScene.qml"));
    root.reset(qobject_cast<QQuickItem*>(component.create()));
    if (!root) qFatal("%s", qPrintable(component.errorString()));
    host.quickWindow.resize(size);
    // Without a visual parent in the window the items would be neither shown nor reachable by
    // mouse. Ownership stays with the root pointer.
    root->setParentItem(host.quickWindow.contentItem());
    root->setSize(QSizeF(size));
    host.quickWindow.show();
    // Mouse and key events are sent to the window itself, so it has to be on screen before a test
    // clicks.
    if (!QTest::qWaitForWindowExposed(&host.quickWindow)) qFatal("window not exposed");
  }
  // Destroys the items while the window, the engine and the notice host still exist.
  ~Scene() {
    root.reset();
    _host.quickWindow.hide();
  }
  // Looks at the scene's root first and then through the window's whole content, which also covers
  // items placed outside the root. Gives null when nothing matches, and tests poll for that null
  // to see that a dialog has gone.
  QQuickItem* find(const QString& name) const {
    if (root->objectName() == name) return root.get();
    return findIn(_host.quickWindow.contentItem(), name);
  }
  void click(QQuickItem* item) {
    // Maps the item's centre to window coordinates, so nesting and offsets do not matter. An
    // avatar of radius 20 at (20, 20) in an unshifted parent is clicked at (40, 40).
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(&_host.quickWindow, Qt::LeftButton, {}, centre.toPoint());
  }
  void key(Qt::Key k) { QTest::keyClick(&_host.quickWindow, k); }

  // Declared before root, so it is destroyed after the items that use it as their host.
  NoticeHost notices;
  std::unique_ptr<QQuickItem> root;

 private:
  // Depth-first search through visual children, not QObject children. The first match wins, so a
  // name used several times in the scene must be looked up inside a particular item instead.
  static QQuickItem* findIn(QQuickItem* item, const QString& name) {
    for (QQuickItem* child : item->childItems()) {
      if (child->objectName() == name) return child;
      if (QQuickItem* found = findIn(child, name)) return found;
    }
    return nullptr;
  }
  FakeHost& _host;
};

// One avatar for each case: "inScope" has a tap handler around it and no online value, "viewing"
// has the same handler but asks for the viewer, "plain" lies outside the handler and is offline,
// and "group" shows a group. The names contain markup to show that it is not interpreted.
// DialogLayer comes last among its siblings, so it is stacked above the avatars.
const QByteArray kTapScene = R"(
import QtQuick
import Tessaro
Item {
    id: root
    property string tapped: ""
    property int taps: 0
    NoticeScope {
        anchors.fill: parent
        host: testNotices
        Item {
            NodeScope {
                node: testNode
                Item {
                    PeerTapScope {
                        tapHandler: function(id) { root.tapped = id; root.taps += 1 }
                        Item {
                            PeerAvatar { objectName: "inScope"; x: 20; y: 20; radius: 20
                                         peerId: "0123456789abcdef0123456789abcdef01234567"; name: "<b>x</b>" }
                            PeerAvatar { objectName: "viewing"; x: 120; y: 20; radius: 20; tapToView: true; online: true
                                         peerId: "fedcba9876543210fedcba9876543210fedcba98"; name: "<b>x</b> Kế" }
                        }
                    }
                    PeerAvatar { objectName: "plain"; x: 220; y: 20; radius: 20; online: false
                                 peerId: "fedcba9876543210fedcba9876543210fedcba98"; name: "an" }
                    GroupAvatar { objectName: "group"; x: 320; y: 20; radius: 20
                                  groupId: "g_7c1f0f5e-1111-4222-8333-444455556666" }
                }
            }
            DialogLayer { anchors.fill: parent }
        }
    }
}
)";

}  // namespace

// Each test builds its own host, scene or node, so tests do not depend on their order. A function
// ending in _data supplies the rows for the test of the same name, which then runs once per row.
class TestWidgets : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Qt derives its default settings and standard data locations from these names, so they are set
  // once before the first test.
  void initTestCase() {
    QCoreApplication::setOrganizationName("Dorvik");
    QCoreApplication::setApplicationName("Tessaro");
  }
  // Qt Test runs this after each row, also when a check has made the test return early. Tests can
  // therefore leave faults or a replaced link hook behind without affecting the next one.
  void cleanup() {
    files::clearFaults();
    widgets::openLink = widgets::defaultOpenLink;
  }

  // ---- texts and colours ----

  void initials_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    QTest::newRow("empty") << ""
                           << "?";
    QTest::newRow("blank") << " \t\n "
                           << "?";
    // The mark is invisible and counts as blank, so the result is the placeholder and not an
    // empty-looking circle.
    QTest::newRow("byte-order mark only") << QString(QChar(0xFEFF)) << "?";
    QTest::newRow("one word") << "an"
                              << "A";
    // The middle word is skipped: only the first and the last word give a letter.
    QTest::newRow("first and last word") << QStringLiteral("Phòng Kế toán") << "PT";
    QTest::newRow("lower-case accents upper-cased") << QStringLiteral("ánh đào") << QStringLiteral("ÁĐ");
    // A letter followed by a combining accent is two code points but one visible character. Taking
    // only the first would lose the accent.
    QTest::newRow("decomposed accent kept with its letter") << QStringLiteral("e\u0301t") << QStringLiteral("E\u0301");
    // The family is several emoji held together by joiners and must come out whole. Cutting by
    // code unit or code point would show a single person or a broken character.
    QTest::newRow("emoji of several code points")
        << QStringLiteral("👨‍👩‍👧 nhà") << QStringLiteral("👨‍👩‍👧N");
    // A flag is two regional indicator characters, and half of it would not be a flag.
    QTest::newRow("flag") << QStringLiteral("🇻🇳") << QStringLiteral("🇻🇳");
    QTest::newRow("surrounding space") << "  minh   anh  "
                                       << "MA";
    // The last word is "(lab)"; its bracket is passed over and the first letter behind it is used.
    QTest::newRow("letters only, not brackets") << "vm (lab)"
                                                << "VL";
    // The "-" has no letter, so the initials come from "Tâm" and "(KT)".
    QTest::newRow("a part of marks only passed over") << QStringLiteral("Tâm - (KT)") << QStringLiteral("TK");
    QTest::newRow("quote before the letter") << QStringLiteral("\"Hà\" nội") << QStringLiteral("HN");
    // When no word has a letter or digit to offer, the first character of the first and last word
    // is used after all, so the result is not the placeholder.
    QTest::newRow("marks only keep their first") << "(( --"
                                                 << "(-";
  }
  void initials() {
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QCOMPARE(widgets::initials(name), expected);
  }

  void colorForId_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<QColor>("expected");
    // The colour is picked by a hash that starts at 0 and takes h * 31 + code unit for each
    // character, modulo the seven palette entries. An empty id leaves 0 and gets the first colour.
    QTest::newRow("empty: first") << "" << argb(0xFF0F766E);
    // 'a' is 97, and 97 % 7 is 6, the seventh entry.
    QTest::newRow("a: seventh") << "a" << argb(0xFFB45309);
    // 97 * 31 + 98 is 3105, and 3105 % 7 is 4, the fifth entry.
    QTest::newRow("ab: fifth") << "ab" << argb(0xFF34A853);
    // 31-bit wrap: "zzzzzzzzzz" overflows many times.
    const QString long10 = QStringLiteral("zzzzzzzzzz");
    quint64 h = 0;
    // Works out the expected value in 64 bits and masks after each step. With 'z' as 122 the value
    // first passes 31 bits at the sixth character, where 3609181632 is cut to 1461697984. Masked
    // values times 31 stay far below the 64-bit limit.
    for (QChar c : long10) h = (h * 31 + c.unicode()) & 0x7FFFFFFF;
    QTest::newRow("wraps at 31 bits") << long10 << ChatColors::light().avatarPalette().at(int(h % 7));
  }
  void colorForId() {
    QFETCH(QString, id);
    QFETCH(QColor, expected);
    QCOMPARE(widgets::colorForIdIn(ChatColors::light(), id), expected);
    // Light and dark must agree, so that a person keeps the same colour when the theme changes.
    // The null item below checks that a caller without a place in a scene gets that colour as
    // well.
    QCOMPARE(widgets::colorForIdIn(ChatColors::dark(), id), expected);
    QCOMPARE(widgets::colorForId(nullptr, id), expected);
  }

  void formatSize_data() {
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("expected");
    QTest::newRow("0") << qint64(0) << "0 B";
    QTest::newRow("1023") << qint64(1023) << "1023 B";
    QTest::newRow("1024") << qint64(1024) << "1,0 KB";
    QTest::newRow("1536") << qint64(1536) << "1,5 KB";
    // 10239 bytes are 9.999 KB. The choice to show a decimal is made before rounding, so this
    // reads "10,0 KB", while exactly 10 KB in the next row has no decimal.
    QTest::newRow("10239") << qint64(10239) << "10,0 KB";
    QTest::newRow("10240") << qint64(10240) << "10 KB";
    QTest::newRow("1 MiB") << qint64(1048576) << "1,0 MB";
    // The unit is also chosen before rounding: 1048064 bytes are 1023.5 KB, still below one MB,
    // and then round up to 1024.
    QTest::newRow("1023.5 KiB rounds") << qint64(1048064) << "1024 KB";
    // The first factor is 64-bit, which makes the whole product 64-bit; 3221225472 would not fit
    // in an int.
    QTest::newRow("3 GiB") << qint64(3) * 1024 * 1024 * 1024 << "3,0 GB";
    // TB is the largest unit, so larger sizes keep growing in number: 5 * 1024 is 5120.
    QTest::newRow("5 PiB stays in TB") << qint64(5) * 1024 * 1024 * 1024 * 1024 * 1024 << "5120 TB";
  }
  void formatSize() {
    QFETCH(qint64, bytes);
    QFETCH(QString, expected);
    QCOMPARE(widgets::formatSize(bytes), expected);
  }

  void formatTime_data() {
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<QString>("expected");
    const QDate today(2024, 5, 10);
    QTest::newRow("today") << QDateTime(today, QTime(9, 5)) << "09:05";
    QTest::newRow("today at midnight") << QDateTime(today, QTime(0, 0)) << "00:00";
    // Less than 15 hours before the clock's 14:30, but the calendar day decides, not the time that
    // has passed, so the date is shown.
    QTest::newRow("yesterday") << QDateTime(today.addDays(-1), QTime(23, 59)) << "09/05 23:59";
    QTest::newRow("3 January") << QDateTime(QDate(2024, 1, 3), QTime(9, 5)) << "03/01 09:05";
    QTest::newRow("3 January of another year") << QDateTime(QDate(2019, 1, 3), QTime(9, 5)) << "03/01 09:05";
    // The year takes part in deciding whether a time is today, although it is not shown. Comparing
    // day and month alone would print just "09:05" here.
    QTest::newRow("same day and month, another year") << QDateTime(QDate(2023, 5, 10), QTime(9, 5)) << "10/05 09:05";
    QTest::newRow("tomorrow") << QDateTime(today.addDays(1), QTime(7, 0)) << "11/05 07:00";
  }
  void formatTime() {
    QFETCH(QDateTime, time);
    QFETCH(QString, expected);
    timing::FakeClock clock;
    // Fixes the current moment at 14:30 local time on the day the rows call today, so the result
    // does not depend on when the tests run.
    clock.setWallMs(QDateTime(QDate(2024, 5, 10), QTime(14, 30)).toMSecsSinceEpoch());
    QCOMPARE(widgets::formatTime(time, clock), expected);
    // The same moment again after a trip through milliseconds, the form in which times are handed
    // around as numbers, must read the same.
    QCOMPARE(widgets::formatTime(models::timeFromMs(time.toMSecsSinceEpoch()), clock), expected);
  }

  void two_data() {
    QTest::addColumn<int>("n");
    QTest::addColumn<QString>("expected");
    QTest::newRow("0") << 0 << "00";
    QTest::newRow("9") << 9 << "09";
    QTest::newRow("10") << 10 << "10";
    // Two is the least width, not a limit: longer numbers are not cut.
    QTest::newRow("123") << 123 << "123";
  }
  void two() {
    QFETCH(int, n);
    QFETCH(QString, expected);
    QCOMPARE(widgets::_two(n), expected);
  }

  // ---- the viewer's rules ----

  void avatarFileName_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    // An accented letter is removed as a whole and not reduced to its base letter, so "Phòng"
    // becomes "Phng" and "Kế" becomes "K". Spaces turn into underscores.
    QTest::newRow("accents dropped") << QStringLiteral("Phòng Kế toán") << "avatar_Phng_K_ton.jpg";
    // Nothing usable is left of this name, so "user" takes its place; the same happens for an
    // empty name.
    QTest::newRow("only punctuation") << "!?.,;"
                                      << "avatar_user.jpg";
    QTest::newRow("empty") << ""
                           << "avatar_user.jpg";
    // The outer spaces are trimmed, while the two inner ones each give an underscore.
    QTest::newRow("underscores and digits kept") << " an_2  b "
                                                 << "avatar_an_2__b.jpg";
    // Dots and slashes are dropped, so the name cannot lead the suggested file into another
    // folder.
    QTest::newRow("no path separators") << "../../etc/x"
                                        << "avatar_etcx.jpg";
  }
  void avatarFileName() {
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QCOMPARE(widgets::avatarFileName(name), expected);
  }

  void idLabel_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("expected");
    // The limit lies between 11 and 12 characters: shorter ids are shown unchanged, and from 12 on
    // they appear in upper case in groups of four.
    QTest::newRow("11 characters: whole") << "abcdefghijk"
                                          << "ID: abcdefghijk";
    QTest::newRow("12 characters: fingerprint") << "abcdefghijkl"
                                                << "ID: ABCD-EFGH-IJKL";
    QTest::newRow("peer id: fingerprint") << kPeerA << "ID: " + identity::fingerprint(kPeerA);
  }
  void idLabel() {
    QFETCH(QString, id);
    QFETCH(QString, expected);
    QCOMPARE(widgets::idLabel(id), expected);
  }

  // ---- avatar PNGs ----

  void makeAvatarPng_data() {
    QTest::addColumn<int>("w");
    QTest::addColumn<int>("h");
    QTest::addColumn<QByteArray>("format");
    QTest::newRow("landscape PNG") << 300 << 200 << QByteArray("PNG");
    QTest::newRow("portrait PNG") << 200 << 300 << QByteArray("PNG");
    QTest::newRow("landscape JPEG") << 300 << 200 << QByteArray("JPEG");
    // The margins cannot be split evenly here: 301 - 120 leaves 181, so the square starts at 90
    // with 91 columns cut off on the other side.
    QTest::newRow("odd sizes") << 301 << 120 << QByteArray("PNG");
  }
  // The centre square fills the canvas: no band of the cut-off sides shows, and each
  // half keeps its colour.
  void makeAvatarPng() {
    QFETCH(int, w);
    QFETCH(int, h);
    QFETCH(QByteArray, format);
    const std::optional<QByteArray> png = await(widgets::makeAvatarPng(encode(bandedPicture(w, h), format)));
    QVERIFY(png.has_value());
    QVERIFY(png->startsWith("\x89PNG"));
    const QImage out = QImage::fromData(*png, "PNG");
    QCOMPARE(out.size(), QSize(256, 256));
    const bool wide = w >= h;
    // Sample points lie just inside opposite edges. For 300 x 200, output x 4 comes from about
    // source x 53, which is red, and 251 from about 246, which is green. If the picture were
    // squeezed instead of cropped, x 4 would come from about source x 5 and be blue.
    const QPoint first = wide ? QPoint(4, 128) : QPoint(128, 4);
    const QPoint second = wide ? QPoint(251, 128) : QPoint(128, 251);
    QVERIFY2(near(out.pixel(first), 0xFFFF0000), qPrintable(QString::number(out.pixel(first), 16)));
    QVERIFY2(near(out.pixel(second), 0xFF00FF00), qPrintable(QString::number(out.pixel(second), 16)));
  }

  void makeAvatarPngOfNoPicture_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("garbage") << QByteArray("this is not a picture at all, just text");
    QTest::newRow("PNG signature only") << QByteArray("\x89PNG\r\n\x1a\n", 8);
    // The signature and header chunk of a PNG take 33 bytes, so 40 bytes still tell the picture's
    // size but hold no pixels. Reading the size alone must not be enough to accept it.
    QTest::newRow("truncated PNG") << encode(bandedPicture(64, 64), "PNG").left(40);
  }
  void makeAvatarPngOfNoPicture() {
    QFETCH(QByteArray, bytes);
    // Bytes that cannot be decoded give an empty result and raise nothing.
    QVERIFY(!await(widgets::makeAvatarPng(bytes)).has_value());
  }

  // ---- links and files ----

  void defaultOpenLink_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("launcherAnswer");
    QTest::addColumn<bool>("launcherFails");
    QTest::addColumn<bool>("expected");
    QTest::addColumn<bool>("asked");
    QTest::newRow("opened") << "https://example.org/a?b=1" << true << false << true << true;
    // The launcher's own refusal is passed on as false and, unlike an exception, is not logged.
    QTest::newRow("nobody takes it") << "mailto:a@example.org" << false << false << false << true;
    QTest::newRow("launcher fails") << "https://example.org/" << true << true << false << true;
    // The launcher would answer true, so the false comes from the check of the address itself, and
    // the launcher is not called.
    QTest::newRow("not an address") << "http://exa mple.org" << true << false << false << false;
    QTest::newRow("empty") << "" << true << false << false << false;
  }
  void defaultOpenLink() {
    QFETCH(QString, url);
    QFETCH(bool, launcherAnswer);
    QFETCH(bool, launcherFails);
    QFETCH(bool, expected);
    QFETCH(bool, asked);
    HostInstalled installed;
    installed.host.launcher.answer = launcherAnswer;
    installed.host.launcher.fail = launcherFails;
    // Empties the log, so a line left by an earlier row cannot be taken for this row's.
    AppLog::resetForTesting();
    // The hook starts as the default opener.
    QCOMPARE(await(widgets::openLink(url)), expected);
    QCOMPARE(installed.host.launcher.calls, asked ? QStringList{"url " + url} : QStringList{});
    const QString logged = QStringLiteral("INFO Không mở được liên kết ") + url + QStringLiteral(": boom");
    bool found = false;
    // Only the end of each line is compared, so whatever the log puts before the level does not
    // matter.
    for (const QString& line : AppLog::recent()) found = found || line.endsWith(logged);
    QCOMPARE(found, launcherFails);
  }

  // Opening a link without a host quietly answers false, whereas openPath without a host raises an
  // error.
  void defaultOpenLinkWithoutHostIsFalse() {
    app_host::set(nullptr);
    QCOMPARE(await(widgets::defaultOpenLink(QStringLiteral("https://example.org/"))), false);
  }

  void openLinkIsReplaceable() {
    QStringList seen;
    // The lambda refers to the local list, so it must not stay installed after this test;
    // cleanup() puts the default opener back.
    widgets::openLink = [&seen](QString url) -> QCoro::Task<bool> {
      seen << url;
      co_return true;
    };
    // The address reaches the replacement exactly as given, with a scheme of its own.
    QVERIFY(await(widgets::openLink(QStringLiteral("tessaro://peer/x"))));
    QCOMPARE(seen, QStringList{"tessaro://peer/x"});
  }

  void openAndRevealGoToTheLauncher() {
    HostInstalled installed;
    installed.host.launcher.answer = false;  // the answer is ignored
    QCOMPARE(failureOf(widgets::openPath(QStringLiteral("/tmp/a b.txt"))), QString());
    QCOMPARE(failureOf(widgets::revealPath(QStringLiteral("/tmp/a b.txt"))), QString());
    QCOMPARE(installed.host.launcher.calls, (QStringList{"open /tmp/a b.txt", "reveal /tmp/a b.txt"}));
    // A refusal is ignored, but an exception from the launcher does reach the caller with its text
    // unchanged.
    installed.host.launcher.fail = true;
    QCOMPARE(failureOf(widgets::openPath(QStringLiteral("/x"))), QStringLiteral("boom"));
    QCOMPARE(failureOf(widgets::revealPath(QStringLiteral("/x"))), QStringLiteral("boom"));
    app_host::set(nullptr);
    // Without a host these functions raise. Only the presence of an error is checked, not its
    // wording.
    QVERIFY(!failureOf(widgets::openPath(QStringLiteral("/x"))).isEmpty());
  }

  void saveFileOutCopiesTheFile() {
    HostInstalled installed;
    QTemporaryDir dir;
    const QString source = dir.filePath("source.bin");
    // The odd 17 bytes make the length uneven, so a copy made in blocks has to handle a short last
    // block.
    QByteArray content(3 * 1024 * 1024 + 17, '\0');
    // The low byte of i * 7 goes through all 256 values before it repeats, so missing bytes or a
    // part left at zero would show up in the comparison.
    for (int i = 0; i < content.size(); ++i) content[i] = char(i * 7);
    files::writeAtomic(source, content);
    const QString target = dir.filePath("chosen copy.bin");
    files::writeAtomic(target, "old");  // the user agreed to replace it in the dialog
    installed.host.fileDialogs.chosen = target;
    const std::optional<QString> text = await(widgets::saveFileOut(source, QStringLiteral("tên gợi ý.bin")));
    QCOMPARE(text, std::optional<QString>(QStringLiteral("Đã lưu vào ") + target));
    QCOMPARE(installed.host.fileDialogs.suggested, QStringList{QStringLiteral("tên gợi ý.bin")});
    QCOMPARE(files::readAll(target), content);
    // Hidden files are listed too, so a leftover temporary file would be found whatever its name.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), (QStringList{"chosen copy.bin", "source.bin"}));
  }

  void saveFileOutCancelled() {
    HostInstalled installed;
    QTemporaryDir dir;
    files::writeAtomic(dir.filePath("a"), "x");
    installed.host.fileDialogs.chosen = std::nullopt;
    // Cancelling is not an error: there is no text to show, and the folder stays as it was.
    QVERIFY(!await(widgets::saveFileOut(dir.filePath("a"), QStringLiteral("a"))).has_value());
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"a"});
  }

  // A copy that fails raises, leaves the old target as it was and no temporary file.
  void saveFileOutFailureLeavesNoHalfFile_data() {
    QTest::addColumn<int>("op");
    QTest::addColumn<QString>("pathPart");
    QTest::newRow("write") << int(files::Op::Write) << ".part-";
    QTest::newRow("fsync") << int(files::Op::Fsync) << ".part-";
    QTest::newRow("rename") << int(files::Op::Rename) << ".part-";
    // The value -1 stands for no injected fault; the test then leaves out the source file, so the
    // copy fails on reading.
    QTest::newRow("source missing") << -1 << "";
  }
  void saveFileOutFailureLeavesNoHalfFile() {
    QFETCH(int, op);
    QFETCH(QString, pathPart);
    HostInstalled installed;
    QTemporaryDir dir;
    const QString source = dir.filePath("source.bin");
    if (op >= 0) files::writeAtomic(source, QByteArray(2 * 1024 * 1024, 'z'));
    const QString target = dir.filePath("target.bin");
    files::writeAtomic(target, "old");
    installed.host.fileDialogs.chosen = target;
    // Set only after the source and the old target have been written, so that preparing the test
    // cannot run into the fault.
    if (op >= 0) files::injectFault({files::Op(op), ENOSPC, pathPart, -1});
    // failureOf takes a task without a value, so this wrapper drops the text that a successful
    // save would return.
    auto run = [](QString s) -> QCoro::Task<void> { co_await widgets::saveFileOut(s, QStringLiteral("t.bin")); };
    QVERIFY(!failureOf(run(source)).isEmpty());
    files::clearFaults();
    QCOMPARE(files::readAll(target), QByteArray("old"));
    QStringList left = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
    // Removed from the list because one row never creates it; what remains must be the target
    // alone in all the rows.
    left.removeAll("source.bin");
    QCOMPARE(left, QStringList{"target.bin"});
  }

  void shareOrigin() {
    HostInstalled installed;
    // Created before the scene, so that warnings raised while the QML loads are counted as well.
    app_test::QmlWarningWatch watch;
    Scene scene(installed.host, R"(
import QtQuick
Item {
    Item { x: 10; y: 15
        Item { objectName: "box"; x: 30; y: 40; width: 50; height: 20 }
        Item { objectName: "empty"; x: 30; y: 40 }
    }
})");
    // The rectangle is in window coordinates: 10 + 30 and 15 + 40 give (40, 55).
    QCOMPARE(widgets::shareOrigin(scene.find("box")), std::optional<QRectF>(QRectF(40, 55, 50, 20)));
    QVERIFY(!widgets::shareOrigin(scene.find("empty")).has_value());
    QVERIFY(!widgets::shareOrigin(nullptr).has_value());
    QQuickItem loose;
    loose.setSize(QSizeF(5, 5));
    // This item has a size but is in no window, so it has no position to report.
    QVERIFY(!widgets::shareOrigin(&loose).has_value());
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }

  // ---- the node's picture queries ----

  void avatarFor() {
    nodetest::NodeHarness harness;
    nodetest::TestNode& a = harness.add(QStringLiteral("a"));
    Avatars& avatars = a->avatars();
    const QString data = a.dataDir();
    const QString own = a.id();
    QVERIFY(!avatars.avatarFor(own).has_value());
    writePng(data + "/avatar.png", 0xFF112233);
    QCOMPARE(avatars.avatarFor(own), std::optional<QString>(data + "/avatar.png"));

    const QString cached = data + "/avatars/" + kPeerA + ".png";
    writePng(cached, 0xFF445566);
    // The file alone is not enough. The peer must be in the table, must have a picture hash, and
    // the file must exist; the steps below add these one at a time.
    QVERIFY(!avatars.avatarFor(kPeerA).has_value());  // not in the peer table
    a->addContact(kPeerA, QStringLiteral("Chi"));
    PeerPtr peer = a->peer(kPeerA);
    QVERIFY(!avatars.avatarFor(kPeerA).has_value());  // no picture hash
    // The file name is built from the peer id and not from this hash; the hash only says that the
    // peer has a picture.
    peer->changeContact([&](Contact& contact) { contact.av = kPicHash; });
    QCOMPARE(avatars.avatarFor(kPeerA), std::optional<QString>(cached));
    files::remove(cached);
    QVERIFY(!avatars.avatarFor(kPeerA).has_value());  // file gone

    QVERIFY(!avatars.avatarFor(QStringLiteral("g_") + kGid).has_value());
    // The node's own avatar.png was written above, and this id appended to the avatars folder
    // would lead to it. The id has to be refused before a path is built.
    QVERIFY(!avatars.avatarFor(QStringLiteral("../avatar")).has_value());
    QVERIFY(!avatars.avatarFor(QString()).has_value());
  }

  // An avatar handed another node reads that node and follows its changes: a picture that
  // arrives there later shows without the avatar being set again.
  void avatarSourceFollowsTheNodeItIsGiven() {
    nodetest::NodeHarness harness;
    nodetest::TestNode& a = harness.addStarted(QStringLiteral("a"));
    nodetest::TestNode& b = harness.addStarted(QStringLiteral("b"));
    const QString inA = a.dataDir() + "/avatars/" + kPeerA + ".png";
    const QString inB = b.dataDir() + "/avatars/" + kPeerA + ".png";
    writePng(inA, 0xFF445566);
    a->addContact(kPeerA, QStringLiteral("Chi"));
    a->peer(kPeerA)->changeContact([](Contact& c) { c.av = kPicHash; });
    AvatarSource source;
    source.setPeerId(kPeerA);
    source.setNode(&a.node());
    QCOMPARE(source.path(), inA);
    source.setNode(&b.node());
    // The first node's file still exists, but the second node does not know the peer yet, so the
    // old path must not linger.
    QCOMPARE(source.path(), QString());
    writePng(inB, 0xFF778899);
    b->addContact(kPeerA, QStringLiteral("Chi"));
    b->peer(kPeerA)->changeContact([](Contact& c) { c.av = kPicHash; });
    // The signal is what makes the source ask again; setPeerId and setNode are not called a second
    // time.
    emit b.node().changes();
    QTRY_COMPARE(source.path(), inB);
  }

  void groupPictureFor() {
    nodetest::NodeHarness harness;
    nodetest::TestNode& a = harness.add(QStringLiteral("a"));
    GroupChat& groups = a->groups();
    const QString file = a.dataDir() + "/group-avatars/" + kGid + "-" + kPicHash + ".png";
    // This only builds the name from group id and hash. Neither the group nor the file has to
    // exist, unlike with groupPictureFor.
    QCOMPARE(groups.groupPictureFile(kGid, kPicHash), file);
    QVERIFY(!groups.groupPictureFor(kGid).has_value());  // no such group

    GroupMembers members;
    members.insertOrAssign(a.id(), QStringLiteral("A"));
    const Group withPicture = nodetest::NodeHarness::run(
        Group::create(a->identity(), a.id(), kGid, members, QStringLiteral("Nhóm"), kPicHash, 1));
    a->store().putGroup(withPicture);
    QVERIFY(!groups.groupPictureFor(kGid).has_value());  // file missing
    writePng(file, 0xFF00AA00);
    QCOMPARE(groups.groupPictureFor(kGid), std::optional<QString>(file));
    // One "g_" prefix is accepted and removed. A doubled prefix or an id in upper case finds no
    // group.
    QCOMPARE(groups.groupPictureFor(QStringLiteral("g_") + kGid), std::optional<QString>(file));
    QVERIFY(!groups.groupPictureFor(kGid.toUpper()).has_value());
    QVERIFY(!groups.groupPictureFor(QStringLiteral("g_g_") + kGid).has_value());

    const Group withoutPicture = nodetest::NodeHarness::run(
        Group::create(a->identity(), a.id(), kGid, members, QStringLiteral("Nhóm"), std::nullopt, 2));
    // Puts a group with the same id but no picture hash in the store. The old file is still on
    // disk, yet it must no longer be offered.
    a->store().putGroup(withoutPicture);
    QVERIFY(!groups.groupPictureFor(kGid).has_value());
  }

  // ---- the views ----

  // In a PeerTapScope a tap runs the callback with the id; with tapToView the viewer
  // opens instead; outside both the avatar takes no taps. Names are plain text.
  void peerAvatarTaps() {
    HostInstalled installed;
    app_test::QmlWarningWatch watch;
    Scene scene(installed.host, kTapScene);
    QQuickItem* inScope = scene.find("inScope");
    QVERIFY(inScope != nullptr);
    QCOMPARE(inScope->size(), QSizeF(40, 40));
    QVERIFY(inScope->property("tappable").toBool());
    QVERIFY(!scene.find("plain")->property("tappable").toBool());

    // Each peer avatar has a child of this name, so the search starts at the avatar; Scene::find
    // would return the first one in the window.
    QQuickItem* initials = inScope->findChild<QQuickItem*>("peerAvatarInitials");
    // In "<b>x</b>" the "<" is passed over and the first letter is the "b" of the tag, which shows
    // that the name is read as text.
    QCOMPARE(initials->property("text").toString(), QStringLiteral("B"));
    QCOMPARE(initials->property("textFormat").toInt(), int(Qt::PlainText));
    QVERIFY(!inScope->findChild<QQuickItem*>("peerAvatarPresence")->isVisible());

    scene.click(inScope);
    QTRY_COMPARE(scene.root->property("tapped").toString(), kPeerA);
    scene.click(scene.find("plain"));
    // There is no event to wait for when nothing should happen, so pending events are handled once
    // before the count is checked.
    QCoreApplication::processEvents();
    QCOMPARE(scene.root->property("taps").toInt(), 1);

    scene.click(scene.find("viewing"));
    QTRY_VERIFY(scene.find("avatarViewerDialog") != nullptr);
    QCOMPARE(scene.root->property("taps").toInt(), 1);  // the viewer, not the callback
    QQuickItem* name = scene.find("avatarViewerName");
    QCOMPARE(name->property("text").toString(), QStringLiteral("<b>x</b> Kế"));
    QCOMPARE(name->property("textFormat").toInt(), int(Qt::PlainText));
    QCOMPARE(scene.find("avatarViewerPresence")->property("text").toString(), QStringLiteral("Đang trực tuyến"));
    QCOMPARE(scene.find("avatarViewerInitials")->property("text").toString(), QStringLiteral("BK"));
    QCOMPARE(scene.find("avatarViewerId")->property("text").toString(), "ID: " + identity::fingerprint(kPeerB));
    // The scene was given no node, so there is no picture to save.
    QVERIFY(!scene.find("avatarViewerSave")->isVisible());  // no picture file

    scene.click(scene.find("avatarViewerCopy"));
    // The whole id is copied, not the shortened fingerprint that the viewer displays.
    QCOMPARE(installed.host.clipboard.value, kPeerB);
    QVERIFY(scene.notices.shown());
    QCOMPARE(scene.notices.text(), QStringLiteral("Đã sao chép mã định danh"));

    scene.key(Qt::Key_Escape);
    QTRY_VERIFY(scene.find("avatarViewerDialog") == nullptr);
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }

  void presenceDot_data() {
    QTest::addColumn<QString>("avatar");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<QColor>("colour");
    const AppTheme light = theme::buildTheme(theme::Brightness::light);
    // Unknown presence hides the dot, and the colour in this row is not compared.
    QTest::newRow("unknown") << "inScope" << false << QColor();
    QTest::newRow("online") << "viewing" << true << ChatColors::light().action();
    QTest::newRow("offline") << "plain" << true << light.scheme.outline;
  }
  void presenceDot() {
    QFETCH(QString, avatar);
    QFETCH(bool, shown);
    QFETCH(QColor, colour);
    HostInstalled installed;
    app_test::QmlWarningWatch watch;
    Scene scene(installed.host, kTapScene);
    QQuickItem* item = scene.find(avatar);
    QQuickItem* dot = item->findChild<QQuickItem*>("peerAvatarPresence");
    QCOMPARE(dot->isVisible(), shown);
    if (shown) {
      QCOMPARE(dot->property("color").value<QColor>(), colour);
      QCOMPARE(dot->width(), 12.0);  // 0.6 r
      // The dot's edge lies 1 px outside the avatar's bottom-right corner.
      QCOMPARE(dot->x() + dot->width(), item->width() + 1);
      QCOMPARE(dot->y() + dot->height(), item->height() + 1);
      // Part of the dot lies outside the avatar, so clipping would cut its edge off.
      QVERIFY(!item->clip());
    }
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }

  // The pictures come from the node in the NodeScope and follow its changes; a picture
  // that cannot be decoded leaves the initials and the plain square.
  void avatarPicturesFromTheNode() {
    HostInstalled installed;
    app_test::QmlWarningWatch watch;
    nodetest::NodeHarness harness;
    nodetest::TestNode& a = harness.add(QStringLiteral("a"));
    a->addContact(kPeerB, QStringLiteral("Bình"));
    PeerPtr peer = a->peer(kPeerB);
    peer->changeContact([&](Contact& contact) { contact.av = kPicHash; });
    writePng(a.dataDir() + "/avatars/" + kPeerB + ".png", 0xFF3366CC);
    GroupMembers members;
    members.insertOrAssign(a.id(), QStringLiteral("A"));
    a->store().putGroup(nodetest::NodeHarness::run(
        Group::create(a->identity(), a.id(), kGid, members, QStringLiteral("N"), kPicHash, 1)));
    const QString groupFile = a->groups().groupPictureFile(kGid, kPicHash);
    files::makeDirs(QFileInfo(groupFile).absolutePath());
    // The path is the right one but the content cannot be decoded, which separates finding a
    // picture from being able to show it.
    files::writeAtomic(groupFile, "not a picture");

    // Made after the harness and so destroyed before it: the items are gone before the node they
    // read from.
    Scene scene(installed.host, kTapScene, &a.node());
    QQuickItem* plain = scene.find("plain");
    QTRY_COMPARE(plain->findChild<QQuickItem*>("peerAvatarPicture")->property("status").toInt(),
                 int(AvatarPicture::Ready));
    QQuickItem* group = scene.find("group");
    QCOMPARE(group->property("picturePath").toString(), groupFile);
    QCOMPARE(group->findChild<QQuickItem*>("groupAvatarPicture")->property("status").toInt(),
             int(AvatarPicture::Error));
    // A failed picture is hidden, so it does not cover the coloured square. The square's colour
    // comes from the group id without its "g_" prefix, although the scene gives the prefixed form.
    QVERIFY(!group->findChild<QQuickItem*>("groupAvatarPicture")->isVisible());
    QCOMPARE(group->findChild<QQuickItem*>("groupAvatarSquare")->property("color").value<QColor>(),
             widgets::colorForIdIn(ChatColors::light(), kGid));

    // A good group picture, and the peer's picture removed: both follow the node's change.
    writePng(groupFile, 0xFF00AA00);
    // Only the hash is taken away; the peer's picture file stays on disk and must be ignored from
    // now on.
    peer->changeContact([](Contact& contact) { contact.av.reset(); });
    Q_EMIT a->changes();
    QTRY_COMPARE(plain->property("picturePath").toString(), QString());
    // The path is the same as before the change. Comparing paths alone would keep the earlier
    // error, so the file has to be read again.
    QTRY_COMPARE(group->findChild<QQuickItem*>("groupAvatarPicture")->property("status").toInt(),
                 int(AvatarPicture::Ready));
    QVERIFY(!plain->findChild<QQuickItem*>("peerAvatarPicture")->isVisible());
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }

  // With a picture file the viewer offers "Lưu ảnh": the suggested name from the peer's
  // name, the copy, and the notice with the saved path.
  void viewerSavesThePicture() {
    HostInstalled installed;
    app_test::QmlWarningWatch watch;
    QTemporaryDir dir;
    const QString picture = dir.filePath("pic.png");
    writePng(picture, 0xFF884422, 64);
    const QString target = dir.filePath("saved.jpg");
    installed.host.fileDialogs.chosen = target;
    Scene scene(installed.host, kTapScene);
    // The lambda captures nothing and takes its arguments by value, because the lambda object
    // itself is gone after this statement while the coroutine is still running. The value 1 only
    // gives StartedTask something to hold.
    StartedTask<int> viewer([](QObject* context, QString path) -> QCoro::Task<int> {
      co_await widgets::showAvatarViewer(context, QStringLiteral("abcdefghijk"), QStringLiteral("Phòng Kế toán"),
                                         std::nullopt, path);
      co_return 1;
    }(scene.find("plain"), picture));
    QTRY_VERIFY(scene.find("avatarViewerDialog") != nullptr);
    QVERIFY(!scene.find("avatarViewerPresence")->isVisible());
    QCOMPARE(scene.find("avatarViewerId")->property("text").toString(), QStringLiteral("ID: abcdefghijk"));
    QVERIFY(scene.find("avatarViewerPicture")->isVisible());
    QVERIFY(scene.find("avatarViewerSave")->isVisible());
    scene.click(scene.find("avatarViewerSave"));
    QTRY_COMPARE(scene.notices.text(), QStringLiteral("Đã lưu vào ") + target);
    QCOMPARE(installed.host.fileDialogs.suggested, QStringList{"avatar_Phng_K_ton.jpg"});
    QCOMPARE(files::readAll(target), files::readAll(picture));
    // Saving does not close the viewer; its task finishes only once the viewer has been closed.
    QVERIFY(!viewer.done());
    scene.click(scene.find("avatarViewerClose"));
    QVERIFY(viewer.wait(5000));
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }

  // A notice only while the viewer is shown: a save answered after the viewer closed
  // still copies the file but shows nothing.
  void viewerClosedBeforeTheSaveAnswers() {
    HostInstalled installed;
    app_test::QmlWarningWatch watch;
    QTemporaryDir dir;
    const QString picture = dir.filePath("pic.png");
    writePng(picture, 0xFF884422);
    const QString target = dir.filePath("saved.jpg");
    installed.host.fileDialogs.chosen = target;
    // With the gate in place the save dialog stays unanswered until complete() is called below.
    installed.host.fileDialogs.gate.emplace();
    Scene scene(installed.host, kTapScene);
    // The helper object lives only for this statement, so the viewer has to stay open without it.
    // The name "!!" has nothing usable for a file name and therefore leads to "avatar_user.jpg".
    Widgets().showAvatarViewer(scene.find("plain"), kPeerB, QStringLiteral("!!"), true, picture);
    QTRY_VERIFY(scene.find("avatarViewerSave") != nullptr);
    scene.click(scene.find("avatarViewerSave"));
    // Shows that the save has reached the dialog. Pressing Escape earlier could close the viewer
    // before the save had begun.
    QTRY_COMPARE(installed.host.fileDialogs.suggested, QStringList{"avatar_user.jpg"});
    scene.key(Qt::Key_Escape);
    QTRY_VERIFY(scene.find("avatarViewerDialog") == nullptr);
    installed.host.fileDialogs.gate->complete();
    QTRY_VERIFY(QFile::exists(target));
    // A notice that must not appear cannot be waited for, so the event loop gets a moment in which
    // a wrong one would show.
    spinBriefly();
    QVERIFY(!scene.notices.shown());
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }

  // The viewer's card: at most 480 x 600, 16 px from the window's sides and 24 px from
  // its top and bottom, dark and translucent with corner radius 16.
  void viewerSize_data() {
    QTest::addColumn<QSize>("window");
    QTest::addColumn<QSizeF>("card");
    QTest::newRow("large window") << QSize(1000, 900) << QSizeF(480, 600);
    // 400 - 2 * 16 is 368 and 500 - 2 * 24 is 452. In the large window the margins would allow 968
    // x 852, so the upper limits apply.
    QTest::newRow("small window") << QSize(400, 500) << QSizeF(368, 452);
  }
  void viewerSize() {
    QFETCH(QSize, window);
    QFETCH(QSizeF, card);
    HostInstalled installed;
    app_test::QmlWarningWatch watch;
    Scene scene(installed.host, kTapScene, nullptr, window);
    // The two empty variants mean unknown presence and no picture, so the viewer falls back to the
    // circle with initials.
    Widgets().showAvatarViewer(scene.find("plain"), kPeerB, QStringLiteral("Bình"), QVariant(), QVariant());
    QTRY_VERIFY(scene.find("dialogCard") != nullptr);
    QQuickItem* frame = scene.find("dialogCard");
    QTRY_COMPARE(frame->size(), card);
    QCOMPARE(frame->property("radius").toDouble(), 16.0);
    QVERIFY(frame->property("color").value<QColor>().alphaF() < 1);
    QVERIFY(scene.find("avatarViewerInitialsCircle")->isVisible());
    QCOMPARE(scene.find("avatarViewerInitialsCircle")->size(), QSizeF(180, 180));
    QCOMPARE(scene.find("avatarViewerInitials")->property("text").toString(), QStringLiteral("B"));
    auto* model = scene.find("avatarViewerDialog")->findChild<AvatarViewerModel*>();
    QCOMPARE(model->idTooltip(), QStringLiteral("Mã định danh của Bình"));
    // The scale is the old one times the factor, kept between 0.8 and 4: 1 * 10 is cut to 4, and 1
    // * 0.1 is raised to 0.8.
    QCOMPARE(model->zoomed(1, 10), 4.0);
    QCOMPARE(model->zoomed(1, 0.1), 0.8);
    scene.key(Qt::Key_Escape);
    QTRY_VERIFY(scene.find("avatarViewerDialog") == nullptr);
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }

  // The callback set from C++ reaches the avatars below; a nearer scope without one hides
  // the outer scope's.
  void peerTapScopeFromCpp() {
    HostInstalled installed;
    app_test::QmlWarningWatch watch;
    Scene scene(installed.host, R"(
import QtQuick
import Tessaro
Item {
    PeerTapScope {
        objectName: "outer"
        Item {
            PeerAvatar { objectName: "outerAvatar"; peerId: "a1"; name: "A" }
            PeerTapScope {
                objectName: "inner"
                Item { PeerAvatar { objectName: "innerAvatar"; x: 100; peerId: "b2"; name: "B" } }
            }
        }
    }
})");
    auto* outer = qobject_cast<PeerTapScope*>(scene.find("outer"));
    auto* inner = qobject_cast<PeerTapScope*>(scene.find("inner"));
    QQuickItem* outerAvatar = scene.find("outerAvatar");
    QQuickItem* innerAvatar = scene.find("innerAvatar");
    // A scope without a callback does not make its avatars tappable.
    QVERIFY(!outerAvatar->property("tappable").toBool());
    QStringList taps;
    outer->setOnTap([&taps](const QString& id) { taps << "outer " + id; });
    QVERIFY(outerAvatar->property("tappable").toBool());
    QVERIFY(!innerAvatar->property("tappable").toBool());
    // The lookup stops at the nearest scope and returns its empty function instead of going on to
    // the outer one.
    QVERIFY(!scopes::peerTapOf(innerAvatar));
    scene.click(outerAvatar);
    inner->setOnTap([&taps](const QString& id) { taps << "inner " + id; });
    QVERIFY(innerAvatar->property("tappable").toBool());
    scene.click(innerAvatar);
    // Calls the found function directly with a different id, which shows that the lookup gives the
    // inner callback itself and leaves the id to the caller.
    scopes::peerTapOf(innerAvatar)(QStringLiteral("c3"));
    QCOMPARE(taps, (QStringList{"outer a1", "inner b2", "inner c3"}));
    // An empty function takes the callback away again, and the avatar follows without being
    // rebuilt.
    outer->setOnTap({});
    QVERIFY(!outerAvatar->property("tappable").toBool());
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }
};

QTEST_MAIN(TestWidgets)
#include "test_widgets.moc"

}  // namespace test_widgets
