// One entry of a media library page: a month header "<month> · <count>", a month's grid
// of square pictures (8 px apart, as many per row as the view-model says), or one row.
import QtQuick
import QtQuick.Controls
import Tessaro

Item {
    id: entry
    // {type: "header" | "grid" | "entry", ...}, see MediaLibraryModel.
    required property var rowData
    readonly property MediaLibraryModel vm: rowData.vm
    readonly property string type: rowData.type
    readonly property int columns: vm.columns
    readonly property var noRow: ({tab: -1, index: -1, icon: "", title: "", subtitle: "", local: false, link: false})

    implicitHeight: type === "header" ? header.implicitHeight
                  : type === "grid" ? grid.height : row.implicitHeight

    Label {
        id: header
        objectName: "mediaMonth"
        visible: entry.type === "header"
        leftPadding: 20
        topPadding: 12
        bottomPadding: 6
        text: entry.rowData.text ?? ""
        textFormat: Text.PlainText
        font.family: Theme.current.fontFamily
        font.pixelSize: 12
        font.weight: Font.DemiBold
        color: Theme.current.colors.muted
    }
    Grid {
        id: grid
        objectName: "mediaGrid"
        visible: entry.type === "grid"
        x: 20
        columns: entry.columns
        spacing: 8
        Repeater {
            model: entry.type === "grid" ? entry.rowData.cells : []
            MediaImageCell {}
        }
    }
    MediaEntryRow {
        id: row
        visible: entry.type === "entry"
        width: entry.width
        vm: entry.vm
        entry: entry.type === "entry" ? entry.rowData : entry.noRow
    }
}
