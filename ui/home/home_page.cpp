#include "home_page.h"

#include <QDir>
#include <QFile>
#include <QNetworkInterface>
#include <QQuickWindow>
#include <cmath>

#include "app_host.h"
#include "async.h"
#include "call_controller.h"
#include "diagnostics_dialog.h"
#include "dialog_layer.h"
#include "dialogs.h"
#include "home_menus.h"
#include "ignore.h"
#include "machine_name.h"
#include "node/chat_node.h"
#include "node/chat_node_avatar.h"
#include "node/chat_node_extras.h"
#include "node/chat_node_groups.h"
#include "notices.h"
#include "routes.h"
#include "scopes.h"
#include "store/app_log.h"
#include "update_dialog.h"
#include "view_tree.h"
#include "widgets.h"
#include "wire/identity.h"

using conversation_list::ConversationInfo;
using conversation_list::HitInfo;
using conversation_list::SidebarInput;

namespace home_page {

bool isWide(double width) { return std::isfinite(width) && width >= kWideFrom; }

double sidebarWidth(double width) {
  return std::isfinite(width) && width >= kWideSidebarFrom ? kWideSidebarWidth : kSidebarWidth;
}

StatusLine statusLine(std::optional<BridgeState> state) {
  switch (state.value_or(BridgeState::off)) {
    case BridgeState::off:
      return {QStringLiteral("Đang dùng mạng nội bộ"), QStringLiteral("lan"), false};
    case BridgeState::connecting:
      return {QStringLiteral("Đang kết nối Internet…"), QStringLiteral("lan"), false};
    case BridgeState::online:
      return {QStringLiteral("Sẵn sàng kết nối qua Internet"), QStringLiteral("cloud_done"), false};
    case BridgeState::failed:
      return {QStringLiteral("Kết nối Internet cần kiểm tra"), QStringLiteral("lan"), true};
  }
  return {};
}

QString personName(ChatNode* node, const QString& peerId) {
  if (node != nullptr)
    if (PeerPtr peer = node->peer(peerId)) return peer->contact().name;
  return identity::fingerprint(peerId);
}

void notice(QQuickItem* view, const QString& text) {
  if (view == nullptr || view->window() == nullptr) return;
  if (auto* host = qobject_cast<NoticeHost*>(scopes::noticeHostOf(view))) host->show(text);
}

void queueOnce(QObject* owner, bool& queued, std::function<void()> run) {
  if (queued) return;
  queued = true;
  QMetaObject::invokeMethod(
      owner,
      [&queued, run = std::move(run)] {
        queued = false;
        run();
      },
      Qt::QueuedConnection);
}

namespace {
std::optional<QString>& machineNameSlot() {
  static std::optional<QString> name;
  return name;
}
}  // namespace

QString machineName() {
  std::optional<QString>& slot = machineNameSlot();
  if (!slot) slot = app_main::tenMayMacDinh();
  return *slot;
}

void setMachineNameForTesting(std::optional<QString> name) { machineNameSlot() = std::move(name); }

}  // namespace home_page

HomePageState::HomePageState(QObject* parent)
    : QObject(parent), _chatController(new ChatViewController(this)), _rows(new ConversationListModel(this)) {}

HomePageState::~HomePageState() {
  QObject::disconnect(_sub);
  QObject::disconnect(_openSub);
  QObject::disconnect(_frameSub);
  QObject::disconnect(_pageSub);
}

ChatNode* HomePageState::_chat() const { return widgets::chatNodeOf(_nodeObject.data()); }

bool HomePageState::_shown() const { return _view && _view->window() != nullptr; }

void HomePageState::setNode(QObject* node) {
  if (_nodeObject == node) return;
  QObject::disconnect(_sub);
  _nodeObject = node;
  // The node's change events.
  if (ChatNode* chat = _chat()) {
    _sub = connect(chat, &ChatNode::changes, this, &HomePageState::_onNodeChanged);
    // The node stops on the way out: a welcome prompt still open is answered "later", so
    // its flow ends while the loop still runs.
    connect(chat, &ChatNode::changesClosed, this, &HomePageState::_closeWelcome);
  }
  emit nodeChanged();
  _start();
  _scheduleRefresh();
}

