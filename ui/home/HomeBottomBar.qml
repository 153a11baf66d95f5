// The bottom navigation bar of the narrow layout: the three destinations, the chats one
// with the full unread number.
import QtQuick
import Tessaro

Rectangle {
    id: bar
    required property HomePageState homeState

    objectName: "homeBottomBar"
    implicitHeight: Theme.current.navigationBar.height
    color: Theme.current.navigationBar.background

    Row {
        anchors.fill: parent
        NavDestination {
            objectName: "barDestination0"
            width: bar.width / 3
            height: bar.height
            pillWidth: 64
            homeState: bar.homeState
            tab: 0
            label: qsTr("Trò chuyện")
            iconName: "chat_bubble"
            outlineName: "chat_bubble_outline"
            badge: bar.homeState.status.barBadge
        }
        NavDestination {
            objectName: "barDestination1"
            width: bar.width / 3
            height: bar.height
            pillWidth: 64
            homeState: bar.homeState
            tab: 1
            label: qsTr("Cuộc gọi")
            iconName: "call"
            outlineName: "call"
        }
        NavDestination {
            objectName: "barDestination2"
            width: bar.width / 3
            height: bar.height
            pillWidth: 64
            homeState: bar.homeState
            tab: 2
            label: qsTr("Danh bạ")
            iconName: "people"
            outlineName: "people_outline"
        }
    }
}
