/*
 * Checks how file names map to media kinds, how links are cut out of free text, and how a
 * conversation's items become media entries. The two lookup tests are data-driven: QtTest runs
 * each one once per row of its _data slot. The two collecting tests build small item lists with
 * the helpers, turn the results into ids and compare those. Expected results run newest first
 * while the inputs are listed oldest first.
 */
#include "services/media.h"

#include <QtTest>

// Lets MediaKind travel through a test data column and QFETCH. It stands at global scope because
// the macro specialises a Qt template.
Q_DECLARE_METATYPE(MediaKind)

namespace test_media {

namespace {

const QString kPeer = QStringLiteral("0123456789abcdef0123456789abcdef01234567");

// Fields come by value, so a caller can preset flags such as system and only the text is
// overwritten. Every item gets the same timestamp, so the order the tests expect comes from list
// position, not time.
ChatItem textItem(const QString& id, const QString& text, ChatItem::Fields fields = {}) {
  fields.text = text;
  return ChatItem(id, false, kPeer, models::timeFromMs(1'700'000'000'000), fields);
}

ChatItem fileItem(const QString& id, const QString& name, ChatItem::Fields fields = {}) {
  FileInfo file;
  file.name = name;
  file.size = 10;
  file.state = FileState::done;
  fields.file = file;
  return ChatItem(id, true, kPeer, models::timeFromMs(1'700'000'000'000), fields);
}

QStringList ids(const QList<MediaEntry>& entries) {
  QStringList out;
  for (const MediaEntry& e : entries) out << e.item.id();
  return out;
}

}  // namespace

class TestMedia : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void kindForFileName_data();
  void kindForFileName();
  void extractLinks_data();
  void extractLinks();
  void collectFilesOfOneKind();
  void collectLinks();
};

void TestMedia::kindForFileName_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<MediaKind>("kind");
  QTest::newRow("upper-case jpg") << "photo.JPG" << MediaKind::image;
  QTest::newRow("double extension") << "archive.tar.gz" << MediaKind::file;
  // A dot at position 0 starts a hidden name rather than an extension, so this is a plain file.
  QTest::newRow("dot first") << ".png" << MediaKind::file;
  QTest::newRow("dot last") << "photo." << MediaKind::file;
  QTest::newRow("no dot") << "README" << MediaKind::file;
  QTest::newRow("empty") << "" << MediaKind::file;
  QTest::newRow("video upper") << "clip.MP4" << MediaKind::video;
  // Only the part after the last dot counts: png wins over mp4.
  QTest::newRow("image after video-like") << "clip.mp4.png" << MediaKind::image;
  QTest::newRow("svg") << "logo.svg" << MediaKind::image;
  QTest::newRow("heic") << "IMG_0001.HEIC" << MediaKind::image;
  QTest::newRow("3gp") << "old.3gp" << MediaKind::video;
  QTest::newRow("mpeg") << "tape.mpeg" << MediaKind::video;
  QTest::newRow("pdf") << "bao-cao.pdf" << MediaKind::file;
  // What follows the last dot is "b/c", which is no known extension.
  QTest::newRow("dotted folder-like name") << "a.b/c" << MediaKind::file;
}

void TestMedia::kindForFileName() {
  QFETCH(QString, name);
  QFETCH(MediaKind, kind);
  QCOMPARE(media::kindForFileName(name), kind);
}

