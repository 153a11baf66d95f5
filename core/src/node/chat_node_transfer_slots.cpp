// The bound on open incoming transfers: every accepted file holds a partial file open, so
// accepts (automatic ones above all: a contact may offer hundreds of files at once) take a
// slot first. Beyond maxOpenTransfersPerPeer for one conversation or maxOpenTransfers in
// total, an accept waits in line with nothing open and no stall timer, its file offered,
// and runs once a transfer ends.
#include "node/chat_node.h"

// Held by one accept from its start to its end.
class ChatNode::TransferSlot {
 public:
  TransferSlot(ChatNode* node, QString conversation) : _node(node), _conversation(std::move(conversation)) {
    ++_node->_slotsHeld[_conversation];
    ++_node->_slotsHeldTotal;
  }
  ~TransferSlot() {
    if (!_node) return;
    if (--_node->_slotsHeld[_conversation] <= 0) _node->_slotsHeld.remove(_conversation);
    --_node->_slotsHeldTotal;
    // Queued, so that the next accept never starts inside the end of this one.
    ChatNode* node = _node;
    async::post(node, [node] { node->_admitWaitingAccepts(); });
  }
  TransferSlot(const TransferSlot&) = delete;
  TransferSlot& operator=(const TransferSlot&) = delete;

 private:
  QPointer<ChatNode> _node;
  QString _conversation;
};

int ChatNode::_openTransfers(const QString& conversation) const {
  int open = _slotsHeld.value(conversation, 0);
  for (const auto& entry : _incomingTransfers)
    if (entry.second->item.peer() == conversation) ++open;
  return open;
}

std::shared_ptr<ChatNode::TransferSlot> ChatNode::_takeTransferSlot(const QString& conversation,
                                                                     const QString& fileId) {
  // A transfer that replaces one of the same file (a new link) takes no further place.
  const bool replacing = _incomingTransfers.contains(fileId);
  const int total = _slotsHeldTotal + int(_incomingTransfers.size());
  if (!replacing && (total >= maxOpenTransfers || _openTransfers(conversation) >= maxOpenTransfersPerPeer)) {
    if (!_waitingAccepts.contains(fileId)) {
      const ChatItem* item = _find(conversation, fileId);
      const FileState state = item && item->file() ? item->file()->state : FileState::offered;
      _waitingAccepts.insertOrAssign(fileId, {conversation, state});
    }
    return nullptr;
  }
  _waitingAccepts.remove(fileId);
  return std::make_shared<TransferSlot>(this, conversation);
}

void ChatNode::_admitWaitingAccepts() {
  if (_stopped || _waitingAccepts.isEmpty()) return;
  // In arrival order; an accept started here takes its slot before it first waits, so the
  // counts below already hold it when the next one is looked at.
  const QList<QString> waiting = _waitingAccepts.keys();
  for (const QString& fileId : waiting) {
    if (_slotsHeldTotal + int(_incomingTransfers.size()) >= maxOpenTransfers) return;
    const std::pair<QString, FileState>* queued = _waitingAccepts.find(fileId);
    if (!queued) continue;
    const QString peerId = queued->first;
    // Declined, cancelled or removed while it waited: it leaves the line.
    const ChatItem* item = _find(peerId, fileId);
    if (!item || !item->file() || item->file()->state != queued->second) {
      _waitingAccepts.remove(fileId);
      continue;
    }
    if (_openTransfers(peerId) >= maxOpenTransfersPerPeer) continue;
    _waitingAccepts.remove(fileId);
    _background(QStringLiteral("nhận file"),
                [this, peerId, fileId]() -> QCoro::Task<void> { co_await acceptFile(peerId, fileId); });
  }
}
