/*
 * Provides the app's native services on top of Qt, the desktop's session bus and the main window.
 * Operations that must wait are coroutines: a Qt signal completes an async::Completion, and the
 * coroutine resumes with its result. Notifications go to the desktop's notification server first
 * and fall back to a balloon of TrayService. The drop target, tray and window services turn Qt
 * events into notices for their listeners. WindowControlService also records show and focus
 * requests while it is held, and carries them out when contentReady is called.
 */
#include "services.h"

#include <utility>

#include <QAudioOutput>
#include <QBuffer>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMediaPlayer>
#include <QMenu>
#include <QMimeData>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <memory>

#include "async.h"

namespace runner {

namespace {
// Platforms without a window system to raise windows in.
bool headless() {
  const QString platform = QGuiApplication::platformName();
  return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}
}  // namespace

// Elsewhere the opacity is left alone, so callers must ask here before making the window
// transparent or they could not rely on bringing it back.
bool platformSupportsOpacity() {
  const QString platform = QGuiApplication::platformName();
  return platform == QLatin1String("xcb") || platform == QLatin1String("windows");
}

// ---- 1. audio ----

AudioService::AudioService(QString assetsDir) : _assetsDir(std::move(assetsDir)) {}
AudioService::~AudioService() = default;

// Creates the channel's player on first use. The shared pointer lets a play that is still waiting
// keep its player alive after release has taken the channel out of the map.
std::shared_ptr<AudioService::Player> AudioService::_playerOf(const QString& channel) {
  std::shared_ptr<Player>& slot = _players[channel];
  if (!slot) {
    slot = std::make_shared<Player>();
    slot->player = std::make_unique<QMediaPlayer>();
    slot->output = std::make_unique<QAudioOutput>();
    // The player does not take ownership of the output, so the channel's Player holds both.
    slot->player->setAudioOutput(slot->output.get());
  }
  return slot;
}

namespace {
// What a play's wait ends with when the channel was stopped first: not a failure.
const QString kStoppedFirst = QStringLiteral("\x01stopped");
}  // namespace

// Ends the wait of a play that has not started yet. The slot is emptied before the completion
// fires, so whatever runs as a result finds no start in progress.
void AudioService::_endStart(Player& p) {
  if (p.starting) std::exchange(p.starting, std::nullopt)->complete(kStoppedFirst);
}

QCoro::Task<void> AudioService::stop(QString channel) {
  // value() looks the channel up without creating it: stopping an unknown channel does nothing.
  if (auto p = _players.value(channel)) {
    _endStart(*p);
    p->player->stop();
  }
  co_return;
}

QCoro::Task<void> AudioService::setLooping(QString channel, bool loop) {
  auto p = _playerOf(channel);
  // Remembered besides being set on the player, because play sets the loop count again for each
  // sound.
  p->loop = loop;
  p->player->setLoops(loop ? QMediaPlayer::Infinite : 1);
  co_return;
}

QCoro::Task<void> AudioService::setVolume(QString channel, double volume) {
  // Out-of-range volumes are clamped: 1.7 becomes 1.0 and -0.2 becomes 0.0.
  _playerOf(channel)->output->setVolume(static_cast<float>(qBound(0.0, volume, 1.0)));
  co_return;
}

// Returns once the sound has started, not when it ends. Throws ServiceError when the file is
// missing or the start fails; a stop, a release or a newer play on the channel during the wait
// makes it return without error.
QCoro::Task<void> AudioService::play(QString channel, QString source) {
  // The prefix is six characters long, so "asset:ring.wav" becomes ring.wav inside the assets
  // folder; other sources are taken as file paths.
  const QString path = source.startsWith(QLatin1String("asset:")) ? QDir(_assetsDir).filePath(source.mid(6)) : source;
  // Checked before the channel is touched, so a missing file leaves the sound now playing
  // undisturbed.
  if (!QFileInfo(path).isFile()) throw host::ServiceError("no sound file at " + path.toStdString());
  std::shared_ptr<Player> p = _playerOf(channel);
  QMediaPlayer* player = p->player.get();
  // The older wait is ended and its sound stopped before the new signals are connected, so the
  // stop of the old sound is not taken for an outcome of the new one.
  _endStart(*p);
  player->stop();
  player->setLoops(p->loop ? QMediaPlayer::Infinite : 1);
  // Started: the media is buffered (or already over, for a very short sound); failed: the
  // player reports an error or gives the media up as invalid, or nothing happens in time.
  async::Completion<QString> outcome;
  // Context object for both connections and the timeout. It dies with this coroutine's frame, so
  // signals and timeouts that come later no longer reach this play.
  auto watch = std::make_unique<QObject>();
  QObject::connect(player, &QMediaPlayer::errorOccurred, watch.get(),
                   [outcome](QMediaPlayer::Error, const QString& text) mutable {
                     outcome.complete(text.isEmpty() ? QStringLiteral("cannot play") : text);
                   });
  QObject::connect(player, &QMediaPlayer::mediaStatusChanged, watch.get(),
                   [outcome](QMediaPlayer::MediaStatus status) mutable {
                     if (status == QMediaPlayer::InvalidMedia)
                       outcome.complete(QStringLiteral("the format cannot be played"));
                     else if (status == QMediaPlayer::BufferedMedia || status == QMediaPlayer::EndOfMedia)
                       outcome.complete(QString());
                   });
  QTimer::singleShot(kStartTimeoutMs, watch.get(),
                     [outcome]() mutable { outcome.complete(QStringLiteral("playback did not start in time")); });
  // Published before setSource and play, so that a stop can end the wait from the first moment and
  // an outcome reported at once is not missed.
  p->starting = outcome;
  player->setSource(QUrl::fromLocalFile(path));
  player->play();
  // An empty text means the sound started; anything else is the reason it did not.
  const QString failure = co_await outcome.wait();
  // A stop (or a newer play) came first: the sound was not wanted any more.
  if (failure == kStoppedFirst) co_return;
  // Otherwise the wait is still the channel's own (a stop or a newer play ends it first).
  p->starting.reset();
  if (!failure.isEmpty()) {
    if (p->player) p->player->stop();
    throw host::ServiceError("cannot play " + path.toStdString() + ": " + failure.toStdString());
  }
}

// Forgets the channel with its loop flag and volume; a later use starts with a new player. The
// local pointer keeps the old one alive until it has been stopped.
QCoro::Task<void> AudioService::release(QString channel) {
  if (auto p = _players.take(channel)) {
    _endStart(*p);
    p->player->stop();
  }
  co_return;
}

bool AudioService::isPlaying(const QString& channel) const {
  auto p = _players.value(channel);
  return p && p->player->playbackState() == QMediaPlayer::PlayingState;
}

// ---- 2. drop target ----

DropTargetService::DropTargetService(QQuickWindow* window) {
  if (window != nullptr) window->installEventFilter(this);
}

// Watches the window's drag events and passes them on to the base filter, so the window still
// receives them.
bool DropTargetService::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::DragEnter: {
      auto* e = static_cast<QDragEnterEvent*>(event);
      if (e->mimeData()->hasUrls()) {
        // Qt delivers the later drop only if the drag was accepted when it entered.
        e->acceptProposedAction();
        _listeners.notify(Phase::entered, QStringList{}, e->position());
      }
      break;
    }
    case QEvent::DragLeave:
      _listeners.notify(Phase::left, QStringList{}, QPointF());
      break;
    case QEvent::Drop: {
      auto* e = static_cast<QDropEvent*>(event);
      QStringList files;
      // URLs that are not local files are left out: a drop of two files and a web link reports two
      // paths.
      for (const QUrl& url : e->mimeData()->urls())
        if (url.isLocalFile()) files << url.toLocalFile();
      if (!files.isEmpty()) {
        e->acceptProposedAction();
        _listeners.notify(Phase::dropped, files, e->position());
      }
      break;
    }
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

// ---- 3. file dialogs: file_dialogs.cpp ----

// ---- 5. notifications ----

namespace {
// The notification standard uses this one name for both the bus service and its interface, so it
// is passed twice in the calls below.
const QString kNotifyService = QStringLiteral("org.freedesktop.Notifications");
const QString kNotifyPath = QStringLiteral("/org/freedesktop/Notifications");
}  // namespace

NotificationService::NotificationService(std::function<TrayService*()> tray) : _tray(std::move(tray)) {}

void NotificationService::setup(const QString& appName) {
  _appName = appName;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;  // notifications go to the tray's balloon
  // Connecting twice would deliver each signal twice. Without a bus the flag stays false, so a
  // later setup tries again.
  if (!_connected) {
    bus.connect(kNotifyService, kNotifyPath, kNotifyService, QStringLiteral("ActionInvoked"), this,
                SLOT(onActionInvoked(quint32, QString)));
    bus.connect(kNotifyService, kNotifyPath, kNotifyService, QStringLiteral("NotificationClosed"), this,
                SLOT(onClosed(quint32, quint32)));
    _connected = true;
  }
}

namespace {
// Turns an asynchronous bus call into an awaitable one. Errors and timeouts also arrive as a
// reply, of another message type, so callers must check type() before reading arguments.
QCoro::Task<QDBusMessage> callBus(QDBusConnection bus, QDBusMessage call, int timeoutMs) {
  async::Completion<QDBusMessage> done;
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, timeoutMs));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [done, watcher]() mutable {
    done.complete(watcher->reply());
    watcher->deleteLater();
  });
  co_return co_await done.wait();
}
}  // namespace

