/*
 * Builds the group member dialogs and carries out what is chosen in them. Each show function
 * creates a view-model, hands it to a QML dialog through showModal, waits for that dialog to end
 * and then schedules the model for deletion. The models copy display data out of the ChatNode in
 * rebuild() and announce it with changed(). User actions start as guarded coroutines that hold
 * QPointers to the node and the view, because either can vanish while a dialog waits. Group
 * actions from both the member list and the profile card end in _memberAction, which asks first
 * and then calls GroupChat.
 */
#include "member_dialogs.h"

#include <QCoreApplication>
#include <QQuickItem>
#include <QSet>
#include <algorithm>

#include "async.h"
#include "call_controller.h"
#include "dialogs.h"
#include "node/chat_node.h"
#include "node/chat_node_groups.h"
#include "notices.h"
#include "peer_address.h"
#include "scopes.h"
#include "wire/identity.h"
#include "wire/protocol.h"

namespace dialogs {

// The literal begins with a space because the name is put directly in front of it, so a
// translation has to keep that space.
QString offlineNotice(const QString& name) {
  return name + QCoreApplication::translate("member_dialogs", " hiện đang ngoại tuyến hoặc chưa kết nối");
}

// The owner test comes first, so an id that passed both tests would still be labelled as owner.
std::optional<QString> groupRoleLabel(const Group& group, const QString& id) {
  if (group.isOwner(id)) return kOwnerLabel();
  if (group.isAdmin(id)) return kDeputyLabel();
  return std::nullopt;
}

QList<MemberAction> groupMemberActions(ChatNode& node, const Group& group, const QString& memberId) {
  const QString me = node.identity().id();
  // An empty list is also what makes rebuild() leave a row without a menu.
  if (memberId == me || !node.groups().isActiveGroup(group)) return {};
  QList<MemberAction> actions;
  // The order of insertion is the order of the menu. For an owner looking at a deputy whom
  // canRemove accepts, the result is demote, transfer, remove; for a plain member it starts with
  // promote instead.
  if (group.isOwner(me)) {
    if (group.isAdmin(memberId))
      actions << MemberAction{QStringLiteral("demote"), kDemoteLabel()};
    else
      actions << MemberAction{QStringLiteral("promote"), kPromoteLabel()};
    actions << MemberAction{QStringLiteral("transfer"), kTransferLabel()};
  }
  // This stands outside the owner branch, so a local user who is not the owner can still be
  // offered removal when canRemove permits it.
  if (group.canRemove(me, memberId)) actions << MemberAction{QStringLiteral("remove"), kRemoveLabel()};
  return actions;
}

// The keys must match those made by groupMemberActions and those tested in _memberAction.
// Sentences are joined from separately translated pieces whose leading and trailing spaces matter:
// with key "remove", name A and group B the message reads: Mời A ra khỏi "B"?
std::optional<MemberActionTexts> memberActionTexts(const QString& key, const QString& name, const QString& groupName) {
  const QString quoted = u'"' + groupName + u'"';
  if (key == QStringLiteral("promote"))
    return MemberActionTexts{
        QCoreApplication::translate("member_dialogs", "Phong phó nhóm"),
        name +
            QCoreApplication::translate("member_dialogs",
                                        " sẽ đổi được tên nhóm, ảnh nhóm, thêm thành viên và mời thành viên "
                                        "thường ra khỏi ") +
            quoted + u'.',
        QStringLiteral("Phong")};
  if (key == QStringLiteral("demote"))
    return MemberActionTexts{
        QCoreApplication::translate("member_dialogs", "Thu hồi quyền phó nhóm"),
        name + QCoreApplication::translate("member_dialogs", " trở lại là thành viên thường của ") + quoted + u'.',
        QCoreApplication::translate("member_dialogs", "Thu hồi")};
  if (key == QStringLiteral("transfer"))
    return MemberActionTexts{
        QCoreApplication::translate("member_dialogs", "Chuyển quyền trưởng nhóm"),
        name + QCoreApplication::translate("member_dialogs", " sẽ là trưởng nhóm của ") + quoted +
            QCoreApplication::translate("member_dialogs",
                                        ". Bạn trở thành phó nhóm và không lấy lại quyền trưởng nhóm được nữa."),
        QCoreApplication::translate("member_dialogs", "Chuyển quyền")};
  if (key == QStringLiteral("remove"))
    return MemberActionTexts{QCoreApplication::translate("member_dialogs", "Mời ra khỏi nhóm"),
                             QCoreApplication::translate("member_dialogs", "Mời ") + name +
                                 QCoreApplication::translate("member_dialogs", " ra khỏi ") + quoted + u'?',
                             QCoreApplication::translate("member_dialogs", "Mời ra")};
  // An unknown key gives no texts, and _memberAction then stops before asking anything.
  return std::nullopt;
}

// The group and the strings are taken by value because a coroutine keeps its own copies of value
// parameters, while a reference could dangle once it is suspended.
QCoro::Task<void> _memberAction(QObject* context, ChatNode* node, Group group, QString memberId, QString key) {
  if (node == nullptr) co_return;
  // The raw pointer would not show that the node was deleted during the confirmation, so
  // everything after the wait goes through this QPointer.
  QPointer<ChatNode> alive(node);
  const std::optional<MemberActionTexts> texts =
      memberActionTexts(key, node->groups().memberName(memberId), group.name());
  if (!texts) co_return;
  const bool yes = co_await confirm(context, texts->title, texts->message, texts->button);
  // The question can stay open for any length of time, so the node is tested again here. The
  // GroupChat reference is taken only after this test for the same reason.
  if (!yes || !alive || alive->isStopped()) co_return;
  GroupChat& groups = alive->groups();
  if (key == QStringLiteral("promote"))
    co_await groups.promoteGroupAdmin(group.id(), memberId);
  else if (key == QStringLiteral("demote"))
    co_await groups.demoteGroupAdmin(group.id(), memberId);
  else if (key == QStringLiteral("transfer"))
    co_await groups.transferGroupOwner(group.id(), memberId);
  else if (key == QStringLiteral("remove"))
    co_await groups.removeGroupMember(group.id(), memberId);
}

namespace {

// The models reach their QML files under the property name "vm", so the name has to agree with the
// one those files declare.
QVariantMap modelProperty(QObject* model) {
  QVariantMap properties;
  properties.insert(QStringLiteral("vm"), QVariant::fromValue(model));
  return properties;
}

}  // namespace

QCoro::Task<void> showMembersDialog(QObject* context, ChatNode* node, Group group, OpenChat onOpenChat) {
  if (node == nullptr) co_return;
  // The model gets no parent, so this coroutine is responsible for freeing it. It lives as long as
  // showModal is awaited, which covers the time the dialog uses it.
  auto* model = new MembersDialogModel(node, std::move(group), std::move(onOpenChat));
  const QPointer<MembersDialogModel> guard(model);
  co_await showModal(context, QStringLiteral("people/MembersDialog.qml"), modelProperty(model));
  // The guard covers a model already destroyed during the wait. deleteLater puts the deletion off
  // to the event loop instead of destroying the object in the middle of the current call.
  if (guard) guard->deleteLater();
}

QCoro::Task<void> showMemberProfile(QObject* context, ChatNode* node, QString memberId, std::optional<Group> group,
                                    OpenChat onOpenChat) {
  // The null test must stay first, since the own-id test dereferences the node.
  if (node == nullptr || memberId == node->identity().id() || !protocol::isPeerId(memberId)) co_return;
  auto* model = new MemberProfileModel(node, memberId, std::move(group), std::move(onOpenChat));
  const QPointer<MemberProfileModel> guard(model);
  co_await showModal(context, QStringLiteral("people/MemberProfileSheet.qml"), modelProperty(model));
  if (guard) guard->deleteLater();
}

namespace {

// Shared by adding members and creating a group; only the create flag, the title and the excluded
// ids differ. No value means that nothing was chosen, whichever way the dialog ended.
QCoro::Task<std::optional<CreateGroupResult>> pick(QObject* context, ChatNode* node, bool create, QString title,
                                                   QSet<QString> excluded) {
  auto* model = new PickPeersModel(node, create, std::move(title), std::move(excluded));
  const QPointer<PickPeersModel> guard(model);
  const QVariant answer =
      co_await showModal(context, QStringLiteral("people/PickPeersDialog.qml"), modelProperty(model));
  if (guard) guard->deleteLater();
  // Finishing is recognised by the type of the answer: it must be a map with the keys that
  // PickPeersModel::result() writes. An invalid QVariant, for example, fails the test and counts
  // as cancelled.
  if (answer.metaType() != QMetaType::fromType<QVariantMap>()) co_return std::nullopt;
  const QVariantMap map = answer.toMap();
  CreateGroupResult result{map.value(QStringLiteral("name")).toString(),
                           map.value(QStringLiteral("members")).toStringList()};
  if (result.members.isEmpty()) co_return std::nullopt;
  co_return result;
}

}  // namespace

QCoro::Task<std::optional<QStringList>> showAddMembersDialog(QObject* context, ChatNode* node, Group group) {
  if (node == nullptr) co_return std::nullopt;
  // Kept in a named list so that begin() and end() below belong to the same object. These ids are
  // excluded, so people already in the group are not listed again.
  const QStringList ids = group.memberIds();
  const std::optional<CreateGroupResult> result =
      co_await pick(context, node, false, kAddMembersLabel(), QSet<QString>(ids.begin(), ids.end()));
  if (!result) co_return std::nullopt;
  co_return result->members;
}

QCoro::Task<std::optional<CreateGroupResult>> showCreateGroupDialog(QObject* context, ChatNode* node) {
  if (node == nullptr) co_return std::nullopt;
  co_return co_await pick(context, node, true, QCoreApplication::translate("member_dialogs", "Tạo nhóm"), {});
}

}  // namespace dialogs

