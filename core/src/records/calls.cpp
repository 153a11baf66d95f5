/*
 * Builds the call messages as JSON, checks the form of received ones, and turns calls and their
 * enumerations into names and display text. Each builder starts from withCid, which sets the kind
 * and the call id before the keys of that kind. For the way back, isWellFormed picks the required
 * keys by kind, and mediaFromName and reasonFromName read the text values as enumerations. No
 * function changes a session or keeps anything between calls, so callSummary depends only on the
 * session, the direction and the `now` it is given.
 */
#include "records/calls.h"

#include <array>
#include <string_view>

#include "wire/messages.h"
#include "wire/protocol.h"

namespace {

Json withCid(const char* kind, const QString& cid) {
  Json m = messages::make(kind);
  m["cid"] = json::toStd(cid);
  return m;
}

bool startsWith(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::string_view(text).substr(0, prefix.size()) == prefix;
}

// The value under the key, or null when the key is missing.
const Json& valueOf(const Json& message, std::string_view key) {
  // The function returns a reference, so the null for a missing key has to outlive the call.
  // Callers see a missing key and an explicit null as the same value.
  static const Json none;
  const Json* value = json::member(message, key);
  return value ? *value : none;
}

// The length counts UTF-16 code units, not the UTF-8 bytes of the std::string: "v=0" followed by
// 20,000 "é" is 40,003 bytes but 20,003 units, so it passes the limit of 32,768.
bool isSdp(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return startsWith(text, "v=0") && json::utf16Length(text) <= CallMessages::maxSdpLength;
}

// Accepts the bare candidate and the same line written as an SDP attribute ("a=" in front). A
// length of exactly 1,024 units still passes.
bool isCandidate(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  const qsizetype length = json::utf16Length(text);
  if (length < 1 || length > CallMessages::maxCandidateLength) return false;
  return startsWith(text, "candidate:") || startsWith(text, "a=candidate:");
}

// Null passes because ice leaves the key out when it has no mid, and valueOf turns the missing key
// into null.
bool isMid(const Json& value) {
  if (value.is_null()) return true;
  return value.is_string() && json::utf16Length(value.get_ref<const std::string&>()) <= CallMessages::maxMidLength;
}

// Optional like the mid. When present it must be an integer from 0 to 15, both ends included.
bool isLineIndex(const Json& value) {
  if (value.is_null()) return true;
  const std::optional<qint64> n = json::asInt(value);
  return n && *n >= 0 && *n <= CallMessages::maxLineIndex;
}

// The reasons reasonFromName searches. One that is added to the enumeration but not here is still
// sent by end, yet reads back as hangUp.
constexpr std::array<CallEndReason, 7> kReasons{
    CallEndReason::hangUp, CallEndReason::declined, CallEndReason::busy,     CallEndReason::missed,
    CallEndReason::failed, CallEndReason::timeout,  CallEndReason::cancelled};

}  // namespace

std::chrono::milliseconds CallSession::duration(models::Time now) const {
  if (!connectedAt || now <= *connectedAt) return std::chrono::milliseconds(0);
  // Rounds down, so a started millisecond is not counted. The guard above has already ruled out a
  // negative difference.
  return std::chrono::floor<std::chrono::milliseconds>(now - *connectedAt);
}

Json CallMessages::offer(const QString& cid, CallMedia media, const QString& sdp) {
  Json m = withCid(messages::kind::callOffer, cid);
  m["media"] = json::toStd(calls::mediaName(media));
  m["sdp"] = json::toStd(sdp);
  return m;
}

Json CallMessages::answer(const QString& cid, const QString& sdp) {
  Json m = withCid(messages::kind::callAnswer, cid);
  m["sdp"] = json::toStd(sdp);
  return m;
}

Json CallMessages::ice(const QString& cid, const QString& cand, const std::optional<QString>& mid,
                       std::optional<int> idx) {
  Json m = withCid(messages::kind::callIce, cid);
  m["cand"] = json::toStd(cand);
  // An absent mid or index leaves its key out instead of writing null; isWellFormed accepts either
  // form.
  if (mid) m["mid"] = json::toStd(*mid);
  if (idx) m["idx"] = *idx;
  return m;
}

Json CallMessages::state(const QString& cid, bool mic, bool cam) {
  Json m = withCid(messages::kind::callState, cid);
  m["mic"] = mic;
  m["cam"] = cam;
  return m;
}

Json CallMessages::ring(const QString& cid) { return withCid(messages::kind::callRing, cid); }

Json CallMessages::busy(const QString& cid) { return withCid(messages::kind::callBusy, cid); }

Json CallMessages::end(const QString& cid, CallEndReason reason) {
  Json m = withCid(messages::kind::callEnd, cid);
  m["why"] = json::toStd(calls::reasonName(reason));
  return m;
}