// Asks the server what it supports and keeps the answer. No value means no server answered, and
// this is not kept, so the next call asks again; an empty list is a real answer and is kept.
QCoro::Task<std::optional<QStringList>> NotificationService::_capabilities() {
  if (_caps) co_return _caps;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) co_return std::nullopt;
  QPointer<NotificationService> self(this);
  const QDBusMessage reply = co_await callBus(
      bus,
      QDBusMessage::createMethodCall(kNotifyService, kNotifyPath, kNotifyService, QStringLiteral("GetCapabilities")),
      kCallTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) co_return std::nullopt;
  const QStringList caps = reply.arguments().first().toStringList();
  // The service may have been destroyed during the wait, so the member is written only through the
  // guarded pointer.
  if (self) self->_caps = caps;
  co_return caps;
}

// The last resort: when the tray cannot show the message either, the caller gets a ServiceError.
// Balloon ids come from a counter of their own, which show and close tell from server ids by
// kBalloonIdBase.
quint32 NotificationService::_balloon(const QString& title, const QString& body, std::function<void()> onClick) {
  TrayService* tray = _tray ? _tray() : nullptr;
  if (tray == nullptr || !tray->showMessage(title, body, std::move(onClick)))
    throw host::ServiceError("no notification service and no tray balloon");
  return ++_nextBalloon;
}

