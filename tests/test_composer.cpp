// The composer and mentions: the mention query's scan limits, the candidates and their
// filter, inserting a mention, editing around and through mentions; the input's key table
// (Enter, Shift+Enter, keypad Enter, Ctrl/Alt+Enter, the picker's keys, the two-stage
// Escape), sending (trimmed, mentions only in groups, the reply used up), the 8192/8193
// boundary that keeps a long text in the input, typing reported only on change, and the
// input method's composition committed by Enter without sending.
#include <QInputMethodEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QtTest>
#include <memory>

#include "app_test_support.h"
#include "chat_scene.h"
#include "chat_view.h"
#include "mentions.h"
#include "node/chat_node_extras.h"
#include "node/chat_node_groups.h"
#include "node_harness.h"
#include "notices.h"
#include "records/groups.h"
#include "scopes.h"
#include "shortcut_dispatcher.h"

namespace test_composer {

using chat_test::ChatScene;
using chat_test::peerIdOf;
using chat_test::uuidOf;
using nodetest::NodeHarness;
using nodetest::TestNode;

// How QtTest prints a range.
char* toString(const MentionRange& range) { return qstrdup(qPrintable(printable(range))); }

namespace {

const QString kGroupId = uuidOf(900);
const QString kGroup = QStringLiteral("g_") + kGroupId;

void onboarded(AppSettings& s) { s.onboarded = true; }

void seedGroup(ChatNode& node) {
  const QString me = node.identity().id();
  GroupMembers members;
  members.insertOrAssign(me, QStringLiteral("Tôi"));
  members.insertOrAssign(peerIdOf(1), QStringLiteral("Lan"));
  members.insertOrAssign(peerIdOf(2), QStringLiteral("Bình"));
  members.insertOrAssign(peerIdOf(3), QStringLiteral("An Nhiên"));
  node.store().putGroup(
      NodeHarness::run(Group::create(node.identity(), me, kGroupId, members, QStringLiteral("Nhóm"), std::nullopt, 1)));
  node.addContact(peerIdOf(1), QStringLiteral("Lan"));
  node.addContact(peerIdOf(9), QStringLiteral("Hà"));
}

// A screen's state on a node, outside any window, with a notice host above its view.
// Types the text into the window's focus item, one character a key press.
void typeInto(QQuickWindow* window, const QString& text) {
  for (const QChar c : text) QTest::sendKeyEvent(QTest::Click, window, Qt::Key_A, QString(c), Qt::NoModifier);
}

struct Screen {
  Screen(ChatNode& node, timing::Clock& clock, const QString& conversation) : notices(clock) {
    scope.setProperty("host", QVariant::fromValue<QObject*>(&notices));
    view.setParentItem(&scope);
    state.setView(&view);
    state.setChatNode(&node);
    state.setConversationId(conversation);
    state.setWindowWidth(1100);
    state.setWidth(800);
    state.start();
  }
  void type(const QString& text) { state.composer()->input()->edit(text, int(text.size()), int(text.size())); }
  bool key(int k, Qt::KeyboardModifiers mods = Qt::NoModifier, bool repeat = false, bool composing = false) {
    return state.composer()->_onKey({k, mods, repeat, composing});
  }
  NoticeHost notices;
  NoticeScope scope;
  QQuickItem view;
  ChatViewState state;
};

QStringList ids(const QList<MentionCandidate>& list) {
  QStringList out;
  for (const MentionCandidate& c : list) out << c.id;
  return out;
}

}  // namespace

class TestComposer : public QObject {
  Q_OBJECT

 private slots:
  // ---- mentions ----

