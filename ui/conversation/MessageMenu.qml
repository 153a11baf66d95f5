// The message menu: the quick reactions row (live messages) and the entries that
// MessageMenuState holds, on the app's menu card, as wide as its widest entry and kept
// inside the window. It tells the state how it closed: with the chosen entry's value,
// "react:" and an emoji, or nothing.
import QtQuick
import QtQuick.Controls
import Tessaro

AppMenu {
    id: actionsMenu
    required property MessageMenuState menuState

    objectName: "messageMenu"
    cardName: "messageMenuCard"
    topPadding: 4
    bottomPadding: 4
    onClosed: menuState.finish()

    Item {
        // Not an entry of its own: the keyboard moves past it.
        width: actionsMenu.availableWidth
        implicitWidth: visible ? quick.implicitWidth + 16 : 0
        height: visible ? Math.max(48, quick.implicitHeight) : 0
        visible: actionsMenu.menuState.reactions
        QuickReactionRow {
            id: quick
            width: parent.width - 16
            x: 8
            counts: actionsMenu.menuState.counts
            onPicked: (emoji) => {
                actionsMenu.menuState.choose("react:" + emoji)
                actionsMenu.close()
            }
            onHeart: (emoji) => actionsMenu.menuState.heart(emoji)
            onCloseRequested: actionsMenu.close()
        }
    }

    Instantiator {
        model: actionsMenu.menuState.entries
        onObjectAdded: (index, object) => actionsMenu.insertItem(index + 1, object)
        onObjectRemoved: (index, object) => actionsMenu.removeItem(object)
        delegate: MenuItem {
            id: entry
            required property var modelData
            readonly property bool outlined: modelData.icon.endsWith("_outlined")
            objectName: "menuEntry_" + modelData.value
            text: modelData.label
            height: 48
            leftPadding: 16
            rightPadding: 16
            // No check mark and no sub-menu arrow: plain entries.
            indicator: null
            arrow: null
            // The label's whole width, in its font.
            TextMetrics {
                id: labelMetrics
                font.family: entry.Theme.current.fontFamily
                font.pixelSize: 14
                text: entry.text
            }
            // As wide as the icon, the gap and the whole label.
            contentItem: Item {
                implicitWidth: 20 + 16 + Math.ceil(labelMetrics.advanceWidth)
                implicitHeight: 24
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: entry.modelData.icon.replace("_outlined", "")
                    font.family: "Material Icons"
                    font.pixelSize: 20
                    color: entry.outlined ? "transparent" : entry.Theme.current.scheme.onSurfaceVariant
                    style: entry.outlined ? Text.Outline : Text.Normal
                    styleColor: entry.Theme.current.scheme.onSurfaceVariant
                }
                Text {
                    objectName: "menuLabel"
                    anchors.verticalCenter: parent.verticalCenter
                    x: 20 + 16
                    width: Math.max(0, parent.width - x)
                    text: entry.text
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.family: entry.Theme.current.fontFamily
                    font.pixelSize: 14
                    color: entry.Theme.current.scheme.onSurface
                }
            }
            onTriggered: entry.modelData.state.choose(entry.modelData.value)
        }
    }
}
