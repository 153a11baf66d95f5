/*
 * Builds, signs, parses and checks two kinds of signed document: the state of a group and a
 * message sent in it. The JSON body becomes text once, and the signature covers a label, a newline
 * and exactly that text, so the text must travel unchanged. Creating ends by parsing the finished
 * envelope, while verify parses first to learn the claimed signer and then checks the signature
 * against it. Group::canApply is a separate step after that: it compares a group with the one held
 * and decides whether its signer may make the change.
 */
#include "records/groups.h"

#include <algorithm>

#include "encoding.h"
#include "timing.h"
#include "wire/identity.h"
#include "wire/labels.h"
#include "wire/protocol.h"

namespace {

// Refuses a document. The verify functions and GroupMessage::read turn the exception into an empty
// result; Group::parse and the tasks of create let it reach their callers.
[[noreturn]] void fail(const char* message) { throw models::RecordError(message); }

// Decodes an envelope's body; it must be a JSON object.
Json decodeBody(const Envelope& envelope) {
  Json body = json::parse(envelope.body.toUtf8());
  if (!body.is_object()) fail("Expected a JSON object");
  return body;
}

// The label is signed together with the body, which ties a signature to the kind of document it
// was made for.
QByteArray signedBytes(std::string_view label, const QString& body) {
  QByteArray out = labels::bytes(label);
  out.append('\n');
  out.append(body.toUtf8());
  return out;
}

// Control characters become spaces, the ends are trimmed, at most 60 code units stay.
QString cleanMemberName(const Json& value) { return protocol::cleanDisplayName(value); }

QString bodyText(const Json& body) { return QString::fromUtf8(json::dump(body)); }

// Checks that "pub" decodes to a 32-byte key whose peer id is `signer`, and that "sig"
// verifies over `message` with it. Any failure is a plain no.
QCoro::Task<bool> checkSignature(Envelope envelope, QString signer, QByteArray message) {
  // The arguments are taken by value because the coroutine can outlive the caller's objects while
  // it is suspended. The try block also spans the co_await, so an exception from the verification
  // itself counts as a no.
  try {
    auto pub = encoding::base64Decode(envelope.pub);
    auto sig = encoding::base64Decode(envelope.sig);
    if (!pub || !sig) co_return false;
    if (pub->size() != crypto::kKeySize || sig->size() != crypto::kSignatureSize) co_return false;
    // The key arrives in the envelope, so a matching signature alone shows only that the holder of
    // that key signed. Comparing the key's id with the claimed signer ties the document to that
    // peer.
    if (identity::idFromPublicKey(*pub) != signer) co_return false;
    co_return co_await Identity::verify(std::move(message), *sig, *pub);
  } catch (...) {
    co_return false;
  }
}

// Waits for the signature, then builds and parses the envelope.
template <typename Parse>
auto finishSigned(QCoro::Task<QByteArray> signature, QString body, QString pub, Parse parse)
    -> QCoro::Task<decltype(parse(Envelope{}))> {
  QByteArray sig = co_await std::move(signature);
  co_return parse(Envelope{std::move(body), encoding::base64Encode(sig), std::move(pub)});
}

}  // namespace

namespace groups {

QString invitePolicyWire(GroupInvitePolicy policy) {
  return policy == GroupInvitePolicy::admins ? QStringLiteral("admins") : QStringLiteral("everyone");
}

std::optional<GroupInvitePolicy> parseInvitePolicy(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& s = value.get_ref<const std::string&>();
  if (s == "everyone") return GroupInvitePolicy::everyone;
  if (s == "admins") return GroupInvitePolicy::admins;
  return std::nullopt;
}

QByteArray groupSignedBytes(const QString& body) { return signedBytes(labels::group, body); }
QByteArray groupMessageSignedBytes(const QString& body) { return signedBytes(labels::groupMessage, body); }

}  // namespace groups

// ---- Group ----

bool Group::isPictureHash(const QString& text) {
  // An empty text fails here on its length, which is why parse handles "" before it asks.
  return text.size() == 16 && std::all_of(text.begin(), text.end(), encoding::isLowerHex);
}

