// A compact, start-aligned text button with a Material icon before its label.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

Button {
    id: button
    property string iconName: ""
    property real iconSize: 18
    property color ink: Theme.current.colors.accent
    Layout.alignment: Qt.AlignLeft
    flat: true
    focusPolicy: Qt.TabFocus
    leftPadding: 8
    rightPadding: 12
    topPadding: 6
    bottomPadding: 6
    topInset: 0
    bottomInset: 0
    contentItem: RowLayout {
        spacing: 6
        HomeIcon {
            visible: button.iconName !== ""
            name: button.iconName
            size: button.iconSize
            color: button.ink
        }
        Label {
            text: button.text
            textFormat: Text.PlainText
            font.family: Theme.current.fontFamily
            font.pixelSize: Theme.current.titleSmall.size
            font.weight: Theme.current.titleSmall.weight
            font.capitalization: Font.MixedCase
            color: button.ink
        }
    }
}
