/*
 * Lists the people the node knows and carries out the choices of their row menus. A rebuild
 * filters by the folded name, sorts, and turns each person's presence into a status line through
 * presenceOf and status. The menu is built when the row model asks for it, from the node's current
 * flags; the chosen key comes back through choose to menuTask, which changes the node and then
 * schedules a refresh. The keys in menuItems and menuTask must therefore stay the same.
 */
#include "contacts_pane.h"

#include <QCoreApplication>
#include <algorithm>

#include "app_host.h"
#include "conversation_list.h"
#include "dialogs.h"
#include "node/chat_node.h"
#include "services/search.h"
#include "widgets.h"
#include "wire/secure_channel.h"
#include "wire/transport.h"

namespace contacts_pane {

Presence presenceOf(const PeerState& peer) {
  Presence p;
  p.linked = peer.connected();
  // The order of the tests matters: the channel is only touched for a connected peer, and its
  // transport is checked for null before use. viaRelay can thus be true only together with linked.
  p.viaRelay = p.linked && peer.channel->transport() && peer.channel->transport()->viaRelay();
  p.online = peer.online();
  p.remoteOnly = peer.remoteOnly();
  p.lastSeen = peer.contact().lastSeen;
  return p;
}

QString status(const Presence& presence, const timing::Clock& clock) {
  if (presence.linked)
    return presence.viaRelay ? QCoreApplication::translate("contacts_pane", "Kết nối qua Internet")
                             : QCoreApplication::translate("contacts_pane", "Đang kết nối trực tiếp");
  if (presence.online)
    return presence.remoteOnly ? QCoreApplication::translate("contacts_pane", "Trực tuyến qua Internet")
                               : QCoreApplication::translate("contacts_pane", "Đang trực tuyến");
  // Only someone neither linked nor online gets this far, and the time below is read only once it
  // is known to be set.
  if (!presence.lastSeen) return QCoreApplication::translate("contacts_pane", "Chưa gặp lần nào");
  return QCoreApplication::translate("contacts_pane", "Gặp lần cuối ") + widgets::formatTime(*presence.lastSeen, clock);
}

QString header(int people, int online) {
  return QCoreApplication::translate("contacts_pane", "%1 người · %2 trực tuyến").arg(people).arg(online);
}

QString emptyMessage(const QString& rawQuery) {
  if (!rawQuery.isEmpty())
    return QCoreApplication::translate("contacts_pane", "Không có ai khớp \"") + rawQuery + QStringLiteral("\".");
  return QCoreApplication::translate(
      "contacts_pane",
      "Chưa có ai trong danh bạ.\n\nTrong mạng cơ quan, đồng nghiệp tự hiện ra ở đây khi họ mở Tessaro. Người ở "
      "mạng khác thì bạn phải có mã định danh của họ mới thêm được.");
}

// Labels name what a choice will do, not the present state: pinned = true gives "Bỏ ghim". The
// keys stay the same in both states, because menuTask works out the direction itself.
QVariantList menuItems(bool pinned, bool muted, bool hidden) {
  auto item = [](const QString& key, const QString& label) {
    return QVariantMap{{QStringLiteral("key"), key}, {QStringLiteral("label"), label}};
  };
  return {item(QStringLiteral("pin"), pinned ? QCoreApplication::translate("contacts_pane", "Bỏ ghim")
                                             : QCoreApplication::translate("contacts_pane", "Ghim lên đầu")),
          item(QStringLiteral("mute"), muted ? QCoreApplication::translate("contacts_pane", "Bật thông báo")
                                             : QCoreApplication::translate("contacts_pane", "Tắt thông báo")),
          item(QStringLiteral("hide"), hidden ? QCoreApplication::translate("contacts_pane", "Hiện lại trong danh sách")
                                              : QCoreApplication::translate("contacts_pane", "Ẩn khỏi danh sách")),
          item(QStringLiteral("copy"), QCoreApplication::translate("contacts_pane", "Chép mã định danh")),
          item(QStringLiteral("delete"), QCoreApplication::translate("contacts_pane", "Xóa khỏi danh bạ"))};
}

}  // namespace contacts_pane

