#pragma once
// What the host program `Tessaro` hands to the app library: the window and the QML engine
// it draws in, the data folder, the program's arguments, the native services, and the
// few engine hooks the app needs (its root view, the exit request, uncaught errors).
//
// The host and the app are two binaries built by the same compiler from this header.
// Every service is a plain abstract class (no QObject), so neither side needs the other's
// meta-objects; events come back through callbacks that run on the UI thread.
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <optional>
#include <qcorotask.h>

class QQmlEngine;
class QQuickItem;
class QQuickWindow;

namespace host {

// Raised by a service call that cannot be done here (no tray on this desktop, no
// notification server, ...). Callers in the app decide per call what a service failure means
// (mostly: it is ignored).
class ServiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- audio playback ----
// One player per channel, created on first use. Every step completes later on the event
// loop (the app re-checks after each one whether the sound is still wanted) and raises
// ServiceError when it cannot be done.
class AudioPlayback {
 public:
  virtual ~AudioPlayback() = default;
  virtual QCoro::Task<void> stop(QString channel) = 0;
  virtual QCoro::Task<void> setLooping(QString channel, bool loop) = 0;
  // 0 (silent) to 1 (full).
  virtual QCoro::Task<void> setVolume(QString channel, double volume) = 0;
  // Plays from the start. source: an absolute file path, or "asset:<path inside the asset
  // folder>". Completes once playback has started; raises when the source cannot be
  // opened or decoded.
  virtual QCoro::Task<void> play(QString channel, QString source) = 0;
  // Stops the channel's player and forgets it.
  virtual QCoro::Task<void> release(QString channel) = 0;
  virtual bool isPlaying(const QString& channel) const = 0;
};

// ---- files dropped onto the window ----
class DropTarget {
 public:
  virtual ~DropTarget() = default;
  enum class Phase { entered, left, dropped };
  // files: local paths (empty for entered/left). point: in window coordinates.
  using Listener = std::function<void(Phase phase, const QStringList& files, QPointF point)>;
  virtual int addListener(Listener listener) = 0;
  virtual void removeListener(int id) = 0;
};

// ---- file dialogs ----
class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  struct TypeGroup {
    QString label;
    QStringList extensions;  // without dots; empty: every file
  };
  // The app's colours, for the dialogs the host draws itself (light or dark as the app).
  struct Look {
    bool dark = false;
    QColor window, surface, text, muted, accent, onAccent, line;
  };
  // Each completes with the chosen paths, or nothing when the user cancelled. The title
  // is the dialog's caption; groups list the offered file types (none: every file).
  virtual QCoro::Task<QStringList> openFiles(QString title, QList<TypeGroup> groups, bool multiple) = 0;
  virtual QCoro::Task<std::optional<QString>> saveFile(QString title, QString suggestedName,
                                                       QList<TypeGroup> groups) = 0;
  virtual QCoro::Task<std::optional<QString>> chooseFolder(QString title) = 0;
  // The app's current colours; dialogs opened afterwards follow them.
  virtual void setLook(const Look& look) { Q_UNUSED(look); }
};

// ---- WebRTC media for calls ----
class WebRtcMedia {
 public:
  virtual ~WebRtcMedia() = default;
  // Whether peer connections can be made in this build.
  virtual bool available() const = 0;
  // Why not, in a short text for logs (empty when available).
  virtual QString unavailableReason() const = 0;
};

// ---- desktop notifications ----
// Title and body are plain text: the service escapes them where the desktop would read
// them as markup.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void setup(const QString& appName) = 0;
  // Shows a notification; onClick runs when the user clicks it (its default action).
  // replaces: the id of an earlier notification that this one takes the place of (0:
  // none); the desktop may then answer with that same id. Returns the notification's id.
  virtual QCoro::Task<quint32> show(QString title, QString body, std::function<void()> onClick,
                                    quint32 replaces = 0) = 0;
  virtual void close(quint32 id) = 0;
};

// ---- clipboard with pictures and files ----
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual QString text() const = 0;
  virtual void setText(const QString& text) = 0;
  // PNG bytes of a picture on the clipboard, or nothing.
  virtual std::optional<QByteArray> picture() const = 0;
  virtual void setPicture(const QImage& image) = 0;
  // Local files on the clipboard (copied in a file manager).
  virtual QStringList files() const = 0;
};

// ---- display information ----
class DisplayInfo {
 public:
  virtual ~DisplayInfo() = default;
  struct Display {
    QSize physicalSize;  // device pixels
    double devicePixelRatio = 1;
  };
  virtual QList<Display> displays() const = 0;
};

// ---- share sheet (registered, never called by the app) ----
class ShareSheet {
 public:
  virtual ~ShareSheet() = default;
  virtual void shareText(const QString& text, const QString& subject) = 0;
};

// ---- tray icon and menu ----
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  struct MenuItem {
    QString key;  // empty for a separator
    QString label;
    int number = 0;  // given by setMenu()
  };
  enum class EventKind { leftDown, leftUp, rightDown, rightUp, menuItem };
  using Listener = std::function<void(EventKind kind, int menuItemNumber)>;
  virtual bool available() const = 0;
  // Raises ServiceError when the desktop has no tray or the icon file cannot be read.
  virtual void setIcon(const QString& iconFile, int size) = 0;
  // Numbers the items (in order, from 1) and returns them with their numbers.
  virtual QList<MenuItem> setMenu(QList<MenuItem> items) = 0;
  virtual void setToolTip(const QString& text) = 0;
  virtual void popUpMenu() = 0;
  virtual void remove() = 0;
  virtual int addListener(Listener listener) = 0;
  virtual void removeListener(int id) = 0;
};