QCoro::Task<Group> Group::create(const Identity& identity, QString creator, QString id, GroupMembers members,
                                 QString name, std::optional<QString> pic, qint64 version, CreateOptions options) {
  // Everything that needs the identity happens before the first suspension; the task
  // that finishes the document holds values only.
  QStringList ids = members.keys();
  // Sorting makes the list, and with it the signed text, independent of the order in which members
  // were added.
  std::sort(ids.begin(), ids.end());
  Json memberList = Json::array();
  for (const QString& memberId : ids) {
    Json m = Json::object();
    m["id"] = json::toStd(memberId);
    m["name"] = json::toStd(members.value(memberId));
    memberList.push_back(std::move(m));
  }
  QString owner = options.ownerId.value_or(creator);
  Json adminList = Json::array();
  for (const QString& admin : options.admins) {  // std::set: ascending
    // The owner is not repeated among the admins, and ids outside the group are dropped: with
    // owner a1, members a1, b2, c3 and admins a1, b2, d4, only b2 is written.
    if (admin != owner && members.contains(admin)) adminList.push_back(json::toStd(admin));
  }

  Json body = Json::object();
  body["id"] = json::toStd(id);
  body["name"] = json::toStd(name);
  body["creator"] = json::toStd(creator);
  body["members"] = std::move(memberList);
  // The key is written even without a picture. An empty text tells canApply that there is none,
  // whereas a missing key would mean no change.
  body["pic"] = json::toStd(pic.value_or(QString()));
  body["owner"] = json::toStd(owner);
  body["admins"] = std::move(adminList);
  body["invite"] = json::toStd(groups::invitePolicyWire(options.invitePolicy));
  body["version"] = version;
  // The signer of this version, which can differ from the creator. It is the id that verify checks
  // the signature against.
  body["by"] = json::toStd(identity.id());
  body["ts"] = timing::defaultClock().nowMs();

  // From here on this text is the document. The signature and the envelope both use it, so no
  // second dump can differ by a byte.
  QString text = bodyText(body);
  auto signature = identity.sign(groups::groupSignedBytes(text));
  // The envelope goes through the same parse as a received one, so a version of 0, for example,
  // makes the task throw instead of giving a group.
  return finishSigned(std::move(signature), std::move(text), encoding::base64Encode(identity.publicKey()),
                      [](const Envelope& env) { return Group::parse(env); });
}

// Checks form and ranges only and throws on the first violation. A group from here is not yet
// proven to come from the peer in "by"; verify does that.
Group Group::parse(const Envelope& envelope) {
  const Json body = decodeBody(envelope);

  const Json* members = json::getArray(body, "members");
  auto ts = json::getInt(body, "ts");
  // The member limit counts the entries as sent, before repeated ids are merged below.
  if (!protocol::isUuid(body.value("id", Json())) || !protocol::isPeerId(body.value("creator", Json())) ||
      !protocol::isPeerId(body.value("by", Json())) || !members || members->size() > groups::kMaxMembers || !ts) {
    fail("Malformed group");
  }

  auto version = json::getInt(body, "version");
  if (!version || *version < 1 || *version > groups::kMaxVersion) fail("Bad group version");

  Group g;
  // Notes that the key was there, even as null or "". canApply needs the difference: a present but
  // empty key removes the picture, a missing one keeps it.
  g._hasPic = body.contains("pic");
  if (const Json* pic = json::member(body, "pic"); pic && !pic->is_null()) {
    if (!pic->is_string()) fail("Bad group picture");
    QString hash = json::toQString(pic->get<std::string>());
    if (!hash.isEmpty()) {
      if (!isPictureHash(hash)) fail("Bad group picture");
      g._pic = hash;
    }
  }

  g._name = protocol::cleanDisplayName(body.value("name", Json()));
  // A name with nothing left after cleaning is replaced, not refused.
  if (g._name.isEmpty()) g._name = groups::kDefaultGroupName;

  for (const Json& entry : *members) {
    auto memberId = json::getString(entry, "id");
    if (!entry.is_object() || !memberId || !models::isPeerIdLike(*memberId)) fail("Bad group member");
    // A repeated id keeps its first position and takes the later name.
    g._members.insertOrAssign(*memberId, cleanMemberName(entry.value("name", Json())));
  }

  // On a const Json, operator[] needs the key to exist. The checks at the top have made sure of
  // that for these three.
  g._creator = json::toQString(body["creator"].get<std::string>());
  g._by = json::toQString(body["by"].get<std::string>());
  g._id = json::toQString(body["id"].get<std::string>());
  g._version = *version;

  // Roles count only when both keys are present. With just one of them, the creator is taken as
  // owner, there are no admins, and _hasRoles stays unset, so canApply keeps the roles in force.
  if (body.contains("owner") && body.contains("admins")) {
    const Json& owner = body["owner"];
    const Json& admins = body["admins"];
    if (!protocol::isPeerId(owner) || !admins.is_array() || admins.size() > groups::kMaxAdmins) {
      fail("Bad group roles");
    }
    g._owner = json::toQString(owner.get<std::string>());
    for (const Json& a : admins) {
      if (!a.is_string()) fail("Bad group deputy");
      QString admin = json::toQString(a.get<std::string>());
      if (!models::isPeerIdLike(admin)) fail("Bad group deputy");
      // Skipped quietly, as create does, while an id in the wrong form refuses the whole group.
      // This needs the owner and the members to be filled in already.
      if (admin == g._owner || !g._members.contains(admin)) continue;
      g._admins.insert(admin);
    }
    g._hasRoles = true;
  } else {
    g._owner = g._creator;
  }

  if (const Json* invite = json::member(body, "invite"); invite && !invite->is_null()) {
    if (!invite->is_string()) fail("Bad group invite rule");
    // Text that names no known rule is not an error: _hasInvite stays unset and canApply goes on
    // with the current rule. A value that is not text is refused above.
    if (auto policy = groups::parseInvitePolicy(*invite)) {
      g._invitePolicy = *policy;
      g._hasInvite = true;
    }
  }

  if (!models::isTimeMsInRange(*ts)) fail("Group time out of range");
  // The envelope is kept as received, since canApply compares its signature to recognise the
  // version already held.
  g._env = envelope;
  return g;
}

