/*
 * Runs the media side of one call: makes the peer connection, captures microphone and camera,
 * exchanges descriptions and candidates through the node, and releases it all at the end. Node
 * events enter at _intake, wait in _queue and are handled one after another by _runChain and
 * _onEvent. A caller goes through started, _prepare, offer and answered; a callee through
 * incoming, accepted, _prepare and answer. User actions mostly just ask the node, whose events
 * then drive the media. The shared state is the connection with its call id, the local stream and
 * two candidate lists; a co_await can outlast the call or the controller, so both are checked
 * again afterwards.
 */
#include "call_controller.h"

#include <QCoreApplication>

#include "app_node.h"
#include "async.h"
#include "gst_call_engine.h"
#include "ignore.h"
#include "node/chat_node.h"
#include "node/chat_node_calls.h"
#include "node/chat_node_groups.h"
#include "sounds.h"
#include "store/app_log.h"

using call_engine::ConnectionPtr;
using call_engine::ConnectionState;
using call_engine::IceCandidate;
using call_engine::SessionDescription;
using call_engine::StreamPtr;
using call_engine::TrackPtr;

namespace {
// These texts are functions so that translate() runs at the time of use, with the translators then
// installed. Constants at namespace scope would be built before main() and keep the untranslated
// text.
QString kSetupError() { return QCoreApplication::translate("call_controller", "Không thiết lập được cuộc gọi"); }
QString kUnreachable() {
  return QCoreApplication::translate("call_controller", "Không gọi được: máy bên kia hiện không kết nối");
}
QString kNoMicrophone() {
  return QCoreApplication::translate("call_controller", "Không gọi được: không tìm thấy micrô");
}
QString kNoMicrophoneToAnswer() {
  return QCoreApplication::translate("call_controller", "Không trả lời được: không tìm thấy micrô");
}
QString kNoCamera() {
  return QCoreApplication::translate("call_controller",
                                     "Không tìm thấy camera: cuộc gọi tiếp tục không có hình của bạn");
}
QString kConnectionLost() { return QCoreApplication::translate("call_controller", "Cuộc gọi bị ngắt vì mất kết nối"); }

// Closes and disposes a connection and its stream that nobody holds any more. Touches no
// controller.
QCoro::Task<void> releaseMedia(StreamPtr stream, ConnectionPtr connection) {
  // Either argument may be null. Both are taken by value, so the coroutine holds its own
  // references until the last step is through, whatever the caller does with its own.
  if (stream) {
    for (const TrackPtr& track : stream->tracks())
      co_await ignore::task("media nobody holds any more: each part is let go whatever the others did",
                            [&track] { return track->stop(); });
    co_await ignore::task("media nobody holds any more: each part is let go whatever the others did",
                          [&stream] { return stream->dispose(); });
  }
  // The connection goes after the tracks have been stopped, and it is closed before it is
  // disposed.
  if (connection) {
    co_await ignore::task("media nobody holds any more: each part is let go whatever the others did",
                          [&connection] { return connection->close(); });
    co_await ignore::task("media nobody holds any more: each part is let go whatever the others did",
                          [&connection] { return connection->dispose(); });
  }
}
}  // namespace

// A null node is accepted: the controller is then built without a chat node.
CallController::CallController(AppNode* node, QObject* parent)
    : CallController(node != nullptr ? node->chatNode() : nullptr, gst_call_engine::makeDesktopEngine(),
                     timing::defaultClock(), parent) {}

CallController::CallController(ChatNode* node, std::unique_ptr<call_engine::CallEngine> engine, timing::Clock& clock,
                               QObject* parent)
    : QObject(parent),
      _node(node),
      _engine(std::move(engine)),
      _clock(clock),
      _localRenderer(new VideoRenderer(this)),
      _remoteRenderer(new VideoRenderer(this)) {
  // This runs with or without a node, so it stands before the early return.
  async::guard(QStringLiteral("chuẩn bị thông báo cuộc gọi"), [this] { return _notifications.init(); });
  // Without a node no event is connected and no sounds are made; call() then gives null and
  // startCall, decline and hangUp return at once.
  if (node == nullptr) return;
  // The handle is kept so that dispose() can cut this one connection.
  _events = connect(node, &ChatNode::callEvent, this, &CallController::_intake);
  // The sounds follow the node's events at once, not after the chain.
  _sounds = std::make_unique<CallSounds>([node] { return node->currentCall(); },
                                         [node] { return node->settings().callSounds; }, node,
                                         [node] { return node->settings().ringtone; });
}

CallController::~CallController() {
  // The owner may have called dispose() earlier.
  if (!_disposed) dispose();
}

// ---- reading the current call ----

std::shared_ptr<CallSession> CallController::call() const { return _node ? _node->currentCall() : nullptr; }

bool CallController::inCall() const {
  // A session that is present but no longer live does not count as being in a call.
  const auto c = call();
  return c && c->isLive();
}

bool CallController::isVideo() const {
  const auto c = call();
  return c && c->media == CallMedia::video;
}

bool CallController::peerMicOn() const {
  const auto c = call();
  // Without a call the peer counts as having the microphone on; peerCameraOn uses the same
  // default.
  return c ? c->mic : true;
}

