#include "store/store_loader.h"

#include <QSet>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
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

// One slice of a snapshot's elements, parsed.
struct Slice {
  QList<ChatItem> items;
  std::optional<std::string> error;  // the first element that does not parse
};

void parseSlice(const std::vector<std::string_view>& elements, std::size_t from, std::size_t to, Slice& out) {
  out.items.reserve(static_cast<qsizetype>(to - from));
  for (std::size_t i = from; i < to; ++i) {
    Json element;
    try {
      element = json::parse(elements[i]);
    } catch (const json::ParseError& error) {
      out.error = error.what();
      return;
    }
    if (!element.is_object()) continue;
    try {
      out.items.append(ChatItem::fromJson(element));
    } catch (const std::exception&) {
    }
  }
}

// The snapshot's good items, as json::forEachArrayElement and ChatItem::fromJson give
// them one by one; nothing when it does not parse, with the error that the serial read
// would have met first.
std::optional<std::string> readSnapshotItems(const QByteArray& bytes, int threads, QList<ChatItem>& items) {
  const json::ArraySplit split = json::splitArrayElements(bytes);
  const std::size_t count = split.elements.size();
  const std::size_t slices = std::max<std::size_t>(1, (count + kSlice - 1) / kSlice);
  std::vector<Slice> parsed(slices);
  auto work = [&](std::size_t s) {
    parseSlice(split.elements, s * kSlice, std::min(count, (s + 1) * kSlice), parsed[s]);
  };
  if (slices > 1 && threads > 1) {
    parallelFor(slices, threads, work);
  } else {
    for (std::size_t s = 0; s < slices; ++s) work(s);
  }
  for (const Slice& slice : parsed) {
    if (slice.error) return slice.error;
  }
  if (split.error) return split.error;
  qsizetype total = 0;
  for (const Slice& slice : parsed) total += slice.items.size();
  items.reserve(total);
  for (Slice& slice : parsed) {
    if (items.isEmpty()) {
      items = std::move(slice.items);
      items.reserve(total);
    } else {
      for (ChatItem& item : slice.items) items.append(std::move(item));
    }
    slice.items = {};
  }
  return std::nullopt;
}

void readJournal(const QString& path, ChatRead& out, bool snapshotTrusted) {
  std::optional<QByteArray> bytes;
  try {
    bytes = files::readIfExists(path);
  } catch (const files::FileError& error) {
    out.journalError = QString::fromUtf8(error.what());
    return;
  }
  if (!bytes || bytes->isEmpty()) return;
  out.journalPresent = true;

  const QList<QByteArrayView> lines = splitLines(*bytes);
  std::vector<std::optional<Json>> docs;
  docs.reserve(static_cast<std::size_t>(lines.size()));
  // The ids the journal names that are in the snapshot already: only those can be
  // replaced, every other item of the journal is inserted.
  QSet<QString> named;
  for (const QByteArrayView& line : lines) {
    docs.push_back(json::tryParse(std::string_view(line.data(), static_cast<std::size_t>(line.size()))));
    if (docs.back() && docs.back()->is_object()) {
      if (auto id = json::getString(*docs.back(), "id")) named.insert(*id);
    }
  }
  QSet<QString> ids;
  if (!named.isEmpty()) {
    for (const ChatItem& item : out.items) {
      if (named.contains(item.id())) ids.insert(item.id());
    }
  }

  bool lastGood = false;
  for (qsizetype i = 0; i < lines.size(); ++i) {
    ++out.journalLines;
    lastGood = false;
    const std::optional<Json>& doc = docs[static_cast<std::size_t>(i)];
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
  const char last = bytes->back();
  if (last != '\n' && last != '\r') {
    if (lastGood) {
      out.needsBreak = true;
    } else {
      out.cutTo = lines.isEmpty() ? 0 : lines.last().data() - bytes->constData();
    }
  }
}

void readChat(const ChatFiles& files, int threads, ChatRead& out) {
  out.key = files.key;
  std::optional<QByteArray> bytes;
  try {
    bytes = files::readIfExists(files.snapshot);
  } catch (const files::FileError& error) {
    out.snapshot = ChatRead::Snapshot::unreadable;
    out.snapshotError = QString::fromUtf8(error.what());
    return;
  }
  if (bytes) {
    // A big snapshot's digest is taken beside its parse.
    std::thread digesting;
    if (threads > 1 && bytes->size() > (4 << 20)) {
      digesting = std::thread([&out, &bytes]() { out.digest = snapshotDigest(*bytes); });
    } else {
      out.digest = snapshotDigest(*bytes);
    }
    std::optional<std::string> failed;
    try {
      failed = readSnapshotItems(*bytes, threads, out.items);
    } catch (...) {
      if (digesting.joinable()) digesting.join();
      throw;
    }
    if (digesting.joinable()) digesting.join();
    if (auto error = failed) {
      out.snapshot = ChatRead::Snapshot::damaged;
      out.snapshotError = QString::fromStdString(*error);
      out.items.clear();
    } else {
      out.snapshot = ChatRead::Snapshot::ok;
    }
    bytes.reset();
  }
  readJournal(files.journal, out, out.snapshot == ChatRead::Snapshot::ok);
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
