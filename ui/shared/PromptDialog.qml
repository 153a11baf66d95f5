// dialogs::promptText: the title; the message (when given) and a 12 px gap; one line of
// text (outlined, the hint inside the empty field, the error line and the character
// count under it, at most 60 characters, focused on opening; Enter submits); "Hủy" (no
// value) and the emphasised action, which submits.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ModalDialog {
    id: dialog
    required property string action
    property string initial: ""
    property bool hasHint: false
    property string hint: ""
    property bool hasMessage: false
    property string message: ""
    objectName: "promptDialog"

    // Closes with the trimmed text, or keeps the dialog open with the error.
    function submit() {
        const value = model.submit(field.text)
        if (value !== undefined) dialog.close(value)
    }

    PromptDialogModel {
        id: model
        action: dialog.action
    }

    Label {
        objectName: "promptMessage"
        visible: dialog.hasMessage
        Layout.fillWidth: true
        Layout.bottomMargin: Dialogs.promptMessageGap
        text: dialog.message
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: Theme.current.fontFamily
        font.pixelSize: Theme.current.bodyMedium.size
        color: Theme.current.bodyMedium.color
    }

    TextField {
        id: field
        cursorDelegate: Caret {}
        objectName: "promptField"
        Layout.fillWidth: true
        Layout.preferredWidth: 360
        focus: true
        maximumLength: Dialogs.promptMaxLength
        text: dialog.initial
        placeholderText: dialog.hasHint ? dialog.hint : ""
        placeholderTextColor: Theme.current.colors.muted
        selectByMouse: true
        color: Theme.current.scheme.onSurface
        font.family: Theme.current.fontFamily
        font.pixelSize: Theme.current.bodyLarge.size
        padding: Theme.current.textField.padding
        topPadding: 12
        bottomPadding: 12
        topInset: 0
        bottomInset: 0
        onTextChanged: model.textEdited()
        onAccepted: dialog.submit()

        background: Rectangle {
            implicitWidth: 200
            implicitHeight: 48
            radius: Theme.current.textField.radius
            color: Theme.current.textField.background
            border.width: field.activeFocus || model.hasError ? Theme.current.textField.focusedBorderWidth : 1
            border.color: model.hasError ? Theme.current.scheme.error
                                         : field.activeFocus ? Theme.current.textField.focusedBorder
                                                             : Theme.current.textField.border
        }
    }

    RowLayout {
        Layout.fillWidth: true
        Layout.topMargin: 4
        Layout.leftMargin: 12
        Layout.rightMargin: 12
        spacing: 16

        Label {
            objectName: "promptError"
            visible: model.hasError
            Layout.fillWidth: true
            text: model.error
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: Theme.current.fontFamily
            font.pixelSize: Theme.current.bodySmall.size
            color: Theme.current.scheme.error
        }
        Item {
            visible: !model.hasError
            Layout.fillWidth: true
        }
        Label {
            objectName: "promptCounter"
            Layout.alignment: Qt.AlignTop | Qt.AlignRight
            text: Dialogs.promptCounter(field.length)
            textFormat: Text.PlainText
            font.family: Theme.current.fontFamily
            font.pixelSize: Theme.current.bodySmall.size
            color: model.hasError ? Theme.current.scheme.error : Theme.current.bodySmall.color
        }
    }

    buttons: [
        DialogButton {
            objectName: "dialogCancel"
            text: Dialogs.cancelLabel
            onClicked: dialog.close(undefined)
        },
        DialogButton {
            objectName: "dialogAction"
            emphasised: true
            text: dialog.action
            onClicked: dialog.submit()
        }
    ]
}
