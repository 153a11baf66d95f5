#pragma once
// The authenticated, encrypted and ordered link to one peer over any Transport.
//
// Both ends run the same symmetric hello: each side sends one hello frame at once and then
// reads the other's. The hello proves the Ed25519 identity, carries an ephemeral X25519 key
// for this channel only, the display name, avatar hash and app version, and the mailbox key
// under a signature of its own; a third signature binds name, avatar hash and mailbox key to
// this handshake. After the hello every frame is one ChaCha20-Poly1305 record holding a JSON
// control message (kind 0) or a file chunk (kind 1); the nonce is the record counter of the
// direction, so a lost, replayed or reordered record fails to authenticate.
//
// Record errors are reported on messages() (which then ends); the channel never closes itself
// on a bad record, its owner does. Sends queue their records in call order and the records
// take their numbers in that order, on the loop: small ones are sealed at once, large ones
// (file chunks, big JSON) in batches on worker threads, each worker with its own cipher
// context. A few large records are numbered and sealed ahead of the link, the ones behind
// them wait without a number; a stream can withdraw its records until they are written, and
// the records behind move up to the freed numbers. Records are written strictly in number
// order while the link's buffer stays under a bound. On the way in,
// a small window of frames is read ahead and large ones are opened on workers (the ones read
// in a row in one job); records are
// delivered strictly in order, and the first bad one ends messages() with nothing after it.
//
// `secure_channel`: the symmetric signed hello, HKDF channel keys, ChaCha20-Poly1305 records with counter nonces in
// strict order, JSON and file-chunk records, an awaited send queue. Records are sealed in place (one allocation, one
// write each); a `ChunkFrame` lets file data be read straight into its record. Records take their numbers in call
// order as they are sealed; at most `sealAheadRecords` large ones wait numbered (sealed in number order by one worker,
// which takes the next one without a round through the loop while there is one, and tells the loop once of all it
// sealed since the loop last looked), and `withdrawChunks(fileId)` takes back a file's chunk records not yet written,
// the records behind them moving up to the freed numbers (sealed anew where they were sealed: their old ciphertext
// never reached the link). The ready records at the head of the queue go to the transport together (up to
// `writeBatchBytes`) under one flush. A control send completes when flushed, a chunk send once the link holds at most
// `sendBacklogBytes` unsent. Up to `readAheadFrames` frames are read ahead; large ones read in a row are opened
// together on a worker
#include <QByteArray>
#include <QString>
#include <deque>
#include <memory>
#include <optional>
#include <qcorotask.h>
#include <stdexcept>

#include "async.h"
#include "crypto.h"
#include "json.h"
#include "timing.h"
#include "version.h"
#include "wire/identity.h"
#include "wire/protocol.h"
#include "wire/transport.h"

// A failed hello. message() is the reason ("Peer identity mismatch", ...); what() is the
// text form "HandshakeException: <message>".
class HandshakeException : public std::runtime_error {
 public:
  explicit HandshakeException(const QString& message);
  const QString& message() const { return _message; }

 private:
  QString _message;
};

// Record errors on messages(): protocol::WireError ("Short frame", "Short chunk",
// "Unknown frame kind <k>", a chunk id that is not ASCII, the JSON codec's errors, the frame
// decoder's "Frame too large: <n> bytes"), crypto::CryptoError for a record that fails to
// authenticate, TransportError from the link. Sends fail with TransportError ("Channel
// closed" on a closed channel).

// One received record: a control record sets only json, a chunk record only chunkId and
// chunkData.
struct ChannelMessage {
  std::optional<Json> json;
  std::optional<QString> chunkId;       // the 36-character file id
  std::optional<QByteArray> chunkData;  // possibly empty
};

class SecureChannel : public std::enable_shared_from_this<SecureChannel> {
  struct Private {};

 public:
  // The app version every hello announces: the product version the build defines.
  static constexpr const char* appVersion = version::number;
  // How long the hello of the other side may take.
  static constexpr qint64 helloTimeoutMs = 10'000;
  // The largest hello frame taken from the peer. A real hello is well under 1 KiB; a peer
  // that has not proved who it is must not make the node hold a record-sized buffer.
  static constexpr qint64 helloFrameLimit = 16 * 1024;
  static constexpr int fileIdSize = 36;
  // Records from this size (the whole frame) are sealed and opened on worker threads.
  static constexpr qsizetype workerRecordBytes = 16 * 1024;
  // Large records numbered and sealed ahead of the link, at most.
  static constexpr int sealAheadRecords = 16;
  // Bytes of written records the link may still hold in its buffer before the next record
  // waits (a chunk's send completes once its record is within this bound).
  static constexpr qint64 sendBacklogBytes = 1024 * 1024;
  // Ready records handed to the link in one go, at most about this many bytes.
  static constexpr qint64 writeBatchBytes = 1024 * 1024;
  // Frames read from the link ahead of the consumer, at most.
  static constexpr int readAheadFrames = 16;

