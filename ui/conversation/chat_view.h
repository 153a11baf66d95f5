#pragma once
// The conversation screen: one direct conversation, one group conversation ("g_" + group
// id) or the own notes (the own peer id, "Cloud của tôi").
//
// ChatViewState is the screen's state and its decisions, in one part per region of the
// screen (chat_view_parts.h), each a constant property that the QML reads as
// `chatState.<part>.<value>`: the header (title, subtitle, compact below 480 px, call
// buttons, the overflow menu), the messages (what the list shows, members, forwarding), the
// pins, the search, the composer (hint, send, stickers, cards, typing notices, the reply
// target and the input's keys), the mention picker, the files (paste, drop, attachments)
// and the details. The frame keeps what ties them together: the inputs, what the
// conversation is and whether the user may write, Escape across the parts, and the one
// rebuild that every part's values follow. It keeps no copy of the conversation: every read
// goes to the node's queries, and every change event of the node asks the view to read
// again. ChatView.qml lays it out.
//
// The screen registers itself as the open conversation of the desktop shell while it
// lives; a registration is cleared only by the screen that made it, so a new screen of
// the same conversation that registers before the old one goes keeps its registration.
//
// `ChatViewState` keeps no copy of the conversation: each read goes to the node's queries and every `changes` event
// asks the view to read again (after `_markReadIfSeen`, which marks read only while the host's window is visible and
// focused; creation marks read at once). The composer's input (a `TextArea`) reports each edit to the
// `MentionTextController`, which tracks the ranges and, when a deletion cut a whole mention, hands the field the text
// and caret to take (`valueReplaced`); keys go to `ChatComposerState::_onKey` before the field, so Ctrl+V in the input
// is the screen's paste, and Enter while the input method composes commits the composition (`commitPreedit`) and sends
// nothing. `ChatComposerState::_send` refuses a trimmed text above `ChatNode::maxTextLength` (8192 UTF-16 units, what
// receivers accept) before clearing the input, with a notice, so the text stays to be split. The open-conversation
// registration of the desktop shell is cleared only by the screen that made it, so a second screen of the same
// conversation that registers before the first goes keeps it. The search part (`ChatSearchState`) lives in
// `conversation_search.cpp`, the files part
// (`ChatFilesState`: `_paste`, `_sendFiles`, ...) in `attachments.cpp`, the group actions of the details part in
// `conversation_details.cpp`. A pasted
// picture is written on a worker thread, atomically and owner-only, into a new `tessaro_paste…` folder (0700) of the
// temporary folder, which nothing removes. `ChatFilesState::_sendFiles` re-checks after every send that the screen is
// shown and the user may still write, so a block or a group left part-way sends no more. The host's file dialogs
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

#include "chat_view_parts.h"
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

  // ---- what the conversation is ----
  Q_PROPERTY(bool present READ present NOTIFY changed)
  Q_PROPERTY(bool isGroup READ isGroup NOTIFY changed)
  Q_PROPERTY(bool isSelf READ isSelf NOTIFY changed)
  Q_PROPERTY(bool canWrite READ canWrite NOTIFY changed)
  // Escape has something to close in the screen (the search, the mention picker, the
  // reply, the drawer): the screen takes the key before the home page does.
  Q_PROPERTY(bool takesEscape READ takesEscape NOTIFY changed)

  // ---- the regions ----
  Q_PROPERTY(ChatHeaderState* header READ header CONSTANT)
  Q_PROPERTY(ChatMessagesState* messages READ messages CONSTANT)
  Q_PROPERTY(ChatPinsState* pins READ pins CONSTANT)
  Q_PROPERTY(ChatSearchState* search READ search CONSTANT)
  Q_PROPERTY(ChatComposerState* composer READ composer CONSTANT)
  Q_PROPERTY(ChatMentionsState* mentions READ mentions CONSTANT)
  Q_PROPERTY(ChatFilesState* files READ files CONSTANT)
  Q_PROPERTY(ChatDetailsState* details READ details CONSTANT)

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

  bool present() const;
  bool isGroup() const;
  bool isSelf() const;
  bool canWrite() const;
  bool takesEscape() const;

  ChatHeaderState* header() const { return _header; }
  ChatMessagesState* messages() const { return _messages; }
  ChatPinsState* pins() const { return _pins; }
  ChatSearchState* search() const { return _search; }
  ChatComposerState* composer() const { return _composer; }
  ChatMentionsState* mentions() const { return _mentions; }
  ChatFilesState* files() const { return _files; }
  ChatDetailsState* details() const { return _details; }

  // Escape anywhere in the screen: closes one thing, the first that applies: the search
  // while its field has the focus, the mention picker, the reply, the drawer, the search.
  // False when there was nothing to close.
  Q_INVOKABLE bool escape(bool searchFieldFocused);
  Q_INVOKABLE void say(const QString& text) { _say(text); }
  QCoro::Task<void> _markReadIfSeen();

 Q_SIGNALS:
  void inputsChanged();
  void changed();

 private:
  friend class ChatHeaderState;
  friend class ChatMessagesState;
  friend class ChatPinsState;
  friend class ChatSearchState;
  friend class ChatMentionsState;
  friend class ChatComposerState;
  friend class ChatFilesState;
  friend class ChatDetailsState;

  QString _groupKey() const { return _id.mid(2); }
  std::optional<Group> _group() const;
  PeerPtr _peer() const;
  bool _shown() const;
  void _rebuild();
  // The reply (while the user may write), forward and pin callbacks of the message list.
  void _pushActions();
  void _onChanges();
  void _launch(QString what, std::function<QCoro::Task<void>(ChatViewState*)> action);
  void _say(const QString& text);
  std::optional<ChatItem> _findItem(const QString& id) const;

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

  ChatHeaderState* _header;
  ChatMessagesState* _messages;
  ChatPinsState* _pins;
  ChatSearchState* _search;
  ChatMentionsState* _mentions;
  ChatComposerState* _composer;
  ChatFilesState* _files;
  ChatDetailsState* _details;
};
