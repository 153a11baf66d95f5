/*
 * Turns the messages of one conversation into the entries of a chat list, newest first, and brings
 * a view to a wanted message. A refresh takes the newest window of messages, groups them into day,
 * notice, message and gallery rows, gives the entries keys and compares those keys with the old
 * ones, so that unchanged entries stay in place. What a delegate shows is built when it is asked
 * for and kept in the entry until a refresh finds a difference or a setter such as the search
 * query drops it. User actions look their message up by id among the loaded ones and run as
 * guarded tasks on the node. The controller drives the view by calling its methods by name; a jump
 * first widens the model's window, then moves step by step and checks after each drawn frame that
 * it is still the latest jump.
 */
#include "message_list.h"

#include <QCoreApplication>
#include <QDate>
#include <QFileInfo>
#include <QImageReader>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cmath>

#include "async.h"
#include "chat_emotions.h"
#include "chat_parts.h"
#include "image_grid.h"
#include "image_viewer.h"
#include "mentions.h"
#include "node/chat_node.h"
#include "node/chat_node_extras.h"
#include "node/chat_node_groups.h"
#include "notices.h"
#include "quick_reactions.h"
#include "records/contact_card.h"
#include "scopes.h"
#include "services/media.h"
#include "store/app_log.h"
#include "widgets.h"

