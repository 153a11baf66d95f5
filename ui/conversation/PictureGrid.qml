// A run of pictures as one grid: square cells (the picture, or a tile with what can be
// done), the pin mark and the reaction chip, and "Tải tất cả" under it.
import QtQuick
import Tessaro

Column {
    id: grid
    property var entry: ({})
    property MessageListModel listModel: null
    property real available: 360
    // Unused by a grid; the row hands it to bubbles.
    property real maxWidth: 0
    readonly property real side: listModel ? listModel.cellSide(available, entry.pictures ?? 0) : 0
    // What every cell needs besides its own data.
    readonly property var shared: ({side: side, mine: entry.mine === true, model: listModel,
                                    font: Theme.current.fontFamily, colors: Theme.colors})

    objectName: "pictureGrid"
    spacing: 4

    Column {
        anchors.right: grid.entry.mine ? parent.right : undefined
        spacing: 3
        Repeater {
            model: (grid.entry.cellRows ?? []).map(r => ({cells: r, shared: grid.shared}))
            Row {
                id: cellRow
                required property var modelData
                anchors.right: cellRow.modelData.shared.mine ? parent.right : undefined
                spacing: 3
                Repeater {
                    model: cellRow.modelData.cells.map(c => Object.assign({shared: cellRow.modelData.shared}, c))
                    PictureCell {}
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
