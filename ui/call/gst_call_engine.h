#pragma once
// The media engine of calls on GStreamer: one pipeline per peer connection around a
// webrtcbin, Opus for the voice and VP8 for the picture, the microphone and the camera of
// the desktop (or test sources), the peer's frames handed to the video renderers from an
// appsink. Every report of a GStreamer thread reaches the event loop as a queued call.
#include <QSize>
#include <QStringList>
#include <QVideoFrame>
#include <atomic>
#include <memory>
#include <optional>

#include "call_engine.h"

namespace gst_call_engine {

struct Options {
  // The microphones and the cameras this engine may capture, as GStreamer element
  // descriptions ("pulsesrc", "v4l2src device=/dev/video1"), in order of preference. Each
  // is started briefly, off the loop, and the first that delivers is the one a call
  // captures. None: the desktop's (testSources: a tone and a moving picture); an empty
  // list: the machine has no such device.
  std::optional<QStringList> microphones;
  std::optional<QStringList> cameras;
  // Live test sources (a tone and a moving picture) in place of the microphone and the
  // camera, and no sound played out; for tests and benchmarks.
  bool testSources = false;
  // ICE on 127.0.0.1 only (host candidates of loopback, none of the configured servers,
  // remote candidates elsewhere dropped): tests and runs inside network namespaces.
  bool loopbackOnly = false;
  // The picture size sent; none follows the call's constraints (test sources: 320 × 240).
  std::optional<QSize> pictureSize;
  // Echo cancellation of the microphone against what is played out.
  bool echoCancellation = true;
  // The payload types this side offers; an answerer sends with those of the offer.
  int audioPayloadType = 96;
  int videoPayloadType = 97;
  // Inbound silence (no RTP, no RTCP) after which a connected connection is reported
  // disconnected: webrtcbin does not notice a peer that vanished.
  int silenceMs = 5'000;
  // Writes the time of stampClockMs() into each outgoing camera frame (see readStamp), to
  // measure the delay from the source to the peer's renderer.
  bool stampFrames = false;
};

std::unique_ptr<call_engine::CallEngine> makeEngine(Options options);

// The sources tried when the options name none.
QStringList desktopMicrophones();
QStringList desktopCameras();
QStringList testMicrophones();
QStringList testCameras();

// The app's engine: the desktop's microphone and camera, its sound output, every
// interface of the network it runs in.
std::unique_ptr<call_engine::CallEngine> makeDesktopEngine();

// Pipelines of connections not yet torn down, in this process.
int livePipelines();

// The clock of the frame stamps (milliseconds of a monotonic clock, truncated to 32 bits).
quint32 stampClockMs();
// The stamp of a frame made with Options::stampFrames, or none when the frame has none.
std::optional<quint32> readStamp(const QVideoFrame& frame);

}  // namespace gst_call_engine
