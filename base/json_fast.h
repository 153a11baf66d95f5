#pragma once
// Reading large JSON documents fast: simdjson's DOM parser held to the rules of json::parse.
//
// FastReader::read gives a parsed document only for text that json::parse accepts too and
// reads to the same values (toJson); for any other text it gives nothing, and the caller
// asks json::parse, which decides and says why. A caller that falls back to json::parse on
// nothing therefore behaves exactly as one that only calls json::parse, while the files
// this program writes itself take the fast way.
//
// `json_fast`: `json::FastReader`, simdjson's DOM parser held to the strict parse: it vouches only for text that
// `json::parse` (or, for an array read element by element, `forEachArrayElement`) accepts and reads to the same values
// (`json::toJson`), and gives nothing for any other text, which the caller then hands to the strict parse for its
// verdict and message; buffers are kept from one text to the next
#include <optional>
#include <string_view>
// Qt's moc cannot read simdjson's header, and needs nothing from it.
#ifndef Q_MOC_RUN
#include <simdjson.h>
#endif

#include "json.h"

namespace json {

using Element = simdjson::dom::element;

class FastReader {
 public:
  // How the text is read by the strict parse it stands for: as one document (json::parse,
  // nesting at most kMaxDepth deep), or, when its root is an array, element by element
  // (forEachArrayElement, splitArrayElements: each element nesting at most kMaxDepth deep).
  enum class Nesting { document, elementsApart };

  explicit FastReader(Nesting nesting = Nesting::document);
  FastReader(const FastReader&) = delete;
  FastReader& operator=(const FastReader&) = delete;

  // Bytes that must be readable beyond the text for it to be read where it is.
  static constexpr std::size_t kPadding = simdjson::SIMDJSON_PADDING;

  // The root of the document, valid until the next read or the reader's end. Nothing for
  // text that is not JSON, nests too deeply, or might read otherwise through json::parse.
  // `allocated`: how many bytes from text.data() may be read; with kPadding of them beyond
  // the text it is read in place, otherwise copied first. The buffers grow to the largest
  // text read and are kept for the next one.
  std::optional<Element> read(std::string_view text, std::size_t allocated = 0);

 private:
  simdjson::dom::parser _parser;
  bool _ready = false;
  std::size_t _maxDepth;
};

// The value as json::parse reads the same text: members in the text's order, a repeated
// key in the place of its first occurrence with the value of its last, integers of 0 and
// above unsigned (json::parse gives "-0" a signed 0, equal to this one).
Json toJson(Element element);

}  // namespace json
