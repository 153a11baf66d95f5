#pragma once
// FileTransfers: direct file transfer. Offers, acceptance, the stream of chunk records with
// the SHA-256 of the whole content, cancel and decline, the receiving side with its hidden
// partial files, resumption after a broken link, stalled transfers and the clean-up of old
// partial files. The node's sendFile, acceptFile, cancelTransfer and declineFile come here.
//
// A file stream reads each 64 KiB block straight into the record that carries it (`chat_node::BlockReader`: one worker
// reads ahead, up to `readAheadBlocks`, a second one hashes in file order), keeps up to `sendWindowChunks` chunk sends
// in the channel, awaiting the oldest, and on a cancel or a superseding accept withdraws the ones not yet written at
// once and the stream stops behind the rest. A received chunk goes to `ChunkWriter`: one worker writes and another
// hashes, side by side, each taking its next chunk straight from a shared queue; the receiver waits after every
// `flushEveryChunks`th chunk until the writes are done and the hash trails by at most `hashLagChunks`, and for
// everything before it finishes, fails or resumes. A received file is moved from its hidden partial file to its
// reserved name with a rename that replaces nothing (the empty placeholder is removed first): ext4 would otherwise
// write the whole file out at once when a rename replaces a file.
#include <QHash>
#include <QSet>
#include <QString>
#include <deque>
#include <memory>
#include <optional>
#include <qcorotask.h>

#include "node/chat_node.h"

// The chunk writes of one incoming file: appended to its partial file and fed to its hash on
// worker threads, each strictly in arrival order: one worker writes and another hashes, side
// by side, each taking its next chunk straight from the queue while there is one. While
// chunks are queued the loop touches neither the file nor the hash; drain() waits until
// every queued chunk has been written and hashed (or a write failed: the first error is
// kept, nothing queued behind it is written, and the transfer is given up, so its
// in-memory hash is never used).
class ChunkWriter {
 public:
  ChunkWriter();
  ~ChunkWriter();
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;
  // Queues data for sink and hash, both owned by the caller and kept alive by `owner`
  // until the write is done.
  void append(std::shared_ptr<void> owner, files::File* sink, crypto::Sha256* hash, QByteArray data);
  // Completes once every queued write and hash update has run; raises the first write error.
  QCoro::Task<void> drain();
  // Completes once every queued write has run and at most `hashLag` chunks still wait for
  // the hash; raises the first write error. The hash may trail the file a little without
  // holding up the next chunks.
  QCoro::Task<void> flush(int hashLag);
  // True while writes or hash updates are queued or running.
  bool busy() const;
  // The first write error.
  std::exception_ptr error() const;
  // Called on the loop when the first write fails.
  std::function<void()> onError;
  // True the first time it is asked after a write failed: that error is logged once.
  bool takeErrorReport() {
    if (!error() || _reported) return false;
    _reported = true;
    return true;
  }

 private:
  struct Shared;
  struct Waiter {
    int hashLag;
    async::Completion<void> done;
  };
  void _startLane(bool writing, files::File* sink, crypto::Sha256* hash);
  // On the loop, when a worker has news: the first error is reported, satisfied waits end.
  void _check();
  std::shared_ptr<Shared> _shared;
  bool _reported = false;
  bool _errorSeen = false;
  std::vector<Waiter> _waiters;
};

// The receiving side of one file.
struct IncomingTransfer {
  IncomingTransfer(ChatItem item, ChannelPtr channel, QString partFile, files::File sink, qint64 from, qint64 now)
      : item(std::move(item)),
        channel(std::move(channel)),
        partFile(std::move(partFile)),
        sink(std::move(sink)),
        from(from),
        lastData(now) {}
  ChatItem item;         // the incoming file item (its id is the file id)
  ChannelPtr channel;    // the link the data must arrive on
  QString partFile;      // the hidden partial file
  files::File sink;      // appends the arriving bytes (through writer)
  crypto::Sha256 hash;   // every byte of the partial file from byte 0 (through writer)
  ChunkWriter writer;    // the writes of sink and hash in flight on a worker
  qint64 from = 0;       // bytes already in the partial file when opened
  bool started = false;  // a "file-start" or a first chunk was seen
  // Opened after the user cancelled the file: the link may still carry the end of the
  // cancelled stream, so data and ends before a "file-start" belong to that one.
  bool awaitsStart = false;
  qint64 chunks = 0;    // chunk records written
  qint64 lastData = 0;  // monotonic ms: opened or last chunk
};
using IncomingTransferPtr = std::shared_ptr<IncomingTransfer>;

