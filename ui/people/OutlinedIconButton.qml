// An outlined button with an icon (a Material Icons name) before its label.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

Button {
    id: button
    property string iconName: ""
    flat: true
    focusPolicy: Qt.TabFocus
    leftPadding: 12
    rightPadding: 12
    topPadding: 10
    bottomPadding: 10
    topInset: 0
    bottomInset: 0
    hoverEnabled: true

    contentItem: RowLayout {
        spacing: 6
        Label {
            text: button.iconName
            font.family: "Material Icons"
            font.pixelSize: 18
            color: Theme.current.colors.accent
        }
        Label {
            Layout.fillWidth: true
            text: button.text
            textFormat: Text.PlainText
            // A long label takes a second line rather than being cut.
            wrapMode: Text.WordWrap
            maximumLineCount: 2
            elide: Text.ElideRight
            font.family: Theme.current.fontFamily
            font.pixelSize: Theme.current.titleSmall.size
            font.weight: Theme.current.titleSmall.weight
            font.capitalization: Font.MixedCase
            color: Theme.current.colors.accent
        }
    }
    background: Rectangle {
        implicitHeight: 40
        radius: Theme.current.filledButton.radius
        color: button.down ? Qt.rgba(0, 0, 0, 0.08) : button.hovered ? Qt.rgba(0, 0, 0, 0.04) : "transparent"
        border.width: 1
        border.color: Theme.current.colors.line
    }
}
