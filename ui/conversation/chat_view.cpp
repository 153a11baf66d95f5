/*
 * Holds the state of one conversation screen and keeps its eight parts, from header to details, in
 * step with it. Setters store the inputs, and start() then subscribes to the node, the controller
 * and the foreground event, after which node and conversation id can no longer change. A node
 * change leads through _onChanges() to a read mark, a fresh search if one is open, and a rebuild,
 * whose changed signal is passed on to every part. Asynchronous work goes through _launch() and
 * must expect the screen to disappear while it waits. One file-wide pointer records which screen
 * registered last as the open conversation.
 */
#include "chat_view.h"

#include <QCoreApplication>

#include "async.h"
#include "desktop_shell.h"
#include "message_list.h"
#include "node/chat_node.h"
#include "node/chat_node_extras.h"
#include "node/chat_node_groups.h"
#include "notices.h"
#include "records/models.h"
#include "scopes.h"
#include "widgets.h"
#include "wire/secure_channel.h"
#include "wire/transport.h"

namespace chat_view {

namespace {
// The screen that holds the shell's open-conversation registration now.
const ChatViewState* g_registered = nullptr;
}  // namespace

// The first matching case wins, from most to least specific: blocked, linked by an open channel,
// online without such a channel, reachable, offline. A blocked peer is therefore shown as blocked
// even while a channel is open.
QString directSubtitle(ChatNode& node, const QString& peerId) {
  if (node.isBlocked(peerId)) return QCoreApplication::translate("chat_view", "Đã chặn người này");
  const PeerPtr peer = node.peer(peerId);
  const bool linked = peer && peer->channel && !peer->channel->closed();
  if (linked) {
    // A channel without a transport counts as not relayed and gets the local network text.
    const bool relayed = peer->channel->transport() && peer->channel->transport()->viaRelay();
    return relayed ? QCoreApplication::translate("chat_view", "Trực tuyến qua Internet")
                   : QCoreApplication::translate("chat_view", "Trực tuyến trong mạng nội bộ");
  }
  if (peer && peer->online()) return QCoreApplication::translate("chat_view", "Đang trực tuyến");
  if (node.canContact(peerId)) return QCoreApplication::translate("chat_view", "Liên hệ qua Internet");
  return QCoreApplication::translate("chat_view", "Ngoại tuyến • Tin nhắn sẽ gửi khi kết nối lại");
}

QString hint(bool self, bool group, double windowWidth) {
  if (self) return QCoreApplication::translate("chat_view", "Ghi chú cho riêng bạn…");
  if (group)
    return windowWidth >= kGroupHintFrom
               ? QCoreApplication::translate("chat_view", "Nhắn cho cả nhóm, gõ @ để nhắc tên…")
               : QCoreApplication::translate("chat_view", "Nhắn cho cả nhóm…");
  return QCoreApplication::translate("chat_view", "Nhập tin nhắn…");
}

}  // namespace chat_view

ChatViewState::ChatViewState(QObject* parent)
    : QObject(parent),
      _header(new ChatHeaderState(*this)),
      _messages(new ChatMessagesState(*this)),
      _pins(new ChatPinsState(*this)),
      _search(new ChatSearchState(*this)),
      _mentions(new ChatMentionsState(*this)),
      _composer(new ChatComposerState(*this)),
      _files(new ChatFilesState(*this)),
      _details(new ChatDetailsState(*this)) {
  // Every part's values follow the screen's one rebuild.
  connect(this, &ChatViewState::changed, _header, &ChatHeaderState::changed);
  connect(this, &ChatViewState::changed, _messages, &ChatMessagesState::changed);
  connect(this, &ChatViewState::changed, _pins, &ChatPinsState::changed);
  connect(this, &ChatViewState::changed, _search, &ChatSearchState::changed);
  connect(this, &ChatViewState::changed, _mentions, &ChatMentionsState::changed);
  connect(this, &ChatViewState::changed, _composer, &ChatComposerState::changed);
  connect(this, &ChatViewState::changed, _files, &ChatFilesState::changed);
  connect(this, &ChatViewState::changed, _details, &ChatDetailsState::changed);
  // The header also listens to the inputs, because some setters, such as setShowBack(), emit only
  // inputsChanged and do not rebuild.
  connect(this, &ChatViewState::inputsChanged, _header, &ChatHeaderState::changed);
}

ChatViewState::~ChatViewState() {
  // Set first, so that _shown() is false for anything the steps below set off.
  _disposed = true;
  // A screen that never started has no typing state, registration or subscriptions to undo.
  if (!_started) return;
  _composer->_setTyping(false);
  // Another screen may have started before this one is destroyed and taken over the registration.
  // Only the current holder may clear it, or the newer screen would lose its own.
  if (chat_view::g_registered == this) {
    desktop_shell::clearOpenConversation(_id);
    chat_view::g_registered = nullptr;
  }
  disconnect(_controllerSub);
  disconnect(_sub);
  disconnect(_foreground);
}

// QML calls this once the initial property values are set, so start() can find the node and the id
// in place.
void ChatViewState::componentComplete() { start(); }

