#include "conversation_search.h"

#include <QHash>
#include <algorithm>

#include "chat_view.h"
#include "node/chat_node.h"
#include "node/chat_node_extras.h"
#include "services/search.h"

namespace conversation_search {

QStringList findHits(ChatNode& node, const QString& conversation, const QString& query) {
  const QString trimmed = query.trimmed();
  if (search::foldVietnamese(trimmed).isEmpty()) return {};
  // What the list shows, numbered from the oldest.
  const QList<ChatItem> shown = node.messages(conversation);
  QHash<QString, qsizetype> number;
  number.reserve(shown.size());
  for (qsizetype i = 0; i < shown.size(); ++i) number.insert(shown[i].id(), i);
  QList<std::pair<qsizetype, QString>> kept;
  for (const ChatItem& item : node.extras().searchIn(conversation, trimmed)) {
    const auto at = number.constFind(item.id());
    if (at != number.constEnd()) kept.append({at.value(), item.id()});
  }
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  QStringList out;
  out.reserve(kept.size());
  for (const auto& [n, id] : kept) out.append(id);
  return out;
}

int currentAfter(const QStringList& hits, const std::optional<QString>& previous, bool keepPosition) {
  if (keepPosition && previous) {
    const qsizetype at = hits.indexOf(*previous);
    if (at >= 0) return int(at);
  }
  return int(hits.size()) - 1;
}

int stepped(int current, int step, int count) {
  if (count <= 0) return -1;
  return ((current + step) % count + count) % count;
}

}  // namespace conversation_search

// ---- the screen's search ----

void ChatViewState::_openSearch() {
  if (!_shown()) return;
  if (_searchOpen) {
    emit focusSearch();
    return;
  }
  _searchOpen = true;
  _rebuild();
}

void ChatViewState::_closeSearch() {
  _searchOpen = false;
  _searchText.clear();
  _hits.clear();
  _currentHit = -1;
  _rebuild();
  emit focusInput();
}

void ChatViewState::_runSearch(bool keepPosition) {
  if (!_node) return;
  const std::optional<QString> previous =
      _currentHit >= 0 && _currentHit < _hits.size() ? std::optional<QString>(_hits.at(_currentHit)) : std::nullopt;
  QStringList hits = conversation_search::findHits(*_node, _id, _searchText);
  const int current = conversation_search::currentAfter(hits, previous, keepPosition);
  const bool moved = current == -1 || hits.at(current) != previous;
  _hits = std::move(hits);
  _currentHit = current;
  _rebuild();
  if (moved && current != -1 && _listController) _listController->jump(_hits.at(current), false);
}

void ChatViewState::_stepSearch(int step) {
  if (_hits.isEmpty()) return;
  _currentHit = conversation_search::stepped(_currentHit, step, int(_hits.size()));
  _rebuild();
  if (_listController) _listController->jump(_hits.at(_currentHit), false);
}
