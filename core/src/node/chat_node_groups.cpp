// GroupChat: group documents and their changes, group messages with their fan-out, and the
// catch-up between members.
#include "node/chat_node_groups.h"
#include "ignore.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <algorithm>

#include "async.h"
#include "crypto.h"
#include "encoding.h"
#include "file_hash.h"
#include "files.h"
#include "node/chat_node_avatar.h"
#include "node/chat_node_extras.h"
#include "node/chat_node_files.h"
#include "node/chat_node_reactions.h"
#include "node/message_routes.h"
#include "services/pictures.h"
#include "store/app_log.h"
#include "wire/messages.h"
#include "wire/protocol.h"
#include "wire/secure_channel.h"

namespace {

QString quoted(const QString& name) { return QLatin1Char('"') + name + QLatin1Char('"'); }

// {"t": "gack", "gid", "id"}: the group message is held here.
Json groupAck(const QString& gid, const QString& id) {
  Json ack = messages::make(messages::kind::groupAck);
  ack["gid"] = json::toStd(gid);
  ack["id"] = json::toStd(id);
  return ack;
}

// Each id once, in first-seen order.
QStringList eachOnce(const QStringList& ids) {
  QStringList out;
  QSet<QString> seen;
  for (const QString& id : ids)
    if (!seen.contains(id)) {
      seen.insert(id);
      out.append(id);
    }
  return out;
}

// A SHA-256 as a group file names it: exactly 64 lower-case hexadecimal characters.
bool isSha256Hex(const QString& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), encoding::isLowerHex);
}

