#pragma once
// The machine's default display name, which start-up gives a new identity and the home
// page recognises as one nobody chose.
#include <QString>
#include <functional>

namespace app_main {

// The default display name of a new identity: the host name up to its first ".",
// trimmed; "Máy tính" when that is empty or "localhost" in any letter case.
QString tenMayMacDinh();
QString tenMayMacDinhFrom(const std::function<QString()>& hostName);

// Tests: the host name tenMayMacDinh() starts from (empty: the system's).
void setHostNameForTesting(std::function<QString()> hostName);

}  // namespace app_main
