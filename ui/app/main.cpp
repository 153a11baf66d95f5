#include "main.h"

#include <QDir>
#include <QLocale>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QThread>
#include <QtQml/qqml.h>
#include <exception>
#include <stdexcept>

#include "app_host.h"
#include "app_module.h"
#include "async.h"
#include "call_controller.h"
#include "desktop_shell.h"
#include "dialogs.h"
#include "error_watcher.h"
#include "lock_gate.h"
#include "node_starter.h"
#include "notices.h"
#include "relay/bridge_client.h"
#include "scopes.h"
#include "single_instance.h"
#include "startup_error.h"
#include "store/app_log.h"
#include "store/store.h"
#include "technical_details.h"
#include "tessaro_app.h"
#include "theme.h"
#include "uncaught.h"
#include "widgets.h"
#include "wire/identity.h"

namespace {

struct ModuleState {
  host::Host* host = nullptr;
  std::unique_ptr<TheoDoiLoi> errorWatcher;
  std::unique_ptr<SingleInstance> singleInstance;
  std::unique_ptr<AppNode> node;
  std::unique_ptr<TessaroApp> root;
  QPointer<QQuickItem> rootItem;
  // The root view's component, asked for when start-up begins: the engine's loader thread
  // reads it and the modules it imports while the node starts.
  QPointer<QQmlComponent> rootComponent;
  // The root view waiting for that component; let go when the app quits or is reset, so a
  // component that the engine's teardown settles builds nothing.
  QMetaObject::Connection pendingRootView;
  app_main::Environment environment;
  QtMessageHandler previousHandler = nullptr;
  bool handlerInstalled = false;
  std::terminate_handler previousTerminate = nullptr;
  bool terminateInstalled = false;
};

ModuleState& state() {
  static ModuleState* s = new ModuleState;  // outlives every static: the hooks may run at exit
  return *s;
}

bool onUiThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app == nullptr || QThread::currentThread() == app->thread();
}

// The watcher lives on the UI thread: what another thread reports is handed over there.
void onWatcher(std::function<void(TheoDoiLoi&)> hand) {
  if (onUiThread()) {
    if (TheoDoiLoi* watcher = state().errorWatcher.get()) hand(*watcher);
    return;
  }
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [hand = std::move(hand)] {
        if (TheoDoiLoi* watcher = state().errorWatcher.get()) hand(*watcher);
      },
      Qt::QueuedConnection);
}

void handToWatcher(std::exception_ptr error) {
  onWatcher([error](TheoDoiLoi& watcher) { watcher.ghiNhan(error); });
}

// ---- UI error hook: what the QML engine and Qt Quick report ----

bool isUiReport(QtMsgType type, const QMessageLogContext& context) {
  if (type != QtWarningMsg && type != QtCriticalMsg && type != QtFatalMsg) return false;
  const QLatin1String category(context.category != nullptr ? context.category : "");
  if (category.startsWith(QLatin1String("qml")) || category.startsWith(QLatin1String("js")) ||
      category.startsWith(QLatin1String("qt.qml")) || category.startsWith(QLatin1String("qt.quick")))
    return true;
  const QLatin1String file(context.file != nullptr ? context.file : "");
  return file.endsWith(QLatin1String(".qml")) || file.endsWith(QLatin1String(".js")) ||
         file.contains(QLatin1String(".qml:"));
}

thread_local bool t_inHook = false;

void uiErrorHook(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  // A fatal message of any part of the toolkit is reported too: the process ends next.
  const bool fatal = type == QtFatalMsg;
  if (!t_inHook && (fatal || isUiReport(type, context))) {
    t_inHook = true;
    AppLog::error(QStringLiteral("Lỗi giao diện: ") + message, std::optional<QString>{}, std::optional<QString>{});
    const QString errorType = fatal ? QStringLiteral("QtFatalMsg") : QStringLiteral("QmlError");
    onWatcher([errorType, message](TheoDoiLoi& watcher) { watcher.ghiNhan(errorType, message); });
    // The process aborts when a fatal handler returns: the log's file gets its lines now.
    if (fatal) AppLog::stop();
    t_inHook = false;
  }
  // Then the report goes to the console as the toolkit prints it.
  if (QtMessageHandler previous = state().previousHandler) previous(type, context, message);
}

void installUiErrorHook() {
  if (state().handlerInstalled) return;
  state().previousHandler = qInstallMessageHandler(uiErrorHook);
  state().handlerInstalled = true;
}

thread_local bool t_inTerminate = false;

[[noreturn]] void onTerminate() {
  if (!t_inTerminate) {
    t_inTerminate = true;
    const std::exception_ptr error = std::current_exception();
    AppLog::error(QStringLiteral("Lỗi không bắt được"), error);
    if (onUiThread())
      if (TheoDoiLoi* watcher = state().errorWatcher.get()) watcher->ghiNhan(error);
    AppLog::stop();
  }
  if (std::terminate_handler previous = state().previousTerminate) previous();
  std::abort();
}