bool CallController::peerCameraOn() const {
  const auto c = call();
  return c ? c->cam : true;
}

bool CallController::_stillCurrent(const QString& cid) const {
  // Asked after a co_await, when the call may have ended or given way to another. If the work
  // began for call A and the node now holds live call B, the ids differ and the answer is false.
  const auto c = call();
  return c && c->isLive() && c->cid == cid;
}

// ---- the event chain ----

void CallController::_intake(const CallEvent& event) {
  if (_disposed) return;
  // Done at once rather than in the chain, so the notification follows the node even while an
  // earlier event is still waiting for the engine.
  refreshNotification();
  _queue.push_back(event);
  // A running chain looks at the queue again after each event, so it will reach this one. Starting
  // a second chain would let two handlers change the connection at the same time.
  if (_chainBusy) return;
  _chainBusy = true;
  QPointer<CallController> self(this);
  async::guard(QStringLiteral("xử lý sự kiện cuộc gọi"), [self]() -> QCoro::Task<void> {
    if (!self) co_return;
    QCoro::Task<void> running = self->_runChain();
    co_await std::move(running);
  });
}

QCoro::Task<void> CallController::_runChain() {
  QPointer<CallController> self(this);
  // The handler may have deleted or disposed the controller while it was awaited, so self is
  // tested before the queue is touched again.
  while (self && !self->_disposed && !self->_queue.empty()) {
    // The event is taken out before the await, because _intake may append to the queue and
    // dispose() may clear it in the meantime.
    CallEvent event = std::move(self->_queue.front());
    self->_queue.pop_front();
    co_await ignore::task("an error that escaped the handler itself: the chain goes on",
                          [&] { return self->_onEvent(std::move(event)); });
  }
  // There is no co_await between finding the queue empty and this line, so on the one thread no
  // event can slip in and be left without a chain.
  if (self) self->_chainBusy = false;
}

QCoro::Task<void> CallController::_onEvent(CallEvent event) {
  QPointer<CallController> self(this);
  if (!_alive(self) || !event.call) co_return;
  // The session is kept apart from the event, which is moved into the handler below; the failure
  // path still needs its cid.
  const std::shared_ptr<CallSession> call = event.call;
  bool notify = true;
  // C++ does not allow co_await in a catch block, so the exception is carried out of it and the
  // clean-up is awaited afterwards.
  std::exception_ptr failure;
  try {
    QCoro::Task<bool> handling = _handleEvent(std::move(event));
    notify = co_await std::move(handling);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!_alive(self)) co_return;
  if (failure) {
    QCoro::Task<void> failing = _failSetup(call->cid, failure);
    co_await std::move(failing);
    if (!_alive(self)) co_return;
    // The handler threw before it could give its answer, and a failed set-up has to be announced.
    notify = true;
  }
  if (notify) _notify();
}

QCoro::Task<bool> CallController::_handleEvent(CallEvent event) {
  // The result tells _onEvent whether to call _notify. False comes from the steps that stopped
  // early, because the call or the controller went away or the call was ended as failed.
  const std::shared_ptr<CallSession> call = event.call;
  switch (event.kind) {
    case CallEventKind::started: {
      QCoro::Task<bool> offering = _onStarted(call);
      co_return co_await std::move(offering);
    }
    case CallEventKind::incoming:
      // Nothing is built while the call rings. The offer waits here for the accepted event, and
      // candidates that arrive before then go to _pendingCandidates, since there is no connection
      // for this call yet.
      _remoteOffer = event.sdp;
      break;
    case CallEventKind::ringing:
    case CallEventKind::peerState:
      break;
    case CallEventKind::answered: {
      // A missing description is passed on as an empty string, so it is the engine that has to
      // judge it.
      QCoro::Task<bool> taking = _onAnswered(call->cid, event.sdp.value_or(QString()));
      co_return co_await std::move(taking);
    }
    case CallEventKind::accepted: {
      QCoro::Task<bool> answering = _onAccepted(call);
      co_return co_await std::move(answering);
    }
    case CallEventKind::candidate: {
      QCoro::Task<void> adding = _onCandidate(call->cid, {event.cand.value_or(QString()), event.mid, event.idx});
      co_await std::move(adding);
      break;
    }
    case CallEventKind::ended: {
      QCoro::Task<void> ending = _onEnded(call);
      co_await std::move(ending);
      break;
    }
  }
  co_return true;
}

// Reads members through self and not through this, because the controller may already be deleted
// when a coroutine resumes. Tested after nearly every co_await before a member is used.
bool CallController::_alive(const QPointer<CallController>& self) { return self && !self->_disposed && self->_node; }

QCoro::Task<bool> CallController::_onStarted(std::shared_ptr<CallSession> call) {
  QPointer<CallController> self(this);
  QCoro::Task<bool> preparing = _prepare(call);
  const bool ready = co_await std::move(preparing);
  // A false from _prepare means the call or the controller went away meanwhile, so there is nobody
  // to send an offer to.
  if (!_alive(self) || !ready) co_return false;
  QCoro::Task<bool> offering = _sendOwnDescription(_peerConnection, call, QStringLiteral("offer"));
  co_return co_await std::move(offering);
}

