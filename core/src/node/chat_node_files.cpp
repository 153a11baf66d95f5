// Direct file transfer: offers, acceptance, the stream of chunk records with the SHA-256 of
// the whole content, cancel and decline, the receiving machinery with its hidden partial
// files, resumption after a broken link, stalled transfers and the clean-up of old partial
// files.
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <cerrno>
#include <deque>
#include <limits>
#include <mutex>

#include "ignore.h"
#include "node/chat_node_files.h"
#include "store/app_log.h"

#include "encoding.h"
#include "file_hash.h"
#include "node/chat_node_extras.h"
#include "node/chat_node_groups.h"
#include "node/message_routes.h"
#include "wire/messages.h"
#include "wire/protocol.h"

namespace {

// The longest file name (in UTF-8 bytes) the file systems we save to accept.
constexpr qsizetype kNameMaxBytes = 255;
// Room kept for the " (10000)" that a name may get when it is taken.
constexpr qsizetype kSuffixRoomBytes = 8;

// "." + 32 lower-case hex digits + ".part".
bool isPartialName(const QString& name) {
  if (name.size() != 1 + 32 + 5 || !name.startsWith(u'.') || !name.endsWith(QStringLiteral(".part"))) return false;
  for (qsizetype i = 1; i <= 32; ++i) {
    const QChar c = name[i];
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
  }
  return true;
}

// Splits at the last dot that is not the first character.
std::pair<QString, QString> splitExtension(const QString& name) {
  const qsizetype dot = name.lastIndexOf(u'.');
  if (dot <= 0) return {name, QString()};
  return {name.left(dot), name.mid(dot)};
}

// The text shortened from its end, whole characters only, to at most maxBytes of UTF-8.
QString cutToUtf8(const QString& text, qsizetype maxBytes) {
  qsizetype bytes = 0;
  qsizetype i = 0;
  while (i < text.size()) {
    const char32_t code = text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()
                              ? QChar::surrogateToUcs4(text[i], text[i + 1])
                              : char32_t(text[i].unicode());
    const qsizetype units = code > 0xFFFF ? 2 : 1;
    const qsizetype len = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
    if (bytes + len > maxBytes) break;
    bytes += len;
    i += units;
  }
  return text.left(i);
}

// con, prn, aux, nul, com0-com9 and lpt0-lpt9 in any case, alone or before a dot.
// Format characters change how a name reads without being seen: the direction marks,
// embeddings, overrides and isolates turn "invoice<RLO>fdp.exe" into what shows as
// "invoiceexe.pdf", and zero-width marks hide a name's real letters. The joiners stay (scripts
// and emoji sequences need them), and so do the tag characters of flag sequences.
bool changesHowANameReads(char32_t c) {
  if (c == 0x200C || c == 0x200D) return false;
  if (c >= 0xE0020 && c <= 0xE007F) return false;
  return QChar::category(c) == QChar::Other_Format;
}

QString withoutFormatCharacters(const QString& name) {
  QString kept;
  kept.reserve(name.size());
  for (qsizetype i = 0; i < name.size(); ++i) {
    char32_t c = name[i].unicode();
    qsizetype units = 1;
    if (name[i].isHighSurrogate() && i + 1 < name.size() && name[i + 1].isLowSurrogate()) {
      c = QChar::surrogateToUcs4(name[i], name[i + 1]);
      units = 2;
    }
    if (!changesHowANameReads(c)) kept += QStringView(name).mid(i, units);
    i += units - 1;
  }
  return kept;
}

bool isReservedDeviceName(const QString& name) {
  const qsizetype dot = name.indexOf(u'.');
  const QString stem = (dot < 0 ? name : name.left(dot)).toLower();
  static const QStringList fixed{QStringLiteral("con"), QStringLiteral("prn"), QStringLiteral("aux"),
                                 QStringLiteral("nul")};
  const bool numbered =
      stem.size() == 4 && (stem.startsWith(u"com") || stem.startsWith(u"lpt")) && stem[3] >= u'0' && stem[3] <= u'9';
  return fixed.contains(stem) || numbered;
}

// The name rules once more after the length cuts, which can bring a space, a dot (a hidden
// file) or a device name to the front, or leave a wide space at the end: no space at either
// end, no trailing dot, not empty, and a "_" in front of a leading dot or a device name.
// Where that "_" would break a length limit it takes the place of the first character
// instead.
QString nameRulesAfterCuts(QString name, qsizetype maxUnits, qsizetype maxBytes) {
  name = name.trimmed();
  while (!name.isEmpty() && (name.endsWith(u'.') || name.endsWith(u' '))) name.chop(1);
  if (name.isEmpty()) return QStringLiteral("file");
  if (!name.startsWith(u'.') && !isReservedDeviceName(name)) return name;
  if (name.size() + 1 <= maxUnits && name.toUtf8().size() + 1 <= maxBytes) return u'_' + name;
  const qsizetype first = name.size() > 1 && name[0].isHighSurrogate() && name[1].isLowSurrogate() ? 2 : 1;
  return u'_' + name.mid(first);
}

bool isTrueValue(const Json& message, std::string_view key) {
  const Json* value = json::member(message, key);
  return value && value->is_boolean() && value->get<bool>();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Sending side

QCoro::Task<ChatItem> FileTransfers::sendFile(QString peerId, QString file, std::optional<QString> replyTo) {
  std::optional<ReplyRef> reply = _replies.replyRefFor(peerId, replyTo);
  co_return co_await sendDirectFile(std::move(peerId), std::move(file), std::move(reply), false);
}

QCoro::Task<ChatItem> FileTransfers::sendDirectFile(QString peerId, QString file, std::optional<ReplyRef> reply,
                                                    bool forwarded) {
  if (_selfNotes.isSelfConversation(peerId)) {
    // Notes to self: a copy in the cloud folder, never on the wire.
    QCoro::Task<ChatItem> adding = _selfNotes.addSelfItem(forwarded, std::move(reply), std::nullopt, file);
    co_return co_await std::move(adding);
  }
  QPointer<QObject> self(_context.context());
  FileInfo info;
  info.name = QFileInfo(file).fileName();
  info.size = files::File::open(file, files::Mode::Read).size();  // an error goes to the caller
  info.path = file;
  info.state = FileState::pending;
  const QString id = _context._newId();
  ChatItem last(id, true, peerId, _context._now(),
                {.file = info, .status = MessageStatus::pending, .replyTo = std::move(reply), .forwarded = forwarded});
  _items._addItem(last);
  _typing.forgetTypingSent(peerId);
  // The caller always gets the item: as it stands now, or as it last stood when the node was
  // destroyed or the item removed meanwhile.
  auto result = [this, &self, &last, peerId, id]() -> ChatItem {
    if (self)
      if (const ChatItem* item = _items._find(peerId, id)) last = *item;
    return last;
  };

  ChannelPtr channel = co_await _links._ensureConnected(peerId);
  if (!self) co_return result();
  if (channel) {
    co_await sendOffer(channel, peerId, id);
    if (!self) co_return result();
    const ChatItem* item = _items._find(peerId, id);
    if (item && item->file() && item->file()->state == FileState::pending && !channel->transport()->viaRelay()) {
      // The direct link was stale: one fresh dial and one more offer at once.
      channel->close();
      ChannelPtr again = co_await _links._ensureConnected(peerId);
      if (!self) co_return result();
      if (again) co_await sendOffer(again, peerId, id);
    }
  }
  co_return result();
}

QCoro::Task<void> FileTransfers::sendOffer(ChannelPtr channel, QString conversation, QString itemId) {
  QPointer<QObject> self(_context.context());
  const ChatItem* item = _items._find(conversation, itemId);
  if (!item || !item->file()) co_return;
  if (const std::optional<QString>& path = item->file()->path; !path || !QFileInfo(*path).isFile()) {
    _items._setFileState(conversation, itemId, FileState::failed);
    co_return;
  }
  const bool movedToOffered = _items._moveFileState(
      conversation, itemId, [](FileState state) { return state == FileState::pending; }, FileState::offered);
  item = _items._find(conversation, itemId);
  const FileInfo& file = *item->file();
  Json message = messages::file(messages::kind::fileOffer, itemId);
  message["ts"] = item->tsMs();
  message["name"] = json::toStd(file.name);
  message["size"] = file.size;
  json::addMembers(message, Replies::wireExtras(*item));
  bool sent = true;
  try {
    co_await channel->sendJson(message);
  } catch (...) {
    ignore::caught("an offer that did not go out is sent again on the next channel");
    sent = false;
  }
  if (sent || !self) co_return;
  if (movedToOffered)
    _items._moveFileState(
        conversation, itemId, [](FileState state) { return state == FileState::offered; }, FileState::pending);
  channel->close();
}

QCoro::Task<void> FileTransfers::_sendFileData(ChannelPtr channel, QString conversation, QString itemId, qint64 from) {
  QPointer<QObject> self(_context.context());
  while (_outgoingStreams.contains(itemId)) {
    _supersededSends.insert(itemId);
    _withdrawStream(itemId);
    const async::Completion<void> running = _outgoingStreams.value(itemId);
    co_await running.wait();
    if (!self) co_return;
  }
  _supersededSends.remove(itemId);
  if (_peerCancelledSends.contains(itemId)) co_return;
  if (_cancelledSends.contains(itemId)) {
    // The user cancelled this file: the receiver learns it at once instead of waiting for
    // data that never comes.
    const Json cancel = messages::file(messages::kind::fileCancel, itemId);
    co_await ignore::task("the file is cancelled here whether or not the notice arrives",
                          [&] { return channel->sendJson(cancel); });
    co_return;
  }
  async::Completion<void> done;
  _outgoingStreams.insert(itemId, done);
  _streamChannels.insert(itemId, channel);
  try {
    co_await _streamFile(channel, conversation, itemId, from);
  } catch (...) {
    if (self) {
      _outgoingStreams.remove(itemId);
      _streamChannels.remove(itemId);
    }
    done.complete();
    throw;
  }
  if (self) {
    _outgoingStreams.remove(itemId);
    _streamChannels.remove(itemId);
  }
  done.complete();
}

void FileTransfers::_withdrawStream(const QString& itemId) {
  // The stream's records not yet on the link are taken back now; the stream itself notices
  // at its next step and stops behind the ones already written.
  if (const std::shared_ptr<SecureChannel> channel = _streamChannels.value(itemId).lock())
    channel->withdrawChunks(itemId);
}

// What the workers and the loop share, under the mutex. A block goes from the reading worker
// to `read`, from there through the hashing worker (when the source is hashed) to `ready`,
// and from `ready` to the stream; each worker takes its blocks in file order, one worker of
// each kind at a time.
struct chat_node::BlockReader::Shared {
  std::mutex mutex;
  std::deque<SecureChannel::ChunkFrame> read;
  std::deque<SecureChannel::ChunkFrame> ready;
  bool end = false;
  std::exception_ptr error;
  bool reading = false;      // the reading worker runs
  bool hashing = false;      // the hashing worker runs
  bool stopped = false;      // no more work
  bool loopWaiting = false;  // next() waits for news

  int held() const { return int(read.size() + ready.size()); }
  // Nothing more comes: the end or the error may be given once `ready` is empty.
  bool settled() const { return (end || error) && read.empty() && !hashing; }
  bool takeNotify() {
    const bool notify = loopWaiting;
    loopWaiting = false;
    return notify;
  }
};

std::shared_ptr<chat_node::BlockReader> chat_node::BlockReader::start(std::shared_ptr<FileSource> source,
                                                                      QString fileId, int ahead) {
  auto reader = std::make_shared<BlockReader>(Private{}, std::move(source), std::move(fileId), ahead);
  {
    std::lock_guard lock(reader->_shared->mutex);
    reader->_shared->reading = true;
  }
  reader->_runReader();
  return reader;
}

chat_node::BlockReader::BlockReader(Private, std::shared_ptr<FileSource> source, QString fileId, int ahead)
    : _shared(std::make_shared<Shared>()),
      _source(std::move(source)),
      _fileId(std::move(fileId)),
      _ahead(std::max(ahead, 1)) {}

chat_node::BlockReader::~BlockReader() { stop(); }

void chat_node::BlockReader::stop() {
  std::lock_guard lock(_shared->mutex);
  _shared->stopped = true;
  _shared->read.clear();
  _shared->ready.clear();
}

void chat_node::BlockReader::_wake() {
  async::Completion<void> waiting = _arrived;
  _arrived = async::Completion<void>();
  waiting.complete();
}

void chat_node::BlockReader::_wakeFromWorker(std::weak_ptr<BlockReader> weak) {
  // The reader is looked up on the loop: a worker never holds it.
  async::toLoop([weak]() {
    if (auto reader = weak.lock()) reader->_wake();
  });
}

void chat_node::BlockReader::_runReader() {
  std::weak_ptr<BlockReader> weak = weak_from_this();
  async::onWorkerThen(
      [shared = _shared, source = _source, fileId = _fileId, ahead = _ahead, weak]() {
        for (;;) {
          {
            std::lock_guard lock(shared->mutex);
            if (shared->stopped || shared->held() >= ahead) {
              shared->reading = false;
              return;
            }
          }
          std::optional<SecureChannel::ChunkFrame> block;
          std::exception_ptr error;
          try {
            block.emplace(fileId, FileTransfers::chunkSize);
            block->resize(source->file.readInto(block->data(), block->capacity()));
          } catch (...) {
            error = std::current_exception();
          }
          bool last = false;
          bool notify = false;
          bool startHashing = false;
          {
            std::lock_guard lock(shared->mutex);
            if (error) {
              shared->error = error;
            } else if (block->size() == 0) {
              shared->end = true;
            } else if (!shared->stopped) {
              (source->hashing ? shared->read : shared->ready).push_back(std::move(*block));
              startHashing = source->hashing && !shared->hashing;
              if (startHashing) shared->hashing = true;
            }
            last = shared->error || shared->end;
            if (last) shared->reading = false;
            notify = shared->takeNotify();
          }
          if (startHashing) _runHasher(shared, source, weak);
          if (notify) _wakeFromWorker(weak);
          if (last) return;
        }
      },
      {});
}

void chat_node::BlockReader::_runHasher(std::shared_ptr<Shared> shared, std::shared_ptr<FileSource> source,
                                        std::weak_ptr<BlockReader> weak) {
  async::onWorkerThen(
      [shared, source, weak]() {
        for (;;) {
          std::optional<SecureChannel::ChunkFrame> block;
          bool notify = false;
          {
            std::lock_guard lock(shared->mutex);
            if (shared->stopped || shared->read.empty()) {
              shared->hashing = false;
              notify = shared->takeNotify();
            } else {
              block.emplace(std::move(shared->read.front()));
              shared->read.pop_front();
            }
          }
          if (!block) {
            if (notify) _wakeFromWorker(weak);
            return;
          }
          source->hash.update(block->data(), block->size());
          {
            std::lock_guard lock(shared->mutex);
            if (!shared->stopped) shared->ready.push_back(std::move(*block));
            notify = shared->takeNotify();
          }
          if (notify) _wakeFromWorker(weak);
        }
      },
      {});
}

QCoro::Task<std::optional<SecureChannel::ChunkFrame>> chat_node::BlockReader::next() {
  auto self = shared_from_this();
  for (;;) {
    std::optional<SecureChannel::ChunkFrame> block;
    std::exception_ptr error;
    bool end = false;
    bool restart = false;
    {
      std::lock_guard lock(_shared->mutex);
      Shared& s = *_shared;
      if (!s.ready.empty()) {
        block.emplace(std::move(s.ready.front()));
        s.ready.pop_front();
      } else if (s.stopped) {
        end = true;
      } else if (s.settled()) {
        error = s.error;
        end = !error;
      } else {
        s.loopWaiting = true;
      }
      restart = !s.reading && !s.end && !s.error && !s.stopped && s.held() <= _ahead / 2;
      if (restart) s.reading = true;
    }
    if (restart) _runReader();
    if (block) co_return block;
    if (error) std::rethrow_exception(error);
    if (end) co_return std::nullopt;
    const async::Completion<void> arrived = _arrived;
    co_await arrived.wait();
  }
}

// A running stream of one file to a peer.
struct FileTransfers::OutgoingStream {
  ChannelPtr channel;
  QString conversation;
  QString itemId;
  qint64 from = 0;
  QString path;
  std::shared_ptr<chat_node::FileSource> reader = std::make_shared<chat_node::FileSource>();
  // Chunk records handed to the channel and not yet flushed, with their sizes: while they
  // are sealed and sent, the next block is read.
  std::deque<std::pair<QCoro::Task<void>, qint64>> inFlight;
};

QCoro::Task<void> FileTransfers::_streamFile(ChannelPtr channel, QString conversation, QString itemId, qint64 from) {
  QPointer<QObject> self(_context.context());
  const OutgoingStreamPtr stream = _startStreaming(std::move(channel), conversation, itemId, from);
  if (!stream) co_return;
  // A failure of the file or of the channel fails the stream, as a stop does.
  StreamEnd end = StreamEnd::stopped;
  try {
    QCoro::Task<StreamEnd> sending = _sendStream(stream);
    end = co_await std::move(sending);
  } catch (...) {
    ignore::caught("a failed file or channel ends the stream as a stop does; the receiver asks again");
    end = StreamEnd::stopped;
  }
  if (end == StreamEnd::gone) co_return;
  QCoro::Task<void> takingBack = _takeBackStream(stream);
  co_await std::move(takingBack);
  if (end == StreamEnd::sent || !self) co_return;
  _items._moveFileState(
      conversation, itemId, [](FileState state) { return state == FileState::transferring; }, FileState::failed);
}

// The item is marked as moving from the resume offset (the start when the offset is not
// inside the file); nothing when the item is gone.
FileTransfers::OutgoingStreamPtr FileTransfers::_startStreaming(ChannelPtr channel, const QString& conversation,
                                                                const QString& itemId, qint64 from) {
  QString path;
  const bool found = _items._changeFile(conversation, itemId, [&](const ChatItem&, FileInfo& file) {
    if (from < 1 || from >= file.size) from = 0;
    file.state = FileState::transferring;
    file.transferred = from;
    path = file.path.value_or(QString());
    return true;
  });
  if (!found) return nullptr;
  auto stream = std::make_shared<OutgoingStream>();
  stream->channel = std::move(channel);
  stream->conversation = conversation;
  stream->itemId = itemId;
  stream->from = from;
  stream->path = path;
  return stream;
}

bool FileTransfers::_streamStopped(const QString& itemId) const {
  return _cancelledSends.contains(itemId) || _peerCancelledSends.contains(itemId) ||
         _supersededSends.contains(itemId) || _context.isStopped();
}

// "file-start", then every block from the offset on, at most a window of records in the
// channel at a time, then "file-end". Raises the errors of the file and the channel.
QCoro::Task<FileTransfers::StreamEnd> FileTransfers::_sendStream(OutgoingStreamPtr stream) {
  QPointer<QObject> self(_context.context());
  stream->reader->file = files::File::open(stream->path, files::Mode::Read);
  Json start = messages::file(messages::kind::fileStart, stream->itemId);
  start["from"] = stream->from;
  co_await stream->channel->sendJson(start);
  if (!self) co_return StreamEnd::gone;
  // The whole blocks before the resume offset are read and hashed only; of the block that
  // holds the offset, only the part from the offset is sent.
  const qint64 skipped = stream->from - stream->from % chunkSize;
  if (skipped > 0) {
    QCoro::Task<qint64> skipping = async::onWorker(
        [reader = stream->reader, skipped]() { return file_hash::feed(reader->file, reader->hash, skipped); });
    co_await std::move(skipping);
    if (!self) co_return StreamEnd::gone;
  }
  qint64 position = skipped;
  auto blocks = chat_node::BlockReader::start(stream->reader, stream->itemId, readAheadBlocks);
  for (;;) {
    QCoro::Task<std::optional<SecureChannel::ChunkFrame>> reading = blocks->next();
    std::optional<SecureChannel::ChunkFrame> chunk = co_await std::move(reading);
    if (!self) co_return StreamEnd::gone;
    if (_streamStopped(stream->itemId)) co_return StreamEnd::stopped;
    if (!chunk) {
      QCoro::Task<StreamEnd> ending = _endStream(stream);
      co_return co_await std::move(ending);
    }
    const qint64 read = chunk->size();
    if (position < stream->from) chunk->dropFront(stream->from - position);
    position += read;
    if (chunk->size() == 0) continue;
    const qint64 sent = chunk->size();
    stream->inFlight.emplace_back(stream->channel->sendChunk(std::move(*chunk)), sent);
    // A slow link slows the reading: at most a window of records is in the channel.
    while (int(stream->inFlight.size()) > sendWindowChunks) {
      QCoro::Task<StreamEnd> landing = _landFront(stream);
      const StreamEnd landed = co_await std::move(landing);
      if (landed != StreamEnd::sent) co_return landed;
      if (_streamStopped(stream->itemId)) co_return StreamEnd::stopped;
    }
  }
}

// The oldest record in the channel has gone to the link: its bytes count as sent. Stopped
// when the item is gone meanwhile.
QCoro::Task<FileTransfers::StreamEnd> FileTransfers::_landFront(OutgoingStreamPtr stream) {
  QPointer<QObject> self(_context.context());
  auto [sending, sent] = std::move(stream->inFlight.front());
  stream->inFlight.pop_front();
  co_await std::move(sending);
  if (!self) co_return StreamEnd::gone;
  const ChatItem* current = _items._find(stream->conversation, stream->itemId);
  if (!current || !current->file()) co_return StreamEnd::stopped;
  _items._noteTransferred(stream->conversation, stream->itemId, current->file()->transferred + sent);
  _notifyThrottled();
  co_return StreamEnd::sent;
}

// Every record has landed before the end goes out.
QCoro::Task<FileTransfers::StreamEnd> FileTransfers::_endStream(OutgoingStreamPtr stream) {
  while (!stream->inFlight.empty()) {
    QCoro::Task<StreamEnd> landing = _landFront(stream);
    const StreamEnd landed = co_await std::move(landing);
    if (landed != StreamEnd::sent) co_return landed;
  }
  if (_streamStopped(stream->itemId)) co_return StreamEnd::stopped;
  Json end = messages::file(messages::kind::fileEnd, stream->itemId);
  end["sha256"] = json::toStd(encoding::hexEncode(stream->reader->hash.finish()));
  co_await stream->channel->sendJson(end);
  co_return StreamEnd::sent;
}

// A stream that stops (cancelled, superseded, failed) takes back the records not yet on the
// link and ends after the others: a stream that replaces it starts behind them.
QCoro::Task<void> FileTransfers::_takeBackStream(OutgoingStreamPtr stream) {
  if (!stream->inFlight.empty()) stream->channel->withdrawChunks(stream->itemId);
  while (!stream->inFlight.empty()) {
    QCoro::Task<void> sending = std::move(stream->inFlight.front().first);
    stream->inFlight.pop_front();
    co_await ignore::task("the stream has stopped already; a record taken back changes nothing",
                          [&sending] { return std::move(sending); });
  }
}

void FileTransfers::_notifyThrottled() {
  if (!_progressTimer) {
    _progressTimer = std::make_unique<timing::Timer>(_context.clock());
    QObject::connect(_progressTimer.get(), &timing::Timer::timeout, _context.context(),
                     [this]() { _context._notify(); });
  }
  if (!_progressTimer->isActive()) _progressTimer->start(progressThrottleMs, false);
}

QCoro::Task<void> FileTransfers::cancelTransfer(QString conversation, QString fileId) {
  QPointer<QObject> self(_context.context());
  const ChatItem* item = _items._find(conversation, fileId);
  if (!item || !item->file()) co_return;
  const FileState state = item->file()->state;
  if (state != FileState::pending && state != FileState::offered && state != FileState::transferring) co_return;
  const bool out = item->out();
  item = nullptr;  // the transfers below may change the conversation
  const IncomingTransferPtr* running = _incomingTransfers.find(fileId);
  // Only this conversation's own transfer: another one may hold the same file id.
  const IncomingTransferPtr transfer = running && (*running)->item.peer() == conversation ? *running : nullptr;

  if (models::isGroupConversation(conversation)) {
    _groups.forgetFileHolders(fileId);
    if (transfer) co_await failIncoming(transfer, true, true, false);
  } else {
    if (out) {
      _cancelledSends.insert(fileId);
      _withdrawStream(fileId);
    } else {
      _cancelledIncoming.insert(fileId);
      if (transfer) co_await failIncoming(transfer, true, false, true);
    }
  }
  if (!self) co_return;
  _items._setFileState(conversation, fileId, FileState::failed);
  if (!models::isGroupConversation(conversation))
    co_await _links._trySend(conversation, messages::file(messages::kind::fileCancel, fileId));
}

// ---------------------------------------------------------------------------------------
// The file kinds of the catalogue

void FileTransfers::addRoutes(MessageRoutes& routes) {
  routes.add("files", messages::kind::fileOffer, [this](const PeerPtr& peer, const ChannelPtr& channel, const Json& m) {
    return _onOffer(peer, channel, m);
  });
  for (const char* kind : {messages::kind::fileAccept, messages::kind::fileDecline, messages::kind::fileStart,
                           messages::kind::fileEnd, messages::kind::fileDone, messages::kind::fileCancel}) {
    routes.add("files", kind, [this, kind](const PeerPtr& peer, const ChannelPtr& channel, const Json& m) {
      return onFileMessage(peer, channel, QString::fromLatin1(kind), json::getString(m, "fid"), m);
    });
  }
}

QCoro::Task<void> FileTransfers::onFileMessage(PeerPtr peer, ChannelPtr channel, QString kind,
                                               std::optional<QString> fid, Json message) {
  QPointer<QObject> self(_context.context());
  const bool senderAnswer =
      kind == QLatin1String(messages::kind::fileAccept) || kind == QLatin1String(messages::kind::fileDecline) ||
      kind == QLatin1String(messages::kind::fileDone) || kind == QLatin1String(messages::kind::fileCancel);
  if (!fid) {
    if (senderAnswer) throw std::runtime_error("missing fid");
    co_return;
  }
  const QString id = *fid;
  const QString conversation = peer->id();

  if (kind == QLatin1String(messages::kind::fileAccept)) {
    const ChatItem* item = _items._find(conversation, id);
    if (item && item->out() && item->file() && item->file()->state != FileState::done &&
        item->file()->state != FileState::declined) {
      _items._markDelivered(conversation, id);
      const qint64 from = json::getInt(message, "from").value_or(0);
      // An accept after the receiver's own cancel asks for the file again.
      _peerCancelledSends.remove(id);
      _context._background(QStringLiteral("gửi file"), [this, channel, conversation, id, from]() -> QCoro::Task<void> {
        co_await _sendFileData(channel, conversation, id, from);
      });
    } else {
      co_await channel->sendJson(messages::file(messages::kind::fileCancel, id));
    }
  } else if (kind == QLatin1String(messages::kind::fileDecline)) {
    _items._changeFile(conversation, id, [](const ChatItem& item, FileInfo& file) {
      if (!item.out()) return false;
      file.state = FileState::declined;
      return true;
    });
  } else if (kind == QLatin1String(messages::kind::fileDone)) {
    const FileState outcome = isTrueValue(message, "ok") ? FileState::done : FileState::failed;
    _items._changeFile(conversation, id, [outcome](const ChatItem& item, FileInfo& file) {
      if (!item.out()) return false;
      file.state = outcome;
      return true;
    });
  } else if (kind == QLatin1String(messages::kind::fileCancel)) {
    _groups.endFileServe(conversation + u':' + id);
    const IncomingTransferPtr* running = _incomingTransfers.find(id);
    const IncomingTransferPtr transfer = running ? *running : nullptr;
    if (transfer && transfer->item.isGroup() && transfer->channel == channel) {
      co_await failIncoming(transfer, false, false, true);
      co_return;
    }
    const ChatItem* item = _items._find(conversation, id);
    if (!item || !item->file()) co_return;
    if (item->out()) {
      // The receiver gave up: the running stream stops, but the receiver may ask for the
      // file again later, and that accept is served.
      _peerCancelledSends.insert(id);
      _withdrawStream(id);
    } else if (transfer && transfer->item.peer() == conversation) {
      co_await failIncoming(transfer, true, false, true);
      if (!self) co_return;
    }
    _items._moveFileState(
        conversation, id, [](FileState state) { return state != FileState::done; }, FileState::failed);
  } else if (kind == QLatin1String(messages::kind::fileStart)) {
    const IncomingTransferPtr* running = _incomingTransfers.find(id);
    if (!running) co_return;
    const IncomingTransferPtr transfer = *running;
    if (transfer->channel != channel || transfer->started) co_return;
    transfer->started = true;
    const qint64 offset = json::getInt(message, "from").value_or(0);
    if (offset == transfer->item.file()->transferred) co_return;
    if (offset == 0)
      co_await _restartIncoming(transfer);
    else
      co_await failIncoming(transfer);
  } else if (kind == QLatin1String(messages::kind::fileEnd)) {
    const IncomingTransferPtr* running = _incomingTransfers.find(id);
    if (!running) co_return;
    const IncomingTransferPtr transfer = *running;
    if (transfer->channel != channel || (transfer->awaitsStart && !transfer->started)) co_return;
    co_await finishIncoming(transfer, json::getString(message, "sha256"));
  }
}

// ---------------------------------------------------------------------------------------
// Receiving side

// What the loop and the two workers share, under the mutex. `appended` counts the chunks
// queued so far, `written` and `hashed` the ones each worker is done with (a chunk dropped
// behind a failed write counts as done).
struct ChunkWriter::Shared {
  std::mutex mutex;
  std::deque<QByteArray> toWrite;
  std::deque<QByteArray> toHash;
  qint64 appended = 0;
  qint64 written = 0;
  qint64 hashed = 0;
  bool writing = false;  // the writing worker runs
  bool hashing = false;  // the hashing worker runs
  std::exception_ptr error;
  bool loopWaiting = false;  // the loop wants to hear of progress
  // The owner of the file and the hash, held while a worker runs. The last worker to stop
  // hands it back to the loop, so that it is never destroyed on a worker.
  std::shared_ptr<void> keepAlive;
  ChunkWriter* owner = nullptr;  // read on the loop only

  bool settled(int hashLag) const {
    return written == appended && (hashLag <= 0 ? hashed == appended : appended - hashed <= hashLag);
  }
};

ChunkWriter::ChunkWriter() : _shared(std::make_shared<Shared>()) { _shared->owner = this; }

ChunkWriter::~ChunkWriter() { _shared->owner = nullptr; }

bool ChunkWriter::busy() const {
  std::lock_guard lock(_shared->mutex);
  return !_shared->settled(0);
}

std::exception_ptr ChunkWriter::error() const {
  std::lock_guard lock(_shared->mutex);
  return _shared->error;
}

void ChunkWriter::append(std::shared_ptr<void> owner, files::File* sink, crypto::Sha256* hash, QByteArray data) {
  bool startWriting = false;
  bool startHashing = false;
  {
    std::lock_guard lock(_shared->mutex);
    Shared& s = *_shared;
    if (s.error) return;  // nothing is written behind a failed write
    if (!s.keepAlive) s.keepAlive = std::move(owner);
    ++s.appended;
    s.toWrite.push_back(data);
    s.toHash.push_back(std::move(data));
    startWriting = !s.writing;
    startHashing = !s.hashing;
    s.writing = true;
    s.hashing = true;
  }
  if (startWriting) _startLane(true, sink, hash);
  if (startHashing) _startLane(false, sink, hash);
}

void ChunkWriter::_startLane(bool writing, files::File* sink, crypto::Sha256* hash) {
  // The worker takes chunks until the queue is empty; sink and hash stay alive meanwhile
  // (keepAlive). The writer itself is looked up on the loop only.
  std::weak_ptr<Shared> weak = _shared;
  async::onWorkerThen(
      [shared = _shared, writing, sink, hash, weak]() {
        auto notify = [&weak]() {
          async::toLoop([weak]() {
            if (auto s = weak.lock(); s && s->owner) s->owner->_check();
          });
        };
        for (;;) {
          QByteArray chunk;
          std::shared_ptr<void> released;
          bool stopping = false;
          {
            std::lock_guard lock(shared->mutex);
            std::deque<QByteArray>& queue = writing ? shared->toWrite : shared->toHash;
            if (queue.empty()) {
              stopping = true;
              (writing ? shared->writing : shared->hashing) = false;
              if (!shared->writing && !shared->hashing) released = std::move(shared->keepAlive);
            } else {
              chunk = std::move(queue.front());
              queue.pop_front();
            }
          }
          if (stopping) {
            // The last reference may be this one: it is dropped on the loop.
            if (released) async::toLoop([released = std::move(released)]() mutable { released.reset(); });
            return;
          }
          std::exception_ptr failure;
          if (writing) {
            try {
              sink->write(chunk);
            } catch (...) {
              failure = std::current_exception();
            }
          } else {
            hash->update(chunk);
          }
          chunk = QByteArray();
          bool tell = false;
          {
            std::lock_guard lock(shared->mutex);
            (writing ? shared->written : shared->hashed) += 1;
            if (failure && !shared->error) {
              shared->error = failure;
              // Nothing behind a failed write is written or hashed.
              shared->written += qint64(shared->toWrite.size());
              shared->hashed += qint64(shared->toHash.size());
              shared->toWrite.clear();
              shared->toHash.clear();
              tell = true;
            }
            if (shared->loopWaiting) {
              shared->loopWaiting = false;
              tell = true;
            }
          }
          if (tell) notify();
        }
      },
      {});
}

void ChunkWriter::_check() {
  std::exception_ptr failure;
  std::vector<async::Completion<void>> ready;
  {
    std::lock_guard lock(_shared->mutex);
    Shared& s = *_shared;
    failure = s.error;
    for (auto it = _waiters.begin(); it != _waiters.end();) {
      if (s.settled(it->hashLag)) {
        ready.push_back(it->done);
        it = _waiters.erase(it);
      } else {
        ++it;
      }
    }
    // Still waiting: the workers tell of their next step.
    s.loopWaiting = !_waiters.empty();
  }
  const bool firstError = failure && !_errorSeen;
  if (firstError) _errorSeen = true;
  if (firstError && onError) onError();
  for (auto& waiter : ready) waiter.complete();
}

QCoro::Task<void> ChunkWriter::drain() { return flush(0); }

QCoro::Task<void> ChunkWriter::flush(int hashLag) {
  bool settled = false;
  {
    std::lock_guard lock(_shared->mutex);
    settled = _shared->settled(hashLag);
    if (!settled) _shared->loopWaiting = true;
  }
  if (!settled) {
    async::Completion<void> done;
    _waiters.push_back(Waiter{hashLag, done});
    // The workers may have moved on before the flag was set.
    _check();
    co_await done.wait();
  }
  if (const std::exception_ptr failure = error()) std::rethrow_exception(failure);
}

QCoro::Task<void> FileTransfers::_onOffer(PeerPtr peer, ChannelPtr channel, Json message) {
  const std::optional<QString> fid = json::getString(message, "fid");
  if (!fid || !protocol::isUuid(*fid) || _reach.isBlocked(peer->id())) co_return;
  const QString conversation = peer->id();
  const ChatItem* existing = _items._find(conversation, *fid);
  if (!existing) {
    const Json* sizeValue = json::member(message, "size");
    const std::optional<qint64> size = sizeValue ? json::asInt(*sizeValue) : std::nullopt;
    if (!size || *size < 0 || *size > maxOfferSize) co_return;
    const Json none;
    const Json* ts = json::member(message, "ts");
    const models::Time time = _context._parseTs(ts ? *ts : none);
    const Json* nameValue = json::member(message, "name");
    if (nameValue && !nameValue->is_string()) throw std::runtime_error("bad name");
    const QString name =
        chat_node::safeFileName(nameValue ? json::toQString(nameValue->get<std::string>()) : QString());
    FileInfo info;
    info.name = name;
    info.size = *size;
    info.state = FileState::offered;
    const Json* replyRaw = json::member(message, "reply");
    std::optional<ReplyRef> reply = _replies.incomingReply(conversation, replyRaw ? *replyRaw : none);
    _typing.clearTyping(conversation, peer->id());
    const ChatItem stored = _items._addItem(ChatItem(*fid, false, conversation, time,
                                                     {.file = info,
                                                      .status = MessageStatus::delivered,
                                                      .replyTo = std::move(reply),
                                                      .forwarded = isTrueValue(message, "fwd")}));
    if (_reach._mayReachMeOver(*peer, *channel)) {
      _counters.countUnread(stored);
      _items._emitIncoming(stored);
      if (autoAcceptsFrom(conversation, *size, channel->transport()->viaRelay())) {
        const QString id = *fid;
        _context._background(QStringLiteral("nhận file"), [this, conversation, id]() -> QCoro::Task<void> {
          co_await acceptFile(conversation, id);
        });
      }
    }
    co_return;
  }
  // Only an incoming file is answered by its state: an offer that reuses the id of one of
  // the user's own files must not change it.
  if (!existing->file() || existing->out()) co_return;
  switch (existing->file()->state) {
    case FileState::done: {
      Json done = messages::file(messages::kind::fileDone, *fid);
      done["ok"] = true;
      co_await channel->sendJson(done);
      break;
    }
    case FileState::declined:
      co_await channel->sendJson(messages::file(messages::kind::fileDecline, *fid));
      break;
    case FileState::failed:
      _items._changeFile(conversation, *fid, [](const ChatItem&, FileInfo& file) {
        file.state = FileState::offered;
        file.transferred = 0;
        return true;
      });
      break;
    default:
      break;
  }
}

bool FileTransfers::autoAcceptsFrom(const QString& peerId, qint64 size, bool viaRelay) const {
  return _settings.autoAcceptFiles && !_reach.isBlocked(peerId) && _reach.isSavedContact(peerId) &&
         size <= (viaRelay ? autoAcceptRelayMax : autoAcceptDirectMax);
}

QCoro::Task<void> FileTransfers::acceptFile(QString peerId, QString fileId) {
  QPointer<QObject> self(_context.context());
  if (_acceptsInFlight.contains(fileId)) {
    const async::Completion<void> running = _acceptsInFlight.value(fileId);
    co_await running.wait();
    co_return;
  }
  async::Completion<void> done;
  _acceptsInFlight.insert(fileId, done);
  try {
    co_await _acceptFile(peerId, fileId);
  } catch (...) {
    if (self) _acceptsInFlight.remove(fileId);
    done.fail(std::current_exception());
    throw;
  }
  if (self) _acceptsInFlight.remove(fileId);
  done.complete();
}

QCoro::Task<void> FileTransfers::_acceptFile(QString peerId, QString fileId) {
  QPointer<QObject> self(_context.context());
  const ChatItem* item = _items._find(peerId, fileId);
  if (!item || item->out() || item->isGroup() || !item->file()) co_return;
  const FileState state = item->file()->state;
  if (state != FileState::offered && state != FileState::failed && state != FileState::transferring) co_return;
  // Beyond the caps on open transfers the accept waits in line (the file stays offered).
  const std::shared_ptr<TransferSlot> slot = _takeTransferSlot(peerId, fileId);
  if (!slot) co_return;

  ChannelPtr channel = co_await _links._ensureConnected(peerId);
  if (!self || !channel) co_return;
  if (const IncomingTransferPtr* running = _incomingTransfers.find(fileId)) {
    const IncomingTransferPtr old = *running;
    // The partial file is named by the file id alone: another conversation's transfer of
    // the same id is left alone, and this file stays as it is.
    if (old->item.peer() != peerId) co_return;
    if (old->channel == channel && !channel->closed()) co_return;
    co_await failIncoming(old, false, false, false);
    if (!self) co_return;
  }
  const IncomingTransferPtr transfer = co_await openIncoming(peerId, fileId, channel);
  if (!self || !transfer || transfer->item.peer() != peerId) co_return;
  _items._setFileState(peerId, fileId, FileState::transferring);
  transfer->item.file()->state = FileState::transferring;
  Json accept = messages::file(messages::kind::fileAccept, fileId);
  accept["from"] = transfer->from;
  bool sent = true;
  try {
    co_await channel->sendJson(accept);
  } catch (...) {
    ignore::caught("an accept that did not go out fails the transfer, which keeps its partial file");
    sent = false;
  }
  if (!sent && self) co_await failIncoming(transfer);
}

QCoro::Task<void> FileTransfers::declineFile(QString peerId, QString fileId) {
  const bool declined = _items._changeFile(peerId, fileId, [](const ChatItem& item, FileInfo& file) {
    if (item.out() || file.state != FileState::offered) return false;
    file.state = FileState::declined;
    return true;
  });
  if (!declined) co_return;
  co_await _links._trySend(peerId, messages::file(messages::kind::fileDecline, fileId));
}

QCoro::Task<IncomingTransferPtr> FileTransfers::openIncoming(QString conversation, QString itemId, ChannelPtr channel) {
  QPointer<QObject> self(_context.context());
  if (const IncomingTransferPtr* running = _incomingTransfers.find(itemId)) co_return IncomingTransferPtr(*running);
  if (_incomingOpens.contains(itemId)) {
    const async::Completion<IncomingTransferPtr> opening = _incomingOpens.value(itemId);
    co_return co_await opening.wait();
  }
  async::Completion<IncomingTransferPtr> opening;
  _incomingOpens.insert(itemId, opening);
  IncomingTransferPtr transfer;
  try {
    transfer = co_await _openIncomingNow(conversation, itemId, channel);
  } catch (...) {
    if (self) _incomingOpens.remove(itemId);
    opening.fail(std::current_exception());
    throw;
  }
  if (self) _incomingOpens.remove(itemId);
  opening.complete(transfer);
  co_return transfer;
}

QCoro::Task<IncomingTransferPtr> FileTransfers::_openIncomingNow(QString conversation, QString itemId,
                                                                 ChannelPtr channel) {
  QPointer<QObject> self(_context.context());
  // The partial file's length is read only once every write of an earlier transfer of it
  // has landed.
  co_await _waitForEndedWrites(itemId);
  if (!self || _context.isStopped()) throw chat_node::Stopped();
  const ChatItem* found = _items._find(conversation, itemId);
  if (!found || !found->file()) throw std::runtime_error("file item removed");
  const ChatItem item = *found;
  const qint64 size = item.file()->size;
  files::makeDirs(_downloadDir);
  const QString partFile = partFileOf(itemId);
  auto transfer =
      std::make_shared<IncomingTransfer>(item, channel, partFile, files::File(), 0, _context.clock().monotonicMs());
  transfer->awaitsStart = _cancelledIncoming.remove(itemId);
  // Rebuild the hash of what is already there, on a worker (the transfer is not registered
  // yet: nothing else touches its hash meanwhile).
  crypto::Sha256* hash = &transfer->hash;
  QCoro::Task<qint64> rebuilding = async::onWorker([partFile, size, hash]() -> qint64 {
    if (!files::exists(partFile)) return 0;
    files::File existing = files::File::open(partFile, files::Mode::Read);
    const qint64 length = existing.size();
    if (length > 0 && length < size) return file_hash::feed(existing, *hash, length);
    existing.close();
    if (length > 0) files::remove(partFile);
    return 0;
  });
  const qint64 from = co_await std::move(rebuilding);
  if (!self || _context.isStopped()) throw chat_node::Stopped();
  if (from == 0) transfer->hash.reset();
  transfer->sink = files::File::open(partFile, from == 0 ? files::Mode::Write : files::Mode::Append);
  // A write that fails gives the transfer up at once, not only when the next chunk comes.
  std::weak_ptr<IncomingTransfer> weak = transfer;
  transfer->writer.onError = [this, self, weak]() {
    const IncomingTransferPtr failed = weak.lock();
    if (!self || !failed) return;
    _context._background(QStringLiteral("lưu file đang nhận"), [this, failed]() -> QCoro::Task<void> {
      QPointer<QObject> alive(_context.context());
      co_await _drainWrites(failed);
      if (alive) co_await failIncoming(failed);
    });
  };
  transfer->from = from;
  transfer->item.file()->transferred = from;
  // Rebuilding the hash of a large partial file takes a while: the transfer is opened now,
  // so the stall check counts from here.
  transfer->lastData = _context.clock().monotonicMs();
  _incomingTransfers.insertOrAssign(itemId, transfer);
  _items._noteTransferred(conversation, itemId, from);
  co_return transfer;
}

QCoro::Task<void> FileTransfers::onChunk(ChannelPtr channel, QString fileId, QByteArray data) {
  QPointer<QObject> self(_context.context());
  const IncomingTransferPtr* running = _incomingTransfers.find(fileId);
  if (!running) co_return;
  const IncomingTransferPtr transfer = *running;
  if (transfer->channel != channel) co_return;
  auto registered = [this, &transfer, &fileId]() {
    const IncomingTransferPtr* now = _incomingTransfers.find(fileId);
    return now && *now == transfer;
  };
  if (!transfer->started) {
    if (transfer->awaitsStart) co_return;
    transfer->started = true;
    // The data came without a "file-start", so it starts at byte 0.
    if (transfer->from > 0) {
      co_await _restartIncoming(transfer);
      if (!self || !registered()) co_return;
    }
  }
  FileInfo* file = transfer->item.file();
  const qint64 length = data.size();
  // A write that failed since the last chunk: give the transfer up rather than lose bytes.
  if (file->transferred + length > file->size || transfer->writer.error()) {
    if (transfer->writer.error()) co_await _drainWrites(transfer);
    if (self) co_await failIncoming(transfer);
    co_return;
  }
  transfer->lastData = _context.clock().monotonicMs();
  // Written and hashed in order on a worker; the counters move now.
  transfer->writer.append(transfer, &transfer->sink, &transfer->hash, std::move(data));
  file->transferred += length;
  transfer->chunks += 1;
  _items._noteTransferred(transfer->item.peer(), fileId, file->transferred);
  if (transfer->chunks % flushEveryChunks == 0) {
    const bool written = co_await _drainWrites(transfer, hashLagChunks);
    if (!self || !registered()) co_return;
    if (!written) {
      co_await failIncoming(transfer);
      co_return;
    }
  }
  _notifyThrottled();
}

QCoro::Task<bool> FileTransfers::_drainWrites(IncomingTransferPtr transfer, int hashLag) {
  try {
    co_await transfer->writer.flush(hashLag);
    co_return true;
  } catch (...) {
    // A full disk or a vanished folder.
    if (transfer->writer.takeErrorReport())
      AppLog::warn(QStringLiteral("Không lưu được \"") + transfer->item.file()->name + QStringLiteral("\": ") +
                   async::describe(std::current_exception()));
  }
  co_return false;
}

QCoro::Task<void> FileTransfers::_waitForEndedWrites(QString fileId) {
  QPointer<QObject> self(_context.context());
  while (self && _endingTransfers.contains(fileId)) {
    const IncomingTransferPtr ending = _endingTransfers.value(fileId).first();
    co_await ignore::task("only the end of the queued writes matters here; their failure is the transfer's own",
                          [&ending] { return ending->writer.drain(); });
    if (!self) co_return;
    // The ending transfer takes itself out once its file is closed; until then, wait on.
    if (_endingTransfers.contains(fileId) && _endingTransfers.value(fileId).first() == ending)
      co_await async::yieldToLoop();
  }
}

QCoro::Task<void> FileTransfers::closeSink(IncomingTransferPtr transfer) {
  co_await ignore::task("only the end of the queued writes matters here; their failure is the transfer's own",
                        [&transfer] { return transfer->writer.drain(); });
  transfer->sink.close();
}

QCoro::Task<void> FileTransfers::finishIncoming(IncomingTransferPtr transfer, std::optional<QString> sha256) {
  QPointer<QObject> self(_context.context());
  const QString id = transfer->item.id();
  const IncomingTransferPtr* registered = _incomingTransfers.find(id);
  if (!registered || *registered != transfer) co_return;
  // Every queued write lands before the file is checked and moved.
  const bool written = co_await _drainWrites(transfer);
  if (!self) co_return;
  registered = _incomingTransfers.find(id);
  if (!registered || *registered != transfer) co_return;
  if (!written) {
    co_await failIncoming(transfer);
    co_return;
  }
  _incomingTransfers.remove(id);
  _admitWaitingAcceptsLater();
  transfer->sink.close();
  const QString digest = encoding::hexEncode(transfer->hash.finish());
  const FileInfo& info = *transfer->item.file();
  const std::optional<QString> expected = transfer->item.isGroup() ? info.sha : sha256;
  bool ok = info.transferred == info.size && expected && *expected == digest;
  std::optional<QString> savedPath;
  if (ok) {
    try {
      for (int attempt = 0;; ++attempt) {
        const QString path = co_await reserveName(info.name);
        if (!self) co_return;
        // Renaming over the empty placeholder would make ext4 write the whole file out at
        // once (its guard for files replaced by rename), so the placeholder goes first and
        // the move may replace nothing. Should another program take the name in between,
        // the next free name is reserved.
        files::remove(path);
        try {
          files::renameNoReplace(transfer->partFile, path);
          savedPath = path;
          break;
        } catch (const files::FileError& error) {
          if (error.errorCode() != EEXIST || attempt >= 3) throw;
        }
      }
    } catch (...) {
      AppLog::warn(QStringLiteral("Không lưu được \"") + info.name + QStringLiteral("\": ") +
                   async::describe(std::current_exception()));
      ok = false;
    }
    if (!self) co_return;
  } else {
    ignore::call("the transfer has ended either way; a part file that stays is only space on the disk", [&transfer] {
      if (files::exists(transfer->partFile)) files::remove(transfer->partFile);
    });
  }
  _items._changeFile(transfer->item.peer(), id, [ok, &savedPath](const ChatItem&, FileInfo& file) {
    file.state = ok ? FileState::done : FileState::failed;
    if (ok) file.path = savedPath;
    return true;
  });
  Json done = messages::file(messages::kind::fileDone, id);
  done["ok"] = ok;
  if (transfer->channel)
    co_await ignore::task("the outcome is settled here whether or not the sender hears of it",
                          [&] { return transfer->channel->sendJson(done); });
  if (!self || !transfer->item.isGroup()) co_return;
  if (ok)
    _groups.forgetFileHolders(id);
  else if (!_context.isStopped())
    co_await _groups.nextGroupHolder(transfer->item);
}

QCoro::Task<void> FileTransfers::failIncoming(IncomingTransferPtr transfer, bool discard, bool notifyPeer,
                                              bool tryNext) {
  QPointer<QObject> self(_context.context());
  const QString id = transfer->item.id();
  const IncomingTransferPtr* registered = _incomingTransfers.find(id);
  if (!registered || *registered != transfer) co_return;
  _incomingTransfers.remove(id);
  _admitWaitingAcceptsLater();
  if (transfer->writer.busy()) {
    // Its partial file is neither reopened nor removed before the queued writes are done.
    _endingTransfers[id].append(transfer);
    co_await ignore::task("only the end of the queued writes matters here; their failure is the transfer's own",
                          [&transfer] { return transfer->writer.drain(); });
    if (self) {
      auto ending = _endingTransfers.find(id);
      if (ending != _endingTransfers.end()) {
        ending->removeOne(transfer);
        if (ending->isEmpty()) _endingTransfers.erase(ending);
      }
    }
  }
  transfer->sink.close();
  if (discard) {
    ignore::call("the transfer has ended either way; a part file that stays is only space on the disk", [&transfer] {
      if (files::exists(transfer->partFile)) files::remove(transfer->partFile);
    });
  }
  // A group file that another member is still to be asked for stays under way: shown as
  // failed meanwhile, a second download would start a second walk over the same members.
  const bool askingNext =
      tryNext && self && transfer->item.isGroup() && !_context.isStopped() && !_groups.fileHolders(id).isEmpty();
  if (!askingNext) _items._setFileState(transfer->item.peer(), id, FileState::failed);
  if (notifyPeer && transfer->channel) {
    const Json cancel = messages::file(messages::kind::fileCancel, id);
    co_await ignore::task("the transfer has failed here whether or not the sender hears of it",
                          [&] { return transfer->channel->sendJson(cancel); });
  }

  // A group file is asked of the next member that holds it.
  if (tryNext && self && transfer->item.isGroup() && !_context.isStopped())
    co_await _groups.nextGroupHolder(transfer->item);
}

QCoro::Task<void> FileTransfers::_restartIncoming(IncomingTransferPtr transfer) {
  QPointer<QObject> self(_context.context());
  const bool written = co_await _drainWrites(transfer);
  if (!self) co_return;
  if (!written) {
    co_await failIncoming(transfer);
    co_return;
  }
  transfer->sink.close();
  transfer->sink = files::File::open(transfer->partFile, files::Mode::Write);
  transfer->hash.reset();
  transfer->item.file()->transferred = 0;
  _items._changeFile(transfer->item.peer(), transfer->item.id(), [](const ChatItem&, FileInfo& file) {
    file.transferred = 0;
    return true;
  });
}

QCoro::Task<void> FileTransfers::resumeIncomingFiles(QString peerId) {
  QPointer<QObject> self(_context.context());
  const ChatStore::ChatList* list = _store.items(peerId);
  if (!list) co_return;
  const QList<ChatItem> items = *list;
  for (const ChatItem& item : items) {
    if (!self || _context.isStopped()) co_return;
    if (item.out() || !item.file()) continue;
    const FileState state = item.file()->state;
    if (state != FileState::failed && state != FileState::transferring) continue;
    // A transfer bound to a closed channel can receive nothing more: the new link replaced
    // that channel before its end was handled, so the accept takes the transfer over.
    if (const IncomingTransferPtr* running = _incomingTransfers.find(item.id());
        running && (*running)->channel && !(*running)->channel->closed())
      continue;
    if (!files::exists(partFileOf(item.id()))) continue;
    co_await acceptFile(peerId, item.id());
  }
}

void FileTransfers::abandonTransfersOver(const ChannelPtr& channel) {
  QList<IncomingTransferPtr> broken;
  for (auto& transfer : _incomingTransfers)
    if (transfer.second->channel == channel) broken.append(transfer.second);
  for (const IncomingTransferPtr& transfer : broken) {
    _context._background(QStringLiteral("dừng file đang nhận"), [this, transfer]() -> QCoro::Task<void> {
      co_await failIncoming(transfer, false, false, true);
    });
  }
}

void FileTransfers::stopTimers() {
  if (_progressTimer) _progressTimer->stop();
}

void FileTransfers::failStalledTransfers() {
  const qint64 now = _context.clock().monotonicMs();
  QList<IncomingTransferPtr> stalled;
  for (const auto& entry : _incomingTransfers)
    if (now - entry.second->lastData > stallMs) stalled.append(entry.second);
  for (const IncomingTransferPtr& transfer : stalled) {
    AppLog::warn(QStringLiteral("Ngừng nhận \"") + transfer->item.file()->name +
                 QStringLiteral("\" vì không có dữ liệu mới"));
    _context._background(QStringLiteral("ngừng nhận file"),
                         [this, transfer]() -> QCoro::Task<void> { co_await failIncoming(transfer); });
  }
  if (!_waitingAccepts.isEmpty()) _giveWayToWaitingAccepts();
}

QCoro::Task<void> FileTransfers::prunePartialFiles() {
  const QDir dir(_downloadDir);
  if (_downloadDir.isEmpty() || !dir.exists()) co_return;
  const qint64 cutoff = _context.clock().nowMs() - partialFileMaxAgeMs;
  const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
  for (const QFileInfo& entry : entries) {
    // Only the node's own partial files: a received "notes.part" is the user's file.
    if (!chat_node::isOwnPartialName(entry.fileName()) || entry.isSymLink() || !entry.isFile()) continue;
    if (entry.lastModified().toMSecsSinceEpoch() >= cutoff) continue;
    files::remove(entry.filePath());  // an error ends the pass
  }
}

// ---------------------------------------------------------------------------------------
// Names

bool chat_node::isOwnPartialName(const QString& fileName) { return isPartialName(fileName); }

QString FileTransfers::partFileOf(const QString& fileId) const {
  const QString digest = encoding::hexEncode(crypto::sha256(fileId.toUtf8())).left(32);
  return QDir(_downloadDir).filePath(u'.' + digest + QStringLiteral(".part"));
}

QString chat_node::safeFileName(const QString& input) {
  // The last piece after any slash or backslash.
  QString name = input;
  const qsizetype cut = std::max(name.lastIndexOf(u'/'), name.lastIndexOf(u'\\'));
  if (cut >= 0) name = name.mid(cut + 1);
  // Format characters go; control characters and the characters Windows refuses become "_".
  name = withoutFormatCharacters(name);
  for (QChar& c : name)
    if (c.unicode() < 0x20 || QStringView(u"<>:|?*\"").contains(c)) c = u'_';
  name = name.trimmed();
  if (name.isEmpty() || name == u"." || name == u"..") name = QStringLiteral("file");
  if (name.startsWith(u'.')) name.prepend(u'_');
  while (!name.isEmpty() && (name.endsWith(u'.') || name.endsWith(u' '))) name.chop(1);
  if (name.isEmpty()) name = QStringLiteral("file");
  // Reserved device names.
  if (isReservedDeviceName(name)) name.prepend(u'_');
  // At most 200 UTF-16 code units, the end kept (so is the extension), whole characters.
  if (name.size() > 200) {
    qsizetype start = name.size() - 200;
    if (name[start].isLowSurrogate()) ++start;
    name = name.mid(start);
  }
#ifdef Q_OS_LINUX
  // The file system takes at most 255 bytes of UTF-8 per name; keep room for " (n)".
  const qsizetype budget = kNameMaxBytes - kSuffixRoomBytes;
  if (name.toUtf8().size() > budget) {
    auto [base, ext] = splitExtension(name);
    if (ext.toUtf8().size() >= budget / 2) {
      base = name;
      ext.clear();
    }
    base = cutToUtf8(base, budget - ext.toUtf8().size());
    while (!base.isEmpty() && (base.endsWith(u'.') || base.endsWith(u' '))) base.chop(1);
    if (base.isEmpty()) base = QStringLiteral("file");
    name = base + ext;
  }
  return nameRulesAfterCuts(name, 200, budget);
#else
  return nameRulesAfterCuts(name, 200, std::numeric_limits<qsizetype>::max());
#endif
}

QCoro::Task<QString> FileTransfers::reserveName(QString name) {
  files::makeDirs(_downloadDir);
  co_return chat_node::reserveUniqueFile(_downloadDir, name);
}

QString chat_node::reserveUniqueFile(const QString& folder, const QString& name) {
  const auto [base, ext] = splitExtension(name);
  const QDir dir(folder);
  for (int i = 0;; ++i) {
    QString candidate = name;
    if (i > 0) {
      const QString suffix = QStringLiteral(" (") + QString::number(i) + u')' + ext;
      candidate = base + suffix;
      if (candidate.toUtf8().size() > kNameMaxBytes)
        candidate = cutToUtf8(base, kNameMaxBytes - suffix.toUtf8().size()) + suffix;
    }
    const QString path = dir.filePath(candidate);
    try {
      files::File created = files::File::createExclusive(path);
      created.close();
      return path;
    } catch (const files::FileError& error) {
      // Only a taken name moves on; any other error would repeat for every number.
      if (error.errorCode() != EEXIST || i >= 10'000) throw;
    }
  }
}
