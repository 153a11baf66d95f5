// A button of the home page's panes: an icon before its label, filled (the emphasised
// action), outlined, or as plain text in the accent colour.
import QtQuick
import QtQuick.Controls
import Tessaro

Button {
    id: button
    property string iconName: ""
    property bool filled: false
    property bool outlined: false
    property real iconSize: 18
    readonly property color ink: filled ? Theme.current.filledButton.foreground : Theme.colors.accent

    hoverEnabled: true
    focusPolicy: Qt.TabFocus
    leftPadding: filled ? 20 : 12
    rightPadding: filled ? 20 : 12
    topPadding: 8
    bottomPadding: 8
    leftInset: 0
    rightInset: 0
    topInset: 0
    bottomInset: 0
    // The icon and the label as one block in the middle of the button, however wide the
    // button is laid out.
    contentItem: Item {
        // The one child below, the block laid out in the middle.
        implicitWidth: children.length > 0 ? children[0].implicitWidth : 0
        implicitHeight: children.length > 0 ? children[0].implicitHeight : 0
        Row {
            objectName: "paneButtonContent"
            anchors.centerIn: parent
            spacing: 8
            HomeIcon {
                anchors.verticalCenter: parent.verticalCenter
                name: button.iconName
                size: button.iconSize
                color: button.ink
            }
            Label {
                anchors.verticalCenter: parent.verticalCenter
                text: button.text
                textFormat: Text.PlainText
                font.family: Theme.current.fontFamily
                font.pixelSize: 14
                font.weight: Font.DemiBold
                font.capitalization: Font.MixedCase
                color: button.ink
            }
        }
    }
    background: Rectangle {
        implicitHeight: 40
        radius: 20
        color: button.filled ? Theme.current.filledButton.background : "transparent"
        border.width: button.outlined ? 1 : 0
        border.color: Theme.current.scheme.outline
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: button.ink
            opacity: button.down ? 0.16 : button.hovered ? 0.08 : 0
        }
    }
}