QCoro::Task<bool> CallController::_onAnswered(QString cid, QString sdp) {
  QPointer<CallController> self(this);
  // An answer is of use only to the connection that made the offer. With none, or with one made
  // for another call id, the call cannot be completed and is ended as failed.
  if (!_peerConnection || _peerConnectionCallId != cid) {
    QCoro::Task<void> ending =
        _endAsFailed(cid, QStringLiteral("máy bên kia trả lời nhưng máy này không có kết nối cho cuộc gọi"));
    co_await std::move(ending);
    co_return false;
  }
  // The local copy keeps the connection alive across the awaits, even if dispose() empties the
  // member in between.
  ConnectionPtr connection = _peerConnection;
  QCoro::Task<void> setting = connection->setRemoteDescription({QStringLiteral("answer"), sdp});
  co_await std::move(setting);
  if (!_alive(self)) co_return false;
  // WebRTC takes remote candidates only once the remote description is set, so the ones collected
  // so far are added here and not earlier.
  QCoro::Task<void> draining = _drainCandidates();
  co_await std::move(draining);
  co_return _alive(self);
}

QCoro::Task<bool> CallController::_onAccepted(std::shared_ptr<CallSession> call) {
  QPointer<CallController> self(this);
  const QString cid = call->cid;
  // Without the caller's offer there is nothing to answer, so the call ends before any device is
  // opened.
  if (!_remoteOffer) {
    QCoro::Task<void> ending = _endAsFailed(cid, QStringLiteral("trả lời một cuộc gọi mà lời mời của nó chưa tới"));
    co_await std::move(ending);
    co_return false;
  }
  const QString remoteOffer = *_remoteOffer;
  QCoro::Task<bool> preparing = _prepare(call);
  const bool ready = co_await std::move(preparing);
  if (!_alive(self) || !ready) co_return false;
  ConnectionPtr connection = _peerConnection;
  // The order matters for the side that answers: the remote offer must be set before createAnswer
  // can be called, and before the queued candidates are added.
  QCoro::Task<void> setting = connection->setRemoteDescription({QStringLiteral("offer"), remoteOffer});
  co_await std::move(setting);
  if (!_alive(self)) co_return false;
  QCoro::Task<void> draining = _drainCandidates();
  co_await std::move(draining);
  if (!_alive(self)) co_return false;
  QCoro::Task<bool> answering = _sendOwnDescription(connection, call, QStringLiteral("answer"));
  co_return co_await std::move(answering);
}

QCoro::Task<bool> CallController::_sendOwnDescription(ConnectionPtr connection, std::shared_ptr<CallSession> call,
                                                      QString type) {
  QPointer<CallController> self(this);
  // Both sides share this method. The type chooses how the description is created and which
  // message carries it; the order of create, set locally, send and release candidates is the same.
  const bool offer = type == QLatin1String("offer");
  const QString cid = call->cid;
  QCoro::Task<SessionDescription> creating = offer ? connection->createOffer() : connection->createAnswer();
  SessionDescription own = co_await std::move(creating);
  if (!_alive(self)) co_return false;
  own.type = type;
  QCoro::Task<void> setting = connection->setLocalDescription(own);
  co_await std::move(setting);
  if (!_alive(self)) co_return false;
  // The call may have ended while the engine worked; its description is then not sent.
  if (_stillCurrent(cid)) {
    const QString sdp = own.sdp.value_or(QString());
    QCoro::Task<void> sending = _node->calls().sendCallSignal(offer ? CallMessages::offer(cid, call->media, sdp)
                                                                    : CallMessages::answer(cid, sdp));
    co_await std::move(sending);
    if (!_alive(self)) co_return false;
  }
  // Held candidates follow the description, so the peer gets the offer or answer first. If the
  // call is over, _sendLocalCandidate drops them one by one.
  _releaseHeldCandidates(cid);
  co_return true;
}

QCoro::Task<void> CallController::_onCandidate(QString cid, IceCandidate candidate) {
  QPointer<CallController> self(this);
  // A candidate goes straight to the connection only if that connection belongs to this call and
  // already has its remote description. Otherwise it waits for _drainCandidates.
  if (_peerConnection && _peerConnectionCallId == cid) {
    ConnectionPtr connection = _peerConnection;
    QCoro::Task<std::optional<SessionDescription>> reading = connection->remoteDescription();
    const std::optional<SessionDescription> remote = co_await std::move(reading);
    if (!_alive(self)) co_return;
    // The connection may have been replaced or released during the await, so it is compared again
    // before it is used.
    if (remote && _peerConnection == connection) {
      QCoro::Task<void> adding = connection->addCandidate(candidate);
      co_await std::move(adding);
      co_return;
    }
  }
  // The list is bounded: once it holds maxPendingCandidates entries, later candidates are dropped
  // and the earlier ones stay.
  if (_pendingCandidates.size() < maxPendingCandidates) _pendingCandidates.append(candidate);
}

