// Attachments, paste and drop on the conversation screen of a seeded node: the paste
// decision tree (a clipboard picture saved as a PNG in a temporary folder, copied files
// with k pictures, documents only, text into the composer, an empty clipboard, each with
// and without "picture only"), a clipboard or a temporary folder that fails, a second paste
// while the confirmation is open, a folder and two files dropped with a reply target,
// nothing at all where the user may not write, the two file dialogs and the host's name
// filter that takes "PHOTO.JPG"; two nodes over loopback (a file dropped, accepted and
// received whole); screenshots of the confirmation in light and dark, wide and narrow.
#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMimeData>
#include <QPushButton>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "app_test_support.h"
#include "attachments.h"
#include "chat_scene.h"
#include "chat_seed.h"
#include "chat_view.h"
#include "fake_clipboard.h"
#include "files.h"
#include "look.h"
#include "node/chat_node_groups.h"
#include "node_harness.h"
#include "records/groups.h"
#include "services.h"
#include "stored_item.h"
#include "theme.h"
#include "widgets.h"

namespace test_attachments {

using chat_test::ChatScene;
using chat_test::kLeftGroupId;
using chat_test::onboarded;
using chat_test::peerIdOf;
using chat_test::uuidOf;
using nodetest::NodeHarness;
using nodetest::TestNode;

namespace {

const QString kPeer = peerIdOf(1);
const QString kBlocked = peerIdOf(4);
// Marker for table rows whose real value is known only at run time: the test swaps it for a
// caption built from the picture's size, or checks the sent file against the harness clock.
const QString kPasted = QStringLiteral("<pasted>");

using app_test::FakeClipboard;

// Stands in for the desktop's dialogs: openFiles answers at once with whatever the test put in
// answer, so no window has to be driven. The other two dialogs answer as if cancelled.
class FakeFileDialogs : public host::FileDialogs {
 public:
  QCoro::Task<QStringList> openFiles(QString, QList<TypeGroup> groups, bool multiple) override {
    // Counted before the answer is given, so a test can prove that no dialog was asked for at all.
    // The two fields below keep only the latest call.
    ++opened;
    lastGroups = groups;
    lastMultiple = multiple;
    co_return answer;
  }
  QCoro::Task<std::optional<QString>> saveFile(QString, QString, QList<TypeGroup>) override { co_return std::nullopt; }
  QCoro::Task<std::optional<QString>> chooseFolder(QString) override { co_return std::nullopt; }
  int opened = 0;
  QList<TypeGroup> lastGroups;
  bool lastMultiple = false;
  QStringList answer;
};

// Blue with a yellow line on every 20th row, so 15 lines at the default height of 300. Encoding
// goes through a QBuffer into memory, so the tests can compare these exact bytes with the file
// that was sent.
QByteArray pngBytes(int width = 480, int height = 300) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(QColor(0x3b, 0x82, 0xf6));
  for (int y = 0; y < height; y += 20)
    for (int x = 0; x < width; ++x) image.setPixelColor(x, y, QColor(0xfa, 0xcc, 0x15));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// Contact 1 with one message, a blocked contact 4, a group the user left.
void seed(ChatNode& node) {
  node.addContact(kPeer, QStringLiteral("Nguyễn Thị Hương"));
  node.addContact(kBlocked, QStringLiteral("Phạm Quốc Bảo"));
  node.settings().blocked = {kBlocked};
  // The member list holds peers 1 and 2 and not the node's own id, which fits a group the user has
  // left.
  GroupMembers members;
  members.insertOrAssign(peerIdOf(1), QStringLiteral("Nguyễn Thị Hương"));
  members.insertOrAssign(peerIdOf(2), QStringLiteral("Trần Văn Đức"));
  node.store().putGroup(NodeHarness::run(Group::create(node.identity(), node.identity().id(), kLeftGroupId, members,
                                                       QStringLiteral("Phòng Kế toán"), std::nullopt, 1)));
  // Dated 60,000 ms before the node's clock, so it is older than whatever a test sends. Its id,
  // uuidOf(1), is what the reply test quotes; being plain text, it is not counted by fileItems.
  putItem(node, ChatItem(uuidOf(1), false, kPeer, models::timeFromMs(node.clock().nowMs() - 60'000),
                         {.text = QStringLiteral("Chị gửi lại hợp đồng nhé"), .status = MessageStatus::delivered}));
}

// Keeps the order of messages() and leaves out text messages. The list is a snapshot: to see a
// transfer's state change, call it again rather than keep the old result.
QList<ChatItem> fileItems(ChatNode& node, const QString& conversation) {
  QList<ChatItem> out;
  for (const ChatItem& item : node.messages(conversation))
    if (item.file()) out.append(item);
  return out;
}

// File names in conversation order, duplicates included, so one comparison checks which files went
// out, how many and in what order.
QStringList fileNames(ChatNode& node, const QString& conversation) {
  QStringList out;
  for (const ChatItem& item : fileItems(node, conversation)) out.append(item.file()->name);
  return out;
}

// Drags the files over the window's middle; drops them when `drop`.
void drag(QQuickWindow* window, const QStringList& paths, bool drop) {
  // The events hold only a pointer to this object, so it must outlive them. sendEvent delivers
  // each one before it returns, which makes a local variable enough.
  QMimeData mime;
  QList<QUrl> urls;
  for (const QString& p : paths) urls.append(QUrl::fromLocalFile(p));
  mime.setUrls(urls);
  const QPointF at(window->width() / 2.0, window->height() / 2.0);
  // Enter, move, drop is the order a real drag has: an item accepts the drag on entering before it
  // can be given the drop.
  QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &enter);
  QDragMoveEvent move(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &move);
  // No leave event is sent, so the window stays as it is in the middle of a drag and the overlay
  // can be checked. A later call with drop set starts again with its own enter event.
  if (!drop) return;
  QDropEvent dropped(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &dropped);
}

// Walks the whole tree of visual children and counts the item itself too. isVisible() also takes
// the parents into account, so a dialog inside a hidden parent does not count.
int countNamed(QQuickItem* item, const QString& name) {
  int n = item->objectName() == name && item->isVisible() ? 1 : 0;
  for (QQuickItem* child : item->childItems()) n += countNamed(child, name);
  return n;
}

// Member order matters: a refers to a node owned by h, so h must be built first. A test declares
// its scene after the fixture, so the scene goes away before the node it shows.
struct Fixture {
  Fixture() : a(h.addStarted("a", onboarded)) { seed(a.node()); }
  NodeHarness h;
  TestNode& a;
  QTemporaryDir dir;
  // A ".png" holds a real picture; anything else 2048 bytes that no decoder reads.
  QString file(const QString& name) {
    // The test for ".png" is case-sensitive and looks at the name only: "PHOTO.JPG" and "b.Jpeg"
    // get the 2048 filler bytes. Asking for the same name twice writes the same path again.
    const QString path = dir.filePath(name);
    files::writeAtomic(path, name.endsWith(QStringLiteral(".png")) ? pngBytes(200, 120) : QByteArray(2048, 'x'));
    return path;
  }
};

}  // namespace

// QtTest runs the private slots, feeding each one the rows of its "_data" partner if it has one.
// Tests build their own nodes, scene and fakes, so none depends on what another sent. Those with a
// scene first wait for its state to be present, then act through the state or through window
// events, and read the result back from the node's messages.
class TestAttachments : public QObject {
  Q_OBJECT

