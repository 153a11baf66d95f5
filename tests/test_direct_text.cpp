// Direct texts between two nodes on 127.0.0.1: acknowledgement, duplicates, the receiving
// limit, the outbox after the peer comes back, recall and retry; the outbox rules by age.
#include <QTest>
#include <QUuid>

#include "direct_pair.h"
#include "json.h"
#include "stored_item.h"
#include "test_ids.h"

namespace test_direct_text {

using directpair::Pair;

namespace {

// Without `ts` the key is left out entirely, not sent as null. Nothing is checked here, so a test
// can put an over-long text or a future time on the wire.
Json textMessage(const QString& id, const QString& text, std::optional<qint64> ts = std::nullopt) {
  Json m = Json::object();
  m["t"] = "msg";
  m["id"] = json::toStd(id);
  if (ts) m["ts"] = *ts;
  m["text"] = json::toStd(text);
  return m;
}

// Null when the conversation does not hold the id. The tests look an item up afresh inside each
// QTRY macro, so every poll sees the current state.
const ChatItem* findIn(ChatNode& node, const QString& conversation, const QString& id) {
  return storedItem(node, conversation, id);
}

// A conversation the store has no list for counts as 0, the same as an empty one.
qsizetype count(ChatNode& node, const QString& conversation) {
  const ChatStore::ChatList* list = node.store().items(conversation);
  return list ? list->size() : 0;
}

}  // namespace

// Every test builds its own Pair, so no state passes from one to the next. Tests that write raw
// messages on A's channel judge B's reaction in two ways: by what B's store holds, and by how far
// the send counter of B's channel back to A has moved, one step per "ack".
class TestDirectText : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void sendIsAcknowledged() {
    Pair pair;
    const ChatItem sent = directpair::run(pair.a.node->sendText(pair.b.id(), QStringLiteral("Chào bạn")));
    QVERIFY(sent.out());
    QVERIFY(findIn(*pair.a.node, pair.b.id(), sent.id()));
    // A's copy is there as soon as sendText finishes, but B's arrives over the link, so only B's
    // is polled for.
    QTRY_VERIFY(findIn(*pair.b.node, pair.a.id(), sent.id()));
    QVERIFY(findIn(*pair.a.node, pair.b.id(), sent.id()));
    const ChatItem* received = findIn(*pair.b.node, pair.a.id(), sent.id());
    QCOMPARE(received->text().value_or(QString()), QStringLiteral("Chào bạn"));
    QVERIFY(!received->out());
    QCOMPARE(received->status(), MessageStatus::delivered);
    // The "ack" has to travel back after B stored the text, so the status is polled too.
    QTRY_COMPARE(findIn(*pair.a.node, pair.b.id(), sent.id())->status(), MessageStatus::delivered);
  }

  void duplicateIsStoredOnceAndAnsweredTwice() {
    Pair pair;
    ChannelPtr channel = pair.channelAB();
    QVERIFY(channel);
    // B's end of the link can come up later than A's, so its channel is taken only once B reports
    // the peer as connected.
    QTRY_VERIFY(pair.b.node->peer(pair.a.id()) && pair.b.node->peer(pair.a.id())->connected());
    ChannelPtr back = pair.b.node->peer(pair.a.id())->channel;
    // Read before anything is sent, so that only the answers to this test's messages count.
    const quint64 before = back->sendCounter();
    const QString id = newId();
    directpair::run(channel->sendJson(textMessage(id, QStringLiteral("một lần"))));
    directpair::run(channel->sendJson(textMessage(id, QStringLiteral("một lần"))));
    // With a counter of 5 before, it must reach 7: the repeat is answered as well, since a sender
    // repeats a text when the first "ack" was lost. Waiting for both answers also means both
    // copies were handled before the items are counted.
    QTRY_COMPARE(back->sendCounter(), before + 2);
    QCOMPARE(count(*pair.b.node, pair.a.id()), 1);
  }

  // The limit is inclusive. The text is all 'x', so its length is the same in UTF-16 units and
  // UTF-8 bytes, and the rows do not tell the two apart.
  void receivingLimit_data() {
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("stored");
    QTest::newRow("8192") << 8192 << true;
    QTest::newRow("8193") << 8193 << false;
  }
  void receivingLimit() {
    QFETCH(int, length);
    QFETCH(bool, stored);
    Pair pair;
    ChannelPtr channel = pair.channelAB();
    QTRY_VERIFY(pair.b.node->peer(pair.a.id())->connected());
    ChannelPtr back = pair.b.node->peer(pair.a.id())->channel;
    const quint64 before = back->sendCounter();
    const QString id = newId();
    const QString probe = newId();
    directpair::run(channel->sendJson(textMessage(id, QString(length, u'x'))));
    directpair::run(channel->sendJson(textMessage(probe, QStringLiteral("sau"))));
    // The probe follows the long text on the same channel, so once it is stored the long one has
    // already been kept or dropped.
    QTRY_VERIFY(findIn(*pair.b.node, pair.a.id(), probe));
    // At 8192 both texts are acknowledged, +2; at 8193 only the probe is, +1, so the sender gets
    // no answer for a text that was refused.
    QTRY_COMPARE(back->sendCounter(), before + (stored ? 2 : 1));
    QCOMPARE(findIn(*pair.b.node, pair.a.id(), id) != nullptr, stored);
  }