void TestMedia::extractLinks_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QStringList>("links");
  QTest::newRow("www with parenthesis and comma")
      << "(xem www.example.com/a), rồi" << QStringList{"https://www.example.com/a"};
  QTest::newRow("five characters after cutting dropped") << "www.a." << QStringList{};
  QTest::newRow("six characters kept") << "www.ab" << QStringList{"https://www.ab"};
  QTest::newRow("same link twice") << "http://x.vn và http://x.vn" << QStringList{"http://x.vn"};
  QTest::newRow("two links in order") << "https://a.vn/1 rồi https://b.vn/2"
                                      << QStringList{"https://a.vn/1", "https://b.vn/2"};
  // Matching ignores case but the text keeps its own; only the www form gets a scheme put in
  // front.
  QTest::newRow("any case") << "HTTPS://A.VN/X WWW.B.VN" << QStringList{"HTTPS://A.VN/X", "https://WWW.B.VN"};
  QTest::newRow("stops at quote and angle")
      << "<a href=\"https://a.vn/x\">https://b.vn/'y'</a>" << QStringList{"https://a.vn/x", "https://b.vn/"};
  QTest::newRow("many trailing cuts") << "https://a.vn/x?!.;:)]}" << QStringList{"https://a.vn/x"};
  // Eight characters pass the six-character minimum, so this row pins the separate rule on what
  // follows the scheme.
  QTest::newRow("scheme needs two more characters") << "http://a" << QStringList{};
  QTest::newRow("unicode space ends a link") << QString("https://a.vn/x\u00A0tiếp") << QStringList{"https://a.vn/x"};
  QTest::newRow("ftp is no link") << "ftp://a.vn/file" << QStringList{};
  QTest::newRow("no links") << "chào bạn" << QStringList{};
  QTest::newRow("empty") << "" << QStringList{};
}

void TestMedia::extractLinks() {
  QFETCH(QString, text);
  QFETCH(QStringList, links);
  QCOMPARE(media::extractLinks(text), links);
}

void TestMedia::collectFilesOfOneKind() {
  ChatItem recalled = fileItem("r", "gone.png");
  recalled.setRecalled(true);
  // Recalled and system items must drop out, and a picture's address inside a text must not count
  // as an image.
  const QList<ChatItem> items = {
      fileItem("p1", "a.png"),
      fileItem("v1", "b.mov"),
      recalled,
      fileItem("s1", "c.jpg", {.system = true}),
      textItem("t1", "xem ảnh https://a.vn/x.png"),
      fileItem("d1", "d.pdf"),
      fileItem("p2", "e.WEBP"),
  };
  const auto images = media::collectMedia(items, MediaKind::image);
  // The parentheses keep the macro from splitting the braced list at its comma.
  QCOMPARE(ids(images), (QStringList{"p2", "p1"}));
  for (const MediaEntry& e : images) {
    QCOMPARE(e.kind, MediaKind::image);
    QVERIFY(!e.link.has_value());
  }
  QCOMPARE(ids(media::collectMedia(items, MediaKind::video)), QStringList{"v1"});
  QCOMPARE(ids(media::collectMedia(items, MediaKind::file)), QStringList{"d1"});
}

void TestMedia::collectLinks() {
  ChatItem recalled = textItem("r", "https://gone.vn/x");
  recalled.setRecalled(true);
  const QList<ChatItem> items = {
      textItem("m1", "https://one.vn/a và https://two.vn/b"),
      recalled,
      textItem("s", "https://system.vn/x", {.system = true}),
      fileItem("f", "x.png"),
      textItem("m2", "lại https://one.vn/a"),
  };
  const auto links = media::collectMedia(items, MediaKind::link);
  // Duplicates merge only within one message, so one.vn/a counts for both m1 and m2: 2 + 1 = 3. A
  // failed comparison returns here, before the indexing below.
  QCOMPARE(links.size(), 3);
  QCOMPARE(links[0].item.id(), QStringLiteral("m2"));
  QCOMPARE(links[0].link, std::optional<QString>("https://one.vn/a"));
  // The two links of one message: the second first.
  QCOMPARE(links[1].item.id(), QStringLiteral("m1"));
  QCOMPARE(links[1].link, std::optional<QString>("https://two.vn/b"));
  QCOMPARE(links[2].link, std::optional<QString>("https://one.vn/a"));
  for (const MediaEntry& e : links) QCOMPARE(e.kind, MediaKind::link);
  QVERIFY(media::collectMedia(QList<ChatItem>{}, MediaKind::link).isEmpty());
}

QTEST_GUILESS_MAIN(TestMedia)
#include "test_media.moc"

}  // namespace test_media
