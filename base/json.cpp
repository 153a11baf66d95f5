/*
 * Text passes through checkText, which refuses bad UTF-8, raw NUL and deep nesting, before
 * nlohmann parses it, and nlohmann's parse exceptions come out as ParseError. The array functions
 * use the same StructureScan to cut a large array at its top-level commas: one parses each element
 * itself, the other hands out raw text for its caller to parse. The get functions look keys up
 * through member, so a missing key and a wrong type look alike to callers.
 */
#include "json.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace json {

namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Follows the structure of JSON text byte by byte: whether a byte is inside a string
// (escapes included) and how deep arrays and objects nest outside of strings. The text's
// well-formedness is json::parse's business; this only finds the brackets that count.
struct StructureScan {
  int depth = 0;
  bool inString = false;
  bool escaped = false;

  // Advances over one byte; true when it stands outside every string (a quote never does).
  bool step(unsigned char c) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        // In the string "a\\" the first backslash sets this and the second clears it, so the quote
        // after them closes the string.
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      return false;
    }
    if (c == '"') {
      inString = true;
      return false;
    }
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    }
    return true;
  }
};

// One pass over the text: strict UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF, no truncated sequence), no NUL byte, and the nesting depth of arrays
// and objects outside of strings. Throws ParseError.
void checkText(const unsigned char* p, std::size_t size) {
  StructureScan scan;
  std::size_t i = 0;
  while (i < size) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      // nlohmann stops reading at a NUL byte; raw NUL is never valid JSON.
      if (c == 0) throw ParseError("Invalid JSON at byte " + std::to_string(i));
      if (scan.step(c) && scan.depth > kMaxDepth) throw ParseError("JSON nested too deeply");
      ++i;
      continue;
    }
    // Multi-byte characters bypass step, so a backslash just before one would stay pending and
    // make the scan miss a closing quote right after it.
    scan.escaped = false;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    // C0 and C1 could only start overlong forms of ASCII, so lead bytes begin at C2. The narrowed
    // second-byte ranges refuse the rest: E0 80 is overlong, ED A0 would start a surrogate, F4 90
    // would lie above U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      throw ParseError("Invalid UTF-8 at byte " + std::to_string(i));
    }
    // The length test comes first because it keeps the reads here and below inside the text: a
    // final E2 leaves 1 byte where 3 are needed.
    if (size - i < length || p[i + 1] < low || p[i + 1] > high) {
      throw ParseError("Invalid UTF-8 at byte " + std::to_string(i));
    }
    for (std::size_t k = 2; k < length; ++k) {
      if (!isContinuation(p[i + k])) throw ParseError("Invalid UTF-8 at byte " + std::to_string(i));
    }
    i += length;
  }
}

}  // namespace

void forEachArrayElement(const QByteArray& bytes, const std::function<void(const Json&)>& element) {
  const char* data = bytes.constData();
  const qsizetype size = bytes.size();
  qsizetype i = 0;
  while (i < size && isJsonSpace(data[i])) ++i;
  if (i == size || data[i] != '[') {
    parse(bytes);  // raises for text that is not JSON
    throw ParseError("Expected a JSON array");
  }
  StructureScan scan;
  scan.step('[');
  ++i;
  qsizetype start = i;
  bool any = false;
  for (; i < size; ++i) {
    const char c = data[i];
    if (!scan.step(static_cast<unsigned char>(c))) continue;
    // step has already counted this byte, so a comma between elements is seen at depth 1 and the
    // array's own closing bracket at depth 0. In [1,[2,3]] the first comma ends the text 1, the
    // inner comma at depth 2 is passed over, and the last bracket ends [2,3].
    const bool separator = (c == ',' && scan.depth == 1) || (c == ']' && scan.depth == 0);
    if (!separator) continue;
    const std::string_view text(data + start, static_cast<std::size_t>(i - start));
    const bool blank = std::all_of(text.begin(), text.end(), isJsonSpace);
    // Blank text is accepted only when no element came before: in [1,] any is already true, so the
    // blank goes to parse, which throws.
    if (c == ']' && blank && !any) break;  // "[]"
    element(parse(text));                  // raises for an empty or broken element
    any = true;
    start = i + 1;
    if (c == ']') break;
  }
  if (i >= size) throw ParseError("Invalid JSON: unterminated array");
  for (++i; i < size; ++i) {
    if (!isJsonSpace(data[i])) throw ParseError("Invalid JSON at byte " + std::to_string(i));
  }
}

