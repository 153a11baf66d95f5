// The message menu: the quick reactions row (live messages) and the entries that
// MessageMenuState holds, as a pop-up kept inside the window. It tells the state how it
// closed: with the chosen entry's value, "react:" and an emoji, or nothing.
import QtQuick
import QtQuick.Controls
import Tessaro

Menu {
    id: menu
    required property MessageMenuState menuState
    property string triggered: ""

    objectName: "messageMenu"
    margins: 0
    width: 320
    topPadding: 4
    bottomPadding: 4
    onClosed: menuState.finish(triggered)

    Item {
        // Not an entry of its own: the keyboard moves past it.
        width: menu.width
        height: visible ? Math.max(48, quick.implicitHeight) : 0
        visible: menu.menuState.reactions
        QuickReactionRow {
            id: quick
            width: parent.width - 16
            x: 8
            counts: menu.menuState.counts
            onPicked: (emoji) => {
                menu.triggered = "react:" + emoji
                menu.close()
            }
            onHeart: (emoji) => menu.menuState.heart(emoji)
            onCloseRequested: menu.close()
        }
    }

    Instantiator {
        model: menu.menuState.entries
        delegate: MenuItem {
            id: entry
            required property var modelData
            readonly property bool outlined: modelData.icon.endsWith("_outlined")
            objectName: "menuEntry_" + modelData.value
            text: modelData.label
            height: 48
            leftPadding: 16
            rightPadding: 16
            contentItem: Row {
                spacing: 16
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: entry.modelData.icon.replace("_outlined", "")
                    font.family: "Material Icons"
                    font.pixelSize: 20
                    color: entry.outlined ? "transparent" : menu.Theme.current.scheme.onSurfaceVariant
                    style: entry.outlined ? Text.Outline : Text.Normal
                    styleColor: menu.Theme.current.scheme.onSurfaceVariant
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: entry.text
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    width: menu.width - 16 - 16 - 20 - 16
                    font.family: menu.Theme.current.fontFamily
                    font.pixelSize: 14
                    color: menu.Theme.current.scheme.onSurface
                }
            }
            onTriggered: menu.triggered = modelData.value
        }
        onObjectAdded: (index, object) => menu.insertItem(index + 1, object)
        onObjectRemoved: (index, object) => menu.removeItem(object)
    }
}
