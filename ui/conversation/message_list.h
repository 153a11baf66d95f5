#pragma once
// The message list of an open conversation.
//
// The rules (message_list::): the time texts, the run rule, the picture runs, the layout
// of the newest items into day, notice, message and gallery rows, and the file card's
// tables. MessageListModel turns them into the entries of a QML ListView laid out from
// the bottom: entry 0 is the newest (the typing row while someone types, else the newest
// row), the last entry the "Xem thêm tin cũ" button while older items are hidden. The
// model is refreshed from the node's queries after its change events (one refresh per
// turn of the event loop) and updates its entries in place by key, so the view keeps its
// delegates and its scroll position.
//
// Every value a delegate shows comes from the entry's `row` map: texts, colour role names
// (fields of ChatColors), sizes and flags are decided here; the QML lays them out.
// MessageListController brings an item into view (widening the window) and flashes it: a
// row the view has not built is first placed by the view itself (`positionViewAtIndex`),
// then searched for in steps of 0.85 viewports, each after the window's next frame, until
// the view has built it (at most 60 attempts; a step below 1 px ends the search), and then
// eased to the middle; a newer jump takes over from an older one. The view offers what the
// search reads and moves (`placeAt`, `jumpGeometry`, `isBuilt`, `builtRange`,
// `moveToOffset`, `settleAt`, `settling`). A quote's jump that cannot reach its row says
// "Tin nhắn gốc không còn trên máy này.".
#include <QAbstractListModel>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <optional>
#include <qcorotask.h>
#include <span>

#include "linkable_text.h"
#include "message_menu.h"
#include "node/chat_node.h"
#include "records/models.h"
#include "theme.h"
#include "timing.h"

class QQuickItem;

namespace message_list {

inline constexpr int kWindowStep = 300;
inline constexpr qint64 kRunGapMs = 300'000;
inline constexpr qint64 kPictureRunMs = 60'000;
inline constexpr int kJumpMargin = 20;
// A jump to a row not built yet: at most this many attempts, each a step of this share of
// the viewport; the eased move to the middle and the settling after it take at most this
// many frames; a window that draws no frame within this bound ends the jump.
inline constexpr int kJumpAttempts = 60;
inline constexpr double kJumpStep = 0.85;
inline constexpr int kSettleFrames = 120;
inline constexpr int kFrameBoundMs = 2000;
inline constexpr double kJumpButtonAfter = 480;
inline constexpr qint64 kFlashMs = 1400;
inline constexpr qint64 kFlashFadeMs = 350;
inline constexpr double kMaxEntryWidth = 760;

// "Hôm nay", "Hôm qua", else "<weekday>, dd/MM" (this year) or "<weekday>, dd/MM/yyyy".
// Days are counted between the local calendar dates, so a change to or from daylight
// saving time never moves a day.
QString dayLabel(models::Time t, const timing::Clock& clock = timing::defaultClock());
// "HH:mm" in local time.
QString _clock(models::Time t);
// dayLabel + " lúc " + _clock.
QString _fullTime(models::Time t, const timing::Clock& clock = timing::defaultClock());
bool _sameDay(models::Time a, models::Time b);
// Own, no file, pending or failed.
bool _unsettled(const ChatItem& item);
// a and b (a before b) belong to one run of messages.
bool _sameRun(const ChatItem& a, const ChatItem& b);
// The number of pictures of the run that starts at i (0 when items[i] is no grid picture).
int _pictureRun(std::span<const ChatItem> items, qsizetype i);

struct Row {
  enum class Kind { day, notice, message, gallery };
  Kind kind = Kind::message;
  qsizetype first = 0;  // index of the (first) item in the laid-out items
  qsizetype count = 1;  // items of a gallery row; 1 otherwise
  bool startsRun = false;
  bool endsRun = false;
  friend bool operator==(const Row&, const Row&) = default;
};
// The rows of the items, oldest first.
QList<Row> _layout(std::span<const ChatItem> items);
inline QList<Row> _layout(const QList<ChatItem>& items) {
  return _layout(std::span<const ChatItem>(items.constData(), size_t(items.size())));
}

// The badge of a file name: up to four upper-cased characters after the last dot, or
// "FILE" without one (or with the dot first or last).
QString _extension(const QString& name);

// The file card: the status line and its colour role, and the buttons.
struct FileStatus {
  QString text;
  QString color;  // a ChatColors field: "inkSoft", "muted", "accent", "danger"
  friend bool operator==(const FileStatus&, const FileStatus&) = default;
};
FileStatus fileStatus(const FileInfo& file, bool mine, bool group, bool ownNotes);
struct FileButton {
  QString label;
  bool filled = false;
  QString action;  // "downloadGroup", "decline", "accept", "cancel", "retry", "reveal", "open"
  friend bool operator==(const FileButton&, const FileButton&) = default;
};
QList<FileButton> fileButtons(const FileInfo& file, bool mine, bool group, bool fileExists);
// A file exists at the file's path now.
bool fileOnDisk(const FileInfo& file);
// A finished picture on disk: shown as the picture instead of the card.
bool showsImagePreview(const FileInfo& file);

// The bubble's corner radii: top-left, top-right, bottom-right, bottom-left.
QList<double> bubbleCorners(bool mine, bool startsRun, bool endsRun);
// The side inset of a row of that width: 8 %, kept within 12..56 px.
double sideInset(double width);
// The box of a picture preview: the picture's size scaled down to fit 320 x 320 (aspect
// kept); empty when the file holds no picture this build can read.
inline constexpr double kPreviewMax = 320;
QSizeF previewSize(const QString& path);

}  // namespace message_list

class MessageListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* node READ node WRITE setNode NOTIFY nodeChanged)
  Q_PROPERTY(QString conversation READ conversation WRITE setConversation NOTIFY conversationChanged)
  Q_PROPERTY(QString emptyText READ emptyText WRITE setEmptyText NOTIFY emptyTextChanged)
  Q_PROPERTY(QStringList pinnedIds READ pinnedIds WRITE setPinnedIds NOTIFY stateChanged)
  Q_PROPERTY(QString searchQuery READ searchQuery WRITE setSearchQuery NOTIFY stateChanged)
  Q_PROPERTY(QString currentHitId READ currentHitId WRITE setCurrentHitId NOTIFY stateChanged)
  Q_PROPERTY(QStringList typingNames READ typingNames WRITE setTypingNames NOTIFY stateChanged)
  Q_PROPERTY(ChatColors colors READ colors WRITE setColors NOTIFY stateChanged)
  Q_PROPERTY(QString flashId READ flashId NOTIFY stateChanged)
  Q_PROPERTY(int window READ window NOTIFY layoutDone)
  Q_PROPERTY(int hiddenCount READ hiddenCount NOTIFY layoutDone)
  // Nothing to show and nobody typing: the list shows emptyText instead.
  Q_PROPERTY(bool empty READ empty NOTIFY layoutDone)

 public:
  enum Roles { RowRole = Qt::UserRole + 1, KindRole, KeyRole };

  explicit MessageListModel(QObject* parent = nullptr);
  ~MessageListModel() override;

  // The node (a ChatNode, or the app's node seam around one).
  QObject* node() const { return _nodeObject; }
  void setNode(QObject* node);
  void setChatNode(ChatNode* node);
  ChatNode* chatNode() const { return _node; }
  QString conversation() const { return _conversation; }
  void setConversation(const QString& conversation);
  QString emptyText() const { return _emptyText; }
  void setEmptyText(const QString& text);
  QStringList pinnedIds() const { return QStringList(_pinned.begin(), _pinned.end()); }
  void setPinnedIds(const QStringList& ids);
  QString searchQuery() const { return _searchQuery; }
  void setSearchQuery(const QString& query);
  QString currentHitId() const { return _currentHitId; }
  void setCurrentHitId(const QString& id);
  QStringList typingNames() const { return _typingNames; }
  void setTypingNames(const QStringList& names);
  ChatColors colors() const { return _colors; }
  void setColors(const ChatColors& colors);
  QString flashId() const { return _flashId; }
  int window() const { return _window; }
  int hiddenCount() const { return int(_hidden); }
  bool empty() const { return _rows.isEmpty() && _typingNames.isEmpty(); }
  void setClock(timing::Clock& clock);
  // The conversation screen's reply, forward and pin callbacks (the menu and the hover
  // buttons run them).
  void setActions(MessageActions actions);
  const MessageActions& actions() const { return _actions; }
  // What a row hands the message menu.
  ListScope scope() const;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Runs the refresh now (the model otherwise refreshes once per loop turn after changes).
  Q_INVOKABLE void refreshNow();
  // "Xem thêm tin cũ": 300 more items.
  Q_INVOKABLE void showOlder();
  // The entry of an item (its gallery row for a picture inside one), widening the window
  // when the item lies beyond it; -1 for an unknown id or a system item.
  Q_INVOKABLE int prepareJump(const QString& id);
  // The entry that shows the item now, or -1.
  Q_INVOKABLE int entryOf(const QString& id) const;
  // Highlights the item's row for 1400 ms (a new flash restarts the time).
  Q_INVOKABLE void flash(const QString& id);
  Q_INVOKABLE bool showsJumpButton(double offset) const { return offset > message_list::kJumpButtonAfter; }
  Q_INVOKABLE double sideInset(double width) const { return message_list::sideInset(width); }
  // The side of a grid cell for that much room and that many pictures.
  Q_INVOKABLE double cellSide(double available, int pictures) const;

  // Actions of the rows; each starts node work without waiting for it.
  Q_INVOKABLE void retry(const QString& id);
  Q_INVOKABLE void fileAction(const QString& id, const QString& action, QObject* view);
  Q_INVOKABLE void openPicture(const QString& id, QObject* view);
  Q_INVOKABLE void tapPicture(const QString& id, QObject* view);
  Q_INVOKABLE void saveAll(const QString& firstId, QObject* view);
  Q_INVOKABLE void openLink(const QString& url);
  // A tap on a quote: jump to the original; "Tin nhắn gốc không còn trên máy này." when it
  // is not there.
  Q_INVOKABLE void openQuote(const QString& id, QObject* view);
  // The message menu of the item at that window position (a secondary click or long press
  // on the bubble, "Thao tác khác", a picture of a grid).
  Q_INVOKABLE void openMenu(const QString& id, QQuickItem* view, double x, double y);
  // "Trả lời" beside a bubble.
  Q_INVOKABLE void reply(const QString& id);
  // A tap on a reaction pill: one more of the emoji; a long press on an own pill: all of
  // the user's taken back, with "Hoàn tác" in the notice.
  Q_INVOKABLE void addReaction(const QString& id, const QString& emoji);
  Q_INVOKABLE void takeBackReaction(const QString& id, const QString& emoji, int own, QObject* view);

  // The laid-out items and rows (for tests).
  const QList<ChatItem>& items() const { return _items; }
  const QList<message_list::Row>& rows() const { return _rows; }
  // Counts of the resets, inserts, removes and changes reported to the view (tests).
  struct Signals {
    int resets = 0, inserted = 0, removed = 0, changed = 0;
  };
  const Signals& reported() const { return _reported; }

 Q_SIGNALS:
  void nodeChanged();
  void conversationChanged();
  void emptyTextChanged();
  void stateChanged();
  void layoutDone();
  // The list's controller should bring that item into view (jumps from quotes).
  void jumpRequested(int entry, bool flash, const QString& id);
  // A contact card of the list saved its person (the screen says so).
  void contactAdded(const QString& name);

 private:
  struct Entry {
    QString key;
    QString kind;  // "typing", "day", "notice", "message", "gallery", "more"
    QList<ChatItem> items;
    bool startsRun = false, endsRun = false;
    qint64 stamp = 0;  // day rows: the time; more: the hidden count
    mutable std::optional<QVariantMap> row;
  };
  void _scheduleRefresh();
  void _refresh();
  QList<Entry> _buildEntries() const;
  static bool _sameEntry(const Entry& a, const Entry& b);
  QVariantMap _rowOf(const Entry& e) const;
  QVariantMap _messageRow(const Entry& e) const;
  // The parts of a message row (message_list.cpp).
  void _addTagsAndQuote(QVariantMap& row, const ChatItem& item, bool sticker) const;
  QString _addFile(QVariantMap& row, const ChatItem& item, const FileInfo& f) const;
  void _addText(QVariantMap& row, const ChatItem& item, bool isHit) const;

  QVariantMap _galleryRow(const Entry& e) const;
  void _invalidateRows();
  std::optional<ChatItem> _findItem(const QString& id) const;
  QCoro::Task<void> _saveAllTask(QString firstId, QPointer<QObject> view);
  void _notice(QObject* view, const QString& text) const;

  QPointer<QObject> _nodeObject;
  QPointer<ChatNode> _node;
  QMetaObject::Connection _changes;
  QString _conversation;
  QString _emptyText;
  QSet<QString> _pinned;
  QString _searchQuery;
  QString _currentHitId;
  QStringList _typingNames;
  ChatColors _colors;
  QString _flashId;
  timing::Clock* _clock;
  std::unique_ptr<timing::Timer> _flashTimer;
  int _window = message_list::kWindowStep;
  qsizetype _hidden = 0;
  bool _refreshPosted = false;
  QList<ChatItem> _items;
  QList<message_list::Row> _rows;
  QHash<QString, QString> _galleryAlias;
  QList<Entry> _entries;
  QSet<QString> _saving;  // first ids of the grids saving now
  MessageActions _actions;
  Signals _reported;
};

