#include "tessaro_app.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>

#include "app_module.h"
#include "async.h"
#include "call_controller.h"
#include "desktop_shell.h"
#include "error_watcher.h"
#include "host_api.h"
#include "ignore.h"
#include "main.h"
#include "node_starter.h"
#include "shell_node.h"
#include "single_instance.h"
#include "sounds.h"
#include "store/app_log.h"
#include "system_appearance.h"

namespace {

std::function<void(const QString&)>& exitObserver() {
  static std::function<void(const QString&)> observer;
  return observer;
}

void noteStep(const QString& step) {
  if (exitObserver()) exitObserver()(step);
}

// One step of the exit sequence: a failure is logged and the next step runs.
template <typename Fn>
QCoro::Task<void> step(const QString& what, Fn fn) {
  noteStep(what);
  try {
    co_await fn();
  } catch (...) {
    AppLog::warn(QStringLiteral("Lỗi khi ") + what + QStringLiteral(": ") + async::describe(std::current_exception()));
  }
}

}  // namespace

std::unique_ptr<TessaroApp> TessaroApp::withNode(AppNode* node, host::Host* host) {
  return std::unique_ptr<TessaroApp>(new TessaroApp(node, QString(), host));
}

std::unique_ptr<TessaroApp> TessaroApp::withError(QString error, host::Host* host) {
  return std::unique_ptr<TessaroApp>(new TessaroApp(nullptr, std::move(error), host));
}

TessaroApp::TessaroApp(AppNode* node, QString error, host::Host* host)
    : _node(node),
      _error(std::move(error)),
      _host(host),
      _light(theme::buildTheme(theme::Brightness::light)),
      _dark(theme::buildTheme(theme::Brightness::dark)),
      _notices(new NoticeHost(timing::defaultClock(), this)) {
  _animation.setDuration(theme::kThemeAnimationMs);
  _animation.setEasingCurve(QEasingCurve::Linear);
  connect(&_animation, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& v) { _setDarkness(v.toDouble()); });

  if (_node) {
    _shellNode = ShellNode::over(_node.data());
    _shell = new DesktopShell(_shellNode.get(), timing::defaultClock(), this);
    _callController = new CallController(_node, this);
    // What the calls have to tell the user is a notice: above the call overlay, and still
    // there when the call screen it concerns has closed.
    connect(_callController, &CallController::notice, _notices, &NoticeHost::show);
    const QString mode = _node->settings().themeMode;
    _themeMode = mode.isEmpty() ? QStringLiteral("system") : mode;
    _changesSubscription = connect(_node, &AppNode::changes, this, &TessaroApp::_onNodeChanged);
    // The home is the shell's page: the lock gate hands the shell's open requests (a click
    // on a message notice) to the home page.
    _routes = new Routes(QStringLiteral("settings/LockGate.qml"),
                         {{QStringLiteral("openRequests"), QVariant::fromValue<QObject*>(_shell.data())}}, this);
  } else {
    _routes = new Routes(QStringLiteral("app/StartupError.qml"), {{QStringLiteral("error"), _error}}, this);
  }
  _followThemeMode(false);
  // The system's light or dark choice can change while the app runs.
  connect(&SystemAppearance::instance(), &SystemAppearance::changed, this, [this] {
    if (_themeMode != QLatin1String("light") && _themeMode != QLatin1String("dark")) _followThemeMode(true);
  });

  if (_host != nullptr) {
    QPointer<TessaroApp> self(this);
    _host->setExitRequestHandler([self]() -> QCoro::Task<bool> {
      if (!self) co_return true;
      co_return co_await self->onExitRequested();
    });
    if (!_node) {
      // Start-up failed: nothing else listens to the window or the tray, so closing the
      // window or quitting from the tray ends the app through the exit sequence.
      const host::NativeServices& services = _host->services();
      ignore::call("the tray still ends the app through the exit sequence", [&services] {
        if (services.windowControl != nullptr) services.windowControl->setPreventClose(false);
      });

      if (services.tray != nullptr) {
        host::Host* h = _host;
        _trayListener = services.tray->addListener([h, self](host::TrayIcon::EventKind kind, int number) {
          if (!self || kind != host::TrayIcon::EventKind::menuItem) return;
          Q_UNUSED(number);
          h->requestExit();
        });
      }
    }
  }
}

