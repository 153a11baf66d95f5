/*
 * Turns key presses of a window into actions bound by its screens. An event filter on the window
 * builds the key combination, and dispatch() checks for blockers and dialogs and then picks one
 * binding; a press that runs nothing goes on to the window as usual. The window keeps its
 * dispatcher in a dynamic property. KeyBinding and ShortcutBlocker items register with it and move
 * to another dispatcher when their window changes.
 */
#include "shortcut_dispatcher.h"

#include <QKeyEvent>
#include <QKeySequence>
#include <QQuickWindow>

#include "dialog_layer.h"

namespace {
constexpr char kDispatcherProperty[] = "tessaroShortcutDispatcher";
// Other modifier bits, such as the keypad one, are dropped before comparing, so Ctrl+1 typed on
// the number pad matches a binding for Ctrl+1.
constexpr Qt::KeyboardModifiers kModifierMask =
    Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

// Counts the item and all its parents: a root item gives 1, its child 2, null 0.
int depthOf(const QQuickItem* item) {
  int depth = 0;
  for (; item != nullptr; item = item->parentItem()) ++depth;
  return depth;
}

bool shows(const QQuickItem* item) { return item != nullptr && item->isVisible() && item->window() != nullptr; }

// An item also holds itself, so an owner that has the focus directly matches.
bool holds(const QQuickItem* owner, const QQuickItem* item) {
  for (; item != nullptr; item = item->parentItem())
    if (item == owner) return true;
  return false;
}

void findLayers(QQuickItem* item, QList<DialogLayer*>& out) {
  if (auto* layer = qobject_cast<DialogLayer*>(item)) out.append(layer);
  for (QQuickItem* child : item->childItems()) findLayers(child, out);
}
}  // namespace

ShortcutDispatcher::ShortcutDispatcher(QQuickWindow* window) : QObject(window), _window(window) {
  window->installEventFilter(this);
}

ShortcutDispatcher* ShortcutDispatcher::of(QQuickWindow* window) {
  if (window == nullptr) return nullptr;
  if (auto* d = qobject_cast<ShortcutDispatcher*>(window->property(kDispatcherProperty).value<QObject*>())) return d;
  auto* d = new ShortcutDispatcher(window);
  window->setProperty(kDispatcherProperty, QVariant::fromValue<QObject*>(d));
  return d;
}

int ShortcutDispatcher::bind(QQuickItem* owner, QKeyCombination keys, std::function<void()> action) {
  const int id = _nextId++;
  _bindings.append({id, owner, keys, std::move(action)});
  return id;
}

void ShortcutDispatcher::unbind(int id) {
  _bindings.removeIf([id](const Binding& b) { return b.id == id; });
}

void ShortcutDispatcher::addBlocker(QQuickItem* blocker) { _blockers.append(blocker); }
void ShortcutDispatcher::removeBlocker(QQuickItem* blocker) {
  // Entries whose blocker has been destroyed are swept out at the same time.
  _blockers.removeIf([blocker](const QPointer<QQuickItem>& b) { return b == blocker || b.isNull(); });
}

bool ShortcutDispatcher::blocked() const {
  for (const QPointer<QQuickItem>& b : _blockers) {
    // Only a ShortcutBlocker can block; another kind of item in the list is ignored.
    auto* blocker = qobject_cast<ShortcutBlocker*>(b.data());
    if (blocker != nullptr && blocker->active() && shows(blocker)) return true;
  }
  // Layers are searched for on each call, hidden ones included, so a dialog layer need not
  // register with the dispatcher.
  QList<DialogLayer*> layers;
  if (_window->contentItem() != nullptr) findLayers(_window->contentItem(), layers);
  for (DialogLayer* layer : layers)
    if (layer->topDialog() != nullptr) return true;
  return false;
}

