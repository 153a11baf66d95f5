// The header, the messages, the pins and the details panel of the conversation screen;
// the composer and the mention picker are in chat_composer.cpp, the search in
// conversation_search.cpp, the files in attachments.cpp and the group actions of the
// details in conversation_details.cpp.
#include <algorithm>

#include "async.h"
#include "call_controller.h"
#include "chat_parts.h"
#include "chat_view.h"
#include "conversation_details.h"
#include "dialogs.h"
#include "forward_picker.h"
#include "member_dialogs.h"
#include "node/chat_node.h"
#include "node/chat_node_extras.h"
#include "node/chat_node_groups.h"
#include "notices.h"
#include "routes.h"
#include "scopes.h"
#include "store/app_log.h"

// ---- the header ----

ChatHeaderState::ChatHeaderState(ChatViewState& chat) : QObject(&chat), _chat(chat) {}

bool ChatHeaderState::showBack() const { return _chat._showBack; }

bool ChatHeaderState::isStranger() const {
  return _chat._node && !_chat.isSelf() && !_chat.isGroup() && _chat._node->isStranger(_chat._id);
}

QString ChatHeaderState::title() const {
  if (!_chat._node) return {};
  if (_chat.isSelf()) return chat_view::kSelfTitle();
  if (_chat.isGroup()) {
    const std::optional<Group> g = _chat._group();
    return g ? g->name() : QString();
  }
  const PeerPtr p = _chat._peer();
  return p ? p->contact().name : QString();
}

QString ChatHeaderState::subtitle() const {
  if (!_chat._node) return {};
  if (_chat.isSelf()) return tr("Ghi chú và tệp của riêng bạn, chỉ lưu trên máy này");
  if (_chat.isGroup()) {
    const std::optional<Group> g = _chat._group();
    if (!g) return {};
    if (!_chat._node->groups().isActiveGroup(*g)) return tr("Bạn đã rời nhóm");
    return QString::number(g->members().size()) + tr(" thành viên");
  }
  return chat_view::directSubtitle(*_chat._node, _chat._id);
}

int ChatHeaderState::subtitleLines() const { return _chat.isSelf() ? 4 : 2; }

QString ChatHeaderState::avatarKind() const {
  if (_chat.isSelf()) return QStringLiteral("cloud");
  return _chat.isGroup() ? QStringLiteral("group") : QStringLiteral("peer");
}

QString ChatHeaderState::groupId() const { return _chat.isGroup() ? _chat._groupKey() : QString(); }

QString ChatHeaderState::peerId() const { return _chat.isGroup() ? QString() : _chat._id; }

bool ChatHeaderState::online() const {
  const PeerPtr p = _chat._peer();
  return p && p->online();
}

double ChatHeaderState::headerWidth() const {
  return _chat._details->shown() ? _chat._width - 1 - chat_view::kDetailsWidth : _chat._width;
}

QObject* ChatHeaderState::_callController() const { return _chat.isSelf() ? nullptr : _chat._callController.data(); }

bool ChatHeaderState::_callInProgress() const {
  if (!_chat._node) return false;
  const std::shared_ptr<CallSession>& call = _chat._node->currentCall();
  if (call && call->state != CallState::ended) return true;
  QObject* controller = _callController();
  return controller != nullptr && controller->property("inCall").toBool();
}

bool ChatHeaderState::showCalls() const {
  if (_callController() == nullptr || !_chat._node) return false;
  if (_chat.isGroup()) {
    const std::optional<Group> g = _chat._group();
    return g && _chat._node->groups().isActiveGroup(*g);
  }
  return true;
}

bool ChatHeaderState::callsEnabled() const {
  return showCalls() && !_callInProgress() && !_chat._node->isBlocked(_chat._id);
}

QString ChatHeaderState::voiceTip() const { return _chat.isGroup() ? tr("Gọi thoại cho thành viên") : tr("Gọi thoại"); }

QString ChatHeaderState::videoTip() const { return _chat.isGroup() ? tr("Gọi video cho thành viên") : tr("Gọi video"); }

void ChatHeaderState::callPressed(bool video) {
  if (!callsEnabled()) return;
  const CallMedia media = video ? CallMedia::video : CallMedia::audio;
  if (_chat.isGroup()) {
    _chat._launch(QStringLiteral("gọi thành viên nhóm"),
                  [media](ChatViewState* self) { return self->header()->_callGroupMember(media); });
    return;
  }
  auto* host = qobject_cast<NoticeHost*>(scopes::noticeHostOf(_chat._view));
  if (!_chat._node->canContact(_chat._id)) {
    if (host) host->show(title() + tr(" hiện đang ngoại tuyến hoặc chưa kết nối"));
    return;
  }
  QPointer<QObject> controller(_callController());
  const QString peer = _chat._id;
  async::guard(QStringLiteral("bắt đầu cuộc gọi"), [controller, peer, media]() -> QCoro::Task<void> {
    if (!controller) co_return;
    auto* calls = qobject_cast<CallController*>(controller.data());
    if (calls == nullptr) co_return;
    QCoro::Task<void> calling = calls->startCall(peer, media);
    co_await std::move(calling);
  });
}

