// The root view: themes, the scopes around the route stack, and the home.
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

    contentItem: NoticeScope {
        host: root.app.notices

        Item {
            Loader {
                anchors.fill: parent
                sourceComponent: root.app.wrapRoutes ? wrappedRoutes : bareRoutes
            }
            NoticeBar {
                notices: root.app.notices
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 24
            }
        }
    }

    Component {
        id: wrappedRoutes
        NodeScope {
            node: root.app.node
            CallScope {
                controller: root.app.callController
                CallOverlayHost {
                    controller: root.app.callController
                    RouteStack { app: root.app; anchors.fill: parent }
                    // Modal dialogs: above every page, below the call overlay.
                    DialogLayer { anchors.fill: parent }
                }
            }
        }
    }

    Component {
        id: bareRoutes
        Item {
            RouteStack { app: root.app; anchors.fill: parent }
            DialogLayer { anchors.fill: parent }
        }
    }
}
