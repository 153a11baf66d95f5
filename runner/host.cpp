/*
 * Runs the program's main window, loads the app library into it and ends the process in an orderly
 * way. The calls build on each other: openWindow creates the engine and window that
 * registerNativeServices then uses, and loadApp finds the entry point that startApp calls with
 * this host. The window stays held and transparent until setRootItem brings content and a frame
 * has drawn it. Close requests and termination signals meet in requestExit, which asks the app's
 * handler before exitProcess ends the event loop. HostApplication catches exceptions that escape
 * event handlers, so they do not pass through Qt's loop.
 */
#include "host.h"

#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QQuickItem>
#include <QSocketNotifier>
#include <QThreadPool>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

#include "allocator.h"
#include "async.h"
#include "services.h"

namespace runner {

// ---- HostApplication ----

HostApplication::HostApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool HostApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    // The handler gets its own try block: an exception thrown while reporting another one is
    // dropped here, since it would otherwise leave notify and unwind through the event loop.
    if (_onUncaught) {
      try {
        _onUncaught(std::current_exception());
      } catch (...) {
      }
    } else {
      std::fprintf(stderr, "Tessaro: uncaught error: %s\n", qPrintable(async::describe(std::current_exception())));
    }
    return true;  // handled
  }
}

// ---- Host ----

Host::Host(Options options) : _options(std::move(options)) {}

// Runs shutDown again even if main has already done so; the second run finds no root item and
// hides a hidden window. The members then go in reverse order of declaration: the owned services
// before the window, and the window before the engine.
Host::~Host() { shutDown(); }

QString Host::dataDir() const { return QDir(_options.programDir).filePath(QStringLiteral("data")); }
QString Host::assetsDir() const { return QDir(dataDir()).filePath(QStringLiteral("host_assets")); }
QString Host::qmlDir() const { return QDir(dataDir()).filePath(QStringLiteral("qml")); }

void Host::openWindow() {
  _engine = std::make_unique<QQmlEngine>();
  _engine->addImportPath(qmlDir());
  _window = std::make_unique<QQuickWindow>();
  _window->setTitle(kWindowTitle);
  _window->setGeometry(kWindowX, kWindowY, kWindowWidth, kWindowHeight);
  _window->setColor(QColor::fromRgba(0xFFF0F5F3));
  // The program's icon (drawn at build time beside the sounds), read on the loop's first turn,
  // while start-up waits for the root view's component, not before it.
  const QString icon = QDir(assetsDir()).filePath(QStringLiteral("assets/app_icon.png"));
  // The window is the timer's context object, so the callback is dropped if the window is
  // destroyed before the loop's first turn, and the raw pointer stays valid inside it.
  QTimer::singleShot(0, _window.get(), [window = _window.get(), icon] {
    if (QFileInfo::exists(icon)) window->setIcon(QIcon(icon));
  });
  connect(_window.get(), &QQuickWindow::widthChanged, this, &Host::_fitRoot);
  connect(_window.get(), &QQuickWindow::heightChanged, this, &Host::_fitRoot);
}

bool Host::loadApp(QString* reason) {
  _library.setFileName(QDir(dataDir()).filePath(QStringLiteral("app.so")));
  // The hint must be set before load(). With it, a symbol the library cannot resolve makes load()
  // fail here with a reason, instead of failing later at the first call.
  _library.setLoadHints(QLibrary::ResolveAllSymbolsHint);
  if (!_library.load()) {
    if (reason != nullptr) *reason = _library.errorString();
    return false;
  }
  _entry = reinterpret_cast<TessaroAppMain>(_library.resolve(kTessaroAppMainSymbol));
  if (_entry == nullptr) {
    if (reason != nullptr) *reason = _library.errorString();
    return false;
  }
  return true;
}

