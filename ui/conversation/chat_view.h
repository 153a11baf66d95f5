#pragma once
// The conversation screen: one direct conversation, one group conversation ("g_" + group
// id) or the own notes (the own peer id, "Cloud của tôi").
//
// ChatViewState is the screen's state and its decisions: the header (title, subtitle,
// compact below 480 px, call buttons, the overflow menu), what is shown from top to bottom,
// the pins, the details request, the composer (hint, send, stickers, cards, typing notices,
// the reply target, the mention picker and the input's keys). It keeps no copy of the
// conversation: every read goes to the node's queries, and every change event of the node
// asks the view to read again. ChatView.qml lays it out.
//
// The screen registers itself as the open conversation of the desktop shell while it
// lives; a registration is cleared only by the screen that made it, so a new screen of
// the same conversation that registers before the old one goes keeps its registration.
//
// `ChatViewState` keeps no copy of the conversation: each read goes to the node's queries and every `changes` event
// asks the view to read again (after `_markReadIfSeen`, which marks read only while the host's window is visible and
// focused; creation marks read at once). The composer's input (a `TextArea`) reports each edit to the
// `MentionTextController`, which tracks the ranges and, when a deletion cut a whole mention, hands the field the text
// and caret to take (`valueReplaced`); keys go to `ChatViewState::_onKey` before the field, so Ctrl+V in the input is
// the screen's paste, and Enter while the input method composes commits the composition (`commitPreedit`) and sends
// nothing. `_send` refuses a trimmed text above `ChatNode::maxTextLength` (8192 UTF-16 units, what receivers accept)
// before clearing the input, with a notice, so the text stays to be split. The open-conversation registration of the
// desktop shell is cleared only by the screen that made it, so a second screen of the same conversation that registers
// before the first goes keeps it. The screen's members for the search (`_openSearch`, `_runSearch`, ...) live in
// `conversation_search.cpp` and those for attachments (`_paste`, `_sendFiles`, ...) in `attachments.cpp`. A pasted
// picture is written on a worker thread, atomically and owner-only, into a new `tessaro_paste…` folder (0700) of the
// temporary folder, which nothing removes. `_sendFiles` re-checks after every send that the screen is shown and the
// user may still write, so a block or a group left part-way sends no more. The host's file dialogs
// (runner/file_dialogs.h) match each extension in either letter case without showing the pattern. Escape in this
// screen is its own binding, held only while something is open to close (`ChatViewState::takesEscape`), so it wins
// over the home page's then and leaves the home page the key otherwise. The message list's `ListView` (bottom to top)
// has no current item (`currentIndex: -1`): Qt 6.4 corrects the growth of a delegate that is both its first laid-out
// item and its current item twice, which pushed the newest row below the bottom edge. While the reader is at the newest
// entry (`atNewest`: set by where their own scrolling, the newest button or a jump ends) the view goes back to its
// beginning on every change of its height or of its content's, since the view's own correction on a change of height
// misplaces a bottom-to-top list; the scroll offset (the newest button, 480 px) is measured from the end of the content
// (`originY + contentHeight`), where the newest entry ends, because the view moves its rows within the content as it
// builds them. The view clips.
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickItem>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <optional>
#include <qcorotask.h>

#include "host_api.h"
#include "mentions.h"
#include "message_list.h"
#include "node/chat_node.h"
#include "records/calls.h"
#include "records/groups.h"
#include "records/models.h"

// The home page's trigger of the embedded conversation screen's search: a bare notifier.
class ChatViewController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the home page")
 public:
  using QObject::QObject;
  void notify() {
    ++_notified;
    emit notified();
  }
  int notifiedForTesting() const { return _notified; }

 Q_SIGNALS:
  void notified();

 private:
  int _notified = 0;
};

