// Crash consistency of the chat store: a writer process changes the store under load
// and is killed with SIGKILL at random moments, a fixed number of times over the same
// folder, now and then while it is still loading. After every kill, each change whose
// flush the writer had reported complete must load again (the item at that version or a
// later one), no item of a conversation whose deletion completed may come back, and no
// file may be left damaged by the store's own writes: snapshots and documents parse whole,
// every journal line but a torn last one is a record, nothing is ever moved aside.
#include <QtTest>

#include "json.h"
#include "records/models.h"
#include "store/store.h"
#include "timing.h"

namespace test_store_crash {

namespace {

struct Expectations {
  QHash<QString, QHash<QString, int>> items;  // conversation -> item id -> version
  QHash<QString, int> contacts;               // peer id -> version
  QHash<QString, QSet<QString>> relay;        // peer id -> object ids
  QHash<QString, QSet<QString>> gone;         // conversation -> items of a completed deletion
  QHash<QString, QSet<QString>> deleting;     // conversation -> items of a deletion under way
  int flushes = 0;
  int deletions = 0;
};

int versionOf(const std::optional<QString>& text) {
  if (!text || !text->startsWith(u'v')) return 0;
  return text->mid(1).toInt();
}

// Applies the writer's complete report blocks; a block counts only once its "done" line
// has arrived. A "deleting" line drops what was expected of that conversation at once.
void applyReport(Expectations& e, const QByteArray& output) {
  QList<QList<QByteArray>> block;
  QList<QByteArray> lines = output.split('\n');
  lines.removeLast();  // empty, or a line the kill cut short
  for (const QByteArray& line : lines) {
    const QList<QByteArray> f = line.split(' ');
    if (f[0] == "deleting" && f.size() >= 2) {
      const QString key = QString::fromUtf8(f[1]);
      e.items.remove(key);
      QSet<QString>& ids = e.deleting[key];
      for (qsizetype i = 2; i < f.size(); ++i) ids.insert(QString::fromUtf8(f[i]));
    } else if (f[0] == "deleted" && f.size() == 2) {
      const QString key = QString::fromUtf8(f[1]);
      e.gone[key].unite(e.deleting.take(key));
      ++e.deletions;
    } else if (f[0] == "done") {
      for (const QList<QByteArray>& r : block) {
        if (r[0] == "item") {
          int& v = e.items[QString::fromUtf8(r[1])][QString::fromUtf8(r[2])];
          v = std::max(v, r[3].toInt());
        } else if (r[0] == "contact") {
          int& v = e.contacts[QString::fromUtf8(r[1])];
          v = std::max(v, r[2].toInt());
        } else if (r[0] == "relay") {
          e.relay[QString::fromUtf8(r[1])].insert(QString::fromUtf8(r[2]));
        }
      }
      block.clear();
      ++e.flushes;
    } else if ((f[0] == "item" && f.size() == 4) || (f[0] == "contact" && f.size() == 3) ||
               (f[0] == "relay" && f.size() == 3)) {
      block.append(f);
    }
  }
}

struct FileCheck {
  int tornTails = 0;
  int leftoverTemporaries = 0;
  int journals = 0;
  int snapshots = 0;
};

// Every file the store wrote must be whole. Gives a description of the first problem.
QString checkFiles(const QString& folder, FileCheck& stats) {
  QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    const QString name = it.fileName();
    if (name.contains(u".corrupt-")) return QStringLiteral("moved aside: ") + path;
    if (name.contains(u".tmp-")) {
      ++stats.leftoverTemporaries;
      continue;
    }
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("cannot read ") + path;
    const QByteArray bytes = f.readAll();
    if (name.endsWith(u".log")) {
      ++stats.journals;
      QList<QByteArray> lines = bytes.split('\n');
      const QByteArray tail = lines.takeLast();
      if (!tail.isEmpty()) ++stats.tornTails;  // an append the kill cut short
      for (const QByteArray& line : lines) {
        if (line.isEmpty()) continue;
        auto doc = json::tryParse(line);
        if (!doc || !doc->is_object()) return QStringLiteral("bad journal line in ") + path + ": " + line;
        if (doc->contains("snapshot")) continue;
        if (path.contains(u"/relay/")) continue;  // held objects and drops, objects both
        try {
          ChatItem::fromJson(*doc);
        } catch (const std::exception& e) {
          return QStringLiteral("bad journal record in ") + path + ": " + e.what();
        }
      }
      continue;
    }
    if (!name.endsWith(u".json")) continue;
    auto doc = json::tryParse(bytes);
    if (!doc || !doc->is_array()) return QStringLiteral("not a JSON array: ") + path;
    if (path.contains(u"/chats/")) {
      ++stats.snapshots;
      for (const Json& element : *doc) {
        try {
          ChatItem::fromJson(element);
        } catch (const std::exception& e) {
          return QStringLiteral("bad snapshot record in ") + path + ": " + e.what();
        }
      }
    }
  }
  return {};
}

}  // namespace

class TestStoreCrash : public QObject {
  Q_OBJECT

