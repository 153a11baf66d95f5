/*
 * Builds Qt file dialogs for opening, saving and choosing a folder, and runs each one as a
 * coroutine that resumes when the dialog finishes. Opening and saving share _make, which prepares
 * the texts, start folder, palette and filters before the caller adds its own mode; choosing a
 * folder sets up its dialog itself. All three hand the finished dialog to runDialog, which owns it
 * until the answer is there and reports a cancel as an empty list. Vietnamese texts come from Qt's
 * own catalogue when it loads, otherwise from the table here.
 */
#include "file_dialogs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QLibraryInfo>
#include <QSet>
#include <QStandardPaths>

#include "async.h"

namespace runner {

namespace {

// Lower case and without the dot; startFolderOf lowers an extension before the lookup, so "PNG"
// counts as a picture too.
const QSet<QString>& pictureExtensions() {
  static const QSet<QString> set{QStringLiteral("png"),  QStringLiteral("jpg"), QStringLiteral("jpeg"),
                                 QStringLiteral("webp"), QStringLiteral("gif"), QStringLiteral("bmp"),
                                 QStringLiteral("svg")};
  return set;
}

// Vietnamese for the texts of Qt's file dialog and what it asks, by context.
const QHash<QString, QHash<QString, QString>>& dialogTexts() {
  // The lookup is by exact text, so a key must equal Qt's source string down to its & marks, line
  // breaks and %1; that is why "Open" and "&Open" are separate entries. In a translation, & marks
  // the shortcut letter, and %1 has to stay because Qt puts the file name there.
  static const QHash<QString, QHash<QString, QString>> texts{
      {QStringLiteral("QFileDialog"),
       {
           {QStringLiteral("Look in:"), QStringLiteral("Tìm trong:")},
           {QStringLiteral("Back"), QStringLiteral("Quay lại")},
           {QStringLiteral("Go back"), QStringLiteral("Quay lại")},
           {QStringLiteral("Forward"), QStringLiteral("Tiến tới")},
           {QStringLiteral("Go forward"), QStringLiteral("Tiến tới")},
           {QStringLiteral("Parent Directory"), QStringLiteral("Thư mục cha")},
           {QStringLiteral("Go to the parent directory"), QStringLiteral("Lên thư mục cha")},
           {QStringLiteral("Create New Folder"), QStringLiteral("Tạo thư mục mới")},
           {QStringLiteral("Create a New Folder"), QStringLiteral("Tạo thư mục mới")},
           {QStringLiteral("&New Folder"), QStringLiteral("Thư mục &mới")},
           {QStringLiteral("New Folder"), QStringLiteral("Thư mục mới")},
           {QStringLiteral("List View"), QStringLiteral("Dạng danh sách")},
           {QStringLiteral("Detail View"), QStringLiteral("Dạng chi tiết")},
           {QStringLiteral("Change to list view mode"), QStringLiteral("Xem dạng danh sách")},
           {QStringLiteral("Change to detail view mode"), QStringLiteral("Xem dạng chi tiết")},
           {QStringLiteral("Files of type:"), QStringLiteral("Loại tệp:")},
           {QStringLiteral("File &name:"), QStringLiteral("&Tên tệp:")},
           {QStringLiteral("File name:"), QStringLiteral("Tên tệp:")},
           {QStringLiteral("Directory:"), QStringLiteral("Thư mục:")},
           {QStringLiteral("&Open"), QStringLiteral("&Mở")},
           {QStringLiteral("Open"), QStringLiteral("Mở")},
           {QStringLiteral("&Save"), QStringLiteral("&Lưu")},
           {QStringLiteral("Save"), QStringLiteral("Lưu")},
           {QStringLiteral("Save As"), QStringLiteral("Lưu thành")},
           {QStringLiteral("&Choose"), QStringLiteral("&Chọn")},
           {QStringLiteral("Find Directory"), QStringLiteral("Chọn thư mục")},
           {QStringLiteral("&Rename"), QStringLiteral("Đổi &tên")},
           {QStringLiteral("&Delete"), QStringLiteral("&Xóa")},
           {QStringLiteral("Delete"), QStringLiteral("Xóa")},
           {QStringLiteral("Show &hidden files"), QStringLiteral("Hiện tệp ẩ&n")},
           {QStringLiteral("Remove"), QStringLiteral("Gỡ")},
           {QStringLiteral("All Files (*)"), QStringLiteral("Mọi tệp (*)")},
           {QStringLiteral("Directories"), QStringLiteral("Thư mục")},
           {QStringLiteral("Recent Places"), QStringLiteral("Nơi mở gần đây")},
           {QStringLiteral("Sidebar"), QStringLiteral("Thanh bên")},
           {QStringLiteral("List of places and bookmarks"), QStringLiteral("Các nơi và dấu trang")},
           {QStringLiteral("Files"), QStringLiteral("Tệp")},
           {QStringLiteral("My Computer"), QStringLiteral("Máy tính")},
           {QStringLiteral("Computer"), QStringLiteral("Máy tính")},
           {QStringLiteral("Drive"), QStringLiteral("Ổ đĩa")},
           {QStringLiteral("File"), QStringLiteral("Tệp")},
           {QStringLiteral("File Folder"), QStringLiteral("Thư mục")},
           {QStringLiteral("Folder"), QStringLiteral("Thư mục")},
           {QStringLiteral("Alias"), QStringLiteral("Lối tắt")},
           {QStringLiteral("Shortcut"), QStringLiteral("Lối tắt")},
           {QStringLiteral("Unknown"), QStringLiteral("Không rõ")},
           {QStringLiteral("Are you sure you want to delete '%1'?"), QStringLiteral("Xóa hẳn '%1'?")},
           {QStringLiteral("'%1' is write protected.\nDo you want to delete it anyway?"),
            QStringLiteral("'%1' đang được giữ không cho ghi.\nVẫn xóa nó?")},
           {QStringLiteral("Could not delete directory."), QStringLiteral("Không xóa được thư mục.")},
           {QStringLiteral("%1 already exists.\nDo you want to replace it?"),
            QStringLiteral("%1 đã có.\nThay bằng tệp mới?")},
           {QStringLiteral("%1\nFile not found.\nPlease verify the correct file name was given."),
            QStringLiteral("%1\nKhông thấy tệp này.\nHãy xem lại tên tệp.")},
           {QStringLiteral("%1\nDirectory not found.\nPlease verify the correct directory name was given."),
            QStringLiteral("%1\nKhông thấy thư mục này.\nHãy xem lại tên thư mục.")},
       }},
      {QStringLiteral("QFileSystemModel"),
       {
           {QStringLiteral("Name"), QStringLiteral("Tên")},
           {QStringLiteral("Size"), QStringLiteral("Kích thước")},
           {QStringLiteral("Type"), QStringLiteral("Loại")},
           {QStringLiteral("Kind"), QStringLiteral("Loại")},
           {QStringLiteral("Date Modified"), QStringLiteral("Ngày sửa")},
           {QStringLiteral("My Computer"), QStringLiteral("Máy tính")},
           {QStringLiteral("Computer"), QStringLiteral("Máy tính")},
           {QStringLiteral("Invalid filename"), QStringLiteral("Tên tệp không hợp lệ")},
       }},
      {QStringLiteral("QPlatformTheme"),
       {
           {QStringLiteral("OK"), QStringLiteral("Đồng ý")},
           {QStringLiteral("&OK"), QStringLiteral("Đồng ý")},
           {QStringLiteral("Cancel"), QStringLiteral("Hủy")},
           {QStringLiteral("&Cancel"), QStringLiteral("&Hủy")},
           {QStringLiteral("Open"), QStringLiteral("Mở")},
           {QStringLiteral("&Open"), QStringLiteral("&Mở")},
           {QStringLiteral("Save"), QStringLiteral("Lưu")},
           {QStringLiteral("&Save"), QStringLiteral("&Lưu")},
           {QStringLiteral("Close"), QStringLiteral("Đóng")},
           {QStringLiteral("&Close"), QStringLiteral("Đó&ng")},
           {QStringLiteral("&Yes"), QStringLiteral("&Có")},
           {QStringLiteral("&No"), QStringLiteral("&Không")},
           {QStringLiteral("Yes to &All"), QStringLiteral("Có với &tất cả")},
           {QStringLiteral("N&o to All"), QStringLiteral("Không với tất &cả")},
           {QStringLiteral("Discard"), QStringLiteral("Bỏ")},
           {QStringLiteral("Help"), QStringLiteral("Trợ giúp")},
           {QStringLiteral("Apply"), QStringLiteral("Áp dụng")},
       }},
      {QStringLiteral("QLineEdit"),
       {
           {QStringLiteral("&Undo"), QStringLiteral("&Hoàn tác")},
           {QStringLiteral("&Redo"), QStringLiteral("&Làm lại")},
           {QStringLiteral("Cu&t"), QStringLiteral("Cắ&t")},
           {QStringLiteral("&Copy"), QStringLiteral("&Sao chép")},
           {QStringLiteral("&Paste"), QStringLiteral("&Dán")},
           {QStringLiteral("Delete"), QStringLiteral("Xóa")},
           {QStringLiteral("Select All"), QStringLiteral("Chọn tất cả")},
       }},
  };
  return texts;
}

// Takes the dialog over: the parameter lives in the coroutine's frame, so the dialog stays alive
// across the wait and is destroyed with the frame.
QCoro::Task<QStringList> runDialog(std::unique_ptr<QFileDialog> dialog) {
  async::Completion<QStringList> done;
  QFileDialog* raw = dialog.get();
  // finished comes for accepting and rejecting alike, so the wait ends either way. The selection
  // is read inside the handler, while the dialog still exists, and raw as the context object ties
  // the connection to the dialog's life. The handler completes its own copy of done, so copies
  // must stand for the same completion.
  QObject::connect(raw, &QDialog::finished, raw, [done, raw](int result) mutable {
    done.complete(result == QDialog::Accepted ? raw->selectedFiles() : QStringList{});
  });
  // open() returns at once, unlike exec(), which would run a nested event loop. The handler is
  // connected before it, so no result can be missed.
  raw->open();
  QStringList chosen = co_await done.wait();
  co_return chosen;
}

QString existingOrHome(QStandardPaths::StandardLocation location) {
  const QString path = QStandardPaths::writableLocation(location);
  // The system may name a folder that was never created or has been removed; the home folder then
  // stands in for it.
  return !path.isEmpty() && QFileInfo(path).isDir() ? path : QDir::homePath();
}

}  // namespace

// The disambiguation and the plural count are ignored. An unknown context or text gives a null
// string, on which Qt goes on to the next translator and finally shows the source text.
QString DialogTranslator::translate(const char* context, const char* sourceText, const char*, int) const {
  if (context == nullptr || sourceText == nullptr) return {};
  const auto inContext = dialogTexts().constFind(QString::fromUtf8(context));
  if (inContext == dialogTexts().constEnd()) return {};
  return inContext->value(QString::fromUtf8(sourceText));
}

void installDialogTexts() {
  static bool installed = false;
  // Without an application object the flag stays false, so a later call can still install the
  // texts.
  if (installed || QCoreApplication::instance() == nullptr) return;
  installed = true;
  // The application is the parent and owns the translator, which must live as long as it is
  // installed.
  auto* qt = new QTranslator(QCoreApplication::instance());
  if (qt->load(QStringLiteral("qtbase_vi"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QCoreApplication::installTranslator(qt);
  } else {
    // Deleted by hand, since the parent would otherwise keep the unused translator until the
    // application ends. Only one of the two translators is installed.
    delete qt;
    QCoreApplication::installTranslator(new DialogTranslator(QCoreApplication::instance()));
  }
}

// Label "Images" with png and jpg gives "Images (*.png *.PNG *.jpg *.JPG)"; label "All" without
// extensions gives "All (*)".
QString nameFilterOf(const host::FileDialogs::TypeGroup& group) {
  QStringList patterns;
  for (const QString& ext : group.extensions) {
    // Both cases for the desktop's own dialogs, which match globs case-sensitively; Qt's
    // dialog matches in either case and shows the label alone.
    patterns << QStringLiteral("*.") + ext.toLower();
    // An extension without letters, such as "001", is the same in both cases and is added once.
    if (ext.toUpper() != ext.toLower()) patterns << QStringLiteral("*.") + ext.toUpper();
  }
  return patterns.isEmpty() ? group.label + QStringLiteral(" (*)")
                            : group.label + QStringLiteral(" (") + patterns.join(' ') + ')';
}

// Saving starts in the downloads folder whatever the groups are. Opening starts in the pictures
// folder only when each group lists nothing but picture extensions: png with jpg does, png with
// pdf starts at home.
QString startFolderOf(bool save, const QList<host::FileDialogs::TypeGroup>& groups) {
  if (save) return existingOrHome(QStandardPaths::DownloadLocation);
  // No groups at all means any file, so the pictures folder is ruled out from the start.
  bool pictures = !groups.isEmpty();
  for (const host::FileDialogs::TypeGroup& g : groups) {
    // A group without extensions accepts any file, and the inner loop would not notice it because
    // it has nothing to go through.
    if (g.extensions.isEmpty()) pictures = false;
    for (const QString& ext : g.extensions)
      if (!pictureExtensions().contains(ext.toLower())) pictures = false;
  }
  return pictures ? existingOrHome(QStandardPaths::PicturesLocation) : QDir::homePath();
}

// Spreads the few colours of the look over Qt's palette roles; several roles share one colour on
// purpose of contrast, such as alternate rows in the window colour against the surface of Base.
QPalette paletteOf(const host::FileDialogs::Look& look) {
  QPalette p;
  p.setColor(QPalette::Window, look.window);
  p.setColor(QPalette::WindowText, look.text);
  p.setColor(QPalette::Base, look.surface);
  p.setColor(QPalette::AlternateBase, look.window);
  p.setColor(QPalette::Text, look.text);
  p.setColor(QPalette::Button, look.surface);
  p.setColor(QPalette::ButtonText, look.text);
  p.setColor(QPalette::BrightText, look.onAccent);
  p.setColor(QPalette::Highlight, look.accent);
  p.setColor(QPalette::HighlightedText, look.onAccent);
  p.setColor(QPalette::Link, look.accent);
  p.setColor(QPalette::PlaceholderText, look.muted);
  p.setColor(QPalette::ToolTipBase, look.surface);
  p.setColor(QPalette::ToolTipText, look.text);
  p.setColor(QPalette::Light, look.surface);
  p.setColor(QPalette::Midlight, look.line);
  p.setColor(QPalette::Mid, look.line);
  // A factor below 100 makes darker() lighten: with look.dark set, 80 raises a brightness of 80 to
  // 100, while otherwise 130 lowers 208 to 160. Shadow goes the same way, only further.
  p.setColor(QPalette::Dark, look.line.darker(look.dark ? 80 : 130));
  p.setColor(QPalette::Shadow, look.line.darker(look.dark ? 60 : 160));
  // setColor without a group writes the active, inactive and disabled colours together, so the
  // muted ones must be set after the calls above or they would be overwritten.
  for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, look.muted);
  return p;
}

// The part common to opening and saving. save only decides the start folder here; the accept mode
// and file mode are left to the callers.
std::unique_ptr<QFileDialog> FileDialogService::_make(const QString& title, bool save,
                                                      const QList<TypeGroup>& groups) const {
  // Done before the dialog is made, so that its labels already find their translations.
  installDialogTexts();
  auto dialog = std::make_unique<QFileDialog>(nullptr, title);
  dialog->setOption(QFileDialog::HideNameFilterDetails);
  // With the flag cleared, a name such as photo.Png is listed as well, although neither *.png nor
  // *.PNG matches it exactly.
  dialog->setFilter(dialog->filter() & ~QDir::CaseSensitive);
  dialog->setDirectory(startFolderOf(save, groups));
  // Without a look the dialog keeps the palette it gets from the application.
  if (_look) dialog->setPalette(paletteOf(*_look));
  QStringList filters;
  for (const TypeGroup& g : groups) filters << nameFilterOf(g);
  // With no groups the dialog's default filter stays in place.
  if (!filters.isEmpty()) dialog->setNameFilters(filters);
  return dialog;
}

std::unique_ptr<QFileDialog> FileDialogService::makeOpenDialog(const QString& title, const QList<TypeGroup>& groups,
                                                               bool multiple) const {
  auto dialog = _make(title, false, groups);
  // Both modes accept only files that exist; they differ in whether more than one can be chosen.
  dialog->setFileMode(multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  return dialog;
}

std::unique_ptr<QFileDialog> FileDialogService::makeSaveDialog(const QString& title, const QString& suggestedName,
                                                               const QList<TypeGroup>& groups) const {
  auto dialog = _make(title, true, groups);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  // Qt appends the default suffix only to a name that has none: with pdf first, "report" becomes
  // "report.pdf" and "report.txt" stays as it is. When the first group accepts any file, nothing
  // is appended, even if later groups have extensions.
  if (!groups.isEmpty() && !groups.first().extensions.isEmpty())
    dialog->setDefaultSuffix(groups.first().extensions.first());
  // Comes after _make has set the start folder, so a bare name is proposed inside that folder.
  dialog->selectFile(suggestedName);
  return dialog;
}

// The parameters are taken by value so that the coroutine's frame holds its own copies and does
// not depend on the caller's. The result is a list even when multiple is false, and it is empty
// after a cancel.
QCoro::Task<QStringList> FileDialogService::openFiles(QString title, QList<TypeGroup> groups, bool multiple) {
  co_return co_await runDialog(makeOpenDialog(title, groups, multiple));
}

QCoro::Task<std::optional<QString>> FileDialogService::saveFile(QString title, QString suggestedName,
                                                                QList<TypeGroup> groups) {
  const QStringList chosen = co_await runDialog(makeSaveDialog(title, suggestedName, groups));
  // An empty list is the cancel from runDialog; first() must not be reached with it.
  if (chosen.isEmpty()) co_return std::nullopt;
  co_return chosen.first();
}

// Does not use _make, because a folder has no type filters and the start is the home folder in
// every case. A change to the texts or palette in _make therefore has to be repeated here.
QCoro::Task<std::optional<QString>> FileDialogService::chooseFolder(QString title) {
  installDialogTexts();
  auto dialog = std::make_unique<QFileDialog>(nullptr, title);
  dialog->setFileMode(QFileDialog::Directory);
  // Takes effect only in the Directory file mode set just above.
  dialog->setOption(QFileDialog::ShowDirsOnly);
  dialog->setDirectory(QDir::homePath());
  if (_look) dialog->setPalette(paletteOf(*_look));
  // Ownership passes to runDialog, so dialog is null from here on and must not be used again.
  const QStringList chosen = co_await runDialog(std::move(dialog));
  if (chosen.isEmpty()) co_return std::nullopt;
  co_return chosen.first();
}

}  // namespace runner
