// ChatExtras: forwarding an item to other conversations, and the notes-to-self
// conversation with its own copies of files in the cloud folder.
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QThreadPool>
#include <exception>

#include "files.h"
#include "ignore.h"
#include "node/chat_node_cards.h"
#include "node/chat_node_extras.h"
#include "node/chat_node_files.h"
#include "node/chat_node_groups.h"
#include "wire/protocol.h"

namespace {

const QString kCloudGuard = QStringLiteral("xoá file trong Cloud của tôi");

// Bytes moved per read and write of a copy.
constexpr qint64 kCopyBlock = 1024 * 1024;

ChatActionException refusal(const char16_t* text) { return ChatActionException(QString::fromUtf16(text)); }

// Streams the source into the target (which exists, empty) on a worker thread and flushes
// it to disk; gives the number of bytes copied. Raises the file system's error.
QCoro::Task<qint64> copyOnWorker(QString source, QString target) {
  async::Completion<qint64> copied;
  QThreadPool::globalInstance()->start([copied, source, target]() mutable {
    std::exception_ptr error;
    qint64 total = 0;
    try {
      files::File in = files::File::open(source, files::Mode::Read);
      files::File out = files::File::open(target, files::Mode::Write);
      QByteArray block(kCopyBlock, Qt::Uninitialized);
      for (;;) {
        const qint64 read = in.readInto(block.data(), block.size());
        if (read == 0) break;
        out.write(block.constData(), read);
        total += read;
      }
      out.fsync();
      out.close();
    } catch (...) {
      error = std::current_exception();
    }
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [copied, error, total]() mutable {
          if (error)
            copied.fail(error);
          else
            copied.complete(total);
        },
        Qt::QueuedConnection);
  });
  const qint64 total = co_await copied.wait();
  co_return total;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Notes to self

QString ChatExtras::_cloudDir() const { return QDir(_node.store().dataDir).filePath(QStringLiteral("cloud")); }

QCoro::Task<QString> ChatExtras::_reserveIn(QString folder, QString name) {
  co_return chat_node::reserveUniqueFile(folder, name);
}

QCoro::Task<ChatItem> ChatExtras::_addSelfItem(bool forwarded, std::optional<ReplyRef> reply,
                                               std::optional<QString> text, std::optional<QString> file,
                                               std::optional<ContactCard> card) {
  QPointer<QObject> alive(_node.context());
  std::optional<FileInfo> info;
  if (file) {
    files::File::open(*file, files::Mode::Read).close();  // a source that cannot be read goes to the caller
    const QString folder = _cloudDir();
    files::makeDirs(folder);
    QCoro::Task<QString> reserving = _reserveIn(folder, chat_node::safeFileName(QFileInfo(*file).fileName()));
    const QString copy = co_await std::move(reserving);
    if (!alive) throw chat_node::Stopped();
    qint64 size = 0;
    std::exception_ptr failure;
    try {
      QCoro::Task<qint64> copying = copyOnWorker(*file, copy);
      size = co_await std::move(copying);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure || !alive || _node.isStopped()) {
      // No item will name the reserved file.
      ignore::call("a reserved copy left behind names no item", [&copy] { files::remove(copy); });

      if (failure) std::rethrow_exception(failure);
      throw chat_node::Stopped();
    }
    info = FileInfo{
        .name = QFileInfo(*file).fileName(), .size = size, .path = copy, .state = FileState::done, .transferred = size};
  }
  ChatItem item(_node._newId(), true, _node.identity().id(), _node._now(),
                {.text = std::move(text),
                 .file = std::move(info),
                 .status = MessageStatus::seen,
                 .replyTo = std::move(reply),
                 .forwarded = forwarded,
                 .card = std::move(card)});
  co_return ChatItem(_node._addItem(std::move(item)));  // a copy: co_return of an lvalue would move it
}

QCoro::Task<void> ChatExtras::_deleteCloudCopy(ChatItem item) {
  const FileInfo* file = item.file();
  if (!file || !file->path || file->path->isEmpty()) co_return;
  const QString path = *file->path;
  const QString folder = _cloudDir();
  QCoro::Task<void> step = _node._guard(kCloudGuard, [path, folder]() -> QCoro::Task<void> {
    // Both sides canonical (links resolved), and the folder with its separator, so that
    // neither "cloud/../x", a link out of the folder nor "cloud-x/" counts as inside.
    const QString canonicalFolder = QFileInfo(folder).canonicalFilePath();
    const QString canonical = QFileInfo(path).canonicalFilePath();
    if (canonicalFolder.isEmpty() || canonical.isEmpty()) co_return;  // nothing there
    if (!canonical.startsWith(canonicalFolder + QLatin1Char('/'))) co_return;
    files::remove(canonical);
  });
  co_await std::move(step);
}

QCoro::Task<void> ChatExtras::_deleteCloudFolder() {
  const QString folder = _cloudDir();
  QCoro::Task<void> step = _node._guard(kCloudGuard, [folder]() -> QCoro::Task<void> {
    QDir dir(folder);
    if (dir.exists() && !dir.removeRecursively())
      throw std::runtime_error(("remove " + folder + ": not everything could be deleted").toStdString());
    co_return;
  });
  co_await std::move(step);
}

// ---------------------------------------------------------------------------------------
// Forwarding

QCoro::Task<QList<ChatItem>> ChatExtras::forward(QString conversation, QString itemId, QStringList targets) {
  QPointer<QObject> alive(_node.context());
  const ChatItem* found = _node._find(conversation, itemId);
  if (!found) throw refusal(u"Không tìm thấy tin nhắn để chuyển tiếp.");
  if (found->recalled()) throw refusal(u"Tin nhắn đã thu hồi, không chuyển tiếp được.");
  if (found->system()) throw refusal(u"Thông báo hệ thống không chuyển tiếp được.");
  const ChatItem item = *found;

  // What goes: the card, else the file, else the text.
  const std::optional<ContactCard> card = item.card();
  std::optional<QString> source;
  QString text;
  if (!card) {
    if (const FileInfo* file = item.file()) {
      const bool usable = file->path && !file->path->isEmpty() && (item.out() || file->state == FileState::done);
      const QFileInfo there(usable ? *file->path : QString());
      if (!usable || !there.isFile() || there.size() != file->size)
        throw refusal(u"File chưa tải xong về máy này nên chưa chuyển tiếp được.");
      source = *file->path;
    } else {
      text = item.text().value_or(QString());
      if (text.isEmpty()) throw refusal(u"Tin nhắn trống, không có gì để chuyển tiếp.");
    }
  }

  QStringList unique;
  for (const QString& target : targets)
    if (!unique.contains(target)) unique.append(target);
  if (unique.isEmpty()) throw refusal(u"Chưa chọn nơi nhận.");

  // Every target is checked before anything is sent.
  for (const QString& target : unique) {
    if (card) _node.cards()._checkCardTarget(*card, target);
    if (isSelfConversation(target)) continue;
    if (const std::optional<QString> gid = models::groupIdOf(target)) {
      const Group* group = _node.store().group(*gid);
      if (!group || !_node.groups().isActiveGroup(*group)) throw refusal(u"Bạn không còn ở trong một nhóm đã chọn.");
      continue;
    }
    if (!protocol::isPeerId(target) || _node.isBlocked(target))
      throw refusal(u"Một người nhận đã chọn không hợp lệ hoặc đã bị chặn.");
  }

  QList<ChatItem> made;
  for (const QString& target : unique) {
    if (card) {
      QCoro::Task<std::optional<ChatItem>> sending = _node.cards().sendContactCard(target, card->uid, true);
      const std::optional<ChatItem> sent = co_await std::move(sending);
      if (!alive) throw chat_node::Stopped();
      if (sent) made.append(*sent);
      continue;
    }
    if (const std::optional<QString> gid = models::groupIdOf(target)) {
      std::optional<ChatItem> sent;
      if (source) {
        QCoro::Task<std::optional<ChatItem>> sending = _node.groups()._sendGroupFileItem(*gid, *source, true);
        sent = co_await std::move(sending);
      } else {
        GroupTextOptions options;
        options.forwarded = true;
        QCoro::Task<std::optional<ChatItem>> sending = _node.groups()._sendGroupTextItem(*gid, text, options);
        sent = co_await std::move(sending);
      }
      if (!alive) throw chat_node::Stopped();
      if (sent) made.append(*sent);
      continue;
    }
    if (source) {
      QCoro::Task<ChatItem> sending = _node.files()._sendDirectFile(target, *source, std::nullopt, true);
      made.append(co_await std::move(sending));
    } else {
      QCoro::Task<ChatItem> sending = _node._sendDirectText(target, text, std::nullopt, true);
      made.append(co_await std::move(sending));
    }
    if (!alive) throw chat_node::Stopped();
  }
  co_return made;
}