void HomePageState::setView(QQuickItem* view) {
  if (_view == view) return;
  _view = view;
  emit viewChanged();
  _start();
}

void HomePageState::setOpenRequests(QObject* source) {
  if (_openRequests == source) return;
  QObject::disconnect(_openSub);
  _openRequests = source;
  if (source != nullptr && source->metaObject()->indexOfSignal("openRequested(QString)") >= 0) {
    _openSub = connect(source, SIGNAL(openRequested(QString)), this, SLOT(_onOpenRequest(QString)));
  }
  emit openRequestsChanged();
}

void HomePageState::setWidth(double width) {
  if (_width == width) return;
  const bool wasWide = wide();
  const double sidebar = sidebarWidth();
  _width = width;
  if (wasWide != wide() || sidebar != sidebarWidth()) {
    emit layoutChanged();
    if (wasWide != wide()) _scheduleRefresh();  // rows are selected only in the wide layout
  }
  if (!wasWide && wide()) _movePageIntoPane();
}

void HomePageState::_movePageIntoPane() {
  if (!_pageKey) return;
  const QString key = *_pageKey;
  _pageKey.reset();
  QObject::disconnect(_pageSub);
  Routes* routes = _view ? Routes::of(_view) : nullptr;
  if (routes == nullptr || routes->depth() != 2 || routes->pages().value(0) != home_page::kChatViewPage) return;
  routes->popToHome();
  _setOpenId(key);
}

void HomePageState::setTab(int tab) {
  if (tab < 0 || tab > int(HomeTab::contacts) || tab == int(_tab)) return;
  _tab = HomeTab(tab);
  emit stateChanged();
  _scheduleRefresh();
}

void HomePageState::setFilter(int filter) {
  if (filter < 0 || filter > int(ChatFilter::pinned) || filter == int(_filter)) return;
  _filter = ChatFilter(filter);
  emit stateChanged();
  _scheduleRefresh();
}

void HomePageState::setQuery(const QString& query) {
  if (_query == query) return;
  _query = query;
  emit queryChanged();
  _scheduleRefresh();
}

QString HomePageState::searchHint() const {
  return _tab == HomeTab::chats ? QStringLiteral("Tìm người, nhóm, tin nhắn") : QStringLiteral("Tìm theo tên");
}

QStringList HomePageState::filterLabels() const {
  QStringList out;
  for (ChatFilter f : {ChatFilter::all, ChatFilter::unread, ChatFilter::groups, ChatFilter::pinned})
    out.append(conversation_list::filterLabel(f));
  return out;
}

bool HomePageState::windowWide() const {
  QQuickWindow* window = _view ? _view->window() : nullptr;
  return window != nullptr && home_page::isWide(window->width());
}

void HomePageState::_start() {
  if (_started || !_view || _chat() == nullptr) return;
  _started = true;
  // The discovery grace period.
  _graceTimer = std::make_unique<timing::Timer>(timing::defaultClock());
  connect(_graceTimer.get(), &timing::Timer::timeout, this, [this] {
    _graceOver = true;
    _scheduleRefresh();
  });
  _graceTimer->start(home_page::kGraceMs, false);
  _loadAddresses();
  _maybeCheckForUpdates();
  // The welcome prompt, after the first frame.
  auto runWelcome = [this] {
    if (_welcomed) return;
    _welcomed = true;
    QObject::disconnect(_frameSub);
    _launch([](HomePageState* self) { return self->welcome(); });
  };
  if (QQuickWindow* window = _view->window()) {
    _frameSub = connect(window, &QQuickWindow::frameSwapped, this, runWelcome, Qt::QueuedConnection);
    window->update();
  } else {
    _frameSub = connect(_view, &QQuickItem::windowChanged, this, [this, runWelcome](QQuickWindow* window) {
      if (window == nullptr) return;
      QObject::disconnect(_frameSub);
      _frameSub = connect(window, &QQuickWindow::frameSwapped, this, runWelcome, Qt::QueuedConnection);
      window->update();
    });
  }
}

