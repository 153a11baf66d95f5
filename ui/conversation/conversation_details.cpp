/*
 * Feeds the conversation details dialog and carries out what is chosen in it. The model answers
 * from the node on each read, and changed() both refreshes the bindings and rebuilds the group
 * rows. Settings such as pinning or blocking run from the model through _run(). Group actions
 * leave the dialog instead: the model asks it to close, then passes the row's key through the
 * callback, and ChatDetailsState holds the code for those keys. Coroutines check their guarded
 * pointers again after an await before using them.
 */
#include "conversation_details.h"

#include <QCoreApplication>
#include <QFile>
#include <QQuickItem>
#include <exception>

#include "app_host.h"
#include "async.h"
#include "chat_view.h"
#include "dialogs.h"
#include "media_library.h"
#include "member_dialogs.h"
#include "node/chat_node.h"
#include "node/chat_node_extras.h"
#include "node/chat_node_groups.h"
#include "notices.h"
#include "privacy.h"
#include "records/models.h"
#include "scopes.h"
#include "store/app_log.h"
#include "widgets.h"
#include "wire/identity.h"

namespace {
// An already finished task, so that the conditional expressions below have a task to return when
// there is no node.
QCoro::Task<void> nothing() { co_return; }
}  // namespace

namespace conversation_details {

// Builds the rows in display order from the rights of ownId. An active member who cannot manage
// gets members and leave; an active manager of a group with a picture gets members, rename,
// picture, picture-remove and leave. The keys must stay equal to those compared in
// ChatDetailsState::_groupAction, where an unknown key does nothing.
QList<GroupRow> groupRows(const Group& group, const QString& ownId, bool active) {
  QList<GroupRow> rows{{QStringLiteral("members"), QCoreApplication::translate("conversation_details", "Thành viên"),
                        QStringLiteral("group")}};
  if (group.canManage(ownId)) {
    // A picture that is present but empty counts as none, which changes the label and drops the
    // remove row.
    const bool hasPicture = group.pic().has_value() && !group.pic()->isEmpty();
    rows.append({QStringLiteral("rename"), QCoreApplication::translate("conversation_details", "Đổi tên nhóm"),
                 QStringLiteral("edit")});
    rows.append({QStringLiteral("picture"),
                 hasPicture ? QCoreApplication::translate("conversation_details", "Đổi ảnh nhóm")
                            : QCoreApplication::translate("conversation_details", "Chọn ảnh nhóm"),
                 QStringLiteral("add_photo_alternate")});
    if (hasPicture)
      rows.append({QStringLiteral("picture-remove"), QCoreApplication::translate("conversation_details", "Gỡ ảnh nhóm"),
                   QStringLiteral("hide_image")});
  }
  if (active)
    rows.append({QStringLiteral("leave"), QCoreApplication::translate("conversation_details", "Rời nhóm"),
                 QStringLiteral("logout")});
  return rows;
}

QCoro::Task<void> showConversationDetails(QObject* context, ChatNode* node, QString conversationId,
                                          std::function<void(const QString&)> onGroupAction) {
  if (node == nullptr) co_return;
  auto* model = new ConversationDetailsModel();
  // The model is created without a parent and deleted after the dialog; the guard avoids touching
  // it if it went earlier.
  const QPointer<ConversationDetailsModel> guard(model);
  model->setNode(node);
  model->setConversationId(conversationId);
  // With the model as context, the connection ends when the model does. The callback is tested
  // because calling an empty std::function throws.
  QObject::connect(model, &ConversationDetailsModel::groupActionRequested, model, [onGroupAction](const QString& key) {
    if (onGroupAction) onGroupAction(key);
  });
  QVariantMap properties;
  properties.insert(QStringLiteral("vm"), QVariant::fromValue(model));
  co_await dialogs::showModal(context, QStringLiteral("conversation/ConversationDetailsDialog.qml"), properties);
  if (guard) guard->deleteLater();
}

}  // namespace conversation_details

// ---- ConversationDetailsModel ----

ConversationDetailsModel::ConversationDetailsModel(QObject* parent)
    : NodeViewModel(parent),
      _groupRowModel(new KeyedRowsModel(
          QStringLiteral("key"), {QStringLiteral("key"), QStringLiteral("label"), QStringLiteral("icon")}, this)) {
  // The order of effects is node change, changed(), then _refreshGroupRows(). Setting a new node
  // or conversation id joins the same chain at changed(), so the rows cannot lag behind the other
  // properties.
  connect(this, &NodeViewModel::nodeChanges, this, &ConversationDetailsModel::changed);
  connect(this, &ConversationDetailsModel::changed, this, &ConversationDetailsModel::_refreshGroupRows);
}

