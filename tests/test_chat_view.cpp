// The conversation screen on a seeded node: what each kind of conversation shows (direct,
// stranger, blocked, group with roles, a group left, own notes), read marking while the
// window is hidden and while it is in front, the header at 479 and 480 px, the details
// request across a shrink below 820 px, the fourth pin's notice, the open-conversation
// registration when the same conversation is reopened; where the message list of a long
// conversation stands (on its newest row when opened, resized and sent to; a reader who
// scrolled up left where they are; the newest row growing); two nodes over loopback (a text
// sent, the peer's typing shown and expiring); screenshots in light and dark, wide and
// narrow.
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QWheelEvent>
#include <QtTest>
#include <memory>

#include "app_test_support.h"
#include "call_controller.h"
#include "chat_scene.h"
#include "chat_seed.h"
#include "chat_view.h"
#include "desktop_shell.h"
#include "files.h"
#include "home_page.h"
#include "home_scene.h"
#include "look.h"
#include "message_list.h"
#include "node/chat_node_extras.h"
#include "node/chat_node_groups.h"
#include "node_harness.h"
#include "notices.h"
#include "records/groups.h"
#include "routes.h"
#include "shell_fakes.h"
#include "stored_item.h"
#include "tcp_gate.h"
#include "theme.h"

namespace test_chat_view {

using chat_test::ChatScene;
using chat_test::peerIdOf;
using chat_test::uuidOf;
using nodetest::NodeHarness;
using nodetest::TestNode;

using chat_test::kGroupId;
using chat_test::kLeftGroupId;
using chat_test::onboarded;
using chat_test::seed;

namespace {

// A conversation with Hương longer than the screen (texts short and long, pictures, file
// cards) on its screen, and what a reader sees of its message list.
class LongConversation {
 public:
  explicit LongConversation(const QString& newest) : a(h.addStarted("a", onboarded)) {
    seed(a.node());
    photo = dir.filePath(QStringLiteral("photo.png"));
    QImage image(QSize(480, 320), QImage::Format_ARGB32);
    image.fill(QColor(0x33, 0x99, 0xcc));
    image.save(photo, "PNG");
    ts = h.clock().nowMs() - 3'000'000;
    const QStringList kinds{"short", "long", "picture", "short", "file", "long"};
    for (int n = 0; n < 39; ++n) add(n, kinds[n % kinds.size()]);
    add(39, newest);
    scene = std::make_unique<ChatScene>(a.node(), h.clock(), chi, 900, 720);
    view = scene->find(QStringLiteral("messageListView"));
    list = scene->find(QStringLiteral("messageList"));
    composer = scene->find(QStringLiteral("composer"));
  }
  // Message n of the kind ("short", "long", "picture", "file": a file offered), id uuidOf(500 + n).
  void add(int n, const QString& kind) {
    ChatItem::Fields f{.status = MessageStatus::delivered};
    if (kind == "picture") {
      f.file = FileInfo{QStringLiteral("photo.png"), 9000, std::nullopt, photo, FileState::done};
    } else if (kind == "file") {
      f.file = FileInfo{QStringLiteral("báo-cáo-quý-%1.pdf").arg(n), 3'500'000};
    } else {
      f.text = QStringLiteral("Tin thứ %1, ").arg(n).repeated(kind == "long" ? 30 : 1);
    }
    putItem(a, ChatItem(uuidOf(500 + n), n % 2 == 0, chi, models::timeFromMs(ts += 60'000), f));
    Q_EMIT a->changes();
  }
  bool ready() const {
    return view != nullptr && list != nullptr && composer != nullptr && scene->state() != nullptr &&
           scene->state()->present();
  }
  QQuickItem* entryAt(int index) const {
    QQuickItem* item = nullptr;
    QMetaObject::invokeMethod(view, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, item), Q_ARG(int, index));
    return item;
  }
  QQuickItem* entryInTheMiddle() const {
    QQuickItem* item = nullptr;
    QMetaObject::invokeMethod(view, "itemAt", Q_RETURN_ARG(QQuickItem*, item), Q_ARG(qreal, view->width() / 2),
                              Q_ARG(qreal, view->property("contentY").toDouble() + view->height() / 2));
    return item;
  }
  static QString idOf(QQuickItem* entry) { return entry->property("row").toMap().value("id").toString(); }
  QRectF boxOf(QQuickItem* entry) const {
    return entry->mapRectToItem(view, QRectF(0, 0, entry->width(), entry->height()));
  }
  // No pixel of the pictures' colour in the header: rows scrolled past the top edge of
  // the list are not drawn over it.
  bool headerClear() const {
    QQuickItem* header = scene->find(QStringLiteral("chatHeader"));
    if (header == nullptr) return false;
    const QImage frame = scene->window->grabWindow();
    const QRect band = header->mapRectToScene(QRectF(0, 0, header->width(), header->height())).toRect();
    const qreal dpr = frame.devicePixelRatio();
    for (int y = band.top(); y < band.bottom(); y += 2)
      for (int x = band.left(); x < band.right(); x += 2)
        if (frame.pixelColor(QPoint(int(x * dpr), int(y * dpr))) == QColor(0x33, 0x99, 0xcc)) return false;
    return true;
  }
  // How far the list is scrolled from its newest entry.
  double offset() const { return list->property("offset").toDouble(); }
  // The newest row is that message, laid out whole at the bottom edge of the list, which
  // ends above the composer.
  bool onNewest(const QString& id) const {
    QQuickItem* entry = entryAt(0);
    if (entry == nullptr || idOf(entry) != id || entry->height() <= 0) return false;
    const QRectF box = boxOf(entry);
    const double composerTop = composer->mapToItem(view, QPointF(0, 0)).y();
    return box.top() >= 0 && qAbs(box.bottom() - view->height()) < 1 && box.bottom() <= composerTop;
  }
  // Settled there: true once, and still true after the scene has been laid out and drawn again.
  bool settlesOn(const QString& id) const {
    if (!QTest::qWaitFor([&] { return onNewest(id); }, test_bundle::kTryMs)) return false;
    scene->window->grabWindow();
    return onNewest(id);
  }
  // The reader turns the wheel over the list (positive: towards older messages) and lets
  // it come to rest.
  bool turnWheel(int notches) {
    QWheelEvent turn(QPointF(200, view->mapToScene(QPointF(0, view->height() / 2)).y()), QPointF(), QPoint(),
                     QPoint(0, 120 * notches), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    wheelTime += 1000;
    turn.setTimestamp(wheelTime);
    QCoreApplication::sendEvent(scene->window.get(), &turn);
    return QTest::qWaitFor([&] { return !view->property("moving").toBool(); }, test_bundle::kTryMs);
  }
  // Turns the wheel towards the newest row until the list stops.
  bool wheelToTheEnd() {
    for (int turns = 0; turns < 100; ++turns) {
      const double before = offset();
      if (!turnWheel(-3)) return false;
      if (qAbs(offset() - before) < 0.5) return true;
    }
    return false;
  }

  NodeHarness h;
  TestNode& a;
  const QString chi = peerIdOf(1);
  QTemporaryDir dir;
  QString photo;
  qint64 ts = 0;
  std::unique_ptr<ChatScene> scene;
  QQuickItem* view = nullptr;
  QQuickItem* list = nullptr;
  QQuickItem* composer = nullptr;
  quint64 wheelTime = 1'000'000;
};

}  // namespace

class TestChatView : public QObject {
  Q_OBJECT

 private slots:
  void kindsOfConversation_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("subtitle");
    QTest::addColumn<bool>("canWrite");
    QTest::addColumn<bool>("calls");
    QTest::addColumn<bool>("callsEnabled");
    QTest::addColumn<bool>("stranger");
    QTest::addColumn<QString>("hint");
    QTest::newRow("direct") << "direct"
                            << "Ngoại tuyến • Tin nhắn sẽ gửi khi kết nối lại" << true << true << true << false
                            << "Nhập tin nhắn…";
    QTest::newRow("stranger") << "stranger"
                              << "Ngoại tuyến • Tin nhắn sẽ gửi khi kết nối lại" << true << true << true << true
                              << "Nhập tin nhắn…";
    QTest::newRow("blocked") << "blocked"
                             << "Đã chặn người này" << false << true << false << false << "Nhập tin nhắn…";
    QTest::newRow("group") << "group"
                           << "4 thành viên" << true << true << true << false << "Nhắn cho cả nhóm, gõ @ để nhắc tên…";
    QTest::newRow("left group") << "left"
                                << "Bạn đã rời nhóm" << false << false << false << false
                                << "Nhắn cho cả nhóm, gõ @ để nhắc tên…";
    QTest::newRow("own notes") << "self"
                               << "Ghi chú và tệp của riêng bạn, chỉ lưu trên máy này" << true << false << false
                               << false << "Ghi chú cho riêng bạn…";
  }
  void kindsOfConversation() {
    QFETCH(QString, kind);
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seed(a.node());
    const QString id = kind == "direct"     ? peerIdOf(1)
                       : kind == "stranger" ? peerIdOf(3)
                       : kind == "blocked"  ? peerIdOf(4)
                       : kind == "group"    ? QStringLiteral("g_") + kGroupId
                       : kind == "left"     ? QStringLiteral("g_") + kLeftGroupId
                                            : a.id();
    app_test::QmlWarningWatch watch;
    ChatScene scene(a.node(), h.clock(), id, 1100);
    ChatViewState* s = scene.state();
    QVERIFY(s != nullptr);
    QTRY_VERIFY(s->present());
    QTEST(s->header()->subtitle(), "subtitle");
    QTEST(s->canWrite(), "canWrite");
    QTEST(s->header()->showCalls(), "calls");
    QTEST(s->header()->callsEnabled(), "callsEnabled");
    QTEST(s->header()->isStranger(), "stranger");
    QTEST(s->composer()->hint(), "hint");
    QTRY_COMPARE(scene.shows("composer"), s->canWrite());
    QCOMPARE(scene.shows("lockedText"), !s->canWrite());
    QCOMPARE(scene.shows("strangerBanner"), s->header()->isStranger());
    QCOMPARE(scene.shows("voiceCall"), s->header()->showCalls());
    if (kind == "blocked") QCOMPARE(scene.find("lockedText")->property("text").toString(), chat_view::kBlocked());
    if (kind == "left") QCOMPARE(scene.find("lockedText")->property("text").toString(), chat_view::kLeftGroup());
    if (kind == "self") {
      QCOMPARE(s->header()->title(), QStringLiteral("Cloud của tôi"));
      QCOMPARE(s->header()->subtitleLines(), 4);
      QVERIFY(!s->header()->foldMenu());  // no call controller in own notes
    }
    if (kind == "group") {
      QCOMPARE(s->header()->voiceTip(), QStringLiteral("Gọi thoại cho thành viên"));
      QCOMPARE(s->header()->title(), QStringLiteral("Phòng Kế toán"));
    }
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }

  void aStrangerSavedLosesTheBannerOnTheNextChange() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seed(a.node());
    ChatScene scene(a.node(), h.clock(), peerIdOf(3), 1100);
    ChatViewState* s = scene.state();
    QTRY_VERIFY(scene.shows("strangerBanner"));
    a->addContact(peerIdOf(3), QStringLiteral("Khánh IT"));
    QTRY_VERIFY(!scene.shows("strangerBanner"));
    QCOMPARE(s->header()->title(), QStringLiteral("Khánh IT"));
  }

