// The home page: the sidebar's rows (a pure table), the last line of a row, badges,
// layout widths, the menus' entries, the manual address and the export name, the search
// cache, the list model changed in place, and the page itself over a real node on
// loopback: layouts, shortcuts, the welcome prompt, the timers, opening conversations,
// menu actions and the manual connection to a second node.
#include <QGuiApplication>
#include <QHostAddress>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>
#include <cmath>
#include <memory>

#include "app_host.h"
#include "app_module.h"
#include "app_test_support.h"
#include "call_controller.h"
#include "conversation_list.h"
#include "dialog_layer.h"
#include "home_dialogs.h"
#include "home_menus.h"
#include "home_page.h"
#include "home_scene.h"
#include "http_test_server.h"
#include "look.h"
#include "node/chat_node_extras.h"
#include "node/node_inside.h"
#include "node_harness.h"
#include "notices.h"
#include "routes.h"
#include "shortcut_dispatcher.h"
#include "store/app_log.h"
#include "stored_item.h"
#include "tessaro_app.h"
#include "theme.h"
#include "update_dialog.h"
#include "wire/identity.h"

namespace test_home_page {

using namespace conversation_list;
using nodetest::NodeHarness;
using nodetest::TestNode;
using namespace home_test;

namespace {

// A 40-digit hex id made from a number: peerIdOf(5) is 34 zeros and then "abc005". The same number
// gives the same id, so a test can name a seeded person again by number instead of keeping the id.
QString peerIdOf(int n) { return QString::number(0xabc000 + n, 16).rightJustified(40, QLatin1Char('0')); }
QString uuidOf(int n) {
  // The number in hex fills the last group: uuidOf(77) ends in 00000000004d. The fixed digits 4
  // and 8 give the id the form of a random (version 4) UUID. Two items of one test need different
  // numbers, otherwise they share an id.
  return QStringLiteral("00000000-0000-4000-8000-") + QString::number(n, 16).rightJustified(12, QLatin1Char('0'));
}

// A conversation for the table tests, with the fields that decide its row: title for the search,
// unread and isGroup for the filters. The key comes back as "c:<key>" in shape().
ConversationInfo info(const QString& key, const QString& title, int unread = 0, bool group = false,
                      bool pinned = false) {
  ConversationInfo c;
  c.key = key;
  c.title = title;
  c.unread = unread;
  c.isGroup = group;
  c.pinned = pinned;
  c.lastLine = QStringLiteral("…");
  return c;
}

// The rows as a short text: "cloud", "message", "c:<key>", "hits", "h:<key>".
QString shape(const SidebarContent& content) {
  QStringList parts;
  // The part of the id from the first '/' on is cut off, so two rows whose ids differ only after
  // the slash read the same. The expected strings need the kind, the conversation and the order,
  // nothing more.
  for (const SidebarRow& r : content.rows) parts.append(r.rowId.section(QLatin1Char('/'), 0, 0));
  return parts.join(QLatin1Char(' '));
}

// Handed to addStarted() to change the settings of the node it makes. With the flag unset the
// welcome dialog may come up over the page, as in welcomeFlag(), and would then be the top dialog
// and hold back the home shortcuts.
void onboarded(AppSettings& s) { s.onboarded = true; }

// A seeded profile: Vietnamese names, an emoji, unread messages and a mention.
void seed(ChatNode& node) {
  NodeInside in = inside(node);
  const QString own = node.identity().id();
  struct Person {
    // The number goes through peerIdOf(), so peerIdOf(1) in a test is Nguyễn Thị Hương and
    // peerIdOf(4) is Phạm Quốc Bảo.
    int n;
    QString name;
  };
  const QList<Person> people = {{1, QStringLiteral("Nguyễn Thị Hương")},
                                {2, QStringLiteral("Trần Văn Đức")},
                                {3, QStringLiteral("Lê Minh Châu")},
                                {4, QStringLiteral("Phạm Quốc Bảo")}};
  // One hour before the harness clock. An item adds a minute before it takes the time, so the six
  // items lie 59 to 54 minutes back, strictly rising and in the past. The sidebar, newest first,
  // therefore shows the people in the reverse of the order in which they are added below.
  qint64 ts = node.clock().nowMs() - 3'600'000;
  // Numbers the items, apart from the numbers of the people; it runs on through the mention at the
  // end, so the six item ids differ.
  int n = 1;
  for (const Person& p : people) {
    PeerPtr peer = in._peer(peerIdOf(p.n), p.name);
    peer->saveContactToStore();
  }
  // Stores one message and counts it as unread the given number of times. What the user sent gets
  // the status seen, what came in gets delivered.
  auto add = [&](const QString& conv, bool out, const QString& text, int unread) {
    ChatItem item(uuidOf(n++), out, conv, models::timeFromMs(ts += 60'000),
                  {.text = text, .status = out ? MessageStatus::seen : MessageStatus::delivered});
    putItem(node, item);
    // The counter is raised again for the same item, so a conversation can show 3 unread with one
    // message stored. Tests that count badges and tests that count items see different numbers
    // here.
    for (int i = 0; i < unread; ++i) node.extras().counters().countUnread(item);
  };
  // The texts matter to the search tests: with accents folded, "hop" is found in "họp" here, in
  // "hợp đồng" of Hương and in "phòng họp" of the own notes, which makes three hits. A new text
  // with such a word changes the row count in rowsOfASeededProfile().
  add(peerIdOf(4), true, QStringLiteral("Mai họp lúc 9 giờ nhé"), 0);
  add(peerIdOf(3), false, QStringLiteral("Tài liệu đã gửi rồi 👍"), 2);
  add(peerIdOf(2), true, QStringLiteral("Cảm ơn anh!"), 0);
  add(peerIdOf(1), false, QStringLiteral("Chị gửi lại bản hợp đồng giúp em với 🙏"), 3);
  // The conversation with the node's own id is the user's own notes, shown as the cloud row at the
  // top and not as a person.
  add(own, true, QStringLiteral("Ghi chú: mật khẩu wifi phòng họp"), 0);
  // One mention among the unread of Hương.
  ChatItem mention(
      uuidOf(n++), false, peerIdOf(1), models::timeFromMs(ts += 60'000),
      {.text = QStringLiteral("@bạn xem giúp nhé"), .status = MessageStatus::delivered, .mentions = {own}});
  // The newest item of the profile: it puts Hương first among the people, becomes the last line of
  // her row and brings her count from 3 to 4, one of them a mention because the own id is in its
  // mentions.
  putItem(node, mention);
  node.extras().counters().countUnread(mention);
}

// The visible texts (Text, Label, placeholders) at or below the item, icons left out.
QList<QQuickItem*> textsIn(QQuickItem* item) {
  // Walks the item tree from the top down. An invisible item ends the walk for everything below
  // it, and a null item gives an empty list, so the result of a failed find can be passed in.
  QList<QQuickItem*> out;
  if (item == nullptr || !item->isVisible()) return out;
  // Label and the placeholder of a text field derive from QQuickText, so they are found too. The
  // text typed into a field belongs to a QQuickTextInput and is not.
  const bool isText = item->inherits("QQuickText");
  if (isText && !item->property("text").toString().isEmpty() &&
      item->property("font").value<QFont>().family() != QLatin1String("Material Icons"))
    out.append(item);
  for (QQuickItem* child : item->childItems()) out.append(textsIn(child));
  return out;
}

// The Material style's theme and colours and the font as an item placed there sees them.
QVariantMap lookInside(QQmlEngine& engine, QQuickItem* parent) {
  // Puts a small Label under the given item and reads what it inherits there. The attached
  // Material properties and the font come down the item tree, so a probe in the place itself tells
  // more than the theme object: it shows what a control put there would be drawn with.
  QQmlComponent probe(&engine);
  probe.setData(R"(
      import QtQuick
      import QtQuick.Controls
      import QtQuick.Controls.Material
      Label {
          readonly property color accentSeen: Material.accent
          readonly property color primarySeen: Material.primary
          readonly property color backgroundSeen: Material.background
          readonly property color foregroundSeen: Material.foreground
          readonly property bool darkSeen: Material.theme === Material.Dark
      }
  )",
                app_test::sceneUrl(QStringLiteral("LookProbe.qml")));
  std::unique_ptr<QObject> made(probe.create());
  auto* item = qobject_cast<QQuickItem*>(made.get());
  // If the probe does not load or there is no item to put it in, the map is empty, and colours
  // read from it by key are invalid ones.
  if (item == nullptr || parent == nullptr) return {};
  item->setParentItem(parent);
  // Work queued by the change of parent gets its turn before the values are read.
  QCoreApplication::processEvents();
  QVariantMap out{{"accent", item->property("accentSeen")},
                  {"primary", item->property("primarySeen")},
                  {"background", item->property("backgroundSeen")},
                  {"foreground", item->property("foregroundSeen")},
                  {"dark", item->property("darkSeen")},
                  {"family", item->property("font").value<QFont>().family()}};
  // The probe leaves the scene before it is destroyed at the end of the function, so the page is
  // as it was for the checks that follow.
  item->setParentItem(nullptr);
  return out;
}

}  // namespace

// Three groups of tests: pure functions that need no node, the list model alone, and the page over
// a real node. In the last group a test makes its own NodeHarness first and its HomeScene after
// it, so the scene is destroyed before the node it shows. The page's timers run on the harness
// clock, while its refreshes wait for the event loop; hence QTRY_ where a refresh must come first,
// and plain QCOMPARE where the effect is immediate.
class TestHomePage : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // A fixed machine name in place of the real one. The welcome tests give their node this very
  // name, which is how the page tells that the user has not chosen one yet.
  void initTestCase() { home_page::setMachineNameForTesting(QStringLiteral("MAY-KE-TOAN")); }
  // The settings dialog counts its openings outside the scene. Without the reset the counts of one
  // test would run on into the next, and "opened once" would depend on the order of the tests.
  void init() { settings_dialog::resetForTesting(); }

  // ---- pure rules ----

