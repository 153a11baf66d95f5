#include "store/store.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>

#include "store/app_log.h"
#include "crypto.h"
#include "encoding.h"
#include "files.h"

namespace {

const QString kDiskFullText = QStringLiteral("Không lưu được tin nhắn xuống ổ đĩa. Ổ đĩa có thể đã đầy.");
const QString kDamagedNoticeText = QStringLiteral(
    "Một phần lịch sử trò chuyện trên máy này bị hỏng. Bản hỏng vẫn được giữ trong thư mục dữ liệu, nhưng các tin "
    "nhắn cũ không hiện lại được nữa.");
constexpr std::string_view kHeaderKey = "snapshot";

QString fileNameOf(const QString& path) { return QFileInfo(path).fileName(); }

QString textOf(const std::exception& error) { return QString::fromUtf8(error.what()); }

QString unreadableText(const QString& file) {
  return QStringLiteral("Không đọc được ") + fileNameOf(file) +
         QStringLiteral(
             ". Dữ liệu cũ vẫn còn trên đĩa và ứng dụng sẽ không ghi đè lên nó. Hãy đóng ứng dụng, kiểm tra quyền truy "
             "cập hoặc phần mềm diệt virus, rồi mở lại.");
}

// The regular files of a folder (symbolic links and folders left out), sorted by name.
// Raises files::FileError when the folder cannot be listed.
QStringList listRegularFiles(const QString& folder) {
  files::checkFault(files::Op::Open, folder);
  const QByteArray native = QFile::encodeName(folder);
  DIR* dir = ::opendir(native.constData());
  if (dir == nullptr) throw files::FileError(files::Op::Open, folder, errno);
  QStringList names;
  int error = 0;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    const QByteArray name(entry->d_name);
    if (name == "." || name == "..") continue;
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      const QByteArray full = native + '/' + name;
      regular = ::lstat(full.constData(), &st) == 0 && S_ISREG(st.st_mode);
    }
    if (regular) names.append(QFile::decodeName(name));
  }
  ::closedir(dir);
  if (error != 0) throw files::FileError(files::Op::Read, folder, error);
  names.sort();
  return names;
}

// Names the snapshot a journal extends: the first 32 hex digits of its SHA-256.
QString digestOf(const QByteArray& bytes) { return encoding::hexEncode(crypto::sha256(bytes).left(16)); }

std::optional<QString> headerBase(const Json& line) {
  if (!line.is_object() || line.size() != 1) return std::nullopt;
  return json::getString(line, kHeaderKey);
}

QByteArray headerLine(const QString& base) {
  Json header = Json::object();
  header[std::string(kHeaderKey)] = json::toStd(base);
  return json::dump(header);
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

// A temporary file of files::writeAtomic ("<name>.tmp-" and 16 hex digits) that a crash
// left behind before its rename.
bool isLeftoverTemporary(const QString& name) {
  static const QRegularExpression pattern(
      QRegularExpression::anchoredPattern(QStringLiteral(".+\\.json\\.tmp-[0-9a-f]{16}")));
  return pattern.match(name).hasMatch();
}

// Removes such leftovers from a folder (best effort: they only take room).
void removeLeftoverTemporaries(const QString& folder, const QStringList& names) {
  for (const QString& name : names) {
    if (!isLeftoverTemporary(name)) continue;
    try {
      files::remove(folder + QLatin1Char('/') + name);
    } catch (const std::exception&) {
    }
  }
}

// The item with this id as it is now in the list: at its marked position when it is still
// there, else the nearest match from the end (recent items sit there).
const ChatItem* findInList(const ChatStore::ChatList* list, const QString& id, qsizetype position) {
  if (list == nullptr) return nullptr;
  if (position >= 0 && position < list->size() && (*list)[position].id() == id) return &(*list)[position];
  for (qsizetype i = list->size() - 1; i >= 0; --i) {
    if ((*list)[i].id() == id) return &(*list)[i];
  }
  return nullptr;
}

// One operation of the write queue: waits for the one before (whatever its outcome),
// runs, reports on `done`, then lets the next one go.
QCoro::Task<void> runQueued(async::Completion<void> previous, std::function<QCoro::Task<void>()> op,
                            async::Completion<void> done, async::Completion<void> tail) {
  try {
    co_await previous.wait();
  } catch (...) {
  }
  try {
    co_await op();
    done.complete();
  } catch (...) {
    done.fail(std::current_exception());
  }
  tail.complete();
}

QCoro::Task<void> finished() { co_return; }

[[noreturn]] void storeGone() { throw store::FlushError("the store was destroyed"); }

}  // namespace

