// A round white glyph button of the picture viewer's top bar, with its hover hint;
// disabled it shows in white at 24 % opacity.
import QtQuick
import QtQuick.Controls
import Tessaro

ToolButton {
    id: button
    property string glyph: ""
    property string tip: ""

    implicitWidth: 44
    implicitHeight: 44
    contentItem: Label {
        text: button.glyph
        font.family: "Material Icons"
        font.pixelSize: 24
        color: button.enabled ? "white" : Qt.rgba(1, 1, 1, 0.24)
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    ToolTip.visible: hovered && tip !== ""
    ToolTip.delay: Theme.current.tooltipDelayMs
    ToolTip.text: tip
}
