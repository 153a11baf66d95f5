#pragma once
// Reactions to one message, kept per person so that copies merge.
//
// Every person's reactions to a message carry a revision that only that person raises.
// Copies of the same message's reactions meet in any order and more than once (direct
// updates, signed group messages, the store after a restart); merging keeps, per
// person, the copy with the higher revision, and settles equal revisions by comparing
// fingerprints, so every peer that has seen the same updates holds the same value.
//
// Limits: an emoji text is 1 to 24 UTF-16 code units without control characters; a
// person has at most 12 different emoji summing to at most 99; a message has at most
// 512 persons. Texts are compared by UTF-16 code units (QString order), never by UTF-8
// bytes, and are never normalised.
#include <QString>
#include <optional>

#include "json.h"
#include "ordered_map.h"

// Emoji text -> count, in insertion order.
using EmojiCounts = OrderedMap<QString, int>;

namespace reactions {

inline constexpr int kMaxEmojiLength = 24;     // UTF-16 code units
inline constexpr int kMaxKindsPerPerson = 12;  // different emoji per person and message
inline constexpr int kMaxTotalPerPerson = 99;  // sum of one person's counts
inline constexpr int kMaxPersons = 512;        // persons per message

// 1 to 24 UTF-16 code units, none below 0x20 and none equal to 0x7F. Nothing else is
// tested: any other character and multi-character sequences are accepted.
bool okEmoji(const QString& emoji);

}  // namespace reactions

// One person's reactions to one message. Immutable: every change builds a new value.
class PeerReactions {
 public:
  PeerReactions() = default;
  PeerReactions(qint64 revision, EmojiCounts counts) : _revision(revision), _counts(std::move(counts)) {}

  // Never negative; 0 for a person who never reacted, +1 with each change they make.
  qint64 revision() const { return _revision; }
  // Counts are at least 1. Empty with a revision above 0: the person took everything back.
  const EmojiCounts& counts() const { return _counts; }
  bool isEmpty() const { return _counts.isEmpty(); }

  // The emoji with the highest count, ties going to the key that sorts first by UTF-16
  // code units; nothing when the counts are empty.
  std::optional<QString> dominant() const;

  // The keys sorted by UTF-16 code units as "emoji=count", joined with ",".
  QString fingerprint() const;

  // {"r": revision, "c": {emoji: count, ...}} with the counts in their order.
  Json toJson() const;
  // Tolerant reader; nothing when the value cannot be read (see reactions.cpp).
  static std::optional<PeerReactions> tryParse(const Json& value);

  friend bool operator==(const PeerReactions& a, const PeerReactions& b) {
    return a._revision == b._revision && a._counts == b._counts;
  }

 private:
  qint64 _revision = 0;
  EmojiCounts _counts;
};

// Peer id -> that person's reactions, in insertion order.
using PeerReactionsMap = OrderedMap<QString, PeerReactions>;

// All reactions to one message. Changed in place by add, removeKind and mergeFrom;
// persons' entries are replaced whole, never edited.
class Reactions {
 public:
  explicit Reactions(PeerReactionsMap initial = {}, bool versioned = true)
      : _byPeer(std::move(initial)), _versioned(versioned) {}

  const PeerReactionsMap& byPeer() const { return _byPeer; }
  // True for values built in memory or read from the current form; false for values
  // read from the legacy form or from nothing. Only matters as the source of a merge.
  bool versioned() const { return _versioned; }

  // Every person's counts are empty (also when there are no persons).
  bool isEmpty() const;
  bool isNotEmpty() const { return !isEmpty(); }
  // At least one person has an entry, even an empty one.
  bool recorded() const { return !_byPeer.isEmpty(); }

  // The person's counts, or an empty map.
  const EmojiCounts& of(const QString& peerId) const;
  // The person's revision, or 0.
  qint64 revisionOf(const QString& peerId) const;
  // Emoji -> sum over all persons, keys in the order first met (persons in order, emoji in
  // each person's order).
  EmojiCounts tally() const;

  // Adds one of the emoji for the person. The new count of that emoji, or 0 when refused
  // (bad emoji, 513th person, 99 reached, 13th emoji); a refusal changes nothing.
  int add(const QString& peerId, const QString& emoji);
  // Takes the whole count of that emoji away from the person; false when they had none.
  bool removeKind(const QString& peerId, const QString& emoji);
  // Merges another value in: per person the higher revision wins, equal revisions go to
  // the greater fingerprint; an unversioned source never replaces an existing person.
  // Persons beyond 512 are skipped. Never changes versioned() and never prunes.
  void mergeFrom(const Reactions& other);

  // Current form: {peer id: {"r", "c"}, ...} in byPeer order, empty counts included.
  Json toJson() const;
  // Legacy form: {peer id: dominant emoji} for persons that have one.
  Json toLegacyJson() const;

  // Reads the stored current form (`rxc`) and, only when that is not an object, the
  // legacy form (`rx`). Either may be any JSON value (null for an absent key). Never fails.
  static Reactions parse(const Json& current, const Json& legacy);

  friend bool operator==(const Reactions& a, const Reactions& b) {
    return a._versioned == b._versioned && a._byPeer == b._byPeer;
  }

 private:
  PeerReactionsMap _byPeer;
  bool _versioned = true;
};

// The wire form of one person's reactions to one message.
struct ReactionUpdate {
  QString id;  // the message reacted to, a lower-case UUID
  PeerReactions reactions;

  // {"id", "r", "c"} in this order.
  Json toWire() const;
  // Needs an object with a lower-case UUID "id" and a readable person from its "r" and
  // "c" ("c" is required); nothing otherwise.
  static std::optional<ReactionUpdate> tryParse(const Json& value);

  friend bool operator==(const ReactionUpdate& a, const ReactionUpdate& b) {
    return a.id == b.id && a.reactions == b.reactions;
  }
};
