// The layer above every route: the routed content (pages, dialogs, the lock curtain) at the
// bottom and the call overlay above it. The overlay is made when a call has something to
// show (the incoming card or the stage) and let go when the call ends: without a call the
// window holds none of its items, its video outputs or their media module.
import QtQuick
import Tessaro

Item {
    id: host
    property CallController controller
    objectName: "callOverlayHost"

    CallOverlayModel {
        id: overlayModel
        controller: host.controller
        windowWidth: host.width
        windowHeight: host.height
    }

    // Menus lie below the call overlay: they close when it appears.
    PopupGuard {
        active: overlayModel.mode !== "none"
    }

    Loader {
        id: overlayLoader
        readonly property bool wanted: overlayModel.mode !== "none"
        objectName: "callOverlayLoader"
        anchors.fill: parent
        z: 1000
        // Made from its file only when first wanted, so nothing of it is compiled before.
        function follow() {
            if (overlayLoader.wanted && overlayLoader.item === null)
                overlayLoader.setSource(Qt.resolvedUrl("CallOverlay.qml"), {callView: overlayModel})
            else if (!overlayLoader.wanted && overlayLoader.item !== null)
                overlayLoader.setSource("")
        }
        onWantedChanged: overlayLoader.follow()
        Component.onCompleted: overlayLoader.follow()
    }
}
