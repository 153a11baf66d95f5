// People: reading pasted peer addresses and making the peer link and the grouped id; the
// own QR code (its sizes, the painter's geometry, a decode of the drawn code with zbarimg,
// the view on whole device pixels, the dialog's copy button); the add-person dialog on a
// seeded node, driven as a user would; the group member rules and confirmations.
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <cmath>
#include <memory>

#include "add_person.h"
#include "app_host.h"
#include "app_module.h"
#include "app_test_support.h"
#include "dialogs.h"
#include "fake_clipboard.h"
#include "host_api.h"
#include "look.h"
#include "member_dialogs.h"
#include "node/chat_node.h"
#include "node/chat_node_groups.h"
#include "node/node_inside.h"
#include "node_harness.h"
#include "notices.h"
#include "peer_address.h"
#include "qr_view.h"
#include "theme.h"
#include "timing.h"
#include "wire/identity.h"

namespace test_people {

using namespace peer_address;

namespace {

// Both ids are 40 hexadecimal digits, the length of a full id. This one is handed to the parser as
// the reader's own id, so its full, grouped, link and short forms must each be refused.
const QString kOwn = QStringLiteral("aaaabbbbccccddddeeeeffff0000111122223333");
// The letters in it give the upper-case rows something to change. Its first 12 digits,
// 0123456789ab, are the short code expected wherever its fingerprint is parsed.
const QString kPeer = QStringLiteral("0123456789abcdef0123456789abcdef01234567");

// ---- the host's clipboard ----

using app_test::FakeClipboard;

// Puts the test's clipboard in the stub host's services, so the copy and paste buttons act on a
// value the test can read and set.
class FakeHost : public app_test::StubHost {
 public:
  // The clipboard is held as a plain pointer, so it has to outlive the host. Scene sees to that by
  // resetting the host in its destructor, while the clipboard is still a live member.
  FakeHost(QQmlEngine& engine, QQuickWindow& window, host::Clipboard* clipboard) : StubHost(engine, window) {
    nativeServices.clipboard = clipboard;
  }
};

// ---- a window with a dialog layer inside a NoticeScope ----

const char* kSceneQml = R"(
import QtQuick
import Tessaro

ThemedRoot {
    id: root
    required property var theme
    required property NoticeHost notices
    anchors.fill: parent
    appTheme: root.theme
    Rectangle { anchors.fill: parent; color: Theme.current.pageBackground }

    NoticeScope {
        anchors.fill: parent
        host: root.notices
        Item {
            Item { objectName: "page"; anchors.fill: parent }
            DialogLayer { anchors.fill: parent }
            NoticeBar {
                objectName: "noticeBar"
                notices: root.notices
                anchors.horizontalCenter: parent.horizontalCenter
            }
        }
    }
}
)";

// One window with the dialog layer, a notice bar and an empty page item that serves as the
// dialogs' starting point. It also installs its host through app_host and takes it out again, so
// scenes must follow one another and not overlap; tests that need several build each inside a loop
// body.
class Scene {
 public:
  // The initialiser hands the clock to the notices, which works because the clock is declared
  // before them. The host is installed before the QML is built, so it is already in place for
  // whatever the scene asks of it while loading.
  explicit Scene(int width = 900, int height = 760, bool dark = false) : notices(clock) {
    window = std::make_unique<QQuickWindow>();
    window->resize(width, height);
    host = std::make_unique<FakeHost>(engine, *window, &clipboard);
    app_host::set(host.get());
    const auto brightness = dark ? theme::Brightness::dark : theme::Brightness::light;
    root = app_test::showScene(engine, *window, kSceneQml, QStringLiteral("PeopleTestScene.qml"),
                               {{"theme", QVariant::fromValue(theme::buildTheme(brightness))},
                                {"notices", QVariant::fromValue<QObject*>(&notices)}});
  }
  // The order matters. The item tree goes first, because it still refers to the notices and the
  // window. The global host is then cleared before the object behind it is deleted, so no dangling
  // pointer stays behind for the next scene, and the window goes last.
  ~Scene() {
    root.reset();
    app_host::set(nullptr);
    host.reset();
    window.reset();
  }

  // Grabbing renders the window, which also brings the layout up to date. Several callers ignore
  // the picture and call this just for that effect.
  QImage frame() const { return window->grabWindow(); }
  // Gives null both when the scene has no root and when no item has that name, so tests can poll
  // with it while a dialog is still opening.
  QQuickItem* find(const QString& name) const { return root ? root->findChild<QQuickItem*>(name) : nullptr; }
  QQuickItem* page() const { return find("page"); }
  // The open dialogs are the visible children of the layer, in child order. Hidden children are
  // skipped, so a dialog that is hidden but not yet deleted does not count as open. Without a
  // layer the list is empty.
  QList<QQuickItem*> dialogs() const {
    QList<QQuickItem*> open;
    if (QQuickItem* l = find("dialogLayer"))
      for (QQuickItem* child : l->childItems())
        if (child->isVisible()) open << child;
    return open;
  }
  // The last visible child counts as the dialog in front. Tests keep this pointer and compare it
  // later, to see that a second dialog has opened above it or has closed again.
  QQuickItem* top() const { return dialogs().isEmpty() ? nullptr : dialogs().last(); }
  // The search is limited to the front dialog because dialogs share names such as "dialogAction"
  // and "dialogCancel". Searching the whole scene could find the button of the dialog underneath.
  QQuickItem* inTop(const QString& name) const { return top() ? top()->findChild<QQuickItem*>(name) : nullptr; }
  // Clicks through the window instead of calling a handler, so the item has to be really reachable
  // at its centre. A missing item ends the whole program with a message, because a void helper
  // cannot fail the test for its caller.
  void click(QQuickItem* item) const {
    if (item == nullptr) qFatal("click on nothing");
    // Lay out first: the item is where the user sees it.
    frame();
    // The centre is taken in scene coordinates and rounded to a whole point, since the simulated
    // mouse takes integer positions.
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre.toPoint());
  }
  // Renders once before saving, so the picture shows the state after the latest property changes.
  void save(const QString& name) const {
    frame();
    look::save(window.get(), name);
  }

  // The declaration order is part of the design, as members are destroyed in reverse. The clock
  // comes before the notices that use it, and the engine and clipboard come before the window,
  // host and root that depend on them.
  timing::FakeClock clock;
  app_test::AppEngine engine;
  NoticeHost notices;
  FakeClipboard clipboard;
  std::unique_ptr<QQuickWindow> window;
  std::unique_ptr<FakeHost> host;
  std::unique_ptr<QQuickItem> root;
};

// ---- running a dialog operation ----

template <typename T>
struct Outcome {
  // What a running dialog leaves for its test. It is held by shared_ptr from both sides: when a
  // failed check returns from the test early, the coroutine still has somewhere valid to write its
  // answer.
  bool done = false;
  // For a dialog that may be cancelled T is itself an optional, so there are two levels. The outer
  // one says that the operation has answered, the inner one whether the answer is a value or a
  // cancel.
  std::optional<T> value;
};
// The task and the outcome are taken by value, so they live in the coroutine's frame and survive
// the return of start(). A reference parameter would dangle at the first suspension.
template <typename T>
QCoro::Task<void> into(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> out) {
  // The value is stored before the flag is raised, so a test that has seen done may read the value
  // at once. A cancelled dialog's empty answer still fills the outer optional.
  out->value.emplace(co_await std::move(task));
  out->done = true;
}
// A Task<void> yields nothing to store, so true stands in for the answer. This lets tests of both
// kinds wait on the same Outcome type.
inline QCoro::Task<void> intoVoid(QCoro::Task<void> task, std::shared_ptr<Outcome<bool>> out) {
  co_await std::move(task);
  out->value = true;
  out->done = true;
}
// Starts the operation and returns without waiting. The task runs until its first suspension
// within this call; after that it moves on while the test spins the event loop, as the QTRY macros
// do. The Task returned by into() is dropped and the coroutine runs on by itself.
template <typename T>
std::shared_ptr<Outcome<T>> start(QCoro::Task<T> task) {
  auto out = std::make_shared<Outcome<T>>();
  into(std::move(task), out);
  return out;
}
// The same for operations without an answer. An operation that never suspends is already done when
// this returns, and memberProfile relies on that for the own id.
inline std::shared_ptr<Outcome<bool>> startVoid(QCoro::Task<void> task) {
  auto out = std::make_shared<Outcome<bool>>();
  intoVoid(std::move(task), out);
  return out;
}

