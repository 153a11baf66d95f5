#pragma once
// The files of the app's QML module "Tessaro" by their paths inside it, for every part
// that opens a QML file of its own (a dialog, a menu, a page); the module itself is
// made ready by app_module.h.
#include <QString>
#include <QUrl>

namespace app_module {

inline constexpr char kUri[] = "Tessaro";

// Whether the text names a QML file of the module: an optional folder of lower-case
// letters and a file name of letters, digits and "_" ending in ".qml"
// ("shared/ConfirmDialog.qml", "ConfirmDialog.qml"); nothing that climbs or is absolute.
bool isModulePath(const QString& path);
// The address of a file of the module by its path inside it ("app/RootView.qml"); a
// path without a folder is taken from `defaultFolder`. Invalid for a text that is no
// module path.
QUrl fileUrl(const QString& path, const QString& defaultFolder = QString());

}  // namespace app_module