void HomePageState::_loadAddresses() {
  // Loaded once per page.
  ignore::call("a page without the addresses shows none",
               [this] { _addresses = home_menus::reachableAddresses(QNetworkInterface::allAddresses()); });
}

void HomePageState::_maybeCheckForUpdates() {
  ChatNode* chat = _chat();
  if (chat == nullptr) return;
  const AppSettings& settings = chat->settings();
  if (!settings.autoCheckUpdates || settings.updateUrl.trimmed().isEmpty()) return;
  _updateTimer = std::make_unique<timing::Timer>(timing::defaultClock());
  connect(_updateTimer.get(), &timing::Timer::timeout, this, [this] {
    if (!_shown()) return;
    QPointer<ChatNode> node(_chat());
    QPointer<QQuickItem> view(_view);
    async::guard(QStringLiteral("kiểm tra cập nhật"), [node, view]() -> QCoro::Task<void> {
      if (node) co_await update_ui::checkForUpdates(view, node, true);
    });
  });
  _updateTimer->start(home_page::kUpdateCheckMs, false);
}

void HomePageState::_closeWelcome() {
  QQuickWindow* window = _view ? _view->window() : nullptr;
  if (window == nullptr) return;
  const QList<DialogLayer*> layers = window->contentItem()->findChildren<DialogLayer*>();
  for (DialogLayer* layer : layers)
    for (QQuickItem* dialog : layer->openDialogs())
      if (dialog->objectName() == QLatin1String("welcomeDialog"))
        QMetaObject::invokeMethod(dialog, "close", Q_ARG(QVariant, QVariant(false)));
}

void HomePageState::_onNodeChanged() {
  ++_changeCounter;
  _scheduleRefresh();
}

void HomePageState::_scheduleRefresh() {
  home_page::queueOnce(this, _refreshQueued, [this] { refresh(); });
}

QString HomePageState::_nameOf(const QString& peerId) const { return home_page::personName(_chat(), peerId); }

void HomePageState::refresh() {
  ChatNode* chat = _chat();
  if (chat == nullptr) return;
  ++_refreshCount;
  const QString own = chat->identity().id();
  _ownId = own;
  _ownName = chat->identity().name();

  SidebarInput in;
  in.ownId = own;
  in.query = _query;
  in.filter = _filter;
  in.selectedKey = wide() ? _openId.value_or(QString()) : QString();

  const QList<Conversation> all = chat->conversations();
  in.conversations.reserve(all.size());
  auto memberName = [chat](const QString& id) { return chat->groups().memberName(id); };
  for (const Conversation& c : all) {
    if (c.id == own) continue;
    ConversationInfo info;
    info.key = c.id;
    info.title = c.title();
    info.isGroup = c.group.has_value();
    info.online = c.online();
    info.unread = c.unread;
    info.mentions = chat->extras().mentionCount(c.id);
    info.pinned = chat->isPinned(c.id);
    info.muted = chat->isMuted(c.id);
    QStringList typing;
    for (const QString& id : chat->extras().typingIn(c.id))
      if (id != own) typing.append(memberName(id));
    const conversation_list::LastLine line = conversation_list::lastLineOf(c, typing, memberName);
    info.lastLine = line.text;
    info.typing = line.typing;
    if (c.last) info.time = widgets::formatTime(c.last->ts());
    in.conversations.append(std::move(info));
  }

  // The newest own note that is not a system item.
  if (const QList<ChatItem>* notes = chat->items(own)) {
    for (qsizetype i = notes->size() - 1; i >= 0; --i) {
      const ChatItem& item = notes->at(i);
      if (item.system()) continue;
      in.cloudTime = widgets::formatTime(item.ts());
      break;
    }
  }

  const BridgeClient* bridge = chat->bridge();
  const std::optional<BridgeState> bridgeState =
      bridge != nullptr ? std::optional<BridgeState>(bridge->state()) : std::nullopt;
  in.emptyListMessage = conversation_list::emptyListMessage(bridgeState == BridgeState::online, _graceOver,
                                                            chat->heardOwnAnnouncements());

  if (_tab == HomeTab::chats) {
    const qint64 stored = chat->storedItemCount();
    const QList<SearchHit> hits =
        _hits.hits(_query, stored, _changeCounter, [chat](const QString& q) { return chat->search(q); });
    for (const SearchHit& hit : hits) {
      HitInfo h;
      h.conversation = hit.conversation;
      h.itemId = hit.item.id();
      if (hit.conversation == own) {
        h.place = conversation_list::kCloudTitle;
        h.cloud = true;
      } else if (models::isGroupConversation(hit.conversation)) {
        const std::optional<Group> group = chat->groups().group(hit.conversation.mid(2));
        h.place = group ? group->name() : QStringLiteral("Nhóm");
        h.group = true;
      } else {
        h.place = _nameOf(hit.conversation);
      }
      h.heading = h.place + QStringLiteral(" · ") + widgets::formatTime(hit.item.ts());
      const QString author =
          hit.item.out() ? QStringLiteral("Bạn") : memberName(hit.item.author().value_or(hit.conversation));
      const QString text =
          hit.item.file() ? QStringLiteral("📎 ") + hit.item.file()->name : hit.item.text().value_or(QString());
      h.body = conversation_list::oneLine(author + QStringLiteral(": ") + text);
      in.hits.append(std::move(h));
    }
  }

  _content = conversation_list::buildSidebar(in);
  if (_tab != HomeTab::chats) _content.rows.clear();
  _rows->apply(_content.rows);

  _totalUnread = chat->totalUnread();
  _storageBanner = chat->storageError().value_or(QString());
  _nameBanner =
      conversation_list::namedAfterMachine(_ownName, home_page::machineName())
          ? QStringLiteral("Đồng nghiệp đang thấy bạn là \"") + _ownName + QStringLiteral("\". Bấm để đặt tên thật.")
          : QString();
  const std::optional<QString> newer = chat->newerVersionAround();
  _versionBanner = newer ? QStringLiteral("Máy khác đang chạy bản ") + *newer + QStringLiteral(". Bạn đang dùng ") +
                               home_page::kRunningVersion + QStringLiteral(".")
                         : QString();
  _status = home_page::statusLine(bridgeState);
  emit contentChanged();
}

