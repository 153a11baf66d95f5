#pragma once
// The home page: its frame (the layout decisions for the window's width, the open
// conversation, the discovery grace period, the quiet update check and the welcome
// prompt) over three regions: the list (home_list.h: tab, search text, filter, the
// conversation list), the status (home_status.h: banners, status line, own identity,
// badges) and the actions (home_actions.h: menus and dialogs). HomePage.qml lays it out.
//
// Everything shown is recomputed from the node's queries; a change of the node, of the
// tab, the filter or the search text asks for one refresh, and every request of one turn
// of the event loop comes to a single refresh. The conversation list is a model changed
// in place (ConversationListModel).
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <memory>
#include <optional>
#include <qcorotask.h>

#include "chat_view.h"
#include "guarded.h"
#include "home_actions.h"
#include "home_dialogs.h"
#include "home_list.h"
#include "home_status.h"
#include "node_view_model.h"
#include "timing.h"

class ChatNode;

namespace home_page {
inline constexpr double kWideFrom = 900;
inline constexpr double kWideSidebarFrom = 1200;
inline constexpr double kRailWidth = 80;
inline constexpr double kSidebarWidth = 328;
inline constexpr double kWideSidebarWidth = 352;
inline constexpr qint64 kGraceMs = 30'000;
inline constexpr qint64 kUpdateCheckMs = 20'000;
inline const QString kRunningVersion = QStringLiteral("0.30.2");
inline const QString kChatViewPage = QStringLiteral("conversation/ChatView.qml");

// At least 900 px (a width that is not a number is narrow).
bool isWide(double width);
// 352 from 1200 px, else 328.
double sidebarWidth(double width);

// What the home page and its panes share.
// The contact name of the peer entry, else the id's fingerprint.
QString personName(ChatNode* node, const QString& peerId);
// The short notice at the bottom of the window, while the view is shown.
void notice(QQuickItem* view, const QString& text);
// Calls `run` once on a later turn of the event loop however often it is asked before
// then (`queued` is the owner's flag; nothing runs once the owner is gone).
void queueOnce(QObject* owner, bool& queued, std::function<void()> run);
// Runs the action guarded, unless the owner is gone by the time it starts.
template <typename Owner>
void launch(Owner* owner, std::function<QCoro::Task<void>(Owner*)> action) {
  QPointer<Owner> self(owner);
  app_main::runGuarded([self, action = std::move(action)]() -> QCoro::Task<void> {
    if (!self) co_return;
    co_await action(self.data());
  });
}

// The machine's default display name (main::tenMayMacDinh), once per process; tests
// may set it.
QString machineName();
void setMachineNameForTesting(std::optional<QString> name);
}  // namespace home_page

// The frame of the home page: the layout for the window's width, the open conversation,
// the start of the page (discovery grace period, quiet update check, welcome prompt) and
// one refresh of its regions per turn of the event loop. The regions are parts of their
// own: `list` (HomeListState), `status` (HomeStatus) and `actions` (HomePageActions).
// The view is the page: context of dialogs and menus, and where the window's width is
// read; the page acts while it lies in a window (also under the lock curtain).
class HomePageState : public NodeViewModel {
  Q_OBJECT
  QML_ELEMENT
  // An object with a signal openRequested(QString key) (the desktop shell's stream of
  // conversations to open), optional.
  Q_PROPERTY(QObject* openRequests READ openRequests WRITE setOpenRequests NOTIFY openRequestsChanged)
  // The width the page has (the layout's decision).
  Q_PROPERTY(double width READ width WRITE setWidth NOTIFY layoutChanged)
  Q_PROPERTY(bool wide READ wide NOTIFY layoutChanged)
  Q_PROPERTY(double sidebarWidth READ sidebarWidth NOTIFY layoutChanged)
  Q_PROPERTY(double railWidth READ railWidth CONSTANT)
  Q_PROPERTY(QString openId READ openId NOTIFY openIdChanged)
  Q_PROPERTY(ChatViewController* chatController READ chatController CONSTANT)
  Q_PROPERTY(HomeListState* list READ list CONSTANT)
  Q_PROPERTY(HomeStatus* status READ status CONSTANT)
  Q_PROPERTY(HomePageActions* actions READ actions CONSTANT)

