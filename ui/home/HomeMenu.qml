// A pop-up menu of the home page with its corner at (x, y); gives the chosen key to its
// answer, or "" when dismissed.
import QtQuick
import QtQuick.Controls
import Tessaro

AppMenu {
    id: menu
    required property var entries
    required property MenuAnswer answer
    property string chosen: ""

    objectName: "homeMenu"
    modal: false
    onClosed: menu.answer.give(menu.chosen)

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
            // The label's whole width, in its font.
            TextMetrics {
                id: labelMetrics
                font.family: Theme.current.fontFamily
                font.pixelSize: 14
                text: item.modelData.label
            }
            contentItem: Item {
                implicitHeight: item.modelData.divider ? 1 : 24
                implicitWidth: item.modelData.divider ? 0 : 20 + 12 + Math.ceil(labelMetrics.advanceWidth)
                Rectangle {
                    visible: item.modelData.divider
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width
                    height: 1
                    color: Theme.current.divider
                }
                Row {
                    visible: !item.modelData.divider
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 12
                    HomeIcon {
                        name: item.modelData.icon
                        size: 20
                        color: Theme.current.scheme.onSurfaceVariant
                    }
                    Label {
                        objectName: "menuLabel"
                        anchors.verticalCenter: parent.verticalCenter
                        width: Math.min(implicitWidth, Math.max(0, item.availableWidth - 20 - 12))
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
