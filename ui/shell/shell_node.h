#pragma once
// What the desktop shell and the sounds use of the chat node, behind one small interface:
// the settings, the few queries that decide on notices and sounds, the network refresh on
// resume, the stop of the quit command, and the node's three event streams.
//
// ShellNode::over(node) serves it from the node behind the start-up seam; a start-up
// stand-in without a chat node gets the settings and nothing else. Tests put a fake in.
#include <QObject>
#include <QString>
#include <memory>
#include <optional>
#include <qcorotask.h>

#include "records/calls.h"
#include "records/models.h"
#include "store/settings.h"

class AppNode;
class ChatNode;

class ShellNode : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~ShellNode() override = default;

  virtual AppSettings& settings() = 0;
  virtual bool isMuted(const QString& conversation) const = 0;
  virtual bool isBlocked(const QString& id) const = 0;
  // The live call, or null.
  virtual std::shared_ptr<CallSession> currentCall() const = 0;
  virtual int totalUnread() const = 0;
  // The name of a group by its id without "g_", or nothing when the store has no such group.
  virtual std::optional<QString> groupName(const QString& groupId) const = 0;
  // GroupChat::memberName: the own name, the contact's name or the fingerprint.
  virtual QString memberName(const QString& id) const = 0;
  // The name of the peer's contact, or nothing when the node has no such peer.
  virtual std::optional<QString> peerName(const QString& id) const = 0;
  // ChatNode::refreshNetwork.
  virtual QCoro::Task<void> refreshNetwork() = 0;
  // ChatNode::stop.
  virtual QCoro::Task<void> stop() = 0;

  // Serves the interface from the node behind the start-up seam (which must outlive it).
  static std::unique_ptr<ShellNode> over(AppNode* node);
  // ... or from a chat node directly.
  static std::unique_ptr<ShellNode> over(ChatNode* node);

 Q_SIGNALS:
  // ChatNode::changes, ChatNode::incoming, Calls::callEvents.
  void changes();
  void incoming(const ChatItem& item);
  void callEvent(const CallEvent& event);
};
