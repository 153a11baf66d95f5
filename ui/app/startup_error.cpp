/*
 * Picks the advice for a start-up error by searching the error text for known fragments, where the
 * first matching group wins. The model stores only the error text; the advice is computed from it
 * on each read, so setting the text and sending one signal is enough to refresh the screen.
 */
#include "startup_error.h"

#include <QCoreApplication>
#include <QStringList>

namespace startup_error {

QString adviceFor(const QString& errorText) {
  const QString text = errorText.toLower();
  // The needles have to be written in lower case, because the text was lowered first:
  // "AddressInUse" is found as "addressinuse".
  auto containsAny = [&text](const QStringList& needles) {
    for (const QString& needle : needles)
      if (text.contains(needle)) return true;
    return false;
  };
  // Both numbers are listed because "errno = 10048" does not contain "errno = 48". A text that
  // matches this group and the next gets this advice.
  if (containsAny({QStringLiteral("errno = 10048"), QStringLiteral("errno = 48"),
                   QStringLiteral("address already in use"), QStringLiteral("addressinuse")})) {
    return QCoreApplication::translate(
        "startup_error",
        "Tessaro đang chạy sẵn trên máy này. Hãy tìm biểu tượng Tessaro ở khay hệ thống (góc dưới bên phải màn "
        "hình, có thể phải bấm mũi tên để hiện thêm), bấm vào đó để mở lại cửa sổ.\n\nNếu không thấy biểu tượng "
        "nào, hãy khởi động lại máy rồi mở Tessaro.");
  }
  if (containsAny({QStringLiteral("errno = 28"), QStringLiteral("errno = 112"), QStringLiteral("no space left"),
                   QStringLiteral("disk is full"), QStringLiteral("not enough space")})) {
    return QCoreApplication::translate(
        "startup_error",
        "Ổ đĩa đã đầy nên Tessaro không ghi được dữ liệu. Hãy xóa bớt tệp không cần, dọn Thùng rác, rồi mở lại "
        "Tessaro.");
  }
  // An empty error text also ends here, since it contains none of the fragments.
  return QCoreApplication::translate(
      "startup_error",
      "Thường là do một trong hai việc sau:\n\n1. Tessaro đã chạy sẵn ở khay hệ thống (góc dưới bên phải màn "
      "hình). Bấm vào biểu tượng ở đó thay vì mở thêm một bản nữa.\n2. Ổ đĩa đã đầy. Hãy xóa bớt tệp không cần "
      "rồi mở lại.\n\nNếu vẫn không được, gửi phần \"Chi tiết kỹ thuật\" bên dưới cho người quản trị.");
}

}  // namespace startup_error

void StartupErrorModel::setError(const QString& error) {
  if (error == _error) return;
  _error = error;
  emit errorChanged();
}
