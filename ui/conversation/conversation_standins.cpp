/*
 * Gives ChatViewState a plain search over the node's matches, text paste and one-by-one file
 * sending, while the two image and file pickers only write a log line. The search functions share
 * _searchText, _hits and _currentHit: opening and closing reset them, running refills them, and
 * stepping moves within them.
 */
#include "conversation_standins.h"

#include <stdexcept>

#include "app_host.h"
#include "chat_view.h"
#include "message_list.h"
#include "node/chat_node_extras.h"
#include "node/chat_node_groups.h"

#include "node/chat_node.h"
#include "store/app_log.h"

// ---- STAND-INS of the conversation screen's neighbours ----

void ChatViewState::_openSearch() {
  if (_searchOpen || !present()) return;
  _searchOpen = true;
  _searchText.clear();
  _hits.clear();
  _currentHit = -1;
  _rebuild();
}

void ChatViewState::_closeSearch() {
  if (!_searchOpen) return;
  _searchOpen = false;
  _searchText.clear();
  _hits.clear();
  _currentHit = -1;
  _rebuild();
  emit focusInput();
}

void ChatViewState::_runSearch(bool keepPosition) {
  if (!_node) return;
  const QString current = currentHitId();
  _hits.clear();
  if (!_searchText.trimmed().isEmpty()) {
    const QList<ChatItem> found = _node->extras().searchIn(_id, _searchText);
    // Walked backwards, so the first match found ends up last in _hits. Matches a, b, c become c,
    // b, a, and the default index 2 below points at a.
    for (auto it = found.crbegin(); it != found.crend(); ++it) _hits.append(it->id());
  }
  // A current hit that is no longer among the results falls back to the last index, which is -1
  // for an empty list.
  _currentHit = keepPosition && _hits.contains(current) ? int(_hits.indexOf(current)) : int(_hits.size()) - 1;
  if (!keepPosition && _currentHit >= 0 && _listController) _listController->jump(_hits.at(_currentHit), false);
}

void ChatViewState::_stepSearch(bool older) {
  if (_hits.isEmpty()) return;
  const int n = int(_hits.size());
  // Adding n keeps the index in range when it goes below zero: with 3 hits, going older from 0
  // gives -1, then 2.
  _currentHit = ((older ? _currentHit - 1 : _currentHit + 1) % n + n) % n;
  if (_listController) _listController->jump(_hits.at(_currentHit), false);
  _rebuild();
}

QCoro::Task<void> ChatViewState::_paste(bool imageOnly) {
  host::Clipboard* clipboard = app_host::services().clipboard;
  if (imageOnly || clipboard == nullptr) {
    AppLog::info(QStringLiteral("Dán ảnh chưa có trong bản này."));
    co_return;
  }
  // Set only around reading and inserting the text, so code that runs during the insertion can
  // tell it from typing.
  _pasting = true;
  const QString text = clipboard->text();
  if (!text.isEmpty()) _input->insertText(text);
  _pasting = false;
}

QCoro::Task<void> ChatViewState::_attachImages() {
  AppLog::info(QStringLiteral("Gửi ảnh chưa có trong bản này."));
  co_return;
}

QCoro::Task<void> ChatViewState::_attach() {
  AppLog::info(QStringLiteral("Gửi tệp chưa có trong bản này."));
  co_return;
}

QCoro::Task<void> ChatViewState::_sendFiles(QStringList paths) {
  // The view and the node can both be destroyed while a send is suspended, so they are checked
  // before each file. The conversation id and its kind are copied once, which keeps all files
  // going to the conversation open at the start.
  QPointer<ChatViewState> self(this);
  QPointer<ChatNode> node(_node);
  const QString id = _id;
  const bool group = isGroup();
  std::optional<QString> replyId = _takeReplyId();
  for (const QString& path : paths) {
    if (!self || !node) co_return;
    if (group) {
      QCoro::Task<std::optional<ChatItem>> sending = node->groups().sendGroupFile(id.mid(2), path, replyId);
      co_await std::move(sending);
    } else {
      QCoro::Task<ChatItem> sending = node->sendFile(id, path, replyId);
      co_await std::move(sending);
    }
    // Only the first file carries the reply; the later ones are sent without it.
    replyId.reset();
  }
}
