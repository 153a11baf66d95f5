// The root view: the app's look, the notices, and the route stack inside its scopes.
import QtQuick
import QtQuick.Controls.Material
import Tessaro

ThemedRoot {
    id: root
    required property TessaroApp app

    objectName: "tessaroApp"
    appTheme: app.theme

    // Pop-ups, menus and drop-downs live in the window's overlay, outside this item, and take
    // their Material look from the window: the window carries the same theme and colours, so
    // every pop-up follows the theme and its live changes.
    readonly property QtObject windowMaterial: Window.window ? Window.window["Material"] : null
    Binding { target: root.windowMaterial; property: "theme"; value: root.appTheme.dark ? Material.Dark : Material.Light; when: root.windowMaterial !== null }
    Binding { target: root.windowMaterial; property: "primary"; value: root.appTheme.scheme.primary; when: root.windowMaterial !== null }
    Binding { target: root.windowMaterial; property: "accent"; value: root.appTheme.scheme.primary; when: root.windowMaterial !== null }
    Binding { target: root.windowMaterial; property: "background"; value: root.appTheme.popupMenu.background; when: root.windowMaterial !== null }
    Binding { target: root.windowMaterial; property: "foreground"; value: root.appTheme.scheme.onSurface; when: root.windowMaterial !== null }

    // The page background is the window's own colour, which every frame clears to anyway:
    // no full-window layer beneath the pages.
    background: null
    Binding { target: root.Window.window; property: "color"; value: root.appTheme.pageBackground; when: root.Window.window !== null }

    contentItem: NoticeScope {
        host: root.app.notices

        Item {
            // The route stack with the dialog layer, wrapped as the app decides.
            Loader {
                readonly property string frame: root.app.routeFrame
                anchors.fill: parent
                onFrameChanged: setSource(frame, {app: root.app})
                Component.onCompleted: setSource(frame, {app: root.app})
            }
            NoticeBar {
                notices: root.app.notices
                anchors.horizontalCenter: parent.horizontalCenter
            }
        }
    }
}
