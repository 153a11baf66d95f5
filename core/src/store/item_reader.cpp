#include "store/item_reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace store {

namespace {

// The members ChatItem::fromJson reads.
enum Field : int {
  kId,
  kPeer,
  kOut,
  kTs,
  kText,
  kAuthor,
  kFile,
  kEnv,
  kStatus,
  kSystem,
  kRecalled,
  kFwd,
  kRxc,
  kRx,
  kReply,
  kMentions,
  kCard,
  kFieldCount
};

int fieldOf(std::string_view key) {
  switch (key.size()) {
    case 2:
      if (key == "id") return kId;
      if (key == "ts") return kTs;
      if (key == "rx") return kRx;
      break;
    case 3:
      if (key == "out") return kOut;
      if (key == "env") return kEnv;
      if (key == "rxc") return kRxc;
      if (key == "fwd") return kFwd;
      break;
    case 4:
      if (key == "peer") return kPeer;
      if (key == "text") return kText;
      if (key == "file") return kFile;
      if (key == "card") return kCard;
      break;
    case 5:
      if (key == "reply") return kReply;
      break;
    case 6:
      if (key == "author") return kAuthor;
      if (key == "status") return kStatus;
      if (key == "system") return kSystem;
      break;
    case 8:
      if (key == "recalled") return kRecalled;
      if (key == "mentions") return kMentions;
      break;
    default:
      break;
  }
  return -1;
}

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes the UTF-8 of a document's string into `out`, which has room for exactly the text's
// UTF-16 units; false where the text does not fill that room exactly or a sequence is not
// shaped as one (a stray continuation byte or a lead byte without its continuations). It
// never writes outside the room. The parser has checked the rest (overlong forms,
// surrogates, code points past U+10FFFF) for every string of a document it reads.
bool decodeUtf8(const unsigned char* p, std::size_t size, char16_t* out, char16_t* end) {
  const unsigned char* const stop = p + size;
  while (p < stop) {
    if (out == end) return false;
    const unsigned c = *p;
    if (c < 0x80) {
      *out++ = static_cast<char16_t>(c);
      ++p;
      continue;
    }
    const std::size_t left = static_cast<std::size_t>(stop - p);
    if (c < 0xC2) return false;
    if (c < 0xE0) {
      if (left < 2 || (p[1] & 0xC0) != 0x80) return false;
      *out++ = static_cast<char16_t>(((c & 0x1F) << 6) | (p[1] & 0x3F));
      p += 2;
      continue;
    }
    if (c < 0xF0) {
      if (left < 3 || (((p[1] & 0xC0) ^ 0x80) | ((p[2] & 0xC0) ^ 0x80)) != 0) return false;
      *out++ = static_cast<char16_t>(((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
      p += 3;
      continue;
    }
    if (c > 0xF4 || left < 4 || end - out < 2 ||
        (((p[1] & 0xC0) ^ 0x80) | ((p[2] & 0xC0) ^ 0x80) | ((p[3] & 0xC0) ^ 0x80)) != 0)
      return false;
    const char32_t point =
        (((c & 0x07) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu)) - 0x10000;
    *out++ = static_cast<char16_t>(0xD800 + (point >> 10));
    *out++ = static_cast<char16_t>(0xDC00 + (point & 0x3FF));
    p += 4;
  }
  return out == end;
}

// The UTF-16 units of well-formed UTF-8: every byte that is not a continuation byte starts
// one code point, and one of four bytes (lead byte F0 and above) needs a surrogate pair.
// `ascii`: every byte is below 0x80.
std::size_t unitsOf(std::string_view utf8, bool& ascii) {
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  std::size_t units = 0;
  unsigned char high = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    high |= p[i];
    units += static_cast<std::size_t>(!isContinuation(p[i])) + static_cast<std::size_t>(p[i] >= 0xF0);
  }
  ascii = high < 0x80;
  return units;
}

// Decodes the text into exactly `units` units at `out`; false when it is not well-formed.
bool decodeInto(std::string_view utf8, bool ascii, char16_t* out, std::size_t units) {
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  if (ascii) {
    for (std::size_t i = 0; i < utf8.size(); ++i) out[i] = p[i];
    return true;
  }
  return decodeUtf8(p, utf8.size(), out, out + units);
}

// QString::fromUtf8 of the text, in a buffer of the text's exact length (fromUtf8 takes
// one unit for every byte, which most of the stored texts then carry as waste).
QString textOf(std::string_view utf8) {
  if (utf8.empty()) return QString::fromUtf8(utf8.data(), 0);
  bool ascii = false;
  const std::size_t units = unitsOf(utf8, ascii);
  QString text(static_cast<qsizetype>(units), Qt::Uninitialized);
  if (decodeInto(utf8, ascii, reinterpret_cast<char16_t*>(text.data()), units)) return text;
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

// A text to decode, with its UTF-16 units counted.
struct Measured {
  std::string_view utf8;
  bool ascii = false;
  std::size_t units = 0;
};

Measured measured(std::string_view utf8) {
  Measured out{utf8};
  out.units = unitsOf(utf8, out.ascii);
  return out;
}

bool decodeInto(const Measured& text, char16_t* out) { return decodeInto(text.utf8, text.ascii, out, text.units); }

// textOf of both, decoded into one block of the heap that the two strings share (each
// holds a reference, and each ends in a null unit as every QString does): one allocation
// where most items would take two. Nothing for an empty or ill-formed text.
std::optional<std::pair<QString, QString>> textsOf(const Measured& first, const Measured& second) {
  if (first.utf8.empty() || second.utf8.empty()) return std::nullopt;
  auto [header, data] = QTypedArrayData<char16_t>::allocate(static_cast<qsizetype>(first.units + second.units + 2));
  if (header == nullptr) throw std::bad_alloc();
  QStringPrivate firstPart(header, data, static_cast<qsizetype>(first.units));  // takes the block's one reference
  char16_t* const secondData = data + first.units + 1;
  if (!decodeInto(first, data) || !decodeInto(second, secondData)) return std::nullopt;  // firstPart frees the block
  data[first.units] = 0;
  secondData[second.units] = 0;
  header->ref();
  QStringPrivate secondPart(header, secondData, static_cast<qsizetype>(second.units));
  return std::pair{QString(std::move(firstPart)), QString(std::move(secondPart))};
}

// models::readMessageStatus of the value's Json.
MessageStatus statusOf(json::Element value) {
  static const std::array<std::string, 5> names = [] {
    std::array<std::string, 5> out;
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = json::toStd(models::messageStatusName(static_cast<MessageStatus>(i)));
    return out;
  }();
  if (value.is_string()) {
    const std::string_view name = value.get_string().value_unsafe();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (name == names[i]) return static_cast<MessageStatus>(i);
    }
  }
  return models::readMessageStatus(Json());
}

// The value of the object's last member named `key`; nothing without one.
std::optional<json::Element> lastValue(simdjson::dom::object object, std::string_view key) {
  std::optional<json::Element> last;
  for (const simdjson::dom::key_value_pair field : object) {
    if (field.key == key) last = field.value;
  }
  return last;
}

// The text of the last member named `key` when that is a string.
std::optional<QString> lastText(simdjson::dom::object object, std::string_view key) {
  const std::optional<json::Element> value = lastValue(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return textOf(value->get_string().value_unsafe());
}

[[noreturn]] void reject(const char* why) { throw models::RecordError(why); }

// What FileInfo::fromJson reads of the value's Json, its strings still as the document
// holds them; raises models::RecordError as fromJson does.
struct FileParts {
  FileInfo info;  // without its strings
  std::string_view name;
  std::optional<std::string_view> path, sha;
};

FileParts filePartsOf(json::Element value) {
  if (!value.is_object()) reject("Malformed file");
  const simdjson::dom::object object = value.get_object().value_unsafe();
  static const std::array<std::string, 6> states = [] {
    std::array<std::string, 6> out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = json::toStd(models::fileStateName(static_cast<FileState>(i)));
    return out;
  }();
  std::optional<json::Element> name, size, path, sha, state;
  for (const simdjson::dom::key_value_pair field : object) {
    const std::string_view key = field.key;
    if (key == "name") {
      name = field.value;
    } else if (key == "size") {
      size = field.value;
    } else if (key == "path") {
      path = field.value;
    } else if (key == "sha") {
      sha = field.value;
    } else if (key == "state") {
      state = field.value;
    }
  }
  if (!state || !state->is_string()) reject("Malformed file state");
  const std::string_view stateName = state->get_string().value_unsafe();
  const auto known = std::find(states.begin(), states.end(), stateName);
  if (known == states.end()) reject("Unknown file state");
  FileParts out;
  const auto parsed = static_cast<FileState>(known - states.begin());
  out.info.state = parsed == FileState::transferring ? FileState::failed : parsed;
  if (!name || !name->is_string()) reject("Malformed file");
  out.name = name->get_string().value_unsafe();
  // An integer that fits in 64 signed bits (the document keeps only larger ones unsigned).
  if (!size || size->type() != simdjson::dom::element_type::INT64) reject("Malformed file");
  out.info.size = size->get_int64().value_unsafe();
  for (auto [member, into] : {std::pair{&path, &out.path}, std::pair{&sha, &out.sha}}) {
    if (!*member || (*member)->is_null()) continue;
    if (!(*member)->is_string()) reject("Malformed file");
    *into = (*member)->get_string().value_unsafe();
  }
  out.info.transferred = out.info.state == FileState::done ? out.info.size : 0;
  return out;
}

// Whether models::clipReplyPreview gives the text back as it is: no white space but single
// spaces between other characters, and within the longest preview.
bool isClippedPreview(const char16_t* text, std::size_t units) {
  if (units > std::size_t(models::kMaxReplyPreview)) return false;
  for (std::size_t i = 0; i < units; ++i) {
    if (!QChar::isSpace(text[i])) continue;
    if (text[i] != u' ' || i == 0 || i + 1 == units || text[i - 1] == u' ') return false;
  }
  return true;
}

}  // namespace

std::optional<ItemReader::ReplyParts> ItemReader::_replyOf(json::Element value) {
  if (!value.is_object()) return std::nullopt;
  const simdjson::dom::object object = value.get_object().value_unsafe();
  std::optional<json::Element> id, author, preview, kind, recalled;
  for (const simdjson::dom::key_value_pair field : object) {
    const std::string_view key = field.key;
    if (key == "id") {
      id = field.value;
    } else if (key == "author") {
      author = field.value;
    } else if (key == "preview") {
      preview = field.value;
    } else if (key == "kind") {
      kind = field.value;
    } else if (key == "recalled") {
      recalled = field.value;
    }
  }
  if (!id || !id->is_string() || !models::isUuidLike(id->get_string().value_unsafe())) return std::nullopt;
  ReplyParts out;
  out.id = id->get_string().value_unsafe();
  ReplyRef& ref = out.ref;
  if (author && author->is_string()) {
    const std::string_view utf8 = author->get_string().value_unsafe();
    if (_replyAuthorBytes.empty() || utf8 != _replyAuthorBytes) {
      QString text = textOf(utf8);
      if (models::isPeerIdLike(text)) {
        _replyAuthorBytes.assign(utf8);
        _replyAuthor = std::move(text);
        ref.author = _replyAuthor;
      }
    } else {
      ref.author = _replyAuthor;  // checked when it was kept
    }
  }
  ref.recalled = recalled && recalled->is_bool() && recalled->get_bool().value_unsafe();
  if (!ref.recalled && preview && preview->is_string()) {
    // A stored preview is clipped already, and then kept as it is; any other is clipped now.
    const std::string_view utf8 = preview->get_string().value_unsafe();
    bool ascii = false;
    const std::size_t units = unitsOf(utf8, ascii);
    if (units > 0 && units <= out.clipped.size() && decodeInto(utf8, ascii, out.clipped.data(), units) &&
        isClippedPreview(out.clipped.data(), units)) {
      out.previewUnits = units;
    } else {
      ref.preview = models::clipReplyPreview(textOf(utf8));
    }
  }
  // The four kinds share static texts, as ReplyRef::tryParse gives them.
  static const std::array<std::pair<std::string_view, QString>, 4> kinds = {
      std::pair{std::string_view("text"), QStringLiteral("text")},
      std::pair{std::string_view("file"), QStringLiteral("file")},
      std::pair{std::string_view("image"), QStringLiteral("image")},
      std::pair{std::string_view("sticker"), QStringLiteral("sticker")}};
  ref.kind = kinds[0].second;
  if (kind && kind->is_string()) {
    const std::string_view name = kind->get_string().value_unsafe();
    for (const auto& [utf8, text] : kinds) {
      if (name == utf8) ref.kind = text;
    }
  }
  return out;
}

std::optional<QString> ItemReader::lastString(simdjson::dom::object object, std::string_view key) {
  return lastText(object, key);
}

std::optional<ChatItem> ItemReader::read(simdjson::dom::object object) {
  std::array<json::Element, kFieldCount> fields;
  std::uint32_t present = 0;
  for (const simdjson::dom::key_value_pair field : object) {
    const int which = fieldOf(field.key);
    if (which < 0) continue;
    fields[static_cast<std::size_t>(which)] = field.value;  // a repeated key: the last one counts
    present |= 1u << which;
  }
  const auto has = [present](Field f) { return ((present >> f) & 1u) != 0; };
  const auto at = [&fields](Field f) { return fields[static_cast<std::size_t>(f)]; };
  // Absent or null: nothing; a string: its text; anything else rejects the item.
  const auto optionalText = [&](Field f, std::optional<QString>& into) {
    if (!has(f) || at(f).is_null()) return true;
    if (!at(f).is_string()) return false;
    into = textOf(at(f).get_string().value_unsafe());
    return true;
  };
  const auto isTrue = [&](Field f) { return has(f) && at(f).is_bool() && at(f).get_bool().value_unsafe(); };
  const auto jsonOf = [&](Field f) { return has(f) ? json::toJson(at(f)) : Json(); };

  if (!has(kId) || !at(kId).is_string() || !has(kPeer) || !at(kPeer).is_string()) return std::nullopt;
  if (!has(kOut) || !at(kOut).is_bool()) return std::nullopt;
  // An exact integer that fits in 64 signed bits (the document keeps larger ones unsigned).
  if (!has(kTs) || at(kTs).type() != simdjson::dom::element_type::INT64) return std::nullopt;
  const qint64 ts = at(kTs).get_int64().value_unsafe();
  if (!models::isTimeMsInRange(ts)) return std::nullopt;

  ChatItem::Fields f;
  const std::string_view id = at(kId).get_string().value_unsafe();
  // A text kept beside the id (none: absent or null); anything else but a string rejects.
  std::optional<std::string_view> text;
  if (has(kText) && at(kText).is_string()) {
    text = at(kText).get_string().value_unsafe();
  } else if (has(kText) && !at(kText).is_null()) {
    return std::nullopt;
  }
  if (!optionalText(kAuthor, f.author)) return std::nullopt;
  std::optional<FileParts> file;
  if (has(kFile) && !at(kFile).is_null()) file = filePartsOf(at(kFile));
  if (has(kEnv) && !at(kEnv).is_null()) f.envelope = Envelope::fromJson(json::toJson(at(kEnv)));
  f.status = has(kStatus) ? statusOf(at(kStatus)) : models::readMessageStatus(Json());
  f.system = isTrue(kSystem);
  f.recalled = isTrue(kRecalled);
  f.forwarded = isTrue(kFwd);
  if (has(kRxc) || has(kRx)) {
    f.reactions = Reactions::parse(jsonOf(kRxc), jsonOf(kRx));
  } else {
    f.reactions.emplace(PeerReactionsMap{}, false);  // Reactions::parse of two nulls
  }
  std::optional<ReplyParts> reply;
  if (has(kReply)) reply = _replyOf(at(kReply));
  if (has(kMentions)) f.mentions = models::cleanMentions(json::toJson(at(kMentions)));
  if (has(kCard)) f.card = ContactCard::tryParse(json::toJson(at(kCard)));
  const bool out = at(kOut).get_bool().value_unsafe();
  QString peer = _peerOf(at(kPeer).get_string().value_unsafe());

  // The item's texts, the id first; each string of `f` they go to is in place already.
  // Empty ones are no part of the block. At most: the id, the text, a file's name, path and
  // sha, a reply's id and preview.
  constexpr std::size_t kMostTexts = 7;
  std::array<Measured, kMostTexts> measuredTexts;
  std::array<ChatItem::BlockText, kMostTexts> blockTexts;
  measuredTexts[0] = measured(id);
  blockTexts[0] = {static_cast<qsizetype>(measuredTexts[0].units), nullptr};
  std::size_t count = 1;
  const auto add = [&](std::string_view utf8, QString* into) {
    if (utf8.empty()) {
      *into = textOf(utf8);
      return;
    }
    measuredTexts[count] = measured(utf8);
    blockTexts[count] = {static_cast<qsizetype>(measuredTexts[count].units), into};
    ++count;
  };
  if (text) add(*text, &f.text.emplace());
  if (file) {
    f.file = std::move(file->info);
    add(file->name, &f.file->name);
    if (file->path) add(*file->path, &f.file->path.emplace());
    if (file->sha) add(*file->sha, &f.file->sha.emplace());
  }
  std::size_t previewAt = 0;  // none (the id's place)
  if (reply) {
    f.replyTo = std::move(reply->ref);
    add(reply->id, &f.replyTo->id);  // a UUID, never empty
    if (reply->previewUnits > 0) {
      previewAt = count;
      blockTexts[count++] = {static_cast<qsizetype>(reply->previewUnits), &f.replyTo->preview};
    }
  }
  const std::span<const ChatItem::BlockText> texts(blockTexts.data(), count);
  // In the arena of the load, the texts follow the item's body.
  if (!id.empty()) {
    const auto decode = [&](std::size_t i, char16_t* into) {
      if (previewAt != 0 && i == previewAt) {
        std::copy_n(reply->clipped.data(), reply->previewUnits, into);
        return true;
      }
      return decodeInto(measuredTexts[i], into);
    };
    std::optional<ChatItem> item = ChatItem::inArena(texts, decode, out, peer, models::timeFromMs(ts), std::move(f));
    if (item) return item;
  }
  // Elsewhere the id and a text, as most items have them, share one block of the heap; the
  // others are strings of their own.
  std::optional<std::pair<QString, QString>> idAndText;
  std::size_t from = 1;
  if (text && count > 1 && blockTexts[1].into == &*f.text) {
    idAndText = textsOf(measuredTexts[0], measuredTexts[1]);
    if (idAndText) {
      *f.text = std::move(idAndText->second);
      from = 2;
    }
  }
  for (std::size_t i = from; i < count; ++i) {
    if (previewAt != 0 && i == previewAt) {
      *blockTexts[i].into =
          QString(reinterpret_cast<const QChar*>(reply->clipped.data()), static_cast<qsizetype>(reply->previewUnits));
    } else {
      *blockTexts[i].into = textOf(measuredTexts[i].utf8);
    }
  }
  return ChatItem(idAndText ? std::move(idAndText->first) : textOf(id), out, std::move(peer), models::timeFromMs(ts),
                  std::move(f));
}

QString ItemReader::_peerOf(std::string_view utf8) {
  if (utf8 != _peerBytes) {
    _peerBytes.assign(utf8);
    _peer = textOf(utf8);
  }
  return _peer;
}

}  // namespace store