namespace message_list {

namespace {
// Pads with a leading zero, so 7 gives "07" and 12 stays "12".
QString two(int n) { return QString::number(n).rightJustified(2, QLatin1Char('0')); }
// Monday comes first, to match QDate::dayOfWeek() - 1. The list is static, so the translations are
// fetched at the first call and kept for the life of the process.
const QStringList& weekdays() {
  static const QStringList names{
      QCoreApplication::translate("message_list", "Thứ Hai"), QCoreApplication::translate("message_list", "Thứ Ba"),
      QCoreApplication::translate("message_list", "Thứ Tư"),  QCoreApplication::translate("message_list", "Thứ Năm"),
      QCoreApplication::translate("message_list", "Thứ Sáu"), QCoreApplication::translate("message_list", "Thứ Bảy"),
      QCoreApplication::translate("message_list", "Chủ Nhật")};
  return names;
}
}  // namespace

// Labels a date relative to the clock's today. Friday 5 January 2024 gives "Thứ Sáu, 05/01" when
// seen later in 2024 and "Thứ Sáu, 05/01/2024" when seen in 2025.
QString dayLabel(models::Time t, const timing::Clock& clock) {
  const QDate date = models::toLocalDateTime(t).date();
  const QDate today = QDateTime::fromMSecsSinceEpoch(clock.nowMs()).date();
  // Positive for past days. A date after today gives a negative number, matches neither special
  // case and gets the full label.
  const qint64 d = date.daysTo(today);
  if (d == 0) return QCoreApplication::translate("message_list", "Hôm nay");
  if (d == 1) return QCoreApplication::translate("message_list", "Hôm qua");
  QString label = weekdays().value(date.dayOfWeek() - 1) + QStringLiteral(", ") + two(date.day()) + QLatin1Char('/') +
                  two(date.month());
  if (date.year() != today.year()) label += QLatin1Char('/') + QString::number(date.year());
  return label;
}

// Hours and minutes in local time on a 24-hour clock, such as "09:05".
QString _clock(models::Time t) {
  const QTime time = models::toLocalDateTime(t).time();
  return two(time.hour()) + QLatin1Char(':') + two(time.minute());
}

QString _fullTime(models::Time t, const timing::Clock& clock) {
  return dayLabel(t, clock) + QCoreApplication::translate("message_list", " lúc ") + _clock(t);
}

// Compares local calendar dates, not a distance of 24 hours: 23:59 and 00:01 two minutes later are
// different days.
bool _sameDay(models::Time a, models::Time b) {
  return models::toLocalDateTime(a).date() == models::toLocalDateTime(b).date();
}

// An own message still waiting or failed. A file does not count as unsettled here, whatever its
// status.
bool _unsettled(const ChatItem& item) {
  return item.out() && item.file() == nullptr &&
         (item.status() == MessageStatus::pending || item.status() == MessageStatus::failed);
}

// Decides whether two neighbouring messages belong together under one sender heading. The answer
// does not depend on the order of the arguments. Since callers compare neighbours, a long run may
// span more than kRunGapMs in total as long as no single gap exceeds it.
bool _sameRun(const ChatItem& a, const ChatItem& b) {
  if (a.system() || b.system()) return false;
  if (a.recalled() != b.recalled()) return false;
  if (a.out() != b.out()) return false;
  if (a.author() != b.author()) return false;
  if (!_sameDay(a.ts(), b.ts())) return false;
  // The absolute difference is taken because a neighbour in the list may carry an earlier
  // timestamp than the message before it.
  if (std::llabs(a.tsMs() - b.tsMs()) > kRunGapMs) return false;
  // A pending or failed text stands apart from neighbours in another status, so its tick belongs
  // to it alone. Two pending texts stay together, and so do two texts with different statuses when
  // neither is pending or failed.
  if ((_unsettled(a) || _unsettled(b)) && a.status() != b.status()) return false;
  return true;
}

// Counts the pictures from index i that can share one gallery: 0 for an index out of range or an
// item that is no grid picture, 1 for a lone picture.
int _pictureRun(std::span<const ChatItem> items, qsizetype i) {
  if (i < 0 || size_t(i) >= items.size() || !image_grid::isGridPicture(items[i])) return 0;
  int k = 1;
  for (size_t j = size_t(i) + 1; j < items.size(); ++j) {
    if (!image_grid::isGridPicture(items[j]) || !_sameRun(items[j - 1], items[j])) break;
    // The run test looks at the previous picture, but the time limit is measured from the first
    // one. Without it, a chain of small gaps could grow a gallery without end. The second half
    // applies the same limit to timestamps that lie before the first.
    if (items[j].tsMs() - items[i].tsMs() > kPictureRunMs || items[j].tsMs() < items[i].tsMs() - kPictureRunMs) break;
    ++k;
  }
  return k;
}

// Groups items, oldest first, into rows that refer to them by index; the rows are valid only
// together with the same item list. For a text followed by three pictures of one run, the result
// is a day row, a message row at 0 and a gallery row with first 1 and count 3.
QList<Row> _layout(std::span<const ChatItem> items) {
  QList<Row> rows;
  const qsizetype n = qsizetype(items.size());
  for (qsizetype i = 0; i < n;) {
    const ChatItem& item = items[i];
    const ChatItem* prev = i > 0 ? &items[i - 1] : nullptr;
    // The first loaded item gets a day row even when older messages of the same day lie outside
    // the window, so the top of the list is dated too.
    if (prev == nullptr || !_sameDay(prev->ts(), item.ts())) rows.append({Row::Kind::day, i});
    if (item.system()) {
      // Empty notices and hidden markers add no row, yet they remain the neighbour of the next
      // item. As a system item is never in a run, the messages before and after them are still
      // split.
      if (!item.text().value_or(QString()).isEmpty() && !models::isHiddenMarker(item))
        rows.append({Row::Kind::notice, i});
      ++i;
      continue;
    }
    // Both 0 (no picture) and 1 (a lone picture) take the plain message path; a gallery needs at
    // least two.
    const int k = _pictureRun(items, i);
    if (k < 2) {
      Row row{Row::Kind::message, i};
      row.startsRun = prev == nullptr || !_sameRun(*prev, item);
      row.endsRun = i + 1 >= n || !_sameRun(item, items[i + 1]);
      rows.append(row);
      ++i;
    } else {
      Row row{Row::Kind::gallery, i, k};
      // The gallery's start is judged at its first picture and its end at its last, so it joins
      // the messages around it like a single bubble.
      const qsizetype last = i + k - 1;
      row.startsRun = prev == nullptr || !_sameRun(*prev, item);
      row.endsRun = last + 1 >= n || !_sameRun(items[last], items[last + 1]);
      rows.append(row);
      // Skips the pictures the gallery has taken in, which would otherwise appear a second time as
      // rows of their own.
      i += k;
    }
  }
  return rows;
}

// Up to four capital letters for the file card: "archive.tar.gz" gives "GZ" and "page.markdown"
// gives "MARK". Names without a dot, with only a leading dot or with a final dot give "FILE".
QString _extension(const QString& name) {
  const qsizetype i = name.lastIndexOf(QLatin1Char('.'));
  if (i <= 0 || i == name.size() - 1) return QStringLiteral("FILE");
  return name.mid(i + 1).toUpper().left(4);
}

// Picks the status line and the name of its colour, not the colour itself. The flag for own notes
// matters only for a finished file; any other state falls through to the normal wording.
FileStatus fileStatus(const FileInfo& f, bool mine, bool group, bool ownNotes) {
  const QString base = mine ? QStringLiteral("inkSoft") : QStringLiteral("muted");
  if (ownNotes && f.state == FileState::done)
    return {QCoreApplication::translate("message_list", "Đã cất trên máy này"), base};
  switch (f.state) {
    case FileState::pending:
      return {QCoreApplication::translate("message_list", "Chờ kết nối để gửi"), base};
    case FileState::offered:
      // The sender waits and gets the quiet base colour, while the receiver has to act and gets
      // the accent colour.
      if (mine) return {QCoreApplication::translate("message_list", "Chờ người nhận đồng ý"), base};
      return {group ? QCoreApplication::translate("message_list", "Chưa tải về")
                    : QCoreApplication::translate("message_list", "Đang chờ bạn nhận"),
              QStringLiteral("accent")};
    case FileState::transferring:
      return {widgets::formatSize(f.transferred) + QStringLiteral(" / ") + widgets::formatSize(f.size), base};
    case FileState::done:
      if (mine)
        return {group ? QCoreApplication::translate("message_list", "Đã chia sẻ với nhóm")
                      : QCoreApplication::translate("message_list", "Đã gửi"),
                base};
      return {QCoreApplication::translate("message_list", "Đã lưu vào máy"), base};
    case FileState::declined:
      return {mine ? QCoreApplication::translate("message_list", "Người nhận đã từ chối")
                   : QCoreApplication::translate("message_list", "Đã từ chối"),
              base};
    // Leaves the switch for the shared ending below, where the failure texts all use the danger
    // colour.
    case FileState::failed:
      break;
  }
  const QString danger = QStringLiteral("danger");
  if (mine) return {QCoreApplication::translate("message_list", "Truyền không thành công"), danger};
  return {group ? QCoreApplication::translate("message_list", "Chưa tải được, người gửi đang ngoại tuyến")
                : QCoreApplication::translate("message_list", "Bị ngắt giữa đường, nhận tiếp được"),
          danger};
}

// Collects the buttons in the order they are shown; several conditions may hold at once. The
// action strings are what fileAction compares against, so a new or renamed action must be changed
// in both places. An incoming offer outside a group, for example, yields "decline" and then
// "accept".
QList<FileButton> fileButtons(const FileInfo& f, bool mine, bool group, bool exists) {
  QList<FileButton> out;
  const bool offered = f.state == FileState::offered, failed = f.state == FileState::failed;
  const QString downloadGroup = QStringLiteral("downloadGroup");
  if (group && !mine && offered)
    out.append({QCoreApplication::translate("message_list", "Tải về"), true, downloadGroup});
  if (group && !mine && failed)
    out.append({QCoreApplication::translate("message_list", "Thử lại"), true, downloadGroup});
  if (!group && !mine && offered)
    out.append({QCoreApplication::translate("message_list", "Từ chối"), false, QStringLiteral("decline")});
  if (!group && !mine && offered)
    out.append({QCoreApplication::translate("message_list", "Nhận tệp"), true, QStringLiteral("accept")});
  if (!group && !mine && failed)
    out.append({QCoreApplication::translate("message_list", "Nhận tiếp"), true, QStringLiteral("accept")});
  // A running transfer can be cancelled from either side. An offer not yet answered can be
  // cancelled only by its sender outside a group.
  if (f.state == FileState::transferring || (!group && mine && offered))
    out.append({QCoreApplication::translate("message_list", "Hủy"), false, QStringLiteral("cancel")});
  if (!group && mine && failed)
    out.append({QCoreApplication::translate("message_list", "Gửi lại"), true, QStringLiteral("retry")});
  // The sender may open its file in any state as long as it exists. The receiver has to wait for
  // the done state, so a partly received file is not offered for opening.
  if (exists && (mine || f.state == FileState::done)) {
    out.append({QCoreApplication::translate("message_list", "Mở thư mục"), false, QStringLiteral("reveal")});
    out.append({QCoreApplication::translate("message_list", "Mở"), true, QStringLiteral("open")});
  }
  return out;
}

// Asks the file system anew on each call, as a file may be moved or deleted at any time. A
// directory at the path does not count.
bool fileOnDisk(const FileInfo& f) {
  if (!f.path || f.path->isEmpty()) return false;
  const QFileInfo info(*f.path);
  return info.exists() && info.isFile();
}

// The image kind comes from the file name alone, and the disk is asked last, after the cheaper
// tests. A true result also means that f.path holds a value, which _addFile relies on.
bool showsImagePreview(const FileInfo& f) {
  return media::kindForFileName(f.name) == MediaKind::image && f.state == FileState::done && fileOnDisk(f);
}

// Two of the four corners shrink to 4 where the bubble touches its run: the second and third for
// own messages, the first and fourth for others. An own message in the middle of a run gives {14,
// 4, 4, 14}; a message on its own gives 14 throughout.
QList<double> bubbleCorners(bool mine, bool startsRun, bool endsRun) {
  const double top = startsRun ? 14 : 4, bottom = endsRun ? 14 : 4;
  if (mine) return {14, top, bottom, 14};
  return {top, 14, 14, bottom};
}

// Takes 8 percent of the width within fixed limits: a width of 100 gives 12, 500 gives 40 and 1000
// gives 56.
double sideInset(double width) { return std::clamp(width * 0.08, 12.0, 56.0); }

// Works out the box for a picture from its size information, without decoding the pixels, so the
// row has its height before the picture is loaded.
QSizeF previewSize(const QString& path) {
  QImageReader reader(path);
  reader.setAutoTransform(true);
  QSize size = reader.size();
  // An unreadable picture, or a format that does not report its size, yields an invalid QSizeF
  // whose sides are -1.
  if (!size.isValid() || size.isEmpty()) return {};
  // QImageReader::size() does not take the stored orientation into account, even with auto
  // transform on. The 90 degree bit is also part of the 270 degree and the mirrored quarter-turn
  // values, so this one test covers every case in which width and height swap.
  if (reader.transformation() & QImageIOHandler::TransformationRotate90) size.transpose();
  // The factor 1.0 in the list keeps small pictures from being enlarged. A picture twice
  // kPreviewMax wide and less high is halved.
  const double scale = std::min({1.0, kPreviewMax / size.width(), kPreviewMax / size.height()});
  // Rounding a very narrow picture could give 0, so each side is kept at 1 or more.
  return {std::max(1.0, std::round(size.width() * scale)), std::max(1.0, std::round(size.height() * scale))};
}

}  // namespace message_list

// ---------------------------------------------------------------------------------------

using message_list::Row;

MessageListModel::MessageListModel(QObject* parent) : QAbstractListModel(parent), _clock(&timing::defaultClock()) {}

MessageListModel::~MessageListModel() = default;

// The model keeps only the address of the clock, which must outlive it. The flash timer was made
// for the old clock and is dropped; flash() creates one for the new clock when needed.
void MessageListModel::setClock(timing::Clock& clock) {
  _clock = &clock;
  _flashTimer.reset();
}

// Takes the node as the object QML holds and resolves it to the ChatNode that the rest of the
// model uses.
void MessageListModel::setNode(QObject* node) {
  if (_nodeObject == node) return;
  _nodeObject = node;
  setChatNode(widgets::chatNodeOf(node));
  Q_EMIT nodeChanged();
}

