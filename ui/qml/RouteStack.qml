// The route stack: every page of the app is pushed here; its first page is the home.
import QtQuick
import QtQuick.Controls
import Tessaro

StackView {
    id: stack
    required property TessaroApp app

    objectName: "routeStack"
    initialItem: app.home === "startupError" ? startupErrorPage : desktopShellPage
    // Menus and pop-ups open in the window's overlay; from there the scopes are found
    // through the route stack.
    Component.onCompleted: app.anchorOverlay(stack)

    Component {
        id: startupErrorPage
        StartupError { error: stack.app.error }
    }
    Component {
        id: desktopShellPage
        HomePlaceholder {}
    }
}
