// A switch of the details panel: an icon, the title and an optional second line, and
// the switch; the switch and a tap on the row send switched(new value).
import QtQuick
import QtQuick.Controls
import Tessaro

DetailsRow {
    id: row
    property bool value: false
    signal switched(bool value)
    onClicked: row.switched(!row.value)

    Switch {
        objectName: "detailsSwitch"
        checked: row.value
        focusPolicy: Qt.TabFocus
        onToggled: {
            row.switched(checked)
            // The node's answer decides what it shows.
            checked = Qt.binding(() => row.value)
        }
    }
}