  void readMarkingWhileHiddenAndVisible() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seed(a.node());
    auto incoming = [&](int n) {
      ChatItem item(uuidOf(100 + n), false, peerIdOf(1), models::timeFromMs(h.clock().nowMs()),
                    {.text = QStringLiteral("tin %1").arg(n), .status = MessageStatus::delivered});
      putItem(a, item);
      a->extras().counters().countUnread(item);
      Q_EMIT a->changes();
    };
    incoming(1);
    QCOMPARE(a->unread(peerIdOf(1)), 1);
    // Opened with the window hidden: read at once all the same.
    auto scene = std::make_unique<ChatScene>(a.node(), h.clock(), peerIdOf(1), 1100);
    scene->windowControl.visible = false;
    scene->windowControl.focused = false;
    QTRY_VERIFY(scene->state() != nullptr);
    QCOMPARE(a->unread(peerIdOf(1)), 0);
    QCOMPARE(desktop_shell::openConversation, std::optional<QString>(peerIdOf(1)));
    // Hidden: new messages stay unread, also after the change event went round.
    incoming(2);
    QTRY_VERIFY(a.spy.changes > 0);
    NodeHarness::settle();
    QCOMPARE(a->unread(peerIdOf(1)), 1);
    // Visible but not focused: still unread; the window coming to the front reads them.
    scene->windowControl.visible = true;
    incoming(3);
    NodeHarness::settle();
    QCOMPARE(a->unread(peerIdOf(1)), 2);
    scene->windowControl.focused = true;
    desktop_shell::notifyAppForeground();
    QTRY_COMPARE(a->unread(peerIdOf(1)), 0);
    // In front: read as they arrive.
    incoming(4);
    QTRY_COMPARE(a->unread(peerIdOf(1)), 0);
    scene.reset();
    QCOMPARE(desktop_shell::openConversation, std::nullopt);
  }

