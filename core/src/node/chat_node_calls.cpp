// Calls: the node's side of call signalling.
#include "node/chat_node_calls.h"
#include "ignore.h"

#include <QPointer>

#include "node/chat_node_extras.h"
#include "node/chat_node_groups.h"
#include "node/message_routes.h"
#include "store/app_log.h"
#include "wire/identity.h"
#include "wire/messages.h"

namespace {

// A send nobody waits for.
QCoro::Task<void> sendQuietly(ChannelPtr channel, Json message) {
  // Channel and message are parameters by value, so they live in the coroutine frame for as long
  // as the lambda's references need them.
  co_await ignore::task("a call signal nobody waits for: its failure is of no interest",
                        [&] { return channel->sendJson(message); });
}

QString mediaWord(CallMedia media) { return calls::mediaName(media); }

}  // namespace

// The timer callbacks capture this, so they have to be cancelled before the object goes. The
// qualified name calls this class's own version without virtual dispatch.
Calls::~Calls() { Calls::stopTimers(); }

// The pointer alone is not enough: while finishCall reports the end, _currentCall still holds a
// session that is already ended.
bool Calls::hasLiveCall() const { return _currentCall && _currentCall->isLive(); }

QString Calls::_nameOf(const QString& peerId) const { return _groups.memberName(peerId); }

void Calls::_emitCall(CallEventKind kind, const std::shared_ptr<CallSession>& call, CallEvent extra) {
  // Kind and call are always overwritten, so callers fill in only the additional fields, such as
  // sdp or cand.
  extra.kind = kind;
  extra.call = call;
  _context._emitCallEvent(std::move(extra));
}

bool Calls::_isForCall(const std::shared_ptr<CallSession>& call, const QString& cid, const PeerState& peer) const {
  // All three must match: the same session object, its cid and its peer. A message with the right
  // cid from another peer therefore does not touch the call.
  return call && call == _currentCall && call->cid == cid && call->peer == peer.id();
}

// Turns a failed send into false, so the message handler can go on and decide for itself, as it
// does when the ring cannot be sent.
QCoro::Task<bool> Calls::_sendOn(ChannelPtr channel, Json message) {
  try {
    co_await channel->sendJson(message);
    co_return true;
  } catch (...) {
    ignore::caught("a closed link ends the call through its own path; the sender only needs to know");
    co_return false;
  }
}

// ---------------------------------------------------------------------------------------
// Timers

void Calls::_schedule(qint64 ms, std::function<void()> fn) {
  // The clock returns the id only after the callback has been built, so the callback reads its own
  // id from this shared cell.
  auto id = std::make_shared<quint64>(0);
  *id = _context.clock().schedule(ms, [this, id, fn = std::move(fn)] {
    // Removed before anything else, so that _timers holds pending timers only and stopTimers does
    // not cancel one that has already fired.
    _timers.remove(*id);
    if (_context.isStopped()) return;
    async::guardCall(QStringLiteral("xử lý hẹn giờ cuộc gọi"), fn, &AppLog::warn);
  });
  _timers.insert(*id);
}

void Calls::stopTimers() {
  for (quint64 id : std::as_const(_timers)) _context.clock().cancel(id);
  _timers.clear();
  // The reconnect timer is kept outside _timers because it is cancelled on its own when the link
  // returns. Zero means that none is armed.
  if (_callReconnectTimer) {
    _context.clock().cancel(_callReconnectTimer);
    _callReconnectTimer = 0;
  }
}

void Calls::_armRingTimeout(std::shared_ptr<CallSession> call) {
  _schedule(ringTimeoutMs, [this, call] {
    // The timer is not cancelled when a call is answered or ends. It fires anyway and does
    // nothing, because the session is no longer the current one or its state has moved on.
    if (_currentCall != call) return;
    if (call->state == CallState::calling || call->state == CallState::ringing)
      finishCall(call, CallEndReason::missed, true);
  });
}

