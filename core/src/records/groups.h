#pragma once
// Serverless groups: the signed, versioned group document (Group) and the signed group
// message (GroupMessage), both carried in an Envelope {body, sig, pub}.
//
// Signed bytes: the group label (16 bytes) or the group-message label (15 bytes), one
// line feed, then the body text exactly as the envelope holds it. Receivers check the
// signature over the body as received and never re-serialise it.
//
// Parsing raises models::RecordError with a short English message ("Malformed group",
// "Bad group version", ...); a body that is not JSON raises json::ParseError. The
// verify operations and GroupMessage::read turn every failure into nothing.
#include <QString>
#include <QStringList>
#include <optional>
#include <qcorotask.h>
#include <set>

#include "json.h"
#include "ordered_map.h"
#include "records/contact_card.h"
#include "records/models.h"
#include "records/reactions.h"

class Identity;

// Who may add members to a group. Travels by its wire string.
enum class GroupInvitePolicy { everyone, admins };

// A set of peer ids, iterated in ascending order.
using PeerIdSet = std::set<QString>;
// Peer id -> display name, in insertion order.
using GroupMembers = OrderedMap<QString, QString>;

namespace groups {

inline constexpr int kMaxMembers = 512;
inline constexpr int kMaxAdmins = 512;
inline constexpr qint64 kMaxVersion = 2'147'483'648;  // 2^31
inline constexpr int kMaxVersionStep = 16;
inline constexpr int kMaxNameLength = 60;     // UTF-16 code units, once parsed
inline constexpr int kMaxMessageText = 8192;  // UTF-16 code units
inline const QString kDefaultGroupName = QStringLiteral("Nhóm");

// "everyone" or "admins".
QString invitePolicyWire(GroupInvitePolicy policy);
// Compares a value with the two wire strings in declared order; nothing for anything else
// (also for values that are not strings).
std::optional<GroupInvitePolicy> parseInvitePolicy(const Json& value);

// The exact bytes signed for a group document / group message with the given body.
QByteArray groupSignedBytes(const QString& body);
QByteArray groupMessageSignedBytes(const QString& body);

}  // namespace groups

// The named arguments of create with their defaults.
struct GroupCreateOptions {
  PeerIdSet admins;  // only members, never the owner
  GroupInvitePolicy invitePolicy = GroupInvitePolicy::everyone;
  std::optional<QString> ownerId;  // none: the creator
};

// One version of a group's state. Immutable; made only by Group::parse (create and
// verify end with it).
class Group {
 public:
  using CreateOptions = GroupCreateOptions;

  // Signs a new document with the local identity (`by` is the local peer id) and returns
  // it parsed. A document that parse would refuse fails with the same error.
  // The signing time comes from timing::defaultClock().
  static QCoro::Task<Group> create(const Identity& identity, QString creator, QString id, GroupMembers members,
                                   QString name, std::optional<QString> pic, qint64 version,
                                   CreateOptions options = {});

  // Reads a document without checking its signature; raises models::RecordError (or
  // json::ParseError for a body that is not JSON).
  static Group parse(const Envelope& envelope);
  // Parses, checks that "pub" belongs to `by` and that the signature holds; nothing on
  // any failure. Never throws.
  static QCoro::Task<std::optional<Group>> verify(Envelope envelope);

  // May `next` (already verified) replace `current` (nullptr when the group is new here)?
  // `me` is the local peer id.
  static bool canApply(const Group* current, const Group& next, const QString& me);
  // The next owner when the owner leaves: the lowest id among the members that is an
  // admin, else the lowest member id; nothing without members.
  static std::optional<QString> successorOf(const QStringList& memberIds, const PeerIdSet& admins);
  // "^[0-9a-f]{16}$".
  static bool isPictureHash(const QString& text);