ContactsPaneModel::ContactsPaneModel(QObject* parent) : PaneModel(parent) {
  serveRows(_rows);
  connect(&_rows, &PersonListModel::menuChosen, this, &ContactsPaneModel::choose);
  // The flags are read at the moment the menu is asked for, so the labels do not depend on the
  // last rebuild. Without a node the menu is empty.
  _rows.menuProvider = [this](const QString& id) {
    ChatNode* node = chatNode();
    if (node == nullptr) return QVariantList();
    return contacts_pane::menuItems(node->isPinned(id), node->isMuted(id), node->isHidden(id));
  };
  _emptyText = contacts_pane::emptyMessage(QString());
}

void ContactsPaneModel::rebuild(ChatNode& node) {
  const QString folded = conversation_list::foldedQuery(query());
  struct Entry {
    PeerPtr peer;
    QString lowered;
  };
  QList<Entry> entries;
  // Only the name filters here. Hidden people that the node returns keep their row, which is where
  // "Hiện lại trong danh sách" can be chosen.
  for (const PeerPtr& peer : node.peers()) {
    const QString& name = peer->contact().name;
    if (!folded.isEmpty() && !search::foldVietnamese(name).contains(folded)) continue;
    entries.append({peer, name.toLower()});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const bool ao = a.peer->online(), bo = b.peer->online();
    if (ao != bo) return ao;
    return a.lowered < b.lowered;
  });
  // Counted over the filtered entries, so the header describes what is listed: 10 known people
  // with 4 matches, 1 of them online, gives "4 người · 1 trực tuyến".
  int online = 0;
  QList<PersonRow> rows;
  rows.reserve(entries.size());
  for (const Entry& e : entries) {
    const PeerState& peer = *e.peer;
    PersonRow row;
    row.id = peer.id();
    row.name = peer.contact().name;
    row.pinned = node.isPinned(row.id);
    row.muted = node.isMuted(row.id);
    row.subtitle = contacts_pane::status(contacts_pane::presenceOf(peer), node.clock());
    row.online = peer.online();
    row.avatarTapToView = true;
    row.calls = true;
    row.menu = true;
    if (peer.online()) ++online;
    rows.append(std::move(row));
  }
  _header = contacts_pane::header(int(rows.size()), online);
  _emptyText = contacts_pane::emptyMessage(query());
  _rows.setRows(rows);
}

void ContactsPaneModel::choose(const QString& peerId, const QString& key) {
  launch([peerId, key](PaneModel* pane) { return static_cast<ContactsPaneModel*>(pane)->menuTask(peerId, key); });
}

// The strings are taken by value because the coroutine may outlive the caller's arguments while it
// is suspended. Pane and node are held by QPointer for the same reason: either may be gone when it
// resumes.
QCoro::Task<void> ContactsPaneModel::menuTask(QString peerId, QString key) {
  QPointer<ContactsPaneModel> self(this);
  QPointer<ChatNode> node(chatNode());
  if (!node) co_return;
  if (key == QLatin1String("pin")) {
    // The flag is read again here, so the toggle starts from the state at this moment, even if it
    // changed since the menu was opened.
    co_await node->setPinned(peerId, !node->isPinned(peerId));
  } else if (key == QLatin1String("mute")) {
    co_await node->setMuted(peerId, !node->isMuted(peerId));
  } else if (key == QLatin1String("hide")) {
    co_await node->setHidden(peerId, !node->isHidden(peerId));
  } else if (key == QLatin1String("copy")) {
    if (host::Clipboard* clipboard = app_host::services().clipboard) clipboard->setText(peerId);
  } else if (key == QLatin1String("delete")) {
    // Only while the person's row is still shown.
    const QList<PersonRow>& rows = _rows.rows();
    const bool listed = std::any_of(rows.begin(), rows.end(), [&](const PersonRow& r) { return r.id == peerId; });
    if (!inWindow() || !listed) co_return;
    const QString name = nameOf(peerId);
    const bool sure = co_await dialogs::confirm(
        view(), tr("Xóa khỏi danh bạ"),
        tr("Xóa \"") + name +
            tr("\" và toàn bộ tin nhắn với người này khỏi máy của bạn. Máy bên kia vẫn giữ bản của họ."),
        tr("Xóa"));
    // The node may have been destroyed or stopped while the question was open, so both are checked
    // again before deleting. A refusal returns here without a refresh.
    if (!sure || !node || node->isStopped()) co_return;
    co_await node->deleteConversation(peerId);
  }
  // Reached after the node's change has finished; the pane itself may have gone during that wait.
  if (self) self->scheduleRefresh();
}