void Calls::_armConnectTimeout(std::shared_ptr<CallSession> call) {
  _schedule(connectTimeoutMs, [this, call] {
    // Started when a call is accepted or answered. markCallConnected sets connectedAt, and that is
    // what makes this time-out harmless.
    if (_currentCall != call || !call->isLive() || call->connectedAt) return;
    finishCall(call, CallEndReason::failed, true);
  });
}

// ---------------------------------------------------------------------------------------
// Operations of the user interface

QCoro::Task<std::shared_ptr<CallSession>> Calls::startCall(QString peerId, CallMedia media) {
  if (_context.isStopped() || hasLiveCall() || _reach.isBlocked(peerId)) co_return std::shared_ptr<CallSession>();
  QPointer<QObject> self(_context.context());
  // Opening the link can take a while, in which the node may stop, the peer may be blocked or
  // another call may begin. The conditions from the top are therefore tested again before a
  // session is created.
  const ChannelPtr channel = co_await _links._ensureConnected(peerId);
  if (!self) throw chat_node::Stopped();
  if (_context.isStopped() || !channel || channel->closed()) co_return std::shared_ptr<CallSession>();
  // An offer may have come in while the link was being opened: it keeps ringing.
  if (hasLiveCall() || _reach.isBlocked(peerId)) co_return std::shared_ptr<CallSession>();
  _reach._keepAsContact(peerId);
  // The second argument is the incoming flag, false for a call made here. The cid created here is
  // what later messages of the call are matched against.
  auto call = std::make_shared<CallSession>(_context._newId(), false, media, peerId, CallState::calling);
  _currentCall = call;
  AppLog::info(QStringLiteral("Gọi ") + _nameOf(peerId) + QStringLiteral(" (") + mediaWord(media) +
               QStringLiteral(") qua ") + channel->where());
  // No message goes to the peer from this method. Listeners get the session with the event, and
  // signals for it are sent through sendCallSignal with its cid.
  _emitCall(CallEventKind::started, call);
  _armRingTimeout(call);
  _context._notify();
  co_return call;
}

QCoro::Task<void> Calls::acceptCall() {
  // Only an incoming call is ever in the ringing state. An outgoing one stays in calling even
  // after the peer reports that it rings.
  if (_context.isStopped() || !_currentCall || _currentCall->state != CallState::ringing) co_return;
  std::shared_ptr<CallSession> call = _currentCall;
  // Active means answered, not connected: connectedAt is still unset, so the connect time-out
  // armed below can end the call as failed. It also makes the pending ring time-out do nothing.
  call->state = CallState::active;
  AppLog::info(QStringLiteral("Nghe máy: ") + _nameOf(call->peer));
  _emitCall(CallEventKind::accepted, call);
  _armConnectTimeout(call);
  _context._notify();
}

QCoro::Task<void> Calls::endCall(CallEndReason reason) {
  if (_context.isStopped() || !hasLiveCall()) co_return;
  std::shared_ptr<CallSession> call = _currentCall;
  // Hanging up before answering is a refusal: ringing with hangUp becomes declined, whereas after
  // acceptCall the state is active and hangUp stays. The peer and the call record both get the
  // changed reason.
  if (reason == CallEndReason::hangUp && call->state == CallState::ringing) reason = CallEndReason::declined;
  finishCall(call, reason, true);
}

QCoro::Task<void> Calls::sendCallSignal(Json message) {
  if (_context.isStopped() || !hasLiveCall()) co_return;
  // Copied before any wait, because _currentCall may be empty or hold another call afterwards.
  const QString cid = _currentCall->cid;
  const QString peerId = _currentCall->peer;
  // A late message of an earlier call must not reach the peer of this one.
  if (json::getString(message, "cid") != cid) co_return;
  QPointer<QObject> self(_context.context());
  PeerPtr entry = _links.peer(peerId);
  ChannelPtr channel = entry ? entry->channel : nullptr;
  // A call outlives a lost channel for reconnectGraceMs, so a signal sent in that time dials the
  // peer again instead of being dropped.
  if (!channel || channel->closed()) {
    AppLog::info(QStringLiteral("Kênh với ") + _nameOf(peerId) +
                 QStringLiteral(" đã đóng, quay số lại để gửi tín hiệu cuộc gọi"));
    channel = co_await _links._ensureConnected(peerId);
    if (!self || _context.isStopped()) co_return;
    // While dialling, the call may have ended or been replaced. The cid tells whether the message
    // still belongs to the current one.
    if (!hasLiveCall() || _currentCall->cid != cid) co_return;
  }
  if (!channel || channel->closed()) {
    AppLog::warn(QStringLiteral("Không có kênh để gửi tín hiệu cuộc gọi tới ") + _nameOf(peerId));
    co_return;
  }
  try {
    co_await channel->sendJson(message);
  } catch (...) {
    const QString error = async::describe(std::current_exception());
    if (!self) co_return;
    AppLog::warn(QStringLiteral("Không gửi được tín hiệu cuộc gọi: ") + error);
  }
}

