// The dialog layer of a window: modal dialogs (ModalDialog) are put here by
// dialogs::showModal. It fills its parent and takes no input of its own, so it lets
// everything through while it holds no dialog. The root view places it above the route
// stack, inside the scopes and below the call overlay.
import QtQuick

Item {
    id: layer
    objectName: "dialogLayer"
    // How dialogs::showModal recognises a layer.
    readonly property bool tessaroDialogLayer: true
}
