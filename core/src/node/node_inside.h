#pragma once
// NodeInside: the one way tests and benchmarks reach the inside of a ChatNode, for what no public
// call, fake or option can do. Product code never includes this header.
//
// What a test can do through the public interface it does there instead: items are read with ChatNode::items
// (`storedItem` in tests/support/stored_item.h), put into the store before a screen opens (`putItem`) and changed
// through the store's typed methods (changeItem, ...), with ChatNode::changes emitted for a screen that shows
// them; contacts are saved with ChatNode::addContact, links are dialled with NodeHarness::connect or
// ChatNode::connectTo, announcements arrive through the node's discovery (`hear`, heard_announcement.h), the
// relay is turned off through applySettings, the random draw is ChatNodeOptions::randomDraw, and the parts'
// steps are their public methods; pure rules are free functions (`chat_node::safeFileName`, `isOwnPartialName`,
// `isHexDigest`, `groupSyncDelayFor`, `receivedTime`, `needsSending`, `hasOutbox`, `claimableName`,
// `announcesIncoming`, `AnnouncementRates`).
#include <concepts>

#include "node/chat_node.h"

class NodeInside {
 public:
  explicit NodeInside(ChatNode& node) : _n(node) {}

  // An item stored by the node itself while it runs, with what storing it does to the peer table
  // (entry made, own item keeps the peer as a contact) and the change event; the store's insertItem
  // does neither.
  const ChatItem& _addItem(ChatItem item) { return _n._addItem(std::move(item)); }
  // incoming() posted from inside a call, to see it is never delivered within it (an arriving
  // text reaches it only after a turn of the loop).
  void _emitIncoming(const ChatItem& item) { _n._emitIncoming(item); }
  // A peer-table entry that is not a saved contact, or an unproven or proven name under the hello's
  // rules, with no link and no presence: an announcement makes the peer online and dials it, a hello
  // over the LAN saves it.
  PeerPtr _peer(const QString& id, std::optional<QString> name = std::nullopt, bool verified = false,
                bool viaRelay = false) {
    return _n._peer(id, std::move(name), verified, viaRelay);
  }
  // The dial step itself, awaited by several callers at once or for peers no harness node stands for.
  QCoro::Task<ChannelPtr> _ensureConnected(QString peerId) { return _n._ensureConnected(std::move(peerId)); }
  // Admits a channel whose hello a test ran itself (a scripted peer linked in memory).
  ChannelPtr _register(ChannelPtr channel) { return _n._register(std::move(channel)); }
  // The outbox pass over a link that is already open (the node runs it on a new link and every 30 s).
  QCoro::Task<void> _flushOutbox(QString peerId, ChannelPtr channel) {
    return _n._flushOutbox(std::move(peerId), std::move(channel));
  }
  // The dispatch entry a channel's reader hands each received record to, for records no channel
  // would carry (the fuzzer's).
  QCoro::Task<void> _onMessage(PeerPtr peer, ChannelPtr channel, ChannelMessage message) {
    return _n._onMessage(std::move(peer), std::move(channel), std::move(message));
  }
  // The table of kinds the dispatch routes, which only the dispatch reads.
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
