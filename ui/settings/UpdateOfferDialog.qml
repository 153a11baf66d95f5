// update_ui::checkForUpdates: the offer of a newer version. The running version and,
// when there are any, the update's notes as they came; "Để sau" (false) and the filled
// "Tải và cài" (true). A dismissal counts as "Để sau".
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ModalDialog {
    id: dialog
    required property string runningLine
    // "" when the update has no notes worth showing.
    required property string notes
    required property string laterLabel
    required property string installLabel
    objectName: "updateOfferDialog"
    maximumWidth: 520

    Label {
        objectName: "updateRunning"
        Layout.fillWidth: true
        text: dialog.runningLine
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: Theme.current.fontFamily
        font.pixelSize: Theme.current.bodyMedium.size
        color: Theme.current.bodyMedium.color
    }

    Label {
        objectName: "updateNotes"
        visible: dialog.notes !== ""
        Layout.fillWidth: true
        Layout.topMargin: 12
        text: dialog.notes
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: Theme.current.fontFamily
        font.pixelSize: Theme.current.bodyMedium.size
        color: Theme.current.bodyMedium.color
    }

    buttons: [
        DialogButton {
            objectName: "dialogCancel"
            text: dialog.laterLabel
            onClicked: dialog.close(false)
        },
        DialogButton {
            objectName: "dialogAction"
            emphasised: true
            text: dialog.installLabel
            onClicked: dialog.close(true)
        }
    ]
}
