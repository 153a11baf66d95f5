#pragma once
// The group member dialogs: the members dialog of a group (MembersDialog.qml), a member's
// profile card (MemberProfileSheet.qml), the peer picker for a new group or new members
// (PickPeersDialog.qml), the rules of which actions the local user may take on a member,
// and the confirmations that run them. Every change goes through the node's GroupChat
// operations, which check the same rules again; these dialogs only decide what is offered.
// The members dialog and the profile card redraw from the node on each change event.
#include <QCoreApplication>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>
#include <qcorotask.h>

#include "node_view_model.h"
#include "person_rows.h"
#include "records/calls.h"
#include "records/groups.h"

class ChatNode;

namespace dialogs {

struct MemberAction {
  QString key;  // "promote", "demote", "transfer", "remove"
  QString label;
  friend bool operator==(const MemberAction&, const MemberAction&) = default;
};

struct CreateGroupResult {
  QString name;         // trimmed; "" when adding members
  QStringList members;  // in ticking order
};

using OpenChat = std::function<void(const QString& peerId)>;

// "Trưởng nhóm" for the owner, "Phó nhóm" for a deputy, else nothing.
std::optional<QString> groupRoleLabel(const Group& group, const QString& id);
// What the local user may do to the member: nothing on himself or in a group he is no
// longer in; the owner may promote (or demote a deputy) and transfer; remove when
// Group::canRemove allows it.
QList<MemberAction> groupMemberActions(ChatNode& node, const Group& group, const QString& memberId);

// The confirmation of one action, with the member's and the group's names put in.
struct MemberActionTexts {
  QString title;
  QString message;
  QString button;
};
std::optional<MemberActionTexts> memberActionTexts(const QString& key, const QString& name, const QString& groupName);

// Confirms, then runs one member action with the group's id and the member id; any other
// key does nothing.
QCoro::Task<void> _memberAction(QObject* context, ChatNode* node, Group group, QString memberId, QString key);

QCoro::Task<void> showMembersDialog(QObject* context, ChatNode* node, Group group, OpenChat onOpenChat);
// Nothing opens for the own id or a text that is no peer id.
QCoro::Task<void> showMemberProfile(QObject* context, ChatNode* node, QString memberId, std::optional<Group> group,
                                    OpenChat onOpenChat);
QCoro::Task<std::optional<QStringList>> showAddMembersDialog(QObject* context, ChatNode* node, Group group);
QCoro::Task<std::optional<CreateGroupResult>> showCreateGroupDialog(QObject* context, ChatNode* node);

// ---- texts ----
inline QString kOwnerLabel() { return QCoreApplication::translate("member_dialogs", "Trưởng nhóm"); }
inline QString kDeputyLabel() { return QCoreApplication::translate("member_dialogs", "Phó nhóm"); }
inline QString kPromoteLabel() { return QCoreApplication::translate("member_dialogs", "Phong làm phó nhóm"); }
inline QString kDemoteLabel() { return QCoreApplication::translate("member_dialogs", "Thu hồi quyền phó nhóm"); }
inline QString kTransferLabel() { return QCoreApplication::translate("member_dialogs", "Chuyển quyền trưởng nhóm"); }
inline QString kRemoveLabel() { return QCoreApplication::translate("member_dialogs", "Mời ra khỏi nhóm"); }
inline QString kOwnSuffix() { return QCoreApplication::translate("member_dialogs", " (bạn)"); }
inline QString kAddMembersLabel() { return QCoreApplication::translate("member_dialogs", "Thêm thành viên"); }
inline QString kCloseLabel() { return QCoreApplication::translate("member_dialogs", "Đóng"); }
inline QString kOnline() { return QCoreApplication::translate("member_dialogs", "Đang trực tuyến"); }
inline QString kOffline() { return QCoreApplication::translate("member_dialogs", "Ngoại tuyến"); }
inline QString kOtherCallNotice() {
  return QCoreApplication::translate("member_dialogs", "Đang có một cuộc gọi khác diễn ra");
}
// "<name> hiện đang ngoại tuyến hoặc chưa kết nối"
QString offlineNotice(const QString& name);
inline QString kPickerEmpty() {
  return QCoreApplication::translate("member_dialogs",
                                     "Chưa có ai để chọn.\nNgười dùng phải từng xuất hiện trong mạng.");
}

}  // namespace dialogs

