/*
 * Builds the sidebar's chat list as plain values and feeds it to a list model. buildSidebar turns
 * one input (conversations, search hits, filter, query, selection) into the labels, an empty text
 * or the ordered rows, without keeping any state. The helpers supply texts for that input, such as
 * the last line of a conversation, and HitCache avoids repeating a message search while nothing
 * has changed. ConversationListModel::apply then compares new rows with old ones by rowId, so
 * these ids must be unique within a list and stay the same from one build to the next.
 */
#include "conversation_list.h"

#include <QCoreApplication>
#include <QSet>

#include "chat_emotions.h"
#include "home_dialogs.h"
#include "services/search.h"
#include "wire/identity.h"

namespace conversation_list {

QString filterLabel(ChatFilter filter) {
  switch (filter) {
    case ChatFilter::all:
      return QCoreApplication::translate("conversation_list", "Tất cả");
    case ChatFilter::unread:
      return QCoreApplication::translate("conversation_list", "Chưa đọc");
    case ChatFilter::groups:
      return QCoreApplication::translate("conversation_list", "Nhóm");
    case ChatFilter::pinned:
      return QCoreApplication::translate("conversation_list", "Đã ghim");
  }
  return {};
}

// The array is indexed by the enum's number, so its order and length must follow ChatFilter; index
// 2 gives "ChatFilter.groups".
QString filterName(ChatFilter filter) {
  static const char* const names[] = {"all", "unread", "groups", "pinned"};
  return QStringLiteral("ChatFilter.") + QLatin1String(names[int(filter)]);
}

// As in filterName, the array must keep the order and length of HomeTab.
QString tabName(HomeTab tab) {
  static const char* const names[] = {"chats", "calls", "contacts"};
  return QStringLiteral("HomeTab.") + QLatin1String(names[int(tab)]);
}

QString tabTitle(HomeTab tab) {
  switch (tab) {
    case HomeTab::chats:
      return QCoreApplication::translate("conversation_list", "Tin nhắn");
    case HomeTab::calls:
      return QCoreApplication::translate("conversation_list", "Cuộc gọi");
    case HomeTab::contacts:
      return QCoreApplication::translate("conversation_list", "Danh bạ");
  }
  return {};
}

// Trimming makes a query of spaces empty, which callers take as no search. Texts compared with the
// result must be folded by the same function, or accented names would not match.
QString foldedQuery(const QString& query) { return search::foldVietnamese(query.trimmed()); }

namespace {

// Used only while there is no search; a search looks through all conversations, whatever the
// filter.
bool passes(const ConversationInfo& c, ChatFilter filter) {
  switch (filter) {
    case ChatFilter::all:
      return true;
    case ChatFilter::unread:
      return c.unread >= 1;
    case ChatFilter::groups:
      return c.isGroup;
    case ChatFilter::pinned:
      return c.pinned;
  }
  return false;
}

SidebarRow labelRow(RowKind kind, const QString& rowId, const QString& text) {
  SidebarRow row;
  row.kind = kind;
  row.rowId = rowId;
  row.title = text;
  return row;
}

}  // namespace

// Conversations and hits keep the order in which they are given; nothing is sorted here. A query
// that is not blank replaces the filter and hides its row.
SidebarContent buildSidebar(const SidebarInput& input) {
  SidebarContent out;
  const QString folded = foldedQuery(input.query);
  const bool searching = !folded.isEmpty();
  out.showFilterRow = !searching;

  // The cloud row is no entry of the conversations, so it needs its own test: its title must match
  // a search, and without one it belongs to the "all" filter only.
  const bool cloudShown =
      searching ? search::foldVietnamese(kCloudTitle()).contains(folded) : input.filter == ChatFilter::all;

  // Pointers into input.conversations avoid copying; they hold because the input is not changed
  // during the call.
  QList<const ConversationInfo*> matching;
  matching.reserve(input.conversations.size());
  for (const ConversationInfo& c : input.conversations) {
    if (searching ? search::foldVietnamese(c.title).contains(folded) : passes(c, input.filter)) matching.append(&c);
  }

  // The number covers conversations only, not the cloud row or message hits. With 3 matches and 5
  // hits this label ends in 3 and the hits label below in 5.
  if (searching)
    out.sectionLabel =
        QCoreApplication::translate("conversation_list", "Người và nhóm · ") + QString::number(matching.size());
  else if (input.filter == ChatFilter::all)
    out.sectionLabel = QCoreApplication::translate("conversation_list", "Gần đây");
  else
    out.sectionLabel =
        QString::number(matching.size()) + QCoreApplication::translate("conversation_list", " cuộc trò chuyện");

  // Without a search, the "all" filter never gets here, since it shows the cloud row. Having no
  // conversations at all is tested first, so even a search then gets the general explanation, not
  // "no result".
  if (matching.isEmpty() && input.hits.isEmpty() && !cloudShown) {
    out.hasList = false;
    if (input.conversations.isEmpty()) {
      out.emptyText = input.emptyListMessage;
      out.emptyCentered = false;
    } else if (searching) {
      out.emptyText = QCoreApplication::translate("conversation_list", "Không tìm thấy kết quả cho \"") + input.query +
                      QStringLiteral("\".");
      out.emptyCentered = true;
    } else {
      out.emptyText = QCoreApplication::translate("conversation_list", "Chưa có cuộc trò chuyện trong mục này.");
      out.emptyCentered = true;
    }
    return out;
  }

  out.hasList = true;
  // The 3 leaves room for the single rows: cloud, message and hits label. With 10 conversations
  // and 4 hits, 17 places are reserved.
  out.rows.reserve(matching.size() + input.hits.size() + 3);
  if (cloudShown) {
    SidebarRow cloud;
    cloud.kind = RowKind::cloud;
    cloud.rowId = QStringLiteral("cloud");
    cloud.key = input.ownId;
    cloud.title = kCloudTitle();
    cloud.subtitle = kCloudSubtitle();
    cloud.time = input.cloudTime;
    cloud.cloud = true;
    // Without the first test, an empty selection would match an empty own id and mark the row as
    // selected.
    cloud.selected = !input.selectedKey.isEmpty() && input.selectedKey == input.ownId;
    out.rows.append(cloud);
  }
  // Here the list has something to show although there are no conversations, so the explanation
  // becomes a row under the cloud row instead of replacing the list.
  if (input.conversations.isEmpty() && !searching)
    out.rows.append(labelRow(RowKind::message, QStringLiteral("message"), input.emptyListMessage));
  for (const ConversationInfo* c : matching) {
    SidebarRow row;
    row.kind = RowKind::conversation;
    // The prefixes "c:" and "h:" keep a conversation apart from hits inside it, which carry the
    // same key. Hits also add the item id, as one conversation can have several.
    row.rowId = QStringLiteral("c:") + c->key;
    row.key = c->key;
    row.title = c->title;
    row.subtitle = c->lastLine;
    row.italic = c->typing;
    row.time = c->time;
    row.unread = c->unread;
    row.mentions = c->mentions;
    row.mentionTooltip = c->mentions > 0 ? mentionTooltip(c->mentions) : QString();
    row.pinned = c->pinned;
    row.muted = c->muted;
    row.group = c->isGroup;
    row.online = c->online;
    row.selected = !input.selectedKey.isEmpty() && input.selectedKey == c->key;
    out.rows.append(row);
  }
  if (!input.hits.isEmpty()) {
    out.rows.append(
        labelRow(RowKind::hitsLabel, QStringLiteral("hits"),
                 QCoreApplication::translate("conversation_list", "Tin nhắn · ") + QString::number(input.hits.size())));
    for (const HitInfo& h : input.hits) {
      SidebarRow row;
      row.kind = RowKind::hit;
      row.rowId = QStringLiteral("h:") + h.conversation + QLatin1Char('/') + h.itemId;
      row.key = h.conversation;
      row.title = h.heading;
      row.subtitle = h.body;
      row.group = h.group;
      row.cloud = h.cloud;
      row.place = h.place;
      out.rows.append(row);
    }
  }
  return out;
}

// The first condition that applies wins. While the grace time runs, heardOwnAnnouncements has no
// influence; only afterwards does it choose between "nobody else is open" and the pointer to
// diagnostics.
QString emptyListMessage(bool relayOnline, bool graceOver, bool heardOwnAnnouncements) {
  if (relayOnline)
    return QCoreApplication::translate(
        "conversation_list",
        "Chưa có cuộc trò chuyện. Bấm Thêm người và nhập mã định danh của đồng nghiệp để nhắn tin qua Internet.\n\n"
        "Các máy cùng mạng nội bộ sẽ tự xuất hiện khi mở Tessaro.");
  if (!graceOver)
    return QCoreApplication::translate(
        "conversation_list",
        "Đang tìm đồng nghiệp trong mạng nội bộ…\n\nBạn cũng có thể bấm Thêm người để kết nối bằng mã định danh.");
  if (heardOwnAnnouncements)
    return QCoreApplication::translate(
        "conversation_list",
        "Chưa có máy nào khác trong mạng đang mở Tessaro. Mở ứng dụng trên máy kia hoặc thêm người bằng mã định danh.");
  return QCoreApplication::translate(
      "conversation_list",
      "Chưa tìm thấy đồng nghiệp trong mạng. Bạn có thể thêm người bằng mã định danh hoặc mở Tùy chọn → Chẩn đoán để "
      "kiểm tra kết nối.");
}

QString mentionTooltip(int mentions) {
  return QCoreApplication::translate("conversation_list", "Có ") + QString::number(mentions) +
         QCoreApplication::translate("conversation_list", " tin nhắc tên bạn");
}

// Zero and negative counts give an empty text. When capped, 99 stays "99" and 100 becomes "99+";
// otherwise 100 is written out.
QString badgeText(int unread, bool capped) {
  if (unread <= 0) return {};
  if (capped && unread > 99) return QStringLiteral("99+");
  return QString::number(unread);
}

// For a machine "PC-07", the names "PC-07" and "PC-07 (An)" count, but "PC-071" does not, because
// the space and bracket must follow. An empty machine name is ruled out first, since it would
// equal an empty own name.
bool namedAfterMachine(const QString& ownName, const QString& machineName) {
  if (machineName.isEmpty()) return false;
  const QString name = ownName.trimmed();
  return name == machineName || name.startsWith(machineName + QStringLiteral(" ("));
}

QString oneLine(const QString& text) {
  QString out = text;
  // The pair has to go first: replaced singly, "a\r\nb" would get two spaces instead of one. The
  // last two replacements cover the Unicode line and paragraph separators.
  out.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
  out.replace(QLatin1Char('\n'), QLatin1Char(' '));
  out.replace(QLatin1Char('\r'), QLatin1Char(' '));
  out.replace(QChar(0x2028), QLatin1Char(' '));
  out.replace(QChar(0x2029), QLatin1Char(' '));
  return out;
}

// The cases are tried by priority: someone typing, no item yet, a recalled item, a system item,
// then the content. The flag in the result is true only for the typing text.
LastLine lastLineOf(const Conversation& c, const QStringList& typingNames,
                    const std::function<QString(const QString&)>& memberName) {
  const bool group = c.group.has_value();
  if (!typingNames.isEmpty())
    return {group ? TypingRow::label(typingNames) : QCoreApplication::translate("conversation_list", "đang soạn tin…"),
            true};
  if (!c.last) {
    if (group)
      return {
          QString::number(c.group->members().size()) + QCoreApplication::translate("conversation_list", " thành viên"),
          false};
    return {c.online() ? QCoreApplication::translate("conversation_list", "Đang trực tuyến")
                       : QCoreApplication::translate("conversation_list", "Ngoại tuyến"),
            false};
  }
  const ChatItem& item = *c.last;
  // Comes before any reading of the content, so a recalled message shows neither its text nor who
  // wrote it.
  if (item.recalled()) return {QCoreApplication::translate("conversation_list", "Tin nhắn đã được thu hồi"), false};
  if (item.system()) return {oneLine(item.text().value_or(QString())), false};
  // Own messages get "Bạn: " everywhere. The author's name is added only in groups; in a direct
  // conversation an incoming message stands without a prefix.
  QString prefix;
  if (item.out())
    prefix = QCoreApplication::translate("conversation_list", "Bạn: ");
  else if (group && item.author())
    prefix = memberName(*item.author()) + QStringLiteral(": ");
  // Card and file are tested before the text. The text is first looked up as a sticker and shown
  // as it is only when none is found. A card without a name shows the fingerprint of its id.
  QString body;
  if (item.card())
    body = QCoreApplication::translate("conversation_list", "Danh thiếp: ") +
           (item.card()->name.isEmpty() ? identity::fingerprint(item.card()->uid) : item.card()->name);
  else if (item.file())
    body = QStringLiteral("📎 ") + item.file()->name;
  else if (const StickerItem* sticker = ChatEmotionData::findSticker(item.text().value_or(QString())))
    body = sticker->title;  // a sticker reads as its title, as in every message summary
  else
    body = item.text().value_or(QString());
  // Flattening comes after joining, so line breaks in a member, card or file name are removed too.
  return {oneLine(prefix + body), false};
}

// The last result is reused only while the trimmed query, the stored count and the change counter
// are all the same, so "abc " after "abc" starts no new search, but a new counter value does.
QList<SearchHit> HitCache::hits(const QString& query, qint64 storedCount, quint64 changeCounter, const Search& search) {
  const QString trimmed = query.trimmed();
  // The length is measured after folding. A query that is too short leaves the cache alone, so
  // going back to the previous one can still be answered from it.
  if (search::foldVietnamese(trimmed).size() < kMinHitQuery) return {};
  if (trimmed == _query && storedCount == _count && changeCounter == _counter) return _cache;
  _query = trimmed;
  _count = storedCount;
  _counter = changeCounter;
  ++_searches;
  _cache = search(trimmed);
  return _cache;
}

}  // namespace conversation_list

