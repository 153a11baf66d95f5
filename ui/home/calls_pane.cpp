/*
 * Turns call summaries found among the stored chat items into sidebar rows, and runs the picker
 * for a new call. On a rebuild, getCallHistory collects the entries, the folded search text
 * narrows them by name, and what remains gives the header its count; quickPeople fills the second
 * list only when nothing remains. The picker takes its people from quickPeople too, but puts them
 * in a row model of its own. Its task is suspended while the dialog is open, so it reaches the
 * pane afterwards through a guarded pointer.
 */
#include "calls_pane.h"

#include <QCoreApplication>
#include <algorithm>

#include "conversation_list.h"
#include "dialogs.h"
#include "member_dialogs.h"
#include "node/chat_node.h"
#include "services/search.h"
#include "widgets.h"

namespace calls_pane {

// Everything is read from the wording of the item. The video prefix begins with the call prefix,
// so video calls pass the first test as well: "Cuộc gọi video bỏ lỡ" gives video = true and missed
// = true, while a plain "Cuộc gọi" text without either missed phrase gives false for both.
QList<CallHistoryEntry> getCallHistory(const ChatNode& node) {
  QList<CallHistoryEntry> out;
  for (const auto& [key, items] : node.allItems()) {
    if (models::isGroupConversation(key)) continue;
    for (const ChatItem& item : items) {
      if (!item.system()) continue;
      const QString text = item.text().value_or(QString());
      if (!text.startsWith(kCallPrefix)) continue;
      out.append({item, key, text.startsWith(kVideoPrefix),
                  text.contains(QStringLiteral("bỏ lỡ")) || text.contains(QStringLiteral("không trả lời"))});
    }
  }
  // The sort is stable, so calls with the same time keep the order in which the node's items were
  // walked.
  std::stable_sort(out.begin(), out.end(),
                   [](const CallHistoryEntry& a, const CallHistoryEntry& b) { return a.item.ts() > b.item.ts(); });
  return out;
}

QList<PeerPtr> quickPeople(const ChatNode& node) {
  QList<std::pair<PeerPtr, QString>> people;
  for (const PeerPtr& peer : node.peers())
    if (!node.isBlocked(peer->id())) people.append({peer, peer->contact().name.toLower()});
  // Names are lower-cased once beforehand, not in each comparison. Presence decides first: an
  // online "Binh" comes before an offline "An". Names compare by character code, not by language
  // rules, so "đ" sorts after "z".
  std::stable_sort(people.begin(), people.end(), [](const auto& a, const auto& b) {
    const bool ao = a.first->online(), bo = b.first->online();
    if (ao != bo) return ao;
    return a.second < b.second;
  });
  QList<PeerPtr> out;
  out.reserve(people.size());
  for (auto& p : people) out.append(std::move(p.first));
  return out;
}

QString header(int shown) {
  return QString::number(shown) + QCoreApplication::translate("calls_pane", " CUỘC GỌI GẦN ĐÂY");
}

QString emptyHeading(const QString& rawQuery) {
  if (!rawQuery.isEmpty())
    return QCoreApplication::translate("calls_pane", "Không tìm thấy cuộc gọi khớp \"") + rawQuery + u'"';
  return QCoreApplication::translate("calls_pane", "Chưa có cuộc gọi nào gần đây");
}

}  // namespace calls_pane

namespace {

// A person of the quick-call tiles or the picker: presence as the second line, in the
// accent colour when online, else in `offlineColor`.
PersonRow personRow(const PeerState& peer, const QString& offlineColor) {
  PersonRow row;
  row.id = peer.id();
  row.name = peer.contact().name;
  row.online = peer.online();
  row.subtitle = peer.online() ? dialogs::kOnline() : dialogs::kOffline();
  row.subtitleColor = peer.online() ? QStringLiteral("accent") : offlineColor;
  row.calls = true;
  return row;
}

}  // namespace

CallsPaneModel::CallsPaneModel(QObject* parent) : PaneModel(parent) {
  serveRows(_history);
  serveRows(_quick);
  _header = calls_pane::header(0);
  _emptyHeading = calls_pane::emptyHeading(QString());
}

