#pragma once
// What travels on the one TCP link to the relay server (the bridge).
//
// Every unit is a frame (protocol::encodeFrame: 4-byte big-endian length, payload of at
// most protocol::maxFramePayload bytes) whose payload starts with a kind byte:
//   kind 0 (control): a UTF-8 JSON object whose kind is the member "t";
//   kind 1 (data):    the relayed connection's number, unsigned 32-bit big-endian, then
//                     the bytes of that connection (possibly none).
//
// Control vocabulary (members other than "t"):
//   relay → client: "hello" {challenge}; "ice" {ice}; "ready" {ice, roster, peers};
//     "online" {id, name}; "offline" {id}; "opened" {rid, sid, peer};
//     "incoming" {sid, peer}; "closed" {sid}; "error" {msg?, rid?};
//     "mbox-deliver" {env}; "mbox-ok"; "mbox-no"; "ping"; "pong".
//   client → relay: "auth" {v, id, pub, sig, name, token?}; "open" {rid, to};
//     "close" {sid}; "mbox-put" {env}; "mbox-ack" {id}; "ping"; "pong".
// The login signature covers labels::relayLogin followed by the decoded challenge.
#include "json.h"
#include "wire/protocol.h"

#include <QByteArray>
#include <QByteArrayView>
#include <optional>

namespace bridge_protocol {

inline constexpr char kindControl = 0;
inline constexpr char kindData = 1;
// Kind byte and connection number.
inline constexpr qsizetype dataHeaderSize = 5;

// The whole frame of a control message: encodeFrame(0x00 + encodeJson(map)). Raises only
// when the map cannot be written as JSON.
QByteArray bridgeControl(const Json& map);
// The whole frame of a data message: encodeFrame(0x01 + sid (u32 BE) + a copy of data).
QByteArray bridgeData(quint32 sid, QByteArrayView data);

}  // namespace bridge_protocol

// One parsed payload of the relay link.
struct BridgeFrame {
  // The object of a control payload; nothing for a data payload.
  std::optional<Json> control;
  // The connection number of a data payload (0 to 4,294,967,295); -1 for control.
  qint64 sid = -1;
  // The data of a data payload: a view into the payload, sharing its buffer.
  std::optional<protocol::ByteView> data;

  bool isControl() const { return control.has_value(); }

  // Parses one payload as cut by FrameDecoder. Raises protocol::WireError with
  // "Empty bridge frame", "Bridge control must be an object", "Short bridge data frame"
  // or "Unknown bridge frame kind <k>", and the JSON codec's json::ParseError for text
  // that is not strict UTF-8 or not JSON (protocol::WireError is a json::ParseError,
  // so catching the latter catches every refusal).
  static BridgeFrame parse(const protocol::ByteView& payload);
  static BridgeFrame parse(const QByteArray& payload) { return parse(protocol::ByteView(payload)); }
};
