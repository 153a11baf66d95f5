#include "chat_view.h"

#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <algorithm>

#include "async.h"
#include "call_controller.h"
#include "chat_parts.h"
#include "contact_card_views.h"
#include "conversation_details.h"
#include "desktop_shell.h"
#include "dialogs.h"
#include "forward_picker.h"
#include "media_library.h"
#include "member_dialogs.h"
#include "message_list.h"
#include "node/chat_node.h"
#include "node/chat_node_cards.h"
#include "node/chat_node_extras.h"
#include "node/chat_node_groups.h"
#include "notices.h"
#include "records/models.h"
#include "routes.h"
#include "scopes.h"
#include "store/app_log.h"
#include "widgets.h"
#include "wire/secure_channel.h"
#include "wire/transport.h"

namespace chat_view {

namespace {
// The screen that holds the shell's open-conversation registration now.
const ChatViewState* g_registered = nullptr;
}  // namespace

QString directSubtitle(ChatNode& node, const QString& peerId) {
  if (node.isBlocked(peerId)) return QStringLiteral("Đã chặn người này");
  const PeerPtr peer = node.peer(peerId);
  const bool linked = peer && peer->channel && !peer->channel->closed();
  if (linked) {
    const bool relayed = peer->channel->transport() && peer->channel->transport()->viaRelay();
    return relayed ? QStringLiteral("Trực tuyến qua Internet") : QStringLiteral("Trực tuyến trong mạng nội bộ");
  }
  if (peer && peer->online()) return QStringLiteral("Đang trực tuyến");
  if (node.canContact(peerId)) return QStringLiteral("Liên hệ qua Internet");
  return QStringLiteral("Ngoại tuyến • Tin nhắn sẽ gửi khi kết nối lại");
}

QString hint(bool self, bool group, double windowWidth) {
  if (self) return QStringLiteral("Ghi chú cho riêng bạn…");
  if (group)
    return windowWidth >= kGroupHintFrom ? QStringLiteral("Nhắn cho cả nhóm, gõ @ để nhắc tên…")
                                         : QStringLiteral("Nhắn cho cả nhóm…");
  return QStringLiteral("Nhập tin nhắn…");
}

}  // namespace chat_view

ChatViewState::ChatViewState(QObject* parent) : QObject(parent), _input(new MentionTextController(this)) {}

ChatViewState::~ChatViewState() {
  _disposed = true;
  if (!_started) return;
  _setTyping(false);
  if (chat_view::g_registered == this) {
    desktop_shell::clearOpenConversation(_id);
    chat_view::g_registered = nullptr;
  }
  disconnect(_controllerSub);
  disconnect(_sub);
  disconnect(_foreground);
}

void ChatViewState::componentComplete() { start(); }

void ChatViewState::start() {
  if (_started || _node == nullptr || _id.isEmpty()) return;
  _started = true;
  // The input's focus changes arrive through inputFocusChanged (typing off on blur).
  connect(_input, &MentionTextController::changed, this, &ChatViewState::_onInputChanged);
  if (_controller)
    _controllerSub = connect(_controller, &ChatViewController::notified, this, [this] { _openSearch(); });
  _sub = connect(_node, &ChatNode::changes, this, &ChatViewState::_onChanges);
  _foreground = connect(desktop_shell::appForeground(), &desktop_shell::ForegroundEvents::foreground, this, [this] {
    _launch(QStringLiteral("đánh dấu đã đọc"), [](ChatViewState* self) { return self->_markReadIfSeen(); });
  });
  _node->markRead(_id);
  desktop_shell::setOpenConversation(_id);
  chat_view::g_registered = this;
}

// ---- inputs ----

void ChatViewState::setNode(QObject* node) {
  if (_nodeObject == node) return;
  _nodeObject = node;
  setChatNode(widgets::chatNodeOf(node));
}

void ChatViewState::setChatNode(ChatNode* node) {
  if (_started) return;  // a screen works on one node for its life
  _node = node;
  if (_nodeObject == nullptr) _nodeObject = node;
  emit inputsChanged();
  _rebuild();
}

void ChatViewState::setConversationId(const QString& id) {
  if (_id == id || _started) return;  // another conversation gets a new screen
  _id = id;
  emit inputsChanged();
  _rebuild();
}

