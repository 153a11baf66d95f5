#include "conversation_standins.h"

#include <algorithm>

#include "node/chat_node.h"
#include "node/chat_node_groups.h"
#include "store/app_log.h"

namespace image_viewer {
QCoro::Task<void> showImageViewer(QObject* context, ChatNode* node, ChatItem item) {
  Q_UNUSED(context);
  Q_UNUSED(node);
  AppLog::info(QStringLiteral("Trình xem ảnh chưa có: ") + (item.file() ? item.file()->name : item.id()));
  co_return;
}
}  // namespace image_viewer

namespace mentions {

QString mentionNameFor(ChatNode& node, const QString& id, const std::optional<Group>& group) {
  if (id == QLatin1String("all")) return QStringLiteral("Tất cả");
  if (id == node.identity().id()) return node.identity().name();
  if (const PeerPtr peer = node.peer(id)) return peer->contact().name;
  if (group) {
    if (const QString* name = group->members().find(id)) return *name;
  }
  return node.groups().memberName(id);
}

bool _isWordChar(QChar c) {
  const ushort u = c.unicode();
  if (u >= 128) return u != 160;
  return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
}

QList<FoundMention> findMentions(const QString& text, const QMap<QString, QString>& names) {
  if (text.isEmpty() || names.isEmpty() || !text.contains(QLatin1Char('@'))) return {};
  QStringList ordered;
  for (const QString& name : names)
    if (!name.trimmed().isEmpty()) ordered.append(name);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const QString& a, const QString& b) { return a.size() > b.size(); });
  QList<FoundMention> found;
  for (const QString& name : ordered) {
    const QString needle = QLatin1Char('@') + name;
    qsizetype from = 0;
    while (true) {
      const qsizetype i = text.indexOf(needle, from);
      if (i < 0) break;
      const qsizetype e = i + needle.size();
      const bool before = i == 0 || !_isWordChar(text.at(i - 1));
      const bool after = e == text.size() || !_isWordChar(text.at(e));
      const bool overlaps =
          std::any_of(found.begin(), found.end(), [&](const FoundMention& m) { return i < m.end && m.start < e; });
      if (before && after && !overlaps) found.append({int(i), int(e)});
      from = e;
    }
  }
  std::sort(found.begin(), found.end(), [](const FoundMention& a, const FoundMention& b) { return a.start < b.start; });
  return found;
}

}  // namespace mentions
