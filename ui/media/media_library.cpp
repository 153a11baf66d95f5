/*
 * Turns the media messages of one conversation into the rows of a tabbed dialog and carries a tap
 * on a row back to its message. rebuild() asks the node for each tab's entries, _rowsOf groups
 * them by month and flattens them into maps, and the row models are updated only when the result
 * differs from the last one. The tab number is the shared index of kTabs, _rowModels, _entries and
 * _pages. Rows carry that number and a running index, which activate and secondary pass to
 * entry(), so the rows and _entries have to come from the same lists.
 */
#include "media_library.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QQuickItem>
#include <QUrl>

#include "app_host.h"
#include "async.h"
#include "dialogs.h"
#include "image_grid.h"
#include "image_viewer.h"
#include "node/chat_node.h"
#include "node/chat_node_groups.h"
#include "widgets.h"

namespace media_panel {

const QList<Tab> kTabs = {
    {MediaKind::image, QCoreApplication::translate("media_library", "Ảnh"), QStringLiteral("image"),
     QCoreApplication::translate("media_library", "Chưa có ảnh nào được gửi trong cuộc trò chuyện này.")},
    {MediaKind::video, QStringLiteral("Video"), QStringLiteral("movie"),
     QCoreApplication::translate("media_library", "Chưa có video nào được gửi.")},
    {MediaKind::link, QStringLiteral("Link"), QStringLiteral("link"),
     QCoreApplication::translate("media_library", "Chưa có đường dẫn nào được nhắc tới.")},
    {MediaKind::file, QStringLiteral("File"), QStringLiteral("description"),
     QCoreApplication::translate("media_library", "Chưa có tài liệu nào được gửi.")},
};

// The key is both the heading text and the identity of a group, so the year suffix also keeps the
// same month of two years apart. With currentYear 2025, a date in March 2024 gives "Tháng 3/2024"
// and one in March 2025 gives "Tháng 3".
QString monthKey(const QDate& date, int currentYear) {
  QString key = QCoreApplication::translate("media_library", "Tháng ") + QString::number(date.month());
  if (date.year() != currentYear) key += QLatin1Char('/') + QString::number(date.year()).rightJustified(4, u'0');
  return key;
}

QList<MonthGroup> groupByMonth(const QList<MediaEntry>& entries, const timing::Clock& clock) {
  // The year comes from the node's clock in local time, as the message dates do, so both sides
  // change year at the same local midnight.
  const int year = QDateTime::fromMSecsSinceEpoch(clock.nowMs()).toLocalTime().date().year();
  QList<MonthGroup> groups;
  for (const MediaEntry& e : entries) {
    const QString key = monthKey(models::toLocalDateTime(e.item.ts()).date(), year);
    // The search covers all groups so far, not just the last one, so a month gets one group even
    // if its entries are not adjacent.
    auto it = std::find_if(groups.begin(), groups.end(), [&](const MonthGroup& g) { return g.key == key; });
    if (it == groups.end()) {
      groups.append(MonthGroup{key, {}});
      // The iterator is taken again because append may move the list's storage and leave the old
      // one dangling.
      it = groups.end() - 1;
    }
    it->entries.append(e);
  }
  return groups;
}

int columnsFor(double windowWidth) { return windowWidth >= kWideFrom ? 4 : 3; }
// The lower bound of 0 matters for small windows, including the width of 0 the model starts with:
// 20 - 32 would otherwise give a width of -12.
double dialogWidth(double windowWidth) { return std::max(0.0, std::min(windowWidth - 32, 760.0)); }
double dialogHeight(double windowHeight) { return std::max(0.0, std::min(windowHeight - 80, 620.0)); }
// A window of 800 gives 4 columns and a dialog of 760, so (760 - 40 - 24) / 4 = 174. A window of
// 400 gives 3 columns and a dialog of 368, so (368 - 40 - 16) / 3 = 104. At width 0 the sum is
// negative and the side becomes 0.
double cellSide(double windowWidth) {
  const int columns = columnsFor(windowWidth);
  return std::max(0.0, (dialogWidth(windowWidth) - 2 * kListInset - (columns - 1) * kCellGap) / columns);
}

QString conversationName(ChatNode& node, const QString& conversationId) {
  if (models::isGroupConversation(conversationId)) {
    // The group lookup takes the conversation id without its first two characters.
    const std::optional<Group> group = node.groups().group(conversationId.mid(2));
    return group ? group->name() : kGroupFallback();
  }
  const PeerPtr peer = node.peer(conversationId);
  return peer ? peer->contact().name : kConversationFallback();
}

QString authorName(ChatNode& node, const ChatItem& item) {
  if (item.out()) return kYou();
  return node.groups().memberName(item.author().value_or(item.peer()));
}

// An item without a file still gets a tooltip, with an empty name and a size of 0.
QString cellTooltip(const ChatItem& item, const timing::Clock& clock) {
  const FileInfo* file = item.file();
  const QString name = file ? file->name : QString();
  const qint64 size = file ? file->size : 0;
  return name + QLatin1Char('\n') + widgets::formatSize(size) + QStringLiteral(" · ") +
         widgets::formatTime(item.ts(), clock);
}

// The disk is checked on each call, so a file deleted since the last rebuild counts as missing
// when it is tapped. A directory at that path does not count as a file.
std::optional<QString> _localPath(const ChatItem& item) {
  const FileInfo* file = item.file();
  if (file == nullptr || !file->path || file->path->isEmpty()) return std::nullopt;
  if (!QFileInfo(*file->path).isFile()) return std::nullopt;
  return *file->path;
}

QCoro::Task<void> showMediaLibrary(QObject* context, ChatNode* node, QString conversationId) {
  if (node == nullptr) co_return;
  // The model has no parent, so this coroutine owns it and has to delete it once the dialog has
  // closed.
  auto* model = new MediaLibraryModel(node, std::move(conversationId));
  // The model may be destroyed while the dialog is awaited; the guard then turns null and the
  // deletion below is skipped.
  const QPointer<MediaLibraryModel> guard(model);
  QVariantMap properties;
  properties.insert(QStringLiteral("vm"), QVariant::fromValue<QObject*>(model));
  co_await dialogs::showModal(context, QStringLiteral("media/MediaLibrary.qml"), properties);
  if (guard) guard->deleteLater();
}

}  // namespace media_panel