namespace chat_view {
inline constexpr double kCompactBelow = 480;
inline constexpr double kDetailsFrom = 820;
inline constexpr double kDetailsWidth = 320;
inline constexpr double kKeyHintFrom = 900;
inline constexpr double kAutoFocusFrom = 600;
inline constexpr double kGroupHintFrom = 480;
inline constexpr int kMaxPinsBeforeNotice = 3;

inline const QString kSelfTitle = QStringLiteral("Cloud của tôi");
inline const QString kTooLong =
    QStringLiteral("Tin nhắn dài quá 8192 ký tự nên chưa gửi được. Hãy chia thành nhiều tin.");
inline const QString kPinPushed =
    QStringLiteral("Đã ghim. Mỗi cuộc trò chuyện giữ tối đa 3 tin ghim, nên tin ghim cũ nhất đã được bỏ ghim.");
inline const QString kLeftGroup = QStringLiteral("Bạn đã rời hoặc bị mời ra khỏi nhóm nên không thể gửi tin.");
inline const QString kBlocked = QStringLiteral("Bạn đã chặn người này. Mở thông tin cuộc trò chuyện để bỏ chặn.");

// The subtitle of a direct conversation.
QString directSubtitle(ChatNode& node, const QString& peerId);
// The composer's hint.
QString hint(bool self, bool group, double windowWidth);

// Keys of the composer's input (key releases never reach it).
struct Key {
  int key = 0;
  Qt::KeyboardModifiers modifiers;
  bool autoRepeat = false;
  bool composing = false;  // the input method is composing
};
}  // namespace chat_view

