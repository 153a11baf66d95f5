/*
 * Runs call connections as GStreamer pipelines around webrtcbin, and finds the microphone and
 * camera that work. Callbacks on GStreamer threads get the Core and post their findings through
 * its gate; the Connection handles them on the loop and calls the handlers there. Requests to
 * webrtcbin are numbered promises which settle matches to the waiting coroutine. Tracks are added
 * first, because createOffer or an incoming offer builds the sending branches once. Closing shuts
 * the gate, frees the tracks and waiters, and then stops the pipeline on a worker thread.
 */
#include "gst_call_engine.h"

// The WebRTC library of GStreamer 1.22 calls its API unstable.
#define GST_USE_UNSTABLE_API

#include <QCoreApplication>
#include <QHash>
#include <QTimer>
#include <QUrl>
#include <gst/app/gstappsink.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "async.h"
#include "gst_media.h"
#include "gst_sdp.h"

using call_engine::ConnectionHandlers;
using call_engine::ConnectionState;
using call_engine::IceCandidate;
using call_engine::SessionDescription;
using gst_media::Capture;
using gst_media::LoopGate;
using gst_media::make;
using gst_media::Stream;
using gst_media::Track;
using gst_sdp::candidateAddress;
using gst_sdp::isLoopback;
using gst_sdp::loopbackCandidatesOnly;
using gst_sdp::midsOf;
using gst_sdp::payloadTypeOf;

namespace gst_call_engine {

namespace {

// Counts a pipeline from its creation until stopPipeline has finished with it. It is atomic
// because the decrement happens on a worker thread.
std::atomic<int> gLivePipelines{0};
std::atomic<int> gEchoProbes{0};

constexpr int kJitterLatencyMs = 50;
// The silence check runs at this interval, so a silent peer is noticed up to 250 ms after the
// allowed silence has passed.
constexpr int kWatchMs = 250;

class Connection;

// What GStreamer threads share with a connection: the pipeline, the gate to the loop, the
// time of the last inbound packet and the frames on their way to the loop. It outlives the
// connection until the pipeline has stopped.
struct Core {
  Options options;
  // The connection's reference to the pipeline, given up by stopPipeline, which then sets this to
  // null on the worker thread.
  GstElement* pipeline = nullptr;
  // Borrowed: the pipeline owns this element, so it is valid just as long as the pipeline is.
  GstElement* webrtc = nullptr;
  // Holds a reference of its own, released in stopPipeline; null if webrtcbin has no child of that
  // name.
  GstElement* rtpbin = nullptr;
  // The playback mixer in front of the echo probe (null without echo cancellation).
  GstElement* mixer = nullptr;
  // The name by which the canceller in the microphone branch finds the probe in the playback
  // branch.
  QString echoProbe;
  std::unique_ptr<LoopGate> gate;
  // Weak, so that reports under way do not keep a connection alive. It is set in start, and until
  // then reports find nobody.
  std::weak_ptr<Connection> owner;
  // A millisecond stamp written by GStreamer threads and compared on the loop. It wraps around at
  // 32 bits, so it is meaningful as an unsigned difference and not as an absolute time.
  std::atomic<quint32> lastInbound{0};
  // Set on the streaming thread when a frame is posted and cleared by remoteFrame on the loop. The
  // local flag works the same way with localFrame.
  std::atomic<bool> remoteFramePending{false};
  std::atomic<bool> localFramePending{false};
  std::atomic<int> localWidth{0};
  std::atomic<int> localHeight{0};
};

// The outcome of one webrtcbin request. The structure is shared, so copying a Reply into a posted
// closure does not copy the structure, and the last holder frees it.
struct Reply {
  GstPromiseResult result = GST_PROMISE_RESULT_INTERRUPTED;
  std::shared_ptr<GstStructure> value;
};

// webrtcbin reports a failed request as an ordinary reply with an "error" field, so a promise that
// was replied to may still have failed. Returns an empty text when there is no such field; the
// GError handed out is a copy and is freed here.
QString errorOf(const std::shared_ptr<GstStructure>& reply) {
  if (!reply || !gst_structure_has_field(reply.get(), "error")) return {};
  GError* error = nullptr;
  gst_structure_get(reply.get(), "error", G_TYPE_ERROR, &error, nullptr);
  const QString text = error ? QString::fromUtf8(error->message) : QStringLiteral("unknown error");
  if (error) g_error_free(error);
  return text;
}

QString sdpText(const GstWebRTCSessionDescription* description) {
  if (!description || !description->sdp) return {};
  gchar* text = gst_sdp_message_as_text(description->sdp);
  const QString out = QString::fromUtf8(text);
  g_free(text);
  return out;
}

// The elements must share a parent before they are linked, since GStreamer refuses links across
// different parents. The bin also takes over the floating reference of each new element.
void addAll(GstElement* pipeline, std::initializer_list<GstElement*> elements) {
  for (GstElement* e : elements) gst_bin_add(GST_BIN(pipeline), e);
}

// Links each element to its predecessor and stops at the first failure; the links made before it
// stay in place.
bool linkAll(std::initializer_list<GstElement*> elements) {
  GstElement* previous = nullptr;
  for (GstElement* e : elements) {
    if (previous && !gst_element_link(previous, e)) return false;
    previous = e;
  }
  return true;
}

// Brings new elements to the pipeline's state, the last (downstream) first.
void syncAll(std::initializer_list<GstElement*> elements) {
  std::vector<GstElement*> list(elements);
  // Downstream first, so that a source does not push buffers into elements that are not running
  // yet.
  for (auto it = list.rbegin(); it != list.rend(); ++it) gst_element_sync_state_with_parent(*it);
}

// The filter takes its own reference to the caps, so the one made here is released. The result is
// still floating and belongs to the bin it is added to.
GstElement* capsFilter(const QByteArray& caps) {
  GstElement* filter = make("capsfilter");
  GstCaps* c = gst_caps_from_string(caps.constData());
  g_object_set(filter, "caps", c, nullptr);
  gst_caps_unref(c);
  return filter;
}

// An appsink that hands on I420 frames as they arrive, unsynchronised to the clock. It keeps one
// buffer and drops the older one, so a slow reader sees the newest picture. With async off, a
// state change does not wait for a first frame, which may come late or not at all. The core is
// passed without a reference, so it must outlive the running pipeline.
GstElement* videoAppSink(const GstAppSinkCallbacks* callbacks, Core* core) {
  GstElement* sink = make("appsink");
  GstCaps* caps = gst_caps_from_string("video/x-raw,format=I420");
  g_object_set(sink, "caps", caps, "sync", FALSE, "max-buffers", 1, "drop", TRUE, "async", FALSE, "qos", FALSE,
               nullptr);
  gst_caps_unref(caps);
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), const_cast<GstAppSinkCallbacks*>(callbacks), core, nullptr);
  return sink;
}

// ---- the connection ----

class Connection final : public call_engine::PeerConnection, public std::enable_shared_from_this<Connection> {
 public:
  // Builds the pipeline without running it. The object must be owned by a shared_ptr before start
  // is called, because start and the coroutines take pointers to themselves from it.
  Connection(Options options, const Json& configuration);
  ~Connection() override;
  // Starts the pipeline; the reports of its threads reach this connection from here on.
  void start();

