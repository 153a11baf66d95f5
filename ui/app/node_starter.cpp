/*
 * Builds the node that start-up runs, by default a ChatNode wrapped in an adapter that forwards
 * the AppNode calls to it. A factory kept in one function-local static takes precedence, so it has
 * to be set before build() is called. The adapter owns the chat node, and the raw pointer from
 * chatNode() is valid only as long as the adapter lives.
 */
#include "node_starter.h"

#include "node/chat_node.h"

namespace {

node_starter::Factory& factoryOverride() {
  static node_starter::Factory factory;
  return factory;
}

// The chat node, built from the parts start-up gathered.
class ChatNodeSeam : public AppNode {
 public:
  explicit ChatNodeSeam(node_starter::NodeParts parts)
      : _node(std::make_unique<ChatNode>(std::move(parts.downloadDir), std::move(parts.identity),
                                         std::move(parts.identityFile), std::move(parts.settings),
                                         std::move(parts.store))) {
    connect(_node.get(), &ChatNode::changes, this, &AppNode::changes);
  }
  QCoro::Task<void> start() override { co_await _node->start(); }
  QCoro::Task<void> stop() override { co_await _node->stop(); }
  int port() const override { return _node->port(); }
  QString peerId() const override { return _node->identity().id(); }
  AppSettings& settings() override { return _node->settings(); }
  bool isChatNode() const override { return true; }
  ChatNode* chatNode() override { return _node.get(); }

 private:
  std::unique_ptr<ChatNode> _node;
};

}  // namespace

namespace node_starter {

std::unique_ptr<AppNode> build(NodeParts parts) {
  // The parts go to exactly one of the two, since moving them empties the original. An empty
  // std::function tests false and leads to the default.
  if (factoryOverride()) return factoryOverride()(std::move(parts));
  return std::make_unique<ChatNodeSeam>(std::move(parts));
}

void setFactoryForTesting(Factory factory) { factoryOverride() = std::move(factory); }

}  // namespace node_starter