  void sidebarRows_data() {
    // A row gives the conversations, the query and the filter, and then what the sidebar must
    // show: the rows as shape() writes them, the label above them, the text in place of a list,
    // and whether the filter row is there. The filter row is expected when there is no query left
    // after trimming.
    QTest::addColumn<QList<ConversationInfo>>("conversations");
    QTest::addColumn<QString>("query");
    QTest::addColumn<int>("filter");
    QTest::addColumn<QString>("rows");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("empty");
    QTest::addColumn<bool>("filterRow");

    // Nobody here has unread messages and one of the three is a group, so the unread filter finds
    // nothing and the groups filter finds one.
    const QList<ConversationInfo> three = {info("a", QStringLiteral("Nguyễn An"), 0),
                                           info("b", QStringLiteral("Bình"), 0),
                                           info("g_1", QStringLiteral("Phòng Kế toán"), 0, true)};
    // One letter is enough to search the names. "Nguyễn An" and "Phòng Kế toán" hold an "a",
    // "Bình" does not. The own notes match as well, but the label counts 2: it leaves them out.
    QTest::newRow("one letter") << three << "a" << 0 << "cloud c:a c:g_1" << QStringLiteral("Người và nhóm · 2") << ""
                                << false;
    // The own notes alone are found, and the label says 0 because they are neither a person nor a
    // group.
    QTest::newRow("cloud") << three << "cloud" << 0 << "cloud" << QStringLiteral("Người và nhóm · 0") << "" << false;
    QTest::newRow("toi without accents") << three << "toi" << 0 << "cloud" << QStringLiteral("Người và nhóm · 0") << ""
                                         << false;
    QTest::newRow("accents folded") << three << QStringLiteral("ke toan") << 0 << "c:g_1"
                                    << QStringLiteral("Người và nhóm · 1") << "" << false;
    // There are conversations, but none in this filter, so the filter has a sentence of its own.
    // In the next row there is no conversation at all, and the general message handed in by the
    // caller takes its place.
    QTest::newRow("unread, none unread") << three << "" << int(ChatFilter::unread) << ""
                                         << QStringLiteral("0 cuộc trò chuyện")
                                         << QStringLiteral("Chưa có cuộc trò chuyện trong mục này.") << true;
    QTest::newRow("unread, no conversation at all")
        << QList<ConversationInfo>{} << "" << int(ChatFilter::unread) << "" << QStringLiteral("0 cuộc trò chuyện")
        << QStringLiteral("EMPTY") << true;
    // Trimmed, the query is empty, so this is the ordinary list: own notes first, the three
    // conversations in the order given, and the filter row stays.
    QTest::newRow("spaces only") << three << "   " << 0 << "cloud c:a c:b c:g_1" << QStringLiteral("Gần đây") << ""
                                 << true;
    // With the own notes to show there is a list, so the general message becomes a row below them
    // and the text for an empty sidebar stays empty.
    QTest::newRow("only the own notes") << QList<ConversationInfo>{} << "" << 0 << "cloud message"
                                        << QStringLiteral("Gần đây") << "" << true;
    // A filter leaves the own notes out, and the label changes from "Gần đây" to the number of
    // conversations it lets through.
    QTest::newRow("groups") << three << "" << int(ChatFilter::groups) << "c:g_1" << QStringLiteral("1 cuộc trò chuyện")
                            << "" << true;
    QTest::newRow("nothing found") << three << "xyz" << 0 << "" << QStringLiteral("Người và nhóm · 0")
                                   << QStringLiteral("Không tìm thấy kết quả cho \"xyz\".") << false;
  }
  void sidebarRows() {
    QFETCH(QList<ConversationInfo>, conversations);
    QFETCH(QString, query);
    QFETCH(int, filter);
    QFETCH(QString, rows);
    QFETCH(QString, label);
    QFETCH(QString, empty);
    QFETCH(bool, filterRow);
    SidebarInput in;
    in.conversations = conversations;
    in.query = query;
    in.filter = ChatFilter(filter);
    in.ownId = QStringLiteral("me");
    // A marker in place of a real sentence. Where it turns up, as a row or as the text for an
    // empty list, shows which way the message went.
    in.emptyListMessage = QStringLiteral("EMPTY");
    const SidebarContent out = buildSidebar(in);
    QCOMPARE(shape(out), rows);
    QCOMPARE(out.sectionLabel, label);
    QCOMPARE(out.hasList, !rows.isEmpty());
    QCOMPARE(out.emptyText, empty);
    QCOMPARE(out.showFilterRow, filterRow);
    // Checked just when there is no list. The sentences of a filter and of a search are centred;
    // the general message, recognised by its marker, is not.
    if (!out.hasList) QCOMPARE(out.emptyCentered, empty != QLatin1String("EMPTY"));
  }

  // The hits come in ready-made, so this covers their place in the list and not the search. The
  // conversation "a" is found by its title and by a message, and so appears twice: as c:a above
  // the heading and as h:a below it. The own notes appear through their hit alone, since their
  // title does not match.
  void hitsComeAfterTheRows() {
    SidebarInput in;
    in.conversations = {info("a", QStringLiteral("Họp nhóm"))};
    in.query = QStringLiteral("họp");
    in.ownId = QStringLiteral("me");
    in.hits = {HitInfo{"a", "1", "Họp nhóm", false, false, "h", "b"},
               HitInfo{"me", "2", kCloudTitle(), true, false, "h", "b"}};
    const SidebarContent out = buildSidebar(in);
    QCOMPARE(shape(out), QStringLiteral("c:a hits h:a h:me"));
    // The heading is a row of the same list, at index 1 after the one conversation, and counts the
    // hits below it and not itself.
    QCOMPARE(out.rows[1].title, QStringLiteral("Tin nhắn · 2"));
    // Hits alone keep the list.
    in.conversations.clear();
    QCOMPARE(shape(buildSidebar(in)), QStringLiteral("hits h:a h:me"));
  }

  // The order of the checks: the first flag decides before the others. With it unset, an unset
  // second flag gives the searching sentence, and a set one leaves the choice between the last two
  // sentences to the third. updateCheckAndGrace() sees the change from the second to the fourth
  // sentence on the page itself.
  void emptyMessagesInOrder() {
    const QString relay = emptyListMessage(true, false, true);
    QVERIFY(relay.startsWith(QStringLiteral("Chưa có cuộc trò chuyện. Bấm Thêm người")));
    QVERIFY(emptyListMessage(false, false, true).startsWith(QStringLiteral("Đang tìm đồng nghiệp")));
    QVERIFY(emptyListMessage(false, true, true).startsWith(QStringLiteral("Chưa có máy nào khác")));
    QVERIFY(emptyListMessage(false, true, false).startsWith(QStringLiteral("Chưa tìm thấy đồng nghiệp")));
  }

  void lastLine() {
    // A lookup that marks what passed through it: the id "a" becomes "N-a", so an expected text
    // shows whether a name came from here or from the message.
    auto names = [](const QString& id) { return QStringLiteral("N-") + id; };
    Conversation direct;
    direct.id = QStringLiteral("p");
    // Without a message a direct conversation says how the person can be reached. A group in the
    // same state gives its number of members, as checked below.
    QCOMPARE(lastLineOf(direct, {}, names).text, QStringLiteral("Ngoại tuyến"));
    // Someone typing goes before anything else the row could say. In a direct conversation the
    // name is left out, since it can be only one person; the flag travels with the text so that
    // the row need not compare sentences.
    const LastLine typing = lastLineOf(direct, {QStringLiteral("x")}, names);
    QCOMPARE(typing.text, QStringLiteral("đang soạn tin…"));
    QVERIFY(typing.typing);

    Conversation group;
    group.id = QStringLiteral("g_1");
    // Group::create() needs a full identity for the creator, not just an id. NodeHarness::run()
    // waits for the result, so the asynchronous calls read as plain ones here.
    const Identity me = NodeHarness::run(Identity::generate(QStringLiteral("Tôi")));
    GroupMembers members;
    members.insertOrAssign(me.id(), QStringLiteral("Tôi"));
    members.insertOrAssign(peerIdOf(5), QStringLiteral("Lan"));
    group.group =
        NodeHarness::run(Group::create(me, me.id(), uuidOf(5), members, QStringLiteral("G"), std::nullopt, 1));
    // From three people on, the first is named and the others are counted: An, and 2 more. For two
    // people, typingSentence() expects both names.
    QCOMPARE(lastLineOf(group, {QStringLiteral("An"), QStringLiteral("Bình"), QStringLiteral("Châu")}, names).text,
             QStringLiteral("An và 2 người khác đang soạn tin…"));
    QCOMPARE(lastLineOf(group, {}, names).text, QStringLiteral("2 thành viên"));

    const auto at = models::timeFromMs(1'700'000'000'000);
    // A row has one line, so the line break becomes a space.
    direct.last =
        ChatItem(QStringLiteral("1"), false, QStringLiteral("p"), at, {.text = QStringLiteral("dòng một\ndòng hai")});
    QCOMPARE(lastLineOf(direct, {}, names).text, QStringLiteral("dòng một dòng hai"));
    direct.last = ChatItem(QStringLiteral("1"), true, QStringLiteral("p"), at, {.text = QStringLiteral("chào")});
    QCOMPARE(lastLineOf(direct, {}, names).text, QStringLiteral("Bạn: chào"));
    // A sticker reads as its title; a text that only looks like one stays as it is.
    direct.last =
        ChatItem(QStringLiteral("1"), true, QStringLiteral("p"), at, {.text = QStringLiteral("sticker:like")});
    QCOMPARE(lastLineOf(direct, {}, names).text, QStringLiteral("Bạn: Tuyệt vời"));
    direct.last =
        ChatItem(QStringLiteral("1"), true, QStringLiteral("p"), at, {.text = QStringLiteral("sticker:nope")});
    QCOMPARE(lastLineOf(direct, {}, names).text, QStringLiteral("Bạn: sticker:nope"));
    // The stored text is still "x", and it must not show: being recalled goes before the text.
    direct.last =
        ChatItem(QStringLiteral("1"), false, QStringLiteral("p"), at, {.text = QStringLiteral("x"), .recalled = true});
    QCOMPARE(lastLineOf(direct, {}, names).text, QStringLiteral("Tin nhắn đã được thu hồi"));
    direct.last = ChatItem(QStringLiteral("1"), false, QStringLiteral("p"), at,
                           {.text = QStringLiteral("Cuộc gọi thoại · không trả lời"), .system = true});
    QCOMPARE(lastLineOf(direct, {}, names).text, QStringLiteral("Cuộc gọi thoại · không trả lời"));
    // A file without a text is named by its file name behind the paper clip.
    direct.last = ChatItem(QStringLiteral("1"), false, QStringLiteral("p"), at,
                           {.file = FileInfo{QStringLiteral("báo cáo.pdf"), 10, {}, {}, FileState::done, 0}});
    QCOMPARE(lastLineOf(direct, {}, names).text, QStringLiteral("📎 báo cáo.pdf"));
    // The card carries no name, so the fingerprint of its id stands in for it. The text "card" of
    // the message is not shown.
    direct.last = ChatItem(QStringLiteral("1"), false, QStringLiteral("p"), at,
                           {.text = QStringLiteral("card"), .card = ContactCard{peerIdOf(9), QString()}});
    QCOMPARE(lastLineOf(direct, {}, names).text, QStringLiteral("Danh thiếp: ") + identity::fingerprint(peerIdOf(9)));
    // In a group an incoming message is led by its author, looked up by id. The direct messages
    // above come without a name, since the row's title already gives it.
    group.last = ChatItem(QStringLiteral("1"), false, QStringLiteral("g_1"), at,
                          {.text = QStringLiteral("ok"), .author = QStringLiteral("a")});
    QCOMPARE(lastLineOf(group, {}, names).text, QStringLiteral("N-a: ok"));
  }