  QCoro::Task<SessionDescription> createOffer() override;
  QCoro::Task<SessionDescription> createAnswer() override;
  QCoro::Task<void> setLocalDescription(SessionDescription description) override;
  QCoro::Task<void> setRemoteDescription(SessionDescription description) override;
  QCoro::Task<std::optional<SessionDescription>> remoteDescription() override;
  QCoro::Task<void> addCandidate(IceCandidate candidate) override;
  QCoro::Task<void> addTrack(call_engine::TrackPtr track, call_engine::StreamPtr stream) override;
  ConnectionState state() const override;
  QString failure() const override { return _failure; }
  void setHandlers(ConnectionHandlers handlers) override { _handlers = std::move(handlers); }
  void clearHandlers() override { _handlers = {}; }
  QCoro::Task<void> close() override;
  QCoro::Task<void> dispose() override;

  // Stops everything at once; the pipeline stops on a worker thread.
  void shutDown();

  // Reports of the GStreamer threads, on the loop.
  void settle(quint64 id, Reply reply);
  void localCandidate(int mline, const QString& candidate);
  void webrtcState(GstWebRTCPeerConnectionState state);
  void remoteTrack(const QString& kind);
  void remoteFrame(const QVideoFrame& frame);
  void localFrame(const QVideoFrame& frame);
  void fail(const QString& why);
  // Queries the pipeline's latency and hands it to every sink again (on a worker thread).
  void recalculateLatency();

 private:
  QCoro::Task<Reply> _ask(const char* signal, GstWebRTCSessionDescription* description);
  QCoro::Task<SessionDescription> _create(const char* signal, const char* field, QString type);
  QCoro::Task<void> _set(const char* signal, SessionDescription description, bool remote);
  // offering: for the own offer (else for the peer's offer, with its payload types).
  void _startSending(int audioPt, int videoPt, bool offering);
  void _sendAudio(const std::shared_ptr<Track>& track, const Capture& capture, int pt);
  void _sendVideo(const std::shared_ptr<Track>& track, const Capture& capture, int pt);
  void _receiveVideo(int pt);
  void _configureIce(const Json& configuration);
  void _makePlayback();
  void _watch();
  void _report();
  // Closes the gate, lets go of the tracks and fails the answers still awaited; gives the
  // core whose pipeline is still to be stopped (null when that is done or under way).
  std::shared_ptr<Core> _letGo();
  // _letGo, the pipeline stopped on a worker thread without waiting.
  void _release();

  std::shared_ptr<Core> _core;
  // The QObject the gate is bound to and the parent of the watch timer; both end with the
  // connection.
  std::unique_ptr<QObject> _context;
  ConnectionHandlers _handlers;
  // The last state webrtcbin reported, or failed when fail was called. What callers see is worked
  // out from it in state.
  GstWebRTCPeerConnectionState _webrtcState = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  // The state last told to the handler, which keeps _report from announcing the same state twice.
  ConnectionState _reported = ConnectionState::fresh;
  QString _failure;
  // True while the transport counts as connected but nothing has come in for longer than
  // silenceMs.
  bool _silent = false;
  // Set by close and shutDown: new requests are refused, reports are ignored and state gives
  // closed.
  bool _closed = false;
  // Set once _letGo has run, which also happens without _closed, from the destructor or a failed
  // start. From then on the pipeline belongs to the worker thread.
  bool _released = false;
  bool _sending = false;
  QList<std::pair<std::shared_ptr<Track>, std::shared_ptr<Stream>>> _tracks;
  // Each sent track with the element that controls it, a volume or a valve, so that _letGo can
  // detach the track before the pipeline goes.
  QList<std::pair<std::shared_ptr<Track>, GstElement*>> _attached;
  std::weak_ptr<Stream> _selfView;
  // One stream for all that the peer sends; its tracks are added as their pads appear.
  std::shared_ptr<Stream> _remote;
  // The mid of each media line, by line index. Filled after webrtcbin has accepted the
  // description, and empty until then.
  QStringList _localMids;
  QStringList _remoteMids;
  // The requests still awaiting an answer, by number. An entry leaves through settle, or through
  // _letGo, which fails it.
  QHash<quint64, async::Completion<Reply>> _promises;
  quint64 _nextPromise = 0;
};

// Runs the work on the loop with the connection held for its duration. If the connection is gone
// by then, the work is skipped. Callable from GStreamer threads, since it touches nothing of the
// connection before it is on the loop.
void post(Core* core, std::function<void(Connection&)> work) {
  core->gate->post([owner = core->owner, work = std::move(work)] {
    std::shared_ptr<Connection> c = owner.lock();
    if (!c) return;
    work(*c);
    // The last holder let go during the report: the connection (and the context this runs
    // in) goes after it.
    if (c.use_count() == 1 && QCoreApplication::instance() != nullptr)
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [c] {}, Qt::QueuedConnection);
  });
}

// ---- GStreamer-thread callbacks ----

GstFlowReturn onFrame(GstAppSink* sink, Core* core, bool remote) {
  // Gives null at the end of the stream or when the sink is being stopped; the branch is then told
  // that it has ended.
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (sample == nullptr) return GST_FLOW_EOS;
  std::atomic<bool>& pending = remote ? core->remoteFramePending : core->localFramePending;
  // One frame at a time on its way to the loop: a newer one is dropped while it waits.
  if (!pending.exchange(true)) {
    // Converted only after the slot was won, so dropped frames cost no conversion. The flag is
    // given back here only when the conversion fails; otherwise remoteFrame or localFrame clears
    // it on the loop.
    QVideoFrame frame = gst_media::frameFromSample(sample);
    if (frame.isValid())
      post(core, [frame, remote](Connection& c) { remote ? c.remoteFrame(frame) : c.localFrame(frame); });
    else
      pending = false;
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

GstFlowReturn onRemoteSample(GstAppSink* sink, gpointer data) { return onFrame(sink, static_cast<Core*>(data), true); }
GstFlowReturn onLocalSample(GstAppSink* sink, gpointer data) { return onFrame(sink, static_cast<Core*>(data), false); }

// Only the new-sample callback; the others (and the reserved room, whose shape differs between
// GStreamer versions) stay zero.
GstAppSinkCallbacks sampleCallbacks(GstFlowReturn (*onSample)(GstAppSink*, gpointer)) {
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = onSample;
  return callbacks;
}
const GstAppSinkCallbacks kRemoteSink = sampleCallbacks(onRemoteSample);
const GstAppSinkCallbacks kLocalSink = sampleCallbacks(onLocalSample);

GstPadProbeReturn onInbound(GstPad*, GstPadProbeInfo*, gpointer data) {
  static_cast<Core*>(data)->lastInbound = gst_media::stampNow();
  return GST_PAD_PROBE_OK;
}

// rtpbin emits this when a source sends RTCP, so a peer that sends reports but no media at the
// moment does not count as silent.
void onSsrcActive(GstElement*, guint, guint, gpointer data) {
  static_cast<Core*>(data)->lastInbound = gst_media::stampNow();
}

GstPadProbeReturn onStampFrame(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* core = static_cast<Core*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr) return GST_PAD_PROBE_OK;
  // The buffer may be shared, and then this returns a copy. The result therefore has to go back
  // into the probe info, or the elements downstream would get a buffer that is no longer ours to
  // pass on.
  buffer = gst_buffer_make_writable(buffer);
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  gst_media::writeStamp(buffer, core->localWidth, core->localHeight, gst_media::stampNow());
  return GST_PAD_PROBE_OK;
}

void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  // Copied here because the signal's string is valid only during the emission, while the work runs
  // later.
  const QString text = QString::fromUtf8(candidate);
  post(static_cast<Core*>(data), [mline, text](Connection& c) { c.localCandidate(int(mline), text); });
}

void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  // Read on the notifying thread and passed by value, so the report does not depend on what the
  // property holds when the loop gets to it.
  g_object_get(webrtc, "connection-state", &state, nullptr);
  post(static_cast<Core*>(data), [state](Connection& c) { c.webrtcState(state); });
}

