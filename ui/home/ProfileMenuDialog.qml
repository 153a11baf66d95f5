// The profile menu: a simple dialog titled with the own name; each entry answers its key.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ModalDialog {
    id: dialog
    required property var entries
    objectName: "profileMenu"
    minimumWidth: 300
    maximumWidth: 400

    Repeater {
        model: dialog.entries
        delegate: ItemDelegate {
            id: entry
            required property var modelData
            objectName: "profile_" + modelData.key
            Layout.fillWidth: true
            onClicked: dialog.close(entry.modelData.key)
            contentItem: RowLayout {
                spacing: 16
                HomeIcon {
                    name: entry.modelData.icon
                    color: Theme.current.scheme.onSurfaceVariant
                }
                Label {
                    Layout.fillWidth: true
                    text: entry.modelData.label
                    textFormat: Text.PlainText
                    font.family: Theme.current.fontFamily
                    font.pixelSize: 15
                    color: Theme.current.scheme.onSurface
                }
            }
        }
    }
}