void ChatViewState::setShowBack(bool on) {
  if (_showBack == on) return;
  _showBack = on;
  emit inputsChanged();
}

void ChatViewState::setController(ChatViewController* controller) {
  if (_controller == controller) return;
  disconnect(_controllerSub);
  _controller = controller;
  if (_started && _controller)
    _controllerSub = connect(_controller, &ChatViewController::notified, this, [this] { _openSearch(); });
  emit inputsChanged();
}

void ChatViewState::setCallController(QObject* controller) {
  if (_callController == controller) return;
  _callController = controller;
  emit inputsChanged();
  _rebuild();
}

void ChatViewState::setView(QQuickItem* view) {
  if (_view == view) return;
  _view = view;
  emit inputsChanged();
}

void ChatViewState::setListController(MessageListController* controller) {
  if (_listController == controller) return;
  _listController = controller;
  _pushActions();
  emit inputsChanged();
}

void ChatViewState::_pushActions() {
  if (!_listController || !_listController->model()) return;
  QPointer<ChatViewState> self(this);
  MessageActions actions;
  if (canWrite())
    actions.onReply = [self](const ChatItem& item) {
      if (self) self->_startReply(item);
    };
  actions.onForward = [self](const ChatItem& item) {
    if (self)
      self->_launch(QStringLiteral("chuyển tiếp tin nhắn"), [item](ChatViewState* s) { return s->_forward(item); });
  };
  actions.onTogglePin = [self](const ChatItem& item) {
    if (self) self->_launch(QStringLiteral("ghim tin nhắn"), [item](ChatViewState* s) { return s->_togglePin(item); });
  };
  _listController->model()->setActions(std::move(actions));
}

void ChatViewState::setWidth(double width) {
  if (_width == width) return;
  _width = width;
  _rebuild();
}

void ChatViewState::setWindowWidth(double width) {
  if (_windowWidth == width) return;
  _windowWidth = width;
  _rebuild();
}

void ChatViewState::setDropping(bool on) {
  if (_dropping == on) return;
  _dropping = on;
  _rebuild();
}

// ---- derived values ----

bool ChatViewState::isGroup() const { return models::isGroupConversation(_id); }

bool ChatViewState::isSelf() const { return _node && _node->extras().isSelfConversation(_id); }

std::optional<Group> ChatViewState::_group() const {
  if (!_node || !isGroup()) return std::nullopt;
  return _node->groups().group(_groupKey());
}

PeerPtr ChatViewState::_peer() const { return _node && !isGroup() ? _node->peer(_id) : nullptr; }

bool ChatViewState::present() const {
  if (!_node || _id.isEmpty()) return false;
  if (isSelf()) return true;
  return isGroup() ? _group().has_value() : _peer() != nullptr;
}

bool ChatViewState::canWrite() const {
  if (!_node) return false;
  if (isSelf()) return true;
  if (isGroup()) {
    const std::optional<Group> g = _group();
    return g && _node->groups().isActiveGroup(*g);
  }
  return !_node->isBlocked(_id);
}

bool ChatViewState::isStranger() const { return _node && !isSelf() && !isGroup() && _node->isStranger(_id); }

QString ChatViewState::title() const {
  if (!_node) return {};
  if (isSelf()) return chat_view::kSelfTitle;
  if (isGroup()) {
    const std::optional<Group> g = _group();
    return g ? g->name() : QString();
  }
  const PeerPtr p = _peer();
  return p ? p->contact().name : QString();
}

QString ChatViewState::subtitle() const {
  if (!_node) return {};
  if (isSelf()) return QStringLiteral("Ghi chú và tệp của riêng bạn, chỉ lưu trên máy này");
  if (isGroup()) {
    const std::optional<Group> g = _group();
    if (!g) return {};
    if (!_node->groups().isActiveGroup(*g)) return QStringLiteral("Bạn đã rời nhóm");
    return QString::number(g->members().size()) + QStringLiteral(" thành viên");
  }
  return chat_view::directSubtitle(*_node, _id);
}

QString ChatViewState::avatarKind() const {
  if (isSelf()) return QStringLiteral("cloud");
  return isGroup() ? QStringLiteral("group") : QStringLiteral("peer");
}