// The live node, or the end of the work that waited for it.
void checkAlive(const QPointer<QObject>& self, const PartContext* node) {
  // `self` is tested first: once the context object is gone, `node` points to nothing and
  // isStopped() must not be called on it. Callers run this right after a co_await and before they
  // touch a member; the exception unwinds the waiting coroutine.
  if (!self || node->isStopped()) throw chat_node::Stopped();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Queries

std::optional<Group> GroupChat::group(const QString& gid) const {
  // Hands out a copy, so that a caller can keep the document across a co_await while _applyGroup
  // replaces the stored one. Nothing is returned for an unknown group.
  const Group* g = _store.group(gid);
  return g ? std::optional<Group>(*g) : std::nullopt;
}

QList<Group> GroupChat::groups() const {
  QList<Group> out;
  for (const auto& entry : _store.groups()) out.append(entry.second);
  return out;
}

// A group the user left stays in the store with a version that no longer lists the user. Being
// active therefore means being listed in the held version, and not that the group is known here.
bool GroupChat::isActiveGroup(const Group& group) const { return group.hasMember(_context.identity().id()); }
bool GroupChat::ownsGroup(const Group& group) const { return group.isOwner(_context.identity().id()); }
bool GroupChat::canManageGroup(const Group& group) const { return group.canManage(_context.identity().id()); }
bool GroupChat::canInviteToGroup(const Group& group) const { return group.canInvite(_context.identity().id()); }

QString GroupChat::memberName(const QString& id) const {
  if (id == _context.identity().id()) return _context.identity().name();
  if (const Contact* contact = _store.contact(id)) return contact->name;
  if (PeerPtr entry = _links.peer(id)) return entry->contact().name;
  return identity::fingerprint(id);
}

// Accepts the bare group id as well as the conversation id with its prefix. The id becomes part of
// a file name, so it must have the form of a UUID before a path is built from it.
std::optional<QString> GroupChat::groupPictureFor(const QString& id) const {
  const QString gid = id.startsWith(models::kGroupPrefix) ? id.mid(models::kGroupPrefix.size()) : id;
  if (!protocol::isUuid(gid)) return std::nullopt;
  const Group* g = _store.group(gid);
  // The hash comes from a signed document of a peer: only its checked form names a file.
  if (g == nullptr || !g->pic() || !Group::isPictureHash(*g->pic())) return std::nullopt;
  const QString file = groupPictureFile(gid, *g->pic());
  return files::exists(file) ? std::optional<QString>(file) : std::nullopt;
}

// The hash is part of the name, so a new picture gets a new file and the old one stays readable
// until _pruneGroupPictures removes it. That method finds the pictures of a group by the leading
// group id and dash.
QString GroupChat::groupPictureFile(const QString& gid, const QString& hash) const {
  return QDir(_store.dataDir)
      .filePath(QStringLiteral("group-avatars/") + gid + QLatin1Char('-') + hash + QStringLiteral(".png"));
}

// ---------------------------------------------------------------------------------------
// Management

QCoro::Task<Group> GroupChat::createGroup(QString name, QStringList memberIds) {
  QPointer<QObject> self(_context.context());
  const QString me = _context.identity().id();
  GroupMembers members;
  members.insertOrAssign(me, _context.identity().name());
  for (const QString& id : memberIds)
    if (id != me) members.insertOrAssign(id, memberName(id));
  const QString gid = _context._newId();
  QString title = name.trimmed();
  if (title.isEmpty()) title = QStringLiteral("Nhóm mới");
  GroupCreateOptions options;
  QCoro::Task<Group> signing = Group::create(_context.identity(), me, gid, members, title, std::nullopt, 1, options);
  Group made = co_await std::move(signing);
  checkAlive(self, &_context);
  // No previous version is passed, which makes _changeTexts write the creation line and skips the
  // pruning and the absence notes. The group is stored before it is sent around, so that an answer
  // of a member finds it here.
  _applyGroup(made, nullptr);
  _broadcastGroup(made, made.memberIds());
  co_return made;
}

// Signs the next version of a group; the management methods below change a group through it.
// Creator and id carry over, the version goes up by one (4 becomes 5), and a field of `update`
// that is unset keeps the value of `group`. Name, picture and members are taken as given, so a
// caller passes the current ones for what it doesn't change.
QCoro::Task<void> GroupChat::updateGroup(Group group, GroupMembers members, QString name, std::optional<QString> pic,
                                         GroupUpdate update) {
  QPointer<QObject> self(_context.context());
  GroupCreateOptions options;
  options.admins = update.admins.value_or(group.admins());
  options.invitePolicy = update.invitePolicy.value_or(group.invitePolicy());
  options.ownerId = update.ownerId.value_or(group.owner());
  QCoro::Task<Group> signing = Group::create(_context.identity(), group.creator(), group.id(), std::move(members), name,
                                             pic, group.version() + 1, std::move(options));
  Group next = co_await std::move(signing);
  checkAlive(self, &_context);
  _applyGroup(next, &group);
  // Members who were just removed get the version that removes them as well.
  _broadcastGroup(next, group.memberIds() + next.memberIds());
}

QCoro::Task<void> GroupChat::renameGroup(QString gid, QString name) {
  const std::optional<Group> g = group(gid);
  const QString title = name.trimmed();
  if (!g || !canManageGroup(*g) || title.isEmpty()) co_return;
  co_await updateGroup(*g, g->members(), title, g->pic(), GroupUpdate());
}

QCoro::Task<void> GroupChat::setGroupInvitePolicy(QString gid, GroupInvitePolicy policy) {
  const std::optional<Group> g = group(gid);
  if (!g || !ownsGroup(*g) || g->invitePolicy() == policy) co_return;
  GroupUpdate update;
  update.invitePolicy = policy;
  co_await updateGroup(*g, g->members(), g->name(), g->pic(), std::move(update));
}

QCoro::Task<void> GroupChat::addGroupMembers(QString gid, QStringList ids) {
  const std::optional<Group> g = group(gid);
  if (!g || !canInviteToGroup(*g)) co_return;
  GroupMembers members = g->members();
  for (const QString& id : ids) members.insertOrAssign(id, memberName(id));
  co_await updateGroup(*g, std::move(members), g->name(), g->pic(), GroupUpdate());
}

// Serves both removing another member and leaving, which is removing oneself; Group::canRemove
// decides for the pair of ids. The version without the member is also sent to that member, since
// updateGroup joins the old member list to the recipients.
QCoro::Task<void> GroupChat::_removeMember(QString gid, QString id) {
  const std::optional<Group> g = group(gid);
  const QString me = _context.identity().id();
  if (!g || !isActiveGroup(*g) || !g->hasMember(id) || !g->canRemove(me, id)) co_return;
  GroupMembers members = g->members();
  members.remove(id);
  QString owner = g->owner();
  // An owner who goes needs a successor. `members` has lost the id by now, so the choice is among
  // those who stay; when no successor is found, the old owner id is passed on.
  if (id == g->owner())
    if (const std::optional<QString> successor = Group::successorOf(members.keys(), g->admins())) owner = *successor;
  GroupUpdate update;
  update.admins = g->admins();
  update.ownerId = owner;
  co_await updateGroup(*g, std::move(members), g->name(), g->pic(), std::move(update));
}

QCoro::Task<void> GroupChat::removeGroupMember(QString gid, QString id) { co_await _removeMember(gid, id); }

QCoro::Task<void> GroupChat::leaveGroup(QString gid) { co_await _removeMember(gid, _context.identity().id()); }

QCoro::Task<void> GroupChat::transferGroupOwner(QString gid, QString id) {
  const std::optional<Group> g = group(gid);
  if (!g || !ownsGroup(*g) || !g->hasMember(id) || id == g->owner()) co_return;
  // The roles swap: with owner A and admins {B, C}, a transfer to B gives owner B and admins {A,
  // C}. The new owner is taken out of the admins because an owner is not listed among them;
  // _onGroupInfo keeps the same rule.
  PeerIdSet admins = g->admins();
  admins.insert(g->owner());
  admins.erase(id);
  GroupUpdate update;
  update.admins = std::move(admins);
  update.ownerId = id;
  co_await updateGroup(*g, g->members(), g->name(), g->pic(), std::move(update));
}

QCoro::Task<void> GroupChat::promoteGroupAdmin(QString gid, QString id) {
  const std::optional<Group> g = group(gid);
  if (!g || !ownsGroup(*g) || !g->hasMember(id) || id == g->owner() || g->isAdmin(id)) co_return;
  PeerIdSet admins = g->admins();
  admins.insert(id);
  GroupUpdate update;
  update.admins = std::move(admins);
  co_await updateGroup(*g, g->members(), g->name(), g->pic(), std::move(update));
}

QCoro::Task<void> GroupChat::demoteGroupAdmin(QString gid, QString id) {
  const std::optional<Group> g = group(gid);
  if (!g || !ownsGroup(*g) || !g->isAdmin(id)) co_return;
  PeerIdSet admins = g->admins();
  admins.erase(id);
  GroupUpdate update;
  update.admins = std::move(admins);
  co_await updateGroup(*g, g->members(), g->name(), g->pic(), std::move(update));
}

QCoro::Task<void> GroupChat::setGroupPicture(QString gid, std::optional<QByteArray> bytes) {
  const std::optional<Group> g = group(gid);
  if (!g) throw ChatActionException(QStringLiteral("Không tìm thấy nhóm này trên máy."));
  if (!isActiveGroup(*g))
    throw ChatActionException(QStringLiteral("Bạn không còn ở trong nhóm này nên không đổi được ảnh nhóm."));
  if (!canManageGroup(*g))
    throw ChatActionException(QStringLiteral("Chỉ trưởng nhóm và phó nhóm mới đổi được ảnh nhóm."));
  if (bytes && !bytes->isEmpty()) {
    if (bytes->size() > maxPictureBytes)
      throw ChatActionException(QStringLiteral("Ảnh nhóm quá lớn, hãy chọn ảnh nhỏ hơn."));
    // The file is written before the version is signed. Members ask for the picture once they
    // learn its hash, and _onPictureGet has nothing to answer while the file is missing. A failed
    // write therefore ends here, with the group unchanged.
    const QString hash = Avatars::avatarHashOf(*bytes);
    const QString file = groupPictureFile(gid, hash);
    try {
      files::makeDirs(QFileInfo(file).absolutePath());
      files::writeAtomic(file, *bytes);
    } catch (...) {
      AppLog::warn(QStringLiteral("Không ghi được ảnh nhóm: ") + async::describe(std::current_exception()));
      throw ChatActionException(QStringLiteral("Không lưu được ảnh nhóm trên máy này."));
    }
    co_await updateGroup(*g, g->members(), g->name(), hash, GroupUpdate());
    co_return;
  }
  if (g->pic()) co_await updateGroup(*g, g->members(), g->name(), std::nullopt, GroupUpdate());
}

// Gives the name of a member for a line in the conversation. The new document is asked before the
// previous one, and the previous one is needed for a member just removed, whom the new one no
// longer lists. An empty name, or one that _claimableName turns down, leads to memberName.
QString GroupChat::_who(const QString& id, const Group& next, const Group* previous) const {
  if (id == _context.identity().id()) return QStringLiteral("Bạn");
  // A name written in a document is the signer's word: it may not be the name of another
  // saved contact, as with every name a peer presents.
  for (const Group* document : {&next, previous})
    if (document)
      if (const QString* name = document->members().find(id); name && !name->isEmpty())
        if (const QString claimable = _reach._claimableName(id, *name); !claimable.isEmpty()) return claimable;
  return memberName(id);
}

QStringList GroupChat::_changeTexts(const Group& next, const Group* previous) const {
  QStringList texts;
  const QString me = _context.identity().id();
  const QString by = _who(next.by(), next, previous);
  if (!previous) {
    if (next.creator() == me)
      texts.append(QStringLiteral("Bạn đã tạo nhóm ") + quoted(next.name()));
    else
      texts.append(by + QStringLiteral(" đã thêm bạn vào nhóm ") + quoted(next.name()));
    return texts;
  }
  const Group& prev = *previous;
  auto names = [&](const QStringList& ids) {
    QStringList out;
    for (const QString& id : ids) out.append(_who(id, next, previous));
    return out.join(QStringLiteral(", "));
  };

  if (next.name() != prev.name()) texts.append(by + QStringLiteral(" đã đổi tên nhóm thành ") + quoted(next.name()));
  if (next.pic() != prev.pic()) {
    if (!next.pic())
      texts.append(by + QStringLiteral(" đã gỡ ảnh nhóm"));
    else
      texts.append(by + QStringLiteral(" đã đổi ảnh nhóm"));
  }
  QStringList added;
  for (const auto& member : next.members())
    if (!prev.hasMember(member.first)) added.append(member.first);
  if (!added.isEmpty()) texts.append(by + QStringLiteral(" đã thêm ") + names(added));
  // A member who is missing from the new version left if it signed that version itself, else the
  // signer removed it. With {A, B, C} before and {A, B} now, a version signed by C reads as
  // leaving, one signed by A as a removal.
  for (const auto& member : prev.members()) {
    if (next.hasMember(member.first)) continue;
    if (member.first == next.by())
      texts.append(_who(member.first, next, previous) + QStringLiteral(" đã rời nhóm"));
    else
      texts.append(by + QStringLiteral(" đã mời ") + _who(member.first, next, previous) +
                   QStringLiteral(" ra khỏi nhóm"));
  }
  // An owner still in the group handed the role over. An owner no longer in it was followed by a
  // successor, which is the case that _removeMember makes when the owner leaves.
  if (next.owner() != prev.owner()) {
    if (next.hasMember(prev.owner()))
      texts.append(by + QStringLiteral(" đã chuyển quyền trưởng nhóm cho ") + _who(next.owner(), next, previous));
    else
      texts.append(_who(next.owner(), next, previous) + QStringLiteral(" trở thành trưởng nhóm"));
  }
  QStringList promoted;
  QStringList demoted;
  // A transfer changes admin roles on the side. When A hands the group to admin B, A turns admin
  // and B stops being one; the tests against the old and the new owner keep both out of these
  // lists, as the transfer line tells it already. Removed admins don't show up either, since the
  // loop goes over the new members.
  for (const auto& member : next.members()) {
    const QString& id = member.first;
    if (next.isAdmin(id) && !prev.isAdmin(id) && id != prev.owner()) promoted.append(id);
    if (prev.isAdmin(id) && !next.isAdmin(id) && id != next.owner()) demoted.append(id);
  }
  if (!promoted.isEmpty())
    texts.append(by + QStringLiteral(" đã phong ") + names(promoted) + QStringLiteral(" làm phó nhóm"));
  if (!demoted.isEmpty()) texts.append(by + QStringLiteral(" đã thu hồi quyền phó nhóm của ") + names(demoted));
  if (next.invitePolicy() != prev.invitePolicy()) {
    if (next.invitePolicy() == GroupInvitePolicy::everyone)
      texts.append(by + QStringLiteral(" cho phép mọi thành viên thêm thành viên mới"));
    else
      texts.append(by + QStringLiteral(" chỉ cho trưởng nhóm và phó nhóm thêm thành viên mới"));
  }
  return texts;
}

// Makes a version the held one and settles what follows from it: lines in the conversation, old
// pictures, absences, peer entries. The caller has decided that the version may be applied;
// nothing is checked here. There is no co_await inside, so a caller doesn't give up the loop
// halfway through.
void GroupChat::_applyGroup(const Group& next, const Group* previous) {
  // The previous document may be the stored one, which is replaced below.
  const std::optional<Group> prev = previous ? std::optional<Group>(*previous) : std::nullopt;
  const Group* before = prev ? &*prev : nullptr;
  ChatStore& store = _store;
  store.putGroup(next);

  const QString conversation = next.conversationId();
  // These lines carry no envelope, and _window skips items without one. They are notes of this
  // machine and take no part in catch-up.
  for (const QString& text : _changeTexts(next, before))
    _items._addItem(ChatItem(_context._newId(), false, conversation, _context._now(),
                             {.text = text, .status = MessageStatus::delivered, .system = true}));
  if (before && before->pic() != next.pic()) _pruneGroupPictures(next.id(), next.pic());
  if (before) _noteAbsences(next, *before);

  // Members get entries so that they can be dialled and named; those of the groups a peer
  // brought in this run only up to that peer's share of the table.
  const QString me = _context.identity().id();
  // Empty for a group that no peer brought in during this run, such as one made here, and then no
  // bound applies.
  const QString inviter = _groupInviters.value(next.id());
  for (const auto& member : next.members()) {
    if (member.first == me || _links.peer(member.first) || member.second.isEmpty()) continue;
    if (!inviter.isEmpty()) {
      // A missing count starts at 0. Past the bound the remaining members get no entry now;
      // _broadcastGroup and postGroupMessage make one when something has to go to them.
      int& made = _entriesMadeFor[inviter];
      if (made >= maxMemberEntriesPerInviter) break;
      ++made;
    }
    _links._peer(member.first, member.second);
  }
  _context._notify();
}

void GroupChat::_broadcastGroup(const Group& group, const QStringList& recipients) {
  const QString me = _context.identity().id();
  const Json info = [&] {
    Json m = messages::make(messages::kind::groupInfo);
    m["env"] = group.toJson();
    return m;
  }();
  for (const QString& id : eachOnce(recipients)) {
    if (id == me) continue;
    // A recipient can lack an entry, for instance one left out by the bound in _applyGroup. A
    // member just removed is not listed in the new version, so its entry is made without a name.
    if (!_links.peer(id)) {
      const QString* name = group.members().find(id);
      _links._peer(id, name && !name->isEmpty() ? std::optional<QString>(*name) : std::nullopt);
    }
    _context._background(QStringLiteral("gửi thông tin nhóm"), [this, id, info]() -> QCoro::Task<void> {
      try {
        ChannelPtr channel = co_await _links._ensureConnected(id);
        if (channel) co_await channel->sendJson(info);
      } catch (...) {
        ignore::caught("catch-up brings the version to a member that missed it");
      }
    });
  }
}

QCoro::Task<void> GroupChat::_sendInfo(ChannelPtr channel, Group group) {
  Json m = messages::make(messages::kind::groupInfo);
  m["env"] = group.toJson();
  // Left out or failed: catch-up brings the version to a member that missed it.
  co_await _sendCounted(channel, std::move(m));
}

QCoro::Task<void> GroupChat::_sendInfoRequest(ChannelPtr channel, QString gid) {
  Json m = messages::make(messages::kind::groupInfoRequest);
  m["gid"] = json::toStd(gid);
  // Failed: the groups are compared again at the next channel or tick.
  co_await _sendCounted(channel, std::move(m));
}

// ---------------------------------------------------------------------------------------
// Pictures (the transfer of a picture itself is served by the picture kinds)

QCoro::Task<void> GroupChat::wantGroupPicture(Group group, ChannelPtr channel) {
  // Cheap enough to run at each comparison of groups: it ends when the version names no picture,
  // when the hash has the wrong form, or when the file is here. A stored file is taken as complete
  // because it was put in place in one step.
  if (!group.pic() || !Group::isPictureHash(*group.pic())) co_return;
  if (files::exists(groupPictureFile(group.id(), *group.pic()))) co_return;
  Json m = messages::make(messages::kind::groupPictureGet);
  m["gid"] = json::toStd(group.id());
  // Failed: the picture is asked for again when the groups are next compared.
  co_await _sendCounted(channel, std::move(m));
}

QCoro::Task<void> GroupChat::_onPictureGet(PeerPtr peer, ChannelPtr channel, Json message) {
  const std::optional<QString> gid = json::getString(message, "gid");
  if (!gid) co_return;
  const std::optional<Group> g = group(*gid);
  if (!g || !isActiveGroup(*g) || !g->hasMember(peer->id()) || !g->pic() || !Group::isPictureHash(*g->pic())) co_return;
  const QString hash = *g->pic();
  const QString key = peer->id() + u':' + g->id();
  const qint64 now = _context.clock().monotonicMs();
  // A repeated request for the same picture within pictureAnswerMs gets no second answer. The hash
  // is part of the test, so after a change the new picture can go out at once even if the old one
  // was sent a moment ago.
  if (const auto last = _groupPictureFetches.constFind(key);
      last != _groupPictureFetches.constEnd() && last->hash == hash && now - last->at < pictureAnswerMs)
    co_return;
  std::optional<QByteArray> bytes;
  try {
    bytes = files::readIfExists(groupPictureFile(g->id(), hash));
  } catch (...) {
    AppLog::warn(QStringLiteral("Không đọc được ảnh nhóm: ") + async::describe(std::current_exception()));
    co_return;
  }
  if (!bytes) co_return;
  Json answer = messages::make(messages::kind::groupPicture);
  answer["gid"] = json::toStd(g->id());
  answer["hash"] = json::toStd(hash);
  answer["png"] = encoding::base64EncodeStd(*bytes);
  // Over the peer's budget the picture is left out; the member asks for it again later.
  if (!_takeCatchUpBudget(peer->id(), qint64(answer.dump().size()))) co_return;
  // Noted after the budget has agreed. Noting it earlier would make a request that was turned down
  // count as answered, and the next one would be ignored for a while.
  _groupPictureFetches.insert(key, PictureAnswer{now, hash});
  // Sent without waiting: the link goes on with its next message.
  _context._background(QStringLiteral("gửi ảnh nhóm"), [channel, answer]() -> QCoro::Task<void> {
    co_await ignore::task("a member that misses the picture asks for it again",
                          [&] { return channel->sendJson(answer); });
  });
}

QCoro::Task<void> GroupChat::_onPicture(PeerPtr peer, Json message) {
  const std::optional<QString> gid = json::getString(message, "gid");
  const std::optional<QString> hash = json::getString(message, "hash");
  const Json* png = json::member(message, "png");
  if (!gid || !hash || !png || !png->is_string()) co_return;
  // Whether the group still wants this picture from this member.
  auto wanted = [&] {
    // Asked twice, before the decoding and after the wait for the worker: meanwhile the group may
    // have another picture, the sender may be out, or another member may have delivered the same
    // file.
    const std::optional<Group> g = group(*gid);
    return g && isActiveGroup(*g) && g->hasMember(peer->id()) && g->pic() == *hash && Group::isPictureHash(*hash) &&
           !files::exists(groupPictureFile(g->id(), *hash));
  };
  if (!wanted()) co_return;
  // The length first: a text that cannot hold an allowed picture is never decoded.
  const std::string& text = png->get_ref<const std::string&>();
  if (qint64(text.size()) > maxPictureText) co_return;
  const std::optional<QByteArray> bytes = encoding::base64Decode(std::string_view(text));
  if (!bytes) throw std::runtime_error("group picture is not Base64");
  // The sender need not be the member who chose the picture. What ties the bytes to the group is
  // the hash in the signed version: bytes with another hash are dropped, and the picture stays
  // wanted.
  if (bytes->size() > maxPictureBytes || Avatars::avatarHashOf(*bytes) != *hash) co_return;
  // Only a picture is kept: bytes that do not decode are refused as a mismatch is.
  QPointer<QObject> alive(_context.context());
  auto check = [picture = *bytes] { return pictures::decodes(picture); };
  const bool picture = co_await async::onWorker(check);
  if (!alive || _context.isStopped() || !picture || !wanted()) co_return;
  _storeGroupPicture(*gid, *hash, *bytes);
}

// Writes to a part file first and renames it. Other methods take the mere existence of the final
// name as proof that the picture is here, so that name must not appear with half the content.
void GroupChat::_storeGroupPicture(const QString& gid, const QString& hash, const QByteArray& bytes) {
  const QString file = groupPictureFile(gid, hash);
  const QString folder = QFileInfo(file).absolutePath();
  const QString temporary =
      QDir(folder).filePath(QStringLiteral(".part-") + gid + u'-' + hash + QStringLiteral(".png"));
  try {
    files::makeDirs(folder);
    files::File out = files::File::open(temporary, files::Mode::Write);
    out.write(bytes);
    // The content is forced to disk before the rename; otherwise a power cut could leave the final
    // name with nothing or a part behind it.
    out.fsync();
    out.close();
    files::rename(temporary, file);
  } catch (...) {
    AppLog::warn(QStringLiteral("Không lưu được ảnh nhóm nhận về: ") + async::describe(std::current_exception()));
    ignore::call("the failure is logged; a part file left behind is only space on the disk",
                 [&temporary] { files::remove(temporary); });
    return;
  }
  ignore::call("the picture is in place; a member can send it again should it be lost",
               [&folder] { files::fsyncDir(folder); });
  _pruneGroupPictures(gid, hash);
  _context._notify();
}

// Removes the stored pictures of one group except `keep`. Without `keep` the name to spare is
// empty, which equals no file name, so all pictures of the group go.
void GroupChat::_pruneGroupPictures(const QString& gid, const std::optional<QString>& keep) {
  const QDir folder(QDir(_store.dataDir).filePath(QStringLiteral("group-avatars")));
  if (!folder.exists()) return;
  const QString prefix = gid + QLatin1Char('-');
  const QString kept = keep ? prefix + *keep + QStringLiteral(".png") : QString();
  try {
    for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden)) {
      if (!name.startsWith(prefix) || name == kept) continue;
      files::remove(folder.filePath(name));
    }
  } catch (...) {
    ignore::caught("a picture that could not be removed stays; the next change tries again");
  }
}

