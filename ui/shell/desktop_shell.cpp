#include "desktop_shell.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <algorithm>
#include <cmath>

#include "app_host.h"
#include "async.h"
#include "guarded.h"
#include "ignore.h"
#include "lock_gate.h"
#include "mobile_support.h"
#include "records/models.h"
#include "shell_node.h"
#include "sounds.h"
#include "store/app_log.h"

namespace desktop_shell {

bool startHidden = false;
std::optional<QString> openConversation;

namespace {

struct ModuleState {
  std::unique_ptr<ForegroundEvents> foreground;
  async::Completion<void> startHiddenSettled;
  QList<host::TrayIcon::MenuItem> trayMenu;
  // Whether the tray icon was made: without it, closing the window is the only way out.
  bool trayShown = false;
};

ModuleState& module() {
  static ModuleState* s = new ModuleState;  // outlives every static: hooks may run at exit
  return *s;
}

host::WindowControl* window() { return app_host::services().windowControl; }
host::TrayIcon* tray() { return app_host::services().tray; }
host::Notifier* notifier() { return app_host::services().notifications; }

// A notification through the host; raises when there is no notifier.
QCoro::Task<quint32> showNotice(QString title, QString body, std::function<void()> onClick, quint32 replaces = 0) {
  host::Notifier* n = notifier();
  if (n == nullptr) throw host::ServiceError("no notifier");
  co_return co_await n->show(std::move(title), std::move(body), std::move(onClick), replaces);
}

QCoro::Task<void> readyWindow(host::WindowControl& w);
void setUpTray();

void closeNotice(quint32 id) {
  ignore::call("a notice that stays open is closed by the desktop in its time", [id] {
    if (host::Notifier* n = notifier()) n->close(id);
  });
}

}  // namespace

ForegroundEvents* appForeground() {
  if (!module().foreground) module().foreground = std::make_unique<ForegroundEvents>();
  return module().foreground.get();
}

void notifyAppForeground() { emit appForeground()->foreground(); }

QCoro::Task<bool> appIsVisible() {
  host::WindowControl* w = window();
  if (w == nullptr) co_return true;
  try {
    if (!w->isVisible()) co_return false;
    co_return w->isFocused();
  } catch (...) {
    co_return true;
  }
}

void setOpenConversation(const QString& id) {
  openConversation = id;
  mobile_support::clearMobileNotificationsFor(id);
}

void clearOpenConversation(const QString& id) {
  if (openConversation == id) openConversation.reset();
}

bool shouldSoundForMessage(const ShellNode& node, const ChatItem& item, bool visible,
                           const std::optional<QString>& openId) {
  const AppSettings& s = const_cast<ShellNode&>(node).settings();
  if (!s.notifications || !s.messageSound) return false;
  if (item.out() || item.system()) return false;
  if (node.isMuted(item.peer())) return false;
  if (node.isBlocked(item.author().value_or(item.peer()))) return false;
  const std::shared_ptr<CallSession> call = node.currentCall();
  if (call && call->state != CallState::ended) return false;
  return !(visible && openId == item.peer());
}

QSize clampWindowSize(QSize size) {
  if (size.width() <= 0 || size.height() <= 0) return {1100, 720};
  return {std::max(420, std::min(1100, size.width() - 40)), std::max(520, std::min(720, size.height() - 80))};
}

QSize startupWindowSize() {
  host::DisplayInfo* display = app_host::services().displayInfo;
  const QList<host::DisplayInfo::Display> displays =
      display != nullptr ? display->displays() : QList<host::DisplayInfo::Display>{};
  if (displays.isEmpty()) return {1100, 720};
  const auto& first = displays.first();
  double ratio = first.devicePixelRatio;
  if (!std::isfinite(ratio) || ratio <= 0) ratio = 1;
  return clampWindowSize(QSize(static_cast<int>(first.physicalSize.width() / ratio),
                               static_cast<int>(first.physicalSize.height() / ratio)));
}

void settleStartHidden(bool hidden) {
  if (hidden) startHidden = true;
  module().startHiddenSettled.complete();
}

QCoro::Task<void> initDesktopShell() {
  host::WindowControl* w = window();
  if (w != nullptr) co_await readyWindow(*w);
  ignore::call("the app goes on without desktop notices", [] {
    if (host::Notifier* n = notifier()) n->setup(kTitle);
  });
  setUpTray();
}

namespace {

QCoro::Task<void> readyWindow(host::WindowControl& w) {
  w.ensureInitialized();
  host::WindowControl::ReadyToShowOptions options;
  options.size = startupWindowSize();
  options.center = true;
  options.minimumSize = QSize(420, 520);
  options.title = kTitle;
  // The window is shown once start-up knows whether the settings ask to start minimised;
  // with that setting it stays hidden (the host's first frame does not show it either).
  async::Completion<void> settled = module().startHiddenSettled;
  w.waitUntilReadyToShow(options, [settled] {
    async::guard(QStringLiteral("hiện cửa sổ"), [settled]() -> QCoro::Task<void> {
      co_await settled.wait();
      host::WindowControl* w = window();
      if (w == nullptr) co_return;
      try {
        if (startHidden) {
          w->hide();
        } else {
          w->show();
          w->focus();
        }
      } catch (...) {
        ignore::caught("the window keeps the state the desktop gave it");
      }
    });
  });
  w.setPreventClose(true);
  co_return;
}

void setUpTray() {
  host::TrayIcon* t = tray();
  if (t == nullptr) return;  // the app goes on without a tray icon; closing the window then ends it
  try {
    const QString assets = app_host::current() != nullptr ? app_host::current()->assetsDir() : QString();
    t->setIcon(QDir(assets).filePath(QStringLiteral("assets/tray_icon.ico")), kTrayIconSize);
    module().trayMenu =
        t->setMenu({{QStringLiteral("show"), QCoreApplication::translate("desktop_shell", "Mở Tessaro")},
                    {QString(), QString()},
                    {QStringLiteral("quit"), QCoreApplication::translate("desktop_shell", "Thoát Tessaro")}});
    t->setToolTip(kTitle);
    module().trayShown = true;
  } catch (...) {
    ignore::caught("the app goes on without a tray icon; closing the window then ends it");
    module().trayShown = false;
  }
}

}  // namespace

QCoro::Task<void> bringWindowToFront() {
  host::WindowControl* w = window();
  if (w == nullptr) co_return;
  ignore::call("the window keeps the state the desktop gave it", [w] {
    w->show();
    w->focus();
  });
  co_return;
}

NoticeText messageNotice(const ShellNode& node, const ChatItem& item) {
  NoticeText notice;
  const QString conversation = item.peer();
  if (models::isGroupConversation(conversation)) {
    notice.title = node.groupName(conversation.mid(2)).value_or(QCoreApplication::translate("desktop_shell", "Nhóm"));
    const QString content =
        item.file() != nullptr ? QStringLiteral("📎 ") + item.file()->name : item.text().value_or(QString());
    notice.body = item.author() ? node.memberName(*item.author()) + QStringLiteral(": ") + content : content;
  } else {
    notice.title = node.peerName(conversation).value_or(QCoreApplication::translate("desktop_shell", "Tin nhắn mới"));
    notice.body = item.file() != nullptr
                      ? QCoreApplication::translate("desktop_shell", "📎 Muốn gửi tệp ") + item.file()->name
                      : item.text().value_or(QString());
  }
  notice.body = clipNoticeBody(notice.body);
  return notice;
}

QString clipNoticeBody(const QString& body) {
  if (body.size() <= kMaxNoticeBody) return body;
  qsizetype cut = kMaxNoticeBody;
  // Never half of a character written as a surrogate pair.
  if (body.at(cut - 1).isHighSurrogate() && body.at(cut).isLowSurrogate()) --cut;
  return body.left(cut) + QStringLiteral("…");
}

QString badgeTitle(int unread) {
  return unread < 1 ? kTitle : QStringLiteral("(") + QString::number(unread) + QStringLiteral(") ") + kTitle;
}

QString badgeTooltip(int unread) {
  return unread < 1 ? kTitle
                    : kTitle + QStringLiteral(" · ") + QString::number(unread) +
                          QCoreApplication::translate("desktop_shell", " tin chưa đọc");
}

const QList<host::TrayIcon::MenuItem>& trayMenu() { return module().trayMenu; }

bool hasTray() { return module().trayShown; }

void resetForTesting() {
  startHidden = false;
  openConversation.reset();
  module().startHiddenSettled = async::Completion<void>();
  module().trayMenu.clear();
  module().trayShown = false;
}

}  // namespace desktop_shell

