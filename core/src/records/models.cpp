/*
 * Turns chat records into JSON and back, and builds the shared body behind a chat item. Reading
 * has two grades: a malformed core part goes through reject() and throws RecordError, while
 * decorations such as reply, mentions and status fall back to a default, so one odd field does not
 * lose the item. Item copies share one reference-counted body until it has been handed out for
 * change, after which a copy gets its own. A body lives on the heap or, when built by _inArena, in
 * an arena room with its texts directly behind it. The delete operators therefore ask the arena
 * who owns the memory before giving it back.
 */
#include "records/models.h"

#include "arena.h"
#include "encoding.h"

#include <algorithm>
#include <array>

namespace {

[[noreturn]] void reject(const char* what) { throw models::RecordError(what); }

// Keys of an optional text field: a string, null or absent; anything else rejects.
std::optional<QString> optionalString(const Json& object, std::string_view key, const char* error) {
  const Json* v = json::member(object, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) reject(error);
  return json::toQString(v->get<std::string>());
}

// An empty string passes; rejection is for a value that getString cannot deliver. Callers that
// need content must check it themselves.
QString requiredString(const Json& object, std::string_view key, const char* error) {
  auto s = json::getString(object, key);
  if (!s) reject(error);
  return *s;
}

// True only for the JSON value true.
bool exactlyTrue(const Json& object, std::string_view key) {
  // An absent key reads the same as false, which is why the toJson methods leave these flags out
  // unless they are set.
  const Json* v = json::member(object, key);
  return v && v->is_boolean() && v->get<bool>();
}

// The result points into the object or at one shared null, so it must not outlive the object it
// was read from.
const Json& valueOrNull(const Json& object, std::string_view key) {
  static const Json null;
  const Json* v = json::member(object, key);
  return v ? *v : null;
}

// No value means no key at all, so an empty string stays distinct from an absent one after a round
// trip.
void putOptional(Json& out, const char* key, const std::optional<QString>& value) {
  if (value) out[key] = json::toStd(*value);
}

// The position is the numeric value of the MessageStatus, used as an index one way and cast back
// the other: "seen" is 3. Both lists must follow the order of their enums, and renaming an entry
// changes how stored records read.
constexpr std::array<const char16_t*, 5> kStatusNames = {u"pending", u"sent", u"delivered", u"seen", u"failed"};
constexpr std::array<const char16_t*, 6> kFileStateNames = {u"pending", u"offered",  u"transferring",
                                                            u"done",    u"declined", u"failed"};

}  // namespace

namespace models {

QString messageStatusName(MessageStatus status) {
  return QString::fromUtf16(kStatusNames[static_cast<size_t>(status)]);
}

// Does not throw: a missing, mistyped or unknown status counts as delivered. An unknown file
// state, by contrast, rejects the record.
MessageStatus readMessageStatus(const Json& value) {
  if (!value.is_string()) return MessageStatus::delivered;
  QString name = json::toQString(value.get<std::string>());
  for (size_t i = 0; i < kStatusNames.size(); ++i) {
    if (name == QStringView(kStatusNames[i])) return static_cast<MessageStatus>(i);
  }
  return MessageStatus::delivered;
}

QString fileStateName(FileState state) { return QString::fromUtf16(kFileStateNames[static_cast<size_t>(state)]); }

std::optional<FileState> fileStateFromName(const QString& name) {
  for (size_t i = 0; i < kFileStateNames.size(); ++i) {
    if (name == QStringView(kFileStateNames[i])) return static_cast<FileState>(i);
  }
  return std::nullopt;
}

bool isGroupConversation(const QString& conversationId) { return conversationId.startsWith(kGroupPrefix); }

QString groupConversationId(const QString& groupId) { return kGroupPrefix.toString() + groupId; }

// Undoes groupConversationId: "g_0a1b" gives "0a1b". The bare prefix gives an empty id, not
// nothing, so a result is no proof of a usable group id.
std::optional<QString> groupIdOf(const QString& conversationId) {
  if (!isGroupConversation(conversationId)) return std::nullopt;
  return conversationId.mid(kGroupPrefix.size());
}

QString markerText(QStringView prefix, const QString& messageId) { return prefix.toString() + messageId; }

// The system flag is tested first, so an ordinary message whose text happens to start with a
// marker prefix stays visible.
bool isHiddenMarker(const ChatItem& item) {
  if (!item.system()) return false;
  const QString text = item.text().value_or(QString());
  for (QStringView prefix : {kRecallMarker, kPinMarker, kUnpinMarker, kReactionMarker}) {
    if (text.startsWith(prefix)) return true;
  }
  return false;
}

namespace {

char16_t unitOf(QChar c) { return c.unicode(); }
// Without the unsigned step a byte such as 0xC3 would be sign-extended to 0xFFC3 where char is
// signed, instead of becoming 0x00C3.
char16_t unitOf(char c) { return static_cast<unsigned char>(c); }

// One check for UTF-16 and UTF-8 text, so a UTF-8 id need not be converted first. The size counts
// code units or bytes; the two agree for any text that passes, since dashes and hex digits take
// one of either. The layout is 8-4-4-4-12, and version digits are not looked at.
template <typename Text>
bool uuidShaped(const Text& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char16_t c = unitOf(text[i]);
    if (dash ? c != u'-' : !encoding::isLowerHex(QChar(c))) return false;
  }
  return true;
}

}  // namespace

