#pragma once
// The parts of the conversation screen (ChatViewState, chat_view.h), one per region of the
// screen: each holds the state of its region and its decisions, reads the conversation
// through the screen it belongs to, and is shown to the QML as a constant property of the
// screen (`chatState.header.title`, `chatState.composer.hint`, ...). Every value of every
// part follows the screen's one rebuild (its `changed` signal).
#include <QCoreApplication>
#include <QList>
#include <QObject>
#include <QPointer>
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
#include "records/calls.h"
#include "records/groups.h"
#include "records/models.h"

class ChatNode;
class ChatViewState;
class MentionTextController;

namespace chat_view {
inline constexpr double kCompactBelow = 480;
inline constexpr double kDetailsFrom = 820;
inline constexpr double kDetailsWidth = 320;
inline constexpr double kKeyHintFrom = 900;
inline constexpr double kAutoFocusFrom = 600;
inline constexpr double kGroupHintFrom = 480;
inline constexpr int kMaxPinsBeforeNotice = 3;

inline QString kSelfTitle() { return QCoreApplication::translate("chat_view_parts", "Cloud của tôi"); }
inline QString kTooLong() {
  return QCoreApplication::translate("chat_view_parts",
                                     "Tin nhắn dài quá 8192 ký tự nên chưa gửi được. Hãy chia thành nhiều tin.");
}
inline QString kPinPushed() {
  return QCoreApplication::translate(
      "chat_view_parts", "Đã ghim. Mỗi cuộc trò chuyện giữ tối đa 3 tin ghim, nên tin ghim cũ nhất đã được bỏ ghim.");
}
inline QString kLeftGroup() {
  return QCoreApplication::translate("chat_view_parts", "Bạn đã rời hoặc bị mời ra khỏi nhóm nên không thể gửi tin.");
}
inline QString kBlocked() {
  return QCoreApplication::translate("chat_view_parts",
                                     "Bạn đã chặn người này. Mở thông tin cuộc trò chuyện để bỏ chặn.");
}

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

// The header: the conversation's title and subtitle, its avatar, the call buttons and the
// overflow menu of a compact header.
class ChatHeaderState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("a part of ChatViewState")
  Q_PROPERTY(bool showBack READ showBack NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
  Q_PROPERTY(int subtitleLines READ subtitleLines NOTIFY changed)
  Q_PROPERTY(QString avatarKind READ avatarKind NOTIFY changed)  // "cloud", "group", "peer"
  Q_PROPERTY(QString groupId READ groupId NOTIFY changed)
  Q_PROPERTY(QString peerId READ peerId NOTIFY changed)
  Q_PROPERTY(bool online READ online NOTIFY changed)
  Q_PROPERTY(bool isStranger READ isStranger NOTIFY changed)
  Q_PROPERTY(double headerWidth READ headerWidth NOTIFY changed)
  Q_PROPERTY(bool compact READ compact NOTIFY changed)
  Q_PROPERTY(bool showCalls READ showCalls NOTIFY changed)
  Q_PROPERTY(bool callsEnabled READ callsEnabled NOTIFY changed)
  Q_PROPERTY(QString voiceTip READ voiceTip NOTIFY changed)
  Q_PROPERTY(QString videoTip READ videoTip NOTIFY changed)
  Q_PROPERTY(bool foldMenu READ foldMenu NOTIFY changed)

 public:
  explicit ChatHeaderState(ChatViewState& chat);

  bool showBack() const;
  QString title() const;
  QString subtitle() const;
  int subtitleLines() const;
  QString avatarKind() const;
  QString groupId() const;
  QString peerId() const;
  bool online() const;
  bool isStranger() const;
  double headerWidth() const;
  bool compact() const { return headerWidth() < chat_view::kCompactBelow; }
  bool showCalls() const;
  bool callsEnabled() const;
  QString voiceTip() const;
  QString videoTip() const;
  bool foldMenu() const { return compact() && _callController() != nullptr; }

  Q_INVOKABLE void callPressed(bool video);
  Q_INVOKABLE void back();
  QCoro::Task<void> _callGroupMember(CallMedia media);

 Q_SIGNALS:
  void changed();

 private:
  // The call controller of the screen (none for own notes).
  QObject* _callController() const;
  bool _callInProgress() const;
  ChatViewState& _chat;
};

// The message list's region: what the list shows besides its rows, forwarding, and the
// people a tap in the list opens.
class ChatMessagesState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("a part of ChatViewState")
  Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
  Q_PROPERTY(QStringList typingNames READ typingNames NOTIFY changed)

 public:
  explicit ChatMessagesState(ChatViewState& chat);

  QString emptyText() const;
  QStringList typingNames() const;

