/*
 * Checks and cleans text that comes from peers, turns bytes into JSON objects, and packs payloads
 * into length-prefixed frames and back. On the receiving side FrameDecoder::bind pulls chunks from
 * an input stream and lets DecoderState::cut slice them into frames. A frame is handed out as a
 * ByteView, which keeps its buffer alive: the input chunk itself when the frame lies whole within
 * it, or a buffer assembled for that frame when it does not. Bad JSON and oversized frames are
 * both raised as WireError.
 */
#include "wire/protocol.h"

#include <QtEndian>
#include <algorithm>
#include <cstring>
#include <memory>

namespace protocol {

namespace {

const QRegularExpression& uuidPattern() {
  // Compiled once, on first use. The anchored pattern must cover the whole text, and only
  // lower-case digits match.
  static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
      QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
  return pattern;
}

const QRegularExpression& peerIdPattern() {
  static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{40}")));
  return pattern;
}

// 32 hex digits and 4 dashes.
constexpr qsizetype uuidLength = 36;
constexpr qsizetype peerIdLength = 40;

bool matches(const QRegularExpression& pattern, const QString& text) { return pattern.match(text).hasMatch(); }

// Strings longer than the pattern can match are refused before any conversion.
bool matchesJson(const QRegularExpression& pattern, qsizetype length, const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  // This counts UTF-8 bytes, which is exact here: the patterns match ASCII only, so a matching
  // text has one byte per character.
  if (static_cast<qsizetype>(text.size()) != length) return false;
  return matches(pattern, json::toQString(text));
}

// Unicode White_Space, plus U+FEFF (which QString::trimmed keeps).
bool isTrimmedSpace(char16_t c) {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

constexpr qsizetype displayNameLimit = 60;

// The caller must make sure that 4 bytes can be read; they need no alignment.
quint32 readLength(const char* at) { return qFromBigEndian<quint32>(at); }

[[noreturn]] void frameTooLarge(quint32 length) {
  throw WireError("Frame too large: " + std::to_string(length) + " bytes");
}

}  // namespace

// ---- ByteView ----

ByteView::ByteView(QByteArray bytes) : _owner(std::move(bytes)), _offset(0), _length(_owner.size()) {}

ByteView::ByteView(QByteArray bytes, qsizetype offset, qsizetype length) : _owner(std::move(bytes)) {
  Q_ASSERT(offset >= 0 && length >= 0 && offset + length <= _owner.size());
  // Where assertions are compiled out, a bad range is cut to fit instead of reaching outside the
  // buffer: offset 8 and length 10 on 12 bytes give the last 4.
  _offset = std::clamp<qsizetype>(offset, 0, _owner.size());
  _length = std::clamp<qsizetype>(length, 0, _owner.size() - _offset);
}

ByteView ByteView::mid(qsizetype pos, qsizetype length) const {
  pos = std::clamp<qsizetype>(pos, 0, _length);
  const qsizetype left = _length - pos;
  // A negative length means up to the end, and too long a one is shortened: mid(4, 20) on a view
  // of 10 bytes gives 6.
  if (length < 0 || length > left) length = left;
  // Offsets are added up, so a view of a view refers straight to the same owner and copies no
  // bytes.
  return ByteView(_owner, _offset + pos, length);
}

QByteArray ByteView::toByteArray() const {
  // A view of the whole buffer hands out the shared array; a partial one costs a copy.
  if (_offset == 0 && _length == _owner.size()) return _owner;
  return QByteArray(data(), _length);
}

// Compares addresses, not content: equal bytes in another buffer do not count. constData() is used
// because it never detaches the array.
bool ByteView::sharesStorageWith(const QByteArray& bytes) const {
  const char* start = bytes.constData();
  return data() >= start && data() + _length <= start + bytes.size();
}

// ---- Frames ----

QByteArray encodeFrame(QByteArrayView payload) {
  // Left uninitialized because the header and the payload together overwrite every byte.
  QByteArray frame(frameHeaderSize + payload.size(), Qt::Uninitialized);
  qToBigEndian<quint32>(static_cast<quint32>(payload.size()), frame.data());
  // An empty payload may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!payload.isEmpty()) std::memcpy(frame.data() + frameHeaderSize, payload.data(), payload.size());
  return frame;
}

// ---- JSON ----

QByteArray encodeJson(const Json& map) { return json::dump(map); }

Json decodeJson(QByteArrayView bytes) {
  // json::parse refuses ill-formed UTF-8 anywhere in the text ("Invalid UTF-8 at byte
  // <i>") and malformed JSON.
  Json value;
  // Parser errors are turned into WireError with their text kept, so callers need to handle one
  // type for bad input.
  try {
    value = json::parse(std::string_view(bytes.data(), static_cast<size_t>(bytes.size())));
  } catch (const WireError&) {
    throw;
  } catch (const json::ParseError& e) {
    throw WireError(e.what());
  } catch (const nlohmann::json::exception& e) {
    throw WireError(e.what());
  }
  // Valid JSON such as 5 or [] is refused too, as messages are read by key.
  if (!value.is_object()) throw WireError("Expected a JSON object");
  return value;
}

Json decodeJson(const QByteArray& bytes) { return decodeJson(QByteArrayView(bytes)); }

// ---- Checks ----

bool isUuid(const Json& value) { return matchesJson(uuidPattern(), uuidLength, value); }
bool isUuid(const QString& value) { return value.size() == uuidLength && matches(uuidPattern(), value); }
bool isUuid(const char* value) { return value != nullptr && isUuid(QString::fromUtf8(value)); }

bool isPeerId(const Json& value) { return matchesJson(peerIdPattern(), peerIdLength, value); }
bool isPeerId(const QString& value) { return value.size() == peerIdLength && matches(peerIdPattern(), value); }
bool isPeerId(const char* value) { return value != nullptr && isPeerId(QString::fromUtf8(value)); }

QString cleanDisplayName(const QString& value) {
  QString text = value;
  for (QChar& c : text) {
    const char16_t u = c.unicode();
    // Done before trimming, so control characters at the ends go away as well: a tab, "Ann" and a
    // newline give "Ann". Those inside the name stay as spaces.
    if (u <= 0x1F || u == 0x7F) c = QLatin1Char(' ');
  }
  // The limit counts UTF-16 units and applies after trimming, so leading spaces do not use it up.
  return trimText(text).left(displayNameLimit);
}

QString trimText(const QString& text) {
  qsizetype start = 0;
  qsizetype end = text.size();
  while (start < end && isTrimmedSpace(text.at(start).unicode())) ++start;
  while (end > start && isTrimmedSpace(text.at(end - 1).unicode())) --end;
  // For a text of spaces only, start has reached end and the result is empty.
  return text.mid(start, end - start);
}

QString cleanDisplayName(const Json& value) {
  if (!value.is_string()) return QString();
  return cleanDisplayName(json::toQString(value.get_ref<const std::string&>()));
}

QString cleanDisplayName(const char* value) {
  return value == nullptr ? QString() : cleanDisplayName(QString::fromUtf8(value));
}

const QRegularExpression& tunnelInterface() {
  // Tests only the start of the name and ignores case, so both "utun3" and "TUN0" match.
  static const QRegularExpression pattern(QStringLiteral("^(utun|tun|tap|ppp|ipsec|wg|gif|stf)"),
                                          QRegularExpression::CaseInsensitiveOption);
  return pattern;
}

}  // namespace protocol

// ---- FrameDecoder ----

namespace {

using protocol::ByteView;

// The state of one binding. `chunk` is the input chunk being cut, `pos` the first byte
// not yet used. A frame that straddles chunks is assembled in `head` (its 4 header
// bytes) and `body` (its payload, grown as the bytes arrive, so that a peer announcing a
// large frame and sending little of it makes the binding hold little), and the finished
// frame spans the whole of its own buffer.
struct DecoderState {
  async::Stream<QByteArray> input;
  // Optional. It is read again for each header, so a changed value applies from the next header
  // on.
  FrameDecoder::Limit limit;
  QByteArray chunk;
  qsizetype pos = 0;
  bool assembling = false;
  QByteArray head;
  qsizetype bodyLength = -1;  // -1 while the header is incomplete
  QByteArray body;
  // Set by the cancel callback; a pull that was waiting for input checks it when it resumes.
  bool cancelled = false;