// The answer of parsePeerAddress as one line: "found <id> [<name>]", "short <code>" or
// "problem <message>".
QString describe(const PeerAddress& address) {
  // Turns the three alternatives into text so that a single "expected" column can cover them all.
  // The brackets appear when a name is present, so an empty name would show as " []" and differ
  // from no name at all.
  if (const auto* found = std::get_if<PeerAddressFound>(&address))
    return QStringLiteral("found ") + found->id +
           (found->name ? QStringLiteral(" [") + *found->name + u']' : QString());
  if (const auto* code = std::get_if<PeerAddressShort>(&address)) return QStringLiteral("short ") + code->code;
  // std::get throws for an alternative not handled above, so one added later would show up as an
  // error and not as a wrong description.
  return QStringLiteral("problem ") + std::get<PeerAddressProblem>(address).message;
}

// The text zbarimg reads from the picture (all codes, one a line), or "" when it reads none.
QString zbarRead(const QImage& image) {
  // The directory removes itself and the picture when the function returns, on each of the paths
  // out.
  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("qr.png"));
  // The texts in angle brackets can never equal an expected link, so a failed comparison prints
  // the reason instead of an empty string.
  if (!image.save(file)) return QStringLiteral("<not saved>");
  QProcess zbar;
  zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), file});
  // waitForFinished is also false when the program could not be started, so a machine without
  // zbarimg ends up with this text too.
  if (!zbar.waitForFinished(30000)) return QStringLiteral("<zbarimg hung>");
  return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

QImage paintQr(const QString& data, int side) {
  QImage image(side, side, QImage::Format_RGB32);
  // Red is neither of the two colours a code is drawn in. A pixel the painter leaves out therefore
  // stays red and is counted as wrong, where a white background would hide the gap.
  image.fill(Qt::red);
  QPainter painter(&image);
  QrPainter(data).paint(painter, QSizeF(side, side));
  return image;
}

// A group signed by the node's own identity: me as owner, deputy, ordinary member or
// gone; `lan` an ordinary member, `binh` a deputy, `owner` the owner when it is not me.
const QString kGroupId = QStringLiteral("7c1f0f5e-1111-4222-8333-444455556666");
// Each id repeats its own digit, so the ids differ from the first character and their fingerprints
// differ as well.
const QString kLan = QStringLiteral("1111111111111111111111111111111111111111");
const QString kBinh = QStringLiteral("2222222222222222222222222222222222222222");
const QString kOwnerId = QStringLiteral("3333333333333333333333333333333333333333");

// Builds the group as seen from one role. "owner" gives me, Lan and Bình; "deputy" and "member"
// add the separate owner for four people; "left" gives the others without me. A role name that is
// none of the special ones yields an ordinary member.
Group makeGroup(ChatNode& node, const QString& myRole, GroupInvitePolicy policy = GroupInvitePolicy::everyone) {
  const QString me = node.identity().id();
  GroupMembers members;
  if (myRole != QStringLiteral("left")) members.insertOrAssign(me, QStringLiteral("Tôi"));
  members.insertOrAssign(kLan, QStringLiteral("Lan"));
  members.insertOrAssign(kBinh, QStringLiteral("Bình"));
  if (myRole != QStringLiteral("owner")) members.insertOrAssign(kOwnerId, QStringLiteral("Chủ"));
  GroupCreateOptions options;
  // Bình is a deputy in every variant, so each role can be tried on a deputy. The owner is named
  // by ownerId and is not listed among the admins.
  options.admins.insert(kBinh);
  if (myRole == QStringLiteral("deputy")) options.admins.insert(me);
  options.invitePolicy = policy;
  options.ownerId = myRole == QStringLiteral("owner") ? me : kOwnerId;
  return nodetest::NodeHarness::run(
      Group::create(node.identity(), me, kGroupId, members, QStringLiteral("Phòng Kế toán"), std::nullopt, 1, options));
}

// Makes the node know the three people by name without a connection or a saved contact. They
// therefore show as offline, and the group picker has exactly these three to offer.
void seedMembers(ChatNode& node) {
  inside(node)._peer(kLan, QStringLiteral("Lan"));
  inside(node)._peer(kBinh, QStringLiteral("Bình"));
  inside(node)._peer(kOwnerId, QStringLiteral("Chủ"));
}

// Joining the keys makes the order of the menu part of the comparison, and an empty menu becomes
// an empty string in the tables.
QString keysOf(const QList<dialogs::MemberAction>& actions) {
  QStringList keys;
  for (const auto& a : actions) keys << a.key;
  return keys.join(u',');
}

}  // namespace

