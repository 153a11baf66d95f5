// Any bytes as a whole data folder: the input is cut at its 0x1E bytes into the files of
// every kind the store reads, in this order (a part that is not there is a missing file):
//   contacts.json, groups.json, removed.json, relay/<peer>.json, chats/<peer>.json,
//   chats/<peer>.log, chats/g_<uuid>.json, chats/g_<uuid>.log, settings.json,
//   chats/<peer>.json.tmp-1 (a write a crash cut short), relay/<peer>.log
// Loading must never crash, hang or raise, and must leave no storage error (nothing here
// is unreadable). What loaded is then written out whole and loaded again: the second load
// must give the same contacts, groups, removed peers, conversations and relay queues.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <qcorotask.h>

#include "async.h"
#include "fuzz_wait.h"
#include "json.h"
#include "store/app_log.h"
#include "store/store.h"
#include "store_testing.h"
#include "timing.h"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fuzz harness: %s\n", what);
  std::abort();
}

void require(bool ok, const char* what) {
  if (!ok) die(what);
}

void writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  require(f.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot write a file");
  f.write(bytes);
}

const QString kPeer = QStringLiteral("00000000000000000000000000000000000000a1");
const QString kGroup = QStringLiteral("g_6f0c2a4e-1111-4222-8333-444455556666");

// Everything load() fills, as one JSON value.
// The objects held for the peer, read as a delivery reads them.
QList<Json> heldObjects(ChatStore& store, const QString& peer) {
  std::optional<QList<Json>> objects;
  auto read = [](ChatStore& from, QString key, std::optional<QList<Json>>* out) -> QCoro::Task<void> {
    out->emplace(co_await from.readRelay(key));
  };
  auto task = read(store, peer, &objects);
  fuzz_wait::until([&] { return objects.has_value(); }, "reading held mail never finished");
  return *objects;
}

Json contentsOf(ChatStore& store) {
  Json all = Json::object();
  Json contacts = Json::array();
  for (const auto& [id, contact] : store.contacts()) contacts.push_back(contact.toJson());
  all["contacts"] = contacts;
  Json groups = Json::array();
  for (const auto& [id, group] : store.groups()) groups.push_back(group.toJson());
  all["groups"] = groups;
  Json removed = Json::array();
  for (const QString& id : store.removed()) removed.push_back(json::toStd(id));
  all["removed"] = removed;
  Json chats = Json::object();
  for (const auto& [key, list] : store.conversations()) {
    Json items = Json::array();
    for (const ChatItem& item : list) items.push_back(item.toJson());
    chats[json::toStd(key)] = items;
  }
  all["chats"] = chats;
  Json relay = Json::object();
  for (const auto& [peer, index] : store.relayIndex()) {
    Json objects = Json::array();
    for (const Json& sealed : heldObjects(store, peer)) objects.push_back(sealed);
    relay[json::toStd(peer)] = objects;
  }
  all["relay"] = relay;
  return all;
}

QCoro::Task<void> flushAll(ChatStore* store, bool* done, bool* failed) {
  try {
    co_await store->flush();
  } catch (...) {
    *failed = true;
  }
  *done = true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static int argc = 1;
  static char name[] = "fuzz";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  (void)app;
  async::setWarningSink([](const QString&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256 * 1024) return 0;
  static QTemporaryDir* root = new QTemporaryDir();
  qputenv("ProgramData", root->path().toUtf8());  // no machine-wide defaults

  const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const QList<QByteArray> parts = input.split('\x1e');
  const QString folder = root->filePath(QStringLiteral("data"));
  QDir(folder).removeRecursively();
  require(QDir().mkpath(folder + QStringLiteral("/chats")) && QDir().mkpath(folder + QStringLiteral("/relay")),
          "cannot make the folders");
  const QStringList names = {
      QStringLiteral("contacts.json"),
      QStringLiteral("groups.json"),
      QStringLiteral("removed.json"),
      QStringLiteral("relay/") + kPeer + QStringLiteral(".json"),
      QStringLiteral("chats/") + kPeer + QStringLiteral(".json"),
      QStringLiteral("chats/") + kPeer + QStringLiteral(".log"),
      QStringLiteral("chats/") + kGroup + QStringLiteral(".json"),
      QStringLiteral("chats/") + kGroup + QStringLiteral(".log"),
      QStringLiteral("settings.json"),
      QStringLiteral("chats/") + kPeer + QStringLiteral(".json.tmp-1"),
      QStringLiteral("relay/") + kPeer + QStringLiteral(".log"),
  };
  for (qsizetype i = 0; i < parts.size() && i < names.size(); ++i) {
    if (input.isEmpty()) break;
    writeFile(folder + QLatin1Char('/') + names[i], parts[i]);
  }

  timing::FakeClock clock;
  Json first;
  {
    ChatStore store(folder, clock);
    store.load();
    require(!store.storageError(), "a storage error after loading");
    for (const auto& [key, list] : store.conversations()) {
      require(key == kPeer || key == kGroup, "a conversation that no file named");
      for (const ChatItem& item : list) require(!item.id().isNull(), "an item without an id");
    }
    for (const auto& [key, queue] : store.relayIndex()) require(key == kPeer, "a relay queue that no file named");
    first = contentsOf(store);

    // Everything written out whole.
    raw(store).markContactsDirty();
    raw(store).markGroupsDirty();
    raw(store).markRemovedDirty();
    for (const auto& [key, list] : store.conversations()) raw(store).markChatDirty(key);
    for (const auto& [peer, queue] : store.relayIndex()) raw(store).markRelayDirty(peer);
    bool done = false;
    bool failed = false;
    auto task = flushAll(&store, &done, &failed);
    fuzz_wait::until([&] { return done; }, [&] { clock.advance(100); }, "the flush never finished");
    require(!failed, "the flush failed");
  }
  {
    ChatStore again(folder, clock);
    again.load();
    require(!again.storageError(), "a storage error after loading what was written");
    if (contentsOf(again) != first) {
      std::fprintf(stderr, "first:  %s\nsecond: %s\n", json::dump(first).constData(),
                   json::dump(contentsOf(again)).constData());
      die("what was written loads back otherwise");
    }
  }
  AppLog::resetForTesting();
  return 0;
}
