#pragma once
// GroupChat: the node's group conversations. The queries are here; the signed versions,
// group messages, catch-up and group files are handled by the group code of the node.
#include <QList>
#include <QString>
#include <optional>
#include <qcorotask.h>

#include "node/chat_node.h"

class GroupChat {
 public:
  explicit GroupChat(NodeCore& node) : _node(node) {}

  // ---- queries ----
  // The stored document of the group (id without "g_"), or none.
  std::optional<Group> group(const QString& gid) const;
  // Every stored group in the store's order.
  QList<Group> groups() const;
  // The own id is a member.
  bool isActiveGroup(const Group& group) const;
  bool ownsGroup(const Group& group) const;
  bool canManageGroup(const Group& group) const;
  bool canInviteToGroup(const Group& group) const;
  // The own display name for the own id; else the saved contact's or peer entry's name;
  // else the id's fingerprint.
  QString memberName(const QString& id) const;
  // The local file of the group's current picture: the id (with or without "g_") must be
  // a lower-case UUID naming a stored group with a picture hash, and the file must exist
  // (tested synchronously: the group avatar calls this while it builds). Else none.
  std::optional<QString> groupPictureFor(const QString& id) const;
  // "<data folder>/group-avatars/<gid>-<hash>.png".
  QString _groupPictureFile(const QString& gid, const QString& hash) const;

  // ---- for the node ----
  // The one handler of the group kinds "ginfo", "ginfo-req", "gsync", "gsyncd", "gmsg",
  // "gack", "gfile-get", "gfile-miss", "gpic-get" and "gpic".
  QCoro::Task<void> _onGroupMessage(PeerPtr peer, ChannelPtr channel, Json message);
  // Starts handing one own group message (and its stored item) to the members; returns
  // at once.
  void _postGroupMessage(Group group, GroupMessage message, ChatItem item);
  // Catch-up of the groups shared with the peer over this channel.
  QCoro::Task<void> _syncGroupsWith(PeerPtr peer, ChannelPtr channel, bool full = false);
  // The download of a group file ended or was dropped: its holders are no longer asked.
  void _forgetFileHolders(const QString& fileId) { _groupFileHolders.remove(fileId); }
  // The peer cancelled a group file this node serves ("<peer id>:<file id>").
  void _endFileServe(const QString& key) { _groupFileServes.remove(key); }

 private:
  NodeCore& _node;
  QHash<QString, QStringList> _groupFileHolders;             // file id -> members that hold it
  QHash<QString, async::Completion<void>> _groupFileServes;  // "<peer id>:<file id>"
};
