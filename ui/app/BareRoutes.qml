// The route stack and the dialog layer without the scopes of the node and the call
// (start-up failed, or the call controller is gone at exit).
import QtQuick
import Tessaro

Item {
    id: frame
    required property TessaroApp app

    RouteStack { routes: frame.app.routes; anchors.fill: parent }
    DialogLayer { anchors.fill: parent }
}