 private slots:
  // Seven clipboard contents, each with and without "picture only", give 14 rows. Rows with a
  // picture or files also carry the text "chữ", so an unchanged "ab" in the composer shows that
  // the text was passed over.
  void pasteDecisionTree_data() {
    QTest::addColumn<bool>("picture");
    QTest::addColumn<QStringList>("files");  // "gone:" names a file that is not there
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("imageOnly");
    QTest::addColumn<QString>("caption");  // "": no confirmation
    QTest::addColumn<QStringList>("sent");
    QTest::addColumn<QString>("input");  // the composer held "ab" with "b" selected
    QTest::addColumn<QString>("notice");
    QTest::addColumn<bool>("preview");
    const QString none;
    const QString noPicture = attachments::kNoPicture();
    for (bool only : {false, true}) {
      const char* tag = only ? " (picture only)" : "";
      // The only row with picture bytes. Both the caption and the file name depend on the run,
      // hence the marker in both columns.
      QTest::addRow("picture bytes%s", tag)
          << true << QStringList() << "chữ" << only << kPasted << QStringList{kPasted} << "ab" << none << true;
      // One picture is captioned with its size: 2048 bytes / 1024 = "2,0 KB", with a decimal
      // comma. The document beside it is not sent, the upper-case extension still counts as a
      // picture, and the filler bytes cannot be decoded, so no preview.
      QTest::addRow("files with 1 picture%s", tag)
          << false << QStringList{"notes.txt", "PHOTO.JPG"} << "chữ" << only << "1 hình ảnh (2,0 KB)"
          << QStringList{"PHOTO.JPG"} << "ab" << none << false;
      // Several pictures are captioned with their number alone. They are chosen by extension, not
      // content: "b.Jpeg" and "c.webp" hold filler and still go out, while "report.pdf" stays
      // behind. The preview works because "a.png", the first, is a real picture.
      QTest::addRow("files with 3 pictures%s", tag)
          << false << QStringList{"a.png", "report.pdf", "b.Jpeg", "c.webp"} << "chữ" << only << "3 hình ảnh"
          << QStringList{"a.png", "b.Jpeg", "c.webp"} << "ab" << none << true;
      // Documents go out at once with no confirmation, even when only a picture was asked for.
      QTest::addRow("documents only%s", tag) << false << QStringList{"report.pdf", "notes.txt"} << "chữ" << only << none
                                             << QStringList{"report.pdf", "notes.txt"} << "ab" << none << false;
      // When the first picture no longer exists, no file is sent, although "b.png" does exist. The
      // paste falls through to the text: "chữ" replaces the selected "b" and "ab" becomes "achữ".
      // With "picture only" the composer stays as it was and the notice appears.
      QTest::addRow("first picture gone%s", tag)
          << false << QStringList{"gone:old.png", "b.png"} << "chữ" << only << none << QStringList()
          << (only ? "ab" : "achữ") << (only ? noPicture : none) << false;
      // Plain text replaces the selection, "ab" becoming "axin chào". With "picture only" the text
      // is refused and the user is told that there is no picture.
      QTest::addRow("text%s", tag) << false << QStringList() << "xin chào" << only << none << QStringList()
                                   << (only ? "ab" : "axin chào") << (only ? noPicture : none) << false;
      // An empty clipboard changes nothing; only "picture only" says so.
      QTest::addRow("empty%s", tag) << false << QStringList() << "" << only << none << QStringList() << "ab"
                                    << (only ? noPicture : none) << false;
    }
  }
  void pasteDecisionTree() {
    QFETCH(bool, picture);
    QFETCH(QStringList, files);
    QFETCH(QString, text);
    QFETCH(bool, imageOnly);
    QFETCH(QString, caption);
    QFETCH(QStringList, sent);
    QFETCH(QString, input);
    QFETCH(QString, notice);
    Fixture f;
    // Created before the scene so that warnings raised while the QML loads are caught as well.
    app_test::QmlWarningWatch watch;
    ChatScene scene(f.a.node(), f.h.clock(), kPeer, 1100);
    FakeClipboard clipboard;
    scene.host.nativeServices.clipboard = &clipboard;
    ChatViewState* s = scene.state();
    QTRY_VERIFY(s != nullptr && s->present());
    const QByteArray bytes = pngBytes();
    if (picture) clipboard.pictureBytes = bytes;
    // mid(5) cuts off "gone:". The path then points into the temporary folder, but no file is
    // written there.
    for (const QString& name : files)
      clipboard.fileList << (name.startsWith("gone:") ? f.dir.filePath(name.mid(5)) : f.file(name));
    clipboard.value = text;
    // Selects from 1 to 2, the "b", so that the result tells a replaced selection from text added
    // at the end.
    s->composer()->input()->edit(QStringLiteral("ab"), 1, 2);

    // Returns while the confirmation is still open, so the test can answer it below. pasting()
    // stays true until that answer has been dealt with.
    s->files()->paste(imageOnly);
    if (!caption.isEmpty()) {
      QTRY_VERIFY(scene.shows("pasteImageDialog"));
      const QString expectedCaption = caption == kPasted ? attachments::pastedCaption(bytes.size()) : caption;
      QCOMPARE(scene.find("pasteCaption")->property("text").toString(), expectedCaption);
      // The first picture, or its place-holder text when it cannot be decoded.
      QFETCH(bool, preview);
      QTRY_COMPARE(scene.shows("pastePreview"), preview);
      QCOMPARE(scene.shows("pastePreviewBroken"), !preview);
      // "Gửi ngay" has the focus: Enter sends.
      QTRY_VERIFY(scene.find("pasteSendNow")->hasActiveFocus());
      QTest::keyClick(scene.window.get(), Qt::Key_Return);
    }
    QTRY_VERIFY(!s->files()->pasting());
    QVERIFY(!scene.shows("pasteImageDialog"));
    // Read only after pasting() has turned false; before that the list could still lack files that
    // are on their way.
    const QList<ChatItem> items = fileItems(f.a.node(), kPeer);
    if (sent == QStringList{kPasted}) {
      // The picture's bytes unchanged in "<tessaro_paste…>/pasted_image_<ms>.png".
      QCOMPARE(items.size(), 1);
      const QFileInfo saved(*items[0].file()->path);
      // The time in the name comes from the harness clock, not the system's, and the check relies
      // on that clock reading the same now as during the paste.
      QCOMPARE(saved.fileName(), QStringLiteral("pasted_image_%1.png").arg(f.h.clock().nowMs()));
      QCOMPARE(items[0].file()->name, saved.fileName());
      QVERIFY(saved.dir().dirName().startsWith(attachments::kPasteFolderPrefix));
      // The paste folder must lie directly in the system's temporary folder, not deeper. On Unix
      // tempPath() follows TMPDIR, which the main function points at this run's own folder.
      QCOMPARE(saved.dir().absolutePath(), QDir(QDir::tempPath() + "/" + saved.dir().dirName()).absolutePath());
      QCOMPARE(files::readAll(saved.filePath()), bytes);
    } else {
      QCOMPARE(fileNames(f.a.node(), kPeer), sent);
    }
    QCOMPARE(s->composer()->input()->text(), input);
    if (input != QStringLiteral("ab")) {
      // Start and end both at the text's length mean no selection is left and the cursor stands
      // behind the pasted text, ready for more typing.
      QCOMPARE(s->composer()->input()->selectionStart(), int(input.size()));
      QCOMPARE(s->composer()->input()->selectionEnd(), int(input.size()));
      // The composer's state and the QML field hold the text separately, so the field is given
      // time to catch up.
      QTRY_COMPARE(scene.input()->property("text").toString(), input);
    }
    QCOMPARE(scene.notices.text(), notice);
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }

