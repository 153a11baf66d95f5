#include "store/store.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <exception>
#include <sys/stat.h>

#include "crypto.h"
#include "encoding.h"
#include "files.h"
#include "ignore.h"
#include "store/app_log.h"
#include "store/store_loader.h"
#include "store/store_writer.h"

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

QByteArray headerLine(const QString& base) {
  Json header = Json::object();
  header[std::string(kHeaderKey)] = json::toStd(base);
  return json::dump(header);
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
  co_await ignore::task("each operation runs whatever the outcome of the one before",
                        [&previous] { return previous.wait(); });

  try {
    co_await op();
    done.complete();
  } catch (...) {
    done.fail(std::current_exception());
  }
  tail.complete();
}

[[noreturn]] void storeGone() { throw store::FlushError("the store was destroyed"); }

}  // namespace

ChatStore::ChatStore(QString dataDir, timing::Clock& clock, QObject* parent)
    : QObject(parent),
      dataDir(std::move(dataDir)),
      _clock(clock),
      _writer(std::make_unique<store::Writer>()),
      _loadThreads(store::loadThreads()) {
  _writeQueue.complete();
}

ChatStore::~ChatStore() {
  // Lets the write on the disk end; what waits for the writer raises "the store was destroyed".
  _writer.reset();
  _cancelTimer(_flushTimer);
  _cancelTimer(_retryTimer);
}

// ---- Paths ----

QString ChatStore::contactsPath() const { return dataDir + QStringLiteral("/contacts.json"); }
QString ChatStore::groupsPath() const { return dataDir + QStringLiteral("/groups.json"); }
QString ChatStore::removedPath() const { return dataDir + QStringLiteral("/removed.json"); }
QString ChatStore::groupMemoryPath() const { return dataDir + QStringLiteral("/group-memory.json"); }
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

ChatStore::DocRead ChatStore::_read(const QString& file, const std::function<void(const Json&)>& apply) {
  std::optional<QByteArray> bytes;
  try {
    bytes = files::readIfExists(file);
  } catch (const files::FileError& error) {
    AppLog::warn(QStringLiteral("Không đọc được ") + fileNameOf(file) + QStringLiteral(": ") + textOf(error));
    _dungGhi(file);
    return DocRead::unreadable;
  }
  if (!bytes) return DocRead::ok;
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
    _contacts = std::move(readContacts);
  }

  OrderedMap<QString, Group> readGroups;
  if (_read(groupsPath(), [&readGroups](const Json& element) {
        if (!json::getString(element, "body") || !json::getString(element, "sig") || !json::getString(element, "pub")) {
          return;
        }
        try {
          Group group = Group::parse(Envelope::fromJson(element));
          const QString id = group.id();
          readGroups.insertOrAssign(id, std::move(group));
        } catch (const std::exception&) {
        }
      }) == DocRead::ok) {
    _groups = std::move(readGroups);
  }

  OrderedSet<QString> readRemoved;
  if (_read(removedPath(), [&readRemoved](const Json& element) {
        if (!element.is_string()) return;
        const QString id = json::toQString(element.get_ref<const std::string&>());
        if (models::isPeerIdLike(id)) readRemoved.insert(id);
      }) == DocRead::ok) {
    _removed = std::move(readRemoved);
  }

  // Absent in data folders of older versions; an entry that cannot be read is skipped.
  OrderedMap<QString, GroupMemory> readMemory;
  if (_read(groupMemoryPath(), [&readMemory](const Json& element) {
        const std::optional<QString> gid = json::getString(element, "gid");
        const Json* deleted = json::getArray(element, "deleted");
        const Json* away = json::getArray(element, "away");
        if (!gid || !models::isUuidLike(*gid) || (!deleted && !away)) return;
        GroupMemory memory;
        QSet<QString> seen;
        if (deleted)
          for (const Json& entry : *deleted) {
            const std::optional<QString> id = json::getString(entry, "id");
            const std::optional<qint64> ts = json::getInt(entry, "ts");
            if (!id || !ts || !models::isUuidLike(*id) || seen.contains(*id)) continue;
            seen.insert(*id);
            memory.deleted.append({*id, *ts});
          }
        if (away)
          for (const Json& entry : *away) {
            const std::optional<QString> id = json::getString(entry, "id");
            const std::optional<qint64> from = json::getInt(entry, "from");
            if (!id || !from || !models::isPeerIdLike(*id)) continue;
            const std::optional<qint64> to = json::getInt(entry, "to");
            if (auto* spans = memory.away.find(*id))
              spans->append({*from, to});
            else
              memory.away.insertOrAssign(*id, {{*from, to}});
          }
        if (!memory.isEmpty()) readMemory.insertOrAssign(*gid, std::move(memory));
      }) == DocRead::ok) {
    _groupMemory = std::move(readMemory);
  }

  // Temporary files of writes that a crash cut short are never read; they go. In the data
  // folder itself only those of the store's own documents.
  QStringList ownTemporaries;
  for (const QString& name : listRegularFiles(dataDir)) {
    for (const char* document :
         {"contacts.json.", "groups.json.", "removed.json.", "group-memory.json.", "settings.json."}) {
      if (name.startsWith(QLatin1String(document))) ownTemporaries.append(name);
    }
  }
  removeLeftoverTemporaries(dataDir, ownTemporaries);

  const QString relayFolder = dataDir + QStringLiteral("/relay");
  const QStringList relayNames = listRegularFiles(relayFolder);
  removeLeftoverTemporaries(relayFolder, relayNames);
  // Held mail: only the index of each queue (the objects stay on disk).
  OrderedSet<QString> relayKeys;
  for (const QString& name : relayNames) {
    const bool array = name.endsWith(u".json");
    if (!array && !name.endsWith(u".log")) continue;
    const QString key = name.chopped(array ? 5 : 4);
    if (isSafeId(key)) {
      relayKeys.insert(key);
    } else if (array) {
      // Not a queue of this store: only a damaged one is moved aside.
      _read(relayFolder + QLatin1Char('/') + name, [](const Json&) {});
    }
  }
  for (const QString& key : relayKeys) _indexRelay(key, relayPath(key), relayJournalPath(key));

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
  // The conversations are read and parsed on several threads; what they found is applied
  // here, in key order, as if they had been read one after another.
  std::vector<store::ChatFiles> chatFiles;
  for (const QString& key : keys) {
    _keysOnDisk.insert(key);
    if (isSafeId(key)) chatFiles.push_back({key, snapshotPath(key), journalPath(key)});
  }
  std::vector<store::ChatRead> reads = store::readChats(chatFiles, _loadThreads);
  for (store::ChatRead& read : reads) {
    _applyChatRead(read);
    read = store::ChatRead{};
  }
}

