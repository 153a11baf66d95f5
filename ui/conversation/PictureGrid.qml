// A run of pictures as one grid: square cells (the picture, or a tile with what can be
// done), the pin mark and the reaction chip, and "Tải tất cả" under it.
import QtQuick
import QtQuick.Controls
import Tessaro

Column {
    id: grid
    property var entry: ({})
    property MessageListModel listModel: null
    property real available: 360
    readonly property real side: listModel ? listModel.cellSide(available, entry.pictures ?? 0) : 0

    objectName: "pictureGrid"
    spacing: 4

    Column {
        id: cells
        anchors.right: grid.entry.mine ? parent.right : undefined
        spacing: 3
        Repeater {
            model: grid.entry.cellRows ?? []
            Row {
                id: cellRow
                required property var modelData
                anchors.right: grid.entry.mine ? parent.right : undefined
                spacing: 3
                Repeater {
                    model: cellRow.modelData
            Rectangle {
                id: cell
                required property var modelData
                objectName: "pictureCell"
                width: grid.side
                height: grid.side
                radius: 10
                color: grid.Theme.colors.card
                readonly property bool hasPicture: modelData.source.toString().length > 0

                AvatarPicture {
                    id: picture
                    anchors.fill: parent
                    visible: cell.hasPicture && status !== AvatarPicture.Error
                    source: cell.modelData.source
                    cornerRadius: 10
                    crop: true
                }
                Column {
                    visible: !picture.visible
                    anchors.centerIn: parent
                    width: parent.width - 12
                    spacing: 4
                    readonly property bool compact: grid.side < 96
                    Text {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: cell.hasPicture ? "broken_image" : cell.modelData.tileIcon
                        font.family: "Material Icons"
                        font.pixelSize: parent.compact ? 18 : 22
                        color: grid.Theme.colors.accent
                    }
                    Text {
                        objectName: "tileLabel"
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        text: cell.hasPicture ? "Không mở được" : cell.modelData.tileLabel
                        wrapMode: Text.Wrap
                        maximumLineCount: 2
                        elide: Text.ElideRight
                        font.family: grid.Theme.current.fontFamily
                        font.pixelSize: parent.compact ? 10 : 11
                        color: grid.Theme.colors.muted
                    }
                    Rectangle {
                        visible: cell.modelData.progress >= 0
                        width: parent.width * 0.7
                        anchors.horizontalCenter: parent.horizontalCenter
                        height: 3
                        radius: 1.5
                        color: Qt.rgba(grid.Theme.colors.accent.r, grid.Theme.colors.accent.g, grid.Theme.colors.accent.b, 0.15)
                        Rectangle {
                            width: parent.width * Math.max(0, cell.modelData.progress)
                            height: parent.height
                            radius: 1.5
                            color: grid.Theme.colors.action
                        }
                    }
                }
                Text {
                    visible: cell.modelData.pinned
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.margins: 6
                    text: "push_pin"
                    font.family: "Material Icons"
                    font.pixelSize: 16
                    color: "white"
                    style: Text.Raised
                    styleColor: "#66000000"
                }
                Rectangle {
                    visible: cell.modelData.chip.length > 0
                    anchors.left: parent.left
                    anchors.bottom: parent.bottom
                    anchors.margins: 6
                    width: chipText.width + 12
                    height: chipText.height + 4
                    radius: 10
                    color: "#8C000000"
                    Text {
                        id: chipText
                        anchors.centerIn: parent
                        text: cell.modelData.chip
                        font.pixelSize: 11
                        color: "white"
                    }
                }
                HoverHandler { id: cellHover }
                ToolTip.visible: cellHover.hovered
                ToolTip.delay: 600
                ToolTip.text: modelData.tooltip
                TapHandler { onTapped: grid.listModel.tapPicture(cell.modelData.id, cell) }
            }
                }
            }
        }
    }

    ActionButton {
        objectName: "saveAllButton"
        visible: grid.entry.showSaveAll === true
        anchors.right: grid.entry.mine ? parent.right : undefined
        icon: "download"
        label: grid.entry.saveAllLabel ?? ""
        enabledState: grid.entry.saving !== true
        onClicked: grid.listModel.saveAll(grid.entry.id, grid)
    }
}