// ---- the model ----

using conversation_list::SidebarRow;

ConversationListModel::ConversationListModel(QObject* parent) : KeyedListModel(parent) {}

int ConversationListModel::rowCount(const QModelIndex& parent) const {
  // The list is flat: Qt asks for the children of a row with a valid parent, and there are none.
  return parent.isValid() ? 0 : int(_rows.size());
}

namespace {
// These words reach the views through KindRole, so changing one also means changing whatever
// compares against it there.
const char* kindName(conversation_list::RowKind kind) {
  switch (kind) {
    case conversation_list::RowKind::cloud:
      return "cloud";
    case conversation_list::RowKind::message:
      return "message";
    case conversation_list::RowKind::conversation:
      return "conversation";
    case conversation_list::RowKind::hitsLabel:
      return "hitsLabel";
    case conversation_list::RowKind::hit:
      return "hit";
  }
  return "";
}

// rowId is left out because apply pairs rows by it, so it cannot differ here. A new field needs a
// line in this list, or views are not told of its change; Qt reads an empty role list in
// dataChanged as all roles.
QList<int> changedRoles(const SidebarRow& a, const SidebarRow& b) {
  using R = ConversationListModel;
  QList<int> roles;
  if (a.kind != b.kind) roles << R::KindRole;
  if (a.key != b.key) roles << R::KeyRole;
  if (a.title != b.title) roles << R::TitleRole;
  if (a.subtitle != b.subtitle) roles << R::SubtitleRole;
  if (a.italic != b.italic) roles << R::ItalicRole;
  if (a.time != b.time) roles << R::TimeRole;
  if (a.unread != b.unread) roles << R::UnreadRole;
  if (a.mentions != b.mentions) roles << R::MentionsRole;
  if (a.mentionTooltip != b.mentionTooltip) roles << R::MentionTooltipRole;
  if (a.pinned != b.pinned) roles << R::PinnedRole;
  if (a.muted != b.muted) roles << R::MutedRole;
  if (a.group != b.group) roles << R::GroupRole;
  if (a.cloud != b.cloud) roles << R::CloudRole;
  if (a.online != b.online) roles << R::OnlineRole;
  if (a.selected != b.selected) roles << R::SelectedRole;
  if (a.place != b.place) roles << R::PlaceRole;
  return roles;
}
}  // namespace

