// ChatStore on real files: documents, snapshots and journals, the debounce, retries,
// damaged and unreadable files, and the write queue. Failures are made through the
// file-fault seam; time moves only through the fake clock.
#include <QtTest>

#include <QThread>
#include <atomic>
#include <memory>

#include "data_protection.h"
#include "files.h"
#include "frames_await.h"
#include "json.h"
#include "json_fast.h"
#include "store/app_log.h"
#include "store/store.h"
#include "store_fixture.h"
#include "store_testing.h"
#include "timing.h"

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
// Set when the address sanitizer is compiled in and its interface header is found. One test then
// also checks that the memory of a freed item is poisoned; other builds leave that check out.
#define TESSARO_TEST_ASAN 1
#endif

namespace test_store {

using namespace storefixture;
using framestest::awaitTask;

namespace {

// Compared as a whole with the store's error, so it has to match the store's wording to the
// letter.
const QString kDiskFull = QStringLiteral("Không lưu được tin nhắn xuống ổ đĩa. Ổ đĩa có thể đã đầy.");

// Takes the bare file name, such as "contacts.json", not a path. The result is compared as a whole
// with storageError().
QString unreadableError(const QString& name) {
  return QStringLiteral("Không đọc được ") + name +
         QStringLiteral(
             ". Dữ liệu cũ vẫn còn trên đĩa và ứng dụng sẽ không ghi đè lên nó. Hãy đóng ứng dụng, kiểm tra quyền truy "
             "cập hoặc phần mềm diệt virus, rồi mở lại.");
}

// The level is searched with a space on each side, so it matches as a word of its own. Level and
// text must stand in the same line; two different lines do not add up to a match.
bool logged(const QString& level, const QString& text) {
  for (const QString& line : AppLog::recent()) {
    if (line.contains(QLatin1Char(' ') + level + QLatin1Char(' ')) && line.contains(text)) return true;
  }
  return false;
}

QStringList ids(const ChatStore::ChatList& list) {
  QStringList out;
  for (const ChatItem& i : list) out.append(i.id());
  return out;
}

QStringList filesIn(const QString& folder) { return QDir(folder).entryList(QDir::Files, QDir::Name); }

// Holds the store's writer thread at the first file operation of this kind on a path
// containing `path`, until open() (or the end of the test).
class WriterGate {
 public:
  // The fault carries error 0, so the operation itself goes through; the callback is what matters.
  // It runs on the thread doing the operation, reports its arrival and then blocks. It captures
  // this, so the gate has to outlive the operation it holds.
  WriterGate(files::Op op, const QString& path) {
    files::injectFault({op, 0, path, 1, [this]() {
                          _reached.release();
                          _open.acquire();
                        }});
  }
  // A check that fails returns from the test early. Opening here keeps the writer thread from
  // staying blocked while the store is being torn down.
  ~WriterGate() { open(); }
  // Waits for at most 20 seconds, so an operation that does not come fails the test instead of
  // hanging it.
  bool waitReached() { return _reached.tryAcquire(1, 20'000); }
  // May be called twice, by the test and again by the destructor: the flag lets a single permit
  // through. The flag needs no lock, as the writer thread touches only the semaphores.
  void open() {
    if (!_opened) _open.release();
    _opened = true;
  }

 private:
  QSemaphore _reached;
  QSemaphore _open;
  bool _opened = false;
};

const QString A = peerId(0xa1);
const QString B = peerId(0xb2);

}  // namespace

// The usual course of a test: prepare files, open() a store, change it through raw() and mark the
// change, or use a typed method that marks by itself, then advance() past the debounce. After that
// it reads the files or opens a second store on the same folder and compares. Changes made through
// raw() are not noticed by themselves, so a missing mark means nothing is written. Each test has
// its own data folder and clock, made in init().
class TestStore : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<QTemporaryDir> _dir;
  std::unique_ptr<timing::FakeClock> _clock;
  // Lives as long as the test object, because the key folder is set once in initTestCase() for the
  // whole run, while the data folder is replaced before each test.
  QTemporaryDir _keys;

  QString dataDir() const { return _dir->path(); }
  QString chatsDir() const { return dataDir() + QStringLiteral("/chats"); }
  // A conversation has two files: the snapshot, one JSON array of its items, and the journal
  // beside it, with one JSON object per line for the changes since.
  QString snap(const QString& key) const { return chatsDir() + QLatin1Char('/') + key + QStringLiteral(".json"); }
  QString log(const QString& key) const { return chatsDir() + QLatin1Char('/') + key + QStringLiteral(".log"); }

  // With load false the caller runs load() itself, for a test that expects it to throw. The store
  // is given the fake clock by reference, so it must be gone before the next init() replaces the
  // clock.
  std::unique_ptr<ChatStore> open(bool load = true) {
    auto store = std::make_unique<ChatStore>(dataDir(), *_clock);
    if (load) store->load();
    return store;
  }
  // Lets the clock run and waits until the write queue has nothing left to do.
  void advance(ChatStore& store, qint64 ms) {
    // Moving the clock only fires the timers. The writing happens on the writer thread, so the
    // files may be read only after the queue has reported itself idle.
    _clock->advance(ms);
    awaitTask(store.whenIdle());
  }
  // For tests that put files in place before a store has had the chance to make the folder.
  void prepareChats() { QDir().mkpath(chatsDir()); }

 private slots:
  void initTestCase() {
    dataprotection::setKeyFolderForTesting(_keys.path());
    qputenv("ProgramData", _keys.path().toUtf8());  // no machine-wide defaults
  }
  void init() {
    // Replacing the folder deletes the previous test's files. Faults and the log are global state:
    // a fault left by a test that stopped early, or an old log line, would otherwise leak into
    // this one.
    _dir = std::make_unique<QTemporaryDir>();
    _clock = std::make_unique<timing::FakeClock>(1'700'000'000'000);
    files::clearFaults();
    AppLog::resetForTesting();
  }
  void cleanup() { files::clearFaults(); }

  // ---- Round trips and file forms ----

  void everyDocumentRoundTrips() {
    const QString gkey = groupKey(7);
    {
      auto store = open();
      // Fills in the optional members too, so that the byte comparison with contacts.json below
      // covers more than an id and a name.
      Contact a{A, QStringLiteral("An"), models::timeFromMs(5), QStringLiteral("bWJveA=="), std::nullopt, true};
      raw(*store).contacts().insertOrAssign(A, a);
      raw(*store).contacts().insertOrAssign(B, Contact{B, QStringLiteral("Bình")});
      Group g = group(7, A);
      raw(*store).groups().insertOrAssign(g.id(), g);
      raw(*store).removed().insert(B);
      store->replaceRelay(B, {Json{{"id", "x"}, {"n", 1}}, Json{{"id", "y"}}});
      raw(*store).chat(A).append(item(uuid(1), A, 10, QStringLiteral("xin chào")));
      raw(*store).chat(gkey).append(item(uuid(2), gkey, 20, QStringLiteral("nhóm")));
      raw(*store).markContactsDirty();
      raw(*store).markGroupsDirty();
      raw(*store).markRemovedDirty();
      raw(*store).markChatDirty(A);
      // The two conversations are marked differently on purpose. Marking the whole chat leads to a
      // snapshot, marking one item to a journal line, and both forms have to be read back.
      raw(*store).markItemDirty(gkey, raw(*store).chat(gkey)[0]);
      advance(*store, ChatStore::kDebounceMs);
      QVERIFY(!store->storageError());
    }
    // Compares bytes, not parsed values, which also pins the order of the records: A was inserted
    // before B.
    QCOMPARE(readFile(dataDir() + "/contacts.json"),
             json::dump(Json::array({Contact{A, "An", models::timeFromMs(5), "bWJveA==", std::nullopt, true}.toJson(),
                                     Contact{B, "Bình"}.toJson()})));
    QCOMPARE(readFile(dataDir() + "/removed.json"), QByteArray("[\"") + B.toLatin1() + "\"]");
    QCOMPARE(readFile(dataDir() + "/groups.json"), json::dump(Json::array({group(7, A).toJson()})));
    auto store = open();
    QCOMPARE(raw(*store).contacts().keys(), (QList<QString>{A, B}));
    QCOMPARE(raw(*store).contacts().find(A)->name, QStringLiteral("An"));
    QVERIFY(raw(*store).contacts().find(A)->nameVerified);
    QCOMPARE(raw(*store).groups().keys(), QList<QString>{uuid(7)});
    QCOMPARE(raw(*store).groups().find(uuid(7))->name(), QStringLiteral("Nhóm thử"));
    QCOMPARE(raw(*store).removed().values(), QList<QString>{B});
    QCOMPARE(store->relayHeld(B)->size(), 2);
    // relayHeld() answers from what the store keeps in memory about held mail, while readRelay()
    // is asynchronous and gives back the full objects.
    QCOMPARE(awaitTask(store->readRelay(B)), (QList<Json>{Json{{"id", "x"}, {"n", 1}}, Json{{"id", "y"}}}));
    QCOMPARE(ids(raw(*store).chat(A)), QStringList{uuid(1)});
    QCOMPARE(*raw(*store).chat(A)[0].text(), QStringLiteral("xin chào"));
    QCOMPARE(ids(raw(*store).chat(gkey)), QStringList{uuid(2)});

    // An emptied queue deletes its file.
    store->replaceRelay(B, {});
    advance(*store, ChatStore::kDebounceMs);
    QVERIFY(!QFile::exists(dataDir() + "/relay/" + B + ".json"));
  }

  // Held mail: a put or a drop appends a line to the peer's journal and leaves its array as it
  // is; a failed append is kept and written again; a line torn by a crash is skipped and the
  // next append starts on a line of its own; past the journal's limit the queue is folded
  // into a new array. Every step reads back to the same objects after a restart.
  void relayJournalAppendsAndFolds() {
    const QString array = dataDir() + "/relay/" + B + ".json";
    const QString journal = dataDir() + "/relay/" + B + ".log";
    // The 2,000 characters of "ct" make each object much larger than what identifies it. The id is
    // a valid uuid, since the drop below picks its object by the id in HeldMail.
    auto sealed = [](int n) {
      return Json{{"id", json::toStd(uuid(n))}, {"from", "f"}, {"ts", n}, {"ct", std::string(2000, 'c')}};
    };
    QList<Json> expected;
    for (int n = 0; n < 3; ++n) expected.append(sealed(n));
    {
      auto store = open();
      store->replaceRelay(B, expected);  // an array alone, as older versions leave it
      advance(*store, ChatStore::kDebounceMs);
      const QByteArray first = readFile(array);
      QVERIFY(!QFile::exists(journal));
      store->pushRelay(B, sealed(3), 200);
      expected.append(sealed(3));
      // The returned count is the number of objects dropped. The expected list is changed by hand
      // in step with the store, here by removing index 1, the object with uuid(1).
      QCOMPARE(store->dropRelayWhere(B, [](const HeldMail& held) { return held.id == uuid(1); }), 1);
      expected.removeAt(1);
      advance(*store, ChatStore::kDebounceMs);
      QCOMPARE(readFile(array), first);
      // One line for the put and one for the drop; the array on disk still holds the dropped
      // object, and the two files are only right together.
      QCOMPARE(journalLines(journal).size(), 2);
      QCOMPARE(awaitTask(store->readRelay(B)), expected);

      // Fails a single write to this journal. The next attempt succeeds, so the test can tell a
      // line that was kept and written again from one that was lost.
      files::injectFault({files::Op::Write, EIO, B + ".log", 1});
      store->pushRelay(B, sealed(4), 200);
      expected.append(sealed(4));
      advance(*store, ChatStore::kDebounceMs);
      QCOMPARE(store->failures(), 1);
      QCOMPARE(awaitTask(store->readRelay(B)), expected);  // from memory meanwhile
      // Exactly the delay that belongs to one failure, which fires the retry timer without any new
      // change being marked.
      advance(*store, ChatStore::retryDelayMs(1));
      QCOMPARE(store->failures(), 0);
    }
    {
      // Written behind the store's back after it was destroyed: the start of a record with no line
      // feed, as a crash in the middle of an append would leave it.
      QFile torn(journal);
      QVERIFY(torn.open(QIODevice::Append));
      torn.write("{\"id\":\"torn");
    }
    {
      auto store = open();
      QCOMPARE(store->relayHeld(B)->size(), expected.size());
      QCOMPARE(awaitTask(store->readRelay(B)), expected);
      store->pushRelay(B, sealed(5), 200);
      expected.append(sealed(5));
      advance(*store, ChatStore::kDebounceMs);
    }
    {
      auto store = open();
      QCOMPARE(awaitTask(store->readRelay(B)), expected);
      // As many further puts as the journal may hold, on top of the lines already in it, so the
      // limit is passed within this one flush.
      for (int n = 6; n < 6 + ChatStore::kRelayJournalLimit; ++n) {
        store->pushRelay(B, sealed(n), 200);
        expected.append(sealed(n));
      }
      // The last argument of pushRelay() caps the queue at 200, and the oldest objects give way.
      // The expected list is cut the same way, from the front.
      expected = expected.mid(expected.size() - 200);
      advance(*store, ChatStore::kDebounceMs);
      QVERIFY(!QFile::exists(journal));
      QCOMPARE(json::parse(readFile(array)).size(), size_t(200));
    }
    auto store = open();
    QCOMPARE(store->relayHeld(B)->size(), 200);
    // The last object pushed has number 5 + kRelayJournalLimit. With 200 kept, the first one left
    // is 199 below that, which is 6 + kRelayJournalLimit - 200.
    QCOMPARE(store->relayHeld(B)->front().id, uuid(6 + ChatStore::kRelayJournalLimit - 200));
    QCOMPARE(awaitTask(store->readRelay(B)), expected);
    QVERIFY(!store->storageError());
  }

