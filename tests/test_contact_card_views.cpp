// Contact cards: the people offered by the picker (direct and group conversations) and
// its filter (folded name, lower-cased id); the card's action following the node; adding
// from a card with the confirmation, and a refusal when the person was blocked meanwhile;
// the picker sending from the screen; screenshots of the card bubble.
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

#include "app_test_support.h"
#include "chat_scene.h"
#include "chat_seed.h"
#include "chat_view.h"
#include "contact_card_views.h"
#include "look.h"
#include "node/chat_node_cards.h"
#include "node_harness.h"
#include "peer_address.h"
#include "stored_item.h"
#include "wire/identity.h"

namespace test_contact_card_views {

using chat_test::ChatScene;
using chat_test::kGroupId;
using chat_test::onboarded;
using chat_test::peerIdOf;
using chat_test::seed;
using chat_test::uuidOf;
using nodetest::NodeHarness;
using nodetest::TestNode;

namespace {

// Takes the "id" of each row's map and keeps the row order, so a comparison with the result checks
// the sorting as well as the choice.
QStringList rowIds(const QVariantList& rows) {
  QStringList out;
  for (const QVariant& r : rows) out.append(r.toMap().value("id").toString());
  return out;
}

// Cards in the conversation with Hương: Khánh's (a stranger), the user's own, one without
// a name; the last one sent by the user.
void addCards(TestNode& a) {
  // Each card is stamped 1000 ms after the one before, starting one second after the node's
  // present time. The nameless card, at +3000 ms, is therefore the newest.
  qint64 ts = a->clock().nowMs();
  // The cards get the ids uuidOf(50) to uuidOf(52); these must not clash with ids already stored
  // in the conversation.
  int n = 50;
  // The bool is the direction: true for sent by the user, which also picks the status sent instead
  // of delivered. All three lie in the conversation with peerIdOf(1), whoever the card describes.
  for (const auto& [card, out] : QList<std::pair<ContactCard, bool>>{{{peerIdOf(3), QStringLiteral("Khánh")}, false},
                                                                     {{a.id(), QStringLiteral("Tôi")}, false},
                                                                     {{peerIdOf(8), QString()}, true}})
    putItem(a.node(), ChatItem(uuidOf(n++), out, peerIdOf(1), models::timeFromMs(ts += 1000),
                               {.text = contact_card::contactCardNotice(card),
                                .status = out ? MessageStatus::sent : MessageStatus::delivered,
                                .card = card}));
}

// Collects the card items below root, depth first. isVisible() also takes hidden ancestors into
// account, so a card in a hidden part of the scene is left out.
QList<QQuickItem*> cards(QQuickItem* root) {
  QList<QQuickItem*> out;
  // The walk calls itself, which needs a named std::function captured by reference; a lambda held
  // in auto could not name itself.
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* at) {
    if (at->objectName() == QLatin1String("contactCard") && at->isVisible()) out.append(at);
    for (QQuickItem* child : at->childItems()) walk(child);
  };
  walk(root);
  return out;
}

// Finds a card by the uid in its view state, since all cards share one object name. It returns
// null while the delegate does not exist yet, so the tests poll for it before using the result.
QQuickItem* cardOf(ChatScene& scene, const QString& uid) {
  for (QQuickItem* card : cards(scene.window->contentItem())) {
    // The value is null if the property is missing or holds another type, hence the check before
    // uid().
    auto* vm = card->property("vm").value<ContactCardState*>();
    if (vm != nullptr && vm->uid() == uid) return card;
  }
  return nullptr;
}

QQuickItem* child(QQuickItem* item, const char* name) { return app_test::findItem(item, QString::fromLatin1(name)); }

// The item lies wholly inside the message list (not under the composer), once the list
// is brought to its newest row.
bool inList(ChatScene& scene, QQuickItem* item) {
  // The list is scrolled on each call, so polling this function with QTRY_VERIFY also follows a
  // list that is still laying out its rows.
  QQuickItem* list = scene.find(QStringLiteral("messageList"));
  if (QQuickItem* view = scene.find(QStringLiteral("messageListView")))
    QMetaObject::invokeMethod(view, "positionViewAtBeginning");
  if (item == nullptr || list == nullptr) return false;
  // Both rectangles are taken to scene coordinates, because the item and the list have different
  // parents. Contains means wholly inside: a button half under the composer does not count, as a
  // click on it could land elsewhere.
  const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  return list->mapRectToScene(QRectF(0, 0, list->width(), list->height())).contains(box);
}

}  // namespace

