#pragma once
// The lock gate between the desktop shell and the home page.
//
// LockGate.qml holds the home page and a LockGateState. The state decides whether the
// app is locked: at start when a password is set, by lock() (the desktop shell calls it
// through lock_gate::key() when the window is hidden) and by the idle check every
// 20 s. While locked, the lock curtain lies in the window's LockLayer (above every route
// and dialog, below the call overlay); the layer hides what lies under it, so the home
// page keeps running but is neither drawn nor reachable by Tab or accessibility.
//
// Activity is a press or a scroll inside the home page, or a key while the focus is in
// it; mere mouse movement is not. Unlocking counts as activity, and so does time spent
// in a call (the idle time counts from the end of the call).
//
// The home route is the lock gate (`LockGate.qml` over `LockGateState`) around the home page; the state is what
// `lock_gate::key()` hands the desktop shell. It starts locked when a password is set, runs the 20 s idle check
// on the injectable clock, counts a press, a scroll or a key inside the home page as activity (a window event filter;
// mouse movement, input on the curtain and input to a dialog do not count; unlocking and time in a call do) and drops
// a lock asked for during a call. Locking closes the window's open pop-ups and puts the curtain (`LockCurtain.qml`)
// into the `LockLayer` that the root view places above the route stack and the dialog layer and below the call
// overlay; while the layer shows it, the route stack and the dialog layer are hidden, so the home page, the pages
// above it and their dialogs keep their state and running work but are not drawn, take no focus, no Tab and no
// shortcut (the curtain also holds a `ShortcutBlocker`). The curtain has a dialog layer of its own for the
// forgotten-password dialog; the password dialog that follows a recovery opens on the home page. The two back-offs
// (`lock_screen::Backoff`) live as long as their curtain or dialog. A `DialogLayer` destroyed with dialogs in it
// disconnects from them first.
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

#include "node_view_model.h"
#include "timing.h"

class ChatNode;
class QQuickWindow;

// The node is the NodeScope value; the view is not used (the child is the gate's item).
class LockGateState : public NodeViewModel {
  Q_OBJECT
  QML_ELEMENT
  // The home page: where activity is watched and where the focus goes after unlocking.
  Q_PROPERTY(QQuickItem* child READ child WRITE setChild NOTIFY childChanged)
  Q_PROPERTY(bool locked READ locked NOTIFY lockedChanged)

 public:
  static constexpr qint64 kIdleCheckMs = 20'000;
  static constexpr qint64 kMinuteMs = 60'000;

  // On the default clock (a test installs its fake one first).
  explicit LockGateState(QObject* parent = nullptr);
  ~LockGateState() override;

  QQuickItem* child() const { return _child; }
  void setChild(QQuickItem* child);
  bool locked() const { return _locked; }

  // Locks now when a password is set, the gate is open and no call is in progress;
  // otherwise nothing (a request during a call is dropped, not deferred). Open menus of
  // the window are closed.
  Q_INVOKABLE virtual void lock();
  // The lock screen's way out: the gate opens; counts as activity.
  Q_INVOKABLE void unlock();
  // Where the curtain lies: the LockLayer beside the nearest ancestor of `placedIn` that
  // has one, else the gate itself.
  Q_INVOKABLE QQuickItem* curtainParent(QQuickItem* gate, QQuickItem* placedIn) const;

  // ---- inside, reached by tests ----
  void _touch();
  void _checkIdle();
  bool _onACall() const;
  qint64 _lastActivityMs() const { return _lastActivity; }

 Q_SIGNALS:
  void childChanged();
  void lockedChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void nodeSet() override;

 private:
  void _setWindow(QQuickWindow* window);
  bool _inChild(QPointF scenePoint) const;
  bool _focusInChild() const;
  void _setLocked(bool locked);

  timing::Clock& _clock;
  QPointer<QQuickItem> _child;
  QPointer<QQuickWindow> _window;
  QMetaObject::Connection _windowWatch;
  bool _locked = false;
  bool _decided = false;
  qint64 _lastActivity = 0;
  timing::Timer _idleTimer;
};

namespace lock_gate {
// The key through which the desktop shell reaches the lock gate's state; the lock gate
// sets `state` when it is built.
struct Key {
  QPointer<QObject> state;
};
Key& key();
}  // namespace lock_gate
