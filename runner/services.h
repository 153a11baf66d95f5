#pragma once
// The native services of the host, each behind its interface of host_api.h.
#include <QHash>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <optional>

#include "async.h"
#include "file_dialogs.h"
#include "host_api.h"

class QAudioOutput;
class QMediaPlayer;
class QMenu;

namespace runner {

// Listener lists with ids, shared by the services that report events.
template <typename Listener>
class Listeners {
 public:
  int add(Listener listener) {
    _items.insert(++_next, std::move(listener));
    return _next;
  }
  void remove(int id) { _items.remove(id); }
  template <typename... Args>
  void notify(Args... args) {
    const auto copy = _items;  // a listener may remove itself
    for (const auto& listener : copy)
      if (listener) listener(args...);
  }

 private:
  QMap<int, Listener> _items;
  int _next = 0;
};

// Qt Multimedia players, one per channel.
class AudioService : public host::AudioPlayback {
 public:
  explicit AudioService(QString assetsDir);
  ~AudioService() override;
  QCoro::Task<void> stop(QString channel) override;
  QCoro::Task<void> setLooping(QString channel, bool loop) override;
  QCoro::Task<void> setVolume(QString channel, double volume) override;
  QCoro::Task<void> play(QString channel, QString source) override;
  QCoro::Task<void> release(QString channel) override;
  bool isPlaying(const QString& channel) const override;
  // The longest wait for a source to start playing.
  static constexpr int kStartTimeoutMs = 8'000;

 private:
  struct Player {
    std::unique_ptr<QMediaPlayer> player;
    std::unique_ptr<QAudioOutput> output;
    bool loop = false;
    // The play still waiting for its source to start: a stop ends the wait at once.
    std::optional<async::Completion<QString>> starting;
  };
  // Ends the wait of a play that was stopped or replaced before it started.
  static void _endStart(Player& p);
  std::shared_ptr<Player> _playerOf(const QString& channel);
  QString _assetsDir;
  QHash<QString, std::shared_ptr<Player>> _players;
};

// Drag and drop of files onto the window.
class DropTargetService : public QObject, public host::DropTarget {
 public:
  explicit DropTargetService(QQuickWindow* window);
  int addListener(Listener listener) override { return _listeners.add(std::move(listener)); }
  void removeListener(int id) override { _listeners.remove(id); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  Listeners<Listener> _listeners;
};

// Calls: the peer connections, capture and renderers are the app library's GStreamer engine,
// which the app library links; whether a call can be set up on this desktop (webrtcbin and
// the capture devices present) is found out by that engine when a call starts.
class WebRtcService : public host::WebRtcMedia {
 public:
  bool available() const override { return true; }
  QString unavailableReason() const override { return {}; }
};

class TrayService;

// Desktop notifications over the freedesktop notification service (D-Bus), with the tray
// icon's balloon where no notification service answers. The body is escaped only when the
// server says it reads markup ("body-markup" among its capabilities).
class NotificationService : public QObject, public host::Notifier {
  Q_OBJECT
 public:
  // tray: where the balloon fallback shows (may give null).
  explicit NotificationService(std::function<TrayService*()> tray = {});
  void setup(const QString& appName) override;
  QCoro::Task<quint32> show(QString title, QString body, std::function<void()> onClick, quint32 replaces = 0) override;
  void close(quint32 id) override;
  // How long one call to the notification service may take.
  static constexpr int kCallTimeoutMs = 5'000;
  // Ids of balloons lie above this (the service's ids are counted from 1).
  static constexpr quint32 kBalloonIdBase = 0xF0000000u;
  // A click on the notice would be handled: the server's answer with its id is back.
  bool handlesClick(quint32 id) const { return _clicks.contains(id); }

 private Q_SLOTS:
  void onActionInvoked(quint32 id, const QString& action);
  void onClosed(quint32 id, quint32 reason);