QVariant ConversationListModel::data(const QModelIndex& index, int role) const {
  // An index outside the rows gives an invalid QVariant, as does an unknown role at the end.
  if (!index.isValid() || index.row() < 0 || index.row() >= _rows.size()) return {};
  const SidebarRow& r = _rows[index.row()];
  switch (role) {
    case KindRole:
      return QString::fromLatin1(kindName(r.kind));
    case RowIdRole:
      return r.rowId;
    case KeyRole:
      return r.key;
    case Qt::DisplayRole:
    case TitleRole:
      return r.title;
    case SubtitleRole:
      return r.subtitle;
    case ItalicRole:
      return r.italic;
    case TimeRole:
      return r.time;
    case UnreadRole:
      return r.unread;
    case MentionsRole:
      return r.mentions;
    case MentionTooltipRole:
      return r.mentionTooltip;
    case PinnedRole:
      return r.pinned;
    case MutedRole:
      return r.muted;
    case GroupRole:
      return r.group;
    case CloudRole:
      return r.cloud;
    case OnlineRole:
      return r.online;
    case SelectedRole:
      return r.selected;
    case PlaceRole:
      return r.place;
  }
  return {};
}

// QML reaches the fields by these names. A new role needs an entry here as well as a case in data
// and a test in changedRoles.
QHash<int, QByteArray> ConversationListModel::roleNames() const {
  return {{KindRole, "kind"},         {RowIdRole, "rowId"},
          {KeyRole, "key"},           {TitleRole, "title"},
          {SubtitleRole, "subtitle"}, {ItalicRole, "italic"},
          {TimeRole, "time"},         {UnreadRole, "unread"},
          {MentionsRole, "mentions"}, {MentionTooltipRole, "mentionTooltip"},
          {PinnedRole, "pinned"},     {MutedRole, "muted"},
          {GroupRole, "group"},       {CloudRole, "cloud"},
          {OnlineRole, "online"},     {SelectedRole, "selected"},
          {PlaceRole, "place"}};
}

// Brings _rows to the new content by edits instead of a reset. A row whose id is in both lists is
// reported with just the roles that differ.
void ConversationListModel::apply(const QList<SidebarRow>& next) {
  const int before = int(_rows.size());
  const keyed_rows::Edits edits = applyKeyed(
      _rows, next, [](const SidebarRow& r) { return r.rowId; },
      [this](int i, const SidebarRow& was, const SidebarRow& now) {
        const QModelIndex at = index(i);
        emit dataChanged(at, at, changedRoles(was, now));
      });
  _edits = edits;
  // Compares sizes only: when one of 5 rows goes and another comes, the count is still 5 and no
  // signal is sent.
  if (before != _rows.size()) emit countChanged();
}
