#pragma once
// What tests read of a node through its public queries: the stored item of a conversation by
// its id (ChatNode::items, as the screens read it), its recall marker, the time of the node's clock;
// and the items they put into its store before a screen opens.
#include <QString>
#include <chrono>
#include <concepts>

#include "node/chat_node.h"

// The newest item with that id in the conversation, or null when there is none. The pointer
// is valid until the node next changes the conversation.
inline const ChatItem* storedItem(const ChatNode& node, const QString& conversation, const QString& id) {
  const QList<ChatItem>* items = node.items(conversation);
  if (items == nullptr) return nullptr;
  for (qsizetype i = items->size() - 1; i >= 0; --i)
    if (items->at(i).id() == id) return &items->at(i);
  return nullptr;
}
inline const ChatItem* storedItem(const ChatNode* node, const QString& conversation, const QString& id) {
  return storedItem(*node, conversation, id);
}
// Anything that hands out the node through operator-> (a test fixture's node, a unique_ptr).
template <typename Holder>
requires requires(Holder& holder) {
  { holder.operator->() } -> std::convertible_to<const ChatNode*>;
}
const ChatItem* storedItem(Holder& holder, const QString& conversation, const QString& id) {
  return storedItem(*holder.operator->(), conversation, id);
}

// Puts the item into its conversation in the node's store, in time order, as a loaded
// conversation holds it: no change event and no peer entry, for setting a node up before a
// screen opens on it.
inline const ChatItem& putItem(ChatNode& node, ChatItem item) {
  const QString conversation = item.peer();
  return node.store().insertItem(conversation, std::move(item));
}
template <typename Holder>
requires requires(Holder& holder) {
  { holder.operator->() } -> std::convertible_to<ChatNode*>;
}
const ChatItem& putItem(Holder& holder, ChatItem item) { return putItem(*holder.operator->(), std::move(item)); }

// Now on the node's clock, as the time of a record the node makes.
inline models::Time nodeNow(const ChatNode& node) {
  return models::Time(std::chrono::milliseconds(node.clock().nowMs()));
}
inline models::Time nodeNow(const ChatNode* node) { return nodeNow(*node); }
template <typename Holder>
requires requires(Holder& holder) {
  { holder.operator->() } -> std::convertible_to<const ChatNode*>;
}
models::Time nodeNow(Holder& holder) { return nodeNow(*holder.operator->()); }

// The conversation holds the recall marker of the item (what the node keeps of a recall).
inline bool hasRecallMarker(const ChatNode& node, const QString& conversation, const QString& id) {
  const QList<ChatItem>* items = node.items(conversation);
  if (items == nullptr) return false;
  const QString marker = models::markerText(models::kRecallMarker, id);
  for (const ChatItem& item : *items)
    if (item.system() && item.text() == marker) return true;
  return false;
}
inline bool hasRecallMarker(const ChatNode* node, const QString& conversation, const QString& id) {
  return hasRecallMarker(*node, conversation, id);
}
template <typename Holder>
requires requires(Holder& holder) {
  { holder.operator->() } -> std::convertible_to<const ChatNode*>;
}
bool hasRecallMarker(Holder& holder, const QString& conversation, const QString& id) {
  return hasRecallMarker(*holder.operator->(), conversation, id);
}
