/*
 * Carries out the home page's commands: menus, profile edits, calls, conversation upkeep, and
 * adding people, groups or connections. The plain methods only launch a coroutine, which asks the
 * user through a menu or dialog, lets the node do the work and then updates the page. Menus answer
 * with a string key that runOption() or runConversationAction() maps to a further task, so several
 * entry points share one task. The page or the node can go away during a co_await, so tasks hold
 * QPointers and test them again before touching either.
 */
#include "home_actions.h"

#include <QDir>
#include <QFile>

#include "app_host.h"
#include "async.h"
#include "call_controller.h"
#include "dialogs.h"
#include "home_dialogs.h"
#include "home_menus.h"
#include "home_page.h"
#include "node/chat_node.h"
#include "node/chat_node_avatar.h"
#include "node/chat_node_groups.h"
#include "scopes.h"
#include "widgets.h"

// The page is the QObject parent, so this object is deleted along with it. That is why the tasks
// test a QPointer to this object before they use the _page reference again after a wait.
HomePageActions::HomePageActions(HomePageState& page) : QObject(&page), _page(page) {}

// The lambdas passed here are not coroutines themselves. They only call a member coroutine whose
// parameters are taken by value and so live in its own frame; a captured key or position need not
// outlast that call.
void HomePageActions::_launch(std::function<QCoro::Task<void>(HomePageActions*)> action) {
  home_page::launch(this, std::move(action));
}

QString HomePageActions::_nameOf(const QString& peerId) const {
  return home_page::personName(_page.chatNode(), peerId);
}

void HomePageActions::optionsMenu(double x, double y) {
  _launch([x, y](HomePageActions* s) { return s->optionsMenuTask(QPointF(x, y)); });
}
void HomePageActions::conversationMenu(const QString& key, double x, double y) {
  _launch([key, x, y](HomePageActions* s) { return s->conversationMenuTask(key, QPointF(x, y)); });
}
void HomePageActions::conversationAction(const QString& key, const QString& action) {
  _launch([key, action](HomePageActions* s) { return s->runConversationAction(key, action); });
}
void HomePageActions::profileMenu() {
  _launch([](HomePageActions* s) { return s->profileMenuTask(); });
}
void HomePageActions::addPerson() {
  _launch([](HomePageActions* s) { return s->addPersonTask(); });
}
void HomePageActions::createGroup() {
  _launch([](HomePageActions* s) { return s->createGroupTask(); });
}
void HomePageActions::connectManually() {
  _launch([](HomePageActions* s) { return s->connectManuallyTask(); });
}
void HomePageActions::openDownloads() {
  _launch([](HomePageActions* s) { return s->openDownloadsTask(); });
}
void HomePageActions::showMyQrCode() {
  _launch([](HomePageActions* s) { return qr_view::showMyQrCode(s->_page.view(), s->_page.chatNode()); });
}
void HomePageActions::showSettings() {
  _launch([](HomePageActions* s) { return settings_dialog::showSettings(s->_page.view(), s->_page.chatNode()); });
}
void HomePageActions::showConnectionSettings() {
  _launch([](HomePageActions* s) {
    return settings_dialog::showSettings(s->_page.view(), s->_page.chatNode(), SettingsSection::connection);
  });
}
void HomePageActions::checkForUpdates() {
  _launch([](HomePageActions* s) { return update_ui::checkForUpdates(s->_page.view(), s->_page.chatNode(), false); });
}

// ---- the welcome prompt ----

QCoro::Task<void> HomePageActions::welcome() {
  // Asks only while the onboarded setting is unset and the page is shown. A true answer opens the
  // profile menu, which stays in its loop until the user closes it. The setting is stored
  // afterwards only if the name no longer follows the machine: with a machine called PC-7, the
  // names "PC-7" and "PC-7 (2)" leave it unset, so the prompt can appear again.
  QPointer<HomePageActions> self(this);
  QPointer<ChatNode> node(_page.chatNode());
  if (!node || node->settings().onboarded || !_page.pageShown()) co_return;
  const QVariant answer =
      co_await dialogs::showModal(_page.view(), QStringLiteral("home/WelcomeDialog.qml"), QVariantMap());
  if (answer.toBool() && self && self->_page.pageShown()) co_await self->profileMenuTask(true);
  // The node may have stopped while the dialogs were open. The name is read only after them, so
  // that a rename made in the profile menu counts.
  if (!node || node->isStopped()) co_return;
  const QString machine = home_page::machineName();
  // The setting is tested a second time because renameTask() may already have stored it through
  // markOnboardedWhenNamed(); this avoids applying the settings twice.
  if (!conversation_list::namedAfterMachine(node->identity().name(), machine) && !node->settings().onboarded) {
    AppSettings edited = node->settings().copy();
    edited.onboarded = true;
    co_await node->applySettings(edited);
  }
}