// Names the codec of a new pad in capitals, such as OPUS or VP8. Gives an empty text when the caps
// carry no such field, which sends the pad to the fakesink in onPadAdded.
QString encodingOf(GstPad* pad) {
  GstCaps* caps = gst_pad_get_current_caps(pad);
  // Before negotiation a pad has no current caps, but the query can still tell what it will carry.
  if (caps == nullptr) caps = gst_pad_query_caps(pad, nullptr);
  QString name;
  // Empty caps and ANY caps have no structure to look into.
  if (caps && gst_caps_get_size(caps) > 0) {
    const char* value = gst_structure_get_string(gst_caps_get_structure(caps, 0), "encoding-name");
    if (value) name = QString::fromUtf8(value).toUpper();
  }
  if (caps) gst_caps_unref(caps);
  return name;
}

// A decoded branch for a new stream of the peer (on a streaming thread).
void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
  auto* core = static_cast<Core*>(data);
  // The sink pads requested for sending are announced by the same signal; they need no branch.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, onInbound, core, nullptr);
  const QString encoding = encodingOf(pad);
  GstElement* pipeline = core->pipeline;
  // make throws when an element is missing, and an exception must not travel through GStreamer's C
  // code, which called this function.
  try {
    if (encoding == QLatin1String("OPUS")) {
      GstElement* queue = make("queue");
      GstElement* depay = make("rtpopusdepay");
      GstElement* decoder = make("opusdec");
      GstElement* convert = make("audioconvert");
      GstElement* resample = make("audioresample");
      addAll(pipeline, {queue, depay, decoder, convert, resample});
      linkAll({queue, depay, decoder, convert, resample});
      if (core->mixer) {
        // Linking to the mixer requests a new input pad on it. The voice is mixed with the running
        // silence and so passes the echo probe, which is why this branch has no output of its own.
        gst_element_link(resample, core->mixer);
        syncAll({queue, depay, decoder, convert, resample});
      } else {
        // Without echo cancellation there is no shared output, so each voice stream gets its own
        // sink.
        GstElement* sink = core->options.testSources ? make("fakesink") : make("autoaudiosink");
        if (core->options.testSources) g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
        gst_bin_add(GST_BIN(pipeline), sink);
        gst_element_link(resample, sink);
        syncAll({queue, depay, decoder, convert, resample, sink});
      }
      // The new pad is linked last, when the whole branch has been brought to the pipeline's
      // state, so the first packets meet elements that accept them.
      GstPad* in = gst_element_get_static_pad(queue, "sink");
      gst_pad_link(pad, in);
      gst_object_unref(in);
      // The mixer's output started before this branch, with the silence's latency only: without
      // the jitter buffer's latency it takes the peer's voice as late and drops it.
      post(core, [](Connection& c) {
        c.remoteTrack(QStringLiteral("audio"));
        c.recalculateLatency();
      });
      return;
    }
    if (encoding == QLatin1String("VP8")) {
      GstElement* queue = make("queue");
      GstElement* depay = make("rtpvp8depay");
      // After a loss the depayloader asks the peer for a key frame and holds the stream back until
      // it comes, so the decoder does not work from damaged references.
      g_object_set(depay, "request-keyframe", TRUE, "wait-for-keyframe", TRUE, nullptr);
      GstElement* decoder = make("vp8dec");
      GstElement* convert = make("videoconvert");
      GstElement* sink = videoAppSink(&kRemoteSink, core);
      addAll(pipeline, {queue, depay, decoder, convert, sink});
      linkAll({queue, depay, decoder, convert, sink});
      syncAll({queue, depay, decoder, convert, sink});
      GstPad* in = gst_element_get_static_pad(queue, "sink");
      gst_pad_link(pad, in);
      gst_object_unref(in);
      post(core, [](Connection& c) { c.remoteTrack(QStringLiteral("video")); });
      return;
    }
  } catch (const CallEngineError&) {
    // An element missing here: the stream is dropped below.
  }
  // Reached for other codecs and when a branch could not be made. A pad left unlinked would return
  // a not-linked error to webrtcbin's streaming thread, so its data is swallowed here. The factory
  // is called directly because make would throw.
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  if (sink == nullptr) return;
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add(GST_BIN(pipeline), sink);
  gst_element_sync_state_with_parent(sink);
  GstPad* in = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, in);
  gst_object_unref(in);
}

GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
  // Nobody pops this bus: every message is dropped here, an error fails the connection, and
  // a branch whose latency changed has the pipeline's latency worked out again.
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_LATENCY) {
    post(static_cast<Core*>(data), [](Connection& c) { c.recalculateLatency(); });
    return GST_BUS_DROP;
  }
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    // The text is put together now, on the posting thread, since the message is dropped on return.
    // It begins with the name of the element that failed.
    const QString text = QString::fromUtf8(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))) + QStringLiteral(": ") +
                         (error != nullptr ? QString::fromUtf8(error->message) : QStringLiteral("unknown error"));
    if (error != nullptr) g_error_free(error);
    post(static_cast<Core*>(data), [text](Connection& c) { c.fail(text); });
  }
  return GST_BUS_DROP;
}

using PromiseTag = std::pair<std::shared_ptr<Core>, quint64>;

// Runs when a promise leaves the pending state: replied, interrupted or expired. The wait
// therefore returns at once and merely tells which of these it was.
void onPromise(GstPromise* promise, gpointer data) {
  const auto* tag = static_cast<const PromiseTag*>(data);
  Reply reply;
  reply.result = gst_promise_wait(promise);
  if (reply.result == GST_PROMISE_RESULT_REPLIED) {
    const GstStructure* value = gst_promise_get_reply(promise);
    // The promise owns its reply, so a copy is taken that can travel to the loop.
    if (value) reply.value.reset(gst_structure_copy(value), gst_structure_free);
  }
  const quint64 id = tag->second;
  // The tag shares ownership of the core, so the gate still exists even if the answer comes after
  // the connection has gone; the gate and the weak owner then decide whether it is heard.
  post(tag->first.get(), [id, reply](Connection& c) { c.settle(id, reply); });
}

void deleteTag(gpointer data) { delete static_cast<PromiseTag*>(data); }

// Stops the pipeline and lets go of it (on a worker thread: stopping waits for the
// streaming threads).
void stopPipeline(const std::shared_ptr<Core>& core) {
  // This comes first: going to NULL ends the streaming threads, so the probes and appsink
  // callbacks that use the raw core pointer have finished before anything is taken apart.
  gst_element_set_state(core->pipeline, GST_STATE_NULL);
  // Matching by data removes all handlers that were connected with this core in one call.
  g_signal_handlers_disconnect_by_data(core->webrtc, core.get());
  if (core->rtpbin) {
    g_signal_handlers_disconnect_by_data(core->rtpbin, core.get());
    gst_object_unref(core->rtpbin);
  }
  GstBus* bus = gst_element_get_bus(core->pipeline);
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  gst_object_unref(core->pipeline);
  core->pipeline = nullptr;
  // Counted down at the very end, so a pipeline that is still stopping counts as live.
  --gLivePipelines;
}

// ---- connection on the loop ----

