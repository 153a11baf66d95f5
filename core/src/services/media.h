#pragma once
// The media of a conversation: pictures, videos, other files and links, for the
// conversation's media library and the picture grid of the message list.
#include "records/models.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <span>

enum class MediaKind { image, video, file, link };

// One entry of a media list.
struct MediaEntry {
  MediaKind kind;
  ChatItem item;                // the message the entry comes from
  std::optional<QString> link;  // the link of a link entry; none for the other kinds
};

namespace media {

// image or video by the extension after the last "." (compared in lower case); file
// for any other name, a name without a dot, or a dot first or last. Never link.
MediaKind kindForFileName(const QString& name);

// The distinct links of a text in order of first appearance: http://, https:// or www.
// and two or more characters that are not white space, <, >, ' or "; trailing
// ".,;:!?)]}" cut; results under 6 characters dropped; www. links get "https://".
QStringList extractLinks(const QString& text);

// The entries of one kind, newest first (the links of one item in reverse order too).
// System and recalled items are skipped. items are in conversation order, oldest first.
QList<MediaEntry> collectMedia(std::span<const ChatItem> items, MediaKind kind);
inline QList<MediaEntry> collectMedia(const QList<ChatItem>& items, MediaKind kind) {
  return collectMedia(std::span<const ChatItem>(items.constData(), static_cast<size_t>(items.size())), kind);
}

}  // namespace media
