#pragma once
// The host program's side of the app: the main window with the QML engine, the native
// services, the loading of the app library from data/, and the engine hooks the app
// uses (root view, exit request, uncaught errors).
//
// The host program `Tessaro` first tells glibc to keep freed memory for reuse (`allocator::keepFreedMemory`, in
// `base/`: buffers below 4 MiB come from the heap and up to 64 MiB freed at its top stays; file data passes through
// buffers of 64 KiB to 512 KiB, which would otherwise be faulted in and cleared anew; the transfer and channel
// benchmarks do the same). It finds `data/` beside itself, creates the application and window, registers the native
// services (each behind an interface in `ui/host_api/host_api.h`) and loads `data/app.so`, whose entry point runs the
// start-up inside one guarded zone. Screens are QML over C++ view-models; QML lays out and binds, C++ decides (sizes,
// precedence, which page or frame to show). The host's "webrtc" service only says that calls are offered: their media
// is the app library's GStreamer engine (`ui/call/gst_call_engine.*`).
#include <QApplication>
#include <QLibrary>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

#include "host_api.h"

namespace runner {

inline constexpr int kWindowX = 10;
inline constexpr int kWindowY = 10;
inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 720;
inline const QString kWindowTitle = QStringLiteral("Tessaro");
// How often, and how long after the window opens, the heaps give the memory freed since
// back to the system (see allocator::releaseFreedMemory).
inline constexpr int kRestReleaseMs = 30 * 1000;
inline constexpr int kFirstRestReleaseMs = 5 * 1000;
// Printed when the app library cannot be loaded or has no entry point.
inline const char* const kLoadFailedMessage = "Failed to create view controller.";

// The QApplication of the host: its event dispatch catches what escapes an event
// handler and hands it to the app's uncaught-error handler.
class HostApplication : public QApplication {
 public:
  HostApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
  void setUncaughtErrorHandler(host::Host::UncaughtErrorHandler handler) { _onUncaught = std::move(handler); }

 private:
  host::Host::UncaughtErrorHandler _onUncaught;
};

class WindowControlService;

class Host : public QObject, public host::Host {
  Q_OBJECT
 public:
  struct Options {
    QString programDir;     // the folder of the program; data/ lies beside it
    QStringList arguments;  // after the program's name
  };
  explicit Host(Options options);
  ~Host() override;

  // Creates the window (hidden until its first frame with content) and the engine.
  void openWindow();
  // Loads <data>/app.so and resolves its entry point; false (with the reason) on failure.
  bool loadApp(QString* reason);
  // Registers the native services in their order (each slot may be replaced before by
  // replaceService, for tests).
  void registerNativeServices();
  // Calls the app's entry point (the one loaded, or the one given).
  void startApp(TessaroAppMain entry = nullptr);
  // Runs the shutdown hooks of the app: the root view goes first, then the engine.
  void shutDown();

  // Tests: what exitProcess does (default: end the event loop with the code).
  void setExitAction(std::function<void(int)> action) { _exitAction = std::move(action); }
  host::NativeServices& mutableServices() { return _services; }
  // Keeps a service object alive for the host's life (used by registerNativeServices and
  // by tests that put their own objects in).
  template <typename T>
  T* own(std::unique_ptr<T> service) {
    T* raw = service.get();
    _owned.push_back(std::shared_ptr<void>(std::move(service)));
    return raw;
  }
  WindowControlService* windowService() const { return _windowService; }
  bool exitRequestRunning() const { return _exitRunning; }

  // ---- host::Host ----
  QQmlEngine& engine() override { return *_engine; }
  QQuickWindow& window() override { return *_window; }
  QString dataDir() const override;
  QString assetsDir() const override;
  QString qmlDir() const override;
  QStringList arguments() const override { return _options.arguments; }
  const host::NativeServices& services() const override { return _services; }
  void setRootItem(QQuickItem* item) override;
  QQuickItem* rootItem() const override { return _rootItem; }
  void setExitRequestHandler(ExitRequestHandler handler) override { _exitHandler = std::move(handler); }
  void requestExit() override;
  void setUncaughtErrorHandler(UncaughtErrorHandler handler) override;
  void setWarningSink(WarningSink sink) override;
  void exitProcess(int code) override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _fitRoot();
  void _armFirstFrame();
  void _armRestRelease();

  Options _options;
  std::unique_ptr<QQmlEngine> _engine;
  std::unique_ptr<QQuickWindow> _window;
  QLibrary _library;
  TessaroAppMain _entry = nullptr;
  host::NativeServices _services;
  std::vector<std::shared_ptr<void>> _owned;
  WindowControlService* _windowService = nullptr;
  QPointer<QQuickItem> _rootItem;
  ExitRequestHandler _exitHandler;
  std::function<void(int)> _exitAction;
  QMetaObject::Connection _firstFrame;
  QTimer* _restRelease = nullptr;
  bool _exitRunning = false;
  bool _exited = false;
};

// SIGINT and SIGTERM become exit requests of the host (a second one ends at once).
void routeTerminationSignals(Host* host);

}  // namespace runner