void HomePageState::_setOpenId(std::optional<QString> id) {
  if (_openId == id) return;
  _openId = std::move(id);
  emit openIdChanged();
  _scheduleRefresh();
}

void HomePageState::open(const QString& key, bool wideLayout) {
  ChatNode* chat = _chat();
  if (chat == nullptr || key.isEmpty()) return;
  chat->markRead(key);
  if (wideLayout) {
    _setOpenId(key);
    return;
  }
  Routes* routes = _view ? Routes::of(_view) : nullptr;
  if (routes == nullptr) return;
  routes->popToHome();
  QObject::disconnect(_pageSub);
  _pageKey.reset();
  if (!routes->push(home_page::kChatViewPage,
                    {{QStringLiteral("conversationId"), key}, {QStringLiteral("showBack"), true}}))
    return;
  _pageKey = key;
  // Any other page on top, or going back, ends the link between the page and the pane.
  _pageSub = connect(routes, &Routes::depthChanged, this, [this, routes] {
    if (routes->depth() == 2) return;
    _pageKey.reset();
    QObject::disconnect(_pageSub);
  });
}

void HomePageState::_onOpenRequest(const QString& key) {
  if (!_shown()) return;
  open(key, windowWide());
}

void HomePageState::clearSearch() { setQuery(QString()); }

void HomePageState::ctrlF() {
  if (windowWide() && _openId)
    _chatController->notify();
  else
    emit searchFocusRequested();
}

void HomePageState::toast(const QString& text) { home_page::notice(_view, text); }

void HomePageState::_launch(std::function<QCoro::Task<void>(HomePageState*)> action) {
  home_page::launch(this, std::move(action));
}

