// A heart burst over the whole window, driven by the frame clock. Made by the quick
// reaction row in the window's overlay, above every page and pop-up; it takes no input.
import QtQuick
import Tessaro

HeartBurst {
    id: burst
    objectName: "heartBurst"
    anchors.fill: parent
    z: 100000
    active: true

    FrameAnimation {
        running: burst.ticking
        onTriggered: burst._tick(elapsedTime * 1000)
    }
}