  Q_INVOKABLE void forward(const QString& itemId);
  // A person was added to the contacts from a card in the list.
  Q_INVOKABLE void contactAdded(const QString& name);
  Q_INVOKABLE void openMemberProfile(const QString& peerId);
  Q_INVOKABLE void openPrivateChat(const QString& peerId);
  QCoro::Task<void> _forward(ChatItem item);

 Q_SIGNALS:
  void changed();

 private:
  ChatViewState& _chat;
};

// The pinned bar and the pins of the list's rows.
class ChatPinsState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("a part of ChatViewState")
  Q_PROPERTY(QVariantList pins READ pins NOTIFY changed)
  Q_PROPERTY(QStringList pinnedIds READ pinnedIds NOTIFY changed)

 public:
  explicit ChatPinsState(ChatViewState& chat);

  QVariantList pins() const;
  QStringList pinnedIds() const;

  Q_INVOKABLE void togglePin(const QString& itemId);
  Q_INVOKABLE void openPin(const QString& itemId);
  Q_INVOKABLE void unpin(const QString& itemId);
  QCoro::Task<void> _togglePin(ChatItem item);
  QCoro::Task<void> _jumpTo(QString itemId);
  QCoro::Task<void> _unpin(QString itemId);

 Q_SIGNALS:
  void changed();

 private:
  ChatViewState& _chat;
};

// The search bar (conversation_search.cpp): the query, its hits and the current one.
class ChatSearchState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("a part of ChatViewState")
  Q_PROPERTY(bool open READ open NOTIFY changed)
  Q_PROPERTY(QString query READ query NOTIFY changed)
  Q_PROPERTY(QString currentHitId READ currentHitId NOTIFY changed)
  Q_PROPERTY(int hitCount READ hitCount NOTIFY changed)
  Q_PROPERTY(int hitPosition READ hitPosition NOTIFY changed)

 public:
  explicit ChatSearchState(ChatViewState& chat);

  bool open() const { return _open; }
  QString query() const { return _open ? _text : QString(); }
  QString currentHitId() const;
  int hitCount() const { return int(_hits.size()); }
  int hitPosition() const { return _current < 0 ? 0 : int(_hits.size()) - _current; }

  // Opens the bar, or gives its field the focus when it is open.
  Q_INVOKABLE void show();
  Q_INVOKABLE void close();
  Q_INVOKABLE void edited(const QString& text);
  Q_INVOKABLE void step(bool older) { _step(older ? -1 : 1); }
  // The hits again after a change of the conversation, the current one kept.
  void _rerun() { _run(true); }

 Q_SIGNALS:
  void changed();
  // The open bar's field takes the focus and selects all of its text.
  void focusField();

 private:
  void _run(bool keepPosition);
  // step: -1 older, +1 newer.
  void _step(int step);
  ChatViewState& _chat;
  bool _open = false;
  QString _text;
  QStringList _hits;
  int _current = -1;
};

// The mention picker of a group's composer: the candidates of the query at the caret.
class ChatMentionsState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("a part of ChatViewState")
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
  Q_PROPERTY(int selected READ selected NOTIFY changed)
  Q_PROPERTY(double pickerHeight READ pickerHeight NOTIFY changed)

 public:
  explicit ChatMentionsState(ChatViewState& chat);

  // The picker is shown: the user may write and there are candidates.
  bool shown() const;
  QVariantList rows() const;
  int selected() const { return _selected; }
  double pickerHeight() const { return mentions::pickerHeight(int(_candidates.size())); }
  const QList<MentionCandidate>& candidates() const { return _candidates; }
  std::optional<int> dismissedQueryPosition() const { return _dismissedAt; }

  Q_INVOKABLE void pick(int index);
  // The picker's keys (arrows, Enter and Tab pick, Escape dismisses the query): true when
  // the key was the picker's.
  bool _onKey(const chat_view::Key& key);
  // The candidates of the input's query now.
  void _refresh();

 Q_SIGNALS:
  void changed();

 private:
  void _pick(const MentionCandidate& candidate);
  ChatViewState& _chat;
  QList<MentionCandidate> _candidates;
  int _selected = 0;
  std::optional<int> _dismissedAt;
};