// The handle that brings an item into view: it drives the ListView it is attached to.
class MessageListController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(MessageListModel* model READ model WRITE setModel NOTIFY attachedChanged)
  Q_PROPERTY(QQuickItem* view READ view WRITE setView NOTIFY attachedChanged)
 public:
  using QObject::QObject;
  MessageListModel* model() const { return _model; }
  void setModel(MessageListModel* model);
  QQuickItem* view() const { return _view; }
  void setView(QQuickItem* view);
  // True when the item was brought into view (centred), false without an attached list,
  // for an unknown id or a system item, when the row could not be reached and when a newer
  // jump took over.
  QCoro::Task<bool> jumpTo(QString id, bool flash = true);
  Q_INVOKABLE void jump(const QString& id, bool flash = true);

 Q_SIGNALS:
  void attachedChanged();

 private:
  bool _position(int entry);
  bool _attached(quint64 generation) const;
  // A tap on a quote: the jump with flash, "Tin nhắn gốc không còn trên máy này." when it
  // cannot reach the row.
  void _openQuote(const QString& id, bool flash);
  quint64 _jumps = 0;  // jumps started; only the newest moves the list
  QMetaObject::Connection _quotes;
  QPointer<MessageListModel> _model;
  QPointer<QQuickItem> _view;
};