QString ChatViewState::groupId() const { return isGroup() ? _groupKey() : QString(); }

bool ChatViewState::online() const {
  const PeerPtr p = _peer();
  return p && p->online();
}

double ChatViewState::headerWidth() const { return detailsShown() ? _width - 1 - chat_view::kDetailsWidth : _width; }

QObject* ChatViewState::_callControllerFor() const { return isSelf() ? nullptr : _callController.data(); }

bool ChatViewState::_callInProgress() const {
  if (!_node) return false;
  const std::shared_ptr<CallSession>& call = _node->currentCall();
  if (call && call->state != CallState::ended) return true;
  QObject* controller = _callControllerFor();
  return controller != nullptr && controller->property("inCall").toBool();
}

bool ChatViewState::showCalls() const {
  if (_callControllerFor() == nullptr || !_node) return false;
  if (isGroup()) {
    const std::optional<Group> g = _group();
    return g && _node->groups().isActiveGroup(*g);
  }
  return true;
}

bool ChatViewState::callsEnabled() const { return showCalls() && !_callInProgress() && !_node->isBlocked(_id); }

QString ChatViewState::voiceTip() const {
  return isGroup() ? QStringLiteral("Gọi thoại cho thành viên") : QStringLiteral("Gọi thoại");
}

QString ChatViewState::videoTip() const {
  return isGroup() ? QStringLiteral("Gọi video cho thành viên") : QStringLiteral("Gọi video");
}

QVariantList ChatViewState::pins() const {
  QVariantList out;
  if (!_node) return out;
  for (const ChatItem& item : _node->extras().pinnedMessages(_id))
    out.append(MessageSnippet::ofItem(*_node, item).toMap());
  return out;
}

QStringList ChatViewState::pinnedIds() const {
  QStringList out;
  if (!_node) return out;
  for (const ChatItem& item : _node->extras().pinnedMessages(_id)) out.append(item.id());
  return out;
}

QString ChatViewState::emptyText() const {
  return isSelf() ? QStringLiteral("Chưa có ghi chú nào. Viết cho chính bạn hoặc thả tệp vào đây để cất giữ.")
                  : QStringLiteral("Chưa có tin nhắn. Gửi lời chào để bắt đầu.");
}

QStringList ChatViewState::typingNames() const {
  QStringList out;
  if (!_node) return out;
  const QString own = _node->identity().id();
  for (const QString& id : _node->extras().typingIn(_id))
    if (id != own) out.append(_node->groups().memberName(id));
  return out;
}

QString ChatViewState::currentHitId() const {
  return _currentHit >= 0 && _currentHit < _hits.size() ? _hits.at(_currentHit) : QString();
}

QString ChatViewState::dropText() const {
  if (isSelf()) return QStringLiteral("Thả tệp để cất vào Cloud của tôi");
  const QString target = isGroup() ? QStringLiteral("cả nhóm ") + title() : title();
  return QStringLiteral("Thả tệp để gửi cho ") + target;
}

std::optional<ChatItem> ChatViewState::_findItem(const QString& id) const {
  if (!_node || id.isEmpty()) return std::nullopt;
  const QList<ChatItem> items = _node->messages(_id);
  for (auto it = items.crbegin(); it != items.crend(); ++it)
    if (it->id() == id) return *it;
  return std::nullopt;
}

bool ChatViewState::replyShown() const {
  if (!_reply || !canWrite() || _reply->recalled()) return false;
  const std::optional<ChatItem> now = _findItem(_reply->id());
  return now && !now->recalled();
}

QVariantMap ChatViewState::replySnippet() const {
  if (!_reply || !_node) return {};
  return MessageSnippet::ofItem(*_node, *_reply).toMap();
}

QVariantList ChatViewState::mentionRows() const {
  QVariantList out;
  const QSet<QString> dups = mentions::duplicateNames(_candidates);
  for (qsizetype i = 0; i < _candidates.size(); ++i) {
    const MentionCandidate& c = _candidates[i];
    const bool all = c.id == mentions::kAllId;
    out.append(QVariantMap{{QStringLiteral("id"), c.id},
                           {QStringLiteral("name"), c.name},
                           {QStringLiteral("label"), all ? QStringLiteral("@Tất cả") : c.name},
                           {QStringLiteral("second"), mentions::secondLine(c, dups)},
                           {QStringLiteral("everyone"), all},
                           {QStringLiteral("selected"), i == _selected},
                           {QStringLiteral("index"), int(i)}});
  }
  return out;
}