QCoro::Task<void> Calls::sendCallState(bool mic, bool cam) {
  if (_context.isStopped() || !hasLiveCall()) co_return;
  // Goes through sendCallSignal, so a change of microphone or camera also dials again when the
  // channel is closed.
  QCoro::Task<void> send = sendCallSignal(CallMessages::state(_currentCall->cid, mic, cam));
  co_await std::move(send);
}

void Calls::markCallConnected() {
  if (_context.isStopped() || !hasLiveCall()) return;
  // Only the first connection sets the time. A call connected at 10:00 and marked again at 10:05
  // keeps 10:00.
  if (!_currentCall->connectedAt) _currentCall->connectedAt = _context._now();
  _currentCall->state = CallState::active;
  _context._notify();
}

// ---------------------------------------------------------------------------------------
// The end of a call

void Calls::finishCall(std::shared_ptr<CallSession> call, CallEndReason reason, bool tellPeer) {
  // Time-outs, the user and the peer's own message can all end the same call. The first one wins,
  // and later ones neither record nor report it again.
  if (!call || call->state == CallState::ended) return;
  // A stopped node records nothing and reports nothing any more.
  if (_context.isStopped()) return;
  // Set before anything is sent or emitted, so code called from here already sees the call as
  // ended and cannot finish it twice.
  call->state = CallState::ended;
  call->endReason = reason;

  if (tellPeer) {
    PeerPtr entry = _links.peer(call->peer);
    // Only an open channel is used; no link is dialled just to report the end.
    if (entry && entry->connected()) {
      ChannelPtr channel = entry->channel;
      Json end = CallMessages::end(call->cid, reason);
      // The closure only starts sendQuietly, which copies channel and message into its own frame,
      // so the sending does not depend on the closure staying alive.
      _context._background(QStringLiteral("báo kết thúc cuộc gọi"),
                           [channel, end]() -> QCoro::Task<void> { return sendQuietly(channel, end); });
    }
  }

  _emitCall(CallEventKind::ended, call);

  const models::Time now = _context._now();
  const bool outgoing = !call->incoming;
  // Every call that ends here leaves one system line in the conversation, on the side of whoever
  // called. It is marked delivered at once because it is never sent to the peer.
  ChatItem record(
      _context._newId(), outgoing, call->peer, now,
      {.text = calls::callSummary(*call, outgoing, now), .status = MessageStatus::delivered, .system = true});
  _items._addItem(record);
  // Only a call that rang out unanswered counts as unread and is reported like an incoming
  // message. One declined here or one that had connected just leaves its line.
  if (call->incoming && !call->connectedAt && reason == CallEndReason::missed) {
    _unread.countUnread(record);
    _items._emitIncoming(record);
  }

  // Cleared only while it is still this call, so another session put there in the meantime is
  // kept.
  if (_currentCall == call) _currentCall.reset();
  if (_callReconnectTimer) {
    _context.clock().cancel(_callReconnectTimer);
    _callReconnectTimer = 0;
  }
  AppLog::info(QStringLiteral("Kết thúc cuộc gọi: ") + calls::reasonName(reason));
  _context._notify();
}

// ---------------------------------------------------------------------------------------
// The link of the call

