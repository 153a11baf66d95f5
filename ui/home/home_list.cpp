/*
 * Turns the node's conversations, own notes and search hits into the content of the home page's
 * list. The setters only store the new tab, filter or query and emit refreshWanted; the list
 * changes when refresh() is next called. That call copies the node's state into a plain
 * SidebarInput, lets conversation_list::buildSidebar() decide what shows, and applies the rows to
 * the model before contentChanged is emitted. Search hits come through _hitsOf(), which keeps its
 * cache in _hits between refreshes.
 */
#include "home_list.h"

#include "home_page.h"
#include "node/chat_node.h"
#include "node/chat_node_extras.h"
#include "node/chat_node_groups.h"
#include "relay/bridge_client.h"
#include "widgets.h"

using conversation_list::ConversationInfo;
using conversation_list::HitInfo;
using conversation_list::SidebarInput;

HomeListState::HomeListState(QObject* parent) : QObject(parent), _rows(new ConversationListModel(this)) {}

void HomeListState::setTab(int tab) {
  // The number is checked before the cast because QML passes a plain int. An unchanged value stops
  // here too, so choosing the current tab costs no refresh.
  if (tab < 0 || tab > int(HomeTab::contacts) || tab == int(_tab)) return;
  _tab = HomeTab(tab);
  emit stateChanged();
  emit refreshWanted();
}

void HomeListState::setFilter(int filter) {
  if (filter < 0 || filter > int(ChatFilter::pinned) || filter == int(_filter)) return;
  _filter = ChatFilter(filter);
  emit stateChanged();
  emit refreshWanted();
}

void HomeListState::setQuery(const QString& query) {
  if (_query == query) return;
  _query = query;
  emit queryChanged();
  emit refreshWanted();
}

void HomeListState::endGrace() {
  _graceOver = true;
  emit refreshWanted();
}

QString HomeListState::searchHint() const {
  return _tab == HomeTab::chats ? tr("Tìm người, nhóm, tin nhắn") : tr("Tìm theo tên");
}

QStringList HomeListState::filterLabels() const {
  QStringList out;
  for (ChatFilter f : {ChatFilter::all, ChatFilter::unread, ChatFilter::groups, ChatFilter::pinned})
    out.append(conversation_list::filterLabel(f));
  return out;
}

void HomeListState::refresh(ChatNode& node, const QString& selectedKey, quint64 changeCounter) {
  const QString own = node.identity().id();
  SidebarInput in;
  in.ownId = own;
  in.query = _query;
  in.filter = _filter;
  in.selectedKey = selectedKey;

  const QList<Conversation> all = node.conversations();
  in.conversations.reserve(all.size());
  auto memberName = [&node](const QString& id) { return node.groups().memberName(id); };
  for (const Conversation& c : all) {
    // The conversation with the own id holds the user's notes. It stays out of the ordinary rows
    // and is read separately below for cloudTime.
    if (c.id == own) continue;
    ConversationInfo info;
    info.key = c.id;
    info.title = c.title();
    info.isGroup = c.group.has_value();
    info.online = c.online();
    info.unread = c.unread;
    info.mentions = node.extras().mentionCount(c.id);
    info.pinned = node.isPinned(c.id);
    info.muted = node.isMuted(c.id);
    QStringList typing;
    for (const QString& id : node.extras().typingIn(c.id))
      if (id != own) typing.append(memberName(id));
    const conversation_list::LastLine line = conversation_list::lastLineOf(c, typing, memberName);
    info.lastLine = line.text;
    info.typing = line.typing;
    // A conversation without a last item keeps an empty time.
    if (c.last) info.time = widgets::formatTime(c.last->ts());
    in.conversations.append(std::move(info));
  }

  // The newest own note that is not a system item.
  if (const QList<ChatItem>* notes = node.items(own)) {
    // Walks from the end and stops at the first match, so trailing system items are passed over.
    // With only system items, cloudTime stays empty.
    for (qsizetype i = notes->size() - 1; i >= 0; --i) {
      const ChatItem& item = notes->at(i);
      if (item.system()) continue;
      in.cloudTime = widgets::formatTime(item.ts());
      break;
    }
  }

  const BridgeClient* bridge = node.bridge();
  const bool relayOnline = bridge != nullptr && bridge->state() == BridgeState::online;
  in.emptyListMessage = conversation_list::emptyListMessage(relayOnline, _graceOver, node.heardOwnAnnouncements());
  // Other tabs skip the search, since their rows are dropped below anyway.
  if (_tab == HomeTab::chats) in.hits = _hitsOf(node, changeCounter);

  _content = conversation_list::buildSidebar(in);
  // Only the rows are cleared: the section label, the empty text and the flags from buildSidebar()
  // stay as built.
  if (_tab != HomeTab::chats) _content.rows.clear();
  _rows->apply(_content.rows);
  emit contentChanged();
}

QList<HitInfo> HomeListState::_hitsOf(ChatNode& node, quint64 changeCounter) {
  const QString own = node.identity().id();
  auto memberName = [&node](const QString& id) { return node.groups().memberName(id); };
  // The cache receives the query, the stored item count and the change counter along with the
  // search itself, so it can reuse earlier hits. Leaving out one of these inputs could show hits
  // from before a change.
  const QList<SearchHit> hits =
      _hits.hits(_query, node.storedItemCount(), changeCounter, [&node](const QString& q) { return node.search(q); });
  QList<HitInfo> out;
  for (const SearchHit& hit : hits) {
    HitInfo h;
    h.conversation = hit.conversation;
    h.itemId = hit.item.id();
    // The own id is tested first, so notes get the cloud title instead of being looked up as a
    // person.
    if (hit.conversation == own) {
      h.place = conversation_list::kCloudTitle();
      h.cloud = true;
    } else if (models::isGroupConversation(hit.conversation)) {
      // A group's conversation key carries a two-character prefix that the group lookup does not
      // take. A group no longer known still gets a hit, under the general label.
      const std::optional<Group> group = node.groups().group(hit.conversation.mid(2));
      h.place = group ? group->name() : tr("Nhóm");
      h.group = true;
    } else {
      h.place = home_page::personName(&node, hit.conversation);
    }
    h.heading = h.place + QStringLiteral(" · ") + widgets::formatTime(hit.item.ts());
    // An item without an author is credited to the conversation id, which in a direct chat is the
    // other person. An own file "a.pdf" gives "Bạn: 📎 a.pdf".
    const QString author = hit.item.out() ? tr("Bạn") : memberName(hit.item.author().value_or(hit.conversation));
    const QString text =
        hit.item.file() ? QStringLiteral("📎 ") + hit.item.file()->name : hit.item.text().value_or(QString());
    h.body = conversation_list::oneLine(author + QStringLiteral(": ") + text);
    out.append(std::move(h));
  }
  return out;
}
