// The search in an open conversation on a seeded node: typing a query jumps to its newest
// hit (1/n), Enter steps to older hits and wraps, newer wraps the other way; node changes
// keep the current hit while it still matches and fall back to the newest when it goes;
// blank and folded-empty queries, "Không thấy"; only items the list shows and only the
// newest 200 matches; Ctrl+F selects the query, Escape closes and gives the composer the
// caret back; Ctrl+V in the field pastes there; screenshots of the bar in light and dark, wide and narrow.
#include <QClipboard>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

#include "app_test_support.h"
#include "chat_scene.h"
#include "chat_view.h"
#include "conversation_search.h"
#include "look.h"
#include "node/chat_node_extras.h"
#include "node_harness.h"
#include "stored_item.h"

namespace test_conversation_search {

using chat_test::ChatScene;
using chat_test::peerIdOf;
using chat_test::uuidOf;
using nodetest::NodeHarness;
using nodetest::TestNode;

namespace {

const QString kPeer = peerIdOf(1);

void onboarded(AppSettings& s) { s.onboarded = true; }

// Adds an item to the conversation with Hương, a minute after the one before.
class Seeder {
 public:
  explicit Seeder(ChatNode& node) : _node(node), _ts(node.clock().nowMs() - 36'000'000) {}
  QString add(const QString& text, ChatItemFields extra = {}) {
    const QString id = uuidOf(++_n);
    extra.text = text.isNull() ? std::nullopt : std::optional<QString>(text);
    if (extra.status == MessageStatus::pending) extra.status = MessageStatus::seen;
    putItem(_node, ChatItem(id, true, kPeer, models::timeFromMs(_ts += 60'000), std::move(extra)));
    Q_EMIT _node.changes();
    return id;
  }
  QString addFile(const QString& name) {
    FileInfo file;
    file.name = name;
    file.size = 1000;
    file.state = FileState::done;
    return add(QString(), {.file = file});
  }
  void notify() { Q_EMIT _node.changes(); }

 private:
  ChatNode& _node;
  qint64 _ts;
  int _n = 0;
};

// Types the text into the window's focus item, one character a key press.
void typeInto(QQuickWindow* window, const QString& text) {
  for (const QChar c : text) QTest::sendKeyEvent(QTest::Click, window, Qt::Key_A, QString(c), Qt::NoModifier);
}

void seedContact(ChatNode& node) { node.addContact(kPeer, QStringLiteral("Nguyễn Thị Hương")); }

}  // namespace

class TestConversationSearch : public QObject {
  Q_OBJECT

 private slots:
  void newestFirstThenOlderWithWrap() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seedContact(a.node());
    Seeder seed(a.node());
    const QString first = seed.add(QStringLiteral("Hợp đồng số 1 đã ký"));
    seed.add(QStringLiteral("xin chào"));
    const QString second = seed.add(QStringLiteral("gửi chị HỢP ĐỒNG bản 2"));
    const QString file = seed.addFile(QStringLiteral("hop dong 3.pdf"));
    seed.add(QStringLiteral("hợp đồng đã thu hồi"), {.recalled = true});
    seed.add(QStringLiteral("cảm ơn"));
    app_test::QmlWarningWatch watch;
    ChatScene scene(a.node(), h.clock(), kPeer, 1100);
    ChatViewState* s = scene.state();
    QTRY_VERIFY(s != nullptr && s->present());
    QVERIFY(!scene.shows("chatSearchBar"));
    s->search()->show();
    QTRY_VERIFY(scene.shows("chatSearchBar"));
    QQuickItem* field = scene.find("searchField");
    QTRY_VERIFY(field->hasActiveFocus());
    // Without accents, as typed: the accented texts and the file's name are found, the
    // recalled one is not; the newest hit is current and shown as 1 of 3.
    typeInto(scene.window.get(), QStringLiteral("hop dong"));
    QTRY_COMPARE(s->search()->hitCount(), 3);
    QCOMPARE(s->search()->query(), QStringLiteral("hop dong"));
    QCOMPARE(s->search()->currentHitId(), file);
    QCOMPARE(s->search()->hitPosition(), 1);
    QTRY_COMPARE(scene.find("searchCounter")->property("text").toString(), QStringLiteral("1/3"));
    QCOMPARE(scene.find("messageList")->property("currentHitId").toString(), file);
    // Enter: older, keeping the focus in the field; from the oldest it wraps to the newest.
    const QStringList expected = {second, first, file};
    for (int i = 0; i < 3; ++i) {
      QTest::keyClick(scene.window.get(), Qt::Key_Return);
      QTRY_COMPARE(s->search()->currentHitId(), expected[i]);
      QCOMPARE(s->search()->hitPosition(), (i + 1) % 3 + 1);
      QVERIFY(field->hasActiveFocus());
    }
    // Newer from the newest wraps to the oldest.
    s->search()->step(false);
    QCOMPARE(s->search()->currentHitId(), first);
    QCOMPARE(s->search()->hitPosition(), 3);
    QTRY_COMPARE(scene.find("searchCounter")->property("text").toString(), QStringLiteral("3/3"));
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }

  void changesKeepTheCurrentHitWhileItMatches() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seedContact(a.node());
    Seeder seed(a.node());
    seed.add(QStringLiteral("báo cáo tháng 1"));
    const QString middle = seed.add(QStringLiteral("báo cáo tháng 2"));
    const QString newest = seed.add(QStringLiteral("báo cáo tháng 3"));
    ChatScene scene(a.node(), h.clock(), kPeer, 1100);
    ChatViewState* s = scene.state();
    QTRY_VERIFY(s != nullptr && s->present());
    s->search()->show();
    s->search()->edited(QStringLiteral("bao cao"));
    QCOMPARE(s->search()->hitCount(), 3);
    s->search()->step(true);
    QCOMPARE(s->search()->currentHitId(), middle);
    QCOMPARE(s->search()->hitPosition(), 2);
    // A new match arrives: it does not become current; the position counts it.
    const QString arrived = seed.add(QStringLiteral("báo cáo tháng 4"));
    seed.add(QStringLiteral("không liên quan"));
    QTRY_COMPARE(s->search()->hitCount(), 4);
    QCOMPARE(s->search()->currentHitId(), middle);
    QCOMPARE(s->search()->hitPosition(), 3);
    // The current hit recalled: the newest hit becomes current.
    a.node().store().changeItem(kPeer, middle, [](ChatItem& i) {
      i.setRecalled(true);
      return true;
    });
    seed.notify();
    QTRY_COMPARE(s->search()->hitCount(), 3);
    QCOMPARE(s->search()->currentHitId(), arrived);
    QCOMPARE(s->search()->hitPosition(), 1);
    Q_UNUSED(newest);
    // Editing the query starts again from the newest hit.
    s->search()->step(true);
    s->search()->edited(QStringLiteral("bao cao thang"));
    QCOMPARE(s->search()->currentHitId(), arrived);
  }

