// The compact listen button: a 22 px play-circle icon, tooltip "Nghe thử".
import QtQuick
import QtQuick.Controls
import Tessaro

ToolButton {
    id: button
    property string iconName: "play_circle_outline"
    property string tip: qsTr("Nghe thử")
    implicitWidth: 32
    implicitHeight: 32
    padding: 0
    focusPolicy: Qt.TabFocus
    ToolTip.visible: hovered && tip !== ""
    ToolTip.delay: Theme.current.tooltipDelayMs
    ToolTip.text: tip
    contentItem: HomeIcon {
        name: button.iconName
        size: 22
        color: button.enabled ? Theme.current.colors.accent : Theme.current.colors.muted
        opacity: button.enabled ? 1 : 0.5
    }
}