// The composer: the input and its keys, sending texts, stickers and cards, the drawer, the
// reply target, typing notices, and the line shown instead when nothing can be written.
class ChatComposerState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("a part of ChatViewState")
  Q_PROPERTY(MentionTextController* input READ input CONSTANT)
  Q_PROPERTY(QString hint READ hint NOTIFY changed)
  Q_PROPERTY(bool showKeyHint READ showKeyHint NOTIFY changed)
  Q_PROPERTY(bool autoFocus READ autoFocus NOTIFY changed)
  Q_PROPERTY(bool canSend READ canSend NOTIFY changed)
  Q_PROPERTY(bool drawerOpen READ drawerOpen NOTIFY changed)
  Q_PROPERTY(bool replyShown READ replyShown NOTIFY changed)
  Q_PROPERTY(QVariantMap replySnippet READ replySnippet NOTIFY changed)
  Q_PROPERTY(QString lockedText READ lockedText NOTIFY changed)

 public:
  explicit ChatComposerState(ChatViewState& chat);

  MentionTextController* input() const { return _input; }
  QString hint() const;
  bool showKeyHint() const;
  bool autoFocus() const;
  bool canSend() const;
  bool drawerOpen() const { return _drawerOpen; }
  bool replyShown() const;
  QVariantMap replySnippet() const;
  QString lockedText() const;
  bool typingSent() const { return _typingSent; }
  std::optional<ChatItem> replyTarget() const { return _reply; }

  // The input's key handler: true when the key was handled.
  bool _onKey(const chat_view::Key& key);
  Q_INVOKABLE bool onKey(int key, int modifiers, bool autoRepeat, bool composing) {
    return _onKey({key, Qt::KeyboardModifiers(modifiers), autoRepeat, composing});
  }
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
  // Commits what the input method composes in the field (through the input method, else
  // as the field's own commit).
  Q_INVOKABLE void commitPreedit(QQuickItem* field);

  QCoro::Task<void> _send();
  QCoro::Task<void> _sendSticker(QString stickerId);
  QCoro::Task<void> _sendCard();
  void _insertText(const QString& text);
  void _setTyping(bool on);
  // The reply's id for what is sent now; the reply bar closes.
  std::optional<QString> _takeReplyId();
  // Escape: the reply goes; false without one.
  bool _cancelReply();
  // The input changed (typing notices, the mention picker).
  void _onInputChanged();

 Q_SIGNALS:
  void changed();
  // The view gives the input the focus (or takes it away).
  void focusInput();
  void blurInput();
  // The input must commit what the input method is composing.
  void commitComposition();

 private:
  ChatViewState& _chat;
  MentionTextController* _input;
  bool _inputFocused = false;
  bool _drawerOpen = false;
  std::optional<ChatItem> _reply;
  bool _typingSent = false;
};

// Files into the conversation (attachments.cpp): the file dialogs, the drop onto the
// screen and the clipboard.
class ChatFilesState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("a part of ChatViewState")
  Q_PROPERTY(bool dropping READ dropping WRITE setDropping NOTIFY changed)
  Q_PROPERTY(QString dropText READ dropText NOTIFY changed)

 public:
  explicit ChatFilesState(ChatViewState& chat);

  bool dropping() const { return _dropping; }
  void setDropping(bool on);
  QString dropText() const;
  bool pasting() const { return _pasting; }

  Q_INVOKABLE void paste(bool imageOnly);
  Q_INVOKABLE void attachImages();
  Q_INVOKABLE void attach();
  Q_INVOKABLE void dropFiles(const QList<QUrl>& urls);
  Q_INVOKABLE void openMediaLibrary();

  QCoro::Task<void> _paste(bool imageOnly);
  QCoro::Task<void> _attachImages();
  QCoro::Task<void> _attach();
  // Asks for files of those types (any file when none) under that title and sends them.
  QCoro::Task<void> _attachFrom(QString title, QList<host::FileDialogs::TypeGroup> groups);
  QCoro::Task<void> _sendFiles(QStringList paths);
  QCoro::Task<bool> _pasteImageOrFiles();
  QCoro::Task<bool> _confirmSendImage(QString file, QString caption);

 Q_SIGNALS:
  void changed();

 private:
  ChatViewState& _chat;
  bool _dropping = false;
  bool _pasting = false;
};

// The details: the side panel from 820 px, the dialog below, and the group actions of
// either (conversation_details.cpp).
class ChatDetailsState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("a part of ChatViewState")
  Q_PROPERTY(bool requested READ requested NOTIFY changed)
  Q_PROPERTY(bool shown READ shown NOTIFY changed)

 public:
  explicit ChatDetailsState(ChatViewState& chat);

  bool requested() const { return _requested; }
  // The side panel is shown: requested in a screen wide enough for it.
  bool shown() const;

  // The header's tap: the side panel in and out when the screen is wide enough, else the
  // dialog.
  Q_INVOKABLE void open();
  Q_INVOKABLE void close();
  // A row of the group actions (the panel has closed itself first).
  Q_INVOKABLE void groupAction(const QString& key);
  QCoro::Task<void> _groupAction(QString key, Group group);
  QCoro::Task<void> _pickGroupPicture(Group group);
  QCoro::Task<void> _setGroupPicture(Group group, std::optional<QByteArray> png);

 Q_SIGNALS:
  void changed();

 private:
  ChatViewState& _chat;
  bool _requested = false;
};
