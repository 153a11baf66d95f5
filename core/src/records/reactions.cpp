/*
 * Keeps, changes, merges and converts the emoji counts people put on one message. Changes by add
 * and removeKind build a fresh per-person value with the revision one higher, and mergeFrom uses
 * that revision to choose between two copies of the same person. Readers tolerate bad input by
 * skipping or clipping entries down to the limits, so stored and received data meet the same
 * bounds that add enforces. Wherever a choice depends on the order of the emoji, keys are first
 * sorted by UTF-16 units, because insertion order can differ between copies.
 */
#include "records/reactions.h"

#include "encoding.h"

#include <algorithm>
#include <limits>

namespace {

// Ascending by UTF-16 code units. QString's own operators are not relied on for this:
// the merge must order texts exactly the same way on every peer.
bool utf16Less(const QString& a, const QString& b) {
  // A text that is a prefix of another sorts before it.
  return std::lexicographical_compare(a.utf16(), a.utf16() + a.size(), b.utf16(), b.utf16() + b.size());
}

QStringList sortedKeys(const EmojiCounts& counts) {
  QStringList keys = counts.keys();
  std::sort(keys.begin(), keys.end(), utf16Less);
  return keys;
}

int total(const EmojiCounts& counts) {
  int sum = 0;
  for (const auto& [emoji, count] : counts) sum += count;
  return sum;
}

bool isUuidShape(const QString& s) {
  if (s.size() != 36) return false;
  for (qsizetype i = 0; i < s.size(); ++i) {
    // Dashes of the 8-4-4-4-12 shape: index 8, then each next group's length plus one further,
    // giving 13, 18 and 23.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != u'-' : !encoding::isLowerHex(s[i])) return false;
  }
  return true;
}

// A count from a stored or received value: a JSON integer of at least 1 (very large
// values stay large and are clipped by the caller); nothing otherwise.
std::optional<qint64> positiveCount(const Json& value) {
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u == 0) return std::nullopt;
    // Clamped before the cast, since a larger unsigned value would not fit qint64 and could turn
    // negative, passing for an invalid count instead of a very large one.
    return u > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max()
                                                                              : static_cast<qint64>(u);
  }
  auto n = json::asInt(value);
  if (!n || *n < 1) return std::nullopt;
  return n;
}

}  // namespace

namespace reactions {

bool okEmoji(const QString& emoji) {
  if (emoji.isEmpty() || emoji.size() > kMaxEmojiLength) return false;
  for (QChar c : emoji) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) return false;
  }
  return true;
}

}  // namespace reactions

// ---- PeerReactions ----

std::optional<QString> PeerReactions::dominant() const {
  std::optional<QString> best;
  int bestCount = 0;
  for (const QString& emoji : sortedKeys(_counts)) {
    int count = _counts.value(emoji);
    // Strictly greater, so on a tie the key that sorts first stays: {b: 2, a: 2} gives a, whatever
    // the insertion order.
    if (count > bestCount) {
      best = emoji;
      bestCount = count;
    }
  }
  return best;
}

// Gives equal counts the same text on every peer, even if the emoji were added in another order:
// {b: 1, a: 2} becomes "a=2,b=1". mergeFrom compares these texts to settle equal revisions.
QString PeerReactions::fingerprint() const {
  QStringList pieces;
  for (const QString& emoji : sortedKeys(_counts)) {
    pieces.append(emoji + u'=' + QString::number(_counts.value(emoji)));
  }
  return pieces.join(u',');
}

Json PeerReactions::toJson() const {
  Json counts = Json::object();
  for (const auto& [emoji, count] : _counts) counts[json::toStd(emoji)] = count;
  Json out = Json::object();
  out["r"] = _revision;
  out["c"] = std::move(counts);
  return out;
}

