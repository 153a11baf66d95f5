// One destination of the navigation rail or the bottom bar: the icon above the label,
// the filled icon on a pill when selected, an optional badge.
import QtQuick
import QtQuick.Controls
import Tessaro

ItemDelegate {
    id: destination
    required property HomePageState homeState
    required property int tab
    required property string label
    required property string iconName
    required property string outlineName
    property string badge: ""
    property real pillWidth: 56
    readonly property bool selected: homeState.list.tab === tab

    padding: 0
    Accessible.role: Accessible.PageTab
    Accessible.name: label
    Accessible.selected: selected
    background: Item {}
    onClicked: destination.homeState.list.tab = destination.tab

    contentItem: Item {
        implicitHeight: 60
        Rectangle {
            objectName: "destinationPill"
            anchors.horizontalCenter: parent.horizontalCenter
            y: 6
            width: destination.pillWidth
            height: 32
            radius: 16
            color: destination.selected ? Theme.current.scheme.secondaryContainer : "transparent"
            HomeIcon {
                anchors.centerIn: parent
                name: destination.selected ? destination.iconName : destination.outlineName
                color: destination.selected ? Theme.current.scheme.onSecondaryContainer
                                            : Theme.current.scheme.onSurfaceVariant
            }
            HomeBadge {
                objectName: "destinationBadge"
                x: parent.width / 2 + 6
                y: -2
                text: destination.badge
            }
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            y: 42
            text: destination.label
            textFormat: Text.PlainText
            font.family: Theme.current.fontFamily
            font.pixelSize: 12
            font.weight: destination.selected ? Font.DemiBold : Font.Medium
            color: destination.selected ? Theme.current.scheme.onSurface : Theme.current.scheme.onSurfaceVariant
        }
    }
}
