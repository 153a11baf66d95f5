// The app's pop-up menu: the theme's menu card, as wide as its widest entry (up to the
// window) and kept inside the window, drawn above the tip of the button that opened it.
import QtQuick
import QtQuick.Controls
import Tessaro

Menu {
    id: menu
    // The card's object name (tests and screenshots find a menu's card by it).
    property string cardName: "appMenuCard"
    // The widest entry as it would like to be.
    readonly property real widestEntry: {
        let widest = 0
        for (let i = 0; i < menu.count; ++i) {
            const entry = menu.itemAt(i)
            if (entry) widest = Math.max(widest, entry.implicitWidth)
        }
        return widest
    }
    readonly property real windowWidth: menu.Overlay.overlay ? menu.Overlay.overlay.width : 0

    margins: 8
    z: 1
    width: Math.max(0, Math.min(widestEntry + leftPadding + rightPadding, windowWidth - 2 * margins))
    // The opening button's tip would sit over the first entries.
    onAboutToShow: if (tipHolder.ToolTip.toolTip) tipHolder.ToolTip.toolTip.close()
    // An item to reach the window's shared tool tip through (not an entry of the menu).
    property Item tipHolder: Item { id: tipHolder }

    background: Rectangle {
        objectName: menu.cardName
        implicitWidth: 160
        radius: Theme.current.popupMenu.radius
        color: Theme.current.popupMenu.background
        border.width: 1
        border.color: Theme.current.scheme.outlineVariant
    }
}