// ---------------------------------------------------------------------------------------
// Group files: fetched from the members that hold them, served to members who ask

QCoro::Task<void> GroupChat::downloadGroupFile(QString gid, QString itemId) {
  // Starts the search for a member that can deliver the file. Nothing happens for an own item, an
  // item without a file, or one that is neither offered nor failed, so a second request during a
  // running transfer does nothing.
  const std::optional<Group> g = group(gid);
  if (!g || !isActiveGroup(*g)) co_return;
  const QString conversation = g->conversationId();
  const ChatItem* item = _items._find(conversation, itemId);
  if (!item || item->out() || !item->file()) co_return;
  const FileState state = item->file()->state;
  if (state != FileState::offered && state != FileState::failed) co_return;
  // The partial file is named by the file id alone: while a transfer of another
  // conversation holds the id, it is left alone and this file waits.
  if (const IncomingTransferPtr* running = _files->incomingTransfers().find(itemId);
      running && (*running)->item.peer() != conversation)
    co_return;

  const QString me = _context.identity().id();
  const std::optional<QString> author = item->author();
  // The order in which members are asked: the author, then those with a live link, then those that
  // must be dialled. With author A, B connected and C offline the list is [A, B, C]. The author is
  // skipped in the loop because it is put in front afterwards.
  QStringList linked;
  QStringList others;
  for (const auto& member : g->members()) {
    const QString& id = member.first;
    if (id == me || id == author || !_reach.canContact(id)) continue;
    const PeerPtr entry = _links.peer(id);
    (entry && entry->connected() ? linked : others).append(id);
  }
  QStringList holders;
  if (author && !author->isEmpty() && *author != me) holders.append(*author);
  holders += linked + others;
  // The list has a second role: while it is stored under the item id the download is wanted.
  // Taking it away is how a cancel shows, and nextGroupHolder looks for it after dialling and
  // after opening the file.
  _groupFileHolders.insert(itemId, holders);
  const ChatItem copy = *item;
  co_await nextGroupHolder(copy);
}

// Walks the list of holders until one of them has been sent the request, then returns; the stream
// arrives later through the transfer. A holder that can't be reached or whose request fails costs
// one round and the next is tried. Holders are taken off the list as their turn comes, so a later
// call goes on with those not asked yet.
QCoro::Task<void> GroupChat::nextGroupHolder(ChatItem item) {
  QPointer<QObject> self(_context.context());
  const QString conversation = item.peer();
  const QString fileId = item.id();
  const QString gid = conversation.mid(models::kGroupPrefix.size());
  // A walk that stops early (another conversation's file under the same id, nothing to
  // receive into) ends as failed where it showed the file under way, so that it can be asked
  // for again.
  auto stopWalk = [&] {
    _groupFileHolders.remove(fileId);
    _items._moveFileState(
        conversation, fileId, [](FileState state) { return state == FileState::transferring; }, FileState::failed);
  };
  while (!_context.isStopped()) {
    auto list = _groupFileHolders.find(fileId);
    if (list == _groupFileHolders.end() || list->isEmpty()) break;
    const QString holder = list->takeFirst();
    if (!_reach.canContact(holder)) continue;
    ChannelPtr channel = co_await _links._ensureConnected(holder);
    if (!self) co_return;
    if (!channel) continue;
    // The user cancelled while the member was dialled.
    if (!_groupFileHolders.contains(fileId)) co_return;

    FileTransfers& transfers = *_files;
    if (const IncomingTransferPtr* running = transfers.incomingTransfers().find(fileId)) {
      const IncomingTransferPtr old = *running;
      // Another conversation's file under the same id: left alone, and this one waits.
      if (old->item.peer() != conversation) {
        stopWalk();
        co_return;
      }
      // This very file is being received on a live link already.
      if (old->channel && !old->channel->closed()) co_return;
      co_await transfers.failIncoming(old, false, false, false);
      if (!self) co_return;
    }
    IncomingTransferPtr transfer;
    try {
      transfer = co_await transfers.openIncoming(conversation, fileId, channel);
    } catch (...) {
      if (!self) co_return;
      AppLog::warn(QStringLiteral("Không mở được tệp nhóm để nhận: ") + async::describe(std::current_exception()));
      break;
    }
    if (!self) co_return;
    if (!transfer) {
      stopWalk();
      co_return;
    }
    if (transfer->item.peer() != conversation) {
      // An opening for another conversation's file of that id was under way.
      stopWalk();
      co_return;
    }
    if (transfer->channel != channel) co_return;  // another request for this file got there first
    if (!_groupFileHolders.contains(fileId)) {
      // Cancelled while the partial file was opened.
      co_await transfers.failIncoming(transfer, true, false, false);
      co_return;
    }
    transfer->item.file()->state = FileState::transferring;
    _items._setFileState(conversation, fileId, FileState::transferring);
    Json get = messages::make(messages::kind::groupFileGet);
    get["gid"] = json::toStd(gid);
    get["fid"] = json::toStd(fileId);
    // The offset from which this side asks for the content. The member may start elsewhere, and
    // its start message tells the offset it really uses.
    get["from"] = transfer->from;
    // C++ allows no co_await inside a catch block, so the outcome is kept here and the clean-up
    // follows after it.
    bool sent = true;
    try {
      co_await channel->sendJson(get);
    } catch (...) {
      ignore::caught("a request that did not go out asks the next member");
      sent = false;
    }
    if (!self) co_return;
    if (sent) co_return;  // the member's stream goes to the transfer
    co_await transfers.failIncoming(transfer, false, false, false);
    if (!self) co_return;
  }
  // No holder is left, opening failed or the node stops. A file that has become done in the
  // meantime keeps its state; otherwise it is shown as failed and can be asked for again.
  _groupFileHolders.remove(fileId);
  _items._moveFileState(
      conversation, fileId, [](FileState state) { return state != FileState::done; }, FileState::failed);
}

