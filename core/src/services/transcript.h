#pragma once
// A conversation as plain text that a person can read, for the export of its history.
// Only the text is built here; the caller picks the title, names the senders and writes
// the file.
#include "records/models.h"
#include "timing.h"

#include <QList>
#include <QString>
#include <functional>
#include <span>

namespace transcript {

using NameOf = std::function<QString(const ChatItem&)>;

// The transcript: the title, the export line ("Xuất lúc HH:mm ngày dd/MM/yyyy từ
// Tessaro"), the count of items that are not hidden markers, then the items under day
// headings, in local time. nameOf is called once for every shown item that is not a
// system item. The result ends with a line feed.
QString buildTranscript(const NameOf& nameOf, std::span<const ChatItem> items, const QString& title,
                        timing::Clock& clock = timing::defaultClock());
inline QString buildTranscript(const NameOf& nameOf, const QList<ChatItem>& items, const QString& title,
                               timing::Clock& clock = timing::defaultClock()) {
  return buildTranscript(nameOf, std::span<const ChatItem>(items.constData(), static_cast<size_t>(items.size())), title,
                         clock);
}

// A byte count as the transcript shows it: "1023 B", "1,5 KB", "10 MB", "2048 GB".
QString formatSize(qint64 bytes);

}  // namespace transcript