// ---- DesktopShell ----

DesktopShell::DesktopShell(ShellNode* node, timing::Clock& clock, QObject* parent)
    : QObject(parent), _node(node), _clock(clock) {
  _subscriptions << connect(node, &ShellNode::callEvent, this, &DesktopShell::_onCall);
  const host::NativeServices& services = app_host::services();
  QPointer<DesktopShell> self(this);
  if (services.windowControl != nullptr)
    _windowListener = services.windowControl->addListener([self](host::WindowControl::Event event) {
      if (self) self->_onWindowEvent(event);
    });
  if (services.tray != nullptr)
    _trayListener = services.tray->addListener([self](host::TrayIcon::EventKind kind, int number) {
      if (self) self->_onTrayEvent(kind, number);
    });
  _subscriptions << connect(node, &ShellNode::incoming, this, [this](const ChatItem& item) {
    QPointer<DesktopShell> self(this);
    async::guard(QStringLiteral("báo tin nhắn mới"), [self, item]() -> QCoro::Task<void> {
      if (self) co_await self->_notify(item);
    });
  });
  _subscriptions << connect(node, &ShellNode::changes, this, &DesktopShell::_updateBadge);
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    _subscriptions << connect(app, &QGuiApplication::applicationStateChanged, this,
                              &DesktopShell::onApplicationStateChanged);
}