  void activeQuery_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("caret");
    QTest::addColumn<int>("start");  // -1: none
    QTest::addColumn<QString>("query");
    QTest::newRow("lone at sign at the start") << "@" << 1 << 0 << "";
    QTest::newRow("after a blank") << "hi @an" << 6 << 3 << "an";
    QTest::newRow("after a tab") << "hi\t@an" << 6 << 3 << "an";
    QTest::newRow("after a line feed") << "hi\n@an" << 6 << 3 << "an";
    QTest::newRow("blanks inside the query") << "@An Nhi" << 7 << 0 << "An Nhi";
    QTest::newRow("e-mail address") << "x@an" << 4 << -1 << "";
    QTest::newRow("32 characters") << "@" + QString(32, 'a') << 33 << 0 << QString(32, 'a');
    QTest::newRow("33 characters") << "@" + QString(33, 'a') << 34 << -1 << "";
    QTest::newRow("line feed between") << "@an\nb" << 5 << -1 << "";
    QTest::newRow("carriage return does not stop") << "@an\rb" << 5 << 0 << "an\rb";
    QTest::newRow("caret before the at sign") << "a @b" << 2 << -1 << "";
    QTest::newRow("caret beyond the text") << "@a" << 3 << -1 << "";
    QTest::newRow("negative caret") << "@a" << -1 << -1 << "";
  }
  void activeQuery() {
    QFETCH(QString, text);
    QFETCH(int, caret);
    QFETCH(int, start);
    QFETCH(QString, query);
    const std::optional<MentionQuery> q = mentions::activeMentionQuery(text, caret, {});
    if (start < 0) {
      QVERIFY(!q);
      return;
    }
    QVERIFY(q);
    QCOMPARE(q->start, start);
    QCOMPARE(q->text, query);
  }

  void queryNeverStartsInsideAMention() {
    const QList<MentionRange> ranges{{0, 5, peerIdOf(2)}};
    QVERIFY(!mentions::activeMentionQuery(QStringLiteral("@Bình"), 5, ranges));
    // After the mention and its blank, a new at sign starts a query.
    const std::optional<MentionQuery> q = mentions::activeMentionQuery(QStringLiteral("@Bình @"), 7, ranges);
    QVERIFY(q);
    QCOMPARE(q->start, 6);
  }

