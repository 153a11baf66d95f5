#pragma once
// The one seam between the app's start-up and the chat node: what start-up, the root view
// and the exit sequence use of the node, behind a small interface.
//
// node_starter::build() makes the ChatNode from what start-up gathered (received-files
// folder, identity, identity file, settings, store) and this interface forwards to it.
// Tests may put another node behind the seam (setFactoryForTesting).
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>
#include <qcorotask.h>

#include "store/settings.h"
#include "store/store.h"
#include "wire/identity.h"

class ChatNode;

class AppNode : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by start-up")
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
  // The chat node behind this seam (nullptr for a test's stand-in).
  virtual ChatNode* chatNode() = 0;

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

// Builds the chat node from its parts; nothing is started yet.
std::unique_ptr<AppNode> build(NodeParts parts);

// Tests: replaces what build() makes (nullptr restores the default).
using Factory = std::function<std::unique_ptr<AppNode>(NodeParts parts)>;
void setFactoryForTesting(Factory factory);

}  // namespace node_starter