// ---- opening links, files and folders ----
class UrlLauncher {
 public:
  virtual ~UrlLauncher() = default;
  // True when a program took the address (web, mailto:, file:).
  virtual bool openUrl(const QString& url) = 0;
  virtual bool openPath(const QString& path) = 0;
  // Starts the file manager with the file selected (or its folder opened).
  virtual bool revealPath(const QString& path) = 0;
};

// ---- window control ----
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  enum class Event { close, focus, blur, restore, minimize, maximize, unmaximize, resize, move };
  using Listener = std::function<void(Event event)>;
  struct ReadyToShowOptions {
    QSize size;
    bool center = true;
    QSize minimumSize;
    QString title;
  };
  virtual void ensureInitialized() = 0;
  // Applies the options, then runs whenReady on the event loop.
  virtual void waitUntilReadyToShow(const ReadyToShowOptions& options, std::function<void()> whenReady) = 0;
  virtual void show() = 0;  // a minimised window is restored
  virtual void hide() = 0;
  virtual void focus() = 0;
  virtual bool isVisible() const = 0;
  virtual bool isFocused() const = 0;
  virtual void setTitle(const QString& title) = 0;
  virtual QString title() const = 0;
  virtual QRect geometry() const = 0;
  virtual QSize minimumSize() const = 0;
  // While on, the close button raises Event::close instead of closing.
  virtual void setPreventClose(bool on) = 0;
  virtual bool isPreventClose() const = 0;
  // Destroys the window, which ends the host's event loop with exit code 0.
  virtual void destroy() = 0;
  virtual int addListener(Listener listener) = 0;
  virtual void removeListener(int id) = 0;
};

// The registration names, in registration order.
inline const QStringList kServiceOrder = {
    QStringLiteral("audio"),       QStringLiteral("dropTarget"),    QStringLiteral("fileDialogs"),
    QStringLiteral("webrtc"),      QStringLiteral("notifications"), QStringLiteral("clipboard"),
    QStringLiteral("displayInfo"), QStringLiteral("shareSheet"),    QStringLiteral("tray"),
    QStringLiteral("urlLauncher"), QStringLiteral("windowControl")};

struct NativeServices {
  AudioPlayback* audio = nullptr;
  DropTarget* dropTarget = nullptr;
  FileDialogs* fileDialogs = nullptr;
  WebRtcMedia* webrtc = nullptr;
  Notifier* notifications = nullptr;
  Clipboard* clipboard = nullptr;
  DisplayInfo* displayInfo = nullptr;
  ShareSheet* shareSheet = nullptr;
  TrayIcon* tray = nullptr;
  UrlLauncher* urlLauncher = nullptr;
  WindowControl* windowControl = nullptr;
  // The names of the services in the order they were registered.
  QStringList registered;
};

// The engine side the app talks to.
class Host {
 public:
  virtual ~Host() = default;
  virtual QQmlEngine& engine() = 0;
  virtual QQuickWindow& window() = 0;
  // <folder of the program>/data: the app library, its QML and the asset folder.
  virtual QString dataDir() const = 0;
  // <data>/host_assets: the app's assets (fonts, icons, sounds) under assets/.
  virtual QString assetsDir() const = 0;
  // <data>/qml: the QML import folder, with the app module's qmldir and type information
  // (Tessaro/); the module's compiled files are in the app library's resources.
  virtual QString qmlDir() const = 0;
  // The program's arguments after its name.
  virtual QStringList arguments() const = 0;
  virtual const NativeServices& services() const = 0;

  // Puts the app's root view into the window (filling it); replaces an earlier one.
  virtual void setRootItem(QQuickItem* item) = 0;
  virtual QQuickItem* rootItem() const = 0;

  // The app's answer to an exit request: completes with true when the process may end.
  using ExitRequestHandler = std::function<QCoro::Task<bool>()>;
  virtual void setExitRequestHandler(ExitRequestHandler handler) = 0;
  // Asks to exit, as the platform does when the window is closed without close
  // interception or the session ends: runs the handler, then ends the event loop with 0
  // when it allowed it. A second request while one runs is ignored.
  virtual void requestExit() = 0;

  // Errors that escape an event handler of the UI thread (caught by the host's event
  // dispatch) are handed here and then counted as handled.
  using UncaughtErrorHandler = std::function<void(std::exception_ptr)>;
  virtual void setUncaughtErrorHandler(UncaughtErrorHandler handler) = 0;

  // Where the host's own warnings go (the errors of its unawaited tasks, "Lỗi khi <what>:
  // <error>"): the app hands in its log once the log runs. Until then they go to stderr.
  using WarningSink = std::function<void(const QString& text)>;
  virtual void setWarningSink(WarningSink sink) = 0;

  // Ends the process's event loop with this code (the host then returns it).
  virtual void exitProcess(int code) = 0;
};

}  // namespace host

// The app library's entry point, resolved by the host after it loaded the library.
// Returns at once; everything else runs on the event loop.
using TessaroAppMain = void (*)(host::Host* host);
inline constexpr const char* kTessaroAppMainSymbol = "tessaro_app_main";
