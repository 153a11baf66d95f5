#pragma once
// Reading the conversations of the chat store at start-up, several at once.
//
// The work here is pure: it reads the two files of each conversation, parses them and
// applies the journal over the snapshot, and reports what it found. It never logs, never
// reads the clock, never moves, writes or deletes a file: the store does all of that on
// the event loop, conversation after conversation in key order, from these reports, so the
// outcome is that of reading them one by one.
#include <QList>
#include <QSet>
#include <QString>
#include <exception>
#include <optional>
#include <vector>

#include "records/models.h"

namespace store {

struct ChatRead {
  enum class Snapshot { missing, ok, damaged, unreadable };

  QString key;
  Snapshot snapshot = Snapshot::missing;
  // damaged: why it does not parse; unreadable: why it could not be read.
  QString snapshotError;
  // Of the snapshot's bytes, when it was read (the digest a journal header names).
  QString digest;
  // The snapshot's good items (none when damaged) with the journal applied over them.
  QList<ChatItem> items;

  // The journal; not read when the snapshot was unreadable.
  std::optional<QString> journalError;  // it could not be read
  bool journalPresent = false;          // it exists and is not empty
  int journalLines = 0;                 // non-empty lines, damaged ones included
  int damagedLines = 0;
  bool stale = false;       // its header names another snapshot: its lines were not applied
  bool needsBreak = false;  // it ends in a whole record without its line feed
  qint64 cutTo = -1;        // it ends in a torn line: the length to cut it back to

  // Anything else that went wrong (out of memory): the load fails with it.
  std::exception_ptr failure;
};

struct ChatFiles {
  QString key;
  QString snapshot;
  QString journal;
};

// Reads every conversation, on up to `threads` threads (with fewer conversations than
// threads, the items of big snapshots are read in slices on several threads too). The
// results are in the order of `chats`.
std::vector<ChatRead> readChats(const std::vector<ChatFiles>& chats, int threads);

// The number of threads loading uses on this machine.
int loadThreads();

// Names the snapshot a journal extends: the first 32 hex digits of its SHA-256.
QString snapshotDigest(const QByteArray& bytes);

// Puts the item into the list: over the item with the same id, or after the last item
// whose time is at or before its own. `ids` (optional) are the ids that may be in the
// list; the ids of inserted items are added.
void applyToList(QList<ChatItem>& list, ChatItem item, QSet<QString>* ids = nullptr);

}  // namespace store
