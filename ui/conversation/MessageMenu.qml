// The message menu: the quick reactions row (live messages) and the entries that
// MessageMenuState holds, as a pop-up kept inside the window. It tells the state how it
// closed: with the chosen entry's value, "react:" and an emoji, or nothing.
import QtQuick
import QtQuick.Controls
import Tessaro

Menu {
    id: actionsMenu
    required property MessageMenuState menuState

    objectName: "messageMenu"
    margins: 0
    width: 320
    topPadding: 4
    bottomPadding: 4
    onClosed: menuState.finish()

    background: Rectangle {
        objectName: "messageMenuCard"
        implicitWidth: 320
        radius: Theme.current.popupMenu.radius
        color: Theme.current.popupMenu.background
        border.width: 1
        border.color: Theme.current.scheme.outlineVariant
    }

    Item {
        // Not an entry of its own: the keyboard moves past it.
        width: actionsMenu.width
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
            contentItem: Row {
                spacing: 16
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
                    anchors.verticalCenter: parent.verticalCenter
                    text: entry.text
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    width: Math.max(0, entry.availableWidth - 20 - 16)
                    font.family: entry.Theme.current.fontFamily
                    font.pixelSize: 14
                    color: entry.Theme.current.scheme.onSurface
                }
            }
            onTriggered: entry.modelData.state.choose(entry.modelData.value)
        }
    }
}