  void badgesAndLayout() {
    // The flag caps the number: above 99 it reads "99+", 99 itself stays. The rail uses the capped
    // form and the bottom bar the full number, as unreadBadges() shows. Zero gives an empty text,
    // which means no badge.
    QCOMPARE(badgeText(150, true), QStringLiteral("99+"));
    QCOMPARE(badgeText(150, false), QStringLiteral("150"));
    QCOMPARE(badgeText(99, true), QStringLiteral("99"));
    QCOMPARE(badgeText(0, true), QString());
    QCOMPARE(mentionTooltip(1), QStringLiteral("Có 1 tin nhắc tên bạn"));
    QCOMPARE(mentionTooltip(3), QStringLiteral("Có 3 tin nhắc tên bạn"));
    QVERIFY(!home_page::isWide(899));
    QVERIFY(home_page::isWide(900));
    // A width that is not a number counts as narrow.
    QVERIFY(!home_page::isWide(std::nan("")));
    QCOMPARE(home_page::sidebarWidth(1199), 328.0);
    QCOMPARE(home_page::sidebarWidth(1200), 352.0);
    // The name may have spaces around it and an addition in brackets after the machine's name. A
    // longer word that merely begins with it, such as MAYBE, is a name somebody chose, and an
    // empty machine name matches nothing.
    QVERIFY(namedAfterMachine(QStringLiteral(" MAY (work) "), QStringLiteral("MAY")));
    QVERIFY(namedAfterMachine(QStringLiteral("MAY"), QStringLiteral("MAY")));
    QVERIFY(!namedAfterMachine(QStringLiteral("MAYBE"), QStringLiteral("MAY")));
    QVERIFY(!namedAfterMachine(QStringLiteral("x"), QString()));
  }

  // Port 0 in a row means that the text must be refused. It is free for this because 0 is itself
  // refused as a port, which the row "zero" checks.
  void manualAddress_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::newRow("no port") << "192.168.1.20"
                             << "" << 0;
    // With several colons it is not clear where the address ends and the port begins, so the text
    // is refused and not split at the last one.
    QTest::newRow("ipv6") << "fe80::1:52000"
                          << "" << 0;
    QTest::newRow("not a number") << "h:abc"
                                  << "" << 0;
    QTest::newRow("good") << "h:52000"
                          << "h" << 52000;
    QTest::newRow("spaces around the port") << "10.0.0.2: 52000 "
                                            << "10.0.0.2" << 52000;
    // A number reader would take "+52" as 52; a port must be digits alone.
    QTest::newRow("signed") << "h:+52"
                            << "" << 0;
    QTest::newRow("zero") << "h:0"
                          << "" << 0;
    // Cut to 16 bits, 70000 would become 4464, a valid port of something else. The range has to be
    // checked before the value is narrowed.
    QTest::newRow("beyond 65535, not wrapped") << "h:70000"
                                               << "" << 0;
    QTest::newRow("65535") << "h:65535"
                           << "h" << 65535;
  }
  void manualAddress() {
    QFETCH(QString, text);
    QFETCH(QString, host);
    QFETCH(int, port);
    const std::optional<home_menus::ManualAddress> parsed = home_menus::parseManualAddress(text);
    // The port column says whether a result is due. The host is compared just when there is one,
    // so its empty string in the refused rows is no expectation.
    QCOMPARE(parsed.has_value(), port != 0);
    if (parsed) {
      QCOMPARE(parsed->host, host);
      QCOMPARE(parsed->port, port);
    }
  }

  void menuEntries() {
    // The menu as one line of keys. A separator has no key and is written as "-", so its place is
    // checked along with the entries.
    auto keys = [](const QList<home_menus::MenuEntry>& entries) {
      QStringList out;
      for (const auto& e : entries) out.append(e.key.isEmpty() ? QStringLiteral("-") : e.key);
      return out.join(QLatin1Char(' '));
    };
    // The flag is true for the wide layout, where the menu has four entries. The narrow one puts
    // rename, mycode, settings and downloads before them, with a separator between.
    QCOMPARE(keys(home_menus::optionsMenu(true)), QStringLiteral("connect refresh diagnostics address"));
    QCOMPARE(keys(home_menus::optionsMenu(false)),
             QStringLiteral("rename mycode settings downloads - connect refresh diagnostics address"));
    // The first flag adds the two call entries, here for a person and not for a group. The second
    // and third are pinned and muted: they change the labels and leave the keys alone, so the code
    // that acts on a key needs no second one for undoing.
    QCOMPARE(keys(home_menus::conversationMenu(true, false, false)),
             QStringLiteral("call_audio call_video pin mute unread export delete"));
    QCOMPARE(keys(home_menus::conversationMenu(false, false, false)), QStringLiteral("pin mute unread export delete"));
    // Without the call entries pin is at index 0 and mute at index 1; with them both would move
    // down by two.
    QCOMPARE(home_menus::conversationMenu(false, true, true)[0].label, QStringLiteral("Bỏ ghim"));
    QCOMPARE(home_menus::conversationMenu(false, true, true)[1].label, QStringLiteral("Bật thông báo"));
    QCOMPARE(home_menus::conversationMenu(false, false, false)[0].label, QStringLiteral("Ghim lên đầu"));
    // Removing is offered when there is a picture. The key avatar stays the same, while its label
    // turns from choosing to changing.
    QCOMPARE(keys(home_menus::profileMenu(false)), QStringLiteral("name avatar"));
    QCOMPARE(home_menus::profileMenu(false)[1].label, QStringLiteral("Chọn ảnh đại diện"));
    QCOMPARE(keys(home_menus::profileMenu(true)), QStringLiteral("name avatar remove"));
    QCOMPARE(home_menus::profileMenu(true)[1].label, QStringLiteral("Đổi ảnh đại diện"));
  }

  void exportNameAndAddresses() {
    QCOMPARE(home_menus::exportFileName(QStringLiteral("Phòng Kế toán")),
             QStringLiteral("Tessaro - Phòng Kế toán.txt"));
    // Decomposed marks are composed; separators and other punctuation go.
    QCOMPARE(home_menus::exportFileName(QStringLiteral("Pho\u0300ng *Ke\u0302\u0301*: \"A\\B\"")),
             QStringLiteral("Tessaro - Phòng Kế AB.txt"));
    // Underscore and hyphen stay, the spaces at both ends go, and the slash and the colon vanish
    // without a substitute: "1/2:3" becomes "123". The slash must go because it would make a
    // directory of the name.
    QCOMPARE(home_menus::exportFileName(QStringLiteral("  a_b-c 1/2:3 ")), QStringLiteral("Tessaro - a_b-c 123.txt"));
    // Only IPv4 addresses that another machine can reach (the listener is IPv4 only).
    const QStringList listed = home_menus::reachableAddresses(
        {QHostAddress(QStringLiteral("127.0.0.1")), QHostAddress(QStringLiteral("192.168.1.20")),
         QHostAddress(QStringLiteral("fe80::1")), QHostAddress(QStringLiteral("2001:db8::5")),
         QHostAddress(QStringLiteral("169.254.3.4")), QHostAddress(QStringLiteral("10.0.0.7"))});
    // Two of the six remain, in the order given. Loopback leads back to the own machine,
    // 169.254.x.x holds on the local link alone, and the two others are IPv6.
    QCOMPARE(listed, (QStringList{QStringLiteral("192.168.1.20"), QStringLiteral("10.0.0.7")}));
    QCOMPARE(home_menus::addressLines(listed, 52000), QStringLiteral("192.168.1.20:52000\n10.0.0.7:52000"));
    // No address gives an empty text, not a line with the port alone.
    QCOMPARE(home_menus::addressLines({}, 52000), QString());
  }

  // The cache decides by three things whether an earlier result still holds: the trimmed query,
  // the number of stored items and the revision of the node. Here they change one at a time, and
  // the counter in the search function shows which call really searched.
  void hitCache() {
    HitCache cache;
    int searches = 0;
    auto search = [&](const QString&) {
      ++searches;
      return QList<SearchHit>{};
    };
    cache.hits(QStringLiteral(" a "), 10, 0, search);
    QCOMPARE(searches, 0);  // one folded character: no search
    // The search finds nothing, and that result is kept too: the next call, with spaces around the
    // query, does not search again.
    cache.hits(QStringLiteral("họ"), 10, 0, search);
    cache.hits(QStringLiteral(" họ "), 10, 0, search);
    QCOMPARE(searches, 1);  // the trimmed query and the revision are the same
    cache.hits(QStringLiteral("họ"), 11, 0, search);
    QCOMPARE(searches, 2);  // an item stored
    // The same count but a change of the node (an item recalled): searched again.
    cache.hits(QStringLiteral("họ"), 11, 1, search);
    QCOMPARE(searches, 3);
  }