namespace chat_node {
// The source of a sending stream: read forward once, block after block, and hashed on the
// way when `hashing` is set.
struct FileSource {
  files::File file;
  crypto::Sha256 hash;
  bool hashing = true;
};
// Reads a source ahead of its stream on a worker thread, each block straight into the chunk
// record that carries it, while fewer than `ahead` blocks wait; a second worker hashes the
// blocks in file order meanwhile (when the source is hashed), and the stream takes them in that
// order on the loop. The workers go on without a round through the loop between blocks; the
// reading one pauses when the blocks waiting reach `ahead` and starts again once half of them
// are taken. Stopping or dropping the reader ends the work in progress after its block. The
// file is touched by the reading worker only, the hash by the hashing one, and both by the
// loop only once next() gave the end.
class BlockReader : public std::enable_shared_from_this<BlockReader> {
  struct Private {};

 public:
  static std::shared_ptr<BlockReader> start(std::shared_ptr<FileSource> source, QString fileId, int ahead);
  BlockReader(Private, std::shared_ptr<FileSource> source, QString fileId, int ahead);
  ~BlockReader();
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // The next block, nothing at the end of the source; raises the read error (files::FileError)
  // after the blocks read before it. One caller at a time.
  QCoro::Task<std::optional<SecureChannel::ChunkFrame>> next();
  void stop();

 private:
  struct Shared;
  void _runReader();
  // Run on workers as well: they touch the shared state and the source only.
  static void _runHasher(std::shared_ptr<Shared> shared, std::shared_ptr<FileSource> source,
                         std::weak_ptr<BlockReader> weak);
  static void _wakeFromWorker(std::weak_ptr<BlockReader> weak);
  void _wake();

  std::shared_ptr<Shared> _shared;
  std::shared_ptr<FileSource> _source;
  QString _fileId;
  int _ahead;
  async::Completion<void> _arrived;  // completed when the worker has news for a waiting next()
};
// A name that is safe to create in the received-files folder (see the .cpp for the rules).
QString safeFileName(const QString& name);
// "." + 32 lower-case hex digits + ".part": the shape of the node's own partial files.
bool isOwnPartialName(const QString& fileName);
// Creates the first free "<name>", "<base> (1)<ext>", "<base> (2)<ext>", ... in the
// folder (which must exist), empty, and returns its path. Only a taken name moves on to
// the next number (up to 10000); any other error, and the last one, is raised. The base is
// shortened where a numbered name would pass the file system's limit on name length.
QString reserveUniqueFile(const QString& folder, const QString& name);
}  // namespace chat_node

class FileTransfers : public NodePart {
 public:
  static constexpr qint64 chunkSize = 65'536;
  // Incoming transfers with a partial file open, per conversation and in total. An accept
  // beyond either waits its turn (the file stays offered, nothing is open).
  static constexpr int maxOpenTransfersPerPeer = 4;
  static constexpr int maxOpenTransfers = 32;
  // Of those, what peers that came as strangers (PeerLinks::_cameAsStranger) may hold
  // together: the rest stays for contacts.
  static constexpr int maxStrangerTransfers = 16;
  // A transfer without data for this long gives its place to an accept that waits for one
  // (it fails as a stalled one would, its partial file kept for a later resumption).
  static constexpr qint64 slotIdleMs = 10'000;
  static constexpr qint64 maxOfferSize = 68'719'476'736LL;    // 64 GiB
  static constexpr qint64 autoAcceptDirectMax = 209'715'200;  // 200 MiB
  static constexpr qint64 autoAcceptRelayMax = 26'214'400;    // 25 MiB
  static constexpr qint64 stallMs = 90'000;
  static constexpr qint64 partialFileMaxAgeMs = 7LL * 24 * 3600'000;
  static constexpr qint64 progressThrottleMs = 150;
  // Chunk records a stream keeps in the channel: while they are sealed and written, the next
  // blocks are read (and hashed). A stream that is cancelled or superseded withdraws the
  // ones not yet on the link at once, and stops right behind the others.
  static constexpr int sendWindowChunks = 32;
  // Blocks a stream's reader keeps read ahead, at most.
  static constexpr int readAheadBlocks = 32;
  // The receiver waits for its queued writes after every this many chunks.
  static constexpr qint64 flushEveryChunks = 64;
  // Chunks the hash may trail the written file by when the receiver goes on after such a wait.
  static constexpr int hashLagChunks = 64;

