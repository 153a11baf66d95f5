#pragma once
// Calls: the signalling side of voice and video calls (one current call at a time).
#include <QString>
#include <qcorotask.h>

#include "node/chat_node.h"

class Calls {
 public:
  explicit Calls(NodeCore& node) : _node(node) {}

  // The call in progress, or null.
  const std::shared_ptr<CallSession>& currentCall() const { return _currentCall; }
  // A call exists and has not ended.
  bool hasLiveCall() const;

  // ---- for the node ----
  // Handler of "call-offer", "call-answer", "call-ice", "call-ring", "call-busy",
  // "call-state" and "call-end" (a blocked peer's "call-offer" reaches it too).
  QCoro::Task<void> _onCallMessage(PeerPtr peer, ChannelPtr channel, Json message);
  // A channel of the peer closed: a live call with it waits for a new link.
  void _endCallOnPeerLost(const QString& peerId);
  // A channel of the peer was admitted: a live call with it that waits for its link goes on.
  void _resumeOnReconnect(const QString& peerId, const QString& name);

 private:
  [[maybe_unused]] NodeCore& _node;  // used once its handlers are built
  std::shared_ptr<CallSession> _currentCall;
  std::unique_ptr<timing::Timer> _callReconnectTimer;  // the grace time of a lost link
};
