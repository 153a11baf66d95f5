#pragma once
// The vocabulary of call signalling: the record of one call (CallSession), its
// enumerations and the step the node reports to the user interface (CallEvent).
// Only the enumerations' names ever leave the process.
#include <QString>
#include <memory>
#include <optional>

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

namespace calls {

QString mediaName(CallMedia media);
QString stateName(CallState state);
QString reasonName(CallEndReason reason);
QString eventKindName(CallEventKind kind);

}  // namespace calls
