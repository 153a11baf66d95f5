// Chat parts, emoji and stickers, and the link rules of message text: the snippet rules,
// the delivery marks, the typing sentence and dots, the pinned bar's rows, the search
// counter, the sticker and emoji tables with the exact-match lookup, and links, hits,
// spans and their escaped rich form.
#include <QtTest>

#include "chat_emotions.h"
#include "chat_parts.h"
#include "linkable_text.h"
#include "mentions.h"
#include "node/chat_node.h"
#include "node/node_inside.h"
#include "node_harness.h"
#include "store_fixture.h"

namespace test_chat_parts {

using storefixture::peerId;
using storefixture::uuid;

namespace {
// Builds an item with a fixed id and time, so two items differ only in direction, conversation,
// text and fields. The text argument replaces whatever f.text held, and it must be set before f is
// moved into the item.
ChatItem textItem(bool out, const QString& conversation, std::optional<QString> text, ChatItem::Fields f = {}) {
  f.text = std::move(text);
  return ChatItem(uuid(1), out, conversation, models::timeFromMs(1'700'000'000'000), std::move(f));
}
}  // namespace

// Qt Test runs each private slot as a test. A slot with a matching _data slot runs once per row,
// with the row's values read by QFETCH or compared by QTEST. No state is kept between tests: those
// that need a node build their own harness, so the order of slots does not matter. A failed
// QCOMPARE or QVERIFY returns from the slot at once, which is why size checks stand before indexed
// reads.
class TestChatParts : public QObject {
  Q_OBJECT

 private slots:
  // ---- snippets ----

  void snippetOfItem_data() {
    // The first five columns are input for the item; kind, line, glyph and author are the expected
    // snippet. The recalled column serves as both. QFETCH and QTEST find columns by name, while a
    // row's values are matched by position.
    QTest::addColumn<bool>("out");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<bool>("recalled");
    QTest::addColumn<bool>("card");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("glyph");
    QTest::addColumn<QString>("author");
    QTest::newRow("own text") << true << "Chào bạn"
                              << "" << false << false << "text"
                              << "Chào bạn"
                              << ""
                              << "Bạn";
    // The text is present but holds only white space, so the line falls back to the general word
    // for a message instead of showing an empty row.
    QTest::newRow("blank text") << false << " \n\t \n"
                                << "" << false << false << "text"
                                << "Tin nhắn"
                                << ""
                                << "Chi";
    // Any run of blanks and newlines becomes one space and the ends are trimmed, so a message of
    // several lines fits one snippet line.
    QTest::newRow("words across lines") << false << "  Xin \n\n  chào  "
                                        << "" << false << false << "text"
                                        << "Xin chào"
                                        << ""
                                        << "Chi";
    QTest::newRow("sticker") << false << "sticker:love"
                             << "" << false << false << "sticker"
                             << "Yêu thương"
                             << "mood"
                             << "Chi";
    // The prefix alone does not make a sticker: an id missing from the table keeps kind "text" and
    // shows as typed.
    QTest::newRow("unknown sticker stays text") << false << "sticker:nope"
                                                << "" << false << false << "text"
                                                << "sticker:nope"
                                                << ""
                                                << "Chi";
    // The extension is matched without regard to case, while the line keeps the file name exactly
    // as it was sent.
    QTest::newRow("upper-case picture") << false << ""
                                        << "ẢNH.JPG" << false << false << "image"
                                        << "ẢNH.JPG"
                                        << "image"
                                        << "Chi";
    QTest::newRow("no extension") << false << ""
                                  << "README" << false << false << "file"
                                  << "README"
                                  << "description"
                                  << "Chi";
    // Recall wins over the file: a.png would otherwise give kind "image", but here the kind is
    // "text" and the file name must not show.
    QTest::newRow("recalled file") << true << ""
                                   << "a.png" << true << false << "text"
                                   << "Tin nhắn đã được thu hồi"
                                   << "block"
                                   << "Bạn";
    // This row carries both a text and a card. The card decides the kind, and the line includes
    // the name from the card.
    QTest::newRow("card") << false << "Danh thiếp"
                          << "" << false << true << "card"
                          << "Danh thiếp: Minh"
                          << "contact_page"
                          << "Chi";
  }
  void snippetOfItem() {
    QFETCH(bool, out);
    QFETCH(QString, text);
    QFETCH(QString, fileName);
    QFETCH(bool, recalled);
    QFETCH(bool, card);
    nodetest::NodeHarness harness;
    nodetest::TestNode& a = harness.add(QStringLiteral("a"));
    // Incoming rows use peerId(7) as their conversation, so the expected author "Chi" depends on
    // this contact. Outgoing rows show "Bạn" instead.
    a->addContact(peerId(7), QStringLiteral("Chi"));
    ChatItem::Fields f;
    if (!fileName.isEmpty()) f.file = FileInfo{fileName, 10};
    // peerId(9) is never added as a contact, so "Minh" can only come from the card itself.
    if (card) f.card = ContactCard{peerId(9), QStringLiteral("Minh")};
    f.recalled = recalled;
    // An empty text column becomes no text at all, as for the file rows. The "blank text" row is
    // not empty, so its white space does reach the snippet code.
    const ChatItem item = textItem(out, peerId(7), text.isEmpty() ? std::nullopt : std::optional(text), f);
    const MessageSnippet s = MessageSnippet::ofItem(a.node(), item);
    QTEST(s.kind, "kind");
    QTEST(s.line(), "line");
    QTEST(s.glyph(), "glyph");
    QTEST(s.author, "author");
    QCOMPARE(s.recalled, recalled);
    QCOMPARE(s.id, item.id());
  }

