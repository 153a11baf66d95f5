/*
 * Tries out capture sources, carries work from other threads to the event loop, copies I420
 * samples into Qt frames and switches a call's tracks on and off. A source description passes from
 * firstWorkingSource to sourceProblem, which runs it in a throwaway pipeline until a first buffer,
 * an error or the timeout. LoopGate holds one context pointer under a mutex, so posting ends for
 * good once it is closed. A Stream owns its Tracks; a Track keeps its wanted state in flags and
 * pushes it to pipeline elements between attach and detach, so it can be switched while no
 * pipeline exists.
 */
#include "gst_media.h"

#include "async.h"

#include <QElapsedTimer>
#include <QMetaObject>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <gst/video/video.h>

namespace gst_media {

void ensureInit() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// Does not initialise GStreamer itself, so ensureInit must have run before. The reference returned
// is floating: the bin the element is added to takes it over.
GstElement* make(const char* factory, const char* name) {
  GstElement* element = gst_element_factory_make(factory, name);
  if (element == nullptr) throw CallEngineError(std::string("the GStreamer element ") + factory + " is not installed");
  return element;
}

GstElement* makeSource(const QString& description) {
  ensureInit();
  GError* error = nullptr;
  // With FATAL_ERRORS a description that parses only in part gives null, not a half-built element;
  // NO_SINGLE_ELEMENT_BINS returns a lone element bare instead of wrapped in a bin.
  GstElement* element =
      gst_parse_launch_full(description.toUtf8().constData(), nullptr,
                            GstParseFlags(GST_PARSE_FLAG_FATAL_ERRORS | GST_PARSE_FLAG_NO_SINGLE_ELEMENT_BINS), &error);
  const QString why = error != nullptr ? QString::fromUtf8(error->message) : QStringLiteral("it cannot be made");
  if (error != nullptr) g_error_free(error);
  if (element == nullptr) throw CallEngineError(why.toStdString());
  // One element: a description with links makes a pipeline.
  if (GST_IS_PIPELINE(element)) {
    gst_object_unref(element);
    throw CallEngineError("not one source element");
  }
  return element;
}

namespace {

// The first buffer out of the source under check, told across threads.
struct FirstBuffer {
  std::mutex mutex;
  std::condition_variable arrived;
  // Guarded by the mutex. The buffer may arrive before the wait begins, when a notification alone
  // would be lost; the flag keeps it.
  bool seen = false;
};

// Runs on the source's streaming thread. Removing the probe makes it fire for one buffer only.
GstPadProbeReturn onFirstBuffer(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto* first = static_cast<FirstBuffer*>(data);
  {
    std::lock_guard<std::mutex> lock(first->mutex);
    first->seen = true;
  }
  first->arrived.notify_all();
  return GST_PAD_PROBE_REMOVE;
}

QString errorText(GstMessage* message) {
  GError* error = nullptr;
  gst_message_parse_error(message, &error, nullptr);
  const QString text = error != nullptr ? QString::fromUtf8(error->message) : QStringLiteral("unknown error");
  if (error != nullptr) g_error_free(error);
  return text;
}

// An error or the end waiting on the bus, as a problem.
std::optional<QString> busProblem(GstBus* bus, GstClockTime wait) {
  // Pops and discards messages of other types on the way; a wait of 0 only looks at what is
  // already queued.
  GstMessage* message = gst_bus_timed_pop_filtered(bus, wait, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
  if (message == nullptr) return std::nullopt;
  const QString problem =
      GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR ? errorText(message) : QStringLiteral("it ended without data");
  gst_message_unref(message);
  return problem;
}

}  // namespace

// Blocks the calling thread for up to about timeoutMs plus the state changes, so it must not run
// on the event loop. None means that a buffer arrived.
std::optional<QString> sourceProblem(const QString& description, int timeoutMs) {
  GstElement* source = nullptr;
  try {
    source = makeSource(description);
  } catch (const CallEngineError& e) {
    return QString::fromUtf8(e.what());
  }
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  // The pipeline owns the source from here, so each early return below releases only the pipeline.
  gst_bin_add(GST_BIN(pipeline), source);
  if (sink == nullptr) {
    gst_object_unref(pipeline);
    return QStringLiteral("the GStreamer element fakesink is not installed");
  }
  // Without sync, buffers are not held back for the clock; without async, the sink does not make
  // the state change wait for a first buffer.
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add(GST_BIN(pipeline), sink);
  if (!gst_element_link(source, sink)) {
    gst_object_unref(pipeline);
    return QStringLiteral("it has no output");
  }
  auto first = std::make_unique<FirstBuffer>();
  GstPad* out = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, onFirstBuffer, first.get(), nullptr);
  gst_object_unref(out);

