/*
 * Brings pictures and files from the clipboard, a drop or the file dialogs into a conversation.
 * The public methods launch coroutines through the chat screen, and the paths they gather end in
 * _sendFiles, which sends them one after another. A paste tries picture data first, then copied
 * files, and falls back to putting plain text into the composer. The screen can go away while a
 * coroutine waits, so the coroutines hold a QPointer to this object and test it before they use it
 * again.
 */
#include "attachments.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImageIOHandler>
#include <QImageReader>
#include <QPointer>
#include <QTemporaryDir>
#include <QUrl>
#include <algorithm>
#include <stdexcept>

#include "app_host.h"
#include "async.h"
#include "chat_view.h"
#include "dialogs.h"
#include "files.h"
#include "media_library.h"
#include "node/chat_node.h"
#include "node/chat_node_groups.h"
#include "store/app_log.h"
#include "widgets.h"

namespace attachments {

// Only the name decides, not the content: "Photo.JPG" is lowered to "photo.jpg" and matches
// ".jpg".
bool isPictureName(const QString& path) {
  const QString lower = path.toLower();
  return std::any_of(kPictureEndings.begin(), kPictureEndings.end(),
                     [&](const QString& ending) { return lower.endsWith(ending); });
}

QStringList picturesOf(const QStringList& paths) {
  QStringList out;
  for (const QString& path : paths)
    if (isPictureName(path)) out.append(path);
  return out;
}

host::FileDialogs::TypeGroup pictureGroup() { return {kPictureGroupLabel(), kPictureDialogExtensions}; }

QString pastedCaption(qint64 bytes) {
  return QCoreApplication::translate("attachments", "Hình ảnh (") + widgets::formatSize(bytes) + QLatin1Char(')');
}

QString filesCaption(int pictures, qint64 firstSize) {
  if (pictures == 1)
    return QCoreApplication::translate("attachments", "1 hình ảnh (") + widgets::formatSize(firstSize) +
           QLatin1Char(')');
  return QString::number(pictures) + QCoreApplication::translate("attachments", " hình ảnh");
}

QString savePastedPicture(const QByteArray& bytes, qint64 nowMs) {
  // QTemporaryDir replaces the XXXXXX with random characters, so two pastes in the same
  // millisecond still get separate folders.
  QTemporaryDir dir(QDir::tempPath() + QLatin1Char('/') + kPasteFolderPrefix + QStringLiteral("XXXXXX"));
  if (!dir.isValid()) throw std::runtime_error("cannot make a temporary folder: " + dir.errorString().toStdString());
  // Without this the folder would be deleted when dir goes out of scope, before the preview and
  // the send can read the file by its path.
  dir.setAutoRemove(false);
  const QString file = dir.filePath(QStringLiteral("pasted_image_%1.png").arg(nowMs));
  files::writeAtomic(file, bytes, 0600);
  return file;
}

QSizeF previewBox(const QString& file) {
  QImageReader reader(file);
  if (!reader.canRead()) return {};
  QSize size = reader.size();
  // This also keeps a zero width or height out of the divisions below.
  if (!size.isValid() || size.isEmpty()) return {};
  // The reader gives the size as stored, before orientation is applied. The Rotate90 bit is also
  // set in the 270 degree and the mirrored quarter turns, so this one test covers each case in
  // which width and height swap.
  if (reader.transformation() & QImageIOHandler::TransformationRotate90) size.transpose();
  // The smallest factor wins, and 1.0 stops enlarging. A 1440 x 720 picture gives 0.25 by width
  // and 0.33 by height, so it becomes 360 x 180.
  const double scale =
      std::min({1.0, kPreviewMaxWidth / double(size.width()), kPreviewMaxHeight / double(size.height())});
  return {size.width() * scale, size.height() * scale};
}

}  // namespace attachments

namespace chat_view {

ClipboardSource clipboardSource{[]() -> std::optional<QString> {
  // The service is looked up on each call rather than when this global is built, so a clipboard
  // set or replaced later is found.
  host::Clipboard* clipboard = app_host::services().clipboard;
  if (clipboard == nullptr) return std::nullopt;
  return clipboard->text();
}};

}  // namespace chat_view

// ---- the screen's files ----

ChatFilesState::ChatFilesState(ChatViewState& chat) : QObject(&chat), _chat(chat) {}

void ChatFilesState::setDropping(bool on) {
  if (_dropping == on) return;
  _dropping = on;
  _chat._rebuild();
}

