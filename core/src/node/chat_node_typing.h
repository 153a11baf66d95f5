#pragma once
// Typing: "typing" both ways. The composer's reports go to the peer (or the group's members)
// over open channels only, a start repeated at most every 3 s; a received start holds 6 s,
// dropped sooner by a stop, by a message of its author or when the author's link closes.
// One timer, on the node's clock, ends the marks that expire.
#include <QHash>
#include <QString>
#include <QStringList>
#include <memory>

#include "node/node_core.h"

class Typing : public NodePart {
 public:
  static constexpr qint64 repeatMs = 3'000;  // a start is repeated at most this often
  static constexpr qint64 markMs = 6'000;    // a received start holds this long
  static constexpr qint64 slackMs = 20;      // the expiry timer fires this late

  Typing(PartContext& context, const ChatStore& store, PeerLinks& links, const ReachRules& reach,
         const AppSettings& settings)
      : _context(context), _store(store), _links(links), _reach(reach), _settings(settings) {}

  // The composer reports that the user is typing (on) or stopped. Never dials.
  void setTyping(const QString& conversation, bool on);
  // The peers whose typing mark in the conversation holds, blocked ones left out, in the
  // order their marks entered the conversation.
  QStringList typingIn(const QString& conversation) const;
  // A start was sent for the conversation and no stop since.
  bool typingSentTo(const QString& conversation) const { return _typingSentAt.contains(conversation); }
  // A message of the peer arrived in the conversation: its mark there ends.
  void clearTyping(const QString& conversation, const QString& peerId);
  // The peer's link closed: its marks end everywhere.
  void clearTypingBy(const QString& peerId);
  // An own message went out: the next typing "on" for the conversation is sent at once.
  void forgetTypingSent(const QString& conversation) { _typingSentAt.remove(conversation); }

  // Routes "typing".
  void addRoutes(MessageRoutes& routes) override;
  void stopTimers() override;
  void forgetConversation(const QString& conversation) override;
  void forgetBlockedPeer(const QString& peerId) override { _typingBy.remove(peerId); }
  void forgetAll() override;

 private:
  // "typing": the peer starts or stops writing, directly or in a shared group.
  void _onTyping(const PeerPtr& peer, const ChannelPtr& channel, const Json& message);
  // Drops expired typing marks and arms the one timer for the next expiry.
  void _scheduleTypingExpiry();
  // The stored group the user is a member of, or null.
  const Group* _activeGroup(const QString& groupId) const;

  PartContext& _context;
  const ChatStore& _store;
  PeerLinks& _links;
  const ReachRules& _reach;
  const AppSettings& _settings;
  QHash<QString, qint64> _typingSentAt;  // conversation -> when "on" was last sent (monotonic)
  // conversation -> (peer -> expiry, monotonic), in the order the marks came
  OrderedMap<QString, OrderedMap<QString, qint64>> _typingBy;
  std::unique_ptr<timing::Timer> _typingTimer;
};
