// Any bytes through the strict JSON reader: it either refuses them with ParseError or
// gives a value that writes out and reads back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "json.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<Json> value = json::tryParse(text);
  if (!value) return 0;
  const QByteArray written = json::dump(*value);
  const Json again = json::parse(written);
  if (json::dump(again) != written) std::abort();
  if (json::isInt(*value) != json::asInt(*value).has_value()) std::abort();
  checkStrings(*value);
  return 0;
}
