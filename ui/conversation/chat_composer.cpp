// The composer and the mention picker of the conversation screen.
#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <algorithm>

#include "chat_parts.h"
#include "chat_view.h"
#include "contact_card_views.h"
#include "node/chat_node.h"
#include "node/chat_node_cards.h"
#include "node/chat_node_extras.h"
#include "node/chat_node_groups.h"
#include "store/app_log.h"

// ---- the mention picker ----

ChatMentionsState::ChatMentionsState(ChatViewState& chat) : QObject(&chat), _chat(chat) {}

// Candidates can remain after the right to write is lost, so both are tested.
bool ChatMentionsState::shown() const { return _chat.canWrite() && !_candidates.isEmpty(); }

QVariantList ChatMentionsState::rows() const {
  QVariantList out;
  const QSet<QString> dups = mentions::duplicateNames(_candidates);
  for (qsizetype i = 0; i < _candidates.size(); ++i) {
    const MentionCandidate& c = _candidates[i];
    const bool all = c.id == mentions::kAllId;
    out.append(QVariantMap{{QStringLiteral("id"), c.id},
                           {QStringLiteral("name"), c.name},
                           {QStringLiteral("label"), all ? tr("@Tất cả") : c.name},
                           {QStringLiteral("second"), mentions::secondLine(c, dups)},
                           {QStringLiteral("everyone"), all},
                           {QStringLiteral("selected"), i == _selected},
                           {QStringLiteral("index"), int(i)}});
  }
  return out;
}

// Works out the candidate list anew from the input's current text. Outside a group there is no
// query, so the list becomes empty.
void ChatMentionsState::_refresh() {
  MentionTextController* input = _chat._composer->input();
  std::optional<MentionQuery> query;
  std::optional<Group> group = _chat._group();
  if (_chat._node && group) query = input->activeQuery();
  QList<MentionCandidate> next;
  if (!query) {
    // Once the query has ended, the dismissal is forgotten, and a later query at the same position
    // opens the list again.
    _dismissedAt.reset();
  } else if (_dismissedAt != query->start) {
    next = mentions::filterMentionCandidates(mentions::mentionCandidatesOf(*_chat._node, *group), query->text);
  }
  const bool same = next.size() == _candidates.size() &&
                    std::equal(next.begin(), next.end(), _candidates.begin(),
                               [](const MentionCandidate& a, const MentionCandidate& b) { return a.id == b.id; });
  // With the same ids in the same order the row the user has moved to stays selected and nothing
  // is rebuilt.
  if (same) return;
  _candidates = std::move(next);
  _selected = 0;
  _chat._rebuild();
}

void ChatMentionsState::_pick(const MentionCandidate& candidate) {
  _chat._composer->input()->insertMention(candidate);
  emit _chat._composer->focusInput();
}

void ChatMentionsState::pick(int index) {
  if (index < 0 || index >= _candidates.size()) return;
  _pick(_candidates.at(index));
}

// Answers whether the key was used up. Without an open list it is not, and the composer goes on to
// handle it.
bool ChatMentionsState::_onKey(const chat_view::Key& key) {
  const int n = int(_candidates.size());
  if (!_chat.canWrite() || n == 0) return false;
  const bool enter = key.key == Qt::Key_Return || key.key == Qt::Key_Enter;
  if (key.key == Qt::Key_Down) {
    // The selection wraps at both ends: with 3 rows, Down from 2 gives 3 % 3 = 0, and Up from 0
    // gives (0 + 3 - 1) % 3 = 2. Adding n keeps the Up case from going negative.
    _selected = (_selected + 1) % n;
    _chat._rebuild();
    return true;
  }
  if (key.key == Qt::Key_Up) {
    _selected = (_selected + n - 1) % n;
    _chat._rebuild();
    return true;
  }
  if (enter || key.key == Qt::Key_Tab) {
    _pick(_candidates.at(std::clamp(_selected, 0, n - 1)));
    return true;
  }
  if (key.key == Qt::Key_Escape) {
    const std::optional<MentionQuery> q = _chat._composer->input()->activeQuery();
    // The start is remembered so that _refresh does not reopen the list at the next character of
    // the same query.
    _dismissedAt = q ? std::optional<int>(q->start) : std::nullopt;
    _candidates.clear();
    _selected = 0;
    _chat._rebuild();
    return true;
  }
  return false;
}

// ---- the composer ----

ChatComposerState::ChatComposerState(ChatViewState& chat)
    : QObject(&chat), _chat(chat), _input(new MentionTextController(this)) {}

QString ChatComposerState::hint() const { return chat_view::hint(_chat.isSelf(), _chat.isGroup(), _chat._windowWidth); }

bool ChatComposerState::showKeyHint() const { return _chat._windowWidth >= chat_view::kKeyHintFrom; }