Connection::Connection(Options options, const Json& configuration)
    : _core(std::make_shared<Core>()), _context(std::make_unique<QObject>()) {
  _core->options = options;
  // Posted reports run in the thread of _context, which is the thread that constructs the
  // connection.
  _core->gate = std::make_unique<LoopGate>(_context.get());
  _remote = std::make_shared<Stream>(QStringLiteral("remote"), Capture{});
  _core->pipeline = gst_pipeline_new(nullptr);
  ++gLivePipelines;
  try {
    _core->webrtc = make("webrtcbin");
  } catch (...) {
    // A constructor that throws gets no destructor call, so the pipeline and its count are undone
    // by hand.
    gst_object_unref(_core->pipeline);
    --gLivePipelines;
    throw;
  }
  gst_bin_add(GST_BIN(_core->pipeline), _core->webrtc);
  // All media share one transport under this bundle policy. The latency is the size of webrtcbin's
  // jitter buffer in milliseconds.
  g_object_set(_core->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", kJitterLatencyMs,
               nullptr);
  _configureIce(configuration);
  // The callbacks get the bare pointer. It stays valid because the job that runs stopPipeline
  // shares the core until the handlers are disconnected.
  Core* core = _core.get();
  GstBus* bus = gst_element_get_bus(_core->pipeline);
  gst_bus_set_sync_handler(bus, onBusMessage, core, nullptr);
  gst_object_unref(bus);
  g_signal_connect(_core->webrtc, "on-ice-candidate", G_CALLBACK(onIceCandidate), core);
  g_signal_connect(_core->webrtc, "notify::connection-state", G_CALLBACK(onConnectionState), core);
  g_signal_connect(_core->webrtc, "pad-added", G_CALLBACK(onPadAdded), core);
  _core->rtpbin = gst_bin_get_by_name(GST_BIN(_core->webrtc), "rtpbin");
  if (_core->rtpbin) g_signal_connect(_core->rtpbin, "on-ssrc-active", G_CALLBACK(onSsrcActive), core);
  try {
    // Built before any media flows, because both onPadAdded and _sendAudio look at the mixer to
    // decide whether to take the path with echo cancellation.
    if (options.echoCancellation) _makePlayback();
  } catch (...) {
    // The destructor does not run after a throw here either, so the release is called directly.
    _release();
    throw;
  }
}

void Connection::start() {
  // Not possible in the constructor: weak_from_this is empty until the shared_ptr exists. It is
  // set before the pipeline plays, so the streaming threads find a finished owner.
  _core->owner = weak_from_this();
  auto* timer = new QTimer(_context.get());
  // The timer is a child of _context, a member of this connection, so it cannot fire on a
  // connection that is gone.
  QObject::connect(timer, &QTimer::timeout, _context.get(), [this] { _watch(); });
  timer->start(kWatchMs);
  if (gst_element_set_state(_core->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    _release();
    throw CallEngineError("the call pipeline did not start");
  }
}

// Does nothing more if close or shutDown came before. Otherwise the pipeline is stopped in the
// background, and the destructor does not wait for it.
Connection::~Connection() { _release(); }

void Connection::_configureIce(const Json& configuration) {
  GstElement* webrtc = _core->webrtc;
  // Confines ICE to the loopback address and turns ICE over TCP off. The relay servers in the
  // configuration are not read in this mode. If the agent refuses the address, the connection
  // fails instead of gathering on other interfaces.
  if (_core->options.loopbackOnly) {
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (ice) {
      gboolean added = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
      g_object_set(ice, "ice-tcp", FALSE, nullptr);
      g_object_unref(ice);
      if (!added) throw CallEngineError("ICE could not be limited to loopback");
    }
    return;
  }
  // The relay's servers, passed as they came; their credentials stay inside the element.
  if (!configuration.is_object() || !configuration.contains("iceServers")) return;
  const Json& servers = configuration["iceServers"];
  if (!servers.is_array()) return;
  for (const Json& server : servers) {
    if (!server.is_object() || !server.contains("urls")) continue;
    QStringList urls;
    // One server entry may give a single address or a list of them; both end up in urls, and list
    // items that are not strings are skipped.
    const Json& u = server["urls"];
    if (u.is_string()) urls.append(QString::fromStdString(u.get<std::string>()));
    if (u.is_array())
      for (const Json& one : u)
        if (one.is_string()) urls.append(QString::fromStdString(one.get<std::string>()));
    const auto text = [&server](const char* key) {
      return server.contains(key) && server[key].is_string() ? QString::fromStdString(server[key].get<std::string>())
                                                             : QString();
    };
    for (const QString& url : urls) {
      const QString scheme = url.section(u':', 0, 0).toLower();
      const QString rest = url.section(u':', 1);
      if (scheme == QLatin1String("stun")) {
        // A single property, so when several STUN servers are listed the last one stays. TURN
        // servers are added one by one instead.
        g_object_set(webrtc, "stun-server", ("stun://" + rest).toUtf8().constData(), nullptr);
      } else if (scheme == QLatin1String("turn") || scheme == QLatin1String("turns")) {
        // Percent-encoded, because a colon or an at sign in the name or password would otherwise
        // split the address in the wrong place: "a:b" becomes "a%3Ab".
        const QByteArray user = QUrl::toPercentEncoding(text("username"));
        const QByteArray password = QUrl::toPercentEncoding(text("credential"));
        const QByteArray address = scheme.toUtf8() + "://" + user + ':' + password + '@' + rest.toUtf8();
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", address.constData(), &added);
      }
    }
  }
}

// What is played out passes an echo probe, which the microphone's canceller listens to;
// the probe is there from the start, with silence until the peer's voice comes.
void Connection::_makePlayback() {
  // The canceller looks its probe up by name across the whole process, so each connection needs a
  // name of its own while pipelines overlap.
  _core->echoProbe = QStringLiteral("tessaro-echo-%1").arg(++gEchoProbes);
  GstElement* silence = make("audiotestsrc");
  g_object_set(silence, "is-live", TRUE, "wave", 4 /* silence */, nullptr);
  GstElement* mixer = make("audiomixer");
  GstElement* convert = make("audioconvert");
  GstElement* resample = make("audioresample");
  GstElement* probe = make("webrtcechoprobe", _core->echoProbe.toUtf8().constData());
  GstElement* sink = _core->options.testSources ? make("fakesink") : make("autoaudiosink");
  if (_core->options.testSources) g_object_set(sink, "sync", TRUE, "async", FALSE, nullptr);
  addAll(_core->pipeline, {silence, mixer, convert, resample, probe, sink});
  if (!linkAll({silence, mixer, convert, resample, probe, sink}))
    throw CallEngineError("the sound output could not be built");
  // Set only when the chain is complete; from here on the other branches see that echo
  // cancellation is in use.
  _core->mixer = mixer;
}

// The common first half of all ways to end. The flag goes up before anything else, so a repeated
// or nested call gets null and the pipeline is stopped only once. The gate closes before the rest
// is taken apart, which keeps late reports out.
std::shared_ptr<Core> Connection::_letGo() {
  if (_released) return nullptr;
  _released = true;
  _core->gate->close();
  // Tracks can outlive the connection, so they let go of their control elements while the pipeline
  // still holds these.
  for (const auto& [track, control] : std::as_const(_attached)) track->detach(control);
  _attached.clear();
  // The table is emptied before the promises fail: a failure may resume a waiting coroutine, and
  // that code must not meet a table which is being walked through.
  const QHash<quint64, async::Completion<Reply>> pending = std::exchange(_promises, {});
  for (async::Completion<Reply> promise : pending)
    promise.fail(std::make_exception_ptr(CallEngineError("the connection was closed")));
  return _core->pipeline != nullptr ? _core : nullptr;
}

void Connection::_release() {
  // The closure holds the core, which keeps everything the GStreamer threads use alive until the
  // stop is done, even when the connection itself is already destroyed.
  if (std::shared_ptr<Core> core = _letGo()) async::onWorkerThen([core] { stopPipeline(core); }, [] {});
}

void Connection::shutDown() {
  // Set before the release, so that coroutines woken by their failed promises already find the
  // connection closed. The handlers go too, so no state change is announced.
  _closed = true;
  _handlers = {};
  _release();
}

// Maps webrtcbin's state to the engine's. Closing overrides everything, and silence turns
// connected into disconnected, though webrtcbin itself still calls the transport connected.
ConnectionState Connection::state() const {
  if (_closed) return ConnectionState::closed;
  switch (_webrtcState) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return ConnectionState::fresh;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return ConnectionState::connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return _silent ? ConnectionState::disconnected : ConnectionState::connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return ConnectionState::disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return ConnectionState::failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return ConnectionState::closed;
  }
  return ConnectionState::fresh;
}

