#pragma once
// STAND-IN for the call controller, until calls land: a pass-through object that the
// root view builds for the node and hands to CallScope; it places and answers no call.
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

class AppNode;

class CallController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the root view")
  Q_PROPERTY(bool inCall READ inCall CONSTANT)
 public:
  explicit CallController(AppNode* node, QObject* parent = nullptr);
  bool inCall() const { return false; }
  void dispose();
  bool disposed() const { return _disposed; }

 private:
  QPointer<AppNode> _node;
  bool _disposed = false;
};