// Lets a rename from any menu settle the welcome prompt, not just one made during welcome(). It
// compares the node's current name, so it has to run after the rename has finished.
QCoro::Task<void> HomePageActions::markOnboardedWhenNamed() {
  QPointer<ChatNode> node(_page.chatNode());
  if (!node || node->isStopped() || node->settings().onboarded) co_return;
  if (conversation_list::namedAfterMachine(node->identity().name(), home_page::machineName())) co_return;
  AppSettings edited = node->settings().copy();
  edited.onboarded = true;
  co_await node->applySettings(edited);
}

// ---- menus ----

QCoro::Task<void> HomePageActions::optionsMenuTask(QPointF position) {
  QPointer<HomePageActions> self(this);
  // An empty result means nothing was picked. The page is tested as well, because runOption() is a
  // member call and reads _page straight away.
  const std::optional<QString> key =
      co_await home_menus::showMenu(_page.view(), home_menus::optionsMenu(_page.wide()), position);
  if (!key || !self) co_return;
  co_await self->runOption(*key);
}

QCoro::Task<void> HomePageActions::runOption(QString key) {
  QPointer<HomePageActions> self(this);
  QPointer<ChatNode> node(_page.chatNode());
  if (!node) co_return;
  if (key == QLatin1String("rename")) {
    co_await profileMenuTask();
  } else if (key == QLatin1String("mycode")) {
    co_await qr_view::showMyQrCode(_page.view(), node);
  } else if (key == QLatin1String("settings")) {
    co_await settings_dialog::showSettings(_page.view(), node);
  } else if (key == QLatin1String("downloads")) {
    co_await openDownloadsTask();
  } else if (key == QLatin1String("connect")) {
    co_await connectManuallyTask();
  } else if (key == QLatin1String("refresh")) {
    co_await node->refreshNetwork();
    // The refresh does not depend on the page; only the toast needs it to be still there.
    if (self) self->_page.toast(tr("Đã làm mới kết nối mạng"));
  } else if (key == QLatin1String("diagnostics")) {
    co_await diagnostics_dialog::showDiagnostics(_page.view(), node);
  } else if (key == QLatin1String("address")) {
    // These are the lines the user of another machine is told to fetch when connectManuallyTask()
    // rejects an address or cannot connect. They combine the page's addresses with the node's
    // port.
    if (host::Clipboard* clipboard = app_host::services().clipboard)
      clipboard->setText(home_menus::addressLines(_page.addresses(), node->port()));
    _page.toast(tr("Đã chép địa chỉ của máy này"));
  }
}

QCoro::Task<void> HomePageActions::profileMenuTask(bool untilClosed) {
  QPointer<HomePageActions> self(this);
  QPointer<ChatNode> node(_page.chatNode());
  // Each pass reads the name and the picture state afresh, so the menu reopens with the new title
  // and with entries that fit whether a picture is now set.
  for (;;) {
    if (!self || !node || !self->_page.pageShown()) co_return;
    const bool hasPicture = node->avatars().avatarFor(node->identity().id()).has_value();
    QVariantMap properties;
    properties.insert(QStringLiteral("title"), node->identity().name());
    properties.insert(QStringLiteral("entries"), home_menus::toVariant(home_menus::profileMenu(hasPicture)));
    const QVariant answer = co_await dialogs::showModal(
        self->_page.view(), QStringLiteral("home/ProfileMenuDialog.qml"), std::move(properties));
    // An invalid answer means the dialog closed without a choice. It is the user's way out of the
    // loop when untilClosed is set.
    if (!self || !node || !answer.isValid()) co_return;
    const QString key = answer.toString();
    if (key == QLatin1String("name")) {
      co_await self->renameTask();
    } else if (key == QLatin1String("avatar")) {
      co_await self->pickAvatarTask();
    } else if (key == QLatin1String("remove")) {
      co_await node->avatars().setAvatar(std::nullopt);
      if (self && self->_page.pageShown()) self->_page.scheduleRefresh();
    }
    // Without untilClosed the menu handles one choice and ends. welcome() passes true, so that a
    // new user can set both name and picture in one go.
    if (!untilClosed) co_return;
  }
}

