#pragma once
// The media engine of calls, as the call controller sees it: peer connections with their
// descriptions, candidates and state, captured streams with their tracks, and the frames
// a stream delivers to the video renderers. The GStreamer engine implements it; tests use
// a scripted engine.
//
// Every operation runs on the event loop. A failing operation throws CallEngineError.
#include <QList>
#include <QObject>
#include <QString>
#include <QVideoFrame>
#include <functional>
#include <memory>
#include <optional>
#include <qcorotask.h>
#include <stdexcept>

#include "json.h"

class CallEngineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace call_engine {

// (candidate text, media id or none, media line index or none)
struct IceCandidate {
  QString candidate;
  std::optional<QString> mid;
  std::optional<int> index;
};

// (type "offer" or "answer", SDP text that may be absent)
struct SessionDescription {
  QString type;
  std::optional<QString> sdp;
};

enum class ConnectionState { fresh, connecting, connected, disconnected, failed, closed };

// What a check of the devices found: which of those asked for work, and why the others do
// not (for the log).
struct Devices {
  bool microphone = false;
  bool camera = false;
  QString problem;
};

class MediaTrack {
 public:
  virtual ~MediaTrack() = default;
  // "audio" or "video".
  virtual QString kind() const = 0;
  virtual bool enabled() const = 0;
  virtual void setEnabled(bool on) = 0;
  virtual QCoro::Task<void> stop() = 0;
  // Front and back camera of a video track.
  virtual QCoro::Task<void> switchCamera() = 0;
};
using TrackPtr = std::shared_ptr<MediaTrack>;

// A stream of tracks. Its video reaches the renderers through videoFrame (the frame and
// the rotation in degrees the source reports).
class MediaStream : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~MediaStream() override = default;
  virtual QString id() const = 0;
  // All tracks, in the stream's order.
  virtual QList<TrackPtr> tracks() const = 0;
  QList<TrackPtr> audioTracks() const { return _ofKind(QStringLiteral("audio")); }
  QList<TrackPtr> videoTracks() const { return _ofKind(QStringLiteral("video")); }
  virtual QCoro::Task<void> dispose() = 0;

 Q_SIGNALS:
  void videoFrame(const QVideoFrame& frame, int rotationDegrees);

 private:
  QList<TrackPtr> _ofKind(const QString& kind) const;
};
using StreamPtr = std::shared_ptr<MediaStream>;

// The three callbacks of a connection. They run on the event loop whenever the engine
// reports; a connection calls none of them once clearHandlers() returned.
struct ConnectionHandlers {
  std::function<void(IceCandidate)> onLocalCandidate;
  std::function<void(QList<StreamPtr> streams, QString kind)> onRemoteTrack;
  std::function<void(ConnectionState)> onState;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  virtual QCoro::Task<SessionDescription> createOffer() = 0;
  virtual QCoro::Task<SessionDescription> createAnswer() = 0;
  virtual QCoro::Task<void> setLocalDescription(SessionDescription description) = 0;
  virtual QCoro::Task<void> setRemoteDescription(SessionDescription description) = 0;
  // Null while none is set.
  virtual QCoro::Task<std::optional<SessionDescription>> remoteDescription() = 0;
  virtual QCoro::Task<void> addCandidate(IceCandidate candidate) = 0;
  virtual QCoro::Task<void> addTrack(TrackPtr track, StreamPtr stream) = 0;
  virtual ConnectionState state() const = 0;
  // Why the connection failed, as far as the engine knows ("" when it does not).
  virtual QString failure() const = 0;
  virtual void setHandlers(ConnectionHandlers handlers) = 0;
  virtual void clearHandlers() = 0;
  virtual QCoro::Task<void> close() = 0;
  virtual QCoro::Task<void> dispose() = 0;
};
using ConnectionPtr = std::shared_ptr<PeerConnection>;

class CallEngine {
 public:
  virtual ~CallEngine() = default;
  // configuration: {"iceServers": [...], "sdpSemantics": "unified-plan"}. The ICE servers
  // hold relay credentials: an engine never logs them.
  virtual QCoro::Task<ConnectionPtr> createConnection(Json configuration) = 0;
  // constraints: {"audio": true, "video": false | {"facingMode", "width", "height"}}. The
  // stream holds what the machine has: a video call without a camera gets one without a
  // video track (its connection still receives the peer's picture); without a microphone
  // the capture fails.
  virtual QCoro::Task<StreamPtr> getUserMedia(Json constraints) = 0;
  // Starts the devices the constraints ask for, briefly and off the loop, and tells which
  // of them work; nothing is captured.
  virtual QCoro::Task<Devices> checkDevices(Json constraints) = 0;
  // Releases whatever the engine still holds; called once, synchronously, by the
  // controller's dispose.
  virtual void release() = 0;
};

QString stateName(ConnectionState state);

}  // namespace call_engine
