// The bubble of one message: tags, quote and content in a frame whose corners follow the
// run, or the sticker / contact card without a frame. Decided in MessageListModel.
import QtQuick
import QtQuick.Controls
import Tessaro

Item {
    id: bubble
    property var entry: ({})
    property MessageListModel listModel: null
    property real maxWidth: 400

    readonly property bool framed: entry.framed === true
    readonly property var pad: entry.padding ?? [12, 8, 12, 9]
    readonly property real innerMax: Math.max(40, maxWidth - pad[0] - pad[2])

    implicitWidth: framed ? inner.width + pad[0] + pad[2] : inner.width
    implicitHeight: framed ? inner.height + pad[1] + pad[3] : inner.height
    width: implicitWidth
    height: implicitHeight

    function colorOf(name: string): color {
        return bubble.Theme.colors[name]
    }

    BubbleFrame {
        objectName: "bubbleFrame"
        visible: bubble.framed
        anchors.fill: parent
        corners: bubble.entry.corners ?? [14, 14, 14, 14]
        fill: bubble.colorOf(bubble.entry.fill ?? "card")
        borderWidth: bubble.entry.border ?? 0
        borderColor: bubble.colorOf(bubble.entry.borderColor ?? "cardLine")
        mentionBar: bubble.entry.mentionBar === true
        mentionColor: bubble.Theme.colors.accent
    }

    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered
    ToolTip.delay: 700
    ToolTip.text: entry.tooltip ?? ""

    Column {
        id: inner
        x: bubble.framed ? bubble.pad[0] : 0
        y: bubble.framed ? bubble.pad[1] : 0
        spacing: 0

        Repeater {
            model: bubble.entry.tags ?? []
            Row {
                id: tag
                required property var modelData
                spacing: 4
                bottomPadding: 3
                Text {
                    text: tag.modelData.icon
                    font.family: "Material Icons"
                    font.pixelSize: 13
                    color: bubble.colorOf(bubble.entry.tagColor)
                }
                Text {
                    objectName: "bubbleTag"
                    text: tag.modelData.label
                    font.family: bubble.Theme.current.fontFamily
                    font.pixelSize: 12
                    font.italic: true
                    elide: Text.ElideRight
                    color: bubble.colorOf(bubble.entry.tagColor)
                }
            }
        }

        QuoteBlock {
            visible: bubble.entry.hasQuote === true
            maxWidth: bubble.innerMax
            snippet: bubble.entry.quote ?? ({})
            onAccent: bubble.entry.quoteOnAccent === true
            tappable: true
            onTapped: bubble.listModel.openQuote(bubble.entry.quote.id, bubble)
        }
        Item {
            visible: bubble.entry.hasQuote === true
            width: 1
            height: bubble.framed ? 6 : 4
        }

        Loader {
            sourceComponent: {
                switch (bubble.entry.content) {
                case "recalled": return recalledContent
                case "file": return fileContent
                case "image": return imageContent
                case "sticker": return stickerContent
                case "card": return cardContent
                default: return textContent
                }
            }
        }
    }

    Component {
        id: textContent
        LinkableText {
            plain: bubble.entry.text ?? ""
            rich: bubble.entry.richText ?? ""
            maxWidth: bubble.innerMax
            listModel: bubble.listModel
        }
    }
    Component {
        id: recalledContent
        Row {
            spacing: 6
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: "block"
                font.family: "Material Icons"
                font.pixelSize: 14
                color: bubble.Theme.colors.muted
            }
            Text {
                objectName: "recalledText"
                text: "Tin nhắn đã được thu hồi"
                font.family: bubble.Theme.current.fontFamily
                font.pixelSize: 14
                font.italic: true
                color: bubble.Theme.colors.muted
            }
        }
    }
    Component {
        id: fileContent
        FileCard {
            entry: bubble.entry
            listModel: bubble.listModel
        }
    }
    Component {
        id: imageContent
        ImagePreview {
            source: bubble.entry.imageSource
            name: bubble.entry.fileName ?? ""
            boxWidth: bubble.entry.imageWidth ?? 0
            boxHeight: bubble.entry.imageHeight ?? 0
            onTapped: bubble.listModel.openPicture(bubble.entry.id, bubble)
        }
    }
    Component {
        id: stickerContent
        StickerCard {
            size: 115
            sticker: bubble.entry.sticker
        }
    }
    Component {
        id: cardContent
        Rectangle {
            objectName: "contactCard"
            width: Math.min(260, bubble.innerMax)
            height: 56
            radius: 14
            color: bubble.Theme.colors.card
            border.width: 1
            border.color: bubble.Theme.colors.cardLine
            Row {
                anchors.verticalCenter: parent.verticalCenter
                x: 12
                spacing: 8
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "contact_page"
                    font.family: "Material Icons"
                    font.pixelSize: 22
                    color: bubble.Theme.colors.accent
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.min(implicitWidth, 200)
                    text: bubble.entry.cardText ?? ""
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.family: bubble.Theme.current.fontFamily
                    font.pixelSize: 14
                    color: bubble.Theme.colors.ink
                }
            }
        }
    }
}