ChatItem ChatStore::_damagedNotice(const QString& key) const {
  return ChatItem(QStringLiteral("damaged-") + key, false, key, models::timeFromMs(_clock.nowMs()),
                  {.text = kDamagedNoticeText, .status = MessageStatus::delivered, .system = true});
}

void ChatStore::_applyChatRead(store::ChatRead& read) {
  if (read.failure) std::rethrow_exception(read.failure);
  const QString& key = read.key;
  const QString snapshot = snapshotPath(key);
  const QString journal = journalPath(key);
  using Snapshot = store::ChatRead::Snapshot;
  bool movedAside = false;
  if (read.snapshot == Snapshot::unreadable) {
    // The conversation is not loaded at all and its journal is not read.
    AppLog::warn(QStringLiteral("Không đọc được ") + fileNameOf(snapshot) + QStringLiteral(": ") + read.snapshotError);
    _dungGhi(snapshot);
    return;
  }
  if (read.snapshot == Snapshot::damaged) movedAside = _quarantine(snapshot, read.snapshotError);

  // The digest a fresh journal of this conversation would name: that of the snapshot still
  // on disk, "" when there is none.
  const bool snapshotOnDisk = read.snapshot == Snapshot::ok || (read.snapshot == Snapshot::damaged && !movedAside);
  const QString digest = snapshotOnDisk ? read.digest : QString();

  int count = 0;
  if (read.journalError) {
    AppLog::warn(QStringLiteral("Không đọc được nhật ký ") + fileNameOf(journal) + QStringLiteral(": ") +
                 *read.journalError);
    // Neither file may be written now: a new snapshot would delete the journal's lines
    // unread, and new lines would override a newer snapshot at the next load.
    _unreadable.insert(snapshot);
    _dungGhi(journal);
  } else {
    JournalState state;
    state.base = digest;
    if (!read.journalPresent) {
      state.fresh = true;
    } else {
      count = read.journalLines;
      state.needsBreak = read.needsBreak;
      state.cutTo = read.cutTo;
      if (read.damagedLines > 0) {
        AppLog::warn(QStringLiteral("Nhật ký ") + fileNameOf(journal) + QStringLiteral(": bỏ qua ") +
                     QString::number(read.damagedLines) + QStringLiteral(" dòng hỏng."));
      }
      if (read.stale) {
        // A compaction wrote the snapshot but was cut short before deleting this journal:
        // the snapshot holds every line of it already.
        AppLog::info(QStringLiteral("Nhật ký ") + fileNameOf(journal) +
                     QStringLiteral(" cũ hơn ảnh chụp cuộc trò chuyện; không áp dụng lại ") + QString::number(count) +
                     QStringLiteral(" dòng."));
        state.stale = true;
        _markChatDirty(key);
      }
    }
    _journals.insert(key, state);
  }
  // The notice leads the conversation, before what the journal still had.
  if (read.snapshot == Snapshot::damaged) read.items.prepend(_damagedNotice(key));
  if (!read.items.isEmpty()) _chats.insertOrAssign(key, std::move(read.items));
  if (count > 0) _journalCounts.insert(key, count);
  if (read.snapshot == Snapshot::damaged) _markChatDirty(key);
}

