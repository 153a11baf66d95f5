#include "store/item_reader.h"

#include <array>
#include <cstdint>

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

QString textOf(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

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

}  // namespace

std::optional<QString> ItemReader::lastString(simdjson::dom::object object, std::string_view key) {
  std::optional<json::Element> last;
  for (const simdjson::dom::key_value_pair field : object) {
    if (field.key == key) last = field.value;
  }
  if (!last || !last->is_string()) return std::nullopt;
  return textOf(last->get_string().value_unsafe());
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
  if (!optionalText(kText, f.text) || !optionalText(kAuthor, f.author)) return std::nullopt;
  if (has(kFile) && !at(kFile).is_null()) f.file = FileInfo::fromJson(json::toJson(at(kFile)));
  if (has(kEnv) && !at(kEnv).is_null()) f.envelope = Envelope::fromJson(json::toJson(at(kEnv)));
  f.status = has(kStatus) ? statusOf(at(kStatus)) : models::readMessageStatus(Json());
  f.system = isTrue(kSystem);
  f.recalled = isTrue(kRecalled);
  f.forwarded = isTrue(kFwd);
  f.reactions = Reactions::parse(jsonOf(kRxc), jsonOf(kRx));
  if (has(kReply)) f.replyTo = ReplyRef::tryParse(json::toJson(at(kReply)));
  if (has(kMentions)) f.mentions = models::cleanMentions(json::toJson(at(kMentions)));
  if (has(kCard)) f.card = ContactCard::tryParse(json::toJson(at(kCard)));
  return ChatItem(textOf(at(kId).get_string().value_unsafe()), at(kOut).get_bool().value_unsafe(),
                  _peerOf(at(kPeer).get_string().value_unsafe()), models::timeFromMs(ts), std::move(f));
}

QString ItemReader::_peerOf(std::string_view utf8) {
  if (utf8 != _peerBytes) {
    _peerBytes.assign(utf8);
    _peer = textOf(utf8);
  }
  return _peer;
}

}  // namespace store
