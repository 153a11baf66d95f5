#pragma once
// The dialog layer of a window: modal dialogs (ModalDialog.qml) are put here by
// dialogs::showModal. It fills its parent and takes no input of its own, so it lets
// everything through while it holds no dialog. The root view places it above the route
// stack, inside the scopes and below the call overlay.
//
// While a dialog is open, the keyboard stays inside the top one: Tab and Shift+Tab move
// through the dialog's own controls and wrap around inside it, and whenever the focus
// goes elsewhere (a page taking it, a click that gave it away) it is brought back, so
// typing and Escape reach the dialog and never the page behind its backdrop. Pop-ups in
// the window's overlay (a menu or a tooltip of the dialog) keep the focus they take.
//
// The layer tells the notice host of its NoticeScope where the top dialog's card and
// buttons are, so the notice bar is placed clear of them.
#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

class NoticeHost;
class QQuickWindow;

class DialogLayer : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT

 public:
  explicit DialogLayer(QQuickItem* parent = nullptr);
  ~DialogLayer() override;

  // The open (visible) dialogs, oldest first, and the top one (null: none).
  QList<QQuickItem*> openDialogs() const;
  QQuickItem* topDialog() const;

 protected:
  void itemChange(ItemChange change, const ItemChangeData& value) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private Q_SLOTS:
  void _reportCard();

 private:
  void _setWindow(QQuickWindow* window);
  void _dialogsChanged();
  void _checkFocusSoon();
  void _keepFocusInside();
  bool _moveFocus(bool forward);
  void _sendCard();
  QPointer<QQuickWindow> _window;
  QPointer<NoticeHost> _noticeHost;
  QMetaObject::Connection _focusWatch;
  QList<QMetaObject::Connection> _dialogWatches;
  QList<QMetaObject::Connection> _cardWatches;
  bool _focusCheckPending = false;
};
