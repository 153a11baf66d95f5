// The contacts and calls panes: the status line by precedence, the listing with its header
// counts and empty messages, the menu of a person, the call history built from the node's
// own call summaries, the quick-call tiles, the call buttons and the new-call picker, on
// the home page over real nodes on loopback; and screenshots of both panes.
#include <QSignalSpy>
#include <QtTest>
#include <memory>

#include "calls_pane.h"
#include "contacts_pane.h"
#include "home_dialogs.h"
#include "home_scene.h"
#include "look.h"
#include "main.h"
#include "node/chat_node.h"
#include "node/chat_node_calls.h"
#include "node/node_inside.h"
#include "node_harness.h"
#include "records/calls.h"
#include "stored_item.h"
#include "widgets.h"
#include "wire/identity.h"

namespace test_people_panes {

using namespace home_test;
using nodetest::NodeHarness;
using nodetest::TestNode;

namespace {

// Writes 0xbeef00 + n in hex and pads it with zeros to the 40 characters of a node id: idOf(1) is
// 34 zeros followed by beef01. The same n gives the same id in each call, so tests name a person
// by number.
QString idOf(int n) { return QString::number(0xbeef00 + n, 16).rightJustified(40, QLatin1Char('0')); }
// Puts n in hex into the last twelve digits, so uuidOf(90) ends in 00000000005a. Different small
// numbers give different ids, and the fixed front part keeps the shape of a version 4 UUID.
QString uuidOf(int n) {
  return QStringLiteral("00000000-0000-4000-8000-") + QString::number(n, 16).rightJustified(12, QLatin1Char('0'));
}

// Passed to addStarted for the nodes that get a HomeScene; the tests that drive only the pane
// models start their nodes without it.
void onboarded(AppSettings& s) { s.onboarded = true; }

// A saved person; online means heard on the LAN just now.
PeerPtr person(ChatNode& node, int n, const QString& name, bool online = false) {
  // Goes through the node's inside access, so no second node or handshake is needed for a person
  // to exist.
  PeerPtr peer = inside(node)._peer(idOf(n), name);
  peer->saveContactToStore();
  // Presence is measured on the node's monotonic clock, not on the wall clock used for message
  // times. Without this stamp the person counts as offline.
  if (online) peer->lastHeard = node.clock().monotonicMs();
  return peer;
}

// The record the node writes when a call ends, as its own summary text.
struct CallRecord {
  // The defaults describe an incoming voice call that was connected. A test names only what
  // differs, in the order media, outgoing, reason.
  CallMedia media = CallMedia::audio;
  bool outgoing = false;
  std::optional<CallEndReason> reason;  // none: connected for 65 s
};
// Builds an ended session and lets calls::callSummary write the text, so the panes are tested
// against the node's own wording and no copy of it is kept here. The person id and call id are
// fillers.
QString summaryOf(const CallRecord& r) {
  CallSession call(QStringLiteral("c"), !r.outgoing, r.media, QStringLiteral("p"), CallState::ended);
  // A fixed base instant; only the distance from it to the end matters here. The time a pane shows
  // comes from the ts given to record().
  const models::Time start = models::timeFromMs(1'700'000'000'000);
  // A call either has an end reason or was connected, never both here. With no reason, connectedAt
  // is the start and the end is 65 s later, which gives a talk of 1 minute 5 seconds.
  if (r.reason)
    call.endReason = r.reason;
  else
    call.connectedAt = start;
  // The direction is given twice with opposite sense: the session was built with !outgoing, while
  // the summary takes outgoing. Both must come from the same flag or the text would contradict the
  // session.
  return calls::callSummary(call, r.outgoing, start + std::chrono::seconds(65));
}
// Stores one delivered item in the conversation, by default a system item as call records are. The
// number n becomes the item's id, so it must differ between the items of one test; ts is wall
// clock time in milliseconds.
ChatItem record(ChatNode& node, const QString& conversation, int n, const QString& text, qint64 ts, bool system = true,
                bool out = false) {
  ChatItem item(uuidOf(n), out, conversation, models::timeFromMs(ts),
                {.text = text, .status = MessageStatus::delivered, .system = system});
  putItem(node, item);
  // The item was put in place directly, so the signal is sent by hand to make models that follow
  // the node read again.
  Q_EMIT node.changes();
  return item;
}

// Names in display order, so that one comparison checks both who is listed and how they are
// sorted.
QStringList namesOf(const PersonListModel& rows) {
  QStringList out;
  for (const PersonRow& r : rows.rows()) out << r.name;
  return out;
}

// The people rows shown at or below the item.
QList<QQuickItem*> visibleRows(QQuickItem* item) {
  // Walks the visual tree depth first through childItems, which also reaches delegates that a view
  // creates and that are not found as named QObject children of the page.
  QList<QQuickItem*> out;
  // QQuickItem reports an item as invisible when a parent is hidden, so a hidden branch can be
  // dropped at once. A null item gives an empty list, which lets callers poll for it.
  if (item == nullptr || !item->isVisible()) return out;
  // A row that has no width yet is not laid out and is not counted. The walk stops at a counted
  // row, so nothing inside it can be listed a second time.
  if (item->objectName() == QLatin1String("personRow") && item->width() > 0) {
    out.append(item);
    return out;
  }
  for (QQuickItem* child : item->childItems()) out.append(visibleRows(child));
  return out;
}

// Reads the view model from the item's vm property. The result is null while the item does not
// exist yet, and also when vm holds another type, so it can be polled inside QTRY_VERIFY.
template <typename Pane>
Pane* paneOf(const HomeScene& scene, const char* name) {
  QQuickItem* item = scene.find(QString::fromLatin1(name));
  return item != nullptr ? item->property("vm").value<Pane*>() : nullptr;
}

}  // namespace

// Tests the two panes on two levels. Listing and text rules run on a bare pane model that is given
// a node and refreshed by hand; menus, dialogs, notices and layout run in a HomeScene, where the
// model is fetched from the loaded page and results are awaited with QTRY macros. Each test makes
// its own node harness, so the only thing shared is the QML warning watch, which turns warnings
// into a failure in cleanup().
class TestPeoplePanes : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // Set once, before a page is built, so that what the page shows does not depend on the machine
  // the tests run on.
  void initTestCase() { home_page::setMachineNameForTesting(QStringLiteral("MAY-KE-TOAN")); }
  // Qt Test calls init() and cleanup() around each data row as well, so a warning is charged to
  // the row that caused it.
  void init() { _watch = std::make_unique<app_test::QmlWarningWatch>(); }
  void cleanup() {
    // Objects released with deleteLater() are destroyed now, while the watch still listens;
    // otherwise warnings from their teardown would escape this test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The warnings are copied out and the watch is released before QFAIL, because QFAIL returns
    // from the function.
    const QStringList warnings = _watch->warnings();
    _watch.reset();
    if (!warnings.isEmpty()) QFAIL(qPrintable(QStringLiteral("QML warnings:\n") + warnings.join(u'\n')));
  }