using namespace media_panel;

namespace {

// Gives an empty name for a kind that has no tab.
QString kindIcon(MediaKind kind) {
  for (const Tab& t : kTabs)
    if (t.kind == kind) return t.icon;
  return QString();
}

}  // namespace

MediaLibraryModel::MediaLibraryModel(ChatNode* node, QString conversationId, QObject* parent)
    : NodeViewModel(parent), _conversationId(std::move(conversationId)) {
  // The row models must exist before the first rebuild(), which indexes them by tab. They are
  // children of this model and are deleted with it.
  for (qsizetype tab = 0; tab < kTabs.size(); ++tab)
    _rowModels << new KeyedRowsModel(QStringLiteral("key"), {QStringLiteral("key")}, this);
  // The node is set before rebuild() runs, since the lists are read from it. The direct call at
  // the end fills the pages without waiting for a first change.
  setNode(node);
  connect(this, &NodeViewModel::nodeChanges, this, &MediaLibraryModel::rebuild);
  rebuild();
}

QVariantList MediaLibraryModel::tabs() const {
  QVariantList out;
  for (const Tab& t : kTabs) out << QVariantMap{{QStringLiteral("label"), t.label}, {QStringLiteral("icon"), t.icon}};
  return out;
}

void MediaLibraryModel::setWindowWidth(double width) {
  // An unchanged width sends no signal, which spares the bindings on windowWidth, columns and
  // cellSide, as all three are notified by columnsChanged.
  if (width == _windowWidth) return;
  _windowWidth = width;
  Q_EMIT columnsChanged();
}

// The pointer leads into _entries and is valid only until the next rebuild() replaces those lists,
// so work that outlives the call needs its own copy.
const MediaEntry* MediaLibraryModel::entry(int tab, int index) const {
  if (tab < 0 || tab >= _entries.size() || index < 0 || index >= _entries[tab].size()) return nullptr;
  return &_entries[tab][index];
}