// The dialog tests share one course: a node, a Scene, a dialog started as a coroutine, a wait for
// one of its items, then input and a wait for the outcome. The harness is declared before the
// Scene, so the dialogs are gone before the node they point to. Waiting for an item first is
// needed because the dialog need not be there when start() returns.
class TestPeople : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Runs once, before any scene: the QML here imports the Tessaro module and cannot load until its
  // types are registered.
  void initTestCase() { app_module::registerTypes(); }

  // A fresh watch for each test function and each data row, so a warning is charged to the row
  // that caused it.
  void init() { _watch = std::make_unique<app_test::QmlWarningWatch>(); }
  void cleanup() {
    // Objects given to deleteLater are destroyed here, while the watch is still in place. Warnings
    // raised during their destruction are then caught, and do not spill into the next test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The list is copied out before the watch goes, and the watch goes before QFAIL, which returns
    // from the function at once.
    const QStringList warnings = _watch->warnings();
    _watch.reset();
    if (!warnings.isEmpty()) QFAIL(qPrintable(QStringLiteral("QML warnings:\n") + warnings.join(u'\n')));
  }

  // ---- peer addresses ----

  void parsePeerAddress_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    const QString id = kPeer;
    const QString upper = kPeer.toUpper();
    const QString found = QStringLiteral("found ") + id;
    const QString p = QStringLiteral("problem ");

    QTest::newRow("empty") << "" << p + kEmpty();
    QTest::newRow("white space only") << " \t\n " << p + kEmpty();
    // U+FEFF is not white space to QChar, unlike the other two characters, so ordinary trimming
    // would leave it behind and this text would not count as empty.
    QTest::newRow("no-break space and byte-order mark only") << QStringLiteral("\u00A0\uFEFF\u2003") << p + kEmpty();
    QTest::newRow("bare id") << id << found;
    QTest::newRow("id in upper case") << upper << found;
    QTest::newRow("grouped id") << groupedPeerId(id) << found;
    // Separators of many kinds, but still exactly ten groups of four digits, so 40 remain once
    // they are dropped.
    QTest::newRow("id split over lines, with dots, colons and bars")
        << QStringLiteral("0123.4567:89ab|cdef\n0123;4567,89ab_cdef 0123\u00A04567") << found;
    QTest::newRow("zero-width spaces inside")
        << QStringLiteral("0123456789\u200Babcdef0123456789abcdef01234567") << found;
    QTest::newRow("byte-order mark around the id") << QStringLiteral("\uFEFF") + id + QStringLiteral("\uFEFF") << found;
    QTest::newRow("peer link") << peerLink(id) << found;
    QTest::newRow("link in upper case") << QStringLiteral("TESSARO://PEER/") + upper << found;
    // The slashes and the word "peer" are both optional. What makes it a link is the scheme with
    // its colon directly followed by the rest; the row with a space after the colon is the
    // counterpart.
    QTest::newRow("link without slashes") << QStringLiteral("tessaro:") + id << found;
    QTest::newRow("link without peer") << QStringLiteral("tessaro://") + id << found;
    QTest::newRow("link with a trailing slash") << QStringLiteral("tessaro://peer/") + id + u'/' << found;
    QTest::newRow("link inside a sentence")
        << QStringLiteral("Mã của mình nè: tessaro://peer/") + id + QStringLiteral(" nhớ thêm nhé") << found;
    QTest::newRow("link in angle brackets") << QStringLiteral("<tessaro://peer/") + id + u'>' << found;
    QTest::newRow("link in quotes") << QStringLiteral("\"tessaro://peer/") + id + QStringLiteral("\"") << found;
    QTest::newRow("link ends at a no-break space")
        << QStringLiteral("tessaro://peer/") + id + QStringLiteral("\u00A0xyz") << found;
    QTest::newRow("link with a name") << QStringLiteral("tessaro://peer/") + id + QStringLiteral("?name=Lan")
                                      << found + " [Lan]";
    // Both %20 and + decode to a space, and %E1%BB%8B to the single letter "ị". The result " Chị
    // Lan " then loses its outer spaces.
    QTest::newRow("link with an escaped name")
        << QStringLiteral("tessaro://peer/") + id + QStringLiteral("?name=%20Ch%E1%BB%8B+Lan%20")
        << found + " [Chị Lan]";
    // The name decodes to two spaces and is blank after trimming. It has to come back as no name,
    // since an empty one would be described with " []".
    QTest::newRow("link with a blank name")
        << QStringLiteral("tessaro://peer/") + id + QStringLiteral("?name=%20+") << found;
    // %30 is the digit 0, so the id has its 40 digits only after decoding.
    QTest::newRow("link with an escaped id")
        << QStringLiteral("tessaro://peer/%30123456789abcdef0123456789abcdef01234567") << found;
    QTest::newRow("link with a bad escape")
        << QStringLiteral("tessaro://peer/") + id + QStringLiteral("%zz") << p + kBrokenLink();
    QTest::newRow("link with a cut escape")
        << QStringLiteral("tessaro://peer/") + id + QStringLiteral("%4") << p + kBrokenLink();
    // The id in front is complete, yet a byte sequence in the name that is not valid UTF-8 makes
    // the whole link broken.
    QTest::newRow("link with an escape that is no UTF-8")
        << QStringLiteral("tessaro://peer/") + id + QStringLiteral("?name=%FF") << p + kBrokenLink();
    QTest::newRow("link with a port that is no number")
        << QStringLiteral("tessaro://peer:x/") + id << p + kBrokenLink();
    QTest::newRow("link with nothing inside") << QStringLiteral("tessaro://?name=Lan") << p + kLinkWithoutId();
    QTest::newRow("link of slashes only") << QStringLiteral("tessaro:///") << p + kLinkWithoutId();
    QTest::newRow("link with an IP address and a port")
        << QStringLiteral("tessaro://192.168.1.20:45821") << p + wrongLength(9);
    QTest::newRow("link with a short code drops the name")
        << QStringLiteral("tessaro://peer/0123-4567-89AB?name=Lan") << "short 0123456789ab";
    // With a space after the colon this is not taken as a link. The whole text is read as an id,
    // and letters such as "t" and "s" are not hexadecimal.
    QTest::newRow("scheme word alone is no link") << QStringLiteral("tessaro: ") + id << p + kNotHex();
    QTest::newRow("IP address") << "192.168.1.20" << p + kIpAddress();
    QTest::newRow("IP address with a port") << "10.0.0.5:45821" << p + kIpAddress();
    // These are Arabic-Indic digits that read 192. A check that accepts any Unicode digit would
    // call this an IP address; the expected answer is that the characters are not hexadecimal.
    QTest::newRow("IP address digits are ASCII only") << QStringLiteral("\u0661\u0669\u0662.168.1.20") << p + kNotHex();
    QTest::newRow("separators only") << "- . : |" << p + kNoIdCharacters();
    QTest::newRow("a sentence") << "xin chào bạn" << p + kNotHex();
    // The length is right, 39 and 1, so just the letter can be the reason. Together with the
    // sentence above, it shows that wrong characters are reported in preference to a wrong length.
    QTest::newRow("a letter past f") << id.left(39) + u'g' << p + kNotHex();
    // One digit short and one digit over. Only 12 digits, a short code, and 40, a full id, are
    // accepted lengths in this table, and the message carries the number that was counted.
    QTest::newRow("39 characters") << id.left(39) << p + wrongLength(39);
    QTest::newRow("41 characters") << id + u'8' << p + wrongLength(41);
    QTest::newRow("fingerprint form") << identity::fingerprint(id) << "short 0123456789ab";
    QTest::newRow("short code with spaces") << " 0123 4567 89ab "
                                            << "short 0123456789ab";
    // The own id is recognised after normalising, so grouping, upper case or a link around it make
    // no difference. The own short code has a message of its own.
    QTest::newRow("own id") << kOwn << p + kOwnId();
    QTest::newRow("own id grouped in upper case") << groupedPeerId(kOwn) << p + kOwnId();
    QTest::newRow("own link") << peerLink(kOwn) + QStringLiteral("?name=Me") << p + kOwnId();
    QTest::newRow("own short code") << identity::fingerprint(kOwn) << p + kOwnShortCode();
  }
  void parsePeerAddress() {
    QFETCH(QString, text);
    QFETCH(QString, expected);
    // The namespace has to be spelled out: inside the class the plain name finds this test slot
    // and hides the function. The same goes for qrSide further down.
    QCOMPARE(describe(peer_address::parsePeerAddress(text, kOwn)), expected);
  }

  void peerLinkAndGroupedId() {
    QCOMPARE(peerLink(kPeer), QStringLiteral("tessaro://peer/") + kPeer);
    QCOMPARE(describe(peer_address::parsePeerAddress(peerLink(kPeer), kOwn)), QStringLiteral("found ") + kPeer);
    const QString grouped = groupedPeerId(kPeer);
    QCOMPARE(grouped, QStringLiteral("01234567-89ABCDEF-01234567-89ABCDEF-01234567"));
    // Forty digits in groups of eight make five groups, with four dashes between them.
    QCOMPARE(grouped.size(), 44);
    // A last group that is not full stays short: twelve digits become eight and four, with no
    // padding and no dash at the end.
    QCOMPARE(groupedPeerId(QStringLiteral("0123456789ab")), QStringLiteral("01234567-89AB"));
    QCOMPARE(groupedPeerId(QString()), QString());
  }

  // ---- the own QR code ----

  void qrSide_data() {
    QTest::addColumn<QSizeF>("window");
    QTest::addColumn<double>("side");
    // The rows cover the four cases that can decide the side: the upper bound of 360, the lower
    // bound of 180, the width and the height.
    QTest::newRow("1280 x 720: capped at 360") << QSizeF(1280, 720) << 360.0;
    QTest::newRow("500 x 500: raised to 180") << QSizeF(500, 500) << 180.0;
    QTest::newRow("narrow: the width decides") << QSizeF(400, 900) << 280.0;
    QTest::newRow("short: the height decides") << QSizeF(1000, 600) << 270.0;
  }
  void qrSide() {
    QFETCH(QSizeF, window);
    QFETCH(double, side);
    QCOMPARE(qr_view::qrSide(window.width(), window.height()), side);
  }

  // A version-1 code in a 290-pixel square: modules of 10 pixels, the first dark module
  // (the finder's corner) 40 pixels from the edge, the quiet zone white.
  void qrGeometryOfVersionOne() {
    // Version 1 has 21 modules a side, and the quiet zone adds 4 on each side, 29 in all. With 290
    // pixels a module is exactly 10 wide, so module 0 starts at 4 * 10 = 40 and module 1 at 50.
    const QrPainter painter(QStringLiteral("HELLO"));
    QCOMPARE(painter.version(), 1);
    QCOMPARE(painter.moduleCount(), 21);
    QCOMPARE(QrPainter::edge(0, 21, 290), 40.0);
    QCOMPARE(QrPainter::edge(1, 21, 290), 50.0);
    const QImage image = paintQr(QStringLiteral("HELLO"), 290);
    // Pixels 39 and 40 lie on the two sides of the first edge, and 49 is the last pixel of module
    // 0, so an offset of one pixel in either direction is noticed.
    QCOMPARE(image.pixel(39, 39), qRgb(255, 255, 255));
    QCOMPARE(image.pixel(40, 40), qRgb(0, 0, 0));
    QCOMPARE(image.pixel(49, 40), qRgb(0, 0, 0));
    QCOMPARE(image.pixel(40, 49), qRgb(0, 0, 0));
    QCOMPARE(image.pixel(289, 289), qRgb(255, 255, 255));
    // The finder's ring: 7 dark modules, then the white separator at module 7.
    QCOMPARE(image.pixel(40 + 6 * 10 + 9, 40), qRgb(0, 0, 0));
    QCOMPARE(image.pixel(40 + 7 * 10, 45), qRgb(255, 255, 255));
    // One module in and one down is the white ring inside the finder's dark border. A finder drawn
    // as a solid block would fail here.
    QCOMPARE(image.pixel(40 + 10, 40 + 10), qRgb(255, 255, 255));
  }

  // The own peer link needs version 4 at level M.
  void peerLinkNeedsVersionFour() {
    // The link is 15 characters of prefix and 40 of id, 55 bytes. Level M holds 42 bytes in
    // version 3 and 62 in version 4. A version has 17 + 4 * version modules a side, here 33. A
    // longer link format could move the code to a larger version.
    const QrPainter painter(peerLink(kPeer));
    QCOMPARE(painter.version(), 4);
    QCOMPARE(painter.moduleCount(), 33);
  }

  // At sizes where a module is not a whole number of pixels every pixel still takes the
  // colour of the module its centre lies in: no seam, no overlap, and the code reads back.
  void qrPaintsEveryModuleExactly_data() {
    QTest::addColumn<int>("side");
    // With the quiet zone the code is 33 + 8 = 41 modules wide, so these sides give about 8.78,
    // 7.34 and 4.39 pixels a module and none of them a whole number.
    QTest::newRow("360") << 360;
    QTest::newRow("301") << 301;
    QTest::newRow("180") << 180;
  }
  void qrPaintsEveryModuleExactly() {
    QFETCH(int, side);
    const QString link = peerLink(kPeer);
    const QrPainter painter(link);
    const int n = painter.moduleCount();
    const QImage image = paintQr(link, side);
    int wrong = 0;
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        // Works backwards from the pixel's centre to its module. At side 360, x = 34 gives 34.5 *
        // 41 / 360 = 3.93, so module -1 in the quiet zone, while x = 35 gives 4.04 and so module
        // 0. floor is applied before the 4 is taken off, which keeps negative modules right.
        const double cx = x + 0.5, cy = y + 0.5;
        const int c = int(std::floor(cx * (n + 8) / side)) - 4;
        const int r = int(std::floor(cy * (n + 8) / side)) - 4;
        // Rows and columns run from -4 to n + 3 here, so isDark has to answer false outside the
        // code instead of reading past its modules.
        const bool dark = painter.isDark(r, c);
        // Mismatches are counted, not compared one by one, so a failure tells how much of the
        // picture is off.
        if (image.pixel(x, y) != (dark ? qRgb(0, 0, 0) : qRgb(255, 255, 255))) ++wrong;
      }
    }
    QCOMPARE(wrong, 0);
    QCOMPARE(zbarRead(image), link);
  }

  void qrOfDataTooLongIsWhite() {
    // 8000 letters are more than any QR version can hold. The painter then reports no modules and
    // still paints the square white over the red, so the caller gets a blank square.
    const QString huge(8000, u'x');
    const QrPainter painter(huge);
    QCOMPARE(painter.moduleCount(), 0);
    const QImage image = paintQr(huge, 100);
    QCOMPARE(image.pixel(50, 50), qRgb(255, 255, 255));
  }

  // The dialog: the code of the own link on white, in the dark theme too, placed on whole
  // device pixels however the layout puts it; the copy button copies the link, not the
  // grouped id, and tells so.
  void myQrDialog_data() {
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QSize>("window");
    QTest::newRow("light, wide") << false << QSize(1280, 720);
    QTest::newRow("dark, wide") << true << QSize(1280, 720);
    QTest::newRow("light, narrow") << false << QSize(500, 640);
  }
  void myQrDialog() {
    QFETCH(bool, dark);
    QFETCH(QSize, window);
    nodetest::NodeHarness harness;
    nodetest::TestNode& me = harness.addStarted(QStringLiteral("me"));
    Scene scene(window.width(), window.height(), dark);
    // The operation stays pending for as long as the dialog is open, so its end, checked on the
    // last line, shows that the button really closed it.
    auto shown = startVoid(qr_view::showMyQrCode(scene.page(), &me.node()));
    QTRY_VERIFY(scene.inTop("myQrArt") != nullptr);
    auto* art = qobject_cast<QrCodeArt*>(scene.inTop("myQrArt"));
    QVERIFY(art != nullptr);
    QCOMPARE(art->size(), qr_view::qrSide(window.width(), window.height()));
    const QString link = peerLink(me.id());
    QCOMPARE(art->data(), link);
    QCOMPARE(scene.inTop("myQrFingerprint")->property("text").toString(), identity::fingerprint(me.id()));
    // The grouped id reads back as it is; each group stays on one line.
    QQuickItem* grouped = scene.inTop("myQrGroupedId");
    const QString shownId = grouped->property("text").toString();
    // The shown text carries zero-width spaces as places where a line may break. They are taken
    // out for the comparison, but the parse below gets the text as it stands, as a user would copy
    // it.
    QCOMPARE(QString(shownId).remove(QChar(0x200B)), groupedPeerId(me.id()));
    // A different own id is passed on purpose. With the node's real id the parser would answer
    // that this is the reader's own code and not find anyone.
    QVERIFY(std::holds_alternative<PeerAddressFound>(
        peer_address::parsePeerAddress(shownId, QString(40, QLatin1Char('0')))));
    scene.frame();
    // Visits the start of each group. A dash is followed by a zero-width space, so the next group
    // begins two characters after the dash: with the first dash at 8, the space is at 9 and the
    // next group at 10.
    for (qsizetype at = 0; at < shownId.size(); at = shownId.indexOf(QLatin1Char('-'), at) + 2) {
      const qsizetype end = shownId.indexOf(QLatin1Char('-'), at);
      // The dash belongs to the group before it and must stay on that line. The last group has no
      // dash, so its final character is used.
      const int last = int(end < 0 ? shownId.size() - 1 : end);
      QRectF first, tail;
      QMetaObject::invokeMethod(grouped, "positionToRectangle", Q_RETURN_ARG(QRectF, first), Q_ARG(int, int(at)));
      QMetaObject::invokeMethod(grouped, "positionToRectangle", Q_RETURN_ARG(QRectF, tail), Q_ARG(int, last));
      QCOMPARE(tail.y(), first.y());
      // The loop has to end here. Without a further dash indexOf gives -1, the step would set the
      // position to 1, and the loop would never finish.
      if (end < 0) break;
    }
    QCOMPARE(scene.inTop("myQrName")->property("text").toString(), me->identity().name() + qr_view::kShortCodeSuffix());

    scene.frame();
    const double ratio = scene.window->effectiveDevicePixelRatio();
    const QPointF at = art->canvas()->mapToScene(QPointF(0, 0));
    // Scene coordinates are in logical pixels, so the position is multiplied by the ratio first.
    // It is on a whole device pixel exactly when rounding changes nothing.
    QCOMPARE(std::round(at.x() * ratio), at.x() * ratio);
    QCOMPARE(std::round(at.y() * ratio), at.y() * ratio);
    const QImage frame = scene.frame();
    // The cut-out is in device pixels, as the grabbed frame is, and has 8 more on each side so
    // that rounding cannot trim the code.
    const QRect box = QRectF(at * ratio, QSizeF(art->size(), art->size()) * ratio).toRect().adjusted(-8, -8, 8, 8);
    QCOMPARE(zbarRead(frame.copy(box)), link);
    scene.save(QStringLiteral("my_qr_%1_%2x%3").arg(dark ? "dark" : "light").arg(window.width()).arg(window.height()));

    scene.click(scene.inTop("myQrCopy"));
    QTRY_COMPARE(scene.clipboard.value, link);
    QCOMPARE(scene.notices.text(), qr_view::kCopiedNotice());
    scene.click(scene.inTop("dialogAction"));
    QTRY_VERIFY(shown->done);
  }

  // A painted item that moves by a fraction of a pixel moves its drawing back onto whole
  // pixels.
  void qrArtSnapsToDevicePixels() {
    Scene scene(400, 400);
    QQmlComponent component(&scene.engine);
    component.setData(
        "import QtQuick\nimport Tessaro\nItem { x: 10.3; y: 7.6; QrCodeArt { objectName: \"art\"; "
        "x: 0.45; size: 200.5; data: \"tessaro://peer/x\" } }",
        app_test::sceneUrl("ArtScene.qml"));
    std::unique_ptr<QQuickItem> holder(qobject_cast<QQuickItem*>(component.create()));
    QVERIFY2(holder, qPrintable(component.errorString()));
    // This sets the visual parent alone. The unique_ptr still owns the item, and being declared
    // after the scene it deletes the item before the window goes.
    holder->setParentItem(scene.page());
    scene.frame();
    auto* art = holder->findChild<QrCodeArt*>(QStringLiteral("art"));
    QVERIFY(art != nullptr);
    const double ratio = scene.window->effectiveDevicePixelRatio();
    // The item starts at x = 10.3 + 0.45 = 10.75, so it does not pass by chance at a ratio of 1.
    // The check is retried because the correction may arrive one frame later.
    QTRY_COMPARE(std::round(art->canvas()->mapToScene(QPointF()).x() * ratio),
                 art->canvas()->mapToScene(QPointF()).x() * ratio);
    // Only the parent moves; the art item's own x stays 0.45. The drawing therefore has to follow
    // changes of its position in the scene and not just of its own geometry.
    holder->setX(31.7);
    scene.frame();
    QTRY_COMPARE(std::round(art->canvas()->mapToScene(QPointF()).x() * ratio),
                 art->canvas()->mapToScene(QPointF()).x() * ratio);
    QCOMPARE(std::round(art->canvas()->mapToScene(QPointF()).y() * ratio),
             art->canvas()->mapToScene(QPointF()).y() * ratio);
  }

  // ---- the add-person dialog on a seeded node ----

  void addPersonRefusals_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error");
    QTest::newRow("empty") << QString() << kEmpty();
    QTest::newRow("IP address") << "192.168.1.4" << kIpAddress();
    QTest::newRow("39 characters") << kPeer.left(39) << wrongLength(39);
    // A well-formed short code, so the parser accepts it. The refusal comes from the lookup,
    // because this new node knows nobody with that code.
    QTest::newRow("short code of nobody") << "9999-8888-7777" << add_person::kNoMatch();
  }
  void addPersonRefusals() {
    QFETCH(QString, text);
    QFETCH(QString, error);
    nodetest::NodeHarness harness;
    nodetest::TestNode& me = harness.addStarted(QStringLiteral("me"));
    Scene scene;
    auto answer = start(add_person::showAddPerson(scene.page(), &me.node()));
    QTRY_VERIFY(scene.inTop("addPersonIdField") != nullptr);
    scene.inTop("addPersonIdField")->setProperty("text", text);
    scene.click(scene.inTop("dialogAction"));
    QQuickItem* errorLine = scene.inTop("addPersonError");
    QTRY_VERIFY(errorLine->isVisible());
    QCOMPARE(errorLine->property("text").toString(), error);
    // A refusal keeps the operation pending and the dialog open, which is also why the pointer to
    // the error line may still be used below.
    QVERIFY(!answer->done);
    // The error goes with the next change of the field, and the text stays.
    scene.inTop("addPersonIdField")->setProperty("text", text + u' ');
    QTRY_VERIFY(!errorLine->isVisible());
    // Checked before the cancel, to show that the refused submit saved nobody.
    QCOMPARE(me->store().contacts().size(), 0);
    scene.click(scene.inTop("dialogCancel"));
    QTRY_VERIFY(answer->done);
    // The outer value is there because the dialog has answered. The inner one is empty, and that
    // is how a cancel reads.
    QVERIFY(!answer->value->has_value());
  }

  void addPersonRefusesTheOwnCodes() {
    nodetest::NodeHarness harness;
    nodetest::TestNode& me = harness.addStarted(QStringLiteral("me"));
    Scene scene;
    auto answer = start(add_person::showAddPerson(scene.page(), &me.node()));
    QTRY_VERIFY(scene.inTop("addPersonIdField") != nullptr);
    // These texts are made from the node's own id, which exists only once the node does, so they
    // are tried in a loop. The dialog stays open between the two, and the second error has to
    // replace the first.
    for (const auto& [text, error] :
         {std::pair{peerLink(me.id()), kOwnId()}, std::pair{identity::fingerprint(me.id()), kOwnShortCode()}}) {
      scene.inTop("addPersonIdField")->setProperty("text", text);
      scene.click(scene.inTop("dialogAction"));
      QTRY_COMPARE(scene.inTop("addPersonError")->property("text").toString(), error);
    }
    QVERIFY(!answer->done);
    QTest::keyClick(scene.window.get(), Qt::Key_Escape);
    QTRY_VERIFY(answer->done);
  }

  // A link with a name: the preview while typing, the link's name handed to the node
  // unless a nickname is typed; the dialog closes with the id after the save.
  void addPersonByLink_data() {
    QTest::addColumn<QString>("nickname");
    QTest::addColumn<QString>("saved");
    QTest::newRow("the link's name") << QString() << "Lan Anh";
    // The outer spaces are not saved, while the spaces and the dash inside the nickname are kept.
    QTest::newRow("the nickname wins") << "  Chị Lan - Phòng Kế toán "
                                       << "Chị Lan - Phòng Kế toán";
  }
  void addPersonByLink() {
    QFETCH(QString, nickname);
    QFETCH(QString, saved);
    nodetest::NodeHarness harness;
    nodetest::TestNode& me = harness.addStarted(QStringLiteral("me"));
    Scene scene;
    auto answer = start(add_person::showAddPerson(scene.page(), &me.node()));
    QTRY_VERIFY(scene.inTop("addPersonIdField") != nullptr);
    // The link sits in a sentence and ends at the space before "cảm", so the decoded name is "Lan
    // Anh" without the words that follow.
    scene.inTop("addPersonIdField")
        ->setProperty(
            "text", QStringLiteral("Thêm mình nhé tessaro://peer/") + kPeer + QStringLiteral("?name=Lan%20Anh cảm ơn"));
    QTRY_VERIFY(scene.inTop("addPersonPreview")->isVisible());
    // The node has never met this id, so the preview says the name is unknown, even though the
    // link carries one that will be used for saving.
    QCOMPARE(scene.inTop("addPersonPreviewTitle")->property("text").toString(), add_person::kUnknownName());
    QCOMPARE(scene.inTop("addPersonPreviewSubtitle")->property("text").toString(),
             add_person::kUnknownNameLine() + identity::fingerprint(kPeer));
    scene.inTop("addPersonNickname")->setProperty("text", nickname);
    scene.save(QStringLiteral("add_person_link"));
    scene.click(scene.inTop("dialogAction"));
    QTRY_VERIFY(answer->done);
    // value_or turns a cancelled answer into an empty string, so the comparison fails with
    // readable text instead of reading an empty optional.
    QCOMPARE(answer->value->value_or(QString()), kPeer);
    QVERIFY(me->isSavedContact(kPeer));
    QCOMPARE(me->store().contact(kPeer)->name, saved);
  }

  // A colleague seen on the network: the preview shows their name and fingerprint.
  void addPersonPreviewOfAKnownPeer() {
    nodetest::NodeHarness harness;
    nodetest::TestNode& me = harness.addStarted(QStringLiteral("me"));
    // Known to the node but not saved as a contact, which is enough for the preview to find the
    // name.
    inside(me)._peer(kPeer, QStringLiteral("Trần Văn Bình"));
    Scene scene;
    auto answer = start(add_person::showAddPerson(scene.page(), &me.node()));
    QTRY_VERIFY(scene.inTop("addPersonIdField") != nullptr);
    scene.inTop("addPersonIdField")->setProperty("text", groupedPeerId(kPeer));
    QTRY_COMPARE(scene.inTop("addPersonPreviewTitle")->property("text").toString(), QStringLiteral("Trần Văn Bình"));
    QCOMPARE(scene.inTop("addPersonPreviewSubtitle")->property("text").toString(), identity::fingerprint(kPeer));
    QTest::keyClick(scene.window.get(), Qt::Key_Escape);
    QTRY_VERIFY(answer->done);
  }

  // A short code: two matches warn while typing and refuse on submit; one match asks
  // "Đúng người này chứ?" and adds nobody on "Không phải", the person on "Thêm".
  void addPersonByShortCode() {
    nodetest::NodeHarness harness;
    nodetest::TestNode& me = harness.addStarted(QStringLiteral("me"));
    // The twins share their first 12 digits and so their short code; the 28 digits after them make
    // 40 and tell the two apart. The third id has a code that nobody else has.
    const QString twinA = QStringLiteral("abcdef012345") + QString(28, u'1');
    const QString twinB = QStringLiteral("abcdef012345") + QString(28, u'2');
    const QString single = QStringLiteral("fedcba987654") + QString(28, u'3');
    inside(me)._peer(twinA, QStringLiteral("An"));
    inside(me)._peer(twinB, QStringLiteral("Ân"));
    inside(me)._peer(single, QStringLiteral("Cường"));
    Scene scene;
    auto answer = start(add_person::showAddPerson(scene.page(), &me.node()));
    QTRY_VERIFY(scene.inTop("addPersonIdField") != nullptr);
    // Kept so that the test can later recognise the same dialog once the confirmation above it has
    // closed.
    QQuickItem* dialog = scene.top();

    // Typed in upper case with dashes while the ids are in lower case, so the code is normalised
    // before it is matched.
    scene.inTop("addPersonIdField")->setProperty("text", QStringLiteral("ABCD-EF01-2345"));
    QTRY_VERIFY(scene.inTop("addPersonWarning")->isVisible());
    QCOMPARE(scene.inTop("addPersonWarning")->property("text").toString(), add_person::manyMatches(2));
    scene.save(QStringLiteral("add_person_two_matches"));
    scene.click(scene.inTop("dialogAction"));
    QTRY_COMPARE(scene.inTop("addPersonError")->property("text").toString(), add_person::manyMatches(2));

    scene.inTop("addPersonIdField")->setProperty("text", identity::fingerprint(single));
    QTRY_COMPARE(scene.inTop("addPersonPreviewTitle")->property("text").toString(), QStringLiteral("Cường"));
    scene.inTop("addPersonNickname")->setProperty("text", QStringLiteral("Anh Cường"));
    scene.click(scene.inTop("dialogAction"));
    QTRY_VERIFY(scene.inTop("confirmPersonName") != nullptr);
    QCOMPARE(scene.top()->property("title").toString(), add_person::kConfirmTitle());
    // The confirmation shows the name the node knows, not the nickname just typed, since the
    // question is whether this is the right person.
    QCOMPARE(scene.inTop("confirmPersonName")->property("text").toString(), QStringLiteral("Cường"));
    QCOMPARE(scene.inTop("confirmPersonId")->property("text").toString().remove(QChar(0x200B)),
             add_person::kConfirmFullId() + groupedPeerId(single));
    scene.save(QStringLiteral("add_person_confirm"));
    // The front dialog is now the confirmation, so this cancels the question alone. The dialog
    // underneath comes back with its fields, and nothing has been saved or answered.
    scene.click(scene.inTop("dialogCancel"));
    QTRY_COMPARE(scene.top(), dialog);
    QVERIFY(!me->isSavedContact(single));
    QVERIFY(!answer->done);

    scene.click(scene.inTop("dialogAction"));
    // This wait has to stand between the two clicks. Both buttons are called "dialogAction", and
    // an early second click would hit the first dialog again.
    QTRY_VERIFY(scene.inTop("confirmPersonName") != nullptr);
    scene.click(scene.inTop("dialogAction"));
    QTRY_VERIFY(answer->done);
    QCOMPARE(answer->value->value_or(QString()), single);
    QVERIFY(me->isSavedContact(single));
  }

  void addPersonPaste() {
    nodetest::NodeHarness harness;
    nodetest::TestNode& me = harness.addStarted(QStringLiteral("me"));
    Scene scene;
    auto answer = start(add_person::showAddPerson(scene.page(), &me.node()));
    QTRY_VERIFY(scene.inTop("addPersonPaste") != nullptr);
    // Spaces, a line break and a byte-order mark count as an empty clipboard, so the field is not
    // filled with something invisible.
    scene.clipboard.value = QStringLiteral(" \n\uFEFF ");
    scene.click(scene.inTop("addPersonPaste"));
    QTRY_VERIFY(scene.inTop("addPersonError")->isVisible());
    QCOMPARE(scene.inTop("addPersonError")->property("text").toString(), add_person::kEmptyClipboard());
    scene.clipboard.value = QStringLiteral("  ") + peerLink(kPeer) + QStringLiteral("\n");
    scene.click(scene.inTop("addPersonPaste"));
    // What reaches the field is the link without the spaces and the line break around it. The
    // earlier error goes away with it.
    QTRY_COMPARE(scene.inTop("addPersonIdField")->property("text").toString(), peerLink(kPeer));
    QVERIFY(!scene.inTop("addPersonError")->isVisible());
    QVERIFY(scene.inTop("addPersonPreview")->isVisible());
    QTest::keyClick(scene.window.get(), Qt::Key_Escape);
    QTRY_VERIFY(answer->done);
  }

  // The scan button explains and opens no camera; "Mã QR của tôi" opens the own code on
  // top, and closing it comes back to the fields as they were.
  void addPersonScanAndOwnCode() {
    nodetest::NodeHarness harness;
    nodetest::TestNode& me = harness.addStarted(QStringLiteral("me"));
    Scene scene;
    auto answer = start(add_person::showAddPerson(scene.page(), &me.node()));
    QTRY_VERIFY(scene.inTop("addPersonScan") != nullptr);
    QQuickItem* dialog = scene.top();
    // Not a usable id. It just has to come through both dialogs opened on top, as the comparison
    // near the end checks.
    scene.inTop("addPersonIdField")->setProperty("text", QStringLiteral("abc"));
    scene.click(scene.inTop("addPersonScan"));
    QTRY_VERIFY(scene.inTop("problemMessage") != nullptr);
    QCOMPARE(scene.top()->property("title").toString(), add_person::kScanTitle());
    QCOMPARE(scene.inTop("problemMessage")->property("text").toString(), add_person::kScanMessage());
    scene.save(QStringLiteral("add_person_scan"));
    scene.click(scene.inTop("dialogAction"));
    QTRY_COMPARE(scene.top(), dialog);
    scene.click(scene.inTop("addPersonMyQr"));
    QTRY_VERIFY(scene.inTop("myQrArt") != nullptr);
    scene.click(scene.inTop("dialogAction"));
    QTRY_COMPARE(scene.top(), dialog);
    QCOMPARE(scene.inTop("addPersonIdField")->property("text").toString(), QStringLiteral("abc"));
    QTest::keyClick(scene.window.get(), Qt::Key_Escape);
    QTRY_VERIFY(answer->done);
  }

  void addPersonLooks() {
    nodetest::NodeHarness harness;
    nodetest::TestNode& me = harness.addStarted(QStringLiteral("me"));
    for (bool dark : {false, true}) {
      for (QSize size : {QSize(1100, 720), QSize(440, 640)}) {
        // Made inside the loop so that one scene, with its host, is gone before the next one
        // installs its own.
        Scene scene(size.width(), size.height(), dark);
        auto answer = start(add_person::showAddPerson(scene.page(), &me.node()));
        QTRY_VERIFY(scene.inTop("addPersonIdField") != nullptr);
        scene.save(QStringLiteral("add_person_empty_%1_%2").arg(dark ? "dark" : "light").arg(size.width()));
        // Submitting the empty field is the simplest way to bring up the error line for the second
        // picture.
        scene.click(scene.inTop("dialogAction"));
        QTRY_VERIFY(scene.inTop("addPersonError")->isVisible());
        scene.save(QStringLiteral("add_person_error_%1_%2").arg(dark ? "dark" : "light").arg(size.width()));
        QTest::keyClick(scene.window.get(), Qt::Key_Escape);
        QTRY_VERIFY(answer->done);
      }
    }
  }

  // ---- group members ----

  void memberActions_data() {
    QTest::addColumn<QString>("me");
    QTest::addColumn<QString>("member");
    QTest::addColumn<QString>("expected");
    // The expected keys are in menu order, so a changed order fails as much as a missing action
    // does.
    QTest::newRow("owner on a member") << "owner"
                                       << "lan"
                                       << "promote,transfer,remove";
    QTest::newRow("owner on a deputy") << "owner"
                                       << "binh"
                                       << "demote,transfer,remove";
    QTest::newRow("owner on himself") << "owner"
                                      << "me"
                                      << "";
    QTest::newRow("deputy on a member") << "deputy"
                                        << "lan"
                                        << "remove";
    QTest::newRow("deputy on a deputy") << "deputy"
                                        << "binh"
                                        << "";
    QTest::newRow("deputy on the owner") << "deputy"
                                         << "owner"
                                         << "";
    QTest::newRow("member on a member") << "member"
                                        << "lan"
                                        << "";
    QTest::newRow("member on a deputy") << "member"
                                        << "binh"
                                        << "";
    QTest::newRow("member on the owner") << "member"
                                         << "owner"
                                         << "";
    QTest::newRow("gone, on a member") << "left"
                                       << "lan"
                                       << "";
    QTest::newRow("gone, on a deputy") << "left"
                                       << "binh"
                                       << "";
  }
  void memberActions() {
    QFETCH(QString, me);
    QFETCH(QString, member);
    QFETCH(QString, expected);
    nodetest::NodeHarness harness;
    // The rules need the node's identity and not its network, so the node is added without being
    // started.
    nodetest::TestNode& node = harness.add(QStringLiteral("me"));
    const Group group = makeGroup(node.node(), me);
    // A name that is none of the three, here "me", stands for the node's own id.
    const QString id = member == "lan" ? kLan : member == "binh" ? kBinh : member == "owner" ? kOwnerId : node.id();
    QCOMPARE(keysOf(dialogs::groupMemberActions(node.node(), group, id)), expected);
  }

  void memberLabels() {
    nodetest::NodeHarness harness;
    nodetest::TestNode& node = harness.add(QStringLiteral("me"));
    const Group group = makeGroup(node.node(), QStringLiteral("owner"));
    const auto actions = dialogs::groupMemberActions(node.node(), group, kBinh);
    // The size is checked before the entries are read by index, as the list must not be read past
    // its end.
    QCOMPARE(actions.size(), 3);
    QCOMPARE(actions[0].label, QStringLiteral("Thu hồi quyền phó nhóm"));
    QCOMPARE(actions[1].label, QStringLiteral("Chuyển quyền trưởng nhóm"));
    QCOMPARE(actions[2].label, QStringLiteral("Mời ra khỏi nhóm"));
    QCOMPARE(dialogs::groupMemberActions(node.node(), group, kLan)[0].label, QStringLiteral("Phong làm phó nhóm"));
    QCOMPARE(dialogs::groupRoleLabel(group, node.id()), std::optional<QString>(QStringLiteral("Trưởng nhóm")));
    QCOMPARE(dialogs::groupRoleLabel(group, kBinh), std::optional<QString>(QStringLiteral("Phó nhóm")));
    // An ordinary member has no label at all, which is different from an empty one.
    QCOMPARE(dialogs::groupRoleLabel(group, kLan), std::nullopt);
  }

  void memberActionTexts_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("button");
    QTest::newRow("promote") << "promote"
                             << "Phong phó nhóm"
                             << "Lan sẽ đổi được tên nhóm, ảnh nhóm, thêm thành viên và mời thành viên thường ra khỏi "
                                "\"Kế toán\"."
                             << "Phong";
    QTest::newRow("demote") << "demote"
                            << "Thu hồi quyền phó nhóm"
                            << "Lan trở lại là thành viên thường của \"Kế toán\"."
                            << "Thu hồi";
    QTest::newRow("transfer") << "transfer"
                              << "Chuyển quyền trưởng nhóm"
                              << "Lan sẽ là trưởng nhóm của \"Kế toán\". Bạn trở thành phó nhóm và không lấy lại "
                                 "quyền trưởng nhóm được nữa."
                              << "Chuyển quyền";
    QTest::newRow("remove") << "remove"
                            << "Mời ra khỏi nhóm"
                            << "Mời Lan ra khỏi \"Kế toán\"?"
                            << "Mời ra";
  }
  void memberActionTexts() {
    QFETCH(QString, key);
    QFETCH(QString, title);
    QFETCH(QString, message);
    QFETCH(QString, button);
    const auto texts = dialogs::memberActionTexts(key, QStringLiteral("Lan"), QStringLiteral("Kế toán"));
    QVERIFY(texts.has_value());
    QCOMPARE(texts->title, title);
    QCOMPARE(texts->message, message);
    QCOMPARE(texts->button, button);
    // A key outside the four has no texts, so the answer is empty instead of a default question.
    QVERIFY(!dialogs::memberActionTexts(QStringLiteral("kick"), QStringLiteral("Lan"), QStringLiteral("x")));
  }

  // The members dialog: the count, the rows by name with the own row "(bạn)" online and
  // inert, the menus; a chosen action asks first.
  void membersDialog() {
    nodetest::NodeHarness harness;
    nodetest::TestNode& me = harness.addStarted(QStringLiteral("me"));
    seedMembers(me.node());
    const Group group = makeGroup(me.node(), QStringLiteral("owner"));
    for (bool dark : {false, true}) {
      Scene scene(900, 760, dark);
      QStringList opened;
      auto shown = startVoid(
          dialogs::showMembersDialog(scene.page(), &me.node(), group, [&](const QString& id) { opened << id; }));
      QTRY_VERIFY(scene.inTop("membersList") != nullptr);
      QCOMPARE(scene.top()->property("title").toString(), QStringLiteral("Thành viên (3)"));
      auto* vm = scene.top()->property("vm").value<MembersDialogModel*>();
      QVERIFY(vm != nullptr);
      PersonListModel* rows = vm->rows();
      QCOMPARE(rows->count(), 3);
      // The group enters me as "Tôi", yet the own row has to show the name from the identity.
      const QString myName = me->identity().name();
      QStringList order;
      for (const PersonRow& r : rows->rows()) order << r.name;
      // The expected order is computed because the own name is read from the node. Lower-casing
      // both sides keeps capitals from deciding the order.
      QStringList sorted = {QStringLiteral("Bình"), QStringLiteral("Lan"), myName};
      std::sort(sorted.begin(), sorted.end(),
                [](const QString& a, const QString& b) { return a.toLower() < b.toLower(); });
      QCOMPARE(order, sorted);
      for (const PersonRow& r : rows->rows()) {
        if (r.id == me.id()) {
          QCOMPARE(r.titleSuffix, QStringLiteral(" (bạn)"));
          QCOMPARE(r.online, std::optional<bool>(true));
          QVERIFY(r.inert);
          QVERIFY(!r.menu);
          QCOMPARE(r.badge, QStringLiteral("Trưởng nhóm"));
        } else {
          QVERIFY(r.menu);
          QCOMPARE(r.subtitle, identity::fingerprint(r.id));
        }
      }
      QVERIFY(scene.inTop("membersAdd")->isVisible());
      scene.save(QStringLiteral("members_%1").arg(dark ? "dark" : "light"));
      QQuickItem* dialog = scene.top();
      rows->activate(me.id());  // the own row does nothing
      // The action is chosen on the model, which skips opening the menu by mouse. Being asked
      // first is what is tested, and the cancel below leaves the group unchanged for the second
      // theme.
      rows->chooseMenu(kLan, QStringLiteral("remove"));
      QTRY_VERIFY(scene.top() != dialog);
      QCOMPARE(scene.top()->property("title").toString(), QStringLiteral("Mời ra khỏi nhóm"));
      scene.save(QStringLiteral("members_confirm_%1").arg(dark ? "dark" : "light"));
      scene.click(scene.inTop("dialogCancel"));
      QTRY_COMPARE(scene.top(), dialog);
      scene.click(scene.inTop("dialogAction"));
      QTRY_VERIFY(shown->done);
    }
  }

  void membersDialogOfAGroupLeft() {
    nodetest::NodeHarness harness;
    nodetest::TestNode& me = harness.addStarted(QStringLiteral("me"));
    seedMembers(me.node());
    Scene scene;
    // Somebody who has left is not among the members, so no row may offer a menu and nobody can be
    // added.
    auto shown = startVoid(dialogs::showMembersDialog(scene.page(), &me.node(), makeGroup(me.node(), "left"), {}));
    QTRY_VERIFY(scene.inTop("membersList") != nullptr);
    auto* vm = scene.top()->property("vm").value<MembersDialogModel*>();
    for (const PersonRow& r : vm->rows()->rows()) QVERIFY(!r.menu);
    QVERIFY(!scene.inTop("membersAdd")->isVisible());
    QTest::keyClick(scene.window.get(), Qt::Key_Escape);
    QTRY_VERIFY(shown->done);
  }

  void inviteRule() {
    nodetest::NodeHarness harness;
    nodetest::TestNode& me = harness.add(QStringLiteral("me"));
    // The models are built without a scene, as the rule depends only on the group and the own
    // role. An ordinary member may invite under "everyone" but not under "admins".
    MembersDialogModel admins(&me.node(), makeGroup(me.node(), "member", GroupInvitePolicy::admins), {});
    QVERIFY(!admins.canAdd());
    MembersDialogModel everyone(&me.node(), makeGroup(me.node(), "member", GroupInvitePolicy::everyone), {});
    QVERIFY(everyone.canAdd());
  }

  // The picker keeps the peers' order, filters by lower-cased name, counts the ticked
  // people hidden by the search and answers them in ticking order.
  void createGroupPicker() {
    nodetest::NodeHarness harness;
    nodetest::TestNode& me = harness.addStarted(QStringLiteral("me"));
    seedMembers(me.node());
    Scene scene;
    auto answer = start(dialogs::showCreateGroupDialog(scene.page(), &me.node()));
    QTRY_VERIFY(scene.inTop("pickList") != nullptr);
    auto* vm = scene.top()->property("vm").value<PickPeersModel*>();
    QCOMPARE(vm->rows()->count(), 3);
    // Ticked in the opposite order to the expected one by id, so the answer below can only match
    // if ticking order is kept.
    vm->toggle(kBinh);
    vm->toggle(kLan);
    // Lower-cased, "ch" is found in "chủ" but in neither "lan" nor "bình". The one row left is
    // thus an unticked person, and both ticked ones are hidden yet still counted.
    vm->setSearch(QStringLiteral("CH"));
    QCOMPARE(vm->rows()->count(), 1);
    QCOMPARE(vm->pickedText(), QStringLiteral("Đã chọn 2"));
    vm->setName(QStringLiteral("   "));
    QVERIFY(!vm->canFinish());
    scene.save(QStringLiteral("create_group_picker"));
    // Entered through the field this time, which also shows that the field writes to the model.
    // The outer spaces are gone from the name answered.
    scene.inTop("pickName")->setProperty("text", QStringLiteral(" Nhóm mới "));
    QVERIFY(vm->canFinish());
    vm->setSearch(QStringLiteral("zzz"));
    QVERIFY(scene.inTop("pickEmpty")->isVisible());
    // Finishing while the search hides everybody: the answer has to come from the ticks and not
    // from the rows on view.
    scene.click(scene.inTop("dialogAction"));
    QTRY_VERIFY(answer->done);
    QVERIFY(answer->value->has_value());
    QCOMPARE((*answer->value)->name, QStringLiteral("Nhóm mới"));
    QCOMPARE((*answer->value)->members, (QStringList{kBinh, kLan}));
  }

  // The profile card opens nothing for the own id; blocking asks first.
  void memberProfile() {
    nodetest::NodeHarness harness;
    nodetest::TestNode& me = harness.addStarted(QStringLiteral("me"));
    seedMembers(me.node());
    const Group group = makeGroup(me.node(), QStringLiteral("owner"));
    Scene scene;
    auto own = startVoid(dialogs::showMemberProfile(scene.page(), &me.node(), me.id(), group, {}));
    // Checked without a retry on purpose: for the own id the operation ends before it ever
    // suspends, and no dialog has been opened.
    QVERIFY(own->done);
    QVERIFY(scene.dialogs().isEmpty());
    QStringList opened;
    auto shown = startVoid(
        dialogs::showMemberProfile(scene.page(), &me.node(), kLan, group, [&](const QString& id) { opened << id; }));
    QTRY_VERIFY(scene.inTop("profileName") != nullptr);
    QCOMPARE(scene.inTop("profileName")->property("text").toString(), QStringLiteral("Lan"));
    QCOMPARE(scene.inTop("profileStatus")->property("text").toString(),
             QStringLiteral("Ngoại tuyến · ") + identity::fingerprint(kLan));
    // The owner has three actions on an ordinary member, so the index 2 is the last of them.
    QVERIFY(scene.inTop("profileAction_2")->isVisible());
    scene.save(QStringLiteral("member_profile"));
    QQuickItem* sheet = scene.top();
    scene.click(scene.inTop("profileBlock"));
    QTRY_VERIFY(scene.top() != sheet);
    QCOMPARE(scene.top()->property("title").toString(), QStringLiteral("Chặn Lan?"));
    scene.click(scene.inTop("dialogCancel"));
    QTRY_COMPARE(scene.top(), sheet);
    scene.click(scene.inTop("profile_chat"));
    QTRY_VERIFY(shown->done);
    // The callback has run exactly once and with Lan's id; the cancelled block has not caused a
    // call.
    QCOMPARE(opened, QStringList{kLan});
  }

 private:
  // Lives from init() to cleanup(), so it covers the whole of one test row, including the
  // destruction of its scene.
  std::unique_ptr<app_test::QmlWarningWatch> _watch;
};

// QTEST_MAIN creates an application object with GUI support, which the windows, the grabbed frames
// and the simulated clicks need.
QTEST_MAIN(TestPeople)
#include "test_people.moc"

}  // namespace test_people