QCoro::Task<void> ChatHeaderState::_callGroupMember(CallMedia media) {
  QPointer<ChatHeaderState> self(this);
  QPointer<QObject> controller(_callController());
  const std::optional<Group> group = _chat._group();
  ChatNode* node = _chat._node;
  if (!controller || _callInProgress() || !group || !node) co_return;
  const QString own = node->identity().id();
  QVariantList rows;
  for (const auto& [id, name] : group->members()) {
    Q_UNUSED(name);
    if (id == own || !node->canContact(id)) continue;
    rows.append(QVariantMap{{QStringLiteral("id"), id}, {QStringLiteral("name"), node->groups().memberName(id)}});
  }
  if (rows.isEmpty()) {
    if (auto* host = qobject_cast<NoticeHost*>(scopes::noticeHostOf(_chat._view)))
      host->show(tr("Chưa có thành viên nào có thể nhận cuộc gọi."));
    co_return;
  }
  const QString title = media == CallMedia::video ? tr("Gọi video cho thành viên") : tr("Gọi thoại cho thành viên");
  QCoro::Task<QVariant> asking = dialogs::showModal(_chat._view, QStringLiteral("conversation/GroupCallPicker.qml"),
                                                    {{QStringLiteral("title"), title}, {QStringLiteral("rows"), rows}});
  const QVariant answer = co_await std::move(asking);
  if (!self || !self->_chat._shown() || !controller || !answer.isValid() || answer.toString().isEmpty()) co_return;
  auto* calls = qobject_cast<CallController*>(controller.data());
  if (calls == nullptr) co_return;
  QCoro::Task<void> calling = calls->startCall(answer.toString(), media);
  co_await std::move(calling);
}

void ChatHeaderState::back() {
  if (Routes* routes = Routes::of(_chat._view)) routes->pop();
}

// ---- the messages ----

ChatMessagesState::ChatMessagesState(ChatViewState& chat) : QObject(&chat), _chat(chat) {}

QString ChatMessagesState::emptyText() const {
  return _chat.isSelf() ? tr("Chưa có ghi chú nào. Viết cho chính bạn hoặc thả tệp vào đây để cất giữ.")
                        : tr("Chưa có tin nhắn. Gửi lời chào để bắt đầu.");
}

QStringList ChatMessagesState::typingNames() const {
  QStringList out;
  ChatNode* node = _chat._node;
  if (!node) return out;
  const QString own = node->identity().id();
  for (const QString& id : node->extras().typingIn(_chat._id))
    if (id != own) out.append(node->groups().memberName(id));
  return out;
}

void ChatMessagesState::forward(const QString& itemId) {
  const std::optional<ChatItem> item = _chat._findItem(itemId);
  if (!item) return;
  const ChatItem copy = *item;
  _chat._launch(QStringLiteral("chuyển tiếp tin nhắn"),
                [copy](ChatViewState* self) { return self->messages()->_forward(copy); });
}

QCoro::Task<void> ChatMessagesState::_forward(ChatItem item) {
  if (!_chat._node) co_return;
  QPointer<ChatMessagesState> self(this);
  QPointer<ChatNode> node(_chat._node);
  const QString id = _chat._id;
  const QList<ForwardTarget> targets = forward_picker::forwardTargets(*node);
  QCoro::Task<std::optional<QStringList>> picking =
      forward_picker::showForwardPicker(_chat._view, MessageSnippet::ofItem(*node, item), targets);
  const std::optional<QStringList> chosen = co_await std::move(picking);
  if (!chosen || chosen->isEmpty() || !node) co_return;
  QCoro::Task<QString> forwarding = forward_picker::forwardAndDescribe(node.data(), id, item.id(), *chosen);
  const QString text = co_await std::move(forwarding);
  if (self) self->_chat._say(text);
}

void ChatMessagesState::contactAdded(const QString& name) { _chat._say(tr("Đã thêm ") + name + tr(" vào danh bạ")); }

void ChatMessagesState::openMemberProfile(const QString& peerId) {
  if (!_chat._node) return;
  QPointer<ChatMessagesState> self(this);
  QPointer<ChatNode> node(_chat._node);
  QPointer<QQuickItem> view(_chat._view);
  const std::optional<Group> group = _chat._group();
  async::guard(QStringLiteral("mở hồ sơ thành viên"), [self, node, view, peerId, group]() -> QCoro::Task<void> {
    if (!node) co_return;
    QCoro::Task<void> showing =
        dialogs::showMemberProfile(view.data(), node.data(), peerId, group, [self](const QString& id) {
          if (self) self->openPrivateChat(id);
        });
    co_await std::move(showing);
  });
}