// ---- Settings ----

QCoro::Task<AppSettings> ChatStore::loadSettings() {
  AppSettings::LoadOutcome outcome;
  AppSettings settings = AppSettings::load(settingsPath(), &outcome);
  if (outcome.damagedKeptInPlace) _dungGhi(settingsPath());
  co_return settings;
}

QCoro::Task<void> ChatStore::saveSettings(const AppSettings& settings) {
  // The bytes are made now: later changes to the live settings must not leak into this
  // write, and the token is protected on this thread (the key's cache lives here).
  // A failure to protect it is raised in queue order, as a failed write would be.
  QByteArray bytes;
  std::exception_ptr unprotected;
  try {
    bytes = settings.fileBytes();
  } catch (...) {
    unprotected = std::current_exception();
  }
  QPointer<ChatStore> self(this);
  return _enqueue(QStringLiteral("lưu cài đặt"),
                  [self, bytes, unprotected]() {
                    if (!self) storeGone();
                    if (unprotected) std::rethrow_exception(unprotected);
                    return self->_saveSettings(bytes);
                  })
      .wait();
}

QCoro::Task<void> ChatStore::_saveSettings(QByteArray bytes) {
  const QString path = settingsPath();
  if (!_ghiDuoc(path)) {
    throw store::FlushError("settings.json: tệp cũ bị hỏng mà không chuyển đi được; ứng dụng không ghi đè lên nó");
  }
  // The write with its flush to disk runs on the writer, in queue order. The job is a
  // named local: GCC 12 mishandles a capturing lambda temporary inside co_await.
  std::function<bool()> job = [path, bytes]() {
    files::writeAtomic(path, bytes, AppSettings::kFileMode);
    return true;
  };
  co_await _writer->run(std::move(job));
}

// ---- Changes ----

void ChatStore::putContact(const Contact& contact) {
  _contacts.insertOrAssign(contact.id, contact);
  _markContactsDirty();
}

bool ChatStore::changeContact(const QString& peerId, const std::function<void(Contact&)>& change) {
  Contact* saved = _contacts.find(peerId);
  if (saved == nullptr) return false;
  change(*saved);
  _markContactsDirty();
  return true;
}

void ChatStore::noteLastSeen(const QString& peerId, models::Time when) {
  if (Contact* saved = _contacts.find(peerId)) saved->lastSeen = when;
}

bool ChatStore::removeContact(const QString& peerId) {
  if (!_contacts.remove(peerId)) return false;
  _markContactsDirty();
  return true;
}

void ChatStore::putGroup(const Group& group) {
  _groups.insertOrAssign(group.id(), group);
  _markGroupsDirty();
}

bool ChatStore::removeGroup(const QString& groupId) {
  if (!_groups.remove(groupId)) return false;
  _markGroupsDirty();
  return true;
}

void ChatStore::addRemoved(const QString& peerId) {
  if (_removed.insert(peerId)) _markRemovedDirty();
}

bool ChatStore::dropRemoved(const QString& peerId) {
  if (!_removed.remove(peerId)) return false;
  _markRemovedDirty();
  return true;
}

void ChatStore::setGroupMemory(const QString& groupId, GroupMemory memory) {
  if (memory.isEmpty()) {
    _groupMemory.remove(groupId);
  } else {
    _groupMemory.insertOrAssign(groupId, std::move(memory));
  }
  _markGroupMemoryDirty();
}

bool ChatStore::removeGroupMemory(const QString& groupId) {
  if (!_groupMemory.remove(groupId)) return false;
  _markGroupMemoryDirty();
  return true;
}

const ChatItem& ChatStore::insertItem(const QString& conversationId, ChatItem item) {
  ChatList& list = _chats.getOrInsert(conversationId);
  qsizetype at = 0;
  for (qsizetype i = list.size() - 1; i >= 0; --i) {
    if (list[i].ts() <= item.ts()) {
      at = i + 1;
      break;
    }
  }
  list.insert(at, std::move(item));
  const ChatItem& stored = list[at];
  _markItemDirty(conversationId, stored);
  return stored;
}

const ChatItem* ChatStore::findItem(const QString& conversationId, const QString& itemId) const {
  const ChatList* list = _chats.find(conversationId);
  if (list == nullptr) return nullptr;
  for (qsizetype i = list->size() - 1; i >= 0; --i)
    if (list->at(i).id() == itemId) return &list->at(i);
  return nullptr;
}

ChatItem* ChatStore::_findItem(const QString& conversationId, const QString& itemId) {
  ChatList* list = _chats.find(conversationId);
  if (list == nullptr) return nullptr;
  for (qsizetype i = list->size() - 1; i >= 0; --i)
    if (list->at(i).id() == itemId) return &(*list)[i];
  return nullptr;
}