  void snippetOfReply() {
    nodetest::NodeHarness harness;
    nodetest::TestNode& a = harness.add(QStringLiteral("a"));
    a->addContact(peerId(7), QStringLiteral("Chi"));
    // With no author in the reference the snippet uses the general word for a message. The steps
    // below change this one reference bit by bit, so each check depends on the assignments before
    // it.
    ReplyRef ref{uuid(3), std::nullopt, QStringLiteral("xin chào"), QStringLiteral("text"), false};
    QCOMPARE(MessageSnippet::ofReply(a.node(), ref).author, QStringLiteral("Tin nhắn"));
    // The node's own id gives "Bạn", the same word as for outgoing items; a contact's id gives the
    // contact's name.
    ref.author = a.id();
    QCOMPARE(MessageSnippet::ofReply(a.node(), ref).author, QStringLiteral("Bạn"));
    ref.author = peerId(7);
    QCOMPARE(MessageSnippet::ofReply(a.node(), ref).author, QStringLiteral("Chi"));
    // For a reply, the kind comes from the reference and the preview holds the sticker id, which
    // is looked up to get the title.
    ref.kind = QStringLiteral("sticker");
    ref.preview = QStringLiteral("sticker:coffee");
    QCOMPARE(MessageSnippet::ofReply(a.node(), ref).text, QStringLiteral("Cà phê nào"));
    // A sticker id that this table lacks is shown raw, so the quote is never blank.
    ref.preview = QStringLiteral("sticker:không-có");
    QCOMPARE(MessageSnippet::ofReply(a.node(), ref).line(), QStringLiteral("sticker:không-có"));
    // The preview is empty and the kind is "file", yet the recalled flag alone decides both the
    // line and the glyph.
    ref = ReplyRef{uuid(4), peerId(7), QString(), QStringLiteral("file"), true};
    const MessageSnippet recalled = MessageSnippet::ofReply(a.node(), ref);
    QVERIFY(recalled.recalled);
    QCOMPARE(recalled.line(), QStringLiteral("Tin nhắn đã được thu hồi"));
    QCOMPARE(recalled.glyph(), QStringLiteral("block"));
  }

