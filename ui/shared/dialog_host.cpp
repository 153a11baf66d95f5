/*
 * Shows a QML dialog over the window a context belongs to and hands back its answer. showModal
 * opens a session, which finds the layer, creates the item inside it and ties the ways the dialog
 * can end to one completion; runSession waits for that, closes the session and returns the answer.
 * An invalid QVariant stands both for a dialog that vanished and for one that could not be opened,
 * so callers of showModal cannot tell these apart.
 */
#include "dialog_host.h"

#include <QJSValue>
#include <QLoggingCategory>
#include <QMetaMethod>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "dialog_layer.h"
#include "dialogs.h"
#include "module_paths.h"
#include "view_tree.h"

// Reported like every other UI error (the app's UI error hook logs this category).
Q_LOGGING_CATEGORY(lcDialogs, "qml.tessaro.dialogs")

namespace {

bool isLayer(const QQuickItem* item) { return qobject_cast<const DialogLayer*>(item) != nullptr; }

// The nearest item at or above the context that is shown in a window.
QQuickItem* windowItemOf(QObject* context) {
  QObject* found = view_tree::findUp(context, [](QObject* o) {
    auto* item = qobject_cast<QQuickItem*>(o);
    return item != nullptr && item->window() != nullptr;
  });
  return static_cast<QQuickItem*>(found);
}

QQuickItem* firstLayerIn(QQuickItem* root) {
  if (root == nullptr) return nullptr;
  if (isLayer(root)) return root;
  for (QQuickItem* child : root->childItems())
    if (QQuickItem* found = firstLayerIn(child)) return found;
  return nullptr;
}

void reportErrors(const QString& qmlFile, const QList<QQmlError>& errors) {
  // A component can be unready without an error, for instance while it is still loading; one line
  // is logged even then.
  if (errors.isEmpty()) {
    qCWarning(lcDialogs).noquote() << "dialog" << qmlFile << "could not be shown";
    return;
  }
  for (const QQmlError& e : errors) qCWarning(lcDialogs).noquote() << e.toString();
}

}  // namespace

