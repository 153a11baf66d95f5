/*
 * Passes the frames of one call stream on to the attached video sinks and remembers the shape of
 * the last one. Each frame reaches _onFrame, which stores it, forwards it to the live sinks and
 * emits changed when size or rotation differ. VideoFeed joins one renderer to one sink and renews
 * that join when either is replaced.
 */
#include "call_video.h"

namespace call_video {
int quarterTurns(int rotationDegrees) {
  int r = rotationDegrees % 360;
  // The remainder keeps its sign in C++: -90 stays -90, becomes 270 here and gives 3 turns, while
  // 45 gives 0.
  if (r < 0) r += 360;
  return r % 90 == 0 ? r / 90 : 0;
}
}  // namespace call_video

VideoRenderer::~VideoRenderer() { QObject::disconnect(_frames); }

QCoro::Task<void> VideoRenderer::initialize() {
  _initialized = true;
  co_return;
}

void VideoRenderer::setStream(call_engine::StreamPtr stream) {
  if (stream == _stream) return;
  QObject::disconnect(_frames);
  _stream = std::move(stream);
  _last = QVideoFrame();
  _width = 0;
  _height = 0;
  _rotation = 0;
  if (_stream) _frames = connect(_stream.get(), &call_engine::MediaStream::videoFrame, this, &VideoRenderer::_onFrame);
  // An empty frame wipes the previous stream's last picture from the sinks.
  for (const QPointer<QVideoSink>& sink : std::as_const(_sinks))
    if (sink) sink->setVideoFrame(QVideoFrame());
  emit changed();
}

void VideoRenderer::dispose() {
  setStream(nullptr);
  _sinks.clear();
  _initialized = false;
}

void VideoRenderer::attachSink(QVideoSink* sink) {
  if (sink == nullptr) return;
  for (const QPointer<QVideoSink>& s : std::as_const(_sinks))
    if (s == sink) return;
  _sinks.append(sink);
  // A sink that joins late gets the last picture at once.
  if (_last.isValid()) sink->setVideoFrame(_last);
}

void VideoRenderer::detachSink(QVideoSink* sink) {
  _sinks.removeIf([sink](const QPointer<QVideoSink>& s) { return s.isNull() || s == sink; });
}

void VideoRenderer::_onFrame(const QVideoFrame& frame, int rotationDegrees) {
  _last = frame;
  const QSize size = frame.size();
  const bool changedShape = size.width() != _width || size.height() != _height || rotationDegrees != _rotation;
  _width = size.width();
  _height = size.height();
  _rotation = rotationDegrees;
  _sinks.removeIf([](const QPointer<QVideoSink>& s) { return s.isNull(); });
  for (const QPointer<QVideoSink>& sink : std::as_const(_sinks)) sink->setVideoFrame(frame);
  if (changedShape) emit changed();
}

VideoFeed::~VideoFeed() { _detach(); }

void VideoFeed::setRenderer(VideoRenderer* renderer) {
  if (renderer == _renderer) return;
  // Detached while the old pair is still set, or the old renderer would go on feeding the sink.
  _detach();
  _renderer = renderer;
  _attach();
  emit rendererChanged();
}

void VideoFeed::setSink(QVideoSink* sink) {
  if (sink == _sink) return;
  _detach();
  _sink = sink;
  _attach();
  emit sinkChanged();
}

void VideoFeed::_detach() {
  if (_renderer && _sink) _renderer->detachSink(_sink);
}

void VideoFeed::_attach() {
  if (_renderer && _sink) _renderer->attachSink(_sink);
}