  qsizetype available() const { return chunk.size() - pos; }

  // Moves up to `want` bytes of the current chunk to the end of `to`.
  void take(QByteArray& to, qsizetype want) {
    const qsizetype n = std::min(want, available());
    // Also covers a want of 0, as for a frame with an empty payload.
    if (n <= 0) return;
    to.append(chunk.constData() + pos, n);
    pos += n;
  }

  // Drops the decoder's hold on a used-up chunk at once; frames cut from it keep the bytes alive
  // through their own views.
  void releaseUsedChunk() {
    if (pos >= chunk.size()) {
      chunk = QByteArray();
      pos = 0;
    }
  }

  // Forgets all buffered input but leaves cancelled as it is, so a cancelled binding stays ended.
  void reset() {
    chunk = QByteArray();
    pos = 0;
    assembling = false;
    head = QByteArray();
    bodyLength = -1;
    body = QByteArray();
  }

  qsizetype checkedLength(const char* header) const {
    const quint32 length = protocol::readLength(header);
    // The limit can only lower the maximum, never raise it above maxFramePayload.
    const qint64 most = limit ? std::min<qint64>(*limit, protocol::maxFramePayload) : protocol::maxFramePayload;
    if (length > most) protocol::frameTooLarge(length);
    return static_cast<qsizetype>(length);
  }