  void loadsOnlyGoodRecords() {
    QDir().mkpath(dataDir() + "/relay");
    const Json good = Contact{A, QStringLiteral("An")}.toJson();
    // The same peer id in upper case. It must not bring in a second contact, and in removed.json
    // it must not bring in a second entry.
    Json upper = good;
    upper["id"] = json::toStd(A.toUpper());
    Json badName = good;
    badName["name"] = 5;
    Json later = good;
    later["name"] = "An 2";
    // Five elements, one contact: the number and the record whose name is a number are skipped,
    // and the last record replaces the name of the first.
    writeFile(dataDir() + "/contacts.json", json::dump(Json::array({good, upper, 7, badName, later})));
    const Json g = group(3, A).toJson();
    writeFile(dataDir() + "/groups.json",
              json::dump(Json::array({g, Json{{"body", "{}"}, {"sig", "x"}, {"pub", "y"}}, Json{{"body", 1}}, "x"})));
    writeFile(dataDir() + "/removed.json",
              json::dump(Json::array({json::toStd(B), "nope", 3, json::toStd(B.toUpper())})));
    writeFile(dataDir() + "/relay/" + B + ".json", json::dump(Json::array({Json{{"id", "1"}}, 5, "s"})));
    writeFile(dataDir() + "/relay/not-a-peer.json", json::dump(Json::array({Json{{"id", "1"}}})));
    // A sound array without a single object. The peer gets no entry in the relay index, and this
    // is no reason for a storage error.
    writeFile(dataDir() + "/relay/" + A + ".json", "[1,2]");  // nothing to take
    // Not JSON at all, so it is moved aside under a name that ends in the clock's milliseconds.
    // The fake clock stands still during the load, which makes that name predictable.
    writeFile(dataDir() + "/relay/bad-key.json", "{oops");
    auto store = open();
    QCOMPARE(raw(*store).contacts().keys(), QList<QString>{A});
    QCOMPARE(raw(*store).contacts().find(A)->name, QStringLiteral("An 2"));  // a later duplicate replaces, in place
    QCOMPARE(raw(*store).groups().keys(), QList<QString>{uuid(3)});
    QCOMPARE(raw(*store).removed().values(), QList<QString>{B});
    QCOMPARE(store->relayIndex().keys(), QList<QString>{B});
    QCOMPARE(store->relayHeld(B)->size(), 1);
    // A file with a key that is no peer id is still read, and moved aside when damaged.
    QVERIFY(QFile::exists(dataDir() + "/relay/not-a-peer.json"));
    QVERIFY(!QFile::exists(dataDir() + "/relay/bad-key.json"));
    QVERIFY(QFile::exists(dataDir() + QStringLiteral("/relay/bad-key.json.corrupt-%1").arg(_clock->nowMs())));
    QVERIFY(!store->storageError());
  }

  // What the user deleted from groups: written when marked, read back with only its good
  // entries; a data folder without the file (older versions) has none.
  void groupMemoryRoundTripsAndReadsTolerantly() {
    {
      auto store = open();
      QVERIFY(raw(*store).groupMemory().isEmpty());
      GroupMemory memory;
      memory.deleted = {{uuid(1), 10}, {uuid(2), 20}};
      // An absence is a pair of start and end, and an end that is not there has to survive the
      // round trip as absent.
      memory.away.insertOrAssign(A, {{1, 2}, {3, std::nullopt}});
      raw(*store).groupMemory().insertOrAssign(uuid(7), memory);
      GroupMemory awayOnly;
      awayOnly.away.insertOrAssign(B, {{4, std::nullopt}});
      raw(*store).groupMemory().insertOrAssign(uuid(9), awayOnly);
      // Stored in memory but expected to be missing after the reload, where only uuid(7) and
      // uuid(9) come back.
      raw(*store).groupMemory().insertOrAssign(uuid(8), GroupMemory());  // nothing to keep: not written
      raw(*store).markGroupMemoryDirty();
      advance(*store, ChatStore::kDebounceMs);
      QVERIFY(!store->storageError());
    }
    {
      auto store = open();
      QCOMPARE(raw(*store).groupMemory().keys(), (QList<QString>{uuid(7), uuid(9)}));
      QCOMPARE(raw(*store).groupMemory().find(uuid(7))->deleted,
               (QList<std::pair<QString, qint64>>{{uuid(1), 10}, {uuid(2), 20}}));
      using Spans = QList<std::pair<qint64, std::optional<qint64>>>;
      QCOMPARE(*raw(*store).groupMemory().find(uuid(7))->away.find(A), (Spans{{1, 2}, {3, std::nullopt}}));
      QCOMPARE(*raw(*store).groupMemory().find(uuid(9))->away.find(B), (Spans{{4, std::nullopt}}));
      QVERIFY(raw(*store).groupMemory().find(uuid(9))->deleted.isEmpty());
    }
    // Of the five entries one survives: uuid(4) with time 5. Dropped are the bad id, the entry
    // without a time, the second uuid(4) with time 7, and the number. Here the first of two equal
    // ids wins, unlike contacts, where the later record replaces the earlier.
    const Json good = Json{{"gid", json::toStd(uuid(3))},
                           {"deleted", Json::array({Json{{"id", json::toStd(uuid(4))}, {"ts", 5}},
                                                    Json{{"id", "nope"}, {"ts", 6}}, Json{{"id", json::toStd(uuid(5))}},
                                                    Json{{"id", json::toStd(uuid(4))}, {"ts", 7}}, 9})}};
    // Apart from the good record nothing gives a group: a gid that is no uuid, a valid gid whose
    // "deleted" is no list, a string and a number.
    writeFile(dataDir() + "/group-memory.json",
              json::dump(Json::array({good, Json{{"gid", "x"}, {"deleted", Json::array()}},
                                      Json{{"gid", json::toStd(uuid(6))}, {"deleted", 3}}, "x", 1})));
    auto store = open();
    QCOMPARE(raw(*store).groupMemory().keys(), QList<QString>{uuid(3)});
    QCOMPARE(raw(*store).groupMemory().find(uuid(3))->deleted, (QList<std::pair<QString, qint64>>{{uuid(4), 5}}));
    QVERIFY(!store->storageError());
  }

  void leftoversAndUnsafeNamesAreIgnored() {
    prepareChats();
    writeFile(snap(A) + ".3.tmp", itemLine(item(uuid(1), A, 1)));
    // Sixteen hexadecimal digits after ".tmp-" is the form that gets cleaned up. The four digits
    // in the next line and the older ".3.tmp" form do not match and must stay.
    writeFile(snap(A) + ".tmp-00ff00ff00ff00ff", "[]");
    writeFile(snap(A) + ".tmp-00ff", "[]");  // not a name of ours
    // The content is valid, the file name is not a safe key: the file is neither loaded nor moved
    // aside.
    writeFile(chatsDir() + "/NOTSAFE.json", json::dump(Json::array({item(uuid(1), "NOTSAFE", 1).toJson()})));
    writeFile(chatsDir() + "/" + A + ".json.corrupt-5", "[");
    QDir().mkpath(chatsDir() + "/" + B + ".json");  // a folder, not a file
    QDir().mkpath(dataDir() + "/relay");
    writeFile(dataDir() + "/relay/" + B + ".json.tmp-0123456789abcdef", "[{}]");
    writeFile(dataDir() + "/contacts.json.tmp-00000000000000ff", "[");
    // Has the form of a leftover but belongs to identity.json, which is not among the documents of
    // this store, so it must survive the clean-up.
    writeFile(dataDir() + "/identity.json.tmp-00000000000000ff", "{");
    auto store = open();
    QVERIFY(raw(*store).chats().isEmpty());
    QVERIFY(store->relayIndex().isEmpty());
    QVERIFY(!store->storageError());
    // Leftovers of this store's own interrupted writes are removed; anything else stays.
    QCOMPARE(filesIn(chatsDir()),
             (QStringList{A + ".json.3.tmp", A + ".json.corrupt-5", A + ".json.tmp-00ff", "NOTSAFE.json"}));
    QVERIFY(filesIn(dataDir() + "/relay").isEmpty());
    QCOMPARE(filesIn(dataDir()), (QStringList{"identity.json.tmp-00000000000000ff"}));
  }

  void isSafeId_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("safe");
    QTest::newRow("peer") << A << true;
    QTest::newRow("group") << groupKey(1) << true;
    QTest::newRow("upper peer") << A.toUpper() << false;
    QTest::newRow("short peer") << A.left(39) << false;
    QTest::newRow("g_ alone") << "g_" << false;
    QTest::newRow("G_ uuid") << "G_" + uuid(1) << false;
    QTest::newRow("bare uuid") << uuid(1) << false;
    QTest::newRow("upper uuid") << "g_" + uuid(0xabc).toUpper() << false;
    QTest::newRow("group with letters") << "g_" + uuid(0xabc) << true;
    QTest::newRow("traversal") << "../" + A << false;
    // Worth its own row because a regular expression ending in $ usually also matches just before
    // a final newline.
    QTest::newRow("trailing newline") << A + "\n" << false;
    QTest::newRow("empty") << "" << false;
  }
  void isSafeId() {
    QFETCH(QString, id);
    QFETCH(bool, safe);
    QCOMPARE(ChatStore::isSafeId(id), safe);
  }

  void unsafeKeysNeverBecomeFiles() {
    auto store = open();
    // Joined to the chats or the relay folder this key would lead to escape.json directly in the
    // data folder, which is why the test looks there as well as in the two folders.
    const QString bad = QStringLiteral("../escape");
    raw(*store).chat(bad).append(item(uuid(1), bad, 1));
    raw(*store).markChatDirty(bad);
    raw(*store).markItemDirty(bad, raw(*store).chat(bad)[0]);
    store->replaceRelay(bad, {Json{{"id", 1}}});
    advance(*store, ChatStore::kDebounceMs);
    QVERIFY(filesIn(chatsDir()).isEmpty());
    QVERIFY(filesIn(dataDir() + "/relay").isEmpty());
    QVERIFY(!QFile::exists(dataDir() + "/escape.json"));
    QVERIFY(!QFile::exists(dataDir() + "/escape.log"));
  }

  // ---- Debounce and journal ----

  void oneLinePerBurst() {
    auto store = open();
    ChatStore::ChatList& list = raw(*store).chat(A);
    list.append(item(uuid(1), A, 10, "a", MessageStatus::pending));
    list.append(item(uuid(2), A, 20, "b"));
    raw(*store).markChatDirty(A);
    advance(*store, ChatStore::kDebounceMs);
    QVERIFY(QFile::exists(snap(A)));

    list[0].setStatus(MessageStatus::sent);
    raw(*store).markItemDirty(A, list[0]);
    // The first mark starts the debounce and the second does not restart it. Nothing is on disk at
    // 300 + 199 = 499 ms, and the line appears at 500 ms after the first mark.
    _clock->advance(300);
    list[0].setStatus(MessageStatus::delivered);
    raw(*store).markItemDirty(A, list[0]);
    QVERIFY(store->flushScheduled());
    advance(*store, 199);
    QVERIFY(!QFile::exists(log(A)));
    advance(*store, 1);
    auto lines = journalLines(log(A));
    QCOMPARE(lines.size(), 2);  // the header and one item
    QVERIFY(lines[0] && lines[0]->contains("snapshot"));
    // Two marks of one item within the burst give one line, with the status it had when the flush
    // ran.
    QCOMPARE((*lines[1])["status"], Json("delivered"));
    // The count includes the header line, as it stands for lines in the file and not for changed
    // items.
    QCOMPARE(store->journalCount(A), 2);

    list[0].setStatus(MessageStatus::seen);
    raw(*store).markItemDirty(A, list[0]);
    advance(*store, ChatStore::kDebounceMs);
    lines = journalLines(log(A));
    // The header is written once, when the journal is started; a later flush adds only its item.
    QCOMPARE(lines.size(), 3);
    QCOMPARE((*lines[2])["id"], Json(json::toStd(uuid(1))));
    QCOMPARE((*lines[2])["status"], Json("seen"));

    store.reset();
    store = open();
    QCOMPARE(ids(raw(*store).chat(A)), (QStringList{uuid(1), uuid(2)}));  // replaced at its position
    QCOMPARE(raw(*store).chat(A)[0].status(), MessageStatus::seen);
  }