// Asks for the capabilities, sends Notify and files the click handler under the returned id. A
// missing server, or one that fails to answer, leads to a tray balloon instead. After each wait
// the service is checked again, as it may be gone.
QCoro::Task<quint32> NotificationService::show(QString title, QString body, std::function<void()> onClick,
                                               quint32 replaces) {
  QPointer<NotificationService> self(this);
  const std::optional<QStringList> caps = co_await _capabilities();
  if (!self) throw host::ServiceError("the notifier is gone");
  if (!caps) co_return self->_balloon(title, body, std::move(onClick));
  // Markup is read only where the server says so; there the peer's text is escaped, so
  // that "<b>" shows as written and cannot hide or restyle the rest.
  const QString shownBody = caps->contains(QStringLiteral("body-markup")) ? body.toHtmlEscaped() : body;
  QDBusMessage call =
      QDBusMessage::createMethodCall(kNotifyService, kNotifyPath, kNotifyService, QStringLiteral("Notify"));
  // Order and D-Bus types are fixed by the standard: application, replaced id, icon, title, body,
  // actions, hints, timeout. The id of a balloon means nothing to the server, so 0 is sent, which
  // asks for a new notification; -1 leaves the timeout to the server.
  call << _appName << quint32(replaces >= kBalloonIdBase ? 0 : replaces) << QString() << title << shownBody
       << QStringList{QStringLiteral("default"), QStringLiteral("Mở")} << QVariantMap{} << qint32(-1);
  const QDBusMessage reply = co_await callBus(QDBusConnection::sessionBus(), call, kCallTimeoutMs);
  if (!self) throw host::ServiceError("the notifier is gone");
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    // The server went away (or never was): ask again next time, show a balloon now.
    self->_caps.reset();
    co_return self->_balloon(title, body, std::move(onClick));
  }
  const quint32 id = reply.arguments().first().toUInt();
  // A replacement can return the same id, so the old handler must be overwritten, or removed when
  // the new notification has none.
  if (onClick)
    self->_clicks.insert(id, std::move(onClick));
  else
    self->_clicks.remove(id);
  co_return id;
}