TessaroApp::~TessaroApp() {
  QObject::disconnect(_changesSubscription);
  delete _shell.data();
  _disposeCallController();
  async::guard(QStringLiteral("giải phóng âm thanh"), [] { return sounds::appSounds().dispose(); });
  if (_host != nullptr) {
    _host->setExitRequestHandler({});
    if (_trayListener != 0 && _host->services().tray != nullptr) _host->services().tray->removeListener(_trayListener);
  }
}

QString TessaroApp::routeFrame() const {
  return app_module::fileUrl(wrapRoutes() ? QStringLiteral("app/WrappedRoutes.qml")
                                          : QStringLiteral("app/BareRoutes.qml"))
      .toString();
}

QObject* TessaroApp::nodeObject() const { return _node.data(); }
QObject* TessaroApp::callControllerObject() const { return _callController.data(); }
CallController* TessaroApp::callController() const { return _callController.data(); }

bool TessaroApp::dark() const {
  if (_themeMode == QLatin1String("light")) return false;
  if (_themeMode == QLatin1String("dark")) return true;
  return theme::systemPrefersDark();
}

void TessaroApp::_onNodeChanged() {
  if (!_node) return;
  const QString mode = _node->settings().themeMode.isEmpty() ? QStringLiteral("system") : _node->settings().themeMode;
  if (mode == _themeMode) return;
  _themeMode = mode;
  emit themeModeChanged();
  _followThemeMode(true);
}

void TessaroApp::_followThemeMode(bool animate) {
  const double target = dark() ? 1.0 : 0.0;
  if (!animate) {
    _animation.stop();
    _setDarkness(target);
    return;
  }
  if (target == _darkness && _animation.state() != QAbstractAnimation::Running) return;
  _animation.stop();
  _animation.setStartValue(_darkness);
  _animation.setEndValue(target);
  _animation.start();
}

void TessaroApp::_setDarkness(double value) {
  _darkness = value;
  _theme = value <= 0 ? _light : value >= 1 ? _dark : AppTheme::lerp(_light, _dark, value);
  // The file dialogs the host draws itself follow the app's colours.
  if (_host != nullptr && _host->services().fileDialogs != nullptr && (value <= 0 || value >= 1)) {
    const ChatColors& c = _theme.colors;
    _host->services().fileDialogs->setLook(
        {_theme.dark, c.canvas(), c.card(), c.ink(), c.muted(), c.action(), c.onAction(), c.line()});
  }
  emit themeChanged();
}

void TessaroApp::_disposeCallController() {
  if (!_callController) return;
  CallController* controller = _callController;
  _callController = nullptr;
  controller->dispose();
  controller->deleteLater();
}

QCoro::Task<bool> TessaroApp::onExitRequested() {
  QPointer<TessaroApp> self(this);
  if (_exitRunning) co_return false;
  _exitRunning = true;
  noteStep(QStringLiteral("call controller"));
  if (_callController) {
    _disposeCallController();
    emit callControllerChanged();
  }
  co_await step(QStringLiteral("giải phóng âm thanh"), [] { return sounds::appSounds().dispose(); });
  // The node of the root view; when start-up failed after the node had started, that node
  // is stopped too, so its store is flushed before the process ends.
  AppNode* node = self && self->_node ? self->_node.data() : app_main::startedNode();
  if (node != nullptr) co_await step(QStringLiteral("dừng máy"), [node] { return node->stop(); });
  if (SingleInstance* guard = app_main::singleInstance())
    co_await step(QStringLiteral("trả cổng đánh thức"), [guard] { return guard->release(); });
  if (TheoDoiLoi* watcher = app_main::errorWatcher())
    co_await step(QStringLiteral("dừng theo dõi lỗi"), [watcher] { return watcher->stop(); });
  noteStep(QStringLiteral("exit"));
  co_return true;
}

void TessaroApp::setExitStepObserverForTesting(std::function<void(const QString&)> observer) {
  exitObserver() = std::move(observer);
}