// Listens to the new node and rebuilds the list, also for null, which empties it of messages.
void MessageListModel::setChatNode(ChatNode* node) {
  if (_node == node) return;
  // Without this, changes of the previous node would keep triggering refreshes.
  QObject::disconnect(_changes);
  _node = node;
  if (_node) _changes = connect(_node, &ChatNode::changes, this, &MessageListModel::_scheduleRefresh);
  _scheduleRefresh();
}

void MessageListModel::setConversation(const QString& conversation) {
  if (_conversation == conversation) return;
  _conversation = conversation;
  // A window widened by scrolling or by a jump belongs to the conversation left behind; the new
  // one starts with a single step.
  _window = message_list::kWindowStep;
  Q_EMIT conversationChanged();
  _scheduleRefresh();
}

void MessageListModel::setEmptyText(const QString& text) {
  if (_emptyText == text) return;
  _emptyText = text;
  Q_EMIT emptyTextChanged();
}

// Compared as sets, so another order or a repeated id is no change. Pins affect only what rows
// show, not which entries exist, so no refresh is needed.
void MessageListModel::setPinnedIds(const QStringList& ids) {
  const QSet<QString> next(ids.begin(), ids.end());
  if (next == _pinned) return;
  _pinned = next;
  _invalidateRows();
}

// Callbacks cannot be compared with each other, but a row depends only on whether onReply is set
// (its "canReply"). The rows are dropped just when that differs.
void MessageListModel::setActions(MessageActions actions) {
  const bool replyBefore = bool(_actions.onReply);
  _actions = std::move(actions);
  if (replyBefore != bool(_actions.onReply)) _invalidateRows();
}

ListScope MessageListModel::scope() const { return {_node, _actions, _pinned}; }

// The query is worked into the rich text of each text row, so the kept rows have to be built
// again; the entries and their keys stay as they are.
void MessageListModel::setSearchQuery(const QString& query) {
  if (_searchQuery == query) return;
  _searchQuery = query;
  _invalidateRows();
}

void MessageListModel::setCurrentHitId(const QString& id) {
  if (_currentHitId == id) return;
  _currentHitId = id;
  _invalidateRows();
}

// The typing entry exists only while there are names, so this needs a refresh, where the setters
// for looks alone just drop the rows.
void MessageListModel::setTypingNames(const QStringList& names) {
  if (_typingNames == names) return;
  _typingNames = names;
  Q_EMIT stateChanged();
  _scheduleRefresh();
}

// The colours are written into the rich text of the messages, which therefore has to be produced
// again when the theme changes.
void MessageListModel::setColors(const ChatColors& colors) {
  if (_colors == colors) return;
  _colors = colors;
  _invalidateRows();
}

// Drops the built row maps but keeps entries and keys. The view is told about RowRole only, so it
// asks again for what it shows, and the other rows are built when they come into sight.
void MessageListModel::_invalidateRows() {
  for (const Entry& e : _entries) e.row.reset();
  if (!_entries.isEmpty()) Q_EMIT dataChanged(index(0), index(int(_entries.size()) - 1), {RowRole});
  Q_EMIT stateChanged();
}

// A flat list: an entry has no children, as the model contract asks for a valid parent.
int MessageListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(_entries.size()); }

QHash<int, QByteArray> MessageListModel::roleNames() const {
  return {{RowRole, "row"}, {KindRole, "kind"}, {KeyRole, "key"}};
}

// Kind and key are at hand, while the row map is built at the first request and kept in the entry.
// Building it can read picture headers and ask the disk, so entries that are never shown cost
// nothing.
QVariant MessageListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= _entries.size()) return {};
  const Entry& e = _entries[index.row()];
  switch (role) {
    case KindRole:
      return e.kind;
    case KeyRole:
      return e.key;
    case RowRole:
      if (!e.row) e.row = _rowOf(e);
      return *e.row;
    default:
      return {};
  }
}

// Merges a burst of changes into one refresh: the first call posts it, and further calls do
// nothing until it has run.
void MessageListModel::_scheduleRefresh() {
  if (_refreshPosted) return;
  _refreshPosted = true;
  async::post(this, [this] {
    // The flag is tested again because a direct refresh, as by refreshNow or prepareJump, may have
    // done the work in the meantime and cleared it.
    if (_refreshPosted) _refresh();
  });
}

void MessageListModel::refreshNow() { _refresh(); }

// Refreshes at once instead of posting, so the older entries are in the model when this returns. A
// window larger than the conversation does no harm, as the refresh takes the smaller of the two.
void MessageListModel::showOlder() {
  _window += message_list::kWindowStep;
  _refresh();
}

// Rebuilds the entries from the node and applies them to the view as one removal, one insertion
// and change signals at most per stretch. Resetting the model instead would make the view lose its
// position and its delegates.
void MessageListModel::_refresh() {
  _refreshPosted = false;
  // The items: the newest `_window` of the conversation's visible items.
  qsizetype n = 0;
  // Hidden markers are left out of the count, so that neither the window nor the number of older
  // messages includes something the reader cannot see.
  if (_node && !_conversation.isEmpty()) {
    if (const QList<ChatItem>* list = _node->items(_conversation))
      for (const ChatItem& item : *list)
        if (!models::isHiddenMarker(item)) ++n;
  }
  const qsizetype want = std::min<qsizetype>(n, _window);
  _items = _node && want > 0 ? _node->messages(_conversation, want) : QList<ChatItem>();
  // With 130 visible messages and a window of 50, for example, this gives 80, the number shown in
  // the "more" entry.
  _hidden = std::max<qsizetype>(0, n - qsizetype(_items.size()));
  _rows = message_list::_layout(_items);
  // A gallery is keyed by its first picture. This map leads from the id of each further picture to
  // that first id, so entryOf can find the gallery for any of them.
  _galleryAlias.clear();
  for (const Row& r : _rows)
    if (r.kind == Row::Kind::gallery)
      for (qsizetype i = r.first + 1; i < r.first + r.count; ++i)
        _galleryAlias.insert(_items[i].id(), _items[r.first].id());

  QList<Entry> next = _buildEntries();
  // Keyed diff: the common run of keys at the newest end and at the oldest end stays in
  // place (changed entries are reported as changed), the middle is replaced.
  const qsizetype oldSize = _entries.size(), newSize = next.size();
  qsizetype p = 0;
  while (p < oldSize && p < newSize && _entries[p].key == next[p].key) ++p;
  // The bound by p keeps the two runs from overlapping. When m4 arrives on top of m3, m2, m1, p is
  // 0 and s is 3, which leaves one entry to insert at 0 and nothing to remove.
  qsizetype s = 0;
  while (s < oldSize - p && s < newSize - p && _entries[oldSize - 1 - s].key == next[newSize - 1 - s].key) ++s;
  QList<int> changed;
  // Hands the built row on when nothing shown has changed; otherwise the new entry stays without a
  // row and is noted for dataChanged. The noted positions are those of the new list.
  auto carry = [&](qsizetype oldAt, qsizetype newAt) {
    if (_sameEntry(_entries[oldAt], next[newAt]))
      next[newAt].row = _entries[oldAt].row;
    else
      changed.append(int(newAt));
  };
  for (qsizetype i = 0; i < p; ++i) carry(i, i);
  for (qsizetype i = 0; i < s; ++i) carry(oldSize - 1 - i, newSize - 1 - i);

  const qsizetype oldMiddle = oldSize - p - s, newMiddle = newSize - p - s;
  // The old middle goes before the new one comes, both at p. Each change of _entries has to sit
  // between its begin and end call, or the view's row count no longer matches the model.
  if (oldMiddle > 0) {
    beginRemoveRows({}, int(p), int(p + oldMiddle - 1));
    _entries.remove(p, oldMiddle);
    endRemoveRows();
    ++_reported.removed;
  }
  if (newMiddle > 0) {
    beginInsertRows({}, int(p), int(p + newMiddle - 1));
    for (qsizetype i = 0; i < newMiddle; ++i) _entries.insert(p + i, next[p + i]);
    endInsertRows();
    ++_reported.inserted;
  }
  // The kept entries take over the new items along with any row carried over. This must follow the
  // removal and insertion, because only then do positions in _entries and next agree; the inserted
  // middle already comes from next.
  for (qsizetype i = 0; i < newSize; ++i)
    if (i < p || i >= p + newMiddle) _entries[i] = next[i];
  // The run at the oldest end was walked backwards and added its positions in falling order, while
  // the grouping below needs them rising.
  std::sort(changed.begin(), changed.end());
  // Joins neighbouring positions into one signal: 0, 1, 2 and 7 are reported as 0 to 2 and 7.
  for (qsizetype i = 0; i < changed.size();) {
    qsizetype j = i;
    while (j + 1 < changed.size() && changed[j + 1] == changed[j] + 1) ++j;
    Q_EMIT dataChanged(index(changed[i]), index(changed[j]), {RowRole, KindRole});
    ++_reported.changed;
    i = j + 1;
  }
  // Sent after every refresh, even one that changed nothing, so a listener can count on it.
  Q_EMIT layoutDone();
}