QCoro::Task<void> CallController::_onEnded(std::shared_ptr<CallSession> call) {
  QPointer<CallController> self(this);
  const QString cid = call->cid;
  // A failure that another side or the node saw (the peer's report, the connect time-out,
  // the lost link) is logged here; one this controller saw was logged with its cause.
  if (call->endReason == CallEndReason::failed && _failureLoggedFor != cid)
    AppLog::error(QStringLiteral("Cuộc gọi với ") + _callerName(*call) +
                  QStringLiteral(" thất bại: kết thúc vì lỗi kết nối báo từ máy bên kia hoặc từ kênh liên lạc"));
  // Passing the id makes _teardown leave a connection alone that was made for another call.
  QCoro::Task<void> tearing = _teardown(cid);
  co_await std::move(tearing);
}

QCoro::Task<void> CallController::_failSetup(QString cid, std::exception_ptr error) {
  QPointer<CallController> self(this);
  AppLog::error(QStringLiteral("Lỗi khi dựng cuộc gọi"), error);
  // Set before the call is ended, so that the ended event that may follow does not log the same
  // failure again.
  _failureLoggedFor = cid;
  _tellUser(kSetupError());
  co_await ignore::task("the failure is logged and told already; the call ends here either way",
                        [&] { return _endCallIf(cid, CallEndReason::failed); });
  if (!_alive(self)) co_return;

  // The media is released here without waiting for an ended event. Should one come later for this
  // call, its _teardown finds nothing left to release.
  QCoro::Task<void> tearing = _teardown(cid);
  co_await std::move(tearing);
}

QCoro::Task<void> CallController::_endAsFailed(QString cid, QString cause) {
  // The cause is written to the log only; unlike _failSetup, this path shows the user no text.
  _logFailure(cid, cause);
  QCoro::Task<void> ending = _endCallIf(cid, CallEndReason::failed);
  co_await std::move(ending);
}

void CallController::_endFailedLater(const QString& cid) {
  // For the connection handler and the disconnect timer, which are plain functions and cannot
  // await the end of the call.
  QPointer<CallController> self(this);
  async::guard(QStringLiteral("kết thúc cuộc gọi"), [self, cid]() -> QCoro::Task<void> {
    if (!self) co_return;
    QCoro::Task<void> ending = self->_endCallIf(cid, CallEndReason::failed);
    co_await std::move(ending);
  });
}

void CallController::_logFailure(const QString& cid, const QString& cause) {
  AppLog::error(QStringLiteral("Cuộc gọi thất bại"), cause);
  // _onEnded and _onConnectionState compare this id with their call to avoid a second log entry
  // for one failure.
  _failureLoggedFor = cid;
}

void CallController::_tellUser(const QString& text) {
  // The text stays readable after the signal has gone out, until the next startCall clears it.
  _errorText = text;
  emit notice(text);
}

QCoro::Task<void> CallController::_endCallIf(QString cid, CallEndReason reason) {
  // endCall takes no call id and acts on whatever call the node holds, so a late failure of an old
  // call has to be stopped here or it could end a newer one.
  if (!_node || !_stillCurrent(cid)) co_return;
  QCoro::Task<void> ending = _node->calls().endCall(reason);
  co_await std::move(ending);
}

// ---- making the media of one call ----

QCoro::Task<bool> CallController::_prepare(std::shared_ptr<CallSession> call) {
  QPointer<CallController> self(this);
  // Builds the connection and the local stream for one call. Returns false if the call or the
  // controller went away on the way, and throws if the engine delivers nothing; _onEvent turns the
  // exception into _failSetup.
  const CallMedia media = call->media;
  const QString cid = call->cid;
  QCoro::Task<void> rendering = _ensureRenderers();
  co_await std::move(rendering);
  if (!_alive(self)) co_return false;

  Json iceServers = Json::array();
  // The bridge can be absent; the connection is then made with an empty server list.
  if (BridgeClient* bridge = _node->bridge()) iceServers = bridge->iceServers();
  Json configuration = Json::object();
  configuration["iceServers"] = iceServers;
  configuration["sdpSemantics"] = "unified-plan";
  QCoro::Task<ConnectionPtr> creating = _engine->createConnection(std::move(configuration));
  ConnectionPtr connection = co_await std::move(creating);
  // Only deletion is tested at first. A controller that is disposed but still exists goes on to
  // the check below, which closes the new connection.
  if (!self) co_return false;
  if (!connection) throw CallEngineError("the engine made no connection");
  // The user may have hung up while the connection was being made. It is not in a member yet, so
  // no other code would release it.
  if (!_alive(self) || !_stillCurrent(cid)) {
    QCoro::Task<void> releasing = releaseMedia(nullptr, connection);
    co_await std::move(releasing);
    co_return false;
  }
  // From here _teardown can find the connection, which matters if the capture below throws.
  _peerConnection = connection;
  _peerConnectionCallId = cid;
  // Local candidates are held from now until _sendOwnDescription has sent this side's description.
  _holdCandidatesFor = cid;
  _heldCandidates.clear();

  Json constraints = Json::object();
  constraints["audio"] = true;
  if (media == CallMedia::video) {
    Json video = Json::object();
    // Asks for the camera that faces the user.
    video["facingMode"] = "user";
    video["width"] = 1280;
    video["height"] = 720;
    constraints["video"] = video;
  } else {
    constraints["video"] = false;
  }
  QCoro::Task<StreamPtr> capturing = _engine->getUserMedia(std::move(constraints));
  StreamPtr stream = co_await std::move(capturing);
  if (!self) co_return false;
  if (!stream) throw CallEngineError("the engine captured no stream");
  // The same check as above, now with a stream to let go as well, since opening the devices can
  // take long enough for the call to end.
  if (!_alive(self) || !_stillCurrent(cid)) {
    // The members are cleared only if they still point to this connection; they may have been
    // emptied already.
    if (self && _peerConnection == connection) {
      _peerConnection = nullptr;
      _peerConnectionCallId.reset();
    }
    QCoro::Task<void> releasing = releaseMedia(stream, connection);
    co_await std::move(releasing);
    co_return false;
  }
  _localStream = stream;
  _localRenderer->setStream(stream);
  // Each call starts with the microphone on, whatever the last one left behind.
  _micOn = true;
  // A video call without a camera goes on without the own picture.
  _withoutCamera = media == CallMedia::video && stream->videoTracks().isEmpty();
  // A video call whose stream has no video track gives _withoutCamera true and _cameraOn false. An
  // audio call gives false for both.
  _cameraOn = media == CallMedia::video && !_withoutCamera;
  if (_withoutCamera) {
    AppLog::warn(QStringLiteral("Không có camera: cuộc gọi video tiếp tục không có hình của mình"));
    // Emitted directly and not through _tellUser, so _errorText is untouched: the call goes on.
    emit notice(kNoCamera());
  }
  // The tracks must be on the connection before the offer or answer is created, or the description
  // would not announce them.
  for (const TrackPtr& track : stream->tracks()) {
    QCoro::Task<void> adding = connection->addTrack(track, stream);
    co_await std::move(adding);
    if (!_alive(self)) co_return false;
  }
  if (_peerConnection != connection) co_return false;
  // Handlers are set before the local description, which is what starts candidate gathering in
  // WebRTC, so no local candidate is missed.
  _attachHandlers(connection, cid);
  co_return true;
}

