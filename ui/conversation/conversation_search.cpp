/*
 * Turns the search text into an ordered list of item ids plus one current index, and moves the
 * message list to that hit. Every edit searches again from scratch, while a step only moves the
 * index over the hits already found. Both rebuild the chat view first and jump afterwards. The
 * index is -1 while there are no hits.
 */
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
  // Maps each shown id to its place in the list. The sort below uses these places, so the order in
  // which searchIn returns its matches does not matter, and a match without a place is dropped.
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
  // In C++ the remainder keeps the sign, hence the second round. With 5 hits, stepping -1 from 0
  // gives -1, then 4; stepping +1 from 4 gives 0.
  return ((current + step) % count + count) % count;
}

}  // namespace conversation_search

// ---- the screen's search bar ----

ChatSearchState::ChatSearchState(ChatViewState& chat) : QObject(&chat), _chat(chat) {}

QString ChatSearchState::currentHitId() const {
  return _current >= 0 && _current < _hits.size() ? _hits.at(_current) : QString();
}

void ChatSearchState::show() {
  if (!_chat._shown()) return;
  if (_open) {
    emit focusField();
    return;
  }
  _open = true;
  _chat._rebuild();
}

void ChatSearchState::close() {
  _open = false;
  _text.clear();
  _hits.clear();
  _current = -1;
  _chat._rebuild();
  emit _chat.composer()->focusInput();
}

void ChatSearchState::edited(const QString& text) {
  _text = text;
  _run(false);
}

void ChatSearchState::_run(bool keepPosition) {
  if (!_chat._node) return;
  // Remembered by id before _hits is replaced, because the same index can mean another item in the
  // new hits.
  const std::optional<QString> previous =
      _current >= 0 && _current < _hits.size() ? std::optional<QString>(_hits.at(_current)) : std::nullopt;
  QStringList hits = conversation_search::findHits(*_chat._node, _chat._id, _text);
  const int current = conversation_search::currentAfter(hits, previous, keepPosition);
  // A missing previous hit compares unequal, so the first hit found counts as moved. Testing -1
  // first keeps at() away from an empty list.
  const bool moved = current == -1 || hits.at(current) != previous;
  _hits = std::move(hits);
  _current = current;
  _chat._rebuild();
  if (moved && current != -1 && _chat._listController) _chat._listController->jump(_hits.at(current), false);
}

void ChatSearchState::_step(int step) {
  if (_hits.isEmpty()) return;
  _current = conversation_search::stepped(_current, step, int(_hits.size()));
  _chat._rebuild();
  if (_chat._listController) _chat._listController->jump(_hits.at(_current), false);
}