void NotificationService::close(quint32 id) {
  // The handler goes first, so a click that arrives while the server is closing the notification
  // no longer runs it.
  _clicks.remove(id);
  if (id == 0 || id > kBalloonIdBase) return;  // a balloon goes by itself
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) throw host::ServiceError("no desktop session bus");
  QDBusMessage call =
      QDBusMessage::createMethodCall(kNotifyService, kNotifyPath, kNotifyService, QStringLiteral("CloseNotification"));
  call << id;
  // Sent without waiting for the reply, so a failure on the server's side is not reported.
  bus.asyncCall(call);
}

void NotificationService::onActionInvoked(quint32 id, const QString& action) {
  if (action != QLatin1String("default")) return;
  // take() removes the handler before it runs, so it runs at most once. An id this service did not
  // file yields an empty function and is ignored.
  if (auto click = _clicks.take(id)) click();
}

void NotificationService::onClosed(quint32 id, quint32 reason) {
  Q_UNUSED(reason);
  // Whatever the reason for closing, the handler can no longer be needed; keeping it would let the
  // map grow.
  _clicks.remove(id);
}

// ---- 6. clipboard ----

QString ClipboardService::text() const { return QGuiApplication::clipboard()->text(); }
void ClipboardService::setText(const QString& text) { QGuiApplication::clipboard()->setText(text); }

// Gives the clipboard's image encoded as PNG, whatever format it was offered in; no value when
// there is no image or it cannot be converted to a QImage.
std::optional<QByteArray> ClipboardService::picture() const {
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  if (data == nullptr || !data->hasImage()) return std::nullopt;
  const QImage image = qvariant_cast<QImage>(data->imageData());
  if (image.isNull()) return std::nullopt;
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return png;
}

void ClipboardService::setPicture(const QImage& image) { QGuiApplication::clipboard()->setImage(image); }

QStringList ClipboardService::files() const {
  QStringList out;
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  if (data == nullptr) return out;
  for (const QUrl& url : data->urls())
    if (url.isLocalFile()) out << url.toLocalFile();
  return out;
}

// ---- 7. displays ----

QList<host::DisplayInfo::Display> DisplayService::displays() const {
  QList<Display> out;
  for (QScreen* screen : QGuiApplication::screens()) {
    Display d;
    d.devicePixelRatio = screen->devicePixelRatio();
    // Qt reports the geometry in device-independent pixels, so it is scaled back: 1280 x 720 at a
    // ratio of 1.5 gives 1920 x 1080.
    d.physicalSize = screen->geometry().size() * screen->devicePixelRatio();
    out << d;
  }
  return out;
}

// ---- 8. share ----

void ShareService::shareText(const QString& text, const QString& subject) {
  QUrl url(QStringLiteral("mailto:"));
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("subject"), subject);
  query.addQueryItem(QStringLiteral("body"), text);
  url.setQuery(query);
  if (!QDesktopServices::openUrl(url)) throw host::ServiceError("no program takes mail links");
}

// ---- 9. tray ----

TrayService::TrayService() = default;
TrayService::~TrayService() = default;

bool TrayService::available() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

// Creates the tray icon on first use and again after remove.
QSystemTrayIcon* TrayService::_icon() {
  if (!_tray) {
    _tray = std::make_unique<QSystemTrayIcon>();
    connect(_tray.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      // Qt reports a click as one activation, so a press and a release are sent as a pair; other
      // reasons, such as a double click, are not passed on.
      if (reason == QSystemTrayIcon::Trigger) {
        _listeners.notify(EventKind::leftDown, 0);
        _listeners.notify(EventKind::leftUp, 0);
      } else if (reason == QSystemTrayIcon::Context) {
        _listeners.notify(EventKind::rightDown, 0);
        _listeners.notify(EventKind::rightUp, 0);
      }
    });
  }
  return _tray.get();
}

void TrayService::setIcon(const QString& iconFile, int size) {
  // Checked before _icon() so that no icon object is created on a desktop without a tray.
  if (!available()) throw host::ServiceError("the desktop has no system tray");
  QIcon icon(iconFile);
  // An icon made from a missing or unreadable file need not be null, so the list of sizes is
  // checked as well.
  if (icon.isNull() || icon.availableSizes().isEmpty())
    throw host::ServiceError("cannot read the tray icon " + iconFile.toStdString());
  Q_UNUSED(size);
  _icon()->setIcon(icon);
  _icon()->show();
}