bool isUuidLike(const QString& text) { return uuidShaped(QStringView(text)); }

bool isUuidLike(std::string_view utf8) { return uuidShaped(utf8); }

bool isPeerIdLike(const QString& text) {
  return text.size() == 40 && std::all_of(text.begin(), text.end(), encoding::isLowerHex);
}

// Keeps the first occurrence of each valid mention in the list's order and drops the rest
// silently.
QStringList cleanMentions(const Json& value) {
  QStringList out;
  if (!value.is_array()) return out;
  for (const Json& element : value) {
    // Counts what was kept, not what was read, so invalid or repeated elements do not use up the
    // limit.
    if (out.size() >= kMaxMentions) break;
    if (!element.is_string()) continue;
    QString s = json::toQString(element.get<std::string>());
    if (s != u"all" && !isPeerIdLike(s)) continue;
    if (out.contains(s)) continue;
    out.append(s);
  }
  return out;
}

QString clipReplyPreview(const QString& text) {
  // simplified(): every run of white space (QChar::isSpace, which covers the Unicode
  // space separators and line breaks) becomes one space, both ends trimmed.
  QString s = text.simplified();
  if (s.size() <= kMaxReplyPreview) return s;
  // Cut after 119 code points, never inside a surrogate pair. A text of more than 120
  // code units but no more than 119 code points has nothing to cut and stays whole, so
  // that clipping a clipped preview again (every read of a stored reply does) is stable.
  qsizetype end = 0;
  int points = 0;
  while (end < s.size() && points < kMaxReplyPreview - 1) {
    // A surrogate pair advances two units but counts as one point; an unpaired surrogate counts as
    // one point by itself.
    end += (s[end].isHighSurrogate() && end + 1 < s.size() && s[end + 1].isLowSurrogate()) ? 2 : 1;
    ++points;
  }
  // 100 emoji of two units each make 200 units, over the first limit, yet the walk reaches the end
  // after 100 points and nothing is cut.
  if (end >= s.size()) return s;
  // 150 letters become 119 plus the ellipsis, 120 units, which the first size check lets through
  // next time. 119 pairs plus the ellipsis are 239 units; a second pass stops at 238 and puts the
  // same ellipsis back.
  return s.left(end) + QChar(0x2026);
}

}  // namespace models

// ---- FileInfo ----

Json FileInfo::toJson() const {
  Json out = Json::object();
  out["name"] = json::toStd(name);
  out["size"] = size;
  // A missing path is written as null while a missing sha is left out; optionalString reads both
  // forms as no value. The transferred count is not written.
  out["path"] = path ? Json(json::toStd(*path)) : Json(nullptr);
  out["state"] = json::toStd(models::fileStateName(state));
  putOptional(out, "sha", sha);
  return out;
}

