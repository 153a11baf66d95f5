/*
 * Turns runs of picture messages into view-ready cells and copies the pictures that are on disk
 * into a folder. cellsOf asks readyPicturePath, tileFor and progressOf about each item separately,
 * so a cell can carry a source and a tile at once. Whether a picture counts as present is read
 * from disk at the moment of the call, not from the transfer state. savePicturesInto uses the same
 * test, picks a free name with freeFileName for each present picture, and tallies a SaveReport
 * that saveReportSentence puts into words.
 */
#include "image_grid.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QUrl>
#include <cmath>

#include "app_host.h"
#include "async.h"
#include "files.h"
#include "node/chat_node.h"
#include "node/chat_node_groups.h"
#include "records/reactions.h"
#include "services/media.h"
#include "store/app_log.h"
#include "widgets.h"

namespace image_grid {

bool isGridPicture(const ChatItem& item) {
  // The null test must stay ahead of the name lookup, which dereferences the file.
  return !item.system() && !item.recalled() && item.file() != nullptr && !item.replyTo() &&
         media::kindForFileName(item.file()->name) == MediaKind::image;
}

std::optional<QString> readyPicturePath(const ChatItem& item) {
  // A recalled message yields no path even if its file is still on disk.
  if (item.recalled() || item.file() == nullptr || !item.file()->path || item.file()->path->isEmpty())
    return std::nullopt;
  const QFileInfo info(*item.file()->path);
  // Checked against the disk because a recorded path can outlive its file. A directory at that
  // path is refused too.
  if (!info.exists() || !info.isFile()) return std::nullopt;
  return *item.file()->path;
}

int columnsFor(int pictures) { return pictures == 2 || pictures == 4 ? 2 : 3; }

// Room below zero gives 0, and 500 gives kMaxWidth, 360.
double gridWidth(double available) { return std::max(0.0, std::min(available, kMaxWidth)); }

double cellSide(double available, int pictures) {
  const int c = columnsFor(pictures);
  // The gaps between columns come off before dividing: at full width, 3 columns give (360 - 2 * 3)
  // / 3 = 118 and 2 columns give (360 - 3) / 2 = 178.5. The outer max keeps a grid narrower than
  // its gaps from getting a negative side.
  return std::max(0.0, (gridWidth(available) - (c - 1) * kGap) / c);
}

PictureTile tileFor(const ChatItem& item) {
  const FileInfo* f = item.file();
  if (f == nullptr)
    return {QStringLiteral("image_not_supported"), QCoreApplication::translate("image_grid", "Không có ảnh")};
  // Only the transfer state is consulted here, not the disk, so the label for done fits only when
  // readyPicturePath has found nothing.
  switch (f->state) {
    case FileState::pending:
      return {QStringLiteral("schedule"), QCoreApplication::translate("image_grid", "Chờ gửi")};
    // An offer can be acted on only by its receiver: the sender gets a waiting tile without an
    // action, the receiver a fetch.
    case FileState::offered:
      if (item.out()) return {QStringLiteral("schedule"), QCoreApplication::translate("image_grid", "Chờ nhận")};
      return {QStringLiteral("download"), QCoreApplication::translate("image_grid", "Tải về"),
              PictureTile::Action::fetch};
    case FileState::transferring:
      return {QStringLiteral("downloading"), QCoreApplication::translate("image_grid", "Đang tải")};
    case FileState::done:
      return {QStringLiteral("image_not_supported"), QCoreApplication::translate("image_grid", "Không còn trên máy")};
    case FileState::declined:
      return {QStringLiteral("block"), QCoreApplication::translate("image_grid", "Đã từ chối")};
    // Leaves the switch because the answer depends on direction: an outgoing picture is sent again
    // (retry), an incoming one is downloaded again (fetch).
    case FileState::failed:
      break;
  }
  if (item.out())
    return {QStringLiteral("refresh"), QCoreApplication::translate("image_grid", "Gửi lại"),
            PictureTile::Action::retry};
  return {QStringLiteral("refresh"), QCoreApplication::translate("image_grid", "Thử lại"), PictureTile::Action::fetch};
}

std::optional<double> progressOf(const ChatItem& item) {
  const FileInfo* f = item.file();
  if (f == nullptr || f->state != FileState::transferring) return std::nullopt;
  // Avoids a division by zero for an unknown or empty size. The clamp below keeps a count that
  // runs past the size at 1.
  if (f->size <= 0) return 0.0;
  return std::clamp(double(f->transferred) / double(f->size), 0.0, 1.0);
}

QString reactionChipText(const ChatItem& item) {
  if (item.reactions().isEmpty()) return {};
  const EmojiCounts tally = item.reactions().tally();
  QString text;
  int shown = 0;
  qint64 total = 0;
  // The loop goes on after the third emoji because the total covers the whole tally. Counts 2, 1,
  // 1, 1 show three emoji and " 5", while three emoji of one reaction each show no number, as 3 is
  // not above 3.
  for (const auto& [emoji, count] : tally) {
    if (shown < 3) {
      text += emoji;
      ++shown;
    }
    total += count;
  }
  if (shown == 0) return {};
  if (total > shown) text += QLatin1Char(' ') + QString::number(total);
  return text;
}

QString tooltipFor(const ChatItem& item) {
  const QString name = item.file() ? item.file()->name : QCoreApplication::translate("image_grid", "Ảnh");
  return name + QLatin1Char('\n') + widgets::formatTime(item.ts());
}

void _fetch(ChatNode& node, const ChatItem& item, const QString& groupTask, const QString& directTask) {
  // The ids are copied and the node is held weakly because the task may outlive both references.
  // Each branch checks the pointer before using the node.
  const QString conversation = item.peer(), id = item.id();
  QPointer<ChatNode> alive(&node);
  if (models::isGroupConversation(conversation)) {
    async::guard(groupTask, [alive, conversation, id]() -> QCoro::Task<void> {
      if (!alive) co_return;
      // Group conversation ids carry a two-character prefix that downloadGroupFile is not given.
      QCoro::Task<void> download = alive->groups().downloadGroupFile(conversation.mid(2), id);
      co_await std::move(download);
    });
  } else {
    async::guard(directTask, [alive, conversation, id]() -> QCoro::Task<void> {
      if (!alive) co_return;
      QCoro::Task<void> accept = alive->acceptFile(conversation, id);
      co_await std::move(accept);
    });
  }
}

QString freeFileName(const QString& folder, const QString& wanted, const QSet<QString>& taken) {
  // Reduces the wanted name to its last path component, so a name from a message cannot point
  // outside the folder: "a\b/c.png" becomes "c.png".
  QString a = QString(wanted).replace(QLatin1Char('\\'), QLatin1Char('/'));
  a = a.mid(a.lastIndexOf(QLatin1Char('/')) + 1);
  if (a.isEmpty() || a == QLatin1String(".") || a == QLatin1String("..")) a = QStringLiteral("anh.jpg");
  const qsizetype dot = a.lastIndexOf(QLatin1Char('.'));
  // A dot in first place does not start an extension, so ".png" is numbered as ".png (2)". Only
  // the last dot splits: "x.tar.gz" becomes "x.tar (2).gz".
  const QString ext = dot > 0 ? a.mid(dot) : QString();
  const QString stem = dot > 0 ? a.left(dot) : a;
  const QString base = stem.isEmpty() ? QStringLiteral("anh") : stem;
  for (qint64 n = 1;; ++n) {
    if (n > 1) a = base + QStringLiteral(" (") + QString::number(n) + QLatin1Char(')') + ext;
    // `taken` holds lower-case names, so "A.jpg" and "a.jpg" of one batch also get different names
    // where the file system tells them apart.
    if (!taken.contains(a.toLower()) && !files::exists(QDir(folder).filePath(a))) return a;
  }
}

// The list and folder are taken by value because the coroutine suspends at each copy and
// references to the caller's objects could dangle. Copies run one after another, which lets each
// name choice see the names before it.
QCoro::Task<SaveReport> savePicturesInto(QList<ChatItem> items, QString folder) {
  SaveReport report{folder};
  QSet<QString> taken;
  for (const ChatItem& item : items) {
    const std::optional<QString> p = readyPicturePath(item);
    if (!p) {
      ++report.notDownloaded;
      continue;
    }
    QString name = item.file()->name;
    if (name.isEmpty()) name = QFileInfo(*p).fileName();
    // Stands outside the try, so a failing existence check ends the batch with an exception
    // instead of counting as one failed picture.
    const QString target = freeFileName(folder, name, taken);
    try {
      // CopyOver::never covers a file that appears under the target name after freeFileName
      // looked.
      co_await widgets::copyInSlices(*p, QDir(folder).filePath(target), widgets::CopyOver::never);
      // Reserved only once the copy has succeeded; a failed one leaves the name to later pictures.
      taken.insert(target.toLower());
      ++report.saved;
    } catch (...) {
      // One failed copy is logged and counted, and the loop goes on with the next picture.
      AppLog::info(QStringLiteral("Không lưu được ảnh ") + *p + QStringLiteral(": ") +
                   async::describe(std::current_exception()));
      ++report.failed;
    }
  }
  co_return report;
}

// Joins the non-zero shortfalls with " và ". With 3 saved, 2 not downloaded and 1 failed the text
// is "Đã lưu 3 ảnh vào <folder>, bỏ qua 2 ảnh chưa tải về máy và 1 ảnh không chép được." An empty
// report has a sentence of its own.
QString saveReportSentence(const SaveReport& r) {
  QStringList parts;
  if (r.notDownloaded > 0)
    parts << QString::number(r.notDownloaded) + QCoreApplication::translate("image_grid", " ảnh chưa tải về máy");
  if (r.failed > 0)
    parts << QString::number(r.failed) + QCoreApplication::translate("image_grid", " ảnh không chép được");
  const QString joined = parts.join(QCoreApplication::translate("image_grid", " và "));
  if (r.saved == 0)
    return parts.isEmpty()
               ? QCoreApplication::translate("image_grid", "Không có ảnh nào để lưu.")
               : QCoreApplication::translate("image_grid", "Chưa lưu được ảnh nào: ") + joined + QLatin1Char('.');
  return QCoreApplication::translate("image_grid", "Đã lưu ") + QString::number(r.saved) +
         QCoreApplication::translate("image_grid", " ảnh vào ") + r.folder +
         (parts.isEmpty() ? QStringLiteral(".")
                          : QCoreApplication::translate("image_grid", ", bỏ qua ") + joined + QLatin1Char('.'));
}

QCoro::Task<std::optional<QString>> defaultPickSaveFolder() {
  host::FileDialogs* dialogs = app_host::services().fileDialogs;
  // Thrown inside the coroutine, so the caller meets it when awaiting the task.
  if (dialogs == nullptr) throw host::ServiceError("no folder dialog here");
  co_return co_await dialogs->chooseFolder(QString());
}

bool defaultHasSaveFolderPicker() { return true; }

// Mutable globals: assigning another callable redirects later calls made through them.
FolderPicker pickSaveFolder = defaultPickSaveFolder;
std::function<bool()> hasSaveFolderPicker = defaultHasSaveFolderPicker;

QVariantList cellsOf(const QList<ChatItem>& items, const QSet<QString>& pinned) {
  QVariantList out;
  out.reserve(items.size());
  for (const ChatItem& item : items) {
    const std::optional<QString> path = readyPicturePath(item);
    const PictureTile tile = tileFor(item);
    const std::optional<double> progress = progressOf(item);
    // The action crosses to the view as text; an empty string means the tile does nothing when
    // pressed.
    const char* action = tile.action == PictureTile::Action::fetch   ? "fetch"
                         : tile.action == PictureTile::Action::retry ? "retry"
                                                                     : "";
    out.append(QVariantMap{{QStringLiteral("id"), item.id()},
                           {QStringLiteral("source"), path ? QUrl::fromLocalFile(*path) : QUrl()},
                           {QStringLiteral("tileIcon"), tile.icon},
                           {QStringLiteral("tileLabel"), tile.label},
                           {QStringLiteral("tileAction"), QString::fromLatin1(action)},
                           {QStringLiteral("progress"), progress.value_or(-1.0)},
                           {QStringLiteral("pinned"), pinned.contains(item.id())},
                           {QStringLiteral("chip"), reactionChipText(item)},
                           {QStringLiteral("tooltip"), tooltipFor(item)}});
  }
  return out;
}

QString saveAllLabel(int ready) {
  return QCoreApplication::translate("image_grid", "Tải tất cả (") + QString::number(ready) +
         QCoreApplication::translate("image_grid", " ảnh)");
}

}  // namespace image_grid