  // ---- status ticks, typing, pins, search ----

  void statusTicks_data() {
    // The status is a plain number that the test casts to MessageStatus, so the rows also fix the
    // enumerators' values from 0 to 4. Reordering the enum breaks them.
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("glyph");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("tooltip");
    QTest::addColumn<bool>("accent");
    QTest::newRow("pending") << 0 << "schedule"
                             << "Đang chờ gửi"
                             << "Đang chờ kết nối để gửi" << false;
    QTest::newRow("sent") << 1 << "done"
                          << "Đã gửi"
                          << "Đã gửi, máy người nhận chưa báo đã nhận" << false;
    QTest::newRow("delivered") << 2 << "done_all"
                               << "Đã nhận"
                               << "Đã tới máy người nhận" << false;
    // Delivered and seen share the glyph "done_all"; in the tick itself the accent tells them
    // apart, and this is the one row that sets it.
    QTest::newRow("seen") << 3 << "done_all"
                          << "Đã xem"
                          << "Người nhận đã xem" << true;
    // A failed message is worded as waiting to be sent again, not as an error, and has no accent.
    // The two adjacent literals of the tooltip form one string.
    QTest::newRow("failed") << 4 << "schedule_send"
                            << "Sẽ tự gửi khi máy kia bật lại"
                            << "Tin nhắn đã được lưu lại. Tessaro tự gửi khi máy người nhận trực tuyến trở lại; "
                               "bạn không cần gõ lại."
                            << false;
  }
  void statusTicks() {
    QFETCH(int, status);
    const StatusTick t = status_ticks::of(static_cast<MessageStatus>(status));
    QTEST(t.glyph, "glyph");
    QTEST(t.label, "label");
    QTEST(t.tooltip, "tooltip");
    QTEST(t.accent, "accent");
  }

  void typingLabel() {
    // Nobody typing gives an empty label. One or two names are written out; with four, the first
    // is named and the other 4 - 1 = 3 are counted.
    QCOMPARE(TypingRow::label({}), QString());
    QCOMPARE(TypingRow::label({"An"}), QStringLiteral("An đang soạn tin…"));
    QCOMPARE(TypingRow::label({"An", "Bình"}), QStringLiteral("An và Bình đang soạn tin…"));
    QCOMPARE(TypingRow::label({"An", "Bình", "Chi", "Dũng"}), QStringLiteral("An và 3 người khác đang soạn tin…"));
    // The sentence ends in the single character U+2026, not in three full stops.
    QVERIFY(TypingRow::label({"An"}).endsWith(QChar(0x2026)));
  }

  void typingDots_data() {
    QTest::addColumn<double>("beat");
    QTest::addColumn<int>("dot");
    QTest::addColumn<bool>("reduced");
    QTest::addColumn<double>("lift");
    // A dot moves only in the first half of its beat: 0 at the start, 1 at a quarter, 0 again at a
    // half, then at rest until the beat ends.
    QTest::newRow("rest at 0") << 0.0 << 0 << false << 0.0;
    QTest::newRow("top at a quarter") << 0.25 << 0 << false << 1.0;
    QTest::newRow("back at a half") << 0.5 << 0 << false << 0.0;
    QTest::newRow("still in the second half") << 0.8 << 0 << false << 0.0;
    // Each dot runs 0.18 of a beat behind the one before: 0.43 - 0.18 = 0.25, the top of the
    // curve.
    QTest::newRow("second dot lags") << 0.43 << 1 << false << 1.0;
    // Dot 2 lags by 0.36, so 0.1 - 0.36 = -0.26, which wraps to 0.74 and falls in the resting
    // half.
    QTest::newRow("negative phase wraps") << 0.1 << 2 << false << 0.0;  // t = 0.74
    // Same beat and dot as the "top at a quarter" row, so only the reduced flag can bring the lift
    // down to 0.
    QTest::newRow("reduced motion") << 0.25 << 0 << true << 0.0;
  }
  void typingDots() {
    QFETCH(double, beat);
    QFETCH(int, dot);
    QFETCH(bool, reduced);
    QFETCH(double, lift);
    // An absolute tolerance is used because several expected values are 0, where a relative
    // comparison of doubles would reject tiny rounding errors.
    QVERIFY(qAbs(TypingRow::dotLift(beat, dot, reduced) - lift) < 1e-9);
  }