DesktopShell::~DesktopShell() {
  const host::NativeServices& services = app_host::services();
  if (_windowListener != 0 && services.windowControl != nullptr)
    services.windowControl->removeListener(_windowListener);
  if (_trayListener != 0 && services.tray != nullptr) services.tray->removeListener(_trayListener);
  _stopRingTimer();
  _clearCallNotice();
  for (const QMetaObject::Connection& c : _subscriptions) QObject::disconnect(c);
}

void DesktopShell::onApplicationStateChanged(Qt::ApplicationState state) {
  if (state != Qt::ApplicationActive) return;
  ShellNode* node = _node;
  async::guard(QStringLiteral("làm mới mạng"), [node]() -> QCoro::Task<void> { co_await node->refreshNetwork(); });
  desktop_shell::notifyAppForeground();
}

void DesktopShell::_onWindowEvent(host::WindowControl::Event event) {
  using Event = host::WindowControl::Event;
  switch (event) {
    case Event::close: {
      QPointer<DesktopShell> self(this);
      app_main::runGuarded([self]() -> QCoro::Task<void> {
        if (self) co_await self->_onClose();
      });
      break;
    }
    case Event::focus:
    case Event::restore:
      desktop_shell::notifyAppForeground();
      break;
    default:
      break;
  }
}

