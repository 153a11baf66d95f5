// The one-time display of a new recovery code. Only "Tôi đã cất mã" closes it (a tap
// outside and Escape do nothing); "Chép" puts the code on the clipboard and stays.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ModalDialog {
    id: dialog
    required property string code

    objectName: "recoveryCodeDialog"
    title: LockTexts.codeTitle
    dismissible: false
    maximumWidth: LockTexts.codeMaxWidth + 2 * dialog.padding

    RecoveryCodeModel { id: model }

    Label {
        Layout.fillWidth: true
        Layout.preferredWidth: LockTexts.codeMaxWidth
        text: LockTexts.codeExplain
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: Theme.current.fontFamily
        font.pixelSize: Theme.current.bodyMedium.size
        color: Theme.current.bodyMedium.color
    }

    Rectangle {
        Layout.fillWidth: true
        Layout.topMargin: 16
        implicitHeight: codeText.implicitHeight + 32
        radius: 12
        color: Theme.colors.accentSoft

        TextEdit {
            id: codeText
            objectName: "recoveryCode"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            anchors.margins: 12
            horizontalAlignment: Text.AlignHCenter
            text: dialog.code
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            activeFocusOnPress: false
            // A fixed-pitch face: every character, digits included, takes the same width.
            font.family: "monospace"
            font.pixelSize: 24
            font.weight: Font.DemiBold
            font.letterSpacing: 2
            color: Theme.current.scheme.onSurface
            selectionColor: Theme.colors.accent
        }
    }

    Label {
        Layout.fillWidth: true
        Layout.topMargin: 12
        text: LockTexts.codeOnce
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: Theme.current.fontFamily
        font.pixelSize: Theme.current.bodySmall.size
        color: Theme.colors.muted
    }

    buttons: [
        DialogButton {
            id: copyButton
            objectName: "recoveryCopy"
            text: LockTexts.copyLabel
            leftPadding: 12
            contentItem: Row {
                spacing: 6
                HomeIcon {
                    name: "content_copy"
                    size: 18
                    color: copyButton.labelColor
                    anchors.verticalCenter: parent.verticalCenter
                }
                Label {
                    text: copyButton.text
                    textFormat: Text.PlainText
                    anchors.verticalCenter: parent.verticalCenter
                    font.family: Theme.current.fontFamily
                    font.pixelSize: Theme.current.titleSmall.size
                    font.weight: Theme.current.titleSmall.weight
                    font.capitalization: Font.MixedCase
                    color: copyButton.labelColor
                }
            }
            onClicked: model.copy(dialog.code)
        },
        DialogButton {
            objectName: "recoveryDone"
            emphasised: true
            text: LockTexts.codeKeptLabel
            onClicked: dialog.close(true)
        }
    ]
}