// ---- life cycle ----

bool ChatViewState::_shown() const { return !_disposed && _node && !_node->isStopped(); }

void ChatViewState::_rebuild() {
  _pushActions();
  emit changed();
}

void ChatViewState::_onChanges() {
  if (!_shown()) return;
  _launch(QStringLiteral("đánh dấu đã đọc"), [](ChatViewState* self) { return self->_markReadIfSeen(); });
  if (_searchOpen) _runSearch(true);
  _rebuild();
}

QCoro::Task<void> ChatViewState::_markReadIfSeen() {
  QPointer<ChatViewState> self(this);
  QCoro::Task<bool> asking = desktop_shell::appIsVisible();
  const bool visible = co_await std::move(asking);
  if (!self || !self->_shown() || !visible) co_return;
  self->_node->markRead(self->_id);
}

void ChatViewState::_launch(QString what, std::function<QCoro::Task<void>(ChatViewState*)> action) {
  QPointer<ChatViewState> self(this);
  async::guard(what, [self, action = std::move(action)]() -> QCoro::Task<void> {
    if (!self) co_return;
    QCoro::Task<void> running = action(self.data());
    co_await std::move(running);
  });
}

void ChatViewState::_say(const QString& text) {
  if (!_shown()) return;
  auto* host = qobject_cast<NoticeHost*>(scopes::noticeHostOf(_view));
  if (host == nullptr) return;
  host->hide();
  host->show(text);
}

// ---- the composer ----

void ChatViewState::_setTyping(bool on) {
  if (!_node || on == _typingSent) return;
  if (on && (isSelf() || !_node->settings().sendTyping)) return;
  _typingSent = on;
  _node->extras().setTyping(_id, on);
}

void ChatViewState::_onInputChanged() {
  if (_disposed) return;
  _setTyping(_inputFocused && !_input->text().trimmed().isEmpty());
  _refreshMentionPicker();
  _rebuild();
}

void ChatViewState::inputFocusChanged(bool focused) {
  _inputFocused = focused;
  if (!focused) _setTyping(false);
}

void ChatViewState::_refreshMentionPicker() {
  std::optional<MentionQuery> query;
  std::optional<Group> group = _group();
  if (_node && group) query = _input->activeQuery();
  QList<MentionCandidate> next;
  if (!query) {
    _dismissedAt.reset();
  } else if (_dismissedAt != query->start) {
    next = mentions::filterMentionCandidates(mentions::mentionCandidatesOf(*_node, *group), query->text);
  }
  const bool same = next.size() == _candidates.size() &&
                    std::equal(next.begin(), next.end(), _candidates.begin(),
                               [](const MentionCandidate& a, const MentionCandidate& b) { return a.id == b.id; });
  if (same) return;
  _candidates = std::move(next);
  _selected = 0;
  _rebuild();
}

void ChatViewState::_pickMention(const MentionCandidate& candidate) {
  _input->insertMention(candidate);
  emit focusInput();
}

void ChatViewState::pickMention(int index) {
  if (index < 0 || index >= _candidates.size()) return;
  _pickMention(_candidates.at(index));
}

bool ChatViewState::_onKey(const chat_view::Key& key) {
  const int n = int(_candidates.size());
  const bool picker = canWrite() && n > 0;
  const bool enter = key.key == Qt::Key_Return || key.key == Qt::Key_Enter;
  const bool keypad = key.modifiers.testFlag(Qt::KeypadModifier) || key.key == Qt::Key_Enter;
  if (enter && key.composing) {
    // The input method's composition is committed, never sent.
    emit commitComposition();
    return true;
  }
  if (picker) {
    if (key.key == Qt::Key_Down) {
      _selected = (_selected + 1) % n;
      _rebuild();
      return true;
    }
    if (key.key == Qt::Key_Up) {
      _selected = (_selected + n - 1) % n;
      _rebuild();
      return true;
    }
    if (enter || key.key == Qt::Key_Tab) {
      _pickMention(_candidates.at(std::clamp(_selected, 0, n - 1)));
      return true;
    }
    if (key.key == Qt::Key_Escape) {
      const std::optional<MentionQuery> q = _input->activeQuery();
      _dismissedAt = q ? std::optional<int>(q->start) : std::nullopt;
      _candidates.clear();
      _selected = 0;
      _rebuild();
      return true;
    }
  }
  if (key.key == Qt::Key_Escape && _reply) {
    _cancelReply();
    return true;
  }
  if (enter && !keypad && !key.autoRepeat && !key.modifiers.testFlag(Qt::ShiftModifier)) {
    send();
    return true;
  }
  return false;
}