  // Two failures, each with and without "picture only". The last column is the reason expected in
  // the log right after the common prefix.
  void clipboardOrFolderFailing_data() {
    QTest::addColumn<bool>("clipboardFails");
    QTest::addColumn<bool>("imageOnly");
    QTest::addColumn<QString>("logged");
    for (bool only : {false, true}) {
      QTest::addRow("clipboard unreadable%s", only ? " (picture only)" : "")
          << true << only << "the clipboard is held by another program";
      QTest::addRow("temporary folder unwritable%s", only ? " (picture only)" : "")
          << false << only << "cannot make a temporary folder";
    }
  }
  void clipboardOrFolderFailing() {
    QFETCH(bool, clipboardFails);
    QFETCH(bool, imageOnly);
    QFETCH(QString, logged);
    Fixture f;
    ChatScene scene(f.a.node(), f.h.clock(), kPeer, 1100);
    FakeClipboard clipboard;
    scene.host.nativeServices.clipboard = &clipboard;
    ChatViewState* s = scene.state();
    QTRY_VERIFY(s != nullptr && s->present());
    clipboard.readsFail = clipboardFails;
    // The clipboard holds a picture and a text in both cases, so the checks below would notice if
    // the text were used as a fallback.
    clipboard.pictureBytes = pngBytes();
    clipboard.value = QStringLiteral("chữ");
    // A temporary "folder" that is a file: no folder can be made in it.
    struct TmpDir {
      explicit TmpDir(const QString& path) {
        // An empty path leaves the variable alone, for the rows in which the clipboard itself
        // fails.
        if (!path.isEmpty()) qputenv("TMPDIR", path.toUtf8());
      }
      // Restoring in a destructor also covers a failed check, since QVERIFY and QCOMPARE leave the
      // function early. Otherwise later tests would inherit a temporary folder that cannot be
      // used.
      ~TmpDir() {
        if (wasSet)
          qputenv("TMPDIR", saved);
        else
          qunsetenv("TMPDIR");
      }
      // Member initialisers run before the constructor's body, so both fields hold the old state
      // before TMPDIR is changed. The flag is needed to tell an unset variable from an empty one.
      const bool wasSet = qEnvironmentVariableIsSet("TMPDIR");
      const QByteArray saved = qgetenv("TMPDIR");
    } tmp(clipboardFails ? QString() : f.file(QStringLiteral("not-a-folder")));
    // The log count carries over from earlier rows, so the check is for exactly one more line than
    // before, not for a fixed number.
    const int before = NodeHarness::logCount(attachments::kUnreadableLog);
    s->files()->paste(imageOnly);
    QTRY_VERIFY(!s->files()->pasting());
    QCOMPARE(NodeHarness::logCount(attachments::kUnreadableLog), before + 1);
    QVERIFY(NodeHarness::logCount(attachments::kUnreadableLog + logged) > 0);
    // Only the button and the menu entry say so; the text is not pasted instead.
    QCOMPARE(scene.notices.text(), imageOnly ? attachments::kUnreadable() : QString());
    QCOMPARE(s->composer()->input()->text(), QString());
    QVERIFY(!scene.shows("pasteImageDialog"));
    QVERIFY(fileItems(f.a.node(), kPeer).isEmpty());
  }

