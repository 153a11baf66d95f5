#pragma once
// The lowest layer of the peer protocol and of the relay link, and the value checks
// every message handler applies to received JSON.
//
// Frames: a 4-byte big-endian unsigned payload length followed by the payload. A
// receiver accepts payloads of at most maxFramePayload bytes; encodeFrame does not
// check it (the receiving side ends the link instead).
//
// `protocol`: 4-byte big-endian length frames (`encodeFrame`, `FrameDecoder::bind`), the wire JSON codec, the id
// checks, `cleanDisplayName` and `trimText`, the tunnel-interface pattern. The decoder hands out `protocol::ByteView`s
// that share the receive chunk; only a frame that straddles chunks is copied. It pulls its input only as fast as its
// consumer asks
#include "async.h"
#include "json.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QRegularExpression>
#include <QString>
#include <stdexcept>

namespace protocol {

// The largest payload a receiver accepts (that value included).
inline constexpr qint64 maxFramePayload = 1'048'576;
inline constexpr qsizetype frameHeaderSize = 4;

// Raised by the frame decoder ("Frame too large: <n> bytes") and by decodeJson
// (malformed UTF-8, malformed JSON, "Expected a JSON object"). It is a json::ParseError,
// so code that catches the codec's error catches this one too.
class WireError : public json::ParseError {
 public:
  using json::ParseError::ParseError;
};

// Read-only bytes that share ownership of the buffer they lie in: a frame cut from a
// received chunk keeps that chunk alive and points into it, without a copy. Copying a
// ByteView copies a reference, never the bytes. Code that keeps a small frame for long
// should keep toByteArray() of it instead, so the whole chunk can be freed.
class ByteView {
 public:
  ByteView() = default;
  // The whole of bytes (shares them).
  explicit ByteView(QByteArray bytes);
  // bytes[offset, offset + length); the range must lie inside bytes.
  ByteView(QByteArray bytes, qsizetype offset, qsizetype length);

  const char* data() const { return _owner.constData() + _offset; }
  const char* constData() const { return data(); }
  qsizetype size() const { return _length; }
  bool isEmpty() const { return _length == 0; }
  char at(qsizetype i) const { return data()[i]; }
  char operator[](qsizetype i) const { return at(i); }
  const char* begin() const { return data(); }
  const char* end() const { return data() + _length; }

  QByteArrayView view() const { return QByteArrayView(data(), _length); }
  operator QByteArrayView() const { return view(); }
  std::string_view stringView() const { return std::string_view(data(), static_cast<size_t>(_length)); }

  // A part of this view (shares the same buffer). Positions are clamped to the view.
  ByteView mid(qsizetype pos, qsizetype length = -1) const;

  // The bytes as a QByteArray. No copy when the view spans its whole buffer; otherwise
  // a copy of the range.
  QByteArray toByteArray() const;

  // The buffer this view lies in, and where.
  const QByteArray& buffer() const { return _owner; }
  qsizetype offset() const { return _offset; }
  // True when this view's bytes lie inside the storage of `bytes` (no copy was made).
  bool sharesStorageWith(const QByteArray& bytes) const;

  friend bool operator==(const ByteView& a, const ByteView& b) { return a.view() == b.view(); }
  friend bool operator==(const ByteView& a, const QByteArray& b) { return a.view() == QByteArrayView(b); }

 private:
  QByteArray _owner;
  qsizetype _offset = 0;
  qsizetype _length = 0;
};

// A frame: 4 + n bytes, n as unsigned 32-bit big-endian, then a copy of the payload.
// (Takes a QByteArray, a ByteView or any other byte view.)
QByteArray encodeFrame(QByteArrayView payload);

// The compact UTF-8 JSON text of an object (no white space, members in insertion
// order). Raises when a value cannot be written (a string that is not valid UTF-8).
QByteArray encodeJson(const Json& map);

// Strict UTF-8 decoding and JSON parsing; the result must be a JSON object. Raises
// WireError otherwise ("Expected a JSON object" for valid JSON of another kind).
Json decodeJson(const QByteArray& bytes);
Json decodeJson(QByteArrayView bytes);
inline Json decodeJson(const ByteView& bytes) { return decodeJson(bytes.view()); }

// True exactly when the value is a string matching the lower-case UUID pattern
// (anchored at the very end: a trailing line feed fails). Never raises.
bool isUuid(const Json& value);
bool isUuid(const QString& value);
bool isUuid(const char* value);
// The same for a peer id: 40 lower-case hexadecimal digits.
bool isPeerId(const Json& value);
bool isPeerId(const QString& value);
bool isPeerId(const char* value);

// The sanitised display name of a value received from outside: "" for a non-string;
// control characters (U+0000..U+001F, U+007F) become spaces; leading and trailing white
// space (Unicode White_Space and U+FEFF) is removed; at most 60 UTF-16 code units are
// kept. Never raises.
// The text without Unicode white space and byte-order marks (which QString::trimmed keeps)
// at either end.
QString trimText(const QString& text);
QString cleanDisplayName(const Json& value);
QString cleanDisplayName(const QString& value);
QString cleanDisplayName(const char* value);

// Interface names that discovery treats as tunnels: matches at the start of the name,
// case-insensitive ("utun3", "TAP-Windows", "wg0", "PPP adapter"). Created on first use.
const QRegularExpression& tunnelInterface();

}  // namespace protocol

// Cuts a stream of byte chunks into frame payloads. Every consumer binds its own
// stream. The binding reads its input only when its consumer asks for the next frame,
// so a slow consumer holds the sender back.
//
// - A frame that lies inside one chunk is handed out as a view into that chunk; only a
//   frame that straddles chunks is copied into a buffer of its own (toByteArray() of it
//   is free). That buffer grows with the bytes that arrive, never ahead of them: a header
//   that announces a large payload costs nothing until the payload is really sent.
// - A header announcing more than the limit (protocol::maxFramePayload unless the
//   consumer gave a smaller one) raises protocol::WireError "Frame too large: <n>
//   bytes" as soon as the 4 header bytes are in; the frame stream then ends and the
//   input is cancelled.
// - An error of the input is passed on and ends the frame stream.
// - When the input ends, the frame stream ends; bytes of an unfinished frame are dropped.
// - Cancelling the frame stream cancels the input.
class FrameDecoder {
 public:
  // The largest payload the binding accepts. The consumer may change the value between
  // two frames: it applies from the next header read (the peer channel's hello has a small
  // limit of its own, the records after it the full one).
  using Limit = std::shared_ptr<qint64>;

  static async::Stream<protocol::ByteView> bind(async::Stream<QByteArray> input);
  static async::Stream<protocol::ByteView> bind(async::Stream<QByteArray> input, Limit limit);
};
