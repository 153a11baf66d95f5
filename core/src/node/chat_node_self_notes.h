#pragma once
// SelfNotes: the notes-to-self conversation ("Cloud của tôi"), keyed by the own peer id. An
// item there is stored as `seen` and never leaves the machine; its file is copied on a
// worker thread into a name reserved in `cloud/` of the data folder
// (`chat_node::reserveUniqueFile`, the same exclusive creation as received files: only a
// taken name moves on to " (n)", and a numbered name stays within 255 bytes); a failed copy
// removes the reserved file. `deleteCloudCopy` deletes a file only when its canonical path
// lies under the canonical `cloud/` plus the separator, so neither `cloud-x/`, `..` nor a
// link pointing out of the folder is touched. Holds no state.
#include <QString>
#include <optional>
#include <qcorotask.h>

#include "node/node_core.h"

class SelfNotes {
 public:
  SelfNotes(PartContext& context, ConversationItems& items, const ChatStore& store)
      : _context(context), _items(items), _store(store) {}

  // The conversation key is the own peer id.
  bool isSelfConversation(const QString& conversation) const { return conversation == _context.identity().id(); }
  // Adds an item to the notes-to-self conversation (status seen, nothing sent). A file is
  // copied into the cloud folder under a name of its own first; the copy's and the
  // folder's errors reach the caller.
  QCoro::Task<ChatItem> addSelfItem(bool forwarded, std::optional<ReplyRef> reply,
                                    std::optional<QString> text = std::nullopt,
                                    std::optional<QString> file = std::nullopt,
                                    std::optional<ContactCard> card = std::nullopt);
  // Creates the first free "<name>", "<base> (1)<ext>", ... in the folder, empty, and
  // returns its full path (only a taken name moves on to the next number).
  static QCoro::Task<QString> reserveIn(QString folder, QString name);
  // "cloud" in the store's data folder (not created here).
  QString cloudDir() const;
  // Deletes the item's file when its canonical path lies inside the cloud folder, under
  // the guard; any other file is left alone.
  QCoro::Task<void> deleteCloudCopy(ChatItem item);
  // Deletes the cloud folder with everything in it when it exists, under the guard
  // (deleting the notes-to-self conversation, erasing the history).
  QCoro::Task<void> deleteCloudFolder();

 private:
  PartContext& _context;
  ConversationItems& _items;
  const ChatStore& _store;
};