void Calls::endCallOnPeerLost(const QString& peerId) {
  if (_context.isStopped() || !hasLiveCall() || _currentCall->peer != peerId) return;
  PeerPtr entry = _links.peer(peerId);
  // The loss of one channel does not matter while the peer's entry is still connected.
  if (entry && entry->connected()) return;  // another channel to the peer carries the call
  AppLog::info(QStringLiteral("Mất kênh với ") + _nameOf(peerId) + QStringLiteral(" trong lúc đang gọi (") +
               calls::stateName(_currentCall->state) + QStringLiteral("), chờ nối lại"));
  // A further loss starts the full grace time again and leaves a single timer.
  if (_callReconnectTimer) _context.clock().cancel(_callReconnectTimer);
  const QString cid = _currentCall->cid;
  _callReconnectTimer = _context.clock().schedule(reconnectGraceMs, [this, cid, peerId] {
    // The timer has fired, so its id is dropped first. Otherwise finishCall would cancel it and
    // resumeOnReconnect would take the call for one still waiting.
    _callReconnectTimer = 0;
    if (_context.isStopped()) return;
    async::guardCall(
        QStringLiteral("cắt cuộc gọi mất kênh"),
        [this, cid, peerId] {
          // The timer remembers the cid rather than the session, so a new call to the same peer
          // within the grace time is left alone.
          if (!hasLiveCall() || _currentCall->cid != cid) return;
          PeerPtr entry = _links.peer(peerId);
          if (entry && entry->connected()) return;
          AppLog::info(QStringLiteral("Không nối lại được với ") + _nameOf(peerId) + QStringLiteral(", cắt cuộc gọi"));
          // The peer is not told, since there is no channel to tell it over.
          finishCall(_currentCall, CallEndReason::failed, false);
        },
        &AppLog::warn);
  });
}

void Calls::resumeOnReconnect(const QString& peerId, const QString& name) {
  // An armed timer is the only sign that the call is waiting for its link. Cancelling it is all
  // that resuming takes, because the session and its state were left unchanged by the loss.
  if (_callReconnectTimer && hasLiveCall() && _currentCall->peer == peerId) {
    AppLog::info(QStringLiteral("Nối lại được với ") + name + QStringLiteral(", cuộc gọi tiếp tục"));
    _context.clock().cancel(_callReconnectTimer);
    _callReconnectTimer = 0;
  }
}

// ---------------------------------------------------------------------------------------
// Call messages

void Calls::addRoutes(MessageRoutes& routes) {
  for (const char* kind :
       {messages::kind::callOffer, messages::kind::callAnswer, messages::kind::callIce, messages::kind::callRing,
        messages::kind::callBusy, messages::kind::callState, messages::kind::callEnd}) {
    // All seven kinds share one handler, which tells them apart by the kind in the message. The
    // string_view makes the comparison below go by text and not by pointer.
    routes.add(
        "calls", kind,
        [this](const PeerPtr& peer, const ChannelPtr& channel, const Json& m) {
          return _onCallMessage(peer, channel, m);
        },
        kind == std::string_view(messages::kind::callOffer));
  }
}

