// Any bytes through every reader of the records: stored items and contacts, reaction
// forms, wire updates, contact cards, group documents and group messages. Nothing may
// crash; what reads must respect the limits, and a stored item written back must reach
// a fixed point (reading what was written gives the same text again).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "records/groups.h"
#include "records/models.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void checkPerson(const PeerReactions& p) {
  require(p.revision() >= 0);
  require(p.counts().size() <= reactions::kMaxKindsPerPerson);
  int total = 0;
  for (const auto& [emoji, count] : p.counts()) {
    require(reactions::okEmoji(emoji));
    require(count >= 1);
    total += count;
  }
  require(total <= reactions::kMaxTotalPerPerson);
}

void checkReactions(const Reactions& r) {
  require(r.byPeer().size() <= reactions::kMaxPersons);
  for (const auto& [peer, person] : r.byPeer()) checkPerson(person);
}

void checkGroup(const Group& g) {
  require(!g.name().isEmpty() && g.name().size() <= groups::kMaxNameLength);
  require(g.version() >= 1 && g.version() <= groups::kMaxVersion);
  require(g.members().size() <= groups::kMaxMembers);
  require(!g.admins().contains(g.owner()));
  for (const QString& a : g.admins()) require(g.hasMember(a));
  for (const auto& [id, name] : g.members()) require(models::isPeerIdLike(id) && name.size() <= groups::kMaxNameLength);
  if (g.pic()) require(Group::isPictureHash(*g.pic()));
}

std::optional<QByteArray> itemRoundTrip(const Json& value) {
  try {
    return json::dump(ChatItem::fromJson(value).toJson());
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

  // Signed bodies are read as text, whatever they hold.
  const QString body = QString::fromUtf8(bytes);
  const Envelope env{body, QStringLiteral("c2ln"), QStringLiteral("cHVi")};
  try {
    checkGroup(Group::parse(env));
  } catch (const std::runtime_error&) {
  }
  if (auto m = GroupMessage::read(env)) {
    require(m->text().size() <= groups::kMaxMessageText);
    require(m->mentions().size() <= models::kMaxMentions);
    if (m->rx()) checkPerson(m->rx()->reactions);
  }

  const std::optional<Json> value = json::tryParse(bytes);
  if (!value) return 0;

  checkReactions(Reactions::parse(*value, *value));
  checkReactions(Reactions::parse(Json(), *value));
  if (auto p = PeerReactions::tryParse(*value)) checkPerson(*p);
  if (auto u = ReactionUpdate::tryParse(*value)) checkPerson(u->reactions);
  if (auto card = ContactCard::tryParse(*value)) require(card->name.size() <= 60);
  if (auto reply = ReplyRef::tryParse(*value)) require(reply->preview.size() <= 2 * models::kMaxReplyPreview);
  require(models::cleanMentions(*value).size() <= models::kMaxMentions);
  try {
    Contact c = Contact::fromJson(*value);
    require(Contact::fromJson(c.toJson()) == c);
  } catch (const std::runtime_error&) {
  }

  // Written items read back; at the latest the second rewrite is stable (display names
  // cut at 60 code units may lose a trailing space on the next read).
  if (auto first = itemRoundTrip(*value)) {
    auto second = itemRoundTrip(json::parse(*first));
    require(second.has_value());
    auto third = itemRoundTrip(json::parse(*second));
    require(third == second);
  }
  return 0;
}
