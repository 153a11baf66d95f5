/*
 * Keeps the home page's state in step with the node, the window's width and the open conversation.
 * Node changes, list requests and layout or selection changes all lead to scheduleRefresh(), which
 * merges them into one queued refresh() of the list and the status. An open conversation is
 * tracked in _openId for the wide layout's pane, or in _pageKey for a chat page pushed in the
 * narrow one. Startup work waits in _start() until both the view and the node exist, then runs
 * once.
 */
#include "home_page.h"

#include <QNetworkInterface>
#include <QQuickWindow>
#include <cmath>

#include "async.h"
#include "dialog_layer.h"
#include "home_menus.h"
#include "ignore.h"
#include "machine_name.h"
#include "node/chat_node.h"
#include "notices.h"
#include "routes.h"
#include "scopes.h"
#include "update_dialog.h"
#include "view_tree.h"
#include "wire/identity.h"

namespace home_page {

// A NaN or infinite width counts as narrow, so a page not yet laid out does not switch to the
// two-pane layout.
bool isWide(double width) { return std::isfinite(width) && width >= kWideFrom; }

double sidebarWidth(double width) {
  return std::isfinite(width) && width >= kWideSidebarFrom ? kWideSidebarWidth : kSidebarWidth;
}

// Without a node, or for a peer it does not know, the fingerprint of the id stands in for the
// name, so the caller has a label either way.
QString personName(ChatNode* node, const QString& peerId) {
  if (node != nullptr)
    if (PeerPtr peer = node->peer(peerId)) return peer->contact().name;
  return identity::fingerprint(peerId);
}

void notice(QQuickItem* view, const QString& text) {
  if (view == nullptr || view->window() == nullptr) return;
  if (auto* host = qobject_cast<NoticeHost*>(scopes::noticeHostOf(view))) host->show(text);
}

// Runs the work once per turn of the event loop however often it is asked for: three calls in a
// row give one run. The flag is held by reference and must live as long as the owner; if the owner
// is destroyed first, the queued call is dropped.
void queueOnce(QObject* owner, bool& queued, std::function<void()> run) {
  if (queued) return;
  queued = true;
  QMetaObject::invokeMethod(
      owner,
      [&queued, run = std::move(run)] {
        // Reset before running, so a request made during the run queues another pass instead of
        // being lost.
        queued = false;
        run();
      },
      Qt::QueuedConnection);
}

namespace {
std::optional<QString>& machineNameSlot() {
  static std::optional<QString> name;
  return name;
}
}  // namespace

// The default name is looked up on first use and kept for the life of the process.
QString machineName() {
  std::optional<QString>& slot = machineNameSlot();
  if (!slot) slot = app_main::tenMayMacDinh();
  return *slot;
}

// An empty optional clears the slot, so the next machineName() looks the name up again.
void setMachineNameForTesting(std::optional<QString> name) { machineNameSlot() = std::move(name); }

}  // namespace home_page

HomePageState::HomePageState(QObject* parent)
    : NodeViewModel(parent),
      _chatController(new ChatViewController(this)),
      _list(new HomeListState(this)),
      _status(new HomeStatus(this)),
      _actions(new HomePageActions(*this)) {
  // Both links end in the same queued refresh, but only a node change moves the counter. A new tab
  // or filter therefore does not look like changed data to the search cache.
  connect(this, &NodeViewModel::nodeChanges, this, &HomePageState::noteChange);
  connect(_list, &HomeListState::refreshWanted, this, &HomePageState::scheduleRefresh);
}

// QObject would drop these connections only after this class's members are gone. Ending them here
// keeps a late signal from reaching destroyed state.
HomePageState::~HomePageState() {
  QObject::disconnect(_closedSub);
  QObject::disconnect(_openSub);
  QObject::disconnect(_frameSub);
  QObject::disconnect(_pageSub);
}

// Drops the link to the previous node first, so its shutdown can no longer close a prompt in this
// window.
void HomePageState::nodeSet() {
  QObject::disconnect(_closedSub);
  // The node stops on the way out: a welcome prompt still open is answered "later", so
  // its flow ends while the loop still runs.
  if (ChatNode* chat = chatNode())
    _closedSub = connect(chat, &ChatNode::changesClosed, this, &HomePageState::_closeWelcome);
  _start();
  scheduleRefresh();
}

void HomePageState::setOpenRequests(QObject* source) {
  if (_openRequests == source) return;
  QObject::disconnect(_openSub);
  _openRequests = source;
  // The source may be any QObject, so the signal is looked up by name at run time. A source
  // without it is stored but not connected.
  if (source != nullptr && source->metaObject()->indexOfSignal("openRequested(QString)") >= 0) {
    _openSub = connect(source, SIGNAL(openRequested(QString)), this, SLOT(_onOpenRequest(QString)));
  }
  emit openRequestsChanged();
}

