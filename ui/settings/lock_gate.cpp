/*
 * Keeps the time of the last activity and locks when a timer check finds it too old. Activity
 * comes from an event filter on the window that holds the child, so setChild() and _setWindow()
 * move the filter whenever either changes. nodeSet() picks the first state; after that lock() and
 * unlock() change it through _setLocked(), which signals real changes only.
 */
#include "lock_gate.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QQuickWindow>
#include <QWheelEvent>
#include <functional>

#include "node/chat_node.h"
#include "popup_guard.h"
#include "records/calls.h"
#include "shortcut_dispatcher.h"

// Members are initialised in declaration order, so _clock must stay declared before _lastActivity
// and _idleTimer, which both use it.
LockGateState::LockGateState(QObject* parent)
    : NodeViewModel(parent), _clock(timing::defaultClock()), _lastActivity(_clock.nowMs()), _idleTimer(_clock) {
  connect(&_idleTimer, &timing::Timer::timeout, this, &LockGateState::_checkIdle);
  _idleTimer.start(kIdleCheckMs);
}

LockGateState::~LockGateState() {
  _idleTimer.stop();
  _setWindow(nullptr);
}

void LockGateState::nodeSet() {
  // The app starts locked when a password is set: decided once, with the first node.
  if (!_decided) {
    // Without a chat node the decision waits for a later call. Once made, a change of node neither
    // locks nor unlocks.
    if (ChatNode* node = chatNode()) {
      _decided = true;
      _setLocked(node->settings().lockEnabled());
    }
  }
  if (node() != nullptr) lock_gate::key().state = this;
}

void LockGateState::setChild(QQuickItem* child) {
  if (_child == child) return;
  // Otherwise the former child could still switch the watched window when it moves.
  QObject::disconnect(_windowWatch);
  _child = child;
  if (child != nullptr) {
    _windowWatch = connect(child, &QQuickItem::windowChanged, this, &LockGateState::_setWindow);
    _setWindow(child->window());
  } else {
    _setWindow(nullptr);
  }
  emit childChanged();
}

void LockGateState::_setWindow(QQuickWindow* window) {
  if (_window == window) return;
  if (_window) _window->removeEventFilter(this);
  _window = window;
  if (window != nullptr) window->installEventFilter(this);
}

void LockGateState::_setLocked(bool locked) {
  if (_locked == locked) return;
  _locked = locked;
  emit lockedChanged();
}

bool LockGateState::_onACall() const {
  ChatNode* node = chatNode();
  if (node == nullptr) return false;
  const std::shared_ptr<CallSession>& call = node->currentCall();
  return call != nullptr && call->state != CallState::ended;
}

void LockGateState::lock() {
  ChatNode* node = chatNode();
  if (node == nullptr || !node->settings().lockEnabled() || _locked || _onACall()) return;
  // Pop-ups close before lockedChanged is emitted, so they are gone when its listeners react.
  popup_guard::closePopups(_window);
  _setLocked(true);
}

void LockGateState::unlock() {
  if (!_locked) return;
  _setLocked(false);
  // The old activity time may lie beyond the limit, and the next idle check would lock again at
  // once.
  _touch();
  // The focus goes back to the home page unless a dialog of its own holds it.
  if (_child && _window) {
    ShortcutDispatcher* shortcuts = ShortcutDispatcher::of(_window);
    if (shortcuts == nullptr || !shortcuts->blocked()) _child->forceActiveFocus(Qt::OtherFocusReason);
  }
}

QQuickItem* LockGateState::curtainParent(QQuickItem* gate, QQuickItem* placedIn) const {
  // Looks through the children of placedIn first, then of each ancestor in turn, so the nearest
  // layer wins.
  for (QQuickItem* up = placedIn; up != nullptr; up = up->parentItem()) {
    const QList<QQuickItem*> children = up->childItems();
    for (QQuickItem* child : children)
      if (child->objectName() == QLatin1String("lockLayer")) return child;
  }
  return gate;
}

void LockGateState::_touch() { _lastActivity = _clock.nowMs(); }

void LockGateState::_checkIdle() {
  ChatNode* node = chatNode();
  if (node == nullptr) return;
  const AppSettings& s = node->settings();
  if (s.lockHash.isEmpty() || s.lockSalt.isEmpty() || _locked || s.autoLockMinutes <= 0) return;
  if (_onACall()) {
    // Each check during a call moves the activity time forward, so the idle time restarts from the
    // last such check.
    _touch();
    return;
  }
  // Whole minutes, rounded down: with a limit of 5, 299,999 ms counts as 4 and stays open, 300,000
  // ms counts as 5 and locks.
  const qint64 idleMinutes = (_clock.nowMs() - _lastActivity) / kMinuteMs;
  if (idleMinutes >= s.autoLockMinutes) lock();
}

bool LockGateState::_inChild(QPointF scenePoint) const {
  if (!_child || !_child->isVisible()) return false;
  // contains() expects the child's own coordinates, while events carry scene positions.
  if (!_child->contains(_child->mapFromScene(scenePoint))) return false;
  // Input that goes to a dialog over the page is not the page's.
  ShortcutDispatcher* shortcuts = ShortcutDispatcher::of(_window);
  return shortcuts == nullptr || !shortcuts->blocked();
}

bool LockGateState::_focusInChild() const {
  if (!_child || !_window || !_child->isVisible()) return false;
  QQuickItem* focus = _window->activeFocusItem();
  return focus != nullptr && (focus == _child || _child->isAncestorOf(focus));
}

bool LockGateState::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _window && !_locked) {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick:
      case QEvent::Wheel:
        // Mouse and wheel events both derive from QSinglePointEvent, so one cast serves the three
        // cases.
        if (_inChild(static_cast<QSinglePointEvent*>(event)->scenePosition())) _touch();
        break;
      case QEvent::TouchBegin: {
        auto* touch = static_cast<QTouchEvent*>(event);
        if (!touch->points().isEmpty() && _inChild(touch->points().first().scenePosition())) _touch();
        break;
      }
      case QEvent::KeyPress:
        if (_focusInChild()) _touch();
        break;
      default:
        break;
    }
  }
  // The filter only observes: the base class returns false, so the event goes on to the window.
  return QObject::eventFilter(watched, event);
}

namespace lock_gate {

Key& key() {
  static Key key;
  return key;
}

}  // namespace lock_gate
