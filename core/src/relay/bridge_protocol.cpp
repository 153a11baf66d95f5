/*
 * Builds outgoing relay frames and splits incoming payloads into control objects or connection
 * data. Both builders hand their parts to frameOf, which writes the length prefix;
 * BridgeFrame::parse takes a payload whose prefix is already gone, so its first byte is the kind.
 */
#include "relay/bridge_protocol.h"

#include <QtEndian>
#include <cstring>
#include <string>

namespace bridge_protocol {

namespace {

// Frame header and payload in one buffer, without an intermediate payload copy.
QByteArray frameOf(char kind, QByteArrayView header, QByteArrayView body) {
  // The length counts the kind byte but not the prefix itself. Three data bytes give 1 + 4 + 3 = 8
  // in the prefix and a buffer of 12 bytes.
  const qint64 payloadSize = 1 + header.size() + body.size();
  QByteArray frame;
  frame.resize(protocol::frameHeaderSize + payloadSize);
  char* out = frame.data();
  qToBigEndian(static_cast<quint32>(payloadSize), out);
  out += protocol::frameHeaderSize;
  *out++ = kind;
  if (!header.isEmpty()) {
    std::memcpy(out, header.data(), static_cast<size_t>(header.size()));
    out += header.size();
  }
  if (!body.isEmpty()) std::memcpy(out, body.data(), static_cast<size_t>(body.size()));
  return frame;
}

}  // namespace

QByteArray bridgeControl(const Json& map) {
  const QByteArray text = protocol::encodeJson(map);
  return frameOf(kindControl, {}, text);
}

QByteArray bridgeData(quint32 sid, QByteArrayView data) {
  char number[4];
  qToBigEndian(sid, number);
  return frameOf(kindData, QByteArrayView(number, 4), data);
}

}  // namespace bridge_protocol

BridgeFrame BridgeFrame::parse(const protocol::ByteView& payload) {
  if (payload.isEmpty()) throw protocol::WireError("Empty bridge frame");
  const auto kind = static_cast<unsigned char>(payload.at(0));
  BridgeFrame frame;
  if (kind == bridge_protocol::kindControl) {
    // The kind byte is not part of the JSON text. A control payload of that byte alone leaves
    // empty text, which the parser refuses.
    Json value = json::parse(payload.stringView().substr(1));
    if (!value.is_object()) throw protocol::WireError("Bridge control must be an object");
    frame.control = std::move(value);
    frame.sid = -1;
    return frame;
  }
  if (kind == bridge_protocol::kindData) {
    if (payload.size() < bridge_protocol::dataHeaderSize) throw protocol::WireError("Short bridge data frame");
    // Widening to 64 bits keeps numbers above 2,147,483,647 positive, so none can be confused with
    // the -1 of a control frame.
    frame.sid = static_cast<qint64>(qFromBigEndian<quint32>(payload.data() + 1));
    // A payload of exactly five bytes gives an empty view, not a missing one.
    frame.data = payload.mid(bridge_protocol::dataHeaderSize);
    return frame;
  }
  throw protocol::WireError("Unknown bridge frame kind " + std::to_string(kind));
}