// Builds a new menu, whose predecessor is destroyed with its actions, and returns the items with
// their numbers so the caller can match menuItem events to them.
QList<host::TrayIcon::MenuItem> TrayService::setMenu(QList<MenuItem> items) {
  _menu = std::make_unique<QMenu>();
  int number = 0;
  for (MenuItem& item : items) {
    // Separators, the items with an empty key, are counted too: "open", a separator and "quit" get
    // 1, 2 and 3, so "quit" reports 3.
    item.number = ++number;
    if (item.key.isEmpty()) {
      _menu->addSeparator();
      continue;
    }
    QAction* action = _menu->addAction(item.label);
    const int n = item.number;
    connect(action, &QAction::triggered, this, [this, n] { _listeners.notify(EventKind::menuItem, n); });
  }
  _icon()->setContextMenu(_menu.get());
  return items;
}

void TrayService::setToolTip(const QString& text) { _icon()->setToolTip(text); }

void TrayService::popUpMenu() {
  if (_menu) _menu->popup(QCursor::pos());
}

// Returns false without a visible icon or balloon support, which _balloon turns into an error. One
// click handler is kept, that of the latest balloon.
bool TrayService::showMessage(const QString& title, const QString& body, std::function<void()> onClick) {
  if (!_tray || !_tray->isVisible() || !QSystemTrayIcon::supportsMessages()) return false;
  // One connection serves all balloons of this icon; connecting for each would call the slot
  // several times per click.
  if (!_balloonWired) {
    _balloonWired = true;
    connect(_tray.get(), &QSystemTrayIcon::messageClicked, this, [this] {
      // The handler is moved out before it runs, so it runs once and may itself show another
      // balloon without its new handler being overwritten.
      if (auto click = std::exchange(_balloonClick, {})) click();
    });
  }
  _balloonClick = std::move(onClick);
  _tray->showMessage(title, body, _tray->icon());
  return true;
}

void TrayService::remove() {
  if (_tray) _tray->hide();
  _tray.reset();
  // The connection went with the icon, so the next icon has to be wired again.
  _balloonWired = false;
  _balloonClick = {};
  _menu.reset();
}

// ---- 10. URL launcher ----

bool UrlLauncherService::openUrl(const QString& url) { return QDesktopServices::openUrl(QUrl(url)); }

// fromLocalFile keeps characters that have a meaning in URLs, such as "#" in "a#b.txt", as part of
// the path.
bool UrlLauncherService::openPath(const QString& path) { return QDesktopServices::openUrl(QUrl::fromLocalFile(path)); }

// Asks the file manager to show the item selected in its folder. With a bus, true means that the
// request was sent, not that a window opened.
bool UrlLauncherService::revealPath(const QString& path) {
  const QFileInfo info(path);
  // The fallback opens the path itself if it is a folder, else the folder that holds it:
  // /tmp/x/a.txt gives /tmp/x.
  const QUrl folder = QUrl::fromLocalFile(info.isDir() ? path : info.absolutePath());
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return QDesktopServices::openUrl(folder);
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
  // Asked without waiting: the UI thread never blocks on the bus. When no file manager
  // answers (an error, or nothing within 3 s) the folder is opened instead.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 3000));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, folder] {
    if (watcher->isError()) QDesktopServices::openUrl(folder);
    watcher->deleteLater();
  });
  return true;
}

// ---- 11. window control ----

WindowControlService::WindowControlService(QQuickWindow* window, std::function<void()> onCloseRequest,
                                           std::function<void()> onDestroy)
    : _window(window), _onCloseRequest(std::move(onCloseRequest)), _onDestroy(std::move(onDestroy)) {
  if (_window) {
    _window->installEventFilter(this);
    connect(_window, &QWindow::activeChanged, this, [this] {
      if (_window) _listeners.notify(_window->isActive() ? Event::focus : Event::blur);
    });
  }
}