 private:
  // The server's capabilities, asked once; nothing when no server answers.
  QCoro::Task<std::optional<QStringList>> _capabilities();
  quint32 _balloon(const QString& title, const QString& body, std::function<void()> onClick);
  QString _appName = QStringLiteral("Tessaro");
  std::function<TrayService*()> _tray;
  QHash<quint32, std::function<void()>> _clicks;
  std::optional<QStringList> _caps;
  quint32 _nextBalloon = kBalloonIdBase;
  bool _connected = false;
};

// The system clipboard.
class ClipboardService : public host::Clipboard {
 public:
  QString text() const override;
  void setText(const QString& text) override;
  std::optional<QByteArray> picture() const override;
  void setPicture(const QImage& image) override;
  QStringList files() const override;
};

// The screens.
class DisplayService : public host::DisplayInfo {
 public:
  QList<Display> displays() const override;
};

// Sharing by a prepared e-mail (registered, never called by the app).
class ShareService : public host::ShareSheet {
 public:
  void shareText(const QString& text, const QString& subject) override;
};

// QSystemTrayIcon with a context menu.
class TrayService : public QObject, public host::TrayIcon {
 public:
  TrayService();
  ~TrayService() override;
  bool available() const override;
  void setIcon(const QString& iconFile, int size) override;
  QList<MenuItem> setMenu(QList<MenuItem> items) override;
  void setToolTip(const QString& text) override;
  void popUpMenu() override;
  void remove() override;
  // The balloon of the icon (the fallback of notifications): false when there is no icon
  // shown or the desktop shows no balloons. onClick runs when the balloon is clicked.
  bool showMessage(const QString& title, const QString& body, std::function<void()> onClick);
  // The context menu made by setMenu (null before).
  QMenu* menu() const { return _menu.get(); }
  int addListener(Listener listener) override { return _listeners.add(std::move(listener)); }
  void removeListener(int id) override { _listeners.remove(id); }

 private:
  QSystemTrayIcon* _icon();
  std::unique_ptr<QSystemTrayIcon> _tray;
  std::unique_ptr<QMenu> _menu;
  Listeners<Listener> _listeners;
  std::function<void()> _balloonClick;
  bool _balloonWired = false;
};

// Opening addresses, files and folders in other programs.
class UrlLauncherService : public host::UrlLauncher {
 public:
  bool openUrl(const QString& url) override;
  bool openPath(const QString& path) override;
  bool revealPath(const QString& path) override;
};

// The main window.
class WindowControlService : public QObject, public host::WindowControl {
 public:
  // onCloseRequest runs for a close while interception is off; onDestroy for destroy().
  WindowControlService(QQuickWindow* window, std::function<void()> onCloseRequest, std::function<void()> onDestroy);
  void ensureInitialized() override {}
  void waitUntilReadyToShow(const ReadyToShowOptions& options, std::function<void()> whenReady) override;
  void show() override;
  void hide() override;
  void focus() override;
  bool isVisible() const override;
  bool isFocused() const override;
  void setTitle(const QString& title) override;
  QString title() const override;
  QRect geometry() const override;
  QSize minimumSize() const override;
  void setPreventClose(bool on) override { _preventClose = on; }
  bool isPreventClose() const override { return _preventClose; }
  void destroy() override;
  int addListener(Listener listener) override { return _listeners.add(std::move(listener)); }
  void removeListener(int id) override { _listeners.remove(id); }

  // Makes a window that was shown transparently (until its first frame) opaque.
  void reveal();
  // Until contentReady(), show() and focus() only note that they were asked for (hide()
  // forgets it): the window is not mapped without the app's content.
  void holdUntilContent() { _held = true; }
  void contentReady();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QQuickWindow> _window;
  std::function<void()> _onCloseRequest;
  std::function<void()> _onDestroy;
  Listeners<Listener> _listeners;
  bool _preventClose = false;
  Qt::WindowStates _lastState = Qt::WindowNoState;
  bool _held = false;
  bool _showAsked = false;
  bool _focusAsked = false;
};

// Whether the platform can show a window transparently until its first frame.
bool platformSupportsOpacity();

}  // namespace runner