void HomePageState::optionsMenu(double x, double y) {
  _launch([x, y](HomePageState* s) { return s->optionsMenuTask(QPointF(x, y)); });
}
void HomePageState::conversationMenu(const QString& key, double x, double y) {
  _launch([key, x, y](HomePageState* s) { return s->conversationMenuTask(key, QPointF(x, y)); });
}
void HomePageState::conversationAction(const QString& key, const QString& action) {
  _launch([key, action](HomePageState* s) { return s->runConversationAction(key, action); });
}
void HomePageState::profileMenu() {
  _launch([](HomePageState* s) { return s->profileMenuTask(); });
}
void HomePageState::addPerson() {
  _launch([](HomePageState* s) { return s->addPersonTask(); });
}
void HomePageState::createGroup() {
  _launch([](HomePageState* s) { return s->createGroupTask(); });
}
void HomePageState::connectManually() {
  _launch([](HomePageState* s) { return s->connectManuallyTask(); });
}
void HomePageState::openDownloads() {
  _launch([](HomePageState* s) { return s->openDownloadsTask(); });
}
void HomePageState::showMyQrCode() {
  _launch([](HomePageState* s) { return qr_view::showMyQrCode(s->_view, s->_chat()); });
}
void HomePageState::showSettings() {
  _launch([](HomePageState* s) { return settings_dialog::showSettings(s->_view, s->_chat()); });
}
void HomePageState::showConnectionSettings() {
  _launch([](HomePageState* s) {
    return settings_dialog::showSettings(s->_view, s->_chat(), SettingsSection::connection);
  });
}
void HomePageState::checkForUpdates() {
  _launch([](HomePageState* s) { return update_ui::checkForUpdates(s->_view, s->_chat(), false); });
}

// ---- the welcome prompt ----

QCoro::Task<void> HomePageState::welcome() {
  QPointer<HomePageState> self(this);
  QPointer<ChatNode> node(_chat());
  if (!node || node->settings().onboarded || !_shown()) co_return;
  const QVariant answer = co_await dialogs::showModal(_view, QStringLiteral("home/WelcomeDialog.qml"), QVariantMap());
  if (answer.toBool() && self && self->_shown()) co_await self->profileMenuTask(true);
  if (!node || node->isStopped()) co_return;
  const QString machine = home_page::machineName();
  if (!conversation_list::namedAfterMachine(node->identity().name(), machine) && !node->settings().onboarded) {
    AppSettings edited = node->settings().copy();
    edited.onboarded = true;
    co_await node->applySettings(edited);
  }
}

QCoro::Task<void> HomePageState::markOnboardedWhenNamed() {
  QPointer<ChatNode> node(_chat());
  if (!node || node->isStopped() || node->settings().onboarded) co_return;
  if (conversation_list::namedAfterMachine(node->identity().name(), home_page::machineName())) co_return;
  AppSettings edited = node->settings().copy();
  edited.onboarded = true;
  co_await node->applySettings(edited);
}

// ---- menus ----

QCoro::Task<void> HomePageState::optionsMenuTask(QPointF position) {
  QPointer<HomePageState> self(this);
  const std::optional<QString> key = co_await home_menus::showMenu(_view, home_menus::optionsMenu(wide()), position);
  if (!key || !self) co_return;
  co_await self->runOption(*key);
}

QCoro::Task<void> HomePageState::runOption(QString key) {
  QPointer<HomePageState> self(this);
  QPointer<ChatNode> node(_chat());
  if (!node) co_return;
  if (key == QLatin1String("rename")) {
    co_await profileMenuTask();
  } else if (key == QLatin1String("mycode")) {
    co_await qr_view::showMyQrCode(_view, node);
  } else if (key == QLatin1String("settings")) {
    co_await settings_dialog::showSettings(_view, node);
  } else if (key == QLatin1String("downloads")) {
    co_await openDownloadsTask();
  } else if (key == QLatin1String("connect")) {
    co_await connectManuallyTask();
  } else if (key == QLatin1String("refresh")) {
    co_await node->refreshNetwork();
    if (self) self->toast(QStringLiteral("Đã làm mới kết nối mạng"));
  } else if (key == QLatin1String("diagnostics")) {
    co_await diagnostics_dialog::showDiagnostics(_view, node);
  } else if (key == QLatin1String("address")) {
    if (host::Clipboard* clipboard = app_host::services().clipboard)
      clipboard->setText(home_menus::addressLines(_addresses, node->port()));
    toast(QStringLiteral("Đã chép địa chỉ của máy này"));
  }
}