bool ChatViewState::takesEscape() const {
  return _searchOpen || (canWrite() && !_candidates.isEmpty()) || _reply.has_value() || _drawerOpen;
}

bool ChatViewState::escape(bool searchFieldFocused) {
  if (_searchOpen && searchFieldFocused) {
    _closeSearch();
    return true;
  }
  if ((canWrite() && !_candidates.isEmpty()) || _reply) return _onKey({Qt::Key_Escape, Qt::NoModifier, false, false});
  if (_drawerOpen) {
    closeDrawer();
    emit focusInput();
    return true;
  }
  if (_searchOpen) {
    _closeSearch();
    return true;
  }
  return false;
}

void ChatViewState::send() {
  _launch(QStringLiteral("gửi tin nhắn"), [](ChatViewState* self) { return self->_send(); });
}

QCoro::Task<void> ChatViewState::_send() {
  if (!_node) co_return;
  const QString text = _input->text().trimmed();
  if (text.isEmpty()) co_return;
  if (text.size() > ChatNode::maxTextLength) {
    // Receivers drop longer texts: keep it in the input to be split.
    _say(chat_view::kTooLong);
    co_return;
  }
  const bool group = isGroup();
  const QStringList mentioned = group ? _input->mentions() : QStringList();
  const std::optional<QString> replyId = _takeReplyId();
  _input->clear();
  _setTyping(false);
  emit focusInput();
  ChatNode* node = _node;
  if (group) {
    QCoro::Task<std::optional<ChatItem>> sending = node->groups().sendGroupText(_groupKey(), text, replyId, mentioned);
    co_await std::move(sending);
  } else {
    QCoro::Task<ChatItem> sending = node->sendText(_id, text, replyId);
    co_await std::move(sending);
  }
}

void ChatViewState::sendSticker(const QString& stickerId) {
  _launch(QStringLiteral("gửi nhãn dán"), [stickerId](ChatViewState* self) { return self->_sendSticker(stickerId); });
}

QCoro::Task<void> ChatViewState::_sendSticker(QString stickerId) {
  if (!_node) co_return;
  const std::optional<QString> replyId = _takeReplyId();
  ChatNode* node = _node;
  if (isGroup()) {
    QCoro::Task<std::optional<ChatItem>> sending = node->groups().sendGroupText(_groupKey(), stickerId, replyId);
    co_await std::move(sending);
  } else {
    QCoro::Task<ChatItem> sending = node->sendText(_id, stickerId, replyId);
    co_await std::move(sending);
  }
}

void ChatViewState::sendCard() {
  _launch(QStringLiteral("gửi danh thiếp"), [](ChatViewState* self) { return self->_sendCard(); });
}

QCoro::Task<void> ChatViewState::_sendCard() {
  if (!_node) co_return;
  QPointer<ChatViewState> self(this);
  QPointer<ChatNode> node(_node);
  const QString id = _id;
  QCoro::Task<std::optional<QString>> picking = contact_card::showContactCardPicker(_view, node.data(), id);
  const std::optional<QString> chosen = co_await std::move(picking);
  if (!chosen || !self || !self->_shown() || !node) co_return;
  try {
    QCoro::Task<std::optional<ChatItem>> sending = node->cards().sendContactCard(id, *chosen);
    const std::optional<ChatItem> sent = co_await std::move(sending);
    if (!self) co_return;
    if (!sent) self->_say(QStringLiteral("Bạn không còn ở trong nhóm này."));
  } catch (const ChatActionException& e) {
    if (self) self->_say(e.message());
  } catch (const std::exception& e) {
    AppLog::info(QStringLiteral("Gửi danh thiếp không thành công: ") + QString::fromUtf8(e.what()));
    if (self) self->_say(QStringLiteral("Chưa gửi được danh thiếp. Hãy thử lại."));
  }
}