namespace dialogs {

QQuickItem* dialogLayerFor(QObject* context) {
  QQuickItem* item = windowItemOf(context);
  if (item == nullptr) return nullptr;
  QQuickWindow* window = item->window();
  // The layer that encloses the context, or one beside an ancestor on the way up.
  for (QObject* o = item; o != nullptr; o = view_tree::parentOf(o)) {
    // Parents that are not items are passed over. The window is compared below because a layer in
    // another window would show the dialog in the wrong place.
    auto* up = qobject_cast<QQuickItem*>(o);
    if (up == nullptr) continue;
    if (isLayer(up) && up->window() == window) return up;
    const QList<QQuickItem*> children = up->childItems();
    for (QQuickItem* child : children)
      if (isLayer(child) && child->window() == window) return child;
  }
  // Else any layer of the window.
  return firstLayerIn(window->contentItem());
}

QVariant plainAnswer(const QVariant& value) {
  if (!value.isValid()) return {};
  if (value.metaType() == QMetaType::fromType<QJSValue>()) {
    const QJSValue js = value.value<QJSValue>();
    // JavaScript null would otherwise arrive as a valid QVariant, and a caller testing isValid
    // would take it for an answer.
    if (js.isUndefined() || js.isNull()) return {};
    return js.toVariant();
  }
  if (value.metaType() == QMetaType::fromType<std::nullptr_t>()) return {};
  return value;
}

std::unique_ptr<DialogSession> DialogSession::open(QObject* context, const QString& qmlFile,
                                                   const QVariantMap& properties) {
  const QUrl url = app_module::fileUrl(qmlFile, QStringLiteral("shared"));
  if (!url.isValid()) {
    qCWarning(lcDialogs).noquote() << "not a dialog file name:" << qmlFile;
    return nullptr;
  }
  return open(context, url, properties);
}

std::unique_ptr<DialogSession> DialogSession::open(QObject* context, const QUrl& url, const QVariantMap& properties) {
  const QString qmlFile = url.fileName();
  QQuickItem* layer = dialogLayerFor(context);
  if (layer == nullptr) {
    qCWarning(lcDialogs).noquote() << "no dialog layer for" << qmlFile
                                   << "(the context is in no window with a DialogLayer)";
    return nullptr;
  }
  QQmlEngine* engine = qmlEngine(layer);
  if (engine == nullptr) {
    qCWarning(lcDialogs).noquote() << "the dialog layer has no QML engine";
    return nullptr;
  }
  QQmlComponent component(engine, url, QQmlComponent::PreferSynchronous);
  if (!component.isReady()) {
    reportErrors(qmlFile, component.errors());
    return nullptr;
  }
  QQmlContext* parentContext = qmlContext(layer) != nullptr ? qmlContext(layer) : engine->rootContext();
  // Creation is split so that the initial properties and the parent are in place before
  // completeCreate finishes the bindings.
  QObject* made = component.beginCreate(parentContext);
  if (made == nullptr) {
    reportErrors(qmlFile, component.errors());
    return nullptr;
  }
  // The JavaScript engine must not collect the dialog: the session decides when it goes.
  QQmlEngine::setObjectOwnership(made, QQmlEngine::CppOwnership);
  auto* dialog = qobject_cast<QQuickItem*>(made);
  // The signature has to match exactly; a finished signal with another parameter type is turned
  // down below.
  const int finishedIndex = made->metaObject()->indexOfSignal("finished(QVariant)");
  if (dialog == nullptr || finishedIndex < 0) {
    // A begun creation has to be completed even when the object is thrown away.
    component.completeCreate();
    delete made;
    qCWarning(lcDialogs).noquote() << qmlFile << "is not a ModalDialog";
    return nullptr;
  }
  if (!properties.isEmpty()) component.setInitialProperties(made, properties);

  std::unique_ptr<DialogSession> session(new DialogSession);
  session->_layer = layer;
  session->_window = layer->window();
  // Read before the dialog enters the scene, since it may take the focus as it completes.
  session->_previousFocus = session->_window->activeFocusItem();
  session->_dialog = dialog;
  // In the scene before it completes, so its bindings see the theme and the scopes.
  dialog->setParent(layer);
  dialog->setParentItem(layer);
  component.completeCreate();
  if (component.isError()) {
    reportErrors(qmlFile, component.errors());
    session->_dialog = nullptr;
    delete dialog;
    return nullptr;
  }

  // The raw pointer in the lambdas holds because s is also the connections' context: they are cut
  // when the session is destroyed.
  DialogSession* s = session.get();
  const QMetaMethod finished = made->metaObject()->method(finishedIndex);
  // The signal is known only by its runtime index, so the slot is looked up by name too; renaming
  // onFinished without this string would break the link at run time, not at compile time.
  const QMetaMethod slot = staticMetaObject.method(staticMetaObject.indexOfSlot("onFinished(QVariant)"));
  connect(dialog, finished, s, slot);
  connect(dialog, &QObject::destroyed, s, [s] { s->_end({}); });
  connect(dialog, &QQuickItem::windowChanged, s, [s](QQuickWindow* window) {
    if (window != s->_window) s->_end({});
  });
  connect(layer, &QObject::destroyed, s, [s] { s->_end({}); });
  connect(s->_window, &QObject::destroyed, s, [s] { s->_end({}); });
  return session;
}

DialogSession::~DialogSession() { close(); }

void DialogSession::onFinished(const QVariant& answer) { _end(plainAnswer(answer)); }

// After an answer, close() calls this again with an invalid one; runSession has its answer by
// then.
void DialogSession::_end(const QVariant& answer) { _done.complete(answer); }

void DialogSession::close() {
  if (_closed) return;
  _closed = true;
  _end({});
  if (_dialog) {
    // Hidden at once but deleted later, as a handler of the dialog may still be running. Being
    // invisible also keeps it out of the search for other dialogs below.
    QQuickItem* dialog = _dialog;
    _dialog = nullptr;
    dialog->setVisible(false);
    dialog->setEnabled(false);
    dialog->deleteLater();
  }
  // The focus goes back where it was, unless a dialog opened after this one holds it.
  if (!_window || !_previousFocus || _previousFocus->window() != _window) return;
  QQuickItem* focus = _window->activeFocusItem();
  if (_layer && focus != nullptr) {
    // If B was opened over A and holds the focus, closing A leaves it in B.
    for (QQuickItem* other : _layer->childItems())
      if (other->isVisible() && (other == focus || other->isAncestorOf(focus))) return;
  }
  _previousFocus->forceActiveFocus(Qt::PopupFocusReason);
}

namespace {

QCoro::Task<QVariant> runSession(std::unique_ptr<DialogSession> session) {
  if (!session) co_return QVariant();
  QVariant answer = co_await session->answer();
  session->close();
  co_return answer;
}

}  // namespace

// The dialog is opened before this returns, and the context serves only to find the layer, so it
// may go away while the answer is awaited.
QCoro::Task<QVariant> showModal(QObject* context, QString qmlFile, QVariantMap properties) {
  return runSession(DialogSession::open(context, qmlFile, properties));
}

QCoro::Task<QVariant> showModal(QObject* context, QUrl qmlFile, QVariantMap properties) {
  return runSession(DialogSession::open(context, qmlFile, properties));
}

}  // namespace dialogs