using namespace dialogs;

namespace {

// The own id is answered before the peer lookup and always counts as online. For other ids a
// missing peer counts as offline.
bool onlineOf(ChatNode& node, const QString& id) {
  if (id == node.identity().id()) return true;
  PeerPtr peer = node.peer(id);
  return peer && peer->online();
}

// Turns the actions into plain maps that QML can read, adding the icon for each key and keeping
// the order.
QVariantList actionItems(const QList<MemberAction>& actions) {
  QVariantList out;
  for (const MemberAction& a : actions) {
    QVariantMap item;
    item.insert(QStringLiteral("key"), a.key);
    item.insert(QStringLiteral("label"), a.label);
    item.insert(QStringLiteral("icon"), MemberProfileModel::actionIcon(a.key));
    out << item;
  }
  return out;
}

}  // namespace

// ---- MembersDialogModel ----

MembersDialogModel::MembersDialogModel(ChatNode* node, Group group, OpenChat onOpenChat, QObject* parent)
    : NodeViewModel(parent), _fallback(std::move(group)), _onOpenChat(std::move(onOpenChat)) {
  // The node has to be set before rebuild() runs, because rebuild() reads it and returns early
  // without one.
  setNode(node);
  connect(this, &NodeViewModel::nodeChanges, this, &MembersDialogModel::rebuild);
  connect(&_rows, &PersonListModel::activated, this, &MembersDialogModel::open);
  connect(&_rows, &PersonListModel::menuChosen, this, &MembersDialogModel::choose);
  // Capturing this is tied to the member _rows, which is destroyed together with the model.
  _rows.menuProvider = [this](const QString& id) { return menuItemsFor(id); };
  rebuild();
}