  // Runs the hello over the transport and returns the open channel. On any failure the
  // transport is destroyed and HandshakeException is raised. `clock` (the default clock when
  // null) times the hello and stamps lastReceived; it must outlive the channel.
  static QCoro::Task<std::shared_ptr<SecureChannel>> handshake(std::shared_ptr<Transport> transport, Identity identity,
                                                               std::optional<QString> ownAvatarHash, bool outgoing,
                                                               std::optional<QString> expectedPeerId = std::nullopt,
                                                               timing::Clock* clock = nullptr);

  // Only handshake() builds channels (the Private tag keeps the constructor out of reach).
  struct Keys {
    QByteArray send;
    QByteArray receive;
  };
  struct Peer {
    QString id;
    QString name;       // the cleaned hello name, or the fingerprint of the id when that is empty
    QString helloName;  // the cleaned hello name as it came, possibly empty
    std::optional<QByteArray> mailboxKey;
    std::optional<QString> avatarHash;
    QString version;
    bool profileVerified = false;
  };
  SecureChannel(Private, std::shared_ptr<Transport> transport, bool outgoing, Peer peer, const Keys& keys,
                async::Stream<protocol::ByteView> frames, timing::Clock& clock);
  ~SecureChannel();
  SecureChannel(const SecureChannel&) = delete;
  SecureChannel& operator=(const SecureChannel&) = delete;

  // Sends one JSON control record. The task finishes when the record was handed to the
  // transport and flushed, and fails with that send's error ("Channel closed" on a closed
  // channel). A caller that does not wait may drop the task: the record still goes out.
  QCoro::Task<void> sendJson(const Json& message);
  // Sends one file chunk. Raises std::invalid_argument("Bad file id") at once, queueing
  // nothing, when the id does not encode as exactly 36 ASCII bytes. The task finishes when
  // the record was handed to the transport and the transport holds at most
  // sendBacklogBytes unwritten (a later write error fails the sends behind it, and the next
  // sendJson's flush), or fails like sendJson's.
  QCoro::Task<void> sendChunk(const QString& fileId, const QByteArray& data);

  // A chunk record built where it will be sealed, so that file data is read straight into
  // the frame and never copied on the way out: room for the frame length, the kind byte and
  // the file id in front of the data, room for the tag behind it.
  class ChunkFrame {
   public:
    // Raises std::invalid_argument("Bad file id") like sendChunk.
    ChunkFrame(const QString& fileId, qsizetype capacity);
    char* data() { return _frame.data() + dataOffset; }
    qsizetype capacity() const { return _capacity; }
    qsizetype size() const { return _size; }
    QByteArrayView view() const { return QByteArrayView(_frame.constData() + dataOffset, _size); }
    // Keeps `count` bytes of data; dropFront discards the first bytes of what was read.
    void resize(qsizetype count);
    void dropFront(qsizetype count);

   private:
    friend class SecureChannel;
    static constexpr qsizetype dataOffset = 4 + 1 + 36;
    QString _fileId;
    QByteArray _frame;
    qsizetype _capacity;
    qsizetype _size = 0;
  };
  // Sends the chunk; the same record and completion as sendChunk with its data.
  QCoro::Task<void> sendChunk(ChunkFrame chunk);

  // The records of the peer, decrypted strictly in order; at most readAheadFrames frames are
  // read before the consumer asks for them. Ends when the transport's input ends; raises the
  // first bad record or transport error, after which it has ended and delivers nothing of
  // what was read behind it. One consumer.
  async::Stream<ChannelMessage> messages() const { return _messages; }

  // Takes back the chunk records of that file not yet handed to the transport; their sends
  // fail with TransportError("Record withdrawn"). The records queued behind them take the
  // freed numbers (so the peer's counter sees no gap), sealed anew where they were sealed
  // already: a sealed record that never reached the link has shown its nonce to nobody.
  // Returns how many were taken back. A stream that is cancelled or replaced stops with it
  // right behind the records already written.
  int withdrawChunks(const QString& fileId);