void ChatViewState::insertEmoji(const QString& emoji) { _input->insertText(emoji); }

bool ChatViewState::toggleDrawer() {
  const bool wasOpen = _drawerOpen;
  if (wasOpen)
    emit focusInput();
  else
    emit blurInput();
  _drawerOpen = !wasOpen;
  _rebuild();
  return wasOpen;
}

void ChatViewState::closeDrawer() {
  if (!_drawerOpen) return;
  _drawerOpen = false;
  _rebuild();
}

void ChatViewState::inputTapped() { closeDrawer(); }

void ChatViewState::startReply(const QString& itemId) {
  if (const std::optional<ChatItem> item = _findItem(itemId)) _startReply(*item);
}

void ChatViewState::_startReply(const ChatItem& item) {
  if (!canWrite()) return;
  _reply = item;
  _drawerOpen = false;
  _rebuild();
  emit focusInput();
}

void ChatViewState::cancelReply() { _cancelReply(); }

void ChatViewState::_cancelReply() {
  _reply.reset();
  _rebuild();
}

std::optional<QString> ChatViewState::_takeReplyId() {
  if (!_reply) return std::nullopt;
  const QString id = _reply->id();
  _reply.reset();
  if (_shown()) _rebuild();
  return id;
}

// ---- pins ----

void ChatViewState::togglePin(const QString& itemId) {
  const std::optional<ChatItem> item = _findItem(itemId);
  if (!item) return;
  const ChatItem copy = *item;
  _launch(QStringLiteral("ghim tin nhắn"), [copy](ChatViewState* self) { return self->_togglePin(copy); });
}

QCoro::Task<void> ChatViewState::_togglePin(ChatItem item) {
  if (!_node) co_return;
  QPointer<ChatViewState> self(this);
  QPointer<ChatNode> node(_node);
  const QString id = _id;
  try {
    const QList<ChatItem> pinned = node->extras().pinnedMessages(id);
    const bool isPinned =
        std::any_of(pinned.begin(), pinned.end(), [&](const ChatItem& p) { return p.id() == item.id(); });
    if (isPinned) {
      QCoro::Task<void> unpinning = node->extras().unpinMessage(id, item.id());
      co_await std::move(unpinning);
    } else {
      const bool full = pinned.size() >= chat_view::kMaxPinsBeforeNotice;
      QCoro::Task<void> pinning = node->extras().pinMessage(id, item.id());
      co_await std::move(pinning);
      if (full && self) self->_say(chat_view::kPinPushed);
    }
  } catch (const ChatActionException& e) {
    if (self) self->_say(e.message());
  } catch (const std::exception& e) {
    AppLog::info(QStringLiteral("Ghim tin nhắn không thành công: ") + QString::fromUtf8(e.what()));
    if (self) self->_say(QStringLiteral("Chưa ghim được tin nhắn này. Hãy thử lại."));
  }
}

void ChatViewState::openPin(const QString& itemId) {
  _launch(QStringLiteral("mở tin ghim"), [itemId](ChatViewState* self) { return self->_jumpTo(itemId); });
}

QCoro::Task<void> ChatViewState::_jumpTo(QString itemId) {
  QPointer<ChatViewState> self(this);
  bool found = false;
  if (_listController) {
    QCoro::Task<bool> jumping = _listController->jumpTo(itemId, true);
    found = co_await std::move(jumping);
  }
  if (self && !found) self->_say(QStringLiteral("Tin nhắn này không còn trên máy này."));
}

void ChatViewState::unpin(const QString& itemId) {
  _launch(QStringLiteral("bỏ ghim tin nhắn"), [itemId](ChatViewState* self) { return self->_unpin(itemId); });
}

