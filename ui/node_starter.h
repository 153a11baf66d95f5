#pragma once
// The one seam between the app's start-up and the chat node: what start-up, the root view
// and the exit sequence use of the node, behind a small interface.
//
// With core/src/chat_node.h in the build, node_starter::build() makes a real ChatNode from
// the five values (received-files folder, identity, identity file, settings, store) and
// this interface forwards to it. Without it, the app runs on a stand-in
// (`ListenerOnlyNode`) that owns the store and the settings, loads the store, holds a TCP
// listening socket as the node would and closes every connection made to it at once: no
// discovery, no peers, no messages.
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <qcorotask.h>

#include "identity.h"
#include "settings.h"
#include "store.h"

#if __has_include("chat_node.h")
#define TESSARO_HAS_CHAT_NODE 1
class ChatNode;
#else
#define TESSARO_HAS_CHAT_NODE 0
#endif

class AppNode : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString peerId READ peerId CONSTANT)
  Q_PROPERTY(int port READ port NOTIFY changes)

 public:
  using QObject::QObject;
  ~AppNode() override = default;

  // ChatNode::start: loads the store, binds the listening socket, starts the rest.
  virtual QCoro::Task<void> start() = 0;
  // ChatNode::stop: runs once; a second call does nothing.
  virtual QCoro::Task<void> stop() = 0;
  // The listening socket's port (after start()).
  virtual int port() const = 0;
  // The own peer id.
  virtual QString peerId() const = 0;
  // The live settings object.
  virtual AppSettings& settings() = 0;
  // True for the real chat node.
  virtual bool isChatNode() const = 0;
#if TESSARO_HAS_CHAT_NODE
  // The chat node behind this seam.
  virtual ChatNode* chatNode() = 0;
#endif

 Q_SIGNALS:
  // One bare event after every change of the node's state (ChatNode::changes).
  void changes();
};

namespace node_starter {

struct NodeParts {
  QString downloadDir;
  Identity identity;
  QString identityFile;
  AppSettings settings;
  std::unique_ptr<ChatStore> store;
};

// Builds the node of this build from its five parts; nothing is started yet.
std::unique_ptr<AppNode> build(NodeParts parts);

// Tests: replaces what build() makes (nullptr restores the default).
using Factory = std::function<std::unique_ptr<AppNode>(NodeParts parts)>;
void setFactoryForTesting(Factory factory);

// The stand-in used while the build has no chat node.
std::unique_ptr<AppNode> buildListenerOnlyNode(NodeParts parts);

}  // namespace node_starter
