// The navigation rail of the wide layout: the product mark, the three destinations (the
// chats one with the unread badge, "99+" above 99), the own-code, received-files and
// settings buttons, and the own avatar that opens the profile menu.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

Rectangle {
    id: rail
    required property HomePageState homeState

    objectName: "appNavigation"
    color: Theme.current.scheme.surfaceContainerLow

    ColumnLayout {
        anchors.fill: parent
        anchors.topMargin: 12
        anchors.bottomMargin: 12
        spacing: 4

        HomeIcon {
            objectName: "railMark"
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 12
            name: "forum"
            size: 30
            color: Theme.current.scheme.primary
            ToolTip.visible: markHover.hovered
            ToolTip.text: "Tessaro"
            HoverHandler { id: markHover }
        }

        Flickable {
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: destinationColumn.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds

            Column {
                id: destinationColumn
                width: parent.width
                spacing: 4

                NavDestination {
                    objectName: "railDestination0"
                    width: destinationColumn.width
                    homeState: rail.homeState
                    tab: 0
                    label: qsTr("Trò chuyện")
                    iconName: "chat_bubble"
                    outlineName: "chat_bubble_outline"
                    badge: rail.homeState.status.railBadge
                }
                NavDestination {
                    objectName: "railDestination1"
                    width: destinationColumn.width
                    homeState: rail.homeState
                    tab: 1
                    label: qsTr("Cuộc gọi")
                    iconName: "call"
                    outlineName: "call"
                }
                NavDestination {
                    objectName: "railDestination2"
                    width: destinationColumn.width
                    homeState: rail.homeState
                    tab: 2
                    label: qsTr("Danh bạ")
                    iconName: "people"
                    outlineName: "people_outline"
                }
            }
        }

        HomeIconButton {
            objectName: "railMyCode"
            Layout.alignment: Qt.AlignHCenter
            iconName: "qr_code"
            label: qsTr("Mã QR của tôi")
            onClicked: rail.homeState.actions.showMyQrCode()
        }
        HomeIconButton {
            objectName: "railDownloads"
            Layout.alignment: Qt.AlignHCenter
            iconName: "folder_open"
            label: qsTr("Thư mục nhận tệp")
            onClicked: rail.homeState.actions.openDownloads()
        }
        HomeIconButton {
            objectName: "railSettings"
            Layout.alignment: Qt.AlignHCenter
            iconName: "settings"
            label: qsTr("Cài đặt")
            onClicked: rail.homeState.actions.showSettings()
        }
        ToolButton {
            id: profileButton
            objectName: "railProfile"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 8
            implicitWidth: 48
            implicitHeight: 48
            hoverEnabled: true
            ToolTip.visible: hovered
            ToolTip.text: qsTr("Tên và ảnh đại diện")
            ToolTip.delay: Theme.current.tooltipDelayMs
            background: Rectangle {
                radius: width / 2
                color: profileButton.hovered ? Theme.current.scheme.surfaceContainerHigh : "transparent"
            }
            contentItem: Item {
                PeerAvatar {
                    anchors.centerIn: parent
                    peerId: rail.homeState.status.ownId
                    name: rail.homeState.status.ownName
                    radius: 20
                    tapToView: false
                }
            }
            onClicked: rail.homeState.actions.profileMenu()
        }
    }
}