bool ShortcutDispatcher::dispatch(QKeyCombination keys) {
  if (blocked()) return false;
  QQuickItem* focus = _window->activeFocusItem();
  // When nothing has the focus, or only the window's root item, the focus test is skipped and
  // every visible owner bound to the key is a candidate.
  const bool focusNowhere = focus == nullptr || focus == _window->contentItem();
  const Binding* best = nullptr;
  int bestDepth = -1;
  for (const Binding& b : _bindings) {
    // shows() is false for null, so a binding whose owner has been destroyed is passed over.
    if (b.keys != keys || !shows(b.owner)) continue;
    if (!focusNowhere && !holds(b.owner, focus)) continue;
    const int depth = depthOf(b.owner);
    // With a focus item, all candidates lie on its parent chain, so the deepest is the innermost:
    // an owner at depth 7 beats one at depth 3. At equal depth, possible only without focus or for
    // the same owner, the earlier binding stays.
    if (depth > bestDepth) {
      best = &b;
      bestDepth = depth;
    }
  }
  if (best == nullptr) return false;
  // Copied because the action may bind or unbind, which can move or remove the entry that best
  // points to.
  std::function<void()> action = best->action;
  action();
  return true;
}

bool ShortcutDispatcher::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _window && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    const QKeyCombination keys(key->modifiers() & kModifierMask, Qt::Key(key->key()));
    // Returning true ends the event here: the focus item, a text field for instance, never sees a
    // key that ran a shortcut.
    if (dispatch(keys)) return true;
  }
  return QObject::eventFilter(watched, event);
}

// ---- KeyBinding ----

KeyBinding::KeyBinding(QQuickItem* parent) : QQuickItem(parent) {}

KeyBinding::~KeyBinding() {
  // Ids start at 1, so 0 means that nothing is bound.
  if (_dispatcher && _id != 0) _dispatcher->unbind(_id);
}

void KeyBinding::setSequence(const QString& sequence) {
  if (_sequence == sequence) return;
  _sequence = sequence;
  emit sequenceChanged();
  _rebind();
}

void KeyBinding::setScope(QQuickItem* scope) {
  if (_scope == scope) return;
  _scope = scope;
  emit scopeChanged();
  _rebind();
}

void KeyBinding::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickItem::itemChange(change, value);
  // A new parent matters too, since the parent is the owner when no scope is set.
  if (change == ItemSceneChange || change == ItemParentHasChanged) _rebind();
}

// Drops the old binding and binds again only once window, sequence and owner are all there. The
// properties may therefore be set in any order; the last one missing completes the binding.
void KeyBinding::_rebind() {
  if (_dispatcher && _id != 0) _dispatcher->unbind(_id);
  _id = 0;
  _dispatcher = ShortcutDispatcher::of(window());
  const QKeySequence sequence(_sequence);
  QQuickItem* owner = _scope ? _scope.data() : parentItem();
  if (!_dispatcher || sequence.isEmpty() || owner == nullptr) return;
  QPointer<KeyBinding> self(this);
  // Only the first combination of a sequence is bound: "Ctrl+K, Ctrl+C" would react to Ctrl+K.
  _id = _dispatcher->bind(owner, sequence[0], [self] {
    if (self) emit self->activated();
  });
}

// ---- ShortcutBlocker ----

ShortcutBlocker::ShortcutBlocker(QQuickItem* parent) : QQuickItem(parent) {}

ShortcutBlocker::~ShortcutBlocker() {
  if (_dispatcher) _dispatcher->removeBlocker(this);
}

// The dispatcher is not told, because blocked() reads active() on every key press.
void ShortcutBlocker::setActive(bool active) {
  if (_active == active) return;
  _active = active;
  emit activeChanged();
}

void ShortcutBlocker::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickItem::itemChange(change, value);
  if (change != ItemSceneChange) return;
  // Leaves the old window's dispatcher before joining the new one. When the item is taken out of
  // its scene the new window is null, of() returns null, and the blocker is registered nowhere.
  if (_dispatcher) _dispatcher->removeBlocker(this);
  _dispatcher = ShortcutDispatcher::of(value.window);
  if (_dispatcher) _dispatcher->addBlocker(this);
}
