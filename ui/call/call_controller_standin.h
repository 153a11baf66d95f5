#pragma once
// STAND-IN for the call controller, until calls land: a pass-through object that the
// root view builds for the node and hands to CallScope; it places and answers no call.
// It builds the call sounds, which follow the node's call events.
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QtQml/qqmlregistration.h>
#include <memory>
#include <qcorotask.h>

#include "records/calls.h"

class AppNode;
class CallSounds;

class CallController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the root view")
  Q_PROPERTY(bool inCall READ inCall CONSTANT)
 public:
  explicit CallController(AppNode* node, QObject* parent = nullptr);
  ~CallController() override;
  bool inCall() const { return false; }
  // Places no call yet; recorded for tests.
  QCoro::Task<void> startCall(QString peerId, CallMedia media);
  QStringList startedCalls;  // "<peer id> audio" / "<peer id> video"
  void dispose();
  bool disposed() const { return _disposed; }

 private:
  QPointer<AppNode> _node;
  std::unique_ptr<CallSounds> _sounds;  // the ringback, ringtone and call-end sound
  bool _disposed = false;
};