// Applies the options, then calls whenReady on a later turn of the event loop, so the caller
// returns first. Empty titles and invalid sizes leave the window as it is.
void WindowControlService::waitUntilReadyToShow(const ReadyToShowOptions& options, std::function<void()> whenReady) {
  if (!_window) throw host::ServiceError("no window");
  if (!options.title.isEmpty()) _window->setTitle(options.title);
  if (options.minimumSize.isValid()) _window->setMinimumSize(options.minimumSize);
  if (options.size.isValid()) _window->resize(options.size);
  if (options.center) {
    QScreen* screen = _window->screen() != nullptr ? _window->screen() : QGuiApplication::primaryScreen();
    if (screen != nullptr) {
      const QRect area = screen->availableGeometry();
      // Runs after the resize because it uses the window's size. On a 1920 x 1080 area at 0,0 the
      // centre is 959,539, so a 1280 x 720 window goes to 319,179.
      _window->setPosition(area.center() - QPoint(_window->width() / 2, _window->height() / 2));
    }
  }
  QPointer<QQuickWindow> window = _window;
  QTimer::singleShot(0, this, [window, whenReady = std::move(whenReady)] {
    if (window && whenReady) whenReady();
  });
}

void WindowControlService::reveal() {
  if (_window && platformSupportsOpacity() && _window->opacity() < 1) _window->setOpacity(1);
}

void WindowControlService::contentReady() {
  if (!_held) return;
  // Cleared before the calls below, which would otherwise only record the request again. Later
  // calls return at the check above.
  _held = false;
  if (std::exchange(_showAsked, false)) show();
  if (std::exchange(_focusAsked, false)) focus();
}

// While held, only remembers the request; contentReady repeats it. A minimised window needs
// showNormal to come back.
void WindowControlService::show() {
  if (!_window) throw host::ServiceError("no window");
  if (_held) {
    _showAsked = true;
    return;
  }
  // A window shown for the first time becomes opaque on its first frame (the host's).
  if (_window->windowStates() & Qt::WindowMinimized)
    _window->showNormal();
  else
    _window->show();
  if (!headless()) _window->raise();
}

void WindowControlService::hide() {
  if (!_window) throw host::ServiceError("no window");
  // Hiding also withdraws requests made while held, so the window does not appear when the content
  // arrives.
  _showAsked = _focusAsked = false;
  _window->hide();
}

void WindowControlService::focus() {
  if (!_window) throw host::ServiceError("no window");
  if (_held) {
    _focusAsked = true;
    return;
  }
  if (!headless()) _window->raise();
  _window->requestActivate();
}

bool WindowControlService::isVisible() const { return _window && _window->isVisible(); }
bool WindowControlService::isFocused() const { return _window && _window->isActive(); }

void WindowControlService::setTitle(const QString& title) {
  if (!_window) throw host::ServiceError("no window");
  _window->setTitle(title);
}

QString WindowControlService::title() const { return _window ? _window->title() : QString(); }
QRect WindowControlService::geometry() const { return _window ? _window->geometry() : QRect(); }
QSize WindowControlService::minimumSize() const { return _window ? _window->minimumSize() : QSize(); }

// Skips the close request: the host wires _onDestroy to exitProcess(0), so the app's exit handler
// is not asked.
void WindowControlService::destroy() {
  if (_window) _window->hide();
  if (_onDestroy) _onDestroy();
}

bool WindowControlService::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _window) {
    switch (event->type()) {
      case QEvent::Close:
        // The window never closes by itself: with interception on the app hears of it,
        // otherwise it is an exit request.
        event->ignore();
        if (_preventClose) {
          _listeners.notify(Event::close);
        } else if (_onCloseRequest) {
          _onCloseRequest();
        }
        // Swallows the event, so the window itself never handles the close.
        return true;
      case QEvent::WindowStateChange: {
        // The new state is compared with the last one, and minimised and maximised are tested
        // first: going from minimised to maximised reports maximize, not restore, while going from
        // maximised to normal reports unmaximize.
        const Qt::WindowStates now = _window->windowStates();
        if (now & Qt::WindowMinimized)
          _listeners.notify(Event::minimize);
        else if (now & Qt::WindowMaximized)
          _listeners.notify(Event::maximize);
        else if (_lastState & Qt::WindowMinimized)
          _listeners.notify(Event::restore);
        else if (_lastState & Qt::WindowMaximized)
          _listeners.notify(Event::unmaximize);
        _lastState = now;
        break;
      }
      case QEvent::Resize:
        _listeners.notify(Event::resize);
        break;
      case QEvent::Move:
        _listeners.notify(Event::move);
        break;
      default:
        break;
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace runner
