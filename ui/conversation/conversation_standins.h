#pragma once
// Stand-ins for pieces of later work that the message list already calls: each has the
// name and the signature the real piece will have, and does the least that keeps the list
// working until it lands.
//
//   image_viewer::showImageViewer   the picture viewer (logs and completes at once)
//   mentions::findMentions          the search for mentions in a shown text
//   mentions::mentionNameFor        the name under which an id is mentioned
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <optional>
#include <qcorotask.h>

#include "linkable_text.h"
#include "records/groups.h"
#include "records/models.h"

class ChatNode;

namespace image_viewer {
// Opens the pictures of the item's conversation full-window at the item; completes when
// the viewer is closed.
QCoro::Task<void> showImageViewer(QObject* context, ChatNode* node, ChatItem item);
}  // namespace image_viewer

namespace mentions {
// "Tất cả" for "all", the own name, a known peer's name, the group's member name, else
// GroupChat::memberName.
QString mentionNameFor(ChatNode& node, const QString& id, const std::optional<Group>& group);
// Every "@" + name of the map in the text that stands as a whole word (longest names
// first, no overlaps), sorted by start.
QList<FoundMention> findMentions(const QString& text, const QMap<QString, QString>& names);
bool _isWordChar(QChar c);
}  // namespace mentions
