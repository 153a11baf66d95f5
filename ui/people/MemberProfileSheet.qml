// dialogs::showMemberProfile: the member's avatar (tap to view), name, role pill,
// presence and fingerprint; "Nhắn tin riêng", "Gọi thoại", "Gọi video"; "Thêm vào danh
// bạ" for someone not saved; block or unblock; and the group actions under "Quản lý
// nhóm". Each tap closes the card before its action runs (adding a contact saves first).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ModalDialog {
    id: dialog
    required property MemberProfileModel vm
    objectName: "memberProfile"
    maximumWidth: 460
    padding: 20
    Component.onCompleted: vm.view = dialog

    ColumnLayout {
        Layout.preferredWidth: Math.min(420, dialog.Window.width - 80)
        Layout.bottomMargin: 12
        spacing: 0

        PeerAvatar {
            objectName: "profileAvatar"
            Layout.alignment: Qt.AlignHCenter
            peerId: dialog.vm.memberId
            name: dialog.vm.name
            online: dialog.vm.online
            radius: 44
            tapToView: true
        }
        Label {
            objectName: "profileName"
            Layout.topMargin: 14
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: dialog.vm.name
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: Theme.current.fontFamily
            font.pixelSize: Theme.current.titleLarge.size
            font.weight: Theme.current.titleLarge.weight
            color: Theme.current.titleLarge.color
        }
        Rectangle {
            objectName: "profileRole"
            visible: dialog.vm.role !== ""
            Layout.topMargin: 8
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: roleLabel.implicitWidth + 14
            implicitHeight: roleLabel.implicitHeight + 4
            radius: height / 2
            color: Qt.rgba(Theme.current.colors.accent.r, Theme.current.colors.accent.g,
                           Theme.current.colors.accent.b, 0.14)
            Label {
                id: roleLabel
                anchors.centerIn: parent
                text: dialog.vm.role
                textFormat: Text.PlainText
                font.family: Theme.current.fontFamily
                font.pixelSize: Theme.current.bodySmall.size
                font.weight: Font.Medium
                color: Theme.current.colors.accent
            }
        }
        Label {
            objectName: "profileStatus"
            Layout.topMargin: 8
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: dialog.vm.statusLine
            textFormat: Text.PlainText
            font.family: Theme.current.fontFamily
            font.pixelSize: Theme.current.bodySmall.size
            color: Theme.current.colors.muted
        }

        RowLayout {
            Layout.topMargin: 18
            Layout.fillWidth: true
            spacing: 8
            ProfileButton {
                objectName: "profile_chat"
                iconName: "chat_bubble_outline"
                text: qsTr("Nhắn tin riêng")
                onClicked: dialog.vm.openChat()
            }
            ProfileButton {
                objectName: "profile_audio"
                iconName: "call"
                text: qsTr("Gọi thoại")
                onClicked: dialog.vm.call(false)
            }
            ProfileButton {
                objectName: "profile_video"
                iconName: "videocam"
                text: qsTr("Gọi video")
                onClicked: dialog.vm.call(true)
            }
        }

        Rectangle { Layout.topMargin: 8; Layout.fillWidth: true; implicitHeight: 1; color: Theme.current.colors.line }

        ProfileRow {
            objectName: "profileAddContact"
            visible: !dialog.vm.saved
            iconName: "person_add"
            text: qsTr("Thêm vào danh bạ")
            onClicked: dialog.vm.addContact()
        }
        ProfileRow {
            objectName: "profileBlock"
            iconName: "block"
            text: dialog.vm.blockLabel
            danger: true
            onClicked: dialog.vm.toggleBlock()
        }

        Rectangle {
            visible: dialog.vm.actions.length > 0
            Layout.fillWidth: true
            implicitHeight: 1
            color: Theme.current.colors.line
        }
        Label {
            visible: dialog.vm.actions.length > 0
            Layout.topMargin: 8
            text: qsTr("Quản lý nhóm")
            textFormat: Text.PlainText
            font.family: Theme.current.fontFamily
            font.pixelSize: Theme.current.bodySmall.size
            font.weight: Font.Medium
            color: Theme.current.colors.muted
        }
        // At most three actions: promote or demote, transfer, remove.
        ProfileRow {
            objectName: "profileAction_0"
            visible: dialog.vm.actions.length > 0
            iconName: visible ? dialog.vm.actions[0].icon : ""
            text: visible ? dialog.vm.actions[0].label : ""
            onClicked: dialog.vm.runAction(dialog.vm.actions[0].key)
        }
        ProfileRow {
            objectName: "profileAction_1"
            visible: dialog.vm.actions.length > 1
            iconName: visible ? dialog.vm.actions[1].icon : ""
            text: visible ? dialog.vm.actions[1].label : ""
            onClicked: dialog.vm.runAction(dialog.vm.actions[1].key)
        }
        ProfileRow {
            objectName: "profileAction_2"
            visible: dialog.vm.actions.length > 2
            iconName: visible ? dialog.vm.actions[2].icon : ""
            text: visible ? dialog.vm.actions[2].label : ""
            onClicked: dialog.vm.runAction(dialog.vm.actions[2].key)
        }
    }
}
