/*
 * Finds the nearest scope of one kind above an object and hands out its value. An attached object
 * remembers the scope it found and watches the chain up to it; a move there marks the result stale
 * and emits valueChanged(), and the next read looks again. The functions in the scopes namespace
 * look up afresh on every call. Scope items also keep their children at their own size.
 */
#include "scopes.h"

#include "async.h"
#include "view_tree.h"

namespace {

ScopeItem* nearestScope(const QObject* object, const QMetaObject* type) {
  // All kinds share the ScopeItem base, so the meta-object check is what tells a NodeScope from a
  // CallScope. It also makes the static_cast below valid.
  QObject* found = view_tree::findUp(
      object, [type](QObject* o) { return qobject_cast<ScopeItem*>(o) != nullptr && o->metaObject()->inherits(type); });
  return static_cast<ScopeItem*>(found);
}

QObject* valueOf(const QObject* object, const QMetaObject* type) {
  ScopeItem* scope = nearestScope(object, type);
  return scope != nullptr ? scope->scopeValue() : nullptr;
}

}  // namespace

ScopeItem::ScopeItem(QQuickItem* parent) : QQuickItem(parent) {}

void ScopeItem::setScopeValue(QObject* value) {
  if (_value == value) return;
  _value = value;
  emit scopeValueChanged();
}

void ScopeItem::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickItem::geometryChange(newGeometry, oldGeometry);
  _fillChildren();
}

void ScopeItem::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickItem::itemChange(change, value);
  // A child added after the scope got its size would otherwise keep its own geometry until the
  // next resize.
  if (change == ItemChildAddedChange) _fillChildren();
}

// A scope is transparent for layout: its content fills it.
void ScopeItem::_fillChildren() {
  for (QQuickItem* child : childItems()) {
    child->setPosition({0, 0});
    child->setSize(size());
  }
}

ScopeAttached::ScopeAttached(QObject* attachee, const QMetaObject* scopeType)
    : QObject(attachee), _attachee(attachee), _scopeType(scopeType) {}

void ScopeAttached::_resolve() const {
  // Only a scope that still exists counts as a remembered result. When none was found, or the one
  // found has been destroyed, every read searches again.
  if (_resolved && _scope) return;
  _resolved = true;
  ScopeItem* scope = nearestScope(_attachee, _scopeType);
  // Looked up again as soon as the attachee or any item above it, up to the scope, moves.
  auto* self = const_cast<ScopeAttached*>(this);
  _chain.arm(_attachee, scope, self, [self] {
    self->_resolved = false;
    emit self->valueChanged();
  });
  // The same scope as before still has its connection; connecting again would emit valueChanged()
  // twice for one change.
  if (scope == _scope) return;
  QObject::disconnect(_connection);
  _scope = scope;
  if (scope != nullptr) {
    _connection = connect(scope, &ScopeItem::scopeValueChanged, self, &ScopeAttached::valueChanged);
  }
}

// The first read sets up the chain watch and the scope connection, so valueChanged() is not
// emitted before value() has been called once.
QObject* ScopeAttached::value() const {
  _resolve();
  return _scope ? _scope->scopeValue() : nullptr;
}

NodeScopeAttached::NodeScopeAttached(QObject* attachee) : ScopeAttached(attachee, &NodeScope::staticMetaObject) {}
CallScopeAttached::CallScopeAttached(QObject* attachee) : ScopeAttached(attachee, &CallScope::staticMetaObject) {}
NoticeScopeAttached::NoticeScopeAttached(QObject* attachee) : ScopeAttached(attachee, &NoticeScope::staticMetaObject) {}

PeerTapScopeAttached::PeerTapScopeAttached(QObject* attachee)
    : ScopeAttached(attachee, &PeerTapScope::staticMetaObject) {}

bool PeerTapScopeAttached::tap(const QString& peerId) const {
  auto* scope = qobject_cast<PeerTapScope*>(value());
  if (scope == nullptr || !scope->onTap()) return false;
  // Copied first: the callback may replace the scope's callback or remove the scope.
  const PeerTapScope::Callback callback = scope->onTap();
  async::guardCall(QStringLiteral("mở người gửi"), [&] { callback(peerId); });
  return true;
}

void PeerTapScope::setOnTap(Callback callback) {
  _onTap = std::move(callback);
  // A callback set from C++ replaces a QML handler, so tapHandler must not go on reporting the old
  // function.
  _tapHandler = QJSValue();
  // The scope is its own value while it has a callback. Swapping one callback for another leaves
  // that value unchanged and setScopeValue() silent, which is why the signal is also emitted
  // below.
  setScopeValue(_onTap ? this : nullptr);
  emit scopeValueChanged();
}

void PeerTapScope::setTapHandler(const QJSValue& handler) {
  if (!handler.isCallable()) {
    setOnTap({});
    return;
  }
  setOnTap([handler](const QString& peerId) {
    QJSValue fn = handler;
    const QJSValue result = fn.call({QJSValue(peerId)});
    // A script error comes back as a return value; throwing turns it into a failure that the
    // caller of the callback can catch.
    if (result.isError()) throw std::runtime_error(result.toString().toStdString());
  });
  _tapHandler = handler;
}

namespace scopes {

QObject* nodeOf(const QObject* viewContext) { return valueOf(viewContext, &NodeScope::staticMetaObject); }
QObject* callControllerOf(const QObject* viewContext) { return valueOf(viewContext, &CallScope::staticMetaObject); }
QObject* noticeHostOf(const QObject* viewContext) { return valueOf(viewContext, &NoticeScope::staticMetaObject); }

PeerTapScope::Callback peerTapOf(const QObject* viewContext) {
  // Asks for the scope rather than its value: a nearest scope without a callback then yields an
  // empty function, and the search does not go on to scopes further out.
  auto* scope = static_cast<PeerTapScope*>(nearestScope(viewContext, &PeerTapScope::staticMetaObject));
  return scope != nullptr ? scope->onTap() : PeerTapScope::Callback{};
}

}  // namespace scopes
