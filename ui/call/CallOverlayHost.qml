// The layer above every route: the routed content (pages, dialogs, the lock curtain) at the
// bottom and the call overlay above it, rebuilt each time the controller notifies.
import QtQuick
import Tessaro

Item {
    id: host
    property CallController controller
    objectName: "callOverlayHost"

    CallOverlay {
        anchors.fill: parent
        z: 1000
        controller: host.controller
    }
}
