// The peer picker of "Tạo nhóm" and "Thêm thành viên": in create mode the group name
// ("Tên nhóm", at most 60 characters); the search field "Tìm người"; "Đã chọn <n>"; one
// tick row per offered peer, or the two-line empty text. "Hủy" and the emphasised
// "Tạo nhóm" / "Thêm", enabled once someone is picked (and, to create, a name given).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ModalDialog {
    id: dialog
    required property PickPeersModel vm
    objectName: "pickPeersDialog"
    title: vm.title

    ColumnLayout {
        Layout.preferredWidth: Math.min(420, dialog.Window.width - 80)
        Layout.preferredHeight: Math.min(440, dialog.Window.height - 220)
        spacing: 0

        Label {
            visible: dialog.vm.create
            Layout.leftMargin: 4
            Layout.bottomMargin: 4
            text: qsTr("Tên nhóm")
            textFormat: Text.PlainText
            font.family: Theme.current.fontFamily
            font.pixelSize: Theme.current.bodySmall.size
            color: nameField.activeFocus ? Theme.current.textField.focusedBorder : Theme.current.colors.muted
        }
        TextField {
            id: nameField
            cursorDelegate: Caret {}
            objectName: "pickName"
            visible: dialog.vm.create
            focus: dialog.vm.create
            Layout.fillWidth: true
            Layout.bottomMargin: 4
            maximumLength: 60
            placeholderText: qsTr("Ví dụ: Phòng Kỹ thuật")
            placeholderTextColor: Theme.current.colors.muted
            color: Theme.current.scheme.onSurface
            font.family: Theme.current.fontFamily
            font.pixelSize: Theme.current.bodyLarge.size
            onTextChanged: dialog.vm.name = text
        }

        TextField {
            id: searchField
            cursorDelegate: Caret {}
            objectName: "pickSearch"
            focus: !dialog.vm.create
            Layout.fillWidth: true
            placeholderText: qsTr("Tìm người")
            placeholderTextColor: Theme.current.colors.muted
            leftPadding: 36
            color: Theme.current.scheme.onSurface
            font.family: Theme.current.fontFamily
            font.pixelSize: Theme.current.bodyMedium.size
            onTextChanged: dialog.vm.search = text
            Label {
                anchors.left: parent.left
                anchors.leftMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                text: "search"
                font.family: "Material Icons"
                font.pixelSize: 20
                color: Theme.current.colors.muted
            }
        }

        Label {
            objectName: "pickCount"
            Layout.topMargin: 8
            text: dialog.vm.pickedText
            textFormat: Text.PlainText
            font.family: Theme.current.fontFamily
            font.pixelSize: Theme.current.bodySmall.size
            color: Theme.current.colors.muted
        }

        ListView {
            objectName: "pickList"
            visible: !dialog.vm.empty
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 120
            clip: true
            model: dialog.vm.rows
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            delegate: PersonRow {}
        }

        Label {
            objectName: "pickEmpty"
            visible: dialog.vm.empty
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 120
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            text: dialog.vm.emptyText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: Theme.current.fontFamily
            font.pixelSize: Theme.current.bodyMedium.size
            color: Theme.current.colors.muted
        }
    }

    buttons: [
        DialogButton {
            objectName: "dialogCancel"
            text: qsTr("Hủy")
            onClicked: dialog.close(undefined)
        },
        DialogButton {
            objectName: "dialogAction"
            emphasised: true
            enabled: dialog.vm.canFinish
            text: dialog.vm.finishLabel
            onClicked: dialog.close(dialog.vm.result())
        }
    ]
}