  void aSecondPasteWaitsForTheConfirmation() {
    Fixture f;
    ChatScene scene(f.a.node(), f.h.clock(), kPeer, 1100);
    FakeClipboard clipboard;
    scene.host.nativeServices.clipboard = &clipboard;
    ChatViewState* s = scene.state();
    QTRY_VERIFY(s != nullptr && s->present());
    clipboard.pictureBytes = pngBytes();
    s->files()->paste(false);
    QTRY_VERIFY(scene.shows("pasteImageDialog"));
    QVERIFY(s->files()->pasting());
    // Neither the keyboard's paste nor the button opens a second confirmation.
    s->files()->paste(false);
    s->files()->paste(true);
    // Gives a wrongly opened second dialog the time to appear; counting straight away would prove
    // nothing.
    NodeHarness::settle();
    QCOMPARE(countNamed(scene.window->contentItem(), QStringLiteral("pasteImageDialog")), 1);
    // Escape is the cancel answer: nothing sent, nothing said.
    QTest::keyClick(scene.window.get(), Qt::Key_Escape);
    QTRY_VERIFY(!s->files()->pasting());
    QVERIFY(fileItems(f.a.node(), kPeer).isEmpty());
    QVERIFY(!scene.notices.shown());
    // The next paste asks again; "Hủy" sends nothing either.
    s->files()->paste(false);
    QTRY_VERIFY(scene.shows("pasteImageDialog"));
    QQuickItem* cancel = scene.find("dialogCancel");
    // mouseClick takes window coordinates, while width and height are the button's own, so its
    // centre is mapped to the scene first.
    QTest::mouseClick(scene.window.get(), Qt::LeftButton, Qt::NoModifier,
                      cancel->mapToScene(QPointF(cancel->width() / 2, cancel->height() / 2)).toPoint());
    QTRY_VERIFY(!s->files()->pasting());
    QVERIFY(fileItems(f.a.node(), kPeer).isEmpty());
  }

