// A small pill with a number or a mark.
import QtQuick
import QtQuick.Controls
import Tessaro

Rectangle {
    id: badge
    property string text: ""
    property bool bold: false
    property color fill: Theme.current.badge.background
    property color ink: Theme.current.badge.foreground
    property string tooltip: ""

    visible: text !== ""
    implicitHeight: 18
    implicitWidth: Math.max(18, label.implicitWidth + 10)
    radius: 9
    color: fill
    ToolTip.visible: hover.hovered && badge.tooltip !== ""
    ToolTip.text: badge.tooltip

    HoverHandler { id: hover }

    Label {
        id: label
        anchors.centerIn: parent
        text: badge.text
        textFormat: Text.PlainText
        font.family: Theme.current.fontFamily
        font.pixelSize: 11
        font.weight: badge.bold ? Font.Bold : Font.DemiBold
        color: badge.ink
    }
}