// The node reports every change (presence, typing, other conversations); the lists are
// handed to the views only when what they show differs, so a tab keeps its scroll
// position through changes that do not touch this conversation's media.
void MediaLibraryModel::rebuild() {
  QList<QList<MediaEntry>> entriesNext;
  QVariantList pagesNext;
  ChatNode* node = liveChatNode();
  const bool live = node != nullptr;
  const QString subtitle = live ? conversationName(*node, _conversationId) : QString();
  for (int tab = 0; tab < kTabs.size(); ++tab) {
    // Without a live node each tab gets an empty list, so the pages are still built, with their
    // empty texts, and the old rows disappear.
    QList<MediaEntry> entries = live ? node->media(_conversationId, kTabs[tab].kind) : QList<MediaEntry>();
    pagesNext << QVariantMap{{QStringLiteral("empty"), entries.isEmpty()},
                             {QStringLiteral("emptyText"), kTabs[tab].emptyText},
                             {QStringLiteral("rows"), _rowsOf(tab, entries)},
                             {QStringLiteral("rowModel"), QVariant::fromValue<QObject*>(_rowModels[tab])}};
    entriesNext << std::move(entries);
  }
  // The entries are replaced even when the pages turn out equal, because an item can change in
  // ways the rows do not show and activate works on the item itself. It happens before the views
  // are told, so that a row's index is looked up in the lists it was built from.
  _entries = std::move(entriesNext);
  // On the first run _pages is empty while pagesNext holds one page per tab, so the first result
  // always gets through.
  if (subtitle == _subtitle && pagesNext == _pages) return;
  _subtitle = subtitle;
  _pages = std::move(pagesNext);
  for (int tab = 0; tab < _pages.size(); ++tab) {
    QList<QVariantMap> rows;
    for (const QVariant& row : _pages[tab].toMap().value(QStringLiteral("rows")).toList()) rows << row.toMap();
    _rowModels[tab]->setRows(rows);
  }
  Q_EMIT changed();
}

QVariantList MediaLibraryModel::_rowsOf(int tab, const QList<MediaEntry>& entries) const {
  QVariantList rows;
  ChatNode* node = chatNode();
  if (entries.isEmpty() || node == nullptr) return rows;
  const timing::Clock& clock = node->clock();
  // Each row and cell carries the view-model for its delegate.
  const QVariant self = QVariant::fromValue<QObject*>(const_cast<MediaLibraryModel*>(this));
  // Counts entries across the months and leaves headers out: months of 2 and 3 entries get 0 and
  // 1, then 2, 3 and 4. This equals the position in entries because the list is ordered by time
  // and each month is one unbroken stretch. Sorting inside a group would make a tap open the wrong
  // item.
  int index = 0;
  for (const MonthGroup& group : groupByMonth(entries, clock)) {
    rows << QVariantMap{
        {QStringLiteral("key"), QStringLiteral("h:") + group.key},
        {QStringLiteral("type"), QStringLiteral("header")},
        {QStringLiteral("vm"), self},
        {QStringLiteral("text"), group.key + QStringLiteral(" · ") + QString::number(group.entries.size())}};
    // A month of pictures is a single grid row holding all its cells, whereas the other kinds get
    // one row per entry. The prefixes "h:" and "g:" keep the header and the grid of the same month
    // apart.
    if (kTabs[tab].kind == MediaKind::image) {
      QVariantList cells;
      for (const MediaEntry& e : group.entries) {
        const std::optional<QString> path = _localPath(e.item);
        cells << QVariantMap{{QStringLiteral("vm"), self},
                             {QStringLiteral("tab"), tab},
                             {QStringLiteral("index"), index++},
                             {QStringLiteral("source"), path ? QUrl::fromLocalFile(*path) : QUrl()},
                             {QStringLiteral("tooltip"), cellTooltip(e.item, clock)}};
      }
      rows << QVariantMap{{QStringLiteral("key"), QStringLiteral("g:") + group.key},
                          {QStringLiteral("type"), QStringLiteral("grid")},
                          {QStringLiteral("vm"), self},
                          {QStringLiteral("cells"), cells}};
      continue;
    }
    for (const MediaEntry& e : group.entries) {
      const QString who = authorName(*node, e.item);
      const QString time = widgets::formatTime(e.item.ts(), clock);
      const bool link = e.kind == MediaKind::link;
      const FileInfo* file = e.item.file();
      QString title, subtitle;
      if (link) {
        title = e.link.value_or(QString());
        subtitle = who + QStringLiteral(" · ") + time;
      } else {
        title = file ? file->name : QString();
        subtitle =
            widgets::formatSize(file ? file->size : 0) + QStringLiteral(" · ") + who + QStringLiteral(" · ") + time;
      }
      rows << QVariantMap{{QStringLiteral("key"), QStringLiteral("e:") + e.item.id()},
                          {QStringLiteral("type"), QStringLiteral("entry")},
                          {QStringLiteral("vm"), self},
                          {QStringLiteral("tab"), tab},
                          {QStringLiteral("index"), index++},
                          {QStringLiteral("icon"), kindIcon(e.kind)},
                          {QStringLiteral("title"), title},
                          {QStringLiteral("subtitle"), subtitle},
                          {QStringLiteral("local"), !link && _localPath(e.item).has_value()},
                          {QStringLiteral("link"), link}};
    }
  }
  return rows;
}

