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
//
// Before a call is placed or answered the microphone is started briefly (the engine's
// device check): without one nothing is sent and the user is told. A video call without a
// camera goes on without the own picture. Every failure is logged as an error with its
// cause, and every text for the user goes out as notice() (the app shows it at the
// bottom of the window, above the call overlay, so it outlives a call screen that closes).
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
  // A text for the user about a call: why it failed, or what it goes on without.
  void notice(const QString& text);

 private:
  void _notify() { emit changed(); }
  static bool _alive(const QPointer<CallController>& self);
  void _intake(const CallEvent& event);
  QCoro::Task<void> _runChain();
  // One event of the chain: the step of its kind, then one notification unless the step
  // stopped early; an error of any step fails the call (_failSetup).
  QCoro::Task<void> _onEvent(CallEvent event);
  // The step of the event's kind; whether to notify.
  QCoro::Task<bool> _handleEvent(CallEvent event);

  // The steps; those that answer bool answer whether to notify.
  QCoro::Task<bool> _onStarted(std::shared_ptr<CallSession> call);
  QCoro::Task<bool> _onAnswered(QString cid, QString sdp);
  QCoro::Task<bool> _onAccepted(std::shared_ptr<CallSession> call);
  QCoro::Task<void> _onCandidate(QString cid, call_engine::IceCandidate candidate);
  QCoro::Task<void> _onEnded(std::shared_ptr<CallSession> call);
  // Creates the own offer or answer (type), sets it as the local description, sends it for
  // the call while it is current and lets the held own candidates go.
  QCoro::Task<bool> _sendOwnDescription(call_engine::ConnectionPtr connection, std::shared_ptr<CallSession> call,
                                        QString type);
  // The error path of an event: logged, the user told, the call ended as failed, released.
  QCoro::Task<void> _failSetup(QString cid, std::exception_ptr error);
  // "Cuộc gọi thất bại" with the cause, at error level, once per call.
  void _logFailure(const QString& cid, const QString& cause);
  // Logs the cause and ends the call as failed.
  QCoro::Task<void> _endAsFailed(QString cid, QString cause);
  // Ends the call as failed from a place that cannot wait for it.
  void _endFailedLater(const QString& cid);
  // errorText, and the same text as a notice.
  void _tellUser(const QString& text);
  QCoro::Task<bool> _prepare(std::shared_ptr<CallSession> call);
  QCoro::Task<void> _drainCandidates();
  bool _stillCurrent(const QString& cid) const;
  QCoro::Task<void> _ensureRenderers();
  // The microphone works (started briefly); otherwise the user is told, answering or not.
  QCoro::Task<bool> _ensurePermissions(bool answering);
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
  // The current video call has no camera: the own picture stays off.
  bool _withoutCamera = false;
  std::optional<QString> _errorText;
  // The call whose failure was logged here with its cause.
  std::optional<QString> _failureLoggedFor;
  // A start or an answer is checking the devices: a second press meanwhile does nothing.
  bool _starting = false;
  // Own candidates wait until the offer or answer of their call has been sent.
  std::optional<QString> _holdCandidatesFor;
  QList<call_engine::IceCandidate> _heldCandidates;

  QStringList _requestedCalls;
  bool _disposed = false;
};
