#include "store/store_loader.h"

#include <QSet>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "arena.h"
#include "crypto.h"
#include "encoding.h"
#include "files.h"
#include "json.h"
#include "json_fast.h"
#include "store/item_reader.h"

namespace store {

namespace {

constexpr std::string_view kHeaderKey = "snapshot";
// Snapshots with more elements than this are parsed in slices of this size on several
// threads.
constexpr std::size_t kSlice = 4'000;

// Runs work(i, state) for i in 0 .. count-1 on up to `threads` threads (the calling one
// among them), each thread with a State of its own; every index runs once. work must not
// throw.
template <typename State, typename Work>
void parallelFor(std::size_t count, int threads, const Work& work) {
  const std::size_t helpers =
      std::min<std::size_t>(count, static_cast<std::size_t>(std::max(threads, 1))) - (count > 0);
  std::atomic<std::size_t> next{0};
  auto drain = [&]() {
    State state;
    for (std::size_t i = next++; i < count; i = next++) work(i, state);
  };
  std::vector<std::thread> pool;
  pool.reserve(helpers);
  for (std::size_t t = 0; t < helpers; ++t) pool.emplace_back(drain);
  drain();
  for (std::thread& thread : pool) thread.join();
}

std::optional<QString> headerBase(const Json& line) {
  if (!line.is_object() || line.size() != 1) return std::nullopt;
  return json::getString(line, kHeaderKey);
}

// The non-empty lines of a text; a line ends at "\n", "\r\n" or a lone "\r".
QList<QByteArrayView> splitLines(const QByteArray& bytes) {
  QList<QByteArrayView> lines;
  const char* data = bytes.constData();
  const qsizetype size = bytes.size();
  qsizetype start = 0;
  for (qsizetype i = 0; i < size; ++i) {
    const char c = data[i];
    if (c != '\n' && c != '\r') continue;
    if (i > start) lines.append(QByteArrayView(data + start, i - start));
    if (c == '\r' && i + 1 < size && data[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (size > start) lines.append(QByteArrayView(data + start, size - start));
  return lines;
}

// Snapshots larger than this are split and parsed at once, slices of kSlice elements
// going to other threads as soon as the split has found them.
constexpr qsizetype kParallelBytes = 1 << 20;

// One slice of a snapshot's elements, parsed.
struct Slice {
  std::vector<std::string_view> texts;
  QList<ChatItem> items;
  std::optional<std::string> error;  // the first element that does not parse
  QSet<QString> found;               // the ids of `named` among the items
};

// Parses one element into `out`; false when it does not parse (the error is kept).
bool parseElement(std::string_view text, const QSet<QString>& named, Slice& out) {
  Json element;
  try {
    element = json::parse(text);
  } catch (const json::ParseError& error) {
    out.error = error.what();
    return false;
  }
  if (!element.is_object()) return true;
  try {
    ChatItem item = ChatItem::fromJson(element);
    if (!named.isEmpty() && named.contains(item.id())) out.found.insert(item.id());
    out.items.append(std::move(item));
  } catch (const std::exception&) {
  }
  return true;
}

void parseSlice(const QSet<QString>& named, Slice& out) {
  out.items.reserve(static_cast<qsizetype>(out.texts.size()));
  for (std::string_view text : out.texts) {
    if (!parseElement(text, named, out)) break;
  }
  out.texts = {};
}

// Parts of a snapshot handed from the thread that splits it to the threads that parse.
template <typename Part>
class PartQueue {
 public:
  void push(Part* part) {
    {
      std::lock_guard lock(_mutex);
      _ready.push_back(part);
    }
    _wake.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(_mutex);
      _closed = true;
    }
    _wake.notify_all();
  }
  // The next part; none once the queue is closed and empty.
  Part* pop() {
    std::unique_lock lock(_mutex);
    _wake.wait(lock, [this] { return !_ready.empty() || _closed; });
    if (_ready.empty()) return nullptr;
    Part* part = _ready.front();
    _ready.pop_front();
    return part;
  }
  // The next part, or none at once when none is waiting.
  Part* tryPop() {
    std::lock_guard lock(_mutex);
    if (_ready.empty()) return nullptr;
    Part* part = _ready.front();
    _ready.pop_front();
    return part;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _wake;
  std::deque<Part*> _ready;
  bool _closed = false;
};

// Splits the snapshot (json::splitArrayElements) into parts of its elements while
// `threads` - 1 other threads take each part off the queue as soon as it is full and
// `parse` it (each with a State of its own); this thread parses what is left after the
// split. `add` puts the next element into a part and says whether that part is full.
// Answers the split's error.
template <typename Part, typename State>
std::optional<std::string> splitAndParse(const QByteArray& bytes, int threads, std::deque<Part>& parts,
                                         const std::function<void(Part&, State&)>& parse,
                                         const std::function<bool(Part&, std::string_view)>& add) {
  PartQueue<Part> queue;
  std::vector<std::thread> pool;
  pool.reserve(static_cast<std::size_t>(std::max(threads - 1, 0)));
  for (int t = 1; t < threads; ++t) {
    pool.emplace_back([&queue, &parse]() {
      State state;
      while (Part* part = queue.pop()) parse(*part, state);
    });
  }
  std::optional<std::string> splitError;
  Part* filling = nullptr;
  try {
    splitError = json::splitArrayElements(bytes, [&](std::string_view text) {
      if (filling == nullptr) filling = &parts.emplace_back();
      if (add(*filling, text)) {
        queue.push(filling);
        filling = nullptr;
      }
    });
    if (filling != nullptr) queue.push(filling);
  } catch (...) {
    queue.close();
    for (std::thread& thread : pool) thread.join();
    throw;
  }
  queue.close();
  // This thread helps with what is left, then waits for the others.
  State state;
  while (Part* part = queue.tryPop()) parse(*part, state);
  for (std::thread& thread : pool) thread.join();
  return splitError;
}

// The snapshot's good items, as json::forEachArrayElement and ChatItem::fromJson give
// them one by one; nothing when it does not parse, with the error that the serial read
// would have met first. `found` gets the ids of `named` that the items carry.
std::optional<std::string> readSnapshotStrictly(const QByteArray& bytes, int threads, const QSet<QString>& named,
                                                QList<ChatItem>& items, QSet<QString>& found) {
  std::deque<Slice> slices;  // in element order; references stay valid as it grows
  std::optional<std::string> splitError;
  if (threads > 1 && bytes.size() > kParallelBytes) {
    struct NoState {};
    splitError = splitAndParse<Slice, NoState>(
        bytes, threads, slices, [&named](Slice& slice, NoState&) { parseSlice(named, slice); },
        [](Slice& slice, std::string_view text) {
          slice.texts.push_back(text);
          return slice.texts.size() == kSlice;
        });
  } else {
    Slice& only = slices.emplace_back();
    bool failed = false;
    splitError = json::splitArrayElements(bytes, [&](std::string_view text) {
      if (!failed) failed = !parseElement(text, named, only);
    });
  }
  for (const Slice& slice : slices) {
    if (slice.error) return slice.error;
  }
  if (splitError) return splitError;
  qsizetype total = 0;
  for (const Slice& slice : slices) total += slice.items.size();
  for (Slice& slice : slices) {
    if (items.isEmpty()) {
      items = std::move(slice.items);
      items.reserve(total);
    } else {
      for (ChatItem& item : slice.items) items.append(std::move(item));
    }
    slice.items = {};
    found.unite(slice.found);
  }
  return std::nullopt;
}

// ---- The fast way: simdjson's documents read straight into items ----
//
// json::FastReader vouches for the text of the files this store writes; ItemReader then
// reads each item from the parsed document as ChatItem::fromJson reads its JSON form.
// Text the reader does not vouch for takes the strict way above, which decides and
// explains.

// One element of a snapshot into `out`, as parseElement takes it.
void takeElement(json::Element element, const QSet<QString>& named, ItemReader& reader, QList<ChatItem>& out,
                 QSet<QString>& found) {
  if (!element.is_object()) return;
  std::optional<ChatItem> item;
  try {
    item = reader.read(element.get_object().value_unsafe());
  } catch (const std::exception&) {
  }
  if (!item) return;
  if (!named.isEmpty() && named.contains(item->id())) found.insert(item->id());
  out.append(std::move(*item));
}

// What one thread of the load keeps from one conversation to the next: the readers and
// the files' texts, whose buffers grow to the largest text and are reused (fresh memory
// costs a page fault for every page of it, much more than reading what is written there).
// The items it reads take their bodies, ids and texts from the arena, in huge pages.
struct Readers {
  arena::Scope inArena;
  json::FastReader snapshot{json::FastReader::Nesting::elementsApart};
  json::FastReader line;
  QByteArray snapshotText;
  QByteArray journalText;
};

// Snapshots larger than this are read in chunks of about this many bytes of elements:
// the parser's buffers (some times the text's size) then stay small, in the cache and
// reused, where a fresh page costs more than reading what is on it.
constexpr std::size_t kChunkBytes = 1 << 20;

// A run of a snapshot's elements (with the commas between them), read the fast way.
struct Chunk {
  const char* begin = nullptr;
  const char* end = nullptr;
  QList<ChatItem> items;
  QSet<QString> found;  // the ids of `named` among the items
  bool vouched = false;
  std::exception_ptr failure;
};

// What a thread reading chunks keeps from one to the next.
struct ChunkReader {
  arena::Scope inArena;
  json::FastReader reader{json::FastReader::Nesting::elementsApart};
  ItemReader items;
  std::string text;  // "[" + the chunk + "]"
};

void readElements(simdjson::dom::array array, const QSet<QString>& named, ItemReader& reader, QList<ChatItem>& items,
                  QSet<QString>& found) {
  items.reserve(items.size() + static_cast<qsizetype>(array.size()));
  for (json::Element element : array) takeElement(element, named, reader, items, found);
}

void readChunk(Chunk& chunk, const QSet<QString>& named, ChunkReader& state) {
  try {
    const std::size_t size = static_cast<std::size_t>(chunk.end - chunk.begin);
    state.text.reserve(size + 2 + json::FastReader::kPadding);
    state.text.assign(1, '[');
    state.text.append(chunk.begin, size);
    state.text.push_back(']');
    const std::optional<json::Element> root = state.reader.read(state.text, state.text.capacity());
    if (!root || !root->is_array()) return;
    readElements(root->get_array().value_unsafe(), named, state.items, chunk.items, chunk.found);
    chunk.vouched = true;
  } catch (...) {
    chunk.failure = std::current_exception();
  }
}

// The snapshot's good items read the fast way; false, with nothing taken, when the reader
// does not vouch for the text. A big snapshot is read in chunks, on several threads when
// there are.
bool readVouchedSnapshot(const QByteArray& bytes, int threads, const QSet<QString>& named, Readers& readers,
                         QList<ChatItem>& items, QSet<QString>& found) {
  // The form this store writes. Before a "[" the strict read decides (a byte-order mark
  // there is refused, white space is not).
  if (bytes.isEmpty() || bytes.front() != '[') return false;
  if (static_cast<std::size_t>(bytes.size()) <= kChunkBytes) {
    const std::optional<json::Element> root =
        readers.snapshot.read(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                              static_cast<std::size_t>(bytes.capacity()));
    if (!root || !root->is_array()) return false;
    ItemReader reader;
    readElements(root->get_array().value_unsafe(), named, reader, items, found);
    return true;
  }
  // The elements found by the strict split, each chunk parsed as an array of its own.
  std::deque<Chunk> chunks;
  const std::optional<std::string> splitError = splitAndParse<Chunk, ChunkReader>(
      bytes, threads, chunks, [&named](Chunk& chunk, ChunkReader& state) { readChunk(chunk, named, state); },
      [](Chunk& chunk, std::string_view text) {
        if (chunk.begin == nullptr) chunk.begin = text.data();
        chunk.end = text.data() + text.size();
        return static_cast<std::size_t>(chunk.end - chunk.begin) >= kChunkBytes;
      });
  if (splitError) return false;
  qsizetype total = 0;
  for (const Chunk& chunk : chunks) {
    if (chunk.failure) std::rethrow_exception(chunk.failure);
    if (!chunk.vouched) return false;
    total += chunk.items.size();
  }
  items.reserve(total);
  for (Chunk& chunk : chunks) {
    for (ChatItem& item : chunk.items) items.append(std::move(item));
    chunk.items = {};
    found.unite(chunk.found);
  }
  return true;
}

std::optional<std::string> readSnapshotItems(const QByteArray& bytes, int threads, const QSet<QString>& named,
                                             Readers& readers, QList<ChatItem>& items, QSet<QString>& found) {
  if (readVouchedSnapshot(bytes, threads, named, readers, items, found)) return std::nullopt;
  return readSnapshotStrictly(bytes, threads, named, items, found);
}

// ---- The journal ----

// What one line of a journal holds.
struct JournalLine {
  enum class Kind { damaged, header, item };
  Kind kind = Kind::damaged;
  QString base;  // header: the digest of the snapshot it names
  std::optional<ChatItem> item;
};

// A line parsed strictly: the header {"snapshot": "<digest>"} (an object of that one
// member), an item, or damage. `named` gets the line's id when it is an object with one.
JournalLine strictLine(std::string_view text, QSet<QString>& named) {
  JournalLine line;
  const std::optional<Json> doc = json::tryParse(text);
  if (!doc || !doc->is_object()) return line;
  if (auto id = json::getString(*doc, "id")) named.insert(*id);
  if (auto base = headerBase(*doc)) {
    line.kind = JournalLine::Kind::header;
    line.base = *base;
    return line;
  }
  try {
    line.item = ChatItem::fromJson(*doc);
    line.kind = JournalLine::Kind::item;
  } catch (const std::exception&) {
  }
  return line;
}

// The same line read the fast way, when the reader vouches for it.
JournalLine readLine(std::string_view text, std::size_t allocated, Readers& readers, ItemReader& reader,
                     QSet<QString>& named) {
  const std::optional<json::Element> root = readers.line.read(text, allocated);
  if (!root) return strictLine(text, named);
  JournalLine line;
  if (!root->is_object()) return line;
  const simdjson::dom::object object = root->get_object().value_unsafe();
  if (auto id = ItemReader::lastString(object, "id")) named.insert(*id);
  // One member, however often it is repeated, is the header when its last value is a string.
  bool onlyHeaderKey = object.begin() != object.end();
  for (const simdjson::dom::key_value_pair field : object) onlyHeaderKey = onlyHeaderKey && field.key == kHeaderKey;
  if (onlyHeaderKey) {
    if (auto base = ItemReader::lastString(object, kHeaderKey)) {
      line.kind = JournalLine::Kind::header;
      line.base = *base;
      return line;
    }
  }
  try {
    line.item = reader.read(object);
  } catch (const std::exception&) {
  }
  if (line.item) line.kind = JournalLine::Kind::item;
  return line;
}

// A journal read and parsed, not yet applied.
struct JournalText {
  QByteArrayView bytes;  // the thread's journal buffer
  QList<QByteArrayView> lines;
  std::vector<JournalLine> read;
  QSet<QString> named;  // the ids the lines carry
};

// Reads and parses the journal; false when there is nothing to apply (none, empty, or
// unreadable, which `out` then says).
bool readJournal(const QString& path, Readers& readers, ChatRead& out, JournalText& journal) {
  constexpr auto kPadding = static_cast<qsizetype>(json::FastReader::kPadding);
  QByteArray& bytes = readers.journalText;
  try {
    if (!files::readIfExistsInto(path, bytes, kPadding)) return false;
  } catch (const files::FileError& error) {
    out.journalError = QString::fromUtf8(error.what());
    return false;
  }
  if (bytes.isEmpty()) return false;
  out.journalPresent = true;
  // The lines are read in place: the rest of the text, and some room after it, follow each.
  bytes.reserve(bytes.size() + kPadding);
  journal.bytes = QByteArrayView(bytes);
  journal.lines = splitLines(bytes);
  journal.read.reserve(static_cast<std::size_t>(journal.lines.size()));
  const char* end = bytes.constData() + bytes.capacity();
  ItemReader reader;
  for (const QByteArrayView& line : journal.lines) {
    const std::string_view text(line.data(), static_cast<std::size_t>(line.size()));
    journal.read.push_back(readLine(text, static_cast<std::size_t>(end - line.data()), readers, reader, journal.named));
  }
  return true;
}

// Applies the journal over the snapshot's items. `ids`: the ids of the journal that are
// in the snapshot already; only those can be replaced, every other item is inserted.
void applyJournal(JournalText& journal, ChatRead& out, bool snapshotTrusted, QSet<QString>& ids) {
  bool lastGood = false;
  for (std::size_t i = 0; i < journal.read.size(); ++i) {
    ++out.journalLines;
    JournalLine& line = journal.read[i];
    lastGood = line.kind != JournalLine::Kind::damaged;
    if (line.kind == JournalLine::Kind::header) {
      // Only the first line names the snapshot; a header anywhere else is no item.
      if (i == 0 && snapshotTrusted && line.base != out.digest) out.stale = true;
    } else if (line.kind == JournalLine::Kind::damaged) {
      ++out.damagedLines;
    } else if (!out.stale) {
      applyToList(out.items, std::move(*line.item), &ids);
    }
  }
  // A last line without its line feed was cut short by a crash in the middle of an
  // append, unless it reads as a whole record.
  const char last = journal.bytes.back();
  if (last != '\n' && last != '\r') {
    if (lastGood) {
      out.needsBreak = true;
    } else {
      out.cutTo = journal.lines.isEmpty() ? 0 : journal.lines.last().data() - journal.bytes.constData();
    }
  }
}

void readChat(const ChatFiles& files, int threads, Readers& readers, ChatRead& out) {
  out.key = files.key;
  constexpr auto kPadding = static_cast<qsizetype>(json::FastReader::kPadding);
  QByteArray& text = readers.snapshotText;
  bool exists = false;
  try {
    exists = files::readIfExistsInto(files.snapshot, text, kPadding);
  } catch (const files::FileError& error) {
    // The conversation is not loaded, and its journal is not read.
    out.snapshot = ChatRead::Snapshot::unreadable;
    out.snapshotError = QString::fromUtf8(error.what());
    return;
  }
  const QByteArray* bytes = exists ? &text : nullptr;
  // Room for the fast reader to read the text in place (only a file that grew while it was
  // read lacks it). A big snapshot's digest is taken beside the rest.
  if (bytes) text.reserve(text.size() + kPadding);
  std::thread digesting;
  if (bytes) {
    if (threads > 1 && bytes->size() > (4 << 20)) {
      digesting = std::thread([&out, bytes]() { out.digest = snapshotDigest(*bytes); });
    } else {
      out.digest = snapshotDigest(*bytes);
    }
  }
  auto joinDigest = [&digesting]() {
    if (digesting.joinable()) digesting.join();
  };
  // The journal first: the snapshot's parse then notes which of its ids are there.
  JournalText journal;
  QSet<QString> ids;
  bool journalToApply = false;
  try {
    journalToApply = readJournal(files.journal, readers, out, journal);
    if (bytes) {
      const std::optional<std::string> failed =
          readSnapshotItems(*bytes, threads, journal.named, readers, out.items, ids);
      if (failed) {
        out.snapshot = ChatRead::Snapshot::damaged;
        out.snapshotError = QString::fromStdString(*failed);
        out.items.clear();
        ids.clear();
      } else {
        out.snapshot = ChatRead::Snapshot::ok;
      }
    }
  } catch (...) {
    joinDigest();
    throw;
  }
  joinDigest();
  if (journalToApply) applyJournal(journal, out, out.snapshot == ChatRead::Snapshot::ok, ids);
}

}  // namespace

QString snapshotDigest(const QByteArray& bytes) { return encoding::hexEncode(crypto::sha256(bytes).left(16)); }

int loadThreads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 1u, 8u));
}

void applyToList(QList<ChatItem>& list, ChatItem item, QSet<QString>* ids) {
  if (ids == nullptr || ids->contains(item.id())) {
    // Ids of one length are told apart within their first units: memcmp, not a string order.
    const QString& id = item.id();
    const std::size_t bytes = sizeof(QChar) * static_cast<std::size_t>(id.size());
    for (qsizetype i = list.size() - 1; i >= 0; --i) {
      const QString& other = list[i].id();
      if (other.size() == id.size() && std::memcmp(other.constData(), id.constData(), bytes) == 0) {
        list[i] = std::move(item);
        return;
      }
    }
  }
  qsizetype position = 0;
  for (qsizetype i = list.size() - 1; i >= 0; --i) {
    if (list[i].ts() <= item.ts()) {
      position = i + 1;
      break;
    }
  }
  if (ids) ids->insert(item.id());
  list.insert(position, std::move(item));
}

std::vector<ChatRead> readChats(const std::vector<ChatFiles>& chats, int threads) {
  std::vector<ChatRead> out(chats.size());
  // The threads share the conversations out; each splits its snapshots among threads of its
  // own only when there are fewer conversations than threads (more threads than cores only
  // take turns, each with buffers of its own).
  const int count = static_cast<int>(std::min<std::size_t>(chats.size(), static_cast<std::size_t>(INT_MAX)));
  const int perChat = count > 0 ? std::max(1, threads / count) : 1;
  auto work = [&](std::size_t i, Readers& readers) {
    try {
      readChat(chats[i], perChat, readers, out[i]);
    } catch (...) {
      // Out of memory and the like: raised by the store as the serial load would.
      out[i].failure = std::current_exception();
    }
  };
  parallelFor<Readers>(chats.size(), chats.size() > 1 ? threads : 1, work);
  return out;
}

}  // namespace store
