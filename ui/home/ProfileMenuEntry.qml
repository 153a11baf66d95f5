// One entry of the profile menu (shown when the menu has that many entries).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ItemDelegate {
    id: entry
    required property var entries
    required property int index
    readonly property var item: index < entries.length ? entries[index] : null
    signal chosen(string key)

    visible: item !== null
    objectName: item !== null ? "profile_" + item.key : ""
    Layout.fillWidth: true
    onClicked: entry.chosen(entry.item.key)
    contentItem: RowLayout {
        spacing: 16
        HomeIcon {
            name: entry.item !== null ? entry.item.icon : ""
            color: Theme.current.scheme.onSurfaceVariant
        }
        Label {
            Layout.fillWidth: true
            text: entry.item !== null ? entry.item.label : ""
            textFormat: Text.PlainText
            font.family: Theme.current.fontFamily
            font.pixelSize: 15
            color: Theme.current.scheme.onSurface
        }
    }
}