FileInfo FileInfo::fromJson(const Json& value) {
  if (!value.is_object()) reject("Malformed file");
  auto stateName = json::getString(value, "state");
  if (!stateName) reject("Malformed file state");
  auto state = models::fileStateFromName(*stateName);
  if (!state) reject("Unknown file state");
  FileInfo info;
  // The progress of a transfer is not stored, so a record saved halfway through loads as failed
  // and not as still running.
  info.state = *state == FileState::transferring ? FileState::failed : *state;
  info.name = requiredString(value, "name", "Malformed file");
  auto size = json::getInt(value, "size");
  if (!size) reject("Malformed file");
  info.size = *size;
  info.path = optionalString(value, "path", "Malformed file");
  info.sha = optionalString(value, "sha", "Malformed file");
  // Uses the adjusted state: a finished file of 5000 bytes loads with 5000 transferred, any other
  // state with 0.
  info.transferred = info.state == FileState::done ? info.size : 0;
  return info;
}

// ---- Envelope ----

Json Envelope::toJson() const {
  Json out = Json::object();
  out["body"] = json::toStd(body);
  out["sig"] = json::toStd(sig);
  out["pub"] = json::toStd(pub);
  return out;
}

// Checks the shape only. The body stays an unparsed string because the signature covers its exact
// text; verifying it is up to the caller.
Envelope Envelope::fromJson(const Json& value) {
  if (!value.is_object()) reject("Malformed envelope");
  Envelope env;
  env.body = requiredString(value, "body", "Malformed envelope");
  env.sig = requiredString(value, "sig", "Malformed envelope");
  env.pub = requiredString(value, "pub", "Malformed envelope");
  return env;
}

// ---- ReplyRef ----

Json ReplyRef::toWire() const {
  Json out = Json::object();
  out["id"] = json::toStd(id);
  putOptional(out, "author", author);
  out["preview"] = json::toStd(preview);
  out["kind"] = json::toStd(kind);
  return out;
}

// The stored form is the wire form plus the recalled flag, which toWire leaves out.
Json ReplyRef::toJson() const {
  Json out = toWire();
  if (recalled) out["recalled"] = true;
  return out;
}

// Keeps id and author so that the reply still points at its message, but drops the quoted text and
// resets the kind, so nothing of the recalled content remains.
ReplyRef ReplyRef::scrubbed() const {
  return ReplyRef{.id = id, .author = author, .preview = QString(), .kind = QStringLiteral("text"), .recalled = true};
}

// Without a valid id there is no reply at all. Past that point a bad field is dropped or replaced:
// a malformed author is left unset and an unknown kind becomes "text".
std::optional<ReplyRef> ReplyRef::tryParse(const Json& value) {
  auto id = json::getString(value, "id");
  if (!id || !models::isUuidLike(*id)) return std::nullopt;
  ReplyRef ref;
  ref.id = *id;
  if (auto author = json::getString(value, "author"); author && models::isPeerIdLike(*author)) ref.author = *author;
  ref.recalled = exactlyTrue(value, "recalled");
  auto preview = json::getString(value, "preview");
  // A recalled reply loses its preview even if the record still carries one. Other previews are
  // clipped again, so an overlong one from outside is cut here too.
  ref.preview = (ref.recalled || !preview) ? QString() : models::clipReplyPreview(*preview);
  // The four names share static texts.
  static const std::array<QString, 4> kinds = {QStringLiteral("text"), QStringLiteral("file"), QStringLiteral("image"),
                                               QStringLiteral("sticker")};
  ref.kind = kinds[0];
  if (auto kind = json::getString(value, "kind")) {
    for (const QString& k : kinds) {
      if (*kind == k) ref.kind = k;
    }
  }
  return ref;
}

// ---- Contact ----

Json Contact::toJson() const {
  Json out = Json::object();
  out["id"] = json::toStd(id);
  out["name"] = json::toStd(name);
  if (lastSeen) out["seen"] = models::toMs(*lastSeen);
  putOptional(out, "mbox", mbox);
  putOptional(out, "av", av);
  if (nameVerified) out["nv"] = true;
  return out;
}