  // ---- the contacts pane ----

  void statusLine_data() {
    QTest::addColumn<bool>("linked");
    QTest::addColumn<bool>("viaRelay");
    QTest::addColumn<bool>("online");
    QTest::addColumn<bool>("remoteOnly");
    QTest::addColumn<bool>("seen");
    QTest::addColumn<QString>("expected");
    // A link wins over everything, then presence, then the last meeting.
    QTest::newRow("direct link") << true << false << true << false << true << "Đang kết nối trực tiếp";
    // Differs from the row above in viaRelay, which changes the wording of a link; the person was
    // never seen before, which has no effect while linked.
    QTest::newRow("link through the relay") << true << true << true << false << false << "Kết nối qua Internet";
    // Online and met before: presence must win over the last meeting, and remoteOnly chooses the
    // Internet wording.
    QTest::newRow("relay roster only") << false << false << true << true << true << "Trực tuyến qua Internet";
    QTest::newRow("heard on the LAN") << false << false << true << false << false << "Đang trực tuyến";
    QTest::newRow("never met") << false << false << false << false << false << "Chưa gặp lần nào";
    // The trailing space marks the expected text as a beginning only; the test appends the
    // formatted time of the meeting.
    QTest::newRow("met before") << false << false << false << false << true << "Gặp lần cuối ";
  }
  void statusLine() {
    QFETCH(bool, linked);
    QFETCH(bool, viaRelay);
    QFETCH(bool, online);
    QFETCH(bool, remoteOnly);
    QFETCH(bool, seen);
    QFETCH(QString, expected);
    timing::FakeClock clock;
    // Three days before the fake clock's now, 259,200,000 ms. The same instant goes into the
    // status and into the expected text, so both are formatted against one clock.
    const models::Time met = models::timeFromMs(clock.nowMs() - 3 * 86'400'000LL);
    // Filled by position, so the order here must stay that of the fields of Presence. The last one
    // is empty for a person never met.
    contacts_pane::Presence p{linked, viaRelay, online, remoteOnly,
                              seen ? std::optional<models::Time>(met) : std::nullopt};
    const QString text = contacts_pane::status(p, clock);
    // Only the "met before" row ends in a space. Its time is formatted with the same
    // widgets::formatTime, so the test does not fix the date format itself.
    if (expected.endsWith(u' '))
      QCOMPARE(text, expected + widgets::formatTime(met, clock));
    else
      QCOMPARE(text, expected);
  }

  // The status of a real direct link between two nodes on loopback, and of a person
  // listed by the relay only.
  void statusOfLivePeers() {
    NodeHarness h;
    TestNode& a = h.addStarted("a");
    TestNode& b = h.addStarted("b");
    // Order matters: the nodes must know each other before connecting, and the status is read only
    // after the link is up on both sides.
    h.introduce(a, b);
    QVERIFY(h.connect(a, b));
    QVERIFY(h.waitLinked(a, b));
    QCOMPARE(contacts_pane::status(contacts_pane::presenceOf(*a->peer(b.id()))),
             QStringLiteral("Đang kết nối trực tiếp"));
    PeerPtr remote = inside(a.node())._peer(idOf(9), QStringLiteral("Xa"));
    // Only the relay flag is set: no link and no lastHeard. That alone must be enough for the
    // Internet wording.
    remote->onBridge = true;
    QCOMPARE(contacts_pane::status(contacts_pane::presenceOf(*remote)), QStringLiteral("Trực tuyến qua Internet"));
  }

