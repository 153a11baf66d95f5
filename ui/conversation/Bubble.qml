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
    // Unused by a bubble; the row hands it to picture grids.
    property real available: 0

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

    // The message menu: a secondary click or a long press on the bubble itself.
    function openMenuAt(scenePosition: point) {
        if (bubble.listModel)
            bubble.listModel.openMenu(bubble.entry.id, bubble, scenePosition.x, scenePosition.y)
    }
    TapHandler {
        id: secondary
        objectName: "bubbleMenuClick"
        acceptedButtons: Qt.RightButton
        onPressedChanged: if (pressed) bubble.openMenuAt(secondary.point.scenePosition)
    }
    TapHandler {
        id: bubblePress
        objectName: "bubbleLongPress"
        longPressThreshold: Gestures.longPress
        onLongPressed: bubble.openMenuAt(bubblePress.point.scenePosition)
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
            model: (bubble.entry.tags ?? []).map(t => ({icon: t.icon, label: t.label, color: bubble.colorOf(bubble.entry.tagColor), font: bubble.Theme.current.fontFamily}))
            Row {
                id: tag
                required property var modelData
                spacing: 4
                bottomPadding: 3
                Text {
                    text: tag.modelData.icon
                    font.family: "Material Icons"
                    font.pixelSize: 13
                    color: tag.modelData.color
                }
                Text {
                    objectName: "bubbleTag"
                    text: tag.modelData.label
                    font.family: tag.modelData.font
                    font.pixelSize: 12
                    font.italic: true
                    elide: Text.ElideRight
                    color: tag.modelData.color
                }
            }
        }

        // Made only for a message that quotes another.
        Loader {
            active: bubble.entry.hasQuote === true
            visible: active
            sourceComponent: Column {
                // Made by this Loader, in this file's context.
                // qmllint disable unqualified
                QuoteBlock {
                    maxWidth: bubble.innerMax
                    snippet: bubble.entry.quote ?? ({})
                    accented: bubble.entry.quoteOnAccent === true
                    tappable: true
                    onTapped: bubble.listModel.openQuote(bubble.entry.quote.id, bubble)
                }
                Item {
                    width: 1
                    height: bubble.framed ? 6 : 4
                }
                // qmllint enable unqualified
            }
        }

        Loader {
            id: content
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

    Binding { target: content.item; property: "entry"; value: bubble.entry; when: content.item !== null }
    Binding { target: content.item; property: "listModel"; value: bubble.listModel; when: content.item !== null }
    Binding { target: content.item; property: "maxWidth"; value: bubble.innerMax; when: content.item !== null }

    Component {
        id: textContent
        LinkableText {}
    }
    Component {
        id: recalledContent
        RecalledContent {}
    }
    Component {
        id: fileContent
        FileCard {}
    }
    Component {
        id: imageContent
        ImagePreview {}
    }
    Component {
        id: stickerContent
        StickerCard {}
    }
    Component {
        id: cardContent
        ContactCardBubble {}
    }
}