// Looks the group up by id each time, so renames and role changes show. The copy given at opening
// serves when there is no live node or the node no longer has the group.
Group MembersDialogModel::group() const {
  if (ChatNode* node = liveChatNode())
    if (std::optional<Group> now = node->groups().group(_fallback.id())) return *now;
  return _fallback;
}

void MembersDialogModel::rebuild() {
  ChatNode* live = chatNode();
  // Without a node the last title and rows stay as they were and no signal is sent.
  if (live == nullptr) return;
  ChatNode& node = *live;
  const Group g = group();
  const QString me = node.identity().id();
  _canAdd = node.groups().isActiveGroup(g) && g.canInvite(me);
  QStringList ids = g.memberIds();
  // Names are fetched once per member and then serve both the sort and the rows.
  QHash<QString, QString> names;
  for (const QString& id : ids) names.insert(id, node.groups().memberName(id));
  // The comparison ignores case, and the stable sort keeps members with equal names in memberIds()
  // order, so they do not swap places between redraws. Names "Ba", "an", "An" come out as "an",
  // "An", "Ba".
  std::stable_sort(ids.begin(), ids.end(),
                   [&](const QString& a, const QString& b) { return names[a].toLower() < names[b].toLower(); });
  QList<PersonRow> rows;
  for (const QString& id : ids) {
    PersonRow row;
    row.id = id;
    row.name = names[id];
    const bool own = id == me;
    if (own) row.titleSuffix = kOwnSuffix();
    row.badge = groupRoleLabel(g, id).value_or(QString());
    row.subtitle = identity::fingerprint(id);
    row.online = onlineOf(node, id);
    row.avatarRadius = 16;
    const QList<MemberAction> actions = groupMemberActions(node, g, id);
    row.menu = !actions.isEmpty();
    row.menuItems = actionItems(actions);
    // Matches open(), which ignores a tap on the own id.
    row.inert = own;
    rows << row;
  }
  _title = tr("Thành viên (%1)").arg(g.members().size());
  _rows.setRows(std::move(rows));
  Q_EMIT changed();
}