QCoro::Task<void> HomePageActions::renameTask() {
  QPointer<ChatNode> node(_page.chatNode());
  QPointer<HomePageActions> self(this);
  if (!node) co_return;
  dialogs::PromptOptions options;
  options.hint = tr("Ví dụ: Tên của bạn - Phòng KT");
  options.initial = node->identity().name();
  const std::optional<QString> name =
      co_await dialogs::promptText(_page.view(), tr("Lưu"), tr("Tên hiển thị"), std::move(options));
  if (!name || !node) co_return;
  co_await node->rename(*name);
  if (!self) co_return;
  self->_page.scheduleRefresh();
  // Comes after the awaited rename, since it decides by the name the node holds at that moment.
  co_await self->markOnboardedWhenNamed();
}

QCoro::Task<void> HomePageActions::pickAvatarTask() {
  QPointer<HomePageActions> self(this);
  QPointer<ChatNode> node(_page.chatNode());
  host::FileDialogs* files = app_host::services().fileDialogs;
  if (files == nullptr || !node) co_return;
  QList<host::FileDialogs::TypeGroup> groups;
  groups.append({tr("Ảnh"), QStringList{QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"),
                                        QStringLiteral("webp"), QStringLiteral("bmp"), QStringLiteral("gif")}});
  const QStringList chosen = co_await files->openFiles(tr("Chọn ảnh đại diện"), std::move(groups), false);
  if (chosen.isEmpty() || !self || !node) co_return;
  QFile file(chosen.first());
  // The exception passes through the awaiting profileMenuTask() and ends its loop too. If
  // welcome() opened that menu, its onboarding step is skipped as well.
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error(file.errorString().toStdString());
  const QByteArray bytes = file.readAll();
  const std::optional<QByteArray> png = co_await widgets::makeAvatarPng(bytes);
  if (!self || !node) co_return;
  // No PNG means the chosen file could not be turned into a picture. The user is told and the
  // present avatar stays, because setAvatar() has not been called yet.
  if (!png) {
    self->_page.toast(tr("Không đọc được ảnh này"));
    co_return;
  }
  co_await node->avatars().setAvatar(*png);
  if (self && self->_page.pageShown()) self->_page.scheduleRefresh();
}

QCoro::Task<void> HomePageActions::conversationMenuTask(QString key, QPointF position) {
  QPointer<HomePageActions> self(this);
  // A plain pointer is enough here: the node is read only to build the entries, before the first
  // co_await, and not used after it.
  ChatNode* chat = _page.chatNode();
  if (chat == nullptr) co_return;
  // The own notes use the own id as their key, so a key that is no group can still have no other
  // person behind it. Both cases must be ruled out before the menu is built as for a direct
  // conversation.
  const bool direct = !models::isGroupConversation(key) && key != chat->identity().id();
  const QList<home_menus::MenuEntry> entries =
      home_menus::conversationMenu(direct, chat->isPinned(key), chat->isMuted(key));
  const std::optional<QString> action = co_await home_menus::showMenu(_page.view(), entries, position);
  if (!action || !self) co_return;
  co_await self->runConversationAction(key, *action);
}

QCoro::Task<void> HomePageActions::runConversationAction(QString key, QString action) {
  QPointer<HomePageActions> self(this);
  QPointer<ChatNode> node(_page.chatNode());
  if (!node) co_return;
  if (action == QLatin1String("call_audio")) {
    co_await callPeerTask(key, CallMedia::audio);
  } else if (action == QLatin1String("call_video")) {
    co_await callPeerTask(key, CallMedia::video);
  } else if (action == QLatin1String("pin")) {
    // The state is read again here instead of being taken from the menu, so the action flips what
    // holds now, even if it changed while the menu was open. Muting works the same way.
    co_await node->setPinned(key, !node->isPinned(key));
    if (self) self->_page.noteChange();
  } else if (action == QLatin1String("mute")) {
    co_await node->setMuted(key, !node->isMuted(key));
    if (self) self->_page.noteChange();
  } else if (action == QLatin1String("unread")) {
    node->markUnread(key);
    // Marking comes first; then the conversation is closed if it is the one open, so it does not
    // stay on display while marked unread.
    if (self) self->_page.closeIfOpen(key);
  } else if (action == QLatin1String("export")) {
    co_await exportConversationTask(key);
  } else if (action == QLatin1String("delete")) {
    co_await deleteConversationTask(key);
  }
}

