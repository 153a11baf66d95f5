#pragma once
// store::ItemReader: conversation items read straight from a document of
// json::FastReader, as ChatItem::fromJson reads the Json of the same text.
//
// The plain members (id, peer, out, ts, text, author, status and the flags), the file and
// the reply are read from the document itself; the rarer ones (env, rx, rxc, mentions,
// card) are turned into Json and read by the records' own readers. In the arena of the
// thread's load an item's id, text and the strings of its file and reply are decoded into
// one block beside the item's body (ChatItem::inArena); in the heap the id and the text
// share a block. A repeated key counts with its last value, as in the Json. test_store
// holds the two readings together over every member and its odd forms; a change to
// ChatItem::fromJson belongs here too.
#include <QString>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "json_fast.h"
#include "records/models.h"

namespace store {

class ItemReader {
 public:
  // The item; nothing for a record that ChatItem::fromJson rejects, which raises
  // models::RecordError for some of them as fromJson does.
  std::optional<ChatItem> read(simdjson::dom::object object);

  // The value of the object's last member named `key`, when that value is a string.
  static std::optional<QString> lastString(simdjson::dom::object object, std::string_view key);

 private:
  // Items that name the same peer as the one before share its text.
  QString _peerOf(std::string_view utf8);
  // What ReplyRef::tryParse reads of the value's Json, its id still as the document holds it
  // and a preview that needs no clipping decoded into `clipped`.
  struct ReplyParts {
    ReplyRef ref;  // without its id, and without such a preview
    std::string_view id;
    std::size_t previewUnits = 0;
    std::array<char16_t, models::kMaxReplyPreview> clipped;
  };
  // The authors that replies quote repeat within a conversation: one that names the same
  // peer as the last one kept shares its text.
  std::optional<ReplyParts> _replyOf(json::Element value);

  std::string _peerBytes;
  QString _peer;
  std::string _replyAuthorBytes;
  QString _replyAuthor;
};

}  // namespace store