void Connection::_report() {
  const ConnectionState now = state();
  if (now == _reported) return;
  // Stored before the handler runs, so a nested report of the same state is not announced again.
  _reported = now;
  // A copy runs: the handler may clear the handlers (a torn-down call) while it runs.
  if (auto handler = _handlers.onState) handler(now);
}

void Connection::webrtcState(GstWebRTCPeerConnectionState state) {
  if (_closed) return;
  // A reason given earlier by fail is kept, since it is nearer to the cause than this general one.
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED && _failure.isEmpty())
    _failure = QStringLiteral("ICE found no working path to the peer");
  // Only on entering the state. lastInbound may still be zero or old here, and the next check
  // would take the time since then for silence.
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED && _webrtcState != state) {
    // The silence is counted from here.
    _core->lastInbound = gst_media::stampNow();
    _silent = false;
  }
  _webrtcState = state;
  _report();
}

void Connection::_watch() {
  if (_closed || _webrtcState != GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) return;
  // Unsigned subtraction stays right when the clock wraps: a last packet at 4294967200 and a clock
  // now at 104 give 200 ms.
  const quint32 quiet = gst_media::stampNow() - _core->lastInbound.load();
  // Worked out anew at each tick, so the first packet after a pause makes the connection connected
  // again at the next tick without any event from webrtcbin.
  _silent = quiet > quint32(_core->options.silenceMs);
  _report();
}

// The first reason is kept, as later errors are often its consequences. The pipeline is not
// stopped here; that is left to close, shutDown or the destructor.
void Connection::fail(const QString& why) {
  if (_closed) return;
  if (_failure.isEmpty()) _failure = why;
  _webrtcState = GST_WEBRTC_PEER_CONNECTION_STATE_FAILED;
  _report();
}

void Connection::recalculateLatency() {
  // _released is tested first: after the release the worker thread may be clearing the pipeline
  // pointer, so it must not be read here.
  if (_released || _core->pipeline == nullptr) return;
  auto* pipeline = static_cast<GstElement*>(gst_object_ref(_core->pipeline));
  // Held by its own reference: a pipeline stopped meanwhile answers the query with no latency.
  async::onWorkerThen(
      [pipeline] {
        gst_bin_recalculate_latency(GST_BIN(pipeline));
        gst_object_unref(pipeline);
      },
      [] {});
}

void Connection::localCandidate(int mline, const QString& candidate) {
  if (_closed || !_handlers.onLocalCandidate) return;
  std::optional<QString> mid;
  // Candidates may come before the local description has been confirmed. _localMids is empty then,
  // the mid stays unset and the line index alone tells where the candidate belongs.
  if (mline >= 0 && mline < _localMids.size() && !_localMids[mline].isEmpty()) mid = _localMids[mline];
  const auto handler = _handlers.onLocalCandidate;
  handler({candidate, mid, mline});
}

void Connection::remoteTrack(const QString& kind) {
  if (_closed) return;
  _remote->addRemoteTrack(kind);
  // The handler gets the same stream for each kind, so a peer with voice and picture is announced
  // twice with one stream.
  if (auto handler = _handlers.onRemoteTrack) handler({_remote}, kind);
}

void Connection::remoteFrame(const QVideoFrame& frame) {
  // Cleared before the delivery and even when closed, so that the streaming thread can queue the
  // next frame while this one is shown.
  _core->remoteFramePending = false;
  if (!_closed) _remote->deliver(frame);
}

void Connection::localFrame(const QVideoFrame& frame) {
  _core->localFramePending = false;
  if (_closed) return;
  // The frame goes to the stream whose camera track is being sent, which _startSending noted; with
  // no such stream it is dropped.
  if (std::shared_ptr<Stream> stream = _selfView.lock()) stream->deliver(frame);
}

void Connection::settle(quint64 id, Reply reply) {
  auto it = _promises.find(id);
  // An unknown number is a request that has already been failed and taken out, so its late answer
  // is ignored.
  if (it == _promises.end()) return;
  async::Completion<Reply> promise = it.value();
  // Erased before completing: completion may resume the waiter, which can make a new request and
  // so change the table under the iterator.
  _promises.erase(it);
  promise.complete(std::move(reply));
}

// Sends one request to webrtcbin and waits for its answer. Throws when the connection is closed,
// when the promise ends without a reply, or when the reply carries an error; a returned Reply is
// therefore a success.
QCoro::Task<Reply> Connection::_ask(const char* signal, GstWebRTCSessionDescription* description) {
  if (_closed) throw CallEngineError("the connection is closed");
  const quint64 id = ++_nextPromise;
  async::Completion<Reply> done;
  // Entered before the signal goes out, so that settle finds it however quickly the answer comes.
  _promises.insert(id, done);
  // The tag belongs to the promise, which calls deleteTag when it is freed, whether or not it was
  // ever answered.
  GstPromise* promise = gst_promise_new_with_change_func(onPromise, new PromiseTag(_core, id), deleteTag);
  // The set signals take a description in this place. The create signals take a structure of
  // options there, and null means none.
  if (description)
    g_signal_emit_by_name(_core->webrtc, signal, description, promise);
  else
    g_signal_emit_by_name(_core->webrtc, signal, nullptr, promise);
  // webrtcbin keeps its own reference for as long as it works on the request.
  gst_promise_unref(promise);
  QCoro::Task<Reply> waiting = done.wait();
  // Resumed by settle, or with an exception from _letGo. Afterwards only locals and the signal's
  // name are used, not the connection.
  Reply reply = co_await std::move(waiting);
  if (reply.result != GST_PROMISE_RESULT_REPLIED) throw CallEngineError(std::string(signal) + " had no answer");
  const QString error = errorOf(reply.value);
  if (!error.isEmpty()) throw CallEngineError(std::string(signal) + ": " + error.toStdString());
  co_return reply;
}

