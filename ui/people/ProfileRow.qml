// A row of the member profile card: a 21 px icon and a label, in the danger colour when
// asked.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ItemDelegate {
    id: row
    property string iconName: ""
    property bool danger: false
    readonly property color ink: danger ? Theme.current.colors.danger : Theme.current.bodyLarge.color
    Layout.fillWidth: true
    leftPadding: 8
    background: Rectangle {
        radius: 8
        color: row.hovered ? Theme.current.colors.quoteFill : "transparent"
    }
    contentItem: RowLayout {
        spacing: 14
        Label {
            text: row.iconName
            font.family: "Material Icons"
            font.pixelSize: 21
            color: row.ink
        }
        Label {
            Layout.fillWidth: true
            text: row.text
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.family: Theme.current.fontFamily
            font.pixelSize: Theme.current.bodyLarge.size
            color: row.ink
        }
    }
}
