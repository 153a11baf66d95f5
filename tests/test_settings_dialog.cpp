// The settings dialog as a user drives it on a running node: what "Lưu" writes (and what
// it must leave as the at-once actions made it), a failed save, the lock rows, the
// auto-lock drop-down, the update rows and "Kiểm tra ngay", the ringtone rows, the relay
// status and its advice; and the privacy pieces: the abuse report (its text with a fixed
// clock, the mail link, the block box, the clipboard when no mail program answers) and
// the stranger banner.
#include <QAbstractItemModelTester>
#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QSignalSpy>
#include <QtTest>
#include <cerrno>

#include "dialog_scene.h"
#include "files.h"
#include "lock_screen.h"
#include "node/chat_node.h"
#include "node_harness.h"
#include "privacy.h"
#include "relay/bridge_client.h"
#include "services/app_lock.h"
#include "settings_dialog.h"
#include "shell_fakes.h"
#include "sounds.h"
#include "widgets.h"
#include "wire/identity.h"

// Starts a node and a QML scene and checks the settings dialog from both ends: clicks and state
// setters go in through the dialog, and the outcome is read from the node's settings, the scene's
// notice and clipboard, or fakes that stand for the native services. A dialog test builds a
// NodeHarness, a Scene on the harness clock, and then an Open, which waits for the dialog and
// finds its SettingsDialogState. Work behind a click may finish later, so its results are awaited
// with the QTRY macros. The link opener, the report's clock and the file faults are process-wide
// and are put back in cleanup(). The declaration below lets a test data column hold an optional
// quote.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace test_settings_dialog {

using nodetest::NodeHarness;
using nodetest::TestNode;

namespace {

// Answers the open-file dialog without showing one: the filter groups of the last call are kept in
// asked for the test to inspect, and answer is returned as the chosen paths. A test must therefore
// set answer before it triggers the pick. The save and folder dialogs give no path.
class FakeFiles : public host::FileDialogs {
 public:
  QCoro::Task<QStringList> openFiles(QString, QList<TypeGroup> groups, bool) override {
    asked = groups;
    co_return answer;
  }
  QCoro::Task<std::optional<QString>> saveFile(QString, QString, QList<TypeGroup>) override { co_return std::nullopt; }
  QCoro::Task<std::optional<QString>> chooseFolder(QString) override { co_return std::nullopt; }
  QStringList answer;
  QList<TypeGroup> asked;
};

// An item by name along the visual tree (a Repeater's rows are no QObject children).
QQuickItem* findItem(QQuickItem* root, const QString& name) {
  // A null root is accepted so that lookups can be nested: findItem(d.item("ringtoneFile"),
  // "ringtoneListen") gives null, not a crash, when the row itself is missing.
  if (root == nullptr) return nullptr;
  // The root itself may match, and the search is depth first with the first match winning. Names
  // that recur in several rows, such as "unblock" or "listenButton", must therefore be searched
  // from their own row and not from the dialog.
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems())
    if (QQuickItem* found = findItem(child, name)) return found;
  return nullptr;
}

// The number is padded on the left with 'a' to 40 characters: peerIdOf(7) is 39 times 'a' followed
// by "7". Different numbers give different ids of the same length.
QString peerIdOf(int n) { return QStringLiteral("%1").arg(n, 40, 10, QLatin1Char('a')); }

// The dialog open over a scene, with the state behind it.
struct Open {
  // Held by reference, so the scene must be declared before the Open and outlive it.
  dialog_scene::Scene& scene;
  SettingsDialogState* state = nullptr;
  // If the dialog is not on top within kTryMs, the constructor returns with state still null. That
  // is why the tests check state right after building an Open, before they touch anything through
  // it.
  Open(dialog_scene::Scene& s, ChatNode& node, SettingsSection section = SettingsSection::profile) : scene(s) {
    settings_dialog::showSettings(scene.page(), &node, section);
    if (!QTest::qWaitFor([&] { return scene.topName() == QStringLiteral("settingsDialog"); }, test_bundle::kTryMs))
      return;
    // The state is found as a QObject child of the dialog, so it goes when the dialog is
    // destroyed. After a save, cancel or close the pointer must not be used again; a test that
    // goes on builds a new Open.
    state = scene.top()->findChild<SettingsDialogState*>();
  }
  // The search starts at whatever dialog is on top at the time of the call. While a prompt or the
  // recovery code covers the settings, item() looks in that one and finds nothing of the settings
  // dialog.
  QQuickItem* item(const QString& name) const { return findItem(scene.top(), name); }
  // True needs the item to exist and to be shown along with its ancestors. The negated form also
  // holds when the item was never created, so a misspelt name would pass there unnoticed.
  bool visible(const QString& name) const {
    QQuickItem* i = item(name);
    return i != nullptr && i->isVisible();
  }
};

}  // namespace