bool ChatStore::noteTransferred(const QString& conversationId, const QString& itemId, qint64 bytes) {
  ChatItem* item = _findItem(conversationId, itemId);
  if (item == nullptr || item->file() == nullptr) return false;
  item->file()->transferred = bytes;
  return true;
}

void ChatStore::changeItemAt(const QString& conversationId, qsizetype index,
                             const std::function<void(ChatItem&)>& change) {
  ChatItem& item = _chats.getOrInsert(conversationId)[index];
  change(item);
  _markItemDirty(conversationId, item);
}

bool ChatStore::changeItemAtIf(const QString& conversationId, qsizetype index,
                               const std::function<bool(ChatItem&)>& change) {
  ChatList* list = _chats.find(conversationId);
  if (list == nullptr || index < 0 || index >= list->size()) return false;
  ChatItem& item = (*list)[index];
  if (!change(item)) return false;
  _markItemDirty(conversationId, item);
  return true;
}

bool ChatStore::changeItem(const QString& conversationId, const QString& itemId,
                           const std::function<bool(ChatItem&)>& change) {
  ChatItem* item = _findItem(conversationId, itemId);
  if (item == nullptr || !change(*item)) return false;
  _markItemDirty(conversationId, *item);
  return true;
}

void ChatStore::editItems(const QString& conversationId, const std::function<bool(ChatList&)>& edit) {
  // The list was in the editor's hands: its quotes are known no longer, whatever it says.
  _quoteIndex.remove(conversationId);
  if (edit(_chats.getOrInsert(conversationId))) _markChatDirty(conversationId);
}

qsizetype ChatStore::removeItems(const QString& conversationId, const std::function<bool(const ChatItem&)>& drop) {
  ChatList* list = _chats.find(conversationId);
  if (list == nullptr) return 0;
  const qsizetype gone = list->removeIf(drop);
  if (gone > 0) _markChatDirty(conversationId);
  return gone;
}

// ---- Marks ----

QStringList ChatStore::staleQuotes(const QString& conversationId) {
  auto index = _quoteIndex.find(conversationId);
  if (index == _quoteIndex.end()) {
    const ChatList* list = _chats.find(conversationId);
    if (list == nullptr) return {};
    index = _quoteIndex.emplace(conversationId, *list);
  }
  return index->stale();
}

void ChatStore::_markChatDirty(const QString& conversationId) {
  _dirtyChats.insert(conversationId);
  _quoteIndex.remove(conversationId);
  _schedule();
}

void ChatStore::_markItemDirty(const QString& conversationId, const ChatItem& item) {
  qsizetype position = -1;
  if (const ChatList* list = _chats.find(conversationId)) {
    // An item passed from its own list: remember where, so the flush finds it at once.
    const ChatItem* first = list->constData();
    if (!list->isEmpty() && &item >= first && &item < first + list->size()) position = &item - first;
  }
  _pendingItems.getOrInsert(conversationId).insertOrAssign(item.id(), PendingItem{item, position});
  if (const auto index = _quoteIndex.find(conversationId); index != _quoteIndex.end()) index->note(item);
  _schedule();
}

void ChatStore::_markContactsDirty() {
  _contactsDirty = true;
  _schedule();
}

void ChatStore::_markGroupsDirty() {
  _groupsDirty = true;
  _schedule();
}

void ChatStore::_markRemovedDirty() {
  _removedDirty = true;
  _schedule();
}

void ChatStore::_markGroupMemoryDirty() {
  _groupMemoryDirty = true;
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
                    return self->_deleteChat(key);
                  })
      .wait();
}

std::function<bool()> ChatStore::_removalJob(const QString& snapshot, const QString& journal) {
  return [snapshot, journal]() {
    files::remove(snapshot);
    files::remove(journal);
    return true;
  };
}

QCoro::Task<void> ChatStore::_deleteChat(QString key) {
  QPointer<ChatStore> self(this);
  _chats.remove(key);
  _quoteIndex.remove(key);
  _dirtyChats.remove(key);
  _pendingItems.remove(key);
  _journalCounts.remove(key);
  if (!isSafeId(key)) co_return;
  // Until both files are gone, nothing is known about what is left.
  _journals.insert(key, JournalState{});
  const QString snapshot = snapshotPath(key);
  const QString journal = journalPath(key);
  co_await _writer->run(_removalJob(snapshot, journal));
  if (!self) storeGone();
  _unreadable.remove(snapshot);
  _unreadable.remove(journal);
  JournalState fresh;
  fresh.fresh = true;
  _journals.insert(key, fresh);
}

// ---- Flushing ----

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