  void reopeningKeepsTheRegistration() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seed(a.node());
    desktop_shell::openConversation.reset();
    auto first = std::make_unique<ChatViewState>();
    first->setChatNode(&a.node());
    first->setConversationId(peerIdOf(1));
    first->start();
    QCOMPARE(desktop_shell::openConversation, std::optional<QString>(peerIdOf(1)));
    // The new screen of the same conversation registers before the old one goes.
    auto second = std::make_unique<ChatViewState>();
    second->setChatNode(&a.node());
    second->setConversationId(peerIdOf(1));
    second->start();
    first.reset();
    QCOMPARE(desktop_shell::openConversation, std::optional<QString>(peerIdOf(1)));
    second.reset();
    QCOMPARE(desktop_shell::openConversation, std::nullopt);
  }

  void headerFoldsBelow480_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("folded");
    QTest::newRow("479") << 479 << true;
    QTest::newRow("480") << 480 << false;
  }
  void headerFoldsBelow480() {
    QFETCH(int, width);
    QFETCH(bool, folded);
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seed(a.node());
    ChatScene scene(a.node(), h.clock(), peerIdOf(1), width);
    ChatViewState* s = scene.state();
    QVERIFY(s != nullptr);
    QTRY_COMPARE(s->width(), double(width));
    QCOMPARE(s->header()->compact(), folded);
    QCOMPARE(s->header()->foldMenu(), folded);
    QTRY_COMPARE(scene.shows("headerOverflow"), folded);
    QCOMPARE(scene.shows("searchButton"), !folded);
    QCOMPARE(scene.shows("detailsButton"), !folded);
    QVERIFY(scene.shows("voiceCall"));
    // Own notes never fold: there is no call controller there.
    ChatScene notes(a.node(), h.clock(), a.id(), width);
    QTRY_VERIFY(notes.state() != nullptr && notes.state()->width() == double(width));
    QVERIFY(!notes.state()->header()->foldMenu());
    QVERIFY(notes.shows("searchButton"));
    QVERIFY(!notes.shows("voiceCall"));
  }

  void detailsRequestSurvivesAShrink() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seed(a.node());
    ChatScene scene(a.node(), h.clock(), peerIdOf(1), 900);
    ChatViewState* s = scene.state();
    QTRY_COMPARE(s->width(), 900.0);
    s->details()->open();
    QVERIFY(s->details()->requested());
    QTRY_VERIFY(scene.shows("detailsPanel"));
    QCOMPARE(s->header()->headerWidth(), 900.0 - 321);
    scene.window->resize(700, 720);
    QTRY_VERIFY(!scene.shows("detailsPanel"));
    QVERIFY(s->details()->requested());
    QCOMPARE(s->header()->headerWidth(), 700.0);
    scene.window->resize(900, 720);
    QTRY_VERIFY(scene.shows("detailsPanel"));
    // The panel's close clears the request; below 820 px details go to a dialog instead.
    s->details()->close();
    QTRY_VERIFY(!scene.shows("detailsPanel"));
    scene.window->resize(700, 720);
    QTRY_COMPARE(s->width(), 700.0);
    s->details()->open();
    QVERIFY(!s->details()->requested());
    QTRY_VERIFY(scene.shows("detailsDialog"));
  }

  void fourthPinSaysTheOldestWentOut() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    const QString notes = a.id();
    for (int i = 1; i <= 4; ++i)
      putItem(a.node(), ChatItem(uuidOf(i), true, notes, models::timeFromMs(h.clock().nowMs() + i),
                                 {.text = QStringLiteral("ghi chú %1").arg(i), .status = MessageStatus::sent}));
    ChatScene scene(a.node(), h.clock(), notes, 1100);
    ChatViewState* s = scene.state();
    QTRY_VERIFY(s != nullptr && s->present());
    for (int i = 1; i <= 3; ++i) {
      h.clock().advance(1000);
      NodeHarness::run(s->pins()->_togglePin(*storedItem(a.node(), notes, uuidOf(i))));
      QCOMPARE(scene.notices.text(), QString());
    }
    QTRY_VERIFY(scene.shows("pinnedBar"));
    QCOMPARE(s->pins()->pinnedIds().size(), 3);
    h.clock().advance(1000);
    NodeHarness::run(s->pins()->_togglePin(*storedItem(a.node(), notes, uuidOf(4))));
    QCOMPARE(scene.notices.text(), chat_view::kPinPushed());
    QCOMPARE(s->pins()->pinnedIds(), QStringList({uuidOf(4), uuidOf(3), uuidOf(2)}));
    // Toggling a pinned one unpins it, without a notice.
    scene.notices.hide();
    NodeHarness::run(s->pins()->_togglePin(*storedItem(a.node(), notes, uuidOf(3))));
    QCOMPARE(s->pins()->pinnedIds(), QStringList({uuidOf(4), uuidOf(2)}));
    QVERIFY(!scene.notices.shown());
  }

  void groupCallWithNobodyReachable() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seed(a.node());
    ChatScene scene(a.node(), h.clock(), QStringLiteral("g_") + kGroupId, 1100);
    ChatViewState* s = scene.state();
    QTRY_VERIFY(s != nullptr && s->header()->callsEnabled());
    s->header()->callPressed(true);
    QTRY_COMPARE(scene.notices.text(), QStringLiteral("Chưa có thành viên nào có thể nhận cuộc gọi."));
    QCOMPARE(scene.find("groupCallPicker"), nullptr);
    // A direct peer that cannot be reached: the notice with its name.
    ChatScene direct(a.node(), h.clock(), peerIdOf(2), 1100);
    QTRY_VERIFY(direct.state() != nullptr && direct.state()->header()->callsEnabled());
    direct.state()->header()->callPressed(false);
    QTRY_COMPARE(direct.notices.text(), QStringLiteral("Trần Văn Đức hiện đang ngoại tuyến hoặc chưa kết nối"));
  }

  void twoNodesSendAndSeeTyping() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    TestNode& b = h.addStarted("b", onboarded);
    h.introduce(a, b);
    h.introduce(b, a);
    QVERIFY(h.connect(a, b) != nullptr);
    QVERIFY(h.waitLinked(a, b));
    a->addContact(b.id(), QStringLiteral("Bình"));
    b->addContact(a.id(), QStringLiteral("An"));
    ChatScene sceneB(b.node(), h.clock(), a.id(), 1100);
    ChatScene sceneA(a.node(), h.clock(), b.id(), 1100);
    ChatViewState* sa = sceneA.state();
    ChatViewState* sb = sceneB.state();
    QTRY_VERIFY(sa != nullptr && sb != nullptr && sa->present() && sb->present());
    QTRY_COMPARE(sa->header()->subtitle(), QStringLiteral("Trực tuyến trong mạng nội bộ"));
    // Typing in a's input: b shows "An" typing until the mark expires.
    QQuickItem* input = sceneA.input();
    QVERIFY(input != nullptr);
    sceneA.window->requestActivate();
    input->forceActiveFocus();
    QTRY_VERIFY(input->hasActiveFocus());
    for (const QChar c : QStringLiteral("chào"))
      QTest::sendKeyEvent(QTest::Click, sceneA.window.get(), Qt::Key_A, QString(c), Qt::NoModifier);
    QTRY_COMPARE(sa->composer()->input()->text(), QStringLiteral("chào"));
    QVERIFY(sa->composer()->typingSent());
    QTRY_COMPARE(sb->messages()->typingNames(), QStringList{b->groups().memberName(a.id())});
    h.clock().advance(Typing::markMs + Typing::slackMs);
    QTRY_VERIFY(sb->messages()->typingNames().isEmpty());
    // Enter sends: the input empties, typing off, and b receives the text.
    QTest::keyClick(sceneA.window.get(), Qt::Key_Return);
    QTRY_COMPARE(sa->composer()->input()->text(), QString());
    QVERIFY(!sa->composer()->typingSent());
    QVERIFY(NodeHarness::waitUntil([&] {
      const QList<ChatItem> items = b->messages(a.id());
      return !items.isEmpty() && items.last().text() == QStringLiteral("chào");
    }));
    QCOMPARE(sceneA.input()->property("text").toString(), QString());
  }

  // A file offered in the conversation opened from the home page of a window in front (in
  // its right-hand pane when wide, as a page on top when narrow) is read as it arrives: the
  // conversation list shows no unread count for it while it is offered, while it streams
  // and once it is done, whether the user accepts it or it is taken automatically. The
  // sender dials through a gate that holds the stream part-way, so the transfer stays in
  // progress until the test lets it go on.
  void fileInTheOpenConversationIsRead_data() {
    QTest::addColumn<bool>("automatic");
    QTest::addColumn<int>("width");
    for (int width : {1100, 420}) {
      QTest::addRow("accepted by the user, %d", width) << false << width;
      QTest::addRow("accepted automatically, %d", width) << true << width;
    }
  }
  void fileInTheOpenConversationIsRead() {
    QFETCH(bool, automatic);
    QFETCH(int, width);
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    TestNode& b = h.addStarted("b", [automatic](AppSettings& s) {
      onboarded(s);
      s.autoAcceptFiles = automatic;
    });
    tcpgate::TcpGate gate(b.port());
    // Only a dials, through the gate: the stream from a to b is the one the gate holds.
    h.introduce(a, b)->port = gate.port();
    QVERIFY(h.connect(a, b) != nullptr);
    QVERIFY(h.waitLinked(a, b));
    a->addContact(b.id(), QStringLiteral("Bình"));
    b->addContact(a.id(), QStringLiteral("An"));

    // b's window, shown and in front, outlives the page.
    shell_fakes::FakeWindow window;
    window.visible = true;
    window.focused = true;
    home_test::HomeScene scene(b.node(), h.clock(), width, 720);
    scene.host.nativeServices.windowControl = &window;
    HomePageState* home = scene.state();
    const bool wide = home_page::isWide(width);
    QTRY_VERIFY(home != nullptr && home->wide() == wide);
    home->open(a.id(), wide);
    QTRY_VERIFY(scene.find(QStringLiteral("chatView")) != nullptr);
    auto* chat = scene.find(QStringLiteral("chatView"))->property("chatState").value<ChatViewState*>();
    QTRY_VERIFY(chat != nullptr && chat->present());

    // What the conversation list shows of a's row: the unread badge's number and the last line.
    auto rowOfA = [&]() -> std::optional<std::pair<int, QString>> {
      ConversationListModel* rows = home->list()->rows();
      for (int i = 0; i < rows->rowCount(); ++i) {
        const QModelIndex at = rows->index(i);
        if (rows->data(at, ConversationListModel::KeyRole).toString() != a.id()) continue;
        return std::pair{rows->data(at, ConversationListModel::UnreadRole).toInt(),
                         rows->data(at, ConversationListModel::SubtitleRole).toString()};
      }
      return std::nullopt;
    };
    const QString name = QStringLiteral("bang-luong.bin");
    const QString lastLine = QStringLiteral("📎 ") + name;
    // Shown with the file as its last line (so rebuilt since the offer was stored and
    // counted), and without an unread count.
    auto listedRead = [&] {
      const auto row = rowOfA();
      return row && row->second == lastLine && row->first == 0 && home->status()->totalUnread() == 0;
    };

    QTemporaryDir dir;
    QByteArray data(1024 * 1024, Qt::Uninitialized);
    QRandomGenerator random(57);
    for (char& byte : data) byte = char(random.bounded(256));
    const QString source = dir.filePath(name);
    files::writeAtomic(source, data);
    auto stateAtB = [&](const QString& id) {
      const ChatItem* item = storedItem(b.node(), a.id(), id);
      return item && item->file() ? std::optional<FileInfo>(*item->file()) : std::nullopt;
    };

    // The stream stops a quarter of a megabyte in, however fast the machine.
    gate.holdAfter(gate.forwarded() + 256 * 1024);
    const ChatItem sent = NodeHarness::run(a->sendFile(b.id(), source));
    QTRY_VERIFY(stateAtB(sent.id()).has_value());
    if (!automatic) {
      QCOMPARE(stateAtB(sent.id())->state, FileState::offered);
      QTRY_VERIFY(listedRead());
      QCOMPARE(b->unread(a.id()), 0);
      QCOMPARE(stateAtB(sent.id())->state, FileState::offered);
      NodeHarness::run(b->acceptFile(a.id(), sent.id()));
    }
    QTRY_VERIFY(gate.holding());
    QTRY_VERIFY(stateAtB(sent.id())->transferred > 0);
    QCOMPARE(stateAtB(sent.id())->state, FileState::transferring);
    QTRY_VERIFY(listedRead());
    QCOMPARE(b->unread(a.id()), 0);

    gate.release();
    // The rest of the stream: bounded in real time with room for a slow machine.
    QTRY_COMPARE_WITH_TIMEOUT(stateAtB(sent.id())->state, FileState::done, 60000);
    QTRY_VERIFY(listedRead());
    QCOMPARE(b->unread(a.id()), 0);
    QCOMPARE(b->totalUnread(), 0);
  }

  // A conversation longer than the screen opens on its newest row, shown whole just above
  // the composer, whatever that row is; it stays there when the window narrows (rows wrap
  // anew) and when a message arrives. A reader who scrolled up keeps what they read in
  // place when a message arrives, and is back on the newest row at the end of the list.
  void opensOnTheNewestRow_data() {
    QTest::addColumn<QString>("newest");
    QTest::newRow("short text") << "short";
    QTest::newRow("long text") << "long";
    QTest::newRow("picture") << "picture";
    QTest::newRow("file card") << "file";
  }
  void opensOnTheNewestRow() {
    QFETCH(QString, newest);
    LongConversation c(newest);
    QTRY_VERIFY(c.ready());
    QVERIFY(c.settlesOn(uuidOf(539)));
    QVERIFY(c.headerClear());
    look::save(c.scene->window.get(), QStringLiteral("chat_view_newest_%1_900").arg(newest));

    c.scene->window->resize(420, 720);
    QTRY_COMPARE(c.view->width(), 420.0);
    QVERIFY(c.settlesOn(uuidOf(539)));
    QVERIFY(c.headerClear());
    look::save(c.scene->window.get(), QStringLiteral("chat_view_newest_%1_420").arg(newest));

    c.add(40, "long");
    QVERIFY(c.settlesOn(uuidOf(540)));
    QVERIFY(!c.scene->shows("jumpToNewestButton"));

    // Scrolled up, a new message leaves the rows the reader sees where they are.
    QVERIFY(c.turnWheel(4));
    QVERIFY2(c.offset() > message_list::kJumpButtonAfter, qPrintable(QString::number(c.offset())));
    const QPointer<QQuickItem> reading = c.entryInTheMiddle();
    QVERIFY(reading);
    const double readY = c.boxOf(reading).y();
    c.add(41, "short");
    auto* model = c.list->property("model").value<MessageListModel*>();
    QVERIFY(model != nullptr);
    QTRY_COMPARE(model->data(model->index(0), MessageListModel::RowRole).toMap().value("id").toString(), uuidOf(541));
    c.scene->window->grabWindow();
    QVERIFY(reading);
    QCOMPARE(qRound(c.boxOf(reading).y()), qRound(readY));
    QVERIFY(c.scene->shows("jumpToNewestButton"));

    // Back down with the wheel: on the newest row, without the button, and kept there.
    QVERIFY(c.wheelToTheEnd());
    QVERIFY(c.settlesOn(uuidOf(541)));
    QVERIFY(qAbs(c.offset()) < 1);
    QVERIFY(!c.scene->shows("jumpToNewestButton"));
    c.add(42, "short");
    QVERIFY(c.settlesOn(uuidOf(542)));
  }

  // A jump to a row the list has built eases there and centres it; one to a row far off,
  // not built yet, lands on it at once, and the row is centred either way.
  void jumpsCentreTheRow() {
    LongConversation c(QStringLiteral("short"));
    QTRY_VERIFY(c.ready());
    QVERIFY(c.settlesOn(uuidOf(539)));
    auto* controller = c.list->property("controller").value<MessageListController*>();
    QVERIFY(controller != nullptr);
    const auto centred = [&c](const QString& id) {
      QQuickItem* middle = c.entryInTheMiddle();
      return middle != nullptr && LongConversation::idOf(middle) == id;
    };
    QQuickItem* near = c.entryAt(3);
    QVERIFY(near != nullptr);
    const QString nearId = LongConversation::idOf(near);
    QVERIFY(!centred(nearId));
    const double before = c.view->property("contentY").toDouble();
    controller->jump(nearId, false);
    QVERIFY(!centred(nearId));  // still on its way
    QTRY_VERIFY(centred(nearId));
    QVERIFY(qAbs(c.view->property("contentY").toDouble() - before) >= 1);

    QVERIFY(c.entryAt(36) == nullptr);
    controller->jump(uuidOf(503), false);
    QTRY_VERIFY(centred(uuidOf(503)));
    QVERIFY(!c.list->property("view").value<QQuickItem*>()->property("atYEnd").toBool());
  }

  // Scrolled up a little, the newest row grows (its file turns out to be a picture): it
  // grows upwards from the end of the list, and the end of the list is where it ends.
  void newestRowGrowsWhileScrolledUp() {
    LongConversation c(QStringLiteral("file"));
    QTRY_VERIFY(c.ready());
    QVERIFY(c.settlesOn(uuidOf(539)));
    QVERIFY(c.turnWheel(1));
    QVERIFY(c.offset() > 0);
    QQuickItem* newest = c.entryAt(0);
    QVERIFY(newest != nullptr);
    const double bottom = c.boxOf(newest).bottom();
    const bool grown = c.a->store().changeItem(c.chi, uuidOf(539), [&](ChatItem& item) {
      FileInfo* file = item.file();
      if (file == nullptr) return false;
      file->name = QStringLiteral("photo.png");
      file->path = c.photo;
      file->state = FileState::done;
      return true;
    });
    QVERIFY(grown);
    Q_EMIT c.a->changes();
    QTRY_COMPARE(newest->property("row").toMap().value("content").toString(), QStringLiteral("image"));
    c.scene->window->grabWindow();
    QCOMPARE(qRound(c.boxOf(newest).bottom()), qRound(bottom));
    QVERIFY(c.wheelToTheEnd());
    QVERIFY(c.settlesOn(uuidOf(539)));
  }

  void looks_data() { chat_test::lookRows({1100, 420}, {"direct", "group", "stranger", "blocked"}); }
  void looks() {
    QFETCH(QString, kind);
    QFETCH(bool, dark);
    QFETCH(int, width);
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seed(a.node());
    const QString id = kind == "direct"     ? peerIdOf(1)
                       : kind == "group"    ? QStringLiteral("g_") + kGroupId
                       : kind == "stranger" ? peerIdOf(3)
                                            : peerIdOf(4);
    app_test::QmlWarningWatch watch;
    ChatScene scene(a.node(), h.clock(), id, width, 720, dark);
    QTRY_VERIFY(scene.state() != nullptr && scene.state()->present());
    QTRY_VERIFY(scene.shows("messageListView"));
    if (kind == "group") {
      scene.state()->composer()->input()->edit(QStringLiteral("@"), 1, 1);
      QTRY_VERIFY(scene.shows("mentionPicker"));
    }
    look::save(scene.window.get(), QStringLiteral("chat_view_%1_%2_%3").arg(kind, dark ? "dark" : "light").arg(width));
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }
};

TESSARO_TEST_MAIN(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  TestChatView test;
  return QTest::qExec(&test, argc, argv);
}
#include "test_chat_view.moc"

}  // namespace test_chat_view
