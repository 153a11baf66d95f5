// STAND-INS for node operations the screens already call, until the people and group
// operations land with their own rules. addContact and peersMatchingShortCode do the
// least the add-person dialog needs; the others change nothing.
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

QStringList ChatNode::peersMatchingShortCode(const QString& code) const {
  QString hex;
  for (QChar c : code) {
    if ((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F')) hex.append(c.toLower());
  }
  if (hex.size() < 8 || hex.size() > 40) return {};
  QStringList out;
  auto consider = [&](const QString& id) {
    if (id == _identity.id() || _store->removed.contains(id) || out.contains(id)) return;
    if (id.startsWith(hex)) out << id;
  };
  for (const auto& entry : _peerTable) consider(entry.first);
  for (const auto& entry : _store->contacts) consider(entry.first);
  std::sort(out.begin(), out.end());
  return out;
}

QCoro::Task<void> ChatNode::setPinned(QString, bool) { co_return; }
QCoro::Task<void> ChatNode::setMuted(QString, bool) { co_return; }
QCoro::Task<void> ChatNode::setHidden(QString, bool) { co_return; }
QCoro::Task<void> ChatNode::deleteConversation(QString) { co_return; }
QCoro::Task<void> ChatNode::block(QString) { co_return; }
QCoro::Task<void> ChatNode::unblock(QString) { co_return; }
