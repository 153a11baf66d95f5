#include "shell_node.h"

#include "app_node.h"
#include "node/chat_node.h"
#include "node/chat_node_groups.h"

namespace {

class ChatNodeShell : public ShellNode {
 public:
  explicit ChatNodeShell(ChatNode* node, AppNode* seam = nullptr) : _node(node), _seam(seam) {
    connect(node, &ChatNode::changes, this, &ShellNode::changes);
    connect(node, &ChatNode::incoming, this, &ShellNode::incoming);
    connect(node, &ChatNode::callEvent, this, &ShellNode::callEvent);
  }
  AppSettings& settings() override { return _node->settings(); }
  bool isMuted(const QString& conversation) const override { return _node->isMuted(conversation); }
  bool isBlocked(const QString& id) const override { return _node->isBlocked(id); }
  std::shared_ptr<CallSession> currentCall() const override { return _node->currentCall(); }
  int totalUnread() const override { return _node->totalUnread(); }
  std::optional<QString> groupName(const QString& groupId) const override {
    const std::optional<Group> group = _node->groups().group(groupId);
    if (!group) return std::nullopt;
    return group->name();
  }
  QString memberName(const QString& id) const override { return _node->groups().memberName(id); }
  std::optional<QString> peerName(const QString& id) const override {
    const PeerPtr peer = _node->peer(id);
    if (!peer) return std::nullopt;
    return peer->contact().name;
  }
  QCoro::Task<void> refreshNetwork() override { return _node->refreshNetwork(); }
  QCoro::Task<void> stop() override {
    // Through the seam when there is one, so start-up's own bookkeeping sees the stop.
    if (_seam != nullptr) return _seam->stop();
    return _node->stop();
  }

 private:
  ChatNode* _node;
  AppNode* _seam;
};

// A start-up stand-in without a chat node: its settings and its changes, nothing else.
class SeamOnlyShell : public ShellNode {
 public:
  explicit SeamOnlyShell(AppNode* node) : _node(node) { connect(node, &AppNode::changes, this, &ShellNode::changes); }
  AppSettings& settings() override { return _node->settings(); }
  bool isMuted(const QString&) const override { return false; }
  bool isBlocked(const QString&) const override { return false; }
  std::shared_ptr<CallSession> currentCall() const override { return nullptr; }
  int totalUnread() const override { return 0; }
  std::optional<QString> groupName(const QString&) const override { return std::nullopt; }
  QString memberName(const QString& id) const override { return id; }
  std::optional<QString> peerName(const QString&) const override { return std::nullopt; }
  QCoro::Task<void> refreshNetwork() override { co_return; }
  QCoro::Task<void> stop() override { return _node->stop(); }

 private:
  AppNode* _node;
};

}  // namespace

std::unique_ptr<ShellNode> ShellNode::over(AppNode* node) {
  if (node == nullptr) return nullptr;
  if (ChatNode* chat = node->chatNode()) return std::make_unique<ChatNodeShell>(chat, node);
  return std::make_unique<SeamOnlyShell>(node);
}

std::unique_ptr<ShellNode> ShellNode::over(ChatNode* node) {
  if (node == nullptr) return nullptr;
  return std::make_unique<ChatNodeShell>(node);
}
