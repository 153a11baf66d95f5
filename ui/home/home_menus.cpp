/*
 * Builds the home page's menus as plain data, applies the text rules of its actions and shows a
 * menu as an awaitable question. The builders depend only on their arguments, so they need no
 * window or node. showMenu() converts the entries with toVariant(), creates the QML menu inside
 * the window of its context and waits until a MenuAnswer delivers a key. The entry keys are the
 * contract between the builders and whoever handles the answer, while the labels are translated
 * and must not be compared.
 */
#include "home_menus.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>

#include "async.h"
#include "module_paths.h"

Q_LOGGING_CATEGORY(lcHomeMenus, "qml.tessaro.home")

namespace home_menus {

QList<MenuEntry> optionsMenu(bool wide) {
  QList<MenuEntry> out;
  // The wide layout leaves these entries out because its rail already offers them. The empty entry
  // at the end becomes the divider.
  if (!wide) {
    out << MenuEntry{QStringLiteral("rename"), QCoreApplication::translate("home_menus", "Tên và ảnh đại diện…"),
                     QStringLiteral("badge")}
        << MenuEntry{QStringLiteral("mycode"), QCoreApplication::translate("home_menus", "Mã QR của tôi…"),
                     QStringLiteral("qr_code")}
        << MenuEntry{QStringLiteral("settings"), QCoreApplication::translate("home_menus", "Cài đặt…"),
                     QStringLiteral("settings")}
        << MenuEntry{QStringLiteral("downloads"), QCoreApplication::translate("home_menus", "Mở thư mục nhận tệp"),
                     QStringLiteral("folder_open")}
        << MenuEntry{};
  }
  out << MenuEntry{QStringLiteral("connect"), QCoreApplication::translate("home_menus", "Kết nối theo IP…"),
                   QStringLiteral("lan")}
      << MenuEntry{QStringLiteral("refresh"), QCoreApplication::translate("home_menus", "Làm mới kết nối mạng"),
                   QStringLiteral("refresh")}
      << MenuEntry{QStringLiteral("diagnostics"), QCoreApplication::translate("home_menus", "Chẩn đoán…"),
                   QStringLiteral("troubleshoot")}
      << MenuEntry{QStringLiteral("address"), QCoreApplication::translate("home_menus", "Chép địa chỉ máy này"),
                   QStringLiteral("content_copy")};
  return out;
}

QList<MenuEntry> profileMenu(bool hasPicture) {
  QList<MenuEntry> out;
  out << MenuEntry{QStringLiteral("name"), QCoreApplication::translate("home_menus", "Đổi tên hiển thị"),
                   QStringLiteral("badge")}
      << MenuEntry{QStringLiteral("avatar"),
                   hasPicture ? QCoreApplication::translate("home_menus", "Đổi ảnh đại diện")
                              : QCoreApplication::translate("home_menus", "Chọn ảnh đại diện"),
                   QStringLiteral("photo_camera")};
  // Removal is offered only when there is a picture to remove; the "avatar" key stays the same in
  // both cases and only its label changes.
  if (hasPicture)
    out << MenuEntry{QStringLiteral("remove"), QCoreApplication::translate("home_menus", "Bỏ ảnh đại diện"),
                     QStringLiteral("hide_image")};
  return out;
}

QList<MenuEntry> conversationMenu(bool direct, bool pinned, bool muted) {
  QList<MenuEntry> out;
  if (direct) {
    out << MenuEntry{QStringLiteral("call_audio"), QCoreApplication::translate("home_menus", "Gọi thoại"),
                     QStringLiteral("call")}
        << MenuEntry{QStringLiteral("call_video"), QCoreApplication::translate("home_menus", "Gọi video"),
                     QStringLiteral("videocam")};
  }
  // Pin and mute are toggles: the label names what choosing the entry will do, not the present
  // state, while the key stays the same. A muted conversation therefore shows "Bật thông báo"
  // under the key "mute".
  out << MenuEntry{QStringLiteral("pin"),
                   pinned ? QCoreApplication::translate("home_menus", "Bỏ ghim")
                          : QCoreApplication::translate("home_menus", "Ghim lên đầu"),
                   QStringLiteral("push_pin")}
      << MenuEntry{QStringLiteral("mute"),
                   muted ? QCoreApplication::translate("home_menus", "Bật thông báo")
                         : QCoreApplication::translate("home_menus", "Tắt thông báo"),
                   muted ? QStringLiteral("notifications_active") : QStringLiteral("notifications_off")}
      << MenuEntry{QStringLiteral("unread"), QCoreApplication::translate("home_menus", "Đánh dấu chưa đọc"),
                   QStringLiteral("mark_chat_unread")}
      << MenuEntry{QStringLiteral("export"), QCoreApplication::translate("home_menus", "Xuất lịch sử ra tệp…"),
                   QStringLiteral("download")}
      << MenuEntry{QStringLiteral("delete"), QCoreApplication::translate("home_menus", "Xóa cuộc trò chuyện"),
                   QStringLiteral("delete_outline")};
  return out;
}

// Flattens the entries into maps that QML can read. The divider flag is derived from the empty
// key, so a real entry must always have a key or it would be drawn as a divider.
QVariantList toVariant(const QList<MenuEntry>& entries) {
  QVariantList out;
  for (const MenuEntry& e : entries)
    out.append(QVariantMap{{QStringLiteral("key"), e.key},
                           {QStringLiteral("label"), e.label},
                           {QStringLiteral("icon"), e.icon},
                           {QStringLiteral("divider"), e.key.isEmpty()}});
  return out;
}

std::optional<ManualAddress> parseManualAddress(const QString& text) {
  const QStringList parts = text.split(QLatin1Char(':'));
  // More than one ":" is refused, which also rules out bare IPv6 addresses. "pc: 8080 " gives the
  // host "pc" and port 8080, while "pc" and "pc:80:1" give nothing.
  if (parts.size() != 2) return std::nullopt;
  const QString digits = parts[1].trimmed();
  // At most nine digits keep the value within int, as 999999999 is below 2147483647, so toInt()
  // cannot overflow before the range check. Leading zeros pass: "0080" is port 80.
  static const QRegularExpression number(QStringLiteral("^[0-9]{1,9}$"));
  if (!number.match(digits).hasMatch()) return std::nullopt;
  const int port = digits.toInt();
  if (port < 1 || port > 65535) return std::nullopt;
  // The host is handed back exactly as typed, neither trimmed nor resolved; only the port has been
  // validated.
  return ManualAddress{parts[0], port};
}

QString exportFileName(const QString& title) {
  // Letters of every script with their marks (Vietnamese keeps its diacritics), digits,
  // "_", "-" and white space; what a file name may not hold (separators, ":", "*", "?",
  // quotes, control characters) and other punctuation goes.
  QString kept;
  // Composing first joins a letter and its separate marks where a single character exists, so both
  // spellings of a title give the same name. Tabs and line breaks become plain spaces. "Nhóm A/B:
  // 2" turns into "Tessaro - Nhóm AB 2.txt", and a title of punctuation alone leaves just the
  // prefix and the extension.
  for (QChar c : title.normalized(QString::NormalizationForm_C)) {
    if (c.isLetterOrNumber() || c.isMark() || c == QLatin1Char('_') || c == QLatin1Char('-') || c.isSpace())
      kept.append(c.isSpace() ? QLatin1Char(' ') : c);
  }
  return QStringLiteral("Tessaro - ") + kept.trimmed() + QStringLiteral(".txt");
}

QStringList reachableAddresses(const QList<QHostAddress>& addresses) {
  QStringList out;
  for (const QHostAddress& a : addresses) {
    if (a.protocol() != QAbstractSocket::IPv4Protocol || a.isLoopback() || a.isLinkLocal()) continue;
    out.append(a.toString());
  }
  return out;
}

// The same port is attached to each address: "a" and "b" with port 80 give "a:80" and "b:80" on
// two lines. An empty list gives an empty string.
QString addressLines(const QStringList& addresses, int port) {
  QStringList lines;
  for (const QString& a : addresses) lines.append(a + QLatin1Char(':') + QString::number(port));
  return lines.join(QLatin1Char('\n'));
}

namespace {
// The context may be a plain QObject, such as a page's state object, so this climbs the QObject
// parents, starting with the context itself, to the nearest visual item.
QQuickItem* itemOf(QObject* context) {
  for (QObject* o = context; o != nullptr; o = o->parent())
    if (auto* item = qobject_cast<QQuickItem*>(o)) return item;
  return nullptr;
}
}  // namespace

QCoro::Task<std::optional<QString>> showMenu(QObject* context, QList<MenuEntry> entries, QPointF position) {
  QQuickItem* anchor = itemOf(context);
  QQuickWindow* window = anchor != nullptr ? anchor->window() : nullptr;
  QQmlEngine* engine = anchor != nullptr ? qmlEngine(anchor) : nullptr;
  // Without a window of real size there is nowhere to place the menu, and the caller gets the same
  // answer as for a dismissal.
  if (window == nullptr || engine == nullptr || window->width() <= 0 || window->height() <= 0) co_return std::nullopt;
  async::Completion<QString> done;
  // The answer belongs to the window's content, so it cannot outlive the window while this
  // coroutine is suspended.
  auto* answer = new MenuAnswer(window->contentItem());
  answer->onGiven = [done](const QString& key) mutable { done.complete(key); };
  // If the window goes before the user chooses, no key will ever be given. Completing with an
  // empty key on destruction keeps the caller from waiting forever.
  QObject::connect(answer, &QObject::destroyed, [done]() mutable { done.complete(QString()); });
  QQmlComponent component(engine, app_module::fileUrl(QStringLiteral("home/HomeMenu.qml")),
                          QQmlComponent::PreferSynchronous);
  // Position, entries and answer are set at creation, so the menu's bindings have them from the
  // start. The anchor's context makes the same QML names visible to the menu as to the anchor.
  QObject* made = component.createWithInitialProperties(
      {{QStringLiteral("entries"), toVariant(entries)},
       {QStringLiteral("x"), position.x()},
       {QStringLiteral("y"), position.y()},
       {QStringLiteral("answer"), QVariant::fromValue<QObject*>(answer)},
       {QStringLiteral("parent"), QVariant::fromValue<QObject*>(window->contentItem())}},
      qmlContext(anchor));
  if (made == nullptr) {
    qCWarning(lcHomeMenus).noquote() << "menu cannot be shown:" << component.errorString();
    // No menu exists to own or use the answer at this point, so it is deleted directly.
    delete answer;
    co_return std::nullopt;
  }
  // Ties the menu's lifetime to the answer: deleting the answer later removes the menu too.
  made->setParent(answer);
  QMetaObject::invokeMethod(made, "open");
  // The answer goes with the window's content when the window goes first.
  const QPointer<MenuAnswer> held(answer);
  const QString key = co_await done.wait();
  if (held) {
    // Clearing the callback makes any further give() do nothing. Deletion is deferred because a
    // call from the menu may still be on the stack when the wait resumes.
    held->onGiven = nullptr;
    held->deleteLater();
  }
  if (key.isEmpty()) co_return std::nullopt;
  co_return key;
}

}  // namespace home_menus
