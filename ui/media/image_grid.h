#pragma once
// The picture grid: a run of two or more pictures of one author shown as one compact grid
// in the message list. The rules (which messages may join, columns and cell sizes, the
// placeholder tile of a picture that is not on this computer, the reaction chip), the
// download of a missing picture, and "save all" with its naming rule and report.
//
// QML side: PictureGrid.qml, fed by the message list model (MessageListModel).
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>
#include <qcorotask.h>

#include "records/models.h"

class ChatNode;

struct SaveReport {
  QString folder;
  int saved = 0;
  int notDownloaded = 0;
  int failed = 0;
  friend bool operator==(const SaveReport&, const SaveReport&) = default;
};

// What a cell shows without a picture on disk.
struct PictureTile {
  enum class Action { none, fetch, retry };
  QString icon;  // icon name
  QString label;
  Action action = Action::none;
  friend bool operator==(const PictureTile&, const PictureTile&) = default;
};

namespace image_grid {

inline constexpr double kMaxWidth = 360;
inline constexpr double kGap = 3;
inline constexpr double kCompactBelow = 96;

// Not system, not recalled, a file, no reply, and a file name of the image kind.
bool isGridPicture(const ChatItem& item);
// The item's file path when it is not recalled and a file exists there now.
std::optional<QString> readyPicturePath(const ChatItem& item);
// 2 for exactly 2 or 4 pictures, else 3.
int columnsFor(int pictures);
// The grid's width for that much room, and the side of one cell.
double gridWidth(double available);
double cellSide(double available, int pictures);
// The tile of a picture that is not on disk (the `_pending` choice).
PictureTile tileFor(const ChatItem& item);
// The progress of a transferring file (0 for a size of 0 or less), none otherwise.
std::optional<double> progressOf(const ChatItem& item);
// The chip's text: the first three emoji of the tally, then a blank and the total when it
// exceeds the number shown; "" without reactions.
QString reactionChipText(const ChatItem& item);
// The hover text: the file name (or "Ảnh") and the item's time on a second line.
QString tooltipFor(const ChatItem& item);
// Starts the download of an incoming file (group holders or the peer); not waited for.
// The two texts name the task in the log for a group file and for a peer's offer.
void _fetch(ChatNode& node, const ChatItem& item, const QString& groupTask = QStringLiteral("tải ảnh nhóm"),
            const QString& directTask = QStringLiteral("nhận ảnh"));

// A name inside the folder that no file has and that the batch has not taken: the base
// name of the wanted one (backslashes read as slashes; "anh.jpg" for nothing, "." or
// ".."), then "<stem> (2)<ext>", "<stem> (3)<ext>"... Raises when the existence check
// itself fails.
QString freeFileName(const QString& folder, const QString& wanted, const QSet<QString>& taken);
// Copies every picture of the list that is on disk into the folder under freeFileName,
// never replacing a file; counts what was saved, what is not on this computer and what
// failed (each failure logged at info level).
QCoro::Task<SaveReport> savePicturesInto(QList<ChatItem> items, QString folder);
QString saveReportSentence(const SaveReport& report);

// The folder picker of "save all": null when the user cancelled; raises when no dialog
// can be shown. Replaceable.
using FolderPicker = std::function<QCoro::Task<std::optional<QString>>()>;
QCoro::Task<std::optional<QString>> defaultPickSaveFolder();
bool defaultHasSaveFolderPicker();
extern FolderPicker pickSaveFolder;
extern std::function<bool()> hasSaveFolderPicker;

// The cells of a grid for the view: [{id, source (file URL or ""), tileIcon, tileLabel,
// tileAction ("", "fetch", "retry"), progress (-1 for none), pinned, chip, tooltip}].
QVariantList cellsOf(const QList<ChatItem>& items, const QSet<QString>& pinned);
// "Tải tất cả (<ready> ảnh)".
QString saveAllLabel(int ready);

}  // namespace image_grid
