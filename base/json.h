#pragma once
// JSON over nlohmann::ordered_json: members keep their insertion order (wire objects,
// signed bodies, files with a fixed key order) and integers stay exact.
//
// Readers here are exact about types: an integer is a JSON integer token that fits
// in a signed 64-bit value (1.0, "1" and true are not integers).
//
// `json`: `Json` = `nlohmann::ordered_json`; strict parse (one structure scan checks UTF-8 and nesting, and walks big
// arrays element by element), compact dump, exact typed member readers, UTF-16 lengths; `json::ParseError`
#include <QByteArray>
#include <QString>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

using Json = nlohmann::ordered_json;

namespace json {

// The deepest nesting of arrays and objects that parse accepts. Nothing the app reads nests
// more than a few levels, and copying, comparing or writing a value recurses once per
// level, so a hostile document of a million brackets must never become a Json.
inline constexpr int kMaxDepth = 512;

// Raised for text that is not valid UTF-8 or not valid JSON.
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Compact text (no white space between tokens), members in insertion order.
// Raises nlohmann's type_error for strings that are not valid UTF-8.
QByteArray dump(const Json& value);
std::string dumpStd(const Json& value);

// Strict parse of UTF-8 bytes; raises ParseError with a short English message.
// Ill-formed UTF-8 anywhere in the text is refused, and so is nesting deeper than
// kMaxDepth arrays/objects.
Json parse(const QByteArray& bytes);
Json parse(std::string_view text);
inline Json parse(const char* text) { return parse(std::string_view(text)); }
// The same, giving nothing instead of raising.
std::optional<Json> tryParse(const QByteArray& bytes);
// Parses a JSON array element by element, so that a large document never exists as one
// whole tree in memory. Every element goes through the strict parse. Raises ParseError
// for text that is not JSON ("Expected a JSON array" for JSON of another kind); elements
// handed over before the error are the caller's to drop.
void forEachArrayElement(const QByteArray& bytes, const std::function<void(const Json&)>& element);
// The element texts of a JSON array, found the way forEachArrayElement finds them but
// not parsed (each still needs the strict parse, which may fail), so that they can be
// parsed apart, on several threads. `error` is what forEachArrayElement raises once every
// element before it has parsed: text that is not an array, an unterminated array, text
// after it. The views point into `bytes`.
struct ArraySplit {
  std::vector<std::string_view> elements;
  std::optional<std::string> error;
};
ArraySplit splitArrayElements(const QByteArray& bytes);
// The same split handing each element's text to `onElement` as soon as it is found (so
// the elements can be parsed while the rest is still being split); answers `error`.
std::optional<std::string> splitArrayElements(const QByteArray& bytes,
                                              const std::function<void(std::string_view)>& onElement);
std::optional<Json> tryParse(std::string_view text);
inline std::optional<Json> tryParse(const char* text) { return tryParse(std::string_view(text)); }

// Exact integer test: a JSON integer token whose value fits in int64.
bool isInt(const Json& value);
std::optional<qint64> asInt(const Json& value);

// Members of an object. Each gives nothing when `object` is not an object, the key is
// missing, or the value has another type.
const Json* member(const Json& object, std::string_view key);
std::optional<qint64> getInt(const Json& object, std::string_view key);
std::optional<QString> getString(const Json& object, std::string_view key);
std::optional<bool> getBool(const Json& object, std::string_view key);
const Json* getObject(const Json& object, std::string_view key);
const Json* getArray(const Json& object, std::string_view key);
// Sets every member of `from` (when it is an object) on `into`, in `from`'s order.
void addMembers(Json& into, const Json& from);

// Conversions between Qt strings and the UTF-8 strings nlohmann holds.
QString toQString(const std::string& utf8);
std::string toStd(const QString& text);

// Length in UTF-16 code units, the unit of every length limit. The std::string form
// counts well-formed UTF-8 (every string of a parsed Json is) without converting it.
qsizetype utf16Length(const std::string& utf8);
inline qsizetype utf16Length(const QString& text) { return text.size(); }

}  // namespace json
