// The root view: the app's look, the notices, and the route stack inside its scopes.
import QtQuick
import Tessaro

ThemedRoot {
    id: root
    required property TessaroApp app

    objectName: "tessaroApp"
    appTheme: app.theme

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
