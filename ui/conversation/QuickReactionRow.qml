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

    Row {
        id: emojiRow
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: Math.max(0, (quick.width - 6 * 46) / 5)

        Repeater {
            model: rowState.emojis
            Rectangle {
                id: cell
                required property string modelData
                required property int index
                readonly property int own: rowState.countOf(modelData)
                objectName: "quickReaction" + index
                width: 46
                height: 34
                radius: 14
                color: own >= 1 ? quick.Theme.current.scheme.primaryContainer : "transparent"
                Accessible.role: Accessible.Button
                Accessible.name: rowState.accessibleName(modelData)

                Rectangle {
                    anchors.centerIn: parent
                    width: 32
                    height: 32
                    radius: 16
                    color: quick.Theme.current.scheme.onSurface
                    opacity: tap.pressed ? 0.12 : 0
                    Behavior on opacity { NumberAnimation { duration: 100 } }
                }
                Text {
                    objectName: "quickReactionEmoji"
                    anchors.centerIn: parent
                    text: cell.modelData
                    font.pixelSize: 22
                    color: quick.Theme.current.scheme.onSurface
                    scale: rowState.holding === cell.modelData ? 1.25 : 1
                    Behavior on scale { NumberAnimation { duration: 140 } }
                }
                HoverHandler { id: hover }
                ToolTip.visible: hover.hovered && !tap.pressed && rowState.holding === ""
                ToolTip.delay: 700
                ToolTip.text: "Nhấn để thả, nhấn giữ để bắn liên tiếp"
                TapHandler {
                    id: tap
                    longPressThreshold: Gestures.longPress
                    onTapped: rowState.pick(cell.modelData)
                    onLongPressed: rowState.startHold(cell.modelData, cell)
                    onPressedChanged: if (!pressed) rowState.endHold()
                    onCanceled: rowState.endHold()
                }
            }
        }
    }

    Text {
        anchors.horizontalCenter: parent.horizontalCenter
        text: "Nhấn để thả · Giữ để bắn liên tiếp"
        font.family: quick.Theme.current.fontFamily
        font.pixelSize: 11
        color: quick.Theme.current.scheme.onSurfaceVariant
    }
}
