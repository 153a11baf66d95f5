#pragma once
// The scopes that hand one value to every view below them, as QML items that fill their
// parent and hold their content:
//   NodeScope { node: ... }              screens read NodeScope.node
//   CallScope { controller: ... }        screens read CallScope.controller
//   NoticeScope { host: ... }            screens read NoticeScope.host (short notices)
// The attached value is that of the nearest scope up the view tree (view_tree.h), or null
// when the view lies in no such scope. In C++: scopes::nodeOf(item) and so on.
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqml.h>

class ScopeAttached;

// The base of the three scope items.
class ScopeItem : public QQuickItem {
  Q_OBJECT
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
  mutable bool _resolved = false;
};

class NodeScopeAttached : public ScopeAttached {
  Q_OBJECT
  Q_PROPERTY(QObject* node READ value NOTIFY valueChanged)
 public:
  explicit NodeScopeAttached(QObject* attachee);
};

class CallScopeAttached : public ScopeAttached {
  Q_OBJECT
  Q_PROPERTY(QObject* controller READ value NOTIFY valueChanged)
 public:
  explicit CallScopeAttached(QObject* attachee);
};

class NoticeScopeAttached : public ScopeAttached {
  Q_OBJECT
  Q_PROPERTY(QObject* host READ value NOTIFY valueChanged)
 public:
  explicit NoticeScopeAttached(QObject* attachee);
};

// Hands the node to every screen.
class NodeScope : public ScopeItem {
  Q_OBJECT
  Q_PROPERTY(QObject* node READ scopeValue WRITE setScopeValue NOTIFY scopeValueChanged)
  QML_ATTACHED(NodeScopeAttached)
 public:
  using ScopeItem::ScopeItem;
  static NodeScopeAttached* qmlAttachedProperties(QObject* object) { return new NodeScopeAttached(object); }
};

// Hands the call controller to every screen.
class CallScope : public ScopeItem {
  Q_OBJECT
  Q_PROPERTY(QObject* controller READ scopeValue WRITE setScopeValue NOTIFY scopeValueChanged)
  QML_ATTACHED(CallScopeAttached)
 public:
  using ScopeItem::ScopeItem;
  static CallScopeAttached* qmlAttachedProperties(QObject* object) { return new CallScopeAttached(object); }
};

// Hands the place for short notices to every screen.
class NoticeScope : public ScopeItem {
  Q_OBJECT
  Q_PROPERTY(QObject* host READ scopeValue WRITE setScopeValue NOTIFY scopeValueChanged)
  QML_ATTACHED(NoticeScopeAttached)
 public:
  using ScopeItem::ScopeItem;
  static NoticeScopeAttached* qmlAttachedProperties(QObject* object) { return new NoticeScopeAttached(object); }
};

namespace scopes {

// The value of the nearest scope of that kind at or above the object, or null.
QObject* nodeOf(const QObject* viewContext);
QObject* callControllerOf(const QObject* viewContext);
QObject* noticeHostOf(const QObject* viewContext);

}  // namespace scopes