QCoro::Task<void> DesktopShell::_onClose() {
  if (_quitting) co_return;
  QPointer<DesktopShell> self(this);
  if (!desktop_shell::hasTray()) {
    // Hidden without a tray icon, the window could never come back nor the app be quit:
    // closing it ends the app through the exit sequence.
    if (host::Host* h = app_host::current()) {
      _quitting = true;
      h->requestExit();
      co_return;
    }
  }
  host::WindowControl* w = desktop_shell::window();
  if (w == nullptr) throw host::ServiceError("no window control");
  w->hide();  // a failure reaches start-up's guard
  if (_node->settings().lockWhenHidden) {
    if (auto* gate = qobject_cast<LockGateState*>(lock_gate::key().state.data())) gate->lock();
  }
  if (_closeNoticeShown) co_return;
  _closeNoticeShown = true;
  co_await ignore::task("the notice is a courtesy, not tried again", [] {
    std::function<void()> noClick;
    return desktop_shell::showNotice(tr("Tessaro vẫn đang chạy"),
                                     tr("Bạn vẫn nhận được tin nhắn. Mở lại hoặc thoát từ biểu tượng ở khay hệ thống."),
                                     std::move(noClick));
  });
  Q_UNUSED(self);
}

void DesktopShell::_onTrayEvent(host::TrayIcon::EventKind kind, int number) {
  using Kind = host::TrayIcon::EventKind;
  QPointer<DesktopShell> self(this);
  switch (kind) {
    case Kind::leftDown:
      async::guard(QStringLiteral("hiện cửa sổ"), [self]() -> QCoro::Task<void> {
        if (self) co_await self->_showWindow();
      });
      break;
    case Kind::rightDown:
      ignore::call("a menu that does not open is clicked again", [] {
        if (host::TrayIcon* t = desktop_shell::tray()) t->popUpMenu();
      });
      break;
    case Kind::menuItem: {
      const auto& menu = desktop_shell::trayMenu();
      const auto it =
          std::find_if(menu.begin(), menu.end(), [number](const auto& item) { return item.number == number; });
      if (it == menu.end()) break;
      if (it->key == QLatin1String("show")) {
        async::guard(QStringLiteral("hiện cửa sổ"), [self]() -> QCoro::Task<void> {
          if (self) co_await self->_showWindow();
        });
      } else if (it->key == QLatin1String("quit")) {
        app_main::runGuarded([self]() -> QCoro::Task<void> {
          if (self) co_await self->_quit();
        });
      }
      break;
    }
    default:
      break;
  }
}

QCoro::Task<void> DesktopShell::_quit() {
  if (_quitting) co_return;
  _quitting = true;
  QPointer<DesktopShell> self(this);
  _stopRingTimer();
  co_await _node->stop();
  ignore::call("the app is quitting; the desktop removes the icon with it", [] {
    if (host::TrayIcon* t = desktop_shell::tray()) t->remove();
  });
  host::WindowControl* w = desktop_shell::window();
  if (w == nullptr) co_return;
  w->setPreventClose(false);
  w->destroy();
  Q_UNUSED(self);
}

void DesktopShell::_updateBadge() {
  const int n = _node->totalUnread();
  if (n == _lastBadgeCount) return;
  _lastBadgeCount = n;
  ignore::call("the count shows again with the next change", [n] {
    if (host::WindowControl* w = desktop_shell::window()) w->setTitle(desktop_shell::badgeTitle(n));
    if (host::TrayIcon* t = desktop_shell::tray()) t->setToolTip(desktop_shell::badgeTooltip(n));
  });
}

QCoro::Task<void> DesktopShell::_notify(ChatItem item) {
  if (!_node->settings().notifications) co_return;
  QPointer<DesktopShell> self(this);
  const bool visible = co_await desktop_shell::appIsVisible();
  if (!self) co_return;
  if (desktop_shell::shouldSoundForMessage(*_node, item, visible, desktop_shell::openConversation))
    sounds::appSounds().playMessage();
  bool inFront = false;
  try {
    host::WindowControl* w = desktop_shell::window();
    inFront = w != nullptr && w->isVisible() && w->isFocused();
  } catch (...) {
    inFront = false;
  }
  if (inFront) co_return;
  const desktop_shell::NoticeText notice = desktop_shell::messageNotice(*_node, item);
  const QString conversation = item.peer();
  // Named first: g++ 12 destroys a lambda temporary inside a co_await expression twice.
  std::function<void()> onClick = [self, conversation] {
    async::guard(QStringLiteral("mở cuộc trò chuyện"), [self, conversation]() -> QCoro::Task<void> {
      if (!self) co_return;
      co_await self->_showWindow();
      if (self) emit self->openRequested(conversation);
    });
  };
  co_await ignore::task("the message is in the list whether or not its notice shows",
                        [&] { return desktop_shell::showNotice(notice.title, notice.body, std::move(onClick)); });
}