// Works the actions out again when asked instead of reusing the row's menuItems, so a role changed
// in the meantime is taken into account.
QVariantList MembersDialogModel::menuItemsFor(const QString& memberId) const {
  if (!chatNode()) return {};
  return actionItems(groupMemberActions(*chatNode(), group(), memberId));
}

// Group, ids and guarded pointers are captured by value, so the task does not depend on this
// model, which may be gone before the confirmation is answered.
void MembersDialogModel::choose(const QString& memberId, const QString& key) {
  QPointer<QObject> view(this->view());
  QPointer<ChatNode> node(chatNode());
  const Group g = group();
  async::guard(QStringLiteral("quản lý thành viên nhóm"), [view, node, g, memberId, key]() -> QCoro::Task<void> {
    if (!view || !node) co_return;
    co_await _memberAction(view.data(), node.data(), g, memberId, key);
  });
}

void MembersDialogModel::open(const QString& memberId) {
  if (!chatNode() || memberId == chatNode()->identity().id()) return;
  QPointer<QObject> view(this->view());
  QPointer<ChatNode> node(chatNode());
  const Group g = group();
  // The callback is copied so that the profile card can still use it after this dialog's model is
  // deleted.
  OpenChat onOpenChat = _onOpenChat;
  async::guard(QStringLiteral("mở hồ sơ thành viên"), [view, node, g, memberId, onOpenChat]() -> QCoro::Task<void> {
    if (!view || !node) co_return;
    co_await showMemberProfile(view.data(), node.data(), memberId, g, onOpenChat);
  });
}

void MembersDialogModel::addMembers() {
  QPointer<QObject> view(this->view());
  QPointer<ChatNode> node(chatNode());
  const Group g = group();
  // This lambda reads node and g after its first wait. The captures of a coroutine lambda live in
  // the lambda object and not in the coroutine frame, so async::guard has to keep that object
  // until the task ends.
  async::guard(QStringLiteral("thêm thành viên"), [view, node, g]() -> QCoro::Task<void> {
    if (!view || !node) co_return;
    const std::optional<QStringList> ids = co_await showAddMembersDialog(view.data(), node.data(), g);
    // Only the node is needed from here on, so the view is not tested again after the picker
    // closes.
    if (!ids || ids->isEmpty() || !node || node->isStopped()) co_return;
    co_await node->groups().addGroupMembers(g.id(), *ids);
  });
}

// ---- MemberProfileModel ----

MemberProfileModel::MemberProfileModel(ChatNode* node, QString memberId, std::optional<Group> group,
                                       OpenChat onOpenChat, QObject* parent)
    : NodeViewModel(parent),
      _memberId(std::move(memberId)),
      _fallback(std::move(group)),
      _onOpenChat(std::move(onOpenChat)) {
  setNode(node);
  connect(this, &NodeViewModel::nodeChanges, this, &MemberProfileModel::rebuild);
  rebuild();
}

QString MemberProfileModel::actionIcon(const QString& key) {
  if (key == QStringLiteral("promote")) return QStringLiteral("shield");
  if (key == QStringLiteral("demote")) return QStringLiteral("remove_moderator");
  if (key == QStringLiteral("transfer")) return QStringLiteral("swap_horiz");
  return QStringLiteral("person_remove");
}

// Having no group is a valid state: the card was opened outside a group, and then shows no role
// and no actions.
std::optional<Group> MemberProfileModel::_group() const {
  if (!_fallback) return std::nullopt;
  if (ChatNode* node = liveChatNode())
    if (std::optional<Group> now = node->groups().group(_fallback->id())) return now;
  return _fallback;
}

