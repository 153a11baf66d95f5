// A round icon button whose label is its tooltip.
import QtQuick
import QtQuick.Controls
import Tessaro

ToolButton {
    id: button
    property string iconName: ""
    property string label: ""
    property color iconColor: Theme.current.scheme.onSurfaceVariant

    Accessible.name: label
    hoverEnabled: true
    implicitWidth: 40
    implicitHeight: 40
    ToolTip.visible: hovered && label !== ""
    ToolTip.text: label
    ToolTip.delay: Theme.current.tooltipDelayMs
    contentItem: HomeIcon {
        name: button.iconName
        size: 22
        color: button.iconColor
    }
}
