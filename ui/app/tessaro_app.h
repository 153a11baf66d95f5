#pragma once
// The root view: the started node or the start-up error, the theme chosen by the
// theme-mode setting (animated over 200 ms), the home (the desktop shell's page, or the
// start-up error screen), the scopes around the route stack, and the exit sequence run
// when the engine asks whether the application may exit.
//
// TessaroApp.qml lays it out; this object holds the view's two fields (node, error) and
// its state (call controller, change subscription, theme mode, exit handler).
//
// The root view (`RootView.qml` over `TessaroApp`) sets the theme and the Material colours on its root, holds the
// `NoticeScope` and the notice bar, and loads the route frame that `TessaroApp::routeFrame` names: `WrappedRoutes.qml`
// (the route stack and the dialog layer inside `NodeScope`, `CallScope` and `CallOverlayHost`) while the node and the
// call controller exist, else `BareRoutes.qml`. The route stack (`RouteStack.qml`, a StackView) shows what `Routes`
// holds: the home page (decided in C++: the desktop shell's page, or the start-up error screen with the error) and the
// pages pushed above it (`Routes::push("conversation/…qml", properties)`, `pop()`, `popToHome()`); `Routes::of(item)`
// finds the routes of a page or of a dialog of the layer beside them. A page that names no file of the module, or
// cannot be made, is refused with a UI error.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantAnimation>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>
#include <qcorotask.h>

#include "call_controller.h"
#include "desktop_shell.h"
#include "node_starter.h"
#include "notices.h"
#include "routes.h"
#include "theme.h"

class AppNode;
class CallController;
class DesktopShell;
class ShellNode;
class QQuickItem;

namespace host {
class Host;
}

class TessaroApp : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by start-up")
  Q_PROPERTY(QObject* node READ nodeObject CONSTANT)
  Q_PROPERTY(bool hasNode READ hasNode CONSTANT)
  Q_PROPERTY(QString error READ error CONSTANT)
  Q_PROPERTY(CallController* callController READ callController NOTIFY callControllerChanged)
  Q_PROPERTY(bool wrapRoutes READ wrapRoutes NOTIFY callControllerChanged)
  Q_PROPERTY(QString routeFrame READ routeFrame NOTIFY callControllerChanged)
  Q_PROPERTY(QString home READ home CONSTANT)
  Q_PROPERTY(Routes* routes READ routes CONSTANT)
  Q_PROPERTY(QString themeMode READ themeMode NOTIFY themeModeChanged)
  Q_PROPERTY(bool dark READ dark NOTIFY themeModeChanged)
  Q_PROPERTY(AppTheme theme READ theme NOTIFY themeChanged)
  Q_PROPERTY(AppTheme lightTheme READ lightTheme CONSTANT)
  Q_PROPERTY(AppTheme darkTheme READ darkTheme CONSTANT)
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString locale READ locale CONSTANT)
  Q_PROPERTY(NoticeHost* notices READ notices CONSTANT)
  // The desktop shell around the home (null without a node); its openRequested(id) asks the
  // home page to open a conversation.
  Q_PROPERTY(DesktopShell* desktopShell READ desktopShell CONSTANT)

 public:
  static inline const QString kHomeStartupError = QStringLiteral("startupError");
  static inline const QString kHomeDesktopShell = QStringLiteral("desktopShell");

  // Built with either a node or an error text, never both.
  static std::unique_ptr<TessaroApp> withNode(AppNode* node, host::Host* host);
  static std::unique_ptr<TessaroApp> withError(QString error, host::Host* host);
  ~TessaroApp() override;

  AppNode* node() const { return _node; }
  QObject* nodeObject() const;
  bool hasNode() const { return _node != nullptr; }
  QString error() const { return _error; }
  CallController* callController() const;
  QObject* callControllerObject() const;
  // The route stack is wrapped in NodeScope, CallScope and CallOverlayHost only when both
  // the node and the call controller exist.
  bool wrapRoutes() const { return _node != nullptr && _callController != nullptr; }
  // The QML file that holds the route stack and the dialog layer: WrappedRoutes.qml when
  // the routes are wrapped, else BareRoutes.qml (an address in the app's module).
  QString routeFrame() const;
  QString home() const { return _node != nullptr ? kHomeDesktopShell : kHomeStartupError; }
  // The route stack's pages; its home page is the desktop shell's page, or the start-up
  // error screen with the error.
  Routes* routes() const { return _routes; }
  QString themeMode() const { return _themeMode; }
  // Whether the theme mode (or, for "system", the system) asks for the dark theme.
  bool dark() const;
  AppTheme theme() const { return _theme; }
  AppTheme lightTheme() const { return _light; }
  AppTheme darkTheme() const { return _dark; }
  QString title() const { return QStringLiteral("Tessaro"); }
  QString locale() const { return QStringLiteral("en_US"); }
  NoticeHost* notices() const { return _notices; }
  DesktopShell* desktopShell() const { return _shell.data(); }
  // 0 for the light theme, 1 for the dark one, between while the change animates.
  double darkness() const { return _darkness; }

  // The exit sequence: dispose the call controller, the sounds, stop the node, release
  // the single-instance guard, stop the error watcher; then true (the process may end).
  QCoro::Task<bool> onExitRequested();

  // Tests: sees each step of the exit sequence by name, in order.
  static void setExitStepObserverForTesting(std::function<void(const QString&)> observer);

 Q_SIGNALS:
  void callControllerChanged();
  void themeModeChanged();
  void themeChanged();

 private:
  TessaroApp(AppNode* node, QString error, host::Host* host);
  void _onNodeChanged();
  void _followThemeMode(bool animate);
  void _setDarkness(double value);
  void _disposeCallController();

  QPointer<AppNode> _node;
  QString _error;
  host::Host* _host;
  std::unique_ptr<ShellNode> _shellNode;
  QPointer<DesktopShell> _shell;
  QPointer<CallController> _callController;
  QMetaObject::Connection _changesSubscription;
  QString _themeMode = QStringLiteral("system");
  AppTheme _light;
  AppTheme _dark;
  AppTheme _theme;
  double _darkness = 0;
  QVariantAnimation _animation;
  NoticeHost* _notices;
  Routes* _routes = nullptr;
  int _trayListener = 0;
  bool _exitRunning = false;
};