 private slots:
  void everyReportedFlushSurvivesAKill() {
    // Fewer kills where every instruction is checked, so the run stays short.
#if defined(__SANITIZE_ADDRESS__)
    const int kills = 100;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    const int kills = 100;
#else
    const int kills = 1000;
#endif
#else
    const int kills = 1000;
#endif
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Expectations expected;
    FileCheck stats;
    QRandomGenerator rng(0x5eed);
    int itemsChecked = 0;
    int killedLoading = 0;
    qint64 lastLoadMs = 20;  // how long the last writer took to load, for kills while loading
    for (int run = 1; run <= kills; ++run) {
      QProcess writer;
      QElapsedTimer started;
      writer.start(QStringLiteral(STORE_CRASH_WRITER), {dir.path(), QString::number(rng.generate())});
      QVERIFY2(writer.waitForStarted(10'000), qPrintable(writer.errorString()));
      started.start();
      QByteArray out;
      // One kill in five lands while the writer loads (or just after); the others while it
      // writes, half of them soon after it is ready and half a while after its first
      // reported flush (so that a busy machine still kills writers in the middle of later
      // flushes, not only before the first).
      const bool duringLoad = rng.bounded(5) == 0;
      const bool afterAFlush = !duringLoad && rng.bounded(2) == 0;
      const qint64 killAtMs = duringLoad    ? static_cast<qint64>(rng.bounded(static_cast<quint32>(lastLoadMs + 1)))
                              : afterAFlush ? static_cast<qint64>(rng.bounded(40, 200))
                                            : static_cast<qint64>(rng.bounded(0, 40));
      const auto waitFor = [&](const QByteArray& line) {
        while (!out.contains(line) && started.elapsed() < 20'000 && writer.state() == QProcess::Running) {
          writer.waitForReadyRead(100);
          out += writer.readAllStandardOutput();
        }
        return out.contains(line);
      };
      if (!duringLoad) {
        QVERIFY2(waitFor("ready\n"), writer.readAllStandardError().constData());
        lastLoadMs = started.elapsed();
      }
      if (afterAFlush) QVERIFY2(waitFor("\ndone "), writer.readAllStandardError().constData());
      QElapsedTimer wait;
      wait.start();
      while (wait.elapsed() < killAtMs && writer.state() == QProcess::Running) {
        writer.waitForReadyRead(std::max<int>(1, static_cast<int>(killAtMs - wait.elapsed())));
        out += writer.readAllStandardOutput();
      }
      QVERIFY2(writer.state() == QProcess::Running, writer.readAllStandardError().constData());
      writer.kill();  // SIGKILL
      QVERIFY(writer.waitForFinished(10'000));
      out += writer.readAllStandardOutput();
      if (!out.contains("ready\n")) ++killedLoading;
      QVERIFY2(!out.contains("\nerror ") && !out.startsWith("error "), out.constData());
      applyReport(expected, out);

      const QString problem = checkFiles(dir.path(), stats);
      QVERIFY2(problem.isEmpty(), qPrintable(QStringLiteral("after kill %1: ").arg(run) + problem));

      timing::FakeClock clock;
      ChatStore store(dir.path(), clock);
      store.load();
      QVERIFY2(!store.storageError(), qPrintable(store.storageError().value_or(QString())));
      for (auto conv = expected.items.constBegin(); conv != expected.items.constEnd(); ++conv) {
        const ChatStore::ChatList* list = store.items(conv.key());
        QHash<QString, int> loaded;
        if (list) {
          for (const ChatItem& item : *list) {
            QVERIFY2(!loaded.contains(item.id()), qPrintable("duplicate item " + item.id()));
            loaded.insert(item.id(), versionOf(item.text()));
          }
        }
        for (auto it = conv.value().constBegin(); it != conv.value().constEnd(); ++it) {
          QVERIFY2(loaded.value(it.key(), -1) >= it.value(),
                   qPrintable(QStringLiteral("after kill %1: %2 in %3 reported at v%4, loaded v%5")
                                  .arg(run)
                                  .arg(it.key(), conv.key())
                                  .arg(it.value())
                                  .arg(loaded.value(it.key(), -1))));
          ++itemsChecked;
        }
      }
      for (auto conv = expected.gone.constBegin(); conv != expected.gone.constEnd(); ++conv) {
        const ChatStore::ChatList* list = store.items(conv.key());
        if (!list) continue;
        for (const ChatItem& item : *list) {
          QVERIFY2(
              !conv.value().contains(item.id()),
              qPrintable(
                  QStringLiteral("after kill %1: %2 of the deleted %3 is back").arg(run).arg(item.id(), conv.key())));
        }
      }
      for (auto it = expected.contacts.constBegin(); it != expected.contacts.constEnd(); ++it) {
        const Contact* contact = store.contact(it.key());
        QVERIFY(contact);
        QVERIFY(contact->name.mid(1).toInt() >= it.value());
      }
      for (auto it = expected.relay.constBegin(); it != expected.relay.constEnd(); ++it) {
        QSet<QString> ids;
        if (const QList<HeldMail>* queue = store.relayHeld(it.key())) {
          for (const HeldMail& sealed : *queue) ids.insert(sealed.id);
        }
        QVERIFY(ids.contains(it.value()));
      }
      const QString after = checkFiles(dir.path(), stats);
      QVERIFY2(after.isEmpty(), qPrintable(QStringLiteral("loading after kill %1: ").arg(run) + after));
    }
    qInfo(
        "%d kills (%d while loading), %d flushes reported, %d deletions, %d item checks, %d torn journal tails, "
        "%d leftover temporary files",
        kills, killedLoading, expected.flushes, expected.deletions, itemsChecked, stats.tornTails,
        stats.leftoverTemporaries);
    QVERIFY(expected.flushes >= kills / 4);
    QVERIFY(killedLoading > 0);
    QVERIFY(expected.deletions > 0);
  }
};

QTEST_GUILESS_MAIN(TestStoreCrash)
#include "test_store_crash.moc"

}  // namespace test_store_crash