QString ChatFilesState::dropText() const {
  if (_chat.isSelf()) return tr("Thả tệp để cất vào Cloud của tôi");
  const QString title = _chat.header()->title();
  const QString target = _chat.isGroup() ? tr("cả nhóm ") + title : title;
  return tr("Thả tệp để gửi cho ") + target;
}

void ChatFilesState::paste(bool imageOnly) {
  // The flag is set in _paste, not here, which is why _paste tests it again.
  if (_pasting) return;
  _chat._launch(QStringLiteral("dán"), [imageOnly](ChatViewState* self) { return self->files()->_paste(imageOnly); });
}

void ChatFilesState::attachImages() {
  _chat._launch(QStringLiteral("gửi ảnh"), [](ChatViewState* self) { return self->files()->_attachImages(); });
}

void ChatFilesState::attach() {
  _chat._launch(QStringLiteral("gửi tệp"), [](ChatViewState* self) { return self->files()->_attach(); });
}

void ChatFilesState::dropFiles(const QList<QUrl>& urls) {
  QStringList paths;
  for (const QUrl& url : urls)
    if (url.isLocalFile()) paths.append(url.toLocalFile());
  // The drop state is cleared before the checks below, so the drop hint goes away even when
  // nothing can be sent.
  _dropping = false;
  _chat._rebuild();
  if (!_chat.canWrite() || paths.isEmpty()) return;
  _chat._launch(QStringLiteral("gửi tệp"), [paths](ChatViewState* self) { return self->files()->_sendFiles(paths); });
}

void ChatFilesState::openMediaLibrary() {
  if (!_chat._node) return;
  // The work holds weak pointers and a copy of the id instead of this object, so it does not
  // depend on the screen's state staying alive.
  QPointer<ChatNode> node(_chat._node);
  QPointer<QQuickItem> view(_chat._view);
  const QString id = _chat._id;
  async::guard(QStringLiteral("mở kho ảnh và tệp"), [node, view, id]() -> QCoro::Task<void> {
    if (!node) co_return;
    QCoro::Task<void> showing = media_panel::showMediaLibrary(view.data(), node.data(), id);
    co_await std::move(showing);
  });
}

// The paths are taken by value because the coroutine can outlive the caller's list. Each send is
// awaited before the next starts, which keeps the order; a send that throws ends the loop and
// leaves the later paths unsent.
QCoro::Task<void> ChatFilesState::_sendFiles(QStringList paths) {
  QPointer<ChatFilesState> self(this);
  for (const QString& path : paths) {
    // A screen gone, or a conversation the user may no longer write to, sends no more.
    if (!self || !self->_chat._shown() || !self->_chat.canWrite()) co_return;
    if (!QFileInfo(path).isFile()) continue;  // folders and anything else: skipped silently
    ChatViewState& chat = self->_chat;
    // Taking the reply clears it, so only the first file sent carries the quote. It is taken after
    // the file check, so a skipped folder does not use it up.
    const std::optional<QString> replyId = chat.composer()->_takeReplyId();
    ChatNode* node = chat._node;
    if (chat.isGroup()) {
      QCoro::Task<std::optional<ChatItem>> sending = node->groups().sendGroupFile(chat._groupKey(), path, replyId);
      co_await std::move(sending);
    } else {
      QCoro::Task<ChatItem> sending = node->sendFile(chat._id, path, replyId);
      co_await std::move(sending);
    }
  }
}

QCoro::Task<void> ChatFilesState::_attach() { return _attachFrom(tr("Gửi tệp"), {}); }

QCoro::Task<void> ChatFilesState::_attachImages() { return _attachFrom(tr("Gửi ảnh"), {attachments::pictureGroup()}); }

QCoro::Task<void> ChatFilesState::_attachFrom(QString title, QList<host::FileDialogs::TypeGroup> groups) {
  host::FileDialogs* dialogs = app_host::services().fileDialogs;
  if (dialogs == nullptr || !_chat.canWrite()) co_return;
  QPointer<ChatFilesState> self(this);
  QCoro::Task<QStringList> choosing = dialogs->openFiles(title, groups, true);
  const QStringList chosen = co_await std::move(choosing);
  // The dialog can stay open for long, so the object is tested here; the right to write is tested
  // again by _sendFiles before each path.
  if (!self || chosen.isEmpty()) co_return;
  QCoro::Task<void> sending = self->_sendFiles(chosen);
  co_await std::move(sending);
}

