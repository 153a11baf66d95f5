// GroupChat: queries over the stored groups; the group kinds of the catalogue.
#include "node/chat_node_groups.h"

#include <QDir>

#include "files.h"
#include "wire/protocol.h"

std::optional<Group> GroupChat::group(const QString& gid) const {
  const Group* g = _node.store().groups.find(gid);
  return g ? std::optional<Group>(*g) : std::nullopt;
}

QList<Group> GroupChat::groups() const {
  QList<Group> out;
  for (const auto& entry : _node.store().groups) out.append(entry.second);
  return out;
}

bool GroupChat::isActiveGroup(const Group& group) const { return group.hasMember(_node.identity().id()); }
bool GroupChat::ownsGroup(const Group& group) const { return group.isOwner(_node.identity().id()); }
bool GroupChat::canManageGroup(const Group& group) const { return group.canManage(_node.identity().id()); }
bool GroupChat::canInviteToGroup(const Group& group) const { return group.canInvite(_node.identity().id()); }

QString GroupChat::memberName(const QString& id) const {
  if (id == _node.identity().id()) return _node.identity().name();
  if (const Contact* contact = _node.store().contacts.find(id)) return contact->name;
  if (PeerPtr entry = _node.peer(id)) return entry->contact().name;
  return identity::fingerprint(id);
}

std::optional<QString> GroupChat::groupPictureFor(const QString& id) const {
  const QString gid = id.startsWith(models::kGroupPrefix) ? id.mid(models::kGroupPrefix.size()) : id;
  if (!protocol::isUuid(gid)) return std::nullopt;
  const Group* g = _node.store().groups.find(gid);
  // The hash comes from a signed document of a peer: only its checked form names a file.
  if (g == nullptr || !g->pic() || !Group::isPictureHash(*g->pic())) return std::nullopt;
  const QString file = _groupPictureFile(gid, *g->pic());
  return files::exists(file) ? std::optional<QString>(file) : std::nullopt;
}

QString GroupChat::_groupPictureFile(const QString& gid, const QString& hash) const {
  return QDir(_node.store().dataDir)
      .filePath(QStringLiteral("group-avatars/") + gid + QLatin1Char('-') + hash + QStringLiteral(".png"));
}

QCoro::Task<void> GroupChat::_onGroupMessage(PeerPtr peer, ChannelPtr channel, Json message) {
  // Not yet built: "ginfo" applies a verified group version that may replace the stored
  // one (or takes in an invitation the reach rules allow); "ginfo-req" answers with the
  // stored document; "gsync", "gsyncd", "gmsg" and "gack" run group messages and
  // catch-up; "gfile-get", "gfile-miss", "gpic-get" and "gpic" serve group files and
  // pictures.
  Q_UNUSED(peer);
  Q_UNUSED(channel);
  Q_UNUSED(message);
  co_return;
}

QCoro::Task<void> GroupChat::_syncGroupsWith(PeerPtr peer, ChannelPtr channel, bool full) {
  // Not yet built: sends the peer, for every group both are members of, the document and
  // the list (full) or digest of recent group messages, so that either side can send what
  // the other misses.
  Q_UNUSED(peer);
  Q_UNUSED(channel);
  Q_UNUSED(full);
  co_return;
}

void GroupChat::_postGroupMessage(Group group, GroupMessage message, ChatItem item) {
  // Not yet built: sends {"t": "gmsg", "env": ...} to every member the node can contact and
  // turns the item sent after the first successful send. Until then the item stays pending
  // and members get the message through catch-up.
  Q_UNUSED(group);
  Q_UNUSED(message);
  Q_UNUSED(item);
}