// Decides from the disk and not from the item alone. An own file may have been moved, changed or
// deleted since it was sent: one signed with 5000 bytes and now holding 4200 is not served, as its
// content could not match the signed digest. A received file must be complete.
bool GroupChat::_canServe(const ChatItem* item) const {
  if (!item || !item->file()) return false;
  const FileInfo& file = *item->file();
  if (!file.sha || !file.path) return false;
  if (!item->out() && file.state != FileState::done) return false;
  const QFileInfo onDisk(*file.path);
  return onDisk.isFile() && onDisk.size() == file.size;
}

QCoro::Task<void> GroupChat::_onFileGet(PeerPtr peer, ChannelPtr channel, Json message) {
  const std::optional<QString> gid = json::getString(message, "gid");
  const std::optional<QString> fid = json::getString(message, "fid");
  if (!gid || !fid || !protocol::isUuid(*fid)) co_return;
  const std::optional<Group> g = group(*gid);
  if (!g) co_return;
  const ChatItem* item = _items._find(g->conversationId(), *fid);
  if (isActiveGroup(*g) && g->hasMember(peer->id()) && _canServe(item)) {
    const qint64 from = json::getInt(message, "from").value_or(0);
    const ChatItem served = *item;
    _context._background(QStringLiteral("gửi tệp nhóm"), [this, peer, channel, served, from]() -> QCoro::Task<void> {
      co_await _serveGroupFile(peer, channel, served, from);
    });
    co_return;
  }
  Json miss = messages::make(messages::kind::groupFileMiss);
  miss["fid"] = json::toStd(*fid);
  co_await ignore::task("a member that hears no answer asks the next member that holds the file",
                        [&] { return channel->sendJson(miss); });
}

QCoro::Task<void> GroupChat::_onFileMiss(ChannelPtr channel, Json message) {
  const std::optional<QString> fid = json::getString(message, "fid");
  if (!fid) co_return;
  const IncomingTransferPtr* running = _files->incomingTransfers().find(*fid);
  if (!running) co_return;
  const IncomingTransferPtr transfer = *running;
  // A miss counts for a group file and when it comes over the link the transfer runs on. A late
  // answer from a member asked before can come over another channel and must not end the transfer
  // now running.
  if (!transfer->item.isGroup() || transfer->channel != channel) co_return;
  co_await _files->failIncoming(transfer, false, false, true);
}

// Keeps one stream per peer and file, with the newest request winning. Say requests 1, 2 and 3
// come in a row: 2 waits for 1, 3 waits for 2. Stream 1 sees a newer serial and stops; 2 wakes,
// finds itself replaced by 3 and ends without sending; 3 then streams.
QCoro::Task<void> GroupChat::_serveGroupFile(PeerPtr peer, ChannelPtr channel, ChatItem item, qint64 from) {
  QPointer<QObject> self(_context.context());
  const QString key = peer->id() + u':' + item.id();
  Serve mine{++_lastServe, async::Completion<void>()};
  // The newer request is registered at once, so that the older stream stops after its
  // current chunk and a third request waits for this one in turn.
  std::optional<Serve> previous;
  if (const auto running = _groupFileServes.constFind(key); running != _groupFileServes.constEnd()) previous = *running;
  _groupFileServes.insert(key, mine);
  if (previous) co_await previous->done.wait();
  if (self && _groupFileServes.value(key).serial == mine.serial) {
    // Every stream holds a file open: beyond the caps a request waits for its turn.
    const QString peerId = peer->id();
    co_await _takeServeTurn(peerId);
    if (!self) {
      // Completed on this way out as well: a later request for the same file waits for it and
      // would hang otherwise.
      mine.done.complete();
      co_return;
    }
    if (!_context.isStopped() && !channel->closed() && _groupFileServes.value(key).serial == mine.serial)
      co_await ignore::task("_streamGroupFile answers its own failures with \"gfile-miss\"",
                            [&] { return _streamGroupFile(key, mine.serial, channel, item, from); });
    if (self) _endServeTurn(peerId);
  }
  // The entry is removed if it is still the own one. A newer request has put its serial under the
  // same key and still needs it.
  if (self)
    if (const auto it = _groupFileServes.find(key); it != _groupFileServes.end() && it->serial == mine.serial)
      _groupFileServes.erase(it);
  mine.done.complete();
}

QCoro::Task<void> GroupChat::_takeServeTurn(QString peerId) {
  // Two bounds must both leave room: the streams of this peer and those of all peers together.
  // Both counts go up as a pair, and _endServeTurn lowers them as a pair.
  if (_servesStreamingTotal < maxServes && _servesStreaming.value(peerId, 0) < maxServesPerPeer) {
    ++_servesStreamingTotal;
    ++_servesStreaming[peerId];
    co_return;
  }
  ServeTurn turn{peerId, async::Completion<void>()};
  // A copy taken before the move. Copies share one completion, so complete() on the queued one
  // wakes the wait here.
  const async::Completion<void> admitted = turn.admitted;
  _serveLine.append(std::move(turn));
  // _endServeTurn counts the place before it lets this one go on.
  co_await admitted.wait();
}

void GroupChat::_endServeTurn(const QString& peerId) {
  if (auto it = _servesStreaming.find(peerId); it != _servesStreaming.end() && --*it <= 0) _servesStreaming.erase(it);
  --_servesStreamingTotal;
  // Goes through the line from the oldest and lets in whoever fits, until the total is used up. A
  // peer at its own bound is passed over without losing its place: with [P, P, Q] waiting and P at
  // its bound, Q goes first. The index stays put after an admission because takeAt moves the next
  // one into that position.
  for (qsizetype i = 0; i < _serveLine.size() && _servesStreamingTotal < maxServes;) {
    const QString waiting = _serveLine[i].peerId;
    if (_servesStreaming.value(waiting, 0) >= maxServesPerPeer) {
      ++i;
      continue;
    }
    // Counted before the waiting request wakes. Otherwise a new request arriving in between could
    // take the same place and exceed the bound.
    ++_servesStreamingTotal;
    ++_servesStreaming[waiting];
    ServeTurn turn = _serveLine.takeAt(i);
    turn.admitted.complete();
  }
}

QCoro::Task<void> GroupChat::_streamGroupFile(QString key, quint64 serial, ChannelPtr channel, ChatItem item,
                                              qint64 from) {
  QPointer<QObject> self(_context.context());
  const QString fileId = item.id();
  const qint64 size = item.file()->size;
  auto source = std::make_shared<chat_node::FileSource>();
  source->hashing = false;
  bool failed = false;
  try {
    source->file = files::File::open(item.file()->path.value_or(QString()), files::Mode::Read);
    // An offset outside the file starts it anew. With 1000 bytes, 400 goes on at 400, while -5 and
    // 1000 turn into 0. The start message carries the corrected value, so the receiver knows where
    // the first chunk belongs.
    if (from < 1 || from >= size) from = 0;
    Json start = messages::make(messages::kind::fileStart);
    start["fid"] = json::toStd(fileId);
    start["from"] = from;
    co_await channel->sendJson(start);
    if (!self) co_return;
    if (from > 0) source->file.seek(from);
    // The next blocks are read on a worker while the current chunk is sealed and sent.
    auto blocks = chat_node::BlockReader::start(source, fileId, FileTransfers::readAheadBlocks);
    for (;;) {
      QCoro::Task<std::optional<SecureChannel::ChunkFrame>> reading = blocks->next();
      std::optional<SecureChannel::ChunkFrame> chunk = co_await std::move(reading);
      if (!self) co_return;
      // Looked up after each block, because the request can be replaced while the block was read.
      // This is the point where an older stream gives way, without an end or a miss: the newer
      // stream speaks for the file.
      const auto serve = _groupFileServes.constFind(key);
      if (_context.isStopped() || serve == _groupFileServes.constEnd() || serve->serial != serial || channel->closed())
        co_return;  // replaced, cancelled or cut off: no end for this stream
      if (!chunk) break;
      co_await channel->sendChunk(std::move(*chunk));
      if (!self) co_return;
    }
    // The digest of the signed message: the content is not read again.
    Json end = messages::make(messages::kind::fileEnd);
    end["fid"] = json::toStd(fileId);
    end["sha256"] = json::toStd(item.file()->sha.value_or(QString()));
    co_await channel->sendJson(end);
  } catch (...) {
    ignore::caught("a serve that fails answers \"gfile-miss\", and the member asks another");
    failed = true;
  }
  if (!failed || !self) co_return;
  Json miss = messages::make(messages::kind::groupFileMiss);
  miss["fid"] = json::toStd(fileId);
  co_await ignore::task("a member that hears no answer asks the next member that holds the file",
                        [&] { return channel->sendJson(miss); });
}

// ---------------------------------------------------------------------------------------
// Sending group messages

QCoro::Task<std::optional<ChatItem>> GroupChat::sendGroupText(QString gid, QString text,
                                                              std::optional<QString> replyToId, QStringList mentions) {
  const QString conversation = models::groupConversationId(gid);
  std::optional<ReplyRef> reply = _replies.replyRefFor(conversation, replyToId);
  QStringList cleaned = _counters.outgoingMentions(conversation, mentions);
  GroupTextOptions options;
  options.mentions = std::move(cleaned);
  options.reply = std::move(reply);
  co_return co_await sendGroupTextItem(gid, text, std::move(options));
}

QCoro::Task<std::optional<ChatItem>> GroupChat::sendGroupFile(QString gid, QString file,
                                                              std::optional<QString> replyToId) {
  std::optional<ReplyRef> reply = _replies.replyRefFor(models::groupConversationId(gid), replyToId);
  co_return co_await sendGroupFileItem(gid, file, false, std::move(reply));
}

QCoro::Task<std::optional<ChatItem>> GroupChat::sendGroupTextItem(QString gid, QString text, GroupTextOptions options) {
  QPointer<QObject> self(_context.context());
  const std::optional<Group> g = group(gid);
  if (!g || !isActiveGroup(*g)) co_return std::nullopt;
  GroupMessageOptions toSign;
  toSign.card = options.card;
  toSign.forwarded = options.forwarded;
  toSign.mentions = options.mentions;
  toSign.reply = options.reply;
  QCoro::Task<GroupMessage> signing =
      GroupMessage::create(_context.identity(), gid, _context._newId(), text, std::move(toSign));
  const GroupMessage message = co_await std::move(signing);
  checkAlive(self, &_context);
  const QString conversation = g->conversationId();
  // The item takes its id and time from the signed message, so acks, recalls and catch-up can find
  // it by the id the members know. The envelope is kept with it because a resend needs the signed
  // form, and an item without one is not offered to others.
  ChatItem item(message.id(), true, conversation, message.ts(),
                {.text = message.text(),
                 .status = MessageStatus::pending,
                 .author = _context.identity().id(),
                 .envelope = message.env(),
                 .replyTo = options.reply,
                 .mentions = message.mentions(),
                 .forwarded = options.forwarded,
                 .card = options.card});
  // Stored before it is posted: a message for which no member can be reached stays here as pending
  // and can go out through catch-up later.
  const ChatItem stored = _items._addItem(std::move(item));
  _typing.forgetTypingSent(conversation);
  // The document may have changed while the message was signed.
  if (const std::optional<Group> now = group(gid)) postGroupMessage(*now, message, stored);
  co_return stored;
}

