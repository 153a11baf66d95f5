// ChatStore: the sealed mail held for other peers, kept as an index in memory, an array per
// peer on disk and a journal of what changed since the array was written.
#include "store/store.h"

#include <QFileInfo>
#include <QPointer>

#include "files.h"
#include "json_fast.h"
#include "store/app_log.h"

namespace {

QString stringOf(const Json& object, std::string_view key) { return json::getString(object, key).value_or(QString()); }

// One object of a parsed relay file, as HeldMail::of reads its Json.
std::optional<HeldMail> heldOf(json::Element element) {
  simdjson::dom::object object;
  if (element.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
  HeldMail held;
  held.size = 2;
  for (const auto field : object) {
    held.size += qint64(field.key.size()) + 4;
    std::string_view text;
    const bool isString = field.value.get_string().get(text) == simdjson::SUCCESS;
    held.size += isString ? qint64(text.size()) + 2 : 20;
    const QString value = isString ? QString::fromUtf8(text.data(), qsizetype(text.size())) : QString();
    if (field.key == "id") held.id = value;
    if (field.key == "from") held.from = value;
    if (field.key == "ts") {
      int64_t ms = 0;
      held.ts = field.value.get_int64().get(ms) == simdjson::SUCCESS ? std::optional<qint64>(ms) : std::nullopt;
    }
  }
  return held;
}

// The keys a drop line names, or none when the line is no drop line.
std::optional<QStringList> droppedKeys(const Json& line) {
  const Json* drop = json::getArray(line, "drop");
  if (!drop || line.size() != 1) return std::nullopt;
  QStringList keys;
  for (const Json& pair : *drop) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) continue;
    keys.append(json::toQString(pair[0].get<std::string>()) + u'\n' + json::toQString(pair[1].get<std::string>()));
  }
  return keys;
}

QByteArray dropLine(const QList<HeldMail>& gone) {
  Json pairs = Json::array();
  for (const HeldMail& held : gone) pairs.push_back(Json::array({json::toStd(held.id), json::toStd(held.from)}));
  Json line = Json::object();
  line["drop"] = std::move(pairs);
  return json::dump(line) + '\n';
}

// The whole lines of a journal's text (a torn last line is left out), and whether it ends
// in a torn line.
QList<QByteArray> journalLines(const QByteArray& text, bool* torn) {
  QList<QByteArray> lines = text.split('\n');
  *torn = !text.isEmpty() && !text.endsWith('\n');
  if (!lines.isEmpty()) lines.removeLast();  // after the last line feed: empty, or the torn line
  return lines;
}

// Applies a journal line to the index: a put of a key not held appends it, a drop removes
// the first entry of each key it names; other lines change nothing.
void applyLine(QList<HeldMail>& held, const QByteArray& line) {
  if (line.isEmpty()) return;
  const std::optional<Json> value = json::tryParse(line);
  if (!value || !value->is_object()) return;
  if (const std::optional<QStringList> keys = droppedKeys(*value)) {
    for (const QString& key : *keys)
      for (qsizetype i = 0; i < held.size(); ++i)
        if (held[i].key() == key) {
          held.removeAt(i);
          break;
        }
    return;
  }
  const HeldMail put = HeldMail::of(*value);
  for (const HeldMail& other : held)
    if (other.key() == put.key()) return;
  held.append(put);
}

}  // namespace

HeldMail HeldMail::of(const Json& sealed) {
  return HeldMail{stringOf(sealed, "id"), stringOf(sealed, "from"), json::getInt(sealed, "ts"), sizeOf(sealed)};
}

qint64 HeldMail::sizeOf(const Json& sealed) {
  qint64 size = 2;
  if (!sealed.is_object()) return size;
  for (auto it = sealed.begin(); it != sealed.end(); ++it) {
    size += qint64(it.key().size()) + 4;
    size += it->is_string() ? qint64(it->get_ref<const std::string&>().size()) + 2 : 20;
  }
  return size;
}

QString ChatStore::relayJournalPath(const QString& peerId) const {
  return dataDir + QStringLiteral("/relay/") + peerId + QStringLiteral(".log");
}

// ---------------------------------------------------------------------------------------
// Loading: the index only