  void aFolderAndTwoFilesDroppedWithAReply() {
    Fixture f;
    ChatScene scene(f.a.node(), f.h.clock(), kPeer, 1100);
    ChatViewState* s = scene.state();
    QTRY_VERIFY(s != nullptr && s->present());
    s->composer()->startReply(uuidOf(1));
    QTRY_VERIFY(s->composer()->replyShown());
    QVERIFY(QDir(f.dir.path()).mkdir(QStringLiteral("album")));
    // The folder comes first on purpose: the reply must go with the first file that is really
    // sent, not with the first path in the drop.
    const QStringList paths = {f.dir.filePath(QStringLiteral("album")), f.file(QStringLiteral("hop-dong.pdf")),
                               f.file(QStringLiteral("bang-gia.xlsx"))};
    drag(scene.window.get(), paths, false);
    QTRY_VERIFY(s->files()->dropping());
    QVERIFY(scene.shows("dropOverlay"));
    // The name comes from the contact saved by the seed.
    QCOMPARE(s->files()->dropText(), QStringLiteral("Thả tệp để gửi cho Nguyễn Thị Hương"));
    drag(scene.window.get(), paths, true);
    QTRY_COMPARE(fileNames(f.a.node(), kPeer), QStringList({"hop-dong.pdf", "bang-gia.xlsx"}));
    QVERIFY(!s->files()->dropping());
    QTRY_VERIFY(!scene.shows("dropOverlay"));
    const QList<ChatItem> items = fileItems(f.a.node(), kPeer);
    // One reply target serves one message: "hop-dong.pdf" carries it, "bang-gia.xlsx" does not,
    // and the composer has let go of it afterwards.
    QVERIFY(items[0].replyTo().has_value());
    QCOMPARE(items[0].replyTo()->id, uuidOf(1));
    QVERIFY(!items[1].replyTo().has_value());
    QVERIFY(!s->composer()->replyTarget().has_value());
    // Only a folder: nothing is sent and the reply target stays.
    s->composer()->startReply(uuidOf(1));
    // Called directly and run to its end, so the checks need no waiting. "missing.txt" was never
    // created and is passed over like the folder; the count stays at the two files dropped before.
    NodeHarness::run(s->files()->_sendFiles({f.dir.filePath(QStringLiteral("album")), f.dir.filePath("missing.txt")}));
    QCOMPARE(fileItems(f.a.node(), kPeer).size(), 2);
    QVERIFY(s->composer()->replyTarget().has_value());
  }

