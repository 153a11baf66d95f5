// qr_view::showMyQrCode: "Mã QR của tôi". The intro; the QR code of the own peer link on
// white in a bordered box; the fingerprint; the own name with " · mã rút gọn để đối
// chiếu"; "Mã định danh đầy đủ" and the grouped id as selectable text. Buttons: "Chép
// mã của tôi" (copies the link) and the emphasised "Đóng".
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ModalDialog {
    id: dialog
    property QtObject node: null
    objectName: "myQrDialog"
    title: model.title
    maximumWidth: 560

    MyQrModel {
        id: model
        node: dialog.node
        view: dialog
    }

    ColumnLayout {
        id: body
        objectName: "myQrBody"
        readonly property real bodyWidth: model.bodyWidth(dialog.Window.width)
        readonly property real qrSide: model.qrSide(dialog.Window.width, dialog.Window.height)
        Layout.preferredWidth: bodyWidth
        Layout.maximumWidth: bodyWidth
        spacing: 0

        Label {
            Layout.fillWidth: true
            text: model.intro
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            lineHeight: 1.4
            font.family: Theme.current.fontFamily
            font.pixelSize: Theme.current.bodySmall.size
            color: Theme.current.colors.muted
        }

        Rectangle {
            objectName: "myQrBox"
            Layout.topMargin: 14
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: art.size + 20
            implicitHeight: art.size + 20
            color: "white"
            radius: 12
            border.width: 1
            border.color: Theme.current.colors.line

            QrCodeArt {
                id: art
                objectName: "myQrArt"
                x: 10
                y: 10
                data: model.link
                size: body.qrSide
                Accessible.role: Accessible.Graphic
                Accessible.name: model.accessibleName
            }
        }

        Label {
            objectName: "myQrFingerprint"
            Layout.topMargin: 14
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: model.fingerprint
            textFormat: Text.PlainText
            font.family: Theme.current.fontFamily
            font.pixelSize: Theme.current.headlineSmall.size
            font.weight: Theme.current.headlineSmall.weight
            font.letterSpacing: 1.5
            color: Theme.current.headlineSmall.color
        }

        Label {
            objectName: "myQrName"
            Layout.topMargin: 2
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: model.nameLine
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: Theme.current.fontFamily
            font.pixelSize: Theme.current.bodySmall.size
            color: Theme.current.colors.muted
        }

        Label {
            Layout.topMargin: 14
            Layout.fillWidth: true
            text: model.fullIdLabel
            textFormat: Text.PlainText
            font.family: Theme.current.fontFamily
            font.pixelSize: Theme.current.titleSmall.size - 2
            font.weight: Font.Medium
            color: Theme.current.colors.muted
        }

        TextEdit {
            objectName: "myQrGroupedId"
            Layout.topMargin: 4
            Layout.fillWidth: true
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            textFormat: TextEdit.PlainText
            // A line breaks only between groups (a zero-width space after each dash,
            // which reading an id back ignores), never inside one.
            text: model.groupedId.replace(/-/g, "-\u200B")
            font.family: Theme.current.fontFamily
            font.pixelSize: Theme.current.bodyMedium.size
            font.letterSpacing: 0.5
            color: Theme.current.bodyMedium.color
            selectionColor: Theme.current.colors.accent
            selectedTextColor: Theme.current.scheme.onPrimary
        }
    }

    buttons: [
        Button {
            id: copyButton
            objectName: "myQrCopy"
            flat: true
            focusPolicy: Qt.TabFocus
            leftPadding: 12
            rightPadding: 16
            text: model.copyLabel
            contentItem: RowLayout {
                spacing: 6
                Label {
                    text: "content_copy"
                    font.family: "Material Icons"
                    font.pixelSize: 18
                    color: Theme.current.colors.accent
                }
                Label {
                    text: copyButton.text
                    textFormat: Text.PlainText
                    font.family: Theme.current.fontFamily
                    font.pixelSize: Theme.current.titleSmall.size
                    font.weight: Theme.current.titleSmall.weight
                    font.capitalization: Font.MixedCase
                    color: Theme.current.colors.accent
                }
            }
            onClicked: model.copyLink()
        },
        DialogButton {
            objectName: "dialogAction"
            emphasised: true
            text: model.closeLabel
            onClicked: dialog.close(true)
        }
    ]
}