void installPlatformErrorHook(host::Host* host) {
  host->setWarningSink([](const QString& text) { AppLog::warn(text); });
  host->setUncaughtErrorHandler([](std::exception_ptr error) {
    AppLog::error(QStringLiteral("Lỗi không bắt được"), error);
    handToWatcher(error);
  });
  // The relay client abandons a control message it cannot handle and hands the error here.
  BridgeClient::setUncaughtErrorHandler([](std::exception_ptr error) {
    AppLog::error(QStringLiteral("Lỗi không bắt được"), error);
    handToWatcher(error);
  });
  // What escapes a task nobody awaits: the guard has logged it as "Lỗi khi <what>: ...".
  async::setUncaughtHandler([](const QString&, std::exception_ptr error) { handToWatcher(error); });
  // The last resort: an exception with no handler at all (or a noexcept broken).
  ModuleState& s = state();
  if (!s.terminateInstalled) {
    s.previousTerminate = std::set_terminate(onTerminate);
    s.terminateInstalled = true;
  }
}

// Starts loading the root view's component on the host's engine (once per engine).
void beginRootView(host::Host* host) {
  ModuleState& s = state();
  QQmlEngine* engine = &host->engine();
  if (s.rootComponent && s.rootComponent->engine() == engine) return;
  delete s.rootComponent.data();
  s.rootComponent = new QQmlComponent(engine, app_module::fileUrl(QStringLiteral("app/RootView.qml")),
                                      QQmlComponent::Asynchronous, engine);
}

// Makes the view of the root object from its loaded component and puts it in the window.
void createRootView() {
  ModuleState& s = state();
  QQmlComponent& component = *s.rootComponent;
  QObject* made =
      component.createWithInitialProperties({{QStringLiteral("app"), QVariant::fromValue<QObject*>(s.root.get())}});
  auto* item = qobject_cast<QQuickItem*>(made);
  if (item == nullptr) {
    delete made;
    for (const QQmlError& e : component.errors()) AppLog::error(QStringLiteral("Lỗi giao diện: ") + e.toString());
    throw std::runtime_error("the root view could not be built: " + component.errorString().toStdString());
  }
  QQmlEngine::setObjectOwnership(item, QQmlEngine::CppOwnership);
  s.rootItem = item;
  s.host->setRootItem(item);
}

// The root object of the start-up error screen in place of what could not start.
void makeStartupError(std::exception_ptr failure) {
  ModuleState& s = state();
  AppLog::error(QStringLiteral("Không khởi động được"), failure);
  s.root.reset();
  desktop_shell::settleStartHidden(false);  // the error screen is shown
  s.root = TessaroApp::withError(async::describe(failure), s.host);
}

// The root view: the node's, or the error screen when the node is null or its root cannot
// be made. The root object (and with it the exit sequence) is there at once; its view is
// made once the component has loaded. Nothing waits for that: a process that ends while the
// component loads leaves no task behind.
void showRootView(AppNode* node, std::exception_ptr failure) {
  ModuleState& s = state();
  host::Host* host = s.host;
  beginRootView(host);
  if (node != nullptr) {
    try {
      s.root = TessaroApp::withNode(node, host);
    } catch (...) {
      node = nullptr;
      failure = std::current_exception();
    }
  }
  if (node == nullptr) makeStartupError(failure);
  const bool withNode = node != nullptr;
  QPointer<TessaroApp> root = s.root.get();
  auto build = [host, root, withNode] {
    ModuleState& now = state();
    // The module may have been reset, or the root let go, while the component loaded.
    if (now.host != host || now.rootComponent.isNull() || root.isNull() || now.root.get() != root) return;
    app_main::runGuarded([withNode]() -> QCoro::Task<void> {
      std::exception_ptr failed;
      try {
        createRootView();
        co_return;
      } catch (...) {
        if (!withNode) throw;
        failed = std::current_exception();
      }
      makeStartupError(failed);
      createRootView();
    });
  };
  QQmlComponent* component = s.rootComponent;
  QObject::disconnect(s.pendingRootView);
  if (!component->isLoading()) {
    build();
    return;
  }
  s.pendingRootView =
      QObject::connect(component, &QQmlComponent::statusChanged, component, [build](QQmlComponent::Status status) {
        if (status == QQmlComponent::Loading) return;
        QObject::disconnect(state().pendingRootView);
        build();
      });
  static const bool quitWatched = [] {
    if (QCoreApplication* app = QCoreApplication::instance())
      QObject::connect(app, &QCoreApplication::aboutToQuit, [] { QObject::disconnect(state().pendingRootView); });
    return true;
  }();
  Q_UNUSED(quitWatched);
}