  void malformedTextsAreDropped_data() {
    QTest::addColumn<QByteArray>("message");
    // Only the case of the letters is wrong here; the shape of the id is otherwise valid.
    QTest::newRow("upper-case id") << QByteArray(
        R"({"t":"msg","id":"ABCDEF00-0000-4000-8000-000000000001","text":"x"})");
    QTest::newRow("no id") << QByteArray(R"({"t":"msg","text":"x"})");
    QTest::newRow("text not a string") << QByteArray(
        R"({"t":"msg","id":"abcdef00-0000-4000-8000-000000000001","text":5})");
    QTest::newRow("no text") << QByteArray(R"({"t":"msg","id":"abcdef00-0000-4000-8000-000000000001"})");
    // A time too large for a time value fails the handling: no item, no "ack".
    QTest::newRow("ts past the range of times")
        << QByteArray(R"({"t":"msg","id":"abcdef00-0000-4000-8000-000000000001","ts":8640000000000001,"text":"x"})");
    // This is 2^64 - 1, which fits an unsigned 64-bit number but not the signed one that times
    // use.
    QTest::newRow("ts past 64 bits") << QByteArray(
        R"({"t":"msg","id":"abcdef00-0000-4000-8000-000000000001","ts":18446744073709551615,"text":"x"})");
  }
  void malformedTextsAreDropped() {
    QFETCH(QByteArray, message);
    Pair pair;
    ChannelPtr channel = pair.channelAB();
    QTRY_VERIFY(pair.b.node->peer(pair.a.id()) && pair.b.node->peer(pair.a.id())->connected());
    ChannelPtr back = pair.b.node->peer(pair.a.id())->channel;
    const quint64 before = back->sendCounter();
    directpair::run(channel->sendJson(json::parse(message)));
    const QString probe = newId();
    directpair::run(channel->sendJson(textMessage(probe, QStringLiteral("sau"))));
    QTRY_VERIFY(findIn(*pair.b.node, pair.a.id(), probe));
    // The one item is the probe, so the malformed text left nothing behind, not even an empty
    // item.
    QCOMPARE(count(*pair.b.node, pair.a.id()), 1);
    QTRY_COMPARE(back->sendCounter(), before + 1);  // the probe's "ack" only
    // Nothing of the dropped one comes later: a second probe is answered, and nothing more.
    const QString second = newId();
    directpair::run(channel->sendJson(textMessage(second, QStringLiteral("nữa"))));
    QTRY_VERIFY(findIn(*pair.b.node, pair.a.id(), second));
    QTRY_COMPARE(back->sendCounter(), before + 2);
    // QTRY_COMPARE stops as soon as the value matches, so a surplus answer could still follow. One
    // more turn of the event loop gives it the chance to show.
    QCoreApplication::processEvents();
    QCOMPARE(back->sendCounter(), before + 2);
  }

  void timeFromTheFutureBecomesNow() {
    Pair pair;
    ChannelPtr channel = pair.channelAB();
    const QString future = newId();
    const QString past = newId();
    // Taken once and reused, because the past time is later compared to the exact millisecond.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    directpair::run(channel->sendJson(textMessage(future, QStringLiteral("mai"), now + 3'600'000)));
    // Sent last, so waiting for this one covers the future text as well.
    directpair::run(channel->sendJson(textMessage(past, QStringLiteral("hôm qua"), now - 86'400'000)));
    QTRY_VERIFY(findIn(*pair.b.node, pair.a.id(), past));
    // The clock is read again after B stored the item, so the bound holds whichever millisecond B
    // chose. The time sent was an hour ahead and would fail it.
    QVERIFY(findIn(*pair.b.node, pair.a.id(), future)->tsMs() <= QDateTime::currentMSecsSinceEpoch());
    QCOMPARE(findIn(*pair.b.node, pair.a.id(), past)->tsMs(), now - 86'400'000);
  }

