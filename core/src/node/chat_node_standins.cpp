// STAND-IN for addContact, which the add-person dialog already calls, until it lands with
// its own rules: it does the least that dialog needs.
#include <QStringList>
#include <algorithm>
#include <stdexcept>

#include "node/chat_node.h"
#include "wire/protocol.h"

void ChatNode::addContact(const QString& id, std::optional<QString> name) {
  if (!protocol::isPeerId(id) || id == _identity.id()) throw std::invalid_argument("peerId: Invalid contact");
  _unremove(id);
  PeerPtr entry = _peer(id, name && !name->isEmpty() ? name : std::nullopt);
  if (entry && !entry->isSavedContact()) {
    entry->saveContactToStore();
    _store->markContactsDirty();
  }
  _notify();
}