QCoro::Task<void> ChatViewState::_unpin(QString itemId) {
  if (!_node) co_return;
  QPointer<ChatViewState> self(this);
  try {
    QCoro::Task<void> unpinning = _node->extras().unpinMessage(_id, itemId);
    co_await std::move(unpinning);
  } catch (const ChatActionException& e) {
    if (self) self->_say(e.message());
  }
}

void ChatViewState::forward(const QString& itemId) {
  const std::optional<ChatItem> item = _findItem(itemId);
  if (!item) return;
  const ChatItem copy = *item;
  _launch(QStringLiteral("chuyển tiếp tin nhắn"), [copy](ChatViewState* self) { return self->_forward(copy); });
}

QCoro::Task<void> ChatViewState::_forward(ChatItem item) {
  if (!_node) co_return;
  QPointer<ChatViewState> self(this);
  QPointer<ChatNode> node(_node);
  const QString id = _id;
  const QList<ForwardTarget> targets = forward_picker::forwardTargets(*node);
  QCoro::Task<std::optional<QStringList>> picking =
      forward_picker::showForwardPicker(_view, MessageSnippet::ofItem(*node, item), targets);
  const std::optional<QStringList> chosen = co_await std::move(picking);
  if (!chosen || chosen->isEmpty() || !node) co_return;
  QCoro::Task<QString> forwarding = forward_picker::forwardAndDescribe(node.data(), id, item.id(), *chosen);
  const QString text = co_await std::move(forwarding);
  if (self) self->_say(text);
}

void ChatViewState::contactAdded(const QString& name) {
  _say(QStringLiteral("Đã thêm ") + name + QStringLiteral(" vào danh bạ"));
}

// ---- details ----

void ChatViewState::details() { _details(); }

void ChatViewState::_details() {
  if (_width >= chat_view::kDetailsFrom) {
    _detailsRequested = !_detailsRequested;
    _rebuild();
    return;
  }
  if (!_node) return;
  QPointer<ChatViewState> self(this);
  QPointer<ChatNode> node(_node);
  QPointer<QQuickItem> view(_view);
  const QString id = _id;
  async::guard(QStringLiteral("mở thông tin cuộc trò chuyện"), [self, node, view, id]() -> QCoro::Task<void> {
    if (!node) co_return;
    QCoro::Task<void> showing =
        conversation_details::showConversationDetails(view.data(), node.data(), id, [self](const QString& action) {
          if (self) self->_detailsGroupAction(action);
        });
    co_await std::move(showing);
  });
}

void ChatViewState::closeDetails() {
  if (!_detailsRequested) return;
  _detailsRequested = false;
  _rebuild();
}

void ChatViewState::searchEdited(const QString& text) {
  _searchText = text;
  _runSearch(false);
}

// ---- calls ----

void ChatViewState::callPressed(bool video) {
  if (!callsEnabled()) return;
  const CallMedia media = video ? CallMedia::video : CallMedia::audio;
  if (isGroup()) {
    _launch(QStringLiteral("gọi thành viên nhóm"),
            [media](ChatViewState* self) { return self->_callGroupMember(media); });
    return;
  }
  auto* host = qobject_cast<NoticeHost*>(scopes::noticeHostOf(_view));
  if (!_node->canContact(_id)) {
    if (host) host->show(title() + QStringLiteral(" hiện đang ngoại tuyến hoặc chưa kết nối"));
    return;
  }
  QPointer<QObject> controller(_callControllerFor());
  const QString peer = _id;
  async::guard(QStringLiteral("bắt đầu cuộc gọi"), [controller, peer, media]() -> QCoro::Task<void> {
    if (!controller) co_return;
    auto* calls = qobject_cast<CallController*>(controller.data());
    if (calls == nullptr) co_return;
    QCoro::Task<void> calling = calls->startCall(peer, media);
    co_await std::move(calling);
  });
}