QCoro::Task<void> HomePageState::profileMenuTask(bool untilClosed) {
  QPointer<HomePageState> self(this);
  QPointer<ChatNode> node(_chat());
  for (;;) {
    if (!self || !node || !self->_shown()) co_return;
    const bool hasPicture = node->avatars().avatarFor(node->identity().id()).has_value();
    QVariantMap properties;
    properties.insert(QStringLiteral("title"), node->identity().name());
    properties.insert(QStringLiteral("entries"), home_menus::toVariant(home_menus::profileMenu(hasPicture)));
    const QVariant answer =
        co_await dialogs::showModal(self->_view, QStringLiteral("home/ProfileMenuDialog.qml"), std::move(properties));
    if (!self || !node || !answer.isValid()) co_return;
    const QString key = answer.toString();
    if (key == QLatin1String("name")) {
      co_await self->renameTask();
    } else if (key == QLatin1String("avatar")) {
      co_await self->pickAvatarTask();
    } else if (key == QLatin1String("remove")) {
      co_await node->avatars().setAvatar(std::nullopt);
      if (self && self->_shown()) self->_scheduleRefresh();
    }
    if (!untilClosed) co_return;
  }
}

QCoro::Task<void> HomePageState::renameTask() {
  QPointer<ChatNode> node(_chat());
  QPointer<HomePageState> self(this);
  if (!node) co_return;
  dialogs::PromptOptions options;
  options.hint = QStringLiteral("Ví dụ: Tên của bạn - Phòng KT");
  options.initial = node->identity().name();
  const std::optional<QString> name =
      co_await dialogs::promptText(_view, QStringLiteral("Lưu"), QStringLiteral("Tên hiển thị"), std::move(options));
  if (!name || !node) co_return;
  co_await node->rename(*name);
  if (!self) co_return;
  self->_scheduleRefresh();
  co_await self->markOnboardedWhenNamed();
}

QCoro::Task<void> HomePageState::pickAvatarTask() {
  QPointer<HomePageState> self(this);
  QPointer<ChatNode> node(_chat());
  host::FileDialogs* files = app_host::services().fileDialogs;
  if (files == nullptr || !node) co_return;
  QList<host::FileDialogs::TypeGroup> groups;
  groups.append(
      {QStringLiteral("Ảnh"), QStringList{QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"),
                                          QStringLiteral("webp"), QStringLiteral("bmp"), QStringLiteral("gif")}});
  const QStringList chosen = co_await files->openFiles(QStringLiteral("Chọn ảnh đại diện"), std::move(groups), false);
  if (chosen.isEmpty() || !self || !node) co_return;
  QFile file(chosen.first());
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error(file.errorString().toStdString());
  const QByteArray bytes = file.readAll();
  const std::optional<QByteArray> png = co_await widgets::makeAvatarPng(bytes);
  if (!self || !node) co_return;
  if (!png) {
    self->toast(QStringLiteral("Không đọc được ảnh này"));
    co_return;
  }
  co_await node->avatars().setAvatar(*png);
  if (self && self->_shown()) self->_scheduleRefresh();
}

QCoro::Task<void> HomePageState::conversationMenuTask(QString key, QPointF position) {
  QPointer<HomePageState> self(this);
  ChatNode* chat = _chat();
  if (chat == nullptr) co_return;
  const bool direct = !models::isGroupConversation(key) && key != chat->identity().id();
  const QList<home_menus::MenuEntry> entries =
      home_menus::conversationMenu(direct, chat->isPinned(key), chat->isMuted(key));
  const std::optional<QString> action = co_await home_menus::showMenu(_view, entries, position);
  if (!action || !self) co_return;
  co_await self->runConversationAction(key, *action);
}