  void candidatesAndFilter() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seedGroup(a.node());
    const Group g = *a->groups().group(kGroupId);
    const QList<MentionCandidate> all = mentions::mentionCandidatesOf(a.node(), g);
    // Every member but me, by folded name.
    QCOMPARE(ids(all), QStringList({peerIdOf(3), peerIdOf(2), peerIdOf(1)}));
    QCOMPARE(mentions::mentionNameFor(a.node(), QStringLiteral("all"), g), QStringLiteral("Tất cả"));
    QCOMPARE(mentions::mentionNameFor(a.node(), a.id(), g), a->identity().name());
    QCOMPARE(ids(mentions::filterMentionCandidates(all, QString())),
             QStringList({"all", peerIdOf(3), peerIdOf(2), peerIdOf(1)}));
    for (const char* q : {"tat", "all", "ca"})
      QCOMPARE(mentions::filterMentionCandidates(all, QString::fromLatin1(q)).value(0).id, QStringLiteral("all"));
    QVERIFY(ids(mentions::filterMentionCandidates(all, QStringLiteral("nhom"))).indexOf("all") < 0);
    // Prefix, word prefix and substring, in that order.
    const QList<MentionCandidate> people{{peerIdOf(7), QStringLiteral("Lan")},
                                         {peerIdOf(8), QStringLiteral("Bảo An")},
                                         {peerIdOf(6), QStringLiteral("An Nhiên")}};
    QCOMPARE(ids(mentions::filterMentionCandidates(people, QStringLiteral("an"))),
             QStringList({peerIdOf(6), peerIdOf(8), peerIdOf(7)}));
    // The picker's rows: 4 without scrolling, 5 as four and a half.
    QCOMPARE(mentions::pickerHeight(4), 4 * 52.0 + 8);
    QCOMPARE(mentions::pickerHeight(5), 4.5 * 52 + 8);
    QCOMPARE(mentions::secondLine({peerIdOf(7), QStringLiteral("Lan")}, {QStringLiteral("Lan")}).left(3),
             QStringLiteral("Mã "));
    QCOMPARE(mentions::secondLine(mentions::kEveryone, {}), QStringLiteral("Nhắc mọi người trong nhóm"));
  }

  void insertAndEditMentions() {
    MentionTextController c;
    QSignalSpy replaced(&c, &MentionTextController::valueReplaced);
    c.edit(QStringLiteral("xin chào @bi"), 12, 12);
    QCOMPARE(c.activeQuery()->text, QStringLiteral("bi"));
    c.insertMention({peerIdOf(2), QStringLiteral("Bình")});
    QCOMPARE(c.text(), QStringLiteral("xin chào @Bình "));
    QCOMPARE(c.selectionStart(), 15);
    QCOMPARE(c.selectionEnd(), 15);
    QCOMPARE(c.ranges(), (QList<MentionRange>{{9, 14, peerIdOf(2)}}));
    QCOMPARE(printable(c.ranges().at(0)), QStringLiteral("MentionRange(9..14, ") + peerIdOf(2) + ")");
    QCOMPARE(replaced.count(), 1);
    // Typing before it shifts it.
    c.edit(QStringLiteral("À xin chào @Bình "), 2, 2);
    QCOMPARE(c.ranges(), (QList<MentionRange>{{11, 16, peerIdOf(2)}}));
    // Backspace over the blank, then once more: the whole mention goes.
    c.edit(QStringLiteral("À xin chào @Bình"), 16, 16);
    QCOMPARE(c.ranges().size(), 1);
    c.edit(QStringLiteral("À xin chào @Bìn"), 15, 15);
    QCOMPARE(c.text(), QStringLiteral("À xin chào "));
    QCOMPARE(c.selectionEnd(), 11);
    QVERIFY(c.ranges().isEmpty());
    QCOMPARE(replaced.count(), 2);
    QCOMPARE(replaced.last().at(0).toString(), QStringLiteral("À xin chào "));
    // Typing inside a name keeps the text and drops the mention.
    c.insertMention({peerIdOf(2), QStringLiteral("Bình")});
    QCOMPARE(c.text(), QStringLiteral("À xin chào @Bình "));
    c.edit(QStringLiteral("À xin chào @Bìxnh "), 15, 15);
    QCOMPARE(c.text(), QStringLiteral("À xin chào @Bìxnh "));
    QVERIFY(c.ranges().isEmpty());
  }

  void deletionTouchingAMentionCutsItWhole_data() {
    QTest::addColumn<QString>("after");  // the field's text after the deletion
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("caret");
    // "hi @Lan and @Bình ok": @Lan is 3..7, @Bình 12..17.
    QTest::newRow("the at sign") << "hi Lan and @Bình ok"
                                 << "hi  and @Bình ok" << 3;
    QTest::newRow("the middle of the name") << "hi @Ln and @Bình ok"
                                            << "hi  and @Bình ok" << 3;
    QTest::newRow("from before into the name") << "hiLan and @Bình ok"
                                               << "hi and @Bình ok" << 2;
    QTest::newRow("from the name to after it") << "hi @Lad @Bình ok"
                                               << "hi d @Bình ok" << 3;
    QTest::newRow("across both") << "hi @Lình ok"
                                 << "hi  ok" << 3;
  }
  void deletionTouchingAMentionCutsItWhole() {
    QFETCH(QString, after);
    QFETCH(QString, expected);
    QFETCH(int, caret);
    MentionTextController c;
    c.edit(QStringLiteral("hi @"), 4, 4);
    c.insertMention({peerIdOf(1), QStringLiteral("Lan")});
    c.edit(QStringLiteral("hi @Lan and @"), 13, 13);
    c.insertMention({peerIdOf(2), QStringLiteral("Bình")});
    c.edit(QStringLiteral("hi @Lan and @Bình ok"), 20, 20);
    QCOMPARE(c.ranges().size(), 2);
    c.edit(after, caret, caret);
    QCOMPARE(c.text(), expected);
    QCOMPARE(c.selectionEnd(), caret);
    // What is left of Bình's mention moved with the text.
    const qsizetype at = expected.indexOf(QStringLiteral("@Bình"));
    if (at >= 0) {
      QCOMPARE(c.ranges().size(), 1);
      QCOMPARE(c.ranges().at(0), (MentionRange{int(at), int(at) + 5, peerIdOf(2)}));
      QCOMPARE(c.mentions(), QStringList{peerIdOf(2)});
    } else {
      QVERIFY(c.ranges().isEmpty());
    }
  }

  void mentionsOnceInTextOrder() {
    MentionTextController c;
    c.edit(QStringLiteral("@"), 1, 1);
    c.insertMention({peerIdOf(2), QStringLiteral("Bình")});
    c.insertText(QStringLiteral("và @"));
    c.insertMention({peerIdOf(1), QStringLiteral("Lan")});
    c.insertText(QStringLiteral("@"));
    c.insertMention({peerIdOf(2), QStringLiteral("Bình")});
    QCOMPARE(c.text(), QStringLiteral("@Bình và @Lan @Bình "));
    QCOMPARE(c.mentions(), QStringList({peerIdOf(2), peerIdOf(1)}));
    c.clear();
    QVERIFY(c.ranges().isEmpty());
    QCOMPARE(c.text(), QString());
  }

  // ---- the composer ----

  void keyTable() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seedGroup(a.node());
    Screen s(a.node(), h.clock(), kGroup);
    auto sent = [&] { return a->messages(kGroup).size(); };
    // Shift+Enter, keypad Enter and a held Enter are left to the input.
    s.type(QStringLiteral("chào"));
    QVERIFY(!s.key(Qt::Key_Return, Qt::ShiftModifier));
    QVERIFY(!s.key(Qt::Key_Enter, Qt::KeypadModifier));
    QVERIFY(!s.key(Qt::Key_Return, Qt::NoModifier, true));
    QVERIFY(!s.key(Qt::Key_A));
    // Enter while the input method composes: committed, never sent.
    QSignalSpy commits(s.state.composer(), &ChatComposerState::commitComposition);
    QVERIFY(s.key(Qt::Key_Return, Qt::NoModifier, false, true));
    QCOMPARE(commits.count(), 1);
    NodeHarness::settle();
    QCOMPARE(s.state.composer()->input()->text(), QStringLiteral("chào"));
    QCOMPARE(sent(), 0);
    // Enter, Ctrl+Enter and Alt+Enter send.
    QVERIFY(s.key(Qt::Key_Return));
    QTRY_COMPARE(sent(), 1);
    QCOMPARE(s.state.composer()->input()->text(), QString());
    for (Qt::KeyboardModifier mod : {Qt::ControlModifier, Qt::AltModifier}) {
      s.type(QStringLiteral("nữa"));
      QVERIFY(s.key(Qt::Key_Return, mod));
    }
    QTRY_COMPARE(sent(), 3);

    // The picker: Down and Up wrap; keypad Enter picks.
    s.type(QStringLiteral("@"));
    QCOMPARE(s.state.mentions()->candidates().size(), 4);  // everyone and three members
    QVERIFY(s.key(Qt::Key_Up));
    QCOMPARE(s.state.mentions()->selected(), 3);
    QVERIFY(s.key(Qt::Key_Down));
    QCOMPARE(s.state.mentions()->selected(), 0);
    QVERIFY(s.key(Qt::Key_Down, Qt::NoModifier, true));
    QCOMPARE(s.state.mentions()->selected(), 1);
    QVERIFY(s.key(Qt::Key_Enter, Qt::KeypadModifier));
    QCOMPARE(s.state.composer()->input()->text(), QStringLiteral("@An Nhiên "));
    QVERIFY(s.state.mentions()->candidates().isEmpty());
    // Tab picks too; a narrower query keeps the first row highlighted.
    s.type(QStringLiteral("@An Nhiên @bi"));
    QCOMPARE(ids(s.state.mentions()->candidates()), QStringList{peerIdOf(2)});
    QVERIFY(s.key(Qt::Key_Tab));
    QCOMPARE(s.state.composer()->input()->text(), QStringLiteral("@An Nhiên @Bình "));
    QCOMPARE(s.state.composer()->input()->mentions(), QStringList({peerIdOf(3), peerIdOf(2)}));

    // Two-stage Escape: the picker first, then the reply.
    s.state.composer()->startReply(a->messages(kGroup).first().id());
    QVERIFY(s.state.composer()->replyTarget().has_value());
    s.type(QStringLiteral("hỏi @"));
    QVERIFY(!s.state.mentions()->candidates().isEmpty());
    QVERIFY(s.key(Qt::Key_Escape));
    QVERIFY(s.state.mentions()->candidates().isEmpty());
    QCOMPARE(s.state.mentions()->dismissedQueryPosition(), std::optional<int>(4));
    QVERIFY(s.state.composer()->replyTarget().has_value());
    // Still in the same query: it stays closed; a new at sign opens it again.
    s.type(QStringLiteral("hỏi @l"));
    QVERIFY(s.state.mentions()->candidates().isEmpty());
    s.type(QStringLiteral("hỏi @l @"));
    QVERIFY(!s.state.mentions()->candidates().isEmpty());
    QVERIFY(s.key(Qt::Key_Escape));
    QVERIFY(s.key(Qt::Key_Escape));
    QVERIFY(!s.state.composer()->replyTarget().has_value());
    QVERIFY(!s.key(Qt::Key_Escape));
  }

  void sendingTrimsAndUsesUpTheReply() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seedGroup(a.node());
    Screen group(a.node(), h.clock(), kGroup);
    group.type(QStringLiteral("  @"));
    group.state.mentions()->pick(2);  // Bình
    group.state.composer()->input()->insertText(QStringLiteral("và @"));
    group.state.mentions()->pick(0);  // everyone
    group.state.composer()->input()->insertText(QStringLiteral("\n "));
    NodeHarness::run(group.state.composer()->_send());
    const ChatItem first = a->messages(kGroup).last();
    QCOMPARE(first.text(), QStringLiteral("@Bình và @Tất cả"));
    QCOMPARE(first.mentions(), QStringList({peerIdOf(2), QStringLiteral("all")}));
    // Only blanks: nothing.
    group.type(QStringLiteral(" \n\t "));
    QVERIFY(!group.state.composer()->canSend());
    NodeHarness::run(group.state.composer()->_send());
    QCOMPARE(a->messages(kGroup).size(), 1);
    // A reply is used up; a sticker keeps the drawer open.
    group.state.composer()->startReply(first.id());
    QVERIFY(group.state.composer()->toggleDrawer() == false);
    QVERIFY(group.state.composer()->drawerOpen());
    NodeHarness::run(group.state.composer()->_sendSticker(QStringLiteral("sticker:cat_love")));
    QVERIFY(group.state.composer()->drawerOpen());
    QVERIFY(!group.state.composer()->replyTarget());
    QCOMPARE(a->messages(kGroup).last().text(), QStringLiteral("sticker:cat_love"));
    QCOMPARE(a->messages(kGroup).last().replyTo()->id, first.id());
    // Starting a reply closes the drawer.
    group.state.composer()->startReply(first.id());
    QVERIFY(!group.state.composer()->drawerOpen());

    // A direct conversation sends no mentions even with an at sign and a name.
    Screen direct(a.node(), h.clock(), peerIdOf(9));
    direct.type(QStringLiteral("@Hà ơi"));
    QVERIFY(direct.state.mentions()->candidates().isEmpty());
    NodeHarness::run(direct.state.composer()->_send());
    QCOMPARE(a->messages(peerIdOf(9)).last().text(), QStringLiteral("@Hà ơi"));
    QVERIFY(a->messages(peerIdOf(9)).last().mentions().isEmpty());
  }

  void longTextStaysInTheInput_data() {
    QTest::addColumn<QString>("conversation");
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("sent");
    QTest::newRow("direct 8192") << peerIdOf(9) << 8192 << true;
    QTest::newRow("direct 8193") << peerIdOf(9) << 8193 << false;
    QTest::newRow("group 8192") << kGroup << 8192 << true;
    QTest::newRow("group 8193") << kGroup << 8193 << false;
  }
  void longTextStaysInTheInput() {
    QFETCH(QString, conversation);
    QFETCH(int, length);
    QFETCH(bool, sent);
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seedGroup(a.node());
    Screen s(a.node(), h.clock(), conversation);
    // Blanks around it do not count; a pair of UTF-16 units counts as two.
    const QString text = QString(length - 2, QLatin1Char('a')) + QStringLiteral("😀");
    s.type(QStringLiteral("  ") + text + QStringLiteral("\n"));
    NodeHarness::run(s.state.composer()->_send());
    NodeHarness::settle();
    const QList<ChatItem> items = a->messages(conversation);
    if (sent) {
      QCOMPARE(items.size(), 1);
      QCOMPARE(items.last().text(), text);
      QCOMPARE(s.state.composer()->input()->text(), QString());
      QCOMPARE(s.notices.text(), QString());
    } else {
      QVERIFY(items.isEmpty());
      QCOMPARE(s.state.composer()->input()->text(), QStringLiteral("  ") + text + QStringLiteral("\n"));
      QCOMPARE(s.notices.text(), chat_view::kTooLong());
    }
  }

  void typingReportedOnlyOnChange() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seedGroup(a.node());
    const QString peer = peerIdOf(9);
    {
      Screen s(a.node(), h.clock(), peer);
      QList<bool> reports;  // every change of the flag the node was told
      QObject::connect(&s.state, &ChatViewState::changed, &s.state, [&] {
        if (reports.isEmpty() ? s.state.composer()->typingSent() : reports.last() != s.state.composer()->typingSent())
          reports.append(s.state.composer()->typingSent());
      });
      // Without the focus, text does not count as typing.
      s.type(QStringLiteral("a"));
      QVERIFY(!s.state.composer()->typingSent());
      s.state.composer()->inputFocusChanged(true);
      s.type(QStringLiteral("ab"));
      QVERIFY(a->extras().typing().typingSentTo(peer));
      s.type(QStringLiteral("abc"));
      s.state.composer()->input()->select(1, 1);  // a caret move alone
      s.type(QStringLiteral("  "));               // blank again: off
      QVERIFY(!a->extras().typing().typingSentTo(peer));
      s.type(QStringLiteral("x"));
      QCOMPARE(reports, QList<bool>({true, false, true}));
      // The setting switched off meanwhile: the screen still reports off, and on no more.
      a->settings().sendTyping = false;
      s.state.composer()->inputFocusChanged(false);
      QVERIFY(!s.state.composer()->typingSent());
      s.state.composer()->inputFocusChanged(true);
      s.type(QStringLiteral("xy"));
      QVERIFY(!s.state.composer()->typingSent());
      QVERIFY(!a->extras().typing().typingSentTo(peer));
      a->settings().sendTyping = true;
      s.type(QStringLiteral("xyz"));
      QVERIFY(s.state.composer()->typingSent());
      QVERIFY(a->extras().typing().typingSentTo(peer));
    }
    // The screen's disposal reports off.
    QVERIFY(!a->extras().typing().typingSentTo(peer));
    // Own notes never report.
    Screen notes(a.node(), h.clock(), a.id());
    notes.state.composer()->inputFocusChanged(true);
    notes.type(QStringLiteral("ghi"));
    QVERIFY(!notes.state.composer()->typingSent());
  }

  void inputMethodCompositionIsCommittedNotSent() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seedGroup(a.node());
    app_test::QmlWarningWatch watch;
    ChatScene scene(a.node(), h.clock(), peerIdOf(9), 1000, 700);
    QQuickWindow& window = *scene.window;
    QQuickItem* input = nullptr;
    QTRY_VERIFY((input = scene.input()) != nullptr);
    QTRY_VERIFY(input->isVisible() && input->width() > 0);
    QTest::mouseClick(&window, Qt::LeftButton, {}, input->mapToScene({20, input->height() / 2}).toPoint());
    QTRY_VERIFY(input->hasActiveFocus());
    typeInto(&window, QStringLiteral("c"));
    QTRY_COMPARE(input->property("text").toString(), QStringLiteral("c"));
    // The input method composes "ư".
    QInputMethodEvent composing(QStringLiteral("ư"), {});
    QCoreApplication::sendEvent(input, &composing);
    QVERIFY(input->property("inputMethodComposing").toBool());
    QTest::keyClick(&window, Qt::Key_Return);
    QTRY_VERIFY(!input->property("inputMethodComposing").toBool());
    NodeHarness::settle();
    QCOMPARE(input->property("text").toString(), QStringLiteral("cư"));
    QVERIFY(a->messages(peerIdOf(9)).isEmpty());
    // Enter now sends.
    QTest::keyClick(&window, Qt::Key_Return);
    QTRY_COMPARE(a->messages(peerIdOf(9)).size(), 1);
    QCOMPARE(a->messages(peerIdOf(9)).last().text(), QStringLiteral("cư"));
    QTRY_COMPARE(input->property("text").toString(), QString());
    // Shift+Enter inserts a line break.
    typeInto(&window, QStringLiteral("a"));
    QTest::keyClick(&window, Qt::Key_Return, Qt::ShiftModifier);
    typeInto(&window, QStringLiteral("b"));
    QTRY_COMPARE(input->property("text").toString(), QStringLiteral("a\nb"));
    QCOMPARE(a->messages(peerIdOf(9)).size(), 1);
    // Ctrl+V in the input is the input's own: the window's shortcuts never take it.
    ShortcutDispatcher* shortcuts = ShortcutDispatcher::of(&window);
    QVERIFY(shortcuts != nullptr);
    QVERIFY(input->hasActiveFocus());
    QVERIFY(!shortcuts->dispatch(QKeyCombination(Qt::ControlModifier, Qt::Key_V)));
    QVERIFY(!shortcuts->dispatch(QKeyCombination(Qt::MetaModifier, Qt::Key_V)));
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }
};

TESSARO_TEST_MAIN(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  TestComposer test;
  return QTest::qExec(&test, argc, argv);
}
#include "test_composer.moc"

}  // namespace test_composer