// Lists the rows from newest to oldest, with the typing entry in front and the "more" entry at the
// end. A day's entry therefore comes after its messages. The keys must be unique and stay the same
// between refreshes, since the comparison in _refresh knows entries only by them.
QList<MessageListModel::Entry> MessageListModel::_buildEntries() const {
  QList<Entry> out;
  out.reserve(_rows.size() + 2);
  if (!_typingNames.isEmpty()) out.append({QStringLiteral("typing"), QStringLiteral("typing")});
  for (qsizetype r = _rows.size() - 1; r >= 0; --r) {
    const Row& row = _rows[r];
    Entry e;
    const ChatItem& first = _items[row.first];
    e.startsRun = row.startsRun;
    e.endsRun = row.endsRun;
    switch (row.kind) {
      case Row::Kind::day:
        e.kind = QStringLiteral("day");
        // Keyed by the date and not by a message, so the entry stays in place when older messages
        // of the same day are loaded.
        e.key = QStringLiteral("day:") + models::toLocalDateTime(first.ts()).date().toString(Qt::ISODate);
        e.stamp = first.tsMs();
        break;
      case Row::Kind::notice:
        e.kind = QStringLiteral("notice");
        e.key = QStringLiteral("notice:") + first.id();
        e.items = {first};
        break;
      case Row::Kind::message:
        e.kind = QStringLiteral("message");
        e.key = QStringLiteral("msg:") + first.id();
        e.items = {first};
        break;
      case Row::Kind::gallery:
        e.kind = QStringLiteral("gallery");
        // The prefix differs from that of a single message: when a second picture joins a lone
        // one, the key changes from "msg:" to "gallery:" and the entry is replaced, not updated.
        e.key = QStringLiteral("gallery:") + first.id();
        e.items = _items.mid(row.first, row.count);
        break;
    }
    out.append(e);
  }
  if (_hidden > 0) {
    Entry more{QStringLiteral("more"), QStringLiteral("more")};
    // Here the stamp holds a count and not a time. Because _sameEntry compares it, a new number of
    // hidden messages renews the label.
    more.stamp = _hidden;
    out.append(more);
  }
  return out;
}

namespace {
// Compares the fields of two copies of a message that decide how it looks. When a row starts to
// depend on another field, that field has to be added here, or the old row stays on show after a
// change.
bool sameShown(const ChatItem& a, const ChatItem& b) {
  // file() returns a pointer, so the contents are compared as values; two equal pointers would say
  // nothing about progress or state.
  const auto fileOf = [](const ChatItem& i) { return i.file() ? std::optional<FileInfo>(*i.file()) : std::nullopt; };
  return a.id() == b.id() && a.out() == b.out() && a.ts() == b.ts() && a.text() == b.text() &&
         a.status() == b.status() && a.recalled() == b.recalled() && a.system() == b.system() &&
         a.author() == b.author() && fileOf(a) == fileOf(b) && a.reactions() == b.reactions() &&
         a.replyTo() == b.replyTo() && a.mentions() == b.mentions() && a.forwarded() == b.forwarded() &&
         a.card() == b.card();
}
}  // namespace

// The order of the arguments matters: a is the entry on show, whose built row is looked at, and b
// is its successor from the refresh. The cheap fields come first, and the sizes must match before
// the items are compared by index.
bool MessageListModel::_sameEntry(const Entry& a, const Entry& b) {
  if (a.kind != b.kind || a.startsRun != b.startsRun || a.endsRun != b.endsRun || a.stamp != b.stamp ||
      a.items.size() != b.items.size())
    return false;
  for (qsizetype i = 0; i < a.items.size(); ++i)
    if (!sameShown(a.items[i], b.items[i])) return false;
  // A file on disk can appear or go without a change of the item.
  for (qsizetype i = 0; i < a.items.size(); ++i)
    if (const FileInfo* f = a.items[i].file();
        f && a.row && a.row->value(QStringLiteral("onDisk")).toBool() != message_list::fileOnDisk(*f))
      return false;
  return true;
}

// Builds the map for one entry according to its kind. Notice, gallery and message entries hold at
// least one item, which the calls to first() need; the other kinds get by with the stamp or the
// typing names.
QVariantMap MessageListModel::_rowOf(const Entry& e) const {
  if (e.kind == QLatin1String("typing"))
    return {{QStringLiteral("label"), TypingRow::label(_typingNames)}, {QStringLiteral("names"), _typingNames}};
  if (e.kind == QLatin1String("more"))
    return {{QStringLiteral("label"), tr("Xem thêm tin cũ (") + QString::number(e.stamp) + QStringLiteral(" tin)")}};
  if (e.kind == QLatin1String("day"))
    return {{QStringLiteral("label"), message_list::dayLabel(models::timeFromMs(e.stamp), *_clock)}};
  if (e.kind == QLatin1String("notice")) {
    const ChatItem& item = e.items.first();
    return {{QStringLiteral("text"), item.text().value_or(QString())},
            {QStringLiteral("tooltip"), message_list::_fullTime(item.ts(), *_clock)}};
  }
  if (e.kind == QLatin1String("gallery")) return _galleryRow(e);
  return _messageRow(e);
}

namespace {
// The clock and "show" are always present, but the tick keys exist only when "ticks" is true. That
// requires an own message that is neither a file nor recalled, outside the conversation with
// oneself.
QVariantMap footerOf(ChatNode* node, const ChatItem& item, bool endsRun) {
  QVariantMap f{{QStringLiteral("show"), endsRun}, {QStringLiteral("clock"), message_list::_clock(item.ts())}};
  const bool self = node && node->extras().isSelfConversation(item.peer());
  const bool ticks = item.out() && item.file() == nullptr && !item.recalled() && !self;
  f.insert(QStringLiteral("ticks"), ticks);
  if (ticks) {
    const StatusTick t = status_ticks::of(item.status());
    f.insert(QStringLiteral("tickGlyph"), t.glyph);
    f.insert(QStringLiteral("tickLabel"), t.label);
    f.insert(QStringLiteral("tickTooltip"), t.tooltip);
    f.insert(QStringLiteral("tickColor"), t.accent ? QStringLiteral("accent") : QStringLiteral("muted"));
  }
  // Offered for failed texts only; a failed file has a retry button on its card instead.
  f.insert(QStringLiteral("retry"), ticks && item.status() == MessageStatus::failed);
  return f;
}

QVariantList cornersOf(bool mine, bool startsRun, bool endsRun) {
  QVariantList out;
  for (double c : message_list::bubbleCorners(mine, startsRun, endsRun)) out.append(c);
  return out;
}

// The bubble around a message: fill, border (a search hit stands out) and padding.
void addFrame(QVariantMap& row, const ChatItem& item, bool isHit, bool framed, bool mentioned) {
  const bool mine = item.out();
  const bool recalled = item.recalled();
  row.insert(QStringLiteral("framed"), framed);
  row.insert(QStringLiteral("mentionBar"), framed && mentioned);
  // The condition covers both parts before the question mark: a recalled own message loses the
  // accent fill and looks like a received one.
  row.insert(QStringLiteral("fill"), recalled || !mine ? QStringLiteral("card") : QStringLiteral("accentSoft"));
  double border = 1;
  QString borderColor = QStringLiteral("cardLine");
  // The search hit is tested first, so that it gets its outline on own bubbles too, which
  // otherwise have no border.
  if (isHit) {
    border = 1.5;
    borderColor = QStringLiteral("accent");
  } else if (mine && !recalled) {
    border = 0;
  }
  row.insert(QStringLiteral("border"), border);
  row.insert(QStringLiteral("borderColor"), borderColor);
  // A recalled file shows only a line of text, so it gets the padding of a text. For a mention the
  // first value grows from 12 to 14.
  const bool filePad = item.file() && !recalled;
  row.insert(QStringLiteral("padding"),
             filePad ? QVariantList{10, 10, 10, 10} : QVariantList{mentioned ? 14 : 12, 8, 12, 9});
}
}  // namespace

