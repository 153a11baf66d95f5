// One section block of the settings dialog: the title in the small title style, the
// description (when given) 4 px below in small muted text, 8 px, the section's controls
// in a column, and 20 px under the whole block.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ColumnLayout {
    id: block
    property string title: ""
    property string description: ""
    default property alias content: controls.data

    Layout.fillWidth: true
    spacing: 0

    Label {
        objectName: "sectionTitle"
        Layout.fillWidth: true
        text: block.title
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: Theme.current.fontFamily
        font.pixelSize: Theme.current.titleSmall.size
        font.weight: Theme.current.titleSmall.weight
        color: Theme.current.titleSmall.color
    }
    Label {
        visible: block.description !== ""
        Layout.fillWidth: true
        Layout.topMargin: 4
        text: block.description
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        lineHeight: 1.4
        font.family: Theme.current.fontFamily
        font.pixelSize: Theme.current.bodySmall.size
        color: Theme.current.scheme.onSurfaceVariant
    }
    ColumnLayout {
        id: controls
        Layout.fillWidth: true
        Layout.topMargin: 8
        Layout.alignment: Qt.AlignLeft
        spacing: 0
    }
    Item { Layout.preferredHeight: 20 }
}