class TestContactCardViews : public QObject {
  Q_OBJECT

 private slots:
  void candidatesAndTheirFilter() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seed(a.node());
    // A direct conversation never offers its own peer; blocked people and strangers never.
    QList<Contact> direct = a->cards().cardCandidates(peerIdOf(1));
    // The list was asked for with peerIdOf(1), so that contact is missing and only peerIdOf(2) is
    // left.
    ContactCardPickerModel forDirect(direct);
    QCOMPARE(rowIds(forDirect.rows()), QStringList{peerIdOf(2)});
    // Called without a peer, as for a group, nobody is left out on that ground and both contacts
    // appear.
    ContactCardPickerModel forGroup(a->cards().cardCandidates(QString()));
    QCOMPARE(rowIds(forGroup.rows()), QStringList({peerIdOf(1), peerIdOf(2)}));
    QCOMPARE(forGroup.rows().first().toMap().value("fingerprint").toString(), identity::fingerprint(peerIdOf(1)));
    // Part of a name without accents; the id in upper case.
    forGroup.setQuery(QStringLiteral(" huong "));
    // The query is trimmed and compared without accents, so " huong " finds Hương.
    QCOMPARE(rowIds(forGroup.rows()), QStringList{peerIdOf(1)});
    forGroup.setQuery(peerIdOf(2).toUpper());
    QCOMPARE(rowIds(forGroup.rows()), QStringList{peerIdOf(2)});
    // The blanks are ignored in the search but kept in the message, which quotes the query just as
    // it was typed.
    forGroup.setQuery(QStringLiteral("  xyz "));
    QVERIFY(forGroup.rows().isEmpty());
    QCOMPARE(forGroup.emptyText(), QStringLiteral("Không tìm thấy \"  xyz \"."));
    // With no people at all, the text says the contact list has nobody to introduce, instead of
    // reporting a failed search.
    ContactCardPickerModel nobody({});
    QCOMPARE(nobody.emptyText(), QStringLiteral("Danh bạ của bạn chưa có ai để giới thiệu."));
  }

  void theCardFollowsTheNode() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seed(a.node());
    // The state is driven directly through its setters, with no QML or window.
    ContactCardState card;
    card.setNode(&a.node());
    card.setUid(peerIdOf(3));
    card.setCardName(QStringLiteral("Khánh"));
    QCOMPARE(card.action(), QStringLiteral("add"));
    QVERIFY(card.showFingerprint());
    // The spy starts after the setters have run, so what it counts comes from the node's change
    // and not from setting up the card.
    QSignalSpy changed(&card, &ContactCardState::changed);
    // The contact is saved under a name other than the card's; the action depends on the id alone.
    a->addContact(peerIdOf(3), QStringLiteral("Khánh IT"));
    QTRY_VERIFY(changed.count() > 0);
    QCOMPARE(card.action(), QStringLiteral("saved"));
    QCOMPARE(card.noteText(), QStringLiteral("Đã có trong danh bạ của bạn"));
    QCOMPARE(card.noteColor(), QStringLiteral("muted"));
    // The person is already saved at this point, and blocking still turns the action into
    // "blocked".
    NodeHarness::run(a->block(peerIdOf(3)));
    QTRY_COMPARE(card.action(), QStringLiteral("blocked"));
    QCOMPARE(card.noteText(), QStringLiteral("Bạn đang chặn người này. Bỏ chặn trong Cài đặt nếu muốn thêm."));
    QCOMPARE(card.noteColor(), QStringLiteral("danger"));
    // The own id, and an id that is no peer id: "Đây là bạn". Mine: the soft ink.
    card.setUid(a.id());
    // Mine stays set for the checks that follow; it changes the colours, while the action comes
    // from the uid.
    card.setMine(true);
    QCOMPARE(card.action(), QStringLiteral("self"));
    QCOMPARE(card.noteText(), QStringLiteral("Đây là bạn"));
    QCOMPARE(card.noteColor(), QStringLiteral("inkSoft"));
    QCOMPARE(card.fill(), QStringLiteral("accentSoft"));
    // An id that cannot be a peer's must not offer adding, so it falls under "self" too.
    card.setUid(QStringLiteral("not-an-id"));
    QCOMPARE(card.action(), QStringLiteral("self"));
    // No name: the fingerprint, and no second line.
    card.setUid(peerIdOf(8));
    card.setCardName(QString());
    // The fingerprint already stands in place of the name, so the second line would only repeat
    // it.
    QCOMPARE(card.name(), identity::fingerprint(peerIdOf(8)));
    QVERIFY(!card.showFingerprint());
  }

  void addingFromACard() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seed(a.node());
    addCards(a);
    // The watch is created before the scene so that warnings raised while the QML loads are caught
    // as well.
    app_test::QmlWarningWatch watch;
    ChatScene scene(a.node(), h.clock(), peerIdOf(1), 1100);
    QTRY_VERIFY(scene.state() != nullptr && scene.state()->present());
    QTRY_VERIFY(cardOf(scene, peerIdOf(3)) != nullptr);
    // This pointer is used only until the contact is saved. Later checks look the card up again,
    // so they hold even if its delegate was rebuilt.
    QQuickItem* khanh = cardOf(scene, peerIdOf(3));
    // The button must be in view before it is clicked, because the click goes to a place in the
    // window.
    QTRY_VERIFY(inList(scene, child(khanh, "cardAdd")));
    QVERIFY(child(khanh, "cardAdd")->isVisible());
    QCOMPARE(child(cardOf(scene, a.id()), "cardNoteText")->property("text").toString(), QStringLiteral("Đây là bạn"));
    QVERIFY(!child(cardOf(scene, peerIdOf(8)), "cardFingerprint")->isVisible());
    // Cancelled: nothing is saved.
    scene.click(child(khanh, "cardAdd"));
    QTRY_VERIFY(scene.shows("confirmAddContact"));
    // The id breaks only between its groups (a zero-width space after each dash).
    QCOMPARE(scene.find("confirmAddId")->property("text").toString(),
             peer_address::groupedPeerId(peerIdOf(3)).replace(QLatin1Char('-'), QStringLiteral("-\u200B")));
    scene.click(app_test::findItem(scene.find("confirmAddContact"), "dialogCancel"));
    QTRY_VERIFY(!scene.shows("confirmAddContact"));
    // Pending work is allowed to finish first; otherwise a save that came late would slip past the
    // check below.
    NodeHarness::settle();
    QVERIFY(!a->isSavedContact(peerIdOf(3)));
    // "Thêm": saved under the card's name, said, and the card shows the note.
    scene.click(child(khanh, "cardAdd"));
    QTRY_VERIFY(scene.shows("confirmAddContact"));
    scene.click(app_test::findItem(scene.find("confirmAddContact"), "dialogAction"));
    // The notice is the sign that adding has finished, so it is awaited before the saved contact
    // is checked.
    QTRY_COMPARE(scene.notices.text(), QStringLiteral("Đã thêm Khánh vào danh bạ"));
    QVERIFY(a->isSavedContact(peerIdOf(3)));
    QTRY_VERIFY(!child(cardOf(scene, peerIdOf(3)), "cardAdd")->isVisible());
    QCOMPARE(child(cardOf(scene, peerIdOf(3)), "cardNoteText")->property("text").toString(),
             QStringLiteral("Đã có trong danh bạ của bạn"));
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }

  void blockedWhileConfirming() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seed(a.node());
    addCards(a);
    ChatScene scene(a.node(), h.clock(), peerIdOf(1), 1100);
    // The nameless card is one the user sent, yet it offers adding: that depends on the person on
    // the card, not on who sent it.
    QTRY_VERIFY(scene.state() != nullptr && cardOf(scene, peerIdOf(8)) != nullptr);
    QTRY_VERIFY(inList(scene, child(cardOf(scene, peerIdOf(8)), "cardAdd")));
    auto* vm = cardOf(scene, peerIdOf(8))->property("vm").value<ContactCardState*>();
    // The spy has to be connected before the dialog is confirmed, or an early signal would be
    // missed.
    QSignalSpy added(vm, &ContactCardState::added);
    scene.click(child(cardOf(scene, peerIdOf(8)), "cardAdd"));
    QTRY_VERIFY(scene.shows("confirmAddContact"));
    // The block arrives while the dialog is open, after the card has offered adding. The refusal
    // therefore has to come from a check made on confirming.
    a->settings().blocked.append(peerIdOf(8));
    scene.click(app_test::findItem(scene.find("confirmAddContact"), "dialogAction"));
    // Waiting for the refusal first gives the two checks below their meaning: by then the attempt
    // is over, with nothing saved and no added signal.
    QTRY_COMPARE(scene.notices.text(),
                 QStringLiteral("Bạn đang chặn người này. Hãy bỏ chặn trong phần cài đặt trước đã."));
    QVERIFY(!a->isSavedContact(peerIdOf(8)));
    QCOMPARE(added.count(), 0);
  }

  void thePickerSendsTheCard() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seed(a.node());
    app_test::QmlWarningWatch watch;
    ChatScene scene(a.node(), h.clock(), QStringLiteral("g_") + kGroupId, 1100);
    ChatViewState* s = scene.state();
    QTRY_VERIFY(s != nullptr && s->present());
    s->composer()->sendCard();
    QTRY_VERIFY(scene.shows("contactCardPicker"));
    QTRY_VERIFY(scene.find("cardPickerSearch")->hasActiveFocus());
    // The click picks peerIdOf(1), the first candidate when no peer is left out, as the sent
    // card's uid confirms below.
    scene.click(scene.find("cardPickerRow"));
    QTRY_VERIFY(!scene.shows("contactCardPicker"));
    // The picker closes before the card is necessarily stored, so the message is polled for.
    // last() needs a non-empty list, so the group must already hold messages.
    QVERIFY(NodeHarness::waitUntil([&] {
      const QList<ChatItem> items = a->messages(QStringLiteral("g_") + kGroupId);
      return items.last().card().has_value();
    }));
    QCOMPARE(a->messages(QStringLiteral("g_") + kGroupId).last().card()->uid, peerIdOf(1));
    // Closed without a choice: nothing is sent.
    const qsizetype before = a->messages(QStringLiteral("g_") + kGroupId).size();
    s->composer()->sendCard();
    QTRY_VERIFY(scene.shows("contactCardPicker"));
    scene.click(scene.find("cardPickerClose"));
    QTRY_VERIFY(!scene.shows("contactCardPicker"));
    // Gives a wrongly sent card time to arrive before the counts are compared.
    NodeHarness::settle();
    QCOMPARE(a->messages(QStringLiteral("g_") + kGroupId).size(), before);
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }

  // Supplies the dark and width columns that looks() fetches, for a wide and a narrow window.
  void looks_data() { chat_test::lookRows({1100, 420}); }
  void looks() {
    QFETCH(bool, dark);
    QFETCH(int, width);
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    seed(a.node());
    addCards(a);
    // Blocking Khánh makes the picture show three different cards: his with the blocked note, the
    // user's own, and the nameless one that can be added.
    a->settings().blocked.append(peerIdOf(3));
    app_test::QmlWarningWatch watch;
    ChatScene scene(a.node(), h.clock(), peerIdOf(1), width, 720, dark);
    QTRY_VERIFY(scene.state() != nullptr && cardOf(scene, peerIdOf(8)) != nullptr);
    // The newest card is brought fully into view before the picture is taken.
    QTRY_VERIFY(inList(scene, cardOf(scene, peerIdOf(8))));
    // The file name carries the theme and the width, for example contact_card_dark_420, so the
    // rows do not overwrite each other's pictures.
    look::save(scene.window.get(), QStringLiteral("contact_card_%1_%2").arg(dark ? "dark" : "light").arg(width));
    scene.state()->composer()->sendCard();
    QTRY_VERIFY(scene.shows("contactCardPicker"));
    look::save(scene.window.get(), QStringLiteral("contact_card_picker_%1_%2").arg(dark ? "dark" : "light").arg(width));
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }
};

TESSARO_TEST_MAIN(int argc, char** argv) {
  // Windows need a QGuiApplication, so it is created before the tests run and outlives them.
  QGuiApplication app(argc, argv);
  TestContactCardViews test;
  return QTest::qExec(&test, argc, argv);
}
#include "test_contact_card_views.moc"

}  // namespace test_contact_card_views