Contact Contact::fromJson(const Json& value) {
  if (!value.is_object()) reject("Malformed contact");
  Contact c;
  c.id = requiredString(value, "id", "Malformed contact");
  c.name = requiredString(value, "name", "Malformed contact");
  // A null time counts as absent. The range is checked before the conversion, so timeFromMs is not
  // given a value outside it.
  if (const Json* seen = json::member(value, "seen"); seen && !seen->is_null()) {
    auto ms = json::asInt(*seen);
    if (!ms || !models::isTimeMsInRange(*ms)) reject("Malformed contact time");
    c.lastSeen = models::timeFromMs(*ms);
  }
  c.mbox = optionalString(value, "mbox", "Malformed contact");
  c.av = optionalString(value, "av", "Malformed contact");
  c.nameVerified = exactlyTrue(value, "nv");
  return c;
}

// ---- ChatItem ----

ChatItem::ChatItem(QString id, bool out, QString peer, models::Time ts, Fields fields)
    : ChatItem(new Data, std::move(id), out, std::move(peer), ts, std::move(fields)) {}

// Takes over a freshly made body, from the heap or the arena, and moves the fields into it. Rarely
// used parts go into separately allocated extras, so a plain text item costs one body and no more.
ChatItem::ChatItem(Data* body, QString id, bool out, QString peer, models::Time ts, Fields&& fields) : d(body) {
  d->id = std::move(id);
  d->peer = std::move(peer);
  d->out = out;
  d->ts = ts;
  d->text = std::move(fields.text);
  d->status = static_cast<quint8>(fields.status);
  d->system = fields.system;
  d->recalled = fields.recalled;
  d->forwarded = fields.forwarded;
  const bool reactions = fields.reactions && fields.reactions->recorded();
  // Kept as a bit in the body because unrecorded reactions alone do not cause a Rest to be
  // allocated; noReactions uses such a flag to pick the right empty value.
  d->unversionedReactions = fields.reactions && !fields.reactions->versioned();
  const bool rest = fields.author || fields.envelope || reactions || !fields.mentions.isEmpty() || fields.card;
  if (!fields.file && !fields.replyTo && !rest) return;
  auto extras = std::make_unique<Extras>();
  if (fields.file) extras->file = std::make_unique<Part<FileInfo>>(std::move(*fields.file));
  if (fields.replyTo) extras->replyTo = std::make_unique<Part<std::optional<ReplyRef>>>(std::move(fields.replyTo));
  if (rest) {
    extras->rest = std::make_unique<Rest>();
    extras->rest->author = std::move(fields.author);
    extras->rest->envelope = std::move(fields.envelope);
    // Once a Rest exists for another reason, such as an author, the reactions are stored in it
    // even when they are not recorded.
    if (fields.reactions) extras->rest->reactions = std::move(*fields.reactions);
    extras->rest->mentions = std::move(fields.mentions);
    extras->rest->card = std::move(fields.card);
  }
  d->extras = std::move(extras);
}

namespace {

using TextBlock = QTypedArrayData<char16_t>;

// In the arena a body is followed by the block its texts share: the block's header, then the
// id, the text and the strings of its file and reply, each followed by a null unit. The
// header counts one reference more than the strings hold, so that no string ever frees the
// block: its room goes with the body's once only that reference is left.
template <typename Body>
constexpr std::size_t textsAfter() {
  // Rounds the body's size up to the block's alignment: with a size of 100 and an alignment of 8,
  // 107 / 8 * 8 gives 104.
  return (sizeof(Body) + alignof(TextBlock) - 1) / alignof(TextBlock) * alignof(TextBlock);
}

}  // namespace

// Plain new uses the heap. Arena bodies are built by placement new in _inArena, yet both kinds end
// in the operator delete below, which has to tell them apart.
void* ChatItem::Data::operator new(std::size_t bytes) { return ::operator new(bytes); }

void ChatItem::Data::operator delete(void* body) noexcept {
  if (!arena::owns(body)) {
    ::operator delete(body);
    return;
  }
  // The body itself is gone; the texts behind it stay while a copy of one of them lives.
  arena::give(
      body,
      [](const void* room) {
        // Finds the header from the room's address alone, by the same offset _inArena used. A
        // count of 1 is the block's own reference, so the room is free for reuse.
        const auto* texts = reinterpret_cast<const TextBlock*>(static_cast<const char*>(room) + textsAfter<Data>());
        return texts->ref_.loadAcquire() > 1;  // a copy of one of its texts is alive
      },
      textsAfter<Data>());
}