// Needs openWindow first, because the window is used without a check. A slot that is already
// filled keeps its object, but its name is still listed, so the order of registered names is the
// same either way.
void Host::registerNativeServices() {
  QQuickWindow* window = _window.get();
  QPointer<Host> self(this);
  auto registerOne = [this](const QString& name) { _services.registered << name; };
  if (_services.audio == nullptr) _services.audio = own(std::make_unique<AudioService>(assetsDir()));
  registerOne(QStringLiteral("audio"));
  if (_services.dropTarget == nullptr) _services.dropTarget = own(std::make_unique<DropTargetService>(window));
  registerOne(QStringLiteral("dropTarget"));
  if (_services.fileDialogs == nullptr) _services.fileDialogs = own(std::make_unique<FileDialogService>());
  registerOne(QStringLiteral("fileDialogs"));
  if (_services.webrtc == nullptr) _services.webrtc = own(std::make_unique<WebRtcService>());
  registerOne(QStringLiteral("webrtc"));
  // The tray is looked up when a notification needs it, not now: its slot is filled further down.
  // A tray of another class makes the cast yield null, which means no balloon.
  if (_services.notifications == nullptr)
    _services.notifications =
        own(std::make_unique<NotificationService>([this] { return dynamic_cast<TrayService*>(_services.tray); }));
  registerOne(QStringLiteral("notifications"));
  if (_services.clipboard == nullptr) _services.clipboard = own(std::make_unique<ClipboardService>());
  registerOne(QStringLiteral("clipboard"));
  if (_services.displayInfo == nullptr) _services.displayInfo = own(std::make_unique<DisplayService>());
  registerOne(QStringLiteral("displayInfo"));
  if (_services.shareSheet == nullptr) _services.shareSheet = own(std::make_unique<ShareService>());
  registerOne(QStringLiteral("shareSheet"));
  if (_services.tray == nullptr) _services.tray = own(std::make_unique<TrayService>());
  registerOne(QStringLiteral("tray"));
  if (_services.urlLauncher == nullptr) _services.urlLauncher = own(std::make_unique<UrlLauncherService>());
  registerOne(QStringLiteral("urlLauncher"));
  // With a replaced windowControl slot, _windowService stays null. The code that holds, reveals or
  // shows the window therefore checks it, and _armFirstFrame sets the opacity itself.
  if (_services.windowControl == nullptr) {
    _windowService = own(std::make_unique<WindowControlService>(
        window,
        [self] {
          if (self) self->requestExit();
        },
        [self] {
          if (self) self->exitProcess(0);
        }));
    _services.windowControl = _windowService;
  }
  registerOne(QStringLiteral("windowControl"));

  // Not mapped before the app's content is there: a show asked for earlier waits for the
  // root item, and the window is transparent (where the platform allows it) until the first
  // frame that draws it.
  if (platformSupportsOpacity()) window->setOpacity(0);
  if (_windowService != nullptr) _windowService->holdUntilContent();
  _armFirstFrame();
  _armRestRelease();
}

void Host::_armFirstFrame() {
  QPointer<Host> self(this);
  // The scene graph may emit frameSwapped on its render thread; with this host as the context
  // object, the lambda runs on the host's thread.
  _firstFrame = connect(_window.get(), &QQuickWindow::frameSwapped, this, [self] {
    // Frames swapped before there is a root item leave the connection in place. The first one
    // after that disconnects it, so the reveal happens once.
    if (!self || !self->_rootItem) return;
    QObject::disconnect(self->_firstFrame);
    if (qEnvironmentVariableIsSet("TESSARO_REPORT_FIRST_FRAME")) {
      // For the start-up benchmark, which times the launch to this line.
      std::fprintf(stderr, "first frame\n");
      std::fflush(stderr);
    }
    if (self->_windowService != nullptr)
      self->_windowService->reveal();
    else if (platformSupportsOpacity())
      self->_window->setOpacity(1);
  });
}

// What start-up, a closed screen or a finished transfer freed stays in the heaps
// (allocator::keepFreedMemory); at rest it goes back: soon after the window opens, every
// kRestReleaseMs, and when the window is hidden or minimised.
// The release walks every heap: it runs on a pool thread, never on the one that draws.
void Host::_armRestRelease() {
  // A second registration must not start a second timer or connect the visibility signal twice.
  if (_restRelease != nullptr) return;
  const auto release = [] { QThreadPool::globalInstance()->start([] { allocator::releaseFreedMemory(); }); };
  _restRelease = new QTimer(this);
  _restRelease->setTimerType(Qt::VeryCoarseTimer);
  connect(_restRelease, &QTimer::timeout, this, release);
  _restRelease->start(kRestReleaseMs);
  QTimer::singleShot(kFirstRestReleaseMs, Qt::VeryCoarseTimer, this, release);
  connect(_window.get(), &QWindow::visibilityChanged, this, [release](QWindow::Visibility visibility) {
    if (visibility == QWindow::Hidden || visibility == QWindow::Minimized) release();
  });
}

