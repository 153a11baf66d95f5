#pragma once
// The sidebar's conversation list: which rows show, in which order, with which texts,
// and the list model that carries them to the view.
//
// buildSidebar() is pure: the home page gathers what the node says into SidebarInput
// and gets back the rows, the section label and the message shown instead of the list.
// ConversationListModel takes each new set of rows and changes itself in place (rows
// inserted, moved, removed and changed), never reset, so the view keeps its selection,
// its scroll position and the search field its focus.
#include <QAbstractListModel>
#include <QCoreApplication>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

#include "keyed_rows.h"
#include "node/chat_node_queries.h"

enum class ChatFilter { all, unread, groups, pinned };
enum class HomeTab { chats, calls, contacts };

namespace conversation_list {

inline QString kCloudTitle() { return QCoreApplication::translate("conversation_list", "Cloud của tôi"); }
inline QString kCloudSubtitle() {
  return QCoreApplication::translate("conversation_list", "Ghi chú và tệp của riêng bạn, chỉ lưu trên máy này");
}
inline constexpr int kMinHitQuery = 2;

// "Tất cả", "Chưa đọc", "Nhóm", "Đã ghim".
QString filterLabel(ChatFilter filter);
// "ChatFilter.all" ...; "HomeTab.chats" ...
QString filterName(ChatFilter filter);
QString tabName(HomeTab tab);
// "Tin nhắn", "Cuộc gọi", "Danh bạ".
QString tabTitle(HomeTab tab);
// The trimmed query, folded.
QString foldedQuery(const QString& query);

// What a row of the list needs of one conversation (the own notes excluded).
struct ConversationInfo {
  QString key;
  QString title;
  bool isGroup = false;
  bool online = false;
  int unread = 0;
  int mentions = 0;
  bool pinned = false;
  bool muted = false;
  QString lastLine;
  bool typing = false;  // lastLine is the typing sentence (italic, in the accent colour)
  QString time;         // "" without a last item
};

// One message-search hit.
struct HitInfo {
  QString conversation;
  QString itemId;
  QString place;  // "Cloud của tôi", the group's name or the peer's name
  bool cloud = false;
  bool group = false;
  QString heading;  // "<place> · <time>"
  QString body;     // "<author>: <text>", line breaks as spaces
};

struct SidebarInput {
  QList<ConversationInfo> conversations;  // the full list, in the node's order
  QString query;                          // raw
  ChatFilter filter = ChatFilter::all;
  QList<HitInfo> hits;
  QString cloudTime;         // time of the newest own-notes item, "" for none
  QString emptyListMessage;  // emptyListMessage()
  QString ownId;
  QString selectedKey;  // the open conversation in the wide layout, "" otherwise
};

enum class RowKind { cloud, message, conversation, hitsLabel, hit };

// One row of the list.
struct SidebarRow {
  RowKind kind = RowKind::conversation;
  QString rowId;  // stable identity of the row across rebuilds
  QString key;    // the conversation to open ("" for labels and messages)
  QString title;
  QString subtitle;
  bool italic = false;
  QString time;
  int unread = 0;
  int mentions = 0;
  QString mentionTooltip;
  bool pinned = false;
  bool muted = false;
  bool group = false;
  bool cloud = false;
  bool online = false;
  bool selected = false;
  QString place;  // a hit: the name of its conversation
  friend bool operator==(const SidebarRow&, const SidebarRow&) = default;
};

struct SidebarContent {
  bool showFilterRow = true;
  QString sectionLabel;
  // True: the rows are shown; false: `emptyText` instead of the list.
  bool hasList = false;
  QList<SidebarRow> rows;
  QString emptyText;
  bool emptyCentered = false;
};

SidebarContent buildSidebar(const SidebarInput& input);

// The message shown when there is no conversation besides the own notes.
QString emptyListMessage(bool relayOnline, bool graceOver, bool heardOwnAnnouncements);
// "Có 1 tin nhắc tên bạn" / "Có <n> tin nhắc tên bạn".
QString mentionTooltip(int mentions);
// The unread number; above 99 "99+" when capped (the rail), the full number otherwise.
QString badgeText(int unread, bool capped);
// The own name, trimmed, is the machine's default name or starts with it and " (".
bool namedAfterMachine(const QString& ownName, const QString& machineName);

// The last line of a conversation row and whether it is the typing sentence.
struct LastLine {
  QString text;
  bool typing = false;
};
// `typingNames`: the names of the others typing, in order; `memberName` names an author.
LastLine lastLineOf(const Conversation& conversation, const QStringList& typingNames,
                    const std::function<QString(const QString&)>& memberName);
// Line breaks as spaces.
QString oneLine(const QString& text);

// The message-search hits, cached by the trimmed query and by a revision of what is
// stored: the total item count and a counter that moves on every change of the node, so
// a recalled or edited item never shows from the cache.
class HitCache {
 public:
  using Search = std::function<QList<SearchHit>(const QString& query)>;
  QList<SearchHit> hits(const QString& query, qint64 storedCount, quint64 changeCounter, const Search& search);
  int searches() const { return _searches; }

 private:
  QString _query;
  qint64 _count = -1;
  quint64 _counter = 0;
  QList<SearchHit> _cache;
  int _searches = 0;
};

}  // namespace conversation_list

// The rows of the sidebar's list for the view.
class ConversationListModel : public KeyedListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the home page")
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role {
    KindRole = Qt::UserRole + 1,
    RowIdRole,
    KeyRole,
    TitleRole,
    SubtitleRole,
    ItalicRole,
    TimeRole,
    UnreadRole,
    MentionsRole,
    MentionTooltipRole,
    PinnedRole,
    MutedRole,
    GroupRole,
    CloudRole,
    OnlineRole,
    SelectedRole,
    PlaceRole,
  };
  Q_ENUM(Role)

  explicit ConversationListModel(QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return int(_rows.size()); }
  const QList<conversation_list::SidebarRow>& rows() const { return _rows; }

  // Makes the model hold `rows`, by removing, moving, inserting and changing rows.
  void apply(const QList<conversation_list::SidebarRow>& rows);

  // What the last apply() did (tests and the benchmark).
  using Edits = keyed_rows::Edits;
  Edits lastEdits() const { return _edits; }

 Q_SIGNALS:
  void countChanged();

 private:
  QList<conversation_list::SidebarRow> _rows;
  Edits _edits;
};
