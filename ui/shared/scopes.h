#pragma once
// The scopes that hand one value to every view below them, as QML items that fill their
// parent and hold their content:
//   NodeScope { node: ... }              screens read NodeScope.node
//   CallScope { controller: ... }        screens read CallScope.controller
//   NoticeScope { host: ... }            screens read NoticeScope.host (short notices)
//   PeerTapScope { tapHandler: function(peerId) { ... } }
//                                        avatars read PeerTapScope.callback / tap(peerId)
// The attached value is that of the nearest scope up the view tree (view_tree.h), or null
// when the view lies in no such scope. In C++: scopes::nodeOf(item) and so on.
#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqml.h>
#include <functional>

#include "view_tree.h"

class ScopeAttached;

// The base of the three scope items.
class ScopeItem : public QQuickItem {
  Q_OBJECT
  QML_ANONYMOUS
 public:
  explicit ScopeItem(QQuickItem* parent = nullptr);
  QObject* scopeValue() const { return _value; }

 Q_SIGNALS:
  void scopeValueChanged();

 protected:
  void setScopeValue(QObject* value);
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;

 private:
  void _fillChildren();
  QPointer<QObject> _value;
};

// What a view reads of the nearest scope of one kind.
class ScopeAttached : public QObject {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(QObject* value READ value NOTIFY valueChanged)
 public:
  ScopeAttached(QObject* attachee, const QMetaObject* scopeType);
  QObject* value() const;

 Q_SIGNALS:
  void valueChanged();

 private:
  void _resolve() const;
  QObject* _attachee;
  const QMetaObject* _scopeType;
  mutable QPointer<ScopeItem> _scope;
  mutable QMetaObject::Connection _connection;
  mutable view_tree::ChainWatch _chain;
  mutable bool _resolved = false;
};

class NodeScopeAttached : public ScopeAttached {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(QObject* node READ value NOTIFY valueChanged)
 public:
  explicit NodeScopeAttached(QObject* attachee);
};

class CallScopeAttached : public ScopeAttached {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(QObject* controller READ value NOTIFY valueChanged)
 public:
  explicit CallScopeAttached(QObject* attachee);
};

class NoticeScopeAttached : public ScopeAttached {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(QObject* host READ value NOTIFY valueChanged)
 public:
  explicit NoticeScopeAttached(QObject* attachee);
};

class PeerTapScopeAttached : public ScopeAttached {
  Q_OBJECT
  QML_ANONYMOUS
  // The nearest PeerTapScope while it carries a callback, else null.
  Q_PROPERTY(QObject* callback READ value NOTIFY valueChanged)
 public:
  explicit PeerTapScopeAttached(QObject* attachee);
  // Runs the nearest scope's callback with the id; false when there is none.
  Q_INVOKABLE bool tap(const QString& peerId) const;
};

// Hands the node to every screen.
class NodeScope : public ScopeItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* node READ scopeValue WRITE setScopeValue NOTIFY scopeValueChanged)
  QML_ATTACHED(NodeScopeAttached)
 public:
  using ScopeItem::ScopeItem;
  static NodeScopeAttached* qmlAttachedProperties(QObject* object) { return new NodeScopeAttached(object); }
};

// Hands the call controller to every screen.
class CallScope : public ScopeItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* controller READ scopeValue WRITE setScopeValue NOTIFY scopeValueChanged)
  QML_ATTACHED(CallScopeAttached)
 public:
  using ScopeItem::ScopeItem;
  static CallScopeAttached* qmlAttachedProperties(QObject* object) { return new CallScopeAttached(object); }
};

// Hands the place for short notices to every screen.
class NoticeScope : public ScopeItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* host READ scopeValue WRITE setScopeValue NOTIFY scopeValueChanged)
  QML_ATTACHED(NoticeScopeAttached)
 public:
  using ScopeItem::ScopeItem;
  static NoticeScopeAttached* qmlAttachedProperties(QObject* object) { return new NoticeScopeAttached(object); }
};

// Hands the avatar-tap callback (a function of a peer id) to the avatars below it: the
// conversation screen puts one around a group's message list. The callback is set from
// C++ (setOnTap) or from QML (tapHandler, a JavaScript function); a scope without one
// hides the callbacks of scopes further out.
class PeerTapScope : public ScopeItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QJSValue tapHandler READ tapHandler WRITE setTapHandler NOTIFY scopeValueChanged)
  QML_ATTACHED(PeerTapScopeAttached)
 public:
  using Callback = std::function<void(const QString& peerId)>;

  using ScopeItem::ScopeItem;
  static PeerTapScopeAttached* qmlAttachedProperties(QObject* object) { return new PeerTapScopeAttached(object); }

  const Callback& onTap() const { return _onTap; }
  // Every change counts as a new callback: the avatars below are told.
  void setOnTap(Callback callback);
  QJSValue tapHandler() const { return _tapHandler; }
  void setTapHandler(const QJSValue& handler);

 private:
  Callback _onTap;
  QJSValue _tapHandler;
};

namespace scopes {

// The value of the nearest scope of that kind at or above the object, or null.
QObject* nodeOf(const QObject* viewContext);
QObject* callControllerOf(const QObject* viewContext);
QObject* noticeHostOf(const QObject* viewContext);
// The avatar-tap callback of the nearest PeerTapScope, or an empty function.
PeerTapScope::Callback peerTapOf(const QObject* viewContext);

}  // namespace scopes
