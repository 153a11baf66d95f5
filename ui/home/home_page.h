#pragma once
// The home page: the state of the home screen (selected tab, open conversation, search
// text, conversation-list filter), the layout decisions for the window's width, opening
// conversations, the welcome prompt, the discovery grace period and the quiet update
// check, and the actions of its menus. HomePage.qml lays it out.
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
#include "conversation_list.h"
#include "guarded.h"
#include "home_dialogs.h"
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

// The status line of the relay client's state.
struct StatusLine {
  QString text;
  QString icon;
  bool error = false;
};
StatusLine statusLine(std::optional<BridgeState> state);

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

class HomePageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The node (NodeScope.node: the app's node seam or a chat node).
  Q_PROPERTY(QObject* node READ node WRITE setNode NOTIFY nodeChanged)
  // The page: context of dialogs and menus, and where the window's width is read.
  Q_PROPERTY(QQuickItem* view READ view WRITE setView NOTIFY viewChanged)
  // An object with a signal openRequested(QString key) (the desktop shell's stream of
  // conversations to open), optional.
  Q_PROPERTY(QObject* openRequests READ openRequests WRITE setOpenRequests NOTIFY openRequestsChanged)
  // The width the page has (the layout's decision).
  Q_PROPERTY(double width READ width WRITE setWidth NOTIFY layoutChanged)
  Q_PROPERTY(bool wide READ wide NOTIFY layoutChanged)
  Q_PROPERTY(double sidebarWidth READ sidebarWidth NOTIFY layoutChanged)
  Q_PROPERTY(double railWidth READ railWidth CONSTANT)

  Q_PROPERTY(int tab READ tab WRITE setTab NOTIFY stateChanged)
  Q_PROPERTY(int filter READ filter WRITE setFilter NOTIFY stateChanged)
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
  Q_PROPERTY(QString openId READ openId NOTIFY openIdChanged)
  Q_PROPERTY(bool graceOver READ graceOver NOTIFY contentChanged)
  Q_PROPERTY(ConversationListModel* rows READ rows CONSTANT)
  Q_PROPERTY(ChatViewController* chatController READ chatController CONSTANT)

  Q_PROPERTY(QString headerTitle READ headerTitle NOTIFY stateChanged)
  Q_PROPERTY(QString searchHint READ searchHint NOTIFY stateChanged)
  Q_PROPERTY(QStringList filterLabels READ filterLabels CONSTANT)
  Q_PROPERTY(bool showFilterRow READ showFilterRow NOTIFY contentChanged)
  Q_PROPERTY(QString sectionLabel READ sectionLabel NOTIFY contentChanged)
  Q_PROPERTY(bool hasList READ hasList NOTIFY contentChanged)
  Q_PROPERTY(QString emptyText READ emptyText NOTIFY contentChanged)
  Q_PROPERTY(bool emptyCentered READ emptyCentered NOTIFY contentChanged)
  Q_PROPERTY(int totalUnread READ totalUnread NOTIFY contentChanged)
  Q_PROPERTY(QString railBadge READ railBadge NOTIFY contentChanged)
  Q_PROPERTY(QString barBadge READ barBadge NOTIFY contentChanged)
  Q_PROPERTY(QString storageBanner READ storageBanner NOTIFY contentChanged)
  Q_PROPERTY(QString nameBanner READ nameBanner NOTIFY contentChanged)
  Q_PROPERTY(QString versionBanner READ versionBanner NOTIFY contentChanged)
  Q_PROPERTY(QString statusText READ statusText NOTIFY contentChanged)
  Q_PROPERTY(QString statusIcon READ statusIcon NOTIFY contentChanged)
  Q_PROPERTY(bool statusError READ statusError NOTIFY contentChanged)
  Q_PROPERTY(QString ownId READ ownId NOTIFY contentChanged)
  Q_PROPERTY(QString ownName READ ownName NOTIFY contentChanged)

 public:
  explicit HomePageState(QObject* parent = nullptr);
  ~HomePageState() override;

  QObject* node() const { return _nodeObject; }
  void setNode(QObject* node);
  QQuickItem* view() const { return _view; }
  void setView(QQuickItem* view);
  QObject* openRequests() const { return _openRequests; }
  void setOpenRequests(QObject* source);
  double width() const { return _width; }
  void setWidth(double width);
  bool wide() const { return home_page::isWide(_width); }
  double sidebarWidth() const { return home_page::sidebarWidth(_width); }
  double railWidth() const { return home_page::kRailWidth; }

  int tab() const { return int(_tab); }
  void setTab(int tab);
  int filter() const { return int(_filter); }
  void setFilter(int filter);
  QString query() const { return _query; }
  void setQuery(const QString& query);
  QString openId() const { return _openId.value_or(QString()); }
  bool graceOver() const { return _graceOver; }
  ConversationListModel* rows() const { return _rows; }
  ChatViewController* chatController() const { return _chatController; }

  QString headerTitle() const { return conversation_list::tabTitle(_tab); }
  QString searchHint() const;
  QStringList filterLabels() const;
  bool showFilterRow() const { return _tab == HomeTab::chats && _content.showFilterRow; }
  QString sectionLabel() const { return _content.sectionLabel; }
  bool hasList() const { return _content.hasList; }
  QString emptyText() const { return _content.emptyText; }
  bool emptyCentered() const { return _content.emptyCentered; }
  int totalUnread() const { return _totalUnread; }
  QString railBadge() const { return conversation_list::badgeText(_totalUnread, true); }
  QString barBadge() const { return conversation_list::badgeText(_totalUnread, false); }
  QString storageBanner() const { return _storageBanner; }
  QString nameBanner() const { return _nameBanner; }
  QString versionBanner() const { return _versionBanner; }
  QString statusText() const { return _status.text; }
  QString statusIcon() const { return _status.icon; }
  bool statusError() const { return _status.error; }
  QString ownId() const { return _ownId; }
  QString ownName() const { return _ownName; }
  const conversation_list::SidebarContent& content() const { return _content; }
  const QStringList& addresses() const { return _addresses; }
  bool updateCheckScheduled() const { return _updateTimer != nullptr && _updateTimer->isActive(); }
  int searchesRun() const { return _hits.searches(); }
  // How many refreshes ran (each request of one loop turn comes to one).
  int refreshCount() const { return _refreshCount; }

  // Recomputes everything from the node now (a queued refresh does this once per turn).
  void refresh();
  // Whether the window is at least 900 px wide.
  bool windowWide() const;

  // ---- what the view calls ----
  // Opens the conversation; `wide` is the layout's decision.
  Q_INVOKABLE void open(const QString& key, bool wide);
  Q_INVOKABLE void clearSearch();
  // The shortcuts.
  Q_INVOKABLE void ctrlF();
  Q_INVOKABLE void focusSearch() { emit searchFocusRequested(); }
  // Actions, started and not awaited (their failures reach the app's handling of
  // uncaught errors). Positions are window coordinates.
  Q_INVOKABLE void optionsMenu(double x, double y);
  Q_INVOKABLE void conversationMenu(const QString& key, double x, double y);
  // One entry of the conversation menu, as if chosen.
  Q_INVOKABLE void conversationAction(const QString& key, const QString& action);
  Q_INVOKABLE void profileMenu();
  Q_INVOKABLE void addPerson();
  Q_INVOKABLE void createGroup();
  Q_INVOKABLE void connectManually();
  Q_INVOKABLE void openDownloads();
  Q_INVOKABLE void showMyQrCode();
  Q_INVOKABLE void showSettings();
  Q_INVOKABLE void showConnectionSettings();
  Q_INVOKABLE void checkForUpdates();

  // ---- the actions, awaitable (tests) ----
  QCoro::Task<void> welcome();
  QCoro::Task<void> optionsMenuTask(QPointF position);
  QCoro::Task<void> runOption(QString key);
  // The profile menu once; `untilClosed` shows it again after each action (the welcome
  // prompt: the name and the picture in one go) until the user closes it.
  QCoro::Task<void> profileMenuTask(bool untilClosed = false);
  QCoro::Task<void> renameTask();
  // Sets `onboarded` once the own name is no longer the machine's default, however the
  // user named themselves (the welcome prompt, the banner, the rail, the options menu).
  QCoro::Task<void> markOnboardedWhenNamed();
  QCoro::Task<void> pickAvatarTask();
  QCoro::Task<void> conversationMenuTask(QString key, QPointF position);
  QCoro::Task<void> runConversationAction(QString key, QString action);
  QCoro::Task<void> callPeerTask(QString peerId, CallMedia media);
  QCoro::Task<void> exportConversationTask(QString key);
  QCoro::Task<void> deleteConversationTask(QString key);
  QCoro::Task<void> addPersonTask();
  QCoro::Task<void> createGroupTask();
  QCoro::Task<void> connectManuallyTask();
  QCoro::Task<void> openDownloadsTask();

  // The notice at the bottom of the window (nothing once the page is gone).
  void toast(const QString& text);

 Q_SIGNALS:
  void nodeChanged();
  void viewChanged();
  void openRequestsChanged();
  void layoutChanged();
  void stateChanged();
  void queryChanged();
  void openIdChanged();
  void contentChanged();
  // The view moves the focus to the search field.
  void searchFocusRequested();

 private Q_SLOTS:
  void _onOpenRequest(const QString& key);
  void _closeWelcome();

 private:
  ChatNode* _chat() const;
  void _scheduleRefresh();
  void _onNodeChanged();
  void _start();
  void _loadAddresses();
  void _maybeCheckForUpdates();
  void _setOpenId(std::optional<QString> id);
  void _launch(std::function<QCoro::Task<void>(HomePageState*)> action);
  QString _nameOf(const QString& peerId) const;
  bool _shown() const;

  QPointer<QObject> _nodeObject;
  QPointer<QQuickItem> _view;
  QPointer<QObject> _openRequests;
  QMetaObject::Connection _sub;
  QMetaObject::Connection _openSub;
  QMetaObject::Connection _frameSub;
  std::optional<QString> _openId;
  // The conversation the narrow layout put on a page of its own, while that page is the
  // only one above the home page: widening the window shows it in the pane instead.
  std::optional<QString> _pageKey;
  QMetaObject::Connection _pageSub;
  void _movePageIntoPane();
  QString _query;
  QStringList _addresses;
  HomeTab _tab = HomeTab::chats;
  ChatFilter _filter = ChatFilter::all;
  ChatViewController* _chatController;
  conversation_list::HitCache _hits;
  quint64 _changeCounter = 0;
  bool _graceOver = false;
  std::unique_ptr<timing::Timer> _graceTimer;
  std::unique_ptr<timing::Timer> _updateTimer;
  bool _started = false;
  bool _welcomed = false;
  bool _refreshQueued = false;
  int _refreshCount = 0;
  double _width = 0;

  ConversationListModel* _rows;
  conversation_list::SidebarContent _content;
  int _totalUnread = 0;
  QString _storageBanner, _nameBanner, _versionBanner;
  home_page::StatusLine _status;
  QString _ownId, _ownName;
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
