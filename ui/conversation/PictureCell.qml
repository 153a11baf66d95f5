// One cell of a picture grid: the picture cropped to the square, or the tile of a picture
// that is not on this computer; the pin mark, the reaction chip and the hover text.
import QtQuick
import QtQuick.Controls
import Tessaro

Rectangle {
    id: cell
    // The cell's map from the model, with `shared` {side, mine, model, font, colors}.
    required property var modelData
    readonly property var shared: modelData.shared
    readonly property bool hasPicture: modelData.source.toString().length > 0
    readonly property bool compact: shared.side < 96

    objectName: "pictureCell"
    width: shared.side
    height: shared.side
    radius: 10
    color: shared.colors.card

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
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: cell.hasPicture ? "broken_image" : cell.modelData.tileIcon
            font.family: "Material Icons"
            font.pixelSize: cell.compact ? 18 : 22
            color: cell.shared.colors.accent
        }
        Text {
            objectName: "tileLabel"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: cell.hasPicture ? qsTr("Không mở được") : cell.modelData.tileLabel
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            font.family: cell.shared.font
            font.pixelSize: cell.compact ? 10 : 11
            color: cell.shared.colors.muted
        }
        Rectangle {
            visible: cell.modelData.progress >= 0
            width: parent.width * 0.7
            anchors.horizontalCenter: parent.horizontalCenter
            height: 3
            radius: 1.5
            color: Qt.rgba(cell.shared.colors.accent.r, cell.shared.colors.accent.g, cell.shared.colors.accent.b, 0.15)
            Rectangle {
                width: parent.width * Math.max(0, cell.modelData.progress)
                height: parent.height
                radius: 1.5
                color: cell.shared.colors.action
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
            font.family: "Noto Color Emoji"
            font.pixelSize: 11
            color: "white"
        }
    }
    HoverHandler { id: cellHover }
    ToolTip.visible: cellHover.hovered
    ToolTip.delay: 600
    ToolTip.text: modelData.tooltip
    TapHandler {
        id: cellPress
        longPressThreshold: Gestures.longPress
        onTapped: cell.shared.model.tapPicture(cell.modelData.id, cell)
        onLongPressed: cell.shared.model.openMenu(cell.modelData.id, cell, cellPress.point.scenePosition.x,
                                                  cellPress.point.scenePosition.y)
    }
    TapHandler {
        id: cellSecondary
        acceptedButtons: Qt.RightButton
        onPressedChanged: if (pressed) cell.shared.model.openMenu(cell.modelData.id, cell, cellSecondary.point.scenePosition.x,
                                                                  cellSecondary.point.scenePosition.y)
    }
}
