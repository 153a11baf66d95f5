// Any bytes through the strict JSON reader: it either refuses them with ParseError or
// gives a value that writes out and reads back to the same value. The fast reader
// vouches only for bytes that the strict reader reads to the same value, as one document
// and as an array whose elements are parsed apart.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "json.h"
#include "json_fast.h"

namespace {

void checkStrings(const Json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (json::utf16Length(text) != json::toQString(text).size()) std::abort();
  } else if (value.is_structured()) {
    for (const auto& [key, member] : value.items()) {
      if (value.is_object() && json::utf16Length(key) != json::toQString(key).size()) std::abort();
      checkStrings(member);
    }
  }
}

void checkFastReaders(std::string_view text, const std::optional<Json>& value) {
  static json::FastReader document;
  static json::FastReader apart(json::FastReader::Nesting::elementsApart);
  if (const std::optional<json::Element> root = document.read(text)) {
    if (!value || json::toJson(*root) != *value || json::dump(json::toJson(*root)) != json::dump(*value)) std::abort();
  }
  if (const std::optional<json::Element> root = apart.read(text); root && root->is_array()) {
    const Json fast = json::toJson(*root);
    std::size_t at = 0;
    try {
      json::forEachArrayElement(QByteArray(text.data(), static_cast<qsizetype>(text.size())), [&](const Json& element) {
        if (at >= fast.size() || fast[at] != element) std::abort();
        ++at;
      });
    } catch (const json::ParseError&) {
      std::abort();
    }
    if (at != fast.size()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<Json> value = json::tryParse(text);
  checkFastReaders(text, value);
  if (!value) return 0;
  const QByteArray written = json::dump(*value);
  const Json again = json::parse(written);
  if (json::dump(again) != written) std::abort();
  if (json::isInt(*value) != json::asInt(*value).has_value()) std::abort();
  checkStrings(*value);
  return 0;
}
