/*
 * Derives a default display name from the host name, whose source can be replaced through a
 * process-wide slot.
 */
#include "machine_name.h"

#include <QCoreApplication>
#include <QHostInfo>

namespace app_main {

namespace {
std::function<QString()>& hostNameSlot() {
  static std::function<QString()> hostName;
  return hostName;
}
}  // namespace

void setHostNameForTesting(std::function<QString()> hostName) { hostNameSlot() = std::move(hostName); }

QString tenMayMacDinhFrom(const std::function<QString()>& hostName) {
  QString name;
  try {
    name = hostName();
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    // "may-1.lan" becomes "may-1"; ".lan" becomes empty and so takes the fallback below.
    if (dot >= 0) name = name.left(dot);
    name = name.trimmed();
  } catch (...) {
    // Any failure ends in the fallback name, including the exception an empty std::function throws
    // when called.
    name.clear();
  }
  if (name.isEmpty() || name.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
    return QCoreApplication::translate("machine_name", "Máy tính");
  return name;
}

QString tenMayMacDinh() {
  const auto& hostName = hostNameSlot();
  return tenMayMacDinhFrom(hostName ? hostName : [] { return QHostInfo::localHostName(); });
}

}  // namespace app_main