// Falls back to the heap when the arena has no room, so parts of one item may lie in either place.
void* ChatItem::InArena::operator new(std::size_t bytes) {
  if (void* room = arena::take(bytes)) return room;
  return ::operator new(bytes);
}

void ChatItem::InArena::operator delete(void* part) noexcept {
  if (!arena::owns(part)) {
    ::operator delete(part);
    return;
  }
  // Unlike a body, a part has no texts behind it that could outlive it, so the room can be reused
  // at once.
  arena::give(part, [](const void*) { return false; });
}

// Builds an item whose body and texts share one room. The first text is the id; the others are
// stored through their "into" pointers. Peer and fields are moved from at the very end, so after a
// result of nothing the caller's fields are untouched and can be used to build the item another
// way.
std::optional<ChatItem> ChatItem::_inArena(std::span<const BlockText> texts, Decoder decode, const void* context,
                                           bool out, QString peer, models::Time ts, Fields&& fields) {
  if (texts.empty()) return std::nullopt;
  qsizetype units = 0;
  for (const BlockText& text : texts) {
    // Bounding each length before adding keeps the sum sensible; the total is then left to
    // arena::take. Texts of 36 and 5 units need 37 + 6 = 43 units with their null units.
    if (text.units < 0 || text.units > qsizetype(arena::kLargest)) return std::nullopt;
    units += text.units + 1;
  }
  const std::size_t at = textsAfter<Data>();
  void* room = arena::take(at + sizeof(TextBlock::AlignmentDummy) + sizeof(char16_t) * std::size_t(units));
  if (room == nullptr) return std::nullopt;
  auto* header = reinterpret_cast<TextBlock*>(static_cast<char*>(room) + at);
  // Only computes an address; the header is not constructed yet.
  char16_t* const start = TextBlock::dataStart(header, alignof(TextBlock::AlignmentDummy));
  char16_t* next = start;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!decode(context, i, next)) {
      // The header's count does not exist at this point, so the room goes back with a check that
      // does not read it.
      arena::give(room, [](const void*) { return false; });
      return std::nullopt;
    }
    next[texts[i].units] = 0;
    next += texts[i].units + 1;
  }
  header = ::new (header) TextBlock();
  // Three texts give a count of 4. The strings below adopt their reference without raising the
  // count. The extra one also makes every string look shared, so changing one moves it to a buffer
  // of its own instead of writing into the block.
  header->ref_.storeRelaxed(int(texts.size()) + 1);
  header->alloc = units;
  QString idString(QStringPrivate(header, start, texts[0].units));
  next = start + texts[0].units + 1;
  // Walks the same layout as the decoding loop. The targets must be set before the last line,
  // which moves the fields into the body.
  for (const BlockText& text : texts.subspan(1)) {
    *text.into = QString(QStringPrivate(header, next, text.units));
    next += text.units + 1;
  }
  return ChatItem(::new (room) Data, std::move(idString), out, std::move(peer), ts, std::move(fields));
}

// Copies the parts themselves, so changing a file or reply through one body does not show in the
// other.
ChatItem::Extras::Extras(const Extras& other)
    : InArena(),
      file(other.file ? std::make_unique<Part<FileInfo>>(other.file->value) : nullptr),
      replyTo(other.replyTo ? std::make_unique<Part<std::optional<ReplyRef>>>(other.replyTo->value) : nullptr),
      rest(other.rest ? std::make_unique<Rest>(*other.rest) : nullptr) {}

// Starts with a fresh reference count, as QSharedData's copy constructor does not carry it over.
// The members are listed by hand: a new one must be added here or copies will lose it.
ChatItem::Data::Data(const Data& other)
    : QSharedData(other),
      status(other.status),
      out(other.out),
      system(other.system),
      recalled(other.recalled),
      forwarded(other.forwarded),
      unversionedReactions(other.unversionedReactions),
      handedOut(other.handedOut),
      id(other.id),
      peer(other.peer),
      ts(other.ts),
      text(other.text),
      extras(other.extras ? std::make_unique<Extras>(*other.extras) : nullptr) {}