// The members dialog's view-model, made by showMembersDialog.
class MembersDialogModel : public NodeViewModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by showMembersDialog")
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(bool canAdd READ canAdd NOTIFY changed)
  Q_PROPERTY(PersonListModel* rows READ rows CONSTANT)

 public:
  MembersDialogModel(ChatNode* node, Group group, dialogs::OpenChat onOpenChat, QObject* parent = nullptr);
  QString title() const { return _title; }
  bool canAdd() const { return _canAdd; }
  PersonListModel* rows() { return &_rows; }

  // The group now (from the node, or the one the dialog was opened with).
  Group group() const;
  // The member's actions when its menu opens: [{key, label}].
  Q_INVOKABLE QVariantList menuItemsFor(const QString& memberId) const;
  Q_INVOKABLE void choose(const QString& memberId, const QString& key);
  // A tap on a row: the member's profile on top (nothing for the own row).
  Q_INVOKABLE void open(const QString& memberId);
  Q_INVOKABLE void addMembers();
  void rebuild();

 Q_SIGNALS:
  void changed();

 private:
  Group _fallback;
  dialogs::OpenChat _onOpenChat;
  PersonListModel _rows;
  QString _title;
  bool _canAdd = false;
};

// The profile card's view-model, made by showMemberProfile.
class MemberProfileModel : public NodeViewModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by showMemberProfile")
  Q_PROPERTY(QString memberId READ memberId CONSTANT)
  Q_PROPERTY(QString name READ name NOTIFY changed)
  Q_PROPERTY(bool online READ online NOTIFY changed)
  Q_PROPERTY(QString role READ role NOTIFY changed)
  Q_PROPERTY(QString statusLine READ statusLine NOTIFY changed)
  Q_PROPERTY(bool saved READ saved NOTIFY changed)
  Q_PROPERTY(bool blocked READ blocked NOTIFY changed)
  Q_PROPERTY(QString blockLabel READ blockLabel NOTIFY changed)
  // [{key, label, icon}]
  Q_PROPERTY(QVariantList actions READ actions NOTIFY changed)

 public:
  MemberProfileModel(ChatNode* node, QString memberId, std::optional<Group> group, dialogs::OpenChat onOpenChat,
                     QObject* parent = nullptr);
  QString memberId() const { return _memberId; }
  QString name() const { return _name; }
  bool online() const { return _online; }
  QString role() const { return _role; }
  QString statusLine() const;
  bool saved() const { return _saved; }
  bool blocked() const { return _blocked; }
  QString blockLabel() const;
  QVariantList actions() const { return _actions; }

  Q_INVOKABLE void openChat();
  Q_INVOKABLE void call(bool video);
  Q_INVOKABLE void addContact();
  Q_INVOKABLE void toggleBlock();
  Q_INVOKABLE void runAction(const QString& key);
  QCoro::Task<void> toggleBlockTask();
  void rebuild();

  // "promote" a shield, "demote" a shield with a minus sign, "transfer" two opposed
  // arrows, any other key a person with a minus sign (Material Icons names).
  static QString actionIcon(const QString& key);

 Q_SIGNALS:
  void changed();

 private:
  std::optional<Group> _group() const;
  bool _shown() const;
  void _close();

  QString _memberId;
  std::optional<Group> _fallback;
  dialogs::OpenChat _onOpenChat;
  QString _name;
  bool _online = false;
  QString _role;
  bool _saved = false;
  bool _blocked = false;
  QVariantList _actions;
};

// The peer picker's view-model (create mode with a group name, or add mode).
class PickPeersModel : public NodeViewModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the group dialogs")
  Q_PROPERTY(bool create READ create CONSTANT)
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QString finishLabel READ finishLabel CONSTANT)
  Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY changed)
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
  Q_PROPERTY(QString pickedText READ pickedText NOTIFY changed)
  Q_PROPERTY(bool canFinish READ canFinish NOTIFY changed)
  Q_PROPERTY(bool empty READ empty NOTIFY changed)
  Q_PROPERTY(QString emptyText READ emptyText CONSTANT)
  Q_PROPERTY(PersonListModel* rows READ rows CONSTANT)

 public:
  PickPeersModel(ChatNode* node, bool create, QString title, QSet<QString> excluded, QObject* parent = nullptr);
  bool create() const { return _create; }
  QString title() const { return _title; }
  QString finishLabel() const;
  QString search() const { return _search; }
  void setSearch(const QString& search);
  QString name() const { return _name; }
  void setName(const QString& name);
  QString pickedText() const;
  bool canFinish() const;
  bool empty() const { return _rows.count() == 0; }
  QString emptyText() const { return dialogs::kPickerEmpty(); }
  PersonListModel* rows() { return &_rows; }
  const QStringList& picked() const { return _picked; }

  Q_INVOKABLE void toggle(const QString& id);
  // {name, members}: the trimmed name and the picked ids in ticking order.
  Q_INVOKABLE QVariantMap result() const;
  void rebuild();

 Q_SIGNALS:
  void changed();

 private:
  bool _create;
  QString _title;
  QSet<QString> _excluded;
  QString _search;
  QString _name;
  QStringList _picked;
  PersonListModel _rows;
};
