// A sticker: its emoji large over the title (in the sticker's colour) and the subtitle,
// on a card bordered in the sticker's colour.
import QtQuick
import Tessaro

Rectangle {
    id: card
    // {id, emoji, title, subtitle, color}
    property var entry: ({})
    property MessageListModel listModel: null
    property real maxWidth: 0
    property var sticker: entry.sticker ?? ({})
    property real size: 115
    readonly property color tint: sticker.color ?? Theme.colors.accent

    objectName: "stickerCard"
    width: size
    height: column.height + 20
    radius: 16
    color: Theme.current.scheme.surfaceContainerLowest
    border.width: 1.5
    border.color: Qt.rgba(tint.r, tint.g, tint.b, 0.35)

    Rectangle {
        z: -1
        x: 0
        y: 4
        width: parent.width
        height: parent.height
        radius: parent.radius
        color: Qt.rgba(card.tint.r, card.tint.g, card.tint.b, 0.12)
    }

    Column {
        id: column
        y: 10
        width: parent.width - 12
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 0
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: card.sticker.emoji ?? ""
            font.family: "Noto Color Emoji"
            font.pixelSize: Math.round(0.42 * card.size)
        }
        Item { width: 1; height: 4 }
        Text {
            objectName: "stickerTitle"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: card.sticker.title ?? ""
            elide: Text.ElideRight
            font.family: card.Theme.current.fontFamily
            font.pixelSize: 12
            font.weight: 700
            color: card.tint
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: card.sticker.subtitle ?? ""
            elide: Text.ElideRight
            font.family: card.Theme.current.fontFamily
            font.pixelSize: 11
            color: card.Theme.current.scheme.onSurfaceVariant
        }
    }
}