  const QString& id() const { return _id; }
  // Conversation id of the group: "g_" + id.
  QString conversationId() const { return models::groupConversationId(_id); }
  // Cleaned, never empty.
  const QString& name() const { return _name; }
  const QString& creator() const { return _creator; }
  const QString& owner() const { return _owner; }
  // Admins (deputies): members only, never the owner.
  const PeerIdSet& admins() const { return _admins; }
  // The body carried both "owner" and "admins".
  bool hasRoles() const { return _hasRoles; }
  GroupInvitePolicy invitePolicy() const { return _invitePolicy; }
  // The body's "invite" named a known policy.
  bool hasInvite() const { return _hasInvite; }
  // In the order of the body's list; names may be "".
  const GroupMembers& members() const { return _members; }
  QStringList memberIds() const { return _members.keys(); }
  qint64 version() const { return _version; }
  // Peer id of the member who signed this version.
  const QString& by() const { return _by; }
  const Envelope& env() const { return _env; }
  const std::optional<QString>& pic() const { return _pic; }
  // The body contained "pic" (even empty).
  bool hasPic() const { return _hasPic; }

  // The envelope's JSON object, the form kept in groups.json.
  Json toJson() const { return _env.toJson(); }

  bool hasMember(const QString& peerId) const;
  bool isOwner(const QString& peerId) const;  // the owner and a member
  bool isAdmin(const QString& peerId) const;
  bool canManage(const QString& peerId) const;  // a member who is owner or admin
  bool canInvite(const QString& peerId) const;  // under the invite policy
  bool canRemove(const QString& by, const QString& target) const;

 private:
  Group() = default;

  QString _id;
  QString _name;
  QString _creator;
  QString _owner;
  PeerIdSet _admins;
  bool _hasRoles = false;
  GroupInvitePolicy _invitePolicy = GroupInvitePolicy::everyone;
  bool _hasInvite = false;
  GroupMembers _members;
  qint64 _version = 0;
  QString _by;
  Envelope _env;
  std::optional<QString> _pic;
  bool _hasPic = false;
};

// What a group message is, told by its keys in this order.
enum class GroupMessageKind { recall, reaction, pin, message };

// The named arguments of create with their defaults.
struct GroupMessageOptions {
  std::optional<ContactCard> card;
  std::optional<Json> file;  // {"name", "size", "sha256"}
  bool forwarded = false;
  QStringList mentions;
  std::optional<QString> pin;
  std::optional<ReactionUpdate> reaction;
  std::optional<QString> recall;
  std::optional<ReplyRef> reply;
  std::optional<QString> unpin;
};

// One signed message of a group. Immutable; made only by GroupMessage::_parse.
class GroupMessage {
 public:
  using CreateOptions = GroupMessageOptions;

  // Signs a new message (author = local peer id, ts = now in whole milliseconds from
  // timing::defaultClock()) and returns it parsed.
  static QCoro::Task<GroupMessage> create(const Identity& identity, QString gid, QString id, QString text,
                                          CreateOptions options = {});

  // Reads a message without checking its signature; raises models::RecordError (or
  // json::ParseError for a body that is not JSON).
  static GroupMessage _parse(const Envelope& envelope);
  // _parse with every failure turned into nothing; for messages already stored.
  static std::optional<GroupMessage> read(const Envelope& envelope);
  // Parses, checks that "pub" belongs to `author` and the signature; nothing on any
  // failure. Never throws.
  static QCoro::Task<std::optional<GroupMessage>> verify(Envelope envelope);

  const QString& gid() const { return _gid; }
  const QString& id() const { return _id; }
  const QString& author() const { return _author; }
  models::Time ts() const { return _ts; }
  qint64 tsMs() const { return models::toMs(_ts); }
  const QString& text() const { return _text; }
  const Envelope& env() const { return _env; }
  const std::optional<Json>& file() const { return _file; }
  const std::optional<QString>& recall() const { return _recall; }
  const std::optional<ReplyRef>& reply() const { return _reply; }
  const QStringList& mentions() const { return _mentions; }
  bool fwd() const { return _fwd; }
  const std::optional<QString>& pin() const { return _pin; }
  const std::optional<QString>& unpin() const { return _unpin; }
  const std::optional<ReactionUpdate>& rx() const { return _rx; }
  const std::optional<ContactCard>& card() const { return _card; }

  GroupMessageKind kind() const;

 private:
  GroupMessage() = default;

  QString _gid;
  QString _id;
  QString _author;
  models::Time _ts;
  QString _text;
  Envelope _env;
  std::optional<Json> _file;
  std::optional<QString> _recall;
  std::optional<ReplyRef> _reply;
  QStringList _mentions;
  bool _fwd = false;
  std::optional<QString> _pin;
  std::optional<QString> _unpin;
  std::optional<ReactionUpdate> _rx;
  std::optional<ContactCard> _card;
};