void ChatMessagesState::openPrivateChat(const QString& peerId) {
  if (!_chat._shown() || peerId == _chat._node->identity().id()) return;
  _chat._node->markRead(peerId);
  if (Routes* routes = Routes::of(_chat._view))
    routes->push(QStringLiteral("conversation/ChatView.qml"),
                 {{QStringLiteral("conversationId"), peerId}, {QStringLiteral("showBack"), true}});
}

// ---- the pins ----

ChatPinsState::ChatPinsState(ChatViewState& chat) : QObject(&chat), _chat(chat) {}

QVariantList ChatPinsState::pins() const {
  QVariantList out;
  if (!_chat._node) return out;
  for (const ChatItem& item : _chat._node->extras().pinnedMessages(_chat._id))
    out.append(MessageSnippet::ofItem(*_chat._node, item).toMap());
  return out;
}

QStringList ChatPinsState::pinnedIds() const {
  QStringList out;
  if (!_chat._node) return out;
  for (const ChatItem& item : _chat._node->extras().pinnedMessages(_chat._id)) out.append(item.id());
  return out;
}

void ChatPinsState::togglePin(const QString& itemId) {
  const std::optional<ChatItem> item = _chat._findItem(itemId);
  if (!item) return;
  const ChatItem copy = *item;
  _chat._launch(QStringLiteral("ghim tin nhắn"),
                [copy](ChatViewState* self) { return self->pins()->_togglePin(copy); });
}

QCoro::Task<void> ChatPinsState::_togglePin(ChatItem item) {
  if (!_chat._node) co_return;
  QPointer<ChatPinsState> self(this);
  QPointer<ChatNode> node(_chat._node);
  const QString id = _chat._id;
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
      if (full && self) self->_chat._say(chat_view::kPinPushed());
    }
  } catch (const ChatActionException& e) {
    if (self) self->_chat._say(e.message());
  } catch (const std::exception& e) {
    AppLog::info(QStringLiteral("Ghim tin nhắn không thành công: ") + QString::fromUtf8(e.what()));
    if (self) self->_chat._say(tr("Chưa ghim được tin nhắn này. Hãy thử lại."));
  }
}

void ChatPinsState::openPin(const QString& itemId) {
  _chat._launch(QStringLiteral("mở tin ghim"), [itemId](ChatViewState* self) { return self->pins()->_jumpTo(itemId); });
}

QCoro::Task<void> ChatPinsState::_jumpTo(QString itemId) {
  QPointer<ChatPinsState> self(this);
  bool found = false;
  if (_chat._listController) {
    QCoro::Task<bool> jumping = _chat._listController->jumpTo(itemId, true);
    found = co_await std::move(jumping);
  }
  if (self && !found) self->_chat._say(tr("Tin nhắn này không còn trên máy này."));
}

void ChatPinsState::unpin(const QString& itemId) {
  _chat._launch(QStringLiteral("bỏ ghim tin nhắn"),
                [itemId](ChatViewState* self) { return self->pins()->_unpin(itemId); });
}

QCoro::Task<void> ChatPinsState::_unpin(QString itemId) {
  if (!_chat._node) co_return;
  QPointer<ChatPinsState> self(this);
  try {
    QCoro::Task<void> unpinning = _chat._node->extras().unpinMessage(_chat._id, itemId);
    co_await std::move(unpinning);
  } catch (const ChatActionException& e) {
    if (self) self->_chat._say(e.message());
  }
}

// ---- the details panel ----

ChatDetailsState::ChatDetailsState(ChatViewState& chat) : QObject(&chat), _chat(chat) {}

bool ChatDetailsState::shown() const { return _requested && _chat._width >= chat_view::kDetailsFrom; }

void ChatDetailsState::open() {
  if (_chat._width >= chat_view::kDetailsFrom) {
    _requested = !_requested;
    _chat._rebuild();
    return;
  }
  if (!_chat._node) return;
  QPointer<ChatDetailsState> self(this);
  QPointer<ChatNode> node(_chat._node);
  QPointer<QQuickItem> view(_chat._view);
  const QString id = _chat._id;
  async::guard(QStringLiteral("mở thông tin cuộc trò chuyện"), [self, node, view, id]() -> QCoro::Task<void> {
    if (!node) co_return;
    QCoro::Task<void> showing =
        conversation_details::showConversationDetails(view.data(), node.data(), id, [self](const QString& action) {
          if (self) self->groupAction(action);
        });
    co_await std::move(showing);
  });
}

void ChatDetailsState::close() {
  if (!_requested) return;
  _requested = false;
  _chat._rebuild();
}