// Gathers what the delegate of a single message shows: the common fields first, then those of its
// content kind, and the frame last.
QVariantMap MessageListModel::_messageRow(const Entry& e) const {
  const ChatItem& item = e.items.first();
  const bool mine = item.out();
  const bool group = models::isGroupConversation(item.peer());
  // Own messages carry the own identity when a node is there. For others a missing author means
  // that the conversation's peer is the sender.
  const QString author = mine && _node ? _node->identity().id() : item.author().value_or(item.peer());
  const bool recalled = item.recalled();
  const bool isHit = !_currentHitId.isEmpty() && _currentHitId == item.id();
  const QString text = item.text().value_or(QString());
  // A sticker travels as ordinary text and is recognised by it. Recalled messages and files are
  // left out, so the chain below may test for a sticker before it tests for those.
  const StickerItem* sticker = recalled || item.file() ? nullptr : ChatEmotionData::findSticker(text);

  QVariantMap row{
      {QStringLiteral("id"), item.id()},
      {QStringLiteral("mine"), mine},
      {QStringLiteral("authorId"), author},
      {QStringLiteral("senderName"), _node ? _node->groups().memberName(author) : QString()},
      {QStringLiteral("showName"), group && !mine && e.startsRun},
      {QStringLiteral("avatarSlot"), !mine},
      {QStringLiteral("showAvatar"), !mine && e.startsRun},
      {QStringLiteral("topSpace"), e.startsRun ? 12 : 2},
      {QStringLiteral("flash"), !_flashId.isEmpty() && _flashId == item.id()},
      {QStringLiteral("tooltip"), message_list::_fullTime(item.ts(), *_clock)},
      {QStringLiteral("widthFactor"), item.file() ? 0.92 : 0.8},
      {QStringLiteral("corners"), cornersOf(mine, e.startsRun, e.endsRun)},
      {QStringLiteral("footer"), footerOf(_node, item, e.endsRun)},
      {QStringLiteral("canReply"), !recalled && bool(_actions.onReply)},
      {QStringLiteral("pills"), _node ? reaction_pills::rowsOf(item, _node->identity().id()) : QVariantList()},
  };
  _addTagsAndQuote(row, item, sticker != nullptr);
  QString content;
  // The first match decides: card, sticker, recalled, file, text. A recalled card fails here
  // because of the extra test and ends at "recalled".
  if (!recalled && item.card()) {
    content = QStringLiteral("card");
    row.insert(QStringLiteral("cardText"), contact_card::contactCardPreview(*item.card()));
    row.insert(QStringLiteral("cardUid"), item.card()->uid);
    row.insert(QStringLiteral("cardName"), item.card()->name);
  } else if (sticker) {
    content = QStringLiteral("sticker");
    row.insert(QStringLiteral("sticker"), ChatEmotionsHelper::toMap(*sticker));
  } else if (recalled) {
    content = QStringLiteral("recalled");
  } else if (const FileInfo* f = item.file()) {
    content = _addFile(row, item, *f);
  } else {
    content = QStringLiteral("text");
    _addText(row, item, isHit);
  }
  row.insert(QStringLiteral("content"), content);
  // Cards and stickers stand without the bubble, and so without the mention bar as well. This
  // needs the content kind, which is why the frame is added last.
  const bool framed = content != QLatin1String("card") && content != QLatin1String("sticker");
  const bool mentioned = !recalled && _node && _node->extras().isMentioned(item);
  addFrame(row, item, isHit, framed, mentioned);
  return row;
}

// The tags (forwarded, pinned) and the quoted message a reply shows above its own.
void MessageListModel::_addTagsAndQuote(QVariantMap& row, const ChatItem& item, bool sticker) const {
  const bool mine = item.out();
  const bool recalled = item.recalled();
  QVariantList tags;
  if (item.forwarded() && !recalled)
    tags.append(QVariantMap{{QStringLiteral("icon"), QStringLiteral("forward")},
                            {QStringLiteral("label"), tr("Đã chuyển tiếp")}});
  // Forwarded comes before pinned. A recalled message shows neither tag, even while its id is
  // still among the pinned ones.
  if (_pinned.contains(item.id()) && !recalled)
    tags.append(
        QVariantMap{{QStringLiteral("icon"), QStringLiteral("push_pin")}, {QStringLiteral("label"), tr("Đã ghim")}});
  row.insert(QStringLiteral("tags"), tags);
  row.insert(QStringLiteral("tagColor"), mine ? QStringLiteral("inkSoft") : QStringLiteral("muted"));
  const bool quote = !recalled && item.replyTo().has_value() && _node;
  row.insert(QStringLiteral("hasQuote"), quote);
  if (quote) {
    row.insert(QStringLiteral("quote"), MessageSnippet::ofReply(*_node, *item.replyTo()).toMap());
    // An own text lies on the accent fill, so its quote needs other colours; a sticker has no
    // bubble beneath it.
    row.insert(QStringLiteral("quoteOnAccent"), mine && !sticker);
  }
}

// A file: its picture when it shows one, else its card with state, progress and buttons.
// Answers the content kind ("image" or "file").
QString MessageListModel::_addFile(QVariantMap& row, const ChatItem& item, const FileInfo& f) const {
  const bool mine = item.out();
  const bool group = models::isGroupConversation(item.peer());
  const bool onDisk = message_list::fileOnDisk(f);
  // Remembered in the row so that _sameEntry can notice at the next refresh that the file has
  // appeared or gone, though the message itself is unchanged.
  row.insert(QStringLiteral("onDisk"), onDisk);
  if (message_list::showsImagePreview(f)) {
    row.insert(QStringLiteral("imageSource"), QUrl::fromLocalFile(*f.path));
    row.insert(QStringLiteral("fileName"), f.name);
    const QSizeF box = message_list::previewSize(*f.path);
    row.insert(QStringLiteral("imageWidth"), box.width());
    row.insert(QStringLiteral("imageHeight"), box.height());
    return QStringLiteral("image");
  }
  const bool self = _node && _node->extras().isSelfConversation(item.peer());
  const message_list::FileStatus status = message_list::fileStatus(f, mine, group, self);
  QVariantList buttons;
  for (const message_list::FileButton& b : message_list::fileButtons(f, mine, group, onDisk))
    buttons.append(QVariantMap{{QStringLiteral("label"), b.label},
                               {QStringLiteral("filled"), b.filled},
                               {QStringLiteral("action"), b.action}});
  const bool transferring = f.state == FileState::transferring;
  row.insert(QStringLiteral("fileName"), f.name);
  row.insert(QStringLiteral("extension"), message_list::_extension(f.name));
  // Left empty during a transfer, because the status text then already names the total, as in "3
  // MB / 12 MB".
  row.insert(QStringLiteral("sizeText"), transferring ? QString() : widgets::formatSize(f.size));
  row.insert(QStringLiteral("statusText"), status.text);
  row.insert(QStringLiteral("statusColor"), status.color);
  row.insert(QStringLiteral("baseColor"), mine ? QStringLiteral("inkSoft") : QStringLiteral("muted"));
  row.insert(QStringLiteral("buttons"), buttons);
  row.insert(QStringLiteral("transferring"), transferring);
  // The share done, from 0 to 1: 3 of 12 units give 0.25, and a count beyond the size stays at 1.
  // A size of 0 gives -1, for unknown, and avoids the division.
  row.insert(QStringLiteral("progress"),
             f.size > 0 ? std::clamp(double(f.transferred) / double(f.size), 0.0, 1.0) : -1.0);
  return QStringLiteral("file");
}

