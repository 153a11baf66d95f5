#pragma once
// The home page's menus and the pure rules of its actions: the entries of the options,
// profile and conversation menus, the manual address, the export's file name and the
// machine's own addresses. showMenu() shows a pop-up menu (HomeMenu.qml) and answers the
// key of the chosen entry.
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointF>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>
#include <qcorotask.h>

// The answer of a pop-up menu: HomeMenu.qml gives the chosen key ("" when dismissed), once.
class MenuAnswer : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by showMenu")
 public:
  using QObject::QObject;
  Q_INVOKABLE void give(const QString& key) {
    if (onGiven) {
      auto fn = std::move(onGiven);
      onGiven = nullptr;
      fn(key);
    }
  }
  std::function<void(const QString&)> onGiven;
};

namespace home_menus {

struct MenuEntry {
  QString key;  // "" for a divider
  QString label;
  QString icon;  // a Material Icons ligature
  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

// The options menu: in the narrow layout the four entries of the rail and a divider
// first, then "connect", "refresh", "diagnostics", "address".
QList<MenuEntry> optionsMenu(bool wide);
// "name", "avatar" ("Đổi ảnh đại diện" with a picture, else "Chọn ảnh đại diện"),
// "remove" only with a picture.
QList<MenuEntry> profileMenu(bool hasPicture);
// "call_audio" and "call_video" for a direct conversation only, then "pin", "mute",
// "unread", "export", "delete" with the labels of the states read.
QList<MenuEntry> conversationMenu(bool direct, bool pinned, bool muted);
QVariantList toVariant(const QList<MenuEntry>& entries);

// A manual address "<host>:<port>": split at every ":", exactly two parts, the second a
// whole number from 1 to 65535 (surrounding spaces allowed, no sign). Nothing otherwise.
struct ManualAddress {
  QString host;
  int port = 0;
  friend bool operator==(const ManualAddress&, const ManualAddress&) = default;
};
std::optional<ManualAddress> parseManualAddress(const QString& text);

// "Tessaro - <title>.txt" with every character of the title other than an ASCII letter,
// digit, "_", "-" or white space dropped, trimmed.
QString exportFileName(const QString& title);

// The addresses this machine can be reached at by other machines: IPv4 only (the
// listener takes IPv4 only), loopback and link-local left out, in the order given.
QStringList reachableAddresses(const QList<QHostAddress>& addresses);
// "<address>:<port>" lines joined by line feeds, no final line feed.
QString addressLines(const QStringList& addresses, int port);

// Shows the pop-up menu with its corner at `position` (window coordinates) in the window
// of `context`; answers the chosen key, or nothing when the menu was dismissed or could
// not be shown.
QCoro::Task<std::optional<QString>> showMenu(QObject* context, QList<MenuEntry> entries, QPointF position);

}  // namespace home_menus