void ConversationDetailsModel::nodeSet() { emit changed(); }

void ConversationDetailsModel::setConversationId(const QString& id) {
  if (_id == id) return;
  _id = id;
  emit inputsChanged();
  emit changed();
}

bool ConversationDetailsModel::_isGroup() const { return models::isGroupConversation(_id); }

std::optional<Group> ConversationDetailsModel::_group() const {
  ChatNode* node = chatNode();
  if (!node || !_isGroup()) return std::nullopt;
  // A group conversation's id is the group's id behind two leading characters, which are cut off
  // for the lookup. The result is empty when the node has no such group, and callers must handle
  // that.
  return node->groups().group(_id.mid(2));
}

QString ConversationDetailsModel::kind() const {
  if (_isGroup()) return QStringLiteral("group");
  // Groups are recognised from the id alone, but "self" needs the node. Without one, a
  // conversation that is not a group reads as "direct".
  if (ChatNode* node = chatNode(); node && node->extras().isSelfConversation(_id)) return QStringLiteral("self");
  return QStringLiteral("direct");
}

QString ConversationDetailsModel::name() const {
  if (!chatNode()) return {};
  const QString k = kind();
  if (k == QLatin1String("self")) return tr("Cloud của tôi");
  if (k == QLatin1String("group")) {
    const std::optional<Group> g = _group();
    return g ? g->name() : QString();
  }
  const PeerPtr peer = chatNode()->peer(_id);
  // A person the node has no peer for is shown by fingerprint.
  return peer ? peer->contact().name : identity::fingerprint(_id);
}

QString ConversationDetailsModel::subtitle() const {
  if (!chatNode()) return {};
  const QString k = kind();
  if (k == QLatin1String("self")) return tr("Ghi chú và tệp của riêng bạn, chỉ lưu trên máy này");
  if (k == QLatin1String("direct")) return tr("Cuộc trò chuyện riêng");
  const std::optional<Group> g = _group();
  if (!g) return {};
  QString line = QString::number(g->members().size()) + tr(" thành viên");
  // The role is appended only when there is a label for it, lower-cased to fit mid-sentence: 5
  // members and a label "Phó nhóm" give "5 thành viên · Bạn là phó nhóm".
  if (const std::optional<QString> role = dialogs::groupRoleLabel(*g, chatNode()->identity().id()))
    line += tr(" · Bạn là ") + role->toLower();
  return line;
}

bool ConversationDetailsModel::pinned() const {
  ChatNode* node = chatNode();
  return node && node->isPinned(_id);
}

bool ConversationDetailsModel::notificationsOn() const {
  ChatNode* node = chatNode();
  // The inverse of the node's mute flag, except that without a node it is false as well.
  return node && !node->isMuted(_id);
}

QString ConversationDetailsModel::fingerprint() const { return identity::fingerprint(_id); }

bool ConversationDetailsModel::blocked() const {
  ChatNode* node = chatNode();
  return node && node->isBlocked(_id);
}

QString ConversationDetailsModel::blockLabel() const {
  return blocked() ? tr("Bỏ chặn người này") : tr("Chặn người này");
}

QList<conversation_details::GroupRow> ConversationDetailsModel::groupRows() const {
  const std::optional<Group> g = _group();
  if (!g) return {};
  // The node is used unchecked because _group() returns a value only when there is one, and
  // nothing suspends in between.
  return conversation_details::groupRows(*g, chatNode()->identity().id(), chatNode()->groups().isActiveGroup(*g));
}

void ConversationDetailsModel::_refreshGroupRows() {
  QList<QVariantMap> rows;
  // Without a node the list stays empty and setRows() clears what was shown before.
  if (chatNode() != nullptr)
    for (const conversation_details::GroupRow& r : groupRows())
      rows.append(QVariantMap{
          {QStringLiteral("key"), r.key}, {QStringLiteral("label"), r.label}, {QStringLiteral("icon"), r.icon}});
  _groupRowModel->setRows(rows);
}

