// Any bytes as the store's files: a conversation snapshot and its journal (the input is
// cut in two at its first 0x1E byte), then the same bytes as settings.json. Loading must
// never crash or hang, never raise for a damaged file, and must leave no storage error
// (nothing here is unreadable); settings that load must reach a fixed point through
// their JSON form. A snapshot without a journal must load to the items that
// json::forEachArrayElement and ChatItem::fromJson give one by one (or, when it does not
// parse, to the notice of a damaged history alone).
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "async.h"
#include "json.h"
#include "store/app_log.h"
#include "store/store.h"
#include "timing.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  require(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

const QString kKey = QStringLiteral("00000000000000000000000000000000000000a1");

// The items of a snapshot read element by element through the strict parse; nothing when
// it does not parse.
std::optional<QByteArrayList> strictItems(const QByteArray& snapshot) {
  QByteArrayList items;
  try {
    json::forEachArrayElement(snapshot, [&](const Json& element) {
      if (!element.is_object()) return;
      try {
        items.append(json::dump(ChatItem::fromJson(element).toJson()));
      } catch (const models::RecordError&) {
      }
    });
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
  return items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int argc = 1;
  static char name[] = "fuzz";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  static QTemporaryDir* root = new QTemporaryDir();
  (void)app;
  async::setWarningSink([](const QString&) {});
  qputenv("ProgramData", root->path().toUtf8());  // no machine-wide defaults

  const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const qsizetype cut = input.indexOf('\x1e');
  const QByteArray snapshot = cut < 0 ? input : input.left(cut);
  const QByteArray journal = cut < 0 ? QByteArray() : input.mid(cut + 1);

  const QString folder = root->filePath(QStringLiteral("data"));
  QDir(folder).removeRecursively();
  require(QDir().mkpath(folder + QStringLiteral("/chats")));
  writeFile(folder + QStringLiteral("/chats/") + kKey + QStringLiteral(".json"), snapshot);
  if (cut >= 0) writeFile(folder + QStringLiteral("/chats/") + kKey + QStringLiteral(".log"), journal);
  writeFile(folder + QStringLiteral("/settings.json"), input);

  timing::FakeClock clock;
  {
    ChatStore store(folder, clock);
    store.load();
    require(!store.storageError());
    for (const auto& [key, list] : store.conversations()) {
      require(key == kKey);
      require(!list.isEmpty());
      for (const ChatItem& item : list) require(!item.id().isNull());
    }
    if (cut < 0) {
      QByteArrayList loaded;
      if (const ChatStore::ChatList* list = store.items(kKey)) {
        for (const ChatItem& item : *list) loaded.append(json::dump(item.toJson()));
      }
      const std::optional<QByteArrayList> expected = strictItems(snapshot);
      if (expected) {
        require(loaded == *expected);
      } else {
        require(loaded.size() == 1 && store.items(kKey)->first().id() == QStringLiteral("damaged-") + kKey);
      }
    }
    try {
      AppSettings s = AppSettings::load(folder + QStringLiteral("/settings.json"));
      const Json once = s.toJson();
      require(AppSettings::fromJson(once).toJson() == once);
    } catch (const settings::UnreadableError&) {
      // bytes that are not UTF-8: start-up stops, by design
    }
  }
  AppLog::resetForTesting();
  return 0;
}