// One write of a flush, prepared on the event loop from the marks and run on the writer
// thread. It holds copies only: nothing in it changes while the writer works.
struct ChatStore::FlushWrite {
  enum class Kind { document, removal, snapshot, append, relayRewrite, failed };
  Kind kind = Kind::failed;
  QString path;                       // the document, the file to delete, the snapshot (a relay array), or the journal
  QString journal;                    // snapshot, relayRewrite: the journal it replaces
  QStringList relayKeys;              // relayRewrite: the keys of the objects, in order
  QHash<QString, Json> relayObjects;  // relayRewrite: the objects not known to be on disk
  QByteArray bytes;                   // document: its text; append: the lines
  ChatList items;                     // snapshot: the conversation as it was when the flush began
  qint64 cutTo = -1;                  // append: cut the journal back to this length first
  QString error;                      // failed: why it could not even be prepared
};

// What became of one write.
struct ChatStore::FlushWritten {
  bool ok = false;
  std::optional<QString> error;  // "<file name>: <error>"
  bool stale = false;            // snapshot: a new snapshot may be in place, the journal not gone
  QString digest;                // snapshot: the digest of what was written
  bool cut = false;              // append: the torn line was cut away
};

// What the event loop does with the outcome of one write.
struct ChatStore::FlushStep {
  enum class Mark { contacts, groups, removed, groupMemory, relay, relayJournal, snapshot, journal };
  Mark mark;
  QString key;
  std::optional<PendingMap> pending;        // journal: the items taken, put back on failure
  bool snapshot = false;                    // journal: written as a snapshot
  int lines = 0;                            // journal append: the lines it adds
  QByteArray relayLines;                    // relayJournal: the lines, put back on failure
  QList<std::pair<QString, quint64>> puts;  // relay, relayJournal: the puts the write carries
};

namespace {

QString failureText(const QString& file, const std::exception& error) {
  return fileNameOf(file) + QStringLiteral(": ") + textOf(error);
}

}  // namespace

// Runs on the writer thread.
std::vector<ChatStore::FlushWritten> ChatStore::_runWrites(const std::vector<FlushWrite>& writes,
                                                           const store::Writer* writer) {
  std::vector<FlushWritten> results(writes.size());
  for (std::size_t w = 0; w < writes.size(); ++w) {
    const FlushWrite& write = writes[w];
    FlushWritten& result = results[w];
    switch (write.kind) {
      case FlushWrite::Kind::failed:
        result.error = write.error;
        break;
      case FlushWrite::Kind::document:
        try {
          files::writeAtomic(write.path, write.bytes);
          result.ok = true;
        } catch (const std::exception& error) {
          result.error = failureText(write.path, error);
        }
        break;
      case FlushWrite::Kind::removal:
        try {
          files::remove(write.path);
          result.ok = true;
        } catch (const std::exception& error) {
          result.error = failureText(write.path, error);
        }
        break;
      case FlushWrite::Kind::snapshot: {
        // The text is that of json::dump of the array.
        QByteArray bytes;
        bool serialised = false;
        try {
          bytes.reserve(write.items.size() * 256 + 2);
          bytes += '[';
          for (qsizetype i = 0; i < write.items.size(); ++i) {
            if (i > 0) bytes += ',';
            bytes += json::dump(write.items[i].toJson());
            if (i % 1024 == 1023 && writer->stopping()) storeGone();
          }
          bytes += ']';
          serialised = true;
          files::writeAtomic(write.path, bytes);
        } catch (const store::FlushError&) {
          throw;  // the store is going away
        } catch (const files::FileError& error) {
          result.error = failureText(write.path, error);
          // When only the final folder sync failed the new snapshot is already in place, and
          // the journal must then not be appended to until it is gone.
          bool maybeInPlace = serialised;
          if (serialised) {
            try {
              auto onDisk = files::readIfExists(write.path);
              maybeInPlace = onDisk && *onDisk == bytes;
            } catch (const std::exception&) {
            }
          }
          result.stale = maybeInPlace;
          break;
        } catch (const std::exception& error) {
          result.error = failureText(write.path, error);
          break;
        }
        try {
          files::remove(write.journal);
        } catch (const std::exception& error) {
          result.error = failureText(write.journal, error);
          result.stale = true;
          break;
        }
        result.ok = true;
        result.digest = store::snapshotDigest(bytes);
        break;
      }
      case FlushWrite::Kind::relayRewrite:
        try {
          _rewriteRelay(write.path, write.journal, write.relayKeys, write.relayObjects);
          result.ok = true;
        } catch (const std::exception& error) {
          result.error = failureText(write.path, error);
        }
        break;
      case FlushWrite::Kind::append:
        try {
          if (write.cutTo >= 0) {
            files::File file = files::File::open(write.path, files::Mode::ReadWrite);
            if (file.size() > write.cutTo) {
              file.truncate(write.cutTo);
              file.fsync();
            }
            file.close();
            result.cut = true;
          }
          files::appendDurable(write.path, write.bytes);
          result.ok = true;
        } catch (const std::exception& error) {
          result.error = failureText(write.path, error);
        }
        break;
    }
  }
  return results;
}

