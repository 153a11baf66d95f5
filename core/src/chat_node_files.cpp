// Direct file transfer: the file kinds of the catalogue and the receiving machinery.
#include "chat_node.h"

QCoro::Task<void> ChatNode::_onOffer(PeerPtr peer, ChannelPtr channel, Json message) {
  // Not yet built: turns a "file-offer" into an offered incoming file item (or answers a
  // repeated offer by the item's state) and accepts it automatically within the limits.
  Q_UNUSED(peer);
  Q_UNUSED(channel);
  Q_UNUSED(message);
  co_return;
}

QCoro::Task<void> ChatNode::_onFileMessage(PeerPtr peer, ChannelPtr channel, QString kind,
                                           std::optional<QString> fid, Json message) {
  // Not yet built: "file-accept" starts the stream from "from", "file-decline" and
  // "file-done" settle the outgoing item, "file-start" and "file-end" drive the incoming
  // transfer, "file-cancel" ends either side. The four sender-side answers without a
  // string "fid" fail as malformed.
  Q_UNUSED(peer);
  Q_UNUSED(channel);
  Q_UNUSED(kind);
  Q_UNUSED(fid);
  Q_UNUSED(message);
  co_return;
}

QCoro::Task<void> ChatNode::_onChunk(ChannelPtr channel, QString fileId, QByteArray data) {
  // Not yet built: appends the chunk to the partial file of the transfer running on this
  // channel, hashing it, and fails a transfer that would pass its offered size.
  Q_UNUSED(channel);
  Q_UNUSED(fileId);
  Q_UNUSED(data);
  co_return;
}

QCoro::Task<void> ChatNode::_resumeIncomingFiles(QString peerId) {
  // Not yet built: accepts again every failed or transferring incoming file of the peer
  // whose partial file exists, asking for the rest from the partial file's length.
  Q_UNUSED(peerId);
  co_return;
}

QCoro::Task<void> ChatNode::_failIncoming(IncomingTransferPtr transfer, bool discard, bool notifyPeer, bool tryNext) {
  // Not yet built: removes the transfer, closes its writer (deleting the partial file with
  // discard), fails the item, sends "file-cancel" with notifyPeer and asks the next member
  // for a group file with tryNext.
  Q_UNUSED(transfer);
  Q_UNUSED(discard);
  Q_UNUSED(notifyPeer);
  Q_UNUSED(tryNext);
  co_return;
}

void ChatNode::_failStalledTransfers() {
  // Not yet built: gives up every incoming transfer without data for more than 90 s.
}

QCoro::Task<void> ChatNode::_prunePartialFiles() {
  // Not yet built: deletes the node's own partial files in the received-files folder
  // that were last modified more than 7 days ago.
  co_return;
}
