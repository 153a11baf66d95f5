// The mention picker above the composer: one row per candidate (everyone first when it
// fits), the highlighted row on the soft accent; a tap picks the row.
import QtQuick
import QtQuick.Controls
import Tessaro

Rectangle {
    id: picker
    // {id, name, label, second, everyone, selected, index}
    property var rows: []
    property real listHeight: 0
    signal picked(int index)

    objectName: "mentionPicker"
    height: visible ? listHeight : 0
    color: Theme.current.scheme.surface
    Rectangle { width: parent.width; height: 1; color: picker.Theme.current.divider; z: 2 }

    ListView {
        id: list
        objectName: "mentionList"
        anchors.fill: parent
        anchors.topMargin: 4
        anchors.bottomMargin: 4
        clip: true
        model: picker.rows.map(r => Object.assign({picker: picker, w: picker.width}, r))
        currentIndex: picker.rows.findIndex(r => r.selected)
        onCurrentIndexChanged: if (currentIndex >= 0) positionViewAtIndex(currentIndex, ListView.Contain)
        delegate: ItemDelegate {
            id: row
            required property var modelData
            objectName: "mentionRow"
            width: row.modelData.w
            height: 52
            highlighted: row.modelData.selected
            Accessible.selected: row.modelData.selected
            Accessible.name: row.modelData.label
            background: Rectangle { color: row.modelData.selected ? row.Theme.colors.accentSoft : "transparent" }
            onClicked: row.modelData.picker.picked(row.modelData.index)
            contentItem: Row {
                spacing: 12
                leftPadding: 4
                Item {
                    width: 32
                    height: 32
                    anchors.verticalCenter: parent.verticalCenter
                    Rectangle {
                        visible: row.modelData.everyone
                        anchors.fill: parent
                        radius: 16
                        color: row.Theme.colors.avatarPalette[0]
                        Text {
                            anchors.centerIn: parent
                            text: "@"
                            font.pixelSize: 16
                            font.weight: Font.Bold
                            color: Widgets.avatarInkOn(row.Theme.colors.avatarPalette[0])
                        }
                    }
                    PeerAvatar {
                        visible: !row.modelData.everyone
                        peerId: row.modelData.everyone ? "" : row.modelData.id
                        name: row.modelData.name
                        radius: 16
                    }
                }
                Column {
                    anchors.verticalCenter: parent.verticalCenter
                    width: row.width - 60
                    Text {
                        width: parent.width
                        text: row.modelData.label
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.family: row.Theme.current.fontFamily
                        font.pixelSize: 14
                        font.weight: Font.Medium
                        color: row.Theme.colors.ink
                    }
                    Text {
                        visible: text.length > 0
                        width: parent.width
                        text: row.modelData.second
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        elide: Text.ElideRight
                        maximumLineCount: 2
                        font.family: row.Theme.current.fontFamily
                        font.pixelSize: 12
                        color: row.Theme.colors.muted
                    }
                }
            }
        }
    }
}