  void typingSentence() {
    QCOMPARE(TypingRow::label({}), QString());
    QCOMPARE(TypingRow::label({QStringLiteral("An")}), QStringLiteral("An đang soạn tin…"));
    QCOMPARE(TypingRow::label({QStringLiteral("An"), QStringLiteral("Bình")}),
             QStringLiteral("An và Bình đang soạn tin…"));
  }

  // ---- the list model ----

  void modelChangesInPlace() {
    // The model must turn one list into the next by moves, inserts, removals and changes. A reset
    // would end in the same rows, but the view would lose its scroll position and its delegates,
    // which selectionScrollAndFocusSurviveChanges() checks on the page.
    ConversationListModel model;
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    // The row id is what makes two rows the same one. With an equal id and another title a row is
    // changed in place; with another id it is a different row.
    auto row = [](const QString& id, const QString& title) {
      SidebarRow r;
      r.rowId = id;
      r.key = id;
      r.title = title;
      return r;
    };
    model.apply({row("a", "A"), row("b", "B"), row("c", "C"), row("d", "D")});
    // A persistent index follows its row through moves, inserts and removals if the model
    // announces them properly. It begins at row 1 and must come out at row 2.
    QPersistentModelIndex b(model.index(1));
    // c moves to the top with a new title, d goes, e comes.
    model.apply({row("c", "C2"), row("a", "A"), row("b", "B"), row("e", "E")});
    QCOMPARE(resets.count(), 0);
    // From a b c d to c a b e: d is removed, c moves up once, e is inserted, and c gets its new
    // title. That a and b slide down is not counted as moves of their own. The counts are those of
    // the latest apply().
    const auto edits = model.lastEdits();
    QCOMPARE(edits.moved, 1);
    QCOMPARE(edits.removed, 1);
    QCOMPARE(edits.inserted, 1);
    QCOMPARE(edits.changed, 1);
    QVERIFY(b.isValid());
    QCOMPARE(b.row(), 2);
    QStringList titles;
    for (int i = 0; i < model.rowCount(); ++i)
      titles << model.data(model.index(i), ConversationListModel::TitleRole).toString();
    QCOMPARE(titles, (QStringList{"C2", "A", "B", "E"}));
    // The same rows again: nothing happens.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // Equal rows must not be announced as changed, or the view would update its delegates at each
    // refresh of the page.
    model.apply({row("c", "C2"), row("a", "A"), row("b", "B"), row("e", "E")});
    QCOMPARE(changed.count(), 0);
    // Reordering at random ends in the same list.
    model.apply({row("e", "E"), row("b", "B"), row("x", "X"), row("c", "C2")});
    titles.clear();
    for (int i = 0; i < model.rowCount(); ++i)
      titles << model.data(model.index(i), ConversationListModel::TitleRole).toString();
    QCOMPARE(titles, (QStringList{"E", "B", "X", "C2"}));
    QCOMPARE(resets.count(), 0);
  }

  // ---- the page over a node ----

  void layoutByWidth_data() {
    // Both sides of the two limits. Below 900 the sidebar has the window to itself, 899 of 899;
    // from 900 on it has a fixed width, which grows from 328 to 352 at 1200.
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("wide");
    QTest::addColumn<double>("sidebar");
    QTest::newRow("899") << 899 << false << 899.0;
    QTest::newRow("900") << 900 << true << 328.0;
    QTest::newRow("1199") << 1199 << true << 328.0;
    QTest::newRow("1200") << 1200 << true << 352.0;
  }
  void layoutByWidth() {
    QFETCH(int, width);
    QFETCH(bool, wide);
    QFETCH(double, sidebar);
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    HomeScene scene(a.node(), h.clock(), width, 700);
    QTRY_VERIFY(scene.state() != nullptr);
    QTRY_COMPARE(scene.state()->wide(), wide);
    QTRY_COMPARE(scene.find("homeSidebar")->width(), sidebar);
    // The navigation at the side and the bar at the bottom take turns: one of them is shown in
    // either layout.
    QCOMPARE(scene.find("appNavigation")->isVisible(), wide);
    QCOMPARE(scene.find("homeBottomBar")->isVisible(), !wide);
  }