QCoro::Task<void> HomePageState::runConversationAction(QString key, QString action) {
  QPointer<HomePageState> self(this);
  QPointer<ChatNode> node(_chat());
  if (!node) co_return;
  if (action == QLatin1String("call_audio")) {
    co_await callPeerTask(key, CallMedia::audio);
  } else if (action == QLatin1String("call_video")) {
    co_await callPeerTask(key, CallMedia::video);
  } else if (action == QLatin1String("pin")) {
    co_await node->setPinned(key, !node->isPinned(key));
    if (self) self->_onNodeChanged();
  } else if (action == QLatin1String("mute")) {
    co_await node->setMuted(key, !node->isMuted(key));
    if (self) self->_onNodeChanged();
  } else if (action == QLatin1String("unread")) {
    node->markUnread(key);
    if (self && self->_shown() && self->_openId == key) self->_setOpenId(std::nullopt);
  } else if (action == QLatin1String("export")) {
    co_await exportConversationTask(key);
  } else if (action == QLatin1String("delete")) {
    co_await deleteConversationTask(key);
  }
}

QCoro::Task<void> HomePageState::callPeerTask(QString peerId, CallMedia media) {
  auto* controller = qobject_cast<CallController*>(scopes::callControllerOf(_view));
  ChatNode* chat = _chat();
  if (controller == nullptr || chat == nullptr) co_return;
  if (controller->inCall()) {
    toast(QStringLiteral("Đang có một cuộc gọi khác diễn ra"));
    co_return;
  }
  if (chat->canContact(peerId)) {
    QCoro::Task<void> starting = controller->startCall(peerId, media);
    co_await std::move(starting);
    co_return;
  }
  toast(_nameOf(peerId) + QStringLiteral(" hiện đang ngoại tuyến hoặc chưa kết nối"));
}

namespace {
std::optional<Conversation> conversationOf(ChatNode& node, const QString& key) {
  for (const Conversation& c : node.conversations())
    if (c.id == key) return c;
  return std::nullopt;
}
}  // namespace

QCoro::Task<void> HomePageState::exportConversationTask(QString key) {
  QPointer<HomePageState> self(this);
  QPointer<ChatNode> node(_chat());
  host::FileDialogs* files = app_host::services().fileDialogs;
  if (!node || files == nullptr) co_return;
  const std::optional<Conversation> c = conversationOf(*node, key);
  const QString title = c ? c->title() : key;
  QList<host::FileDialogs::TypeGroup> types;
  types.append({QStringLiteral("Văn bản"), QStringList{QStringLiteral("txt")}});
  const std::optional<QString> path =
      co_await files->saveFile(QStringLiteral("Xuất lịch sử ra tệp"), home_menus::exportFileName(title), types);
  if (!path || !node) co_return;
  const QString written = co_await node->exportConversation(key, *path);
  if (self) self->toast(QStringLiteral("Đã xuất ") + written);
}

QCoro::Task<void> HomePageState::deleteConversationTask(QString key) {
  QPointer<HomePageState> self(this);
  QPointer<ChatNode> node(_chat());
  if (!node) co_return;
  if (models::isGroupConversation(key)) {
    const std::optional<Group> group = node->groups().group(key.mid(2));
    if (group && node->groups().isActiveGroup(*group)) {
      toast(QStringLiteral("Hãy rời nhóm trước khi xóa cuộc trò chuyện"));
      co_return;
    }
  }
  const std::optional<Conversation> c = conversationOf(*node, key);
  const QString title = c ? c->title() : key;
  const bool sure = co_await dialogs::confirm(_view, QStringLiteral("Xóa cuộc trò chuyện"),
                                              QStringLiteral("Toàn bộ tin nhắn với \"") + title +
                                                  QStringLiteral("\" sẽ bị xóa khỏi máy này. Máy bên kia vẫn giữ "
                                                                 "bản của họ."),
                                              QStringLiteral("Xóa"));
  if (!sure || !node) co_return;
  co_await node->deleteConversation(key);
  if (!self) co_return;
  self->_onNodeChanged();
  if (self->_shown() && self->_openId == key) self->_setOpenId(std::nullopt);
}

QCoro::Task<void> HomePageState::addPersonTask() {
  QPointer<HomePageState> self(this);
  QPointer<ChatNode> node(_chat());
  if (!node) co_return;
  const std::optional<QString> id = co_await add_person::showAddPerson(_view, node);
  if (!id || !self || !self->_shown() || !node) co_return;
  self->toast(QStringLiteral("Đã thêm ") + self->_nameOf(*id) + QStringLiteral(" vào danh bạ"));
  self->open(*id, self->windowWide());
}