// A text: plain and as rich text with its mentions, links and search hits marked.
void MessageListModel::_addText(QVariantMap& row, const ChatItem& item, bool isHit) const {
  const QString text = item.text().value_or(QString());
  row.insert(QStringLiteral("text"), text);
  QList<FoundMention> found;
  // The message stores the ids it mentions but not where they stand, so the names are looked up
  // and searched for in the text. Without a node no names can be found, and the text is shown
  // without marked mentions.
  if (!item.mentions().isEmpty() && _node) {
    std::optional<Group> g;
    // The id of a group conversation has a prefix of two characters before the group's own id,
    // which mid(2) cuts off.
    if (models::isGroupConversation(item.peer())) g = _node->groups().group(item.peer().mid(2));
    QMap<QString, QString> names;
    for (const QString& id : item.mentions()) names.insert(id, mentions::mentionNameFor(*_node, id, g));
    found = mentions::findMentions(text, names);
  }
  const SpanColors colors{_colors.accent(), _colors.accent(), _colors.action(), _colors.onAction()};
  row.insert(QStringLiteral("richText"), LinkableText::richText(text, found, _searchQuery, isHit, colors));
}

// Pictures of a gallery share sender and side, as _pictureRun demands, so the first speaks for
// all. The footer comes from the last one and shows the time of the newest picture.
QVariantMap MessageListModel::_galleryRow(const Entry& e) const {
  const ChatItem& first = e.items.first();
  const ChatItem& last = e.items.last();
  const bool mine = first.out();
  const bool group = models::isGroupConversation(first.peer());
  const QString author = mine && _node ? _node->identity().id() : first.author().value_or(first.peer());
  int ready = 0;
  bool flash = false;
  for (const ChatItem& item : e.items) {
    if (image_grid::readyPicturePath(item)) ++ready;
    // A jump to any picture of the gallery lights up the whole entry.
    if (!_flashId.isEmpty() && item.id() == _flashId) flash = true;
  }
  const bool saving = _saving.contains(first.id());
  // The cells in rows of `columns`, so that each row can be aligned to its side.
  const QVariantList cells = image_grid::cellsOf(e.items, _pinned);
  const int columns = image_grid::columnsFor(int(e.items.size()));
  QVariantList cellRows;
  // Five cells in three columns give rows of 3 and 2, since mid() stops at the end. The column
  // count must be above 0, or the loop would not advance.
  for (qsizetype i = 0; i < cells.size(); i += columns) cellRows.append(QVariant(cells.mid(i, columns)));
  return {
      {QStringLiteral("id"), first.id()},
      {QStringLiteral("mine"), mine},
      {QStringLiteral("authorId"), author},
      {QStringLiteral("senderName"), _node ? _node->groups().memberName(author) : QString()},
      {QStringLiteral("showName"), group && !mine && e.startsRun},
      {QStringLiteral("avatarSlot"), !mine},
      {QStringLiteral("showAvatar"), !mine && e.startsRun},
      {QStringLiteral("topSpace"), e.startsRun ? 12 : 2},
      {QStringLiteral("flash"), flash},
      {QStringLiteral("cellRows"), cellRows},
      {QStringLiteral("pictures"), int(e.items.size())},
      {QStringLiteral("showSaveAll"), ready > 0 && image_grid::hasSaveFolderPicker()},
      {QStringLiteral("saving"), saving},
      {QStringLiteral("saveAllLabel"), saving ? tr("Đang lưu…") : image_grid::saveAllLabel(ready)},
      {QStringLiteral("footer"), footerOf(_node, last, e.endsRun)},
  };
}

// Searches from the newest, where most clicks land, and only among the loaded messages. It returns
// a copy, which stays valid when a refresh replaces _items.
std::optional<ChatItem> MessageListModel::_findItem(const QString& id) const {
  for (qsizetype i = _items.size() - 1; i >= 0; --i)
    if (_items[i].id() == id) return _items[i];
  return std::nullopt;
}

// Gives the entry's place in the list, or -1 for a message that is not loaded or is shown as a
// notice. The place holds only until the next refresh, so jumpTo asks again at each step.
int MessageListModel::entryOf(const QString& id) const {
  const QString target = _galleryAlias.value(id, id);
  const QString msg = QStringLiteral("msg:") + target, gallery = QStringLiteral("gallery:") + target;
  for (qsizetype i = 0; i < _entries.size(); ++i)
    if (_entries[i].key == msg || _entries[i].key == gallery) return int(i);
  return -1;
}

// Makes sure that a message is loaded and returns its entry, or -1 if it is unknown, hidden or a
// system notice. It may widen the window and refresh, so entry numbers obtained earlier can be out
// of date afterwards.
int MessageListModel::prepareJump(const QString& id) {
  // A waiting refresh is done now, so that the entries searched at the end match the node's
  // current list.
  if (_refreshPosted) _refresh();
  if (!_node || _conversation.isEmpty()) return -1;
  const QList<ChatItem>* list = _node->items(_conversation);
  if (!list) return -1;
  // b: the item's place counted from the newest visible item (1 for the newest).
  qsizetype b = 0;
  bool found = false;
  for (qsizetype i = list->size() - 1; i >= 0; --i) {
    const ChatItem& item = (*list)[i];
    if (models::isHiddenMarker(item)) continue;
    ++b;
    if (item.id() == id) {
      if (item.system()) return -1;
      found = true;
      break;
    }
  }
  if (!found) return -1;
  // If the wanted message is the 130th from the newest and the window is 50, the window becomes
  // 130 plus the margin, which also loads some older messages above it.
  if (b > _window) {
    _window = int(b) + message_list::kJumpMargin;
    _refresh();
  }
  return entryOf(id);
}

// Marks one message for a short time; a second call moves the mark, as there is a single id. The
// timer is made on first use, with the clock set by then.
void MessageListModel::flash(const QString& id) {
  if (!_flashTimer) {
    _flashTimer = std::make_unique<timing::Timer>(*_clock);
    connect(_flashTimer.get(), &timing::Timer::timeout, this, [this] {
      _flashId.clear();
      _invalidateRows();
    });
  }
  // Stopping first gives the new mark its full time; otherwise the end of the earlier one would
  // clear it too soon.
  _flashTimer->stop();
  _flashId = id;
  _invalidateRows();
  _flashTimer->start(message_list::kFlashMs, false);
}

// Messages often arrive here after a wait, when the view may be gone or out of its window; then
// nothing is shown.
void MessageListModel::_notice(QObject* view, const QString& text) const {
  auto* item = qobject_cast<QQuickItem*>(view);
  if (item == nullptr || item->window() == nullptr) return;
  if (auto* host = qobject_cast<NoticeHost*>(scopes::noticeHostOf(view))) host->show(text);
}

void MessageListModel::retry(const QString& id) {
  if (!_node) return;
  // The task holds the node weakly and the conversation by value, so a switch to another
  // conversation meanwhile does not send the retry to the wrong one.
  QPointer<ChatNode> node = _node;
  const QString conversation = _conversation;
  async::guard(QStringLiteral("gửi lại tin nhắn"), [node, conversation, id]() -> QCoro::Task<void> {
    if (node) co_await node->retry(conversation, id);
  });
}