void CallController::_attachHandlers(const ConnectionPtr& connection, const QString& cid) {
  QPointer<CallController> self(this);
  // A raw pointer, used for comparison only. Capturing the ConnectionPtr in handlers that the
  // connection itself stores would make a cycle and keep it alive.
  const call_engine::PeerConnection* reporter = connection.get();
  call_engine::ConnectionHandlers handlers;
  handlers.onLocalCandidate = [self, reporter, cid](IceCandidate candidate) {
    if (!self || !self->_isCurrentConnection(reporter, cid)) return;
    // An empty candidate marks the end of gathering in WebRTC and is not sent on.
    if (candidate.candidate.isEmpty()) return;
    if (self->_holdCandidatesFor == cid) {
      self->_heldCandidates.append(candidate);
      return;
    }
    self->_sendLocalCandidate(cid, candidate);
  };
  handlers.onRemoteTrack = [self, reporter, cid](QList<StreamPtr> streams, QString kind) {
    if (!self || !self->_isCurrentConnection(reporter, cid)) return;
    if (streams.isEmpty()) return;
    self->_remoteRenderer->setStream(streams.first());
    // Audio and video tracks are reported separately; an audio track sets the stream but does not
    // count as a picture.
    if (kind == QLatin1String("video")) self->_remoteVideo = true;
    self->_notify();
  };
  handlers.onState = [self, reporter, cid](ConnectionState state) {
    if (!self || !self->_isCurrentConnection(reporter, cid)) return;
    self->_onConnectionState(state);
  };
  connection->setHandlers(std::move(handlers));
}

bool CallController::_isCurrentConnection(const call_engine::PeerConnection* connection, const QString& cid) const {
  // After a teardown the member is null and the id is reset, so a late report fails here even if
  // the same call id is still live.
  return !_disposed && _peerConnection.get() == connection && _peerConnectionCallId == cid && _stillCurrent(cid);
}

void CallController::_sendLocalCandidate(const QString& cid, const IceCandidate& candidate) {
  if (!_node || !_stillCurrent(cid)) return;
  // The task holds the node and a finished message, not the controller, so the sending does not
  // depend on this object staying alive.
  QPointer<ChatNode> node = _node;
  Json message = CallMessages::ice(cid, candidate.candidate, candidate.mid, candidate.index);
  async::guard(QStringLiteral("gửi ứng viên kết nối"), [node, message]() -> QCoro::Task<void> {
    if (!node) co_return;
    QCoro::Task<void> sending = node->calls().sendCallSignal(message);
    co_await std::move(sending);
  });
}

void CallController::_releaseHeldCandidates(const QString& cid) {
  if (_holdCandidatesFor != cid) return;
  // Reset first, so that a candidate found from now on is sent directly instead of joining a list
  // nobody would empty.
  _holdCandidatesFor.reset();
  const QList<IceCandidate> held = std::exchange(_heldCandidates, {});
  for (const IceCandidate& candidate : held) _sendLocalCandidate(cid, candidate);
}