bool ChatComposerState::autoFocus() const { return _chat._windowWidth >= chat_view::kAutoFocusFrom; }

bool ChatComposerState::canSend() const { return !_input->text().trimmed().isEmpty(); }

QString ChatComposerState::lockedText() const {
  return _chat.isGroup() ? chat_view::kLeftGroup() : chat_view::kBlocked();
}

bool ChatComposerState::replyShown() const {
  if (!_reply || !_chat.canWrite() || _reply->recalled()) return false;
  // _reply is a copy made when the reply began, so the item is looked up again to notice a recall
  // since then. An item that is no longer found hides the reply too.
  const std::optional<ChatItem> now = _chat._findItem(_reply->id());
  return now && !now->recalled();
}

QVariantMap ChatComposerState::replySnippet() const {
  if (!_reply || !_chat._node) return {};
  return MessageSnippet::ofItem(*_chat._node, *_reply).toMap();
}

// _typingSent holds the state last passed on, so repeated calls send nothing. Only switching on
// depends on the setting and on the kind of chat; switching off does not, so a notice already sent
// is withdrawn even if the setting was turned off meanwhile.
void ChatComposerState::_setTyping(bool on) {
  ChatNode* node = _chat._node;
  if (!node || on == _typingSent) return;
  if (on && (_chat.isSelf() || !node->settings().sendTyping)) return;
  _typingSent = on;
  node->extras().setTyping(_chat._id, on);
}

void ChatComposerState::_onInputChanged() {
  if (_chat._disposed) return;
  _setTyping(_inputFocused && !_input->text().trimmed().isEmpty());
  _chat._mentions->_refresh();
  _chat._rebuild();
}

void ChatComposerState::inputFocusChanged(bool focused) {
  // Gaining focus announces nothing by itself; that waits for the next change of the text.
  _inputFocused = focused;
  if (!focused) _setTyping(false);
}

// The order of the tests is the priority of the key: an unfinished composition, the mention list,
// the reply, and last the send. A false result leaves the key unhandled here.
bool ChatComposerState::_onKey(const chat_view::Key& key) {
  const bool enter = key.key == Qt::Key_Return || key.key == Qt::Key_Enter;
  const bool keypad = key.modifiers.testFlag(Qt::KeypadModifier) || key.key == Qt::Key_Enter;
  if (enter && key.composing) {
    // The input method's composition is committed, never sent.
    emit commitComposition();
    return true;
  }
  // Asked before the reply and the send, so with the list open Enter picks a name instead of
  // sending, and Escape closes the list before it can cancel a reply.
  if (_chat._mentions->_onKey(key)) return true;
  if (key.key == Qt::Key_Escape) return _cancelReply();
  // Keypad Enter and Shift+Enter are left unhandled, and a held key does not send again through
  // auto-repeat.
  if (enter && !keypad && !key.autoRepeat && !key.modifiers.testFlag(Qt::ShiftModifier)) {
    send();
    return true;
  }
  return false;
}

void ChatComposerState::send() {
  _chat._launch(QStringLiteral("gửi tin nhắn"), [](ChatViewState* self) { return self->composer()->_send(); });
}

QCoro::Task<void> ChatComposerState::_send() {
  ChatNode* node = _chat._node;
  if (!node) co_return;
  const QString text = _input->text().trimmed();
  if (text.isEmpty()) co_return;
  // The size counts UTF-16 units, so a character outside the basic plane, such as many emoji,
  // counts as 2.
  if (text.size() > ChatNode::maxTextLength) {
    // Receivers drop longer texts: keep it in the input to be split.
    _chat._say(chat_view::kTooLong());
    co_return;
  }
  const bool group = _chat.isGroup();
  // Mentions and reply are collected before the input is cleared, and only after the length test,
  // so a refused text keeps both.
  const QStringList mentioned = group ? _input->mentions() : QStringList();
  const std::optional<QString> replyId = _takeReplyId();
  // Clearing before the send is awaited means a second Enter finds an empty input and cannot send
  // the same text twice.
  _input->clear();
  _setTyping(false);
  emit focusInput();
  if (group) {
    QCoro::Task<std::optional<ChatItem>> sending =
        node->groups().sendGroupText(_chat._groupKey(), text, replyId, mentioned);
    co_await std::move(sending);
  } else {
    QCoro::Task<ChatItem> sending = node->sendText(_chat._id, text, replyId);
    co_await std::move(sending);
  }
}

void ChatComposerState::sendSticker(const QString& stickerId) {
  _chat._launch(QStringLiteral("gửi nhãn dán"),
                [stickerId](ChatViewState* self) { return self->composer()->_sendSticker(stickerId); });
}