void HomePageState::setWidth(double width) {
  if (_width == width) return;
  // The old layout is read before _width changes, so the two can be compared. A resize that
  // crosses no threshold emits nothing.
  const bool wasWide = wide();
  const double sidebar = sidebarWidth();
  _width = width;
  if (wasWide != wide() || sidebar != sidebarWidth()) {
    emit layoutChanged();
    if (wasWide != wide()) scheduleRefresh();  // rows are selected only in the wide layout
  }
  // Growing to wide turns a pushed chat page into the side pane. There is no counterpart for
  // shrinking here: _openId stays as it is.
  if (!wasWide && wide()) _movePageIntoPane();
}

void HomePageState::_movePageIntoPane() {
  if (!_pageKey) return;
  const QString key = *_pageKey;
  // The link is cut before popToHome(), whose depth change would otherwise run the handler set in
  // open(). The key was copied above because this clears it.
  _pageKey.reset();
  QObject::disconnect(_pageSub);
  Routes* routes = view() != nullptr ? Routes::of(view()) : nullptr;
  // Only a chat page lying directly on the home page is moved; with another page involved, the
  // stack is left alone.
  if (routes == nullptr || routes->depth() != 2 || routes->pages().value(0) != home_page::kChatViewPage) return;
  routes->popToHome();
  _setOpenId(key);
}

// Measures the whole window rather than the page's own width, and counts as narrow while there is
// no window.
bool HomePageState::windowWide() const {
  QQuickWindow* window = view() != nullptr ? view()->window() : nullptr;
  return window != nullptr && home_page::isWide(window->width());
}

void HomePageState::_start() {
  // Returning early leaves _started unset, so a later call can still start the page once both view
  // and node are there.
  if (_started || view() == nullptr || chatNode() == nullptr) return;
  _started = true;
  // The discovery grace period.
  _graceTimer = std::make_unique<timing::Timer>(timing::defaultClock());
  connect(_graceTimer.get(), &timing::Timer::timeout, _list, &HomeListState::endGrace);
  _graceTimer->start(home_page::kGraceMs, false);
  _loadAddresses();
  _maybeCheckForUpdates();
  // The welcome prompt, after the first frame.
  auto runWelcome = [this] {
    // Frames already queued when the connection is cut are still delivered, so this flag is what
    // keeps the welcome to a single run.
    if (_welcomed) return;
    _welcomed = true;
    QObject::disconnect(_frameSub);
    home_page::launch(_actions, std::function<QCoro::Task<void>(HomePageActions*)>(
                                    [](HomePageActions* actions) { return actions->welcome(); }));
  };
  if (QQuickWindow* window = view()->window()) {
    // The swap can be signalled from the render thread; the queued connection brings the work back
    // to this object's thread. The update() that follows requests a frame, as an idle window might
    // not draw another.
    _frameSub = connect(window, &QQuickWindow::frameSwapped, this, runWelcome, Qt::QueuedConnection);
    window->update();
  } else {
    // Before the page is in a window, this waits for one, ignores null, then replaces itself with
    // the frame connection.
    _frameSub = connect(view(), &QQuickItem::windowChanged, this, [this, runWelcome](QQuickWindow* window) {
      if (window == nullptr) return;
      QObject::disconnect(_frameSub);
      _frameSub = connect(window, &QQuickWindow::frameSwapped, this, runWelcome, Qt::QueuedConnection);
      window->update();
    });
  }
}

void HomePageState::_loadAddresses() {
  // Loaded once per page.
  ignore::call("a page without the addresses shows none",
               [this] { _addresses = home_menus::reachableAddresses(QNetworkInterface::allAddresses()); });
}

void HomePageState::_maybeCheckForUpdates() {
  ChatNode* chat = chatNode();
  if (chat == nullptr) return;
  const AppSettings& settings = chat->settings();
  // The settings are read once at start: switching the automatic check on later does not start
  // this timer.
  if (!settings.autoCheckUpdates || settings.updateUrl.trimmed().isEmpty()) return;
  _updateTimer = std::make_unique<timing::Timer>(timing::defaultClock());
  connect(_updateTimer.get(), &timing::Timer::timeout, this, [this] {
    if (!inWindow()) return;
    // Weak pointers, because the page or the node may go before the guarded task gets to use them.
    QPointer<ChatNode> node(chatNode());
    QPointer<QQuickItem> page(view());
    async::guard(QStringLiteral("kiểm tra cập nhật"), [node, page]() -> QCoro::Task<void> {
      if (node) co_await update_ui::checkForUpdates(page, node, true);
    });
  });
  _updateTimer->start(home_page::kUpdateCheckMs, false);
}

