// The bottom navigation bar of the narrow layout: the three destinations, the chats one
// with the full unread number.
import QtQuick
import QtQuick.Controls
import Tessaro

Rectangle {
    id: bar
    required property HomePageState homeState
    readonly property var destinations: [
        {label: "Trò chuyện", icon: "chat_bubble", outline: "chat_bubble_outline"},
        {label: "Cuộc gọi", icon: "call", outline: "call"},
        {label: "Danh bạ", icon: "people", outline: "people_outline"}
    ]

    objectName: "homeBottomBar"
    implicitHeight: 72
    color: Theme.current.scheme.surfaceContainer

    Row {
        anchors.fill: parent
        Repeater {
            model: bar.destinations
            delegate: ItemDelegate {
                id: destination
                required property var modelData
                required property int index
                readonly property bool selected: bar.homeState.tab === index

                objectName: "barDestination" + index
                width: bar.width / 3
                height: bar.height
                Accessible.role: Accessible.PageTab
                Accessible.name: modelData.label
                Accessible.selected: selected
                background: Item {}
                onClicked: bar.homeState.tab = index

                contentItem: Column {
                    spacing: 4
                    topPadding: 6
                    Rectangle {
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 64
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
                            objectName: "barBadge"
                            x: parent.width / 2 + 6
                            y: -2
                            text: destination.index === 0 ? bar.homeState.barBadge : ""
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