void ChatStore::_indexRelay(const QString& peerId, const QString& snapshot, const QString& journal) {
  // A file that cannot be read: neither is written during the run (writing the array anew
  // would drop what the journal adds to it, and the other way round).
  auto readOrBlock = [&](const QString& file, std::optional<QByteArray>& out) {
    try {
      out = files::readIfExists(file);
      return true;
    } catch (const files::FileError& error) {
      AppLog::warn(QStringLiteral("Không đọc được ") + QFileInfo(file).fileName() + QStringLiteral(": ") +
                   QString::fromUtf8(error.what()));
      _dungGhi(snapshot);
      _dungGhi(journal);
      return false;
    }
  };
  QList<HeldMail> held;
  std::optional<QByteArray> bytes;
  if (!readOrBlock(snapshot, bytes)) return;
  if (bytes) {
    // The arrays this store writes take the fast way; any other text the strict one, which
    // moves a damaged file aside.
    json::FastReader reader{json::FastReader::Nesting::elementsApart};
    const std::optional<json::Element> root =
        reader.read(std::string_view(bytes->constData(), std::size_t(bytes->size())));
    simdjson::dom::array array;
    if (root && root->get_array().get(array) == simdjson::SUCCESS) {
      for (const json::Element element : array)
        if (std::optional<HeldMail> one = heldOf(element)) held.append(std::move(*one));
    } else {
      try {
        json::forEachArrayElement(*bytes, [&held](const Json& element) {
          if (element.is_object()) held.append(HeldMail::of(element));
        });
      } catch (const std::exception& error) {
        _quarantine(snapshot, QString::fromUtf8(error.what()));
        held.clear();
      }
    }
    bytes.reset();
  }

  std::optional<QByteArray> lines;
  if (!readOrBlock(journal, lines)) return;
  if (lines) {
    bool torn = false;
    const QList<QByteArray> parts = journalLines(*lines, &torn);
    for (const QByteArray& line : parts) applyLine(held, line);
    _relayJournalLines.insert(peerId, int(parts.size()));
    if (torn) _relayNeedsBreak.insert(peerId);
  }
  if (!held.isEmpty()) _relayIndex.insertOrAssign(peerId, std::move(held));
}

// ---------------------------------------------------------------------------------------
// Reading a queue whole

QHash<QString, QList<Json>> ChatStore::_readRelayFiles(const QString& snapshot, const QString& journal) {
  QHash<QString, QList<Json>> found;
  auto take = [&found](const Json& object) {
    if (object.is_object()) found[HeldMail::of(object).key()].append(object);
  };
  try {
    if (const std::optional<QByteArray> bytes = files::readIfExists(snapshot)) json::forEachArrayElement(*bytes, take);
  } catch (const std::exception&) {
    // What the array held cannot be read; the journal still can.
  }
  try {
    if (const std::optional<QByteArray> bytes = files::readIfExists(journal)) {
      bool torn = false;
      for (const QByteArray& line : journalLines(*bytes, &torn))
        if (std::optional<Json> value = json::tryParse(line); value && !droppedKeys(*value)) take(*value);
    }
  } catch (const std::exception&) {
    // Nothing of the journal, then.
  }
  return found;
}

QCoro::Task<QList<Json>> ChatStore::readRelay(QString peerId) {
  if (!_relayIndex.contains(peerId) || !isSafeId(peerId)) co_return QList<Json>();
  QPointer<ChatStore> self(this);
  const QString snapshot = relayPath(peerId);
  const QString journal = relayJournalPath(peerId);
  std::function<QHash<QString, QList<Json>>()> job = [snapshot, journal] { return _readRelayFiles(snapshot, journal); };
  QHash<QString, QList<Json>> found = co_await _writer->run(std::move(job));
  if (!self) co_return QList<Json>();
  // In the index's order as it is now: what is not written yet, else what the files hold
  // (copies of one key in file order).
  QList<Json> queue;
  const QList<HeldMail>* index = _relayIndex.find(peerId);
  if (!index) co_return queue;
  const auto unwritten = _relayUnwritten.constFind(peerId);
  for (const HeldMail& held : *index) {
    const QString key = held.key();
    if (unwritten != _relayUnwritten.constEnd()) {
      if (const auto pending = unwritten->constFind(key); pending != unwritten->constEnd()) {
        queue.append(pending->second);
        continue;
      }
    }
    if (QList<Json>& copies = found[key]; !copies.isEmpty()) queue.append(copies.takeFirst());
  }
  co_return queue;
}

