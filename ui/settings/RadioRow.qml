// A dense radio row: the mark, the title and an optional subtitle (small muted text,
// line height 1.35). A tap sends chosen().
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ItemDelegate {
    id: row
    property string title: ""
    property string subtitle: ""
    property bool selected: false
    signal chosen()

    Layout.fillWidth: true
    leftPadding: 0
    rightPadding: 8
    topPadding: 2
    bottomPadding: 2
    focusPolicy: Qt.TabFocus
    background: Rectangle {
        radius: 8
        color: row.hovered || row.visualFocus ? Theme.current.colors.quoteFill : "transparent"
    }
    onClicked: row.chosen()
    contentItem: RowLayout {
        spacing: 4
        RadioButton {
            objectName: "radioMark"
            Layout.alignment: Qt.AlignTop
            checked: row.selected
            focusPolicy: Qt.NoFocus
            onClicked: row.chosen()
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 2
            Label {
                Layout.fillWidth: true
                text: row.title
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.family: Theme.current.fontFamily
                font.pixelSize: Theme.current.bodyLarge.size
                color: Theme.current.bodyLarge.color
            }
            Label {
                visible: row.subtitle !== ""
                Layout.fillWidth: true
                text: row.subtitle
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                lineHeight: 1.35
                font.family: Theme.current.fontFamily
                font.pixelSize: Theme.current.bodySmall.size
                color: Theme.current.colors.muted
            }
        }
    }
}