// Shared empty values for items that store no reactions. The flag keeps unversioned reactions
// distinguishable from versioned ones even when there is nothing to store.
const Reactions& ChatItem::noReactions(bool unversioned) {
  static const Reactions versioned;
  static const Reactions legacy({}, false);
  return unversioned ? legacy : versioned;
}

const QStringList& ChatItem::noMentions() {
  static const QStringList empty;
  return empty;
}

QSharedDataPointer<ChatItem::Data> ChatItem::_bodyFor(const QSharedDataPointer<Data>& other) {
  if (!other->handedOut) return other;
  // Someone may still change that body through a pointer: the copy gets its own.
  auto* own = new Data(*other);
  // The flag was copied along with the rest. Nobody holds a pointer into the new body, so clearing
  // it lets later copies share that body again.
  own->handedOut = false;
  return QSharedDataPointer<Data>(own);
}

ChatItem::ChatItem(const ChatItem& other) : d(_bodyFor(other.d)) {}

ChatItem& ChatItem::operator=(const ChatItem& other) {
  // Without the self check, assigning a handed-out item to itself would swap in a new body and
  // could free the one a caller still points into.
  if (this != &other) d = _bodyFor(other.d);
  return *this;
}

bool ChatItem::isGroup() const { return models::isGroupConversation(d->peer); }

Json ChatItem::toJson() const {
  Json out = Json::object();
  out["id"] = json::toStd(d->id);
  out["peer"] = json::toStd(d->peer);
  out["out"] = d->out;
  out["ts"] = tsMs();
  putOptional(out, "text", d->text);
  if (const FileInfo* f = file()) out["file"] = f->toJson();
  out["status"] = json::toStd(models::messageStatusName(status()));
  putOptional(out, "author", author());
  if (envelope()) out["env"] = envelope()->toJson();
  if (d->system) out["system"] = true;
  if (d->recalled) out["recalled"] = true;
  // Reactions may be written twice: "rx" in the legacy form when there are any, "rxc" in the full
  // form when they are recorded. Reading hands both to Reactions::parse.
  if (reactions().isNotEmpty()) out["rx"] = reactions().toLegacyJson();
  if (reactions().recorded()) out["rxc"] = reactions().toJson();
  if (replyTo()) out["reply"] = replyTo()->toJson();
  if (!mentions().isEmpty()) {
    Json list = Json::array();
    for (const QString& m : mentions()) list.push_back(json::toStd(m));
    out["mentions"] = std::move(list);
  }
  if (d->forwarded) out["fwd"] = true;
  if (card()) out["card"] = card()->toJson();
  return out;
}

// Needs id, peer, direction and a time in range. Text, author, file and envelope may be absent or
// null, but a malformed one rejects the whole item.
ChatItem ChatItem::fromJson(const Json& value) {
  if (!value.is_object()) reject("Malformed item");
  QString id = requiredString(value, "id", "Malformed item");
  QString peer = requiredString(value, "peer", "Malformed item");
  auto out = json::getBool(value, "out");
  auto ts = json::getInt(value, "ts");
  if (!out || !ts) reject("Malformed item");
  if (!models::isTimeMsInRange(*ts)) reject("Item time out of range");

  Fields f;
  f.text = optionalString(value, "text", "Malformed item text");
  f.author = optionalString(value, "author", "Malformed item author");
  if (const Json* file = json::member(value, "file"); file && !file->is_null()) f.file = FileInfo::fromJson(*file);
  if (const Json* env = json::member(value, "env"); env && !env->is_null()) f.envelope = Envelope::fromJson(*env);
  // From here on, absent keys are passed as null, so each reader chooses its own default.
  f.status = models::readMessageStatus(valueOrNull(value, "status"));
  f.system = exactlyTrue(value, "system");
  f.recalled = exactlyTrue(value, "recalled");
  f.forwarded = exactlyTrue(value, "fwd");
  f.reactions = Reactions::parse(valueOrNull(value, "rxc"), valueOrNull(value, "rx"));
  f.replyTo = ReplyRef::tryParse(valueOrNull(value, "reply"));
  f.mentions = models::cleanMentions(valueOrNull(value, "mentions"));
  f.card = ContactCard::tryParse(valueOrNull(value, "card"));
  return ChatItem(std::move(id), *out, std::move(peer), models::timeFromMs(*ts), std::move(f));
}