void DesktopShell::_onCall(const CallEvent& event) {
  switch (event.kind) {
    case CallEventKind::incoming:
      if (event.call) _ring(event.call);
      break;
    case CallEventKind::accepted:
    case CallEventKind::ended:
      _stopRingTimer();
      _clearCallNotice();
      break;
    default:
      break;
  }
}

void DesktopShell::_ring(const std::shared_ptr<CallSession>& call) {
  const QString title = _node->memberName(call->peer);
  const QString body = call->media == CallMedia::video ? tr("Cuộc gọi video đến") : tr("Cuộc gọi thoại đến");
  QPointer<DesktopShell> self(this);
  async::guard(QStringLiteral("hiện cửa sổ"), [self]() -> QCoro::Task<void> {
    if (self) co_await self->_showWindow();
  });
  auto show = [self, title, body] {
    async::guard(QStringLiteral("báo cuộc gọi"), [self, title, body]() -> QCoro::Task<void> {
      if (self) co_await self->_showCallNotice(title, body);
    });
  };
  show();
  _stopRingTimer();
  _ringTimer = std::make_unique<timing::Timer>(_clock);
  const QString cid = call->cid;
  connect(_ringTimer.get(), &timing::Timer::timeout, this, [this, cid, show] {
    const std::shared_ptr<CallSession> current = _node->currentCall();
    if (current && current->cid == cid && current->state == CallState::ringing)
      show();
    else
      _stopRingTimer();
  });
  _ringTimer->start(desktop_shell::kRingRepeatMs, true);
}

void DesktopShell::_stopRingTimer() {
  if (!_ringTimer) return;
  _ringTimer->stop();
  // A slot of the timer may be running: delete it later.
  _ringTimer.release()->deleteLater();
}

QCoro::Task<void> DesktopShell::_showCallNotice(QString title, QString body) {
  QPointer<DesktopShell> self(this);
  const quint64 generation = _callNoticeGeneration;
  const quint32 replaces = _callNotice.value_or(0);
  quint32 id = 0;
  std::function<void()> onClick = [self] {
    async::guard(QStringLiteral("hiện cửa sổ"), [self]() -> QCoro::Task<void> {
      if (self) co_await self->_showWindow();
    });
  };
  try {
    id = co_await desktop_shell::showNotice(title, body, std::move(onClick), replaces);
  } catch (...) {
    co_return;  // nothing changes
  }
  if (!self || self->_callNoticeGeneration != generation) {
    // The call was answered or ended while the notice was on its way.
    desktop_shell::closeNotice(id);
    co_return;
  }
  const std::optional<quint32> previous = std::exchange(self->_callNotice, id);
  if (previous && *previous != id) desktop_shell::closeNotice(*previous);
}

void DesktopShell::_clearCallNotice() {
  ++_callNoticeGeneration;
  const std::optional<quint32> taken = std::exchange(_callNotice, std::nullopt);
  if (taken) desktop_shell::closeNotice(*taken);
}

QCoro::Task<void> DesktopShell::_showWindow() {
  host::WindowControl* w = desktop_shell::window();
  if (w == nullptr) co_return;
  ignore::call("the window keeps the state the desktop gave it", [w] {
    w->show();
    w->focus();
  });
  co_return;
}