  // Idempotent: the first call marks the channel closed and destroys the transport. Queued
  // and later sends fail with "Channel closed".
  void close();

  QString where() const;
  const std::shared_ptr<Transport>& transport() const { return _transport; }
  bool outgoing() const { return _outgoing; }
  const QString& peerId() const { return _peer.id; }
  const QString& peerName() const { return _peer.name; }
  // The hello's name after protocol::cleanDisplayName, empty when nothing was left: the name
  // a signed profile proves (peerName falls back to the fingerprint, which proves nothing).
  const QString& helloName() const { return _peer.helloName; }
  const std::optional<QByteArray>& peerMailboxKey() const { return _peer.mailboxKey; }
  const std::optional<QString>& av() const { return _peer.avatarHash; }
  const QString& peerVersion() const { return _peer.version; }
  bool profileVerified() const { return _peer.profileVerified; }
  // Monotonic milliseconds (timing::Clock::monotonicMs) of the construction, then of the
  // arrival of every frame after the hello: a silence is measured on the monotonic clock,
  // which neither jumps with the wall clock nor shares its origin.
  qint64 lastReceived() const;
  bool closed() const { return _closed; }
  // Records taken so far: numbered, or queued to take the next numbers (neither refused
  // nor withdrawn) / frames received after the hello.
  quint64 sendCounter() const { return _sendCounter + _unnumbered; }
  quint64 receiveCounter() const;

 private:
  struct Receiver;
  struct Key;
  struct Outgoing {
    // The whole frame, built at call time: room for the 4-byte length, the plaintext (kind
    // byte, then the body), room for the 16-byte tag. Sealed in place under its number.
    QByteArray frame;
    async::Completion<void> done;
    QString chunkFile;         // the file of a chunk record; empty for a control record
    bool ready = false;        // sealed, or refused
    bool numbered = false;     // took a record number
    bool ahead = false;        // a large record numbered and not yet written
    quint64 number = 0;        // its record number, once numbered
    quint64 sealedAs = 0;      // the number it was sealed under (ready, without error)
    std::exception_ptr error;  // why it was refused or could not be sealed
  };

  static QCoro::Task<std::optional<ChannelMessage>> _readRecord(std::shared_ptr<Receiver> receiver);
  // The body may come in two parts (a chunk's id and its data), copied once into the frame.
  QCoro::Task<void> _send(char kind, QByteArrayView body, QByteArrayView bodyTail = {}, QString chunkFile = {});
  QCoro::Task<void> _queueFrame(QByteArray frame, QString chunkFile);
  // Numbers the queued records in order, seals the small ones at once and hands the large
  // ones to a worker, while fewer than sealAheadRecords large ones wait numbered.
  void _sealAhead();
  // Hands the numbered large records to the sealing worker, in number order. The worker
  // takes one record after another while there are any, so records numbered while it runs
  // cost no wake-up of a worker; it tells the loop once of all it sealed since the loop last
  // looked (_takeSealed).
  void _handToSealer(std::vector<std::shared_ptr<Outgoing>> records);
  void _takeSealed();
  // Seals a ready record again under its current number when it was sealed under another.
  void _resealIfRenumbered(Outgoing& record);
  void _recordSealed();
  void _startPump();
  QCoro::Task<void> _pump();

  std::shared_ptr<Transport> _transport;
  bool _outgoing;
  Peer _peer;
  std::shared_ptr<const Key> _sendKey;
  std::shared_ptr<Receiver> _receiver;
  async::Stream<ChannelMessage> _messages;
  quint64 _sendCounter = 0;  // record numbers taken
  quint64 _unnumbered = 0;   // queued records waiting for a number
  bool _closed = false;
  // The send chain: records wait here in call order; one pump at a time works through them.
  // The first _numberedUpTo records have been passed by the numbering (numbered, or refused);
  // _aheadCount of them are large records numbered and not yet written.
  std::deque<std::shared_ptr<Outgoing>> _queue;
  size_t _numberedUpTo = 0;
  int _aheadCount = 0;
  // The records with the sealing worker, in number order; their frames are with it.
  struct SealLane;
  std::shared_ptr<SealLane> _sealLane;
  std::deque<std::shared_ptr<Outgoing>> _inLane;
  bool _pumping = false;
  // Completed when a record sealed on a worker comes back (the pump waits for its head).
  async::Completion<void> _sealedSignal;
};