// No answer vouches only for the outer structure: [1,] hands over 1 and then an empty text,
// without an error. Exceptions from onElement are not caught here.
std::optional<std::string> splitArrayElements(const QByteArray& bytes,
                                              const std::function<void(std::string_view)>& onElement) {
  std::size_t found = 0;
  const char* data = bytes.constData();
  const qsizetype size = bytes.size();
  qsizetype i = 0;
  while (i < size && isJsonSpace(data[i])) ++i;
  if (i == size || data[i] != '[') {
    try {
      parse(bytes);
      return "Expected a JSON array";
    } catch (const ParseError& error) {
      return error.what();
    }
  }
  StructureScan scan;
  scan.step('[');
  ++i;
  qsizetype start = i;
  for (; i < size; ++i) {
    const char c = data[i];
    // Inside a string only a quote or backslash changes the scan, so other bytes need no step. An
    // escaped byte must take the step below instead, or the quote in \" would end the string.
    if (scan.inString && !scan.escaped) {
      // The bulk of the text: run to the next quote or backslash at once.
      while (i < size && data[i] != '"' && data[i] != '\\') ++i;
      if (i == size) break;
      scan.step(static_cast<unsigned char>(data[i]));
      continue;
    }
    if (!scan.step(static_cast<unsigned char>(c))) continue;
    const bool separator = (c == ',' && scan.depth == 1) || (c == ']' && scan.depth == 0);
    if (!separator) continue;
    const std::string_view text(data + start, static_cast<std::size_t>(i - start));
    const bool blank = std::all_of(text.begin(), text.end(), isJsonSpace);
    if (c == ']' && blank && found == 0) break;  // "[]"
    ++found;
    onElement(text);
    start = i + 1;
    if (c == ']') break;
  }
  if (i >= size) return "Invalid JSON: unterminated array";
  for (++i; i < size; ++i) {
    if (!isJsonSpace(data[i])) return "Invalid JSON at byte " + std::to_string(i);
  }
  return std::nullopt;
}

ArraySplit splitArrayElements(const QByteArray& bytes) {
  ArraySplit out;
  out.error = splitArrayElements(bytes, [&out](std::string_view text) { out.elements.push_back(text); });
  return out;
}

QByteArray dump(const Json& value) {
  const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::strict);
  return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

std::string dumpStd(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::strict); }

Json parse(std::string_view text) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  // Must come before Json::parse: nothing in that call limits nesting, so this check keeps a
  // deeper value from being built.
  checkText(begin, text.size());
  try {
    return Json::parse(text.data(), text.data() + text.size());
  } catch (const nlohmann::json::parse_error& error) {
    throw ParseError("Invalid JSON at byte " + std::to_string(error.byte));
  } catch (const nlohmann::json::exception&) {
    // Reached for errors that are not syntax errors, such as the out_of_range nlohmann raises for
    // 1e999.
    throw ParseError("Invalid JSON");
  }
}

Json parse(const QByteArray& bytes) {
  return parse(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

std::optional<Json> tryParse(std::string_view text) {
  try {
    return parse(text);
  } catch (const ParseError&) {
    return std::nullopt;
  }
}

std::optional<Json> tryParse(const QByteArray& bytes) {
  return tryParse(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

bool isInt(const Json& value) {
  // nlohmann stores parsed integers of 0 and above as unsigned, and is_number_integer is true for
  // them too, so the bound is tested first: 9223372036854775807 passes, 9223372036854775808 does
  // not.
  if (value.is_number_unsigned()) {
    return value.get_ref<const Json::number_unsigned_t&>() <=
           static_cast<Json::number_unsigned_t>(std::numeric_limits<qint64>::max());
  }
  return value.is_number_integer();
}

std::optional<qint64> asInt(const Json& value) {
  if (!isInt(value)) return std::nullopt;
  if (value.is_number_unsigned()) {
    return static_cast<qint64>(value.get_ref<const Json::number_unsigned_t&>());
  }
  return static_cast<qint64>(value.get_ref<const Json::number_integer_t&>());
}

// The pointer leads into object itself, and adding members can invalidate it, since ordered_json
// keeps them in a vector. A member holding JSON null still gives a non-null pointer.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end()) return nullptr;
  return &*it;
}

std::optional<qint64> getInt(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  return asInt(*value);
}

std::optional<QString> getString(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return toQString(value->get_ref<const std::string&>());
}

std::optional<bool> getBool(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

const Json* getObject(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_object() ? value : nullptr;
}

const Json* getArray(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_array() ? value : nullptr;
}

QString toQString(const std::string& utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

std::string toStd(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  return std::string(utf8.constData(), static_cast<std::size_t>(utf8.size()));
}

qsizetype utf16Length(const std::string& utf8) {
  // Every byte that is not a continuation byte starts one code point, and a four-byte
  // sequence (lead byte F0 and above) needs a surrogate pair.
  qsizetype units = 0;
  for (const char ch : utf8) {
    const auto c = static_cast<unsigned char>(ch);
    // For é (C3 A9) the lead byte gives 1 and the second 0; for a character such as F0 9F 98 80
    // the lead byte gives 2 and the rest 0.
    units += static_cast<qsizetype>((c & 0xC0) != 0x80) + static_cast<qsizetype>(c >= 0xF0);
  }
  return units;
}

void addMembers(Json& into, const Json& from) {
  if (!from.is_object()) return;
  // A key already present is overwritten in its place and a new one is appended: {"a":1,"b":2}
  // given {"c":4,"a":3} becomes {"a":3,"b":2,"c":4}.
  for (auto it = from.begin(); it != from.end(); ++it) into[it.key()] = it.value();
}

}  // namespace json
