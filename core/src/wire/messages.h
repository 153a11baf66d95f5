#pragma once
// The control messages that peers exchange over a secure channel: a JSON object whose key
// "t" names its kind; the other keys depend on the kind.
//
// Every kind has one name here, so the senders, the node's dispatch table and the handlers
// spell it the same way. The messages that belong to the link itself and to direct text,
// receipts, typing and pins are built and checked here; the kinds of a part with a record
// of its own (calls, groups, relay mail, reactions, avatars, files) are built beside that
// part from these names.
//
// Builders write their keys in a fixed order (Json keeps the order of insertion), which is
// the order peers have always received. The read steps refuse what the handlers have
// always refused: a value that is missing or of the wrong type where the kind requires it.
#include <QString>
#include <optional>
#include <string>

#include "json.h"

namespace messages {

// The key that names the kind.
inline constexpr char kindKey[] = "t";

namespace kind {
// The link and direct text.
inline constexpr char ping[] = "ping";
inline constexpr char pong[] = "pong";
inline constexpr char text[] = "msg";
inline constexpr char ack[] = "ack";
inline constexpr char recall[] = "recall";
inline constexpr char recallAck[] = "recall-ack";
inline constexpr char nameNew[] = "name-new";
// Read receipts, typing and pins.
inline constexpr char pin[] = "pin";
inline constexpr char pinAck[] = "pin-ack";
inline constexpr char typing[] = "typing";
inline constexpr char seen[] = "seen";
// Reactions.
inline constexpr char reaction[] = "rx";
inline constexpr char reactionAck[] = "rx-ack";
// Direct files (the chunks themselves are binary records without a kind).
inline constexpr char fileOffer[] = "file-offer";
inline constexpr char fileAccept[] = "file-accept";
inline constexpr char fileDecline[] = "file-decline";
inline constexpr char fileStart[] = "file-start";
inline constexpr char fileEnd[] = "file-end";
inline constexpr char fileDone[] = "file-done";
inline constexpr char fileCancel[] = "file-cancel";
// Calls.
inline constexpr char callOffer[] = "call-offer";
inline constexpr char callAnswer[] = "call-answer";
inline constexpr char callIce[] = "call-ice";
inline constexpr char callRing[] = "call-ring";
inline constexpr char callBusy[] = "call-busy";
inline constexpr char callState[] = "call-state";
inline constexpr char callEnd[] = "call-end";
// Groups.
inline constexpr char groupInfo[] = "ginfo";
inline constexpr char groupInfoRequest[] = "ginfo-req";
inline constexpr char groupSync[] = "gsync";
inline constexpr char groupDigest[] = "gsyncd";
inline constexpr char groupMessage[] = "gmsg";
inline constexpr char groupAck[] = "gack";
inline constexpr char groupFileGet[] = "gfile-get";
inline constexpr char groupFileMiss[] = "gfile-miss";
inline constexpr char groupPictureGet[] = "gpic-get";
inline constexpr char groupPicture[] = "gpic";
// Relay mailbox between peers.
inline constexpr char relayPut[] = "relay-put";
inline constexpr char relayDeliver[] = "relay-deliver";
inline constexpr char relayAck[] = "relay-ack";
inline constexpr char relayOk[] = "relay-ok";
// Avatars.
inline constexpr char avatar[] = "avatar";
inline constexpr char avatarGet[] = "avatar-get";
inline constexpr char avatarNew[] = "avatar-new";
}  // namespace kind

// {"t": kind}, the start of every control message.
Json make(const char* kind);
// The kind of a control message, or nothing when "t" is missing or not a string (or the
// message is no object).
std::optional<std::string> kindOf(const Json& message);

// ---- the link ----

// {"t": "ping"} and its answer {"t": "pong"}.
Json ping();
Json pong();

// ---- direct text ----

// {"t": "msg", "id", "ts", "text"}; the item's extras ("reply", "mentions", "fwd", "card")
// follow, added by the sender.
Json text(const QString& id, qint64 tsMs, const QString& text);
// A received "msg": an "id" that is a UUID and a "text" string of at most maxLength UTF-16
// units. Anything else is dropped without an answer. The optional keys are read by the
// handler.
struct TextIn {
  QString id;
  QString text;
};
std::optional<TextIn> readText(const Json& message, qsizetype maxLength);

// {"t": "ack", "id"}: delivery of a direct text.
Json ack(const QString& id);
// The "id" of a received "ack". Raises when it is missing or no string: the handling
// fails and costs one warning.
QString ackId(const Json& message);

// {"t": "recall", "id": target, "marker"}: the sender recalls one of its messages; the
// marker is the sender's own item that waits for "recall-ack".
Json recall(const QString& target, const QString& marker);
// A received "recall": "id" may be missing (only the marker is answered) but, when
// present, must be a string, else the message is dropped.
struct RecallIn {
  std::optional<QString> target;
  std::optional<QString> marker;
};
std::optional<RecallIn> readRecall(const Json& message);

// {"t": "recall-ack", "marker"}.
Json recallAck(const QString& marker);
// The "marker" of a "recall-ack" or a "pin-ack", when it is a string.
std::optional<QString> markerOf(const Json& message);

// {"t": "name-new", "name"}: the sender's new name, proven by the link it comes on.
Json nameNew(const QString& name);
// The "name" of a "name-new", when it is a string.
std::optional<QString> newName(const Json& message);

// ---- pins, read receipts, typing ----

// {"t": "pin", "id": target, "on", "marker", "ts"}.
Json pin(const QString& target, bool on, const QString& marker, qint64 tsMs);
// A received "pin": "id" and "marker" UUIDs and "on" a boolean, else dropped. ts is the
// raw "ts" (null when missing), read by the handler.
struct PinIn {
  QString target;
  QString marker;
  bool on = false;
  Json ts;
};
std::optional<PinIn> readPin(const Json& message);

// {"t": "pin-ack", "marker"}.
Json pinAck(const QString& marker);

// {"t": "seen", "id", "ts"}: the user read the conversation up to the peer's item id.
Json seen(const QString& id, qint64 tsMs);

// {"t": "typing", "on"} and, in a group, "gid".
Json typing(bool on, const std::optional<QString>& gid);
// A received "typing": "on" a boolean and "gid", when present, a UUID; else dropped.
struct TypingIn {
  bool on = false;
  std::optional<QString> gid;
};
std::optional<TypingIn> readTyping(const Json& message);

// ---- files ----

// {"t": kind, "fid"}: every direct file kind starts so (the offer adds its keys).
Json file(const char* kind, const QString& fid);

}  // namespace messages