QCoro::Task<SessionDescription> Connection::_create(const char* signal, const char* field, QString type) {
  // Held in the coroutine frame, so the connection survives the wait even if the caller drops it
  // meanwhile.
  std::shared_ptr<Connection> keep = shared_from_this();
  QCoro::Task<Reply> asking = _ask(signal, nullptr);
  const Reply reply = co_await std::move(asking);
  GstWebRTCSessionDescription* description = nullptr;
  if (reply.value)
    gst_structure_get(reply.value.get(), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
  if (description == nullptr) throw CallEngineError(std::string(signal) + " gave no description");
  SessionDescription out{type, sdpText(description)};
  gst_webrtc_session_description_free(description);
  co_return out;
}

QCoro::Task<SessionDescription> Connection::createOffer() {
  // The branches come first: webrtcbin writes one media line for each transceiver it has, so an
  // offer made before them would lack the media. On a second offer this call does nothing.
  _startSending(_core->options.audioPayloadType, _core->options.videoPayloadType, true);
  QCoro::Task<SessionDescription> creating = _create("create-offer", "offer", QStringLiteral("offer"));
  co_return co_await std::move(creating);
}

// Does not build the branches itself: setting the remote offer has already done so with the
// offer's payload types.
QCoro::Task<SessionDescription> Connection::createAnswer() {
  QCoro::Task<SessionDescription> creating = _create("create-answer", "answer", QStringLiteral("answer"));
  co_return co_await std::move(creating);
}

// Parses the text and hands it to webrtcbin as local or remote description. An offer from the peer
// also starts the sending side, before it is applied. Texts that cannot be parsed and types other
// than offer and answer throw before webrtcbin is touched.
QCoro::Task<void> Connection::_set(const char* signal, SessionDescription description, bool remote) {
  std::shared_ptr<Connection> keep = shared_from_this();
  GstWebRTCSDPType type;
  if (description.type == QLatin1String("offer"))
    type = GST_WEBRTC_SDP_TYPE_OFFER;
  else if (description.type == QLatin1String("answer"))
    type = GST_WEBRTC_SDP_TYPE_ANSWER;
  else
    throw CallEngineError("unknown description type");
  const QString text = description.sdp.value_or(QString());
  const QByteArray bytes = remote && _core->options.loopbackOnly ? loopbackCandidatesOnly(text) : text.toUtf8();
  GstSDPMessage* sdp = gst_sdp::parse(bytes);
  if (!sdp) throw CallEngineError("the session description could not be read");
  const QStringList mids = midsOf(sdp);
  // An answerer sends with the payload types the offer gave its codecs, or the far end
  // would receive nothing.
  const int audioPt = payloadTypeOf(sdp, "audio", "OPUS");
  const int videoPt = payloadTypeOf(sdp, "video", "VP8");
  // Takes over the parsed message, so freeing this description frees the message too, and the mids
  // and payload types had to be read before or while it lives.
  GstWebRTCSessionDescription* made = gst_webrtc_session_description_new(type, sdp);
  if (remote && type == GST_WEBRTC_SDP_TYPE_OFFER) {
    try {
      // Done before the offer is applied, so webrtcbin can match these branches to the offered
      // lines. A negative payload type means that kind is not sent.
      _startSending(audioPt, videoPt, false);
    } catch (...) {
      gst_webrtc_session_description_free(made);
      throw;
    }
  }
  // QCoro tasks start at once, so the signal has been emitted when this returns. webrtcbin works
  // on its own copy, and the description can be freed before the wait.
  QCoro::Task<Reply> asking = _ask(signal, made);
  gst_webrtc_session_description_free(made);
  co_await std::move(asking);
  // Reached only on success, so a refused description leaves the earlier mids as they were.
  if (remote)
    _remoteMids = mids;
  else
    _localMids = mids;
}

QCoro::Task<void> Connection::setLocalDescription(SessionDescription description) {
  QCoro::Task<void> setting = _set("set-local-description", std::move(description), false);
  co_await std::move(setting);
}

QCoro::Task<void> Connection::setRemoteDescription(SessionDescription description) {
  QCoro::Task<void> setting = _set("set-remote-description", std::move(description), true);
  co_await std::move(setting);
}

QCoro::Task<std::optional<SessionDescription>> Connection::remoteDescription() {
  // After the release the webrtcbin element may be going away on the worker thread, so it is no
  // longer asked.
  if (_released) co_return std::nullopt;
  // Not current-remote-description: on an answerer that stays empty until the answer is set.
  GstWebRTCSessionDescription* description = nullptr;
  g_object_get(_core->webrtc, "remote-description", &description, nullptr);
  if (description == nullptr) co_return std::nullopt;
  const QString type =
      description->type == GST_WEBRTC_SDP_TYPE_ANSWER ? QStringLiteral("answer") : QStringLiteral("offer");
  SessionDescription out{type, sdpText(description)};
  gst_webrtc_session_description_free(description);
  co_return out;
}

QCoro::Task<void> Connection::addCandidate(IceCandidate candidate) {
  if (_closed) throw CallEngineError("the connection is closed");
  const QString text = candidate.candidate.trimmed();
  // An empty candidate merely marks the end of the candidates and is not passed on.
  if (text.isEmpty()) co_return;
  if (_core->options.loopbackOnly && !isLoopback(candidateAddress(text))) co_return;
  int mline = -1;
  if (candidate.index && *candidate.index >= 0 && *candidate.index < _remoteMids.size()) mline = *candidate.index;
  if (mline < 0 && candidate.mid) mline = int(_remoteMids.indexOf(*candidate.mid));
  // A candidate for no media line of the remote description is dropped.
  if (mline < 0) co_return;
  g_signal_emit_by_name(_core->webrtc, "add-ice-candidate", guint(mline), text.toUtf8().constData());
}

QCoro::Task<void> Connection::addTrack(call_engine::TrackPtr track, call_engine::StreamPtr stream) {
  if (_closed) throw CallEngineError("the connection is closed");
  // Only tracks and streams made by this engine can be tied to a pipeline; the casts give null for
  // others.
  auto own = std::dynamic_pointer_cast<Track>(track);
  auto from = std::dynamic_pointer_cast<Stream>(stream);
  if (!own || !from) throw CallEngineError("a track of another engine");
  // The branches are built once, from the list as it stands then, so a later track would never be
  // sent.
  if (_sending) throw CallEngineError("tracks are added before the first description");
  _tracks.append({own, from});
  co_return;
}

// Builds the sending branches from the added tracks, once per connection. Tracks that were stopped
// before this point are left out, and so is a kind whose payload type is negative.
void Connection::_startSending(int audioPt, int videoPt, bool offering) {
  if (_sending || _closed) return;
  _sending = true;
  bool videoCall = false;
  bool sendsVideo = false;
  for (const auto& [track, stream] : std::as_const(_tracks)) {
    // Taken from what the stream was asked for, not from what it has: a video call whose camera
    // did not work still counts as one, which leads to the receive-only line below.
    videoCall = videoCall || stream->capture().video;
    if (track->stopped()) continue;
    if (track->kind() == QLatin1String("audio") && audioPt >= 0) _sendAudio(track, stream->capture(), audioPt);
    if (track->kind() == QLatin1String("video") && videoPt >= 0) {
      _sendVideo(track, stream->capture(), videoPt);
      _selfView = stream;
      sendsVideo = true;
    }
  }
  // A video call without a camera still offers to receive the peer's picture; an answerer
  // takes the picture line of the offer as it comes.
  if (offering && videoCall && !sendsVideo && videoPt >= 0) _receiveVideo(videoPt);
}

void Connection::_receiveVideo(int pt) {
  // No branch feeds this transceiver, so the caps are what tells webrtcbin which codec and payload
  // type to offer.
  GstCaps* caps = gst_caps_from_string(
      QStringLiteral(
          "application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload=%1,rtcp-fb-nack-pli=true")
          .arg(pt)
          .toUtf8()
          .constData());
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_signal_emit_by_name(_core->webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps,
                        &transceiver);
  gst_caps_unref(caps);
  if (transceiver == nullptr) throw CallEngineError("the picture could not be received");
  // The signal returns a reference for the caller; webrtcbin keeps its own.
  gst_object_unref(transceiver);
}

void Connection::_sendAudio(const std::shared_ptr<Track>& track, const Capture& capture, int pt) {
  GstElement* source = gst_media::makeSource(capture.microphone);
  GstElement* convert = make("audioconvert");
  GstElement* resample = make("audioresample");
  // One fixed format for the canceller and the encoder, at 48 kHz, a rate which both accept.
  GstElement* raw = capsFilter("audio/x-raw,format=S16LE,rate=48000,channels=1");
  GstElement* dsp = nullptr;
  // The canceller needs a probe in the playback branch, and that exists only together with the
  // mixer.
  if (_core->mixer) {
    dsp = make("webrtcdsp");
    g_object_set(dsp, "probe", _core->echoProbe.toUtf8().constData(), nullptr);
  }
  // Placed after the canceller, which therefore hears the microphone at full level whatever the
  // volume is set to.
  GstElement* volume = make("volume");
  GstElement* encoder = make("opusenc");
  GstElement* payloader = make("rtpopuspay");
  g_object_set(payloader, "pt", guint(pt), nullptr);
  // From these caps webrtcbin learns the codec and the payload type that it writes into the
  // description.
  GstElement* rtp = capsFilter(
      QStringLiteral("application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=%1").arg(pt).toUtf8());
  std::vector<GstElement*> chain{source, convert, resample, raw};
  if (dsp) chain.push_back(dsp);
  chain.insert(chain.end(), {volume, encoder, payloader, rtp});
  for (GstElement* e : chain) gst_bin_add(GST_BIN(_core->pipeline), e);
  bool linked = true;
  for (size_t i = 1; i < chain.size(); ++i) linked = linked && gst_element_link(chain[i - 1], chain[i]);
  // Requesting this pad is what makes webrtcbin set up a media line for the voice. The unreference
  // below drops only the local handle; the pad stays with the element.
  GstPad* sinkPad = gst_element_request_pad_simple(_core->webrtc, "sink_%u");
  GstPad* out = gst_element_get_static_pad(rtp, "src");
  linked = linked && sinkPad && gst_pad_link(out, sinkPad) == GST_PAD_LINK_OK;
  gst_object_unref(out);
  if (sinkPad) gst_object_unref(sinkPad);
  if (!linked) throw CallEngineError("the voice could not be sent");
  // The track gets its control element before the branch starts, so it is in charge from the first
  // sample on.
  track->attach(volume, nullptr);
  _attached.append({track, volume});
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) gst_element_sync_state_with_parent(*it);
}

