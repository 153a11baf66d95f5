// dialogs::confirm: the title, the message and two buttons, "Hủy" (false) and the
// emphasised action (true).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ModalDialog {
    id: dialog
    required property string message
    required property string action
    // A destructive action: its button is filled in the danger colour.
    property bool danger: false
    objectName: "confirmDialog"

    Label {
        objectName: "dialogMessage"
        Layout.fillWidth: true
        text: dialog.message
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: Theme.current.fontFamily
        font.pixelSize: Theme.current.bodyMedium.size
        color: Theme.current.bodyMedium.color
    }

    buttons: [
        DialogButton {
            objectName: "dialogCancel"
            text: Dialogs.cancelLabel
            onClicked: dialog.close(false)
        },
        DialogButton {
            objectName: "dialogAction"
            emphasised: true
            danger: dialog.danger
            text: dialog.action
            onClicked: dialog.close(true)
        }
    ]
}
