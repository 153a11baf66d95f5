// A text button of the diagnostics dialog with a Material icon before its label.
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
    rightPadding: 16
    topPadding: 10
    bottomPadding: 10
    topInset: 0
    bottomInset: 0
    contentItem: RowLayout {
        spacing: 6
        Label {
            text: button.iconName
            font.family: "Material Icons"
            font.pixelSize: 18
            color: Theme.current.colors.accent
        }
        Label {
            text: button.text
            textFormat: Text.PlainText
            font.family: Theme.current.fontFamily
            font.pixelSize: Theme.current.titleSmall.size
            font.weight: Theme.current.titleSmall.weight
            font.capitalization: Font.MixedCase
            color: Theme.current.colors.accent
        }
    }
}