// A sticker travels as an ordinary text message whose text is its id. It takes the pending reply
// along but leaves the draft in the input alone.
QCoro::Task<void> ChatComposerState::_sendSticker(QString stickerId) {
  ChatNode* node = _chat._node;
  if (!node) co_return;
  const std::optional<QString> replyId = _takeReplyId();
  if (_chat.isGroup()) {
    QCoro::Task<std::optional<ChatItem>> sending = node->groups().sendGroupText(_chat._groupKey(), stickerId, replyId);
    co_await std::move(sending);
  } else {
    QCoro::Task<ChatItem> sending = node->sendText(_chat._id, stickerId, replyId);
    co_await std::move(sending);
  }
}

void ChatComposerState::sendCard() {
  _chat._launch(QStringLiteral("gửi danh thiếp"), [](ChatViewState* self) { return self->composer()->_sendCard(); });
}

QCoro::Task<void> ChatComposerState::_sendCard() {
  if (!_chat._node) co_return;
  QPointer<ChatComposerState> self(this);
  QPointer<ChatNode> node(_chat._node);
  // Copied before the picker opens, so the card goes to the conversation it was picked for.
  const QString id = _chat._id;
  QCoro::Task<std::optional<QString>> picking = contact_card::showContactCardPicker(_chat._view, node.data(), id);
  const std::optional<QString> chosen = co_await std::move(picking);
  // Screen and node may have gone while the picker was open, so both are tested again before the
  // send.
  if (!chosen || !self || !self->_chat._shown() || !node) co_return;
  try {
    QCoro::Task<std::optional<ChatItem>> sending = node->cards().sendContactCard(id, *chosen);
    const std::optional<ChatItem> sent = co_await std::move(sending);
    if (!self) co_return;
    if (!sent) self->_chat._say(tr("Bạn không còn ở trong nhóm này."));
  } catch (const ChatActionException& e) {
    // This exception's message is shown as it stands, while for others the text goes to the log
    // and the user reads a general line.
    if (self) self->_chat._say(e.message());
  } catch (const std::exception& e) {
    AppLog::info(QStringLiteral("Gửi danh thiếp không thành công: ") + QString::fromUtf8(e.what()));
    if (self) self->_chat._say(tr("Chưa gửi được danh thiếp. Hãy thử lại."));
  }
}

void ChatComposerState::insertEmoji(const QString& emoji) { _input->insertText(emoji); }

void ChatComposerState::_insertText(const QString& text) {
  _input->insertText(text);
  if (!_inputFocused) emit focusInput();
}

bool ChatComposerState::toggleDrawer() {
  const bool wasOpen = _drawerOpen;
  if (wasOpen)
    emit focusInput();
  else
    emit blurInput();
  _drawerOpen = !wasOpen;
  _chat._rebuild();
  // Returns the state before the switch: true means the drawer was open and is now closed, with
  // the focus asked back to the input.
  return wasOpen;
}

void ChatComposerState::closeDrawer() {
  if (!_drawerOpen) return;
  _drawerOpen = false;
  _chat._rebuild();
}

void ChatComposerState::inputTapped() { closeDrawer(); }

void ChatComposerState::startReply(const QString& itemId) {
  if (const std::optional<ChatItem> item = _chat._findItem(itemId)) _startReply(*item);
}

void ChatComposerState::_startReply(const ChatItem& item) {
  if (!_chat.canWrite()) return;
  // A reply already pending is replaced, as there is room for one.
  _reply = item;
  _drawerOpen = false;
  _chat._rebuild();
  emit focusInput();
}

void ChatComposerState::cancelReply() { _cancelReply(); }

// The result tells _onKey whether Escape was used; with no reply pending the key passes on.
bool ChatComposerState::_cancelReply() {
  if (!_reply) return false;
  _reply.reset();
  _chat._rebuild();
  return true;
}

// Hands out the pending reply once and forgets it, so the next message or file does not quote it
// again. The id is copied first because the reset destroys the item it belongs to.
std::optional<QString> ChatComposerState::_takeReplyId() {
  if (!_reply) return std::nullopt;
  const QString id = _reply->id();
  _reply.reset();
  if (_chat._shown()) _chat._rebuild();
  return id;
}

void ChatComposerState::commitPreedit(QQuickItem* field) {
  if (field == nullptr) return;
  QGuiApplication::inputMethod()->commit();
  // If the field is still composing after the input method was asked to commit, its preedit text
  // is sent back to it as committed text. The event carries an empty preedit, which ends the
  // composition without losing or doubling the characters.
  if (!field->property("inputMethodComposing").toBool()) return;
  QInputMethodEvent commit;
  commit.setCommitString(field->property("preeditText").toString());
  QCoreApplication::sendEvent(field, &commit);
}