class TestSettingsDialog : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // The passwords set and typed here are hashed with few iterations; test_app_lock checks
  // the derivation at its real count.
  void initTestCase() { AppLock::setIterationsForTesting(1'000); }

  // Qt Test calls this before each test function and again for each row of its data, so no run
  // starts with dialog state left by the one before.
  void init() { settings_dialog::resetForTesting(); }
  // Undoing the overrides here and not in the tests matters because a failed check returns from
  // the test at once. Several openers capture test locals by reference and the clock is a pointer
  // to a local, so neither may stay installed after the test has ended.
  void cleanup() {
    files::clearFaults();
    widgets::openLink = widgets::defaultOpenLink;
    privacy::setClockForTesting(nullptr);
  }

  // ---- pure rules ----

  void failureAdvice_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("advice");
    const QString host =
        QStringLiteral("Không tìm thấy máy trung chuyển. Địa chỉ có thể gõ sai, hoặc máy này chưa ra được Internet.");
    const QString refused = QStringLiteral(
        "Máy trung chuyển từ chối kết nối. Thường là sai mã đơn vị; nếu mã đúng thì kiểm tra lại số cổng.");
    const QString silent = QStringLiteral("Máy trung chuyển không trả lời. Có thể mạng ở đây đang chặn cổng này.");
    const QString other =
        QStringLiteral("Chưa kết nối được máy trung chuyển. Kiểm tra lại địa chỉ, cổng và mã đơn vị.");
    QTest::newRow("lookup") << "Failed host lookup: 'x.invalid'" << host;
    QTest::newRow("qt host not found") << "Host not found" << host;
    QTest::newRow("getaddrinfo") << "Name or service not known" << host;
    // This message and the one with 10060 contain no wording such as "refused" or "timed out", so
    // the number alone has to lead to the advice.
    QTest::newRow("errno 111") << "SocketException: OS Error (errno = 111)" << refused;
    QTest::newRow("qt refused") << "Connection refused" << refused;
    QTest::newRow("qt timed out") << "Socket operation timed out" << silent;
    QTest::newRow("errno 10060") << "errno = 10060" << silent;
    // The text matches two kinds of failure. The refusal is tested before the timeout, so "timed
    // out after the server refused" gets the advice about the unit code and the port.
    QTest::newRow("earlier row wins") << "timed out after the server refused" << refused;
    // Text that no earlier rule knows falls through to the general advice. relayPortOutOfRange
    // gets this same wording from a live relay client.
    QTest::newRow("other") << "cổng 70000 không hợp lệ" << other;
    // With no message the advice is the first sentence alone, without the hint to check address,
    // port and code.
    QTest::newRow("empty") << "" << QStringLiteral("Chưa kết nối được máy trung chuyển.");
  }
  void failureAdvice() {
    QFETCH(QString, message);
    QFETCH(QString, advice);
    QCOMPARE(settings_dialog::bridgeFailureAdvice(message), advice);
    // An absent message has to be treated like an empty one, so the empty row is also run with
    // nullopt.
    if (message.isEmpty()) QCOMPARE(settings_dialog::bridgeFailureAdvice(std::nullopt), advice);
  }

  void autoLockChoices_data() {
    QTest::addColumn<qint64>("stored");
    QTest::addColumn<QStringList>("labels");
    QTest::addColumn<int>("index");
    const QStringList five = {"Không tự khóa", "1 phút", "5 phút", "15 phút", "30 phút"};
    QTest::newRow("15") << qint64(15) << five << 3;
    QTest::newRow("0") << qint64(0) << five << 0;
    // A negative stored value adds no entry of its own; it selects the first one, the choice of no
    // automatic locking.
    QTest::newRow("negative") << qint64(-4) << five << 0;
    // A stored value outside the standard five gets its own entry at its sorted place: 7 goes
    // between 5 and 15, which makes it index 3 and the list six long. The drop-down can then show
    // the stored value without changing it.
    QTest::newRow("7 between") << qint64(7)
                               << QStringList{"Không tự khóa", "1 phút", "5 phút", "7 phút", "15 phút", "30 phút"} << 3;
    // 120 is larger than the standard values, so it is appended after 30 at index 5. The copy of
    // the list is needed because five is const and shared by the other rows.
    QTest::newRow("120 last") << qint64(120) << (QStringList(five) << "120 phút") << 5;
  }
  void autoLockChoices() {
    QFETCH(qint64, stored);
    QFETCH(QStringList, labels);
    QFETCH(int, index);
    QStringList got;
    for (const auto& c : settings_dialog::autoLockChoices(stored)) got << c.label;
    QCOMPARE(got, labels);
    // The index counts in the list built for the same stored value, extra entry included. The two
    // functions must agree on where that entry goes, or the drop-down would show a neighbour.
    QCOMPARE(settings_dialog::autoLockIndex(stored), index);
  }

  void navigationOrder() {
    QStringList labels;
    // The labels are collected through navigationOrder(), so both the order of the sections and
    // the text of each label are pinned by the one comparison.
    for (SettingsSection s : settings_dialog::navigationOrder()) labels << settings_dialog::navigationLabel(s);
    QCOMPARE(labels,
             (QStringList{"Cá nhân", "Giao diện", "Thông báo", "Riêng tư", "Khóa ứng dụng", "Kết nối", "Cập nhật"}));
  }

  // The exact report with a fixed clock: a quote of 501 units is cut to 500 and "…"; a
  // quote of spaces adds no block.
  void abuseReportBody_data() {
    QTest::addColumn<std::optional<QString>>("quoted");
    QTest::addColumn<QString>("quoteBlock");
    QTest::newRow("none") << std::optional<QString>() << QString();
    // Trimming leaves nothing of this quote, so the heading of the quote block has to disappear as
    // well and not stand over an empty line.
    QTest::newRow("spaces") << std::optional<QString>(QStringLiteral("   \n ")) << QString();
    QTest::newRow("trimmed") << std::optional<QString>(QStringLiteral("  chuyển tiền gấp  "))
                             << QStringLiteral("\nNội dung bị báo cáo:\nchuyển tiền gấp\n");
    // The last unit is a 'y' so that an uncut quote cannot pass: the 500 'x' stay, the 'y' goes
    // and the ellipsis is added on top of the 500.
    QTest::newRow("501 cut") << std::optional<QString>(QString(500, u'x') + u'y')
                             << QStringLiteral("\nNội dung bị báo cáo:\n") + QString(500, u'x') + QStringLiteral("…\n");
  }
  void abuseReportBody() {
    QFETCH(std::optional<QString>, quoted);
    QFETCH(QString, quoteBlock);
    timing::FakeClock clock;
    // The expected time is worked out from the same clock and in the machine's local zone, so the
    // test gives the same result in any time zone.
    const QString time =
        QDateTime::fromMSecsSinceEpoch(clock.nowMs()).toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    // The first id is the person who reports and the second the person reported. The text names
    // them the other way round, the reported person first, so swapped arguments would show in the
    // comparison.
    const QString body =
        privacy::abuseReportBody(peerIdOf(1), quoted, AbuseReason::scam, peerIdOf(2), QStringLiteral("Kẻ Lạ"), clock);
    QCOMPARE(body, QStringLiteral("Báo cáo người dùng Tessaro\n\nLý do: Lừa đảo, giả mạo người khác\n"
                                  "Người bị báo cáo: Kẻ Lạ\nMã định danh: ") +
                       peerIdOf(2) + QStringLiteral("\nNgười báo cáo: ") + peerIdOf(1) +
                       QStringLiteral("\nThời điểm: ") + time + QStringLiteral("\nPhiên bản: 0.30.2\n") + quoteBlock +
                       QStringLiteral("\nXin mô tả thêm nếu cần:\n"));
    // The time is local and carries no zone mark. The body has just been found equal to a text
    // with this string in it, so the check covers the report too.
    QVERIFY(!time.contains(u'Z') && !time.contains(u'+'));
  }

  void mailtoEncodesEveryReservedCharacter() {
    // The body mixes characters that have a meaning in a link with a line break and some
    // punctuation. A raw '&' or '#' would end the body early for the mail program, so '&' must
    // become %26 and '#' %23. Spaces become %20 and not '+', and letters such as 'á' are encoded
    // as their UTF-8 bytes, %C3%A1.
    const QString link = privacy::mailtoLink(QStringLiteral("Báo xấu Tessaro"), QStringLiteral("a+b&c=d?e#f/g\n'()*!"));
    QCOMPARE(link,
             QStringLiteral("mailto:") + privacy::supportAddress() +
                 QStringLiteral(
                     "?subject=B%C3%A1o%20x%E1%BA%A5u%20Tessaro&body=a%2Bb%26c%3Dd%3Fe%23f%2Fg%0A%27%28%29%2A%21"));
  }

  // ---- the merge of "Lưu" ----

  // The block list is an item model changed in place: unblocking one person removes that
  // row only, the others stay where the list shows them.
  void blockListChangesInPlace() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", [](AppSettings& s) { s.blocked = {peerIdOf(7), peerIdOf(8), peerIdOf(9)}; });
    PrivacySettingsModel privacy;
    // The tester watches the model's signals and reports a broken rule as a test failure. It is
    // attached before setNode so that the first filling of the list is checked as well as the
    // removal.
    QAbstractItemModelTester tester(privacy.blockedRowModel(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    privacy.setNode(&a.node());
    QCOMPARE(privacy.blockedRowModel()->count(), 3);
    // The spies are made after the list has been filled, so they count only what the unblocking
    // causes.
    QSignalSpy resets(privacy.blockedRowModel(), &QAbstractItemModel::modelReset);
    QSignalSpy removed(privacy.blockedRowModel(), &QAbstractItemModel::rowsRemoved);
    // The middle one of three is unblocked, so a row must survive on each side and keep its place.
    privacy.unblock(peerIdOf(8));
    QTRY_COMPARE(privacy.blockedRowModel()->count(), 2);
    // One removal and no reset is the point of the test: after a reset a view builds its rows anew
    // and may lose its scroll position, even though the resulting list would look the same.
    QCOMPARE(removed.count(), 1);
    QCOMPARE(resets.count(), 0);
    QCOMPARE(privacy.blockedRowModel()->rows().first().value("peer").toString(), peerIdOf(7));
    QCOMPARE(privacy.blockedRowModel()->rows().last().value("peer").toString(), peerIdOf(9));
  }

  // What the at-once actions did stays after "Lưu": the password removed, the person
  // unblocked; the theme stays after "Hủy".
  void atOnceActionsSurviveSave() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", [](AppSettings& s) {
      // The hash and salt only make the node count as having a password, so that the remove row is
      // there to click. No password is entered in this test.
      s.lockHash = QStringLiteral("aGFzaA==");
      s.lockSalt = QStringLiteral("c2FsdA==");
      s.blocked = {peerIdOf(7)};
    });
    // The third argument selects the dark theme, as in look(); the harness clock is shared so that
    // scene and node run on the same time.
    dialog_scene::Scene scene(1000, 760, false, &h.clock());
    {
      Open d(scene, a.node(), SettingsSection::lock);
      QVERIFY(d.state != nullptr);
      QTRY_VERIFY(d.visible("lockRemove"));
      scene.click(d.item("lockRemove"));
      // The node's own settings are awaited while the dialog is still open, which shows that the
      // click took effect without "Lưu".
      QTRY_VERIFY(!a->settings().lockEnabled());
      QTRY_VERIFY(!d.visible("lockRemove"));
      d.state->selectSection(static_cast<int>(SettingsSection::privacy));
      QTRY_VERIFY(d.visible("blocked_" + peerIdOf(7)));
      scene.click(findItem(d.item("blocked_" + peerIdOf(7)), "unblock"));
      QTRY_VERIFY(a->blocked().isEmpty());
      QTRY_VERIFY(d.visible("blockedNone"));
      scene.click(d.item("settingsSave"));
      QTRY_VERIFY(scene.top() == nullptr);
    }
    // The dialog was opened while the password and the block were still in place. A save that
    // wrote all settings back as they were at opening would restore both, so "Lưu" may write just
    // what the dialog's draft is responsible for.
    QVERIFY(!a->settings().lockEnabled());
    QVERIFY(a->blocked().isEmpty());
    {
      Open d(scene, a.node(), SettingsSection::appearance);
      QVERIFY(d.state != nullptr);
      scene.click(d.item("theme_dark"));
      // The theme must reach the node before "Hủy" is clicked; otherwise the last check of this
      // test could not tell a kept theme from one applied late.
      QTRY_COMPARE(a->settings().themeMode, QStringLiteral("dark"));
      scene.click(d.item("settingsCancel"));
      QTRY_VERIFY(scene.top() == nullptr);
    }
    QCOMPARE(a->settings().themeMode, QStringLiteral("dark"));
  }

  // The relay fields: an unticked box saves the defaults whatever the fields say; a port
  // that is no number saves 45900.
  void relayFieldsAtSave_data() {
    QTest::addColumn<bool>("custom");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("host");
    QTest::addColumn<qint64>("savedPort");
    QTest::addColumn<QString>("savedToken");
    QTest::newRow("unticked") << false << "1234" << settings::defaultBridgeHost() << qint64(45900) << "";
    QTest::newRow("abc") << true << "abc"
                         << "relay.example" << qint64(45900) << "ma-don-vi";
    // The spaces around the number, like those around the host typed below, are trimmed before
    // saving: " 4444 " is stored as 4444.
    QTest::newRow("number") << true << " 4444 "
                            << "relay.example" << qint64(4444) << "ma-don-vi";
  }
  void relayFieldsAtSave() {
    QFETCH(bool, custom);
    QFETCH(QString, port);
    QFETCH(QString, host);
    QFETCH(qint64, savedPort);
    QFETCH(QString, savedToken);
    NodeHarness h;
    // The relay is switched off, since the test is about what is stored and not about reaching the
    // typed host.
    TestNode& a = h.addStarted("a", [](AppSettings& s) { s.bridgeEnabled = false; });
    dialog_scene::Scene scene(1000, 760, false, &h.clock());
    Open d(scene, a.node(), SettingsSection::connection);
    QVERIFY(d.state != nullptr);
    d.state->connection()->setCustomServer(true);
    d.state->connection()->setHost(QStringLiteral(" relay.example "));
    d.state->connection()->setPort(port);
    d.state->connection()->setToken(QStringLiteral("ma-don-vi"));
    // The box gets its final value after the fields have been filled. In the unticked row the
    // typed host, port 1234 and token are thus already there when the box is cleared, and none of
    // them may reach the settings.
    d.state->connection()->setCustomServer(custom);
    scene.click(d.item("settingsSave"));
    QTRY_VERIFY(scene.top() == nullptr);
    QCOMPARE(a->settings().bridgeHost, host);
    QCOMPARE(a->settings().bridgePort, savedPort);
    QCOMPARE(a->settings().bridgeToken, savedToken);
  }

  // A port outside 1..65535 is stored as typed; the relay client refuses it and the
  // status row gives its advice with the details.
  void relayPortOutOfRange() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", [](AppSettings& s) { s.bridgeEnabled = false; });
    dialog_scene::Scene scene(1000, 760, false, &h.clock());
    {
      Open d(scene, a.node(), SettingsSection::connection);
      QVERIFY(d.state != nullptr);
      QCOMPARE(d.item("bridgeStatus")->property("text").toString(), QStringLiteral("Đang tắt"));
      // These setters change only the dialog's draft; the node learns of the relay when "Lưu" is
      // clicked.
      d.state->connection()->setBridgeEnabled(true);
      d.state->connection()->setCustomServer(true);
      d.state->connection()->setHost(QStringLiteral("127.0.0.1"));
      d.state->connection()->setPort(QStringLiteral("70000"));
      scene.click(d.item("settingsSave"));
      QTRY_VERIFY(scene.top() == nullptr);
    }
    QCOMPARE(a->settings().bridgePort, qint64(70000));
    // Saving starts the relay client in the background, and bridge() may still be null on the
    // first tries, so it is tested before its state is read.
    QTRY_VERIFY(a->bridge() != nullptr && a->bridge()->state() == BridgeState::failed);
    Open d(scene, a.node(), SettingsSection::connection);
    QVERIFY(d.state != nullptr);
    // The client's message names the port but matches none of the specific failure rules, which is
    // why the status row below shows the general advice.
    QVERIFY(a->bridge()->message()->contains(QStringLiteral("cổng 70000 không hợp lệ")));
    QCOMPARE(d.state->connection()->bridgeStatus(),
             QStringLiteral("Chưa kết nối được máy trung chuyển. Kiểm tra lại địa chỉ, cổng và mã đơn vị."));
    // The advice replaces the client's wording in the status row, so the original message is kept,
    // trimmed, as the details under it.
    QCOMPARE(d.state->connection()->bridgeDetails(), a->bridge()->message()->trimmed());
    QVERIFY(d.visible("bridgeDetails"));
    // Ticking the box changes nothing here, but online wording follows it: not online.
    QCOMPARE(d.state->connection()->bridgeState(), 3);
  }

  // settings.json cannot be written: the notice, "Lưu" enabled again, the draft kept.
  void failedSave() {
    NodeHarness h;
    TestNode& a = h.addStarted("a");
    dialog_scene::Scene scene(1000, 760, false, &h.clock());
    Open d(scene, a.node(), SettingsSection::notifications);
    QVERIFY(d.state != nullptr);
    d.state->setFlag(QStringLiteral("notifications"), false);
    // The save is made to fail at the rename step of settings.json with an I/O error. The fault
    // has to last through the whole first attempt and is lifted by clearFaults() before the
    // second.
    files::injectFault({files::Op::Rename, EIO, QStringLiteral("settings.json"), -1});
    scene.click(d.item("settingsSave"));
    // The notice is awaited and the checks after it are not, so the dialog must already be usable
    // again, with its saving state cleared, when the notice appears.
    QTRY_COMPARE(scene.notice(), QStringLiteral("Chưa lưu được cài đặt. Vui lòng thử lại."));
    QCOMPARE(scene.topName(), QStringLiteral("settingsDialog"));
    QVERIFY(!d.state->saving());
    QVERIFY(d.item("settingsSave")->isEnabled());
    QCOMPARE(d.item("settingsSave")->property("text").toString(), QStringLiteral("Lưu"));
    QVERIFY(!d.state->flag(QStringLiteral("notifications")));
    files::clearFaults();
    // The second click saves without the switch being set again, so the value that arrives on the
    // node can come only from the kept draft.
    scene.click(d.item("settingsSave"));
    QTRY_VERIFY(scene.top() == nullptr);
    QVERIFY(!a->settings().notifications);
  }

  // Opening at a section, the drop-down of the narrow layout, and a resize across 760 px
  // that keeps the draft and the section.
  void sectionsAndLayouts() {
    NodeHarness h;
    TestNode& a = h.addStarted("a");
    // 700 px is below the 760 px limit, so the dialog starts in its narrow layout and the resize
    // further down takes it into the wide one.
    dialog_scene::Scene scene(700, 700, false, &h.clock());
    Open d(scene, a.node(), SettingsSection::connection);
    QVERIFY(d.state != nullptr);
    QVERIFY(d.visible("settingsSectionDropDown"));
    QVERIFY(!d.visible("settingsSideList"));
    QCOMPARE(d.item("settingsSectionDropDown")->property("currentText").toString(), QStringLiteral("Kết nối"));
    // Two kinds of edit are made, one in the connection part and one flag of the draft, because
    // both have to survive when the layout is swapped.
    d.state->connection()->setHost(QStringLiteral("typed.example"));
    d.state->setFlag(QStringLiteral("sendTyping"), false);
    scene.window->resize(1000, 760);
    QTRY_VERIFY(d.visible("settingsSideList"));
    QVERIFY(!d.visible("settingsSectionDropDown"));
    QCOMPARE(d.state->section(), static_cast<int>(SettingsSection::connection));
    QCOMPARE(d.state->connection()->host(), QStringLiteral("typed.example"));
    QVERIFY(!d.state->flag(QStringLiteral("sendTyping")));
    // The width is awaited because the layout follows the resize later; once it has settled, the
    // height is compared directly.
    QTRY_COMPARE(d.item("settingsBody")->width(), 820.0);
    QCOMPARE(d.item("settingsBody")->height(), 640.0);
    // A side-list entry selects its section and scrolls the pane to its top.
    auto* pane = d.item("settingsPane");
    // The pane is moved away from the top first, since a position that was 0 all along would prove
    // nothing about the reset.
    pane->setProperty("contentY", 40);
    // The suffix is the section's number and not its place in the list: 1 selects privacy, which
    // stands fourth in navigationOrder().
    scene.click(d.item("settingsNav_1"));
    QTRY_COMPARE(d.state->section(), static_cast<int>(SettingsSection::privacy));
    QCOMPARE(pane->property("contentY").toDouble(), 0.0);
    scene.click(d.item("settingsClose"));
    QTRY_VERIFY(scene.top() == nullptr);
    // The close button drops the draft: the typing flag was switched off in the dialog, yet the
    // node still has it on.
    QVERIFY(a->settings().sendTyping);
  }

  // ---- sections ----

  // The lock rows follow the password; a new recovery code is shown once and replaces
  // the old one; the auto-lock entry of 15 and the empty choice.
  void lockRows() {
    NodeHarness h;
    TestNode& a = h.addStarted("a");
    dialog_scene::Scene scene(1000, 760, false, &h.clock());
    Open d(scene, a.node(), SettingsSection::lock);
    QVERIFY(d.state != nullptr);
    QCOMPARE(d.item("lockPassword")->property("title").toString(), QStringLiteral("Chưa đặt mật khẩu"));
    QVERIFY(!d.visible("lockRemove"));
    QVERIFY(!d.visible("lockRecovery"));
    QCOMPARE(d.item("lockAutoLock")->property("currentText").toString(), QStringLiteral("15 phút"));
    scene.click(d.item("lockPassword"));
    QTRY_COMPARE(scene.topName(), QStringLiteral("changePasswordDialog"));
    // The texts are set as properties and not typed key by key. Both fields get the same password
    // so that the dialog's action goes through.
    scene.inTop("newPassword")->setProperty("text", QStringLiteral("mat-khau"));
    scene.inTop("repeatPassword")->setProperty("text", QStringLiteral("mat-khau"));
    scene.click(scene.inTop("dialogAction"));
    // The code is shown once the password is stored.
    QTRY_COMPARE_WITH_TIMEOUT(scene.topName(), QStringLiteral("recoveryCodeDialog"), 30000);
    // Password and recovery hash must already be stored when the code appears, because this is the
    // moment the user writes it down.
    QVERIFY(a->settings().lockEnabled() && a->settings().hasRecoveryCode());
    scene.click(scene.inTop("recoveryDone"));
    QTRY_VERIFY(d.visible("lockRemove"));
    QCOMPARE(d.item("lockPassword")->property("title").toString(), QStringLiteral("Đang bật mật khẩu mở app"));
    QCOMPARE(d.item("lockRecovery")->property("title").toString(), QStringLiteral("Tạo mã khôi phục mới"));
    QCOMPARE(d.item("lockRecovery")->property("subtitle").toString(), QStringLiteral("Mã cũ sẽ hết hiệu lực"));
    // Kept for comparison: a new code has to come with a new stored hash, or the old code would go
    // on working.
    const QString oldHash = a->settings().lockRecoveryHash;
    scene.click(d.item("lockRecovery"));
    QTRY_COMPARE_WITH_TIMEOUT(scene.topName(), QStringLiteral("recoveryCodeDialog"), 30000);
    const QString code = scene.top()->property("code").toString();
    // The 19 characters are the code in the form shown to the user. For checking it goes through
    // normaliseRecoveryCode() first and is then verified against the stored hash and salt.
    QCOMPARE(code.size(), 19);
    QVERIFY(a->settings().lockRecoveryHash != oldHash);
    QVERIFY(NodeHarness::run(AppLock::verify(AppLock::normaliseRecoveryCode(code), a->settings().lockRecoveryHash,
                                             a->settings().lockRecoverySalt)));
    scene.click(scene.inTop("recoveryDone"));
    QTRY_COMPARE(scene.topName(), QStringLiteral("settingsDialog"));
    // "Bỏ mật khẩu" takes the recovery code with it.
    scene.click(d.item("lockRemove"));
    QTRY_VERIFY(!a->settings().lockEnabled() && !a->settings().hasRecoveryCode());
    QTRY_VERIFY(!d.visible("lockRecovery"));
    // The empty choice counts as 15; "Không tự khóa" stores 0 at "Lưu".
    d.state->lock()->chooseAutoLock(-1);
    QCOMPARE(d.state->draft().autoLockMinutes, qint64(15));
    d.state->lock()->chooseAutoLock(0);
    scene.click(d.item("settingsSave"));
    QTRY_VERIFY(scene.top() == nullptr);
    QCOMPARE(a->settings().autoLockMinutes, qint64(0));
  }

  // Only the running version's row carries the tick; "Kiểm tra ngay" with an empty field
  // saves the empty address at once and reports it.
  void updateRows() {
    NodeHarness h;
    TestNode& a = h.addStarted("a");
    TestNode& b = h.addStarted("b");
    TestNode& c = h.addStarted("c");
    PeerPtr pb = h.introduce(a, b);
    PeerPtr pc = h.introduce(a, c);
    // The versions are written straight into the peer records held by the first node, before the
    // dialog opens and builds its rows from them.
    pb->version = QStringLiteral("0.30.2");
    pc->version = QStringLiteral("0.31.0");
    dialog_scene::Scene scene(1000, 760, false, &h.clock());
    Open d(scene, a.node(), SettingsSection::updates);
    QVERIFY(d.state != nullptr);
    const QVariantList rows = d.state->updates()->versions();
    QCOMPARE(rows.size(), 2);
    int ticked = 0;
    for (const QVariant& r : rows) {
      const QVariantMap m = r.toMap();
      if (m.value("current").toBool()) {
        ++ticked;
        // The count covers the other machines: the first node also runs 0.30.2, but the row says
        // one machine, the peer that reports this version.
        QCOMPARE(m.value("text").toString(), QStringLiteral("Bản 0.30.2: 1 máy"));
      }
    }
    QCOMPARE(ticked, 1);
    QVERIFY(d.visible("versionsAround"));
    // Three spaces are trimmed to an empty address. The button stores that before checking, so the
    // settings change although "Lưu" is not clicked, and the dialog stays open.
    d.state->updates()->setUpdateUrl(QStringLiteral("   "));
    scene.click(d.item("checkNow"));
    QTRY_COMPARE(scene.notice(), QStringLiteral("Chưa cấu hình địa chỉ kiểm tra bản mới trong Cài đặt"));
    QCOMPARE(a->settings().updateUrl, QString());
    QCOMPARE(scene.topName(), QStringLiteral("settingsDialog"));
  }

  // The ringtone rows: a deleted own file shows its name, is marked, and warns until a
  // built-in tune is chosen; "Hủy" keeps the stored value; a chosen file becomes the row;
  // the listen buttons play even with their switch off; closing stops the preview.
  void ringtoneRows() {
    QTemporaryDir dir;
    // The path is only formed and the file never created, which puts the node in the state of a
    // user whose ringtone file has been deleted.
    const QString gone = dir.filePath(QStringLiteral("nhac-cu.mp3"));
    NodeHarness h;
    TestNode& a = h.addStarted("a", [&](AppSettings& s) {
      // The stored value tells its kind by a prefix: "file:" with a full path for an own file,
      // "builtin:" with a file name for a tune that comes with the program.
      s.ringtone = QStringLiteral("file:") + gone;
      s.callSounds = false;
    });
    // Made before the scene, so they outlive the dialog (which stops the preview when it goes).
    shell_fakes::FakeAudio audio;
    FakeFiles files;
    dialog_scene::Scene scene(1000, 760, false, &h.clock());
    // The fakes are put in before the dialog opens, so that a preview or a file pick from it
    // reaches them and not the real audio and file dialogs.
    scene.host->nativeServices.audio = &audio;
    scene.host->nativeServices.fileDialogs = &files;
    {
      Open d(scene, a.node(), SettingsSection::notifications);
      QVERIFY(d.state != nullptr);
      QCOMPARE(d.state->sounds()->fileRowLabel(), QStringLiteral("nhac-cu.mp3"));
      QVERIFY(d.state->sounds()->fileRowSelected());
      QVERIFY(d.visible("ringtoneWarning"));
      QVERIFY(d.state->sounds()->ringtoneWarning().startsWith(QStringLiteral("Không còn thấy tệp \"nhac-cu.mp3\"")));
      // The file row is the selected one even though its file is missing, so no built-in row may
      // be marked at the same time.
      for (const QVariant& r : d.state->sounds()->ringtones()) QVERIFY(!r.toMap().value("selected").toBool());
      scene.click(d.item("ringtone_builtin:ringtone.wav"));
      QTRY_VERIFY(!d.visible("ringtoneWarning"));
      QCOMPARE(d.state->draft().ringtone, QStringLiteral("builtin:ringtone.wav"));
      // Choosing a built-in tune takes the old file out of the draft. The file row falls back to
      // its invitation text, and its listen button is disabled because there is nothing to play.
      QCOMPARE(d.state->sounds()->fileRowLabel(), QStringLiteral("Chọn tệp trên máy"));
      QVERIFY(!findItem(d.item("ringtoneFile"), "ringtoneListen")->isEnabled());
      // The listen button of the call-sound switch, which is off.
      scene.click(findItem(d.item("switch_callSounds"), "listenButton"));
      QTRY_VERIFY2(!audio.plays().isEmpty(), "no play");
      QVERIFY2(audio.plays().last().endsWith(QStringLiteral("sounds/ringtone.wav")), qPrintable(audio.log.join(' ')));
      scene.click(d.item("settingsCancel"));
      QTRY_VERIFY(scene.top() == nullptr);
      // The stop is awaited because it comes with the closing of the dialog, which may finish
      // after the click has returned.
      QTRY_VERIFY(audio.log.contains(QStringLiteral("stop:effects")));
    }
    QCOMPARE(a->settings().ringtone, QStringLiteral("file:") + gone);
    // A file chosen in the file dialog.
    QFile file(dir.filePath(QStringLiteral("chuong.wav")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The content is not a real sound. The file only has to exist for the row to accept it without
    // a warning; the test does not play it.
    file.write(QByteArray(64, 'x'));
    file.close();
    files.answer = {file.fileName()};
    Open d(scene, a.node(), SettingsSection::notifications);
    QVERIFY(d.state != nullptr);
    d.state->sounds()->pickRingtoneFile();  // the row's folder button
    QTRY_COMPARE(d.state->draft().ringtone, QStringLiteral("file:") + file.fileName());
    QCOMPARE(files.asked.size(), 1);
    QCOMPARE(files.asked.first().label, QStringLiteral("Âm thanh"));
    // The extensions are given without a dot, and all three belong to a single group, so the file
    // dialog offers one filter.
    QCOMPARE(files.asked.first().extensions, (QStringList{"mp3", "wav", "m4a"}));
    QCOMPARE(d.state->sounds()->fileRowLabel(), QStringLiteral("chuong.wav"));
    QVERIFY(!d.visible("ringtoneWarning"));
    QVERIFY(findItem(d.item("ringtoneFile"), "ringtoneListen")->isEnabled());
    scene.click(d.item("settingsSave"));
    QTRY_VERIFY(scene.top() == nullptr);
    QCOMPARE(a->settings().ringtone, QStringLiteral("file:") + file.fileName());
  }

  // The about pages on the product web host (a notice when no browser opens them), and
  // the rename prompt, which renames the node at once.
  void aboutPagesAndRename() {
    NodeHarness h;
    TestNode& a = h.addStarted("a");
    dialog_scene::Scene scene(1000, 760, false, &h.clock());
    QStringList opened;
    bool answer = true;
    // The replacement opener notes the address and returns answer, which it captures by reference.
    // Changing answer later in the test therefore turns the same opener into one that fails.
    widgets::openLink = [&](QString url) -> QCoro::Task<bool> {
      opened << url;
      co_return answer;
    };
    Open d(scene, a.node());
    QVERIFY(d.state != nullptr);
    scene.click(d.item("aboutTerms"));
    QTRY_COMPARE(opened, QStringList{QStringLiteral("https://") + TESSARO_WEB_HOST + "/dieu-khoan.html"});
    // A page that opened must leave no notice behind; the notice further down belongs to the
    // failed attempt alone.
    QCOMPARE(scene.notice(), QString());
    answer = false;
    scene.click(d.item("aboutPrivacy"));
    QTRY_COMPARE(scene.notice(), QStringLiteral("Chưa mở được trang. Máy này có thể chưa có trình duyệt mặc định."));
    QCOMPARE(opened.last(), QStringLiteral("https://") + TESSARO_WEB_HOST + "/quyen-rieng-tu.html");
    d.state->profile()->openWebPage(QStringLiteral("licence"));
    QTRY_COMPARE(opened.last(), QStringLiteral("https://") + TESSARO_WEB_HOST + "/giay-phep.html");
    const QString credits = d.item("aboutCredits")->property("text").toString();
    for (const char* part : {"Qt", "QCoro", "OpenSSL", "nlohmann/json", "GStreamer", "libqrencode", "Be Vietnam Pro",
                             "Noto Sans", "Noto Color Emoji", "Material Icons"})
      QVERIFY2(credits.contains(QLatin1String(part)), part);
    // Rename.
    scene.click(d.item("profileName"));
    QTRY_COMPARE(scene.topName(), QStringLiteral("promptDialog"));
    QCOMPARE(scene.top()->property("initial").toString(), a->identity().name());
    // Closing the prompt with a text stands for confirming it. Arguments of a QML method travel as
    // QVariant, so the string is wrapped in one; with a plain QString argument invokeMethod would
    // not find the method.
    QMetaObject::invokeMethod(scene.top(), "close", Q_ARG(QVariant, QVariant(QStringLiteral("Máy Kế Toán"))));
    // The settings dialog is still open and "Lưu" has not been clicked, so the new name can come
    // only from the prompt itself.
    QTRY_COMPARE(a->identity().name(), QStringLiteral("Máy Kế Toán"));
    QTRY_COMPARE(findItem(d.item("profileName"), "rowTitle")->property("text").toString(),
                 QStringLiteral("Máy Kế Toán"));
  }

  // The status row follows the relay client and, while online, the own-server box as
  // ticked in the dialog.
  void relayStatusOnline() {
    NodeHarness h({.relay = nodetest::RelayMode::loopback});
    TestNode& a = h.addStarted("a");
    // The relay has to be online before the dialog opens, because the state below is compared at
    // once and without waiting.
    QVERIFY(h.waitRelayOnline(a));
    dialog_scene::Scene scene(1000, 760, false, &h.clock());
    Open d(scene, a.node(), SettingsSection::connection);
    QVERIFY(d.state != nullptr);
    QCOMPARE(d.state->connection()->bridgeState(), 2);
    QVERIFY(d.state->connection()->customServer());  // the loopback host is not the default host
    QCOMPARE(d.item("bridgeStatus")->property("text").toString(), QStringLiteral("Đã kết nối máy trung chuyển riêng"));
    // The client stays connected to the loopback relay. Only the wording changes, from the own
    // server to the common one, and the host and port fields return to their defaults.
    d.state->connection()->setCustomServer(false);
    QTRY_COMPARE(d.item("bridgeStatus")->property("text").toString(),
                 QStringLiteral("Đã kết nối máy trung chuyển bảo mật"));
    QCOMPARE(d.state->connection()->host(), settings::defaultBridgeHost());
    QCOMPARE(d.state->connection()->port(), QStringLiteral("45900"));
    QVERIFY(!d.visible("bridgeDetails"));
    // "Hủy" changes nothing in the settings.
    const QString host = a->settings().bridgeHost;
    scene.click(d.item("settingsCancel"));
    QTRY_VERIFY(scene.top() == nullptr);
    QCOMPARE(a->settings().bridgeHost, host);
  }

  // ---- privacy ----

  // The report of a person not yet blocked, the box left ticked: blocked before the mail
  // link opens; the link carries the report; the notice starts with "Đã chặn.".
  void reportBlocksBeforeTheMailOpens() {
    NodeHarness h;
    TestNode& a = h.addStarted("a");
    dialog_scene::Scene scene(1000, 760, false, &h.clock());
    QStringList links;
    bool blockedWhenOpened = false;
    ChatNode* node = &a.node();
    widgets::openLink = [&](QString url) -> QCoro::Task<bool> {
      links << url;
      // The block is sampled inside the opener, the one moment at which the order can be seen;
      // after the test has waited for the link, the person would be blocked in either order.
      blockedWhenOpened = node->isBlocked(peerIdOf(3));
      co_return true;
    };
    timing::FakeClock fixed;
    // The report contains its time, so the dialog and the expected text below must read the same
    // clock for the links to be equal.
    privacy::setClockForTesting(&fixed);
    privacy::reportAbuse(scene.page(), node, peerIdOf(3), QStringLiteral("Kẻ Lạ"), QStringLiteral("trích"));
    QTRY_COMPARE(scene.topName(), QStringLiteral("abuseReportDialog"));
    QVERIFY(scene.inTop("blockToo")->isVisible());
    // This entry stands for spam, as the expected report shows. The "block too" box is not touched
    // and so keeps its ticked state.
    scene.click(findItem(scene.top(), "reason_3"));
    scene.click(scene.inTop("dialogAction"));
    QTRY_COMPARE(links.size(), 1);
    QVERIFY(blockedWhenOpened);
    const QString body = privacy::abuseReportBody(a.id(), QStringLiteral("trích"), AbuseReason::spam, peerIdOf(3),
                                                  QStringLiteral("Kẻ Lạ"), fixed);
    QCOMPARE(links.first(), privacy::mailtoLink(QStringLiteral("Báo xấu Tessaro"), body));
    QTRY_COMPARE(scene.notice(), QStringLiteral("Đã chặn. Hãy gửi thư báo cáo vừa soạn."));
  }

  // Already blocked: no box, the plain notice. No mail program: the text on the clipboard.
  void reportOfABlockedPersonAndNoMailProgram() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", [](AppSettings& s) { s.blocked = {peerIdOf(4)}; });
    dialog_scene::Scene scene(1000, 760, false, &h.clock());
    widgets::openLink = [](QString) -> QCoro::Task<bool> { co_return true; };
    privacy::reportAbuse(scene.page(), &a.node(), peerIdOf(4), QStringLiteral("Kẻ Lạ"));
    QTRY_COMPARE(scene.topName(), QStringLiteral("abuseReportDialog"));
    QVERIFY(!scene.inTop("blockToo")->isVisible());
    scene.click(scene.inTop("dialogAction"));
    QTRY_COMPARE(scene.notice(), QStringLiteral("Hãy gửi thư báo cáo vừa soạn."));
    // The opener fails.
    widgets::openLink = [](QString) -> QCoro::Task<bool> {
      throw std::runtime_error("no handler");
      // Never reached, but the co_return makes the lambda a coroutine. Without it the exception
      // would leave the call itself; with it, the exception is held in the task and comes out
      // where the task is awaited.
      co_return true;
    };
    timing::FakeClock fixed;
    privacy::setClockForTesting(&fixed);
    privacy::reportAbuse(scene.page(), &a.node(), peerIdOf(5), QStringLiteral("Người Khác"));
    QTRY_COMPARE(scene.topName(), QStringLiteral("abuseReportDialog"));
    scene.click(scene.inTop("blockToo"));  // unticked: nobody blocked
    scene.click(scene.inTop("dialogAction"));
    QTRY_VERIFY(!scene.clipboard.value.isEmpty());
    // No reason was clicked in this dialog, so the report carries the preselected one, harassment.
    // There was no quote either, hence nullopt.
    QCOMPARE(scene.clipboard.value, privacy::abuseReportBody(a.id(), std::nullopt, AbuseReason::harassment, peerIdOf(5),
                                                             QStringLiteral("Người Khác"), fixed));
    QTRY_COMPARE(scene.notice(),
                 QStringLiteral("Máy này chưa có ứng dụng thư. Nội dung báo cáo đã được chép, xin gửi tới ") +
                     privacy::supportAddress() + QStringLiteral("."));
    QVERIFY(!a->isBlocked(peerIdOf(5)));
    // "Hủy": nothing blocked, nothing sent.
    scene.clipboard.value.clear();
    // The opener that throws is still installed, so a report sent in spite of "Hủy" would show up
    // on the clipboard, which was emptied just before.
    privacy::reportAbuse(scene.page(), &a.node(), peerIdOf(6), QStringLiteral("Ai Đó"));
    QTRY_COMPARE(scene.topName(), QStringLiteral("abuseReportDialog"));
    scene.click(scene.inTop("dialogCancel"));
    QTRY_VERIFY(scene.top() == nullptr);
    // That nothing happened cannot be awaited, since the check would hold at once. Pending work is
    // given time to run first, so a late block or copy would be seen.
    NodeHarness::settle();
    QVERIFY(!a->isBlocked(peerIdOf(6)));
    QVERIFY(scene.clipboard.value.isEmpty());
  }

  // The banner: one row from 520 px, the button under the texts below; "Chặn" asks and
  // blocks only when confirmed.
  void strangerBanner_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("oneRow");
    // 900 and 480 lie on either side of the 520 px limit.
    QTest::newRow("wide") << 900 << true;
    QTest::newRow("narrow") << 480 << false;
  }
  void strangerBanner() {
    QFETCH(int, width);
    QFETCH(bool, oneRow);
    NodeHarness h;
    TestNode& a = h.addStarted("a");
    dialog_scene::Scene scene(width, 600, false, &h.clock());
    // Watching starts before the component is created, so warnings from loading it and from its
    // first bindings are caught too.
    app_test::QmlWarningWatch watch;
    QQmlComponent component(&scene.engine);
    component.setData("import QtQuick\nimport Tessaro\nStrangerBanner { width: parent ? parent.width : 0 }",
                      app_test::sceneUrl("BannerTest.qml"));
    // The node and the person are handed over as initial properties, so they are set before the
    // banner's bindings are first evaluated.
    auto* banner = qobject_cast<QQuickItem*>(component.createWithInitialProperties(
        {{"node", QVariant::fromValue<QObject*>(&a.node())}, {"peerId", peerIdOf(8)}, {"name", "Kẻ Lạ"}}));
    QVERIFY2(banner != nullptr, qPrintable(component.errorString()));
    // This sets only the visual parent, from which the banner takes its width; until then the
    // width is 0. The object itself still belongs to the test, which deletes it at the end.
    banner->setParentItem(scene.page());
    QTRY_COMPARE(banner->property("oneRow").toBool(), oneRow);
    QCOMPARE(banner->findChild<QQuickItem*>("strangerTitle")->property("text").toString(),
             QStringLiteral("Người lạ · ") + identity::fingerprint(peerIdOf(8)));
    QQuickItem* button = banner->findChild<QQuickItem*>("strangerBlock");
    QQuickItem* title = banner->findChild<QQuickItem*>("strangerTitle");
    // Drawing the window once brings the layout up to date, so the positions read below are the
    // final ones.
    scene.window->grabWindow();
    const QPointF b = button->mapToScene({0, 0});
    const QPointF t = title->mapToScene({0, 0});
    // The button counts as below when its top edge lies under the bottom edge of the title; that
    // must be so in the narrow layout and must not be in the wide one.
    QCOMPARE(b.y() > t.y() + title->height(), !oneRow);
    if (look::wanted()) scene.save(QStringLiteral("stranger-banner-%1").arg(width));
    scene.click(button);
    QTRY_COMPARE(scene.topName(), QStringLiteral("confirmDialog"));
    // Closing the question with false stands for declining it. The node gets time to act before
    // the check that nobody was blocked, and the second round answers true.
    QMetaObject::invokeMethod(scene.top(), "close", Q_ARG(QVariant, QVariant(false)));
    QTRY_VERIFY(scene.top() == nullptr);
    NodeHarness::settle();
    QVERIFY(!a->isBlocked(peerIdOf(8)));
    scene.click(button);
    QTRY_COMPARE(scene.topName(), QStringLiteral("confirmDialog"));
    QMetaObject::invokeMethod(scene.top(), "close", Q_ARG(QVariant, QVariant(true)));
    QTRY_VERIFY(a->isBlocked(peerIdOf(8)));
    // Deleted before the warnings are read, while the engine still exists, so that warnings from
    // taking the banner down count as well.
    delete banner;
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }

  // ---- look ----

  void look() {
    // The test function has the same name as the namespace, but a name in front of "::" is looked
    // up only among namespaces and types, so look::wanted() is still found.
    if (!look::wanted()) QSKIP("screenshots only with TESSARO_LOOK_DIR");
    for (bool dark : {false, true})
      for (int width : {1000, 700}) {
        // Each mix of theme and width gets a node and scene of its own. Two themes, two widths and
        // seven sections make 28 pictures.
        NodeHarness h;
        TestNode& a = h.addStarted("a", [](AppSettings& s) {
          s.blocked = {QStringLiteral("%1").arg(7, 40, 10, QLatin1Char('b'))};
          s.lockHash = QStringLiteral("aGFzaA==");
          s.lockSalt = QStringLiteral("c2FsdA==");
        });
        dialog_scene::Scene scene(width, 760, dark, &h.clock());
        Open d(scene, a.node());
        QVERIFY(d.state != nullptr);
        for (SettingsSection s : settings_dialog::navigationOrder()) {
          d.state->selectSection(static_cast<int>(s));
          // The box is ticked so that the picture shows the own-server state. It changes the draft
          // alone and is dropped when the dialog is closed.
          if (s == SettingsSection::connection) d.state->connection()->setCustomServer(true);
          NodeHarness::settle();
          scene.save(
              QStringLiteral("settings-%1-%2-%3")
                  .arg(settings_dialog::navigationIcon(s), width > 760 ? "wide" : "narrow", dark ? "dark" : "light"));
        }
        scene.click(d.item("settingsClose"));
        QTRY_VERIFY(scene.top() == nullptr);
      }
  }
};

QTEST_MAIN(TestSettingsDialog)
#include "test_settings_dialog.moc"

}  // namespace test_settings_dialog