  // Folded matching, online first then the lower-cased name, the header over the listed
  // people only, and the two empty messages (spaces count as a search text there).
  void contactsListing_data() {
    QTest::addColumn<QString>("query");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("header");
    // Đức is the only one online and so comes first. The rest follow by lower-cased name, an, bảo,
    // hương; a plain comparison would put the small "an" after the capitals.
    QTest::newRow("everyone") << QString() << QStringList{"Đức", "an", "Bảo", "Hương"} << "4 người · 1 trực tuyến";
    // For matching, the search text is trimmed, so blanks filter nobody out.
    QTest::newRow("spaces only") << "   " << QStringList{"Đức", "an", "Bảo", "Hương"} << "4 người · 1 trực tuyến";
    // Covers trimming and folding together: đ must fold to d as well, although it is a letter of
    // its own and not a d with a combining mark.
    QTest::newRow("without accents") << "  duc " << QStringList{"Đức"} << "1 người · 1 trực tuyến";
    // Đức is online but not listed, so the header must say 0 online. This shows that it counts the
    // listed rows and not the whole contact list.
    QTest::newRow("with accents") << "HƯƠNG" << QStringList{"Hương"} << "1 người · 0 trực tuyến";
    // Matching looks inside the name, not only at its start: "an" and "Hương" contain an n, "Đức"
    // and "Bảo" do not.
    QTest::newRow("letter in three names") << "n" << QStringList{"an", "Hương"} << "2 người · 0 trực tuyến";
    QTest::newRow("nobody") << "zz" << QStringList{} << "0 người · 0 trực tuyến";
  }
  void contactsListing() {
    QFETCH(QString, query);
    QFETCH(QStringList, names);
    QFETCH(QString, header);
    NodeHarness h;
    TestNode& a = h.addStarted("a");
    // Added in an order that differs from the expected one, so that sorting has something to do.
    person(a.node(), 1, QStringLiteral("Hương"));
    person(a.node(), 2, QStringLiteral("Bảo"));
    person(a.node(), 3, QStringLiteral("Đức"), true);
    person(a.node(), 4, QStringLiteral("an"));
    ContactsPaneModel pane;
    pane.setNode(&a.node());
    pane.setQuery(query);
    // The model stands alone here without a page, so the refresh is asked for directly and the
    // results can be read at once.
    pane.refresh();
    QCOMPARE(namesOf(*pane.rows()), names);
    QCOMPARE(pane.header(), header);
    QCOMPARE(pane.empty(), names.isEmpty());
    // The text is written out for the query "zz", the only row with no names. Another row that
    // lists nobody would need its own expected text.
    if (names.isEmpty()) QCOMPARE(pane.emptyText(), QStringLiteral("Không có ai khớp \"zz\"."));
    for (const PersonRow& r : pane.rows()->rows()) {
      QVERIFY(r.calls && r.menu && r.avatarTapToView);
      QVERIFY(r.online.has_value());
    }
  }

