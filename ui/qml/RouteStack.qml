// The route stack: every page of the app is pushed here; its first page is the home.
import QtQuick
import QtQuick.Controls
import Tessaro

StackView {
    id: stack
    required property TessaroApp app

    objectName: "routeStack"
    initialItem: app.home === "startupError" ? startupErrorPage : desktopShellPage

    Component {
        id: startupErrorPage
        StartupError { error: stack.app.error }
    }
    Component {
        id: desktopShellPage
        HomePlaceholder {}
    }
}