  // What the transfers use of the node.
  struct Uses {
    PartContext& context;
    ConversationItems& items;
    PeerLinks& links;
    const ReachRules& reach;
    const ChatStore& store;
    const AppSettings& settings;
    const QString& downloadDir;  // the folder of received files
    SelfNotes& selfNotes;
    Replies& replies;
    UnreadCounts& counters;
    Typing& typing;
    GroupChat& groups;
  };
  explicit FileTransfers(Uses uses)
      : _context(uses.context),
        _items(uses.items),
        _links(uses.links),
        _reach(uses.reach),
        _store(uses.store),
        _settings(uses.settings),
        _downloadDir(uses.downloadDir),
        _selfNotes(uses.selfNotes),
        _replies(uses.replies),
        _counters(uses.counters),
        _typing(uses.typing),
        _groups(uses.groups) {}
  FileTransfers(const FileTransfers&) = delete;
  FileTransfers& operator=(const FileTransfers&) = delete;

  // ---- what the node offers the app ----
  QCoro::Task<ChatItem> sendFile(QString peerId, QString file, std::optional<QString> replyTo = std::nullopt);
  QCoro::Task<void> cancelTransfer(QString conversation, QString fileId);
  QCoro::Task<void> acceptFile(QString peerId, QString fileId);
  QCoro::Task<void> declineFile(QString peerId, QString fileId);

  // ---- queries ----
  bool autoAcceptsFrom(const QString& peerId, qint64 size, bool viaRelay) const;
  const OrderedMap<QString, IncomingTransferPtr>& incomingTransfers() const { return _incomingTransfers; }
  // Accepts waiting for a place: file id -> (conversation, the file's state when it was
  // queued), in arrival order.
  const OrderedMap<QString, std::pair<QString, FileState>>& waitingAccepts() const { return _waitingAccepts; }

  // ---- for the node ----
  QCoro::Task<ChatItem> sendDirectFile(QString peerId, QString file, std::optional<ReplyRef> reply = std::nullopt,
                                       bool forwarded = false);
  QCoro::Task<void> sendOffer(ChannelPtr channel, QString conversation, QString itemId);
  // A failed own file goes back to the outbox: a cancel of an earlier try no longer holds.
  void allowResend(const QString& fileId) {
    _cancelledSends.remove(fileId);
    _peerCancelledSends.remove(fileId);
  }
  // Routes "file-offer" to _onOffer and the other file kinds to onFileMessage.
  void addRoutes(MessageRoutes& routes) override;
  // Handler of "file-accept", "file-decline", "file-start", "file-end", "file-done" and
  // "file-cancel".
  QCoro::Task<void> onFileMessage(PeerPtr peer, ChannelPtr channel, QString kind, std::optional<QString> fid,
                                  Json message);
  QCoro::Task<void> onChunk(ChannelPtr channel, QString fileId, QByteArray data);
  QCoro::Task<void> resumeIncomingFiles(QString peerId);
  // The channel ended: its transfers give up without telling the peer.
  void abandonTransfersOver(const ChannelPtr& channel);
  void failStalledTransfers();
  QCoro::Task<void> prunePartialFiles();
  void stopTimers() override;

  // ---- the receiving machinery (reached by the file tests) ----
  QCoro::Task<IncomingTransferPtr> openIncoming(QString conversation, QString itemId, ChannelPtr channel);
  QCoro::Task<void> finishIncoming(IncomingTransferPtr transfer, std::optional<QString> sha256);
  QCoro::Task<void> failIncoming(IncomingTransferPtr transfer, bool discard = false, bool notifyPeer = true,
                                 bool tryNext = true);
  QString partFileOf(const QString& fileId) const;
  // Creates the first free "<base> (<n>)<ext>" in the folder, empty, and returns its path.
  QCoro::Task<QString> reserveName(QString name);