ChatStore::ChatStore(QString dataDir, timing::Clock& clock, QObject* parent)
    : QObject(parent), dataDir(std::move(dataDir)), _clock(clock) {
  _writeQueue.complete();
}

ChatStore::~ChatStore() {
  _cancelTimer(_flushTimer);
  _cancelTimer(_retryTimer);
}

// ---- Paths ----

QString ChatStore::contactsPath() const { return dataDir + QStringLiteral("/contacts.json"); }
QString ChatStore::groupsPath() const { return dataDir + QStringLiteral("/groups.json"); }
QString ChatStore::removedPath() const { return dataDir + QStringLiteral("/removed.json"); }
QString ChatStore::settingsPath() const { return dataDir + QStringLiteral("/settings.json"); }
QString ChatStore::snapshotPath(const QString& key) const {
  return dataDir + QStringLiteral("/chats/") + key + QStringLiteral(".json");
}
QString ChatStore::journalPath(const QString& key) const {
  return dataDir + QStringLiteral("/chats/") + key + QStringLiteral(".log");
}
QString ChatStore::relayPath(const QString& peerId) const {
  return dataDir + QStringLiteral("/relay/") + peerId + QStringLiteral(".json");
}

bool ChatStore::isSafeId(const QString& id) {
  if (models::isPeerIdLike(id)) return true;
  return id.startsWith(u"g_") && models::isUuidLike(id.mid(2));
}

qint64 ChatStore::retryDelayMs(int failures) {
  const int exponent = std::clamp(failures - 1, 0, 6);
  return std::min(kRetryFirstMs << exponent, kRetryMaxMs);
}

// ---- Reading ----

ChatStore::DocRead ChatStore::_read(const QString& file, const std::function<void(const Json&)>& apply,
                                    QByteArray* bytesOut) {
  std::optional<QByteArray> bytes;
  try {
    bytes = files::readIfExists(file);
  } catch (const files::FileError& error) {
    AppLog::warn(QStringLiteral("Không đọc được ") + fileNameOf(file) + QStringLiteral(": ") + textOf(error));
    _dungGhi(file);
    return DocRead::unreadable;
  }
  if (!bytes) return DocRead::ok;
  if (bytesOut) *bytesOut = *bytes;
  try {
    json::forEachArrayElement(*bytes, apply);
    return DocRead::ok;
  } catch (const std::exception& error) {
    _quarantine(file, textOf(error));
    return DocRead::damaged;
  }
}

void ChatStore::_dungGhi(const QString& file) {
  if (_unreadable.contains(file)) return;
  _unreadable.insert(file);
  _unreadableText = unreadableText(file);
  _setStorageError(_unreadableText);
}

bool ChatStore::_ghiDuoc(const QString& file) const { return !_unreadable.contains(file); }

bool ChatStore::_quarantine(const QString& file, const QString& error) {
  const QString target = file + QStringLiteral(".corrupt-") + QString::number(_clock.nowMs());
  try {
    files::rename(file, target);
    AppLog::warn(QStringLiteral("Tệp ") + fileNameOf(file) + QStringLiteral(" bị hỏng (") + error +
                 QStringLiteral("); đã giữ lại thành ") + fileNameOf(target) + QStringLiteral("."));
    return true;
  } catch (const std::exception& moveError) {
    AppLog::warn(QStringLiteral("Tệp ") + fileNameOf(file) + QStringLiteral(" bị hỏng và không chuyển đi được: ") +
                 textOf(moveError));
    // Still in place: writing over it would destroy what is left of it.
    _dungGhi(file);
    return false;
  }
}

