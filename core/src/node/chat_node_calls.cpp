// Calls: the node's side of call signalling.
#include "node/chat_node_calls.h"

#include "store/app_log.h"

bool Calls::hasLiveCall() const { return _currentCall && _currentCall->isLive(); }

QCoro::Task<void> Calls::_onCallMessage(PeerPtr peer, ChannelPtr channel, Json message) {
  // Not yet built: validates the call message; a "call-offer" from a peer that may not
  // reach the user is refused with "call-end" (declined), one during another call with
  // "call-busy", otherwise it rings ("call-ring", incoming event); the other kinds advance
  // the current call (answered, candidate, peerState, ringing, ended).
  Q_UNUSED(peer);
  Q_UNUSED(channel);
  Q_UNUSED(message);
  co_return;
}

void Calls::_resumeOnReconnect(const QString& peerId, const QString& name) {
  if (_callReconnectTimer && _callReconnectTimer->isActive() && _currentCall && _currentCall->peer == peerId &&
      _currentCall->isLive()) {
    AppLog::info(QStringLiteral("Nối lại được với ") + name + QStringLiteral(", cuộc gọi tiếp tục"));
    _callReconnectTimer->stop();
    _callReconnectTimer.reset();
  }
}

void Calls::_endCallOnPeerLost(const QString& peerId) {
  // Not yet built: when a live call's peer has no open channel left, logs the lost link
  // and starts the 30 s grace timer that ends the call with "failed" unless a channel
  // comes back.
  Q_UNUSED(peerId);
}