void HomePageState::_closeWelcome() {
  QQuickWindow* window = view() != nullptr ? view()->window() : nullptr;
  if (window == nullptr) return;
  // Searches every dialog layer in the window but closes only the dialog named "welcomeDialog";
  // others stay open.
  const QList<DialogLayer*> layers = window->contentItem()->findChildren<DialogLayer*>();
  for (DialogLayer* layer : layers)
    for (QQuickItem* dialog : layer->openDialogs())
      if (dialog->objectName() == QLatin1String("welcomeDialog"))
        QMetaObject::invokeMethod(dialog, "close", Q_ARG(QVariant, QVariant(false)));
}

void HomePageState::noteChange() {
  // Counted at once, not in the queued refresh: three changes before the next turn move the
  // counter by three but cause one refresh.
  ++_changeCounter;
  scheduleRefresh();
}

void HomePageState::scheduleRefresh() {
  home_page::queueOnce(this, _refreshQueued, [this] { refresh(); });
}

void HomePageState::refresh() {
  ChatNode* chat = chatNode();
  if (chat == nullptr) return;
  ++_refreshCount;
  // The narrow layout passes an empty key because no conversation is shown beside the list, even
  // if _openId still holds one.
  _list->refresh(*chat, wide() ? _openId.value_or(QString()) : QString(), _changeCounter);
  _status->refresh(*chat);
}

void HomePageState::_setOpenId(std::optional<QString> id) {
  if (_openId == id) return;
  _openId = std::move(id);
  emit openIdChanged();
  scheduleRefresh();
}

// Clears the pane only if it shows this very conversation, so acting on another one leaves the
// open chat in place.
void HomePageState::closeIfOpen(const QString& key) {
  if (inWindow() && _openId == key) _setOpenId(std::nullopt);
}

void HomePageState::open(const QString& key, bool wideLayout) {
  ChatNode* chat = chatNode();
  if (chat == nullptr || key.isEmpty()) return;
  // Marked read before the layout is considered, so it happens even if no page can be pushed
  // afterwards.
  chat->markRead(key);
  if (wideLayout) {
    _setOpenId(key);
    return;
  }
  Routes* routes = view() != nullptr ? Routes::of(view()) : nullptr;
  if (routes == nullptr) return;
  // Going home first puts the chat page at depth 2, which the handler below and
  // _movePageIntoPane() rely on. The old link is cleared before the push so it cannot describe the
  // new page.
  routes->popToHome();
  QObject::disconnect(_pageSub);
  _pageKey.reset();
  if (!routes->push(home_page::kChatViewPage,
                    {{QStringLiteral("conversationId"), key}, {QStringLiteral("showBack"), true}}))
    return;
  // Set only after a successful push; a refused one leaves no key that a later widening could move
  // into the pane.
  _pageKey = key;
  // Any other page on top, or going back, ends the link between the page and the pane.
  _pageSub = connect(routes, &Routes::depthChanged, this, [this, routes] {
    if (routes->depth() == 2) return;
    _pageKey.reset();
    QObject::disconnect(_pageSub);
  });
}

void HomePageState::_onOpenRequest(const QString& key) {
  if (!inWindow()) return;
  open(key, windowWide());
}

void HomePageState::ctrlF() {
  // In the wide layout with a conversation open, the shortcut goes to the chat; otherwise the
  // list's search field is asked to take focus.
  if (windowWide() && _openId)
    _chatController->notify();
  else
    emit searchFocusRequested();
}

void HomePageState::toast(const QString& text) { home_page::notice(view(), text); }

// Climbs from the given view to the nearest ancestor whose "homeState" property holds a page
// state, so nested items need no reference of their own. Outside a home page it finds null, and
// open() and menu() then do nothing.
HomePageState* HomeActionsHelper::stateOf(const QObject* view) {
  for (const QObject* o = view; o != nullptr; o = view_tree::parentOf(o))
    if (auto* state = o->property("homeState").value<HomePageState*>()) return state;
  return nullptr;
}

void HomeActionsHelper::open(QObject* view, const QString& key) const {
  if (HomePageState* state = stateOf(view)) state->open(key, state->wide());
}

void HomeActionsHelper::menu(QObject* view, const QString& key, double x, double y) const {
  if (HomePageState* state = stateOf(view)) state->actions()->conversationMenu(key, x, y);
}