  // Nobody known: the explanation, or the no-match message with the spaces typed; the
  // empty pane's buttons reach the home page's actions.
  void contactsEmptyPane() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    HomeScene scene(a.node(), h.clock(), 1280, 720);
    // Tab 2 is the contacts pane and tab 1 the calls pane in all scenes of this class.
    scene.state()->list()->setTab(2);
    ContactsPaneModel* pane = nullptr;
    // Waits for a first refresh as well as for the pane, so that the checks below see a list found
    // to be empty and not one that was never filled.
    QTRY_VERIFY((pane = paneOf<ContactsPaneModel>(scene, "contactsPane")) != nullptr && pane->refreshCount() > 0);
    QVERIFY(pane->empty());
    QVERIFY(scene.find("contactsEmpty")->isVisible());
    QVERIFY(pane->emptyText().startsWith(QStringLiteral("Chưa có ai trong danh bạ.\n\nTrong mạng cơ quan")));
    // Two spaces still count as typed text for the message, and they come back unchanged between
    // the quotes, although matching trims them.
    scene.state()->list()->setQuery(QStringLiteral("  "));
    QTRY_COMPARE(pane->emptyText(), QStringLiteral("Không có ai khớp \"  \"."));
    // Emits the button's clicked signal by name, so the QML handler runs without depending on
    // where the button is on the screen.
    QMetaObject::invokeMethod(scene.find("contactsEmptyAdd"), "clicked");
    QTRY_COMPARE(scene.topDialogName(), QStringLiteral("addPersonDialog"));
    // An invalid QVariant closes the dialog without an answer. The next click waits until it is
    // gone, so that the top dialog found afterwards is the new one.
    scene.answer(QVariant());
    QTRY_VERIFY(scene.topDialog() == nullptr);
    QMetaObject::invokeMethod(scene.find("contactsEmptyMyCode"), "clicked");
    QTRY_COMPARE(scene.topDialogName(), QStringLiteral("myQrDialog"));
  }

  // Someone coming online moves up in place: no reset, the other rows kept.
  void contactsChangeInPlace() {
    NodeHarness h;
    TestNode& a = h.addStarted("a");
    person(a.node(), 1, QStringLiteral("An"));
    PeerPtr binh = person(a.node(), 2, QStringLiteral("Bình"));
    ContactsPaneModel pane;
    pane.setNode(&a.node());
    pane.refresh();
    QCOMPARE(namesOf(*pane.rows()), (QStringList{"An", "Bình"}));
    // Attached after the first refresh, so filling the list does not count as a reset or a move.
    QSignalSpy resets(pane.rows(), &QAbstractItemModel::modelReset);
    QSignalSpy moves(pane.rows(), &QAbstractItemModel::rowsMoved);
    // Changing the field alone tells nobody; the changes() signal on the next line makes the model
    // read the peer again.
    binh->lastHeard = a->clock().monotonicMs();
    Q_EMIT a->changes();
    QTRY_COMPARE(namesOf(*pane.rows()), (QStringList{"Bình", "An"}));
    QCOMPARE(resets.count(), 0);
    // From An, Bình to Bình, An takes exactly one row move. A reset would have given the same
    // names, which is why the signals are counted too.
    QCOMPARE(moves.count(), 1);
    QCOMPARE(pane.rows()->rows().first().subtitle, QStringLiteral("Đang trực tuyến"));
  }

  // The menu's labels follow the states read when it opens; each entry acts on the node;
  // a hidden person stays in the pane; delete asks first.
  void contactMenu() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    person(a.node(), 1, QStringLiteral("Lan"));
    person(a.node(), 2, QStringLiteral("Minh"));
    HomeScene scene(a.node(), h.clock(), 1280, 720);
    scene.state()->list()->setTab(2);
    ContactsPaneModel* pane = nullptr;
    QTRY_VERIFY((pane = paneOf<ContactsPaneModel>(scene, "contactsPane")) != nullptr && pane->rows()->count() == 2);
    // Asks the model again on each call, so it returns the labels as they would be if the menu
    // were opened at that moment.
    auto labels = [&] {
      QStringList out;
      for (const QVariant& v : pane->rows()->menuItemsFor(idOf(1))) out << v.toMap().value("label").toString();
      return out.join(u'|');
    };
    QCOMPARE(labels(),
             QStringLiteral("Ghim lên đầu|Tắt thông báo|Ẩn khỏi danh sách|Chép mã định danh|Xóa khỏi danh bạ"));
    // The choices act through the node and may finish later, hence the waiting checks that follow.
    pane->choose(idOf(1), QStringLiteral("pin"));
    pane->choose(idOf(1), QStringLiteral("mute"));
    QTRY_VERIFY(a->isPinned(idOf(1)) && a->isMuted(idOf(1)));
    pane->choose(idOf(1), QStringLiteral("hide"));
    QTRY_VERIFY(a->isHidden(idOf(1)));
    // The first three labels have turned into their opposites; copying the id and deleting have no
    // state and stay as they were.
    QCOMPARE(labels(),
             QStringLiteral("Bỏ ghim|Bật thông báo|Hiện lại trong danh sách|Chép mã định danh|Xóa khỏi danh bạ"));
    QTRY_VERIFY(pane->rows()->rows().first().pinned && pane->rows()->rows().first().muted);
    // Hiding must not shorten this list, since the pane is where the person can be shown again.
    QCOMPARE(pane->rows()->count(), 2);
    pane->choose(idOf(2), QStringLiteral("copy"));
    // The whole 40 character id goes to the clipboard, not a shortened fingerprint.
    QTRY_COMPARE(scene.clipboard.value, idOf(2));
    QCOMPARE(scene.clipboard.value.size(), 40);
    // Delete: declined does nothing, confirmed removes the person and the conversation.
    pane->choose(idOf(2), QStringLiteral("delete"));
    QTRY_COMPARE(scene.topDialogName(), QStringLiteral("confirmDialog"));
    QCOMPARE(scene.topDialog()->property("message").toString(),
             QStringLiteral("Xóa \"Minh\" và toàn bộ tin nhắn với người này khỏi máy của bạn. Máy bên kia vẫn giữ "
                            "bản của họ."));
    // First round, declined: once the dialog has closed, the peer must still be known to the node.
    scene.answer(false);
    QTRY_VERIFY(scene.topDialog() == nullptr);
    QVERIFY(a->peer(idOf(2)) != nullptr);
    pane->choose(idOf(2), QStringLiteral("delete"));
    QTRY_COMPARE(scene.topDialogName(), QStringLiteral("confirmDialog"));
    scene.answer(true);
    // Second round, confirmed: the row goes, and by then the node must have forgotten the peer
    // too.
    QTRY_COMPARE(namesOf(*pane->rows()), QStringList{"Lan"});
    QCOMPARE(a->peer(idOf(2)), nullptr);
    // The header's and the empty pane's buttons reach the home page's actions.
    QVERIFY(scene.find("contactsAdd")->isVisible());
    // A tap on a row opens the conversation beside the list.
    pane->rows()->activate(idOf(1));
    QTRY_COMPARE(scene.state()->openId(), idOf(1));
  }

  // ---- the calls pane ----

  // Each kind of record the node writes, read back as missed or not, video or not.
  void callHistory_data() {
    // Enums travel as int so that the columns need no registered type; callHistory() casts them
    // back, and -1 becomes an empty reason.
    QTest::addColumn<int>("media");
    QTest::addColumn<bool>("outgoing");
    QTest::addColumn<int>("reason");  // -1: connected
    QTest::addColumn<bool>("missed");
    QTest::addColumn<QString>("arrow");
    QTest::addColumn<QString>("colour");
    const int video = int(CallMedia::video), audio = int(CallMedia::audio);
    // The icon rule behind the rows: a missed call shows call_missed in the error colour in either
    // direction; otherwise outgoing gives call_made with primary and incoming gives call_received
    // with accent.
    QTest::newRow("outgoing video not answered") << video << true << int(CallEndReason::missed) << true << "call_missed"
                                                 << "error";
    QTest::newRow("incoming voice missed") << audio << false << int(CallEndReason::missed) << true << "call_missed"
                                           << "error";
    QTest::newRow("incoming voice taken") << audio << false << -1 << false << "call_received"
                                          << "accent";
    QTest::newRow("outgoing video taken") << video << true << -1 << false << "call_made"
                                          << "primary";
    QTest::newRow("declined by the other side") << audio << true << int(CallEndReason::declined) << false << "call_made"
                                                << "primary";
    // Declining, being busy and cancelling are ends without a talk, but none of them counts as
    // missed, so the direction picks the icon.
    QTest::newRow("declined here") << video << false << int(CallEndReason::declined) << false << "call_received"
                                   << "accent";
    QTest::newRow("busy") << audio << true << int(CallEndReason::busy) << false << "call_made"
                          << "primary";
    QTest::newRow("cancelled") << audio << false << int(CallEndReason::cancelled) << false << "call_received"
                               << "accent";
  }
  void callHistory() {
    QFETCH(int, media);
    QFETCH(bool, outgoing);
    QFETCH(int, reason);
    QFETCH(bool, missed);
    QFETCH(QString, arrow);
    QFETCH(QString, colour);
    NodeHarness h;
    TestNode& a = h.addStarted("a");
    person(a.node(), 1, QStringLiteral("Lan"));
    // A negative reason becomes nullopt, which summaryOf() turns into a connected call of 65 s.
    CallRecord r{CallMedia(media), outgoing,
                 reason < 0 ? std::nullopt : std::optional<CallEndReason>(CallEndReason(reason))};
    const QString text = summaryOf(r);
    const qint64 ts = a->clock().nowMs() - 60'000;
    record(a.node(), idOf(1), 1, text, ts, true, outgoing);
    // Read straight from the node first, so a wrong reading of the text shows up separately from a
    // fault in how the pane presents it.
    const QList<CallHistoryEntry> history = calls_pane::getCallHistory(a.node());
    QCOMPARE(history.size(), 1);
    QCOMPARE(history[0].key, idOf(1));
    QCOMPARE(history[0].missed, missed);
    QCOMPARE(history[0].video, CallMedia(media) == CallMedia::video);
    CallsPaneModel pane;
    pane.setNode(&a.node());
    pane.refresh();
    QVERIFY(pane.hasHistory());
    QCOMPARE(pane.header(), QStringLiteral("1 CUỘC GỌI GẦN ĐÂY"));
    const PersonRow row = pane.history()->rows().first();
    QCOMPARE(row.name, QStringLiteral("Lan"));
    QCOMPARE(row.titleBold, missed);
    QCOMPARE(row.titleIcon, CallMedia(media) == CallMedia::video ? QStringLiteral("videocam") : QStringLiteral("call"));
    QCOMPARE(row.leadingIcon, arrow);
    QCOMPARE(row.leadingIconColor, colour);
    // The time comes from the item's ts, one minute ago, and the summary follows unchanged after
    // the separator.
    QCOMPARE(row.subtitle, widgets::formatTime(models::timeFromMs(ts), a->clock()) + QStringLiteral(" · ") + text);
    QVERIFY(row.calls);
    // Lan is a saved person, yet there is no tile for her: the quick tiles are filled only while
    // no calls are listed.
    QCOMPARE(pane.quick()->count(), 0);
  }

  // Newest first over every direct conversation; groups, other system items and ordinary
  // messages give nothing; an unknown peer is named by its fingerprint; a deleted
  // conversation takes its calls away.
  void historyAcrossConversations() {
    NodeHarness h;
    TestNode& a = h.addStarted("a");
    person(a.node(), 1, QStringLiteral("Lan"));
    person(a.node(), 2, QStringLiteral("Đức"));
    const qint64 now = a->clock().nowMs();
    const QString missed = summaryOf({CallMedia::video, false, CallEndReason::missed});
    // The ages of the items are 300, 100, 50, 40, 10 and 200 s, stored out of order. The three
    // that count are those of 100, 200 and 300 s, so the expected order is persons 2, 7, 1.
    record(a.node(), idOf(1), 1, summaryOf({CallMedia::audio, true, std::nullopt}), now - 300'000, true, true);
    record(a.node(), idOf(2), 2, missed, now - 100'000);
    // Begins like a call summary but is an ordinary message, so wording alone must not make it a
    // call.
    record(a.node(), idOf(1), 3, QStringLiteral("Cuộc gọi thoại hôm qua nhé"), now - 50'000, false);
    record(a.node(), idOf(1), 4, QStringLiteral("Lan đã đổi tên"), now - 40'000);
    // The newest item and a real call summary, but in a group conversation. If groups were read,
    // it would be at the top.
    record(a.node(), QStringLiteral("g_7c1f0f5e-1111-4222-8333-444455556666"), 5, missed, now - 10'000);
    // Nobody was saved under number 7, so the row has no name to show and falls back to the
    // fingerprint of the id.
    record(a.node(), idOf(7), 6, missed, now - 200'000);
    const QList<CallHistoryEntry> history = calls_pane::getCallHistory(a.node());
    QStringList order;
    for (const CallHistoryEntry& e : history) order << e.key;
    QCOMPARE(order, (QStringList{idOf(2), idOf(7), idOf(1)}));
    CallsPaneModel pane;
    pane.setNode(&a.node());
    pane.refresh();
    QCOMPARE(pane.header(), QStringLiteral("3 CUỘC GỌI GẦN ĐÂY"));
    QCOMPARE(namesOf(*pane.history()), (QStringList{"Đức", identity::fingerprint(idOf(7)), "Lan"}));
    NodeHarness::run(a->deleteConversation(idOf(2)));
    // No refresh() here: the pane must follow the deletion through the node it was given.
    QTRY_COMPARE(namesOf(*pane.history()), (QStringList{identity::fingerprint(idOf(7)), "Lan"}));
  }

  // The search folds both sides; a search that matches nothing shows its heading with the
  // typed text and the quick tiles of everyone not blocked, online first.
  void historySearchAndQuickTiles() {
    NodeHarness h;
    TestNode& a = h.addStarted("a");
    person(a.node(), 1, QStringLiteral("Hương"));
    person(a.node(), 2, QStringLiteral("Đức"), true);
    person(a.node(), 3, QStringLiteral("bảo"));
    person(a.node(), 4, QStringLiteral("Chặn"), true);
    NodeHarness::run(a->block(idOf(4)));
    const qint64 now = a->clock().nowMs();
    record(a.node(), idOf(1), 1, summaryOf({CallMedia::audio, false, std::nullopt}), now - 1000);
    CallsPaneModel pane;
    pane.setNode(&a.node());
    // One query without accents in small letters, one in capitals with accents and spaces around
    // it; both must reach the same name.
    for (const QString& q : {QStringLiteral("huong"), QStringLiteral(" HƯƠNG ")}) {
      pane.setQuery(q);
      pane.refresh();
      QCOMPARE(namesOf(*pane.history()), QStringList{"Hương"});
    }
    // The trailing space is ignored for matching but kept in the heading.
    pane.setQuery(QStringLiteral("xyz "));
    pane.refresh();
    QVERIFY(!pane.hasHistory());
    QCOMPARE(pane.emptyHeading(), QStringLiteral("Không tìm thấy cuộc gọi khớp \"xyz \""));
    // Chặn is online and still absent because of the block. The tiles are not filtered by the
    // search: "xyz" fits none of these three names.
    QCOMPARE(namesOf(*pane.quick()), (QStringList{"Đức", "bảo", "Hương"}));
    const PersonRow online = pane.quick()->rows()[0], offline = pane.quick()->rows()[1];
    QCOMPARE(online.subtitle, QStringLiteral("Đang trực tuyến"));
    QCOMPARE(online.subtitleColor, QStringLiteral("accent"));
    QCOMPARE(offline.subtitle, QStringLiteral("Ngoại tuyến"));
    QCOMPARE(offline.subtitleColor, QStringLiteral("muted"));
    // Tiles offer call buttons in their normal form; the picker's rows are the ones with
    // plainCalls set.
    QVERIFY(online.calls && !online.plainCalls);
    pane.setQuery(QString());
    // With no search text and no calls left, the heading must change from "nothing found" to "no
    // recent calls".
    NodeHarness::run(a->deleteConversation(idOf(1)));
    pane.refresh();
    QCOMPARE(pane.emptyHeading(), QStringLiteral("Chưa có cuộc gọi nào gần đây"));
  }

  // The call buttons: an unreachable person gets the offline notice, a reachable one the
  // call; while a call is live only the other-call notice shows.
  void callButtons() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    TestNode& b = h.addStarted("b");
    // Lan is saved but has no link, while b is really linked, so the two rows give one unreachable
    // and one reachable person.
    person(a.node(), 1, QStringLiteral("Lan"));
    h.introduce(a, b);
    QVERIFY(h.connect(a, b));
    QVERIFY(h.waitLinked(a, b));
    HomeScene scene(a.node(), h.clock(), 1280, 720);
    scene.state()->list()->setTab(2);
    ContactsPaneModel* contacts = nullptr;
    QTRY_VERIFY((contacts = paneOf<ContactsPaneModel>(scene, "contactsPane")) != nullptr &&
                contacts->rows()->count() == 2);
    // The second argument asks for video: false is recorded as "/audio" and true as "/video" in
    // the controller's list of requests.
    contacts->rows()->call(idOf(1), false);
    QTRY_COMPARE(scene.notices.text(), QStringLiteral("Lan hiện đang ngoại tuyến hoặc chưa kết nối"));
    contacts->rows()->call(b.id(), true);
    QTRY_COMPARE(scene.controller->requestedCallsForTesting(), QStringList{b.id() + "/video"});
    scene.state()->list()->setTab(1);
    CallsPaneModel* callsPane = nullptr;
    // No call is on record, so the calls pane shows its tiles, one for each of the two people.
    QTRY_VERIFY((callsPane = paneOf<CallsPaneModel>(scene, "callsPane")) != nullptr &&
                callsPane->quick()->count() == 2);
    callsPane->quick()->call(b.id(), false);
    QTRY_COMPARE(scene.controller->requestedCallsForTesting().size(), 2);
    QCOMPARE(scene.controller->requestedCallsForTesting().last(), b.id() + "/audio");
    // A live call on the node.
    QVERIFY(NodeHarness::run(a->calls().startCall(b.id(), CallMedia::audio)) != nullptr);
    // Overwrites the last notice, so the waiting check below can only pass on a newly shown one.
    scene.notices.show(QStringLiteral("-"));
    callsPane->quick()->call(b.id(), true);
    QTRY_COMPARE(scene.notices.text(), QStringLiteral("Đang có một cuộc gọi khác diễn ra"));
    scene.state()->list()->setTab(2);
    scene.notices.show(QStringLiteral("-"));
    // Coming back to the tab must give the same model as before, which also keeps the contacts
    // pointer usable.
    QTRY_VERIFY(paneOf<ContactsPaneModel>(scene, "contactsPane") == contacts);
    // Lan is unreachable too, but the running call is checked first, so the other-call notice wins
    // over the offline one.
    contacts->rows()->call(idOf(1), false);
    QTRY_COMPARE(scene.notices.text(), QStringLiteral("Đang có một cuộc gọi khác diễn ra"));
    QCOMPARE(scene.controller->requestedCallsForTesting().size(), 2);
  }

  // The picker: a notice when nobody can be offered; otherwise the people as they were,
  // and the dialog closes before the conversation opens or the call starts.
  void newCallPicker() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    HomeScene scene(a.node(), h.clock(), 1280, 720);
    scene.state()->list()->setTab(1);
    CallsPaneModel* pane = nullptr;
    QTRY_VERIFY((pane = paneOf<CallsPaneModel>(scene, "callsPane")) != nullptr);
    pane->startNewCall();
    // With nobody to offer, the notice takes the place of the dialog, so an empty picker is not
    // shown.
    QTRY_COMPARE(scene.notices.text(), calls_pane::kNobodyPeople());
    QVERIFY(scene.topDialog() == nullptr);
    person(a.node(), 1, QStringLiteral("Lan"), true);
    person(a.node(), 2, QStringLiteral("An"));
    Q_EMIT a->changes();
    // Opening the picker has to wait until the pane has taken in both people.
    QTRY_COMPARE(pane->quick()->count(), 2);
    pane->startNewCall();
    QTRY_COMPARE(scene.topDialogName(), QStringLiteral("newCallDialog"));
    auto* rows = scene.topDialog()->property("rows").value<PersonListModel*>();
    QVERIFY(rows != nullptr);
    // Lan is online and so stands before An, who would come first by name.
    QCOMPARE(namesOf(*rows), (QStringList{"Lan", "An"}));
    QVERIFY(rows->rows()[0].plainCalls);
    QCOMPARE(rows->rows()[1].subtitleColor, QStringLiteral("outline"));
    // It does not follow the node.
    person(a.node(), 3, QStringLiteral("Ba"));
    Q_EMIT a->changes();
    // The pane's count reaching 3 proves that the change has arrived; only then does a picker
    // still holding 2 rows show that it is a snapshot.
    QTRY_COMPARE(pane->quick()->count(), 3);
    QCOMPARE(rows->count(), 2);
    look::save(scene.window.get(), QStringLiteral("calls-picker"));
    rows->activate(idOf(2));
    QTRY_COMPARE(scene.state()->openId(), idOf(2));
    // Checked without waiting on purpose: at the moment the conversation is open the dialog must
    // already be gone. The same order is checked after the notice below.
    QVERIFY(scene.topDialog() == nullptr);
    // The phone of a person who cannot be reached: the dialog closes, then the notice.
    pane->startNewCall();
    QTRY_COMPARE(scene.topDialogName(), QStringLiteral("newCallDialog"));
    // Fetched again, because each opened picker brings its own row model and the earlier pointer
    // belonged to the closed dialog.
    rows = scene.topDialog()->property("rows").value<PersonListModel*>();
    rows->call(idOf(2), false);
    QTRY_COMPARE(scene.notices.text(), QStringLiteral("An hiện đang ngoại tuyến hoặc chưa kết nối"));
    QVERIFY(scene.topDialog() == nullptr);
    // "Đóng" answers nothing.
    pane->startNewCall();
    QTRY_COMPARE(scene.topDialogName(), QStringLiteral("newCallDialog"));
    scene.answer(QVariant());
    QTRY_VERIFY(scene.topDialog() == nullptr);
    // Through all of this no call was requested: An was not reachable, and the other ways out of
    // the picker do not call.
    QVERIFY(scene.controller->requestedCallsForTesting().isEmpty());
  }

  // ---- whole texts ----

  // From 800 to 1600 px (1100 is the window's opening width) the names and status lines of
  // the contacts show whole; a long own name in a members list is cut, never its " (bạn)".
  void textsShowWhole_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("dark");
    QTest::newRow("1100") << 1100 << false;
    QTest::newRow("1100, dark") << 1100 << true;
    QTest::newRow("800") << 800 << false;
    QTest::newRow("1600") << 1600 << true;
  }
  void textsShowWhole() {
    QFETCH(int, width);
    QFETCH(bool, dark);
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    // Long enough that it does not fit in a members row even in the 1600 px window.
    a->identity().setName(QStringLiteral("Nguyễn Thị Phương Thảo - Trưởng phòng Kế toán Tổng hợp"));
    person(a.node(), 1, QStringLiteral("Nguyễn Thị Hương"), true);
    PeerPtr duc = person(a.node(), 2, QStringLiteral("Trần Văn Đức"));
    // Two hours ago. Together with one person online and one on the relay, this gives three
    // different status lines to fit.
    duc->noteSeen(models::timeFromMs(a->clock().nowMs() - 2 * 3'600'000));
    PeerPtr bao = person(a.node(), 4, QStringLiteral("Phạm Quốc Bảo"));
    bao->onBridge = true;
    const qint64 now = a->clock().nowMs();
    record(a.node(), idOf(1), 1, summaryOf({CallMedia::video, true, CallEndReason::missed}), now - 600'000, true, true);
    record(a.node(), idOf(2), 2, summaryOf({CallMedia::audio, false, std::nullopt}), now - 3'600'000);
    // 90,000,000 ms is 25 hours, so this call is more than a day old.
    record(a.node(), idOf(4), 4, summaryOf({CallMedia::video, false, CallEndReason::declined}), now - 90'000'000);
    HomeScene scene(a.node(), h.clock(), width, 720, dark);
    const QString name = QStringLiteral("%1-%2").arg(dark ? "dark" : "light").arg(width);
    // Returns nothing because the QVERIFY and QTRY macros inside it leave with a plain return.
    auto rowsWhole = [&](const char* list, int count) {
      QQuickItem* view = nullptr;
      QTRY_VERIFY((view = scene.find(QString::fromLatin1(list))) != nullptr && view->isVisible());
      QList<QQuickItem*> rows;
      // Waits until the full number of rows has a width; a check on fewer rows, or before layout,
      // would prove nothing about cut texts.
      QTRY_VERIFY((rows = visibleRows(view)).size() == count);
      for (QQuickItem* row : rows) {
        for (const char* part : {"personTitle", "personSubtitle"}) {
          QQuickItem* text = row->findChild<QQuickItem*>(QString::fromLatin1(part));
          QVERIFY(text != nullptr);
          const QString shown = text->property("text").toString();
          // QML's truncated property tells whether the text was cut. The failure message gives the
          // text and the width it had.
          QVERIFY2(!text->property("truncated").toBool(), qPrintable(shown + " at " + QString::number(text->width())));
        }
      }
    };
    scene.state()->list()->setTab(2);
    rowsWhole("contactsList", 3);
    look::save(scene.window.get(), "contacts-whole-" + name);
    // The members of a group: the own row's name gives way to its suffix.
    GroupMembers members;
    // Members are keyed by id; the entry under the node's own id is the row that gets the suffix.
    members.insertOrAssign(a.id(), a->identity().name());
    members.insertOrAssign(idOf(1), QStringLiteral("Nguyễn Thị Hương"));
    const Group group = NodeHarness::run(
        Group::create(a->identity(), a.id(), uuidOf(90), members, QStringLiteral("Phòng Kế toán"), std::nullopt, 1));
    a->store().putGroup(group);
    QQuickItem* page = scene.page();
    ChatNode* node = &a.node();
    // The dialog runs on its own while the test goes on to inspect it. The lambda copies the page,
    // node pointer and group instead of referring to the test's variables.
    app_main::runGuarded([page, node, group]() { return dialogs::showMembersDialog(page, node, group, {}); });
    QTRY_COMPARE(scene.topDialogName(), QStringLiteral("membersDialog"));
    QQuickItem* own = nullptr;
    // QTRY_VERIFY evaluates the expression again on each try, so the search is repeated until the
    // own row is there and is stored in own.
    QTRY_VERIFY([&] {
      for (QQuickItem* row : visibleRows(scene.topDialog()))
        if (row->property("peerId").toString() == a.id()) own = row;
      return own != nullptr;
    }());
    // The suffix is a text item beside the name, so the name can be shortened while the suffix
    // stays complete.
    QQuickItem* suffix = own->findChild<QQuickItem*>(QStringLiteral("personTitleSuffix"));
    QVERIFY(suffix != nullptr && suffix->isVisible());
    QCOMPARE(suffix->property("text").toString(), QStringLiteral(" (bạn)"));
    QVERIFY(!suffix->property("truncated").toBool());
    QVERIFY(own->findChild<QQuickItem*>(QStringLiteral("personTitle"))->property("truncated").toBool());
    // An uncut suffix could still be pushed out of the row, so its rectangle is moved into the
    // row's coordinates and its right edge compared with the row's width.
    const QRectF inRow = suffix->mapRectToItem(own, QRectF(0, 0, suffix->width(), suffix->height()));
    QVERIFY(inRow.right() <= own->width());
    look::save(scene.window.get(), "members-own-" + name);
  }

  // ---- the look ----

  void look() {
    // The slot has the same name as the look namespace, which is no conflict: before :: only
    // namespaces and types are considered.
    if (!look::wanted()) QSKIP("screenshots only with TESSARO_LOOK_DIR");
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    a->identity().setName(QStringLiteral("Đặng Thu Thảo"));
    // The four people cover the states to be pictured: online on the LAN, seen two hours ago,
    // never met, and listed by the relay.
    person(a.node(), 1, QStringLiteral("Nguyễn Thị Hương"), true);
    PeerPtr duc = person(a.node(), 2, QStringLiteral("Trần Văn Đức"));
    duc->noteSeen(models::timeFromMs(a->clock().nowMs() - 2 * 3'600'000));
    person(a.node(), 3, QStringLiteral("Lê Minh Châu"));
    PeerPtr bao = person(a.node(), 4, QStringLiteral("Phạm Quốc Bảo"));
    bao->onBridge = true;
    NodeHarness::run(a->setPinned(idOf(1), true));
    NodeHarness::run(a->setMuted(idOf(3), true));
    const qint64 now = a->clock().nowMs();
    record(a.node(), idOf(1), 1, summaryOf({CallMedia::video, true, CallEndReason::missed}), now - 600'000, true, true);
    record(a.node(), idOf(2), 2, summaryOf({CallMedia::audio, false, std::nullopt}), now - 3'600'000);
    record(a.node(), idOf(3), 3, summaryOf({CallMedia::audio, false, CallEndReason::missed}), now - 7'200'000);
    record(a.node(), idOf(4), 4, summaryOf({CallMedia::video, true, std::nullopt}), now - 90'000'000, true, true);
    // Four rounds, light and dark in a wide and a narrow window, each with a new scene over the
    // same node. Each round saves four pictures, and one adds the picker.
    for (bool dark : {false, true}) {
      for (QSize size : {QSize(1280, 720), QSize(600, 800)}) {
        HomeScene scene(a.node(), h.clock(), size.width(), size.height(), dark);
        const QString name =
            QStringLiteral("%1-%2x%3").arg(dark ? "dark" : "light").arg(size.width()).arg(size.height());
        scene.state()->list()->setTab(2);
        QTRY_VERIFY(paneOf<ContactsPaneModel>(scene, "contactsPane") != nullptr &&
                    paneOf<ContactsPaneModel>(scene, "contactsPane")->rows()->count() == 4);
        QVERIFY(!look::save(scene.window.get(), "contacts-" + name).isEmpty());
        scene.state()->list()->setTab(1);
        QTRY_VERIFY(paneOf<CallsPaneModel>(scene, "callsPane") != nullptr &&
                    paneOf<CallsPaneModel>(scene, "callsPane")->history()->count() == 4);
        QVERIFY(!look::save(scene.window.get(), "calls-" + name).isEmpty());
        // Matches none of the four calls, so the pane turns to its empty heading and tiles. The
        // search text stays set for the contacts picture that follows.
        scene.state()->list()->setQuery(QStringLiteral("không ai"));
        QTRY_VERIFY(!paneOf<CallsPaneModel>(scene, "callsPane")->hasHistory());
        QVERIFY(!look::save(scene.window.get(), "calls-empty-" + name).isEmpty());
        scene.state()->list()->setTab(2);
        QVERIFY(!look::save(scene.window.get(), "contacts-nomatch-" + name).isEmpty());
        // Cleared again, so that the picker is opened over the normal calls pane.
        scene.state()->list()->setQuery(QString());
        // Only the light 1280 px round passes this test; the picker is pictured once.
        if (!dark && size.width() > 900) {
          scene.state()->list()->setTab(1);
          paneOf<CallsPaneModel>(scene, "callsPane")->startNewCall();
          QTRY_COMPARE(scene.topDialogName(), QStringLiteral("newCallDialog"));
          QVERIFY(!look::save(scene.window.get(), "calls-picker-" + name).isEmpty());
          scene.answer(QVariant());
        }
      }
    }
  }

 private:
  // Lives from init() to cleanup(), so it covers the whole test function in between.
  std::unique_ptr<app_test::QmlWarningWatch> _watch;
};

QTEST_MAIN(TestPeoplePanes)
#include "test_people_panes.moc"

}  // namespace test_people_panes
