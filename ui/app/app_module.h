#pragma once
// The app's QML module "Tessaro": its types (registered from the QML_ELEMENT declarations
// by the build) and its QML files, compiled into the library's resources under
// qrc:/qt/qml/Tessaro/<folder>/<File>.qml.
#include <QString>
#include <QUrl>

class QQmlEngine;

namespace app_module {

inline constexpr char kUri[] = "Tessaro";

// Selects the controls' Material style (before any QML loads the controls) and
// registers the module's types, once; every engine that shows the app's QML needs it
// (prepareEngine calls it).
void registerTypes();
// Registers the types and lets the engine find the module in the resources.
void prepareEngine(QQmlEngine& engine);

// Whether the text names a QML file of the module: an optional folder of lower-case
// letters and a file name of letters, digits and "_" ending in ".qml"
// ("shared/ConfirmDialog.qml", "ConfirmDialog.qml"); nothing that climbs or is absolute.
bool isModulePath(const QString& path);
// The address of a file of the module by its path inside it ("app/RootView.qml"); a
// path without a folder is taken from `defaultFolder`. Invalid for a text that is no
// module path.
QUrl fileUrl(const QString& path, const QString& defaultFolder = QString());

}  // namespace app_module
