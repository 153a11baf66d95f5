// A compact button of the list: "filled" (the primary kind) or plain text, with an
// optional icon.
import QtQuick
import Tessaro

Rectangle {
    id: button
    property string label: ""
    property string icon: ""
    property bool filled: false
    property bool enabledState: true
    property int fontSize: 13
    property color textColor: filled ? Theme.colors.onAction : Theme.colors.ink
    signal clicked()

    implicitWidth: content.implicitWidth + 24
    implicitHeight: 30
    radius: height / 2
    color: filled ? (enabledState ? Theme.colors.action : Theme.colors.line)
                  : (hover.hovered && enabledState ? Qt.rgba(Theme.colors.ink.r, Theme.colors.ink.g, Theme.colors.ink.b, 0.06) : "transparent")
    opacity: enabledState ? 1 : 0.6

    Row {
        id: content
        anchors.centerIn: parent
        spacing: 4
        Text {
            visible: button.icon.length > 0
            anchors.verticalCenter: parent.verticalCenter
            text: button.icon
            font.family: "Material Icons"
            font.pixelSize: 16
            color: button.textColor
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: button.label
            textFormat: Text.PlainText
            font.family: button.Theme.current.fontFamily
            font.pixelSize: button.fontSize
            font.weight: Font.DemiBold
            color: button.textColor
        }
    }
    HoverHandler {
        id: hover
        cursorShape: button.enabledState ? Qt.PointingHandCursor : Qt.ArrowCursor
    }
    TapHandler {
        enabled: button.enabledState
        onTapped: button.clicked()
    }
}