void MemberProfileModel::rebuild() {
  ChatNode* live = chatNode();
  if (live == nullptr) return;
  ChatNode& node = *live;
  const std::optional<Group> g = _group();
  _name = node.groups().memberName(_memberId);
  _online = onlineOf(node, _memberId);
  _role = g ? groupRoleLabel(*g, _memberId).value_or(QString()) : QString();
  _actions = g ? actionItems(groupMemberActions(node, *g, _memberId)) : QVariantList();
  _blocked = node.isBlocked(_memberId);
  _saved = node.isSavedContact(_memberId);
  Q_EMIT changed();
}

QString MemberProfileModel::statusLine() const {
  return (_online ? kOnline() : kOffline()) + QStringLiteral(" · ") + identity::fingerprint(_memberId);
}

QString MemberProfileModel::blockLabel() const { return _blocked ? tr("Bỏ chặn người này") : tr("Chặn người này"); }

bool MemberProfileModel::_shown() const { return dialogOpen(); }

// The QML function is found by name at run time, so renaming it or changing its single argument
// would not fail at compile time. The empty QVariant means the sheet closes without an answer.
void MemberProfileModel::_close() {
  if (view() != nullptr) QMetaObject::invokeMethod(view(), "close", Q_ARG(QVariant, QVariant()));
}

// The id and the callback are copied before closing, since closing the sheet lets
// showMemberProfile delete this model.
void MemberProfileModel::openChat() {
  const QString id = _memberId;
  OpenChat onOpenChat = _onOpenChat;
  _close();
  if (onOpenChat) onOpenChat(id);
}

// Checks for another call first and then whether the person can be reached. Both refusals show a
// notice and close the sheet; a missing controller or node leaves it open.
void MemberProfileModel::call(bool video) {
  auto* controller = qobject_cast<CallController*>(scopes::callControllerOf(view()));
  ChatNode* node = chatNode();
  if (controller == nullptr || node == nullptr) return;
  const auto& current = node->currentCall();
  // A call counts as running if either the controller or the node says so. A current call that the
  // node still holds but that is no longer live does not block a new one.
  const bool inCall = controller->inCall() || (current && current->isLive());
  if (inCall) {
    showNotice(kOtherCallNotice());
    _close();
    return;
  }
  if (!node->canContact(_memberId)) {
    showNotice(offlineNotice(node->groups().memberName(_memberId)));
    _close();
    return;
  }
  _close();
  // The controller was found through the view, so it is held on its own here and the call can
  // start after the sheet has closed.
  QPointer<CallController> alive(controller);
  const QString id = _memberId;
  async::guard(QStringLiteral("gọi từ hồ sơ thành viên"), [alive, id, video]() -> QCoro::Task<void> {
    if (!alive) co_return;
    co_await alive->startCall(id, video ? CallMedia::video : CallMedia::audio);
  });
}

void MemberProfileModel::addContact() {
  if (!chatNode()) return;
  const QString name = _name;
  // The notice and the closing come after addContact, so if that throws, neither happens and the
  // sheet stays open.
  async::guardCall(QStringLiteral("thêm vào danh bạ"), [this, name] {
    chatNode()->addContact(_memberId, name);
    showNotice(tr("Đã thêm ") + name + tr(" vào danh bạ"));
    _close();
  });
}

void MemberProfileModel::toggleBlock() {
  QPointer<MemberProfileModel> self(this);
  async::guard(QStringLiteral("chặn hoặc bỏ chặn"), [self]() -> QCoro::Task<void> {
    if (!self) co_return;
    co_await self->toggleBlockTask();
  });
}

QCoro::Task<void> MemberProfileModel::toggleBlockTask() {
  QPointer<MemberProfileModel> self(this);
  QPointer<ChatNode> node(chatNode());
  if (!node) co_return;
  const QString id = _memberId;
  // Unblocking needs no question. The sheet closes before the wait, and the copied id is used from
  // then on because the model may be deleted meanwhile.
  if (node->isBlocked(id)) {
    _close();
    co_await node->unblock(id);
    co_return;
  }
  const bool yes = co_await confirm(view(), tr("Chặn ") + _name + u'?',
                                    tr("Bạn sẽ không nhận tin nhắn hoặc cuộc gọi từ người này cho tới khi bỏ chặn."),
                                    tr("Chặn"), Action::destructive);
  // Agreement alone is not enough: the model must still exist, its sheet must still be open and
  // the node must still be there. Closing the sheet while the question is open therefore cancels
  // the block.
  if (!yes || !self || !self->_shown() || !node) co_return;
  self->_close();
  co_await node->block(id);
}

