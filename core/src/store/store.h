#pragma once
// ChatStore: everything the node must remember between runs (contacts, groups, removed
// peers, every conversation, the sealed messages held for offline peers, the settings
// file), kept in memory and written to the profile's data folder.
//
// Layout under the data folder:
//   contacts.json      array of Contact objects, in map order
//   groups.json        array of group envelopes {"body", "sig", "pub"}
//   removed.json       array of peer ids
//   group-memory.json  array of {"gid", "deleted": [{"id", "ts"}], "away": [{"id", "from",
//                      "to"}]}: what the user deleted from each group's conversation and
//                      when members were out (absent in older data folders; "away" and
//                      "to" are optional)
//   chats/<key>.json   conversation snapshot: array of ChatItem objects in list order
//   chats/<key>.log    conversation journal: one ChatItem object per line
//   relay/<peer>.json  array of the sealed-message objects held for that peer
//   relay/<peer>.log   what changed in that peer's held mail since the array was written, one
//                      line each: a held object (put), or {"drop": [[id, from], ...]} (gone);
//                      absent in older data folders
//   settings.json      the settings (AppSettings)
// A <key> is a conversation id that passes isSafeId(); no other text becomes a file name.
//
// The node changes the collections through the typed methods below, each of which marks
// what it changed (a document, a relay file, a conversation to rewrite, or an item for the
// journal). Marks are written 500 ms later by one flush on the serial write queue. A flush
// decides on the event loop what to write and copies it (items are copy-on-write values, so a
// conversation's copy costs one reference per item); the writing itself (serialising a
// snapshot, writing, syncing, renaming) runs on the store's one writer thread, in the
// order the queue hands it over, and its outcome is applied back on the loop. Documents are
// replaced whole (temporary file, flush to disk, rename); changed items are appended to
// their conversation's journal, which is folded into a new snapshot once it would pass
// 512 lines. A failed flush keeps its marks and is retried after 0.5 s, doubling to 16 s,
// then every 30 s. A file that fails to parse is moved aside to "<file>.corrupt-<ms>"; a
// file that cannot be read is never written, replaced or deleted by a flush during the run.
// load() reads and parses the conversations on several threads and applies what they
// found in key order on the calling thread, as reading them one by one would.
//
// Held mail is kept small: in memory only the index of every queue (id, sender, time and
// size of each object); the objects themselves are read from the files when a queue is
// first needed whole (relayQueue, at a delivery). A put or a drop appends a line to the
// peer's relay journal; the array is written anew only once the journal passes
// kRelayJournalLimit lines (or when a queue is replaced), so a put to a full queue costs
// one line, not the whole file, and loading reads no object into memory.
//
// Journals written by this store begin with one header line {"snapshot": "<digest>"}
// naming the snapshot they extend (the first 32 hex digits of the SHA-256 of its bytes,
// "" when there was none). It is not an item (a reader of items skips it). On loading, a
// journal whose header names another snapshot than the one on disk is left over from a
// compaction that was cut short between writing the snapshot and deleting the journal:
// the snapshot already holds its items, so its lines are not applied again over newer ones.
//
// `store`: `ChatStore`: documents written whole and atomically; each conversation a snapshot plus an append-only
// journal (first line names the snapshot it extends, so a journal left over from a cut-short compaction is never
// replayed over a newer snapshot); 500 ms debounce on one serial queue; retries with back-off; damaged files moved
// aside, unreadable ones never touched during the run; what to write is decided and copied on the event loop, the
// writes themselves (serialising snapshots, fsync, rename) run in request order on one writer thread (`store::Writer`)
// whose results come back by a queued call, so `_afterFlush`, retries and put-back items stay on the loop; settings
// are turned into bytes on the loop (the relay token protected there) and written on the writer in queue order; items
// are copy-on-write values, so the copy of a 100,000-item conversation handed to the writer costs one reference per
// item; `load` reads and parses the conversations on several threads and applies what they found on the loop in key
// order, so moves aside, logs and the clock stay there. Each snapshot and journal line goes through
// `json::FastReader`, and `store::ItemReader` reads the items straight from the parsed document as
// `ChatItem::fromJson` reads their Json (only the members most items lack become Json, for the records' own readers;
// items of one peer share its text; an item's body, id, text and the strings of its file and reply lie in one block
// of the load's own memory, `arena`, in huge pages where fresh heap is faulted in a page at a time, and its file,
// reply and rarer members in blocks there); a snapshot above 1 MiB is cut by the strict split into chunks of about 1
// MiB of elements, each parsed as an array of its own on the next free thread, so the parser's buffers stay small and
// reused. Text the fast reader does not vouch for takes the strict way (a big snapshot split into slices of elements
// that other threads parse while the split goes on), which refuses, explains and moves aside exactly as before; the
// journal is read first, so the parse notes which of its ids the snapshot holds. Beside each conversation that was
// asked about it keeps a `store::QuoteIndex` (who quotes what, which ids are recalled), told of every item put in or
// changed and dropped with every change of the whole list, so `staleQuotes` answers without a walk
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <algorithm>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <qcorotask.h>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "async.h"
#include "json.h"
#include "ordered_map.h"
#include "records/groups.h"
#include "records/models.h"
#include "store/quote_index.h"
#include "store/settings.h"
#include "store/store_loader.h"
#include "store/store_writer.h"
#include "timing.h"

