#pragma once
// The pieces under the GStreamer call engine: the one-time set-up of GStreamer, element
// making, the check of a microphone or camera, the gate through which GStreamer threads
// hand work to the event loop, the conversion of a decoded sample into a QVideoFrame,
// frame stamps, and the engine's streams and tracks.
#include <QObject>
#include <QVideoFrame>
#include <atomic>
#include <functional>
#include <gst/gst.h>
#include <memory>
#include <mutex>
#include <optional>

#include "call_engine.h"

namespace gst_media {

// gst_init, once per process.
void ensureInit();
// A new element of the factory; CallEngineError when the factory is not installed.
GstElement* make(const char* factory, const char* name = nullptr);

// A source from its description, one element with its properties as gst-launch writes it
// ("pulsesrc", "v4l2src device=/dev/video1"); CallEngineError when it cannot be made.
GstElement* makeSource(const QString& description);

// How long a started source may take to deliver its first buffer.
inline constexpr int kSourceCheckMs = 3'000;
// Starts the source of that description in a pipeline of its own until its first buffer
// arrives, then stops it: nothing when it works, else why not (it cannot be made, does not
// get ready, fails or ends when started, or delivers nothing within timeoutMs). Reaching
// READY proves little: a sound server's source connects there and fails only once it
// runs. Blocks: call it off the event loop.
std::optional<QString> sourceProblem(const QString& description, int timeoutMs = kSourceCheckMs);

// The first of the descriptions that works, and why each one before it did not.
struct SourceChoice {
  std::optional<QString> chosen;
  QStringList problems;  // "<description>: <problem>"
};
SourceChoice firstWorkingSource(const QStringList& descriptions, int timeoutMs = kSourceCheckMs);

// Work from GStreamer threads onto the event loop, in the context of one object, until
// close(). Posting after close() does nothing; queued work of a destroyed context is
// dropped by Qt.
class LoopGate {
 public:
  explicit LoopGate(QObject* context) : _context(context) {}
  void post(std::function<void()> work);
  void close();

 private:
  std::mutex _mutex;
  QObject* _context;
};

// A copy of an I420 sample as a QVideoFrame (invalid when the sample is not I420).
QVideoFrame frameFromSample(GstSample* sample);

// Frame stamps: 32 bits as 16 × 16 blocks of black and white in the two top block rows
// of the luma plane (the picture must be at least 256 × 32).
void writeStamp(GstBuffer* buffer, int width, int height, quint32 value);
quint32 stampNow();

// What a captured stream is made of when a connection sends it: the sources of its voice
// and picture (descriptions as makeSource reads them; empty: that track is missing) and
// whether its call is a video call (one without a camera still receives the peer's picture).
struct Capture {
  QString microphone;
  QString camera;
  bool video = false;
  int width = 1280;
  int height = 720;
};

// A local track: while a connection sends it, `control` (a volume for the voice, a valve
// for the picture) silences it and `encoder` is asked for a key frame when it comes back.
class Track final : public call_engine::MediaTrack {
 public:
  explicit Track(QString kind) : _kind(std::move(kind)) {}
  ~Track() override;
  QString kind() const override { return _kind; }
  bool enabled() const override { return _enabled; }
  void setEnabled(bool on) override;
  QCoro::Task<void> stop() override;
  // A desktop camera has no other side to switch to.
  QCoro::Task<void> switchCamera() override { co_return; }
  bool stopped() const { return _stopped; }

  // Called by the connection that sends the track (the elements are referenced).
  void attach(GstElement* control, GstElement* encoder);
  void detach(GstElement* control);

 private:
  void _apply();
  QString _kind;
  bool _enabled = true;
  bool _stopped = false;
  GstElement* _control = nullptr;
  GstElement* _encoder = nullptr;
};

// A stream: the captured one (its Capture, its tracks) or the peer's (tracks as they come).
class Stream final : public call_engine::MediaStream {
  Q_OBJECT
 public:
  Stream(QString id, Capture capture);
  QString id() const override { return _id; }
  QList<call_engine::TrackPtr> tracks() const override { return _tracks; }
  QCoro::Task<void> dispose() override;
  const Capture& capture() const { return _capture; }
  // The peer's stream: a track of that kind, made once.
  void addRemoteTrack(const QString& kind);
  void deliver(const QVideoFrame& frame) { emit videoFrame(frame, 0); }

 private:
  QString _id;
  Capture _capture;
  QList<call_engine::TrackPtr> _tracks;
};

}  // namespace gst_media