  void flushWritesTheItemAsItIsInMemory() {
    auto store = open();
    raw(*store).chat(A).append(item(uuid(1), A, 10, "a", MessageStatus::pending));
    raw(*store).markItemDirty(A, raw(*store).chat(A)[0]);
    // Changed after the mark and not marked again. The line must still say "failed", since the
    // mark names the item and the flush reads its current state.
    raw(*store).chat(A)[0].setStatus(MessageStatus::failed);
    advance(*store, ChatStore::kDebounceMs);
    auto lines = journalLines(log(A));
    QCOMPARE((*lines.last())["status"], Json("failed"));

    // Marked in place, then moved down by an earlier item; and one passed as a copy.
    raw(*store).markItemDirty(A, raw(*store).chat(A)[0]);
    // Prepending moves the marked item from index 0 to index 1. If the mark were resolved by
    // position alone, the flush would write the wrong item.
    raw(*store).chat(A).prepend(item(uuid(0), A, 5));
    raw(*store).chat(A)[1].setStatus(MessageStatus::seen);
    // The mark is given an object that is not the one in the list, and the stored item is changed
    // afterwards. The line must show the stored item's status, not that of the copy.
    ChatItem copy = raw(*store).chat(A)[0];
    raw(*store).markItemDirty(A, copy);
    raw(*store).chat(A)[0].setStatus(MessageStatus::delivered);
    advance(*store, ChatStore::kDebounceMs);
    lines = journalLines(log(A));
    // Two lines from the first flush and two from this one, in the order in which the items were
    // marked, not in list order.
    QCOMPARE(lines.size(), 4);
    QCOMPARE((*lines[2])["id"], Json(json::toStd(uuid(1))));
    QCOMPARE((*lines[2])["status"], Json("seen"));
    QCOMPARE((*lines[3])["id"], Json(json::toStd(uuid(0))));
    QCOMPARE((*lines[3])["status"], Json("delivered"));
  }

  void journalFoldsIntoSnapshotPastTheLimit_data() {
    QTest::addColumn<int>("pending");
    QTest::addColumn<bool>("folded");
    // The journal starts with 500 lines. With 12 more it has 512 and stays a journal; with 13 it
    // would have 513 and is folded into a snapshot instead.
    QTest::newRow("12 fit") << 12 << false;
    QTest::newRow("13 fold") << 13 << true;
  }
  void journalFoldsIntoSnapshotPastTheLimit() {
    QFETCH(int, pending);
    QFETCH(bool, folded);
    prepareChats();
    QByteArray journal;
    // A journal written by hand, without a header and without a snapshot beside it. It still
    // loads, and each of its lines counts towards the limit.
    for (int i = 0; i < 500; ++i) journal += itemLine(item(uuid(i), A, 1000 + i));
    writeFile(log(A), journal);
    auto store = open();
    QCOMPARE(store->journalCount(A), 500);
    QCOMPARE(raw(*store).chat(A).size(), 500);
    for (int i = 0; i < pending; ++i) {
      raw(*store).chat(A).append(item(uuid(1000 + i), A, 5000 + i));
      raw(*store).markItemDirty(A, raw(*store).chat(A).last());
    }
    advance(*store, ChatStore::kDebounceMs);
    if (folded) {
      // After a fold the snapshot alone holds the conversation: the journal is deleted and its
      // count starts again at 0.
      QVERIFY(!QFile::exists(log(A)));
      QCOMPARE(store->journalCount(A), 0);
      QCOMPARE(int(json::parse(readFile(snap(A))).size()), 500 + pending);
      // The next change starts a new journal that names this snapshot.
      raw(*store).markItemDirty(A, raw(*store).chat(A)[0]);
      advance(*store, ChatStore::kDebounceMs);
      QCOMPARE(journalLines(log(A)).size(), 2);
      QCOMPARE(store->journalCount(A), 2);
    } else {
      QVERIFY(!QFile::exists(snap(A)));
      QCOMPARE(journalLines(log(A)).size(), 512);
      QCOMPARE(store->journalCount(A), 512);
    }
    store.reset();
    store = open();
    QCOMPARE(raw(*store).chat(A).size(), 500 + pending);
  }

  void snapshotFormsThatAreWhole_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("items");
    const QByteArray good = json::dump(item("s", A, 0).toJson());
    QTest::newRow("empty array") << QByteArray("[]") << 0;
    QTest::newRow("spaced empty array") << QByteArray(" \n[ \r\n ]\t") << 0;
    QTest::newRow("spaced records") << " [ " + good + " ,\n" + json::dump(item("t", A, 1).toJson()) + " ] " << 2;
    // One item comes out. The record inside the nested array must not be dug out, and the object
    // whose id is a number is no valid item, yet none of this makes the snapshot damaged.
    QTest::newRow("other elements skipped") << "[1,\"x\",null,[" + good + "]," + good + ",{\"id\":3}]" << 1;
    // The text holds brackets, a quote and a backslash. A scan that looks for the ends of elements
    // must not take brackets inside a string for structure.
    QTest::newRow("brackets in strings") << "[" + json::dump(item("u", A, 0, "],[{\"\\").toJson()) + "]" << 1;
  }
  void snapshotFormsThatAreWhole() {
    QFETCH(QByteArray, bytes);
    QFETCH(int, items);
    prepareChats();
    writeFile(snap(A), bytes);
    // A journal on top proves that the snapshot was accepted as a base: its item comes last, and
    // the total is one more than the snapshot's.
    writeFile(log(A), itemLine(item("z", A, 9)));
    auto store = open();
    QCOMPARE(raw(*store).chat(A).size(), items + 1);
    QCOMPARE(raw(*store).chat(A).last().id(), QStringLiteral("z"));
    QVERIFY(filesIn(chatsDir()).filter("corrupt").isEmpty());
  }

  void journalItemsGoInTimeOrder() {
    prepareChats();
    writeFile(snap(A), json::dump(Json::array({item("a", A, 10).toJson(), item("b", A, 20).toJson()})));
    // Times decide the places: e (5) goes before a (10), c (15) between a and b, and d (20) after
    // b, which has the same time. The second b is a known id, so it replaces the text where b
    // already stands.
    writeFile(log(A), itemLine(item("c", A, 15)) + itemLine(item("d", A, 20)) + itemLine(item("e", A, 5)) +
                          itemLine(item("b", A, 20, "b2")));
    auto store = open();
    QCOMPARE(ids(raw(*store).chat(A)), (QStringList{"e", "a", "c", "b", "d"}));
    QCOMPARE(*raw(*store).chat(A)[3].text(), QStringLiteral("b2"));
  }

  // A journal is read line by line: a torn or damaged line costs that line only.
  void damagedJournalLinesAreSkipped() {
    prepareChats();
    // Lines here end in a line feed, in both characters or in a carriage return alone, and each of
    // these must end a line. Five are damaged: the torn one, "not json", "[1]", the numeric id and
    // the one with a byte that is not UTF-8.
    QByteArray journal = itemLine(item("a", A, 1)) + "{\"id\":\"torn\",\"peer\n" +
                         itemLine(item("b", A, 2)).chopped(1) + "\r\nnot json\r[1]\n{\"id\":5}\n" +
                         "{\"id\":\"u\",\"text\":\"\xff\"}\n\n" + itemLine(item("c", A, 3)).chopped(1) + "\r" +
                         itemLine(item("a", A, 1, "a2"));
    writeFile(log(A), journal);
    auto store = open();
    QCOMPARE(ids(raw(*store).chat(A)), (QStringList{"a", "b", "c"}));
    QCOMPARE(*raw(*store).chat(A)[0].text(), QStringLiteral("a2"));
    // Four good lines and five damaged ones. The blank line is counted neither here nor as damage.
    QCOMPARE(store->journalCount(A), 9);
    QVERIFY(logged("WARN", QStringLiteral("Nhật ký ") + A + QStringLiteral(".log: bỏ qua 5 dòng hỏng.")));
    QVERIFY(!store->storageError());
    QCOMPARE(readFile(log(A)), journal);  // nothing moved or rewritten
  }

  // A journal whose last line lacks its line feed was cut short in the middle of an
  // append. A torn line is cut away before the next append (no half record stays inside
  // the journal); a whole record is kept and ended.
  void lastLineWithoutLineFeed_data() {
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<bool>("kept");
    QTest::newRow("torn") << QByteArray("{\"id\":\"b\",\"pe") << false;
    // Cut in the middle of a character: 0xc3 announces a second byte that is not there.
    QTest::newRow("torn utf8") << QByteArray("{\"id\":\"b\",\"text\":\"\xc3") << false;
    QTest::newRow("whole record") << itemLine(item("b", A, 2)).chopped(1) << true;
  }
  void lastLineWithoutLineFeed() {
    QFETCH(QByteArray, tail);
    QFETCH(bool, kept);
    prepareChats();
    const QByteArray first = itemLine(item("a", A, 1));
    writeFile(log(A), first + tail);
    auto store = open();
    // The unfinished last line is part of the count too, whether it can be read or not.
    QCOMPARE(store->journalCount(A), 2);
    QCOMPARE(readFile(log(A)), first + tail);  // loading writes nothing
    raw(*store).chat(A).append(item("c", A, 3));
    raw(*store).markItemDirty(A, raw(*store).chat(A).last());
    advance(*store, ChatStore::kDebounceMs);
    const QByteArray third = itemLine(item("c", A, 3));
    // A whole record just gets the line feed it lacks before the new line follows. A torn one is
    // cut off, so the file continues right after the first record.
    QCOMPARE(readFile(log(A)), kept ? first + tail + "\n" + third : first + third);
    store.reset();
    store = open();
    QCOMPARE(ids(raw(*store).chat(A)), kept ? (QStringList{"a", "b", "c"}) : (QStringList{"a", "c"}));
  }

  // A compaction that wrote the new snapshot but was cut short before deleting the old
  // journal: the old lines must not be applied over the newer snapshot.
  void staleJournalIsNotAppliedOverNewerSnapshot() {
    QByteArray oldJournal;
    {
      auto store = open();
      raw(*store).chat(A).append(item("a", A, 1, "v1", MessageStatus::pending));
      raw(*store).markItemDirty(A, raw(*store).chat(A)[0]);
      advance(*store, ChatStore::kDebounceMs);
      raw(*store).chat(A)[0] = item("a", A, 1, "v2", MessageStatus::delivered);
      raw(*store).markItemDirty(A, raw(*store).chat(A)[0]);
      advance(*store, ChatStore::kDebounceMs);
      // Kept for later: this journal's header belongs to the time before the next snapshot is
      // written.
      oldJournal = readFile(log(A));
      raw(*store).chat(A)[0] = item("a", A, 1, QString(), MessageStatus::delivered);  // recalled: no text any more
      raw(*store).markChatDirty(A);
      advance(*store, ChatStore::kDebounceMs);
      QVERIFY(!QFile::exists(log(A)));
    }
    // The header in this journal no longer names the snapshot beside it. Without that check the
    // line "v2" would be applied again, and the recalled text would come back.
    writeFile(log(A), oldJournal);  // as if the deletion never happened
    auto store = open();
    QCOMPARE(raw(*store).chat(A).size(), 1);
    QVERIFY(!raw(*store).chat(A)[0].text());
    QVERIFY(logged("INFO", QStringLiteral("cũ hơn ảnh chụp")));
    // The next flush replaces it; new lines then go to a new journal.
    advance(*store, ChatStore::kDebounceMs);
    QVERIFY(!QFile::exists(log(A)));
    raw(*store).chat(A).append(item("b", A, 2, "new"));
    raw(*store).markItemDirty(A, raw(*store).chat(A).last());
    advance(*store, ChatStore::kDebounceMs);
    store.reset();
    store = open();
    QCOMPARE(ids(raw(*store).chat(A)), (QStringList{"a", "b"}));
    QVERIFY(!raw(*store).chat(A)[0].text());
  }