  void blankAndMissingQueries_data() {
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("counter");
    QTest::newRow("spaces") << "   "
                            << "";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("no match") << "zzz"
                              << "Không thấy";
  }
  void blankAndMissingQueries() {
    QFETCH(QString, query);
    QFETCH(QString, counter);
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seedContact(a.node());
    Seeder seed(a.node());
    seed.add(QStringLiteral("một hai ba"));
    seed.add(QStringLiteral("   "));
    ChatScene scene(a.node(), h.clock(), kPeer, 1100);
    ChatViewState* s = scene.state();
    QTRY_VERIFY(s != nullptr && s->present());
    s->search()->show();
    QTRY_VERIFY(scene.shows("chatSearchBar"));
    typeInto(scene.window.get(), query);
    QTRY_COMPARE(scene.find("searchField")->property("text").toString(), query);
    QCOMPARE(s->search()->hitCount(), 0);
    QCOMPARE(s->search()->hitPosition(), 0);
    QCOMPARE(s->search()->currentHitId(), QString());
    QCOMPARE(scene.find("searchCounter")->property("text").toString(), counter);
    QVERIFY(!scene.find("olderHit")->isEnabled());
    QVERIFY(!scene.find("newerHit")->isEnabled());
    // Stepping without hits does nothing.
    s->search()->step(true);
    QCOMPARE(s->search()->hitPosition(), 0);
    // The folded form of a lone combining mark is empty: no hits either.
    QCOMPARE(conversation_search::findHits(a.node(), kPeer, QStringLiteral("\u0301")), QStringList());
  }

  void onlyShownItemsAndTheNewest200() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seedContact(a.node());
    Seeder seed(a.node());
    QStringList ids;
    for (int i = 0; i < 205; ++i) {
      ids << seed.add(QStringLiteral("ping %1").arg(i));
      if (i == 100) seed.add(models::kPinMarker.toString() + QStringLiteral("ping"), {.system = true});
    }
    const QStringList hits = conversation_search::findHits(a.node(), kPeer, QStringLiteral("PING"));
    QCOMPARE(hits.size(), 200);
    QCOMPARE(hits, ids.mid(5));  // oldest first, the five oldest left out
    // Through the screen: the newest of them is current.
    ChatScene scene(a.node(), h.clock(), kPeer, 1100);
    ChatViewState* s = scene.state();
    QTRY_VERIFY(s != nullptr && s->present());
    s->search()->show();
    s->search()->edited(QStringLiteral("ping"));
    QCOMPARE(s->search()->hitCount(), 200);
    QCOMPARE(s->search()->currentHitId(), ids.last());
    s->search()->step(false);  // newer from the newest: the oldest of the 200
    QCOMPARE(s->search()->currentHitId(), ids.at(5));
    QCOMPARE(s->search()->hitPosition(), 200);
  }

