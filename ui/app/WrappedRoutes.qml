// The route stack and the dialog layer inside the scopes of the node and the call
// controller, below the call overlay: every page and dialog reaches both.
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
            RouteStack { routes: frame.app.routes; anchors.fill: parent }
            // Modal dialogs: above every page, below the call overlay.
            DialogLayer { anchors.fill: parent }
        }
    }
}