// Goes from the general to the particular: object, call id, kind, then the keys that kind needs.
// Extra keys do not make a message fail.
bool CallMessages::isWellFormed(const Json& message) {
  if (!message.is_object()) return false;
  if (!protocol::isUuid(valueOf(message, "cid"))) return false;
  const Json& kind = valueOf(message, "t");
  // get_ref throws on a value of another type, so this test must come before it to keep the
  // promise never to throw.
  if (!kind.is_string()) return false;
  const std::string& t = kind.get_ref<const std::string&>();
  if (t == messages::kind::callOffer)
    return calls::mediaFromName(valueOf(message, "media")) && isSdp(valueOf(message, "sdp"));
  if (t == messages::kind::callAnswer) return isSdp(valueOf(message, "sdp"));
  if (t == messages::kind::callIce)
    return isCandidate(valueOf(message, "cand")) && isMid(valueOf(message, "mid")) &&
           isLineIndex(valueOf(message, "idx"));
  if (t == messages::kind::callState)
    return valueOf(message, "mic").is_boolean() && valueOf(message, "cam").is_boolean();
  if (t == messages::kind::callRing || t == messages::kind::callBusy) return true;
  if (t == messages::kind::callEnd) {
    // Any text passes, even one that names no known reason: reasonFromName reads it as hangUp, so
    // the message still ends the call.
    const Json& why = valueOf(message, "why");
    return why.is_null() || why.is_string();
  }
  return false;
}

// Compares against reasonName instead of a second list of spellings, so both directions stay in
// step. The match is exact: "Busy" gives hangUp.
CallEndReason CallMessages::reasonFromName(const Json& value) {
  if (!value.is_string()) return CallEndReason::hangUp;
  const QString name = json::toQString(value.get_ref<const std::string&>());
  for (CallEndReason reason : kReasons)
    if (calls::reasonName(reason) == name) return reason;
  return CallEndReason::hangUp;
}

namespace calls {

std::optional<CallMedia> mediaFromName(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& name = value.get_ref<const std::string&>();
  if (name == "audio") return CallMedia::audio;
  if (name == "video") return CallMedia::video;
  return std::nullopt;
}

// A call that connected shows its duration and not its end reason. 125,900 ms become 125 s, so "2
// phút 5 giây"; 59,999 ms give "59 giây". Minutes are not folded into hours: 3,725 s read "62 phút
// 5 giây".
QString callSummary(const CallSession& call, bool outgoing, models::Time now) {
  QString text = call.media == CallMedia::video ? QStringLiteral("Cuộc gọi video") : QStringLiteral("Cuộc gọi thoại");
  if (call.connectedAt) {
    const qint64 seconds = call.duration(now).count() / 1000;
    const qint64 minutes = seconds / 60;
    const qint64 rest = seconds % 60;
    text += QStringLiteral(" · ");
    if (minutes > 0) text += QString::number(minutes) + QStringLiteral(" phút ");
    text += QString::number(rest) + QStringLiteral(" giây");
    return text;
  }
  // A call without an end reason is worded like hangUp, which shares the direction-dependent text
  // after the switch with cancelled.
  switch (call.endReason.value_or(CallEndReason::hangUp)) {
    case CallEndReason::declined:
      return text + (outgoing ? QStringLiteral(" · bị từ chối") : QStringLiteral(" · bạn đã từ chối"));
    case CallEndReason::busy:
      return text + QStringLiteral(" · máy bên kia đang bận");
    case CallEndReason::missed:
      return text + (outgoing ? QStringLiteral(" · không trả lời") : QStringLiteral(" · bạn đã bỏ lỡ"));
    case CallEndReason::timeout:
      return text + QStringLiteral(" · không kết nối được");
    case CallEndReason::failed:
      return text + QStringLiteral(" · lỗi kết nối");
    case CallEndReason::hangUp:
    case CallEndReason::cancelled:
      break;
  }
  return text + (outgoing ? QStringLiteral(" · đã hủy") : QStringLiteral(" · bị hủy"));
}

// Both sides run this with the ids swapped, so for two different ids exactly one side yields: own
// "b2" against caller "a1" gives true, and the other side gets false.
bool shouldYieldToIncomingCall(const QString& ownId, const QString& callerId) { return ownId > callerId; }

QString mediaName(CallMedia media) {
  return media == CallMedia::video ? QStringLiteral("video") : QStringLiteral("audio");
}

QString stateName(CallState state) {
  switch (state) {
    case CallState::calling:
      return QStringLiteral("calling");
    case CallState::ringing:
      return QStringLiteral("ringing");
    case CallState::active:
      return QStringLiteral("active");
    case CallState::ended:
      return QStringLiteral("ended");
  }
  // Reached only by a value outside the enumeration. Without a default case, a compiler that
  // checks enum switches can report an enumerator that has no name yet.
  return {};
}

// These spellings go out in the "why" of end. Changing one makes a peer that knows only the former
// spelling read hangUp.
QString reasonName(CallEndReason reason) {
  switch (reason) {
    case CallEndReason::hangUp:
      return QStringLiteral("hangUp");
    case CallEndReason::declined:
      return QStringLiteral("declined");
    case CallEndReason::busy:
      return QStringLiteral("busy");
    case CallEndReason::missed:
      return QStringLiteral("missed");
    case CallEndReason::failed:
      return QStringLiteral("failed");
    case CallEndReason::timeout:
      return QStringLiteral("timeout");
    case CallEndReason::cancelled:
      return QStringLiteral("cancelled");
  }
  return {};
}

QString eventKindName(CallEventKind kind) {
  switch (kind) {
    case CallEventKind::started:
      return QStringLiteral("started");
    case CallEventKind::incoming:
      return QStringLiteral("incoming");
    case CallEventKind::ringing:
      return QStringLiteral("ringing");
    case CallEventKind::answered:
      return QStringLiteral("answered");
    case CallEventKind::accepted:
      return QStringLiteral("accepted");
    case CallEventKind::candidate:
      return QStringLiteral("candidate");
    case CallEventKind::peerState:
      return QStringLiteral("peerState");
    case CallEventKind::ended:
      return QStringLiteral("ended");
  }
  return {};
}

}  // namespace calls