bool ConversationDetailsModel::showInvitePolicy() const {
  const std::optional<Group> g = _group();
  // Narrower than the canManage() test behind the rename and picture rows: only the owner sees the
  // policy switch.
  return g && g->isOwner(chatNode()->identity().id());
}

bool ConversationDetailsModel::adminsOnly() const {
  const std::optional<Group> g = _group();
  // False also when the group is not found, in which case policyText() gives the sentence for
  // everyone.
  return g && g->invitePolicy() == GroupInvitePolicy::admins;
}

QString ConversationDetailsModel::policyText() const {
  return adminsOnly() ? tr("Hiện chỉ trưởng nhóm và phó nhóm thêm được người mới.")
                      : tr("Hiện mọi thành viên đều thêm được người mới.");
}

double ConversationDetailsModel::dialogOffset(double layerWidth, double cardWidth, double margin) const {
  if (layerWidth < conversation_details::kDialogRightFrom) return 0;
  // The centred card has (layerWidth - cardWidth) / 2 free on its right, and moving it by that
  // less the margin leaves exactly the margin. With a layer of 1200, a card of 400 and a margin of
  // 24 the offset is 376. A card too wide for the margin would give a negative number, so it stays
  // at 0.
  return std::max(0.0, (layerWidth - cardWidth) / 2 - margin);
}

// Common start for the dialog's actions, which are not awaited by their callers. The action
// receives a raw pointer that is checked only at its start, so one that suspends must hold guards
// of its own before using the model or node again.
void ConversationDetailsModel::_run(QString what, std::function<QCoro::Task<void>(ConversationDetailsModel*)> action) {
  QPointer<ConversationDetailsModel> self(this);
  async::guard(what, [self, action = std::move(action)]() -> QCoro::Task<void> {
    if (!self) co_return;
    QCoro::Task<void> running = action(self.data());
    co_await std::move(running);
  });
}

void ConversationDetailsModel::setPinned(bool on) {
  _run(QStringLiteral("ghim cuộc trò chuyện"), [on](ConversationDetailsModel* self) {
    ChatNode* node = self->chatNode();
    return node ? node->setPinned(self->_id, on) : nothing();
  });
}

void ConversationDetailsModel::setNotifications(bool on) {
  _run(QStringLiteral("đổi thông báo"), [on](ConversationDetailsModel* self) { return self->_setNotifications(on); });
}

QCoro::Task<void> ConversationDetailsModel::_setNotifications(bool on) {
  QPointer<ChatNode> node(chatNode());
  if (!node) co_return;
  // The switch speaks of notifications and the node of muting, hence the negation.
  QCoro::Task<void> saving = node->setMuted(_id, !on);
  co_await std::move(saving);
}

void ConversationDetailsModel::openMediaLibrary() {
  _run(QStringLiteral("mở kho ảnh và tệp"), [](ConversationDetailsModel* self) {
    ChatNode* node = self->chatNode();
    return node ? media_panel::showMediaLibrary(self->view(), node, self->_id) : nothing();
  });
}

void ConversationDetailsModel::copyId() {
  host::Clipboard* clipboard = app_host::services().clipboard;
  // Only a person's id can be copied; for a group or the own conversation the call does nothing,
  // as it does without a clipboard.
  if (clipboard == nullptr || kind() != QLatin1String("direct")) return;
  clipboard->setText(_id);
  // The text is copied either way, but the notice is shown only while the dialog is open.
  if (dialogOpen()) showNotice(conversation_details::kCopied());
}

void ConversationDetailsModel::blockRow() {
  _run(QStringLiteral("chặn người này"), [](ConversationDetailsModel* self) { return self->_blockRow(); });
}

QCoro::Task<void> ConversationDetailsModel::_blockRow() {
  QPointer<ChatNode> node(chatNode());
  if (!node || kind() != QLatin1String("direct")) co_return;
  // Copied because _id can be set to another conversation while the question is open; the person
  // asked about must be the one who is blocked.
  const QString peer = _id;
  // The same row works both ways: unblocking happens at once, and only blocking asks first.
  if (node->isBlocked(peer)) {
    QCoro::Task<void> unblocking = node->unblock(peer);
    co_await std::move(unblocking);
    co_return;
  }
  QCoro::Task<bool> asking =
      dialogs::confirm(view(), tr("Chặn ") + name() + QStringLiteral("?"),
                       tr("Bạn sẽ không nhận tin nhắn hoặc cuộc gọi từ người này cho tới khi bỏ chặn."), tr("Chặn"),
                       dialogs::Action::destructive);
  const bool yes = co_await std::move(asking);
  // The dialog may outlast the node, or the node may have been stopped meanwhile, so a yes alone
  // is not enough to go on.
  if (!yes || !node || node->isStopped()) co_return;
  QCoro::Task<void> blocking = node->block(peer);
  co_await std::move(blocking);
}