QCoro::Task<void> startupBody() {
  ModuleState& s = state();
  host::Host* host = s.host;
  // The toolkit's bindings: locale, types and fonts. The default locale is set before the
  // engine's loader thread starts on the root view, and only when it is another one: the
  // loader reads it (to find its files among the resources), and setting it frees the one
  // it replaces, under any thread that is reading it.
  const QLocale locale(QLocale::English, QLocale::UnitedStates);
  if (QLocale() != locale) QLocale::setDefault(locale);
  app_module::prepareEngine(host->engine());
  beginRootView(host);
  static bool fontsInstalled = false;
  if (!fontsInstalled) {
    fontsInstalled = true;
    theme::installFonts(QDir(host->assetsDir()).filePath(QStringLiteral("assets/fonts")));
  }
  // 2, 3. Error hooks.
  installUiErrorHook();
  installPlatformErrorHook(host);
  // The desktop shell.
  co_await desktop_shell::initDesktopShell();
  // 5 to 7. One running copy.
  const QString support = app_main::supportFolder();
  if (co_await SingleInstance::wake(support)) {
    AppLog::info(QStringLiteral("Đã có một bản đang chạy; đánh thức cửa sổ rồi thoát."));
    host->exitProcess(0);
    co_return;
  }
  s.singleInstance = co_await SingleInstance::claim(support, [] { return desktop_shell::bringWindowToFront(); });

  // Node, watcher, root view.
  std::exception_ptr failure;
  try {
    s.node = co_await app_main::_startNode();
    AppNode* node = s.node.get();
    AppLog::info(QStringLiteral("Khởi động xong, cổng ") + QString::number(node->port()) + QStringLiteral(", id ") +
                 node->peerId());
    const QString supportAgain = app_main::supportFolder();
    TheoDoiLoi::Options watching;
    if (!s.environment.errorReportEndpoint.isEmpty()) watching.endpoint = s.environment.errorReportEndpoint;
    auto watcher = std::make_unique<TheoDoiLoi>(node, supportAgain, watching);
    co_await watcher->start();
    s.errorWatcher = std::move(watcher);
    if (node->settings().startMinimised) desktop_shell::startHidden = true;
    // Only now may the window be shown (or stay hidden when the settings ask for that).
    desktop_shell::settleStartHidden(desktop_shell::startHidden);
    showRootView(node, nullptr);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  showRootView(nullptr, failure);
}

}  // namespace

namespace app_main {

TheoDoiLoi* errorWatcher() { return state().errorWatcher.get(); }
SingleInstance* singleInstance() { return state().singleInstance.get(); }
AppNode* startedNode() { return state().node.get(); }
TessaroApp* rootView() { return state().root.get(); }

void main(host::Host* host) {
  state().host = host;
  app_host::set(host);
  setOutsideUiWatcher(handToWatcher);
  runGuarded([] { return startupBody(); });
}

QString _profile() { return qEnvironmentVariable("TESSARO_PROFILE"); }

QString supportFolder() {
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (folder.isEmpty()) throw std::runtime_error("the system gives no application-support folder");
  return folder;
}

QCoro::Task<std::unique_ptr<AppNode>> _startNode() {
  const QString p = _profile();
  const QString support = supportFolder();
  const QString profileDir =
      QDir(support).filePath(p.isEmpty() ? QStringLiteral("default") : QStringLiteral("profile-") + p);
  const QString identityFile = QDir(profileDir).filePath(QStringLiteral("identity.json"));
  QString defaultName = tenMayMacDinh();
  if (!p.isEmpty()) defaultName += QStringLiteral(" (") + p + QStringLiteral(")");
  Identity identity = co_await Identity::loadOrCreate(identityFile, defaultName);

  QString downloads;
  try {
    const auto& lookUp = state().environment.downloadsDir;
    downloads = lookUp ? lookUp() : QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  } catch (...) {
    downloads.clear();
  }
  if (downloads.isEmpty()) downloads = QDir(profileDir).filePath(QStringLiteral("downloads"));
  const QString receivedName =
      p.isEmpty() ? QStringLiteral("Tessaro") : QStringLiteral("Tessaro (") + p + QStringLiteral(")");

  const QString dataDir = QDir(profileDir).filePath(QStringLiteral("data"));
  auto store = std::make_unique<ChatStore>(dataDir);
  AppLog::start(dataDir);
  AppSettings settings = co_await store->loadSettings();
  const QString received = QDir(downloads).filePath(receivedName);

  std::unique_ptr<AppNode> node = node_starter::build(
      node_starter::NodeParts{received, std::move(identity), identityFile, std::move(settings), std::move(store)});
  co_await node->start();
  co_return node;
}

void setEnvironmentForTesting(Environment environment) {
  setHostNameForTesting(environment.hostName);
  state().environment = std::move(environment);
}

void resetForTesting() {
  ModuleState& s = state();
  if (s.host != nullptr) s.host->setRootItem(nullptr);
  delete s.rootItem.data();
  QObject::disconnect(s.pendingRootView);
  delete s.rootComponent.data();
  s.root.reset();
  s.node.reset();
  s.singleInstance.reset();
  s.errorWatcher.reset();
  lock_gate::key().state = nullptr;
  desktop_shell::resetForTesting();
  if (s.handlerInstalled) {
    qInstallMessageHandler(s.previousHandler);
    s.previousHandler = nullptr;
    s.handlerInstalled = false;
  }
  if (s.terminateInstalled) {
    std::set_terminate(s.previousTerminate);
    s.previousTerminate = nullptr;
    s.terminateInstalled = false;
  }
  async::setUncaughtHandler({});
  s.host = nullptr;
  app_host::set(nullptr);
}

}  // namespace app_main