void CallController::_onConnectionState(ConnectionState state) {
  switch (state) {
    case ConnectionState::closed:
    case ConnectionState::failed: {
      const auto c = call();
      if (!c) return;
      const QString cid = c->cid;
      // Failed and closed can both be reported for one call. The log entry and the text for the
      // user come with the first report only.
      if (_failureLoggedFor != cid) {
        const QString why = _peerConnection ? _peerConnection->failure() : QString();
        _logFailure(cid, (state == ConnectionState::failed ? QStringLiteral("kết nối media hỏng")
                                                           : QStringLiteral("kết nối media bị đóng")) +
                             (why.isEmpty() ? QString() : QStringLiteral(": ") + why));
        // A call that had been connected was lost; one without connectedAt never got through its
        // set-up.
        _tellUser(c->connectedAt ? kConnectionLost() : kSetupError());
      }
      // Asked for even when the failure is already logged; _endCallIf does nothing once the call
      // is no longer live.
      _endFailedLater(cid);
      return;
    }
    case ConnectionState::disconnected: {
      // A repeated disconnected report starts the grace period again from zero.
      _cancelDisconnectTimer();
      QPointer<CallController> self(this);
      const ConnectionPtr connection = _peerConnection;
      const QString cid = _peerConnectionCallId.value_or(QString());
      _disconnectTimer = _clock.schedule(disconnectGraceMs, [self, connection, cid] {
        if (!self) return;
        // The timer has fired, so its number is forgotten and _cancelDisconnectTimer will not
        // cancel it later.
        self->_disconnectTimer = 0;
        // The call is ended only if nothing changed during the wait: the same connection, still
        // disconnected, for a call still live. Recovery within disconnectGraceMs leaves the call
        // running.
        if (!self->_peerConnection || self->_peerConnection != connection) return;
        if (self->_peerConnection->state() != ConnectionState::disconnected) return;
        if (!self->_stillCurrent(cid)) return;
        self->_logFailure(cid, QStringLiteral("mất kết nối media quá %1 giây").arg(disconnectGraceMs / 1000));
        self->_tellUser(kConnectionLost());
        self->_endFailedLater(cid);
      });
      return;
    }
    case ConnectionState::connected:
      _cancelDisconnectTimer();
      // Also reached when a link recovers after a break, not just the first time.
      if (_node) _node->calls().markCallConnected();
      // The peer learns this side's real state as soon as the media runs, for example that the
      // camera is off because none was found.
      _tellPeerState();
      _notify();
      return;
    case ConnectionState::fresh:
    case ConnectionState::connecting:
      _cancelDisconnectTimer();
      return;
  }
}

void CallController::_cancelDisconnectTimer() {
  // Zero stands for no timer, so this can be called whether or not one is waiting.
  if (_disconnectTimer != 0) _clock.cancel(_disconnectTimer);
  _disconnectTimer = 0;
}

QCoro::Task<void> CallController::_drainCandidates() {
  if (!_peerConnection) co_return;
  QPointer<CallController> self(this);
  ConnectionPtr connection = _peerConnection;
  // The list is taken out as a whole before the first await. Candidates that arrive meanwhile find
  // the remote description set and do not need the list.
  const QList<IceCandidate> queued = std::exchange(_pendingCandidates, {});
  for (const IceCandidate& candidate : queued) {
    QCoro::Task<void> adding = connection->addCandidate(candidate);
    co_await std::move(adding);
    if (!self || self->_disposed) co_return;
  }
}

QCoro::Task<void> CallController::_ensureRenderers() {
  // The renderers are set up once and kept for later calls. The flag is set after both have
  // succeeded, so if one throws, the next call tries again.
  if (_renderersReady) co_return;
  QPointer<CallController> self(this);
  QCoro::Task<void> local = _localRenderer->initialize();
  co_await std::move(local);
  if (!self) co_return;
  QCoro::Task<void> remote = _remoteRenderer->initialize();
  co_await std::move(remote);
  if (!self) co_return;
  _renderersReady = true;
}

QCoro::Task<bool> CallController::_ensurePermissions(bool answering) {
  QPointer<CallController> self(this);
  // The microphone is started briefly before anything is sent: a call without one never
  // rings at the other side. A missing camera does not stop a video call (see _prepare).
  Json constraints = Json::object();
  constraints["audio"] = true;
  constraints["video"] = false;
  QCoro::Task<call_engine::Devices> checking = _engine->checkDevices(std::move(constraints));
  const call_engine::Devices devices = co_await std::move(checking);
  if (!_alive(self)) co_return false;
  // The microphone alone decides; on failure the log gets the engine's own description of the
  // problem if there is one.
  if (devices.microphone) co_return true;
  const QString text = answering ? kNoMicrophoneToAnswer() : kNoMicrophone();
  AppLog::error(text, devices.problem.isEmpty() ? std::nullopt : std::optional<QString>(devices.problem));
  _tellUser(text);
  _notify();
  co_return false;
}

// ---- releasing ----

