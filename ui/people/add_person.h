#pragma once
// The add-person dialog "Thêm người" (AddPersonDialog.qml over AddPersonModel): takes what
// the other person sent (their peer link, their full id or the 12-character short code),
// shows whom it recognises while the user types, takes an optional nickname and saves the
// person as a contact of the node. It closes itself only after the node has saved the
// person, and only with that person's id.
#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>
#include <optional>
#include <qcorotask.h>

#include "node_view_model.h"
#include "peer_address.h"

class ChatNode;

namespace add_person {

// Opens the dialog over the window that shows `context`; answers the id of the person
// added, or nothing when the user cancels or dismisses it.
QCoro::Task<std::optional<QString>> showAddPerson(QObject* context, ChatNode* node);
// Saves the person with ChatNode::addContact and completes.
QCoro::Task<void> addKnownPerson(ChatNode* node, QString id, std::optional<QString> name);

// What the preview shows for a peer id: the name when the node knows one (GroupChat::
// memberName, trimmed, not empty and, ignoring case, neither the id nor its fingerprint),
// with the fingerprint under it; else "Mã hợp lệ, chưa rõ tên" with the line that the
// real name comes once the two machines meet.
struct Recognition {
  bool known = false;
  QString title;
  QString subtitle;
};
Recognition recognise(ChatNode& node, const QString& id);

// ---- the texts ----
inline QString kTitle() { return QCoreApplication::translate("add_person", "Thêm người"); }
inline QString kIntro() {
  return QCoreApplication::translate(
      "add_person",
      "Trong mạng cơ quan, mọi người tự hiện ra trong danh sách, bạn không phải thêm ai. Chỉ khi người kia ở mạng "
      "khác, bạn mới cần mã định danh của họ thì mới gọi tới được.");
}
inline QString kIdLabel() { return QCoreApplication::translate("add_person", "Mã định danh của người kia"); }
inline QString kIdHint() {
  return QCoreApplication::translate("add_person", "Mã 40 ký tự, mã rút gọn 12 ký tự, hoặc dòng tessaro://");
}
inline QString kPasteTooltip() { return QCoreApplication::translate("add_person", "Dán từ bộ nhớ tạm"); }
inline QString kNicknameLabel() { return QCoreApplication::translate("add_person", "Tên gợi nhớ (không bắt buộc)"); }
inline QString kNicknameHelp() {
  return QCoreApplication::translate("add_person", "Khi hai máy nối được với nhau, tên thật của họ sẽ thay vào.");
}
inline QString kNicknameHint() { return QCoreApplication::translate("add_person", "Ví dụ: Chị Hạnh - Phòng Kế toán"); }
inline constexpr int kNicknameMaxLength = 60;
inline QString kScanLabel() { return QCoreApplication::translate("add_person", "Quét mã QR · cần điện thoại"); }
inline QString kMyQrLabel() { return QCoreApplication::translate("add_person", "Mã QR của tôi"); }
inline QString kCancelLabel() { return QCoreApplication::translate("add_person", "Hủy"); }
inline QString kAddLabel() { return QCoreApplication::translate("add_person", "Thêm"); }
inline QString kUnknownName() { return QCoreApplication::translate("add_person", "Mã hợp lệ, chưa rõ tên"); }
inline QString kUnknownNameLine() {
  return QCoreApplication::translate("add_person", "Tên thật sẽ hiện khi hai máy nối được với nhau · ");
}
inline QString kNoMatch() {
  return QCoreApplication::translate(
      "add_person",
      "Không thấy ai có mã rút gọn này. Mã 12 ký tự chỉ tìm được người đang hiện trong mạng nội bộ hoặc đang trực "
      "tuyến qua Internet. Hãy nhờ họ mở Tessaro lên, hoặc dùng mã đầy đủ 40 ký tự.");
}
// "Có <n> người cùng mã rút gọn này, chuyện rất hiếm. Hãy dùng mã đầy đủ 40 ký tự cho chắc."
QString manyMatches(qsizetype n);
inline QString kConfirmTitle() { return QCoreApplication::translate("add_person", "Đúng người này chứ?"); }
inline QString kConfirmFullId() { return QCoreApplication::translate("add_person", "Mã đầy đủ: "); }
inline QString kConfirmNo() { return QCoreApplication::translate("add_person", "Không phải"); }
inline QString kEmptyClipboard() {
  return QCoreApplication::translate("add_person", "Trong bộ nhớ tạm chưa có gì để dán.");
}
inline QString kScanTitle() { return QCoreApplication::translate("add_person", "Quét mã QR cần điện thoại"); }
inline QString kScanMessage() {
  return QCoreApplication::translate(
      "add_person",
      "Máy tính bàn không quét mã QR. Camera của laptop lấy nét ở tầm tay, nên mã hiện trên màn hình điện thoại "
      "thường không ăn, và một khung hình mờ mãi không bắt được thì còn khó chịu hơn là không có.\n\nCách chắc ăn ở "
      "đây: nhờ người kia mở Tessaro, vào \"Mã QR của tôi\", bấm \"Chép mã của tôi\" rồi gửi cho bạn qua Zalo hay "
      "email. Bạn dán đoạn đó vào ô bên trên là xong.");
}

}  // namespace add_person