// What the node remembers of a group beside its conversation.
struct GroupMemory {
  // The group messages the user deleted here, as (message id, time in ms) in time order,
  // so that catch-up neither asks for them nor stores them again. The node keeps only the
  // ids that still fall in the group's catch-up window.
  QList<std::pair<QString, qint64>> deleted;
  // When members were out of the group, by the signing times (ms) of the versions that
  // removed them and took them back: peer id -> (from, to) in order, `to` none while out.
  // Catch-up does not hand a returned member what was written meanwhile.
  OrderedMap<QString, QList<std::pair<qint64, std::optional<qint64>>>> away;
  bool isEmpty() const { return deleted.isEmpty() && away.isEmpty(); }
};

// What the store keeps in memory of one held sealed object.
struct HeldMail {
  QString id;                // its "id" ("" when not a string)
  QString from;              // its "from" ("" when not a string)
  std::optional<qint64> ts;  // its "ts" when an integer
  qint64 size = 0;           // heldSizeOf
  // The object's id and sender together, which name it in its queue.
  QString key() const { return id + u'\n' + from; }
  static HeldMail of(const Json& sealed);
  // About what the object takes as JSON text: its members' names and string values (other
  // values counted as 20).
  static qint64 sizeOf(const Json& sealed);
};

namespace store {

// Raised by a flush that could not write everything it had to; the message is the first
// failure's text. What was not written stays marked and is retried.
class FlushError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace store

class ChatStore : public QObject {
  Q_OBJECT

 public:
  using ChatList = QList<ChatItem>;

  static constexpr qint64 kDebounceMs = 500;
  static constexpr int kJournalLimit = 512;  // lines in a journal before it is folded
  static constexpr qint64 kRetryFirstMs = 500;
  static constexpr qint64 kRetryMaxMs = 30'000;

  // Empty until load(). All timers run on the given clock.
  explicit ChatStore(QString dataDir, timing::Clock& clock = timing::defaultClock(), QObject* parent = nullptr);
  ~ChatStore() override;

  const QString dataDir;
  // Called whenever storageError() changes.
  std::function<void()> onChange;

  // Reads every file. Called once, before anything else touches the store. Errors while
  // creating or listing the folders are raised (start-up fails); damaged or unreadable
  // files are not.
  void load();

  // AppSettings::load of the data folder's settings.json. Raises settings::UnreadableError.
  QCoro::Task<AppSettings> loadSettings();
  // Takes a copy of the settings at once (through their JSON form) and queues saving it to
  // settings.json. The task ends when the file is written, or raises the write's error;
  // the queue carries on either way.
  QCoro::Task<void> saveSettings(const AppSettings& settings);

  // ---- Saved contacts (peer id -> contact, in the order they were saved) ----
  const OrderedMap<QString, Contact>& contacts() const { return _contacts; }
  const Contact* contact(const QString& peerId) const { return _contacts.find(peerId); }
  bool isContact(const QString& peerId) const { return _contacts.contains(peerId); }
  // Saves the contact, new or in place of the one with its id.
  void putContact(const Contact& contact);
  // Changes the saved contact in place; false (and `change` not called) when there is none.
  bool changeContact(const QString& peerId, const std::function<void(Contact&)>& change);
  // When the peer was last seen, kept in memory only: a sighting alone is not worth a
  // write, so it reaches contacts.json with the next change of the contacts.
  void noteLastSeen(const QString& peerId, models::Time when);
  // False when the id was no contact.
  bool removeContact(const QString& peerId);

  // ---- Groups (group id -> group) ----
  const OrderedMap<QString, Group>& groups() const { return _groups; }
  const Group* group(const QString& groupId) const { return _groups.find(groupId); }
  bool hasGroup(const QString& groupId) const { return _groups.contains(groupId); }
  // Stores the group, new or in place of the one with its id.
  void putGroup(const Group& group);
  // False when there was no such group.
  bool removeGroup(const QString& groupId);