void ChatStore::load() {
  files::makeDirs(dataDir + QStringLiteral("/chats"));
  files::makeDirs(dataDir + QStringLiteral("/relay"));

  OrderedMap<QString, Contact> readContacts;
  if (_read(contactsPath(), [&readContacts](const Json& element) {
        if (!element.is_object()) return;
        try {
          Contact contact = Contact::fromJson(element);
          if (!models::isPeerIdLike(contact.id)) return;
          const QString id = contact.id;
          readContacts.insertOrAssign(id, std::move(contact));
        } catch (const std::exception&) {
        }
      }) == DocRead::ok) {
    contacts = std::move(readContacts);
  }

  OrderedMap<QString, Group> readGroups;
  if (_read(groupsPath(), [&readGroups](const Json& element) {
        if (!json::getString(element, "body") || !json::getString(element, "sig") ||
            !json::getString(element, "pub")) {
          return;
        }
        try {
          Group group = Group::parse(Envelope::fromJson(element));
          const QString id = group.id();
          readGroups.insertOrAssign(id, std::move(group));
        } catch (const std::exception&) {
        }
      }) == DocRead::ok) {
    groups = std::move(readGroups);
  }

  OrderedSet<QString> readRemoved;
  if (_read(removedPath(), [&readRemoved](const Json& element) {
        if (!element.is_string()) return;
        const QString id = json::toQString(element.get_ref<const std::string&>());
        if (models::isPeerIdLike(id)) readRemoved.insert(id);
      }) == DocRead::ok) {
    removed = std::move(readRemoved);
  }

  // Temporary files of writes that a crash cut short are never read; they go. In the data
  // folder itself only those of the store's own documents.
  QStringList ownTemporaries;
  for (const QString& name : listRegularFiles(dataDir)) {
    for (const char* document : {"contacts.json.", "groups.json.", "removed.json.", "settings.json."}) {
      if (name.startsWith(QLatin1String(document))) ownTemporaries.append(name);
    }
  }
  removeLeftoverTemporaries(dataDir, ownTemporaries);

  const QString relayFolder = dataDir + QStringLiteral("/relay");
  const QStringList relayNames = listRegularFiles(relayFolder);
  removeLeftoverTemporaries(relayFolder, relayNames);
  for (const QString& name : relayNames) {
    if (!name.endsWith(u".json")) continue;
    const QString key = name.chopped(5);
    QList<Json> queue;
    const DocRead read = _read(relayFolder + QLatin1Char('/') + name, [&queue](const Json& element) {
      if (element.is_object()) queue.append(element);
    });
    if (read == DocRead::ok && !queue.isEmpty() && isSafeId(key)) relayQueues.insertOrAssign(key, std::move(queue));
  }

  OrderedSet<QString> keys;
  const QStringList chatNames = listRegularFiles(dataDir + QStringLiteral("/chats"));
  removeLeftoverTemporaries(dataDir + QStringLiteral("/chats"), chatNames);
  for (const QString& name : chatNames) {
    if (name.endsWith(u".json")) {
      keys.insert(name.chopped(5));
    } else if (name.endsWith(u".log")) {
      keys.insert(name.chopped(4));
    }
  }
  for (const QString& key : keys) {
    _keysOnDisk.insert(key);
    if (isSafeId(key)) _loadChat(key);
  }
}

ChatItem ChatStore::_damagedNotice(const QString& key) const {
  return ChatItem(QStringLiteral("damaged-") + key, false, key, models::timeFromMs(_clock.nowMs()),
                  {.text = kDamagedNoticeText, .status = MessageStatus::delivered, .system = true});
}