  void pinnedRows() {
    const MessageSnippet a{uuid(1), QStringLiteral("An"), QStringLiteral("một")};
    const MessageSnippet b{uuid(2), QStringLiteral("Bình"), QStringLiteral("hai")};
    const MessageSnippet c{uuid(3), QStringLiteral("Chi"), QStringLiteral("ba")};
    QVERIFY(pinned_bar::rows({}, false).isEmpty());
    const QList<PinnedRow> one = pinned_bar::rows({a}, false);
    QCOMPARE(one.size(), 1);
    QCOMPARE(one[0].title, QStringLiteral("Tin đã ghim · An"));
    // A single pin can be removed straight from its row and has nothing to expand, so it has no
    // toggle.
    QVERIFY(one[0].unpin && !one[0].toggle && one[0].filledGlyph);
    const QList<PinnedRow> collapsed = pinned_bar::rows({a, b, c}, false);
    QCOMPARE(collapsed.size(), 1);
    // The collapsed row stands for all three messages: its title gives the count in place of an
    // author, and it offers no unpin, since it would be unclear which one is meant.
    QCOMPARE(collapsed[0].title, QStringLiteral("Tin đã ghim · 3"));
    QVERIFY(!collapsed[0].unpin && collapsed[0].toggle);
    QVERIFY(!pinned_bar::showsNote(3, false));
    const QList<PinnedRow> expanded = pinned_bar::rows({a, b, c}, true);
    QCOMPARE(expanded.size(), 3);
    // When expanded, the first row alone keeps the title prefix, the filled glyph and the toggle.
    // Later rows show just the author, and the order of the input is kept.
    QCOMPARE(expanded[0].title, QStringLiteral("Tin đã ghim · An"));
    QCOMPARE(expanded[1].title, QStringLiteral("Bình"));
    QCOMPARE(expanded[2].snippet.id, uuid(3));
    for (const PinnedRow& r : expanded) QVERIFY(r.unpin);
    QVERIFY(expanded[0].toggle && !expanded[1].toggle && !expanded[1].filledGlyph);
    QVERIFY(pinned_bar::showsNote(3, true));
    // The note needs both conditions: an expanded bar and more than one pin. Three collapsed pins
    // and one expanded pin both go without it.
    QVERIFY(!pinned_bar::showsNote(1, true));
  }

  void searchCounter() {
    // An empty or blank query hides the counter even when a position and a total are passed in.
    QCOMPARE(search_bar::counter(QString(), 1, 5), QString());
    QCOMPARE(search_bar::counter(QStringLiteral("   "), 1, 5), QString());
    // The position is printed as given, so callers pass it counted from 1. With a real query and a
    // total of 0, words replace "0/0".
    QCOMPARE(search_bar::counter(QStringLiteral("an"), 2, 5), QStringLiteral("2/5"));
    QCOMPARE(search_bar::counter(QStringLiteral("an"), 0, 0), QStringLiteral("Không thấy"));
  }

  // ---- emoji and stickers ----

