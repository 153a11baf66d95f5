/*
 * Parses text with simdjson and rebuilds the result as Json. One parser serves successive reads,
 * so an Element must go through toJson, which copies what it needs, before the next read reuses
 * the buffers.
 */
#include "json_fast.h"

#include <cstdint>
#include <string>

namespace json {

// With elementsApart the outer array takes a level of its own: 512 + 1 = 513.
FastReader::FastReader(Nesting nesting)
    : _maxDepth(static_cast<std::size_t>(kMaxDepth) + (nesting == Nesting::elementsApart ? 1 : 0)) {}

std::optional<Element> FastReader::read(std::string_view text, std::size_t allocated) {
  if (!_ready) {
    // The nesting limit is set once; later reads grow the buffers and keep it.
    if (_parser.allocate(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY, _maxDepth) != simdjson::SUCCESS) return std::nullopt;
    _ready = true;
  }
  Element root;
  // The first comparison guards the unsigned subtraction: with allocated 0 and 100 bytes of text
  // it would wrap to a huge number and pass for enough padding.
  const bool copy = allocated < text.size() || allocated - text.size() < kPadding;
  if (_parser.parse(text.data(), text.size(), copy).get(root) != simdjson::SUCCESS) return std::nullopt;
  return root;
}

Json toJson(Element element) {
  using Type = simdjson::dom::element_type;
  switch (element.type()) {
    case Type::ARRAY: {
      const simdjson::dom::array array = element.get_array().value_unsafe();
      Json out = Json::array();
      for (Element child : array) out.push_back(toJson(child));
      return out;
    }
    case Type::OBJECT: {
      const simdjson::dom::object object = element.get_object().value_unsafe();
      Json out = Json::object();
      // Assigning by key lets a repeated key keep its first place: {"a":1,"b":2,"a":3} gives a as
      // 3, then b.
      for (const simdjson::dom::key_value_pair field : object) out[std::string(field.key)] = toJson(field.value);
      return out;
    }
    case Type::INT64: {
      const std::int64_t value = element.get_int64().value_unsafe();
      if (value >= 0) return Json(static_cast<std::uint64_t>(value));
      return Json(value);
    }
    case Type::UINT64:
      return Json(element.get_uint64().value_unsafe());
    case Type::DOUBLE:
      return Json(element.get_double().value_unsafe());
    case Type::STRING:
      return Json(std::string(element.get_string().value_unsafe()));
    case Type::BOOL:
      return Json(element.get_bool().value_unsafe());
    case Type::NULL_VALUE:
      break;
  }
  return Json(nullptr);
}

}  // namespace json
