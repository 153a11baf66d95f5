#pragma once
// What every part of the app sees of the chat node that start-up made: a small interface
// over it (node_starter.h builds the real one). Screens reach the ChatNode itself through
// chatNode().
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <qcorotask.h>

#include "store/settings.h"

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