// An empty result stands for a malformed group as well as a failed signature; the caller cannot
// tell them apart.
QCoro::Task<std::optional<Group>> Group::verify(Envelope envelope) {
  std::optional<Group> group;
  try {
    group = parse(envelope);
  } catch (...) {
    co_return std::nullopt;
  }
  // Uses the received text, not a new dump of the parsed object, because a different spacing or
  // key order would change the signed bytes.
  QByteArray message = groups::groupSignedBytes(envelope.body);
  bool ok = co_await checkSignature(envelope, group->by(), std::move(message));
  if (!ok) co_return std::nullopt;
  co_return group;
}

bool Group::hasMember(const QString& peerId) const { return _members.contains(peerId); }
bool Group::isAdmin(const QString& peerId) const { return _admins.contains(peerId); }
// An owner who is not in the member list has no owner's rights, so membership is tested along with
// the id. canManage does the same.
bool Group::isOwner(const QString& peerId) const { return peerId == _owner && hasMember(peerId); }
bool Group::canManage(const QString& peerId) const {
  return hasMember(peerId) && (peerId == _owner || isAdmin(peerId));
}
// Under the admins rule the owner may invite too, as canManage covers both.
bool Group::canInvite(const QString& peerId) const {
  return _invitePolicy == GroupInvitePolicy::everyone ? hasMember(peerId) : canManage(peerId);
}

bool Group::canRemove(const QString& by, const QString& target) const {
  if (by == target) return true;  // leaving
  if (!canManage(by)) return false;
  // Past this line `by` can only be an admin, so the two tests below shield the owner and the
  // other admins.
  if (isOwner(by)) return true;
  if (target == _owner) return false;
  return !isAdmin(target);  // an admin removes plain members only
}

// The lowest id among the remaining admins, or the lowest of all members when no admin remains.
// Members c3, a1, b2 with admin b2 give b2; without admins they give a1. Sorting makes the result
// the same on every peer, whatever the order of its list.
std::optional<QString> Group::successorOf(const QStringList& memberIds, const PeerIdSet& admins) {
  if (memberIds.isEmpty()) return std::nullopt;
  QStringList sorted = memberIds;
  std::sort(sorted.begin(), sorted.end());
  for (const QString& id : sorted) {
    if (admins.contains(id)) return id;
  }
  return sorted.first();
}

