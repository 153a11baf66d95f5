// The confirmation of a picture from the clipboard: a picture icon and "Gửi ảnh từ khay nhớ
// tạm?", the picture scaled to fit 360 x 240 with 8 px corners (or "Không xem trước được
// ảnh này"), the caption; "Hủy" (false) and the filled "Gửi ngay" (true), which has the
// focus, so Enter sends.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ModalDialog {
    id: dialog
    required property url source
    required property string caption
    required property real boxWidth
    required property real boxHeight
    objectName: "pasteImageDialog"

    RowLayout {
        Layout.fillWidth: true
        spacing: 10
        Label {
            text: "image"
            font.family: "Material Icons"
            font.pixelSize: 26
            color: Theme.current.scheme.primary
        }
        Label {
            objectName: "pasteImageTitle"
            Layout.fillWidth: true
            text: qsTr("Gửi ảnh từ khay nhớ tạm?")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: Theme.current.fontFamily
            font.pixelSize: Theme.current.headlineSmall.size
            font.weight: Theme.current.headlineSmall.weight
            color: Theme.current.headlineSmall.color
        }
    }

    Item {
        Layout.topMargin: 16
        Layout.alignment: Qt.AlignHCenter
        Layout.preferredWidth: picture.shown ? dialog.boxWidth : broken.implicitWidth
        Layout.preferredHeight: picture.shown ? dialog.boxHeight : broken.implicitHeight
        AvatarPicture {
            id: picture
            readonly property bool shown: dialog.boxWidth > 0 && dialog.boxHeight > 0 && status !== AvatarPicture.Error
            objectName: "pastePreview"
            anchors.fill: parent
            visible: shown
            source: dialog.boxWidth > 0 ? dialog.source : ""
            crop: false
            cornerRadius: 8
        }
        Label {
            id: broken
            objectName: "pastePreviewBroken"
            visible: !picture.shown
            text: qsTr("Không xem trước được ảnh này")
            textFormat: Text.PlainText
            font.family: Theme.current.fontFamily
            font.pixelSize: Theme.current.bodyMedium.size
            color: Theme.current.colors.muted
        }
    }

    Label {
        objectName: "pasteCaption"
        Layout.fillWidth: true
        Layout.topMargin: 12
        text: dialog.caption
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: Theme.current.fontFamily
        font.pixelSize: Theme.current.bodySmall.size
        color: Theme.current.bodySmall.color
    }

    buttons: [
        DialogButton {
            objectName: "dialogCancel"
            text: Dialogs.cancelLabel
            onClicked: dialog.close(false)
        },
        DialogButton {
            id: sendNow
            objectName: "pasteSendNow"
            emphasised: true
            text: qsTr("Gửi ngay")
            focus: true
            onClicked: dialog.close(true)
            Keys.onReturnPressed: dialog.close(true)
            Keys.onEnterPressed: dialog.close(true)
            contentItem: Row {
                spacing: 8
                Label {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "send"
                    font.family: "Material Icons"
                    font.pixelSize: 18
                    color: sendNow.labelColor
                }
                Label {
                    anchors.verticalCenter: parent.verticalCenter
                    text: sendNow.text
                    textFormat: Text.PlainText
                    font.family: Theme.current.fontFamily
                    font.pixelSize: Theme.current.titleSmall.size
                    font.weight: Theme.current.titleSmall.weight
                    font.capitalization: Font.MixedCase
                    color: sendNow.labelColor
                }
            }
        }
    ]
}
