// The lock gate around the home page. The home page keeps running while the app is
// locked (messages still arrive) but is hidden under the lock curtain, which lies in the
// window's LockLayer when there is one (else over the gate itself).
import QtQuick
import Tessaro

FocusScope {
    id: lockGate
    // The desktop shell's stream of conversations to open, handed to the home page.
    property QtObject openRequests: null
    readonly property LockGateState gateState: gateState

    objectName: "lockGate"
    focus: true

    LockGateState {
        id: gateState
        node: lockGate.NodeScope.node
        child: home
    }

    HomePage {
        id: home
        anchors.fill: parent
        focus: true
        visible: !gateState.locked
        openRequests: lockGate.openRequests
    }

    Loader {
        id: curtain
        // Read with the gate's own parent, so the layer is looked up again once the
        // gate is placed.
        parent: gateState.curtainParent(lockGate, lockGate.parent)
        anchors.fill: parent
        // A new curtain each time the app locks: its counters start over.
        active: gateState.locked
        visible: active
        Component.onCompleted: curtain.setSource(Qt.resolvedUrl("LockCurtain.qml"), { "gate": gateState })
    }
}
