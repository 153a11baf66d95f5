// The six quick reactions at the top of the message menu and their caption. A tap picks
// an emoji, a long press holds it (a heart burst while held). QuickReactionRowState
// decides; this file lays out.
import QtQuick
import QtQuick.Controls
import Tessaro

Column {
    id: quick
    property alias counts: rowState.counts
    readonly property QuickReactionRowState reactionState: rowState
    signal picked(string emoji)
    // One heart of a hold: one more reaction.
    signal heart(string emoji)
    signal closeRequested()

    objectName: "quickReactionRow"
    spacing: 6
    topPadding: 4
    bottomPadding: 4

    QuickReactionRowState {
        id: rowState
        overlay: quick.Overlay.overlay
        shown: quick.visible
        onPicked: (emoji) => quick.picked(emoji)
        onHearted: (emoji) => quick.heart(emoji)
        onCloseRequested: quick.closeRequested()
    }

    // One emoji: marked while the user has reacted with it, grown while held.
    component EmojiCell: Rectangle {
        id: cell
        property string emoji: ""
        property QuickReactionRowState rowState: null
        property color ink: "black"
        property color mark: "transparent"
        property string fontFamily: ""
        readonly property int own: rowState ? rowState.countOf(emoji) : 0
        width: 46
        height: 34
        radius: 14
        color: own >= 1 ? mark : "transparent"
        Accessible.role: Accessible.Button
        Accessible.name: rowState ? rowState.accessibleName(emoji) : emoji

        Rectangle {
            anchors.centerIn: parent
            width: 32
            height: 32
            radius: 16
            color: cell.ink
            opacity: tap.pressed ? 0.12 : 0
            Behavior on opacity { NumberAnimation { duration: 100 } }
        }
        Text {
            anchors.centerIn: parent
            text: cell.emoji
            font.family: cell.fontFamily
            font.pixelSize: 22
            color: cell.ink
            scale: cell.rowState && cell.rowState.holding === cell.emoji ? 1.25 : 1
            Behavior on scale { NumberAnimation { duration: 140 } }
        }
        HoverHandler { id: hover }
        ToolTip.visible: hover.hovered && !tap.pressed && cell.rowState !== null && cell.rowState.holding === ""
        ToolTip.delay: 700
        ToolTip.text: qsTr("Nhấn để thả, nhấn giữ để bắn liên tiếp")
        TapHandler {
            id: tap
            longPressThreshold: Gestures.longPress
            onTapped: cell.rowState.pick(cell.emoji)
            onLongPressed: cell.rowState.startHold(cell.emoji, cell)
            onPressedChanged: if (!pressed) cell.rowState.endHold()
            onCanceled: cell.rowState.endHold()
        }
    }

    Row {
        id: emojiRow
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: Math.max(0, (quick.width - 6 * 46) / 5)

        EmojiCell {
            objectName: "quickReaction0"
            emoji: rowState.emojis[0]
            rowState: rowState
            ink: quick.Theme.current.scheme.onSurface
            mark: quick.Theme.current.scheme.primaryContainer
            fontFamily: quick.Theme.current.fontFamily
        }
        EmojiCell {
            objectName: "quickReaction1"
            emoji: rowState.emojis[1]
            rowState: rowState
            ink: quick.Theme.current.scheme.onSurface
            mark: quick.Theme.current.scheme.primaryContainer
            fontFamily: quick.Theme.current.fontFamily
        }
        EmojiCell {
            objectName: "quickReaction2"
            emoji: rowState.emojis[2]
            rowState: rowState
            ink: quick.Theme.current.scheme.onSurface
            mark: quick.Theme.current.scheme.primaryContainer
            fontFamily: quick.Theme.current.fontFamily
        }
        EmojiCell {
            objectName: "quickReaction3"
            emoji: rowState.emojis[3]
            rowState: rowState
            ink: quick.Theme.current.scheme.onSurface
            mark: quick.Theme.current.scheme.primaryContainer
            fontFamily: quick.Theme.current.fontFamily
        }
        EmojiCell {
            objectName: "quickReaction4"
            emoji: rowState.emojis[4]
            rowState: rowState
            ink: quick.Theme.current.scheme.onSurface
            mark: quick.Theme.current.scheme.primaryContainer
            fontFamily: quick.Theme.current.fontFamily
        }
        EmojiCell {
            objectName: "quickReaction5"
            emoji: rowState.emojis[5]
            rowState: rowState
            ink: quick.Theme.current.scheme.onSurface
            mark: quick.Theme.current.scheme.primaryContainer
            fontFamily: quick.Theme.current.fontFamily
        }
    }

    Text {
        anchors.horizontalCenter: parent.horizontalCenter
        text: qsTr("Nhấn để thả · Giữ để bắn liên tiếp")
        font.family: quick.Theme.current.fontFamily
        font.pixelSize: 11
        color: quick.Theme.current.scheme.onSurfaceVariant
    }
}
