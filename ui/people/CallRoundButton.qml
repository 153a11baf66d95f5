// A compact round call button (Theme.compactCallButton) with an 18 px icon and a tip.
import QtQuick
import QtQuick.Controls
import Tessaro

RoundButton {
    id: button
    property string iconName: ""
    property string tip: ""
    readonly property callButtonStyle style: Theme.compactCallButton
    focusPolicy: Qt.TabFocus
    padding: 0
    implicitWidth: style.size
    implicitHeight: style.size
    ToolTip.visible: hovered && tip !== ""
    ToolTip.text: tip
    contentItem: Label {
        text: button.iconName
        font.family: "Material Icons"
        font.pixelSize: 18
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: button.style.icon
    }
    background: Rectangle {
        radius: width / 2
        color: button.style.background
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: button.style.icon
            opacity: button.down ? 0.16 : button.hovered ? 0.08 : 0
        }
    }
}
