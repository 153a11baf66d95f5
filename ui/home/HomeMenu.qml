// A pop-up menu of the home page with its corner at (x, y); gives the chosen key to its
// answer, or "" when dismissed. As wide as its widest entry (up to the window) and kept
// inside the window; the theme's menu colour and corners.
import QtQuick
import QtQuick.Controls
import Tessaro

Menu {
    id: menu
    required property var entries
    required property MenuAnswer answer
    property string chosen: ""
    // The room the window leaves around the menu.
    readonly property real windowWidth: parent ? parent.width : 0
    // The widest entry as it would like to be.
    readonly property real widestEntry: {
        let widest = 0
        for (let i = 0; i < menu.count; ++i) {
            const entry = menu.itemAt(i)
            if (entry) widest = Math.max(widest, entry.implicitWidth)
        }
        return widest
    }

    objectName: "homeMenu"
    modal: false
    margins: 8
    // Above the tool tip of the button that opened it.
    z: 1
    width: Math.max(0, Math.min(widestEntry + leftPadding + rightPadding, windowWidth - 2 * margins))
    onClosed: menu.answer.give(menu.chosen)
    // The button's tip would sit over the first entries.
    onAboutToShow: if (card.ToolTip.toolTip) card.ToolTip.toolTip.close()

    background: Rectangle {
        id: card
        objectName: "homeMenuCard"
        implicitWidth: 160
        radius: Theme.current.popupMenu.radius
        color: Theme.current.popupMenu.background
        border.width: 1
        border.color: Theme.current.scheme.outlineVariant
    }

    function choose(key) {
        menu.chosen = key
        menu.close()
    }

    Repeater {
        model: menu.entries
        delegate: MenuItem {
            id: item
            required property var modelData
            objectName: "menu_" + (modelData.divider ? "divider" : modelData.key)
            enabled: !modelData.divider
            height: modelData.divider ? 9 : implicitHeight
            leftPadding: 16
            rightPadding: 20
            text: modelData.label
            // Plain entries: no check mark, no sub-menu arrow.
            indicator: null
            arrow: null
            onTriggered: menu.choose(item.modelData.key)
            contentItem: Item {
                implicitHeight: item.modelData.divider ? 1 : 24
                implicitWidth: item.modelData.divider ? 0 : entryIcon.width + entryRow.spacing + entryLabel.implicitWidth
                Rectangle {
                    visible: item.modelData.divider
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width
                    height: 1
                    color: Theme.current.divider
                }
                Row {
                    id: entryRow
                    visible: !item.modelData.divider
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 12
                    HomeIcon {
                        id: entryIcon
                        name: item.modelData.icon
                        size: 20
                        color: Theme.current.scheme.onSurfaceVariant
                    }
                    Label {
                        id: entryLabel
                        objectName: "menuLabel"
                        anchors.verticalCenter: parent.verticalCenter
                        width: Math.min(implicitWidth, Math.max(0, item.availableWidth - entryIcon.width - entryRow.spacing))
                        text: item.modelData.label
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.family: Theme.current.fontFamily
                        font.pixelSize: 14
                        color: Theme.current.scheme.onSurface
                    }
                }
            }
        }
    }
}
