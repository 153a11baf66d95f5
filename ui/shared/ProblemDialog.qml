// dialogs::showProblem: the title; a left-aligned column as wide as the smaller of 420 px
// and the window width less 80, with the message and, when there are details, an 8 px
// gap and the collapsible technical details; one emphasised button "Đã hiểu".
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ModalDialog {
    id: dialog
    required property string message
    // Already trimmed; empty: no technical details.
    property string details: ""
    objectName: "problemDialog"

    ColumnLayout {
        objectName: "problemBody"
        readonly property real bodyWidth: Dialogs.problemBodyWidth(dialog.Window.width)
        Layout.alignment: Qt.AlignLeft | Qt.AlignTop
        Layout.preferredWidth: bodyWidth
        Layout.maximumWidth: bodyWidth
        spacing: 0

        Label {
            objectName: "problemMessage"
            Layout.fillWidth: true
            text: dialog.message
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: Theme.current.fontFamily
            font.pixelSize: Theme.current.bodyMedium.size
            color: Theme.current.bodyMedium.color
        }

        TechnicalDetails {
            objectName: "problemDetails"
            visible: dialog.details !== ""
            Layout.fillWidth: true
            Layout.topMargin: Dialogs.problemDetailsGap
            details: dialog.details
        }
    }

    buttons: [
        DialogButton {
            objectName: "dialogAction"
            emphasised: true
            text: Dialogs.problemButton
            onClicked: dialog.close(true)
        }
    ]
}