void MemberProfileModel::runAction(const QString& key) {
  QPointer<QObject> view(this->view());
  QPointer<ChatNode> node(chatNode());
  const std::optional<Group> g = _group();
  const QString id = _memberId;
  if (!g) return;
  // The action's confirmation opens over what lies under the sheet.
  QObject* context = nullptr;
  // The parent has to be read before _close(), while the sheet is still in place. If the view is
  // not a QQuickItem or has no parent item, the context stays null and the task below ends without
  // asking.
  if (auto* item = qobject_cast<QQuickItem*>(view.data())) context = item->parentItem();
  QPointer<QObject> under(context);
  _close();
  async::guard(QStringLiteral("quản lý thành viên nhóm"), [under, node, g, id, key]() -> QCoro::Task<void> {
    if (!under || !node) co_return;
    co_await _memberAction(under.data(), node.data(), *g, id, key);
  });
}

// ---- PickPeersModel ----

PickPeersModel::PickPeersModel(ChatNode* node, bool create, QString title, QSet<QString> excluded, QObject* parent)
    : NodeViewModel(parent), _create(create), _title(std::move(title)), _excluded(std::move(excluded)) {
  // Unlike the other two models, this one does not connect nodeChanges; the peers are read again
  // when the search text changes or a row is toggled.
  setNode(node);
  connect(&_rows, &PersonListModel::activated, this, &PickPeersModel::toggle);
  rebuild();
}

QString PickPeersModel::finishLabel() const { return _create ? tr("Tạo nhóm") : tr("Thêm"); }

void PickPeersModel::setSearch(const QString& search) {
  if (search == _search) return;
  _search = search;
  rebuild();
}

void PickPeersModel::setName(const QString& name) {
  if (name == _name) return;
  // The rows do not depend on the group name, so a signal is enough to refresh canFinish and no
  // rebuild is needed.
  _name = name;
  Q_EMIT changed();
}

QString PickPeersModel::pickedText() const { return tr("Đã chọn %1").arg(_picked.size()); }

// Someone must be picked in both modes, and create mode also needs a name that is not just white
// space. One pick with the name "  " is therefore refused when creating, but accepted when adding.
bool PickPeersModel::canFinish() const {
  if (_picked.isEmpty()) return false;
  return !_create || !peer_address::trimWhiteSpace(_name).isEmpty();
}

// New picks go to the end, which gives the ticking order. Ticking A and B, then unticking and
// ticking A again, yields B, A.
void PickPeersModel::toggle(const QString& id) {
  if (_picked.contains(id))
    _picked.removeAll(id);
  else
    _picked << id;
  rebuild();
}

// pick() reads these same two keys, so they have to change together. In add mode the name is left
// empty whatever _name holds.
QVariantMap PickPeersModel::result() const {
  QVariantMap out;
  out.insert(QStringLiteral("name"), _create ? peer_address::trimWhiteSpace(_name) : QString());
  out.insert(QStringLiteral("members"), _picked);
  return out;
}

// The ticks live in _picked and not in the rows, so a person hidden by the search stays picked and
// is still part of result(). Without a live node the list becomes empty.
void PickPeersModel::rebuild() {
  QList<PersonRow> rows;
  if (ChatNode* node = liveChatNode()) {
    const QString needle = _search.toLower();
    for (const PeerPtr& peer : node->peers()) {
      const QString& id = peer->id();
      if (_excluded.contains(id)) continue;
      const QString name = peer->contact().name;
      // Matches the text anywhere in the name, ignoring case but not accents: "BÌN" finds "Bình",
      // while "bin" does not. The search text is not trimmed, so a typed space has to match as
      // well.
      if (!_search.isEmpty() && !name.toLower().contains(needle)) continue;
      PersonRow row;
      row.id = id;
      row.name = name;
      row.subtitle = identity::fingerprint(id);
      row.online = peer->online();
      row.avatarRadius = 16;
      row.ticked = _picked.contains(id);
      rows << row;
    }
  }
  _rows.setRows(std::move(rows));
  Q_EMIT changed();
}