void ChatStore::_loadChat(const QString& key) {
  ChatList list;
  QByteArray bytes;
  const QString snapshot = snapshotPath(key);
  const DocRead read = _read(
      snapshot,
      [&list](const Json& element) {
        if (!element.is_object()) return;
        try {
          list.append(ChatItem::fromJson(element));
        } catch (const std::exception&) {
        }
      },
      &bytes);
  if (read == DocRead::unreadable) return;
  if (read == DocRead::damaged) list.clear();

  // The digest a fresh journal of this conversation would name, and whether the snapshot
  // on disk is a good one that a journal header may be checked against.
  const bool snapshotOnDisk = files::exists(snapshot);
  const QString digest = snapshotOnDisk ? digestOf(bytes) : QString();

  const int count = _readJournal(key, list, digest, read == DocRead::ok && snapshotOnDisk);
  // The notice leads the conversation, before what the journal still had.
  if (read == DocRead::damaged) list.prepend(_damagedNotice(key));
  if (!list.isEmpty()) chats.insertOrAssign(key, std::move(list));
  if (count > 0) _journalCounts.insert(key, count);
  if (read == DocRead::damaged) markChatDirty(key);
}

int ChatStore::_readJournal(const QString& key, ChatList& list, const std::optional<QString>& snapshotDigest,
                            bool snapshotTrusted) {
  const QString journal = journalPath(key);
  std::optional<QByteArray> bytes;
  try {
    bytes = files::readIfExists(journal);
  } catch (const files::FileError& error) {
    AppLog::warn(QStringLiteral("Không đọc được nhật ký ") + fileNameOf(journal) + QStringLiteral(": ") +
                 textOf(error));
    // Neither file may be written now: a new snapshot would delete the journal's lines
    // unread, and new lines would override a newer snapshot at the next load.
    _unreadable.insert(snapshotPath(key));
    _dungGhi(journal);
    return 0;
  }

  JournalState state;
  state.base = snapshotDigest.value_or(QString());
  if (!bytes || bytes->isEmpty()) {
    state.fresh = snapshotDigest.has_value();
    _journals.insert(key, state);
    return 0;
  }

  const QList<QByteArrayView> lines = splitLines(*bytes);
  QSet<QString> ids;
  ids.reserve(list.size() + lines.size());
  for (const ChatItem& item : list) ids.insert(item.id());

  int count = 0;
  int damaged = 0;
  bool stale = false;
  bool lastGood = false;
  for (qsizetype i = 0; i < lines.size(); ++i) {
    ++count;
    lastGood = false;
    std::optional<Json> doc = json::tryParse(lines[i].toByteArray());
    if (doc) {
      if (auto base = headerBase(*doc)) {
        // Only the first line names the snapshot; a header anywhere else is no item.
        if (i == 0 && snapshotTrusted && snapshotDigest && *base != *snapshotDigest) stale = true;
        lastGood = true;
        continue;
      }
    }
    if (!doc || !doc->is_object()) {
      ++damaged;
      continue;
    }
    try {
      ChatItem item = ChatItem::fromJson(*doc);
      lastGood = true;
      if (!stale) _applyToList(list, std::move(item), &ids);
    } catch (const std::exception&) {
      ++damaged;
    }
  }
  // A last line without its line feed was cut short by a crash in the middle of an
  // append, unless it reads as a whole record. The next append first cuts a torn line
  // away (so no half record is left inside the journal) or ends a whole one.
  const char last = bytes->back();
  if (last != '\n' && last != '\r') {
    if (lastGood) {
      state.needsBreak = true;
    } else {
      state.cutTo = lines.isEmpty() ? 0 : lines.last().data() - bytes->constData();
    }
  }

  if (damaged > 0) {
    AppLog::warn(QStringLiteral("Nhật ký ") + fileNameOf(journal) + QStringLiteral(": bỏ qua ") +
                 QString::number(damaged) + QStringLiteral(" dòng hỏng."));
  }
  if (stale) {
    // A compaction wrote the snapshot but was cut short before deleting this journal:
    // the snapshot holds every line of it already.
    AppLog::info(QStringLiteral("Nhật ký ") + fileNameOf(journal) +
                 QStringLiteral(" cũ hơn ảnh chụp cuộc trò chuyện; không áp dụng lại ") + QString::number(count) +
                 QStringLiteral(" dòng."));
    state.stale = true;
    markChatDirty(key);
  }
  _journals.insert(key, state);
  return count;
}