QCoro::Task<void> HomePageState::createGroupTask() {
  QPointer<HomePageState> self(this);
  QPointer<ChatNode> node(_chat());
  if (!node) co_return;
  const std::optional<dialogs::CreateGroupResult> result = co_await dialogs::showCreateGroupDialog(_view, node);
  if (!result || !node) co_return;
  const Group group = co_await node->groups().createGroup(result->name, result->members);
  if (self && self->_shown()) self->open(QStringLiteral("g_") + group.id(), self->wide());
}

QCoro::Task<void> HomePageState::connectManuallyTask() {
  QPointer<HomePageState> self(this);
  QPointer<ChatNode> node(_chat());
  if (!node) co_return;
  dialogs::PromptOptions options;
  options.hint = QStringLiteral("192.168.1.20:52000");
  options.message = QStringLiteral("Dùng khi mạng chặn tự dò tìm. Nhập địa chỉ hiển thị trên máy bên kia.");
  const std::optional<QString> answer = co_await dialogs::promptText(
      _view, QStringLiteral("Kết nối"), QStringLiteral("Kết nối theo địa chỉ IP"), std::move(options));
  if (!answer || !self || !node) co_return;
  const std::optional<home_menus::ManualAddress> address = home_menus::parseManualAddress(*answer);
  if (!address) {
    if (self->_shown())
      co_await dialogs::showProblem(
          self->_view,
          QStringLiteral("Địa chỉ cần gồm cả số cổng, viết liền sau dấu hai chấm, ví dụ 192.168.1.20:52000.\n\n"
                         "Lấy địa chỉ trên máy bên kia: mở Tessaro ở máy đó, bấm nút … ở góc trên bên phải, chọn "
                         "\"Chép địa chỉ máy này\", rồi gửi đoạn vừa chép cho bạn."),
          QStringLiteral("Địa chỉ chưa đúng"));
    co_return;
  }
  std::optional<QString> failure;
  try {
    const PeerPtr peer = co_await node->connectTo(address->host, address->port);
    if (!self) co_return;
    self->toast(QStringLiteral("Đã kết nối với ") + peer->contact().name);
    if (self->_shown()) self->open(peer->id(), self->windowWide());
  } catch (...) {
    failure = async::describe(std::current_exception());
  }
  if (!failure || !self || !self->_shown()) co_return;
  co_await dialogs::showProblem(
      self->_view,
      QStringLiteral("Tessaro không gọi được tới ") + address->host + QLatin1Char(':') +
          QString::number(address->port) +
          QStringLiteral(".\n\nHãy kiểm tra lần lượt:\n1. Máy bên kia đã mở Tessaro chưa.\n2. Địa chỉ và cổng có đúng "
                         "như máy bên kia hiển thị không (menu … → \"Chép địa chỉ máy này\").\n3. Hai máy có cùng một "
                         "mạng không (cùng Wi-Fi, hoặc cùng dây mạng cơ quan).\n4. Tường lửa ở máy bên kia có đang "
                         "chặn Tessaro không."),
      QStringLiteral("Không kết nối được máy đó"), *failure);
}

QCoro::Task<void> HomePageState::openDownloadsTask() {
  ChatNode* chat = _chat();
  if (chat == nullptr) co_return;
  const QString folder = chat->downloadDir();
  if (!QDir().mkpath(folder)) throw std::runtime_error(("Cannot create " + folder).toStdString());
  co_await widgets::openPath(folder);
}

HomePageState* HomeActionsHelper::stateOf(const QObject* view) {
  for (const QObject* o = view; o != nullptr; o = view_tree::parentOf(o))
    if (auto* state = o->property("homeState").value<HomePageState*>()) return state;
  return nullptr;
}

void HomeActionsHelper::open(QObject* view, const QString& key) const {
  if (HomePageState* state = stateOf(view)) state->open(key, state->wide());
}

void HomeActionsHelper::menu(QObject* view, const QString& key, double x, double y) const {
  if (HomePageState* state = stateOf(view)) state->conversationMenu(key, x, y);
}
