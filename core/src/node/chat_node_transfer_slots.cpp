// The bound on open incoming transfers: every accepted file holds a partial file open, so
// accepts (automatic ones above all: a contact may offer hundreds of files at once) take a
// slot first. Beyond maxOpenTransfersPerPeer for one conversation or maxOpenTransfers in
// total, an accept waits in line with nothing open and no stall timer, its file offered,
// and runs once a transfer ends.
#include "node/chat_node_files.h"

#include <QPointer>

#include "async.h"
#include "node/node_core.h"

// Held by one accept from its start to its end.
class FileTransfers::TransferSlot {
 public:
  TransferSlot(FileTransfers* files, QObject* node, QString conversation)
      : _files(files), _node(node), _conversation(std::move(conversation)) {
    ++_files->_slotsHeld[_conversation];
    ++_files->_slotsHeldTotal;
  }
  ~TransferSlot() {
    // The part goes with the node: nothing to give back once the node is gone.
    if (!_node) return;
    if (--_files->_slotsHeld[_conversation] <= 0) _files->_slotsHeld.remove(_conversation);
    --_files->_slotsHeldTotal;
    _files->_admitWaitingAcceptsLater();
  }
  TransferSlot(const TransferSlot&) = delete;
  TransferSlot& operator=(const TransferSlot&) = delete;

 private:
  FileTransfers* _files;
  QPointer<QObject> _node;
  QString _conversation;
};

int FileTransfers::_openTransfers(const QString& conversation) const {
  int open = _slotsHeld.value(conversation, 0);
  for (const auto& entry : _incomingTransfers)
    if (entry.second->item.peer() == conversation) ++open;
  return open;
}

std::shared_ptr<FileTransfers::TransferSlot> FileTransfers::_takeTransferSlot(const QString& conversation,
                                                                              const QString& fileId) {
  // A transfer that replaces one of the same file (a new link) takes no further place.
  const bool replacing = _incomingTransfers.contains(fileId);
  const int total = _slotsHeldTotal + int(_incomingTransfers.size());
  if (!replacing && (total >= maxOpenTransfers || _openTransfers(conversation) >= maxOpenTransfersPerPeer)) {
    if (!_waitingAccepts.contains(fileId)) {
      const ChatItem* item = _node._find(conversation, fileId);
      const FileState state = item && item->file() ? item->file()->state : FileState::offered;
      _waitingAccepts.insertOrAssign(fileId, {conversation, state});
    }
    return nullptr;
  }
  _waitingAccepts.remove(fileId);
  return std::make_shared<TransferSlot>(this, _node.context(), conversation);
}

void FileTransfers::_admitWaitingAcceptsLater() {
  async::post(_node.context(), [this] { _admitWaitingAccepts(); });
}

void FileTransfers::_admitWaitingAccepts() {
  if (_node.isStopped() || _waitingAccepts.isEmpty()) return;
  // In arrival order; an accept started here takes its slot before it first waits, so the
  // counts below already hold it when the next one is looked at.
  const QList<QString> waiting = _waitingAccepts.keys();
  for (const QString& fileId : waiting) {
    if (_slotsHeldTotal + int(_incomingTransfers.size()) >= maxOpenTransfers) return;
    const std::pair<QString, FileState>* queued = _waitingAccepts.find(fileId);
    if (!queued) continue;
    const QString peerId = queued->first;
    // Declined, cancelled or removed while it waited: it leaves the line.
    const ChatItem* item = _node._find(peerId, fileId);
    if (!item || !item->file() || item->file()->state != queued->second) {
      _waitingAccepts.remove(fileId);
      continue;
    }
    if (_openTransfers(peerId) >= maxOpenTransfersPerPeer) continue;
    _waitingAccepts.remove(fileId);
    _node._background(QStringLiteral("nhận file"),
                      [this, peerId, fileId]() -> QCoro::Task<void> { co_await acceptFile(peerId, fileId); });
  }
}