QCoro::Task<void> Calls::_onCallMessage(PeerPtr peer, ChannelPtr channel, Json message) {
  // The values dereferenced further down without a test, such as cid, media, mic and cam, rely on
  // this check.
  if (_context.isStopped() || !CallMessages::isWellFormed(message)) co_return;
  QPointer<QObject> self(_context.context());
  const std::string t = message[messages::kindKey].get<std::string>();
  const QString cid = *json::getString(message, "cid");
  const QString from = peer->id();

  // Offers are handled before the test for the current call, because an offer brings a cid that no
  // session here has yet.
  if (t == messages::kind::callOffer) {
    if (!_reach._mayReachMeOver(*peer, *channel)) {
      AppLog::info(QStringLiteral("Từ chối cuộc gọi từ ") + identity::fingerprint(from) +
                   QStringLiteral(": không được phép liên hệ"));
      co_await _sendOn(channel, CallMessages::end(cid, CallEndReason::declined));
      co_return;
    }
    if (hasLiveCall()) {
      std::shared_ptr<CallSession> live = _currentCall;
      // The caller's offer again (a resend, or a copy over a second link): the call it
      // asks for is already this one.
      if (live->incoming && _isForCall(live, cid, *peer)) co_return;
      // Both sides have dialled each other. The two ids decide whether this side gives up its own
      // call and lets the peer's ring; if not, the offer gets busy like one from a third peer.
      // Once the own call has been answered, it no longer yields.
      if (live->state == CallState::calling && live->peer == from &&
          calls::shouldYieldToIncomingCall(_context.identity().id(), from)) {
        finishCall(live, CallEndReason::cancelled, true);
      } else {
        // Busy carries the cid of the refused offer, so the live call is not affected on either
        // side.
        co_await _sendOn(channel, CallMessages::busy(cid));
        co_return;
      }
    }
    const CallMedia media = *calls::mediaFromName(message["media"]);
    auto call = std::make_shared<CallSession>(cid, true, media, from, CallState::ringing);
    // Set before the wait below, so that a second offer arriving while the ring goes out finds a
    // live call and does not replace it.
    _currentCall = call;
    // Armed before the ring goes out, so that no call rings without its time-out.
    _armRingTimeout(call);
    const bool rang = co_await _sendOn(channel, CallMessages::ring(cid));
    if (!self || _context.isStopped()) co_return;
    // During the send the call may have timed out, been ended or been replaced. Its end has then
    // been reported already, and an incoming event would come too late.
    if (_currentCall != call || !call->isLive()) co_return;
    if (!rang) {
      // The caller cannot be reached over this channel, so the call fails without another message
      // to it.
      finishCall(call, CallEndReason::failed, false);
      co_return;
    }
    AppLog::info(peer->contact().name + QStringLiteral(" đang gọi (") + mediaWord(media) + QStringLiteral(")"));
    CallEvent event;
    event.sdp = json::getString(message, "sdp");
    // Listeners hear of the call only once the ring has gone out, and receive the sdp of the offer
    // with the event.
    _emitCall(CallEventKind::incoming, call, std::move(event));
    _context._notify();
    co_return;
  }

  // This copy keeps the session alive when finishCall clears _currentCall.
  std::shared_ptr<CallSession> call = _currentCall;
  if (!_isForCall(call, cid, *peer)) co_return;

  if (t == messages::kind::callAnswer) {
    // Only an outgoing call still in calling can be answered. A repeated answer finds it active
    // and is ignored, so the connect time-out is armed once.
    if (call->incoming || call->state != CallState::calling) co_return;
    call->state = CallState::active;
    _armConnectTimeout(call);
    CallEvent event;
    event.sdp = json::getString(message, "sdp");
    _emitCall(CallEventKind::answered, call, std::move(event));
    _context._notify();
  } else if (t == messages::kind::callIce) {
    // Candidates are passed on in any live state, even before the call is answered. Holding them
    // back until they can be used is left to the listener.
    if (!call->isLive()) co_return;
    CallEvent event;
    event.cand = json::getString(message, "cand");
    event.mid = json::getString(message, "mid");
    if (std::optional<qint64> idx = json::getInt(message, "idx")) event.idx = int(*idx);
    _emitCall(CallEventKind::candidate, call, std::move(event));
  } else if (t == messages::kind::callState) {
    if (!call->isLive()) co_return;
    call->mic = *json::getBool(message, "mic");
    call->cam = *json::getBool(message, "cam");
    _emitCall(CallEventKind::peerState, call);
    _context._notify();
  } else if (t == messages::kind::callRing) {
    // The state stays calling, so the ring time-out armed by startCall goes on counting from the
    // start of the call and not from this message.
    if (call->incoming) co_return;
    _emitCall(CallEventKind::ringing, call);
    _context._notify();
  } else if (t == messages::kind::callBusy) {
    // The peer has refused the call itself, so no end message goes back to it.
    finishCall(call, CallEndReason::busy, false);
  } else if (t == messages::kind::callEnd) {
    const Json* why = json::member(message, "why");
    // Without "why" a null value is passed on, so reasonFromName also picks the reason for an end
    // that gives none.
    finishCall(call, CallMessages::reasonFromName(why ? *why : Json()), false);
  }
}
