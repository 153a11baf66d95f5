#include "attachments.h"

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
#include "node/chat_node.h"
#include "node/chat_node_groups.h"
#include "store/app_log.h"
#include "widgets.h"

namespace attachments {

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

host::FileDialogs::TypeGroup pictureGroup() { return {kPictureGroupLabel, kPictureDialogExtensions}; }

QString pastedCaption(qint64 bytes) {
  return QStringLiteral("Hình ảnh (") + widgets::formatSize(bytes) + QLatin1Char(')');
}

QString filesCaption(int pictures, qint64 firstSize) {
  if (pictures == 1) return QStringLiteral("1 hình ảnh (") + widgets::formatSize(firstSize) + QLatin1Char(')');
  return QString::number(pictures) + QStringLiteral(" hình ảnh");
}

QString savePastedPicture(const QByteArray& bytes, qint64 nowMs) {
  QTemporaryDir dir(QDir::tempPath() + QLatin1Char('/') + kPasteFolderPrefix + QStringLiteral("XXXXXX"));
  if (!dir.isValid()) throw std::runtime_error("cannot make a temporary folder: " + dir.errorString().toStdString());
  dir.setAutoRemove(false);
  const QString file = dir.filePath(QStringLiteral("pasted_image_%1.png").arg(nowMs));
  files::writeAtomic(file, bytes, 0600);
  return file;
}

QSizeF previewBox(const QString& file) {
  QImageReader reader(file);
  if (!reader.canRead()) return {};
  QSize size = reader.size();
  if (!size.isValid() || size.isEmpty()) return {};
  if (reader.transformation() & QImageIOHandler::TransformationRotate90) size.transpose();
  const double scale =
      std::min({1.0, kPreviewMaxWidth / double(size.width()), kPreviewMaxHeight / double(size.height())});
  return {size.width() * scale, size.height() * scale};
}

}  // namespace attachments

namespace chat_view {

ClipboardSource clipboardSource{[]() -> std::optional<QString> {
  host::Clipboard* clipboard = app_host::services().clipboard;
  if (clipboard == nullptr) return std::nullopt;
  return clipboard->text();
}};

}  // namespace chat_view

// ---- the screen's attachments ----

void ChatViewState::_insertText(const QString& text) {
  _input->insertText(text);
  if (!_inputFocused) emit focusInput();
}

QCoro::Task<void> ChatViewState::_sendFiles(QStringList paths) {
  QPointer<ChatViewState> self(this);
  for (const QString& path : paths) {
    // A screen gone, or a conversation the user may no longer write to, sends no more.
    if (!self || !self->_shown() || !self->canWrite()) co_return;
    if (!QFileInfo(path).isFile()) continue;  // folders and anything else: skipped silently
    const std::optional<QString> replyId = self->_takeReplyId();
    ChatNode* node = self->_node;
    if (self->isGroup()) {
      QCoro::Task<std::optional<ChatItem>> sending = node->groups().sendGroupFile(self->_groupKey(), path, replyId);
      co_await std::move(sending);
    } else {
      QCoro::Task<ChatItem> sending = node->sendFile(self->_id, path, replyId);
      co_await std::move(sending);
    }
  }
}

QCoro::Task<void> ChatViewState::_attach() { return _attachFrom(QStringLiteral("Gửi tệp"), {}); }

QCoro::Task<void> ChatViewState::_attachImages() {
  return _attachFrom(QStringLiteral("Gửi ảnh"), {attachments::pictureGroup()});
}

QCoro::Task<void> ChatViewState::_attachFrom(QString title, QList<host::FileDialogs::TypeGroup> groups) {
  host::FileDialogs* dialogs = app_host::services().fileDialogs;
  if (dialogs == nullptr || !canWrite()) co_return;
  QPointer<ChatViewState> self(this);
  QCoro::Task<QStringList> choosing = dialogs->openFiles(title, groups, true);
  const QStringList chosen = co_await std::move(choosing);
  if (!self || chosen.isEmpty()) co_return;
  QCoro::Task<void> sending = self->_sendFiles(chosen);
  co_await std::move(sending);
}

QCoro::Task<void> ChatViewState::_paste(bool imageOnly) {
  if (_pasting || !canWrite()) co_return;
  QPointer<ChatViewState> self(this);
  _pasting = true;
  try {
    QCoro::Task<bool> dealing = _pasteImageOrFiles();
    const bool dealt = co_await std::move(dealing);
    if (self && !dealt) {
      if (imageOnly) {
        self->_say(attachments::kNoPicture);
      } else {
        const std::optional<QString> text =
            chat_view::clipboardSource.text ? chat_view::clipboardSource.text() : std::nullopt;
        if (text && !text->isEmpty() && self->_shown()) self->_insertText(*text);
      }
    }
  } catch (const std::exception& e) {
    AppLog::info(attachments::kUnreadableLog + QString::fromUtf8(e.what()));
    if (imageOnly && self) self->_say(attachments::kUnreadable);
  }
  if (self) self->_pasting = false;
}

QCoro::Task<bool> ChatViewState::_pasteImageOrFiles() {
  host::Clipboard* clipboard = app_host::services().clipboard;
  if (clipboard == nullptr) throw std::runtime_error("no clipboard service");
  QPointer<ChatViewState> self(this);
  const std::optional<QByteArray> picture = clipboard->picture();
  if (picture && !picture->isEmpty()) {
    const QByteArray bytes = *picture;
    const qint64 now = _node->clock().nowMs();
    QCoro::Task<QString> saving = async::onWorker([bytes, now] { return attachments::savePastedPicture(bytes, now); });
    const QString file = co_await std::move(saving);
    if (self && self->_shown()) {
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
  if (pictures.isEmpty()) {
    QCoro::Task<void> sending = _sendFiles(files);
    co_await std::move(sending);
    co_return true;
  }
  const QFileInfo first(pictures.first());
  if (!first.exists()) co_return false;
  const QString caption = attachments::filesCaption(int(pictures.size()), first.size());
  if (_shown()) {
    QCoro::Task<bool> asking = _confirmSendImage(first.filePath(), caption);
    const bool confirmed = co_await std::move(asking);
    if (confirmed && self) {
      QCoro::Task<void> sending = self->_sendFiles(pictures);
      co_await std::move(sending);
    }
  }
  co_return true;
}

QCoro::Task<bool> ChatViewState::_confirmSendImage(QString file, QString caption) {
  const QSizeF box = attachments::previewBox(file);
  QCoro::Task<QVariant> asking = dialogs::showModal(_view, QStringLiteral("conversation/PasteImageDialog.qml"),
                                                    {{QStringLiteral("source"), AvatarSource::versionedUrl(file)},
                                                     {QStringLiteral("caption"), caption},
                                                     {QStringLiteral("boxWidth"), box.width()},
                                                     {QStringLiteral("boxHeight"), box.height()}});
  const QVariant answer = co_await std::move(asking);
  co_return answer.typeId() == QMetaType::Bool&& answer.toBool();
}