class ChatViewState : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  // The node (NodeScope.node: a ChatNode or the app's node seam around one).
  Q_PROPERTY(QObject* node READ node WRITE setNode NOTIFY inputsChanged)
  Q_PROPERTY(QString conversationId READ conversationId WRITE setConversationId NOTIFY inputsChanged)
  Q_PROPERTY(bool showBack READ showBack WRITE setShowBack NOTIFY inputsChanged)
  Q_PROPERTY(ChatViewController* controller READ controller WRITE setController NOTIFY inputsChanged)
  // The call controller of the nearest CallScope (none for own notes).
  Q_PROPERTY(QObject* callController READ callController WRITE setCallController NOTIFY inputsChanged)
  // The screen: context of dialogs and notices.
  Q_PROPERTY(QQuickItem* view READ view WRITE setView NOTIFY inputsChanged)
  Q_PROPERTY(MessageListController* listController READ listController WRITE setListController NOTIFY inputsChanged)
  // The screen's own width (0 while it has none) and the window's.
  Q_PROPERTY(double width READ width WRITE setWidth NOTIFY changed)
  Q_PROPERTY(double windowWidth READ windowWidth WRITE setWindowWidth NOTIFY changed)
  Q_PROPERTY(MentionTextController* input READ input CONSTANT)

  // ---- what is shown ----
  Q_PROPERTY(bool present READ present NOTIFY changed)
  Q_PROPERTY(bool isGroup READ isGroup NOTIFY changed)
  Q_PROPERTY(bool isSelf READ isSelf NOTIFY changed)
  Q_PROPERTY(bool canWrite READ canWrite NOTIFY changed)
  Q_PROPERTY(bool isStranger READ isStranger NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
  Q_PROPERTY(int subtitleLines READ subtitleLines NOTIFY changed)
  Q_PROPERTY(QString avatarKind READ avatarKind NOTIFY changed)  // "cloud", "group", "peer"
  Q_PROPERTY(QString groupId READ groupId NOTIFY changed)
  Q_PROPERTY(QString peerId READ peerId NOTIFY changed)
  Q_PROPERTY(bool online READ online NOTIFY changed)
  Q_PROPERTY(double headerWidth READ headerWidth NOTIFY changed)
  Q_PROPERTY(bool compact READ compact NOTIFY changed)
  Q_PROPERTY(bool showCalls READ showCalls NOTIFY changed)
  Q_PROPERTY(bool callsEnabled READ callsEnabled NOTIFY changed)
  Q_PROPERTY(QString voiceTip READ voiceTip NOTIFY changed)
  Q_PROPERTY(QString videoTip READ videoTip NOTIFY changed)
  Q_PROPERTY(bool foldMenu READ foldMenu NOTIFY changed)
  Q_PROPERTY(QVariantList pins READ pins NOTIFY changed)
  Q_PROPERTY(QStringList pinnedIds READ pinnedIds NOTIFY changed)
  Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
  Q_PROPERTY(QStringList typingNames READ typingNames NOTIFY changed)
  Q_PROPERTY(bool detailsRequested READ detailsRequested NOTIFY changed)
  Q_PROPERTY(bool detailsShown READ detailsShown NOTIFY changed)
  Q_PROPERTY(bool searchOpen READ searchOpen NOTIFY changed)
  Q_PROPERTY(QString searchQuery READ searchQuery NOTIFY changed)
  Q_PROPERTY(QString currentHitId READ currentHitId NOTIFY changed)
  Q_PROPERTY(int hitCount READ hitCount NOTIFY changed)
  Q_PROPERTY(int hitPosition READ hitPosition NOTIFY changed)
  Q_PROPERTY(bool dropping READ dropping WRITE setDropping NOTIFY changed)
  Q_PROPERTY(QString dropText READ dropText NOTIFY changed)
  Q_PROPERTY(QString lockedText READ lockedText NOTIFY changed)

  // ---- the composer ----
  Q_PROPERTY(QString hint READ hint NOTIFY changed)
  Q_PROPERTY(bool showKeyHint READ showKeyHint NOTIFY changed)
  Q_PROPERTY(bool autoFocus READ autoFocus NOTIFY changed)
  Q_PROPERTY(bool canSend READ canSend NOTIFY changed)
  Q_PROPERTY(bool drawerOpen READ drawerOpen NOTIFY changed)
  Q_PROPERTY(bool replyShown READ replyShown NOTIFY changed)
  Q_PROPERTY(QVariantMap replySnippet READ replySnippet NOTIFY changed)
  Q_PROPERTY(QVariantList mentionRows READ mentionRows NOTIFY changed)
  Q_PROPERTY(int selectedCandidate READ selectedCandidate NOTIFY changed)
  Q_PROPERTY(double pickerHeight READ pickerHeight NOTIFY changed)
  // Escape has something to close in the screen (the search, the mention picker, the
  // reply, the drawer): the screen takes the key before the home page does.
  Q_PROPERTY(bool takesEscape READ takesEscape NOTIFY changed)

 public:
  explicit ChatViewState(QObject* parent = nullptr);
  ~ChatViewState() override;

  void classBegin() override {}
  void componentComplete() override;
  // The creation steps (subscriptions, marking read, the open-conversation registration);
  // QML runs them once its properties are set. Runs once.
  void start();

  QObject* node() const { return _nodeObject; }
  void setNode(QObject* node);
  void setChatNode(ChatNode* node);
  ChatNode* chatNode() const { return _node; }
  QString conversationId() const { return _id; }
  void setConversationId(const QString& id);
  bool showBack() const { return _showBack; }
  void setShowBack(bool on);
  ChatViewController* controller() const { return _controller; }
  void setController(ChatViewController* controller);
  QObject* callController() const { return _callController; }
  void setCallController(QObject* controller);
  QQuickItem* view() const { return _view; }
  void setView(QQuickItem* view);
  MessageListController* listController() const { return _listController; }
  void setListController(MessageListController* controller);
  double width() const { return _width; }
  void setWidth(double width);
  double windowWidth() const { return _windowWidth; }
  void setWindowWidth(double width);
  MentionTextController* input() const { return _input; }

  bool present() const;
  bool isGroup() const;
  bool isSelf() const;
  bool canWrite() const;
  bool isStranger() const;
  QString title() const;
  QString subtitle() const;
  int subtitleLines() const { return isSelf() ? 4 : 2; }
  QString avatarKind() const;
  QString groupId() const;
  QString peerId() const { return isGroup() ? QString() : _id; }
  bool online() const;
  double headerWidth() const;
  bool compact() const { return headerWidth() < chat_view::kCompactBelow; }
  bool showCalls() const;
  bool callsEnabled() const;
  QString voiceTip() const;
  QString videoTip() const;
  bool foldMenu() const { return compact() && _callControllerFor() != nullptr; }
  QVariantList pins() const;
  QStringList pinnedIds() const;
  QString emptyText() const;
  QStringList typingNames() const;
  bool detailsRequested() const { return _detailsRequested; }
  bool detailsShown() const { return _detailsRequested && _width >= chat_view::kDetailsFrom; }
  bool searchOpen() const { return _searchOpen; }
  QString searchQuery() const { return _searchOpen ? _searchText : QString(); }
  QString currentHitId() const;
  int hitCount() const { return int(_hits.size()); }
  int hitPosition() const { return _currentHit < 0 ? 0 : int(_hits.size()) - _currentHit; }
  bool dropping() const { return _dropping; }
  void setDropping(bool on);
  QString dropText() const;
  QString lockedText() const { return isGroup() ? chat_view::kLeftGroup : chat_view::kBlocked; }

  QString hint() const { return chat_view::hint(isSelf(), isGroup(), _windowWidth); }
  bool showKeyHint() const { return _windowWidth >= chat_view::kKeyHintFrom; }
  bool autoFocus() const { return _windowWidth >= chat_view::kAutoFocusFrom; }
  bool canSend() const { return !_input->text().trimmed().isEmpty(); }
  bool drawerOpen() const { return _drawerOpen; }
  bool replyShown() const;
  QVariantMap replySnippet() const;
  QVariantList mentionRows() const;
  int selectedCandidate() const { return _selected; }
  double pickerHeight() const { return mentions::pickerHeight(int(_candidates.size())); }
  const QList<MentionCandidate>& candidates() const { return _candidates; }
  std::optional<int> dismissedQueryPosition() const { return _dismissedAt; }
  bool takesEscape() const;
  bool typingSent() const { return _typingSent; }
  std::optional<ChatItem> replyTarget() const { return _reply; }
  bool pasting() const { return _pasting; }

  // ---- actions (the screen's operations) ----
  // The composer's key handler: true when the key was handled.
  bool _onKey(const chat_view::Key& key);
  Q_INVOKABLE bool onKey(int key, int modifiers, bool autoRepeat, bool composing) {
    return _onKey({key, Qt::KeyboardModifiers(modifiers), autoRepeat, composing});
  }
  // Escape anywhere in the screen: closes one thing, the first that applies: the search
  // while its field has the focus, the mention picker, the reply, the drawer, the search.
  // False when there was nothing to close.
  Q_INVOKABLE bool escape(bool searchFieldFocused);
  Q_INVOKABLE void send();
  Q_INVOKABLE void sendSticker(const QString& stickerId);
  Q_INVOKABLE void sendCard();
  Q_INVOKABLE void insertEmoji(const QString& emoji);
  // The drawer's tool button: answers whether the input takes the focus.
  Q_INVOKABLE bool toggleDrawer();
  Q_INVOKABLE void closeDrawer();
  // A tap into the input.
  Q_INVOKABLE void inputTapped();
  Q_INVOKABLE void inputFocusChanged(bool focused);
  Q_INVOKABLE void startReply(const QString& itemId);
  void _startReply(const ChatItem& item);
  Q_INVOKABLE void cancelReply();
  Q_INVOKABLE void pickMention(int index);
  Q_INVOKABLE void togglePin(const QString& itemId);
  Q_INVOKABLE void openPin(const QString& itemId);
  Q_INVOKABLE void unpin(const QString& itemId);
  Q_INVOKABLE void forward(const QString& itemId);
  Q_INVOKABLE void details();
  Q_INVOKABLE void closeDetails();
  Q_INVOKABLE void openSearch() { _openSearch(); }
  Q_INVOKABLE void closeSearch() { _closeSearch(); }
  Q_INVOKABLE void searchEdited(const QString& text);
  Q_INVOKABLE void stepSearch(bool older) { _stepSearch(older ? -1 : 1); }
  Q_INVOKABLE void callPressed(bool video);
  Q_INVOKABLE void openMemberProfile(const QString& peerId);
  Q_INVOKABLE void openPrivateChat(const QString& peerId);
  Q_INVOKABLE void paste(bool imageOnly);
  Q_INVOKABLE void attachImages();
  Q_INVOKABLE void attach();
  Q_INVOKABLE void dropFiles(const QList<QUrl>& urls);
  Q_INVOKABLE void openMediaLibrary();
  Q_INVOKABLE void back();
  Q_INVOKABLE void say(const QString& text) { _say(text); }
  // A row of the details panel's group actions (the panel has closed itself first).
  Q_INVOKABLE void detailsGroupAction(const QString& key) { _detailsGroupAction(key); }
  // A person was added to the contacts from a card in the list.
  Q_INVOKABLE void contactAdded(const QString& name);
  // Commits what the input method composes in the field (through the input method, else
  // as the field's own commit).
  Q_INVOKABLE void commitPreedit(QQuickItem* field);

  // The tasks behind the actions (tests await them).
  QCoro::Task<void> _send();
  QCoro::Task<void> _sendSticker(QString stickerId);
  QCoro::Task<void> _sendCard();
  QCoro::Task<void> _togglePin(ChatItem item);
  QCoro::Task<void> _jumpTo(QString itemId);
  QCoro::Task<void> _unpin(QString itemId);
  QCoro::Task<void> _callGroupMember(CallMedia media);
  QCoro::Task<void> _forward(ChatItem item);
  // The details panel's group actions (conversation_details.cpp).
  void _detailsGroupAction(const QString& action);
  QCoro::Task<void> _groupAction(QString key, Group group);
  QCoro::Task<void> _pickGroupPicture(Group group);
  QCoro::Task<void> _setGroupPicture(Group group, std::optional<QByteArray> png);
  QCoro::Task<void> _markReadIfSeen();
  // Attachments, paste and drop (attachments.cpp).
  QCoro::Task<void> _paste(bool imageOnly);
  QCoro::Task<void> _attachImages();
  QCoro::Task<void> _attach();
  // Asks for files of those types (any file when none) under that title and sends them.
  QCoro::Task<void> _attachFrom(QString title, QList<host::FileDialogs::TypeGroup> groups);
  QCoro::Task<void> _sendFiles(QStringList paths);
  QCoro::Task<bool> _pasteImageOrFiles();
  QCoro::Task<bool> _confirmSendImage(QString file, QString caption);
  void _insertText(const QString& text);
  void _setTyping(bool on);
  void _say(const QString& text);

 Q_SIGNALS:
  void inputsChanged();
  void changed();
  // The view gives the composer's input the focus (or takes it away).
  void focusInput();
  void blurInput();
  // The composer's input must commit what the input method is composing.
  void commitComposition();
  // The open search bar's field takes the focus and selects all of its text.
  void focusSearch();

 private:
  QString _groupKey() const { return _id.mid(2); }
  std::optional<Group> _group() const;
  PeerPtr _peer() const;
  QObject* _callControllerFor() const;
  bool _callInProgress() const;
  bool _shown() const;
  void _rebuild();
  // The reply (while the user may write), forward and pin callbacks of the message list.
  void _pushActions();
  void _onChanges();
  void _onInputChanged();
  void _refreshMentionPicker();
  void _pickMention(const MentionCandidate& candidate);
  std::optional<QString> _takeReplyId();
  void _cancelReply();
  void _details();
  void _launch(QString what, std::function<QCoro::Task<void>(ChatViewState*)> action);
  std::optional<ChatItem> _findItem(const QString& id) const;
  // The search in the conversation (conversation_search.cpp).
  void _openSearch();
  void _closeSearch();
  void _runSearch(bool keepPosition);
  // step: -1 older, +1 newer.
  void _stepSearch(int step);

  QPointer<QObject> _nodeObject;
  QPointer<ChatNode> _node;
  QString _id;
  bool _showBack = false;
  QPointer<ChatViewController> _controller;
  QPointer<QObject> _callController;
  QPointer<QQuickItem> _view;
  QPointer<MessageListController> _listController;
  double _width = 0;
  double _windowWidth = 0;
  bool _started = false;
  bool _disposed = false;
  QMetaObject::Connection _sub, _foreground, _controllerSub;

  MentionTextController* _input;
  bool _inputFocused = false;
  bool _dropping = false;
  bool _drawerOpen = false;
  bool _detailsRequested = false;
  std::optional<ChatItem> _reply;
  QList<MentionCandidate> _candidates;
  int _selected = 0;
  std::optional<int> _dismissedAt;
  bool _searchOpen = false;
  QString _searchText;
  QStringList _hits;
  int _currentHit = -1;
  bool _typingSent = false;
  bool _pasting = false;
};
