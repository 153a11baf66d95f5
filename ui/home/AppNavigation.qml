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
    readonly property var destinations: [
        {label: "Trò chuyện", icon: "chat_bubble", outline: "chat_bubble_outline"},
        {label: "Cuộc gọi", icon: "call", outline: "call"},
        {label: "Danh bạ", icon: "people", outline: "people_outline"}
    ]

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

                Repeater {
                    model: rail.destinations
                    delegate: ItemDelegate {
                        id: destination
                        required property var modelData
                        required property int index
                        readonly property bool selected: rail.homeState.tab === index

                        objectName: "railDestination" + index
                        width: destinationColumn.width
                        height: 64
                        padding: 0
                        Accessible.role: Accessible.PageTab
                        Accessible.name: modelData.label
                        Accessible.selected: selected
                        background: Item {}
                        onClicked: rail.homeState.tab = index

                        contentItem: Column {
                            spacing: 4
                            Rectangle {
                                anchors.horizontalCenter: parent.horizontalCenter
                                width: 56
                                height: 32
                                radius: 16
                                color: destination.selected ? Theme.current.scheme.secondaryContainer : "transparent"
                                HomeIcon {
                                    anchors.centerIn: parent
                                    name: destination.selected ? destination.modelData.icon : destination.modelData.outline
                                    color: destination.selected ? Theme.current.scheme.onSecondaryContainer
                                                                : Theme.current.scheme.onSurfaceVariant
                                }
                                HomeBadge {
                                    objectName: "railBadge"
                                    x: parent.width / 2 + 6
                                    y: -2
                                    text: destination.index === 0 ? rail.homeState.railBadge : ""
                                }
                            }
                            Label {
                                anchors.horizontalCenter: parent.horizontalCenter
                                text: destination.modelData.label
                                textFormat: Text.PlainText
                                font.family: Theme.current.fontFamily
                                font.pixelSize: 12
                                font.weight: destination.selected ? Font.DemiBold : Font.Medium
                                color: destination.selected ? Theme.current.scheme.onSurface
                                                            : Theme.current.scheme.onSurfaceVariant
                            }
                        }
                    }
                }
            }
        }

        HomeIconButton {
            objectName: "railMyCode"
            Layout.alignment: Qt.AlignHCenter
            iconName: "qr_code"
            label: "Mã QR của tôi"
            onClicked: rail.homeState.showMyQrCode()
        }
        HomeIconButton {
            objectName: "railDownloads"
            Layout.alignment: Qt.AlignHCenter
            iconName: "folder_open"
            label: "Thư mục nhận tệp"
            onClicked: rail.homeState.openDownloads()
        }
        HomeIconButton {
            objectName: "railSettings"
            Layout.alignment: Qt.AlignHCenter
            iconName: "settings"
            label: "Cài đặt"
            onClicked: rail.homeState.showSettings()
        }
        ToolButton {
            objectName: "railProfile"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 8
            implicitWidth: 48
            implicitHeight: 48
            hoverEnabled: true
            ToolTip.visible: hovered
            ToolTip.text: "Tên và ảnh đại diện"
            ToolTip.delay: Theme.current.tooltipDelayMs
            background: Rectangle {
                radius: width / 2
                color: parent.hovered ? Theme.current.scheme.surfaceContainerHigh : "transparent"
            }
            contentItem: Item {
                PeerAvatar {
                    anchors.centerIn: parent
                    peerId: rail.homeState.ownId
                    name: rail.homeState.ownName
                    radius: 20
                    tapToView: false
                }
            }
            onClicked: rail.homeState.profileMenu()
        }
    }
}
