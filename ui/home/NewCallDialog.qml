// "Bắt đầu cuộc gọi mới": one row per person as they were when the dialog opened, with the
// plain call buttons. A tap on a row answers {id, action: "open"}, a call button
// {id, action: "audio" | "video"}; "Đóng" answers nothing. The dialog closes first, the
// pane then opens the conversation or places the call.
import QtQuick
import QtQuick.Layouts
import Tessaro

ModalDialog {
    id: dialog
    required property PersonListModel rows
    objectName: "newCallDialog"
    title: qsTr("Bắt đầu cuộc gọi mới")

    Connections {
        target: dialog.rows
        function onActivated(peerId) { dialog.close({id: peerId, action: "open"}) }
        function onCallRequested(peerId, video) { dialog.close({id: peerId, action: video ? "video" : "audio"}) }
    }

    ListView {
        objectName: "newCallList"
        Layout.preferredWidth: Math.min(420, dialog.Window.width - 80)
        Layout.fillWidth: true
        implicitHeight: contentHeight
        interactive: false
        model: dialog.rows
        delegate: PersonRow {}
    }

    buttons: [
        DialogButton {
            objectName: "dialogCancel"
            text: qsTr("Đóng")
            onClicked: dialog.close(undefined)
        }
    ]
}