QCoro::Task<std::optional<ChatItem>> GroupChat::sendGroupFileItem(QString gid, QString file, bool forwarded,
                                                                  std::optional<ReplyRef> reply) {
  QPointer<QObject> self(_context.context());
  const std::optional<Group> g = group(gid);
  if (!g || !isActiveGroup(*g)) co_return std::nullopt;
  qint64 size = 0;
  {
    files::File source = files::File::open(file, files::Mode::Read);
    size = source.size();
  }
  const QString hash = co_await _hashFile(file);
  checkAlive(self, &_context);
  const QString name = QFileInfo(file).fileName();
  // The signed offer holds name, size and digest, but not the path, which stays in the local item.
  // The content isn't sent with it: members fetch the file with a `groupFileGet` and have size and
  // digest to compare it with.
  Json offered = Json::object();
  offered["name"] = json::toStd(name);
  offered["size"] = size;
  offered["sha256"] = json::toStd(hash);
  GroupMessageOptions toSign;
  toSign.file = std::move(offered);
  toSign.forwarded = forwarded;
  toSign.reply = reply;
  QCoro::Task<GroupMessage> signing =
      GroupMessage::create(_context.identity(), gid, _context._newId(), QString(), std::move(toSign));
  const GroupMessage message = co_await std::move(signing);
  checkAlive(self, &_context);
  const QString conversation = g->conversationId();
  // The sender holds the file from the start, hence `done` with all bytes counted. _canServe reads
  // `path`, `sha` and `size` from here when a member asks.
  FileInfo info{.name = name, .size = size, .sha = hash, .path = file, .state = FileState::done, .transferred = size};
  ChatItem item(message.id(), true, conversation, message.ts(),
                {.text = QString(),
                 .file = std::move(info),
                 .status = MessageStatus::pending,
                 .author = _context.identity().id(),
                 .envelope = message.env(),
                 .replyTo = std::move(reply),
                 .forwarded = forwarded});
  const ChatItem stored = _items._addItem(std::move(item));
  _typing.forgetTypingSent(conversation);
  if (const std::optional<Group> now = group(gid)) postGroupMessage(*now, message, stored);
  co_return stored;
}

QCoro::Task<QString> GroupChat::_hashFile(QString file) {
  QPointer<QObject> self(_context.context());
  QCoro::Task<QString> hashing = file_hash::sha256Hex(std::move(file));
  const QString digest = co_await std::move(hashing);
  checkAlive(self, &_context);
  co_return digest;
}

void GroupChat::postGroupMessage(const Group& group, const GroupMessage& message, const ChatItem& item) {
  const QString me = _context.identity().id();
  Json wire = messages::make(messages::kind::groupMessage);
  wire["env"] = message.env().toJson();
  const QString conversation = item.peer();
  const QString itemId = item.id();
  for (const auto& member : group.members()) {
    const QString id = member.first;
    if (id == me) continue;
    // A member stays reachable for group traffic whatever became of the direct
    // conversation with it (deleting that conversation drops its entry).
    if (!_links.peer(id))
      _links._peer(id, member.second.isEmpty() ? std::nullopt : std::optional<QString>(member.second));
    if (!_reach.canContact(id)) continue;
    _context._background(QStringLiteral("gửi tin nhóm"), [this, id, wire, conversation, itemId]() -> QCoro::Task<void> {
      QPointer<QObject> self(_context.context());
      try {
        ChannelPtr channel = co_await _links._ensureConnected(id);
        if (!self || !channel) co_return;
        co_await channel->sendJson(wire);
      } catch (...) {
        ignore::caught("the member gets the message through catch-up");
        co_return;  // the member gets it through catch-up
      }
      if (!self) co_return;
      _items._markSent(conversation, itemId);
    });
  }
}

// ---------------------------------------------------------------------------------------
// Receiving

void GroupChat::addRoutes(MessageRoutes& routes) {
  using Handler = QCoro::Task<void> (GroupChat::*)(PeerPtr, ChannelPtr, Json);
  // The requests that make the node read, compare and answer documents and windows take
  // their turn of the loop first (_handleInTurn).
  const auto add = [this, &routes](const char* kind, Handler handler, bool inTurn) {
    routes.add("groups", kind, [this, handler, inTurn](const PeerPtr& peer, const ChannelPtr& channel, const Json& m) {
      return inTurn ? _handleInTurn(handler, peer, channel, m) : (this->*handler)(peer, channel, m);
    });
  };
  add(messages::kind::groupInfo, &GroupChat::_onGroupInfo, true);
  add(messages::kind::groupInfoRequest, &GroupChat::_onGroupInfoRequest, true);
  add(messages::kind::groupMessage, &GroupChat::_onGroupMsg, false);
  add(messages::kind::groupDigest, &GroupChat::_onGroupDigest, true);
  add(messages::kind::groupSync, &GroupChat::_onGroupSync, true);
  add(messages::kind::groupFileGet, &GroupChat::_onFileGet, false);
  add(messages::kind::groupPictureGet, &GroupChat::_onPictureGet, true);
  routes.add("groups", messages::kind::groupFileMiss,
             [this](const PeerPtr&, const ChannelPtr& channel, const Json& m) { return _onFileMiss(channel, m); });
  routes.addSync("groups", messages::kind::groupAck,
                 [this](const PeerPtr&, const ChannelPtr&, const Json& m) { _onGroupAck(m); });
  routes.add("groups", messages::kind::groupPicture,
             [this](const PeerPtr& peer, const ChannelPtr&, const Json& m) { return _onPicture(peer, m); });
}

// The arguments are held by value in the coroutine, so they outlast the wait whatever becomes of
// the caller's objects.
QCoro::Task<void> GroupChat::_handleInTurn(QCoro::Task<void> (GroupChat::*handler)(PeerPtr, ChannelPtr, Json),
                                           PeerPtr peer, ChannelPtr channel, Json message) {
  QPointer<QObject> self(_context.context());
  // The loop gets a turn before each request: a burst from one peer, whose requests would
  // otherwise be handled back to back while the channel has them buffered, interleaves with
  // what the other peers send.
  co_await async::yieldToLoop();
  checkAlive(self, &_context);
  co_await (this->*handler)(std::move(peer), std::move(channel), std::move(message));
}

void GroupChat::_refuseInviter(const QString& peerId) {
  // Logged once per sender: the flood itself must not flood the log.
  if (_inviterRefusalLogged.contains(peerId)) return;
  _inviterRefusalLogged.insert(peerId);
  AppLog::warn(QStringLiteral("Bỏ qua lời mời vào nhóm từ ") + peerId.left(8) +
               QStringLiteral(": đã nhận quá nhiều nhóm mới từ người này"));
}

// Takes a group document from a peer. A cheap refusal comes first, then the check of the
// signature, then the rules for an invitation or a newer version. After that, keys the writer left
// out are filled in and the result is applied. A missing "env" raises out of this handler.
QCoro::Task<void> GroupChat::_onGroupInfo(PeerPtr peer, ChannelPtr channel, Json message) {
  QPointer<QObject> self(_context.context());
  const Envelope envelope = Envelope::fromJson(message.at("env"));
  // A sender past its bound of new groups: a document whose leading "id" names a group not
  // held here is refused before the work of reading and checking it.
  static constexpr QStringView idLead = u"{\"id\":\"";
  if (_groupsTakenFrom.value(peer->id()) >= maxGroupsPerInviter && envelope.body.startsWith(idLead)) {
    // The lead has 7 characters, so the id is read from positions 7 to 42 and the closing quote
    // must stand at 43. A body laid out otherwise is not refused here; it goes through the full
    // check, and the same bound is tested there again.
    const QString gid = envelope.body.mid(idLead.size(), 36);
    if (protocol::isUuid(gid) && envelope.body.mid(idLead.size() + 36, 1) == u"\"" && !_store.hasGroup(gid)) {
      _refuseInviter(peer->id());
      co_return;
    }
  }
  const std::optional<Group> received = co_await Group::verify(envelope);
  checkAlive(self, &_context);
  if (!received) co_return;
  const QString me = _context.identity().id();
  const std::optional<Group> current = group(received->id());

  if (!current) {
    // An invitation.
    if (!_reach._mayReachMeOver(*peer, *channel)) {
      AppLog::warn(QStringLiteral("Bỏ qua lời mời vào nhóm từ ") + peer->id().left(8) +
                   QStringLiteral(": không thuộc diện được phép liên hệ"));
      co_return;
    }
    if (_store.groups().size() >= maxGroups) {
      AppLog::warn(QStringLiteral("Bỏ qua nhóm mới: đã đạt giới hạn 500 nhóm"));
      co_return;
    }
    // Counted for the sender and for the signer, since they can differ: a member may pass on a
    // group that someone else signed. Both have to be below the bound.
    if (_groupsTakenFrom.value(peer->id()) >= maxGroupsPerInviter ||
        _groupsTakenFrom.value(received->by()) >= maxGroupsPerInviter) {
      _refuseInviter(peer->id());
      co_return;
    }
  }
  if (!Group::canApply(current ? &*current : nullptr, *received, me)) {
    // The sender has an older version, so it gets the one held here: it offers 3, this side holds
    // 5, and 5 goes back. An equal version, or one that may not be applied for another reason,
    // ends without an answer.
    if (current && received->version() < current->version() && current->hasMember(peer->id()))
      co_await _sendInfo(channel, *current);
    co_return;
  }

  // What the document means where an older writer left keys out.
  const std::optional<QString> pic = received->hasPic() ? received->pic() : (current ? current->pic() : std::nullopt);
  const GroupInvitePolicy policy = received->hasInvite() ? received->invitePolicy()
                                   : current             ? current->invitePolicy()
                                                         : received->invitePolicy();
  PeerIdSet admins = received->hasRoles() ? received->admins() : (current ? current->admins() : PeerIdSet());
  std::optional<QString> owner = received->hasRoles()
                                     ? std::optional<QString>(received->owner())
                                     : (current ? std::optional<QString>(current->owner()) : std::nullopt);
  // An owner carried over from the held version can be missing from the new member list. The same
  // rule as in _removeMember then picks the successor from the members that are left.
  if (owner && !received->hasMember(*owner))
    if (const std::optional<QString> successor = Group::successorOf(received->memberIds(), admins)) owner = successor;
  const QString effectiveOwner = owner.value_or(received->owner());
  PeerIdSet effectiveAdmins;
  for (const QString& id : admins)
    if (received->hasMember(id) && id != effectiveOwner) effectiveAdmins.insert(id);

  std::optional<Group> applied;
  bool replaced = false;
  if (pic == received->pic() && effectiveOwner == received->owner() && policy == received->invitePolicy() &&
      effectiveAdmins == received->admins()) {
    applied = received;
  } else if (received->hasMember(me) && received->version() < groups::kMaxVersion) {
    // The filled-in values aren't covered by the received signature, so this user signs a version
    // of its own on top. Say version 4 here has a picture and version 5 arrives without a picture
    // key: version 6 is made with that picture and the members of 5.
    GroupCreateOptions options;
    options.admins = effectiveAdmins;
    options.invitePolicy = policy;
    options.ownerId = effectiveOwner;
    QCoro::Task<Group> signing =
        Group::create(_context.identity(), received->creator(), received->id(), received->members(), received->name(),
                      pic, received->version() + 1, std::move(options));
    applied = co_await std::move(signing);
    checkAlive(self, &_context);
    // Another version was applied while this one was signed: the next catch-up settles it.
    const std::optional<Group> now = group(received->id());
    // Compares what is held now with what was held before the signing. A group that appeared,
    // vanished or has another envelope means that another change was faster, and applying this
    // version would overwrite it.
    if (now.has_value() != current.has_value() || (now && now->env() != current->env())) co_return;
    replaced = true;
  } else {
    applied = received;
  }

  if (!current) {
    // Counted now that the group is really taken, so a refused invitation uses up nothing. When
    // the signer brings its own group it is counted once, not twice. The inviter has to be noted
    // before _applyGroup, which reads it to bound the new peer entries.
    ++_groupsTakenFrom[peer->id()];
    if (received->by() != peer->id()) ++_groupsTakenFrom[received->by()];
    _groupInviters.insert(received->id(), peer->id());
  }
  _applyGroup(*applied, current ? &*current : nullptr);
  // The version made here is unknown to the others, so it is sent around, provided that this user
  // has the right to manage the group. The old members are included to let the removed ones hear
  // of it.
  if (replaced && applied->canManage(me))
    _broadcastGroup(*applied, (current ? current->memberIds() : QStringList()) + applied->memberIds());
  if (applied->hasMember(me) && applied->hasMember(peer->id())) {
    co_await wantGroupPicture(*applied, channel);
    checkAlive(self, &_context);
    co_await _sendGroupList(channel, *applied);
  }
}

