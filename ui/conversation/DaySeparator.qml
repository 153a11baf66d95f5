// The day between two rules: the day label in the middle.
import QtQuick
import Tessaro

Item {
    id: day
    property var entry: ({})
    readonly property string label: entry.label ?? ""
    readonly property chatColors colors: Theme.colors
    implicitHeight: 18 + labelText.height + 10
    height: implicitHeight

    Item {
        width: Math.min(parent.width, 760) - 24
        height: labelText.height
        anchors.horizontalCenter: parent.horizontalCenter
        y: 18
        Rectangle {
            anchors.verticalCenter: parent.verticalCenter
            anchors.left: parent.left
            anchors.right: labelText.left
            anchors.rightMargin: 10
            height: 1
            color: day.colors.line
        }
        Text {
            id: labelText
            objectName: "dayLabel"
            anchors.horizontalCenter: parent.horizontalCenter
            text: day.label
            textFormat: Text.PlainText
            font.family: day.Theme.current.fontFamily
            font.pixelSize: 12
            font.weight: Font.Medium
            color: day.colors.muted
        }
        Rectangle {
            anchors.verticalCenter: parent.verticalCenter
            anchors.left: labelText.right
            anchors.leftMargin: 10
            anchors.right: parent.right
            height: 1
            color: day.colors.line
        }
    }
}
