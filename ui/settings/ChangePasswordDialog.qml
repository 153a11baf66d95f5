// Setting or changing the app password: "Mật khẩu mới" (focused at once) and "Nhập lại"
// (Enter saves), both hidden. "Lưu" closes with the two entries; "Hủy", Escape and a
// tap outside give nothing. The entries are checked by lock_screen::changeAppPassword.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ModalDialog {
    id: dialog
    objectName: "changePasswordDialog"

    function save() {
        dialog.close({ "save": true, "password": newField.text, "repeat": repeatField.text })
    }

    Label {
        Layout.fillWidth: true
        Layout.preferredWidth: 360
        Layout.bottomMargin: 4
        text: LockTexts.newPasswordLabel
        textFormat: Text.PlainText
        font.family: Theme.current.fontFamily
        font.pixelSize: Theme.current.bodySmall.size
        color: newField.activeFocus ? Theme.current.textField.focusedBorder : Theme.colors.muted
    }
    LockPasswordField {
        id: newField
        objectName: "newPassword"
        Layout.fillWidth: true
        lockIcon: false
        focus: true
    }
    Label {
        Layout.fillWidth: true
        Layout.topMargin: 16
        Layout.bottomMargin: 4
        text: LockTexts.repeatLabel
        textFormat: Text.PlainText
        font.family: Theme.current.fontFamily
        font.pixelSize: Theme.current.bodySmall.size
        color: repeatField.activeFocus ? Theme.current.textField.focusedBorder : Theme.colors.muted
    }
    LockPasswordField {
        id: repeatField
        objectName: "repeatPassword"
        Layout.fillWidth: true
        lockIcon: false
        onAccepted: dialog.save()
    }

    buttons: [
        DialogButton {
            objectName: "dialogCancel"
            text: LockTexts.cancelLabel
            onClicked: dialog.close(undefined)
        },
        DialogButton {
            objectName: "dialogAction"
            emphasised: true
            text: LockTexts.saveLabel
            onClicked: dialog.save()
        }
    ]
}