// Carries out the button named by one of the strings from fileButtons. An unknown action does
// nothing, nor do "reveal" and "open" when the file has no path.
void MessageListModel::fileAction(const QString& id, const QString& action, QObject* view) {
  const std::optional<ChatItem> item = _findItem(id);
  if (!_node || !item || item->file() == nullptr) return;
  QPointer<ChatNode> node = _node;
  // Taken from the message itself and not from the model, which may show another conversation by
  // the time the task runs.
  const QString conversation = item->peer();
  const std::optional<QString> path = item->file()->path;
  if (action == QLatin1String("downloadGroup")) {
    async::guard(QStringLiteral("tải tệp nhóm"), [node, conversation, id]() -> QCoro::Task<void> {
      if (node) co_await node->groups().downloadGroupFile(conversation.mid(2), id);
    });
  } else if (action == QLatin1String("decline")) {
    async::guard(QStringLiteral("từ chối tệp"), [node, conversation, id]() -> QCoro::Task<void> {
      if (node) co_await node->declineFile(conversation, id);
    });
  } else if (action == QLatin1String("accept")) {
    async::guard(QStringLiteral("nhận tệp"), [node, conversation, id]() -> QCoro::Task<void> {
      if (node) co_await node->acceptFile(conversation, id);
    });
  } else if (action == QLatin1String("cancel")) {
    async::guard(QStringLiteral("hủy truyền tệp"), [node, conversation, id]() -> QCoro::Task<void> {
      if (node) co_await node->cancelTransfer(conversation, id);
    });
  } else if (action == QLatin1String("retry")) {
    retry(id);
  } else if (action == QLatin1String("reveal") && path) {
    const QString p = *path;
    async::guard(QStringLiteral("mở thư mục"), [p]() -> QCoro::Task<void> { co_await widgets::revealPath(p); });
  } else if (action == QLatin1String("open") && path) {
    const QString p = *path;
    async::guard(QStringLiteral("mở tệp"), [p]() -> QCoro::Task<void> { co_await widgets::openPath(p); });
  }
  Q_UNUSED(view);
}

void MessageListModel::openPicture(const QString& id, QObject* view) {
  const std::optional<ChatItem> item = _findItem(id);
  if (!_node || !item) return;
  QPointer<QObject> context = view;
  QPointer<ChatNode> node = _node;
  const ChatItem copy = *item;
  async::guard(QStringLiteral("mở ảnh"), [context, node, copy]() -> QCoro::Task<void> {
    if (node) co_await image_viewer::showImageViewer(context, node, copy);
  });
}

// A picture that is ready opens in the viewer. For any other, the tap does what its tile offers:
// fetch it, send it again or nothing.
void MessageListModel::tapPicture(const QString& id, QObject* view) {
  const std::optional<ChatItem> item = _findItem(id);
  if (!_node || !item) return;
  if (image_grid::readyPicturePath(*item)) return openPicture(id, view);
  switch (image_grid::tileFor(*item).action) {
    case PictureTile::Action::fetch:
      image_grid::_fetch(*_node, *item);
      break;
    case PictureTile::Action::retry:
      retry(id);
      break;
    case PictureTile::Action::none:
      break;
  }
}

void MessageListModel::saveAll(const QString& firstId, QObject* view) {
  // One save per gallery at a time. The id stays in the set until _saveAllTask removes it, and
  // meanwhile the row shows the saving label.
  if (_saving.contains(firstId)) return;
  _saving.insert(firstId);
  _invalidateRows();
  // An error other than the folder dialog's goes to the app's error handling (the guard
  // logs it); it never ends the process.
  QPointer<QObject> v = view;
  QPointer<MessageListModel> self = this;
  async::guard(QStringLiteral("lưu ảnh"), [self, firstId, v]() -> QCoro::Task<void> {
    if (self) co_await self->_saveAllTask(firstId, v);
  });
}

// The parameters are taken by value, because the task goes on after its caller has returned and
// references could dangle.
QCoro::Task<void> MessageListModel::_saveAllTask(QString firstId, QPointer<QObject> view) {
  QPointer<MessageListModel> self = this;
  // Must run on every way out below, or the gallery stays in the saving state and saveAll refuses
  // it from then on. The model may be gone after a wait, hence the test of self.
  auto done = [self, firstId] {
    if (!self) return;
    self->_saving.remove(firstId);
    self->_invalidateRows();
  };
  // Copied before the first wait: while the folder dialog is open, a refresh may regroup or
  // replace the entries.
  QList<ChatItem> items;
  for (const Entry& e : _entries)
    if (e.key == QStringLiteral("gallery:") + firstId) items = e.items;
  std::optional<QString> folder;
  try {
    folder = co_await image_grid::pickSaveFolder();
  } catch (...) {
    AppLog::info(QStringLiteral("Không mở được hộp thoại chọn thư mục: ") + async::describe(std::current_exception()));
    if (self) self->_notice(view, tr("Máy này không chọn được thư mục để lưu ảnh."));
    done();
    co_return;
  }
  // No folder was chosen, or the model went away while waiting; both end without a notice.
  if (!folder || !self) {
    done();
    co_return;
  }
  try {
    const SaveReport report = co_await image_grid::savePicturesInto(items, *folder);
    if (self) self->_notice(view, image_grid::saveReportSentence(report));
  } catch (...) {
    done();
    throw;
  }
  done();
}

double MessageListModel::cellSide(double available, int pictures) const {
  return image_grid::cellSide(available, pictures);
}

void MessageListModel::openLink(const QString& url) {
  async::guard(QStringLiteral("mở liên kết"),
               [url]() -> QCoro::Task<void> { co_await LinkableText::defaultOpenUrl(url); });
}

// Checks through prepareJump that the quoted message is still there and loads it if needed. The
// scrolling itself is left to the controller, which listens to jumpRequested.
void MessageListModel::openQuote(const QString& id, QObject* view) {
  const int entry = prepareJump(id);
  if (entry < 0) {
    if (auto* host = qobject_cast<NoticeHost*>(scopes::noticeHostOf(view))) {
      host->hide();
      host->show(tr("Tin nhắn gốc không còn trên máy này."));
    }
    return;
  }
  Q_EMIT jumpRequested(entry, true, id);
}

// The menu works on a copy of the message and on the scope as it was at the click, so a refresh
// while it is open does not pull them away. System notices have no menu.
void MessageListModel::openMenu(const QString& id, QQuickItem* view, double x, double y) {
  const std::optional<ChatItem> item = _findItem(id);
  if (!_node || !item || item->system()) return;
  QPointer<QQuickItem> context(view);
  const ChatItem copy = *item;
  const ListScope s = scope();
  const QPointF at(x, y);
  async::guard(QStringLiteral("mở trình đơn tin nhắn"), [context, at, copy, s]() -> QCoro::Task<void> {
    QCoro::Task<void> showing = message_list::_showMessageMenu(context, at, copy, s);
    co_await std::move(showing);
  });
}

void MessageListModel::reply(const QString& id) {
  const std::optional<ChatItem> item = _findItem(id);
  // Repeats the conditions of "canReply", because the message may have been recalled since the row
  // was drawn.
  if (item && !item->recalled() && _actions.onReply) _actions.onReply(*item);
}

void MessageListModel::addReaction(const QString& id, const QString& emoji) {
  const std::optional<ChatItem> item = _findItem(id);
  if (_node && item) reaction_pills::add(*_node, *item, emoji);
}

void MessageListModel::takeBackReaction(const QString& id, const QString& emoji, int own, QObject* view) {
  const std::optional<ChatItem> item = _findItem(id);
  // Without an own reaction there is nothing to take back.
  if (_node && item && own > 0) reaction_pills::takeBack(*_node, *item, emoji, own, view);
}

// ---------------------------------------------------------------------------------------

void MessageListController::setModel(MessageListModel* model) {
  if (_model == model) return;
  // The previous model must no longer move this controller's view.
  disconnect(_quotes);
  _model = model;
  if (_model)
    _quotes = connect(_model, &MessageListModel::jumpRequested, this,
                      [this](int, bool flash, const QString& id) { _openQuote(id, flash); });
  Q_EMIT attachedChanged();
}

