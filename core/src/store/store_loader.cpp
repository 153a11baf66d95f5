#include "store/store_loader.h"

#include <QSet>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "crypto.h"
#include "encoding.h"
#include "files.h"
#include "json.h"

namespace store {

namespace {

constexpr std::string_view kHeaderKey = "snapshot";
// Snapshots with more elements than this are parsed in slices of this size on several
// threads.
constexpr std::size_t kSlice = 4'000;

// Runs work(0 .. count-1) on up to `threads` threads (the calling one among them); every
// index runs once. work must not throw.
void parallelFor(std::size_t count, int threads, const std::function<void(std::size_t)>& work) {
  const std::size_t helpers =
      std::min<std::size_t>(count, static_cast<std::size_t>(std::max(threads, 1))) - (count > 0);
  std::atomic<std::size_t> next{0};
  auto drain = [&]() {
    for (std::size_t i = next++; i < count; i = next++) work(i);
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

// Slices handed from the thread that splits to the threads that parse.
class SliceQueue {
 public:
  void push(Slice* slice) {
    {
      std::lock_guard lock(_mutex);
      _ready.push_back(slice);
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
  // The next slice; none once the queue is closed and empty.
  Slice* pop() {
    std::unique_lock lock(_mutex);
    _wake.wait(lock, [this] { return !_ready.empty() || _closed; });
    if (_ready.empty()) return nullptr;
    Slice* slice = _ready.front();
    _ready.pop_front();
    return slice;
  }
  // The next slice, or none at once when none is waiting.
  Slice* tryPop() {
    std::lock_guard lock(_mutex);
    if (_ready.empty()) return nullptr;
    Slice* slice = _ready.front();
    _ready.pop_front();
    return slice;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _wake;
  std::deque<Slice*> _ready;
  bool _closed = false;
};

// The snapshot's good items, as json::forEachArrayElement and ChatItem::fromJson give
// them one by one; nothing when it does not parse, with the error that the serial read
// would have met first. `found` gets the ids of `named` that the items carry.
std::optional<std::string> readSnapshotItems(const QByteArray& bytes, int threads, const QSet<QString>& named,
                                             QList<ChatItem>& items, QSet<QString>& found) {
  std::deque<Slice> slices;  // in element order; references stay valid as it grows
  std::optional<std::string> splitError;
  if (threads > 1 && bytes.size() > kParallelBytes) {
    SliceQueue queue;
    auto parseFromQueue = [&queue, &named]() {
      while (Slice* slice = queue.pop()) parseSlice(named, *slice);
    };
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(threads - 1));
    for (int t = 1; t < threads; ++t) pool.emplace_back(parseFromQueue);
    Slice* filling = nullptr;
    try {
      splitError = json::splitArrayElements(bytes, [&](std::string_view text) {
        if (filling == nullptr) {
          filling = &slices.emplace_back();
          filling->texts.reserve(kSlice);
        }
        filling->texts.push_back(text);
        if (filling->texts.size() == kSlice) {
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
    while (Slice* slice = queue.tryPop()) parseSlice(named, *slice);
    for (std::thread& thread : pool) thread.join();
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

// A journal read and parsed, not yet applied.
struct JournalText {
  QByteArray bytes;
  QList<QByteArrayView> lines;
  std::vector<std::optional<Json>> docs;
  QSet<QString> named;  // the ids the lines carry
};

// Reads and parses the journal; false when there is nothing to apply (none, empty, or
// unreadable, which `out` then says).
bool readJournal(const QString& path, ChatRead& out, JournalText& journal) {
  std::optional<QByteArray> bytes;
  try {
    bytes = files::readIfExists(path);
  } catch (const files::FileError& error) {
    out.journalError = QString::fromUtf8(error.what());
    return false;
  }
  if (!bytes || bytes->isEmpty()) return false;
  out.journalPresent = true;
  journal.bytes = std::move(*bytes);
  journal.lines = splitLines(journal.bytes);
  journal.docs.reserve(static_cast<std::size_t>(journal.lines.size()));
  for (const QByteArrayView& line : journal.lines) {
    journal.docs.push_back(json::tryParse(std::string_view(line.data(), static_cast<std::size_t>(line.size()))));
    if (journal.docs.back() && journal.docs.back()->is_object()) {
      if (auto id = json::getString(*journal.docs.back(), "id")) journal.named.insert(*id);
    }
  }
  return true;
}

// Applies the journal over the snapshot's items. `ids`: the ids of the journal that are
// in the snapshot already; only those can be replaced, every other item is inserted.
void applyJournal(const JournalText& journal, ChatRead& out, bool snapshotTrusted, QSet<QString>& ids) {
  bool lastGood = false;
  for (qsizetype i = 0; i < journal.lines.size(); ++i) {
    ++out.journalLines;
    lastGood = false;
    const std::optional<Json>& doc = journal.docs[static_cast<std::size_t>(i)];
    if (doc) {
      if (auto base = headerBase(*doc)) {
        // Only the first line names the snapshot; a header anywhere else is no item.
        if (i == 0 && snapshotTrusted && *base != out.digest) out.stale = true;
        lastGood = true;
        continue;
      }
    }
    if (!doc || !doc->is_object()) {
      ++out.damagedLines;
      continue;
    }
    try {
      ChatItem item = ChatItem::fromJson(*doc);
      lastGood = true;
      if (!out.stale) applyToList(out.items, std::move(item), &ids);
    } catch (const std::exception&) {
      ++out.damagedLines;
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

void readChat(const ChatFiles& files, int threads, ChatRead& out) {
  out.key = files.key;
  std::optional<QByteArray> bytes;
  try {
    bytes = files::readIfExists(files.snapshot);
  } catch (const files::FileError& error) {
    // The conversation is not loaded, and its journal is not read.
    out.snapshot = ChatRead::Snapshot::unreadable;
    out.snapshotError = QString::fromUtf8(error.what());
    return;
  }
  // A big snapshot's digest is taken beside the rest.
  std::thread digesting;
  if (bytes) {
    if (threads > 1 && bytes->size() > (4 << 20)) {
      digesting = std::thread([&out, &bytes]() { out.digest = snapshotDigest(*bytes); });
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
    journalToApply = readJournal(files.journal, out, journal);
    if (bytes) {
      const std::optional<std::string> failed = readSnapshotItems(*bytes, threads, journal.named, out.items, ids);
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
  bytes.reset();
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
    for (qsizetype i = list.size() - 1; i >= 0; --i) {
      if (list[i].id() == item.id()) {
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
  auto work = [&](std::size_t i) {
    try {
      readChat(chats[i], threads, out[i]);
    } catch (...) {
      // Out of memory and the like: raised by the store as the serial load would.
      out[i].failure = std::current_exception();
    }
  };
  if (threads > 1 && chats.size() > 1) {
    parallelFor(chats.size(), threads, work);
  } else {
    for (std::size_t i = 0; i < chats.size(); ++i) work(i);
  }
  return out;
}

}  // namespace store