// The platform's QR scanner. This desktop build has none: the type carries no abilities
// and the dialog only refers to it.
struct PlatformQrScanner {};

// The view-model of AddPersonDialog.qml.
class AddPersonModel : public NodeViewModel {
  Q_OBJECT
  QML_ELEMENT
  // The view is the dialog's own item: the model acts only while it is shown.
  // The identifier field's text; the QML field follows `textReplaced`.
  Q_PROPERTY(QString text READ text NOTIFY changed)
  Q_PROPERTY(QString nickname READ nickname WRITE setNickname NOTIFY nicknameChanged)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
  // The preview: "none", "person" (title and subtitle) or "warning" (warning).
  Q_PROPERTY(QString previewKind READ previewKind NOTIFY changed)
  Q_PROPERTY(QString previewTitle READ previewTitle NOTIFY changed)
  Q_PROPERTY(QString previewSubtitle READ previewSubtitle NOTIFY changed)
  Q_PROPERTY(QString warning READ warning NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)

 public:
  using NodeViewModel::NodeViewModel;
  QString text() const { return _text; }
  QString nickname() const { return _nickname; }
  void setNickname(const QString& nickname);
  QString error() const { return _error.value_or(QString()); }
  bool hasError() const { return _error.has_value(); }
  QString previewKind() const { return _previewKind; }
  QString previewTitle() const { return _previewTitle; }
  QString previewSubtitle() const { return _previewSubtitle; }
  QString warning() const { return _warning; }
  bool busy() const { return _busy; }

  // parsePeerAddress of the field's text and the own id.
  peer_address::PeerAddress parsed() const;

  Q_INVOKABLE QString texts(const QString& key) const;
  // Every change of the field: the error goes, the preview follows.
  Q_INVOKABLE void textEdited(const QString& text);
  // "Dán từ bộ nhớ tạm".
  Q_INVOKABLE void paste();
  QCoro::Task<void> pasteTask();
  // "Thêm" and the fields' submit action (not awaited; a failure is logged).
  Q_INVOKABLE void submit();
  QCoro::Task<void> submitTask();
  // "Quét mã QR · cần điện thoại": the explanation, never a camera.
  Q_INVOKABLE void scan();
  // "Mã QR của tôi": the own QR dialog on top of this one.
  Q_INVOKABLE void showMyQr();

 Q_SIGNALS:
  void nicknameChanged();
  void changed();
  // Paste put a new text into the field.
  void textReplaced(const QString& text);
  // The person was saved: the dialog closes with the id.
  void added(const QString& id);

 protected:
  void nodeSet() override { _refresh(); }

 private:
  class BusyMark;
  void _setError(std::optional<QString> error);
  void _refresh();
  QCoro::Task<void> _submitShort(QString code);
  std::optional<QString> _nicknameOrNothing() const;

  QString _text;
  QString _nickname;
  std::optional<QString> _error;
  QString _previewKind = QStringLiteral("none");
  QString _previewTitle;
  QString _previewSubtitle;
  QString _warning;
  bool _busy = false;
  std::optional<PlatformQrScanner> _scanner;
};