void CallsPaneModel::rebuild(ChatNode& node) {
  const QString folded = conversation_list::foldedQuery(query());
  QList<PersonRow> history;
  for (const CallHistoryEntry& entry : calls_pane::getCallHistory(node)) {
    const PeerPtr peer = node.peer(entry.key);
    // A blank search text folds to empty and keeps every call. Otherwise a caller the node no
    // longer knows is matched by the conversation key.
    if (!folded.isEmpty()) {
      const QString name = peer ? peer->contact().name : entry.key;
      if (!search::foldVietnamese(name).contains(folded)) continue;
    }
    PersonRow row;
    // One person can have several calls, so the row key adds the item id to the conversation key;
    // row.id alone would repeat.
    row.key = entry.key + u'/' + entry.item.id();
    row.id = entry.key;
    row.name = nameOf(entry.key);
    row.online = peer && peer->online();
    row.titleBold = entry.missed;
    row.titleIcon = entry.video ? QStringLiteral("videocam") : QStringLiteral("call");
    row.subtitle = widgets::formatTime(entry.item.ts(), node.clock()) + QStringLiteral(" · ") +
                   entry.item.text().value_or(QString());
    // Missed is tested before direction, so an unanswered outgoing call shows the missed icon, not
    // the outgoing one.
    if (entry.missed) {
      row.leadingIcon = QStringLiteral("call_missed");
      row.leadingIconColor = QStringLiteral("error");
    } else if (entry.item.out()) {
      row.leadingIcon = QStringLiteral("call_made");
      row.leadingIconColor = QStringLiteral("primary");
    } else {
      row.leadingIcon = QStringLiteral("call_received");
      row.leadingIconColor = QStringLiteral("accent");
    }
    row.calls = true;
    history.append(std::move(row));
  }
  _header = calls_pane::header(int(history.size()));
  _emptyHeading = calls_pane::emptyHeading(query());
  _history.setRows(history);

  QList<PersonRow> quick;
  // Only drawn while there is no history.
  if (history.isEmpty())
    for (const PeerPtr& peer : calls_pane::quickPeople(node)) quick.append(personRow(*peer, QStringLiteral("muted")));
  _quick.setRows(quick);
}

void CallsPaneModel::startNewCall() {
  launch([](PaneModel* pane) { return static_cast<CallsPaneModel*>(pane)->startNewCallTask(); });
}

QCoro::Task<void> CallsPaneModel::startNewCallTask() {
  QPointer<CallsPaneModel> self(this);
  ChatNode* node = chatNode();
  if (node == nullptr) co_return;
  const QList<PeerPtr> people = calls_pane::quickPeople(*node);
  if (people.isEmpty()) {
    toast(calls_pane::kNobodyPeople());
    co_return;
  }
  // The people as they are now; the dialog does not follow the node.
  auto* rows = new PersonListModel();
  QList<PersonRow> list;
  for (const PeerPtr& peer : people) {
    PersonRow row = personRow(*peer, QStringLiteral("outline"));
    row.plainCalls = true;
    list.append(std::move(row));
  }
  rows->setRows(list);
  // The row model has no parent, so this task has to release it. That happens before the answer is
  // checked, so an unusable answer does not leave it behind.
  const QPointer<PersonListModel> guard(rows);
  QVariantMap properties;
  properties.insert(QStringLiteral("rows"), QVariant::fromValue(rows));
  const QVariant answer =
      co_await dialogs::showModal(view(), QStringLiteral("home/NewCallDialog.qml"), std::move(properties));
  if (guard) guard->deleteLater();
  // The pane may have been destroyed while the dialog was open. An answer that is not a map, an
  // empty id or an unknown action starts nothing.
  if (!self || answer.metaType() != QMetaType::fromType<QVariantMap>()) co_return;
  const QVariantMap chosen = answer.toMap();
  const QString id = chosen.value(QStringLiteral("id")).toString();
  const QString action = chosen.value(QStringLiteral("action")).toString();
  if (id.isEmpty()) co_return;
  if (action == QLatin1String("open")) {
    emit self->opened(id);
  } else if (action == QLatin1String("audio") || action == QLatin1String("video")) {
    co_await self->callTask(id, action == QLatin1String("video") ? CallMedia::video : CallMedia::audio);
  }
}
