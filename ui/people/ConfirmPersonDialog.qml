// The short-code confirmation of the add-person dialog: "Đúng người này chứ?", the
// person's name and the full id in groups; "Không phải" (false) and "Thêm" (true).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ModalDialog {
    id: dialog
    required property string name
    required property string fullId
    objectName: "confirmPersonDialog"
    title: qsTr("Đúng người này chứ?")

    Label {
        objectName: "confirmPersonName"
        Layout.fillWidth: true
        text: dialog.name
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: Theme.current.fontFamily
        font.pixelSize: Theme.current.titleMedium.size
        font.weight: Theme.current.titleMedium.weight
        color: Theme.current.titleMedium.color
    }
    Label {
        objectName: "confirmPersonId"
        Layout.fillWidth: true
        Layout.topMargin: 6
        Layout.preferredWidth: 360
        // A line breaks only between groups, never inside one.
        text: dialog.fullId.replace(/-/g, "-\u200B")
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: Theme.current.fontFamily
        font.pixelSize: Theme.current.bodyMedium.size
        color: Theme.current.bodyMedium.color
    }

    buttons: [
        DialogButton {
            objectName: "dialogCancel"
            text: qsTr("Không phải")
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
