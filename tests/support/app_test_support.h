#pragma once
// Fixtures of the app's UI tests: a temporary per-user home (so the application-support
// folder is temporary), and a watch that fails the test on any QML warning.
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QMutex>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QtGlobal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app_module.h"
#include "host_api.h"
#include "node_starter.h"

namespace app_test {

// The address given to a scene written in a test: the scene imports the app's module
// ("import Tessaro"), so where it lies does not matter.
inline QUrl sceneUrl(const QString& name) { return QUrl::fromLocalFile(QDir::tempPath() + QLatin1Char('/') + name); }

// An engine that shows the app's QML: the module's types and its resources.
class AppEngine : public QQmlEngine {
 public:
  AppEngine() { app_module::prepareEngine(*this); }
};

// Moves this process (and the programs it starts) into a network namespace of its own
// with only loopback up, so that nothing the app does can reach the machine's network.
// Needs root; answers false (and changes nothing) without it.
inline bool isolateNetwork() {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  ::close(fd);
  return up;
}

// Points HOME and the XDG folders into a temporary folder for the object's life.
class TempHome {
 public:
  TempHome() {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "TESSARO_PROFILE"})
      _saved.append({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
    qputenv("HOME", _dir.path().toUtf8());
    qputenv("XDG_DATA_HOME", (_dir.path() + "/share").toUtf8());
    qputenv("XDG_CONFIG_HOME", (_dir.path() + "/config").toUtf8());
    qputenv("XDG_CACHE_HOME", (_dir.path() + "/cache").toUtf8());
    qunsetenv("TESSARO_PROFILE");
  }
  ~TempHome() {
    for (const Saved& s : _saved) {
      if (s.wasSet)
        qputenv(s.name, s.value);
      else
        qunsetenv(s.name);
    }
  }
  QString path() const { return _dir.path(); }
  // <data home>/Dorvik/Tessaro
  QString supportDir() const { return _dir.path() + "/share/Dorvik/Tessaro"; }
  QString profileDir(const QString& profile = {}) const {
    return supportDir() + (profile.isEmpty() ? QStringLiteral("/default") : QStringLiteral("/profile-") + profile);
  }

 private:
  struct Saved {
    const char* name;
    QByteArray value;
    bool wasSet;
  };
  QTemporaryDir _dir;
  QList<Saved> _saved;
};

// A host for UI tests: the test's engine and window, and whatever native services the
// test puts into `nativeServices`; everything else does nothing.
class StubHost : public host::Host {
 public:
  StubHost(QQmlEngine& engine, QQuickWindow& window, QString qmlDir = {})
      : _engine(engine), _window(window), _qmlDir(std::move(qmlDir)) {}
  QQmlEngine& engine() override { return _engine; }
  QQuickWindow& window() override { return _window; }
  QString dataDir() const override { return {}; }
  QString assetsDir() const override { return {}; }
  QString qmlDir() const override { return _qmlDir; }
  QStringList arguments() const override { return {}; }
  const host::NativeServices& services() const override { return nativeServices; }
  void setRootItem(QQuickItem*) override {}
  QQuickItem* rootItem() const override { return nullptr; }
  void setExitRequestHandler(ExitRequestHandler) override {}
  void requestExit() override {}
  void setUncaughtErrorHandler(UncaughtErrorHandler) override {}
  void setWarningSink(WarningSink) override {}
  void exitProcess(int) override {}

  host::NativeServices nativeServices;

 private:
  QQmlEngine& _engine;
  QQuickWindow& _window;
  QString _qmlDir;
};

// A node for UI tests that starts and stops at once and runs nothing.
class StubNode : public AppNode {
 public:
  explicit StubNode(QString peerId = {}) : _peerId(std::move(peerId)) {}
  QCoro::Task<void> start() override { co_return; }
  QCoro::Task<void> stop() override { co_return; }
  int port() const override { return 0; }
  QString peerId() const override { return _peerId; }
  AppSettings& settings() override { return _settings; }
  bool isChatNode() const override { return false; }
  ChatNode* chatNode() override { return nullptr; }

 private:
  QString _peerId;
  AppSettings _settings;
};

// Makes a scene written in a test (QML text that imports the app's module) with its
// initial properties, puts it under the window's content item and shows the window; a
// scene that does not compile ends the test program.
inline std::unique_ptr<QQuickItem> showScene(QQmlEngine& engine, QQuickWindow& window, const char* qml,
                                             const QString& name, const QVariantMap& properties) {
  QQmlComponent component(&engine);
  component.setData(qml, sceneUrl(name));
  if (!component.isReady()) qFatal("%s", qPrintable(component.errorString()));
  QObject* made = component.beginCreate(engine.rootContext());
  component.setInitialProperties(made, properties);
  std::unique_ptr<QQuickItem> root(qobject_cast<QQuickItem*>(made));
  root->setParentItem(window.contentItem());
  component.completeCreate();
  window.show();
  window.requestActivate();
  if (!QTest::qWaitForWindowExposed(&window)) qWarning("the window of %s was not exposed", qPrintable(name));
  return root;
}

// The first visible item of that name at or below the item (items of repeaters and pages
// included), else the first invisible one, else null.
inline QQuickItem* findItem(QQuickItem* item, const QString& name) {
  QQuickItem* any = nullptr;
  std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* at) -> QQuickItem* {
    if (at->objectName() == name) {
      if (at->isVisible()) return at;
      if (any == nullptr) any = at;
    }
    for (QQuickItem* child : at->childItems())
      if (QQuickItem* found = walk(child)) return found;
    return nullptr;
  };
  QQuickItem* found = item != nullptr ? walk(item) : nullptr;
  return found != nullptr ? found : any;
}

// Records every warning that the QML engine or Qt Quick reports while installed.
class QmlWarningWatch {
 public:
  // Watches nest: an inner watch records beside the outer ones, and only the outermost
  // installs the handler (and puts the original back).
  QmlWarningWatch() : _outer(instance()) {
    instance() = this;
    if (_outer == nullptr) original() = qInstallMessageHandler(&QmlWarningWatch::handle);
  }
  ~QmlWarningWatch() {
    instance() = _outer;
    if (_outer == nullptr) qInstallMessageHandler(original());
  }
  QmlWarningWatch(const QmlWarningWatch&) = delete;
  QmlWarningWatch& operator=(const QmlWarningWatch&) = delete;
  QStringList warnings() const {
    QMutexLocker lock(&_mutex);
    return _warnings;
  }

 private:
  static QmlWarningWatch*& instance() {
    static QmlWarningWatch* watch = nullptr;
    return watch;
  }
  static QtMessageHandler& original() {
    static QtMessageHandler handler = nullptr;
    return handler;
  }
  static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg) {
      const QByteArray category(context.category != nullptr ? context.category : "");
      const QByteArray file(context.file != nullptr ? context.file : "");
      if (category.startsWith("qml") || category.startsWith("js") || category.startsWith("qt.qml") ||
          category.startsWith("qt.quick") || file.contains(".qml") || message.contains(QLatin1String(".qml:"))) {
        for (QmlWarningWatch* w = instance(); w != nullptr; w = w->_outer) {
          QMutexLocker lock(&w->_mutex);
          w->_warnings.append(message);
        }
      }
    }
    if (QtMessageHandler previous = original()) previous(type, context, message);
  }
  QmlWarningWatch* _outer;
  mutable QMutex _mutex;
  QStringList _warnings;
};

}  // namespace app_test
