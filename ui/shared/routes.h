#pragma once
// The route stack's pages: the home page at the bottom and the pages pushed above it
// (a conversation, a details page). C++ decides what lies on the stack; RouteStack.qml,
// a StackView, shows it and follows every change.
//
// A page is a QML file of the app's module named by its path inside the module
// ("conversation/ConversationPage.qml"), made with the given initial properties. The
// home page never leaves the stack.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <QQuickItem>

class Routes : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the root view")
  // The home page's address and initial properties.
  Q_PROPERTY(QString homePage READ homePage CONSTANT)
  Q_PROPERTY(QVariantMap homeProperties READ homeProperties CONSTANT)
  // The number of pages, the home page included.
  Q_PROPERTY(int depth READ depth NOTIFY depthChanged)

 public:
  Routes(const QString& homePage, QVariantMap homeProperties, QObject* parent = nullptr);

  QString homePage() const { return _homePage; }
  QVariantMap homeProperties() const { return _homeProperties; }
  int depth() const { return 1 + static_cast<int>(_pages.size()); }
  // The module paths of the pages above the home page, bottom first.
  QStringList pages() const { return _pages; }

  // Puts the page on top. False, with a UI error, for a text that names no page of the
  // module or a page that cannot be made (checked once the stack is shown).
  bool push(const QString& page, const QVariantMap& properties = {});
  // Removes the top page; false at the home page.
  bool pop();
  // Removes every page above the home page.
  void popToHome();

  // RouteStack.qml: the view that shows these routes. Menus and pop-ups in the window's
  // overlay then reach the scopes through it (view_tree::anchorOverlay).
  Q_INVOKABLE void attach(QQuickItem* view);
  QQuickItem* view() const { return _view; }

  // The routes of the route stack that shows the object (a page, anything created inside
  // one) or lies beside one of its ancestors (a dialog of the dialog layer), or null.
  static Routes* of(const QObject* viewContext);

 Q_SIGNALS:
  // To the view: show `page` (an address) on top; remove the pages above `depth`.
  void pushed(const QString& page, const QVariantMap& properties);
  void popped(int depth);
  void depthChanged();

 private:
  void _popTo(int depth);
  QString _homePage;
  QVariantMap _homeProperties;
  QStringList _pages;
  QPointer<QQuickItem> _view;
};