  GstBus* bus = gst_element_get_bus(pipeline);
  std::optional<QString> problem;
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    problem = busProblem(bus, 0).value_or(QStringLiteral("it does not start"));
  } else {
    // Waits in short steps for the first buffer, or an error or the end on the bus.
    QElapsedTimer waited;
    waited.start();
    constexpr int kStepMs = 20;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(first->mutex);
        // Wakes at once on the buffer, otherwise after each step to look at the bus and the clock.
        // The deadline can be overrun by a step: with timeoutMs 50 the checks fall near 20, 40 and
        // 60 ms, and the last gives up.
        if (first->arrived.wait_for(lock, std::chrono::milliseconds(kStepMs), [&] { return first->seen; })) break;
      }
      // Looked at before the deadline, so a real error is reported rather than a timeout.
      if ((problem = busProblem(bus, 0))) break;
      if (waited.elapsed() >= timeoutMs) {
        problem = QStringLiteral("it delivered nothing within %1 ms").arg(timeoutMs);
        break;
      }
    }
  }
  // Stops the streaming thread before the probe's data goes out of scope and closes the device,
  // which a call may open next. Elements must also reach NULL before their last reference goes.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(bus);
  gst_object_unref(pipeline);
  return problem;
}

// Stops at the first success, so later descriptions are never opened, and problems lists just the
// failures before it. If none works, the wait can approach timeoutMs times the number of
// descriptions.
SourceChoice firstWorkingSource(const QStringList& descriptions, int timeoutMs) {
  SourceChoice choice;
  for (const QString& description : descriptions) {
    const std::optional<QString> problem = sourceProblem(description, timeoutMs);
    if (!problem) {
      choice.chosen = description;
      break;
    }
    choice.problems.append(description + QStringLiteral(": ") + *problem);
  }
  return choice;
}

void LoopGate::post(std::function<void()> work) {
  // Held until the event is queued, so close() cannot return between the null check and the use of
  // the context.
  std::lock_guard<std::mutex> lock(_mutex);
  if (_context == nullptr) return;
  // Run like any other queued event: an exception from the work is logged, never let through.
  QMetaObject::invokeMethod(
      _context, [work = std::move(work)]() { async::guardCall(QStringLiteral("xử lý sự kiện cuộc gọi"), work); },
      Qt::QueuedConnection);
}

// Must be called before the context is destroyed. Work queued earlier is not withdrawn here.
void LoopGate::close() {
  std::lock_guard<std::mutex> lock(_mutex);
  _context = nullptr;
}

// Gives an invalid frame for missing caps or buffer, a format other than I420 or a failed mapping.
// The pixels are copied, so the result does not depend on the sample, which stays the caller's.
QVideoFrame frameFromSample(GstSample* sample) {
  GstCaps* caps = gst_sample_get_caps(sample);
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (caps == nullptr || buffer == nullptr) return {};
  GstVideoInfo info;
  if (!gst_video_info_from_caps(&info, caps) || GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_I420) return {};
  GstVideoFrame in;
  if (!gst_video_frame_map(&in, &info, buffer, GST_MAP_READ)) return {};
  const int width = GST_VIDEO_INFO_WIDTH(&info);
  const int height = GST_VIDEO_INFO_HEIGHT(&info);
  QVideoFrame out(QVideoFrameFormat(QSize(width, height), QVideoFrameFormat::Format_YUV420P));
  if (out.map(QVideoFrame::WriteOnly)) {
    for (int plane = 0; plane < 3 && plane < out.planeCount(); ++plane) {
      // Chroma planes have half the size, rounded up: a 321 × 241 picture has chroma of 161 × 121.
      const int rows = plane == 0 ? height : (height + 1) / 2;
      const int bytes = plane == 0 ? width : (width + 1) / 2;
      const auto* from = static_cast<const uchar*>(GST_VIDEO_FRAME_PLANE_DATA(&in, plane));
      const int fromStride = GST_VIDEO_FRAME_PLANE_STRIDE(&in, plane);
      uchar* to = out.bits(plane);
      const int toStride = out.bytesPerLine(plane);
      // The strides may differ, so rows are copied singly; the minimum keeps each copy inside both
      // rows.
      const int n = std::min({bytes, fromStride, toStride});
      for (int y = 0; y < rows; ++y) std::memcpy(to + qsizetype(y) * toStride, from + qsizetype(y) * fromStride, n);
    }
    out.unmap();
  } else {
    out = QVideoFrame();
  }
  gst_video_frame_unmap(&in);
  return out;
}