  void stickerTable() {
    const QList<StickerItem>& stickers = ChatEmotionData::stickers();
    QCOMPARE(stickers.size(), 16);
    QCOMPARE(stickers.first().id, QStringLiteral("sticker:love"));
    // The heart is written as code points because U+FE0F, which asks for the coloured form, cannot
    // be seen in source text.
    QCOMPARE(stickers.first().emoji, QString::fromUtf8("\u2764\ufe0f"));
    QCOMPARE(stickers.last().id, QStringLiteral("sticker:sleepy"));
    QCOMPARE(stickers[13].title, QStringLiteral("Tạm biệt"));
    QCOMPARE(stickers[5].first, QColor(0xFF, 0x3D, 0x00));
    // toUcs4 counts code points, so an emoji stored as a surrogate pair still counts as one. The
    // loop starts at 1 because the heart at index 0 has two.
    for (qsizetype i = 1; i < stickers.size(); ++i) QCOMPARE(stickers[i].emoji.toUcs4().size(), 1);
  }

  void emojiTable() {
    const auto& categories = ChatEmotionData::emojiCategories();
    QCOMPARE(categories.size(), 4);
    // Expected sizes in category order; 86 + 34 + 28 + 30 = 178. The check for four categories
    // above keeps counts[i] within range.
    const QList<int> counts{86, 34, 28, 30};
    int total = 0;
    for (qsizetype i = 0; i < categories.size(); ++i) {
      QCOMPARE(categories[i].second.size(), counts[i]);
      total += int(categories[i].second.size());
    }
    QCOMPARE(total, 178);
    QCOMPARE(categories[0].first, QStringLiteral("Mặt cười"));
    QCOMPARE(categories[1].first, QStringLiteral("Cử chỉ"));
    QCOMPARE(categories[1].second.first(), QStringLiteral("👍"));
    QCOMPARE(categories[3].first, QStringLiteral("Đồ vật & Biểu tượng"));
    QCOMPARE(categories[3].second.last(), QStringLiteral("📌"));
    // The forms with U+FE0F keep it.
    int withSelector = 0;
    // Counting the entries that end in the selector catches a table whose invisible U+FE0F was
    // lost in editing, which no visible text would reveal.
    for (const auto& [name, emoji] : categories)
      for (const QString& e : emoji) withSelector += e.endsWith(QChar(0xFE0F)) ? 1 : 0;
    QCOMPARE(withSelector, 6);
    QVERIFY(categories[1].second.contains(QString::fromUtf8("\u270c\ufe0f")));
    QVERIFY(categories[2].second.contains(QString::fromUtf8("\u2763\ufe0f")));
  }

  void findSticker_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("title");
    QTest::newRow("exact") << "sticker:love"
                           << "Yêu thương";
    QTest::newRow("last") << "sticker:sleepy"
                          << "Buồn ngủ";
    // The lookup takes the whole text as the id, with no trimming, no case folding and no search
    // inside a sentence. A message that merely mentions a sticker therefore stays text.
    QTest::newRow("capital S") << "Sticker:love"
                               << "";
    QTest::newRow("blank before") << " sticker:love"
                                  << "";
    QTest::newRow("blank after") << "sticker:love "
                                 << "";
    QTest::newRow("bare prefix") << "sticker:"
                                 << "";
    QTest::newRow("unknown name") << "sticker:unicorn"
                                  << "";
    QTest::newRow("inside words") << "gửi sticker:love nhé"
                                  << "";
    QTest::newRow("empty") << ""
                           << "";
  }
  void findSticker() {
    QFETCH(QString, text);
    QFETCH(QString, title);
    const StickerItem* s = ChatEmotionData::findSticker(text);
    // A null result is turned into an empty title, so the rows that expect no match simply leave
    // the title column empty.
    QCOMPARE(s ? s->title : QString(), title);
  }

  // ---- links, hits, spans ----

