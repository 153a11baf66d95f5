#pragma once
// The desktop shell: the app lives in the tray. It sets up the main window (size, centring,
// minimum size, title) with close interception, so that closing only hides it (where no
// tray icon could be made, closing ends the app through the exit sequence); puts an
// icon with a two-item menu in the tray; shows desktop notifications for new messages and
// incoming calls and plays the message sound; keeps the unread count in the window title
// and the tray tooltip. The module also holds the hooks the conversation screen uses to
// know whether the app is in front and which conversation is open.
//
// The module's functions and values live in namespace desktop_shell; DesktopShell is the
// object between the root view and the lock gate that owns the listeners (made by the
// root view while it has a node). Window, tray and notifications are the host's services.
//
// The desktop shell (`ui/shell/`) is one `DesktopShell` object that the root view makes while it has a node, over
// `ShellNode` (the settings, the few node queries it needs, the three event streams; served from the chat node, faked
// in tests). Window, tray, notifications and audio are the host's services (`host_api.h`); the host's notifier speaks
// the freedesktop notification service over D-Bus, escapes the body only where the server says it reads markup
// (`body-markup`), replaces the ringing call's notice in place, and falls back to the tray icon's balloon when no
// server answers. The ready-to-show step waits until start-up has read the settings
// (`desktop_shell::settleStartHidden`), so a start-minimised app shows no window. The call notice carries a
// generation: a notice still on its way when the call is answered or ends is closed as soon as it arrives. `AppSounds`
// (`ui/media/sounds.*`) plays on two channels of the host's audio service, whose every step is awaited and re-checked
// against the channel's generation, so a superseded sound never starts, and its late failure is not reported; the host
// plays through Qt Multimedia (GStreamer; m4a needs `gstreamer1.0-libav`) and reports whether a source really started,
// which drives the ringtone's fallback; a stop ends the wait of a play still starting at once, so no sound request
// outlives its call.
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <memory>
#include <optional>
#include <qcorotask.h>

#include "host_api.h"
#include "records/calls.h"
#include "records/models.h"
#include "timing.h"

class ShellNode;

namespace desktop_shell {

// Set by start-up when the settings ask to start minimised.
extern bool startHidden;
// The conversation shown in the foreground, or nothing.
extern std::optional<QString> openConversation;

// The app-foreground event channel (focus, restore, resume of the application).
class ForegroundEvents : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("desktop_shell::appForeground()")
 Q_SIGNALS:
  void foreground();
};
// The stream of app-foreground events; the conversation screen listens to it.
ForegroundEvents* appForeground();
// Adds one event to that stream.
void notifyAppForeground();
// Whether the window is visible and focused; true when asking fails.
QCoro::Task<bool> appIsVisible();
// Called by the conversation screen when a conversation is shown and hidden.
void setOpenConversation(const QString& id);
void clearOpenConversation(const QString& id);
// Whether a new incoming item plays the message sound.
bool shouldSoundForMessage(const ShellNode& node, const ChatItem& item, bool visible,
                           const std::optional<QString>& openId);

// Window set-up, close interception, the notifier and the tray; called once by start-up
// before the node starts.
QCoro::Task<void> initDesktopShell();
// Tells the ready-to-show step whether to show the window: start-up calls it once it has
// read the settings (startMinimised), or with false when start-up failed. The window is
// shown (or hidden) only then.
void settleStartHidden(bool hidden);
// Shows (restoring a minimised window) and focuses the window; failures are ignored.
QCoro::Task<void> bringWindowToFront();

// The start-up size from the first display (1100 x 720 without one), and its clamp.
QSize startupWindowSize();
QSize clampWindowSize(QSize size);

// ---- texts ----
inline const QString kTitle = QStringLiteral("Tessaro");
inline constexpr int kMaxNoticeBody = 200;  // UTF-16 code units
inline constexpr qint64 kRingRepeatMs = 6'000;
inline constexpr int kTrayIconSize = 18;
struct NoticeText {
  QString title;
  QString body;
};
// The title and body of the notice of a new incoming item.
NoticeText messageNotice(const ShellNode& node, const ChatItem& item);
// At most 200 UTF-16 code units, then "…".
QString clipNoticeBody(const QString& body);
// "Tessaro" or "(<n>) Tessaro"; "Tessaro" or "Tessaro · <n> tin chưa đọc".
QString badgeTitle(int unread);
QString badgeTooltip(int unread);

// The tray menu as the tray numbered it (empty before the tray was set up).
const QList<host::TrayIcon::MenuItem>& trayMenu();
// Whether set-up made the tray icon. Without one, closing the window ends the app (the
// exit sequence) instead of hiding it.
bool hasTray();

// Tests: forgets the module's state.
void resetForTesting();

}  // namespace desktop_shell

class DesktopShell : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the root view")

 public:
  // The node must outlive the shell. Window, tray and notifier are the host's
  // (app_host::services()); timers run on the clock.
  explicit DesktopShell(ShellNode* node, timing::Clock& clock = timing::defaultClock(), QObject* parent = nullptr);
  ~DesktopShell() override;

  // The application's state changed: on becoming active, refresh the network and tell the
  // foreground listeners.
  void onApplicationStateChanged(Qt::ApplicationState state);
  bool quitting() const { return _quitting; }
  int lastBadgeCount() const { return _lastBadgeCount; }
  std::optional<quint32> callNotice() const { return _callNotice; }

 Q_SIGNALS:
  // A conversation to open (a click on its notice); the home page opens it.
  void openRequested(const QString& conversationId);

 private:
  void _onWindowEvent(host::WindowControl::Event event);
  QCoro::Task<void> _onClose();
  void _onTrayEvent(host::TrayIcon::EventKind kind, int number);
  QCoro::Task<void> _quit();
  void _updateBadge();
  QCoro::Task<void> _notify(ChatItem item);
  void _onCall(const CallEvent& event);
  void _ring(const std::shared_ptr<CallSession>& call);
  QCoro::Task<void> _showCallNotice(QString title, QString body);
  void _clearCallNotice();
  QCoro::Task<void> _showWindow();
  void _stopRingTimer();

  ShellNode* _node;
  timing::Clock& _clock;
  int _lastBadgeCount = -1;
  bool _closeNoticeShown = false;
  bool _quitting = false;
  std::unique_ptr<timing::Timer> _ringTimer;
  std::optional<quint32> _callNotice;
  // Raised whenever the call notice is cleared: a show still on its way then closes what
  // it showed instead of keeping it.
  quint64 _callNoticeGeneration = 0;
  int _windowListener = 0;
  int _trayListener = 0;
  QList<QMetaObject::Connection> _subscriptions;
};
