#pragma once
// The media library of one conversation: a dialog with four tabs (pictures, videos, links,
// other files), each grouped by month, newest first. From it a picture opens in the
// viewer, an incoming file is downloaded, a file is opened or shown in the file manager,
// a link is opened or copied. Rebuilt from the node's media queries on every change.
//
// QML side: media/MediaLibrary.qml (a ModalDialog) over MediaLibraryModel.
#include <QCoreApplication>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <optional>
#include <qcorotask.h>

#include "keyed_rows.h"
#include "node_view_model.h"
#include "records/models.h"
#include "services/media.h"
#include "timing.h"

class ChatNode;

namespace media_panel {

// One tab: the kind it lists, its label, its icon (a Material icon name) and the text of
// an empty list. kTabs is in display order.
struct Tab {
  MediaKind kind;
  QString label;
  QString icon;
  QString emptyText;
};
extern const QList<Tab> kTabs;

inline QString kTitle() { return QCoreApplication::translate("media_library", "Kho ảnh và tệp"); }
inline QString kGroupFallback() { return QCoreApplication::translate("media_library", "Nhóm"); }
inline QString kConversationFallback() { return QCoreApplication::translate("media_library", "Cuộc trò chuyện"); }
inline QString kYou() { return QCoreApplication::translate("media_library", "Bạn"); }
inline QString kDownload() { return QCoreApplication::translate("media_library", "Tải về"); }
inline constexpr double kWideFrom = 600;
inline constexpr double kCellGap = 8;

// Month groups of a list: the key and the entries, in order of first appearance.
struct MonthGroup {
  QString key;
  QList<MediaEntry> entries;
};

// "Tháng <n>", with "/<yyyy>" when the year is not the current one.
QString monthKey(const QDate& date, int currentYear);
// The entries grouped by the month of the message's local time, in order of first
// appearance (the list is newest first, so the newest month comes first).
QList<MonthGroup> groupByMonth(const QList<MediaEntry>& entries, const timing::Clock& clock);
// Pictures per row: 4 when the window is at least 600 px wide, else 3.
int columnsFor(double windowWidth);
// The dialog's size in a window of that size: min(width - 32, 760) by min(height - 80, 620).
double dialogWidth(double windowWidth);
double dialogHeight(double windowHeight);
// The side of a square picture: the dialog's width less 20 px on each side, shared by the
// row's pictures and the 8 px gaps between them.
double cellSide(double windowWidth);
inline constexpr double kListInset = 20;

// The line under the title: the group's name ("Nhóm" when it is not found), else the
// peer's contact name ("Cuộc trò chuyện" without a peer entry, as for one's own notes).
QString conversationName(ChatNode& node, const QString& conversationId);
// "Bạn" for the user's own message, else the member name of its author (or of the
// conversation's peer when there is no author).
QString authorName(ChatNode& node, const ChatItem& item);
// The file's name, a line break, then "<size> · <time>".
QString cellTooltip(const ChatItem& item, const timing::Clock& clock);

// The item's file path when it has a file with a path and a file exists there now.
std::optional<QString> _localPath(const ChatItem& item);

// Shows the library over the window of `context`; completes when it closes.
QCoro::Task<void> showMediaLibrary(QObject* context, ChatNode* node, QString conversationId);

}  // namespace media_panel

// The library's view-model, made by media_panel::showMediaLibrary.
//   tabs   [{label, icon}] in display order
//   pages  one per tab: {empty, emptyText, rows, rowModel}, rowModel holding the rows as
//          an item model changed in place (a new picture leaves the list where it was),
//          each row with its "key", as the list of
//            {type: "header", vm, text}
//            {type: "grid", vm, cells: [{vm, tab, index, source (file URL or ""), tooltip}]}
//            {type: "entry", vm, tab, index, icon, title, subtitle, local, link}
//          (vm: this model, for the delegates)
class MediaLibraryModel : public NodeViewModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by media_panel::showMediaLibrary")
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
  Q_PROPERTY(QVariantList tabs READ tabs CONSTANT)
  Q_PROPERTY(QVariantList pages READ pages NOTIFY changed)
  Q_PROPERTY(double windowWidth READ windowWidth WRITE setWindowWidth NOTIFY columnsChanged)
  Q_PROPERTY(int columns READ columns NOTIFY columnsChanged)
  Q_PROPERTY(double cellSide READ cellSide NOTIFY columnsChanged)

 public:
  MediaLibraryModel(ChatNode* node, QString conversationId, QObject* parent = nullptr);

  QString title() const { return media_panel::kTitle(); }
  QString subtitle() const { return _subtitle; }
  QVariantList tabs() const;
  QVariantList pages() const { return _pages; }
  double windowWidth() const { return _windowWidth; }
  void setWindowWidth(double width);
  int columns() const { return media_panel::columnsFor(_windowWidth); }
  double cellSide() const { return media_panel::cellSide(_windowWidth); }

  // The entry of a tab as last built; null when out of range.
  const MediaEntry* entry(int tab, int index) const;
  // A tap on a cell or a row: a picture opens in the viewer, a file opens, a link opens;
  // what is not on this computer is downloaded.
  Q_INVOKABLE void activate(int tab, int index);
  // The row's end button: copies a link, reveals a file, downloads what is missing.
  Q_INVOKABLE void secondary(int tab, int index);
  void rebuild();

 Q_SIGNALS:
  void changed();
  void columnsChanged();

 private:
  QVariantList _rowsOf(int tab, const QList<MediaEntry>& entries) const;

  QString _conversationId;
  QString _subtitle;
  QList<QList<MediaEntry>> _entries;  // per tab, as listed
  QVariantList _pages;
  QList<KeyedRowsModel*> _rowModels;  // per tab
  double _windowWidth = 0;
};
