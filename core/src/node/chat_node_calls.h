#pragma once
// Calls: the signalling side of voice and video calls (one current call at a time).
//
// The node keeps the current CallSession, answers and checks the call messages, ends calls
// that nobody answers (45 s), that never connect after the answer (30 s) or whose link
// stays down (30 s), writes a record item of every finished call into the conversation
// and reports every step as a CallEvent on the node's callEvent() stream (queued). Media
// are not its concern: the call controller hands it the SDP texts and ICE candidates to
// send, which are never written to the log.
#include <QSet>
#include <QString>
#include <qcorotask.h>

#include "node/chat_node.h"

class Calls : public NodePart {
 public:
  static constexpr qint64 ringTimeoutMs = 45'000;
  static constexpr qint64 connectTimeoutMs = 30'000;
  static constexpr qint64 reconnectGraceMs = 30'000;

  Calls(PartContext& context, ConversationItems& items, PeerLinks& links, ReachRules& reach, GroupChat& groups,
        UnreadCounts& unread)
      : _context(context), _items(items), _links(links), _reach(reach), _groups(groups), _unread(unread) {}
  ~Calls();
  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;

  // The call in progress, or null.
  const std::shared_ptr<CallSession>& currentCall() const { return _currentCall; }
  // A call exists and has not ended.
  bool hasLiveCall() const;

  // ---- for the user interface ----
  // Starts an own call to the peer; null when a call is live (also one that came in while
  // the link was being opened), the peer is blocked or no channel could be opened.
  QCoro::Task<std::shared_ptr<CallSession>> startCall(QString peerId, CallMedia media);
  // The local user answers the ringing call (nothing is sent to the peer here).
  QCoro::Task<void> acceptCall();
  // Ends the live call and tells the peer; hanging up a ringing call declines it.
  QCoro::Task<void> endCall(CallEndReason reason = CallEndReason::hangUp);
  // Sends a call message (built with CallMessages) for the live call to its peer, dialling
  // once when its channel is gone. A message naming another call is not sent. Failures are
  // logged, never raised.
  QCoro::Task<void> sendCallSignal(Json message);
  // "call-state" with the own microphone and camera for the live call.
  QCoro::Task<void> sendCallState(bool mic, bool cam);
  // The media connection of the live call is up.
  void markCallConnected();

  // ---- for the node ----
  // Routes the call kinds to _onCallMessage; "call-offer" passes a blocked sender.
  void addRoutes(MessageRoutes& routes) override;
  // The only way a call ends: records it, reports `ended`, clears the current call.
  // With tellPeer, "call-end" goes out on the peer's open channel without waiting.
  void finishCall(std::shared_ptr<CallSession> call, CallEndReason reason, bool tellPeer);
  // A channel of the peer closed: a live call with it waits for a new link.
  void endCallOnPeerLost(const QString& peerId);
  // A channel of the peer was admitted: a live call with it that waits for its link goes on.
  void resumeOnReconnect(const QString& peerId, const QString& name);
  // Part of the node's stop: no call timer fires after it.
  void stopTimers() override;

 private:
  // Handler of "call-offer", "call-answer", "call-ice", "call-ring", "call-busy",
  // "call-state" and "call-end" (a blocked peer's "call-offer" reaches it too).
  QCoro::Task<void> _onCallMessage(PeerPtr peer, ChannelPtr channel, Json message);
  void _armRingTimeout(std::shared_ptr<CallSession> call);
  void _armConnectTimeout(std::shared_ptr<CallSession> call);
  // Runs fn after ms on the node's clock, unless the node has stopped by then.
  void _schedule(qint64 ms, std::function<void()> fn);
  bool _isForCall(const std::shared_ptr<CallSession>& call, const QString& cid, const PeerState& peer) const;
  void _emitCall(CallEventKind kind, const std::shared_ptr<CallSession>& call, CallEvent extra = {});
  QString _nameOf(const QString& peerId) const;
  // Sends on the channel and swallows a failure (the answers of the handler).
  QCoro::Task<bool> _sendOn(ChannelPtr channel, Json message);

  PartContext& _context;
  ConversationItems& _items;
  PeerLinks& _links;
  ReachRules& _reach;
  GroupChat& _groups;
  UnreadCounts& _unread;
  std::shared_ptr<CallSession> _currentCall;
  quint64 _callReconnectTimer = 0;  // the grace time of a lost link (a clock timer id)
  QSet<quint64> _timers;            // ring and connect time-outs scheduled
};