void ConversationDetailsModel::report() {
  if (kind() != QLatin1String("direct")) return;
  _run(QStringLiteral("báo xấu"), [](ConversationDetailsModel* self) {
    ChatNode* node = self->chatNode();
    return node ? privacy::reportAbuse(self->view(), node, self->_id, self->name()) : nothing();
  });
}

void ConversationDetailsModel::setAdminsOnly(bool on) {
  const std::optional<Group> g = _group();
  if (!g) return;
  // Group id and policy are fixed here and captured by value, so the action does not depend on
  // what _id is when it runs.
  const QString gid = g->id();
  const GroupInvitePolicy policy = on ? GroupInvitePolicy::admins : GroupInvitePolicy::everyone;
  _run(QStringLiteral("đổi quyền thêm thành viên"), [gid, policy](ConversationDetailsModel* self) {
    ChatNode* node = self->chatNode();
    return node ? node->groups().setGroupInvitePolicy(gid, policy) : nothing();
  });
}

void ConversationDetailsModel::groupAction(const QString& key) {
  QPointer<ConversationDetailsModel> self(this);
  // Closing comes first so that the details dialog is told to go before an action opens its own. A
  // slot of this signal may destroy the model, which is why self is checked before the second
  // signal.
  emit closeRequested();
  if (self) emit groupActionRequested(key);
}

// ---- the screen's group actions ----

void ChatDetailsState::groupAction(const QString& action) {
  const std::optional<Group> group = _chat._group();
  if (!group) return;  // gone by the time of the tap
  // The action works on this copy, so its id and name stay usable during the dialogs even if the
  // node's group changes or disappears.
  const Group copy = *group;
  _chat._launch(QStringLiteral("thao tác nhóm"),
                [action, copy](ChatViewState* self) { return self->details()->_groupAction(action, copy); });
}

// Dispatches on the row keys made by groupRows(). After an await, each branch checks what it still
// needs: the node where it is called directly, self where a method of this object follows.
QCoro::Task<void> ChatDetailsState::_groupAction(QString key, Group group) {
  QPointer<ChatDetailsState> self(this);
  QPointer<ChatNode> node(_chat._node);
  if (!node) co_return;
  const QString name = group.name();
  if (key == QLatin1String("members")) {
    // The callback can come at any time while the members dialog is open, so it checks self before
    // reaching the messages.
    QCoro::Task<void> showing = dialogs::showMembersDialog(_chat._view, node.data(), group, [self](const QString& id) {
      if (self) self->_chat.messages()->openPrivateChat(id);
    });
    co_await std::move(showing);
  } else if (key == QLatin1String("rename")) {
    dialogs::PromptOptions options;
    options.initial = name;
    QCoro::Task<std::optional<QString>> asking =
        dialogs::promptText(_chat._view, tr("Lưu"), tr("Đổi tên nhóm"), options);
    const std::optional<QString> text = co_await std::move(asking);
    // No text means the prompt was cancelled. From here on only the node and the copied group are
    // used, so self needs no check.
    if (!text || !node) co_return;
    QCoro::Task<void> renaming = node->groups().renameGroup(group.id(), *text);
    co_await std::move(renaming);
  } else if (key == QLatin1String("picture")) {
    QCoro::Task<void> picking = _pickGroupPicture(group);
    co_await std::move(picking);
  } else if (key == QLatin1String("picture-remove")) {
    // The question is not put up when the chat is no longer shown; leaving the group has the same
    // condition.
    if (!_chat._shown()) co_return;
    QCoro::Task<bool> asking =
        dialogs::confirm(_chat._view, tr("Gỡ ảnh nhóm"),
                         tr("Nhóm \"") + name + tr("\" sẽ trở lại biểu tượng mặc định với mọi thành viên."),
                         tr("Gỡ ảnh"), dialogs::Action::destructive);
    const bool yes = co_await std::move(asking);
    if (!yes || !self) co_return;
    // An empty optional stands for removal, so setting and removing share one method with its
    // error handling.
    QCoro::Task<void> removing = self->_setGroupPicture(group, std::nullopt);
    co_await std::move(removing);
  } else if (key == QLatin1String("leave")) {
    if (!_chat._shown()) co_return;
    QCoro::Task<bool> asking = dialogs::confirm(
        _chat._view, tr("Rời nhóm"), tr("Bạn sẽ không nhận được tin nhắn mới của \"") + name + QStringLiteral("\"."),
        tr("Rời nhóm"), dialogs::Action::destructive);
    const bool yes = co_await std::move(asking);
    if (!yes || !node) co_return;
    QCoro::Task<void> leaving = node->groups().leaveGroup(group.id());
    co_await std::move(leaving);
  }
}

