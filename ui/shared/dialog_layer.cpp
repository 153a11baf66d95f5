#include "dialog_layer.h"

#include <QKeyEvent>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QQuickWindow>

#include "notices.h"
#include "scopes.h"

namespace {

bool isInside(const QQuickItem* item, const QQuickItem* container) {
  return item != nullptr && container != nullptr && (item == container || container->isAncestorOf(item));
}

// Whether the item lies in the window's overlay (pop-ups, menus, tooltips).
bool inOverlay(const QQuickItem* item) {
  for (const QQuickItem* up = item; up != nullptr; up = up->parentItem())
    if (up->inherits("QQuickOverlay")) return true;
  return false;
}

QRectF sceneRect(const QQuickItem* item) {
  return item != nullptr && item->isVisible() ? item->mapRectToScene(QRectF(0, 0, item->width(), item->height()))
                                              : QRectF();
}

}  // namespace

DialogLayer::DialogLayer(QQuickItem* parent) : QQuickItem(parent) { setObjectName(QStringLiteral("dialogLayer")); }

DialogLayer::~DialogLayer() {
  // The dialogs still held go after this destructor: their signals must not reach it.
  for (const QMetaObject::Connection& c : std::as_const(_dialogWatches)) QObject::disconnect(c);
  for (const QMetaObject::Connection& c : std::as_const(_cardWatches)) QObject::disconnect(c);
  _setWindow(nullptr);
  if (_noticeHost) _noticeHost->setDialogCard({}, {});
}

QList<QQuickItem*> DialogLayer::openDialogs() const {
  QList<QQuickItem*> open;
  for (QQuickItem* child : childItems())
    if (child->isVisible()) open << child;
  return open;
}

QQuickItem* DialogLayer::topDialog() const {
  const QList<QQuickItem*> children = childItems();
  for (auto it = children.crbegin(); it != children.crend(); ++it)
    if ((*it)->isVisible()) return *it;
  return nullptr;
}

void DialogLayer::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickItem::itemChange(change, value);
  switch (change) {
    case ItemSceneChange:
      _setWindow(value.window);
      break;
    case ItemChildAddedChange:
    case ItemChildRemovedChange:
      _dialogsChanged();
      break;
    default:
      break;
  }
}

void DialogLayer::_setWindow(QQuickWindow* window) {
  if (_window == window) return;
  if (_window) _window->removeEventFilter(this);
  QObject::disconnect(_focusWatch);
  _window = window;
  if (window == nullptr) return;
  window->installEventFilter(this);
  _focusWatch = connect(window, &QQuickWindow::activeFocusItemChanged, this, &DialogLayer::_checkFocusSoon);
}

void DialogLayer::_dialogsChanged() {
  for (const QMetaObject::Connection& c : std::as_const(_dialogWatches)) QObject::disconnect(c);
  _dialogWatches.clear();
  // Out of the scene (the view tree around the layer is being torn down): the scopes up
  // the tree may be half destroyed, so nothing is looked up or reported.
  if (window() == nullptr) {
    if (_noticeHost) _noticeHost->setDialogCard({}, {});
    return;
  }
  const QMetaMethod report = staticMetaObject.method(staticMetaObject.indexOfSlot("_reportCard()"));
  for (QQuickItem* child : childItems()) {
    _dialogWatches << connect(child, &QQuickItem::visibleChanged, this, &DialogLayer::_dialogsChanged);
    // The card and the buttons are known once the dialog's bindings have run.
    for (const char* name : {"cardItem", "buttonsItem"}) {
      const QMetaProperty property = child->metaObject()->property(child->metaObject()->indexOfProperty(name));
      if (property.hasNotifySignal()) _dialogWatches << connect(child, property.notifySignal(), this, report);
    }
  }
  _checkFocusSoon();
  _reportCard();
}

// Checked once the change is over (a dialog being destroyed, the focus going back after
// a dialog closed), on the event loop.
void DialogLayer::_checkFocusSoon() {
  if (_focusCheckPending) return;
  _focusCheckPending = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        _focusCheckPending = false;
        _keepFocusInside();
      },
      Qt::QueuedConnection);
}

void DialogLayer::_keepFocusInside() {
  QQuickItem* top = topDialog();
  if (top == nullptr || !_window) return;
  QQuickItem* focus = _window->activeFocusItem();
  if (isInside(focus, top) || (focus != nullptr && inOverlay(focus))) return;
  top->forceActiveFocus(Qt::PopupFocusReason);
}

bool DialogLayer::_moveFocus(bool forward) {
  QQuickItem* top = topDialog();
  if (top == nullptr || !_window) return false;
  QQuickItem* start = _window->activeFocusItem();
  if (start != nullptr && inOverlay(start)) return false;
  if (!isInside(start, top)) start = top;
  // The window's focus chain goes round the whole scene; the next item of it inside the
  // dialog is the next one of the dialog's own chain, wrapping around at its end.
  QQuickItem* next = start;
  for (int steps = 0; steps < 10000; ++steps) {
    next = next->nextItemInFocusChain(forward);
    if (next == nullptr || next == start) break;
    if (isInside(next, top)) {
      next->forceActiveFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
      return true;
    }
  }
  // Nothing in the dialog takes the focus by Tab: it stays where it is.
  return true;
}

bool DialogLayer::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _window && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    const Qt::KeyboardModifiers others = key->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier);
    const bool tab = key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab;
    if (tab && others == Qt::NoModifier &&
        _moveFocus(key->key() == Qt::Key_Tab && !key->modifiers().testFlag(Qt::ShiftModifier)))
      return true;
  }
  return QQuickItem::eventFilter(watched, event);
}

void DialogLayer::_reportCard() {
  for (const QMetaObject::Connection& c : std::as_const(_cardWatches)) QObject::disconnect(c);
  _cardWatches.clear();
  QQuickItem* top = topDialog();
  auto* card = top != nullptr ? top->property("cardItem").value<QQuickItem*>() : nullptr;
  auto* buttons = top != nullptr ? top->property("buttonsItem").value<QQuickItem*>() : nullptr;
  // The card moves with the window's size and with its content: reported again then.
  for (QQuickItem* item : {card, buttons, static_cast<QQuickItem*>(this)}) {
    if (item == nullptr) continue;
    for (auto signal :
         {&QQuickItem::xChanged, &QQuickItem::yChanged, &QQuickItem::widthChanged, &QQuickItem::heightChanged})
      _cardWatches << connect(item, signal, this, &DialogLayer::_sendCard);
  }
  _sendCard();
}

void DialogLayer::_sendCard() {
  QQuickItem* top = topDialog();
  auto* card = top != nullptr ? top->property("cardItem").value<QQuickItem*>() : nullptr;
  auto* buttons = top != nullptr ? top->property("buttonsItem").value<QQuickItem*>() : nullptr;
  auto* host = qobject_cast<NoticeHost*>(scopes::noticeHostOf(this));
  if (_noticeHost && _noticeHost != host) _noticeHost->setDialogCard({}, {});
  _noticeHost = host;
  if (host != nullptr) host->setDialogCard(sceneRect(card), sceneRect(buttons));
}