// Made outside the coroutine: a lambda capture built inside a co_await expression is not
// safe with every compiler.
std::function<std::vector<ChatStore::FlushWritten>()> ChatStore::_writeJob(std::vector<FlushWrite> writes,
                                                                           const store::Writer* writer) {
  auto shared = std::make_shared<const std::vector<FlushWrite>>(std::move(writes));
  return [shared, writer]() { return _runWrites(*shared, writer); };
}

ChatStore::ChatList ChatStore::_frozenCopy(const ChatList& list) {
  // Item by item: each copy shares its item's body (or gets its own when the body may
  // still change through a pointer), and the list itself is not shared with the live one.
  ChatList copy;
  copy.reserve(list.size());
  for (const ChatItem& item : list) copy.append(item);
  return copy;
}

// Everything one flush decided: the writes for the writer thread, in order, and beside each
// the step the event loop takes with its outcome.
struct ChatStore::FlushPlan {
  FlushOutcome outcome;
  std::vector<FlushWrite> writes;
  std::vector<FlushStep> steps;

  void add(FlushWrite write, FlushStep step) {
    writes.push_back(std::move(write));
    steps.push_back(std::move(step));
  }
  // A whole document, serialised now; a failure to serialise is a failed write.
  template <class Serialise>
  void document(FlushStep::Mark mark, const QString& key, const QString& path, const Serialise& serialise) {
    FlushWrite write;
    write.path = path;
    try {
      write.bytes = serialise();
      write.kind = FlushWrite::Kind::document;
    } catch (const std::exception& error) {
      write.error = failureText(path, error);
    }
    add(std::move(write), FlushStep{mark, key});
  }
};

namespace {

QByteArray contactsDocument(const OrderedMap<QString, Contact>& contacts) {
  Json array = Json::array();
  for (const auto& [id, contact] : contacts) array.push_back(contact.toJson());
  return json::dump(array);
}

QByteArray groupsDocument(const OrderedMap<QString, Group>& groups) {
  Json array = Json::array();
  for (const auto& [id, group] : groups) array.push_back(group.toJson());
  return json::dump(array);
}

QByteArray removedDocument(const OrderedSet<QString>& removed) {
  Json array = Json::array();
  for (const QString& id : removed) array.push_back(json::toStd(id));
  return json::dump(array);
}

Json groupMemoryEntry(const QString& gid, const GroupMemory& memory) {
  Json entry = Json::object();
  entry["gid"] = json::toStd(gid);
  Json deleted = Json::array();
  for (const auto& [id, ts] : memory.deleted) {
    Json one = Json::object();
    one["id"] = json::toStd(id);
    one["ts"] = ts;
    deleted.push_back(std::move(one));
  }
  entry["deleted"] = std::move(deleted);
  if (!memory.away.isEmpty()) {
    Json away = Json::array();
    for (const auto& [id, spans] : memory.away)
      for (const auto& [from, to] : spans) {
        Json one = Json::object();
        one["id"] = json::toStd(id);
        one["from"] = from;
        if (to) one["to"] = *to;
        away.push_back(std::move(one));
      }
    entry["away"] = std::move(away);
  }
  return entry;
}

QByteArray groupMemoryDocument(const OrderedMap<QString, GroupMemory>& groupMemory) {
  Json array = Json::array();
  for (const auto& [gid, memory] : groupMemory) {
    if (!memory.isEmpty()) array.push_back(groupMemoryEntry(gid, memory));
  }
  return json::dump(array);
}

}  // namespace

QCoro::Task<void> ChatStore::_flush() {
  QPointer<ChatStore> self(this);
  _cancelTimer(_flushTimer);
  // Everything is decided and copied here, at once; what the node changes from now on is
  // for the next flush.
  FlushPlan plan;
  _planDocuments(plan);
  _planRelays(plan);
  _planSnapshots(plan);
  _planJournals(plan);

  std::vector<FlushWritten> results;
  if (!plan.writes.empty()) {
    results = co_await _writer->run(_writeJob(std::move(plan.writes), _writer.get()));
    if (!self) storeGone();
  }

  // Back on the loop: the outcome of every write, in the order they were made.
  for (std::size_t i = 0; i < plan.steps.size(); ++i) {
    if (results[i].error && !plan.outcome.firstError) plan.outcome.firstError = results[i].error;
    _applyWritten(plan.steps[i], results[i]);
  }

  _afterFlush(plan.outcome);
  if (plan.outcome.firstError) throw store::FlushError(plan.outcome.firstError->toStdString());
}

