#pragma once
// Files into a conversation: the file dialogs, the drop onto the screen and the clipboard
// (a picture, copied files, or plain text for the composer). ChatViewState's _paste,
// _attach, _attachImages, _sendFiles and their helpers (defined in attachments.cpp) end
// in the node's send-file operations; these are the rules and texts they share.
#include <QByteArray>
#include <QCoreApplication>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "host_api.h"

namespace attachments {

// Endings of picture files in a clipboard file list, compared in lower case.
inline const QStringList kPictureEndings = {QStringLiteral(".png"), QStringLiteral(".jpg"),  QStringLiteral(".jpeg"),
                                            QStringLiteral(".gif"), QStringLiteral(".webp"), QStringLiteral(".bmp"),
                                            QStringLiteral(".svg")};
// The one type group of "Gửi ảnh".
inline QString kPictureGroupLabel() { return QCoreApplication::translate("attachments", "Ảnh"); }
inline const QStringList kPictureDialogExtensions = {QStringLiteral("png"),  QStringLiteral("jpg"),
                                                     QStringLiteral("jpeg"), QStringLiteral("webp"),
                                                     QStringLiteral("gif"),  QStringLiteral("bmp")};
// Pasted pictures go into a new folder of the system's temporary folder named with this
// prefix (and a unique suffix); neither the folder nor the file is removed afterwards.
inline const QString kPasteFolderPrefix = QStringLiteral("tessaro_paste");
// The confirmation's preview box.
inline constexpr double kPreviewMaxWidth = 360;
inline constexpr double kPreviewMaxHeight = 240;

inline QString kNoPicture() {
  return QCoreApplication::translate("attachments", "Không có hình ảnh nào trong khay nhớ tạm.");
}
inline QString kUnreadable() {
  return QCoreApplication::translate("attachments", "Không đọc được khay nhớ tạm. Hãy sao chép lại rồi thử lần nữa.");
}
inline const QString kUnreadableLog = QStringLiteral("Không đọc được khay nhớ tạm: ");

// Whether the lower-cased path ends with one of kPictureEndings.
bool isPictureName(const QString& path);
// The picture files of a list, in its order.
QStringList picturesOf(const QStringList& paths);
host::FileDialogs::TypeGroup pictureGroup();

// "Hình ảnh (<size>)" for a pasted picture of that many bytes.
QString pastedCaption(qint64 bytes);
// "1 hình ảnh (<size of the first>)" for one picture file, else "<n> hình ảnh".
QString filesCaption(int pictures, qint64 firstSize);

// Writes the bytes unchanged to "<new folder>/pasted_image_<ms>.png" (the folder made under
// the system's temporary folder with kPasteFolderPrefix, owner-only) and answers the
// file. Blocking: run it on a worker. Raises std::runtime_error when the folder or the
// file cannot be written.
QString savePastedPicture(const QByteArray& bytes, qint64 nowMs);

// The picture's size scaled down to fit 360 x 240 (never enlarged), as its orientation
// turns it; an empty size when the file is not a picture that can be read.
QSizeF previewBox(const QString& file);

}  // namespace attachments

namespace chat_view {

// Where the screen reads the clipboard's plain text; replaced as a whole (tests). The
// default asks the host's clipboard and gives nothing without one.
struct ClipboardSource {
  std::function<std::optional<QString>()> text;
};
extern ClipboardSource clipboardSource;

}  // namespace chat_view
