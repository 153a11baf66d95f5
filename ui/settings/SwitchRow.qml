// A switch row: the title (with a compact listen button when `listen`), the subtitle, and
// the switch at the end. The switch and a tap on the row send switched(new value).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ItemDelegate {
    id: row
    property string title: ""
    property string subtitle: ""
    property bool value: false
    property bool listen: false
    signal switched(bool value)
    signal listenClicked()

    Layout.fillWidth: true
    leftPadding: 8
    rightPadding: 0
    topPadding: 4
    bottomPadding: 4
    focusPolicy: Qt.NoFocus
    background: Rectangle {
        radius: 8
        color: row.hovered ? Theme.current.colors.quoteFill : "transparent"
    }
    onClicked: row.switched(!row.value)
    contentItem: RowLayout {
        spacing: 8
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            RowLayout {
                Layout.fillWidth: true
                spacing: 4
                Label {
                    objectName: "switchTitle"
                    Layout.fillWidth: !row.listen
                    text: row.title
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.family: Theme.current.fontFamily
                    font.pixelSize: Theme.current.bodyLarge.size
                    color: Theme.current.bodyLarge.color
                }
                ListenButton {
                    objectName: "listenButton"
                    visible: row.listen
                    onClicked: row.listenClicked()
                }
                Item { visible: row.listen; Layout.fillWidth: true }
            }
            Label {
                visible: row.subtitle !== ""
                Layout.fillWidth: true
                text: row.subtitle
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.family: Theme.current.fontFamily
                font.pixelSize: Theme.current.bodySmall.size
                color: Theme.current.colors.muted
            }
        }
        Switch {
            objectName: "switch"
            checked: row.value
            focusPolicy: Qt.TabFocus
            onToggled: row.switched(checked)
        }
    }
}
