#pragma once
// The details of the open conversation: its picture, name and line, the pin and
// notification switches, the media library row, and by kind the own notes' note, the
// peer's identifier with blocking and the abuse report, or the group's actions and the
// owner's invite-policy switch. ConversationDetailsModel reads everything from the node
// again on each of its changes; ConversationDetails.qml is the side panel beside the
// screen, ConversationDetailsDialog.qml the dialog of narrower screens, both over
// ConversationDetailsBody.qml. The group actions themselves are the screen's
// (ChatDetailsState::_groupAction, in conversation_details.cpp).
#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>
#include <qcorotask.h>

#include "keyed_rows.h"
#include "node_view_model.h"
#include "records/groups.h"

class ChatNode;

namespace conversation_details {

inline constexpr double kDialogMaxWidth = 360;
inline constexpr double kDialogRightFrom = 900;

inline QString kTitle() { return QCoreApplication::translate("conversation_details", "Thông tin cuộc trò chuyện"); }
inline QString kCopied() {
  return QCoreApplication::translate("conversation_details", "Đã sao chép mã định danh đầy đủ");
}
inline QString kUnreadablePicture() {
  return QCoreApplication::translate("conversation_details", "Không đọc được ảnh này. Hãy chọn một ảnh khác.");
}
inline QString kPictureRetry() {
  return QCoreApplication::translate("conversation_details", "Chưa đổi được ảnh nhóm. Hãy thử lại.");
}

// One group action row.
struct GroupRow {
  QString key;  // "members", "rename", "picture", "picture-remove", "leave"
  QString label;
  QString icon;
  friend bool operator==(const GroupRow&, const GroupRow&) = default;
};
// The rows for the user (ownId) in that group: "Thành viên" always; rename and picture
// (and removing it when there is one) for the owner and deputies; leaving while active.
QList<GroupRow> groupRows(const Group& group, const QString& ownId, bool active);

// The dialog holding the details; completes when it closes.
QCoro::Task<void> showConversationDetails(QObject* context, ChatNode* node, QString conversationId,
                                          std::function<void(const QString&)> onGroupAction);

}  // namespace conversation_details

class ConversationDetailsModel : public NodeViewModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString conversationId READ conversationId WRITE setConversationId NOTIFY inputsChanged)

  // "self", "direct" or "group".
  Q_PROPERTY(QString kind READ kind NOTIFY changed)
  Q_PROPERTY(QString name READ name NOTIFY changed)
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
  Q_PROPERTY(bool pinned READ pinned NOTIFY changed)
  Q_PROPERTY(bool showNotifications READ showNotifications NOTIFY changed)
  Q_PROPERTY(bool notificationsOn READ notificationsOn NOTIFY changed)
  Q_PROPERTY(QString fingerprint READ fingerprint NOTIFY changed)
  Q_PROPERTY(QString blockLabel READ blockLabel NOTIFY changed)
  // [{key, label, icon}]
  // The group's rows (members key, label, icon), changed in place as the node changes.
  Q_PROPERTY(KeyedRowsModel* groupRowModel READ groupRowModel CONSTANT)
  Q_PROPERTY(bool showInvitePolicy READ showInvitePolicy NOTIFY changed)
  Q_PROPERTY(bool adminsOnly READ adminsOnly NOTIFY changed)
  Q_PROPERTY(QString policyText READ policyText NOTIFY changed)

 public:
  explicit ConversationDetailsModel(QObject* parent = nullptr);
  QString conversationId() const { return _id; }
  void setConversationId(const QString& id);

  QString kind() const;
  QString name() const;
  QString subtitle() const;
  bool pinned() const;
  bool showNotifications() const { return kind() != QLatin1String("self"); }
  bool notificationsOn() const;
  QString fingerprint() const;
  bool blocked() const;
  QString blockLabel() const;
  QList<conversation_details::GroupRow> groupRows() const;
  KeyedRowsModel* groupRowModel() const { return _groupRowModel; }
  bool showInvitePolicy() const;
  bool adminsOnly() const;
  QString policyText() const;

  Q_INVOKABLE void setPinned(bool on);
  Q_INVOKABLE void setNotifications(bool on);
  Q_INVOKABLE void openMediaLibrary();
  Q_INVOKABLE void copyId();
  Q_INVOKABLE void blockRow();
  Q_INVOKABLE void report();
  Q_INVOKABLE void setAdminsOnly(bool on);
  // A group action row: closes first, then hands the key on.
  Q_INVOKABLE void groupAction(const QString& key);
  Q_INVOKABLE double dialogOffset(double layerWidth, double cardWidth, double margin) const;

  // The tasks behind the rows (tests await them).
  QCoro::Task<void> _blockRow();
  QCoro::Task<void> _setNotifications(bool on);

 Q_SIGNALS:
  void inputsChanged();
  void changed();
  void closeRequested();
  void groupActionRequested(const QString& key);

 protected:
  void nodeSet() override;

 private:
  void _refreshGroupRows();
  KeyedRowsModel* _groupRowModel;
  bool _isGroup() const;
  std::optional<Group> _group() const;
  void _run(QString what, std::function<QCoro::Task<void>(ConversationDetailsModel*)> action);

  QString _id;
};