// The marked whole documents (contacts, groups, removed ids, group memory), each serialised
// now; one whose file may not be written this run is skipped.
void ChatStore::_planDocuments(FlushPlan& plan) {
  auto planOne = [&](bool& dirty, FlushStep::Mark mark, const QString& path, const auto& serialise) {
    if (!dirty) return;
    dirty = false;
    if (!_ghiDuoc(path)) {
      plan.outcome.skipped = true;
      return;
    }
    plan.document(mark, {}, path, serialise);
  };
  planOne(_contactsDirty, FlushStep::Mark::contacts, contactsPath(), [this] { return contactsDocument(_contacts); });
  planOne(_groupsDirty, FlushStep::Mark::groups, groupsPath(), [this] { return groupsDocument(_groups); });
  planOne(_removedDirty, FlushStep::Mark::removed, removedPath(), [this] { return removedDocument(_removed); });
  planOne(_groupMemoryDirty, FlushStep::Mark::groupMemory, groupMemoryPath(),
          [this] { return groupMemoryDocument(_groupMemory); });
}

// Each marked relay queue: its array written anew from its index (the journal deleted), or
// both files deleted when nothing is held; then the lines of the other queues' journals.
void ChatStore::_planRelays(FlushPlan& plan) {
  const QList<QString> relayKeys = _dirtyRelays.values();
  _dirtyRelays.clear();
  for (const QString& key : relayKeys) {
    if (!isSafeId(key)) continue;
    const QString path = relayPath(key);
    const QString journal = relayJournalPath(key);
    if (!_ghiDuoc(path) || !_ghiDuoc(journal)) {
      plan.outcome.skipped = true;
      continue;
    }
    FlushWrite write;
    write.kind = FlushWrite::Kind::relayRewrite;
    write.path = path;
    write.journal = journal;
    FlushStep step{FlushStep::Mark::relay, key};
    if (const QList<HeldMail>* index = _relayIndex.find(key)) {
      for (const HeldMail& held : *index) write.relayKeys.append(held.key());
      if (const auto unwritten = _relayUnwritten.constFind(key); unwritten != _relayUnwritten.constEnd()) {
        for (auto it = unwritten->cbegin(); it != unwritten->cend(); ++it) {
          write.relayObjects.insert(it.key(), it->second);
          step.puts.append({it.key(), it->first});
        }
      }
    }
    _relayJournalLines.insert(key, 0);
    _relayNeedsBreak.remove(key);
    plan.add(std::move(write), std::move(step));
  }
  const QList<QString> journalKeys = _relayLines.keys();
  for (const QString& key : journalKeys) {
    const QString journal = relayJournalPath(key);
    if (!isSafeId(key) || !_ghiDuoc(journal)) {
      plan.outcome.skipped = true;
      continue;
    }
    FlushStep step{FlushStep::Mark::relayJournal, key};
    step.relayLines = *_relayLines.take(key);
    step.puts = _relayLinePuts.take(key);
    FlushWrite write;
    write.kind = FlushWrite::Kind::append;
    write.path = journal;
    // After a torn line, a line feed first (an empty line is no line).
    write.bytes = _relayNeedsBreak.contains(key) ? '\n' + step.relayLines : step.relayLines;
    plan.add(std::move(write), std::move(step));
  }
}

void ChatStore::_applyRelayWritten(FlushStep& step, const FlushWritten& result) {
  const QString& key = step.key;
  if (result.ok) {
    if (auto unwritten = _relayUnwritten.find(key); unwritten != _relayUnwritten.end()) {
      for (const auto& [put, number] : step.puts) {
        const auto it = unwritten->constFind(put);
        if (it != unwritten->constEnd() && it->first == number) unwritten->erase(it);
      }
      if (unwritten->isEmpty()) _relayUnwritten.erase(unwritten);
    }
    _relayNeedsBreak.remove(key);
    return;
  }
  // A write cut short may leave a torn line behind.
  _relayNeedsBreak.insert(key);
  if (step.mark == FlushStep::Mark::relay || _dirtyRelays.contains(key)) {
    _dirtyRelays.insert(key);
    return;
  }
  // The lines go back in front of newer ones, with their puts.
  QByteArray& lines = _relayLines.getOrInsert(key);
  lines.prepend(step.relayLines);
  QList<std::pair<QString, quint64>>& puts = _relayLinePuts[key];
  puts = step.puts + puts;
}

// The conversations marked for a rewrite: a new snapshot each, which also holds their
// pending items (those of a snapshot that may not be written stay for the journal).
void ChatStore::_planSnapshots(FlushPlan& plan) {
  const QList<QString> snapshotKeys = _dirtyChats.values();
  _dirtyChats.clear();
  for (const QString& key : snapshotKeys) {
    if (!isSafeId(key)) {
      _pendingItems.remove(key);
      continue;
    }
    if (!_ghiDuoc(snapshotPath(key)) || !_ghiDuoc(journalPath(key))) {
      plan.outcome.skipped = true;
      continue;
    }
    _pendingItems.remove(key);  // the snapshot holds them
    plan.add(_snapshotWrite(key), FlushStep{FlushStep::Mark::snapshot, key});
  }
}