  void startBody(qsizetype length) {
    bodyLength = length;
    body = QByteArray();
  }

  // The next complete frame from what is buffered, or nothing when more input is needed.
  std::optional<ByteView> cut() {
    if (assembling) {
      // The header itself was split. If 2 of its bytes ended the last chunk, head holds them and
      // the other 2 are taken from this one.
      if (bodyLength < 0) {
        take(head, protocol::frameHeaderSize - head.size());
        if (head.size() < protocol::frameHeaderSize) {
          releaseUsedChunk();
          return std::nullopt;
        }
        // The length is checked before any payload is collected, so an oversized frame raises on
        // its header alone.
        startBody(checkedLength(head.constData()));
      }
      // Takes no more than the frame lacks, so the start of a following frame stays in the chunk.
      take(body, bodyLength - body.size());
      releaseUsedChunk();
      if (body.size() < bodyLength) return std::nullopt;
      ByteView frame(std::move(body));
      assembling = false;
      head = QByteArray();
      bodyLength = -1;
      body = QByteArray();
      return frame;
    }
    const qsizetype left = available();
    if (left >= protocol::frameHeaderSize) {
      const qsizetype length = checkedLength(chunk.constData() + pos);
      if (left >= protocol::frameHeaderSize + length) {
        // No copy: the view shares the chunk. In a 12-byte chunk with payloads of 3 and 1 bytes,
        // the first view starts at 4 and pos moves to 7; the second starts at 11 and pos reaches
        // 12, which releases the chunk.
        ByteView frame(chunk, pos + protocol::frameHeaderSize, length);
        pos += protocol::frameHeaderSize + length;
        releaseUsedChunk();
        return frame;
      }
      // Straddles into the next chunk: one copy of the payload, at its full size.
      assembling = true;
      pos += protocol::frameHeaderSize;
      // The header was read straight from the chunk and head stays empty. Setting bodyLength makes
      // the next call skip the header step.
      startBody(length);
      take(body, length);
    } else if (left > 0) {
      // Fewer than 4 bytes are left. bodyLength is still -1, so the next call goes on with the
      // header.
      assembling = true;
      head.reserve(protocol::frameHeaderSize);
      take(head, left);
    }
    releaseUsedChunk();
    return std::nullopt;
  }
};

}  // namespace

// Without a limit only maxFramePayload applies.
async::Stream<ByteView> FrameDecoder::bind(async::Stream<QByteArray> input) { return bind(std::move(input), nullptr); }

async::Stream<ByteView> FrameDecoder::bind(async::Stream<QByteArray> input, Limit limit) {
  // Each binding gets its own state, shared by the two callbacks below, so it lives as long as
  // either of them does.
  auto state = std::make_shared<DecoderState>();
  state->input = std::move(input);
  state->limit = std::move(limit);
  return async::Stream<ByteView>(
      [state]() -> QCoro::Task<std::optional<ByteView>> {
        for (;;) {
          if (state->cancelled) co_return std::nullopt;
          // Buffered frames go out before more input is asked for. When cut() returns nothing it
          // has used up the whole chunk, so replacing the chunk below loses no bytes.
          if (auto frame = state->cut()) co_return frame;
          auto chunk = co_await state->input.next();
          // Cancelling may happen during the wait; a chunk that still arrives is then dropped.
          if (state->cancelled || !chunk) {
            state->reset();  // end of input: an unfinished frame is dropped
            co_return std::nullopt;
          }
          if (chunk->isEmpty()) continue;
          state->chunk = std::move(*chunk);
          state->pos = 0;
        }
      },
      [state]() {
        // Set before the input is cancelled, so a pull that this wakes up already sees it and
        // ends.
        state->cancelled = true;
        state->reset();
        state->input.cancel();
      });
}