QCoro::Task<void> ChatViewState::_callGroupMember(CallMedia media) {
  QPointer<ChatViewState> self(this);
  QPointer<QObject> controller(_callControllerFor());
  const std::optional<Group> group = _group();
  if (!controller || _callInProgress() || !group || !_node) co_return;
  const QString own = _node->identity().id();
  QVariantList rows;
  for (const auto& [id, name] : group->members()) {
    Q_UNUSED(name);
    if (id == own || !_node->canContact(id)) continue;
    rows.append(QVariantMap{{QStringLiteral("id"), id}, {QStringLiteral("name"), _node->groups().memberName(id)}});
  }
  if (rows.isEmpty()) {
    if (auto* host = qobject_cast<NoticeHost*>(scopes::noticeHostOf(_view)))
      host->show(QStringLiteral("Chưa có thành viên nào có thể nhận cuộc gọi."));
    co_return;
  }
  const QString title = media == CallMedia::video ? QStringLiteral("Gọi video cho thành viên")
                                                  : QStringLiteral("Gọi thoại cho thành viên");
  QCoro::Task<QVariant> asking = dialogs::showModal(_view, QStringLiteral("conversation/GroupCallPicker.qml"),
                                                    {{QStringLiteral("title"), title}, {QStringLiteral("rows"), rows}});
  const QVariant answer = co_await std::move(asking);
  if (!self || !self->_shown() || !controller || !answer.isValid() || answer.toString().isEmpty()) co_return;
  auto* calls = qobject_cast<CallController*>(controller.data());
  if (calls == nullptr) co_return;
  QCoro::Task<void> calling = calls->startCall(answer.toString(), media);
  co_await std::move(calling);
}

// ---- members ----

void ChatViewState::openMemberProfile(const QString& peerId) {
  if (!_node) return;
  QPointer<ChatViewState> self(this);
  QPointer<ChatNode> node(_node);
  QPointer<QQuickItem> view(_view);
  const std::optional<Group> group = _group();
  async::guard(QStringLiteral("mở hồ sơ thành viên"), [self, node, view, peerId, group]() -> QCoro::Task<void> {
    if (!node) co_return;
    QCoro::Task<void> showing =
        dialogs::showMemberProfile(view.data(), node.data(), peerId, group, [self](const QString& id) {
          if (self) self->openPrivateChat(id);
        });
    co_await std::move(showing);
  });
}

void ChatViewState::openPrivateChat(const QString& peerId) {
  if (!_shown() || peerId == _node->identity().id()) return;
  _node->markRead(peerId);
  if (Routes* routes = Routes::of(_view))
    routes->push(QStringLiteral("conversation/ChatView.qml"),
                 {{QStringLiteral("conversationId"), peerId}, {QStringLiteral("showBack"), true}});
}

void ChatViewState::back() {
  if (Routes* routes = Routes::of(_view)) routes->pop();
}

// ---- attachments (their own module when it lands) and the media library ----

void ChatViewState::paste(bool imageOnly) {
  if (_pasting) return;
  _launch(QStringLiteral("dán"), [imageOnly](ChatViewState* self) { return self->_paste(imageOnly); });
}

void ChatViewState::attachImages() {
  _launch(QStringLiteral("gửi ảnh"), [](ChatViewState* self) { return self->_attachImages(); });
}

void ChatViewState::attach() {
  _launch(QStringLiteral("gửi tệp"), [](ChatViewState* self) { return self->_attach(); });
}

void ChatViewState::dropFiles(const QList<QUrl>& urls) {
  QStringList paths;
  for (const QUrl& url : urls)
    if (url.isLocalFile()) paths.append(url.toLocalFile());
  _dropping = false;
  _rebuild();
  if (!canWrite() || paths.isEmpty()) return;
  _launch(QStringLiteral("gửi tệp"), [paths](ChatViewState* self) { return self->_sendFiles(paths); });
}

void ChatViewState::openMediaLibrary() {
  if (!_node) return;
  QPointer<ChatNode> node(_node);
  QPointer<QQuickItem> view(_view);
  const QString id = _id;
  async::guard(QStringLiteral("mở kho ảnh và tệp"), [node, view, id]() -> QCoro::Task<void> {
    if (!node) co_return;
    QCoro::Task<void> showing = media_panel::showMediaLibrary(view.data(), node.data(), id);
    co_await std::move(showing);
  });
}

void ChatViewState::commitPreedit(QQuickItem* field) {
  if (field == nullptr) return;
  QGuiApplication::inputMethod()->commit();
  if (!field->property("inputMethodComposing").toBool()) return;
  QInputMethodEvent commit;
  commit.setCommitString(field->property("preeditText").toString());
  QCoreApplication::sendEvent(field, &commit);
}
