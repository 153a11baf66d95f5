#pragma once
// Pins: at most three pinned items per conversation, replayed from the "pin:" and "unpin:"
// markers it holds (the most recently pinned first). A direct marker goes through the
// outbox and is answered "pin-ack"; a group marker is a group message. Holds no state.
#include <QList>
#include <QString>
#include <qcorotask.h>

#include "node/node_core.h"

class Pins : public NodePart {
 public:
  static constexpr int maxPins = 3;

  Pins(PartContext& context, ConversationItems& items, const ChatStore& store, PeerLinks& links, GroupChat& groups)
      : _context(context), _items(items), _store(store), _links(links), _groups(groups) {}

  // Raises ChatActionException.
  QCoro::Task<void> pinMessage(QString conversation, QString itemId);
  // Raises ChatActionException only for a pinned item of a group the user has left.
  QCoro::Task<void> unpinMessage(QString conversation, QString itemId);
  // At most three items, the most recently pinned first, replayed from the markers.
  QList<ChatItem> pinnedMessages(const QString& conversation) const;

  // Routes "pin" and "pin-ack".
  void addRoutes(MessageRoutes& routes) override;

 private:
  // "pin": the peer pinned or unpinned an item of the direct conversation; answered "pin-ack".
  QCoro::Task<void> _onPin(PeerPtr peer, ChannelPtr channel, Json message);
  // "pin-ack": the peer holds the own pin marker.
  void _onPinAck(const PeerPtr& peer, const Json& message);
  // Raises the membership refusal for a group conversation the user is not in.
  void _requireMembership(const QString& conversation) const;
  // Adds the "pin:" / "unpin:" marker and sends it (group message, or the direct outbox).
  QCoro::Task<void> _postPinMarker(QString conversation, QString targetId, bool pin);

  PartContext& _context;
  ConversationItems& _items;
  const ChatStore& _store;
  PeerLinks& _links;
  GroupChat& _groups;
};