QCoro::Task<void> HomePageActions::callPeerTask(QString peerId, CallMedia media) {
  auto* controller = qobject_cast<CallController*>(scopes::callControllerOf(_page.view()));
  ChatNode* chat = _page.chatNode();
  if (controller == nullptr || chat == nullptr) co_return;
  // Tested before the peer's reachability, so during a call the user hears about that call even
  // when the chosen person is offline.
  if (controller->inCall()) {
    _page.toast(tr("Đang có một cuộc gọi khác diễn ra"));
    co_return;
  }
  if (chat->canContact(peerId)) {
    QCoro::Task<void> starting = controller->startCall(peerId, media);
    co_await std::move(starting);
    co_return;
  }
  _page.toast(_nameOf(peerId) + tr(" hiện đang ngoại tuyến hoặc chưa kết nối"));
}

namespace {
// Returns a copy, so the result stays usable across a co_await whatever happens to the node's
// list. A key without a conversation gives an empty result, and the callers then use the key
// itself as the title.
std::optional<Conversation> conversationOf(ChatNode& node, const QString& key) {
  for (const Conversation& c : node.conversations())
    if (c.id == key) return c;
  return std::nullopt;
}
}  // namespace

QCoro::Task<void> HomePageActions::exportConversationTask(QString key) {
  QPointer<HomePageActions> self(this);
  QPointer<ChatNode> node(_page.chatNode());
  host::FileDialogs* files = app_host::services().fileDialogs;
  if (!node || files == nullptr) co_return;
  const std::optional<Conversation> c = conversationOf(*node, key);
  const QString title = c ? c->title() : key;
  QList<host::FileDialogs::TypeGroup> types;
  types.append({tr("Văn bản"), QStringList{QStringLiteral("txt")}});
  const std::optional<QString> path =
      co_await files->saveFile(tr("Xuất lịch sử ra tệp"), home_menus::exportFileName(title), types);
  if (!path || !node) co_return;
  const QString written = co_await node->exportConversation(key, *path);
  // Shows the text exportConversation() returned, not the path picked in the dialog.
  if (self) self->_page.toast(tr("Đã xuất ") + written);
}

QCoro::Task<void> HomePageActions::deleteConversationTask(QString key) {
  QPointer<HomePageActions> self(this);
  QPointer<ChatNode> node(_page.chatNode());
  if (!node) co_return;
  if (models::isGroupConversation(key)) {
    // A group conversation's key is "g_" followed by the group id, so mid(2) turns "g_abc" into
    // "abc". An active group must be left first and is refused before any question is asked; a
    // group the node no longer knows goes on to the confirmation.
    const std::optional<Group> group = node->groups().group(key.mid(2));
    if (group && node->groups().isActiveGroup(*group)) {
      _page.toast(tr("Hãy rời nhóm trước khi xóa cuộc trò chuyện"));
      co_return;
    }
  }
  const std::optional<Conversation> c = conversationOf(*node, key);
  const QString title = c ? c->title() : key;
  const bool sure = co_await dialogs::confirm(_page.view(), tr("Xóa cuộc trò chuyện"),
                                              tr("Toàn bộ tin nhắn với \"") + title +
                                                  tr("\" sẽ bị xóa khỏi máy này. Máy bên kia vẫn giữ "
                                                     "bản của họ."),
                                              tr("Xóa"));
  if (!sure || !node) co_return;
  co_await node->deleteConversation(key);
  if (!self) co_return;
  // The page hears of the change only once the deletion has finished, so what it reads from the
  // node no longer includes the conversation. Closing it then removes it from view if it was open.
  self->_page.noteChange();
  self->_page.closeIfOpen(key);
}

QCoro::Task<void> HomePageActions::addPersonTask() {
  QPointer<HomePageActions> self(this);
  QPointer<ChatNode> node(_page.chatNode());
  if (!node) co_return;
  const std::optional<QString> id = co_await add_person::showAddPerson(_page.view(), node);
  // The page may have been hidden while the dialog was open. In that case there is neither a toast
  // nor a jump to the new conversation.
  if (!id || !self || !self->_page.pageShown() || !node) co_return;
  self->_page.toast(tr("Đã thêm ") + self->_nameOf(*id) + tr(" vào danh bạ"));
  self->_page.open(*id, self->_page.windowWide());
}

