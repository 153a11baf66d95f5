#pragma once
// ChatExtras: what the app reaches as node.extras(), one view over the conversation
// features that are parts of their own, each owning its state:
//
//   SelfNotes     (chat_node_self_notes.h)  the notes-to-self conversation and its cloud folder
//   Forwarding    (chat_node_forward.h)     copies of an item sent on to other conversations
//   Replies       (chat_node_replies.h)     quotes made and received
//   UnreadCounts  (chat_node_unread.h)      unread and mention counts, mentions of items
//   ReadReceipts  (chat_node_receipts.h)    "seen" both ways
//   Typing        (chat_node_typing.h)      "typing" both ways and the marks' timer
//   Pins          (chat_node_pins.h)        pinned items and their markers
//
// The node makes the parts and this view; the app's calls below go to the part that owns
// them, and the search in one conversation is answered here from the store.
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <qcorotask.h>

#include "node/chat_node_forward.h"
#include "node/chat_node_pins.h"
#include "node/chat_node_receipts.h"
#include "node/chat_node_replies.h"
#include "node/chat_node_self_notes.h"
#include "node/chat_node_typing.h"
#include "node/chat_node_unread.h"
#include "node/node_core.h"

class ChatExtras {
 public:
  static constexpr int maxSearchHits = 200;

  struct Parts {
    SelfNotes& selfNotes;
    Forwarding& forwarding;
    Replies& replies;
    UnreadCounts& unread;
    ReadReceipts& receipts;
    Typing& typing;
    Pins& pins;
  };
  ChatExtras(const ChatStore& store, Parts parts) : _store(store), _parts(parts) {}

  SelfNotes& selfNotes() { return _parts.selfNotes; }
  Forwarding& forwarding() { return _parts.forwarding; }
  Replies& replies() { return _parts.replies; }
  UnreadCounts& counters() { return _parts.unread; }
  ReadReceipts& receipts() { return _parts.receipts; }
  Typing& typing() { return _parts.typing; }
  Pins& pins() { return _parts.pins; }

  // ---- what the app calls ----
  bool isSelfConversation(const QString& conversation) const;
  QCoro::Task<QList<ChatItem>> forward(QString conversation, QString itemId, QStringList targets);
  bool isMentioned(const ChatItem& item) const;
  int mentionCount(const QString& conversation) const;
  void setTyping(const QString& conversation, bool on);
  QStringList typingIn(const QString& conversation) const;
  QCoro::Task<void> pinMessage(QString conversation, QString itemId);
  QCoro::Task<void> unpinMessage(QString conversation, QString itemId);
  QList<ChatItem> pinnedMessages(const QString& conversation) const;
  // The conversation's items (not system, not recalled) whose folded text and file name
  // contain the folded query: at most 200, newest first.
  QList<ChatItem> searchIn(const QString& conversation, const QString& query) const;

 private:
  const ChatStore& _store;
  Parts _parts;
};

namespace chat_node {

// The last element of the list that passes the test, scanning from the end, or null.
template <typename T>
const T* lastWhereOrNull(const QList<T>& list, const std::function<bool(const T&)>& test) {
  for (qsizetype i = list.size() - 1; i >= 0; --i)
    if (test(list[i])) return &list[i];
  return nullptr;
}

}  // namespace chat_node