// Goes from file choice through reading and conversion to a confirmation with the finished
// picture, and only then to the group. Cancelling at either dialog leaves the group as it was.
QCoro::Task<void> ChatDetailsState::_pickGroupPicture(Group group) {
  QPointer<ChatDetailsState> self(this);
  host::FileDialogs* files = app_host::services().fileDialogs;
  if (files == nullptr) co_return;
  QList<host::FileDialogs::TypeGroup> types{
      {tr("Ảnh"), QStringList{QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"),
                              QStringLiteral("webp"), QStringLiteral("bmp"), QStringLiteral("gif")}}};
  QCoro::Task<QStringList> choosing = files->openFiles(tr("Chọn ảnh nhóm"), std::move(types), false);
  const QStringList chosen = co_await std::move(choosing);
  if (chosen.isEmpty() || !self) co_return;
  const QString path = chosen.first();
  std::optional<QByteArray> png;
  try {
    // The file is read on a worker to keep a slow disk from blocking the interface. The lambda
    // owns its copy of the path, and a file that won't open throws instead of passing on empty
    // bytes.
    QCoro::Task<QByteArray> reading = async::onWorker([path]() -> QByteArray {
      QFile file(path);
      if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error(file.errorString().toStdString());
      return file.readAll();
    });
    const QByteArray bytes = co_await std::move(reading);
    QCoro::Task<std::optional<QByteArray>> making = widgets::makeAvatarPng(bytes);
    // The conversion can also end without a picture and without an exception; the check on png
    // below treats both failures alike.
    png = co_await std::move(making);
  } catch (const std::exception& e) {
    // The technical reason goes to the log, while the user gets the general text for an unreadable
    // picture.
    AppLog::info(QStringLiteral("Không đọc được ảnh nhóm: ") + QString::fromUtf8(e.what()));
    png.reset();
  }
  if (!self) co_return;
  if (!png) {
    self->_chat._say(conversation_details::kUnreadablePicture());
    co_return;
  }
  // Reading and converting take time, so the chat may have been left since the file was chosen; in
  // that case the picture is dropped without asking.
  if (!self->_chat._shown()) co_return;
  QCoro::Task<bool> asking = dialogs::confirmPicture(
      _chat._view, tr("Mọi thành viên của \"") + group.name() + tr("\" sẽ thấy ảnh này."), *png);
  const bool yes = co_await std::move(asking);
  if (!yes || !self) co_return;
  QCoro::Task<void> setting = self->_setGroupPicture(group, png);
  co_await std::move(setting);
}

// Sets the picture, or removes it for an empty optional, and reports failures itself, so callers
// need not catch the exceptions handled here.
QCoro::Task<void> ChatDetailsState::_setGroupPicture(Group group, std::optional<QByteArray> png) {
  QPointer<ChatDetailsState> self(this);
  QPointer<ChatNode> node(_chat._node);
  if (!node) co_return;
  try {
    QCoro::Task<void> setting = node->groups().setGroupPicture(group.id(), png);
    co_await std::move(setting);
    // The cache is cleared only after the node has finished, and before the rebuild, so the
    // redrawn chat does not pick up the old picture.
    AvatarPicture::clearCache();
    if (self && self->_chat._shown()) self->_chat._rebuild();
  } catch (const ChatActionException& e) {
    // This exception carries a text meant for the user and is shown as it is. Other standard
    // exceptions are logged and answered with the general retry text.
    if (self) self->_chat._say(e.message());
  } catch (const std::exception& e) {
    AppLog::info(QStringLiteral("Đổi ảnh nhóm không thành công: ") + QString::fromUtf8(e.what()));
    if (self) self->_chat._say(conversation_details::kPictureRetry());
  }
}
