// The rules that decide who counts as a saved contact or a stranger, and who may be
// contacted.
#include "node/chat_node.h"
#include "node/chat_node_extras.h"
#include "services/search.h"

void ChatNode::_keepAsContact(const QString& id) {
  if (models::isGroupConversation(id) || _extras->isSelfConversation(id)) return;
  if (_store->removed.contains(id) || _store->contacts.contains(id)) return;
  PeerPtr entry = peer(id);
  if (!entry) return;
  entry->saveContactToStore();
  _store->markContactsDirty();
}

void ChatNode::_unremove(const QString& id) {
  if (!_store->removed.remove(id)) return;
  _store->markRemovedDirty();
  PeerPtr entry = peer(id);
  if (entry && entry->contact().nameVerified && !entry->isSavedContact()) {
    entry->saveContactToStore();
    _store->markContactsDirty();
  }
}

QString ChatNode::_claimableName(const QString& id, const QString& name) const {
  if (name.isEmpty()) return name;
  const QString folded = search::foldVietnamese(name);
  for (const auto& entry : _store->contacts) {
    if (entry.first == id) continue;
    if (search::foldVietnamese(entry.second.name) == folded) return QString();
  }
  return name;
}

bool ChatNode::isSavedContact(const QString& id) const { return _store->contacts.contains(id); }

bool ChatNode::isStranger(const QString& conversation) const {
  return conversation != _identity.id() && !models::isGroupConversation(conversation) && !isKnown(conversation);
}

bool ChatNode::canContact(const QString& id) const {
  if (isBlocked(id)) return false;
  PeerPtr entry = peer(id);
  if (!entry) return false;
  if (entry->online()) return true;
  if (_bridge && _bridge->state() == BridgeState::online) return _bridge->isPeerOnline(id);
  return false;
}