QCoro::Task<void> CallController::_teardown(std::optional<QString> forCall) {
  const auto current = call();
  // Sounds and notification belong to the current call. If call A is torn down while call B is
  // live, they are B's and stay; without an id they are stopped in any case.
  if (!forCall || !current || !current->isLive() || current->cid == *forCall) {
    if (_sounds) _sounds->stop();
    async::guard(QStringLiteral("xóa thông báo cuộc gọi"), [this] { return _notifications.clear(); });
  }
  // The media is judged separately: a connection made for another call is left whole. With no
  // connection id the clean-up goes on, which also drops a stored offer and waiting candidates.
  if (_peerConnectionCallId && forCall && *_peerConnectionCallId != *forCall) co_return;
  _peerConnectionCallId.reset();
  _cancelDisconnectTimer();
  _remoteOffer.reset();
  _pendingCandidates.clear();
  _remoteVideo = false;
  _withoutCamera = false;
  _holdCandidatesFor.reset();
  _heldCandidates.clear();
  if (_renderersReady) {
    // The renderers let go of the stream before its tracks are stopped and disposed.
    _localRenderer->setStream(nullptr);
    _remoteRenderer->setStream(nullptr);
  }
  // Both members are emptied before the await below, so code that runs during the release sees no
  // connection and cannot release it a second time.
  StreamPtr stream = std::exchange(_localStream, nullptr);
  ConnectionPtr connection = std::exchange(_peerConnection, nullptr);
  // Late reports of this connection reach nobody.
  if (connection) connection->clearHandlers();
  QCoro::Task<void> releasing = releaseMedia(std::move(stream), std::move(connection));
  co_await std::move(releasing);
}

// ---- user actions ----

QCoro::Task<void> CallController::startCall(QString peerId, CallMedia media) {
  // Recorded before the checks, so a press that is then ignored is listed too. The entry is the
  // peer id, a slash and the media name.
  _requestedCalls.append(peerId + u'/' + calls::mediaName(media));
  // One start at a time: a second press while the devices are checked does nothing.
  if (_disposed || !_node || inCall() || _starting) co_return;
  QPointer<CallController> self(this);
  _errorText.reset();
  _starting = true;
  QCoro::Task<bool> asking = _ensurePermissions(false);
  const bool granted = co_await std::move(asking);
  if (self) self->_starting = false;
  // inCall() is asked a second time because another call may have come in while the devices were
  // checked.
  if (!_alive(self) || !granted || inCall()) co_return;
  // This only opens the call at the node. The connection and the offer are made when the started
  // event passes through the chain.
  QCoro::Task<std::shared_ptr<CallSession>> starting = _node->calls().startCall(peerId, media);
  const std::shared_ptr<CallSession> started = co_await std::move(starting);
  if (!_alive(self)) co_return;
  if (!started) {
    AppLog::error(kUnreachable(), QStringLiteral("không mở được kênh tới ") + _node->groups().memberName(peerId) +
                                      QStringLiteral(", hoặc người này đang bị chặn"));
    _tellUser(kUnreachable());
    _notify();
  }
}

QCoro::Task<void> CallController::accept() {
  const auto c = call();
  if (_disposed || !c || c->state != CallState::ringing || _starting) co_return;
  QPointer<CallController> self(this);
  // The id is remembered because the caller may give up during the device check; the answer must
  // then not go to a different call.
  const QString cid = c->cid;
  _starting = true;
  QCoro::Task<bool> asking = _ensurePermissions(true);
  const bool granted = co_await std::move(asking);
  if (self) self->_starting = false;
  if (!_alive(self) || !_stillCurrent(cid)) co_return;
  if (granted) {
    // As with startCall, the media is built later, by the accepted event.
    QCoro::Task<void> accepting = _node->calls().acceptCall();
    co_await std::move(accepting);
  } else {
    // _ensurePermissions has already logged the missing microphone and told the user, so _onEnded
    // should not log this call again.
    _failureLoggedFor = cid;
    QCoro::Task<void> ending = _node->calls().endCall(CallEndReason::failed);
    co_await std::move(ending);
  }
}

QCoro::Task<void> CallController::decline() {
  if (_disposed || !_node) co_return;
  QCoro::Task<void> ending = _node->calls().endCall(CallEndReason::declined);
  co_await std::move(ending);
}

QCoro::Task<void> CallController::hangUp() {
  if (_disposed || !_node) co_return;
  QCoro::Task<void> ending = _node->calls().endCall();
  co_await std::move(ending);
}

void CallController::toggleMic() {
  // Tracks are disabled rather than stopped, so turning the microphone back on needs no new
  // capture. Without a stream just the flag changes, and _prepare sets it to true for the next
  // call.
  _micOn = !_micOn;
  if (_localStream)
    for (const TrackPtr& track : _localStream->audioTracks()) track->setEnabled(_micOn);
  _tellPeerState();
  _notify();
}

void CallController::toggleCamera() {
  // Without a camera there is no picture to turn on: the user is told again.
  if (_withoutCamera && _localStream) {
    // Returning here leaves _cameraOn false and sends the peer nothing.
    emit notice(kNoCamera());
    return;
  }
  _cameraOn = !_cameraOn;
  if (_localStream)
    for (const TrackPtr& track : _localStream->videoTracks()) track->setEnabled(_cameraOn);
  _tellPeerState();
  _notify();
}