// With imageOnly the user hears about a missing picture or an unreadable clipboard. Otherwise a
// missing picture or file leads on to plain text, and an error is only logged.
QCoro::Task<void> ChatFilesState::_paste(bool imageOnly) {
  if (_pasting || !_chat.canWrite()) co_return;
  QPointer<ChatFilesState> self(this);
  _pasting = true;
  try {
    QCoro::Task<bool> dealing = _pasteImageOrFiles();
    const bool dealt = co_await std::move(dealing);
    if (self && !dealt) {
      if (imageOnly) {
        self->_chat._say(attachments::kNoPicture());
      } else {
        // The source can be replaced as a whole, so its function may be empty; calling an empty
        // std::function would throw.
        const std::optional<QString> text =
            chat_view::clipboardSource.text ? chat_view::clipboardSource.text() : std::nullopt;
        if (text && !text->isEmpty() && self->_chat._shown()) self->_chat.composer()->_insertText(*text);
      }
    }
  } catch (const std::exception& e) {
    // Catching here lets control reach the reset of _pasting below; otherwise the flag would stay
    // set and block later pastes.
    AppLog::info(attachments::kUnreadableLog + QString::fromUtf8(e.what()));
    if (imageOnly && self) self->_chat._say(attachments::kUnreadable());
  }
  if (self) self->_pasting = false;
}

// True means the clipboard held something this method dealt with, even if the user then declined
// to send it, so the caller does not paste text as well. False leaves the text to the caller.
QCoro::Task<bool> ChatFilesState::_pasteImageOrFiles() {
  host::Clipboard* clipboard = app_host::services().clipboard;
  if (clipboard == nullptr) throw std::runtime_error("no clipboard service");
  QPointer<ChatFilesState> self(this);
  const std::optional<QByteArray> picture = clipboard->picture();
  if (picture && !picture->isEmpty()) {
    const QByteArray bytes = *picture;
    const qint64 now = _chat._node->clock().nowMs();
    // Writing the file blocks, so it runs on a worker. The lambda owns its copies of the bytes and
    // the time and touches no member.
    QCoro::Task<QString> saving = async::onWorker([bytes, now] { return attachments::savePastedPicture(bytes, now); });
    const QString file = co_await std::move(saving);
    if (self && self->_chat._shown()) {
      QCoro::Task<bool> asking = self->_confirmSendImage(file, attachments::pastedCaption(bytes.size()));
      const bool confirmed = co_await std::move(asking);
      if (confirmed && self) {
        QCoro::Task<void> sending = self->_sendFiles({file});
        co_await std::move(sending);
      }
    }
    co_return true;
  }
  const QStringList files = clipboard->files();
  if (files.isEmpty()) co_return false;
  const QStringList pictures = attachments::picturesOf(files);
  // Without a picture in the list the files go out with no confirmation. With at least one, only
  // the pictures are offered: "a.png" and "b.pdf" lead to a question about, and a send of, "a.png"
  // alone.
  if (pictures.isEmpty()) {
    QCoro::Task<void> sending = _sendFiles(files);
    co_await std::move(sending);
    co_return true;
  }
  const QFileInfo first(pictures.first());
  // A list whose first picture no longer exists counts as not dealt with, so _paste goes on to the
  // text.
  if (!first.exists()) co_return false;
  const QString caption = attachments::filesCaption(int(pictures.size()), first.size());
  if (_chat._shown()) {
    QCoro::Task<bool> asking = _confirmSendImage(first.filePath(), caption);
    const bool confirmed = co_await std::move(asking);
    if (confirmed && self) {
      QCoro::Task<void> sending = self->_sendFiles(pictures);
      co_await std::move(sending);
    }
  }
  co_return true;
}

QCoro::Task<bool> ChatFilesState::_confirmSendImage(QString file, QString caption) {
  // For a file that cannot be read as a picture the box is a default QSizeF, so the dialog gets -1
  // for both width and height.
  const QSizeF box = attachments::previewBox(file);
  QCoro::Task<QVariant> asking = dialogs::showModal(_chat._view, QStringLiteral("conversation/PasteImageDialog.qml"),
                                                    {{QStringLiteral("source"), AvatarSource::versionedUrl(file)},
                                                     {QStringLiteral("caption"), caption},
                                                     {QStringLiteral("boxWidth"), box.width()},
                                                     {QStringLiteral("boxHeight"), box.height()}});
  const QVariant answer = co_await std::move(asking);
  // Only a real boolean true confirms. The type test matters because toBool would also accept
  // other values, such as a non-empty string.
  co_return answer.typeId() == QMetaType::Bool&& answer.toBool();
}
