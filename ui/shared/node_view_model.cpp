/*
 * Holds the node and the view weakly and carries one change connection over from the old node to
 * the new one. The window and visibility checks read the view afresh on each call, so they answer
 * false once it has been destroyed.
 */
#include "node_view_model.h"

#include <QQuickWindow>

#include "node/chat_node.h"
#include "notices.h"
#include "scopes.h"
#include "widgets.h"

NodeViewModel::NodeViewModel(QObject* parent) : QObject(parent) {}

NodeViewModel::~NodeViewModel() { QObject::disconnect(_changes); }

void NodeViewModel::setNode(QObject* node) {
  if (_node == node) return;
  QObject::disconnect(_changes);
  _node = node;
  // A node without a ChatNode behind it leaves _changes disconnected, so nodeChanges() stays
  // silent until another node is set.
  if (ChatNode* c = chatNode()) _changes = connect(c, &ChatNode::changes, this, &NodeViewModel::nodeChanges);
  nodeSet();
  emit nodeChanged();
}

void NodeViewModel::setView(QQuickItem* view) {
  if (_view == view) return;
  _view = view;
  viewSet();
  emit viewChanged();
}

ChatNode* NodeViewModel::chatNode() const { return widgets::chatNodeOf(_node.data()); }

ChatNode* NodeViewModel::liveChatNode() const {
  ChatNode* c = chatNode();
  return c != nullptr && !c->isStopped() ? c : nullptr;
}

bool NodeViewModel::inWindow() const { return _view && _view->window() != nullptr; }

bool NodeViewModel::shown() const { return inWindow() && _view->isVisible(); }

bool NodeViewModel::dialogOpen() const {
  if (!shown()) return false;
  // A view without a `closed` property gives an invalid QVariant and counts as open while shown.
  const QVariant closed = _view->property("closed");
  return !(closed.isValid() && closed.toBool());
}

void NodeViewModel::showNotice(const QString& text) const {
  if (auto* notices = qobject_cast<NoticeHost*>(scopes::noticeHostOf(_view.data()))) notices->show(text);
}
