// dialogs::showMembersDialog: "Thành viên (<count>)", one row per member sorted by name
// (the own row "(bạn)", inert), each with its role pill, fingerprint and, when the local
// user may act on the member, the "Tùy chọn" menu; "Thêm thành viên" when members may be
// added, and the emphasised "Đóng". Redraws on every change of the node.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ModalDialog {
    id: dialog
    required property MembersDialogModel vm
    objectName: "membersDialog"
    title: vm.title
    Component.onCompleted: vm.view = dialog

    ListView {
        id: list
        objectName: "membersList"
        Layout.preferredWidth: Math.min(420, dialog.Window.width - 80)
        Layout.preferredHeight: Math.min(400, dialog.Window.height - 220)
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: dialog.vm.rows
        ScrollBar.vertical: ScrollBar {}
        delegate: PersonRow {}
    }

    buttons: [
        Button {
            id: addButton
            objectName: "membersAdd"
            visible: dialog.vm.canAdd
            flat: true
            focusPolicy: Qt.TabFocus
            text: qsTr("Thêm thành viên")
            contentItem: RowLayout {
                spacing: 6
                Label {
                    text: "person_add"
                    font.family: "Material Icons"
                    font.pixelSize: 18
                    color: Theme.current.colors.accent
                }
                Label {
                    text: addButton.text
                    textFormat: Text.PlainText
                    font.family: Theme.current.fontFamily
                    font.pixelSize: Theme.current.titleSmall.size
                    font.weight: Theme.current.titleSmall.weight
                    color: Theme.current.colors.accent
                }
            }
            onClicked: dialog.vm.addMembers()
        },
        DialogButton {
            objectName: "dialogAction"
            emphasised: true
            text: qsTr("Đóng")
            onClicked: dialog.close(true)
        }
    ]
}
