// The buttons beside a bubble: "Trả lời" (while the user may reply) and "Thao tác khác",
// which opens the message menu at its bottom-left corner. Shown while the pointer is over
// the row or the keyboard focus is on one of them; they keep their place either way, and
// the keyboard reaches them like any other button (the group itself takes no focus).
import QtQuick
import QtQuick.Controls
import Tessaro

Row {
    id: group
    property bool shown: false
    property bool canReply: false
    readonly property color ink: Theme.current.scheme.onSurfaceVariant
    readonly property bool focused: replyButton.activeFocus || moreButton.activeFocus
    signal reply()
    // Window coordinates of the menu's corner.
    signal more(real x, real y)

    objectName: "hoverActions"
    spacing: 0
    opacity: shown || focused ? 1 : 0

    component HoverButton: ToolButton {
        id: button
        property string glyph: ""
        property color ink: "black"
        width: 32
        height: 32
        padding: 0
        focusPolicy: Qt.StrongFocus
        Accessible.name: text
        ToolTip.visible: hovered
        ToolTip.delay: 700
        ToolTip.text: text
        contentItem: Text {
            text: button.glyph
            font.family: "Material Icons"
            font.pixelSize: 18
            color: button.ink
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
    }

    HoverButton {
        id: replyButton
        objectName: "hoverReply"
        visible: group.canReply
        text: qsTr("Trả lời")
        glyph: "reply"
        ink: group.ink
        onClicked: group.reply()
    }
    HoverButton {
        id: moreButton
        objectName: "hoverMore"
        text: qsTr("Thao tác khác")
        glyph: "more_horiz"
        ink: group.ink
        onClicked: {
            const corner = moreButton.mapToItem(null, 0, moreButton.height)
            group.more(corner.x, corner.y)
        }
    }
}
