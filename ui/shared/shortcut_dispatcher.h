#pragma once
// Keyboard shortcuts of the screens, dispatched in one place per window.
//
// A screen binds a key combination (exact modifiers: no other modifier may be held) to an
// action for an item of its own (the owner). On a key press the dispatcher of the window
// runs one binding: of the bindings for that key whose owner is visible, those whose
// owner holds the active focus item; among them the innermost owner wins (a
// conversation screen embedded in the home page overrides the home page's Ctrl+F).
// Key repeats fire again. Nothing fires while a modal dialog of the window's dialog
// layer is open or while a visible ShortcutBlocker (the lock curtain) is active.
//
// QML: KeyBinding { sequence: "Ctrl+F"; scope: page; onActivated: ... } binds for its scope
// (its parent item when none is set);
// ShortcutBlocker { active: ... } blocks the window's shortcuts while visible and active.
#include <QKeyCombination>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <functional>

class QQuickWindow;

class ShortcutDispatcher : public QObject {
  Q_OBJECT
 public:
  // The dispatcher of the window (made on first use, owned by the window).
  static ShortcutDispatcher* of(QQuickWindow* window);

  // Binds; the id removes the binding again. A binding also goes with its owner.
  int bind(QQuickItem* owner, QKeyCombination keys, std::function<void()> action);
  void unbind(int id);
  void addBlocker(QQuickItem* blocker);
  void removeBlocker(QQuickItem* blocker);

  // Whether the window's shortcuts are held back now (a dialog open, a blocker up).
  bool blocked() const;
  // Runs the binding for the key, as a key press would; false when none ran.
  bool dispatch(QKeyCombination keys);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit ShortcutDispatcher(QQuickWindow* window);
  struct Binding {
    int id;
    QPointer<QQuickItem> owner;
    QKeyCombination keys;
    std::function<void()> action;
  };
  QQuickWindow* _window;
  QList<Binding> _bindings;
  QList<QPointer<QQuickItem>> _blockers;
  int _nextId = 1;
};

// A binding of one key combination for the parent item.
class KeyBinding : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString sequence READ sequence WRITE setSequence NOTIFY sequenceChanged)
  // The item the binding belongs to (a page, a screen); the parent item when not set.
  Q_PROPERTY(QQuickItem* scope READ scope WRITE setScope NOTIFY scopeChanged)
 public:
  explicit KeyBinding(QQuickItem* parent = nullptr);
  ~KeyBinding() override;
  QString sequence() const { return _sequence; }
  void setSequence(const QString& sequence);
  QQuickItem* scope() const { return _scope; }
  void setScope(QQuickItem* scope);

 Q_SIGNALS:
  void sequenceChanged();
  void scopeChanged();
  void activated();

 protected:
  void itemChange(ItemChange change, const ItemChangeData& value) override;

 private:
  void _rebind();
  QString _sequence;
  QPointer<QQuickItem> _scope;
  QPointer<ShortcutDispatcher> _dispatcher;
  int _id = 0;
};

// While visible and active, no shortcut of its window fires.
class ShortcutBlocker : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
 public:
  explicit ShortcutBlocker(QQuickItem* parent = nullptr);
  ~ShortcutBlocker() override;
  bool active() const { return _active; }
  void setActive(bool active);

 Q_SIGNALS:
  void activeChanged();

 protected:
  void itemChange(ItemChange change, const ItemChangeData& value) override;

 private:
  bool _active = true;
  QPointer<ShortcutDispatcher> _dispatcher;
};
