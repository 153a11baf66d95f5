// The delivery mark of an own message: glyph and label, the tooltip on hover.
import QtQuick
import QtQuick.Controls
import Tessaro

Row {
    id: ticks
    property string glyph: ""
    property string label: ""
    property string tooltip: ""
    property bool accent: false
    readonly property color tint: accent ? Theme.colors.accent : Theme.colors.muted

    objectName: "statusTicks"
    spacing: 3
    Accessible.role: Accessible.StaticText
    Accessible.name: label
    Text {
        anchors.verticalCenter: parent.verticalCenter
        text: ticks.glyph
        font.family: "Material Icons"
        font.pixelSize: 14
        color: ticks.tint
    }
    Text {
        objectName: "statusLabel"
        anchors.verticalCenter: parent.verticalCenter
        text: ticks.label
        elide: Text.ElideRight
        font.family: ticks.Theme.current.fontFamily
        font.pixelSize: 12
        color: ticks.tint
    }
    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered
    ToolTip.delay: 500
    ToolTip.text: tooltip
}
