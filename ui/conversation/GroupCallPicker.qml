// The member to call in a group: one row per member that can be reached; a row closes
// the dialog with the member's id, "Hủy" with nothing.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ModalDialog {
    id: dialog
    // {id, name}
    required property var rows
    objectName: "groupCallPicker"
    minimumWidth: 340
    maximumWidth: 340

    Label {
        Layout.fillWidth: true
        text: qsTr("Chọn một người để bắt đầu cuộc gọi riêng.")
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: Theme.current.fontFamily
        font.pixelSize: Theme.current.bodyMedium.size
        color: Theme.current.bodyMedium.color
    }
    Repeater {
        model: dialog.rows.map(r => Object.assign({dialog: dialog}, r))
        ItemDelegate {
            id: member
            required property var modelData
            objectName: "callMemberRow"
            Layout.fillWidth: true
            height: 52
            onClicked: member.modelData.dialog.close(member.modelData.id)
            contentItem: Row {
                spacing: 12
                PeerAvatar {
                    anchors.verticalCenter: parent.verticalCenter
                    peerId: member.modelData.id
                    name: member.modelData.name
                    radius: 20
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: member.modelData.name
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.family: member.Theme.current.fontFamily
                    font.pixelSize: 14
                    color: member.Theme.colors.ink
                }
            }
        }
    }

    buttons: [
        DialogButton {
            objectName: "dialogCancel"
            text: qsTr("Hủy")
            onClicked: dialog.close(undefined)
        }
    ]
}
