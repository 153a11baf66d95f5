// dialogs::confirmPicture: "Ảnh nhóm mới"; centred, the picture at its own size with
// corners rounded to 24 px, a 16 px gap and the message; "Hủy" (false) and the emphasised
// "Dùng ảnh này" (true).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ModalDialog {
    id: dialog
    required property string message
    required property var bytes
    objectName: "pictureConfirmDialog"
    title: Dialogs.pictureTitle

    ColumnLayout {
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignHCenter | Qt.AlignTop
        spacing: 0

        AvatarPicture {
            id: picture
            readonly property bool valid: status === AvatarPicture.Ready
            objectName: "pictureImage"
            // At its own size; scaled down only when the window cannot hold it.
            readonly property real scale_: valid ? Dialogs.pictureScale(implicitWidth, implicitHeight, dialog.width,
                                                                         dialog.height, dialog.margin, dialog.padding)
                                                 : 0
            visible: valid
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: implicitWidth * scale_
            Layout.preferredHeight: implicitHeight * scale_
            bytes: dialog.bytes
            crop: false
            cornerRadius: Dialogs.pictureRadius
        }

        // A picture that cannot be decoded.
        Label {
            objectName: "pictureBroken"
            visible: !picture.valid
            Layout.alignment: Qt.AlignHCenter
            text: "broken_image"
            font.family: "Material Icons"
            font.pixelSize: 64
            color: Theme.current.colors.muted
        }

        Label {
            objectName: "dialogMessage"
            Layout.fillWidth: true
            Layout.topMargin: Dialogs.pictureGap
            horizontalAlignment: Text.AlignHCenter
            text: dialog.message
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: Theme.current.fontFamily
            font.pixelSize: Theme.current.bodyMedium.size
            color: Theme.current.bodyMedium.color
        }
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
            text: Dialogs.pictureAction
            onClicked: dialog.close(true)
        }
    ]
}
