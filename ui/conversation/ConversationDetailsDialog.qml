// conversation_details::showConversationDetails: the details in a dialog at most 360 px
// wide, 16 px from the window's edges, at the right-hand middle from a window width of
// 900 px; its close button and the group action rows close it.
import QtQuick
import QtQuick.Layouts
import Tessaro

ModalDialog {
    id: dialog
    required property ConversationDetailsModel vm
    objectName: "detailsDialog"
    padding: 0
    margin: 16
    verticalMargin: 16
    scrollable: false
    maximumWidth: 360
    minimumWidth: Math.min(360, dialog.width - 32)
    cardColor: Theme.current.scheme.surface
    cardOffsetX: vm.dialogOffset(dialog.width, cardItem.width, dialog.margin)
    Component.onCompleted: vm.view = dialog

    Connections {
        target: dialog.vm
        function onCloseRequested() { dialog.close(undefined) }
    }

    ConversationDetailsBody {
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.preferredHeight: implicitHeight
        vm: dialog.vm
    }
}
