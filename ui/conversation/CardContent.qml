// A contact card carried by a message: its preview text on a card (the full card view
// with its add button comes with the contact-card work).
import QtQuick
import Tessaro

Rectangle {
    id: card
    property var entry: ({})
    property MessageListModel listModel: null
    property real maxWidth: 260
    readonly property chatColors colors: Theme.colors
    objectName: "contactCard"
    width: Math.min(260, maxWidth)
    height: 56
    radius: 14
    color: colors.card
    border.width: 1
    border.color: colors.cardLine
    Row {
        anchors.verticalCenter: parent.verticalCenter
        x: 12
        spacing: 8
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: "contact_page"
            font.family: "Material Icons"
            font.pixelSize: 22
            color: card.colors.accent
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, card.width - 54)
            text: card.entry.cardText ?? ""
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.family: card.Theme.current.fontFamily
            font.pixelSize: 14
            color: card.colors.ink
        }
    }
}
