// SelfNotes: the notes-to-self conversation with its own copies of files in the cloud folder.
#include "node/chat_node_self_notes.h"
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QThreadPool>
#include <exception>

#include "files.h"
#include "ignore.h"
#include "node/chat_node.h"
#include "node/chat_node_files.h"

namespace {

const QString kCloudGuard = QStringLiteral("xoá file trong Cloud của tôi");

// Bytes moved per read and write of a copy.
constexpr qint64 kCopyBlock = 1024 * 1024;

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

QString SelfNotes::cloudDir() const { return QDir(_store.dataDir).filePath(QStringLiteral("cloud")); }

QCoro::Task<QString> SelfNotes::reserveIn(QString folder, QString name) {
  co_return chat_node::reserveUniqueFile(folder, name);
}

QCoro::Task<ChatItem> SelfNotes::addSelfItem(bool forwarded, std::optional<ReplyRef> reply, std::optional<QString> text,
                                             std::optional<QString> file, std::optional<ContactCard> card) {
  QPointer<QObject> alive(_context.context());
  std::optional<FileInfo> info;
  if (file) {
    files::File::open(*file, files::Mode::Read).close();  // a source that cannot be read goes to the caller
    const QString folder = cloudDir();
    files::makeDirs(folder);
    QCoro::Task<QString> reserving = reserveIn(folder, chat_node::safeFileName(QFileInfo(*file).fileName()));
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
    if (failure || !alive || _context.isStopped()) {
      // No item will name the reserved file.
      ignore::call("a reserved copy left behind names no item", [&copy] { files::remove(copy); });

      if (failure) std::rethrow_exception(failure);
      throw chat_node::Stopped();
    }
    info = FileInfo{
        .name = QFileInfo(*file).fileName(), .size = size, .path = copy, .state = FileState::done, .transferred = size};
  }
  ChatItem item(_context._newId(), true, _context.identity().id(), _context._now(),
                {.text = std::move(text),
                 .file = std::move(info),
                 .status = MessageStatus::seen,
                 .replyTo = std::move(reply),
                 .forwarded = forwarded,
                 .card = std::move(card)});
  co_return ChatItem(_items._addItem(std::move(item)));  // a copy: co_return of an lvalue would move it
}

QCoro::Task<void> SelfNotes::deleteCloudCopy(ChatItem item) {
  const FileInfo* file = item.file();
  if (!file || !file->path || file->path->isEmpty()) co_return;
  const QString path = *file->path;
  const QString folder = cloudDir();
  QCoro::Task<void> step = _context._guard(kCloudGuard, [path, folder]() -> QCoro::Task<void> {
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

QCoro::Task<void> SelfNotes::deleteCloudFolder() {
  const QString folder = cloudDir();
  QCoro::Task<void> step = _context._guard(kCloudGuard, [folder]() -> QCoro::Task<void> {
    QDir dir(folder);
    if (dir.exists() && !dir.removeRecursively())
      throw std::runtime_error(("remove " + folder + ": not everything could be deleted").toStdString());
    co_return;
  });
  co_await std::move(step);
}