  void nothingWhereTheUserMayNotWrite_data() {
    QTest::addColumn<QString>("conversation");
    QTest::newRow("blocked peer") << kBlocked;
    // A group's conversation id is its group id with "g_" in front; a contact's is the peer id
    // itself.
    QTest::newRow("group left") << QStringLiteral("g_") + kLeftGroupId;
  }
  void nothingWhereTheUserMayNotWrite() {
    QFETCH(QString, conversation);
    Fixture f;
    ChatScene scene(f.a.node(), f.h.clock(), conversation, 1100);
    FakeClipboard clipboard;
    FakeFileDialogs dialogs;
    scene.host.nativeServices.clipboard = &clipboard;
    scene.host.nativeServices.fileDialogs = &dialogs;
    ChatViewState* s = scene.state();
    QTRY_VERIFY(s != nullptr && s->present());
    QVERIFY(!s->canWrite());
    // Clipboard and dialogs are both filled, so if any of the ways in were open, something would
    // be sent, shown or typed. Empty fakes would let the test pass for the wrong reason.
    clipboard.pictureBytes = pngBytes();
    clipboard.value = QStringLiteral("chữ");
    const QString doc = f.file(QStringLiteral("notes.txt"));
    dialogs.answer = {doc};
    // Ctrl+V on the screen, the button's paste, a drag and a drop, the two file dialogs.
    QTest::keyClick(scene.window.get(), Qt::Key_V, Qt::ControlModifier);
    s->files()->paste(true);
    drag(scene.window.get(), {doc}, false);
    // The drag's effect may come later, so events are processed before checking that no drop state
    // was set.
    NodeHarness::settle();
    QVERIFY(!s->files()->dropping());
    drag(scene.window.get(), {doc}, true);
    // Goes past the window's event handling and asks the state itself, which must refuse as well.
    s->files()->dropFiles({QUrl::fromLocalFile(doc)});
    NodeHarness::run(s->files()->_attach());
    NodeHarness::run(s->files()->_attachImages());
    NodeHarness::settle();
    QVERIFY(!scene.shows("pasteImageDialog"));
    QVERIFY(!s->files()->pasting());
    // The refusal comes before the dialog, not after a file has been chosen.
    QCOMPARE(dialogs.opened, 0);
    QCOMPARE(s->composer()->input()->text(), QString());
    QVERIFY(!scene.notices.shown());
    QVERIFY(fileItems(f.a.node(), conversation).isEmpty());
  }

  void fileDialogs() {
    Fixture f;
    ChatScene scene(f.a.node(), f.h.clock(), kPeer, 1100);
    FakeFileDialogs dialogs;
    scene.host.nativeServices.fileDialogs = &dialogs;
    ChatViewState* s = scene.state();
    QTRY_VERIFY(s != nullptr && s->present());
    // "Gửi ảnh": one group "Ảnh"; the chosen files go out in the dialog's order.
    dialogs.answer = {f.file(QStringLiteral("PHOTO.JPG")), f.file(QStringLiteral("b.png"))};
    // run waits for the whole task: dialog asked, answer taken, files sent. The checks after it
    // can therefore be immediate.
    NodeHarness::run(s->files()->_attachImages());
    QCOMPARE(dialogs.lastGroups.size(), 1);
    QCOMPARE(dialogs.lastGroups[0].label, QStringLiteral("Ảnh"));
    QCOMPARE(dialogs.lastGroups[0].extensions, QStringList({"png", "jpg", "jpeg", "webp", "gif", "bmp"}));
    QVERIFY(dialogs.lastMultiple);
    QCOMPARE(fileNames(f.a.node(), kPeer), QStringList({"PHOTO.JPG", "b.png"}));
    // "Gửi tệp": every type; cancelling sends nothing.
    dialogs.answer = {};
    // An empty list is what a cancelled dialog gives. The two pictures sent before must still be
    // the only files.
    NodeHarness::run(s->files()->_attach());
    QVERIFY(dialogs.lastGroups.isEmpty());
    QVERIFY(dialogs.lastMultiple);
    QCOMPARE(fileItems(f.a.node(), kPeer).size(), 2);
    dialogs.answer = {f.file(QStringLiteral("report.pdf"))};
    NodeHarness::run(s->files()->_attach());
    QCOMPARE(fileNames(f.a.node(), kPeer), QStringList({"PHOTO.JPG", "b.png", "report.pdf"}));
  }