  void outboxAfterThePeerComesBack() {
    Pair pair;
    pair.channelAB();
    pair.b.stop();
    // A must have noticed the loss first; otherwise the text could still go out on the old channel
    // and not stay pending.
    QTRY_VERIFY(!pair.a.node->peer(pair.b.id())->connected());
    const ChatItem sent = directpair::run(pair.a.node->sendText(pair.b.id(), QStringLiteral("khi bạn về")));
    QCOMPARE(findIn(*pair.a.node, pair.b.id(), sent.id())->status(), MessageStatus::pending);
    QVERIFY(chat_node::hasOutbox(pair.a.node->items(pair.b.id()), pair.a.node->clock().nowMs()));

    pair.b.start();
    Pair::introduce(pair.a, pair.b);
    QVERIFY(pair.channelAB());
    // Nothing sends the text again explicitly: the new link alone makes A deliver what was
    // pending.
    QTRY_VERIFY(findIn(*pair.b.node, pair.a.id(), sent.id()));
    QTRY_COMPARE(findIn(*pair.a.node, pair.b.id(), sent.id())->status(), MessageStatus::delivered);
    QVERIFY(!chat_node::hasOutbox(pair.a.node->items(pair.b.id()), pair.a.node->clock().nowMs()));
  }

  void recallRoundTrip() {
    Pair pair;
    const ChatItem sent = directpair::run(pair.a.node->sendText(pair.b.id(), QStringLiteral("lỡ lời")));
    QTRY_VERIFY(findIn(*pair.b.node, pair.a.id(), sent.id()));
    // B quotes the message before it is recalled.
    const ChatItem reply = directpair::run(pair.b.node->sendText(pair.a.id(), QStringLiteral("sao thế"), sent.id()));
    QVERIFY(reply.replyTo());
    // A holds the reply before the recall starts, so the two do not cross on the wire.
    QTRY_VERIFY(findIn(*pair.a.node, pair.b.id(), reply.id()));

    directpair::run(pair.a.node->recall(pair.b.id(), sent.id()));
    QVERIFY(findIn(*pair.a.node, pair.b.id(), sent.id())->recalled());
    QVERIFY(hasRecallMarker(pair.a.node, pair.b.id(), sent.id()));
    QTRY_VERIFY(findIn(*pair.b.node, pair.a.id(), sent.id())->recalled());
    // Looked up again after the wait, as the recall changed the stored item.
    const ChatItem* gone = findIn(*pair.b.node, pair.a.id(), sent.id());
    QVERIFY(!gone->text());
    const ChatItem* quoting = findIn(*pair.b.node, pair.a.id(), reply.id());
    // A reply carries its own preview of the quoted text, so the recall has to reach the quoting
    // item too, or the words would live on there.
    QVERIFY(quoting->replyTo()->recalled);
    QCOMPARE(quoting->replyTo()->preview, QString());

    // The marker is acknowledged, so the outbox lets it go.
    QTRY_VERIFY(!chat_node::hasOutbox(pair.a.node->items(pair.b.id()), pair.a.node->clock().nowMs()));
    // A second recall is refused.
    const qsizetype before = count(*pair.a.node, pair.b.id());
    directpair::run(pair.a.node->recall(pair.b.id(), sent.id()));
    QCOMPARE(count(*pair.a.node, pair.b.id()), before);
  }

  void recallOfAnUnknownIdIsAcknowledged() {
    Pair pair;
    const QString unknown = newId();
    // The marker is stored by hand, since B must never have seen the id it names.
    const ChatItem& marker = putItem(
        pair.a.node,
        ChatItem(newId(), true, pair.b.id(), nodeNow(pair.a.node),
                 {.text = QStringLiteral("recall:") + unknown, .status = MessageStatus::pending, .system = true}));
    // The id is copied out, so the reference is not used after the store may have changed.
    const QString markerId = marker.id();
    // The new link's outbox pass sends it.
    QVERIFY(pair.channelAB());
    // B acknowledges even an id it does not hold; without that the marker would stay in the
    // outbox.
    QTRY_COMPARE(findIn(*pair.a.node, pair.b.id(), markerId)->status(), MessageStatus::delivered);
    QCOMPARE(count(*pair.b.node, pair.a.id()), 0);
  }

  void retryOfAFailedText() {
    Pair pair;
    pair.channelAB();
    const ChatItem& failed =
        putItem(pair.a.node, ChatItem(newId(), true, pair.b.id(), nodeNow(pair.a.node),
                                      {.text = QStringLiteral("lần nữa"), .status = MessageStatus::failed}));
    const QString id = failed.id();
    // A failed text is not picked up by the outbox, so the delivery below can only come from
    // retry.
    QVERIFY(!chat_node::hasOutbox(pair.a.node->items(pair.b.id()), pair.a.node->clock().nowMs()));
    directpair::run(pair.a.node->retry(pair.b.id(), id));
    // The retry keeps the original id, so B would recognise a repeat of a text it already had.
    QTRY_VERIFY(findIn(*pair.b.node, pair.a.id(), id));
    QTRY_COMPARE(findIn(*pair.a.node, pair.b.id(), id)->status(), MessageStatus::delivered);
  }

