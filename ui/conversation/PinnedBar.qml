// The pinned messages above the list: the first pin, or all of them while expanded, with
// unpin and expand buttons as ChatParts.pinnedRows decides.
import QtQuick
import QtQuick.Controls
import Tessaro

Rectangle {
    id: bar
    // Snippet maps, newest pin first.
    property var pins: []
    property bool expanded: false
    readonly property var rows: ChatParts.pinnedRows(pins, expanded)
    signal open(string id)
    signal unpin(string id)

    objectName: "pinnedBar"
    visible: pins.length > 0
    implicitHeight: visible ? content.height + 1 : 0
    color: Theme.colors.card
    Rectangle { width: parent.width; height: 1; color: bar.Theme.colors.line }

    Column {
        id: content
        y: 1
        width: parent.width
        Repeater {
            model: bar.rows.map(r => Object.assign({bar: bar, width: content.width, expanded: bar.expanded, font: bar.Theme.current.fontFamily}, r))
            // The pin glyph, the summary taking the room between, then the toggle and the
            // unpin button at the trailing end; 8 px above and below the summary.
            Item {
                id: pinRow
                required property var modelData
                required property int index
                readonly property real buttonsWidth: (pinRow.modelData.toggle ? 40 : 0) + (pinRow.modelData.unpin ? 40 : 0)
                width: pinRow.modelData.width
                height: Math.max(48, summary.height + 16)
                TapHandler { onTapped: pinRow.modelData.bar.open(pinRow.modelData.snippet.id) }
                Text {
                    id: glyph
                    x: 12
                    anchors.verticalCenter: parent.verticalCenter
                    width: 18
                    text: "push_pin"
                    font.family: pinRow.modelData.filledGlyph ? "Material Icons" : "Material Icons Outlined"
                    font.pixelSize: 18
                    color: pinRow.Theme.colors.accent
                }
                SnippetBody {
                    id: summary
                    objectName: "pinnedSnippet"
                    x: glyph.x + glyph.width + 10
                    anchors.verticalCenter: parent.verticalCenter
                    maxWidth: Math.max(0, buttons.x - x - 8)
                    snippet: pinRow.modelData.snippet
                    title: pinRow.modelData.title
                    maxLines: 1
                }
                Row {
                    id: buttons
                    objectName: "pinButtons"
                    x: pinRow.width - 4 - pinRow.buttonsWidth
                    anchors.verticalCenter: parent.verticalCenter
                    ToolButton {
                        objectName: "pinToggle"
                        visible: pinRow.modelData.toggle
                        width: 40
                        text: pinRow.modelData.expanded ? "keyboard_arrow_up" : "keyboard_arrow_down"
                        font.family: "Material Icons"
                        font.capitalization: Font.MixedCase
                        font.pixelSize: 20
                        ToolTip.visible: hovered
                        ToolTip.text: pinRow.modelData.expanded ? qsTr("Thu gọn") : qsTr("Xem tất cả tin đã ghim")
                        onClicked: pinRow.modelData.bar.expanded = !pinRow.modelData.expanded
                    }
                    ToolButton {
                        objectName: "unpinButton"
                        visible: pinRow.modelData.unpin
                        width: 40
                        text: "close"
                        font.family: "Material Icons"
                        font.capitalization: Font.MixedCase
                        font.pixelSize: 18
                        ToolTip.visible: hovered
                        ToolTip.text: qsTr("Bỏ ghim")
                        onClicked: pinRow.modelData.bar.unpin(pinRow.modelData.snippet.id)
                    }
                }
            }
        }
        Text {
            visible: bar.expanded && bar.pins.length > 1
            x: 12
            width: parent.width - 24
            bottomPadding: 8
            text: ChatParts.pinnedNote()
            wrapMode: Text.Wrap
            font.family: bar.Theme.current.fontFamily
            font.pixelSize: 12
            color: bar.Theme.colors.muted
        }
    }
}