  // The host's own file dialog (no desktop dialog on this platform): Vietnamese texts, the
  // type group shown by its label alone and matched in either case, the Pictures folder
  // for pictures, Downloads for a save, home otherwise, and the app's colours.
  void hostFileDialogs() {
    // Must come before the folders and the service, so that "home" is this temporary folder and
    // not that of the person running the tests.
    app_test::TempHome home;
    QDir(home.path()).mkpath(QStringLiteral("Pictures"));
    QDir(home.path()).mkpath(QStringLiteral("Downloads"));
    QTemporaryDir shots;
    // Single-byte files are enough because the filter goes by name. "photo.jpg.txt" has a
    // picture's extension in the middle only and must stay out.
    for (const char* name : {"PHOTO.JPG", "Scan.Jpeg", "b.png", "x.WebP", "notes.txt", "photo.jpg.txt"})
      files::writeAtomic(shots.filePath(QString::fromLatin1(name)), QByteArray("x"));
    runner::FileDialogService service;
    const AppTheme dark = theme::buildTheme(theme::Brightness::dark);
    // Set before a dialog is made: the colours are read back below from the finished dialog's
    // palette.
    service.setLook({true, dark.colors.canvas(), dark.colors.card(), dark.colors.ink(), dark.colors.muted(),
                     dark.colors.action(), dark.colors.onAction(), dark.colors.line()});

    std::unique_ptr<QFileDialog> open =
        service.makeOpenDialog(QStringLiteral("Gửi ảnh"), {attachments::pictureGroup()}, true);
    QCOMPARE(open->windowTitle(), QStringLiteral("Gửi ảnh"));
    // Both sides are made canonical because a temporary folder may be reached through a symbolic
    // link, giving one folder two spellings.
    QCOMPARE(QFileInfo(open->directory().path()).canonicalFilePath(),
             QFileInfo(home.path() + QStringLiteral("/Pictures")).canonicalFilePath());
    QCOMPARE(open->palette().color(QPalette::Window), dark.colors.canvas());
    QCOMPARE(open->palette().color(QPalette::Highlight), dark.colors.action());
    const auto label = [](QFileDialog& d, const char* name) {
      auto* l = d.findChild<QLabel*>(QString::fromLatin1(name));
      return l != nullptr ? l->text() : QStringLiteral("<none>");
    };
    QCOMPARE(label(*open, "lookInLabel"), QStringLiteral("Tìm trong:"));
    QCOMPARE(label(*open, "fileNameLabel"), QStringLiteral("&Tên tệp:"));
    QCOMPARE(label(*open, "fileTypeLabel"), QStringLiteral("Loại tệp:"));
    auto* buttons = open->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    QVERIFY(buttons != nullptr);
    QCOMPARE(buttons->button(QDialogButtonBox::Open)->text(), QStringLiteral("&Mở"));
    // The "&" that marks the shortcut letter is removed first, so its place in the word does not
    // matter.
    QVERIFY(buttons->button(QDialogButtonBox::Cancel)->text().remove(QLatin1Char('&')) == QStringLiteral("Hủy"));
    auto* types = open->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
    QVERIFY(types != nullptr);
    QCOMPARE(types->currentText(), QStringLiteral("Ảnh"));
    // The pictures in either case, nothing else.
    open->setDirectory(shots.path());
    auto* list = open->findChild<QListView*>(QStringLiteral("listView"));
    QVERIFY(list != nullptr);
    // Reads the rows below the view's root index, that is, the folder now shown. Qt fills the file
    // model in the background, so this is called again and again until the names match.
    const auto listed = [list] {
      QStringList names;
      for (int r = 0; r < list->model()->rowCount(list->rootIndex()); ++r)
        names << list->model()->index(r, 0, list->rootIndex()).data().toString();
      // Sorting is case-sensitive, so capitals come first: "PHOTO.JPG", "Scan.Jpeg", then "b.png"
      // and "x.WebP". The expected list must be in that order.
      names.sort();
      return names;
    };
    QTRY_COMPARE(listed(), QStringList({"PHOTO.JPG", "Scan.Jpeg", "b.png", "x.WebP"}));

    // With no type group, nothing marks the request as one for pictures, so the dialog starts at
    // home.
    std::unique_ptr<QFileDialog> any = service.makeOpenDialog(QStringLiteral("Gửi tệp"), {}, true);
    QCOMPARE(QFileInfo(any->directory().path()).canonicalFilePath(), QFileInfo(home.path()).canonicalFilePath());

    std::unique_ptr<QFileDialog> save =
        service.makeSaveDialog(QStringLiteral("Xuất lịch sử ra tệp"), QStringLiteral("Tessaro - Phòng Kế toán.txt"),
                               {{QStringLiteral("Văn bản"), {QStringLiteral("txt")}}});
    QCOMPARE(QFileInfo(save->directory().path()).canonicalFilePath(),
             QFileInfo(home.path() + QStringLiteral("/Downloads")).canonicalFilePath());
    QCOMPARE(save->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"))->currentText(), QStringLiteral("Văn bản"));
    QCOMPARE(save->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text(),
             QStringLiteral("Tessaro - Phòng Kế toán.txt"));
    QCOMPARE(save->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Save)->text(),
             QStringLiteral("&Lưu"));
    // A group without extensions becomes the pattern "*", which takes every file.
    QCOMPARE(runner::nameFilterOf({QStringLiteral("Tất cả"), {}}), QStringLiteral("Tất cả (*)"));

    // Without a Pictures folder, pictures start at home.
    QDir(home.path() + QStringLiteral("/Pictures")).removeRecursively();
    // The folder is looked up anew on each call, so this has to come after its removal, and the
    // removal after the check of the dialog that starts in Pictures.
    QCOMPARE(runner::startFolderOf(false, {attachments::pictureGroup()}), QDir::homePath());
  }

