#pragma once
// Peer addresses as people pass them around: the peer link "tessaro://peer/<id>", the id
// itself (any case, in groups, split over lines), or the 12-character short code.
// parsePeerAddress turns pasted text into a full id, a short code or a problem with advice
// for the user; peerLink and groupedPeerId make the two text forms the app hands out.
// Pure functions: no state, no input or output.
#include <QCoreApplication>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <optional>
#include <variant>

namespace peer_address {

// A full id: 40 lower-case hexadecimal characters, never the own id, with the trimmed
// "name" query of the link it came in (none without a link, a query or a non-blank name).
struct PeerAddressFound {
  QString id;
  std::optional<QString> name;
  friend bool operator==(const PeerAddressFound&, const PeerAddressFound&) = default;
};
// A short code: 12 lower-case hexadecimal characters, never the own short code.
struct PeerAddressShort {
  QString code;
  friend bool operator==(const PeerAddressShort&, const PeerAddressShort&) = default;
};
// A refusal, with the text shown to the user.
struct PeerAddressProblem {
  QString message;
  friend bool operator==(const PeerAddressProblem&, const PeerAddressProblem&) = default;
};
using PeerAddress = std::variant<PeerAddressFound, PeerAddressShort, PeerAddressProblem>;

// The text read from a paste (a link anywhere in it, or the whole text as an id or short
// code), checked against the local user's own id.
PeerAddress parsePeerAddress(const QString& text, const QString& ownId);
// "tessaro://peer/" + the id, unchanged; never a name query.
QString peerLink(const QString& id);
// The id upper-cased, in groups of 8 from the start joined by "-" (the last group holds
// what remains); "" for "".
QString groupedPeerId(const QString& id);

// White space as pasted text may carry it: the ASCII spaces and line breaks, the
// no-break space, the Unicode space separators, the line and paragraph separators and
// the byte-order mark U+FEFF.
bool isWhiteSpace(QChar c);
// The text without such white space at both ends.
QString trimWhiteSpace(const QString& text);

// ---- the texts ----
inline QString kEmpty() {
  return QCoreApplication::translate("peer_address",
                                     "Bạn chưa dán gì vào ô. Hãy dán mã định danh mà người kia gửi cho bạn.");
}
inline QString kBrokenLink() {
  return QCoreApplication::translate("peer_address", "Đường dẫn Tessaro này bị hỏng. Hãy nhờ người kia gửi lại.");
}
inline QString kLinkWithoutId() {
  return QCoreApplication::translate("peer_address", "Đường dẫn Tessaro này không có mã định danh nào bên trong.");
}
inline QString kIpAddress() {
  return QCoreApplication::translate(
      "peer_address",
      "Đây là địa chỉ IP trong mạng nội bộ, không phải mã định danh. Muốn nối theo địa chỉ IP thì dùng \"Kết nối "
      "theo IP\" ở danh bạ.");
}
inline QString kNoIdCharacters() {
  return QCoreApplication::translate("peer_address", "Chỗ bạn dán không có ký tự nào của mã định danh.");
}
inline QString kNotHex() {
  return QCoreApplication::translate(
      "peer_address",
      "Mã định danh chỉ gồm chữ số 0-9 và chữ cái a-f. Chỗ bạn dán có ký tự khác, thường là do chép thiếu hoặc "
      "chép lẫn chữ trong câu.");
}
inline QString kOwnId() {
  return QCoreApplication::translate(
      "peer_address",
      "Đây là mã của chính máy bạn. Bạn không cần tự thêm mình; hãy dán mã của người bạn muốn nói chuyện.");
}
inline QString kOwnShortCode() {
  return QCoreApplication::translate("peer_address", "Đây là mã rút gọn của chính máy bạn.");
}
// "Mã định danh phải có đúng 40 ký tự, chỗ bạn dán có <n>. ..."
QString wrongLength(qsizetype n);

inline const QString kLinkPrefix = QStringLiteral("tessaro://peer/");

}  // namespace peer_address

// The singleton `PeerAddress` of QML: the two text forms of an id.
class PeerAddressHelper : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(PeerAddress)
  QML_SINGLETON
 public:
  using QObject::QObject;
  Q_INVOKABLE QString peerLink(const QString& id) const { return peer_address::peerLink(id); }
  Q_INVOKABLE QString groupedPeerId(const QString& id) const { return peer_address::groupedPeerId(id); }
};