  void extractUrls_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("urls");
    // The final full stop belongs to the sentence and is cut, while punctuation within the
    // address, such as the question mark, stays.
    QTest::newRow("scheme and full stop")
        << "Xem https://vi.example.org/a?b=1." << QStringList{"https://vi.example.org/a?b=1"};
    QTest::newRow("bracket") << "(xem www.example.com/x)" << QStringList{"www.example.com/x"};
    QTest::newRow("bare domain") << "vào tessaro.vn/tai-ve, nhé" << QStringList{"tessaro.vn/tai-ve"};
    // Trailing punctuation is cut until none is left, not just one character: all four of ");.,"
    // go.
    QTest::newRow("several trailing") << "http://a.io);.," << QStringList{"http://a.io"};
    // A repeated address is listed once, so the result is a list of distinct links, not of places
    // in the text.
    QTest::newRow("repeat dropped") << "a.com và a.com" << QStringList{"a.com"};
    QTest::newRow("case-insensitive") << "HTTPS://X.COM" << QStringList{"HTTPS://X.COM"};
    QTest::newRow("stops at <") << "https://x.dev<b>" << QStringList{"https://x.dev"};
    // Without a scheme or www, the ending must be a known one, which keeps file names such as
    // tep.txt from turning into links.
    QTest::newRow("unknown ending") << "tep.txt va file.xyz" << QStringList{};
    QTest::newRow("two links") << "https://a.net b.edu" << QStringList{"https://a.net", "b.edu"};
  }
  void extractUrls() {
    QFETCH(QString, text);
    QTEST(LinkableText::extractUrls(text), "urls");
  }

  void normalizeUrl_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("url");
    QTest::newRow("bare") << "example.com"
                          << "https://example.com";
    // White space has to go before the punctuation: the text ends in a blank, which would
    // otherwise shield the ")." from being cut. The scheme is added to what is left.
    QTest::newRow("www with stop") << "  www.example.com/a). "
                                   << "https://www.example.com/a";
    QTest::newRow("http kept") << "http://x.vn"
                               << "http://x.vn";
    // The scheme is recognised in any case and kept as typed, so no second one is put in front.
    QTest::newRow("upper scheme kept") << "HTTPS://x.vn,"
                                       << "HTTPS://x.vn";
    QTest::newRow("other scheme gets https") << "ftp://x.vn"
                                             << "https://ftp://x.vn";
  }
  void normalizeUrl() {
    QFETCH(QString, text);
    QTEST(LinkableText::normalizeUrl(text), "url");
  }

  void findMatches_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QList<int>>("starts");
    // Case and Vietnamese marks are folded on both sides, yet the starts are offsets in the
    // original text: the second "tất" begins at 7.
    QTest::newRow("folded") << "Tất cả tất cả"
                            << "tat ca" << QList<int>{0, 7};
    QTest::newRow("trimmed query") << "Hà Nội"
                                   << "  noi " << QList<int>{3};
    // After a match the search goes on behind its end, giving 0 and 2; starting again one
    // character later would also give 1 and 2 overlapping.
    QTest::newRow("no overlap") << "aaaa"
                                << "aa" << QList<int>{0, 2};
    QTest::newRow("blank query") << "abc"
                                 << "   " << QList<int>{};
    // Combining marks: the fold keeps them, so the lengths stay equal and "e" is found.
    QTest::newRow("combining") << QString::fromUtf8("e\u0301 e") << "e" << QList<int>{0, 3};
  }
  void findMatches() {
    QFETCH(QString, text);
    QFETCH(QString, query);
    QFETCH(QList<int>, starts);
    QList<int> got;
    // Only the starts are compared here, so a wrong end would not show in this test.
    for (const TextRange& r : LinkableText::findMatches(text, query)) got.append(r.start);
    QCOMPARE(got, starts);
  }

  void spansPrecedence() {
    // "@An xem a.com" with a mention over "@An", a link over "a.com" and a hit over "n xem a".
    const QString text = QStringLiteral("@An xem a.com");
    const QList<TextRange> links = LinkableText::linkRanges(text);
    // Ranges are half-open: "a.com" takes offsets 8 to 12, so its end is 13.
    QCOMPARE(links, (QList<TextRange>{{8, 13}}));
    const QList<FoundMention> mentions{{0, 3}, {8, 10}};
    const QList<TextRange> hits{{2, 9}};
    const QList<TextSpan> spans = LinkableText::spans(text, links, mentions, hits);
    // Fields are start, end, link index or -1, mention, hit. The text is cut at every range edge:
    // 0, 2, 3, 8, 9, 10, 13. A link beats a mention, so the mention over 8 to 10 sets no flag, but
    // its edge at 10 still splits the link. A hit combines with either.
    QList<TextSpan> expected{{0, 2, -1, true, false}, {2, 3, -1, true, true},   {3, 8, -1, false, true},
                             {8, 9, 0, false, true},  {9, 10, 0, false, false}, {10, 13, 0, false, false}};
    QCOMPARE(spans, expected);
    // Boundaries outside the text are ignored.
    QCOMPARE(LinkableText::spans(QStringLiteral("ab"), {}, {{1, 9}}, {}).size(), 2);
  }

  // Emoji runs, in UTF-16 offsets: whole sequences (joined, toned, keycaps, flags,
  // variation selectors), next to letters, and neighbours merged into one run.
  void emojiRanges_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QList<int>>("bounds");  // start, end, start, end, ...
    // Digits, # and * can begin a keycap sequence and © can take an emoji form, but on their own
    // they must stay ordinary text.
    QTest::newRow("none") << QStringLiteral("Xin chào 1, 2 # * ©") << QList<int>{};
    QTest::newRow("after a word") << QStringLiteral("Chúc mừng 🎉") << QList<int>{10, 12};
    // Each emoji takes two UTF-16 units, so the pair covers 1 to 5 and comes back as one range,
    // not two.
    QTest::newRow("run of two") << QStringLiteral("a👍😀b") << QList<int>{1, 5};
    QTest::newRow("heart with selector") << QStringLiteral("❤️ ok") << QList<int>{0, 2};
    QTest::newRow("skin tone") << QStringLiteral("👍🏽") << QList<int>{0, 4};
    // Three emoji of two units each and two joiners of one unit make 8, so the range runs from 1
    // to 9.
    QTest::newRow("joined family") << QStringLiteral("x👨‍👩‍👧y") << QList<int>{1, 9};
    // The digit, U+FE0F and the enclosing keycap U+20E3 are one unit each, and the digit now
    // belongs to the emoji: 3 to 6.
    QTest::newRow("keycap") << QStringLiteral("số 1️⃣") << QList<int>{3, 6};
    QTest::newRow("flag") << QStringLiteral("🇻🇳!") << QList<int>{0, 4};
    QTest::newRow("symbols") << QStringLiteral("☀ và ✅") << QList<int>{0, 1, 5, 6};
    // A joiner followed by a letter joins nothing, so the range ends before it, at 2.
    QTest::newRow("lone joiner") << QStringLiteral("🙂‍a") << QList<int>{0, 2};
  }
  void emojiRanges() {
    QFETCH(QString, text);
    QFETCH(QList<int>, bounds);
    QList<int> got;
    for (const TextRange& r : LinkableText::emojiRanges(text)) got << r.start << r.end;
    QCOMPARE(got, bounds);
  }

  // A text with emoji takes the rich form, its emoji at 19 px and the rest as written
  // (escaped, spaces kept); a text without any stays plain.
  void richTextSizesEmoji() {
    // Four different colours, so that a colour found in the output shows which role it was taken
    // from.
    const SpanColors colors{Qt::blue, Qt::green, Qt::red, Qt::white};
    const QString rich = LinkableText::richText(QStringLiteral("<b>vui</b>  quá 😀😀!"), {}, {}, false, colors);
    QVERIFY(rich.contains(QStringLiteral("<span style=\"font-size:19px\">😀😀</span>!")));
    // Both spaces after the markup must survive. HTML folds runs of spaces, so this works only
    // together with the pre-wrap style checked next.
    QVERIFY(rich.contains(QStringLiteral("&lt;b&gt;vui&lt;/b&gt;  quá ")));
    QVERIFY(rich.contains(QStringLiteral("white-space:pre-wrap")));
    // A null string, not merely an empty one, is the signal that the text needs no rich form.
    QVERIFY(LinkableText::richText(QStringLiteral("không có gì"), {}, {}, false, colors).isNull());
    // In a link the emoji keeps the link's look and takes the size.
    const QString link = LinkableText::richText(QStringLiteral("a.com/🎉"), {}, {}, false, colors);
    // The match covers a whole stretch of the style string, so changing the order or spacing of
    // its properties breaks this check as well.
    QVERIFY(link.contains(QStringLiteral("text-decoration:underline;color:rgba(0,0,255,1.000);font-size:19px")));
  }

  void richTextEscapesPeerText() {
    const SpanColors colors{Qt::blue, Qt::green, Qt::red, Qt::white};
    // Characters that look like markup do not call for the rich form by themselves; without a
    // link, hit or emoji the result is null.
    QVERIFY(LinkableText::richText(QStringLiteral("<b>không có liên kết</b>"), {}, {}, false, colors).isNull());
    const QString rich =
        LinkableText::richText(QStringLiteral("<img src=x> & https://a.com/?q=<i>\"x\""), {}, {}, false, colors);
    QVERIFY(!rich.isEmpty());
    QVERIFY(!rich.contains(QStringLiteral("<img")));
    QVERIFY(!rich.contains(QStringLiteral("<i>")));
    QVERIFY(rich.contains(QStringLiteral("&lt;img src=x&gt; &amp; ")));
    // The address stops at "<", so the closing quote must follow "?q=" directly and the rest is
    // escaped as ordinary text.
    QVERIFY(rich.contains(QStringLiteral("<a href=\"https://a.com/?q=\"")));
    // A quote inside a link cannot close the attribute.
    const QString quoted = LinkableText::richText(QStringLiteral("https://a.com/\"onclick=x"), {}, {}, false, colors);
    // Unlike "<", a quote does not end the address, so it reaches the href and has to be written
    // there as &quot;.
    QVERIFY(quoted.contains(QStringLiteral("href=\"https://a.com/&quot;onclick=x\"")));
    // Hits show through the rich form; an active hit takes the text colour onAction.
    const QString hit = LinkableText::richText(QStringLiteral("xin chào"), {}, QStringLiteral("chao"), true, colors);
    // This text has no link or emoji, so the hit alone brings on the rich form. The unmarked query
    // "chao" finds "chào", as in findMatches.
    QVERIFY(hit.contains(QStringLiteral("color:rgba(255,255,255")));
  }

  // ---- mention stand-in ----

  void findMentions() {
    const QMap<QString, QString> names{{peerId(1), QStringLiteral("An")}, {peerId(2), QStringLiteral("An Nhiên")}};
    // One name is the start of the other, and the longer must win: the range is 0 to 9, not the 0
    // to 3 of "@An".
    QCOMPARE(mentions::findMentions(QStringLiteral("@An Nhiên ơi"), names), (QList<FoundMention>{{0, 9}}));
    // A name must end where the word ends, so "@Anh" is not "An" plus a letter. In the same way,
    // an @ straight after a letter starts no mention.
    QVERIFY(mentions::findMentions(QStringLiteral("@Anh"), names).isEmpty());
    QVERIFY(mentions::findMentions(QStringLiteral("x@An"), names).isEmpty());
    // A comma may follow a name, and a repeated mention is reported at each place, unlike repeated
    // links in extractUrls.
    QCOMPARE(mentions::findMentions(QStringLiteral("chào @An, @An"), names), (QList<FoundMention>{{5, 8}, {10, 13}}));
  }
};

QTEST_GUILESS_MAIN(TestChatParts)
#include "test_chat_parts.moc"

}  // namespace test_chat_parts