  // What the outbox still sends, by kind and age.
  void outboxRules_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("status");
    QTest::addColumn<qint64>("ageMs");
    QTest::addColumn<bool>("due");
    // 604,800,000 ms. The LL keeps the products 64-bit: 30 weeks are 18,144,000,000 ms, too many
    // for an int.
    const qint64 week = 7LL * 24 * 3600'000;
    const int pending = int(MessageStatus::pending);
    const int sent = int(MessageStatus::sent);
    const int delivered = int(MessageStatus::delivered);
    // Age does not matter while a text is pending; the week applies once it is sent.
    QTest::newRow("pending text, very old") << "text" << pending << 30 * week << true;
    QTest::newRow("sent text, under a week") << "text" << sent << week - 1'000 << true;
    QTest::newRow("sent text, a week and a second") << "text" << sent << week + 1'000 << false;
    QTest::newRow("delivered text") << "text" << delivered << 0LL << false;
    QTest::newRow("incoming text") << "incoming" << pending << 0LL << false;
    // Reaction markers expire at around 600 s, tested one second to each side.
    QTest::newRow("reaction marker, 599 s") << "rx" << sent << 599'000LL << true;
    QTest::newRow("reaction marker, 601 s") << "rx" << sent << 601'000LL << false;
    // Same age as the expired reaction above, yet still due: recalls outlive the 600 s.
    QTest::newRow("recall marker, 601 s") << "recall" << sent << 601'000LL << true;
    QTest::newRow("recall marker, delivered") << "recall" << delivered << 0LL << false;
    // Unlike a pending text, a pending pin marker does expire.
    QTest::newRow("pin marker, over a week") << "pin" << pending << week + 1'000 << false;
    QTest::newRow("file offered, old") << "file" << pending << 30 * week << true;
  }
  void outboxRules() {
    QFETCH(QString, kind);
    QFETCH(int, status);
    QFETCH(qint64, ageMs);
    QFETCH(bool, due);
    Pair pair;
    // The clock is read again for the check, so the age can only grow a little; the rows keep a
    // second away from each limit to absorb that.
    const models::Time ts = models::timeFromMs(models::toMs(nodeNow(pair.a.node)) - ageMs);
    const QString target = newId();
    ChatItem::Fields fields{.status = MessageStatus(status)};
    if (kind == u"text" || kind == u"incoming") fields.text = QStringLiteral("x");
    if (kind == u"rx") fields.text = QStringLiteral("rx:") + target;
    if (kind == u"recall") fields.text = QStringLiteral("recall:") + target;
    if (kind == u"pin") fields.text = QStringLiteral("pin:") + target;
    // Markers are told from ordinary texts by this flag along with their prefix, so both are set.
    fields.system = kind == u"rx" || kind == u"recall" || kind == u"pin";
    if (kind == u"file") fields.file = FileInfo{.name = QStringLiteral("a.txt"), .state = FileState::offered};
    // Never stored: the rule is asked about the item directly, and the Pair only lends its clock
    // and a peer id.
    const ChatItem item(newId(), kind != u"incoming", pair.b.id(), ts, fields);
    QCOMPARE(chat_node::needsSending(item, pair.a.node->clock().nowMs()), due);
  }

  void recallWindow_data() {
    QTest::addColumn<qint64>("ageMs");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("23 h 59 min") << qint64((23 * 60 + 59) * 60'000LL) << true;
    // Exactly 24 h is already too late, and time passing before the check only makes the item
    // older. The row above is 86,340,000 ms, a full minute inside the window.
    QTest::newRow("24 h") << qint64(86'400'000LL) << false;
  }
  void recallWindow() {
    QFETCH(qint64, ageMs);
    QFETCH(bool, allowed);
    Pair pair;
    const ChatItem item(newId(), true, pair.b.id(), models::timeFromMs(models::toMs(nodeNow(pair.a.node)) - ageMs),
                        {.text = QStringLiteral("x"), .status = MessageStatus::delivered});
    // The item is delivered, outgoing and plain text in both rows, so age alone decides.
    QCOMPARE(pair.a.node->canRecall(item), allowed);
  }
};

QTEST_GUILESS_MAIN(TestDirectText)
#include "test_direct_text.moc"

}  // namespace test_direct_text