QCoro::Task<void> CallController::switchCamera() {
  if (!_localStream) co_return;
  const QList<TrackPtr> video = _localStream->videoTracks();
  // Audio calls and video calls without a camera have no video track, so there is nothing to
  // switch.
  if (video.isEmpty()) co_return;
  TrackPtr track = video.first();
  QCoro::Task<void> switching = track->switchCamera();
  co_await std::move(switching);
}

void CallController::_tellPeerState() {
  if (!_node) return;
  QPointer<ChatNode> node = _node;
  // The values are copied now, so the message tells the state at this moment even if the user
  // toggles again before it is sent.
  const bool mic = _micOn;
  const bool cam = _cameraOn;
  async::guard(QStringLiteral("gửi trạng thái cuộc gọi"), [node, mic, cam]() -> QCoro::Task<void> {
    if (!node) co_return;
    QCoro::Task<void> sending = node->calls().sendCallState(mic, cam);
    co_await std::move(sending);
  });
}

void CallController::acceptNow() {
  // This and the three methods below serve callers that cannot await. The QPointer covers the case
  // that the controller is gone before the task starts.
  QPointer<CallController> self(this);
  async::guard(QStringLiteral("trả lời cuộc gọi"), [self]() -> QCoro::Task<void> {
    if (!self) co_return;
    QCoro::Task<void> accepting = self->accept();
    co_await std::move(accepting);
  });
}

void CallController::declineNow() {
  QPointer<CallController> self(this);
  async::guard(QStringLiteral("từ chối cuộc gọi"), [self]() -> QCoro::Task<void> {
    if (!self) co_return;
    QCoro::Task<void> declining = self->decline();
    co_await std::move(declining);
  });
}

void CallController::hangUpNow() {
  QPointer<CallController> self(this);
  async::guard(QStringLiteral("kết thúc cuộc gọi"), [self]() -> QCoro::Task<void> {
    if (!self) co_return;
    QCoro::Task<void> ending = self->hangUp();
    co_await std::move(ending);
  });
}

void CallController::switchCameraNow() {
  QPointer<CallController> self(this);
  async::guard(QStringLiteral("đổi camera"), [self]() -> QCoro::Task<void> {
    if (!self) co_return;
    QCoro::Task<void> switching = self->switchCamera();
    co_await std::move(switching);
  });
}

// ---- notices ----

void CallController::refreshNotification() {
  const auto c = call();
  if (!c || !c->isLive()) {
    async::guard(QStringLiteral("xóa thông báo cuộc gọi"), [this] { return _notifications.clear(); });
    return;
  }
  // Id, name and kind are copied out of the session, so the notification does not depend on it
  // afterwards.
  const QString cid = c->cid;
  const QString name = _callerName(*c);
  // A ringing call gets the incoming notice; any other live state gets the ongoing one.
  if (c->state == CallState::ringing) {
    const bool video = c->media == CallMedia::video;
    async::guard(QStringLiteral("thông báo cuộc gọi"),
                 [this, cid, name, video] { return _notifications.showIncoming(cid, name, video); });
  } else {
    async::guard(QStringLiteral("thông báo cuộc gọi"),
                 [this, cid, name] { return _notifications.showOngoing(cid, name); });
  }
}

QString CallController::_callerName(const CallSession& call) const {
  // Without a node the raw peer id is shown. A stranger gets a general label instead of a name, in
  // notifications and in the log alike.
  if (!_node) return call.peer;
  if (_node->isStranger(call.peer)) return tr("Người lạ");
  return _node->groups().memberName(call.peer);
}

// ---- the end ----

void CallController::dispose() {
  if (_disposed) return;
  // The sounds go first, as their callbacks read the node's current call and settings.
  if (_sounds) {
    _sounds->stop();
    _sounds.reset();
  }
  async::guard(QStringLiteral("xóa thông báo cuộc gọi"), [this] { return _notifications.clear(); });
  _notifications.dispose();
  QObject::disconnect(_events);
  _cancelDisconnectTimer();
  // From here a coroutine that resumes stops at its _alive check, and _intake ignores events.
  _disposed = true;
  _queue.clear();
  // The teardown without a call id, done here at once: nothing waits on this object.
  _peerConnectionCallId.reset();
  _remoteOffer.reset();
  _pendingCandidates.clear();
  _remoteVideo = false;
  _holdCandidatesFor.reset();
  _heldCandidates.clear();
  StreamPtr stream = std::exchange(_localStream, nullptr);
  ConnectionPtr connection = std::exchange(_peerConnection, nullptr);
  // Done before the release starts, so the closing connection reports nothing back to this object.
  if (connection) connection->clearHandlers();
  // The task captures the two pointers and not this, so it can finish after the controller has
  // been destroyed.
  if (stream || connection)
    async::guard(QStringLiteral("giải phóng cuộc gọi"),
                 [stream, connection] { return releaseMedia(stream, connection); });
  _localRenderer->dispose();
  _remoteRenderer->dispose();
  _renderersReady = false;
  // The engine is released after the release of the stream and connection has been started and the
  // renderers are disposed.
  if (_engine) _engine->release();
  // Cuts the listeners of changed, so a late emission reaches nobody.
  QObject::disconnect(this, &CallController::changed, nullptr, nullptr);
}
