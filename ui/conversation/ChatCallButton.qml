// A round call button in the call button style.
import QtQuick
import QtQuick.Controls
import Tessaro

ToolButton {
    id: button
    required property var styleSet
    property string iconName: ""
    property string label: ""

    Accessible.name: label
    hoverEnabled: true
    implicitWidth: styleSet.size
    implicitHeight: styleSet.size
    padding: styleSet.padding
    ToolTip.visible: hovered && label !== ""
    ToolTip.text: label
    ToolTip.delay: Theme.current.tooltipDelayMs
    background: Rectangle {
        radius: width / 2
        color: button.enabled ? button.styleSet.background : button.styleSet.disabledBackground
        Rectangle {
            anchors.fill: parent
            radius: width / 2
            visible: button.hovered && button.enabled
            color: button.styleSet.hoverOverlay
        }
    }
    contentItem: HomeIcon {
        name: button.iconName
        size: 20
        color: button.enabled ? button.styleSet.icon : button.styleSet.disabledIcon
    }
}
