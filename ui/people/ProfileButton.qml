// One of the three large buttons of the member profile card: a 24 px icon in the primary
// colour, a 6 px gap and the label (at most two lines), taking an equal share of its row.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ItemDelegate {
    id: button
    property string iconName: ""
    Layout.fillWidth: true
    Layout.preferredWidth: 1
    topPadding: 10
    bottomPadding: 10
    background: Rectangle {
        radius: 12
        color: button.hovered ? Theme.current.colors.quoteFill : "transparent"
    }
    contentItem: ColumnLayout {
        spacing: 6
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: button.iconName
            font.family: "Material Icons"
            font.pixelSize: 24
            color: Theme.current.scheme.primary
        }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: button.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            maximumLineCount: 2
            font.family: Theme.current.fontFamily
            font.pixelSize: Theme.current.titleSmall.size - 2
            font.weight: Font.Medium
            color: Theme.current.bodyMedium.color
        }
    }
}
