#pragma once
// The store's own tests, its crash writer and its fuzzers drive the flush through states
// that the store's typed methods only reach one by one (a mark without a change, an item
// marked from a copy outside its list, a list changed and marked later). This reaches the
// store's collections and marks directly; nothing else uses it.
#include <QList>
#include <QString>

#include "store/store.h"

struct ChatStoreTesting {
  ChatStore& store;

  ChatStore::ChatList& chat(const QString& key) { return store._chats.getOrInsert(key); }
  OrderedMap<QString, ChatStore::ChatList>& chats() { return store._chats; }
  OrderedMap<QString, Contact>& contacts() { return store._contacts; }
  OrderedMap<QString, Group>& groups() { return store._groups; }
  OrderedSet<QString>& removed() { return store._removed; }
  OrderedMap<QString, GroupMemory>& groupMemory() { return store._groupMemory; }

  void markChatDirty(const QString& key) { store._markChatDirty(key); }
  void markItemDirty(const QString& key, const ChatItem& item) { store._markItemDirty(key, item); }
  void markContactsDirty() { store._markContactsDirty(); }
  void markGroupsDirty() { store._markGroupsDirty(); }
  void markRemovedDirty() { store._markRemovedDirty(); }
  void markGroupMemoryDirty() { store._markGroupMemoryDirty(); }
  void markRelayDirty(const QString& peerId) { store._markRelayDirty(peerId); }
};

inline ChatStoreTesting raw(ChatStore& store) { return ChatStoreTesting{store}; }