void ChatStore::_applyToList(ChatList& list, ChatItem item, QSet<QString>* ids) {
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

// ---- Settings ----

QCoro::Task<AppSettings> ChatStore::loadSettings() {
  AppSettings::LoadOutcome outcome;
  AppSettings settings = AppSettings::load(settingsPath(), &outcome);
  if (outcome.damagedKeptInPlace) _dungGhi(settingsPath());
  co_return settings;
}

QCoro::Task<void> ChatStore::saveSettings(const AppSettings& settings) {
  // A copy made now: later changes to the live settings must not leak into this write.
  AppSettings copy = AppSettings::fromJson(json::parse(json::dump(settings.toJson())));
  QPointer<ChatStore> self(this);
  return _enqueue(QStringLiteral("lưu cài đặt"),
                  [self, copy = std::move(copy)]() {
                    if (!self) storeGone();
                    const QString path = self->settingsPath();
                    if (!self->_ghiDuoc(path)) {
                      throw store::FlushError(
                          "settings.json: tệp cũ bị hỏng mà không chuyển đi được; ứng dụng không ghi đè lên nó");
                    }
                    copy.save(path);
                    return finished();
                  })
      .wait();
}

// ---- Marks ----

ChatStore::ChatList& ChatStore::chat(const QString& conversationId) { return chats.getOrInsert(conversationId); }

void ChatStore::markChatDirty(const QString& conversationId) {
  _dirtyChats.insert(conversationId);
  _schedule();
}

void ChatStore::markItemDirty(const QString& conversationId, const ChatItem& item) {
  qsizetype position = -1;
  if (const ChatList* list = chats.find(conversationId)) {
    // An item passed from its own list: remember where, so the flush finds it at once.
    const ChatItem* first = list->constData();
    if (!list->isEmpty() && &item >= first && &item < first + list->size()) position = &item - first;
  }
  _pendingItems.getOrInsert(conversationId).insertOrAssign(item.id(), PendingItem{item, position});
  _schedule();
}

void ChatStore::markContactsDirty() {
  _contactsDirty = true;
  _schedule();
}

void ChatStore::markGroupsDirty() {
  _groupsDirty = true;
  _schedule();
}

void ChatStore::markRemovedDirty() {
  _removedDirty = true;
  _schedule();
}

void ChatStore::markRelayDirty(const QString& peerId) {
  _dirtyRelays.insert(peerId);
  _schedule();
}

void ChatStore::_schedule() {
  if (_closed || _flushTimer) return;
  QPointer<ChatStore> self(this);
  _flushTimer = _clock.schedule(kDebounceMs, [self]() {
    if (self) self->_queueFlush();
  });
}

void ChatStore::_cancelTimer(std::optional<quint64>& timer) {
  if (!timer) return;
  _clock.cancel(*timer);
  timer.reset();
}

// ---- The write queue ----

async::Completion<void> ChatStore::_enqueue(const QString& what, std::function<QCoro::Task<void>()> op) {
  async::Completion<void> done;
  async::Completion<void> tail;
  async::Completion<void> previous = _writeQueue;
  _writeQueue = tail;
  async::guard(what, [previous, op = std::move(op), done, tail]() { return runQueued(previous, op, done, tail); });
  return done;
}

async::Completion<void> ChatStore::_queueFlush() {
  QPointer<ChatStore> self(this);
  return _enqueue(QStringLiteral("ghi dữ liệu"), [self]() {
    if (!self) storeGone();
    return self->_flush();
  });
}

QCoro::Task<void> ChatStore::flush() { return _queueFlush().wait(); }

QCoro::Task<void> ChatStore::close() {
  _closed = true;
  _cancelTimer(_flushTimer);
  _cancelTimer(_retryTimer);
  return _queueFlush().wait();
}

QCoro::Task<void> ChatStore::deleteChat(const QString& conversationId) {
  QPointer<ChatStore> self(this);
  return _enqueue(QStringLiteral("xóa cuộc trò chuyện"),
                  [self, key = conversationId]() {
                    if (!self) storeGone();
                    self->chats.remove(key);
                    self->_dirtyChats.remove(key);
                    self->_pendingItems.remove(key);
                    self->_journalCounts.remove(key);
                    if (isSafeId(key)) {
                      // Until both files are gone, nothing is known about what is left.
                      self->_journals.insert(key, JournalState{});
                      const QString snapshot = self->snapshotPath(key);
                      const QString journal = self->journalPath(key);
                      files::remove(snapshot);
                      files::remove(journal);
                      self->_unreadable.remove(snapshot);
                      self->_unreadable.remove(journal);
                      JournalState fresh;
                      fresh.fresh = true;
                      self->_journals.insert(key, fresh);
                    }
                    return finished();
                  })
      .wait();
}

// ---- Flushing ----

namespace {

void noteFailure(std::optional<QString>& firstError, const QString& file, const std::exception& error) {
  if (!firstError) firstError = fileNameOf(file) + QStringLiteral(": ") + textOf(error);
}

}  // namespace

ChatStore::WriteResult ChatStore::_writeDocument(const QString& file, const Json& value, FlushOutcome& outcome) {
  if (!_ghiDuoc(file)) {
    outcome.skipped = true;
    return WriteResult::skipped;
  }
  try {
    files::writeAtomic(file, json::dump(value));
    return WriteResult::ok;
  } catch (const std::exception& error) {
    noteFailure(outcome.firstError, file, error);
    return WriteResult::failed;
  }
}

ChatStore::JournalState& ChatStore::_journalState(const QString& key) {
  auto it = _journals.find(key);
  if (it == _journals.end()) {
    JournalState state;
    // A conversation that had no file at load time and none written since has no journal.
    state.fresh = !_keysOnDisk.contains(key);
    it = _journals.insert(key, state);
  }
  return *it;
}

QCoro::Task<ChatStore::WriteResult> ChatStore::_writeSnapshot(QString key, FlushOutcome* outcome) {
  QPointer<ChatStore> self(this);
  const QString snapshot = snapshotPath(key);
  const QString journal = journalPath(key);
  if (!_ghiDuoc(snapshot) || !_ghiDuoc(journal)) {
    outcome->skipped = true;
    co_return WriteResult::skipped;
  }
  // The conversation as it is now (a shared copy: changes made meanwhile detach from it and
  // are marked, so they reach the journal after this snapshot), written in slices with a
  // pass of the event loop between them. The text is that of json::dump of the array.
  const ChatList items = chat(key);
  QByteArray bytes;
  bool serialised = false;
  try {
    bytes.reserve(items.size() * 256 + 2);
    bytes += '[';
    for (qsizetype i = 0; i < items.size(); ++i) {
      if (i > 0) bytes += ',';
      bytes += json::dump(items[i].toJson());
      if (i % kSnapshotSlice == kSnapshotSlice - 1 && i + 1 < items.size()) {
        co_await async::yieldToLoop();
        if (!self) storeGone();
      }
    }
    bytes += ']';
    serialised = true;
    files::writeAtomic(snapshot, bytes);
  } catch (const files::FileError& error) {
    noteFailure(outcome->firstError, snapshot, error);
    // When only the final folder sync failed the new snapshot is already in place, and the
    // journal must then not be appended to until it is gone.
    bool maybeInPlace = serialised;
    if (serialised) {
      try {
        auto onDisk = files::readIfExists(snapshot);
        maybeInPlace = onDisk && *onDisk == bytes;
      } catch (const std::exception&) {
      }
    }
    if (maybeInPlace) _journalState(key).stale = true;
    co_return WriteResult::failed;
  } catch (const store::FlushError&) {
    throw;  // the store is gone
  } catch (const std::exception& error) {
    noteFailure(outcome->firstError, snapshot, error);
    co_return WriteResult::failed;
  }
  try {
    files::remove(journal);
  } catch (const std::exception& error) {
    noteFailure(outcome->firstError, journal, error);
    _journalState(key).stale = true;
    co_return WriteResult::failed;
  }
  _journalCounts.insert(key, 0);
  JournalState fresh;
  fresh.fresh = true;
  fresh.base = digestOf(bytes);
  _journals.insert(key, fresh);
  co_return WriteResult::ok;
}

ChatStore::WriteResult ChatStore::_appendJournal(const QString& key, const PendingMap& items,
                                                 FlushOutcome& outcome) {
  const QString journal = journalPath(key);
  if (!_ghiDuoc(journal)) {
    outcome.skipped = true;
    return WriteResult::skipped;
  }
  const JournalState state = _journalState(key);
  const ChatList* list = chats.find(key);
  QByteArray text;
  if (state.needsBreak) text += '\n';
  if (state.fresh) text += headerLine(state.base) + '\n';
  try {
    for (const auto& [id, pending] : items) {
      const ChatItem* current = findInList(list, id, pending.position);
      text += json::dump((current ? *current : pending.copy).toJson());
      text += '\n';
    }
    if (state.cutTo >= 0) {
      files::File file = files::File::open(journal, files::Mode::ReadWrite);
      if (file.size() > state.cutTo) {
        file.truncate(state.cutTo);
        file.fsync();
      }
      file.close();
      _journalState(key).cutTo = -1;
    }
    files::appendDurable(journal, text);
  } catch (const std::exception& error) {
    noteFailure(outcome.firstError, journal, error);
    // The file is cut back after a failed append, but should that fail too, the next
    // append must not continue a half line. An empty line costs nothing.
    _journalState(key).needsBreak = true;
    return WriteResult::failed;
  }
  _journalCounts.insert(key, journalCount(key) + static_cast<int>(items.size()) + (state.fresh ? 1 : 0));
  JournalState& after = _journalState(key);
  after.fresh = false;
  after.needsBreak = false;
  return WriteResult::ok;
}

QCoro::Task<void> ChatStore::_flush() {
  QPointer<ChatStore> self(this);
  _cancelTimer(_flushTimer);
  FlushOutcome outcome;

  // Each write is followed by one pass of the event loop, so a long flush never holds the
  // loop for long. Anything the node changes meanwhile is picked up by this flush where it
  // has not passed yet, else by the next one.
#define TESSARO_STORE_YIELD()             \
  do {                                    \
    co_await async::yieldToLoop();        \
    if (!self) storeGone();               \
  } while (false)

  if (_contactsDirty) {
    _contactsDirty = false;
    Json array = Json::array();
    for (const auto& [id, contact] : contacts) array.push_back(contact.toJson());
    const WriteResult result = _writeDocument(contactsPath(), array, outcome);
    if (result == WriteResult::failed) _contactsDirty = true;
    if (result != WriteResult::skipped) TESSARO_STORE_YIELD();
  }
  if (_groupsDirty) {
    _groupsDirty = false;
    Json array = Json::array();
    for (const auto& [id, group] : groups) array.push_back(group.toJson());
    const WriteResult result = _writeDocument(groupsPath(), array, outcome);
    if (result == WriteResult::failed) _groupsDirty = true;
    if (result != WriteResult::skipped) TESSARO_STORE_YIELD();
  }
  if (_removedDirty) {
    _removedDirty = false;
    Json array = Json::array();
    for (const QString& id : removed) array.push_back(json::toStd(id));
    const WriteResult result = _writeDocument(removedPath(), array, outcome);
    if (result == WriteResult::failed) _removedDirty = true;
    if (result != WriteResult::skipped) TESSARO_STORE_YIELD();
  }

  // Relay queues.
  const QList<QString> relayKeys = _dirtyRelays.values();
  _dirtyRelays.clear();
  for (const QString& key : relayKeys) {
    if (!isSafeId(key)) continue;
    const QString path = relayPath(key);
    if (!_ghiDuoc(path)) {
      outcome.skipped = true;
      continue;
    }
    try {
      const QList<Json>* queue = relayQueues.find(key);
      if (queue && !queue->isEmpty()) {
        Json array = Json::array();
        for (const Json& sealed : *queue) array.push_back(sealed);
        files::writeAtomic(path, json::dump(array));
      } else {
        files::remove(path);
      }
    } catch (const std::exception& error) {
      noteFailure(outcome.firstError, path, error);
      _dirtyRelays.insert(key);
    }
    TESSARO_STORE_YIELD();
  }

  // Full snapshots.
  const QList<QString> snapshotKeys = _dirtyChats.values();
  _dirtyChats.clear();
  for (const QString& key : snapshotKeys) {
    if (!isSafeId(key)) {
      _pendingItems.remove(key);
      continue;
    }
    if (!_ghiDuoc(snapshotPath(key)) || !_ghiDuoc(journalPath(key))) {
      // The snapshot may not be written; its pending items still go to the journal below
      // where that one may be.
      outcome.skipped = true;
      continue;
    }
    _pendingItems.remove(key);  // the snapshot holds them
    if (co_await _writeSnapshot(key, &outcome) == WriteResult::failed) _dirtyChats.insert(key);
    TESSARO_STORE_YIELD();
  }

  // Journal appends.
  const QList<QString> journalKeys = _pendingItems.keys();
  for (const QString& key : journalKeys) {
    std::optional<PendingMap> taken = _pendingItems.take(key);
    if (!taken || !isSafeId(key)) continue;
    const JournalState state = _journalState(key);
    const int lines = static_cast<int>(taken->size()) + (state.fresh ? 1 : 0);
    WriteResult result;
    if (!state.stale && journalCount(key) + lines <= kJournalLimit) {
      result = _appendJournal(key, *taken, outcome);
    } else {
      result = co_await _writeSnapshot(key, &outcome);
      // A snapshot that may not be written leaves the journal as the only place for them.
      if (result == WriteResult::skipped && !state.stale) result = _appendJournal(key, *taken, outcome);
    }
    if (result != WriteResult::skipped) TESSARO_STORE_YIELD();
    if (result == WriteResult::failed) {
      // Put them back; what the node marked again meanwhile is newer and stays.
      if (PendingMap* newer = _pendingItems.find(key)) {
        for (auto& [id, item] : *taken) {
          if (!newer->contains(id)) newer->insertOrAssign(id, item);
        }
      } else {
        _pendingItems.insertOrAssign(key, std::move(*taken));
      }
    }
  }
#undef TESSARO_STORE_YIELD

  _afterFlush(outcome);
  if (outcome.firstError) throw store::FlushError(outcome.firstError->toStdString());
}

void ChatStore::_afterFlush(const FlushOutcome& outcome) {
  if (outcome.firstError) {
    ++_failures;
    AppLog::warn(QStringLiteral("Ghi dữ liệu thất bại (lần ") + QString::number(_failures) + QStringLiteral("): ") +
                 *outcome.firstError);
    if (_failures >= 2) _setStorageError(kDiskFullText);
    if (!_closed && !_retryTimer) {
      QPointer<ChatStore> self(this);
      _retryTimer = _clock.schedule(retryDelayMs(_failures), [self]() {
        if (!self) return;
        self->_retryTimer.reset();
        self->_queueFlush();
      });
    }
    return;
  }
  _failures = 0;
  _cancelTimer(_retryTimer);
  if (outcome.skipped) {
    // A path blocked for this run was left alone: that is neither a failed write nor a
    // reason to drop the warning about it.
    if (_storageError == kDiskFullText) _setStorageError(_unreadableText);
    return;
  }
  _setStorageError(std::nullopt);
}

void ChatStore::_setStorageError(const std::optional<QString>& text) {
  if (text == _storageError) return;
  _storageError = text;
  if (text) AppLog::warn(*text);
  if (onChange) async::guardCall(QStringLiteral("báo lỗi lưu trữ"), onChange);
}