// True only if each change is allowed to the signer. Rights are read from `cur`, not from `next`;
// otherwise an update could grant its signer the very right it needs. The signature is not checked
// here.
bool Group::canApply(const Group* current, const Group& next, const QString& me) {
  // With no group held there is nothing to compare with, so the group is judged by its own roles:
  // it must include the own id, and its signer must be allowed to invite.
  if (!current) return next.hasMember(me) && next.canInvite(next.by());
  const Group& cur = *current;
  const QString& by = next.by();

  if (next.id() != cur.id() || next.creator() != cur.creator()) return false;
  // Versions may be skipped, because an update can be missed, but only by a bounded step. Without
  // the bound a single update could jump to kMaxVersion and leave no number for later ones.
  if (next.version() < cur.version() || next.version() > cur.version() + groups::kMaxVersionStep) return false;
  // Two members can make the same version at the same time. The higher signer id wins: a version
  // by b2 replaces one by a1, but not the reverse, so peers agree whichever arrives first. An
  // equal signature means the version is already held.
  if (next.version() == cur.version()) {
    if (next.env().sig == cur.env().sig) return false;
    if (!(cur.by() < by)) return false;
  }
  if (!cur.hasMember(by)) return false;

  // A key that `next` leaves out means no change. The current value stands in for it, so the
  // checks below see a difference only where `next` states one.
  const std::optional<QString>& pic = next.hasPic() ? next.pic() : cur.pic();
  const QString& owner = next.hasRoles() ? next.owner() : cur.owner();
  const PeerIdSet& admins = next.hasRoles() ? next.admins() : cur.admins();
  GroupInvitePolicy policy = next.hasInvite() ? next.invitePolicy() : cur.invitePolicy();

  if (next.name() != cur.name() && !cur.canManage(by)) return false;
  if (pic != cur.pic() && !cur.canManage(by)) return false;

  bool added =
      std::any_of(next.members().begin(), next.members().end(), [&](const auto& m) { return !cur.hasMember(m.first); });
  // Uses the current invite rule, so an update cannot open invitations and rely on that to add
  // someone in the same step.
  if (added && !cur.canInvite(by)) return false;
  // Every member who is gone must be one the signer may remove. Signers may drop themselves, which
  // is how leaving works.
  for (const auto& [member, name] : cur.members()) {
    if (!next.hasMember(member) && !cur.canRemove(by, member)) return false;
  }

  const bool byOwner = by == cur.owner();
  if (policy != cur.invitePolicy() && !byOwner) return false;

  // While the old owner stays a member, only that owner can hand over, and only to a member of the
  // new group. Once the old owner has left, the new one must be exactly the successor: if c3
  // leaves a1, b2, c3 and b2 was an admin, it has to be b2.
  if (owner != cur.owner()) {
    if (next.hasMember(cur.owner())) {
      if (!byOwner || !next.hasMember(owner)) return false;
    } else if (std::optional<QString>(owner) != successorOf(next.memberIds(), cur.admins())) {
      return false;
    }
  }

  // An old owner who becomes an admin in a handover does not count as promoted.
  bool promoted =
      std::any_of(admins.begin(), admins.end(), [&](const QString& a) { return !cur.isAdmin(a) && a != cur.owner(); });
  // Admins who left or became owner do not count as demoted. Without the membership test an admin
  // could not leave, since only the owner may demote.
  bool demoted = std::any_of(cur.admins().begin(), cur.admins().end(),
                             [&](const QString& a) { return next.hasMember(a) && !admins.contains(a) && a != owner; });
  if ((promoted || demoted) && !byOwner) return false;
  return true;
}

// ---- GroupMessage ----

QCoro::Task<GroupMessage> GroupMessage::create(const Identity& identity, QString gid, QString id, QString text,
                                               CreateOptions options) {
  Json body = Json::object();
  body["gid"] = json::toStd(gid);
  body["id"] = json::toStd(id);
  body["author"] = json::toStd(identity.id());
  body["ts"] = timing::defaultClock().nowMs();
  body["text"] = json::toStd(text);
  // Optional keys are written only when set, so a plain message holds just the five keys above.
  if (options.file) body["file"] = *options.file;
  if (options.recall) body["recall"] = json::toStd(*options.recall);
  if (options.reply) body["reply"] = options.reply->toWire();
  if (!options.mentions.isEmpty()) {
    Json list = Json::array();
    for (const QString& m : options.mentions) list.push_back(json::toStd(m));
    body["mentions"] = std::move(list);
  }
  if (options.forwarded) body["fwd"] = true;
  if (options.pin) body["pin"] = json::toStd(*options.pin);
  if (options.unpin) body["unpin"] = json::toStd(*options.unpin);
  if (options.reaction) body["rx"] = options.reaction->toWire();
  if (options.card) body["card"] = options.card->toJson();

  QString bodyString = bodyText(body);
  // Signing starts before create returns, because the task that finishes the message keeps no
  // reference to the identity.
  auto signature = identity.sign(groups::groupMessageSignedBytes(bodyString));
  return finishSigned(std::move(signature), std::move(bodyString), encoding::base64Encode(identity.publicKey()),
                      [](const Envelope& env) { return GroupMessage::_parse(env); });
}

