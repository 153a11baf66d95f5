#pragma once
// The search inside the open conversation: the hits of a query among the items the message
// list shows, oldest first, and the rules that move the current hit. ChatViewState's
// _openSearch, _closeSearch, _runSearch and _stepSearch (defined in conversation_search.cpp)
// drive the search bar with them.
#include <QString>
#include <QStringList>
#include <optional>

class ChatNode;

namespace conversation_search {

// The ids of the items that match the query, oldest first: ChatExtras::searchIn's matches
// (the newest 200, without system and recalled items) kept only when ChatNode::messages
// shows them. None when the trimmed query folds to nothing.
QStringList findHits(ChatNode& node, const QString& conversation, const QString& query);

// The current index after a new search: the previous hit's index among the hits when
// keepPosition and it is still there, else the newest hit (-1 without hits).
int currentAfter(const QStringList& hits, const std::optional<QString>& previous, bool keepPosition);

// (current + step) modulo count, always within 0..count-1; -1 without hits.
int stepped(int current, int step, int count);

}  // namespace conversation_search