void MediaLibraryModel::activate(int tab, int index) {
  const MediaEntry* e = entry(tab, index);
  if (e == nullptr || !chatNode()) return;
  // The item is copied because a rebuild can replace _entries while the viewer task is still
  // running.
  const ChatItem item = e->item;
  // Links are handled before the path check: a message with a link may have no file, and would
  // otherwise end up in the download branch.
  if (e->kind == MediaKind::link) {
    const QString link = e->link.value_or(QString());
    async::guard(QStringLiteral("mở đường dẫn"), [link]() -> QCoro::Task<void> {
      QCoro::Task<bool> opening = widgets::openLink(link);
      co_await std::move(opening);  // its answer is not shown
    });
    return;
  }
  const std::optional<QString> path = _localPath(item);
  if (!path) {
    image_grid::_fetch(*chatNode(), item, QStringLiteral("tải tệp nhóm"), QStringLiteral("nhận tệp"));
    return;
  }
  if (e->kind == MediaKind::image) {
    // Both objects can go away before the task runs. It gives up without the node, while the view
    // is passed on even if it has become null.
    QPointer<ChatNode> node(chatNode());
    QPointer<QObject> view(this->view());
    async::guard(QStringLiteral("mở ảnh"), [node, view, item]() -> QCoro::Task<void> {
      if (!node) co_return;
      QCoro::Task<void> showing = image_viewer::showImageViewer(view.data(), node.data(), item);
      co_await std::move(showing);
    });
    return;
  }
  const QString file = *path;
  async::guard(QStringLiteral("mở tệp"), [file]() -> QCoro::Task<void> {
    QCoro::Task<void> opening = widgets::openPath(file);
    co_await std::move(opening);
  });
}

// Takes the same decisions in the same order as activate, but an existing file of any kind is
// shown in its folder, pictures included.
void MediaLibraryModel::secondary(int tab, int index) {
  const MediaEntry* e = entry(tab, index);
  if (e == nullptr || !chatNode()) return;
  if (e->kind == MediaKind::link) {
    const QString link = e->link.value_or(QString());
    async::guardCall(QStringLiteral("chép đường dẫn"), [link] {
      host::Clipboard* clipboard = app_host::services().clipboard;
      // Thrown inside guardCall, so a missing clipboard is reported there as a failed action and
      // does not leave this method as an exception.
      if (clipboard == nullptr) throw host::ServiceError("no clipboard here");
      clipboard->setText(link);
    });
    return;
  }
  const std::optional<QString> path = _localPath(e->item);
  if (!path) {
    image_grid::_fetch(*chatNode(), e->item, QStringLiteral("tải tệp nhóm"), QStringLiteral("nhận tệp"));
    return;
  }
  const QString file = *path;
  async::guard(QStringLiteral("mở thư mục"), [file]() -> QCoro::Task<void> {
    QCoro::Task<void> revealing = widgets::revealPath(file);
    co_await std::move(revealing);
  });
}