std::optional<PeerReactions> PeerReactions::tryParse(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json* countsValue = json::member(value, "c");
  if (!countsValue || countsValue->is_null()) {
    // With "r" present the value claims the current form, so missing counts make it unreadable;
    // otherwise "r" itself would be taken for an emoji of the bare form.
    if (value.contains("r")) return std::nullopt;
    countsValue = &value;  // a bare emoji -> count object
  }
  if (!countsValue->is_object()) return std::nullopt;

  // Keys in UTF-16 order, each with its value.
  std::vector<std::pair<QString, const Json*>> entries;
  for (auto it = countsValue->begin(); it != countsValue->end(); ++it) {
    entries.emplace_back(json::toQString(it.key()), &it.value());
  }
  // Sorted before the limits apply, so which emoji survive the cut does not depend on member
  // order. Being stable, it lets the first of two equal keys win below.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return utf16Less(a.first, b.first); });

  EmojiCounts taken;
  int sum = 0;
  for (const auto& [emoji, raw] : entries) {
    if (!reactions::okEmoji(emoji)) continue;
    auto count = positiveCount(*raw);
    if (!count) continue;
    if (taken.size() >= reactions::kMaxKindsPerPerson || sum >= reactions::kMaxTotalPerPerson) break;
    if (taken.contains(emoji)) continue;  // two keys that read as the same text
    // Takes only what is left of the 99: counts 60, 50 and 5 in key order become 60 and 39, and
    // the third is dropped. The sum is below 99 here, so the result is at least 1 and fits an int.
    int clipped = static_cast<int>(std::min<qint64>(*count, reactions::kMaxTotalPerPerson - sum));
    taken.insertOrAssign(emoji, clipped);
    sum += clipped;
  }

  qint64 revision = 0;
  if (auto r = json::getInt(value, "r"); r && *r >= 0) revision = *r;
  // Empty counts with a revision above 0 are kept: they record that the person took everything
  // back, and must still win over older copies in a merge.
  if (taken.isEmpty() && revision == 0) return std::nullopt;
  return PeerReactions(revision, std::move(taken));
}

// ---- Reactions ----

bool Reactions::isEmpty() const {
  return std::all_of(_byPeer.begin(), _byPeer.end(), [](const auto& e) { return e.second.isEmpty(); });
}

// For a known person the reference points into the map, so don't hold it across a change to this
// object; for others it is a shared empty map.
const EmojiCounts& Reactions::of(const QString& peerId) const {
  static const EmojiCounts empty;
  const PeerReactions* p = _byPeer.find(peerId);
  return p ? p->counts() : empty;
}

qint64 Reactions::revisionOf(const QString& peerId) const {
  const PeerReactions* p = _byPeer.find(peerId);
  return p ? p->revision() : 0;
}

EmojiCounts Reactions::tally() const {
  EmojiCounts sums;
  for (const auto& [peer, person] : _byPeer) {
    for (const auto& [emoji, count] : person.counts()) sums.insertOrAssign(emoji, sums.value(emoji) + count);
  }
  return sums;
}

int Reactions::add(const QString& peerId, const QString& emoji) {
  if (!reactions::okEmoji(emoji)) return 0;
  const PeerReactions* mine = _byPeer.find(peerId);
  if (!mine && _byPeer.size() >= reactions::kMaxPersons) return 0;
  EmojiCounts counts = mine ? mine->counts() : EmojiCounts();
  if (total(counts) >= reactions::kMaxTotalPerPerson) return 0;
  // Someone already at 12 kinds can still raise an emoji they have; only a new kind is refused.
  if (!counts.contains(emoji) && counts.size() >= reactions::kMaxKindsPerPerson) return 0;
  int count = counts.value(emoji) + 1;
  counts.insertOrAssign(emoji, count);
  // Continues from the kept revision even if the person's counts are empty, so a new reaction
  // outranks their earlier removal.
  qint64 revision = (mine ? mine->revision() : 0) + 1;
  _byPeer.insertOrAssign(peerId, PeerReactions(revision, std::move(counts)));
  return count;
}

bool Reactions::removeKind(const QString& peerId, const QString& emoji) {
  const PeerReactions* mine = _byPeer.find(peerId);
  if (!mine || !mine->counts().contains(emoji)) return false;
  EmojiCounts counts = mine->counts();
  counts.remove(emoji);
  bool nowEmpty = counts.isEmpty();
  // The entry stays even when its counts are now empty, with the revision raised: dropping it
  // would let an older copy bring the emoji back at the next merge.
  _byPeer.insertOrAssign(peerId, PeerReactions(mine->revision() + 1, std::move(counts)));
  if (nowEmpty) {
    // Spares the entry just written, whose revision is at least 1; only empty entries still at
    // revision 0 go.
    _byPeer.removeIf([](const QString&, const PeerReactions& p) { return p.isEmpty() && p.revision() == 0; });
  }
  return true;
}

