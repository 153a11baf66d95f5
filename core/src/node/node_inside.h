#pragma once
// NodeInside: the one way tests and benchmarks reach the inside of a ChatNode: the NodeCore
// that its parts use, and the steps of the node's core that a test drives one at a time.
// The parts' own inner steps are reached through the parts (node.files(), ...). Product
// code never includes this header.
//
// What a test can do through the public interface it does there instead: items are read with ChatNode::items
// (`storedItem` in tests/support/stored_item.h) and changed through the store's typed methods (changeItem, ...),
// contacts are saved with ChatNode::addContact, links are dialled with NodeHarness::connect, the relay is turned
// off through applySettings, the random draw is ChatNodeOptions::randomDraw, and the parts' steps are their public
// methods; pure rules are free functions (`chat_node::safeFileName`, `isOwnPartialName`, `isHexDigest`,
// `groupSyncDelayFor`, `receivedTime`).
#include <concepts>

#include "node/chat_node.h"

class NodeInside {
 public:
  explicit NodeInside(ChatNode& node) : _n(node) {}

  // What the parts use.
  void _notify() { _n._notify(); }
  const ChatItem& _addItem(ChatItem item) { return _n._addItem(std::move(item)); }
  void _emitIncoming(const ChatItem& item) { _n._emitIncoming(item); }
  PeerPtr _peer(const QString& id, std::optional<QString> name = std::nullopt, bool verified = false,
                bool viaRelay = false) {
    return _n._peer(id, std::move(name), verified, viaRelay);
  }
  QCoro::Task<ChannelPtr> _ensureConnected(QString peerId) { return _n._ensureConnected(std::move(peerId)); }

  // The core's own steps.
  ChannelPtr _register(ChannelPtr channel) { return _n._register(std::move(channel)); }
  QString _claimableName(const QString& id, const QString& name) const { return _n._claimableName(id, name); }
  bool _needsSending(const ChatItem& item) const { return _n._needsSending(item); }
  bool _hasOutbox(const QString& peerId) const { return _n._hasOutbox(peerId); }
  QCoro::Task<void> _flushOutbox(QString peerId, ChannelPtr channel) {
    return _n._flushOutbox(std::move(peerId), std::move(channel));
  }
  void _onAnnouncement(const Announcement& announcement) { _n._onAnnouncement(announcement); }
  bool _announcementAllowed(const QHostAddress& address) { return _n._announcementAllowed(address); }
  // The dispatch entry a channel's reader hands each received record to.
  QCoro::Task<void> _onMessage(PeerPtr peer, ChannelPtr channel, ChannelMessage message) {
    return _n._onMessage(std::move(peer), std::move(channel), std::move(message));
  }
  // The table of kinds the dispatch routes.
  const MessageRoutes& routes() const { return _n._routes; }

 private:
  ChatNode& _n;
};

inline NodeInside inside(ChatNode& node) { return NodeInside(node); }
inline NodeInside inside(ChatNode* node) { return NodeInside(*node); }
// Anything that hands out the node through operator-> (a test fixture's node, a unique_ptr).
template <typename Holder>
requires requires(Holder& holder) {
  { holder.operator->() } -> std::convertible_to<ChatNode*>;
}
NodeInside inside(Holder& holder) { return NodeInside(*holder.operator->()); }