  // ---- Peer ids the user removed ----
  const OrderedSet<QString>& removed() const { return _removed; }
  bool isRemoved(const QString& peerId) const { return _removed.contains(peerId); }
  // Nothing is marked when the id was already there (or, for dropRemoved, was not).
  void addRemoved(const QString& peerId);
  bool dropRemoved(const QString& peerId);

  // ---- Sealed messages held for offline peers (peer id -> queue, oldest first) ----
  // The index of every queue: what the node decides by, without the objects.
  const OrderedMap<QString, QList<HeldMail>>& relayIndex() const { return _relayIndex; }
  const QList<HeldMail>* relayHeld(const QString& peerId) const { return _relayIndex.find(peerId); }
  // The objects of the peer's queue as its index holds them, read from its files on the
  // writer thread (after every write queued before) and from what is not written yet;
  // empty when nothing is held for the peer.
  QCoro::Task<QList<Json>> readRelay(QString peerId);
  // Appends to the peer's queue, keeping at most the newest `limit` objects.
  void pushRelay(const QString& peerId, Json sealed, qsizetype limit);
  // Removes what `drop` picks from the peer's queue (an emptied queue goes too); returns how
  // many went.
  qsizetype dropRelayWhere(const QString& peerId, const std::function<bool(const HeldMail&)>& drop);
  // Replaces the peer's queue; an empty one takes the peer out (and deletes its files).
  void replaceRelay(const QString& peerId, QList<Json> queue);
  // Takes the peer's queue out (its files go with the next flush); false when there was none.
  bool removeRelay(const QString& peerId);

  // ---- What the node remembers of a group beside its conversation ----
  const GroupMemory* groupMemory(const QString& groupId) const { return _groupMemory.find(groupId); }
  // An empty memory takes the group out.
  void setGroupMemory(const QString& groupId, GroupMemory memory);
  bool removeGroupMemory(const QString& groupId);

  // ---- Conversations (conversation id -> items in time order) ----
  const OrderedMap<QString, ChatList>& conversations() const { return _chats; }
  // The conversation's items, or null when it holds none yet.
  const ChatList* items(const QString& conversationId) const { return _chats.find(conversationId); }
  bool hasConversation(const QString& conversationId) const { return _chats.contains(conversationId); }
  // The item goes in after the last one at or before its time; it is journalled. The
  // reference is the stored item, valid until the conversation's list next changes.
  const ChatItem& insertItem(const QString& conversationId, ChatItem item);
  // The stored item with this id (the newest such), or null. The pointer is valid until the
  // conversation's list or any of its items next changes.
  const ChatItem* findItem(const QString& conversationId, const QString& itemId) const;
  // Changes the item at `index` of the conversation's list (which must hold it) and
  // journals it.
  void changeItemAt(const QString& conversationId, qsizetype index, const std::function<void(ChatItem&)>& change);
  // Hands the item at `index` of the conversation's list (which must hold it) to `change`,
  // which returns whether it changed it; a changed item is journalled. Returns that.
  bool changeItemAtIf(const QString& conversationId, qsizetype index, const std::function<bool(ChatItem&)>& change);
  // Hands the newest item with this id to `change`, which returns whether it changed it;
  // a changed item is journalled. False when there is no such item or nothing changed.
  bool changeItem(const QString& conversationId, const QString& itemId, const std::function<bool(ChatItem&)>& change);
  // Sets how many bytes of the file of the newest item with this id have moved so far. The
  // stored form holds no progress, so nothing is marked. False when there is no such item
  // with a file.
  bool noteTransferred(const QString& conversationId, const QString& itemId, qint64 bytes);
  // A change of the list itself (order, removal, many items at once): `edit` returns
  // whether it changed anything, and the whole conversation is then rewritten on the next
  // flush. The conversation is created (empty) when it did not exist.
  void editItems(const QString& conversationId, const std::function<bool(ChatList&)>& edit);
  // Removes the items `drop` picks; the conversation is rewritten when there were any.
  // Returns how many went.
  qsizetype removeItems(const QString& conversationId, const std::function<bool(const ChatItem&)>& drop);
  // The ids of the items of the conversation whose live quote names an item recalled there
  // (store::QuoteIndex): empty when no quote is left to bring up to date. The index is built
  // on the first question after the list was changed whole, and otherwise kept up to date
  // by every item put in or changed, so the answer costs nothing like a walk of the list.
  QStringList staleQuotes(const QString& conversationId);