 private:
  // Handler of "file-offer".
  QCoro::Task<void> _onOffer(PeerPtr peer, ChannelPtr channel, Json message);
  QCoro::Task<void> _sendFileData(ChannelPtr channel, QString conversation, QString itemId, qint64 from);
  // Takes back the records of a running stream that are not on the link yet (a cancel, or an
  // accept that replaces the stream).
  void _withdrawStream(const QString& itemId);
  QCoro::Task<void> _streamFile(ChannelPtr channel, QString conversation, QString itemId, qint64 from);
  // The steps of _streamFile, over the stream they share (chat_node_files.cpp).
  struct OutgoingStream;
  using OutgoingStreamPtr = std::shared_ptr<OutgoingStream>;
  enum class StreamEnd { sent, stopped, gone };
  OutgoingStreamPtr _startStreaming(ChannelPtr channel, const QString& conversation, const QString& itemId,
                                    qint64 from);
  QCoro::Task<StreamEnd> _sendStream(OutgoingStreamPtr stream);
  QCoro::Task<StreamEnd> _landFront(OutgoingStreamPtr stream);
  QCoro::Task<StreamEnd> _endStream(OutgoingStreamPtr stream);
  QCoro::Task<void> _takeBackStream(OutgoingStreamPtr stream);
  bool _streamStopped(const QString& itemId) const;
  void _notifyThrottled();

  QCoro::Task<void> _acceptFile(QString peerId, QString fileId);
  QCoro::Task<IncomingTransferPtr> _openIncomingNow(QString conversation, QString itemId, ChannelPtr channel);
  QCoro::Task<void> _restartIncoming(IncomingTransferPtr transfer);
  // Waits for the transfer's queued writes, and for its hash updates until at most `hashLag`
  // chunks are left; false (after the warning) when a write failed.
  QCoro::Task<bool> _drainWrites(IncomingTransferPtr transfer, int hashLag = 0);
  // Waits until no ended transfer of the id still has writes queued on its partial file.
  QCoro::Task<void> _waitForEndedWrites(QString fileId);

 public:
  // Closes the partial file once its queued writes are done (the node's stop).
  QCoro::Task<void> closeSink(IncomingTransferPtr transfer);

 private:
  // Open incoming transfers (chat_node_transfer_slots.cpp). A slot is held from the start of
  // an accept until it ends; the transfer it opened then counts by itself.
  class TransferSlot;
  // A slot for the file, or none when the caps are reached: the accept is then queued and
  // run again once a transfer ends.
  std::shared_ptr<TransferSlot> _takeTransferSlot(const QString& conversation, const QString& fileId);
  // Starts queued accepts while the caps allow.
  void _admitWaitingAccepts();
  // Queued on the loop, so that the next accept never starts inside the end of another.
  void _admitWaitingAcceptsLater();
  int _openTransfers(const QString& conversation) const;
  int _openStrangerTransfers() const;
  // Why an accept for the conversation cannot have a place now, if it cannot.
  enum class SlotBound { none, peer, strangers, total };
  SlotBound _slotBound(const QString& conversation, bool stranger) const;
  // Ends the transfer without data for slotIdleMs longest among those that compete with the
  // bound; false when there is none. The accept is admitted once the ended one is gone.
  bool _giveWayTo(const QString& conversation, bool stranger, SlotBound bound);
  // On the tick: each queued accept that lacks a place may take one from a quiet transfer.
  void _giveWayToWaitingAccepts();

  PartContext& _context;
  ConversationItems& _items;
  PeerLinks& _links;
  const ReachRules& _reach;
  const ChatStore& _store;
  const AppSettings& _settings;
  const QString& _downloadDir;
  SelfNotes& _selfNotes;
  Replies& _replies;
  UnreadCounts& _counters;
  Typing& _typing;
  GroupChat& _groups;
  OrderedMap<QString, std::pair<QString, FileState>> _waitingAccepts;
  QHash<QString, int> _slotsHeld;  // conversation -> slots held
  int _slotsHeldTotal = 0;
  int _strangerSlotsHeld = 0;
  OrderedMap<QString, IncomingTransferPtr> _incomingTransfers;
  // Transfers that ended while writes of theirs were still queued: file id -> transfers.
  QHash<QString, QList<IncomingTransferPtr>> _endingTransfers;
  QHash<QString, async::Completion<void>> _outgoingStreams;
  QHash<QString, std::weak_ptr<SecureChannel>> _streamChannels;  // the link of each running stream
  QSet<QString> _cancelledSends;  // the user cancelled: accepts are answered "file-cancel"
  // The receiver cancelled: the stream stops until the receiver accepts the file again.
  QSet<QString> _peerCancelledSends;
  QSet<QString> _supersededSends;
  QSet<QString> _cancelledIncoming;  // incoming files the user cancelled, until accepted again
  QHash<QString, async::Completion<void>> _acceptsInFlight;
  QHash<QString, async::Completion<IncomingTransferPtr>> _incomingOpens;
  std::unique_ptr<timing::Timer> _progressTimer;
};