// Brings the camera to a fixed size and rate, then splits it behind the valve: one way to the
// encoder and webrtcbin, the other to the self view. Throws if the chain cannot be linked or
// webrtcbin gives no pad.
void Connection::_sendVideo(const std::shared_ptr<Track>& track, const Capture& capture, int pt) {
  const Options& o = _core->options;
  const int width = capture.width;
  const int height = capture.height;
  // Stored before the stamping probe is installed, since the probe reads the size on a streaming
  // thread.
  _core->localWidth = width;
  _core->localHeight = height;
  GstElement* source = gst_media::makeSource(capture.camera);
  GstElement* convert = make("videoconvert");
  GstElement* scale = make("videoscale");
  GstElement* rate = make("videorate");
  GstElement* raw = capsFilter(
      QStringLiteral("video/x-raw,format=I420,width=%1,height=%2,framerate=30/1").arg(width).arg(height).toUtf8());
  // It sits before the tee, so closing it stops the self view as well as the sent picture.
  GstElement* valve = make("valve");
  GstElement* tee = make("tee");
  // Each way out of the tee needs a queue, and with it a thread, or a slow encoder would hold up
  // the self view and the other way round.
  GstElement* sendQueue = make("queue");
  // At 30 frames a second a key-frame distance of 60 means one at least every 2 seconds. The bit
  // rate is given in bits per second, here one million.
  GstElement* encoder = make("vp8enc");
  // Real time: the encoder never holds a frame back for quality.
  g_object_set(encoder, "deadline", gint64(1), "cpu-used", 8, "keyframe-max-dist", 60, "lag-in-frames", 0,
               "error-resilient", 1, "target-bitrate", 1'000'000, nullptr);
  GstElement* payloader = make("rtpvp8pay");
  g_object_set(payloader, "pt", guint(pt), "picture-id-mode", 2, nullptr);
  GstElement* rtp = capsFilter(
      QStringLiteral(
          "application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload=%1,rtcp-fb-nack-pli=true")
          .arg(pt)
          .toUtf8());
  GstElement* viewQueue = make("queue");
  // Holds a single frame and drops instead of blocking, so a slow self view does not hold back the
  // sent picture.
  g_object_set(viewQueue, "leaky", 2, "max-size-buffers", 1, nullptr);
  GstElement* view = videoAppSink(&kLocalSink, _core.get());
  addAll(_core->pipeline,
         {source, convert, scale, rate, raw, valve, tee, sendQueue, encoder, payloader, rtp, viewQueue, view});
  bool linked = linkAll({source, convert, scale, rate, raw, valve, tee, sendQueue, encoder, payloader, rtp}) &&
                linkAll({tee, viewQueue, view});
  GstPad* sinkPad = gst_element_request_pad_simple(_core->webrtc, "sink_%u");
  GstPad* out = gst_element_get_static_pad(rtp, "src");
  linked = linked && sinkPad && gst_pad_link(out, sinkPad) == GST_PAD_LINK_OK;
  gst_object_unref(out);
  if (sinkPad) gst_object_unref(sinkPad);
  if (!linked) throw CallEngineError("the picture could not be sent");
  if (o.stampFrames) {
    // Stamped behind the caps filter, where format and size are fixed, and before the tee, so the
    // sent picture and the self view carry the same stamp.
    GstPad* stampPad = gst_element_get_static_pad(valve, "sink");
    gst_pad_add_probe(stampPad, GST_PAD_PROBE_TYPE_BUFFER, onStampFrame, _core.get(), nullptr);
    gst_object_unref(stampPad);
  }
  // No camera frame leaves while the camera is off: the valve drops them before the encoder.
  track->attach(valve, encoder);
  _attached.append({track, valve});
  syncAll({source, convert, scale, rate, raw, valve, tee, sendQueue, encoder, payloader, rtp, viewQueue, view});
}

// Unlike shutDown, this waits until the pipeline has really stopped. A second call returns at
// once, even while the first is still stopping it. After the wait nothing of the connection is
// used.
QCoro::Task<void> Connection::close() {
  _closed = true;
  std::shared_ptr<Core> core = _letGo();
  if (!core) co_return;
  QCoro::Task<void> stopping = async::onWorker([core] { stopPipeline(core); });
  co_await std::move(stopping);
}

QCoro::Task<void> Connection::dispose() {
  QCoro::Task<void> closing = close();
  co_await std::move(closing);
}

// ---- the engine ----

class Engine final : public call_engine::CallEngine {
 public:
  explicit Engine(Options options) : _options(options) {}
  // Connections may still be held elsewhere; they are shut down with the engine.
  ~Engine() override { release(); }

  QCoro::Task<call_engine::ConnectionPtr> createConnection(Json configuration) override {
    gst_media::ensureInit();
    auto connection = std::make_shared<Connection>(_options, configuration);
    // Kept apart from the construction because start needs the finished shared_ptr. If it throws,
    // the connection is not recorded.
    connection->start();
    _made.removeIf([](const std::weak_ptr<Connection>& w) { return w.expired(); });
    // Held weakly: the engine can shut its connections down but does not prolong their lives.
    // Expired entries are cleared out on each new connection, so the list does not grow without
    // end.
    _made.append(connection);
    co_return connection;
  }

