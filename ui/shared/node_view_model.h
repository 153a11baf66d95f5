#pragma once
// The base of the app's view-models: the node they read and the item they serve.
//
//   node   the NodeScope value (the app's node seam or a ChatNode); chatNode() gives the
//          ChatNode behind it, typed, or null (no node, a stand-in without messaging, or
//          a node that is gone)
//   view   the view-model's own item: the context of its dialogs and notices, and what
//          tells whether it is still shown
//
// The node's change events (ChatNode::changes) come out as nodeChanges() while that node
// is set, so a view-model connects once, in its constructor, whatever node it gets later.
// A subclass that must act when the node or the view is replaced overrides nodeSet() or
// viewSet(); both run before the property's change signal.
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

class ChatNode;

class NodeViewModel : public QObject {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(QObject* node READ node WRITE setNode NOTIFY nodeChanged)
  Q_PROPERTY(QQuickItem* view READ view WRITE setView NOTIFY viewChanged)

 public:
  explicit NodeViewModel(QObject* parent = nullptr);
  ~NodeViewModel() override;

  QObject* node() const { return _node; }
  void setNode(QObject* node);
  QQuickItem* view() const { return _view; }
  void setView(QQuickItem* view);

  // The ChatNode behind the node, or null.
  ChatNode* chatNode() const;
  // chatNode(), but null once that node has stopped.
  ChatNode* liveChatNode() const;

 Q_SIGNALS:
  void nodeChanged();
  void viewChanged();
  // ChatNode::changes of the node set now.
  void nodeChanges();

 protected:
  virtual void nodeSet() {}
  virtual void viewSet() {}

  // The view lies in a window (it may be hidden, as the home page is under the lock curtain).
  bool inWindow() const;
  // The view is visible in a window.
  bool shown() const;
  // A dialog's view: visible in a window and not yet closed (its `closed` property).
  bool dialogOpen() const;
  // A short notice through the NoticeScope nearest the view; nothing without one.
  void showNotice(const QString& text) const;

 private:
  QPointer<QObject> _node;
  QPointer<QQuickItem> _view;
  QMetaObject::Connection _changes;
};