  // Queues one flush; the task ends when it ran, or raises store::FlushError.
  QCoro::Task<void> flush();
  // Queues the removal of a conversation from memory and disk (both files, also when
  // they were unreadable: this is the user's request). Raises the deletion's error.
  QCoro::Task<void> deleteChat(const QString& conversationId);
  // No more timers from now on; waits for one last flush (raising its error). Marks
  // still collect afterwards, and a later flush() still writes them.
  QCoro::Task<void> close();
  // Ends when everything queued so far has run, whatever its outcome (the writer thread
  // included: this is the "drain the writer" step of tests on a fake clock).
  QCoro::Task<void> whenIdle() { return _writeQueue.wait(); }

  // A peer id, or "g_" followed by a lower-case UUID.
  static bool isSafeId(const QString& conversationId);

  // The storage problem shown to the user, or nothing.
  const std::optional<QString>& storageError() const { return _storageError; }

  // ---- State, for diagnostics and tests ----
  bool isClosed() const { return _closed; }
  int failures() const { return _failures; }
  int journalCount(const QString& conversationId) const { return _journalCounts.value(conversationId, 0); }
  bool flushScheduled() const { return _flushTimer.has_value(); }
  bool retryScheduled() const { return _retryTimer.has_value(); }
  // The delay of the retry that a flush failing now would schedule.
  static qint64 retryDelayMs(int failures);
  // A path the store will not write or delete during this run.
  bool isWriteBlocked(const QString& path) const { return _unreadable.contains(path); }
  QString contactsPath() const;
  QString groupsPath() const;
  QString removedPath() const;
  QString groupMemoryPath() const;
  QString settingsPath() const;
  QString snapshotPath(const QString& conversationId) const;
  QString journalPath(const QString& conversationId) const;
  QString relayPath(const QString& peerId) const;
  QString relayJournalPath(const QString& peerId) const;
  // Lines in a relay journal before the queue's array is written anew.
  static constexpr int kRelayJournalLimit = 256;
  // How many threads load() reads conversations on (1: one after another).
  void setLoadThreads(int threads) { _loadThreads = std::max(threads, 1); }

 private:
  friend struct ChatStoreTesting;  // the store's own tests (tests/support/store_testing.h)
  // The outcome of reading one file.
  enum class DocRead { ok, damaged, unreadable };
  // What the store knows about a conversation's journal file.
  struct JournalState {
    bool fresh = false;       // no journal on disk: the next append starts it with a header
    QString base;             // the digest the header of a fresh journal names
    bool needsBreak = false;  // the file ends in a good line without its line feed: end it first
    qint64 cutTo = -1;        // the file ends in a torn line: cut it back to this length first
    bool stale = false;       // a new snapshot is in place but this journal is still on disk
  };
  // A changed item waiting for the journal: a copy, and where it stood in its list when it
  // was marked (-1 when the caller passed an item outside the list).
  struct PendingItem {
    ChatItem copy;
    qsizetype position = -1;
  };
  using PendingMap = OrderedMap<QString, PendingItem>;
  struct FlushOutcome {
    bool skipped = false;
    std::optional<QString> firstError;
  };
  struct FlushWrite;
  struct FlushWritten;
  struct FlushStep;
  struct FlushPlan;

  // The stored item with this id (the newest such), to change in place and then mark.
  ChatItem* _findItem(const QString& conversationId, const QString& itemId);
  // The whole conversation is rewritten on the next flush.
  void _markChatDirty(const QString& conversationId);
  void _markItemDirty(const QString& conversationId, const ChatItem& item);
  void _markContactsDirty();
  void _markGroupsDirty();
  void _markRemovedDirty();
  void _markGroupMemoryDirty();
  // The peer's relay file is rewritten from its index (the journal deleted), or both are
  // deleted when nothing is held for it.
  void _markRelayDirty(const QString& peerId);
  // Queues lines for the peer's relay journal (with the puts they carry); past the limit
  // the queue is written whole instead.
  void _journalRelay(const QString& peerId, QByteArray lines, std::optional<std::pair<QString, quint64>> put);
  // The index of one peer's relay files, at load.
  void _indexRelay(const QString& peerId, const QString& snapshot, const QString& journal);
  void _applyRelayWritten(FlushStep& step, const FlushWritten& result);
  // On the writer thread: every object of a peer's relay files by key (a key held twice in
  // file order); a file that cannot be read or parsed gives nothing.
  static QHash<QString, QList<Json>> _readRelayFiles(const QString& snapshot, const QString& journal);
  // On the writer thread: the array of the objects of `keys`, in order, from `objects` or
  // else the files, written in place of the array and the journal (both deleted when there
  // is none). Raises the file error.
  static void _rewriteRelay(const QString& snapshot, const QString& journal, const QStringList& keys,
                            const QHash<QString, Json>& objects);