  // The whole path of a file: dropped on A's screen, offered to B, accepted there, then compared
  // byte by byte. The nodes must know each other and be linked before the drop, so the offer can
  // travel at once.
  void twoNodesAFileDroppedAndAccepted() {
    NodeHarness h;
    TestNode& a = h.addStarted("a", onboarded);
    // B accepts by hand (a saved contact's files are otherwise taken at once).
    TestNode& b = h.addStarted("b", [](AppSettings& s) {
      s.onboarded = true;
      // Without this the file could pass the offered state unseen, and the wait for it below would
      // depend on timing.
      s.autoAcceptFiles = false;
    });
    h.introduce(a, b);
    h.introduce(b, a);
    QVERIFY(h.connect(a, b) != nullptr);
    QVERIFY(h.waitLinked(a, b));
    a->addContact(b.id(), QStringLiteral("Bình"));
    b->addContact(a.id(), QStringLiteral("An"));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Báo cáo quý 3.pdf"));
    QByteArray content;
    for (int i = 0; i < 300'000; ++i) content.append(char((i * 7919) & 0xff));
    files::writeAtomic(path, content);
    ChatScene scene(a.node(), h.clock(), b.id(), 1100);
    ChatViewState* s = scene.state();
    QTRY_VERIFY(s != nullptr && s->present());
    QTRY_VERIFY(scene.shows("composer"));
    drag(scene.window.get(), {path}, true);
    QTRY_COMPARE(fileNames(a.node(), b.id()), QStringList{QStringLiteral("Báo cáo quý 3.pdf")});
    // The list on B is empty until the offer arrives, so isEmpty() is tested first; last() on an
    // empty list is not allowed.
    QVERIFY(NodeHarness::waitUntil(
        [&] {
          const QList<ChatItem> got = fileItems(b.node(), a.id());
          return !got.isEmpty() && got.last().file()->state == FileState::offered;
        },
        20'000));
    const ChatItem offered = fileItems(b.node(), a.id()).last();
    QCOMPARE(offered.file()->name, QStringLiteral("Báo cáo quý 3.pdf"));
    QCOMPARE(offered.file()->size, qint64(content.size()));
    // The id comes from B's own copy of the item, since B is the side that accepts.
    NodeHarness::run(b->acceptFile(a.id(), offered.id()));
    QVERIFY(NodeHarness::waitUntil(
        [&] {
          const QList<ChatItem> got = fileItems(b.node(), a.id());
          return !got.isEmpty() && got.last().file()->state == FileState::done;
        },
        20'000));
    // Fetched again because the item taken before still describes the offer. Once the state is
    // done, path can be read.
    const ChatItem received = fileItems(b.node(), a.id()).last();
    QCOMPARE(files::readAll(*received.file()->path), content);
    // A keeps its own state for the transfer and may learn of the end later than B, so it gets a
    // wait of its own.
    QVERIFY(
        NodeHarness::waitUntil([&] { return fileItems(a.node(), b.id()).last().file()->state == FileState::done; }));
  }

  // 1100 is the wide window and 420 the narrow one; each row also says whether the theme is dark.
  void looks_data() { chat_test::lookRows({1100, 420}); }
  void looks() {
    QFETCH(bool, dark);
    QFETCH(int, width);
    Fixture f;
    app_test::QmlWarningWatch watch;
    ChatScene scene(f.a.node(), f.h.clock(), kPeer, width, 720, dark);
    FakeClipboard clipboard;
    scene.host.nativeServices.clipboard = &clipboard;
    ChatViewState* s = scene.state();
    QTRY_VERIFY(s != nullptr && s->present());
    // Wider than either window, so the confirmation has to fit a large picture into little room.
    clipboard.pictureBytes = pngBytes(1280, 720);
    s->files()->paste(false);
    QTRY_VERIFY(scene.shows("pasteImageDialog"));
    QTRY_VERIFY(scene.shows("pastePreview"));
    // Saved only once the preview is visible, so the picture is in the screenshot. Theme and width
    // make the name unique, for example "paste_confirm_dark_420".
    look::save(scene.window.get(), QStringLiteral("paste_confirm_%1_%2").arg(dark ? "dark" : "light").arg(width));
    // Cancels the paste, so that no confirmation is left waiting when the scene is taken down.
    QTest::keyClick(scene.window.get(), Qt::Key_Escape);
    QTRY_VERIFY(!s->files()->pasting());
    QVERIFY2(watch.warnings().isEmpty(), qPrintable(watch.warnings().join('\n')));
  }
};

TESSARO_TEST_MAIN(int argc, char** argv) {
  // The host's services link Qt Widgets, and with them QtTest's keyboard wants a QApplication.
  QApplication app(argc, argv);
  // Pasted pictures stay in the temporary folder by design: this run's go with this folder.
  QTemporaryDir temp;
  // Set before any test runs, so paste folders land here. The folder outlives qExec and is removed
  // when this function returns.
  qputenv("TMPDIR", temp.path().toUtf8());
  TestAttachments test;
  return QTest::qExec(&test, argc, argv);
}
#include "test_attachments.moc"

}  // namespace test_attachments
