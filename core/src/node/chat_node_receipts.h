#pragma once
// ReadReceipts: "seen" both ways. A peer's receipt marks the own items it read; reading a
// direct conversation here reports its newest incoming item once, over an open channel only
// (a receipt waiting for a channel goes with the next one; one that may not go out is
// dropped).
#include <QHash>
#include <QString>
#include <qcorotask.h>

#include "node/node_core.h"

class ReadReceipts : public NodePart {
 public:
  ReadReceipts(PartContext& context, ConversationItems& items, ChatStore& store, PeerLinks& links,
               const ReachRules& reach, const AppSettings& settings)
      : _context(context), _items(items), _store(store), _links(links), _reach(reach), _settings(settings) {}

  // Routes "seen".
  void addRoutes(MessageRoutes& routes) override;
  // Notes the newest incoming item of a direct conversation as still to report as seen
  // (unless it was reported already) and sends the report.
  void reportSeen(const QString& conversation);
  // Sends the pending read receipt of the peer's conversation when a channel is open.
  QCoro::Task<void> flushSeen(QString peerId);

  // What is held: peer -> the item id waiting to be reported, and the one last reported.
  const QHash<QString, QString>& seenPending() const { return _seenPending; }
  const QHash<QString, QString>& seenReported() const { return _seenReported; }

  void forgetConversation(const QString& conversation) override;
  // A blocked peer's receipt never goes; what it was told stays known.
  void forgetBlockedPeer(const QString& peerId) override { _seenPending.remove(peerId); }
  void forgetAll() override;

 private:
  // "seen": the peer read its conversation up to an own item (by id, else by time).
  void _onSeen(const PeerState& peer, const Json& message);
  // The peer is not blocked and may reach the user.
  bool _maySignalTo(const QString& peerId) const;

  PartContext& _context;
  ConversationItems& _items;
  ChatStore& _store;
  PeerLinks& _links;
  const ReachRules& _reach;
  const AppSettings& _settings;
  QHash<QString, QString> _seenReported;  // peer -> the item id last reported as seen
  QHash<QString, QString> _seenPending;   // peer -> the item id waiting to be reported
};
