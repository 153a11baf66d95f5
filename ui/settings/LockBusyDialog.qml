// lock_screen::changeAppPassword while the password and the recovery code are derived:
// a running indicator beside the text. Neither Escape nor the backdrop closes it; the
// flow closes it when the new keys are saved.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessaro

ModalDialog {
    id: dialog
    required property string text
    objectName: "lockBusyDialog"
    dismissible: false
    minimumWidth: 280
    maximumWidth: 400

    RowLayout {
        Layout.fillWidth: true
        spacing: 16
        BusyIndicator {
            objectName: "lockBusyIndicator"
            running: true
            implicitWidth: 36
            implicitHeight: 36
            Material.accent: Theme.current.scheme.primary
        }
        Label {
            objectName: "lockBusyText"
            Layout.fillWidth: true
            text: dialog.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: Theme.current.fontFamily
            font.pixelSize: Theme.current.bodyMedium.size
            color: Theme.current.bodyMedium.color
        }
    }
}
