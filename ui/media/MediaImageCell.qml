// A square picture of the media library, cropped to fill with rounded corners; without
// the file on this computer a tile with the download icon and "Tải về". The hover text
// names the file, its size and its time.
import QtQuick
import QtQuick.Controls
import Tessaro

Rectangle {
    id: cell
    // {vm, tab, index, source, tooltip}
    required property var modelData
    readonly property MediaLibraryModel vm: modelData.vm
    readonly property real side: vm.cellSide
    readonly property bool local: modelData.source.toString().length > 0

    objectName: "mediaCell"
    width: side
    height: side
    radius: 10
    color: Theme.current.colors.card

    AvatarPicture {
        id: picture
        anchors.fill: parent
        visible: cell.local && status !== AvatarPicture.Error
        source: cell.modelData.source
        cornerRadius: 10
        crop: true
    }
    Column {
        visible: !cell.local
        anchors.centerIn: parent
        spacing: 4
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "download"
            font.family: "Material Icons"
            font.pixelSize: 24
            color: Theme.current.colors.accent
        }
        Text {
            objectName: "cellLabel"
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("Tải về")
            font.family: Theme.current.fontFamily
            font.pixelSize: 11
            color: Theme.current.colors.muted
        }
    }
    // The tap ripple, inside the rounded corners.
    Rectangle {
        anchors.fill: parent
        radius: 10
        color: Theme.current.colors.ink
        opacity: tap.pressed ? 0.12 : (hover.hovered ? 0.05 : 0)
        Behavior on opacity { NumberAnimation { duration: 120 } }
    }
    HoverHandler { id: hover; cursorShape: Qt.PointingHandCursor }
    ToolTip.visible: hover.hovered
    ToolTip.delay: Theme.current.tooltipDelayMs
    ToolTip.text: modelData.tooltip
    TapHandler { id: tap; onTapped: cell.vm.activate(cell.modelData.tab, cell.modelData.index) }
}