QCoro::Task<void> GroupChat::_onGroupInfoRequest(PeerPtr peer, ChannelPtr channel, Json message) {
  const std::optional<QString> gid = json::getString(message, "gid");
  if (!gid) co_return;
  const std::optional<Group> g = group(*gid);
  if (g && g->hasMember(peer->id())) co_await _sendInfo(channel, *g);
}

QCoro::Task<void> GroupChat::_onGroupMsg(PeerPtr peer, ChannelPtr channel, Json message) {
  QPointer<QObject> self(_context.context());
  const Envelope envelope = Envelope::fromJson(message.at("env"));
  const std::optional<GroupMessage> verified = co_await GroupMessage::verify(envelope);
  checkAlive(self, &_context);
  if (!verified) co_return;
  const GroupMessage& m = *verified;
  // Tested before the group is looked up, so a blocked author doesn't set off a request for a
  // group document.
  if (_reach.isBlocked(m.author())) {
    _withholdFromBlocked(*peer, m);
    co_return;
  }
  const std::optional<Group> g = group(m.gid());
  if (!g) {
    // Catch-up brings the message again once the group is known here.
    co_await _sendInfoRequest(channel, m.gid());
    co_return;
  }
  // The peer that sends need not be the author, since members pass on each other's messages in
  // catch-up. Therefore three ids have to be in the group: the user, the author and the sender.
  if (!isActiveGroup(*g) || !g->hasMember(m.author()) || !g->hasMember(peer->id())) co_return;
  if (_wasDeleted(g->id(), m.id()) && !_items._find(g->conversationId(), m.id())) {
    // Deleted here by the user: held as far as the sender goes, never stored again.
    co_await channel->sendJson(groupAck(g->id(), m.id()));
    co_return;
  }
  if (!_takeGroupMessage(*peer, *channel, *g, m)) co_return;  // no "gack" either
  // Held only once it is on disk.
  _links._ackWhenStored(channel, groupAck(g->id(), m.id()));
}

void GroupChat::_withholdFromBlocked(const PeerState& peer, const GroupMessage& m) {
  // Dropped without an answer, but held as far as catch-up goes while the author stays
  // blocked: otherwise every pass would find the copies different and send it again.
  const std::optional<Group> g = group(m.gid());
  if (g && isActiveGroup(*g) && g->hasMember(m.author()) && g->hasMember(peer.id())) _withhold(*g, m);
}

// Sorts a message by its kind. True means settled here, be it stored, known already or outdated,
// and leads to an ack; false means that nothing was kept and the sender hears nothing.
bool GroupChat::_takeGroupMessage(const PeerState& peer, const SecureChannel& channel, const Group& g,
                                  const GroupMessage& m) {
  const QString conversation = g.conversationId();
  const bool existing = _items._find(conversation, m.id()) != nullptr;
  const models::Time time = _context._parseTs(Json(m.tsMs()));
  switch (m.kind()) {
    case GroupMessageKind::recall:
      _takeGroupRecall(conversation, time, m, existing);
      return true;
    case GroupMessageKind::reaction:
      _takeGroupReaction(conversation, time, m, existing);
      return true;
    case GroupMessageKind::pin:
      if (!existing)
        _addGroupMarker(conversation, time, m,
                        m.pin() ? models::markerText(models::kPinMarker, *m.pin())
                                : models::markerText(models::kUnpinMarker, *m.unpin()));
      return true;
    case GroupMessageKind::message:
      return _takeGroupText(peer, channel, g, time, m, existing);
  }
  return true;
}

// Recalls, reactions and pins are stored as system items under the id of their message. With the
// envelope attached they count in the window, so catch-up compares them and passes them on like
// texts.
void GroupChat::_addGroupMarker(const QString& conversation, models::Time time, const GroupMessage& m,
                                const QString& text) {
  _items._addItem(ChatItem(
      m.id(), m.author() == _context.identity().id(), conversation, time,
      {.text = text, .status = MessageStatus::delivered, .author = m.author(), .envelope = m.env(), .system = true}));
}

void GroupChat::_takeGroupRecall(const QString& conversation, models::Time time, const GroupMessage& m, bool existing) {
  // The marker is kept even when the message it recalls has not arrived yet. If that message comes
  // later, _takeGroupText asks whether its id was recalled and then stores it without its content.
  if (!existing) _addGroupMarker(conversation, time, m, models::markerText(models::kRecallMarker, *m.recall()));
  const ChatItem* target = _items._find(conversation, *m.recall());
  // A recall works on the author's own message; for a foreign one the marker stays and the item is
  // not touched. An item already recalled isn't recalled again.
  if (target && target->author() == m.author() && !target->recalled()) _items._markRecalled(ChatItem(*target));
}

void GroupChat::_takeGroupReaction(const QString& conversation, models::Time time, const GroupMessage& m,
                                   bool existing) {
  const ReactionUpdate& update = *m.rx();
  if (existing || _reactions->reactionIsStale(conversation, update, m.author())) return;
  _reactions->applyReaction(conversation, update, m.author());
  _reactions->dropSupersededReactions(conversation, update.id, m.author());
  _addGroupMarker(conversation, time, m, models::markerText(models::kReactionMarker, update.id));
}

// Three outcomes in two layers: an empty outer value is an offer that must be refused, an empty
// inner one a message without a file, and a filled inner one a usable offer. A size of 0 is
// allowed, a negative or missing one is not.
std::optional<std::optional<FileInfo>> GroupChat::_offeredGroupFile(const GroupMessage& m) {
  if (!m.file()) return std::optional<FileInfo>();
  const Json& offered = *m.file();
  const std::optional<qint64> size = json::getInt(offered, "size");
  const std::optional<QString> sha = json::getString(offered, "sha256");
  if (!size || *size < 0 || !sha || !isSha256Hex(*sha)) return std::nullopt;
  // The name is the sender's text and is meant to name a file, hence safeFileName. The state is
  // `offered`: the content comes with a later request.
  return FileInfo{.name = chat_node::safeFileName(json::getString(offered, "name").value_or(QString())),
                  .size = *size,
                  .sha = *sha,
                  .state = FileState::offered,
                  .transferred = 0};
}

bool GroupChat::_takeGroupText(const PeerState& peer, const SecureChannel& channel, const Group& g, models::Time time,
                               const GroupMessage& m, bool existing) {
  std::optional<std::optional<FileInfo>> file = _offeredGroupFile(m);
  if (!file) return false;
  const QString conversation = g.conversationId();
  const bool out = m.author() == _context.identity().id();
  if (!existing && _items._wasRecalled(conversation, m.id())) {
    // The recall came first.
    _items._addItem(ChatItem(m.id(), out, conversation, time,
                             {.status = MessageStatus::delivered, .author = m.author(), .recalled = true}));
    return true;
  }
  // A repeat, or a message of the user that a member hands back, needs no new item. True gets it
  // acknowledged, so the member has its answer.
  if (existing || out) return true;
  QStringList mentions;
  // Mentions of people outside the group are dropped: of everyone, a member and a stranger, the
  // first two remain.
  for (const QString& mention : m.mentions())
    if (mention == u"all" || g.hasMember(mention)) mentions.append(mention);
  std::optional<ReplyRef> reply;
  if (m.reply()) reply = _replies.settledReply(conversation, *m.reply(), &g);
  _typing.clearTyping(conversation, m.author());
  const ChatItem stored = _items._addItem(ChatItem(m.id(), false, conversation, time,
                                                   {.text = m.text(),
                                                    .file = std::move(*file),
                                                    .status = MessageStatus::delivered,
                                                    .author = m.author(),
                                                    .envelope = m.env(),
                                                    .replyTo = std::move(reply),
                                                    .mentions = std::move(mentions),
                                                    .forwarded = m.fwd(),
                                                    .card = m.card()}));
  // Reactions can overtake the message they belong to; those kept waiting are applied now that the
  // item exists, and before it is counted and announced.
  _reactions->applyWaitingReactions(conversation, m.id());
  // Stored and acknowledged in any case; counted and announced only for a peer that may
  // reach the user over this channel.
  if (_reach._mayReachMeOver(peer, channel)) {
    _counters.countUnread(stored);
    _items._emitIncoming(stored);
  }
  return true;
}

void GroupChat::_onGroupAck(const Json& message) {
  const std::optional<QString> gid = json::getString(message, "gid");
  const std::optional<QString> id = json::getString(message, "id");
  if (!gid || !id || !_store.hasGroup(*gid)) return;
  // The ack of one member is enough to show the item as delivered.
  _items._markDelivered(models::groupConversationId(*gid), *id);
}

// ---------------------------------------------------------------------------------------
// Catch-up

