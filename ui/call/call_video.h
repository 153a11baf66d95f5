#pragma once
// The video side of calls: VideoRenderer shows one stream (the self view or the peer's)
// and publishes its frame size and rotation; VideoFeed hands its frames to a VideoOutput's
// QVideoSink. CallVideo.qml lays the output out (quarter turns, mirror, contain or cover).
#include <QList>
#include <QObject>
#include <QPointer>
#include <QVideoFrame>
#include <QVideoSink>
#include <QtQml/qqmlregistration.h>
#include <qcorotask.h>

#include "call_engine.h"

namespace call_video {
// The rotation brought into 0..359, as whole quarter turns (0 unless a multiple of 90).
int quarterTurns(int rotationDegrees);
}  // namespace call_video

class VideoRenderer : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the call controller")
  Q_PROPERTY(int frameWidth READ frameWidth NOTIFY changed)
  Q_PROPERTY(int frameHeight READ frameHeight NOTIFY changed)
  Q_PROPERTY(int rotation READ rotation NOTIFY changed)
  Q_PROPERTY(int quarterTurns READ quarterTurns NOTIFY changed)
  // A stream is shown and its frame has a size.
  Q_PROPERTY(bool showing READ showing NOTIFY changed)

 public:
  explicit VideoRenderer(QObject* parent = nullptr) : QObject(parent) {}
  ~VideoRenderer() override;

  QCoro::Task<void> initialize();
  bool initialized() const { return _initialized; }
  // Shows the stream's video (null clears it).
  void setStream(call_engine::StreamPtr stream);
  const call_engine::StreamPtr& stream() const { return _stream; }
  void dispose();

  int frameWidth() const { return _width; }
  int frameHeight() const { return _height; }
  int rotation() const { return _rotation; }
  int quarterTurns() const { return call_video::quarterTurns(_rotation); }
  bool showing() const { return _stream != nullptr && _width > 0 && _height > 0; }

  void attachSink(QVideoSink* sink);
  void detachSink(QVideoSink* sink);

 Q_SIGNALS:
  void changed();

 private:
  void _onFrame(const QVideoFrame& frame, int rotationDegrees);

  bool _initialized = false;
  call_engine::StreamPtr _stream;
  QMetaObject::Connection _frames;
  QList<QPointer<QVideoSink>> _sinks;
  QVideoFrame _last;
  int _width = 0;
  int _height = 0;
  int _rotation = 0;
};

// Feeds a renderer's frames into a VideoOutput's sink while both are set.
class VideoFeed : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(VideoRenderer* renderer READ renderer WRITE setRenderer NOTIFY rendererChanged)
  // A VideoOutput's videoSink.
  Q_PROPERTY(QObject* sink READ sinkObject WRITE setSinkObject NOTIFY sinkChanged)

 public:
  using QObject::QObject;
  ~VideoFeed() override;
  VideoRenderer* renderer() const { return _renderer.data(); }
  void setRenderer(VideoRenderer* renderer);
  QVideoSink* sink() const { return _sink.data(); }
  void setSink(QVideoSink* sink);
  QObject* sinkObject() const { return _sink.data(); }
  void setSinkObject(QObject* sink) { setSink(qobject_cast<QVideoSink*>(sink)); }

 Q_SIGNALS:
  void rendererChanged();
  void sinkChanged();

 private:
  void _detach();
  void _attach();
  QPointer<VideoRenderer> _renderer;
  QPointer<QVideoSink> _sink;
};
