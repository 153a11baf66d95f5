#pragma once
// The app's QML module "Tessaro": its types (registered from the QML_ELEMENT declarations
// by the build) and its QML files, compiled into the library's resources under
// qrc:/qt/qml/Tessaro/<folder>/<File>.qml.
//
// The QML is one module, `Tessaro` 1.0, built with `qt_add_qml_module` on the static library `tessaro_appcore`: C++
// types are registered by their `QML_ELEMENT` / `QML_NAMED_ELEMENT` / `QML_VALUE_TYPE` declarations (the theme's
// gadgets are value types), the QML files are compiled by qmlcachegen into the library's resources under
// `qrc:/qt/qml/Tessaro/<folder>/<File>.qml`. The module has no plugin: `app_module::prepareEngine(engine)` selects the
// controls' Material style (before any QML loads the controls; otherwise they would run in Fusion), makes the types
// known and adds `qrc:/qt/qml` to the engine's import paths; start-up calls it on the host's engine, UI tests on
// theirs (`app_test::AppEngine`). The build also writes the module's `qmldir`, `Tessaro.qmltypes` and a copy of the
// files to `<runner>/data/qml/Tessaro/` (the host's import folder; its `qmldir` points the engine at the resources
// with `prefer`), which is what qmllint reads. C++ names a file of the module by its path inside it:
// `app_module::fileUrl("app/RootView.qml")`.
//
// `qmllint_all` (a ctest test, so part of `make test`) runs qmllint over every QML file of `ui/` with that import
// folder; any warning fails it. `.qmllint.ini` makes every category a warning except three that cannot apply, each
// with its reason there.
#include "module_paths.h"

class QQmlEngine;

namespace app_module {

// Selects the controls' Material style (before any QML loads the controls) and
// registers the module's types, once; every engine that shows the app's QML needs it
// (prepareEngine calls it).
void registerTypes();
// Registers the types and lets the engine find the module in the resources.
void prepareEngine(QQmlEngine& engine);

}  // namespace app_module
