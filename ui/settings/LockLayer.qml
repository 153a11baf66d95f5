// The layer of the lock curtain: above every route and dialog of the window, below the
// call overlay. While it shows the curtain, what lies under it is hidden (see
// WrappedRoutes.qml): not drawn, not reachable by Tab or accessibility, and its dialogs
// keep neither the focus nor the shortcuts.
import QtQuick

Item {
    objectName: "lockLayer"
    readonly property bool covering: visibleChildren.length > 0
}
