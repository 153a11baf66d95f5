// The forgotten-password dialog: in code mode the recovery code (focused at once, Enter
// checks it) and "Tôi không còn mã khôi phục"; in erase mode the warning and the field
// for the confirmation word, whose button is enabled only while the word reads XOA.
// Closes with "byCode" or "erased"; "Hủy", Escape and a tap outside give nothing.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ModalDialog {
    id: dialog
    required property QtObject node
    readonly property ForgotDialogState forgotState: forgotState

    objectName: "forgotDialog"
    title: forgotState.title
    maximumWidth: LockTexts.forgotMaxWidth + 2 * dialog.padding

    ForgotDialogState {
        id: forgotState
        node: dialog.node
        view: dialog
        onRecovered: dialog.close(LockTexts.byCode)
    }

    // ---- code mode ----
    Label {
        objectName: "forgotCodeIntro"
        visible: !forgotState.eraseMode
        Layout.fillWidth: true
        Layout.preferredWidth: LockTexts.forgotMaxWidth
        text: LockTexts.codeIntro
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: Theme.current.fontFamily
        font.pixelSize: Theme.current.bodyMedium.size
        color: Theme.current.bodyMedium.color
    }
    Label {
        visible: !forgotState.eraseMode
        Layout.fillWidth: true
        Layout.topMargin: 16
        Layout.bottomMargin: 4
        text: LockTexts.codeLabel
        textFormat: Text.PlainText
        font.family: Theme.current.fontFamily
        font.pixelSize: Theme.current.bodySmall.size
        color: codeField.activeFocus ? Theme.current.textField.focusedBorder : Theme.colors.muted
    }
    LockTextField {
        id: codeField
        objectName: "forgotCode"
        visible: !forgotState.eraseMode
        Layout.fillWidth: true
        focus: !forgotState.eraseMode
        placeholderText: LockTexts.codeHint
        hasError: forgotState.error !== ""
        onTextChanged: forgotState.code = text
        onAccepted: forgotState.useCode()
    }
    Label {
        objectName: "forgotError"
        visible: !forgotState.eraseMode && forgotState.error !== ""
        Layout.fillWidth: true
        Layout.topMargin: 4
        Layout.leftMargin: 12
        text: forgotState.error
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: Theme.current.fontFamily
        font.pixelSize: Theme.current.bodySmall.size
        color: Theme.current.scheme.error
    }
    DialogButton {
        objectName: "forgotNoCode"
        visible: !forgotState.eraseMode
        Layout.alignment: Qt.AlignLeft
        Layout.topMargin: 8
        leftPadding: 0
        text: LockTexts.noCodeLabel
        onClicked: {
            forgotState.loseCode()
            eraseField.forceActiveFocus()
        }
    }

    // ---- erase mode ----
    Label {
        objectName: "forgotEraseIntro"
        visible: forgotState.eraseMode
        Layout.fillWidth: true
        Layout.preferredWidth: LockTexts.forgotMaxWidth
        text: forgotState.eraseIntro
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: Theme.current.fontFamily
        font.pixelSize: Theme.current.bodyMedium.size
        color: Theme.current.bodyMedium.color
    }
    Label {
        objectName: "forgotEraseWarning"
        visible: forgotState.eraseMode
        Layout.fillWidth: true
        Layout.topMargin: 12
        text: LockTexts.eraseWarning
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: Theme.current.fontFamily
        font.pixelSize: Theme.current.bodyMedium.size
        color: Theme.current.bodyMedium.color
    }
    Label {
        visible: forgotState.eraseMode
        Layout.fillWidth: true
        Layout.topMargin: 16
        Layout.bottomMargin: 4
        text: LockTexts.eraseWordLabel
        textFormat: Text.PlainText
        font.family: Theme.current.fontFamily
        font.pixelSize: Theme.current.bodySmall.size
        color: eraseField.activeFocus ? Theme.current.textField.focusedBorder : Theme.colors.muted
    }
    LockTextField {
        id: eraseField
        objectName: "forgotEraseWord"
        visible: forgotState.eraseMode
        Layout.fillWidth: true
        focus: forgotState.eraseMode
        onTextChanged: forgotState.eraseWord = text
    }

    buttons: [
        DialogButton {
            objectName: "dialogCancel"
            text: LockTexts.cancelLabel
            onClicked: dialog.close(undefined)
        },
        DialogButton {
            objectName: "forgotUnlock"
            visible: !forgotState.eraseMode
            emphasised: true
            enabled: !forgotState.checking
            text: LockTexts.unlockLabel
            onClicked: forgotState.useCode()
        },
        DialogButton {
            objectName: "forgotErase"
            visible: forgotState.eraseMode
            emphasised: true
            enabled: forgotState.eraseAllowed
            danger: true
            text: LockTexts.eraseAction
            onClicked: if (forgotState.eraseAllowed) dialog.close(LockTexts.erased)
        }
    ]
}