  void unreadBadges() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    a.node().addContact(peerIdOf(1), QStringLiteral("Hà"));
    ChatItem item(uuidOf(1), false, peerIdOf(1), models::timeFromMs(h.clock().nowMs()), {.text = QStringLiteral("x")});
    putItem(a.node(), item);
    // One stored message counted 150 times, enough to pass the limit of 99 without storing as
    // many.
    for (int i = 0; i < 150; ++i) a->extras().counters().countUnread(item);
    HomeScene scene(a.node(), h.clock(), 1000, 700);
    QTRY_COMPARE(scene.state()->status()->totalUnread(), 150);
    QCOMPARE(scene.state()->status()->railBadge(), QStringLiteral("99+"));
    QCOMPARE(scene.state()->status()->barBadge(), QStringLiteral("150"));
    QCOMPARE(scene.find("railDestination0")->property("badge").toString(), QStringLiteral("99+"));
    // The same page gets narrower. The bar must show the count it already has, with no new message
    // to bring it there.
    scene.window->resize(600, 800);
    QTRY_VERIFY(scene.find("homeBottomBar")->isVisible());
    QCOMPARE(scene.find("barDestination0")->property("badge").toString(), QStringLiteral("150"));
    // Read on the node and not through the page: the badges have to follow the node's own change.
    a->markRead(peerIdOf(1));
    QTRY_COMPARE(scene.state()->status()->barBadge(), QString());
    QCOMPARE(scene.state()->status()->railBadge(), QString());
  }

  void rowsOfASeededProfile() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seed(a.node());
    HomeScene scene(a.node(), h.clock(), 1280, 720);
    HomePageState* state = scene.state();
    // Five rows: the own notes and the four people of seed().
    QTRY_COMPARE(state->list()->rows()->count(), 5);
    const auto& rows = state->list()->rows()->rows();
    QCOMPARE(rows[0].kind, RowKind::cloud);
    QCOMPARE(rows[1].key, peerIdOf(1));  // the newest
    // Three counted with the message about the contract and one with the mention.
    QCOMPARE(rows[1].unread, 4);
    QCOMPARE(rows[1].mentions, 1);
    QCOMPARE(rows[1].mentionTooltip, QStringLiteral("Có 1 tin nhắc tên bạn"));
    QCOMPARE(rows[1].subtitle, QStringLiteral("@bạn xem giúp nhé"));
    QCOMPARE(rows.last().subtitle, QStringLiteral("Bạn: Mai họp lúc 9 giờ nhé"));
    // Two letters start the message search; the hits follow the rows.
    state->list()->setQuery(QStringLiteral("hop"));
    QTRY_VERIFY(state->list()->content().sectionLabel.startsWith(QStringLiteral("Người và nhóm")));
    // What stands before the ':' in a row id: "hits" for the heading and "h" for a hit. The
    // heading comes first because no name holds "hop".
    QStringList kinds;
    for (const SidebarRow& r : state->list()->rows()->rows()) kinds << r.rowId.section(QLatin1Char(':'), 0, 0);
    QCOMPARE(kinds.first(), QStringLiteral("hits"));
    // The heading and three hits, newest first: the own notes, then Hương, whose "hợp" folds to
    // the same letters, and Bảo as the oldest.
    QCOMPARE(state->list()->rows()->count(), 4);
    QCOMPARE(state->list()->rows()->rows()[1].title.section(QStringLiteral(" · "), 0, 0), kCloudTitle());
    QCOMPARE(state->list()->rows()->rows().last().title.section(QStringLiteral(" · "), 0, 0),
             QStringLiteral("Phạm Quốc Bảo"));
    QCOMPARE(state->list()->rows()->rows().last().subtitle, QStringLiteral("Bạn: Mai họp lúc 9 giờ nhé"));
  }

  void recalledTextLeavesTheSearchHits() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seed(a.node());
    HomeScene scene(a.node(), h.clock(), 1280, 720);
    HomePageState* state = scene.state();
    state->list()->setQuery(QStringLiteral("hợp đồng"));
    QTRY_VERIFY(!state->list()->rows()->rows().isEmpty() && state->list()->rows()->rows().last().kind == RowKind::hit);
    // Taken after the hits have arrived, so that a higher number later can only come from the
    // recall.
    const int searches = state->list()->searchesRun();
    // Recalled in place: the number of stored items does not change.
    const ChatStore::ChatList& items = *a->items(peerIdOf(1));
    for (qsizetype i = 0; i < items.size(); ++i)
      if (items[i].text() && items[i].text()->contains(QStringLiteral("hợp đồng")))
        a->store().changeItemAt(peerIdOf(1), i, [](ChatItem& item) { item.setRecalled(true); });
    // The item was changed in the store behind the node's back, so the signal that makes the page
    // refresh is sent by hand.
    Q_EMIT a->changes();
    // The query and the number of items are the same as before. A page that went by these two
    // alone would keep the old result, and the recalled text would stay readable in the search.
    QTRY_VERIFY(state->list()->searchesRun() > searches);
    QTRY_VERIFY(!state->list()->hasList() || state->list()->rows()->rows().isEmpty() ||
                state->list()->rows()->rows().last().kind != RowKind::hit);
  }

  void refreshesCoalesced() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seed(a.node());
    HomeScene scene(a.node(), h.clock(), 1280, 720);
    HomePageState* state = scene.state();
    QTRY_COMPARE(state->list()->rows()->count(), 5);
    // Refreshes still due from building the page run out first; otherwise they would be counted
    // with those of the loop.
    NodeHarness::settle();
    const int before = state->refreshCount();
    // Ten changes of the node and two of the query without a return to the event loop: the first
    // one schedules a refresh and the others find it pending. The query ends up empty again, and
    // the twelve requests cost one refresh.
    for (int i = 0; i < 10; ++i) Q_EMIT a->changes();
    state->list()->setQuery(QStringLiteral("x"));
    state->list()->setQuery(QString());
    NodeHarness::settle();
    QCOMPARE(state->refreshCount(), before + 1);
  }

  void selectionScrollAndFocusSurviveChanges() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    // The messages are one second apart, from 100 s to 61 s before now. Newest first, person 39
    // stands at row 1 and person 3 at row 37, far below what the window shows.
    for (int i = 0; i < 40; ++i) {
      a.node().addContact(peerIdOf(i), QStringLiteral("Người %1").arg(i));
      putItem(a.node(),
              ChatItem(uuidOf(i), false, peerIdOf(i), models::timeFromMs(h.clock().nowMs() - 100'000 + i * 1000),
                       {.text = QStringLiteral("tin %1").arg(i)}));
    }
    HomeScene scene(a.node(), h.clock(), 1280, 720);
    HomePageState* state = scene.state();
    QTRY_COMPARE(state->list()->rows()->count(), 41);
    state->open(peerIdOf(20), true);
    auto* list = qobject_cast<QQuickItem*>(scene.find("conversationList"));
    QVERIFY(list != nullptr);
    // Scrolled down by hand, so that a list which starts again at the top would be noticed.
    list->setProperty("contentY", 600);
    scene.searchField()->forceActiveFocus();
    QSignalSpy resets(state->list()->rows(), &QAbstractItemModel::modelReset);
    // A new message in a row further down moves it to the top (below the own notes).
    putItem(a, ChatItem(uuidOf(100), false, peerIdOf(3), models::timeFromMs(h.clock().nowMs()),
                        {.text = QStringLiteral("mới")}));
    // putItem() writes to the store; the page learns of it through this signal.
    Q_EMIT a->changes();
    QTRY_COMPARE(state->list()->rows()->rows()[1].key, peerIdOf(3));
    QCOMPARE(resets.count(), 0);
    // One row went from 37 to 1. Treated as a removal and an insert, or as a change of the rows
    // between, it would show in these counts.
    QCOMPARE(state->list()->rows()->lastEdits().moved, 1);
    QVERIFY(scene.searchField()->hasActiveFocus());
    // Some room is left below the 600 set above, since the view may shift a little when a row
    // moves; a jump to the top would still fail.
    QVERIFY(list->property("contentY").toDouble() > 500);
    // The marked row is found by its conversation and not by its place, so it must be marked once,
    // although rows above it have moved.
    int selected = 0;
    for (const SidebarRow& r : state->list()->rows()->rows()) selected += r.selected ? 1 : 0;
    QCOMPARE(selected, 1);
    QCOMPARE(state->openId(), peerIdOf(20));
  }

  void ctrlFInEachLayout() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seed(a.node());
    HomeScene scene(a.node(), h.clock(), 1280, 720);
    HomePageState* state = scene.state();
    QTRY_VERIFY(state->list()->rows()->count() > 0);
    // Wide, nothing open: the search field.
    scene.page()->forceActiveFocus();
    scene.key(Qt::Key_F, Qt::ControlModifier);
    QTRY_VERIFY(scene.searchField()->hasActiveFocus());
    // Wide with a conversation open: the conversation's search.
    state->open(peerIdOf(2), true);
    QTRY_VERIFY(scene.find("chatView") != nullptr);
    QQuickItem* chat = scene.find("chatView");
    auto* chatState = chat->property("chatState").value<ChatViewState*>();
    QVERIFY(chatState != nullptr);
    // Focus on the home page outside the conversation (the screen's input took it).
    scene.searchField()->forceActiveFocus();
    scene.key(Qt::Key_F, Qt::ControlModifier);
    // Counts how often the home page passed Ctrl+F on to the conversation. It tells the two ways
    // of opening the search apart, which look the same on the screen.
    QCOMPARE(state->chatController()->notifiedForTesting(), 1);
    QTRY_VERIFY(chatState->search()->open());
    // Closed again, so that the next step can see it open by its own key press.
    chatState->search()->close();
    // Focus inside the conversation screen: its own binding wins, the home page's stays.
    chat->forceActiveFocus();
    scene.key(Qt::Key_F, Qt::ControlModifier);
    QTRY_VERIFY(chatState->search()->open());
    // Still 1: the search was opened by the conversation itself. A 2 would mean that both had
    // acted on one key press.
    QCOMPARE(state->chatController()->notifiedForTesting(), 1);
    // A modifier more: nothing.
    scene.page()->forceActiveFocus();
    scene.key(Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(state->chatController()->notifiedForTesting(), 1);
    // Narrow, with the conversation still open: the search field.
    scene.window->resize(600, 800);
    // The conversation is still open as far as the state is concerned, but not visible, so the
    // shortcut must go by the layout and not by openId() alone.
    QTRY_VERIFY(!state->wide());
    scene.page()->forceActiveFocus();
    scene.key(Qt::Key_F, Qt::ControlModifier);
    QTRY_VERIFY(scene.searchField()->hasActiveFocus());
    QCOMPARE(state->chatController()->notifiedForTesting(), 1);
    QCOMPARE(state->openId(), peerIdOf(2));  // kept for widening again
    // Escape clears the search.
    state->list()->setQuery(QStringLiteral("abc"));
    scene.key(Qt::Key_Escape);
    QTRY_COMPARE(state->list()->query(), QString());
    QCOMPARE(scene.searchField()->property("text").toString(), QString());
  }

  void shortcutsHeldWhileADialogOrTheCurtainIsUp() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    HomeScene scene(a.node(), h.clock(), 1280, 720);
    QTRY_VERIFY(scene.state() != nullptr);
    scene.page()->forceActiveFocus();
    scene.key(Qt::Key_Comma, Qt::ControlModifier);
    QTRY_COMPARE(scene.topDialogName(), QStringLiteral("settingsDialog"));
    QCOMPARE(settings_dialog::openedForTesting(), 1);
    QCOMPARE(*settings_dialog::lastSectionForTesting(), SettingsSection::profile);
    // While it is open the home shortcuts do nothing.
    scene.key(Qt::Key_Comma, Qt::ControlModifier);
    scene.key(Qt::Key_N, Qt::ControlModifier);
    // Nothing is expected to happen, so there is nothing to wait for: the event loop gets its turn
    // first, and then the count must be unchanged.
    NodeHarness::settle();
    QCOMPARE(settings_dialog::openedForTesting(), 1);
    // An empty answer closes the dialog without a choice.
    scene.answer(QVariant());
    QTRY_COMPARE(scene.topDialog(), nullptr);
    // The lock curtain.
    ShortcutDispatcher* dispatcher = ShortcutDispatcher::of(scene.window.get());
    // Made without an owner: setParentItem() places it in the window but does not hand over the
    // object, so the test deletes it at the end.
    auto* curtain = new ShortcutBlocker;
    curtain->setParentItem(scene.window->contentItem());
    QTRY_VERIFY(dispatcher->blocked());
    scene.page()->forceActiveFocus();
    scene.key(Qt::Key_Comma, Qt::ControlModifier);
    NodeHarness::settle();
    QCOMPARE(settings_dialog::openedForTesting(), 1);
    // Switching it off is enough to let the shortcuts through again, although the item is still in
    // the window.
    curtain->setActive(false);
    scene.key(Qt::Key_Comma, Qt::ControlModifier);
    QTRY_COMPARE(settings_dialog::openedForTesting(), 2);
    delete curtain;
  }

  void welcomeFlag() {
    NodeHarness h;
    TestNode& a = h.addStarted("a");
    // The name set for the machine in initTestCase(), so the node counts as not named by its user.
    a->identity().setName(QStringLiteral("MAY-KE-TOAN"));
    {
      HomeScene scene(a.node(), h.clock(), 1280, 720);
      QTRY_COMPARE(scene.topDialogName(), QStringLiteral("welcomeDialog"));
      // Neither Escape nor a tap outside closes it.
      scene.key(Qt::Key_Escape);
      QTest::mouseClick(scene.window.get(), Qt::LeftButton, {}, QPoint(4, 4));
      NodeHarness::settle();
      QCOMPARE(scene.topDialogName(), QStringLiteral("welcomeDialog"));
      // The banner asking for a name is there behind the dialog, and stays the way to a name for
      // someone who puts the welcome off.
      QVERIFY(!scene.state()->status()->nameBanner().isEmpty());
      // "Để sau" with the default name: not onboarded.
      scene.answer(false);
      QTRY_COMPARE(scene.topDialog(), nullptr);
      NodeHarness::settle();
      QVERIFY(!a->settings().onboarded);
    }
    {
      // A new page over the same node, as after a restart: since the flag was not set, the welcome
      // is back.
      HomeScene scene(a.node(), h.clock(), 1280, 720);
      QTRY_COMPARE(scene.topDialogName(), QStringLiteral("welcomeDialog"));
      scene.answer(true);
      QTRY_COMPARE(scene.topDialogName(), QStringLiteral("profileMenu"));
      // Agreeing is not enough. The flag is set once a name has been given, so leaving the menu
      // here would bring the welcome back next time.
      QVERIFY(!a->settings().onboarded);
      scene.answer(QStringLiteral("name"));
      QTRY_COMPARE(scene.topDialogName(), QStringLiteral("promptDialog"));
      scene.answer(QStringLiteral("Nguyễn Văn Tâm - Phòng KT"));
      QTRY_VERIFY(a->settings().onboarded);
      QCOMPARE(a->identity().name(), QStringLiteral("Nguyễn Văn Tâm - Phòng KT"));
      QTRY_VERIFY(scene.state()->status()->nameBanner().isEmpty());
      // The name and the picture in one go: the menu comes back, under the new name, until
      // the user closes it.
      QTRY_COMPARE(scene.topDialogName(), QStringLiteral("profileMenu"));
      QCOMPARE(scene.topDialog()->property("title").toString(), QStringLiteral("Nguyễn Văn Tâm - Phòng KT"));
      scene.answer(QStringLiteral("avatar"));
      QTRY_COMPARE(scene.files.lastGroups.size(), 1);  // the picture's file dialog was asked
      QTRY_COMPARE(scene.topDialogName(), QStringLiteral("profileMenu"));
      // The menu returns after a name and after a picture; an empty answer is what ends the round.
      scene.answer(QVariant());
      QTRY_COMPARE(scene.topDialog(), nullptr);
    }
    {
      HomeScene scene(a.node(), h.clock(), 1280, 720);
      QTRY_VERIFY(scene.state() != nullptr);
      // Time for a welcome dialog to come up, if the page still wanted one.
      NodeHarness::settle();
      QCOMPARE(scene.topDialog(), nullptr);
    }
  }

  // Named through the banner after "Để sau": onboarded, and the welcome does not return.
  void namedThroughTheBanner() {
    NodeHarness h;
    TestNode& a = h.addStarted("a");
    a->identity().setName(QStringLiteral("MAY-KE-TOAN"));
    {
      HomeScene scene(a.node(), h.clock(), 1100, 720);
      QTRY_COMPARE(scene.topDialogName(), QStringLiteral("welcomeDialog"));
      scene.answer(false);
      QTRY_COMPARE(scene.topDialog(), nullptr);
      QQuickItem* banner = nullptr;
      QTRY_VERIFY((banner = scene.find("bannerName")) != nullptr && banner->isVisible());
      // Grabbing draws a frame, which finishes the layout still pending. Without it the position
      // worked out for the click could be an old one, and the click would miss.
      scene.window->grabWindow();
      QTest::mouseClick(scene.window.get(), Qt::LeftButton, {},
                        banner->mapToScene(QPointF(banner->width() / 2, banner->height() / 2)).toPoint());
      QTRY_COMPARE(scene.topDialogName(), QStringLiteral("profileMenu"));
      scene.answer(QStringLiteral("name"));
      QTRY_COMPARE(scene.topDialogName(), QStringLiteral("promptDialog"));
      scene.answer(QStringLiteral("Lê Thu Hà"));
      QTRY_VERIFY(a->settings().onboarded);
      QTRY_VERIFY(scene.state()->status()->nameBanner().isEmpty());
    }
    // The first scene is gone by now, so what keeps the welcome away is the flag in the node's
    // settings and not something the page remembered.
    HomeScene scene(a.node(), h.clock(), 1100, 720);
    QTRY_VERIFY(scene.state() != nullptr);
    NodeHarness::settle();
    QCOMPARE(scene.topDialog(), nullptr);
  }

  void updateCheckAndGrace() {
    NodeHarness h;
    // Code that is not handed a clock takes the default one, so it is led to the harness clock
    // too. It has to be taken back at the end: the harness dies with this function and the pointer
    // would outlive it.
    timing::setDefaultClock(&h.clock());
    // The update address answers that this is the newest version: the quiet check shows
    // nothing, and the server counts the checks.
    HttpTestServer updates;
    QVERIFY(updates.listen());
    updates.route("/manifest.json",
                  {.body = "{\"version\": \"0.30.2\", \"linux\": {\"url\": \"https://127.0.0.1/x\"}}"});
    const QString url = updates.url("/manifest.json");
    TestNode& a = h.addStarted("a", [url](AppSettings& s) {
      s.onboarded = true;
      s.updateUrl = url;
      s.autoCheckUpdates = true;
    });
    auto checksRun = [&updates] { return updates.requestCount("/manifest.json"); };
    {
      HomeScene scene(a.node(), h.clock(), 1280, 720);
      QTRY_VERIFY(scene.state() != nullptr && scene.state()->updateCheckScheduled());
      QVERIFY(scene.state()->list()->content().rows.size() == 2);  // own notes and the searching message
      QVERIFY(scene.state()->list()->content().rows[1].title.startsWith(QStringLiteral("Đang tìm đồng nghiệp")));
      // One millisecond short of 20 s there is no request, and with it there is one. The time is
      // the fake clock's, but the request is a real one over loopback, so its arrival is waited
      // for.
      h.clock().advance(19'999);
      NodeHarness::settle();
      QCOMPARE(checksRun(), 0);
      h.clock().advance(1);
      QTRY_COMPARE(checksRun(), 1);
      NodeHarness::settle();
      QVERIFY(scene.notices.text() != update_ui::upToDateText());  // quiet: no "newest version" notice
      // 20 s and 10 s more: 30 s after the start the search for colleagues counts as over, and the
      // message in the list changes.
      h.clock().advance(10'000);
      QTRY_VERIFY(scene.state()->list()->graceOver());
      QTRY_VERIFY(
          scene.state()->list()->content().rows[1].title.startsWith(QStringLiteral("Chưa tìm thấy đồng nghiệp")));
    }
    // A page disposed before 20 s never runs its check.
    {
      // Held by pointer so that it can be destroyed in the middle of its wait, at 10 s. The clock
      // then goes on to 30 s after its start, well past its check; the count of 1 is from the
      // first page.
      auto scene = std::make_unique<HomeScene>(a.node(), h.clock(), 1280, 720);
      QTRY_VERIFY(scene->state() != nullptr && scene->state()->updateCheckScheduled());
      h.clock().advance(10'000);
      scene.reset();
      h.clock().advance(20'000);
      NodeHarness::settle();
      QCOMPARE(checksRun(), 1);
    }
    // Blank address: nothing scheduled.
    a->settings().updateUrl = QStringLiteral("  ");
    {
      HomeScene scene(a.node(), h.clock(), 1280, 720);
      QTRY_VERIFY(scene.state() != nullptr);
      NodeHarness::settle();
      QVERIFY(!scene.state()->updateCheckScheduled());
    }
    timing::setDefaultClock(nullptr);
  }

  void openingConversations() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seed(a.node());
    HomeScene scene(a.node(), h.clock(), 600, 800);
    HomePageState* state = scene.state();
    QTRY_VERIFY(state->list()->rows()->count() > 0);
    QCOMPARE(a->unread(peerIdOf(1)), 4);
    // Narrow: a page of its own, marked read; a second one replaces the first.
    state->open(peerIdOf(1), false);
    // Marked read at once, without waiting for a refresh.
    QCOMPARE(a->unread(peerIdOf(1)), 0);
    // The home page is the first on the stack and the conversation the second. Opening another one
    // keeps it at 2, so going back leads to the list and not through the conversations opened
    // before.
    QCOMPARE(scene.routes->depth(), 2);
    state->open(peerIdOf(2), false);
    QCOMPARE(scene.routes->depth(), 2);
    QTRY_COMPARE(scene.find("chatView")->property("conversationId").toString(), peerIdOf(2));
    // openId() speaks of the pane beside the list. A conversation on a page of its own leaves it
    // empty.
    QCOMPARE(state->openId(), QString());
    // Back to the list before widening, because an open page would move into the pane, as
    // narrowPageMovesIntoThePane() shows, and the pane is to start empty here.
    scene.routes->popToHome();
    // Wide: the pane switches.
    scene.window->resize(1280, 720);
    QTRY_VERIFY(state->wide());
    state->open(peerIdOf(3), true);
    QTRY_COMPARE(scene.find("chatView")->property("conversationId").toString(), peerIdOf(3));
    // The pane is part of the home page, so nothing was put on the stack.
    QCOMPARE(scene.routes->depth(), 1);
    // Mark unread closes the open conversation; its badge reads 1.
    state->actions()->conversationAction(peerIdOf(3), QStringLiteral("unread"));
    QTRY_COMPARE(state->openId(), QString());
    QCOMPARE(a->unread(peerIdOf(3)), 1);
    QTRY_VERIFY(scene.find("emptyChat")->isVisible());
  }

  // The secondary button on a row opens its menu only: the conversation stays closed and
  // unread, so "Đánh dấu chưa đọc", pin and mute can be used without reading it.
  void rightClickOpensTheMenuOnly_data() {
    QTest::addColumn<int>("width");
    QTest::newRow("wide") << 1100;
    QTest::newRow("narrow") << 600;
  }
  void rightClickOpensTheMenuOnly() {
    QFETCH(int, width);
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seed(a.node());
    HomeScene scene(a.node(), h.clock(), width, 720);
    HomePageState* state = scene.state();
    QTRY_VERIFY(state->list()->rows()->count() > 0);
    QQuickItem* row = nullptr;
    QTRY_VERIFY((row = scene.row("row_conversation_" + peerIdOf(1))) != nullptr && row->isVisible());
    scene.window->grabWindow();
    const QPoint at = row->mapToScene(QPointF(row->width() / 2, row->height() / 2)).toPoint();
    QTest::mouseClick(scene.window.get(), Qt::RightButton, {}, at);
    QTRY_VERIFY(scene.menu() != nullptr);
    // An opening that came along with the menu would show by now. The checks below cover both
    // layouts: openId() for the pane, the depth for the page of its own.
    NodeHarness::settle();
    QCOMPARE(state->openId(), QString());
    QCOMPARE(scene.routes->depth(), 1);
    QCOMPARE(a->unread(peerIdOf(1)), 4);
    scene.choose(QStringLiteral("pin"));
    QTRY_VERIFY(a->isPinned(peerIdOf(1)));
    QCOMPARE(a->unread(peerIdOf(1)), 4);
    // The primary button still opens it.
    QTRY_COMPARE(scene.menu(), nullptr);
    // Looked up again, since pinning has changed the list and the row may be another item by now.
    QTRY_VERIFY((row = scene.row("row_conversation_" + peerIdOf(1))) != nullptr && row->isVisible());
    scene.window->grabWindow();
    QTest::mouseClick(scene.window.get(), Qt::LeftButton, {},
                      row->mapToScene(QPointF(row->width() / 2, row->height() / 2)).toPoint());
    // Read means opened, in the pane as well as on a page of its own, so one check does for both
    // widths.
    QTRY_COMPARE(a->unread(peerIdOf(1)), 0);
  }

  // The first click on a row after a dialog closed opens the row, however the dialog was
  // closed.
  void firstClickAfterADialog_data() {
    QTest::addColumn<QString>("closedBy");
    QTest::newRow("Escape") << QStringLiteral("escape");
    QTest::newRow("a click beside the card") << QStringLiteral("backdrop");
    QTest::newRow("its button") << QStringLiteral("button");
  }
  void firstClickAfterADialog() {
    QFETCH(QString, closedBy);
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seed(a.node());
    HomeScene scene(a.node(), h.clock(), 1100, 720);
    HomePageState* state = scene.state();
    QTRY_VERIFY(state->list()->rows()->count() > 0);
    // A window without a focus item would drop the key press, and the dialog would not open.
    QTRY_VERIFY(scene.window->activeFocusItem() != nullptr);
    scene.key(Qt::Key_N, Qt::ControlModifier);
    QTRY_COMPARE(scene.topDialogName(), QStringLiteral("addPersonDialog"));
    QQuickItem* dialog = scene.topDialog();
    scene.window->grabWindow();
    const auto centre = [](QQuickItem* item) {
      return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    };
    if (closedBy == QLatin1String("escape")) {
      scene.key(Qt::Key_Escape);
    } else if (closedBy == QLatin1String("backdrop")) {
      // Close to the upper right corner, beside the card, where the dimmed background takes the
      // click.
      QTest::mouseClick(scene.window.get(), Qt::LeftButton, {}, QPoint(scene.window->width() - 8, 8));
    } else {
      auto* buttons = dialog->property("buttonsItem").value<QQuickItem*>();
      QVERIFY(buttons != nullptr && !buttons->childItems().isEmpty());
      QQuickItem* first = buttons->childItems().first();
      // A button that has no size yet would have its centre at its corner.
      QTRY_VERIFY(first->isVisible() && first->width() > 0);
      QTest::mouseClick(scene.window.get(), Qt::LeftButton, {}, centre(first));
    }
    QTRY_VERIFY(scene.topDialog() == nullptr);
    QQuickItem* row = nullptr;
    QTRY_VERIFY((row = scene.row("row_conversation_" + peerIdOf(1))) != nullptr && row->isVisible());
    scene.window->grabWindow();
    // One click and no second try: if the closed dialog still held the window, this click would be
    // spent on it and the row would stay closed.
    QTest::mouseClick(scene.window.get(), Qt::LeftButton, {}, centre(row));
    QTRY_COMPARE(state->openId(), peerIdOf(1));
    QCOMPARE(a->unread(peerIdOf(1)), 0);
  }

  // A conversation opened on a page of its own in a narrow window moves into the pane when
  // the window widens; a page the user already left stays gone.
  void narrowPageMovesIntoThePane() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seed(a.node());
    HomeScene scene(a.node(), h.clock(), 600, 800);
    HomePageState* state = scene.state();
    QTRY_VERIFY(state->list()->rows()->count() > 0);
    state->open(peerIdOf(2), false);
    QTRY_COMPARE(scene.routes->depth(), 2);
    scene.window->resize(1100, 720);
    QTRY_VERIFY(state->wide());
    // From two pages to one: the conversation has left the stack and is now shown by the home page
    // itself. The checks after this one make sure that it is the same one, and that the list is
    // beside it.
    QTRY_COMPARE(scene.routes->depth(), 1);
    QCOMPARE(state->openId(), peerIdOf(2));
    QTRY_VERIFY(scene.find("chatView") != nullptr && scene.find("chatView")->isVisible());
    QCOMPARE(scene.find("chatView")->property("conversationId").toString(), peerIdOf(2));
    QVERIFY(scene.find("homeSidebar")->isVisible());
    look::save(scene.window.get(), QStringLiteral("home-narrow-then-wide"));
    // Back in the narrow layout the pane's conversation is kept but not shown; a page
    // opened and left there does not come back on widening.
    scene.window->resize(600, 800);
    QTRY_VERIFY(!state->wide());
    // The pane still holds person 2 while person 3 gets a page of its own. That page is left
    // before the window widens, so there is nothing to move and person 2 is shown again.
    state->open(peerIdOf(3), false);
    QTRY_COMPARE(scene.routes->depth(), 2);
    scene.routes->pop();
    QTRY_COMPARE(scene.routes->depth(), 1);
    scene.window->resize(1100, 720);
    QTRY_VERIFY(state->wide());
    // A page taken over by mistake would arrive after the change of layout, so the event loop runs
    // before the check.
    NodeHarness::settle();
    QCOMPARE(state->openId(), peerIdOf(2));
  }

  // The add-person dialog, by Ctrl+N or by the header's button: typed keys land in the id
  // field at once; its hint and its buttons show their whole texts.
  void addPersonTakesTheKeys_data() {
    QTest::addColumn<bool>("byKey");
    QTest::addColumn<bool>("dark");
    QTest::addColumn<int>("width");
    QTest::newRow("Ctrl+N") << true << false << 1100;
    QTest::newRow("button, dark") << false << true << 1100;
    QTest::newRow("Ctrl+N, 800") << true << false << 800;
    QTest::newRow("button, 1600") << false << false << 1600;
  }
  void addPersonTakesTheKeys() {
    QFETCH(bool, byKey);
    QFETCH(bool, dark);
    QFETCH(int, width);
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    HomeScene scene(a.node(), h.clock(), width, 720, dark);
    QTRY_VERIFY(scene.state() != nullptr);
    if (byKey) {
      QTRY_VERIFY(scene.window->activeFocusItem() != nullptr);
      scene.key(Qt::Key_N, Qt::ControlModifier);
    } else {
      QQuickItem* button = nullptr;
      QTRY_VERIFY((button = scene.find("headerAddPerson")) != nullptr && button->isVisible());
      scene.window->grabWindow();
      QTest::mouseClick(scene.window.get(), Qt::LeftButton, {},
                        button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint());
    }
    QTRY_COMPARE(scene.topDialogName(), QStringLiteral("addPersonDialog"));
    QQuickItem* field = scene.find("addPersonIdField");
    // The field has the focus without a click; otherwise the first keys typed would be lost or end
    // up in the search field of the page.
    QTRY_COMPARE(scene.window->activeFocusItem(), field);
    for (const QChar c : QStringLiteral("ab12")) QTest::keyClick(scene.window.get(), c.toLatin1());
    QCOMPARE(field->property("text").toString(), QStringLiteral("ab12"));
    // Emptied again, so that the hint is visible in the screenshot and among the texts measured
    // below.
    field->setProperty("text", QString());
    QTRY_VERIFY(field->property("text").toString().isEmpty());
    look::save(scene.window.get(), QStringLiteral("add-person-%1-%2").arg(dark ? "dark" : "light").arg(width));
    // Every text of the dialog is whole: nothing elided, nothing taller than its box.
    for (QQuickItem* text : textsIn(scene.topDialog())) {
      const QString shown = text->property("text").toString();
      // Three ways of losing text: cut off with dots, taller than its box, wider than its box. The
      // one pixel allows for rounding of the font's measures.
      QVERIFY2(!text->property("truncated").toBool(), qPrintable(shown));
      QVERIFY2(text->property("contentHeight").toDouble() <= text->height() + 1, qPrintable(shown));
      QVERIFY2(text->property("contentWidth").toDouble() <= text->width() + 1, qPrintable(shown));
    }
  }

  void conversationMenuAndActions() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seed(a.node());
    HomeScene scene(a.node(), h.clock(), 1280, 720);
    HomePageState* state = scene.state();
    QTRY_VERIFY(state->list()->rows()->count() > 0);
    state->actions()->conversationMenu(peerIdOf(2), 400, 300);
    QTRY_VERIFY(scene.menu() != nullptr);
    // The call entries are there although nobody is connected. Whether a call is possible is
    // decided when it is chosen, with a notice if not.
    QCOMPARE(scene.menuKeys().join(' '), QStringLiteral("call_audio call_video pin mute unread export delete"));
    scene.choose(QStringLiteral("pin"));
    QTRY_VERIFY(a->isPinned(peerIdOf(2)));
    // Đức was second among the people, after Hương with the newer message. Pinned, he goes before
    // her but stays below the own notes at row 0.
    QTRY_COMPARE(state->list()->rows()->rows()[1].key, peerIdOf(2));
    QTRY_VERIFY(state->list()->rows()->rows()[1].pinned);
    // Calling a peer that is not reachable.
    state->actions()->conversationAction(peerIdOf(2), QStringLiteral("call_audio"));
    QTRY_COMPARE(scene.notices.text(), QStringLiteral("Trần Văn Đức hiện đang ngoại tuyến hoặc chưa kết nối"));
    // The notice came instead of a call: the controller was not asked for one.
    QVERIFY(scene.controller->requestedCallsForTesting().isEmpty());
    // Export: the suggested name keeps the title's letters with their marks, the dialog
    // offers text files; a failure reaches the uncaught-error handling.
    scene.files.savePath = QStringLiteral("/proc/no-such-dir/x/transcript.txt");
    state->actions()->conversationMenu(peerIdOf(2), 400, 300);
    QTRY_VERIFY(scene.menu() != nullptr);
    scene.choose(QStringLiteral("export"));
    QTRY_COMPARE(scene.files.suggested, QStringLiteral("Tessaro - Trần Văn Đức.txt"));
    QCOMPARE(scene.files.saveGroups.size(), 1);
    QCOMPARE(scene.files.saveGroups[0].label, QStringLiteral("Văn bản"));
    QCOMPARE(scene.files.saveGroups[0].extensions, QStringList{QStringLiteral("txt")});
    QTRY_VERIFY(NodeHarness::logCount(QStringLiteral("Lỗi ngoài giao diện")) >= 1);
    // A dismissed menu does nothing.
    state->actions()->conversationMenu(peerIdOf(2), 400, 300);
    QTRY_VERIFY(scene.menu() != nullptr);
    QMetaObject::invokeMethod(scene.menu(), "close");
    QTRY_COMPARE(scene.menu(), nullptr);
    // Still pinned: closing the menu did not act on an entry. Choosing pin once more would have
    // undone it.
    QVERIFY(a->isPinned(peerIdOf(2)));
  }

  void deleteRefusedWhileAGroupMember() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    GroupMembers members;
    members.insertOrAssign(a.id(), QStringLiteral("a"));
    members.insertOrAssign(peerIdOf(1), QStringLiteral("Hà"));
    const QString gid = uuidOf(77);
    // The node itself is among the members, which is what stands in the way of deleting. In the
    // list the group has the key "g_" and its id.
    const Group group = NodeHarness::run(
        Group::create(a->identity(), a.id(), gid, members, QStringLiteral("Phòng Kế toán"), std::nullopt, 1));
    a->store().putGroup(group);
    Q_EMIT a->changes();
    HomeScene scene(a.node(), h.clock(), 1280, 720);
    HomePageState* state = scene.state();
    // The own notes and the group.
    QTRY_VERIFY(state->list()->rows()->count() == 2);
    state->actions()->conversationMenu(QStringLiteral("g_") + gid, 400, 300);
    QTRY_VERIFY(scene.menu() != nullptr);
    QCOMPARE(scene.menuKeys().join(' '), QStringLiteral("pin mute unread export delete"));
    scene.choose(QStringLiteral("delete"));
    QTRY_COMPARE(scene.notices.text(), QStringLiteral("Hãy rời nhóm trước khi xóa cuộc trò chuyện"));
    // Refused with the notice alone: no confirmation is asked for something that will not be done.
    QCOMPARE(scene.topDialog(), nullptr);
    // No longer a member: the confirmation.
    GroupMembers left;
    left.insertOrAssign(peerIdOf(1), QStringLiteral("Hà"));
    // The same group id with a member list that leaves this node out takes the place of the first
    // one, as if the node had left.
    a->store().putGroup(NodeHarness::run(
        Group::create(a->identity(), a.id(), gid, left, QStringLiteral("Phòng Kế toán"), std::nullopt, 2)));
    state->actions()->conversationAction(QStringLiteral("g_") + gid, QStringLiteral("delete"));
    QTRY_COMPARE(scene.topDialogName(), QStringLiteral("confirmDialog"));
    QVERIFY(scene.topDialog()->property("message").toString().contains(QStringLiteral("\"Phòng Kế toán\"")));
    // Declined, so the question can go away without anything being deleted.
    scene.answer(false);
    QTRY_COMPARE(scene.topDialog(), nullptr);
  }

  void optionsMenuPerLayoutAndAddress() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    HomeScene scene(a.node(), h.clock(), 1280, 720);
    HomePageState* state = scene.state();
    QTRY_VERIFY(state != nullptr);
    state->actions()->optionsMenu(300, 60);
    QTRY_VERIFY(scene.menu() != nullptr);
    QCOMPARE(scene.menuKeys().join(' '), QStringLiteral("connect refresh diagnostics address"));
    scene.choose(QStringLiteral("address"));
    QTRY_COMPARE(scene.notices.text(), QStringLiteral("Đã chép địa chỉ của máy này"));
    QCOMPARE(scene.clipboard.sets, 1);
    // How many lines there are depends on the network of the machine that runs the test, so the
    // form is checked and not the number: an IPv4 address, a colon and the port on which this node
    // listens.
    for (const QString& line : scene.clipboard.value.split('\n', Qt::SkipEmptyParts)) {
      QVERIFY(line.endsWith(QLatin1Char(':') + QString::number(a->port())));
      QCOMPARE(QHostAddress(line.section(':', 0, 0)).protocol(), QAbstractSocket::IPv4Protocol);
    }
    // The old menu has to be gone, or the wait for the next one would be met by it at once.
    QTRY_COMPARE(scene.menu(), nullptr);
    scene.window->resize(600, 800);
    QTRY_VERIFY(!state->wide());
    state->actions()->optionsMenu(300, 60);
    QTRY_VERIFY(scene.menu() != nullptr);
    QCOMPARE(scene.menuKeys().join(' '),
             QStringLiteral("rename mycode settings downloads - connect refresh diagnostics address"));
    scene.choose(QStringLiteral("refresh"));
    QTRY_COMPARE(scene.notices.text(), QStringLiteral("Đã làm mới kết nối mạng"));
  }

  void manualConnectOverLoopback() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    TestNode& b = h.addStarted("b", onboarded);
    b->identity().setName(QStringLiteral("Võ Thị Lan"));
    HomeScene scene(a.node(), h.clock(), 1280, 720);
    HomePageState* state = scene.state();
    QTRY_VERIFY(state != nullptr);
    // Goes through the menu's action and not straight to the node, so the prompt with its title is
    // checked at each of the three attempts.
    auto ask = [&](const QString& address) {
      state->actions()->connectManually();
      QTRY_COMPARE(scene.topDialogName(), QStringLiteral("promptDialog"));
      QCOMPARE(scene.topDialog()->property("title").toString(), QStringLiteral("Kết nối theo địa chỉ IP"));
      scene.answer(address);
    };
    // A port beyond 65535 is refused, not wrapped.
    ask(QStringLiteral("127.0.0.1:") + QString::number(b.port() + 65536));
    QTRY_COMPARE(scene.topDialogName(), QStringLiteral("problemDialog"));
    QCOMPARE(scene.topDialog()->property("title").toString(), QStringLiteral("Địa chỉ chưa đúng"));
    scene.answer(QVariant());
    QTRY_COMPARE(scene.topDialog(), nullptr);
    // The other node answers.
    ask(QStringLiteral("127.0.0.1:") + QString::number(b.port()));
    // A real connection between two nodes, so it gets more time than the usual wait. The name in
    // the notice is the one the other node gave itself, learned over the connection.
    QTRY_COMPARE_WITH_TIMEOUT(scene.notices.text(), QStringLiteral("Đã kết nối với Võ Thị Lan"), 10000);
    QTRY_COMPARE(state->openId(), b.id());
    // Nobody listens there: the problem with its details.
    QTcpServer probe;
    // The system hands out a free port, and closing the server leaves it with nobody listening. A
    // fixed number might be in use on some machine.
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const quint16 closed = probe.serverPort();
    probe.close();
    ask(QStringLiteral("127.0.0.1:") + QString::number(closed));
    QTRY_COMPARE_WITH_TIMEOUT(scene.topDialogName(), QStringLiteral("problemDialog"), 10000);
    QCOMPARE(scene.topDialog()->property("title").toString(), QStringLiteral("Không kết nối được máy đó"));
    QVERIFY(scene.topDialog()->property("message").toString().startsWith(
        QStringLiteral("Tessaro không gọi được tới 127.0.0.1:") + QString::number(closed) + QStringLiteral(".")));
    // The title and the message are for the user; the details must hold something as well, though
    // what it says is up to the system.
    QVERIFY(!scene.topDialog()->property("details").toString().trimmed().isEmpty());
  }

  // The scene has the app root's look: the Material theme and colours read inside the home
  // page are the theme's (not the style's pink accent) in light and dark, and equal what
  // they are inside the app's own root view.
  void sceneHasTheLookOfTheAppRoot() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    for (bool dark : {false, true}) {
      HomeScene scene(a.node(), h.clock(), 1100, 720, dark);
      QTRY_VERIFY(scene.find("homeSidebar") != nullptr);
      // Read below the sidebar and not at the window, so a value lost on the way down through the
      // page would be noticed.
      const QVariantMap seen = lookInside(scene.engine, scene.find("homeSidebar"));
      const AppTheme theme = theme::buildTheme(dark ? theme::Brightness::dark : theme::Brightness::light);
      QCOMPARE(seen.value("accent").value<QColor>(), theme.scheme.primary);
      QCOMPARE(seen.value("primary").value<QColor>(), theme.scheme.primary);
      QCOMPARE(seen.value("background").value<QColor>(), theme.pageBackground);
      QCOMPARE(seen.value("foreground").value<QColor>(), theme.scheme.onSurface);
      QCOMPARE(seen.value("dark").toBool(), dark);
      QCOMPARE(seen.value("family").toString(), theme.fontFamily);
    }
    std::unique_ptr<TessaroApp> app = TessaroApp::withError(QStringLiteral("x"), nullptr);
    // Takes its brightness from the app, so that the two sides of the comparison differ in nothing
    // but the root they are in.
    HomeScene scene(a.node(), h.clock(), 1100, 720, app->dark());
    QTRY_VERIFY(scene.find("homeSidebar") != nullptr);
    // Loaded with the scene's own engine: both probes then get the same style and fonts, and a
    // difference can only come from the root view.
    QQmlComponent rootView(&scene.engine, app_module::fileUrl("app/RootView.qml"));
    // Declared after the app it shows, and so destroyed before it.
    std::unique_ptr<QObject> root(
        rootView.createWithInitialProperties({{"app", QVariant::fromValue<QObject*>(app.get())}}));
    QVERIFY2(root != nullptr, qPrintable(rootView.errorString()));
    QCOMPARE(lookInside(scene.engine, qobject_cast<QQuickItem*>(root.get())),
             lookInside(scene.engine, scene.find("homeSidebar")));
  }

  // The test has the name of the namespace it uses. That works because a name before "::" is
  // looked up among namespaces and types, and the function is passed over.
  void look() {
    if (!look::wanted()) QSKIP("screenshots only with TESSARO_LOOK_DIR");
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    a->identity().setName(QStringLiteral("Đặng Thu Thảo"));
    seed(a.node());
    for (bool dark : {false, true}) {
      for (QSize size : {QSize(1280, 720), QSize(600, 800)}) {
        HomeScene scene(a.node(), h.clock(), size.width(), size.height(), dark);
        QTRY_VERIFY(scene.state() != nullptr && scene.state()->list()->rows()->count() == 5);
        // Just in the wide layout, where the conversation stands beside the list. Bảo has no
        // unread messages at first, so opening his conversation leaves the badges as seeded.
        if (size.width() >= 900) scene.state()->open(peerIdOf(4), true);
        const QString name =
            QStringLiteral("home-%1-%2x%3").arg(dark ? "dark" : "light").arg(size.width()).arg(size.height());
        QVERIFY(!look::save(scene.window.get(), name).isEmpty());
        if (size.width() >= 900) {
          // Closes the conversation, so the search is shown beside the empty pane. The node
          // outlives the four scenes, so the mark is also in the pictures taken next.
          scene.state()->actions()->conversationAction(peerIdOf(4), QStringLiteral("unread"));
          scene.state()->list()->setQuery(QStringLiteral("họp"));
          QVERIFY(!look::save(scene.window.get(), name + "-search").isEmpty());
        }
      }
    }
  }
};

// The variant with a GUI application, since the tests open windows. The .moc file is included
// below because the class with Q_OBJECT is declared in this source file and not in a header.
QTEST_MAIN(TestHomePage)
#include "test_home_page.moc"

}  // namespace test_home_page
