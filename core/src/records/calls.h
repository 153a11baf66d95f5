#pragma once
// The vocabulary of call signalling: the record of one call (CallSession), its
// enumerations and the step the node reports to the user interface (CallEvent).
// Only the enumerations' names ever leave the process.
#include <QString>
#include <chrono>
#include <memory>
#include <optional>

#include "json.h"
#include "records/models.h"

enum class CallMedia { audio, video };
enum class CallState { calling, ringing, active, ended };
enum class CallEndReason { hangUp, declined, busy, missed, failed, timeout, cancelled };
enum class CallEventKind { started, incoming, ringing, answered, accepted, candidate, peerState, ended };

// One call. The node changes it in place; the user interface only reads it.
class CallSession {
 public:
  CallSession(QString cid, bool incoming, CallMedia media, QString peer, CallState state)
      : cid(std::move(cid)), peer(std::move(peer)), media(media), incoming(incoming), state(state) {}

  QString cid;   // lower-case UUID made by the caller
  QString peer;  // the other side's peer id
  CallMedia media;
  bool incoming;  // offered by the peer
  CallState state;
  std::optional<models::Time> connectedAt;
  bool mic = true;  // the peer's microphone
  bool cam = true;  // the peer's camera
  std::optional<CallEndReason> endReason;

  bool isLive() const { return state != CallState::ended; }
  // The time since connectedAt at `now`; zero for a call that never connected (and for a
  // `now` before it).
  std::chrono::milliseconds duration(models::Time now) const;
};

// One step of a call as the node reports it.
struct CallEvent {
  CallEventKind kind;
  std::shared_ptr<CallSession> call;
  std::optional<QString> sdp;
  std::optional<QString> cand;
  std::optional<QString> mid;
  std::optional<int> idx;
};

// The seven call messages: builders (keys in wire order; they copy their arguments and
// never fail) and the validator every received call message passes first.
class CallMessages {
 public:
  CallMessages() = delete;

  // Longest SDP text and ICE candidate line, in UTF-16 code units.
  static constexpr qsizetype maxSdpLength = 32'768;
  static constexpr qsizetype maxCandidateLength = 1'024;
  static constexpr qsizetype maxMidLength = 16;
  static constexpr int maxLineIndex = 15;

  static Json offer(const QString& cid, CallMedia media, const QString& sdp);
  static Json answer(const QString& cid, const QString& sdp);
  static Json ice(const QString& cid, const QString& cand, const std::optional<QString>& mid = std::nullopt,
                  std::optional<int> idx = std::nullopt);
  // The sender's own microphone and camera.
  static Json state(const QString& cid, bool mic, bool cam);
  static Json ring(const QString& cid);
  static Json busy(const QString& cid);
  static Json end(const QString& cid, CallEndReason reason);

  // A call message of one of the seven kinds with every key it needs in its form. Never
  // throws, whatever the value.
  static bool isWellFormed(const Json& message);
  // The reason a received "why" names: hangUp for anything that is not the exact name of
  // a reason (a value that is not text included).
  static CallEndReason reasonFromName(const Json& value);
};

namespace calls {

// "audio" and "video"; nothing for any other value, text or not.
std::optional<CallMedia> mediaFromName(const Json& value);

// The text of the conversation item that records a finished call ("Cuộc gọi video · 2 phút
// 5 giây"); `now` is the moment of the summary, for the duration of a connected call.
QString callSummary(const CallSession& call, bool outgoing, models::Time now);

// Of two calls that cross between the same two peers, the one placed by the lower peer id
// goes on: true when the own id compares greater than the caller's.
bool shouldYieldToIncomingCall(const QString& ownId, const QString& callerId);

QString mediaName(CallMedia media);
QString stateName(CallState state);
QString reasonName(CallEndReason reason);
QString eventKindName(CallEventKind kind);

}  // namespace calls