QCoro::Task<void> HomePageActions::createGroupTask() {
  QPointer<HomePageActions> self(this);
  QPointer<ChatNode> node(_page.chatNode());
  if (!node) co_return;
  const std::optional<dialogs::CreateGroupResult> result = co_await dialogs::showCreateGroupDialog(_page.view(), node);
  // The page is deliberately not required here: once the dialog is confirmed, the group is created
  // even if the page has gone. Only opening it, under the "g_" key that deleteConversationTask()
  // takes apart again, needs the page.
  if (!result || !node) co_return;
  const Group group = co_await node->groups().createGroup(result->name, result->members);
  if (self && self->_page.pageShown()) self->_page.open(QStringLiteral("g_") + group.id(), self->_page.wide());
}

QCoro::Task<void> HomePageActions::connectManuallyTask() {
  QPointer<HomePageActions> self(this);
  QPointer<ChatNode> node(_page.chatNode());
  if (!node) co_return;
  dialogs::PromptOptions options;
  options.hint = QStringLiteral("192.168.1.20:52000");
  options.message = tr("Dùng khi mạng chặn tự dò tìm. Nhập địa chỉ hiển thị trên máy bên kia.");
  const std::optional<QString> answer =
      co_await dialogs::promptText(_page.view(), tr("Kết nối"), tr("Kết nối theo địa chỉ IP"), std::move(options));
  if (!answer || !self || !node) co_return;
  const std::optional<home_menus::ManualAddress> address = home_menus::parseManualAddress(*answer);
  if (!address) {
    if (self->_page.pageShown())
      co_await dialogs::showProblem(
          self->_page.view(),
          tr("Địa chỉ cần gồm cả số cổng, viết liền sau dấu hai chấm, ví dụ 192.168.1.20:52000.\n\n"
             "Lấy địa chỉ trên máy bên kia: mở Tessaro ở máy đó, bấm nút … ở góc trên bên phải, chọn "
             "\"Chép địa chỉ máy này\", rồi gửi đoạn vừa chép cho bạn."),
          tr("Địa chỉ chưa đúng"));
    co_return;
  }
  // C++ does not allow co_await inside a catch handler. The handler therefore only stores a
  // description, and the problem dialog is awaited after the try block. An empty value there means
  // that connecting worked.
  std::optional<QString> failure;
  try {
    const PeerPtr peer = co_await node->connectTo(address->host, address->port);
    if (!self) co_return;
    self->_page.toast(tr("Đã kết nối với ") + peer->contact().name);
    if (self->_page.pageShown()) self->_page.open(peer->id(), self->_page.windowWide());
  } catch (...) {
    failure = async::describe(std::current_exception());
  }
  if (!failure || !self || !self->_page.pageShown()) co_return;
  // The message lists things the user can check, while the stored description of the error is
  // handed over separately as the last argument.
  co_await dialogs::showProblem(
      self->_page.view(),
      tr("Tessaro không gọi được tới ") + address->host + QLatin1Char(':') + QString::number(address->port) +
          tr(".\n\nHãy kiểm tra lần lượt:\n1. Máy bên kia đã mở Tessaro chưa.\n2. Địa chỉ và cổng có đúng "
             "như máy bên kia hiển thị không (menu … → \"Chép địa chỉ máy này\").\n3. Hai máy có cùng một "
             "mạng không (cùng Wi-Fi, hoặc cùng dây mạng cơ quan).\n4. Tường lửa ở máy bên kia có đang "
             "chặn Tessaro không."),
      tr("Không kết nối được máy đó"), *failure);
}

QCoro::Task<void> HomePageActions::openDownloadsTask() {
  ChatNode* chat = _page.chatNode();
  if (chat == nullptr) co_return;
  const QString folder = chat->downloadDir();
  // mkpath() also succeeds when the folder already exists, so only a folder that cannot be created
  // throws. Creating it first lets the command work before anything has been downloaded.
  if (!QDir().mkpath(folder)) throw std::runtime_error(("Cannot create " + folder).toStdString());
  co_await widgets::openPath(folder);
}