std::vector<GroupChat::WindowEntry> GroupChat::_window(const Group& group) const {
  // Builds the newest stretch of the group, oldest first, at most syncWindow long. Both sides of a
  // catch-up compare these ids, so it has to contain what counts as held here, also ids for which
  // no item exists any more.
  std::vector<WindowEntry> real;
  QSet<QString> realIds;
  if (const ChatStore::ChatList* list = _store.items(group.conversationId())) {
    // Backwards from the newest item until the window is full, then turned round below. `i` is
    // kept as the index, so recentGroupMessages can go back to the item.
    for (qsizetype i = list->size() - 1; i >= 0 && qsizetype(real.size()) < syncWindow; --i) {
      const ChatItem& item = (*list)[i];
      if (!item.envelope()) continue;
      real.push_back(WindowEntry{item.id(), models::toMs(item.ts()), i});
      realIds.insert(item.id());
    }
    std::reverse(real.begin(), real.end());
  }
  // Ids held without an item: deleted here, or dropped from an author blocked here.
  std::vector<WindowEntry> held;
  // `realIds` and `heldIds` keep an id from being listed twice, for example one that is stored and
  // also noted as deleted. The index -1 marks an entry that can be named but not sent.
  QSet<QString> heldIds;
  if (const GroupMemory* memory = _store.groupMemory(group.id()))
    for (const auto& [id, ts] : memory->deleted)
      if (!realIds.contains(id) && !heldIds.contains(id)) {
        held.push_back(WindowEntry{id, ts, -1});
        heldIds.insert(id);
      }
  // The block is tested now and not when the message was dropped. Once the author is unblocked
  // these ids fall out, the copies differ again, and catch-up can bring the messages.
  if (const auto dropped = _withheld.constFind(group.id()); dropped != _withheld.constEnd())
    for (const Withheld& entry : *dropped)
      if (_reach.isBlocked(entry.author) && !realIds.contains(entry.id) && !heldIds.contains(entry.id)) {
        held.push_back(WindowEntry{entry.id, entry.ts, -1});
        heldIds.insert(entry.id);
      }
  if (held.empty()) return real;
  std::stable_sort(held.begin(), held.end(), [](const WindowEntry& a, const WindowEntry& b) { return a.ts < b.ts; });
  std::vector<WindowEntry> merged;
  merged.reserve(real.size() + held.size());
  std::size_t i = 0;
  std::size_t j = 0;
  // Merges two lists in order of time, stored items first at equal times. Stored [10, 20, 30] and
  // held [20, 25] give 10, 20 stored, 20 held, 25, 30.
  while (i < real.size() || j < held.size()) {
    if (j < held.size() && (i == real.size() || held[j].ts < real[i].ts))
      merged.push_back(held[j++]);
    else
      merged.push_back(real[i++]);
  }
  if (qsizetype(merged.size()) > syncWindow) merged.erase(merged.begin(), merged.end() - syncWindow);
  return merged;
}

QStringList GroupChat::windowIds(const Group& group) const {
  QStringList ids;
  for (const WindowEntry& entry : _window(group)) ids.append(entry.id);
  return ids;
}

QList<ChatItem> GroupChat::recentGroupMessages(const Group& group) const {
  QList<ChatItem> window;
  const ChatStore::ChatList* list = _store.items(group.conversationId());
  if (!list) return window;
  // Held ids without an item have the index -1 and are left out: there is nothing here that could
  // be sent.
  for (const WindowEntry& entry : _window(group))
    if (entry.index >= 0) window.append((*list)[entry.index]);
  return window;
}

