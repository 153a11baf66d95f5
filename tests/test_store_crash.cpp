// Crash consistency of the chat store: a writer process changes the store under load
// and is killed with SIGKILL at random moments, many times over the same folder. After
// every kill, each change whose flush the writer had reported complete must load again
// (the item at that version or a later one), and no file may be left damaged by the
// store's own writes: snapshots and documents parse whole, every journal line but a
// torn last one is a record, nothing is ever moved aside.
#include <QtTest>

#include "json.h"
#include "records/models.h"
#include "store/store.h"
#include "timing.h"

namespace {

struct Expectations {
  QHash<QString, QHash<QString, int>> items;  // conversation -> item id -> version
  QHash<QString, int> contacts;               // peer id -> version
  QHash<QString, QSet<QString>> relay;        // peer id -> object ids
  int flushes = 0;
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
    if (f[0] == "deleting" && f.size() == 2) {
      e.items.remove(QString::fromUtf8(f[1]));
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
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Expectations expected;
    FileCheck stats;
    QRandomGenerator rng(0x5eed);
    QElapsedTimer total;
    total.start();
    int runs = 0;
    int itemsChecked = 0;
    while (runs < 120 && total.elapsed() < 30'000) {
      QProcess writer;
      writer.start(QStringLiteral(STORE_CRASH_WRITER), {dir.path(), QString::number(rng.generate())});
      QVERIFY2(writer.waitForStarted(10'000), qPrintable(writer.errorString()));
      QByteArray out;
      QElapsedTimer wait;
      wait.start();
      while (!out.contains("ready\n") && wait.elapsed() < 20'000 && writer.state() == QProcess::Running) {
        writer.waitForReadyRead(100);
        out += writer.readAllStandardOutput();
      }
      QVERIFY2(out.contains("ready\n"), writer.readAllStandardError().constData());
      const int killAfterMs = static_cast<int>(rng.bounded(1, 250));
      wait.restart();
      while (wait.elapsed() < killAfterMs && writer.state() == QProcess::Running) {
        writer.waitForReadyRead(std::max<int>(1, killAfterMs - static_cast<int>(wait.elapsed())));
        out += writer.readAllStandardOutput();
      }
      QVERIFY2(writer.state() == QProcess::Running, writer.readAllStandardError().constData());
      writer.kill();  // SIGKILL
      QVERIFY(writer.waitForFinished(10'000));
      out += writer.readAllStandardOutput();
      QVERIFY2(!out.contains("\nerror "), out.constData());
      applyReport(expected, out);
      ++runs;

      const QString problem = checkFiles(dir.path(), stats);
      QVERIFY2(problem.isEmpty(), qPrintable(QStringLiteral("after kill %1: ").arg(runs) + problem));

      timing::FakeClock clock;
      ChatStore store(dir.path(), clock);
      store.load();
      QVERIFY2(!store.storageError(), qPrintable(store.storageError().value_or(QString())));
      for (auto conv = expected.items.constBegin(); conv != expected.items.constEnd(); ++conv) {
        const ChatStore::ChatList* list = store.chats.find(conv.key());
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
                                  .arg(runs)
                                  .arg(it.key(), conv.key())
                                  .arg(it.value())
                                  .arg(loaded.value(it.key(), -1))));
          ++itemsChecked;
        }
      }
      for (auto it = expected.contacts.constBegin(); it != expected.contacts.constEnd(); ++it) {
        const Contact* contact = store.contacts.find(it.key());
        QVERIFY(contact);
        QVERIFY(contact->name.mid(1).toInt() >= it.value());
      }
      for (auto it = expected.relay.constBegin(); it != expected.relay.constEnd(); ++it) {
        QSet<QString> ids;
        if (const QList<Json>* queue = store.relayQueues.find(it.key())) {
          for (const Json& sealed : *queue) ids.insert(QString::fromStdString(sealed["id"].get<std::string>()));
        }
        QVERIFY(ids.contains(it.value()));
      }
      const QString after = checkFiles(dir.path(), stats);
      QVERIFY2(after.isEmpty(), qPrintable(QStringLiteral("loading after kill %1: ").arg(runs) + after));
    }
    qInfo("%d kills, %d flushes reported, %d item checks, %d torn journal tails, %d leftover temporary files", runs,
          expected.flushes, itemsChecked, stats.tornTails, stats.leftoverTemporaries);
    QVERIFY(runs >= 15);
    QVERIFY(expected.flushes > runs);
  }
};

QTEST_GUILESS_MAIN(TestStoreCrash)
#include "test_store_crash.moc"