// Jumps to a quoted message and tells the reader when it cannot be reached.
void MessageListController::_openQuote(const QString& id, bool flash) {
  QPointer<MessageListController> self = this;
  async::guard(QStringLiteral("tới tin nhắn gốc"), [self, id, flash]() -> QCoro::Task<void> {
    if (!self) co_return;
    // jumpTo raises the counter by one once it has found its message. If it was 4 before, 5 is
    // this jump and 6 means that a newer one has started, in which case this one keeps silent
    // about its failure.
    const quint64 before = self->_jumps;
    QCoro::Task<bool> jumping = self->jumpTo(id, flash);
    const bool reached = co_await std::move(jumping);
    // A newer jump that took over says nothing of this one.
    if (reached || !self || self->_jumps > before + 1 || !self->_view || !self->_view->isVisible()) co_return;
    if (auto* host = qobject_cast<NoticeHost*>(scopes::noticeHostOf(self->_view))) {
      host->hide();
      host->show(tr("Tin nhắn gốc không còn trên máy này."));
    }
  });
}

void MessageListController::setView(QQuickItem* view) {
  if (_view == view) return;
  _view = view;
  Q_EMIT attachedChanged();
}

bool MessageListController::_position(int entry) {
  // The result only says that the view's method could be called, not that the view has arrived;
  // jumpTo waits for that by itself.
  if (!_view || entry < 0) return false;
  // The list centres the entry and notes whether the reader is still at the newest one.
  return QMetaObject::invokeMethod(_view, "bringIntoView", Q_ARG(QVariant, QVariant(entry)));
}

namespace {

// Calls a method of the QML view by name, with one argument or none; an invalid argument stands
// for none. Parameters and results of QML functions pass as QVariant. If the call fails, the
// result stays invalid and reads as false, 0 or empty.
QVariant callView(QQuickItem* view, const char* method, const QVariant& argument = {}) {
  QVariant out;
  if (argument.isValid())
    QMetaObject::invokeMethod(view, method, Q_RETURN_ARG(QVariant, out), Q_ARG(QVariant, argument));
  else
    QMetaObject::invokeMethod(view, method, Q_RETURN_ARG(QVariant, out));
  return out;
}

// Resumes once the window has drawn its next frame (the view has laid out and built what
// it shows by then); false when the window went away or draws no frame within the bound
// (it is hidden or no longer exposed).
QCoro::Task<bool> nextFrame(QPointer<QQuickWindow> window) {
  // A window that is not exposed draws nothing, so waiting would only use up the time limit.
  if (!window || !window->isExposed()) co_return false;
  async::Completion<bool> drawn;
  // The context of all three connections. It is destroyed with the coroutine, which cuts the ones
  // that have not fired.
  auto watch = std::make_unique<QObject>();
  QObject::connect(window, &QQuickWindow::frameSwapped, watch.get(), [drawn]() mutable { drawn.complete(true); });
  QObject::connect(window, &QObject::destroyed, watch.get(), [drawn]() mutable { drawn.complete(false); });
  QTimer::singleShot(message_list::kFrameBoundMs, watch.get(), [drawn]() mutable { drawn.complete(false); });
  // Asks for a frame; in an idle window none might come, and the wait would end at the time limit.
  window->update();
  const bool ok = co_await drawn.wait();
  co_return ok;
}

}  // namespace

// Tells whether the jump with this number may go on. It has to be asked again after every wait,
// since the model, the view or the latest jump may have changed in between.
bool MessageListController::_attached(quint64 generation) const {
  return _jumps == generation && _model && _view && _view->isVisible() && _view->window() != nullptr;
}

// The stepped search for a row the view has not built: the view's own placement first,
// then steps of 0.85 of the viewport towards the row, each after the view has drawn what
// it moved to, until the row is built; then an eased move centres it. At most 60
// attempts; a step that cannot move the view (below 1 px), a list that went away or a
// newer jump ends it with false.
QCoro::Task<bool> MessageListController::jumpTo(QString id, bool flash) {
  QPointer<MessageListController> self(this);
  if (!_model || !_view) co_return false;
  // An unknown message ends here before the counter rises, so it does not stop a jump that is
  // already under way.
  if (_model->prepareJump(id) < 0) co_return false;
  const quint64 generation = ++_jumps;
  // Tests self before using it, because the controller itself may have been destroyed during a
  // wait.
  const auto attached = [self, generation] { return self && self->_attached(generation); };
  const auto frame = [self]() -> QCoro::Task<bool> {
    QPointer<QQuickWindow> window = self && self->_view ? self->_view->window() : nullptr;
    QCoro::Task<bool> drawing = nextFrame(window);
    const bool drawn = co_await std::move(drawing);
    co_return drawn;
  };
  // A widened window reaches the view before the first placement.
  if (!co_await frame() || !attached()) co_return false;
  for (int attempt = 0; attempt < message_list::kJumpAttempts; ++attempt) {
    if (!attached()) co_return false;
    QQuickItem* view = self->_view;
    // Looked up anew in each round: messages that arrive during the jump shift the entry numbers.
    const int entry = self->_model->entryOf(id);
    if (entry < 0) co_return false;
    // Only the first round tries the view's own placement. After that, the rounds either find the
    // row built or move by steps.
    if (attempt == 0 && !callView(view, "isBuilt", entry).toBool()) {
      // The view's own placement of a row it has not built (from its estimate of the
      // rows' heights); it often lands there at once.
      callView(view, "placeAt", entry);
      if (!co_await frame() || !attached()) co_return false;
      continue;
    }
    if (callView(view, "isBuilt", entry).toBool()) {
      if (!self->_position(entry)) co_return false;
      // The eased move to the middle, frame by frame until it ends; rows built on the way
      // may have shifted the row: back to the middle until it stays.
      for (int frames = 0; frames < message_list::kSettleFrames; ++frames) {
        if (!co_await frame() || !attached()) co_return false;
        // The eased move is still running; wait for the next frame before checking the position.
        if (self->_view->property("settling").toBool()) continue;
        // True once the row rests in place. If it still shifts when the frames run out, the jump
        // counts as reached all the same.
        const QVariant settled = callView(self->_view, "settleAt", self->_model->entryOf(id));
        if (settled.toBool()) break;
      }
      if (!attached()) co_return false;
      // Marked only on arrival, so the flash does not run out during the way there.
      if (flash) self->_model->flash(id);
      co_return true;
    }
    const QVariantMap geometry = callView(view, "jumpGeometry").toMap();
    const double offset = geometry.value(QStringLiteral("offset")).toDouble();
    const double max = geometry.value(QStringLiteral("max")).toDouble();
    const double extent = geometry.value(QStringLiteral("extent")).toDouble();
    // The first and last entry the view has built. Anything but two values counts as nothing built
    // and leads to the estimate below.
    const QVariantList range = callView(view, "builtRange").toList();
    const int lo = range.size() == 2 ? range[0].toInt() : -1;
    const int hi = range.size() == 2 ? range[1].toInt() : -1;
    // With offset 1000, extent 600 and a step of 0.85, an older target moves the view to 1510 and
    // a newer one to 490.
    double next = 0;
    if (lo >= 0 && hi >= 0) {
      // Entries count from the newest: a larger entry is older, further up.
      next = entry > hi ? offset + message_list::kJumpStep * extent : offset - message_list::kJumpStep * extent;
    } else {
      // With nothing built, the offset is estimated from the entry's share of the list: entry 29
      // of 100 with a max of 9000 gives 2700. The count is kept at 1 or more to avoid dividing by
      // zero.
      const int count = std::max(1, self->_model->rowCount());
      next = max * double(entry + 1) / double(count);
    }
    next = std::clamp(next, 0.0, max);
    // The view is already at the end of its range, and further rounds would repeat the same step.
    if (std::abs(next - offset) < 1) co_return false;
    callView(view, "moveToOffset", next);
    if (!co_await frame() || !attached()) co_return false;
  }
  co_return false;
}

// Starts a jump without waiting for it. Unlike _openQuote it ignores the result, so a message that
// cannot be reached brings no notice.
void MessageListController::jump(const QString& id, bool flash) {
  QPointer<MessageListController> self = this;
  async::guard(QStringLiteral("tới tin nhắn"), [self, id, flash]() -> QCoro::Task<void> {
    if (self) co_await self->jumpTo(id, flash);
  });
}
