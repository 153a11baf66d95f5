#pragma once
// CallController: the media side of calls. It follows the node's call events strictly one
// after another, builds the peer connection and captures the microphone (and camera) for
// the current call, passes descriptions and candidates both ways, watches the connection
// and releases everything when the call ends. Every screen asks it to start, answer or end
// a call; it notifies (changed()) after each change.
//
// Callbacks of a connection act only while that connection is the current one and its
// call is still the node's current call: a late report of a replaced call never ends the
// new call or sends with the wrong call id.
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>
#include <deque>
#include <memory>
#include <optional>
#include <qcorotask.h>

#include "call_engine.h"
#include "call_notifications.h"
#include "call_video.h"
#include "node/chat_node.h"
#include "records/calls.h"
#include "timing.h"

class AppNode;
class CallSounds;

class CallController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the root view")
  Q_PROPERTY(bool inCall READ inCall NOTIFY changed)
  Q_PROPERTY(bool isVideo READ isVideo NOTIFY changed)
  Q_PROPERTY(bool micOn READ micOn NOTIFY changed)
  Q_PROPERTY(bool cameraOn READ cameraOn NOTIFY changed)
  Q_PROPERTY(bool remoteVideo READ remoteVideo NOTIFY changed)
  Q_PROPERTY(bool peerMicOn READ peerMicOn NOTIFY changed)
  Q_PROPERTY(bool peerCameraOn READ peerCameraOn NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorTextOrEmpty NOTIFY changed)
  Q_PROPERTY(VideoRenderer* localRenderer READ localRenderer CONSTANT)
  Q_PROPERTY(VideoRenderer* remoteRenderer READ remoteRenderer CONSTANT)

 public:
  static constexpr qint64 disconnectGraceMs = 15'000;
  static constexpr int maxPendingCandidates = 100;

  // The app's controller: the node behind the seam (none for a test's stand-in), the
  // GStreamer engine on the desktop's devices, the default clock.
  explicit CallController(AppNode* node, QObject* parent = nullptr);
  CallController(ChatNode* node, std::unique_ptr<call_engine::CallEngine> engine, timing::Clock& clock,
                 QObject* parent = nullptr);
  ~CallController() override;

  ChatNode* node() const { return _node.data(); }
  std::shared_ptr<CallSession> call() const;
  bool inCall() const;
  bool isVideo() const;
  bool peerMicOn() const;
  bool peerCameraOn() const;
  bool micOn() const { return _micOn; }
  bool cameraOn() const { return _cameraOn; }
  bool remoteVideo() const { return _remoteVideo; }
  const std::optional<QString>& errorText() const { return _errorText; }
  QString errorTextOrEmpty() const { return _errorText.value_or(QString()); }
  VideoRenderer* localRenderer() const { return _localRenderer; }
  VideoRenderer* remoteRenderer() const { return _remoteRenderer; }
  CallNotifications& notifications() { return _notifications; }
  CallSounds* sounds() const { return _sounds.get(); }

  QCoro::Task<void> startCall(QString peerId, CallMedia media);
  QCoro::Task<void> accept();
  QCoro::Task<void> decline();
  QCoro::Task<void> hangUp();
  QCoro::Task<void> switchCamera();
  Q_INVOKABLE void toggleMic();
  Q_INVOKABLE void toggleCamera();
  void refreshNotification();
  // Releases everything, the engine synchronously; called once.
  void dispose();
  bool disposed() const { return _disposed; }

  // For QML: the asynchronous actions, started under the guard.
  Q_INVOKABLE void acceptNow();
  Q_INVOKABLE void declineNow();
  Q_INVOKABLE void hangUpNow();
  Q_INVOKABLE void switchCameraNow();

  // Tests: the calls asked for, "<peer id>/<audio|video>", recorded as startCall begins.
  const QStringList& requestedCallsForTesting() const { return _requestedCalls; }
  int pendingCandidatesForTesting() const { return int(_pendingCandidates.size()); }
  bool hasConnectionForTesting() const { return _peerConnection != nullptr; }
  // The events still waiting on the chain, the one being handled included.
  int chainLengthForTesting() const { return _chainBusy ? int(_queue.size()) + 1 : int(_queue.size()); }

 Q_SIGNALS:
  void changed();

 private:
  void _notify() { emit changed(); }
  void _intake(const CallEvent& event);
  QCoro::Task<void> _runChain();
  QCoro::Task<void> _onEvent(CallEvent event);
  QCoro::Task<bool> _prepare(std::shared_ptr<CallSession> call);
  QCoro::Task<void> _drainCandidates();
  bool _stillCurrent(const QString& cid) const;
  QCoro::Task<void> _ensureRenderers();
  QCoro::Task<bool> _ensurePermissions();
  QCoro::Task<void> _teardown(std::optional<QString> forCall = std::nullopt);
  void _tellPeerState();
  QString _callerName(const CallSession& call) const;
  // Calls::endCall, only while the call of that id is still the node's current call.
  QCoro::Task<void> _endCallIf(QString cid, CallEndReason reason);
  void _attachHandlers(const call_engine::ConnectionPtr& connection, const QString& cid);
  bool _isCurrentConnection(const call_engine::PeerConnection* connection, const QString& cid) const;
  void _sendLocalCandidate(const QString& cid, const call_engine::IceCandidate& candidate);
  void _releaseHeldCandidates(const QString& cid);
  void _onConnectionState(call_engine::ConnectionState state);
  void _cancelDisconnectTimer();

  QPointer<ChatNode> _node;
  QMetaObject::Connection _events;
  std::unique_ptr<CallSounds> _sounds;
  CallNotifications _notifications;
  std::unique_ptr<call_engine::CallEngine> _engine;
  timing::Clock& _clock;

  // The event chain: events wait here while an earlier one is handled.
  std::deque<CallEvent> _queue;
  bool _chainBusy = false;

  call_engine::ConnectionPtr _peerConnection;
  std::optional<QString> _peerConnectionCallId;
  call_engine::StreamPtr _localStream;
  VideoRenderer* _localRenderer;
  VideoRenderer* _remoteRenderer;
  QList<call_engine::IceCandidate> _pendingCandidates;
  std::optional<QString> _remoteOffer;
  bool _renderersReady = false;
  quint64 _disconnectTimer = 0;
  bool _micOn = true;
  bool _cameraOn = true;
  bool _remoteVideo = false;
  std::optional<QString> _errorText;
  // Own candidates wait until the offer or answer of their call has been sent.
  std::optional<QString> _holdCandidatesFor;
  QList<call_engine::IceCandidate> _heldCandidates;

  QStringList _requestedCalls;
  bool _disposed = false;
};