// An entry given by the caller wins over the loaded one; with neither, nothing runs.
void Host::startApp(TessaroAppMain entry) {
  TessaroAppMain run = entry != nullptr ? entry : _entry;
  if (run != nullptr) run(this);
}

// The old item is taken out of the scene but not deleted here. The new one is parented and sized
// before contentReady, because that call may show the window at once.
void Host::setRootItem(QQuickItem* item) {
  if (_rootItem == item) return;
  if (_rootItem) _rootItem->setParentItem(nullptr);
  _rootItem = item;
  if (item != nullptr && _window) {
    item->setParentItem(_window->contentItem());
    _fitRoot();
    _window->update();
    // A show the app asked for before is made now, with the content in place.
    if (_windowService != nullptr) _windowService->contentReady();
  }
}

void Host::_fitRoot() {
  if (_rootItem && _window) {
    _rootItem->setPosition({0, 0});
    _rootItem->setSize(_window->size());
  }
}

// The handler lives in the application object. Under a QCoreApplication of another class the cast
// fails and the handler is dropped.
void Host::setUncaughtErrorHandler(UncaughtErrorHandler handler) {
  if (auto* app = dynamic_cast<HostApplication*>(QCoreApplication::instance()))
    app->setUncaughtErrorHandler(std::move(handler));
}

void Host::setWarningSink(WarningSink sink) { async::setWarningSink(std::move(sink)); }

void Host::requestExit() {
  // Repeated requests are ignored while the handler is still deciding, so the app's exit sequence
  // never runs twice side by side.
  if (_exitRunning || _exited) return;
  if (!_exitHandler) {
    exitProcess(0);
    return;
  }
  // Set before the handler starts, so a request made from within it is already ignored.
  _exitRunning = true;
  QPointer<Host> self(this);
  ExitRequestHandler handler = _exitHandler;
  async::guard(QStringLiteral("thoát"), [self, handler]() -> QCoro::Task<void> {
    // Stays true when the handler throws: a failing exit sequence ends the program rather than
    // keeping it open.
    bool mayExit = true;
    try {
      mayExit = co_await handler();
    } catch (...) {
      std::fprintf(stderr, "Tessaro: exit sequence failed: %s\n",
                   qPrintable(async::describe(std::current_exception())));
    }
    if (!self) co_return;
    // Cleared on a refusal too, so the next request asks the handler afresh.
    self->_exitRunning = false;
    if (mayExit) self->exitProcess(0);
  });
}

// The first call decides the code: after exitProcess(0), a later exitProcess(1) does nothing. An
// exit action set by setExitAction replaces the end of the event loop.
void Host::exitProcess(int code) {
  if (_exited) return;
  _exited = true;
  if (_exitAction) {
    _exitAction(code);
    return;
  }
  QCoreApplication::exit(code);
}

bool Host::eventFilter(QObject* watched, QEvent* event) { return QObject::eventFilter(watched, event); }

void Host::shutDown() {
  if (_rootItem) {
    _rootItem->setParentItem(nullptr);
    _rootItem = nullptr;
  }
  if (_window) _window->hide();
}

// ---- termination signals ----

namespace {
int g_signalPipe[2] = {-1, -1};

// A signal handler may use only async-signal-safe calls, so it just writes one byte; the real work
// happens in the notifier's slot on the event loop.
void onSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}
}  // namespace

void routeTerminationSignals(Host* host) {
  // If no socket pair can be made, no handlers are installed and the signals keep their former
  // effect.
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, host);
  QObject::connect(notifier, &QSocketNotifier::activated, host, [host] {
    char byte = 0;
    // One byte is read per activation. Two quick signals leave two bytes, so the notifier fires
    // again and the second is seen as a signal of its own.
    [[maybe_unused]] const ssize_t n = ::read(g_signalPipe[0], &byte, 1);
    if (host->exitRequestRunning()) {
      host->exitProcess(1);
      // Called besides exitProcess, which returns early once an exit has been recorded and may run
      // a replaced exit action instead; this call ends the loop in those cases too.
      QCoreApplication::exit(1);
      return;
    }
    host->requestExit();
  });
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace runner
