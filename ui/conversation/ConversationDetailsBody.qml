// The content of the conversation details, in a scrolling column with 20 px around it:
// the title with its close button, the picture, the name and its line, the switches, the
// media library row and what belongs to the kind of conversation.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

Flickable {
    id: body
    required property ConversationDetailsModel vm
    readonly property color danger: Theme.current.colors.danger

    objectName: "detailsBody"
    contentWidth: width
    contentHeight: column.implicitHeight + 40
    implicitHeight: contentHeight
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {}

    ColumnLayout {
        id: column
        x: 20
        y: 20
        width: body.width - 40
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Label {
                Layout.fillWidth: true
                text: qsTr("Thông tin cuộc trò chuyện")
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.family: Theme.current.fontFamily
                font.pixelSize: Theme.current.titleMedium.size
                font.weight: Font.DemiBold
                color: Theme.current.colors.ink
            }
            HomeIconButton {
                objectName: "closeDetails"
                iconName: "close"
                label: qsTr("Đóng")
                focusPolicy: Qt.TabFocus
                onClicked: body.vm.closeRequested()
            }
        }

        ConversationAvatar {
            objectName: "detailsAvatar"
            Layout.topMargin: 16
            Layout.alignment: Qt.AlignHCenter
            kind: body.vm.kind === "self" ? "cloud" : body.vm.kind === "group" ? "group" : "peer"
            conversationId: body.vm.conversationId
            name: body.vm.name
            radius: 36
            tapToView: true
        }
        Label {
            objectName: "detailsName"
            Layout.topMargin: 14
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: body.vm.name
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: Theme.current.fontFamily
            font.pixelSize: Theme.current.titleLarge.size
            font.weight: Theme.current.titleLarge.weight
            color: Theme.current.colors.ink
        }
        Label {
            objectName: "detailsSubtitle"
            Layout.topMargin: 6
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: body.vm.subtitle
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: Theme.current.fontFamily
            font.pixelSize: Theme.current.bodySmall.size
            color: Theme.current.colors.muted
        }

        Rectangle { Layout.topMargin: 24; Layout.fillWidth: true; height: 1; color: Theme.current.divider }
        DetailsSwitchRow {
            objectName: "detailsPin"
            iconName: "push_pin"
            title: qsTr("Ghim cuộc trò chuyện")
            value: body.vm.pinned
            onSwitched: (on) => body.vm.setPinned(on)
        }
        DetailsSwitchRow {
            objectName: "detailsNotifications"
            visible: body.vm.showNotifications
            iconName: "notifications"
            title: qsTr("Thông báo")
            value: body.vm.notificationsOn
            onSwitched: (on) => body.vm.setNotifications(on)
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Theme.current.divider }
        DetailsRow {
            objectName: "detailsMedia"
            iconName: "perm_media"
            title: qsTr("Ảnh, liên kết và tệp")
            subtitle: qsTr("Tìm lại nội dung đã chia sẻ")
            chevron: true
            onClicked: body.vm.openMediaLibrary()
        }

        // Own notes.
        Label {
            objectName: "detailsLocalNote"
            visible: body.vm.kind === "self"
            Layout.topMargin: 8
            Layout.fillWidth: true
            text: qsTr("Những gì bạn ghi ở đây không gửi đi đâu cả và không đồng bộ sang máy khác. Xóa ứng dụng hoặc dữ liệu trên máy này là mất.")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: Theme.current.fontFamily
            font.pixelSize: Theme.current.bodySmall.size
            color: Theme.current.colors.muted
        }

        // A direct conversation.
        ColumnLayout {
            visible: body.vm.kind === "direct"
            Layout.fillWidth: true
            spacing: 0
            DetailsRow {
                objectName: "detailsId"
                iconName: "verified_user"
                title: qsTr("Mã định danh")
                subtitle: body.vm.fingerprint
                tappable: false
                HomeIconButton {
                    objectName: "detailsCopyId"
                    iconName: "content_copy"
                    label: qsTr("Sao chép mã định danh đầy đủ")
                    focusPolicy: Qt.TabFocus
                    onClicked: body.vm.copyId()
                }
            }
            Label {
                Layout.fillWidth: true
                Layout.leftMargin: 4
                text: qsTr("So khớp mã này với máy của người kia để xác nhận đúng người.")
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.family: Theme.current.fontFamily
                font.pixelSize: Theme.current.bodySmall.size
                color: Theme.current.colors.muted
            }
            Rectangle { Layout.topMargin: 16; Layout.fillWidth: true; height: 1; color: Theme.current.divider }
            DetailsRow {
                objectName: "detailsBlock"
                iconName: "block"
                iconColor: body.danger
                title: body.vm.blockLabel
                titleColor: body.danger
                onClicked: body.vm.blockRow()
            }
            DetailsRow {
                objectName: "detailsReport"
                iconName: "flag"
                iconColor: body.danger
                title: qsTr("Báo xấu người này")
                titleColor: body.danger
                onClicked: body.vm.report()
            }
        }

        // A group.
        Repeater {
            // Changed in place: a row keeps its hover and focus while the node changes.
            model: body.vm.groupRowModel
            DetailsRow {
                id: groupRow
                required property string key
                required property string label
                required property string icon
                objectName: "groupAction_" + key
                iconName: icon
                title: label
                chevron: true
                // qmllint disable unqualified
                onClicked: body.vm.groupAction(groupRow.key)
                // qmllint enable unqualified
            }
        }
        Rectangle {
            visible: body.vm.showInvitePolicy
            Layout.fillWidth: true
            height: 1
            color: Theme.current.divider
        }
        DetailsSwitchRow {
            objectName: "detailsInvitePolicy"
            visible: body.vm.showInvitePolicy
            iconName: "person_add"
            title: qsTr("Chỉ ban quản trị được thêm thành viên")
            subtitle: body.vm.policyText
            value: body.vm.adminsOnly
            onSwitched: (on) => body.vm.setAdminsOnly(on)
        }
    }
}