namespace {
constexpr int kBlock = 16;
constexpr int kPerRow = 16;
}  // namespace

void writeStamp(GstBuffer* buffer, int width, int height, quint32 value) {
  // The 32 blocks, 16 to a row, cover 256 × 32 pixels; a smaller picture stays unstamped.
  if (width < kBlock * kPerRow || height < 2 * kBlock) return;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) return;
  // I420 as videotestsrc makes it: the luma plane first, its stride the width rounded up to 4.
  const int stride = (width + 3) & ~3;
  if (map.size >= gsize(stride) * gsize(height)) {
    for (int bit = 0; bit < 32; ++bit) {
      // Video-range white for 1 and black for 0, the lowest bit first. Bit 18, for example, fills
      // the block at x 32, y 16.
      const uchar luma = (value >> bit) & 1U ? 235 : 16;
      const int x0 = (bit % kPerRow) * kBlock;
      const int y0 = (bit / kPerRow) * kBlock;
      for (int y = y0; y < y0 + kBlock; ++y) std::memset(map.data + qsizetype(y) * stride + x0, luma, kBlock);
    }
  }
  gst_buffer_unmap(buffer, &map);
}

// Counts from its first call in this process and wraps after about 49.7 days; unsigned subtraction
// still gives the right difference across the wrap.
quint32 stampNow() {
  static QElapsedTimer clock = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  return quint32(clock.elapsed());
}

// ---- tracks ----

Track::~Track() {
  if (_control) gst_object_unref(_control);
  if (_encoder) gst_object_unref(_encoder);
}

void Track::setEnabled(bool on) {
  // Taken before the flag is overwritten, so enabling an enabled track asks for no further key
  // frame.
  const bool returning = on && !_enabled;
  _enabled = on;
  _apply();
  // The peer's decoder waits for a key frame after the gap.
  if (returning && !_stopped && _encoder != nullptr) {
    GstPad* pad = gst_element_get_static_pad(_encoder, "src");
    if (pad != nullptr) {
      // Sent to the encoder's source pad as if from downstream, after _apply has lifted the drop.
      // The pad takes ownership of the event.
      gst_pad_send_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
      gst_object_unref(pad);
    }
  }
}

// Final: _apply keeps the track silent even if setEnabled(true) follows.
QCoro::Task<void> Track::stop() {
  _stopped = true;
  _apply();
  co_return;
}

// Takes its own references and applies the current state at once, so a track disabled before its
// pipeline existed starts silent.
void Track::attach(GstElement* control, GstElement* encoder) {
  if (_control) gst_object_unref(_control);
  if (_encoder) gst_object_unref(_encoder);
  _control = control ? GST_ELEMENT(gst_object_ref(control)) : nullptr;
  _encoder = encoder ? GST_ELEMENT(gst_object_ref(encoder)) : nullptr;
  _apply();
}

void Track::detach(GstElement* control) {
  // A late detach from an older pipeline names another control and leaves the newer attachment
  // alone.
  if (_control == nullptr || _control != control) return;
  gst_object_unref(_control);
  _control = nullptr;
  if (_encoder) gst_object_unref(_encoder);
  _encoder = nullptr;
}

void Track::_apply() {
  if (_control == nullptr) return;
  const bool silent = !_enabled || _stopped;
  // The voice is muted, not cut: its packets keep telling the peer that this side lives.
  if (_kind == QLatin1String("audio"))
    g_object_set(_control, "mute", gboolean(silent), nullptr);
  else
    g_object_set(_control, "drop", gboolean(silent), nullptr);
}

// ---- streams ----

Stream::Stream(QString id, Capture capture) : _id(std::move(id)), _capture(std::move(capture)) {
  if (!_capture.microphone.isEmpty()) _tracks.append(std::make_shared<Track>(QStringLiteral("audio")));
  if (!_capture.camera.isEmpty()) _tracks.append(std::make_shared<Track>(QStringLiteral("video")));
}

// The tracks are stopped in turn but stay in the list; the stream must live until the task ends.
QCoro::Task<void> Stream::dispose() {
  for (const call_engine::TrackPtr& track : std::as_const(_tracks)) {
    QCoro::Task<void> stopping = track->stop();
    co_await std::move(stopping);
  }
}

// A kind already present is left as it is, so repeated calls add no duplicate.
void Stream::addRemoteTrack(const QString& kind) {
  for (const call_engine::TrackPtr& track : std::as_const(_tracks))
    if (track->kind() == kind) return;
  _tracks.append(std::make_shared<Track>(kind));
}

}  // namespace gst_media