  void ctrlFSelectsTheQueryAndEscapeCloses() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seedContact(a.node());
    Seeder seed(a.node());
    seed.add(QStringLiteral("lịch họp"));
    ChatScene scene(a.node(), h.clock(), kPeer, 1100);
    ChatViewState* s = scene.state();
    QTRY_VERIFY(s != nullptr && s->present());
    QQuickItem* input = scene.input();
    QTRY_VERIFY(input->hasActiveFocus());
    QTest::keyClick(scene.window.get(), Qt::Key_F, Qt::ControlModifier);
    QTRY_VERIFY(scene.shows("chatSearchBar"));
    QQuickItem* field = scene.find("searchField");
    QTRY_VERIFY(field->hasActiveFocus());
    typeInto(scene.window.get(), QStringLiteral("lich"));
    QTRY_COMPARE(s->search()->hitCount(), 1);
    QTest::keyClick(scene.window.get(), Qt::Key_Home);
    QCOMPARE(field->property("selectedText").toString(), QString());
    // Ctrl+F again: the whole query selected, nothing else changes.
    QTest::keyClick(scene.window.get(), Qt::Key_F, Qt::ControlModifier);
    QTRY_COMPARE(field->property("selectedText").toString(), QStringLiteral("lich"));
    QCOMPARE(s->search()->hitCount(), 1);
    // The home page's trigger does the same.
    ChatViewController trigger;
    s->setController(&trigger);
    QTest::keyClick(scene.window.get(), Qt::Key_End);
    trigger.notify();
    QTRY_COMPARE(field->property("selectedText").toString(), QStringLiteral("lich"));
    s->setController(nullptr);
    // Ctrl+V in the field pastes into the field, not into the composer.
    QGuiApplication::clipboard()->setText(QStringLiteral(" họp"));
    QTest::keyClick(scene.window.get(), Qt::Key_End);
    QTest::keyClick(scene.window.get(), Qt::Key_V, Qt::ControlModifier);
    QTRY_COMPARE(field->property("text").toString(), QStringLiteral("lich họp"));
    QTRY_COMPARE(s->search()->query(), QStringLiteral("lich họp"));
    QCOMPARE(s->composer()->input()->text(), QString());
    // Escape: closed, the text and the hits forgotten, the caret back in the composer.
    QTest::keyClick(scene.window.get(), Qt::Key_Escape);
    QTRY_VERIFY(!s->search()->open());
    QTRY_VERIFY(input->hasActiveFocus());
    QCOMPARE(s->search()->hitCount(), 0);
    QCOMPARE(s->search()->query(), QString());
    QCOMPARE(scene.find("messageList")->property("searchQuery").toString(), QString());
    QVERIFY(!scene.shows("chatSearchBar"));
    // Opening again starts empty.
    s->search()->show();
    QTRY_VERIFY(scene.shows("chatSearchBar"));
    QCOMPARE(scene.find("searchField")->property("text").toString(), QString());
  }

  void looks_data() { chat_test::lookRows({1100, 420}); }
  void looks() {
    QFETCH(bool, dark);
    QFETCH(int, width);
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seedContact(a.node());
    Seeder seed(a.node());
    for (int i = 1; i <= 7; ++i) seed.add(QStringLiteral("Biên bản họp số %1 đã gửi").arg(i));
    seed.add(QStringLiteral("Cảm ơn chị"));
    app_test::QmlWarningWatch watch;
    ChatScene scene(a.node(), h.clock(), kPeer, width, 720, dark);
    ChatViewState* s = scene.state();
    QTRY_VERIFY(s != nullptr && s->present());
    s->search()->show();
    QTRY_VERIFY(scene.shows("chatSearchBar"));
    typeInto(scene.window.get(), QStringLiteral("bien ban"));
    QTRY_COMPARE(s->search()->hitCount(), 7);
    QTest::keyClick(scene.window.get(), Qt::Key_Return);
    QTRY_COMPARE(scene.find("searchCounter")->property("text").toString(), QStringLiteral("2/7"));
    look::save(scene.window.get(), QStringLiteral("chat_search_%1_%2").arg(dark ? "dark" : "light").arg(width));
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }
};

TESSARO_TEST_MAIN(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  TestConversationSearch test;
  return QTest::qExec(&test, argc, argv);
}
#include "test_conversation_search.moc"

}  // namespace test_conversation_search