void GroupChat::rememberDeleted(const QString& gid, const QList<ChatItem>& items) {
  const std::optional<Group> g = group(gid);
  if (!g) return;
  ChatStore& store = _store;
  const GroupMemory* stored = store.groupMemory(gid);
  GroupMemory memory = stored ? *stored : GroupMemory();
  QSet<QString> known;
  for (const auto& entry : memory.deleted) known.insert(entry.first);
  bool added = false;
  for (const ChatItem& item : items) {
    if (!item.envelope() || known.contains(item.id())) continue;
    known.insert(item.id());
    memory.deleted.append({item.id(), models::toMs(item.ts())});
    added = true;
  }
  if (!added) return;
  std::stable_sort(memory.deleted.begin(), memory.deleted.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  // Written twice on purpose: windowIds reads the notes from the store, so the new ones must be in
  // there before the window can tell which of them still count. The second write keeps those
  // alone.
  store.setGroupMemory(gid, memory);
  // Only what still falls in the window is kept: older ids never take part again.
  const QStringList window = windowIds(*g);
  const QSet<QString> inWindow(window.begin(), window.end());
  GroupMemory kept = memory;
  kept.deleted.clear();
  for (const auto& entry : memory.deleted)
    if (inWindow.contains(entry.first)) kept.deleted.append(entry);
  store.setGroupMemory(gid, std::move(kept));
}

void GroupChat::forgetGroupMemory(const QString& gid) {
  _withheld.remove(gid);
  _store.removeGroupMemory(gid);
}

void GroupChat::_withhold(const Group& group, const GroupMessage& message) {
  QList<Withheld>& list = _withheld[group.id()];
  for (const Withheld& entry : list)
    if (entry.id == message.id()) return;
  list.append(Withheld{message.id(), message.tsMs(), message.author()});
  // Only the newest of them can fall in the window.
  while (list.size() > syncWindow) list.removeFirst();
}

// Keeps for a member the spans of time in which it was out of the group. _onGroupSync uses them
// through _wasAway to hold back what was written in such a span.
void GroupChat::_noteAbsences(const Group& next, const Group& previous) {
  QStringList gone;
  QStringList back;
  for (const auto& member : previous.members())
    if (!next.hasMember(member.first)) gone.append(member.first);
  for (const auto& member : next.members())
    if (!previous.hasMember(member.first)) back.append(member.first);
  ChatStore& store = _store;
  const GroupMemory* memory = store.groupMemory(next.id());
  if (gone.isEmpty() && (back.isEmpty() || !memory)) return;
  // The signed time of the version: every member reads the same one.
  qint64 at = models::toMs(_context._now());
  if (const std::optional<Json> body = json::tryParse(next.env().body.toUtf8()))
    if (const std::optional<qint64> ts = json::getInt(*body, "ts")) at = *ts;
  GroupMemory changed = memory ? *memory : GroupMemory();
  bool touched = false;
  for (const QString& id : back)
    if (auto* spans = changed.away.find(id); spans && !spans->isEmpty() && !spans->last().second) {
      // The end is not put before the start. For a span from 500 and a return signed at 450 by a
      // slower clock, the end becomes 500 and the span covers nothing.
      spans->last().second = std::max(at, spans->last().first);
      touched = true;
    }
  for (const QString& id : gone) {
    auto* spans = changed.away.find(id);
    if (!spans) spans = &changed.away.insertOrAssign(id, {});
    if (!spans->isEmpty() && !spans->last().second) continue;  // out already
    spans->append({at, std::nullopt});
    // A few spans per member: older ones lie far behind the window.
    while (spans->size() > maxAwaySpans) spans->removeFirst();
    touched = true;
  }
  if (!touched) return;
  store.setGroupMemory(next.id(), std::move(changed));
}

bool GroupChat::_wasAway(const QString& gid, const QString& peerId, qint64 ms) const {
  const GroupMemory* memory = _store.groupMemory(gid);
  if (!memory) return false;
  const auto* spans = memory->away.find(peerId);
  if (!spans) return false;
  // The start belongs to the span and the end does not. For 500 to 800, 500 and 799 count as away
  // and 800 no longer; an open span covers all from its start.
  return std::any_of(spans->begin(), spans->end(),
                     [&](const auto& span) { return ms >= span.first && (!span.second || ms < *span.second); });
}

bool GroupChat::_wasDeleted(const QString& gid, const QString& messageId) const {
  const GroupMemory* memory = _store.groupMemory(gid);
  if (!memory) return false;
  return std::any_of(memory->deleted.begin(), memory->deleted.end(),
                     [&](const auto& entry) { return entry.first == messageId; });
}

Json GroupChat::groupDigest(const Group& group) const {
  QStringList ids = windowIds(group);
  // Sorted by id, because members may hold the same messages in another order and the digest must
  // still be equal.
  std::sort(ids.begin(), ids.end());
  Json digest = messages::make(messages::kind::groupDigest);
  digest["gid"] = json::toStd(group.id());
  digest["v"] = group.version();
  // Version, count and digest are what _onGroupDigest compares. `h` is the first 16 hexadecimal
  // characters of the SHA-256 over the joined ids, that is 8 of its 32 bytes, which keeps the
  // message small while the copies agree.
  digest["n"] = ids.size();
  digest["h"] = json::toStd(encoding::hexEncode(crypto::sha256(ids.join(QString()).toUtf8())).left(16));
  return digest;
}

QCoro::Task<void> GroupChat::_sendGroupDigest(ChannelPtr channel, Group group) {
  // Failed: the digest goes out again at the next channel or tick.
  co_await _sendCounted(channel, groupDigest(group));
}

QCoro::Task<void> GroupChat::_sendGroupSync(ChannelPtr channel, Group group) {
  // The document goes ahead of the list. A peer that doesn't know the group could make nothing of
  // the list and would have to ask for the document first.
  Json info = messages::make(messages::kind::groupInfo);
  info["env"] = group.toJson();
  // Left out or failed: the list waits for the next pass as well.
  if (!co_await _sendCounted(channel, std::move(info))) co_return;
  co_await _sendGroupList(channel, group);
}

Json GroupChat::_groupList(const Group& group, bool request) const {
  Json list = messages::make(messages::kind::groupSync);
  list["gid"] = json::toStd(group.id());
  Json have = Json::array();
  for (const QString& id : windowIds(group)) have.push_back(json::toStd(id));
  list["have"] = std::move(have);
  if (request) list["req"] = true;
  return list;
}

QCoro::Task<void> GroupChat::_sendGroupList(ChannelPtr channel, Group group, bool request) {
  // Left out or failed: the list goes out again at the next channel or tick.
  co_await _sendCounted(channel, _groupList(group, request));
}

QCoro::Task<void> GroupChat::syncGroupsWith(PeerPtr peer, ChannelPtr channel, bool full) {
  QPointer<QObject> self(_context.context());
  // Digests are short, but a peer may not know them. They are tried first; if the peer has not
  // shown that it speaks them and a round went unanswered, the next round sends the document and
  // the whole list. `full` asks for that directly.
  const bool digest = !full && !(!peer->speaksDigest && peer->unansweredDigests > 0);
  const QString me = _context.identity().id();
  int handled = 0;
  // groups() gives copies, so versions applied during the waits don't disturb the loop.
  for (const Group& g : groups()) {
    if (!g.hasMember(me) || !g.hasMember(peer->id())) continue;
    if (channel->closed()) break;
    co_await wantGroupPicture(g, channel);
    checkAlive(self, &_context);
    if (digest)
      co_await _sendGroupDigest(channel, g);
    else
      co_await _sendGroupSync(channel, g);
    checkAlive(self, &_context);
    ++handled;
  }
  // One per round, however many groups it covered; a round without a common group doesn't count,
  // as nothing was there to answer.
  if (digest && handled > 0) ++peer->unansweredDigests;
}

QCoro::Task<void> GroupChat::_onGroupDigest(PeerPtr peer, ChannelPtr channel, Json message) {
  peer->speaksDigest = true;
  peer->unansweredDigests = 0;
  const std::optional<QString> gid = json::getString(message, "gid");
  if (!gid || !protocol::isUuid(*gid)) co_return;
  const std::optional<Group> g = group(*gid);
  if (!g) {
    co_await _sendInfoRequest(channel, *gid);
    co_return;
  }
  if (!isActiveGroup(*g) || !g->hasMember(peer->id())) co_return;
  const Json none;
  const Json* v = json::member(message, "v");
  if (const std::optional<qint64> version = json::asInt(v ? *v : none); version && *version != g->version()) {
    // The side with the newer version hands it over: with 5 here, a peer at 3 is sent the
    // document, while a peer at 7 is asked for its own. The messages are compared in either case.
    if (*version < g->version())
      co_await _sendInfo(channel, *g);
    else
      co_await _sendInfoRequest(channel, *gid);
  }
  const Json own = groupDigest(*g);
  const Json* h = json::member(message, "h");
  const Json* n = json::member(message, "n");
  // Equal digest and count are taken as equal windows, so silence is the answer. Otherwise the
  // list goes out with a request, and both sides learn what the other one lacks.
  if (h && n && *h == own["h"] && json::asInt(*n) == json::asInt(own["n"])) co_return;
  co_await _sendGroupList(channel, *g, true);
}

QCoro::Task<void> GroupChat::_onGroupSync(PeerPtr peer, ChannelPtr channel, Json message) {
  const std::optional<QString> gid = json::getString(message, "gid");
  if (!gid || !protocol::isUuid(*gid)) co_return;
  const std::optional<Group> g = group(*gid);
  if (!g) {
    co_await _sendInfoRequest(channel, *gid);
    co_return;
  }
  const Json* have = json::getArray(message, "have");
  if (!isActiveGroup(*g) || !g->hasMember(peer->id()) || !have || qsizetype(have->size()) > syncWindow) co_return;
  QSet<QString> held;
  for (const Json& entry : *have)
    if (entry.is_string()) held.insert(json::toQString(entry.get<std::string>()));
  // A member who was out of the group is not handed what was written meanwhile: the
  // authors left it out on purpose.
  QList<ChatItem> missing;
  for (const ChatItem& item : recentGroupMessages(*g))
    if (!held.contains(item.id()) && !_wasAway(g->id(), peer->id(), models::toMs(item.ts()))) missing.append(item);
  const bool request = json::getBool(message, "req").value_or(false);
  if (request) peer->speaksDigest = true;
  const QString key = peer->id() + u':' + g->id();
  // One resend per peer and group: a request while one runs on this link joins it.
  if (const auto running = _resends.find(key);
      running != _resends.end() && running->channel == channel && !channel->closed()) {
    // `queued` holds the ids sent so far too, not just those still waiting, so a second list that
    // crossed with the running resend adds nothing twice.
    for (const ChatItem& item : missing)
      if (!running->queued.contains(item.id())) {
        running->queued.insert(item.id());
        running->queue.append(item);
      }
    running->answerList = running->answerList || request;
    co_return;
  }
  if (missing.isEmpty() && !request) co_return;
  Resend resend;
  // A peer that comes back on a new link gets a new resend, which replaces the entry of the old
  // one under the same key. The old task finds a foreign serial there and stops.
  resend.serial = ++_lastResend;
  resend.channel = channel;
  resend.queue = missing;
  for (const ChatItem& item : missing) resend.queued.insert(item.id());
  resend.answerList = request;
  resend.peerId = peer->id();
  resend.group = *g;
  const quint64 serial = resend.serial;
  _resends.insert(key, std::move(resend));
  const Group copy = *g;
  _context._background(QStringLiteral("đồng bộ nhóm"), [this, key, serial, channel, copy]() -> QCoro::Task<void> {
    co_await _sendMissing(key, serial, channel, copy);
  });
}

bool GroupChat::_takeCatchUpBudget(const QString& peerId, qint64 bytes, bool shortGoes) {
  // Bounds how many bytes of catch-up go to a peer in a window of time. With a limit of 100, say,
  // and 80 used, 20 more pass and 30 are refused, leaving 80. A small message of a caller that
  // sets `shortGoes` passes even then, but is added all the same, so a long run of them uses up
  // the room for large ones.
  const qint64 now = _context.clock().monotonicMs();
  CatchUpBudget& budget = _catchUpBudgets[peerId];
  // A new window also resets `logged`, so a peer over its budget is logged once per window.
  if (budget.bytes == 0 || now - budget.start >= catchUpWindowMs) budget = CatchUpBudget{.start = now};
  // A fresh window always lets one message through, however large.
  if (!(shortGoes && bytes <= smallGroupSend) && budget.bytes > 0 && budget.bytes + bytes > catchUpBytesPerWindow) {
    if (!budget.logged) {
      budget.logged = true;
      AppLog::warn(QStringLiteral("Hoãn phần đồng bộ nhóm gửi cho ") + identity::fingerprint(peerId) +
                   QStringLiteral(": đã gửi quá nhiều trong một phút"));
    }
    return false;
  }
  budget.bytes += bytes;
  return true;
}

bool GroupChat::_catchUpRoom(const QString& peerId, qint64 bytes) const {
  const auto it = _catchUpBudgets.constFind(peerId);
  // The same sums as in _takeCatchUpBudget, but nothing is taken and no window is started. A peer
  // without an entry has its whole budget, and its first message passes at any size.
  if (it == _catchUpBudgets.constEnd() || it->bytes == 0) return true;
  if (_context.clock().monotonicMs() - it->start >= catchUpWindowMs) return true;
  return it->bytes + bytes <= catchUpBytesPerWindow;
}

QCoro::Task<bool> GroupChat::_sendCounted(ChannelPtr channel, Json message) {
  // Paid before it is sent, so a send that fails has used its share as well. False covers both a
  // refusal and a failure.
  if (!_takeCatchUpBudget(channel->peerId(), qint64(message.dump().size()), true)) co_return false;
  try {
    co_await channel->sendJson(message);
  } catch (...) {
    ignore::caught("what a failed send carried goes out again at the next channel or tick");
    co_return false;
  }
  co_return true;
}

// The size of the resend's next message.
qint64 GroupChat::_nextResendSize(const Resend& resend) const {
  if (!resend.queue.isEmpty()) {
    Json m = messages::make(messages::kind::groupMessage);
    m["env"] = resend.queue.first().envelope()->toJson();
    return qint64(m.dump().size());
  }
  if (!resend.answerList || !resend.group) return 0;
  const std::optional<Group> now = group(resend.group->id());
  return qint64(_groupList(now.value_or(*resend.group), false).dump().size());
}

// Picks up the resends that stopped at their budget. A waiting entry has no task of its own, so
// without this call it would stay where it is.
void GroupChat::resumeWaitingResends() {
  const qint64 now = _context.clock().monotonicMs();
  for (auto it = _catchUpBudgets.begin(); it != _catchUpBudgets.end();)
    it = now - it->start >= catchUpWindowMs ? _catchUpBudgets.erase(it) : std::next(it);
  // The keys are gathered first and the tasks started afterwards, since a started task can change
  // `_resends` and upset a running iteration.
  QList<QString> due;
  for (auto it = _resends.begin(); it != _resends.end();) {
    if (!it->waiting) {
      ++it;
    } else if (it->channel->closed()) {
      it = _resends.erase(it);
    } else {
      if (_catchUpRoom(it->peerId, _nextResendSize(*it))) due.append(it.key());
      ++it;
    }
  }
  for (const QString& key : due) {
    const auto it = _resends.find(key);
    if (it == _resends.end() || !it->waiting) continue;
    // Cleared before the start, so the next call doesn't start the resend a second time. The
    // serial stays the same, by which the task knows the entry as its own.
    it->waiting = false;
    const quint64 serial = it->serial;
    const ChannelPtr channel = it->channel;
    const Group copy = *it->group;
    _context._background(QStringLiteral("đồng bộ nhóm"), [this, key, serial, channel, copy]() -> QCoro::Task<void> {
      co_await _sendMissing(key, serial, channel, copy);
    });
  }
}

// Sends the queue of one resend, then the own list if the peer asked for it, and then looks at the
// queue again, as _onGroupSync may have added to it. It ends in two ways: finished, with the entry
// removed, or out of budget, with the entry kept and marked as waiting.
QCoro::Task<void> GroupChat::_sendMissing(QString key, quint64 serial, ChannelPtr channel, Group group) {
  QPointer<QObject> self(_context.context());
  // The entry of this resend, or null once it is gone or replaced.
  auto mine = [&]() -> Resend* {
    if (!self) return nullptr;
    const auto it = _resends.find(key);
    return it != _resends.end() && it->serial == serial ? &*it : nullptr;
  };
  auto finish = [&] {
    if (self)
      if (const auto it = _resends.find(key); it != _resends.end() && it->serial == serial) _resends.erase(it);
  };
  for (;;) {
    Resend* resend = mine();
    if (!resend || _context.isStopped() || channel->closed()) break;
    if (!resend->queue.isEmpty()) {
      Json m = messages::make(messages::kind::groupMessage);
      m["env"] = resend->queue.first().envelope()->toJson();
      // The message is still at the head of the queue when the budget is asked, so a refusal loses
      // nothing and the next window begins with it.
      if (!_takeCatchUpBudget(resend->peerId, qint64(m.dump().size()))) {
        // The entry stays: later requests join it, and the tick sends the rest in the next window.
        resend->waiting = true;
        co_return;
      }
      resend->queue.removeFirst();
      try {
        co_await channel->sendJson(m);
      } catch (...) {
        ignore::caught("a resend that cannot send ends; the peer's next catch-up asks again");
        break;
      }
      // A turn of the loop every few messages: the other peers' messages are handled meanwhile.
      if (++resend->sentSinceTurn % resendTurnEvery == 0) co_await async::yieldToLoop();
      continue;
    }
    if (!resend->answerList) break;
    // The list as it is now: what the peer sends back is compared with it.
    const std::optional<Group> now = this->group(group.id());
    const Json list = _groupList(now.value_or(group), false);
    if (!_takeCatchUpBudget(resend->peerId, qint64(list.dump().size()), true)) {
      resend->waiting = true;
      co_return;
    }
    // Cleared before the send. A request that arrives while it runs sets it again and gets a list
    // of its own.
    resend->answerList = false;
    co_await ignore::task("the list goes out again at the next channel or tick",
                          [&] { return channel->sendJson(list); });
  }
  // Reached when the work is done or the link failed, not when the budget ran out. The serial
  // keeps it from removing the entry of a newer resend.
  finish();
}