void ChatViewState::start() {
  // Without a node or an id this returns with _started still false, so a later call can succeed.
  // The setters here do not make that call.
  if (_started || _node == nullptr || _id.isEmpty()) return;
  _started = true;
  // The input's focus changes arrive through the composer's inputFocusChanged (typing off
  // on blur).
  connect(_composer->input(), &MentionTextController::changed, _composer, &ChatComposerState::_onInputChanged);
  // Covers a controller that was set before the start; one set later is connected by
  // setController().
  if (_controller)
    _controllerSub = connect(_controller, &ChatViewController::notified, this, [this] { _search->show(); });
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
  // Stored before the call below, which fills _nodeObject only when it is still null and so keeps
  // the object QML gave.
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
  // The old controller must stop opening this screen's search. Before the start the new one is
  // only stored, and start() connects it.
  disconnect(_controllerSub);
  _controller = controller;
  if (_started && _controller)
    _controllerSub = connect(_controller, &ChatViewController::notified, this, [this] { _search->show(); });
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
  // Nothing can be set until the list has a model. Each rebuild comes through here again, so a
  // model that appears later gets its actions then.
  if (!_listController || !_listController->model()) return;
  // The callbacks are handed to the list's model, which may call them after this screen is gone,
  // so they hold a guarded pointer and not a bare this.
  QPointer<ChatViewState> self(this);
  MessageActions actions;
  // Replying needs the right to write; forwarding and pinning are offered without it. Because the
  // whole set is replaced each time, blocking the peer removes the reply action at the next
  // rebuild.
  if (canWrite())
    actions.onReply = [self](const ChatItem& item) {
      if (self) self->_composer->_startReply(item);
    };
  actions.onForward = [self](const ChatItem& item) {
    if (self)
      self->_launch(QStringLiteral("chuyển tiếp tin nhắn"),
                    [item](ChatViewState* s) { return s->_messages->_forward(item); });
  };
  actions.onTogglePin = [self](const ChatItem& item) {
    if (self)
      self->_launch(QStringLiteral("ghim tin nhắn"), [item](ChatViewState* s) { return s->_pins->_togglePin(item); });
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

// ---- what the conversation is ----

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
  // A group must be known to the node and a direct conversation needs a known peer; the
  // conversation with oneself needs neither.
  return isGroup() ? _group().has_value() : _peer() != nullptr;
}

bool ChatViewState::canWrite() const {
  if (!_node) return false;
  if (isSelf()) return true;
  if (isGroup()) {
    const std::optional<Group> g = _group();
    return g && _node->groups().isActiveGroup(*g);
  }
  // Being offline does not stop writing in a direct conversation; only a block does.
  return !_node->isBlocked(_id);
}

std::optional<ChatItem> ChatViewState::_findItem(const QString& id) const {
  if (!_node || id.isEmpty()) return std::nullopt;
  const QList<ChatItem> items = _node->messages(_id);
  // Searches from the end of the list and returns a copy, so the result stays valid after the
  // local list is gone.
  for (auto it = items.crbegin(); it != items.crend(); ++it)
    if (it->id() == id) return *it;
  return std::nullopt;
}

// ---- life cycle ----

bool ChatViewState::_shown() const { return !_disposed && _node && !_node->isStopped(); }

void ChatViewState::_rebuild() {
  // The actions are renewed before the signal, so whoever reacts to it already finds the ones that
  // fit the current state.
  _pushActions();
  emit changed();
}

void ChatViewState::_onChanges() {
  if (!_shown()) return;
  _launch(QStringLiteral("đánh dấu đã đọc"), [](ChatViewState* self) { return self->_markReadIfSeen(); });
  // The search runs again before the rebuild, so that the changed signal announces hits that match
  // the new messages.
  if (_search->open()) _search->_rerun();
  _rebuild();
}

QCoro::Task<void> ChatViewState::_markReadIfSeen() {
  QPointer<ChatViewState> self(this);
  QCoro::Task<bool> asking = desktop_shell::appIsVisible();
  const bool visible = co_await std::move(asking);
  // While the answer was awaited the screen may have been destroyed or the node stopped, so both
  // are checked again before any member is used. A window that is not visible leaves the messages
  // unread.
  if (!self || !self->_shown() || !visible) co_return;
  self->_node->markRead(self->_id);
}

// Runs an action under async::guard with a text that names it. The action gets a bare pointer that
// is checked only at its start, so one that uses the screen after a suspension must keep its own
// QPointer, as _markReadIfSeen() does.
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
  // If the view has no notice host, the text is dropped silently.
  if (host == nullptr) return;
  host->hide();
  host->show(text);
}

// ---- Escape across the parts ----

bool ChatViewState::takesEscape() const {
  // Names the same four states that escape() handles; a state added to one belongs in the other as
  // well.
  return _search->open() || _mentions->shown() || _composer->replyTarget().has_value() || _composer->drawerOpen();
}

// Handles one layer per key press. With the search open and a reply pending, Escape closes the
// search first if its field has the focus; otherwise the composer gets the key and the search
// stays open for a later press.
bool ChatViewState::escape(bool searchFieldFocused) {
  if (_search->open() && searchFieldFocused) {
    _search->close();
    return true;
  }
  if (_mentions->shown() || _composer->replyTarget())
    return _composer->_onKey({Qt::Key_Escape, Qt::NoModifier, false, false});
  if (_composer->drawerOpen()) {
    _composer->closeDrawer();
    // Closing the drawer gives the focus back to the input, so typing can go on.
    emit _composer->focusInput();
    return true;
  }
  if (_search->open()) {
    _search->close();
    return true;
  }
  // Tells the caller that no part was open and the key is still free for other use.
  return false;
}
