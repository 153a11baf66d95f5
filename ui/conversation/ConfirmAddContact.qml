// The confirmation before a contact card's person is saved: the person, the note about
// the name on the card and the whole peer id, selectable; "Hủy" (false) and "Thêm" (true).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ModalDialog {
    id: dialog
    required property string peerId
    required property string name
    required property string fingerprint
    required property string groupedId
    objectName: "confirmAddContact"
    title: qsTr("Thêm vào danh bạ?")
    maximumWidth: Math.max(0, Math.min(470, dialog.Window.width - 80))
    minimumWidth: maximumWidth

    RowLayout {
        Layout.fillWidth: true
        spacing: 12
        PeerAvatar {
            peerId: dialog.peerId
            name: dialog.name
            radius: 20
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                Layout.fillWidth: true
                text: dialog.name
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.family: Theme.current.fontFamily
                font.pixelSize: Theme.current.bodyLarge.size
                font.weight: Font.Medium
                color: Theme.current.colors.ink
            }
            Label {
                Layout.fillWidth: true
                text: dialog.fingerprint
                textFormat: Text.PlainText
                font.family: Theme.current.fontFamily
                font.pixelSize: Theme.current.bodySmall.size
                color: Theme.current.colors.muted
            }
        }
    }
    Label {
        Layout.fillWidth: true
        Layout.topMargin: 16
        text: qsTr("Tên trên danh thiếp là do người gửi đặt. Khi nào hai máy nối được với nhau, tên thật của người này sẽ thay vào.")
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: Theme.current.fontFamily
        font.pixelSize: Theme.current.bodyMedium.size
        color: Theme.current.bodyMedium.color
    }
    Label {
        Layout.fillWidth: true
        Layout.topMargin: 16
        text: qsTr("Mã định danh đầy đủ")
        textFormat: Text.PlainText
        font.family: Theme.current.fontFamily
        font.pixelSize: Theme.current.bodySmall.size
        color: Theme.current.colors.muted
    }
    TextEdit {
        objectName: "confirmAddId"
        Layout.fillWidth: true
        Layout.topMargin: 4
        // A line breaks only between groups, never inside one.
        text: dialog.groupedId.replace(/-/g, "-\u200B")
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.Wrap
        font.family: Theme.current.fontFamily
        font.pixelSize: Theme.current.bodyMedium.size
        color: Theme.current.colors.ink
        selectionColor: Theme.current.colors.accent
    }

    buttons: [
        DialogButton {
            objectName: "dialogCancel"
            text: qsTr("Hủy")
            onClicked: dialog.close(false)
        },
        DialogButton {
            objectName: "dialogAction"
            emphasised: true
            text: qsTr("Thêm")
            onClicked: dialog.close(true)
        }
    ]
}