// The pending items of each conversation: appended to its journal, or folded with the
// conversation into a new snapshot when the journal is stale or would pass its limit.
void ChatStore::_planJournals(FlushPlan& plan) {
  const QList<QString> journalKeys = _pendingItems.keys();
  for (const QString& key : journalKeys) {
    std::optional<PendingMap> taken = _pendingItems.take(key);
    if (!taken || !isSafeId(key)) continue;
    const JournalState state = _journalState(key);
    const int lines = static_cast<int>(taken->size()) + (state.fresh ? 1 : 0);
    bool asSnapshot = false;
    if (state.stale || journalCount(key) + lines > kJournalLimit) {
      if (_ghiDuoc(snapshotPath(key)) && _ghiDuoc(journalPath(key))) {
        asSnapshot = true;
      } else {
        plan.outcome.skipped = true;
        // A snapshot that may not be written leaves the journal as the only place for them.
        if (state.stale) continue;
      }
    }
    if (!asSnapshot && !_ghiDuoc(journalPath(key))) {
      plan.outcome.skipped = true;
      continue;
    }
    FlushWrite write = asSnapshot ? _snapshotWrite(key) : _appendWrite(key, *taken, state);
    plan.add(std::move(write), FlushStep{FlushStep::Mark::journal, key, std::move(taken), asSnapshot, lines});
  }
}

// The conversation as it is now, to become its snapshot (replacing its journal).
ChatStore::FlushWrite ChatStore::_snapshotWrite(const QString& key) {
  FlushWrite write;
  write.kind = FlushWrite::Kind::snapshot;
  write.path = snapshotPath(key);
  write.journal = journalPath(key);
  write.items = _frozenCopy(_chats.getOrInsert(key));
  return write;
}

// The journal lines of the pending items, each as the item now is in its list: a line feed
// first when the file ends in a line without one, and a header when the journal is fresh.
ChatStore::FlushWrite ChatStore::_appendWrite(const QString& key, const PendingMap& items,
                                              const JournalState& state) const {
  FlushWrite write;
  write.path = journalPath(key);
  const ChatList* list = _chats.find(key);
  try {
    QByteArray text;
    if (state.needsBreak) text += '\n';
    if (state.fresh) text += headerLine(state.base) + '\n';
    for (const auto& [id, pending] : items) {
      const ChatItem* current = findInList(list, id, pending.position);
      text += json::dump((current ? *current : pending.copy).toJson());
      text += '\n';
    }
    write.bytes = std::move(text);
    write.cutTo = state.cutTo;
    write.kind = FlushWrite::Kind::append;
  } catch (const std::exception& error) {
    write.error = failureText(write.path, error);
  }
  return write;
}

// Back on the loop: a failed write keeps its mark; a conversation's write also moves what
// the store knows of its journal.
void ChatStore::_applyWritten(FlushStep& step, const FlushWritten& result) {
  switch (step.mark) {
    case FlushStep::Mark::contacts:
      if (!result.ok) _contactsDirty = true;
      return;
    case FlushStep::Mark::groups:
      if (!result.ok) _groupsDirty = true;
      return;
    case FlushStep::Mark::removed:
      if (!result.ok) _removedDirty = true;
      return;
    case FlushStep::Mark::groupMemory:
      if (!result.ok) _groupMemoryDirty = true;
      return;
    case FlushStep::Mark::relay:
    case FlushStep::Mark::relayJournal:
      _applyRelayWritten(step, result);
      return;
    case FlushStep::Mark::snapshot:
    case FlushStep::Mark::journal:
      _applyConversationWritten(step, result);
      return;
  }
}

// A snapshot in place starts a fresh journal, an append moves the journal's line count; a
// failure marks the conversation again or puts its items back under newer marks.
void ChatStore::_applyConversationWritten(FlushStep& step, const FlushWritten& result) {
  const QString& key = step.key;
  const bool snapshot = step.mark == FlushStep::Mark::snapshot || step.snapshot;
  if (snapshot) {
    if (result.ok) {
      _journalCounts.insert(key, 0);
      JournalState fresh;
      fresh.fresh = true;
      fresh.base = result.digest;
      _journals.insert(key, fresh);
    } else if (result.stale) {
      _journalState(key).stale = true;
    }
  } else {
    JournalState& state = _journalState(key);
    if (result.cut) state.cutTo = -1;
    if (result.ok) {
      _journalCounts.insert(key, journalCount(key) + step.lines);
      state.fresh = false;
      state.needsBreak = false;
    } else {
      // The file is cut back after a failed append, but should that fail too, the next
      // append must not continue a half line. An empty line costs nothing.
      state.needsBreak = true;
    }
  }
  if (result.ok) return;
  if (step.mark == FlushStep::Mark::snapshot) {
    _dirtyChats.insert(key);
    return;
  }
  // Put them back; what the node marked again meanwhile is newer and stays.
  if (PendingMap* newer = _pendingItems.find(key)) {
    for (auto& [id, item] : *step.pending) {
      if (!newer->contains(id)) newer->insertOrAssign(id, item);
    }
  } else {
    _pendingItems.insertOrAssign(key, std::move(*step.pending));
  }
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
