/*
 * Builds and reads the control messages as JSON objects. Builders start from make, so the kind is
 * the first key, and then add their own keys in sending order. Readers look only at the keys they
 * need and do not check the kind, so the caller has to pick the reader by kindOf first. Most
 * report an unusable message by returning nothing, while ackId raises.
 */
#include "wire/messages.h"

#include "wire/protocol.h"

namespace messages {

namespace {

Json withString(const char* kind, const char* key, const QString& value) {
  Json m = make(kind);
  m[key] = json::toStd(value);
  return m;
}

// The value of a key that must be a UUID, or nothing.
std::optional<QString> uuidOf(const Json& message, const char* key) {
  // A missing key and a malformed value give the same empty result; a caller that must tell them
  // apart tests for the key itself, as readTyping does.
  const Json* value = json::member(message, key);
  if (!value || !protocol::isUuid(*value)) return std::nullopt;
  return json::toQString(value->get<std::string>());
}

}  // namespace

Json make(const char* kind) {
  Json m = Json::object();
  m[kindKey] = kind;
  return m;
}

std::optional<std::string> kindOf(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find(kindKey);
  if (it == message.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json ping() { return make(kind::ping); }
Json pong() { return make(kind::pong); }

Json text(const QString& id, qint64 tsMs, const QString& text) {
  Json m = make(kind::text);
  m["id"] = json::toStd(id);
  m["ts"] = tsMs;
  m["text"] = json::toStd(text);
  return m;
}

// "ts" is not looked at here, so a message without it is still accepted.
std::optional<TextIn> readText(const Json& message, qsizetype maxLength) {
  const Json* idValue = json::member(message, "id");
  const Json* textValue = json::member(message, "text");
  if (!idValue || !protocol::isUuid(*idValue) || !textValue || !textValue->is_string()) return std::nullopt;
  const std::string& utf8 = textValue->get_ref<const std::string&>();
  // Measured on the UTF-8 text before it is converted. An emoji of 4 UTF-8 bytes counts as 2
  // units, and a text of exactly maxLength passes.
  if (json::utf16Length(utf8) > maxLength) return std::nullopt;
  return TextIn{json::toQString(idValue->get<std::string>()), json::toQString(utf8)};
}

Json ack(const QString& id) { return withString(kind::ack, "id", id); }

// Any string is returned as it came, without the UUID check that readText makes.
QString ackId(const Json& message) { return json::toQString(message.at("id").get<std::string>()); }

Json recall(const QString& target, const QString& marker) {
  Json m = make(kind::recall);
  m["id"] = json::toStd(target);
  m["marker"] = json::toStd(marker);
  return m;
}

std::optional<RecallIn> readRecall(const Json& message) {
  RecallIn in;
  if (const Json* idValue = json::member(message, "id")) {
    if (!idValue->is_string()) return std::nullopt;
    // Not checked to be a UUID, so the target may be any string.
    in.target = json::toQString(idValue->get<std::string>());
  }
  // A marker of the wrong type does not drop the message; it reads as no marker.
  in.marker = json::getString(message, "marker");
  return in;
}

Json recallAck(const QString& marker) { return withString(kind::recallAck, "marker", marker); }

std::optional<QString> markerOf(const Json& message) { return json::getString(message, "marker"); }

Json nameNew(const QString& name) { return withString(kind::nameNew, "name", name); }

// The name comes back as sent; nothing is trimmed or shortened here.
std::optional<QString> newName(const Json& message) { return json::getString(message, "name"); }

Json pin(const QString& target, bool on, const QString& marker, qint64 tsMs) {
  Json m = make(kind::pin);
  m["id"] = json::toStd(target);
  m["on"] = on;
  m["marker"] = json::toStd(marker);
  m["ts"] = tsMs;
  return m;
}

std::optional<PinIn> readPin(const Json& message) {
  const std::optional<QString> target = uuidOf(message, "id");
  const std::optional<QString> marker = uuidOf(message, "marker");
  const std::optional<bool> on = json::getBool(message, "on");
  if (!target || !marker || !on) return std::nullopt;
  const Json* ts = json::member(message, "ts");
  // A missing or odd "ts" does not drop the pin, as its type is not checked here.
  return PinIn{*target, *marker, *on, ts ? *ts : Json()};
}

Json pinAck(const QString& marker) { return withString(kind::pinAck, "marker", marker); }

Json seen(const QString& id, qint64 tsMs) {
  Json m = withString(kind::seen, "id", id);
  m["ts"] = tsMs;
  return m;
}

Json typing(bool on, const std::optional<QString>& gid) {
  Json m = make(kind::typing);
  m["on"] = on;
  // Without a group the key is left out altogether, which readTyping reads as a direct
  // conversation.
  if (gid) m["gid"] = json::toStd(*gid);
  return m;
}

std::optional<TypingIn> readTyping(const Json& message) {
  const std::optional<bool> on = json::getBool(message, "on");
  if (!on) return std::nullopt;
  TypingIn in{*on, std::nullopt};
  // Presence is tested apart from validity, so a malformed "gid" drops the message instead of
  // passing as typing in the direct conversation.
  if (json::member(message, "gid")) {
    in.gid = uuidOf(message, "gid");
    if (!in.gid) return std::nullopt;
  }
  return in;
}

Json file(const char* kind, const QString& fid) { return withString(kind, "fid", fid); }

}  // namespace messages
