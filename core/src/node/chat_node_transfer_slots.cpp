// The bound on open incoming transfers: every accepted file holds a partial file open, so
// accepts (automatic ones above all: a contact may offer hundreds of files at once) take a
// slot first. Beyond maxOpenTransfersPerPeer for one conversation, maxStrangerTransfers for
// peers that came as strangers or maxOpenTransfers in total, an accept waits in line with
// nothing open and no stall timer, its file offered, and runs once a transfer ends; a
// transfer that has had no data for slotIdleMs ends to make room for it.
#include "node/chat_node_files.h"

#include <QPointer>

#include "async.h"
#include "node/node_core.h"
#include "store/app_log.h"

// Held by one accept from its start to its end.
class FileTransfers::TransferSlot {
 public:
  TransferSlot(FileTransfers* files, QObject* node, QString conversation, bool stranger)
      : _files(files), _node(node), _conversation(std::move(conversation)), _stranger(stranger) {
    ++_files->_slotsHeld[_conversation];
    ++_files->_slotsHeldTotal;
    if (_stranger) ++_files->_strangerSlotsHeld;
  }
  ~TransferSlot() {
    // The part goes with the node: nothing to give back once the node is gone.
    if (!_node) return;
    if (--_files->_slotsHeld[_conversation] <= 0) _files->_slotsHeld.remove(_conversation);
    --_files->_slotsHeldTotal;
    if (_stranger) --_files->_strangerSlotsHeld;
    _files->_admitWaitingAcceptsLater();
  }
  TransferSlot(const TransferSlot&) = delete;
  TransferSlot& operator=(const TransferSlot&) = delete;

 private:
  FileTransfers* _files;
  QPointer<QObject> _node;
  QString _conversation;
  bool _stranger;
};

int FileTransfers::_openTransfers(const QString& conversation) const {
  int open = _slotsHeld.value(conversation, 0);
  for (const auto& entry : _incomingTransfers)
    if (entry.second->item.peer() == conversation) ++open;
  return open;
}

int FileTransfers::_openStrangerTransfers() const {
  int open = _strangerSlotsHeld;
  for (const auto& entry : _incomingTransfers)
    if (_links._cameAsStranger(entry.second->item.peer())) ++open;
  return open;
}

FileTransfers::SlotBound FileTransfers::_slotBound(const QString& conversation, bool stranger) const {
  if (_openTransfers(conversation) >= maxOpenTransfersPerPeer) return SlotBound::peer;
  if (stranger && _openStrangerTransfers() >= maxStrangerTransfers) return SlotBound::strangers;
  if (_slotsHeldTotal + int(_incomingTransfers.size()) >= maxOpenTransfers) return SlotBound::total;
  return SlotBound::none;
}

bool FileTransfers::_giveWayTo(const QString& conversation, bool stranger, SlotBound bound) {
  const qint64 now = _context.clock().monotonicMs();
  // Which transfers compete with the accept for the place it lacks.
  auto quietest = [&](const std::function<bool(const IncomingTransfer&)>& competes) {
    IncomingTransferPtr found;
    for (const auto& entry : _incomingTransfers) {
      const IncomingTransferPtr& transfer = entry.second;
      if (now - transfer->lastData < slotIdleMs || !competes(*transfer)) continue;
      if (!found || transfer->lastData < found->lastData) found = transfer;
    }
    return found;
  };
  auto fromStranger = [this](const IncomingTransfer& t) { return _links._cameAsStranger(t.item.peer()); };
  IncomingTransferPtr idle;
  switch (bound) {
    case SlotBound::none:
      return false;
    case SlotBound::peer:
      idle = quietest([&](const IncomingTransfer& t) { return t.item.peer() == conversation; });
      break;
    case SlotBound::strangers:
      idle = quietest(fromStranger);
      break;
    case SlotBound::total:
      idle = quietest(fromStranger);
      if (!idle && !stranger) idle = quietest([](const IncomingTransfer&) { return true; });
      break;
  }
  if (!idle) return false;
  AppLog::warn(QStringLiteral("Ngừng nhận \"") + idle->item.file()->name +
               QStringLiteral("\" vì không có dữ liệu mới"));
  // Its end admits the accepts in line.
  _context._background(QStringLiteral("ngừng nhận file"),
                       [this, idle]() -> QCoro::Task<void> { co_await failIncoming(idle); });
  return true;
}

std::shared_ptr<FileTransfers::TransferSlot> FileTransfers::_takeTransferSlot(const QString& conversation,
                                                                              const QString& fileId) {
  // A transfer that replaces one of the same file (a new link) takes no further place.
  const bool replacing = _incomingTransfers.contains(fileId);
  const bool stranger = _links._cameAsStranger(conversation);
  const SlotBound bound = replacing ? SlotBound::none : _slotBound(conversation, stranger);
  if (bound != SlotBound::none) {
    if (!_waitingAccepts.contains(fileId)) {
      const ChatItem* item = _items._find(conversation, fileId);
      const FileState state = item && item->file() ? item->file()->state : FileState::offered;
      _waitingAccepts.insertOrAssign(fileId, {conversation, state});
    }
    _giveWayTo(conversation, stranger, bound);
    return nullptr;
  }
  _waitingAccepts.remove(fileId);
  return std::make_shared<TransferSlot>(this, _context.context(), conversation, stranger);
}

void FileTransfers::_admitWaitingAcceptsLater() {
  async::post(_context.context(), [this] { _admitWaitingAccepts(); });
}

void FileTransfers::_admitWaitingAccepts() {
  if (_context.isStopped() || _waitingAccepts.isEmpty()) return;
  // In arrival order; an accept started here takes its slot before it first waits, so the
  // counts below already hold it when the next one is looked at.
  const QList<QString> waiting = _waitingAccepts.keys();
  for (const QString& fileId : waiting) {
    if (_slotsHeldTotal + int(_incomingTransfers.size()) >= maxOpenTransfers) return;
    const std::pair<QString, FileState>* queued = _waitingAccepts.find(fileId);
    if (!queued) continue;
    const QString peerId = queued->first;
    // Declined, cancelled or removed while it waited: it leaves the line.
    const ChatItem* item = _items._find(peerId, fileId);
    if (!item || !item->file() || item->file()->state != queued->second) {
      _waitingAccepts.remove(fileId);
      continue;
    }
    if (_slotBound(peerId, _links._cameAsStranger(peerId)) != SlotBound::none) continue;
    _waitingAccepts.remove(fileId);
    _context._background(QStringLiteral("nhận file"),
                         [this, peerId, fileId]() -> QCoro::Task<void> { co_await acceptFile(peerId, fileId); });
  }
}

void FileTransfers::_giveWayToWaitingAccepts() {
  // Transfers that went quiet since accepts were queued make room for them, one each.
  const QList<QString> waiting = _waitingAccepts.keys();
  for (const QString& fileId : waiting) {
    const std::pair<QString, FileState>* queued = _waitingAccepts.find(fileId);
    if (!queued) continue;
    const QString peerId = queued->first;
    const bool stranger = _links._cameAsStranger(peerId);
    const SlotBound bound = _slotBound(peerId, stranger);
    if (bound != SlotBound::none) _giveWayTo(peerId, stranger, bound);
  }
}