  QCoro::Task<call_engine::StreamPtr> getUserMedia(Json constraints) override {
    gst_media::ensureInit();
    const Wanted wanted = wantedOf(constraints);
    Capture capture;
    capture.video = wanted.camera;
    capture.width = wanted.width;
    capture.height = wanted.height;
    // A size set in the options wins over the test size, and that wins over what the constraints
    // ask for.
    if (_options.pictureSize) {
      capture.width = _options.pictureSize->width();
      capture.height = _options.pictureSize->height();
    } else if (_options.testSources) {
      capture.width = 320;
      capture.height = 240;
    }
    const QStringList microphones = wanted.microphone ? _microphones() : QStringList();
    const QStringList cameras = wanted.camera ? _cameras() : QStringList();
    // Nothing of the engine is touched after the wait: it may be gone by then.
    const QString id = QStringLiteral("local-%1").arg(++_streams);
    QCoro::Task<Found> finding = async::onWorker([microphones, cameras] { return find(microphones, cameras); });
    const Found found = co_await std::move(finding);
    // A missing microphone is an error, while a missing camera is not. The camera's description
    // then stays empty but capture.video remains true, which lets _startSending still ask for the
    // peer's picture.
    if (wanted.microphone && !found.microphone)
      throw CallEngineError(("no microphone works (" + found.problems.join(QStringLiteral("; ")) + ")").toStdString());
    capture.microphone = found.microphone.value_or(QString());
    capture.camera = found.camera.value_or(QString());
    co_return std::make_shared<Stream>(id, capture);
  }

  // Tries the devices in the same way as getUserMedia, but reports what is missing instead of
  // throwing, and makes no stream.
  QCoro::Task<call_engine::Devices> checkDevices(Json constraints) override {
    gst_media::ensureInit();
    const Wanted wanted = wantedOf(constraints);
    const QStringList microphones = wanted.microphone ? _microphones() : QStringList();
    const QStringList cameras = wanted.camera ? _cameras() : QStringList();
    QCoro::Task<Found> finding = async::onWorker([microphones, cameras] { return find(microphones, cameras); });
    const Found found = co_await std::move(finding);
    call_engine::Devices devices;
    devices.microphone = found.microphone.has_value();
    devices.camera = found.camera.has_value();
    devices.problem = found.problems.join(QStringLiteral("; "));
    co_return devices;
  }

  void release() override {
    for (const std::weak_ptr<Connection>& weak : std::as_const(_made))
      if (std::shared_ptr<Connection> c = weak.lock()) c->shutDown();
    _made.clear();
  }

 private:
  struct Wanted {
    bool microphone = false;
    bool camera = false;
    int width = 1280;
    int height = 720;
  };
  static Wanted wantedOf(const Json& constraints) {
    Wanted wanted;
    if (!constraints.is_object()) return wanted;
    // Only a literal true asks for the microphone, and only an object asks for the camera, so
    // "video": true on its own does not.
    wanted.microphone = constraints.contains("audio") && constraints["audio"] == true;
    if (constraints.contains("video") && constraints["video"].is_object()) {
      const Json& video = constraints["video"];
      wanted.camera = true;
      const auto size = [&video](const char* key, int fallback) {
        if (!video.contains(key) || !video[key].is_number_integer()) return fallback;
        const int v = video[key].get<int>();
        // Sizes outside 16 to 3840 fall back to the default: a width of 640 is kept, while 5000
        // gives 1280.
        return v >= 16 && v <= 3840 ? v : fallback;
      };
      wanted.width = size("width", wanted.width);
      wanted.height = size("height", wanted.height);
    }
    return wanted;
  }

  // The microphone and the camera that work (each started briefly), and why the others
  // did not; on a worker thread.
  struct Found {
    std::optional<QString> microphone;
    std::optional<QString> camera;
    QStringList problems;
  };
  // Static and fed with copies of the lists, so the worker does not depend on the engine. An empty
  // list means the device was not wanted or has no candidates, and adds no problem.
  static Found find(const QStringList& microphones, const QStringList& cameras) {
    Found found;
    const gst_media::SourceChoice microphone = gst_media::firstWorkingSource(microphones);
    found.microphone = microphone.chosen;
    if (!microphones.isEmpty() && !microphone.chosen)
      found.problems << QStringLiteral("no microphone") +
                            (microphone.problems.isEmpty() ? QString() : QStringLiteral(": ")) +
                            microphone.problems.join(QStringLiteral(", "));
    const gst_media::SourceChoice camera = gst_media::firstWorkingSource(cameras);
    found.camera = camera.chosen;
    if (!cameras.isEmpty() && !camera.chosen)
      found.problems << QStringLiteral("no camera") + (camera.problems.isEmpty() ? QString() : QStringLiteral(": ")) +
                            camera.problems.join(QStringLiteral(", "));
    return found;
  }

  // An explicit list in the options comes first, even an empty one; then the test sources; then
  // the desktop's.
  QStringList _microphones() const {
    if (_options.microphones) return *_options.microphones;
    return _options.testSources ? testMicrophones() : desktopMicrophones();
  }
  QStringList _cameras() const {
    if (_options.cameras) return *_options.cameras;
    return _options.testSources ? testCameras() : desktopCameras();
  }

  Options _options;
  QList<std::weak_ptr<Connection>> _made;
  int _streams = 0;
};

}  // namespace

std::unique_ptr<call_engine::CallEngine> makeEngine(Options options) { return std::make_unique<Engine>(options); }

std::unique_ptr<call_engine::CallEngine> makeDesktopEngine() { return makeEngine(Options{}); }

// The sound server's source first: where it runs it is the desktop's microphone; then
// the sound card itself; then whatever GStreamer finds.
QStringList desktopMicrophones() {
  return {QStringLiteral("pulsesrc"), QStringLiteral("alsasrc"), QStringLiteral("autoaudiosrc")};
}
QStringList desktopCameras() { return {QStringLiteral("v4l2src")}; }
// Live sources deliver in real time, as a device would, instead of as fast as the pipeline takes
// the data.
QStringList testMicrophones() { return {QStringLiteral("audiotestsrc is-live=true volume=0.05")}; }
QStringList testCameras() { return {QStringLiteral("videotestsrc is-live=true pattern=ball")}; }

// Falls only after a worker has finished stopping a pipeline, so it can still be above zero just
// after shutDown.
int livePipelines() { return gLivePipelines; }

// The clock that onStampFrame writes into frames. Subtracting a stamp read by readStamp gives the
// frame's age in milliseconds, also across the wrap.
quint32 stampClockMs() { return gst_media::stampNow(); }

// Reads back the 32-bit time written into a picture, or nothing when the frame is too small, has
// another format, cannot be mapped or is too blurred to be sure.
std::optional<quint32> readStamp(const QVideoFrame& frame) {
  // Mapping needs a frame that is not const; the copy shares the picture data.
  QVideoFrame copy = frame;
  if (copy.pixelFormat() != QVideoFrameFormat::Format_YUV420P || copy.width() < 256 || copy.height() < 32)
    return std::nullopt;
  if (!copy.map(QVideoFrame::ReadOnly)) return std::nullopt;
  const uchar* luma = copy.bits(0);
  const int stride = copy.bytesPerLine(0);
  quint32 value = 0;
  bool clear = true;
  for (int bit = 0; bit < 32; ++bit) {
    // The bits lie in two rows of 16 blocks, each 16 pixels square, hence the least size of 256 by
    // 32. The centre of a block is sampled, where compression blurs least: bit 17 is read at x 24,
    // y 24.
    const int x = (bit % 16) * 16 + 8;
    const int y = (bit / 16) * 16 + 8;
    const int v = luma[qsizetype(y) * stride + x];
    // Up to 60 counts as a clear 0 and from 190 as a clear 1. A single value between them discards
    // the whole stamp, since one wrong high bit would shift the time enormously.
    if (v > 60 && v < 190) clear = false;
    if (v >= 128) value |= 1U << bit;
  }
  copy.unmap();
  if (!clear) return std::nullopt;
  return value;
}

}  // namespace gst_call_engine