// A bad recall, pin, unpin, reaction or file refuses the whole message. A bad card, reply, mention
// list or forward mark is only left out, and the rest still reads.
GroupMessage GroupMessage::_parse(const Envelope& envelope) {
  const Json body = decodeBody(envelope);

  auto ts = json::getInt(body, "ts");
  auto text = json::getString(body, "text");
  // The "text" key is required even when the message only carries a recall or a reaction; it may
  // then be empty.
  if (!protocol::isUuid(body.value("gid", Json())) || !protocol::isUuid(body.value("id", Json())) ||
      !protocol::isPeerId(body.value("author", Json())) || !ts || !text || text->size() > groups::kMaxMessageText) {
    fail("Malformed group message");
  }

  GroupMessage m;
  m._gid = json::toQString(body["gid"].get<std::string>());
  m._id = json::toQString(body["id"].get<std::string>());
  m._author = json::toQString(body["author"].get<std::string>());
  m._text = *text;

  if (const Json* recall = json::member(body, "recall"); recall && !recall->is_null()) {
    if (!protocol::isUuid(*recall)) fail("Malformed recall");
    m._recall = json::toQString(recall->get<std::string>());
  }
  for (auto [key, target] : {std::pair{"pin", &m._pin}, std::pair{"unpin", &m._unpin}}) {
    if (const Json* v = json::member(body, key); v && !v->is_null()) {
      if (!protocol::isUuid(*v)) fail("Malformed pin");
      *target = json::toQString(v->get<std::string>());
    }
  }
  if (const Json* rx = json::member(body, "rx"); rx && !rx->is_null()) {
    m._rx = ReactionUpdate::tryParse(*rx);
    if (!m._rx) fail("Malformed reaction");
  }
  if (const Json* card = json::member(body, "card")) m._card = ContactCard::tryParse(*card);
  if (const Json* reply = json::getObject(body, "reply")) {
    // The body is const, so the key is removed from a copy. Whatever the sender wrote under
    // "recalled" thus has no effect on the parsed quote.
    Json copy = *reply;
    copy.erase("recalled");
    m._reply = ReplyRef::tryParse(copy);
  }
  // Null is no object, so here it refuses the message, whereas a null recall or pin counts as
  // absent.
  if (const Json* file = json::member(body, "file")) {
    if (!file->is_object()) fail("Malformed group file");
    m._file = *file;
  }
  m._mentions = models::cleanMentions(body.value("mentions", Json()));
  const Json* fwd = json::member(body, "fwd");
  // Only a JSON true counts; 1 or "true" leaves the mark off.
  m._fwd = fwd && fwd->is_boolean() && fwd->get<bool>();

  if (!models::isTimeMsInRange(*ts)) fail("Group message time out of range");
  m._ts = models::timeFromMs(*ts);
  m._env = envelope;
  return m;
}

// Reads without checking the signature, so the author of the result is only a claim until verify
// confirms it.
std::optional<GroupMessage> GroupMessage::read(const Envelope& envelope) {
  try {
    return _parse(envelope);
  } catch (...) {
    return std::nullopt;
  }
}

QCoro::Task<std::optional<GroupMessage>> GroupMessage::verify(Envelope envelope) {
  std::optional<GroupMessage> message = read(envelope);
  if (!message) co_return std::nullopt;
  QByteArray bytes = groups::groupMessageSignedBytes(envelope.body);
  bool ok = co_await checkSignature(envelope, message->author(), std::move(bytes));
  if (!ok) co_return std::nullopt;
  co_return message;
}

// The order decides when several keys are present: a message with both a recall and a reaction is
// a recall. Files and cards have no kind of their own and count as plain messages.
GroupMessageKind GroupMessage::kind() const {
  if (_recall) return GroupMessageKind::recall;
  if (_rx) return GroupMessageKind::reaction;
  if (_pin || _unpin) return GroupMessageKind::pin;
  return GroupMessageKind::message;
}