  // Reads a file holding a JSON array, handing each element to `element` as it is parsed.
  // On `damaged` some elements may have been handed over already: callers collect them
  // and keep them only on `ok`.
  DocRead _read(const QString& file, const std::function<void(const Json&)>& element);
  void _dungGhi(const QString& file);
  bool _ghiDuoc(const QString& file) const;
  // True when the file was moved aside.
  bool _quarantine(const QString& file, const QString& error);
  // What reading a conversation found, applied as _loadChat of one key would.
  void _applyChatRead(store::ChatRead& read);
  ChatItem _damagedNotice(const QString& key) const;

  void _schedule();
  async::Completion<void> _enqueue(const QString& what, std::function<QCoro::Task<void>()> op);
  async::Completion<void> _queueFlush();
  QCoro::Task<void> _flush();
  // The steps of a flush, in the order it takes them (see store.cpp).
  void _planDocuments(FlushPlan& plan);
  void _planRelays(FlushPlan& plan);
  void _planSnapshots(FlushPlan& plan);
  void _planJournals(FlushPlan& plan);
  FlushWrite _snapshotWrite(const QString& key);
  FlushWrite _appendWrite(const QString& key, const PendingMap& items, const JournalState& state) const;
  void _applyWritten(FlushStep& step, const FlushWritten& result);
  void _applyConversationWritten(FlushStep& step, const FlushWritten& result);
  QCoro::Task<void> _deleteChat(QString key);
  QCoro::Task<void> _saveSettings(QByteArray bytes);
  static std::vector<FlushWritten> _runWrites(const std::vector<FlushWrite>& writes, const store::Writer* writer);
  static std::function<std::vector<FlushWritten>()> _writeJob(std::vector<FlushWrite> writes,
                                                              const store::Writer* writer);
  static std::function<bool()> _removalJob(const QString& snapshot, const QString& journal);
  static ChatList _frozenCopy(const ChatList& list);
  JournalState& _journalState(const QString& key);
  void _afterFlush(const FlushOutcome& outcome);
  void _setStorageError(const std::optional<QString>& text);
  void _cancelTimer(std::optional<quint64>& timer);

  timing::Clock& _clock;
  OrderedMap<QString, Contact> _contacts;            // peer id -> contact
  OrderedMap<QString, ChatList> _chats;              // conversation id -> items in time order
  OrderedMap<QString, Group> _groups;                // group id -> group
  OrderedSet<QString> _removed;                      // peer ids the user removed
  OrderedMap<QString, QList<HeldMail>> _relayIndex;  // peer id -> what is held, in order
  // Objects put that may not be on disk yet: peer id -> key -> (the put's number, the
  // object). Only the success of a write that carried that put removes it, so every object
  // of the index is in the files or here.
  QHash<QString, QHash<QString, std::pair<quint64, Json>>> _relayUnwritten;
  quint64 _relayPuts = 0;
  OrderedMap<QString, QByteArray> _relayLines;                        // peer id -> lines for its journal
  QHash<QString, QList<std::pair<QString, quint64>>> _relayLinePuts;  // the puts those lines carry
  QHash<QString, int> _relayJournalLines;                             // peer id -> lines its journal holds or will
  QSet<QString> _relayNeedsBreak;                                     // journals that may end in a torn line
  OrderedMap<QString, GroupMemory> _groupMemory;                      // group id -> what the user deleted there
  OrderedSet<QString> _dirtyChats;
  OrderedMap<QString, PendingMap> _pendingItems;
  QHash<QString, int> _journalCounts;
  QHash<QString, JournalState> _journals;
  QSet<QString> _keysOnDisk;                      // conversation keys that had a file when the store loaded
  QHash<QString, store::QuoteIndex> _quoteIndex;  // conversation id -> its quotes, when built
  bool _contactsDirty = false;
  bool _groupsDirty = false;
  bool _removedDirty = false;
  bool _groupMemoryDirty = false;
  OrderedSet<QString> _dirtyRelays;
  async::Completion<void> _writeQueue;
  bool _closed = false;
  std::optional<quint64> _flushTimer;
  std::optional<quint64> _retryTimer;
  std::unique_ptr<store::Writer> _writer;  // every write of the queue runs there
  int _loadThreads = 1;
  int _failures = 0;
  std::optional<QString> _storageError;
  std::optional<QString> _unreadableText;  // the last "cannot read" storage error
  QSet<QString> _unreadable;
};