  // The store's index of quotes names exactly the items whose live quote shows an item that
  // is recalled (by its flag or by a marker) after any run of the typed changes, as a walk of
  // the list finds them; with an id held twice it names at least those.
  void staleQuotesFollowEveryChange_data() {
    QTest::addColumn<bool>("twice");
    QTest::newRow("every id once") << false;
    QTest::newRow("ids held twice") << true;
  }
  // Runs 400 random changes and compares the store's index with a full walk after each one. The
  // seeds are fixed, so a failure repeats at the same step.
  void staleQuotesFollowEveryChange() {
    QFETCH(bool, twice);
    auto store = open();
    QRandomGenerator rng(twice ? 7 : 3);
    quint64 next = 1;
    // The reference answer, worked out from the list alone. It takes two passes because a quoting
    // item may stand before the item, or the marker, that recalls what it quotes.
    const auto byWalk = [&]() {
      QSet<QString> recalled;
      QSet<QString> stale;
      const ChatStore::ChatList* list = store->items(A);
      if (list == nullptr) return stale;
      for (const ChatItem& i : *list) {
        if (i.recalled()) recalled.insert(i.id());
        // A recall marker is a system item whose text is the marker followed by the recalled id;
        // cutting off the marker leaves that id.
        if (i.system() && i.text() && i.text()->startsWith(models::kRecallMarker))
          recalled.insert(i.text()->mid(models::kRecallMarker.size()));
      }
      for (const ChatItem& i : *list)
        if (i.replyTo() && !i.replyTo()->recalled && recalled.contains(i.replyTo()->id)) stale.insert(i.id());
      return stale;
    };
    // One time in six the id names no item of the list. Since ids are handed out in order, an item
    // with that id may still arrive about a hundred ids later, so quotes and recalls also come
    // before their target.
    const auto someId = [&]() {
      const ChatStore::ChatList* list = store->items(A);
      if (list == nullptr || list->isEmpty() || rng.bounded(6) == 0) return uuid(next + 100);  // none such
      return list->at(rng.bounded(static_cast<int>(list->size()))).id();
    };
    // Gives -1 for a missing or empty list; the steps that use an index check for that first.
    const auto someIndex = [&]() -> qsizetype {
      const ChatStore::ChatList* list = store->items(A);
      return list == nullptr || list->isEmpty() ? -1 : rng.bounded(static_cast<int>(list->size()));
    };
    const auto quoting = [&](const QString& id) {
      ChatItem i = item(id, A, static_cast<qint64>(rng.bounded(1000)), QStringLiteral("trả lời"));
      Json form = i.toJson();
      form["reply"] = ReplyRef{someId(), A, QStringLiteral("trích"), QStringLiteral("text")}.toJson();
      return ChatItem::fromJson(form);
    };
    const auto scrubbed = [](const ChatItem& i) {
      Json form = i.toJson();
      form["reply"] = i.replyTo()->scrubbed().toJson();
      return ChatItem::fromJson(form);
    };
    for (int step = 0; step < 400; ++step) {
      // In the second mode a quarter of the steps reuse an id that may already be in the list,
      // which produces duplicates.
      const QString fresh = twice && rng.bounded(4) == 0 ? someId() : uuid(next++);
      const qsizetype at = someIndex();
      switch (rng.bounded(10)) {
        case 0:
          store->insertItem(A, item(fresh, A, rng.bounded(1000), QStringLiteral("chữ")));
          break;
        case 1:
        case 2:
          store->insertItem(A, quoting(fresh));
          break;
        case 3:
          // Recalls by marker instead of by flag. The id it names may be absent, and then the
          // recall has to take effect when that item or a quote of it turns up.
          store->insertItem(A, ChatItem(fresh, true, A, models::timeFromMs(rng.bounded(1000)),
                                        {.text = models::markerText(models::kRecallMarker, someId()),
                                         .status = MessageStatus::sent,
                                         .system = true}));
          break;
        case 4:  // recalled in place
          store->changeItem(A, someId(), [](ChatItem& i) {
            i.setRecalled(true);
            return true;
          });
          break;
        case 5:  // a quote scrubbed in place, through each way of reporting it
          if (at >= 0 && store->items(A)->at(at).replyTo()) {
            if (rng.bounded(2) == 0) {
              store->changeItemAt(A, at, [&](ChatItem& i) { i = scrubbed(i); });
            } else {
              // The stored item is changed directly and reported afterwards, so the index cannot
              // see the quote as it was and has to work from the mark alone.
              ChatItem& stored = raw(*store).chat(A)[at];
              stored = scrubbed(stored);
              raw(*store).markItemDirty(A, stored);
            }
          }
          break;
        case 6:  // a change that leaves the quotes as they were
          if (at >= 0) store->changeItemAt(A, at, [](ChatItem& i) { i.setStatus(MessageStatus::seen); });
          break;
        case 7:
          if (at >= 0) {
            const QString gone = store->items(A)->at(at).id();
            // Removes by id and not by index, so with duplicates several items may go at once.
            store->removeItems(A, [&gone](const ChatItem& i) { return i.id() == gone; });
          }
          break;
        case 8:  // the whole list changed at once: an item appended unannounced, another one quoting
          store->editItems(A, [&](ChatStore::ChatList& list) {
            list.append(quoting(fresh));
            // The list has been changed whichever value is returned. The index has to follow even
            // when the edit reports no change.
            return rng.bounded(2) == 0;
          });
          break;
        case 9:
          // Comes up in about one step of eighty, so that the list has time to grow between two
          // deletions.
          if (rng.bounded(8) == 0) awaitTask(store->deleteChat(A));
          break;
      }
      const QStringList named = store->staleQuotes(A);
      const QSet<QString> reported(named.begin(), named.end());
      const QSet<QString> truth = byWalk();
      if (twice) {
        // With duplicate ids the index may name too many items, but leaving one out would be an
        // error, so only that direction is checked.
        QVERIFY2(reported.contains(truth), qPrintable(QStringLiteral("step %1").arg(step)));
      } else {
        QCOMPARE(reported, truth);
        // The comparison of sets would hide an id that is named twice; the sizes reveal it.
        QCOMPARE(named.size(), reported.size());
      }
    }
  }

  // The newest item of the id is changed, and journalled only when the change says so.
  void changeItemJournalsWhatChanged() {
    auto store = open();
    store->insertItem(A, item(uuid(1), A, 10, "old", MessageStatus::pending));
    // A second item with the same id, further down the list. The later one is the one that
    // changeItem() has to find.
    store->insertItem(A, item(uuid(1), A, 20, "new", MessageStatus::pending));
    advance(*store, ChatStore::kDebounceMs);
    const auto anyChange = [](ChatItem&) { return true; };
    QVERIFY(!store->changeItem(A, uuid(9), anyChange));
    QVERIFY(!store->changeItem(B, uuid(1), anyChange));
    // The function passed in decides: when it returns false, changeItem() also returns false and
    // nothing is marked. The two lines above cover an unknown id and an unknown conversation.
    QVERIFY(!store->changeItem(A, uuid(1), [](ChatItem&) { return false; }));
    QVERIFY(!store->flushScheduled());

    QVERIFY(store->changeItem(A, uuid(1), [](ChatItem& changed) {
      changed.setStatus(MessageStatus::sent);
      return true;
    }));
    QVERIFY(store->flushScheduled());
    advance(*store, ChatStore::kDebounceMs);
    const auto lines = journalLines(log(A));
    QCOMPARE((*lines.last())["text"], Json("new"));
    QCOMPARE((*lines.last())["status"], Json("sent"));
    // The older item with the same id keeps its status, although the journal line carries that id
    // as well.
    QCOMPARE(store->items(A)->at(0).status(), MessageStatus::pending);
  }

  // Progress of a transfer is kept in memory only: it marks nothing.
  void transferProgressMarksNothing() {
    auto store = open();
    FileInfo file;
    file.name = QStringLiteral("a.bin");
    file.size = 100;
    file.state = FileState::transferring;
    store->insertItem(A, ChatItem(uuid(1), false, A, models::timeFromMs(10), {.file = file}));
    store->insertItem(A, item(uuid(2), A, 20, "chữ", MessageStatus::delivered));
    // Writes the two inserted items first, so that a flush scheduled further down could only come
    // from the progress.
    advance(*store, ChatStore::kDebounceMs);
    QVERIFY(!store->noteTransferred(A, uuid(2), 5));  // no file
    QVERIFY(!store->noteTransferred(B, uuid(1), 5));
    QVERIFY(store->noteTransferred(A, uuid(1), 40));
    QCOMPARE(store->findItem(A, uuid(1))->file()->transferred, 40);
    QVERIFY(!store->flushScheduled());
  }

  // A journal whose snapshot has disappeared is still applied: nothing of it is lost.
  void journalWithoutItsSnapshotIsApplied() {
    {
      auto store = open();
      raw(*store).chat(A).append(item("a", A, 1));
      raw(*store).markChatDirty(A);
      advance(*store, ChatStore::kDebounceMs);
      raw(*store).chat(A).append(item("b", A, 2));
      raw(*store).markItemDirty(A, raw(*store).chat(A).last());
      advance(*store, ChatStore::kDebounceMs);
    }
    // The journal's header now names a snapshot that does not exist. That is a different case from
    // a header that disagrees with a snapshot that is there, where the journal is dropped.
    QFile::remove(snap(A));
    auto store = open();
    // Item "a" was in the snapshot alone and is gone with it; "b" comes from the journal.
    QCOMPARE(ids(raw(*store).chat(A)), QStringList{"b"});
  }

  // ---- Damaged and unreadable files ----

