// One tab of the media library: the empty text, or one scrolling list of the month
// headers "<month> · <count>" and their entries (a grid of pictures, else one row each).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

Item {
    id: page
    required property MediaLibraryModel vm
    // {empty, emptyText, rows}, see MediaLibraryModel.
    required property var page
    objectName: "mediaPage"

    Label {
        objectName: "mediaEmpty"
        visible: page.page.empty
        anchors.centerIn: parent
        width: Math.min(implicitWidth, parent.width - 48)
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: page.page.emptyText
        textFormat: Text.PlainText
        font.family: Theme.current.fontFamily
        font.pixelSize: 14
        color: Theme.current.colors.muted
    }

    ListView {
        id: list
        objectName: "mediaList"
        visible: !page.page.empty
        anchors.fill: parent
        anchors.topMargin: 8
        anchors.bottomMargin: 8
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: page.page.rows
        ScrollBar.vertical: ScrollBar {}
        delegate: Loader {
            id: row
            required property var modelData
            width: list.width
            sourceComponent: modelData.type === "header" ? headerRow
                           : modelData.type === "grid" ? gridRow : entryRow
            Component {
                id: headerRow
                Label {
                    objectName: "mediaMonth"
                    leftPadding: 20
                    topPadding: 12
                    bottomPadding: 6
                    text: row.modelData.text
                    textFormat: Text.PlainText
                    font.family: Theme.current.fontFamily
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                    color: Theme.current.colors.muted
                }
            }
            Component {
                id: gridRow
                Item {
                    readonly property int columns: page.vm.columns
                    readonly property real side: Math.max(0, (width - 40 - (columns - 1) * 8) / columns)
                    objectName: "mediaGrid"
                    implicitHeight: grid.height
                    Grid {
                        id: grid
                        x: 20
                        columns: parent.columns
                        spacing: 8
                        Repeater {
                            model: row.modelData.cells
                            MediaImageCell {
                                vm: page.vm
                                side: grid.parent.side
                            }
                        }
                    }
                }
            }
            Component {
                id: entryRow
                MediaEntryRow { vm: page.vm; entry: row.modelData }
            }
        }
    }
}
