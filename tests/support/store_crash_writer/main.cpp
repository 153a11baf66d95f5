// Test-only program for the crash-consistency test of the chat store.
//
//   store_crash_writer <data folder> <seed>
//
// Loads the store on the folder and then changes it as fast as it can, round after round:
// new items, new versions of existing items (the version is the item's text "v<n>"),
// snapshots on request, contact renames, relay queue additions and now and then the
// deletion of a conversation. Every round ends with one flush. Once a flush has completed,
// the program writes what it made durable to standard output, in one block:
//
//   item <conversation> <item id> <version>
//   contact <peer id> <version>
//   relay <peer id> <object id>
//   done <round>
//
// Before it deletes a conversation it writes "deleting <conversation> <item id>..." at once,
// with every item the conversation holds, and "deleted <conversation>" as soon as the
// deletion has completed: none of those items may come back. The test kills the program
// with SIGKILL at a random moment (also while it loads) and then checks the folder against
// the blocks that were complete.
#include <QCoreApplication>
#include <QRandomGenerator>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

#include "store/store.h"
#include "store_fixture.h"
#include "store_testing.h"
#include "timing.h"

namespace {

void writeOut(const QByteArray& text) {
  const char* data = text.constData();
  qsizetype left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, static_cast<size_t>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    left -= n;
  }
}

int versionOf(const ChatItem& item) {
  if (!item.text() || !item.text()->startsWith(u'v')) return 0;
  return item.text()->mid(1).toInt();
}

QString newId(QRandomGenerator& rng) {
  const quint64 a = rng.generate64();
  const quint64 b = rng.generate64();
  const QString hex = QString::number(a, 16).rightJustified(16, QLatin1Char('0')) +
                      QString::number(b, 16).rightJustified(16, QLatin1Char('0'));
  return hex.mid(0, 8) + QStringLiteral("-") + hex.mid(8, 4) + QStringLiteral("-4") + hex.mid(13, 3) +
         QStringLiteral("-8") + hex.mid(17, 3) + QStringLiteral("-") + hex.mid(20, 12);
}

QCoro::Task<void> run(ChatStore* store, quint32 seed) {
  QRandomGenerator rng(seed);
  QStringList conversations;
  for (int i = 1; i <= 6; ++i) conversations.append(storefixture::peerId(0xc0 + i));
  conversations.append(storefixture::groupKey(0x51));
  conversations.append(storefixture::groupKey(0x52));
  const QStringList peers = conversations.mid(0, 4);
  qint64 clockMs = timing::systemClock().nowMs();
  static const MessageStatus statuses[] = {MessageStatus::pending, MessageStatus::sent, MessageStatus::delivered,
                                           MessageStatus::seen, MessageStatus::failed};

  writeOut("ready\n");
  for (int round = 1;; ++round) {
    QByteArray report;
    const int changes = 1 + static_cast<int>(rng.bounded(24));
    for (int c = 0; c < changes; ++c) {
      const QString key = conversations[static_cast<int>(rng.bounded(static_cast<quint32>(conversations.size())))];
      const quint32 dice = rng.bounded(1000);
      ChatStore::ChatList& list = raw(*store).chat(key);
      if (dice < 450 || list.isEmpty()) {
        // A new item, a little later than everything so far.
        clockMs = std::max(clockMs + 1, timing::systemClock().nowMs());
        ChatItem fresh(newId(rng), rng.bounded(2) == 0, key, models::timeFromMs(clockMs),
                       {.text = QStringLiteral("v1"), .status = MessageStatus::pending});
        list.append(fresh);
        raw(*store).markItemDirty(key, fresh);
        report += "item " + key.toUtf8() + ' ' + fresh.id().toUtf8() + " 1\n";
      } else if (dice < 850) {
        // A new version of an item, mostly a recent one: built anew in its place.
        const qsizetype span = std::min<qsizetype>(list.size(), rng.bounded(4) == 0 ? list.size() : 20);
        const qsizetype index = list.size() - 1 - static_cast<qsizetype>(rng.bounded(static_cast<quint32>(span)));
        const ChatItem& old = list[index];
        const int version = versionOf(old) + 1;
        ChatItem next(old.id(), old.out(), old.peer(), old.ts(),
                      {.text = QStringLiteral("v%1").arg(version), .status = statuses[version % 5]});
        list[index] = next;
        raw(*store).markItemDirty(key, next);
        report += "item " + key.toUtf8() + ' ' + next.id().toUtf8() + ' ' + QByteArray::number(version) + '\n';
      } else if (dice < 900) {
        raw(*store).markChatDirty(key);
      } else if (dice < 950) {
        const QString peer = peers[static_cast<int>(rng.bounded(static_cast<quint32>(peers.size())))];
        Contact* contact = raw(*store).contacts().find(peer);
        const int version = contact ? contact->name.mid(1).toInt() + 1 : 1;
        raw(*store).contacts().insertOrAssign(peer, Contact{peer, QStringLiteral("c%1").arg(version)});
        raw(*store).markContactsDirty();
        report += "contact " + peer.toUtf8() + ' ' + QByteArray::number(version) + '\n';
      } else if (dice < 995) {
        const QString peer = peers[static_cast<int>(rng.bounded(static_cast<quint32>(peers.size())))];
        const QList<HeldMail>* queue = store->relayHeld(peer);
        if (!queue || queue->size() < 40) {
          const QString id = newId(rng);
          store->pushRelay(peer, Json{{"id", json::toStd(id)}, {"to", json::toStd(peer)}}, 40);
          report += "relay " + peer.toUtf8() + ' ' + id.toUtf8() + '\n';
        }
      } else {
        QByteArray deleting = "deleting " + key.toUtf8();
        for (const ChatItem& item : list) deleting += ' ' + item.id().toUtf8();
        writeOut(deleting + '\n');
        try {
          co_await store->deleteChat(key);
          writeOut("deleted " + key.toUtf8() + '\n');
        } catch (const std::exception& error) {
          writeOut(QByteArray("error ") + error.what() + '\n');
        }
        // What this round changed in it is gone with it.
        QByteArray kept;
        for (const QByteArray& line : report.split('\n')) {
          if (!line.isEmpty() && !line.startsWith("item " + key.toUtf8() + ' ')) kept += line + '\n';
        }
        report = kept;
      }
    }
    try {
      co_await store->flush();
    } catch (const std::exception& error) {
      writeOut(QByteArray("error ") + error.what() + '\n');
      continue;
    }
    report += "done " + QByteArray::number(round) + '\n';
    writeOut(report);
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: store_crash_writer <data folder> <seed>\n");
    return 2;
  }
  ChatStore store(QString::fromLocal8Bit(argv[1]));
  store.load();
  const quint32 seed = static_cast<quint32>(QByteArray(argv[2]).toUInt());
  QTimer::singleShot(0, &app, [&store, seed]() { run(&store, seed); });
  return app.exec();
}