  // The loader reads the items of the files it vouches for straight from the parsed text;
  // whatever the form of a member, it must take each element of a snapshot and each line of
  // a journal as ChatItem::fromJson takes the Json of that element or line.
  void itemsLoadAsTheirJsonFormReads_data() {
    QTest::addColumn<QByteArrayList>("elements");
    const QByteArray head = "\"id\":\"" + uuid(1).toLatin1() + "\",\"peer\":\"" + A.toLatin1() + "\"";
    const QByteArray base = head + ",\"out\":true,\"ts\":1000";
    // Builds a valid item plus the members under test, so a row that does not load fails because
    // of those members and not because of a missing required one.
    const auto with = [&](const QByteArray& members) { return "{" + base + "," + members + "}"; };
    const QByteArray p = A.toLatin1();
    QTest::newRow("plain") << QByteArrayList{"{" + base + ",\"text\":\"xin chào\",\"status\":\"seen\"}"};
    QTest::newRow("every member") << QByteArrayList{
        with(R"("text":"a","file":{"name":"a.pdf","size":10,"path":null,"state":"done","sha":"ab"},)"
             R"("status":"delivered","author":")" +
             p +
             R"(","env":{"body":"{}","sig":"c2ln","pub":"cHVi"},"system":false,)"
             R"("recalled":true,"rx":{")" +
             p + R"(":"👍"},"rxc":{")" + p + R"(":{"r":2,"c":{"👍":1,"😀":3}}},"reply":{"id":")" + uuid(2).toLatin1() +
             R"(","author":")" + p + R"(","preview":"gốc","kind":"image"},"mentions":["all",")" + p +
             R"(","all",5,"x"],"fwd":true,"card":{"uid":")" + p + R"(","name":"Bình"})")};
    QTest::newRow("required missing") << QByteArrayList{"{\"peer\":\"" + p + "\",\"out\":true,\"ts\":1}",
                                                        "{" + head + ",\"ts\":1}", "{" + head + ",\"out\":false}",
                                                        "{\"id\":\"x\",\"out\":true,\"ts\":1}"};
    QTest::newRow("required of other types")
        << QByteArrayList{"{\"id\":1,\"peer\":\"" + p + "\",\"out\":true,\"ts\":1}",
                          "{\"id\":\"x\",\"peer\":null,\"out\":true,\"ts\":1}", "{" + head + ",\"out\":1,\"ts\":1}",
                          "{" + head + ",\"out\":\"true\",\"ts\":1}", "{" + head + ",\"out\":true,\"ts\":\"1\"}"};
    // Numbers in several spellings and at the edges: a fraction, an exponent, negative zero,
    // 8640000000000000 and one more, and the limits of a signed 64-bit integer with
    // 9223372036854775808 just past them.
    QTest::newRow("times") << QByteArrayList{"{" + head + ",\"out\":true,\"ts\":1.0}",
                                             "{" + head + ",\"out\":true,\"ts\":1e3}",
                                             "{" + head + ",\"out\":true,\"ts\":-0}",
                                             "{" + head + ",\"out\":true,\"ts\":-5}",
                                             "{" + head + ",\"out\":true,\"ts\":8640000000000000}",
                                             "{" + head + ",\"out\":true,\"ts\":8640000000000001}",
                                             "{" + head + ",\"out\":true,\"ts\":-8640000000000000}",
                                             "{" + head + ",\"out\":true,\"ts\":9223372036854775807}",
                                             "{" + head + ",\"out\":true,\"ts\":9223372036854775808}",
                                             "{" + head + ",\"out\":true,\"ts\":-9223372036854775808}"};
    QTest::newRow("texts") << QByteArrayList{
        with("\"text\":null"), with("\"text\":5"), with("\"text\":[\"a\"]"),
        with("\"text\":\"a\\u0000b\\\"\\\\\\/\\n\\ud83d\\ude00\""), with("\"author\":null"), with("\"author\":true"),
        with("\"text\":\"\""),
        // Runs of ASCII longer and shorter than a word between two-, three- and four-byte forms.
        with("\"text\":\"abcdefghijklmnopqrstuvwxyz0123456789 xin chào các bạn, hôm nay 😀😀 abcdefghi\\u00e9"
             "\u00e9ABCDEFGH\ufeff𝄞 1234567\u00b5\""),
        with("\"author\":\"ééééééééééééé\"")};
    QTest::newRow("files and envelopes") << QByteArrayList{
        with("\"file\":null"),
        with("\"file\":\"a.pdf\""),
        with(R"("file":{"name":"a","size":1,"state":"transferring"})"),
        with(R"("file":{"name":"a","size":1.5,"state":"done"})"),
        with(R"("file":{"name":"a","size":1,"state":"lost"})"),
        with("\"env\":null"),
        with("\"env\":{}"),
        with(R"("env":{"body":"b","sig":"s","pub":1})")};
    // The last element repeats a key with a value of another type, so both readers must agree on
    // which of the two counts.
    QTest::newRow("status and flags") << QByteArrayList{with("\"status\":\"pending\""),
                                                        with("\"status\":\"sent\""),
                                                        with("\"status\":\"failed\""),
                                                        with("\"status\":\"SEEN\""),
                                                        with("\"status\":5"),
                                                        with("\"status\":null"),
                                                        with("\"system\":true"),
                                                        with("\"system\":1"),
                                                        with("\"recalled\":\"true\""),
                                                        with("\"fwd\":false"),
                                                        with("\"system\":true,\"system\":null")};
    QTest::newRow("reactions") << QByteArrayList{with("\"rx\":{\"" + p + "\":\"👍\"}"),
                                                 with("\"rxc\":5,\"rx\":{\"" + p + "\":\"😀\"}"), with("\"rxc\":{}"),
                                                 with("\"rxc\":{\"" + p + "\":{\"c\":{\"👍\":0}}}"), with("\"rx\":[1]")};
    QTest::newRow("replies, mentions, cards") << QByteArrayList{
        with(R"("reply":{"id":"not-a-uuid","preview":"x"})"),
        with(R"("reply":null)"),
        with(R"("reply":{"id":")" + uuid(3).toLatin1() + R"(","recalled":true,"preview":"x","kind":"video"})"),
        with(R"("mentions":"all")"),
        with(R"("mentions":[])"),
        with(R"("card":{"uid":"x"})"),
        with(R"("card":{"uid":")" + p + R"(","name":5})")};
    // Files and replies, read from the document itself, in their odd forms.
    const QByteArray u9 = uuid(9).toLatin1();
    // The preview rows work around a length of 120 UTF-16 units. An emoji takes two of them, so
    // 118 letters and an emoji make 120, and 119 letters and an emoji make 121, where a plain cut
    // would split the pair. Other rows have white space that would change when it is simplified,
    // and repeated members whose types differ.
    QTest::newRow("file and reply members") << QByteArrayList{
        with(R"("file":{"name":"a","size":-3,"state":"offered","path":"/t/a","sha":null})"),
        with(R"("file":{"name":"a","size":9223372036854775808,"state":"done"})"),
        with(R"("file":{"name":"a","size":1,"state":"done","path":5})"),
        with(R"("file":{"name":"a","size":1,"state":"done","sha":[]})"),
        with(R"("file":{"name":5,"size":1,"state":"done"})"), with(R"("file":{"size":1,"state":"done"})"),
        with(R"("file":{"name":"a","size":"1","state":"done"})"), with(R"("file":{"name":"a","size":1,"state":null})"),
        with(R"("file":{"name":"a","name":"b","size":1,"size":2,"state":"lost","state":"pending","path":null})"),
        with(R"("file":[])"), with(R"("reply":5)"), with(R"("reply":{"id":")" + u9 + R"("})"),
        with(R"("reply":{"id":")" + u9 + R"(","author":"","preview":5,"kind":5,"recalled":1})"),
        with(R"("reply":{"id":")" + u9 + R"(","author":"x","preview":"  a \n b  ","kind":"sticker"})"),
        with(R"("reply":{"id":")" + u9 + R"(","author":")" + p + R"(","author":5,"kind":"file","kind":"TEXT"})"),
        with(R"("reply":{"id":")" + u9 + R"(","author":")" + p + R"(","recalled":true,"recalled":false})"),
        with(R"("reply":{"id":")" + u9 + R"(","author":")" + p + R"(","preview":"b"})"),
        with(R"("reply":{"id":")" + u9 + R"(","author":")" + peerId(0xb2).toLatin1() + R"("})"),
        with(R"("reply":{"id":")" + u9 + R"(","author":")" + p.toUpper() + R"("})"),
        with(R"("reply":{"id":")" + u9.toUpper() + R"(","id":5})"),
        // Previews kept as they are and those clipped on reading: white space of every kind,
        // and lengths about the longest one.
        with(R"("reply":{"id":")" + u9 + R"(","preview":"","kind":"text"})"),
        with(R"("reply":{"id":")" + u9 + R"(","preview":"a\tb","kind":"text"})"),
        with(R"("reply":{"id":")" + u9 + R"(","preview":"a\u00a0b c\u3000d","kind":"text"})"),
        with(R"("reply":{"id":")" + u9 + R"(","preview":"a  b","kind":"text"})"),
        with(R"("reply":{"id":")" + u9 + R"(","preview":" a","kind":"text"})"),
        with(R"("reply":{"id":")" + u9 + R"(","preview":")" + QByteArray(120, 'x') + R"("})"),
        with(R"("reply":{"id":")" + u9 + R"(","preview":")" + QByteArray(121, 'x') + R"("})"),
        with(R"("reply":{"id":")" + u9 + R"(","preview":")" + QByteArray(119, 'x') + "😀" + R"("})"),
        with(R"("reply":{"id":")" + u9 + R"(","preview":")" + QByteArray(118, 'x') + "😀" + R"("})"),
        with(R"("reply":{"id":")" + u9 + R"(","preview":"chào bạn 😀 𝄞","kind":"image"})"),
        with(R"("file":{"name":"","size":1,"state":"done","path":"","sha":""})"),
        with(R"("file":{"name":"tệp 😀.pdf","size":1,"state":"done","path":"/t/tệp.pdf","sha":"ab"})"),
        with(R"("text":"","file":{"name":"a","size":1,"state":"done"},"reply":{"id":")" + u9 + R"(","preview":"b"})"),
        // Every text an item keeps: the id, the text, a file's name, path and sha, a reply's id and preview.
        with(R"("text":"chào","file":{"name":"tệp.pdf","size":1,"state":"done","path":"/t/tệp.pdf","sha":"ab"},)"
             R"("reply":{"id":")" +
             u9 + R"(","author":")" + p + R"(","preview":"gốc","kind":"file"})")};
    // Repeats members of the item itself, required ones among them. Both ways of reading must
    // settle on the same value, including when one of the two has the wrong type.
    QTest::newRow("repeated keys") << QByteArrayList{
        with("\"text\":5,\"text\":\"later\""), with("\"text\":\"earlier\",\"text\":5"),
        "{" + base + ",\"id\":\"" + uuid(4).toLatin1() + "\",\"ts\":5,\"ts\":6}",
        "{" + base + ",\"out\":\"no\",\"out\":false}", with("\"peer\":\"" + peerId(0xb2).toLatin1() + "\"")};
    QTest::newRow("other members and escaped keys") << QByteArrayList{
        with(R"("zz":{"deep":[[[{"a":1.5e300}]]],"n":-0.0},"big":18446744073709551615)"),
        "{\"\\u0069d\":\"" + uuid(5).toLatin1() + "\",\"pe\\u0065r\":\"" + p + "\",\"out\":true,\"ts\":7}"};
    QTest::newRow("not objects") << QByteArrayList{"5", "\"s\"", "null", "[]", "true"};
    // The peer changes from one element to the next and back, which would expose a reader that
    // carries over the peer of the element before.
    QTest::newRow("peers in turn") << QByteArrayList{
        "{\"id\":\"" + uuid(6).toLatin1() + "\",\"peer\":\"" + p + "\",\"out\":true,\"ts\":1}",
        "{\"id\":\"" + uuid(7).toLatin1() + "\",\"peer\":\"" + B.toLatin1() + "\",\"out\":true,\"ts\":2}",
        "{\"id\":\"" + uuid(8).toLatin1() + "\",\"peer\":\"" + p + "\",\"out\":true,\"ts\":3}"};
    // An object whose sole member is the string "snapshot" is a header when it stands in a
    // journal. The others here are neither header nor item and count as damaged.
    QTest::newRow("journal headers") << QByteArrayList{R"({"snapshot":"abc"})", R"({"snapshot":"a","snapshot":"b"})",
                                                       R"({"snapshot":5})", R"({"snapshot":"a","id":"x"})", "{}"};
  }
  void itemsLoadAsTheirJsonFormReads() {
    QFETCH(QByteArrayList, elements);
    // What the item says: its JSON form, and what that form leaves out.
    const auto described = [](const ChatItem& item) {
      // toJson() says nothing about whether reactions are versioned or how much of a file was
      // transferred, so both are added to the text. An item without a file shows -1.
      return json::dump(item.toJson()) + " versioned=" + QByteArray::number(item.reactions().versioned()) +
             " transferred=" + QByteArray::number(item.file() ? item.file()->transferred : -1);
    };
    QByteArrayList fromJson;      // each element as ChatItem::fromJson takes it
    ChatStore::ChatList applied;  // the same elements as journal lines: in time order
    int damaged = 0;              // lines that are neither items nor a header
    for (const QByteArray& element : elements) {
      const Json value = json::parse(element);
      // Judged on the parsed value, where the key given twice has become a single member, so that
      // element counts as a header as well.
      const bool header = value.is_object() && value.size() == 1 && json::getString(value, "snapshot");
      try {
        const ChatItem item = ChatItem::fromJson(value);
        fromJson.append(described(item));
        // The same function puts journal lines into a list, so this yields the expected order by
        // time, with a repeated id replaced instead of added.
        store::applyToList(applied, item);
      } catch (const models::RecordError&) {
        damaged += header ? 0 : 1;
      }
    }
    QByteArrayList fromLines;
    for (const ChatItem& item : applied) fromLines.append(described(item));
    const QByteArray snapshot = "[" + elements.join(',') + "]";
    // The fast way is the one taken.
    QVERIFY(json::FastReader(json::FastReader::Nesting::elementsApart).read(snapshot.toStdString()));

    // Loads one conversation from the given bytes in a folder of its own. Resetting the log keeps
    // the lines about damage from an earlier load out of the checks that follow the last one.
    const auto loaded = [&](const QByteArray& snapshotBytes, const QByteArray& journalBytes) {
      _dir = std::make_unique<QTemporaryDir>();
      AppLog::resetForTesting();
      prepareChats();
      // A null array means no file at all, which is not the same as an empty file.
      if (!snapshotBytes.isNull()) writeFile(snap(A), snapshotBytes);
      if (!journalBytes.isNull()) writeFile(log(A), journalBytes);
      QByteArrayList out;
      auto store = open();
      for (const auto& [key, list] : raw(*store).chats()) {
        for (const ChatItem& item : list) out.append(described(item));
      }
      return out;
    };
    QCOMPARE(loaded(snapshot, QByteArray()), fromJson);
    QVERIFY(filesIn(chatsDir()).filter(".corrupt-").isEmpty());
    // The same elements over and over, in a snapshot big enough to be read in chunks.
    QByteArrayList many;
    QByteArrayList manyFromJson;
    // Past the size of one chunk by twice the elements: the last chunk holds each of them too.
    for (qsizetype size = 0; size < (1 << 20) + 2 * snapshot.size(); size += snapshot.size()) {
      many += elements;
      manyFromJson += fromJson;
    }
    QCOMPARE(loaded("[" + many.join(',') + "]", QByteArray()), manyFromJson);
    QCOMPARE(loaded(QByteArray(), elements.join('\n') + '\n'), fromLines);
    // The number of damaged lines worked out above must appear in the warning exactly; with none,
    // there must be no such warning.
    const QString skipped = QStringLiteral(": bỏ qua %1 dòng hỏng.").arg(damaged);
    if (damaged > 0) {
      QVERIFY(logged("WARN", skipped));
    } else {
      QVERIFY(!logged("WARN", QStringLiteral("dòng hỏng")));
    }
  }

  // A loaded item keeps its id and text beside its body, in memory of the load's own, and its
  // file and reply there too: copies of them outlive the items and the store, a list copied
  // before an item changes keeps the item as it was (its file too), and a deleted
  // conversation's texts stay whole where they were copied.
  void loadedTextsOutliveTheirItems() {
    constexpr int kItems = 3000;
    const auto textOf = [](int i) { return QStringLiteral("tin %1: xin chào 😀").arg(i); };
    const auto fileOf = [](int i) {
      return FileInfo{QStringLiteral("tệp %1.pdf").arg(i),
                      1000,
                      std::nullopt,
                      QStringLiteral("/t/%1.pdf").arg(i),
                      FileState::done,
                      1000};
    };
    {
      auto store = open();
      for (const QString& key : {A, B}) {
        // A gets the numbers 0 to 2999 and B 3000 to 5999, so a text that ends up with the wrong
        // item is noticed.
        const int from = key == A ? 0 : kItems;
        store->editItems(key, [&](ChatStore::ChatList& list) {
          for (int i = from; i < from + kItems; ++i) {
            ChatItem::Fields fields{.text = textOf(i), .status = MessageStatus::sent};
            // Every seventh item has a file and a reply, so items with and without them are mixed.
            if (i % 7 == 0) {
              fields.file = fileOf(i);
              fields.replyTo = ReplyRef{uuid(i + 1), A, QStringLiteral("gốc %1").arg(i), QStringLiteral("file")};
            }
            list.append(ChatItem(uuid(i), true, key, models::timeFromMs(1000 + i), std::move(fields)));
          }
          return true;
        });
      }
      awaitTask(store->close());
    }
    QStringList ids, texts, parts;  // parts: the strings of A's files and replies
    ChatStore::ChatList copied;
    [[maybe_unused]] const void* body = nullptr;  // of an item of A
    {
      auto store = open();
      QVERIFY(store->items(A) && store->items(B));
      QCOMPARE(store->items(A)->size(), kItems);
      // Remembers just the address of the first item's id. It is not read through later; the
      // sanitizer is merely asked whether that memory is poisoned.
      body = &store->items(A)->at(0).id();
      for (const ChatItem& i : *store->items(A)) {
        ids.append(i.id());
        texts.append(*i.text());
        if (i.file()) parts << i.file()->name << *i.file()->path;
        if (i.replyTo()) parts << i.replyTo()->id << i.replyTo()->preview;
      }
      // Copied before the changes below. The copy must not follow them, even if it shares its
      // items with the store until then.
      copied = *store->items(B);
      store->changeItemAt(B, 5, [](ChatItem& i) { i.setStatus(MessageStatus::seen); });
      QCOMPARE(store->items(B)->at(5).status(), MessageStatus::seen);
      QCOMPARE(*store->items(B)->at(5).text(), textOf(kItems + 5));
      // kItems + 3 is a multiple of 7: that item of B has a file.
      store->changeItemAt(B, 3, [](ChatItem& i) { i.file()->transferred = 10; });
      QCOMPARE(store->items(B)->at(3).file()->transferred, 10);
      // Deletes A's items while the id, text, name and preview strings taken from them are still
      // held in the lists above.
      awaitTask(store->deleteChat(A));
      awaitTask(store->close());
    }
    QStringList partsWritten;
    // Rebuilds the expected strings from the numbers: for item 7 these are the name and path of
    // file 7, uuid(8) and "gốc 7".
    for (int i = 0; i < kItems; i += 7)
      partsWritten << fileOf(i).name << *fileOf(i).path << uuid(i + 1) << QStringLiteral("gốc %1").arg(i);
    QCOMPARE(parts, partsWritten);
    for (int i = 0; i < kItems; ++i) {
      QCOMPARE(ids[i], uuid(i));
      QCOMPARE(texts[i], textOf(i));
      QCOMPARE(copied[i].id(), uuid(kItems + i));
      QCOMPARE(*copied[i].text(), textOf(kItems + i));
      const int n = kItems + i;
      // This covers index 3 as well, number 3003, whose original was set to 10 transferred after
      // the copy was made. The copy must still equal the file as first written.
      QCOMPARE(copied[i].file() ? std::optional(*copied[i].file()) : std::nullopt,
               n % 7 == 0 ? std::optional(fileOf(n)) : std::nullopt);
      QCOMPARE(copied[i].replyTo() ? copied[i].replyTo()->preview : QString(),
               n % 7 == 0 ? QStringLiteral("gốc %1").arg(n) : QString());
    }
    QCOMPARE(copied[5].status(), MessageStatus::sent);
#if defined(TESSARO_TEST_ASAN)
    QVERIFY(__asan_address_is_poisoned(body));  // a use of the gone item would be reported
#endif
  }

  void damagedSnapshotIsMovedAside_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("error");
    QTest::newRow("not json") << QByteArray("[{\"id\":") << QString();
    QTest::newRow("not an array") << QByteArray("{\"id\":\"a\"}") << QStringLiteral("Expected a JSON array");
    // 0xc3 has to be followed by a continuation byte, and 0x28 is none.
    QTest::newRow("bad utf8") << QByteArray("[\"\xc3\x28\"]") << QString();
    // Nothing of a damaged snapshot is taken, not even the good records before the damage.
    const QByteArray good = json::dump(item("s", A, 0).toJson());
    QTest::newRow("truncated after a good record") << "[" + good + "," + good.left(10) << QString();
    QTest::newRow("trailing comma") << "[" + good + ",]" << QString();
    QTest::newRow("text after the array") << "[" + good + "] x" << QString();
    QTest::newRow("two arrays") << "[" + good + "][]" << QString();
    QTest::newRow("missing comma") << "[" + good + " " + good + "]" << QString();
    // The length is given because the array would otherwise end at the zero byte and the row would
    // have no damage in it.
    QTest::newRow("nul between records") << "[" + good + QByteArray(",\0", 2) + good + "]" << QString();
    QTest::newRow("unbalanced") << "[" + good + ",{]}" << QString();
  }
  void damagedSnapshotIsMovedAside() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    prepareChats();
    writeFile(snap(A), bytes);
    // The journal is sound, so its two items must survive although the snapshot under them is
    // given up.
    writeFile(log(A), itemLine(item("a", A, 1)) + itemLine(item("b", A, 2)));
    auto store = open();
    // The name ends in the clock's milliseconds, and the clock does not move while loading, so the
    // test can work the name out.
    const QString aside = A + QStringLiteral(".json.corrupt-%1").arg(_clock->nowMs());
    QCOMPARE(readFile(chatsDir() + "/" + aside), bytes);
    QVERIFY(logged("WARN", QStringLiteral("Tệp ") + A + QStringLiteral(".json bị hỏng (")));
    QVERIFY(logged("WARN", QStringLiteral("); đã giữ lại thành ") + aside + QStringLiteral(".")));
    if (!error.isEmpty()) QVERIFY(logged("WARN", error));
    const ChatStore::ChatList& list = raw(*store).chat(A);
    // The notice has the current time, far later than the two items, and still stands first. Its
    // id is made from the conversation's key.
    QCOMPARE(ids(list), (QStringList{"damaged-" + A, "a", "b"}));
    const ChatItem& notice = list[0];
    QVERIFY(notice.system());
    QVERIFY(!notice.out());
    QCOMPARE(notice.peer(), A);
    QCOMPARE(notice.status(), MessageStatus::delivered);
    QCOMPARE(notice.tsMs(), _clock->nowMs());
    QCOMPARE(*notice.text(),
             QStringLiteral("Một phần lịch sử trò chuyện trên máy này bị hỏng. Bản hỏng vẫn được giữ trong thư mục dữ "
                            "liệu, nhưng các tin nhắn cũ không hiện lại được nữa."));
    QVERIFY(!store->storageError());
    // Scheduled by the load without any mark. The flush writes the notice and both items into a
    // new snapshot and removes the journal, so the next start finds nothing damaged.
    QVERIFY(store->flushScheduled());
    advance(*store, ChatStore::kDebounceMs);
    QVERIFY(!QFile::exists(log(A)));
    QCOMPARE(int(json::parse(readFile(snap(A))).size()), 3);
  }

  void unreadableSnapshotIsNeverWritten_data() {
    QTest::addColumn<int>("op");
    QTest::newRow("open") << int(files::Op::Open);
    QTest::newRow("read") << int(files::Op::Read);
  }
  void unreadableSnapshotIsNeverWritten() {
    QFETCH(int, op);
    prepareChats();
    const QByteArray bytes = json::dump(Json::array({item("a", A, 1).toJson()}));
    writeFile(snap(A), bytes);
    // A count of -1 keeps the fault in force until it is cleared, so reading again during the load
    // does not help either.
    files::injectFault({files::Op(op), EACCES, A + ".json", -1});
    auto store = open();
    QVERIFY(!raw(*store).chats().contains(A));
    QCOMPARE(store->storageError(), std::optional<QString>(unreadableError(A + ".json")));
    QVERIFY(logged("WARN", QStringLiteral("Không đọc được ") + A + QStringLiteral(".json: ")));
    QVERIFY(store->isWriteBlocked(snap(A)));
    // The file could be read and written again from here on. The block must hold all the same,
    // because what the file contains was never taken into memory.
    files::clearFaults();

    // What the node adds lives in memory, and in the journal, which may still be written.
    raw(*store).chat(A).append(item("b", A, 2));
    raw(*store).markChatDirty(A);
    // Both marks are set: the one for the snapshot cannot be carried out, so the item must get
    // into the journal through the other.
    raw(*store).markItemDirty(A, raw(*store).chat(A).last());
    advance(*store, ChatStore::kDebounceMs);
    QCOMPARE(readFile(snap(A)), bytes);
    QCOMPARE(journalLines(log(A)).size(), 1);
    // A flush that left a blocked file alone is no failure and keeps the warning.
    QCOMPARE(store->storageError(), std::optional<QString>(unreadableError(A + ".json")));
    QCOMPARE(store->failures(), 0);
    QVERIFY(!store->retryScheduled());

    // Enough for a fold: the snapshot still may not be written, the journal takes them.
    for (int i = 0; i < 600; ++i) {
      raw(*store).chat(A).append(item(uuid(i), A, 10 + i));
      raw(*store).markItemDirty(A, raw(*store).chat(A).last());
    }
    advance(*store, ChatStore::kDebounceMs);
    QCOMPARE(readFile(snap(A)), bytes);
    QCOMPARE(journalLines(log(A)).size(), 601);

    store.reset();
    store = open();
    // Now that the file can be read, both sources come together: "a" from the snapshot, "b" and
    // the 600 from the journal.
    QCOMPARE(raw(*store).chat(A).size(), 602);
  }

  // A journal that cannot be read blocks both of the conversation's files.
  void unreadableJournalBlocksBothFiles() {
    prepareChats();
    const QByteArray snapshot = json::dump(Json::array({item("a", A, 1).toJson()}));
    const QByteArray journal = itemLine(item("b", A, 2));
    writeFile(snap(A), snapshot);
    writeFile(log(A), journal);
    // Only the journal fails. Its snapshot does load, but writing a new one would end with the
    // journal being deleted, and with it the lines nobody has read.
    files::injectFault({files::Op::Open, EIO, A + ".log", -1});
    auto store = open();
    files::clearFaults();
    QCOMPARE(ids(raw(*store).chat(A)), QStringList{"a"});
    QVERIFY(store->isWriteBlocked(snap(A)));
    QVERIFY(store->isWriteBlocked(log(A)));
    QCOMPARE(store->storageError(), std::optional<QString>(unreadableError(A + ".log")));
    QVERIFY(logged("WARN", QStringLiteral("Không đọc được nhật ký ") + A + QStringLiteral(".log: ")));

    raw(*store).chat(A).append(item("c", A, 3));
    raw(*store).markItemDirty(A, raw(*store).chat(A).last());
    raw(*store).markChatDirty(A);
    advance(*store, ChatStore::kDebounceMs);
    // Many changes, well past the fold: still neither file is touched.
    for (int i = 0; i < 600; ++i) raw(*store).markItemDirty(A, raw(*store).chat(A)[0]);
    for (int i = 0; i < 600; ++i) {
      raw(*store).chat(A).append(item(uuid(i), A, 10 + i));
      raw(*store).markItemDirty(A, raw(*store).chat(A).last());
    }
    advance(*store, ChatStore::kDebounceMs);
    QCOMPARE(readFile(snap(A)), snapshot);
    QCOMPARE(readFile(log(A)), journal);
    QCOMPARE(store->storageError(), std::optional<QString>(unreadableError(A + ".log")));
    QCOMPARE(store->failures(), 0);
    QVERIFY(!store->retryScheduled());
  }

  void skippedFlushKeepsTheWarningUntilARealOne() {
    const QByteArray contacts = json::dump(Json::array({Contact{A, "An"}.toJson()}));
    writeFile(dataDir() + "/contacts.json", contacts);
    files::injectFault({files::Op::Read, EACCES, "contacts.json", -1});
    auto store = open();
    files::clearFaults();
    QVERIFY(raw(*store).contacts().isEmpty());
    int changes = 0;
    // Counts how often the store announces a change, which tells a warning that merely stays from
    // one that is raised again.
    store->onChange = [&changes] { ++changes; };
    raw(*store).contacts().insertOrAssign(B, Contact{B, "Bình"});
    raw(*store).markContactsDirty();
    advance(*store, ChatStore::kDebounceMs);
    QCOMPARE(readFile(dataDir() + "/contacts.json"), contacts);
    QCOMPARE(store->storageError(), std::optional<QString>(unreadableError("contacts.json")));
    QCOMPARE(store->failures(), 0);
    QVERIFY(!store->retryScheduled());
    QCOMPARE(changes, 0);
    // A later flush that writes and skips nothing clears it.
    raw(*store).markRemovedDirty();
    advance(*store, ChatStore::kDebounceMs);
    QVERIFY(!store->storageError());
    QCOMPARE(changes, 1);
    QCOMPARE(readFile(dataDir() + "/contacts.json"), contacts);
  }

  // When a damaged file cannot be moved aside, the store must not write over it.
  void damagedFileThatCannotMoveIsNotWritten() {
    prepareChats();
    writeFile(dataDir() + "/contacts.json", "[{\"id\":");
    writeFile(snap(A), "[oops");
    writeFile(log(A), itemLine(item("a", A, 1)));
    // The snapshot and contacts.json are both damaged, and neither can be renamed out of the way.
    files::injectFault({files::Op::Rename, EACCES, "", -1});
    auto store = open();
    files::clearFaults();
    QVERIFY(logged("WARN", QStringLiteral("Tệp contacts.json bị hỏng và không chuyển đi được: ")));
    QVERIFY(logged("WARN", QStringLiteral("Tệp ") + A + QStringLiteral(".json bị hỏng và không chuyển đi được: ")));
    QVERIFY(store->isWriteBlocked(dataDir() + "/contacts.json"));
    QVERIFY(store->isWriteBlocked(snap(A)));
    QVERIFY(store->storageError());
    // The conversation shows the notice just as when the file could be moved; what differs is that
    // the file itself is now blocked.
    QCOMPARE(ids(raw(*store).chat(A)), (QStringList{"damaged-" + A, "a"}));
    raw(*store).contacts().insertOrAssign(B, Contact{B, "B"});
    raw(*store).markContactsDirty();
    raw(*store).chat(A).append(item("b", A, 2));
    raw(*store).markItemDirty(A, raw(*store).chat(A).last());
    advance(*store, ChatStore::kDebounceMs);
    QCOMPARE(readFile(dataDir() + "/contacts.json"), QByteArray("[{\"id\":"));
    QCOMPARE(readFile(snap(A)), QByteArray("[oops"));
    QCOMPARE(journalLines(log(A)).size(), 2);  // the journal still takes new items
    QVERIFY(filesIn(chatsDir()).filter("corrupt").isEmpty());
  }

  void malformedFilesNeverStopLoading_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    const QList<QByteArray> garbage = {"",         "\xff\xfe",      "null",   "[",        "[[[[[[[[[[[[[[[[[[[[[[",
                                       "{}",       "\"text\"",      "123",    "[null,1]", "[{\"id\":null}]",
                                       "\x00\x01", "[\"\\ud800\"]", "[1e999]"};
    const QStringList names = {"contacts.json",        "groups.json",          "removed.json",
                               "relay/" + A + ".json", "chats/" + A + ".json", "chats/" + A + ".log"};
    int n = 0;
    for (const QString& name : names) {
      // The running number keeps the row names apart, since the garbage bytes are not fit to be
      // part of a name.
      for (const QByteArray& bytes : garbage) QTest::addRow("%s %d", qPrintable(name), n++) << name << bytes;
    }
  }
  void malformedFilesNeverStopLoading() {
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    prepareChats();
    QDir().mkpath(dataDir() + "/relay");
    writeFile(dataDir() + "/" + name, bytes);
    auto store = open();
    QVERIFY(raw(*store).contacts().isEmpty());
    QVERIFY(!store->storageError());
    // Loading without an exception is not enough: the store must still be able to take an item and
    // write it afterwards.
    raw(*store).chat(A).append(item("x", A, 1));
    raw(*store).markChatDirty(A);
    advance(*store, ChatStore::kDebounceMs);
    QVERIFY(!store->storageError());
  }

  // Loading reads conversations on several threads and big snapshots in slices; what it
  // gives must be exactly what reading them one by one gives: the same conversations in
  // the same order, the same items, the same files moved aside, the same journal states
  // (seen through what the next flush writes).
  void parallelLoadGivesTheSerialResult_data() {
    QTest::addColumn<int>("conversations");
    // More conversations than threads: each is read on one thread.
    QTest::newRow("many conversations") << 24;
    // Fewer: the big snapshots are split among threads too.
    QTest::newRow("fewer conversations than threads") << 3;
  }
  void parallelLoadGivesTheSerialResult() {
    QFETCH(int, conversations);
    prepareChats();
    // Example for i = 3: the placeholders become uuid(from + 3), the time 1003 and the text "m3".
    // The number 123456789 serves as the placeholder for the time, since the dump has to hold a
    // number there.
    auto snapshotOf = [](const QString& key, int count, int from = 0) {
      // The text of one item with its id, time and text put in: as the dump of each item
      // reads, for a fraction of its cost.
      const QByteArray form =
          json::dump(item(QStringLiteral("@id"), key, 123'456'789, QStringLiteral("@text")).toJson());
      QByteArray bytes = "[";
      bytes.reserve(count * (form.size() + 40));
      for (int i = 0; i < count; ++i) {
        if (i > 0) bytes += ',';
        bytes += QByteArray(form)
                     .replace("@id", uuid(from + i).toLatin1())
                     .replace("123456789", QByteArray::number(1000 + i))
                     .replace("@text", "m" + QByteArray::number(i));
      }
      return bytes + "]";
    };
    QStringList keys;
    for (int n = 0; n < conversations; ++n) keys.append(peerId(0x100 + n));
    for (int n = 0; n < keys.size(); ++n) {
      const QString& key = keys[n];
      QByteArray snapshot = snapshotOf(key, 20 + n, n * 1000);
      // The first of each kind big; where a kind comes again, a big one would add nothing but time.
      const int big = n < 8 ? 9'000 : 90;
      // The remainder picks the form, so 24 conversations go through the eight forms three times,
      // while three conversations get only the first three.
      switch (n % 8) {
        case 0:  // big, in several slices, with a journal on top
          snapshot = snapshotOf(key, big, n * 100'000);
          // If the snapshot were smaller, the test would pass without ever splitting one, so its
          // size is checked for the big ones.
          QVERIFY(n >= 8 || snapshot.size() > (1 << 20));  // big enough to be parsed while it is split
          // With 9,000 items the changed one is number 8,000, near the end, and its time 9,000 is
          // the one it already has (1000 + 8000). The other line has time 1 and must go to the
          // front. Both only come out right once the slices are joined in order.
          writeFile(log(key), itemLine(item(uuid(n * 100'000 + big * 8 / 9), key, 9'000, "changed")) +
                                  itemLine(item(uuid(7), key, 1, "early")));
          break;
        case 1: {  // big, damaged in its second slice: nothing of it is kept
          snapshot = snapshotOf(key, big, n * 100'000);
          const qsizetype at = snapshot.indexOf(uuid(n * 100'000 + big * 2 / 3).toLatin1());
          snapshot.insert(at - 8, "}}");
          writeFile(log(key), itemLine(item(uuid(8), key, 5, "kept")));
          break;
        }
        case 2:  // elements that are skipped, not fatal
          snapshot = "[1,{\"id\":2}," + snapshotOf(key, 3).mid(1);
          break;
        case 3:
          snapshot.chop(1);  // unterminated
          break;
        case 4:
          snapshot += "x";  // text after the array
          writeFile(log(key), "{\"snapshot\":\"0000\"}\n" + itemLine(item(uuid(9), key, 1, "stale?")));
          break;
        case 5:  // a stale journal over a good snapshot, and a torn last line
          writeFile(log(key), "{\"snapshot\":\"0000\"}\n" + itemLine(item(uuid(9), key, 1, "stale")) + "{\"id\":");
          break;
        case 6:  // a journal without its snapshot
          writeFile(log(key), itemLine(item(uuid(10), key, 3, "only")) + "not json\n" +
                                  json::dump(item(uuid(11), key, 4, "unended").toJson()));
          // Skips the write at the end of the loop, so this conversation has a journal only.
          continue;
        default:
          break;
      }
      writeFile(snap(key), snapshot);
    }
    // Loading changes the folder, as damaged files are moved aside. Each store therefore needs its
    // own copy, taken before either of them loads.
    QTemporaryDir copy;
    QVERIFY(QProcess::execute("cp", {"-a", dataDir() + "/.", copy.path()}) == 0);

    auto loadWith = [this](const QString& folder, int threads) {
      auto store = std::make_unique<ChatStore>(folder, *_clock);
      // Has to be set before load(), which is what uses the threads.
      store->setLoadThreads(threads);
      store->load();
      return store;
    };
    auto serial = loadWith(dataDir(), 1);
    auto parallel = loadWith(copy.path(), 8);
    QCOMPARE(parallel->conversations().keys(), serial->conversations().keys());
    // Two empty stores would be equal too. This asks for more than 16 of 24 conversations, or all
    // of the three.
    QVERIFY(serial->conversations().size() > conversations * 2 / 3);
    for (const auto& [key, list] : serial->conversations()) {
      const ChatStore::ChatList& other = *parallel->items(key);
      QCOMPARE(other.size(), list.size());
      for (qsizetype i = 0; i < list.size(); ++i) {
        const Json parallelItem = other[i].toJson();
        const Json serialItem = list[i].toJson();
        // The items are compared as values first, and their text is built only for a pair that
        // differs, to give a readable message.
        if (parallelItem != serialItem) QCOMPARE(json::dump(parallelItem), json::dump(serialItem));
      }
      QCOMPARE(parallel->journalCount(key), serial->journalCount(key));
    }
    QCOMPARE(parallel->storageError(), serial->storageError());
    QCOMPARE(filesIn(copy.path() + "/chats"), filesIn(chatsDir()));
    QVERIFY(!filesIn(chatsDir()).filter(".corrupt-").isEmpty());

    // The same marks, the same flush: the same files.
    for (ChatStore* store : {serial.get(), parallel.get()}) {
      for (const QString& key : keys) {
        ChatStore::ChatList& list = raw(*store).chat(key);
        // The same id, time and text in both stores, so that their files can be compared byte by
        // byte.
        list.append(item(uuid(999'000), key, 99'999, "new"));
        raw(*store).markItemDirty(key, list.last());
      }
    }
    _clock->advance(ChatStore::kDebounceMs);  // one clock: both flush
    for (ChatStore* store : {serial.get(), parallel.get()}) {
      awaitTask(store->whenIdle());
      QVERIFY(!store->storageError());
    }
    const QStringList names = filesIn(chatsDir());
    QCOMPARE(filesIn(copy.path() + "/chats"), names);
    for (const QString& name : names) {
      QCOMPARE(readFile(copy.path() + "/chats/" + name), readFile(chatsDir() + "/" + name));
    }
  }

  void foldersThatCannotBeMadeFailTheLoad() {
    writeFile(dataDir() + "/chats", "a file where the folder should be");
    auto store = open(false);
    // The load must fail loudly here: without the chats folder nothing of a conversation could be
    // saved.
    QVERIFY_THROWS_EXCEPTION(files::FileError, store->load());
  }

  // ---- Failed writes ----

  void failedFlushesRetryWithGrowingDelays() {
    auto store = open();
    int changes = 0;
    store->onChange = [&changes] { ++changes; };
    files::injectFault({files::Op::Write, ENOSPC, "", -1});
    raw(*store).contacts().insertOrAssign(A, Contact{A, "An"});
    raw(*store).markContactsDirty();
    advance(*store, ChatStore::kDebounceMs);
    QCOMPARE(store->failures(), 1);
    // The first failure is only logged, because the retry after 500 ms may well succeed. The error
    // is shown from the second one on.
    QVERIFY(!store->storageError());  // one failure is not shown
    QVERIFY(store->retryScheduled());
    QVERIFY(logged("WARN", QStringLiteral("Ghi dữ liệu thất bại (lần 1): contacts.json: write ")));

    const QList<qint64> delays = {500, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
    for (int i = 0; i < delays.size(); ++i) {
      // Stops one millisecond short of the retry and then takes that last step, so a delay that is
      // too short fails as well as one that is too long.
      advance(*store, delays[i] - 1);
      QCOMPARE(store->failures(), i + 1);
      advance(*store, 1);
      QCOMPARE(store->failures(), i + 2);
      QCOMPARE(store->storageError(), std::optional<QString>(kDiskFull));
    }
    // Nine failures but one announcement: the error has not changed since it was first shown.
    QCOMPARE(changes, 1);
    QVERIFY(logged("WARN", kDiskFull));
    QVERIFY(!QFile::exists(dataDir() + "/contacts.json"));

    files::clearFaults();
    // Waits out the last delay. The retry finds the disk working, clears the error, and that is
    // the second announcement.
    advance(*store, 30000);
    QCOMPARE(store->failures(), 0);
    QVERIFY(!store->storageError());
    QVERIFY(!store->retryScheduled());
    QCOMPARE(changes, 2);
    QVERIFY(QFile::exists(dataDir() + "/contacts.json"));
    QVERIFY(filesIn(dataDir()).filter("tmp").isEmpty());
  }

  void retryDelays() {
    // The index is the number of failures. From the first one the delay is 500 ms and doubles each
    // time; the seventh would give 32,000 and is capped at 30,000.
    const QList<qint64> expected = {500, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
    for (int failures = 0; failures < expected.size(); ++failures) {
      QCOMPARE(ChatStore::retryDelayMs(failures), expected[failures]);
    }
    // A large count must stay at the cap, where plain doubling would long have left the range of
    // the integer.
    QCOMPARE(ChatStore::retryDelayMs(1000), qint64(30000));
  }

  void flushReportsItsFailure() {
    auto store = open();
    raw(*store).markGroupsDirty();
    files::injectFault({files::Op::Rename, EROFS, "groups.json", 1});
    QVERIFY_THROWS_EXCEPTION(store::FlushError, awaitTask(store->flush()));
    // Nothing is marked again in between. The file still gets written, so the failed flush must
    // have kept the mark.
    awaitTask(store->flush());
    QVERIFY(QFile::exists(dataDir() + "/groups.json"));
    QCOMPARE(store->failures(), 0);
  }

  // A failed append loses nothing: the items go back, and newer changes made while the
  // flush was on the disk win over the ones it took.
  void failedAppendPutsItemsBack() {
    auto store = open();
    ChatStore::ChatList& list = raw(*store).chat(A);
    list.append(item("a", A, 1, "a1"));
    list.append(item("b", A, 2, "b1"));
    raw(*store).markItemDirty(A, list[0]);
    raw(*store).markItemDirty(A, list[1]);
    files::injectFault({files::Op::Write, ENOSPC, ".log", 1});
    QCoro::Task<void> running = store->flush();  // has tried the append and waits on the loop
    // The append was tried and failed, so the file is missing or empty. The changes that follow
    // are made before the flush has learnt of it on the event loop.
    QVERIFY(!QFile::exists(log(A)) || journalLines(log(A)).isEmpty());
    list[0] = item("a", A, 1, "a2");
    raw(*store).markItemDirty(A, list[0]);
    list.append(item("c", A, 3, "c1"));
    raw(*store).markItemDirty(A, list.last());
    QVERIFY_THROWS_EXCEPTION(store::FlushError, awaitTask(std::move(running)));
    awaitTask(store->flush());
    QStringList written;
    for (const auto& line : journalLines(log(A))) {
      if (line && line->contains("id")) written.append(QString::fromStdString((*line)["text"].get<std::string>()));
    }
    // The newer marks come first, a2 and c1, and of the items put back only "b" is left to add.
    // "a1" must not return, as "a" has been marked anew since.
    QCOMPARE(written, (QStringList{"a2", "c1", "b1"}));
    store.reset();
    store = open();
    QCOMPARE(ids(raw(*store).chat(A)), (QStringList{"a", "b", "c"}));
    QCOMPARE(*raw(*store).chat(A)[0].text(), QStringLiteral("a2"));
  }

  void failedSnapshotKeepsItsMark_data() {
    QTest::addColumn<int>("op");
    QTest::addColumn<QString>("where");
    QTest::newRow("write") << int(files::Op::Write) << ".json";
    QTest::newRow("rename") << int(files::Op::Rename) << ".json";
    QTest::newRow("journal removal") << int(files::Op::Remove) << ".log";
  }
  void failedSnapshotKeepsItsMark() {
    QFETCH(int, op);
    QFETCH(QString, where);
    prepareChats();
    // The old text is in a journal alone, so a new snapshot has to replace that journal and has
    // three points at which it can fail: writing, renaming and removing the journal.
    writeFile(log(A), itemLine(item("a", A, 1, "old")));
    auto store = open();
    raw(*store).chat(A)[0] = item("a", A, 1, "new");
    raw(*store).markChatDirty(A);
    files::injectFault({files::Op(op), ENOSPC, A + where, 1});
    QVERIFY_THROWS_EXCEPTION(store::FlushError, awaitTask(store->flush()));
    // Whatever was left on disk, a restart now shows the new text or the old one, never
    // a mix that loses it; and the next flush finishes the job.
    raw(*store).chat(A).append(item("b", A, 2, "b"));
    raw(*store).markItemDirty(A, raw(*store).chat(A).last());
    awaitTask(store->flush());
    // Either the journal is gone, or it was started anew with a header and "b". More lines would
    // mean that the old one was continued.
    QVERIFY(!QFile::exists(log(A)) || journalLines(log(A)).size() <= 2);
    store.reset();
    store = open();
    QCOMPARE(ids(raw(*store).chat(A)), (QStringList{"a", "b"}));
    QCOMPARE(*raw(*store).chat(A)[0].text(), QStringLiteral("new"));
  }

  // ---- The write queue ----

  // The snapshot is written on the writer thread from a copy made when the flush began:
  // what the node changes meanwhile goes to the journal after it.
  void changesWhileASnapshotIsWrittenReachTheJournal() {
    auto store = open();
    const int total = 5'000;
    ChatStore::ChatList& list = raw(*store).chat(A);
    for (int i = 0; i < total; ++i) list.append(item(uuid(i), A, 1000 + i, "v1"));
    raw(*store).markChatDirty(A);
    // Catches the writer when it opens the snapshot: the flush has made its copy, and no byte of
    // it is on disk yet.
    WriterGate gate(files::Op::Open, A + ".json");
    QCoro::Task<void> flushing = store->flush();
    QVERIFY(gate.waitReached());  // the writer holds the copy and is about to write it
    QVERIFY(!QFile::exists(snap(A)));
    list[total - 10] = item(uuid(total - 10), A, 1000 + total - 10, "v2");
    raw(*store).markItemDirty(A, list[total - 10]);
    // Shifts the other items by one, the marked one as well, so its mark from a moment ago has to
    // survive the move.
    list.insert(0, item(uuid(99999), A, 1, "early"));
    raw(*store).markItemDirty(A, list[0]);
    list[5].setStatus(MessageStatus::failed);  // changed in place, not marked: not in this snapshot
    gate.open();
    awaitTask(std::move(flushing));
    const Json written = json::parse(readFile(snap(A)));
    QCOMPARE(int(written.size()), total);
    QCOMPARE(written[int(total - 10)]["text"].get<std::string>(), std::string("v1"));
    QCOMPARE(written[5]["status"].get<std::string>(), std::string("sent"));
    QVERIFY(store->flushScheduled());
    advance(*store, ChatStore::kDebounceMs);
    // Three lines, so just the two marked items were written, although the list as a whole moved.
    QCOMPARE(journalLines(log(A)).size(), 3);  // header and the two changes
    store.reset();
    store = open();
    QCOMPARE(raw(*store).chat(A).size(), total + 1);
    QCOMPARE(raw(*store).chat(A)[0].id(), uuid(99999));
    // The changed item was at total - 10 and is one place further down, since the early item now
    // stands at the front.
    QCOMPARE(*raw(*store).chat(A)[total - 9].text(), QStringLiteral("v2"));
    QSet<QString> seen;
    for (const ChatItem& i : raw(*store).chat(A)) {
      QVERIFY(!seen.contains(i.id()));
      seen.insert(i.id());
    }
  }

  void deleteChatRunsAfterTheFlushInProgress() {
    auto store = open();
    raw(*store).chat(A).append(item("a", A, 1));
    raw(*store).chat(B).append(item("b", B, 1));
    // B is marked first and so is written first. When the gate stops the writer at A, B's snapshot
    // is already complete, as the checks below rely on.
    raw(*store).markChatDirty(B);
    raw(*store).markChatDirty(A);
    raw(*store).markItemDirty(A, raw(*store).chat(A)[0]);
    WriterGate gate(files::Op::Open, A + ".json");
    QCoro::Task<void> flushing = store->flush();
    QVERIFY(gate.waitReached());  // B's snapshot is written, A's about to be
    QVERIFY(QFile::exists(snap(B)));
    QVERIFY(!QFile::exists(snap(A)));
    QCoro::Task<void> deleting = store->deleteChat(A);
    // The deletion only waits in the queue so far. The conversation stays in memory until its turn
    // comes, after the flush in progress.
    QVERIFY(raw(*store).chats().contains(A));
    gate.open();
    awaitTask(std::move(flushing));
    awaitTask(std::move(deleting));
    QVERIFY(!raw(*store).chats().contains(A));
    QVERIFY(!QFile::exists(snap(A)));
    QVERIFY(!QFile::exists(log(A)));
    QVERIFY(QFile::exists(snap(B)));
    // A was marked twice before it was deleted. A later flush must not act on a mark left over
    // from then and bring the files back.
    awaitTask(store->flush());
    QVERIFY(!QFile::exists(snap(A)));
  }

  void deleteChatIgnoresBlockedFilesAndReportsFailure() {
    prepareChats();
    writeFile(snap(A), "[]");
    writeFile(log(A), itemLine(item("a", A, 1)));
    // Makes the journal unreadable during the load, which blocks both files for writing. Deleting
    // has to work in spite of that, as the user wants them gone.
    files::injectFault({files::Op::Open, EACCES, A + ".log", -1});
    auto store = open();
    files::clearFaults();
    // Fails one removal, so the first deletion reports the error and the second can succeed.
    files::injectFault({files::Op::Remove, EBUSY, A + ".log", 1});
    QVERIFY_THROWS_EXCEPTION(files::FileError, awaitTask(store->deleteChat(A)));
    raw(*store).markRemovedDirty();
    awaitTask(store->flush());  // the queue carries on
    QVERIFY(QFile::exists(dataDir() + "/removed.json"));
    awaitTask(store->deleteChat(A));
    QVERIFY(!QFile::exists(snap(A)));
    QVERIFY(!QFile::exists(log(A)));
    // The conversation starts over with writable files.
    raw(*store).chat(A).append(item("n", A, 5));
    raw(*store).markItemDirty(A, raw(*store).chat(A)[0]);
    awaitTask(store->flush());
    store.reset();
    store = open();
    QCOMPARE(ids(raw(*store).chat(A)), QStringList{"n"});
  }

  void closeStartsNoMoreTimers() {
    auto store = open();
    raw(*store).markContactsDirty();
    QVERIFY(store->flushScheduled());
    // Writes what was still waiting for the debounce, without the clock having moved.
    awaitTask(store->close());
    QVERIFY(store->isClosed());
    QVERIFY(QFile::exists(dataDir() + "/contacts.json"));
    raw(*store).removed().insert(A);
    // A mark after closing is still recorded, it just starts no timer; the explicit flush below
    // writes it.
    raw(*store).markRemovedDirty();
    QVERIFY(!store->flushScheduled());
    QCOMPARE(_clock->pendingTimers(), 0);
    awaitTask(store->flush());
    QCOMPARE(readFile(dataDir() + "/removed.json"), QByteArray("[\"") + A.toLatin1() + "\"]");
    // A failing flush after close schedules no retry.
    raw(*store).markGroupsDirty();
    files::injectFault({files::Op::Write, EIO, "", -1});
    QVERIFY_THROWS_EXCEPTION(store::FlushError, awaitTask(store->flush()));
    QVERIFY(!store->retryScheduled());
    // Neither a flush nor a retry may be left waiting: a timer that fires after closing would
    // reach for a store that may be gone.
    QCOMPARE(_clock->pendingTimers(), 0);
  }

  void closeRaisesTheLastFlushError() {
    auto store = open();
    raw(*store).markContactsDirty();
    files::injectFault({files::Op::Write, ENOSPC, "", -1});
    // The flush made by close() has no retry after it, so its error must reach the caller, who
    // would otherwise believe everything was saved.
    QVERIFY_THROWS_EXCEPTION(store::FlushError, awaitTask(store->close()));
    QCOMPARE(_clock->pendingTimers(), 0);
  }

  void destroyedStoreLeavesQueuedWorkHarmless() {
    auto store = open();
    raw(*store).chat(A).append(item("a", A, 1));
    raw(*store).chat(B).append(item("b", B, 1));
    raw(*store).markChatDirty(A);
    raw(*store).markChatDirty(B);
    QCoro::Task<void> flushing = store->flush();
    QCoro::Task<void> deleting = store->deleteChat(A);
    // Both tasks are still unfinished. They have to end with an error when they resume, without
    // touching the destroyed store.
    store.reset();
    QVERIFY_THROWS_EXCEPTION(store::FlushError, awaitTask(std::move(flushing)));
    QVERIFY_THROWS_EXCEPTION(store::FlushError, awaitTask(std::move(deleting)));
    QCOMPARE(_clock->pendingTimers(), 0);
  }

  // ---- Settings through the store ----

  void saveSettingsTakesACopyAtOnce() {
    auto store = open();
    AppSettings live({.blocked = {A}});
    QCoro::Task<void> saving = store->saveSettings(live);
    // Changed while the save is under way. Neither change may appear in the file, so the settings
    // must have been copied when saveSettings() was called.
    live.blocked.append(B);
    live.bridgeToken = QStringLiteral("later");
    awaitTask(std::move(saving));
    const AppSettings saved = awaitTask(store->loadSettings());
    QCOMPARE(saved.blocked, QStringList{A});
    QVERIFY(saved.bridgeToken.isEmpty());

    // Fails when the new content is to be forced to disk. The load below still gives the earlier
    // settings, so a save that fails must leave the previous file in place.
    files::injectFault({files::Op::Fsync, EIO, "settings.json", 1});
    QVERIFY_THROWS_EXCEPTION(files::FileError, awaitTask(store->saveSettings(live)));
    QCOMPARE(awaitTask(store->loadSettings()).blocked, QStringList{A});
    awaitTask(store->saveSettings(live));
    QCOMPARE(awaitTask(store->loadSettings()).blocked, (QStringList{A, B}));
  }

  // The write and its flush to disk run on the store's writer, not on the event loop, in
  // the order of the write queue.
  void settingsAreWrittenOffTheLoop() {
    auto store = open();
    // Both are atomic because the callback runs on the writer's thread while the test runs on the
    // loop's.
    std::atomic<bool> onLoop{false};
    std::atomic<int> fsyncs{0};
    QThread* const loop = QThread::currentThread();
    // Error 0 makes this an observer and not a fault: the operation succeeds and the callback
    // notes the thread it ran on.
    files::injectFault({files::Op::Fsync, 0, "settings.json", -1, [&] {
                          ++fsyncs;
                          if (QThread::currentThread() == loop) onLoop = true;
                        }});
    raw(*store).markContactsDirty();
    QCoro::Task<void> flushing = store->flush();
    awaitTask(store->saveSettings(AppSettings({.blocked = {A}})));
    // The callback refers to locals of this test, so it is removed as soon as the save is done.
    files::clearFaults();
    awaitTask(std::move(flushing));
    // Without this the next check would also pass if the callback had not run at all.
    QVERIFY(fsyncs.load() > 0);
    QVERIFY(!onLoop.load());
    QCOMPARE(awaitTask(store->loadSettings()).blocked, QStringList{A});
  }

  void damagedSettingsThatCannotMoveAreNotOverwritten() {
    // Well-formed JSON, but "sendTyping" is a string. The whole document then counts as damaged,
    // so the blocked list in it is not taken over either.
    const QByteArray doc = R"({"blocked":["x"],"sendTyping":"true"})";
    writeFile(dataDir() + "/settings.json", doc);
    auto store = open();
    files::injectFault({files::Op::Rename, EACCES, "settings.json", -1});
    const AppSettings s = awaitTask(store->loadSettings());
    files::clearFaults();
    QVERIFY(s.blocked.isEmpty());
    QCOMPARE(store->storageError(), std::optional<QString>(unreadableError("settings.json")));
    // The save is refused instead of replacing the only copy of the damaged file, which could not
    // be moved aside.
    QVERIFY_THROWS_EXCEPTION(store::FlushError, awaitTask(store->saveSettings(s)));
    QCOMPARE(readFile(dataDir() + "/settings.json"), doc);
  }

  void unreadableSettingsRaise() {
    writeFile(dataDir() + "/settings.json", "{}");
    auto store = open();
    files::injectFault({files::Op::Open, EACCES, "settings.json", -1});
    // A file that cannot be opened raises an error of its own, in contrast to damaged content,
    // where loading goes on with an empty blocked list.
    QVERIFY_THROWS_EXCEPTION(settings::UnreadableError, awaitTask(store->loadSettings()));
  }
};

QTEST_GUILESS_MAIN(TestStore)
#include "test_store.moc"

}  // namespace test_store