 public:
  explicit HomePageState(QObject* parent = nullptr);
  ~HomePageState() override;

  QObject* openRequests() const { return _openRequests; }
  void setOpenRequests(QObject* source);
  double width() const { return _width; }
  void setWidth(double width);
  bool wide() const { return home_page::isWide(_width); }
  double sidebarWidth() const { return home_page::sidebarWidth(_width); }
  double railWidth() const { return home_page::kRailWidth; }
  QString openId() const { return _openId.value_or(QString()); }
  ChatViewController* chatController() const { return _chatController; }
  HomeListState* list() const { return _list; }
  HomeStatus* status() const { return _status; }
  HomePageActions* actions() const { return _actions; }

  const QStringList& addresses() const { return _addresses; }
  bool updateCheckScheduled() const { return _updateTimer != nullptr && _updateTimer->isActive(); }
  // How many refreshes ran (each request of one loop turn comes to one).
  int refreshCount() const { return _refreshCount; }

  // Recomputes every region from the node now (a queued refresh does this once per turn).
  void refresh();
  // Asks for the refresh of this turn of the loop.
  void scheduleRefresh();
  // The node changed in a way the page made itself (pin, mute, delete): as a change event.
  void noteChange();
  // Whether the window is at least 900 px wide.
  bool windowWide() const;
  // The page lies in a window.
  bool pageShown() const { return inWindow(); }

  // ---- what the view calls ----
  // Opens the conversation; `wide` is the layout's decision.
  Q_INVOKABLE void open(const QString& key, bool wide);
  // The conversation shown beside the list closes, when it is that one and the page is shown.
  void closeIfOpen(const QString& key);
  // The shortcuts.
  Q_INVOKABLE void ctrlF();
  Q_INVOKABLE void focusSearch() { emit searchFocusRequested(); }

  // The notice at the bottom of the window (nothing once the page is gone).
  void toast(const QString& text);

 Q_SIGNALS:
  void openRequestsChanged();
  void layoutChanged();
  void openIdChanged();
  // The view moves the focus to the search field.
  void searchFocusRequested();

 protected:
  void nodeSet() override;
  void viewSet() override { _start(); }

 private Q_SLOTS:
  void _onOpenRequest(const QString& key);
  void _closeWelcome();

 private:
  void _start();
  void _loadAddresses();
  void _maybeCheckForUpdates();
  void _setOpenId(std::optional<QString> id);
  void _movePageIntoPane();

  QPointer<QObject> _openRequests;
  QMetaObject::Connection _openSub;
  QMetaObject::Connection _closedSub;
  QMetaObject::Connection _frameSub;
  std::optional<QString> _openId;
  // The conversation the narrow layout put on a page of its own, while that page is the
  // only one above the home page: widening the window shows it in the pane instead.
  std::optional<QString> _pageKey;
  QMetaObject::Connection _pageSub;
  QStringList _addresses;
  ChatViewController* _chatController;
  HomeListState* _list;
  HomeStatus* _status;
  HomePageActions* _actions;
  quint64 _changeCounter = 0;
  std::unique_ptr<timing::Timer> _graceTimer;
  std::unique_ptr<timing::Timer> _updateTimer;
  bool _started = false;
  bool _welcomed = false;
  bool _refreshQueued = false;
  int _refreshCount = 0;
  double _width = 0;
};

// The actions of a row of the sidebar's list, for the row's view: the home page that
// shows the row is found up the view tree.
class HomeActionsHelper : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(HomeActions)
  QML_SINGLETON
 public:
  using QObject::QObject;
  // The state of the home page that holds the view, or null.
  static HomePageState* stateOf(const QObject* view);
  // Opens the conversation with the layout's decision.
  Q_INVOKABLE void open(QObject* view, const QString& key) const;
  // The conversation menu at (x, y), window coordinates.
  Q_INVOKABLE void menu(QObject* view, const QString& key, double x, double y) const;
};
