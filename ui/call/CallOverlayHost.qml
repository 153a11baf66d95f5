// Stand-in for the call overlay host until calls land: it holds the route stack and
// draws no call overlay above it.
import QtQuick
import Tessaro

Item {
    id: host
    property CallController controller
    objectName: "callOverlayHost"
}
