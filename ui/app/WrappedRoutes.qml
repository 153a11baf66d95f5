// The route stack and the dialog layer inside the scopes of the node and the call
// controller, below the call overlay: every page and dialog reaches both. The lock
// curtain lies above both; while it shows, they are hidden under it.
import QtQuick
import Tessaro

NodeScope {
    id: frame
    required property TessaroApp app

    node: frame.app.node

    CallScope {
        controller: frame.app.callController

        CallOverlayHost {
            controller: frame.app.callController
            RouteStack {
                routes: frame.app.routes
                anchors.fill: parent
                visible: !lockLayer.covering
            }
            // Modal dialogs: above every page, below the lock curtain and the call overlay.
            DialogLayer {
                anchors.fill: parent
                visible: !lockLayer.covering
            }
            LockLayer {
                id: lockLayer
                anchors.fill: parent
            }
        }
    }
}