void ChatStore::_rewriteRelay(const QString& snapshot, const QString& journal, const QStringList& keys,
                              const QHash<QString, Json>& objects) {
  if (keys.isEmpty()) {
    files::remove(snapshot);
    files::remove(journal);
    return;
  }
  QHash<QString, QList<Json>> found = _readRelayFiles(snapshot, journal);
  QByteArray bytes = "[";
  int count = 0;
  for (const QString& key : keys) {
    std::optional<Json> object;
    if (const auto pending = objects.constFind(key); pending != objects.constEnd()) {
      object = *pending;
    } else if (QList<Json>& copies = found[key]; !copies.isEmpty()) {
      object = copies.takeFirst();
    }
    if (!object) continue;
    if (count++ > 0) bytes += ',';
    bytes += json::dump(*object);
  }
  bytes += ']';
  found.clear();
  if (count > 0) {
    files::writeAtomic(snapshot, bytes);
  } else {
    files::remove(snapshot);
  }
  files::remove(journal);
}

// ---------------------------------------------------------------------------------------
// Changes

void ChatStore::_journalRelay(const QString& peerId, QByteArray lines, std::optional<std::pair<QString, quint64>> put) {
  if (_dirtyRelays.contains(peerId)) {
    _schedule();  // the whole queue is written anyway
    return;
  }
  const int count = int(lines.count('\n'));
  _relayLines.getOrInsert(peerId) += lines;
  if (put) _relayLinePuts[peerId].append(*put);
  const int total = _relayJournalLines.value(peerId, 0) + count;
  _relayJournalLines.insert(peerId, total);
  // Folded into a new array: written whole once every kRelayJournalLimit lines.
  if (total > kRelayJournalLimit) {
    _markRelayDirty(peerId);
    return;
  }
  _schedule();
}

void ChatStore::pushRelay(const QString& peerId, Json sealed, qsizetype limit) {
  QList<HeldMail>& index = _relayIndex.getOrInsert(peerId);
  const HeldMail held = HeldMail::of(sealed);
  QByteArray lines = json::dump(sealed) + '\n';
  const quint64 number = ++_relayPuts;
  _relayUnwritten[peerId].insert(held.key(), {number, std::move(sealed)});
  index.append(held);
  if (index.size() > limit) {
    const QList<HeldMail> evicted = index.mid(0, index.size() - limit);
    index.remove(0, evicted.size());
    QHash<QString, std::pair<quint64, Json>>& unwritten = _relayUnwritten[peerId];
    for (const HeldMail& gone : evicted) unwritten.remove(gone.key());
    lines += dropLine(evicted);
  }
  _journalRelay(peerId, std::move(lines), std::pair<QString, quint64>(held.key(), number));
}

qsizetype ChatStore::dropRelayWhere(const QString& peerId, const std::function<bool(const HeldMail&)>& drop) {
  QList<HeldMail>* index = _relayIndex.find(peerId);
  if (index == nullptr) return 0;
  QList<HeldMail> gone;
  for (qsizetype i = index->size() - 1; i >= 0; --i)
    if (drop((*index)[i])) gone.prepend(index->takeAt(i));
  if (gone.isEmpty()) return 0;
  if (index->isEmpty()) {
    removeRelay(peerId);
    return gone.size();
  }
  if (auto unwritten = _relayUnwritten.find(peerId); unwritten != _relayUnwritten.end())
    for (const HeldMail& held : gone) unwritten->remove(held.key());
  _journalRelay(peerId, dropLine(gone), std::nullopt);
  return gone.size();
}

void ChatStore::replaceRelay(const QString& peerId, QList<Json> queue) {
  _relayIndex.remove(peerId);
  _relayUnwritten.remove(peerId);
  if (!queue.isEmpty()) {
    QList<HeldMail>& index = _relayIndex.getOrInsert(peerId);
    QHash<QString, std::pair<quint64, Json>>& unwritten = _relayUnwritten[peerId];
    for (Json& sealed : queue) {
      const HeldMail held = HeldMail::of(sealed);
      index.append(held);
      unwritten.insert(held.key(), {++_relayPuts, std::move(sealed)});
    }
  }
  _markRelayDirty(peerId);
}

bool ChatStore::removeRelay(const QString& peerId) {
  const bool held = _relayIndex.remove(peerId);
  _relayUnwritten.remove(peerId);
  _markRelayDirty(peerId);
  return held;
}

void ChatStore::_markRelayDirty(const QString& peerId) {
  _relayLines.remove(peerId);
  _relayLinePuts.remove(peerId);
  _dirtyRelays.insert(peerId);
  _schedule();
}
