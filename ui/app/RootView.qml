// The root view: themes, the notices, and the route stack inside its scopes.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Tessaro

Control {
    id: root
    required property TessaroApp app
    readonly property var th: app.theme

    objectName: "tessaroApp"
    padding: 0
    Theme.theme: app.theme
    Material.theme: th.dark ? Material.Dark : Material.Light
    Material.primary: th.scheme.primary
    Material.accent: th.scheme.primary
    Material.background: th.pageBackground
    Material.foreground: th.scheme.onSurface
    // The system's texts are shown as written: no upper-cased button labels.
    font.family: th.fontFamily
    font.capitalization: Font.MixedCase

    background: Rectangle { color: root.th.pageBackground }

    // Pop-ups, menus and drop-downs live in the window's overlay, outside this item, and take
    // their Material look from the window: the window carries the same theme and colours, so
    // every pop-up follows the theme and its live changes.
    readonly property QtObject windowMaterial: Window.window ? Window.window["Material"] : null
    Binding { target: root.windowMaterial; property: "theme"; value: root.Material.theme; when: root.windowMaterial !== null }
    Binding { target: root.windowMaterial; property: "primary"; value: root.th.scheme.primary; when: root.windowMaterial !== null }
    Binding { target: root.windowMaterial; property: "accent"; value: root.th.scheme.primary; when: root.windowMaterial !== null }
    Binding { target: root.windowMaterial; property: "background"; value: root.th.popupMenu.background; when: root.windowMaterial !== null }
    Binding { target: root.windowMaterial; property: "foreground"; value: root.th.scheme.onSurface; when: root.windowMaterial !== null }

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