void Reactions::mergeFrom(const Reactions& other) {
  if (&other == this) return;
  for (const auto& [peer, theirs] : other._byPeer) {
    const PeerReactions* mine = _byPeer.find(peer);
    if (!mine) {
      if (_byPeer.size() < reactions::kMaxPersons) _byPeer.insertOrAssign(peer, theirs);
      continue;
    }
    // An unversioned source may add unknown persons, as above, but its legacy entries hold one
    // emoji at revision 0 and could otherwise win a tie against fuller counts.
    if (!other._versioned) continue;
    if (theirs.revision() > mine->revision()) {
      // Keeps the greater by revision, then fingerprint, so repeating a merge changes nothing.
      // Fingerprints compare as text, not by number: at equal revisions "a=9" beats "a=10".
      _byPeer.insertOrAssign(peer, theirs);
    } else if (theirs.revision() == mine->revision() && utf16Less(mine->fingerprint(), theirs.fingerprint())) {
      _byPeer.insertOrAssign(peer, theirs);
    }
  }
}

Json Reactions::toJson() const {
  Json out = Json::object();
  for (const auto& [peer, person] : _byPeer) out[json::toStd(peer)] = person.toJson();
  return out;
}

Json Reactions::toLegacyJson() const {
  Json out = Json::object();
  for (const auto& [peer, person] : _byPeer) {
    // Only the dominant emoji survives: {a: 2, b: 1} is written as a, without count or revision.
    if (auto d = person.dominant()) out[json::toStd(peer)] = json::toStd(*d);
  }
  return out;
}

Reactions Reactions::parse(const Json& current, const Json& legacy) {
  // Any object is enough, even an empty one: the legacy form is then ignored and the result counts
  // as versioned.
  if (current.is_object()) {
    PeerReactionsMap byPeer;
    for (auto it = current.begin(); it != current.end(); ++it) {
      if (byPeer.size() >= reactions::kMaxPersons) break;
      QString peer = json::toQString(it.key());
      if (byPeer.contains(peer)) continue;
      if (auto person = PeerReactions::tryParse(it.value())) byPeer.insertOrAssign(peer, std::move(*person));
    }
    return Reactions(std::move(byPeer), true);
  }
  if (legacy.is_object()) {
    PeerReactionsMap byPeer;
    for (auto it = legacy.begin(); it != legacy.end(); ++it) {
      if (byPeer.size() >= reactions::kMaxPersons) break;
      if (!it.value().is_string()) continue;
      QString emoji = json::toQString(it.value().get<std::string>());
      if (!reactions::okEmoji(emoji)) continue;
      QString peer = json::toQString(it.key());
      if (byPeer.contains(peer)) continue;
      // The legacy form carries no count or revision, so each person starts with one of the emoji
      // at revision 0, and the first real change (revision 1) outranks it.
      byPeer.insertOrAssign(peer, PeerReactions(0, EmojiCounts{{emoji, 1}}));
    }
    return Reactions(std::move(byPeer), false);
  }
  return Reactions({}, false);
}

// ---- ReactionUpdate ----

Json ReactionUpdate::toWire() const {
  Json out = Json::object();
  out["id"] = json::toStd(id);
  Json person = reactions.toJson();
  out["r"] = std::move(person["r"]);
  out["c"] = std::move(person["c"]);
  return out;
}

std::optional<ReactionUpdate> ReactionUpdate::tryParse(const Json& value) {
  auto id = json::getString(value, "id");
  if (!id || !isUuidShape(*id)) return std::nullopt;
  // Only "r" and "c" are passed on. Given the whole value, the reader could take it for a bare
  // emoji map when both are absent and read other members as emoji; this way a missing "c" always
  // fails.
  Json person = Json::object();
  if (const Json* r = json::member(value, "r")) person["r"] = *r;
  if (const Json* c = json::member(value, "c")) person["c"] = *c;
  auto parsed = PeerReactions::tryParse(person);
  if (!parsed) return std::nullopt;
  return ReactionUpdate{*id, std::move(*parsed)};
}
