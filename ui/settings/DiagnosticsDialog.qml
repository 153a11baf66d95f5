// diagnostics_dialog::showDiagnostics: "Chẩn đoán". The intro in small muted type, then a
// bordered box filling the rest of the content with the summary as selectable text that
// scrolls. Buttons: "Mở thư mục dữ liệu", "Chép" (the summary computed anew) and the
// filled "Đóng".
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ModalDialog {
    id: dialog
    property QtObject node: null
    objectName: "diagnosticsDialog"
    title: state.title
    // The content is min(640, W - 64) wide: the card's paddings and margins take the rest.
    maximumWidth: 640 + 2 * padding
    margin: 8
    scrollable: false

    DiagnosticsState {
        id: state
        node: dialog.node
        view: dialog
    }

    ColumnLayout {
        objectName: "diagnosticsBody"
        readonly property real contentWidth: state.contentWidth(dialog.Window.width)
        readonly property real contentHeight: state.contentHeight(dialog.Window.height)
        Layout.preferredWidth: contentWidth
        Layout.maximumWidth: contentWidth
        Layout.preferredHeight: contentHeight
        Layout.fillHeight: true
        spacing: 0

        Label {
            objectName: "diagnosticsIntro"
            Layout.fillWidth: true
            text: state.intro
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: Theme.current.fontFamily
            // 12.5 px: pixel sizes are whole, points are not (96 logical dots per inch).
            font.pointSize: 12.5 * 72 / 96
            color: Theme.current.colors.muted
        }

        Rectangle {
            objectName: "diagnosticsBox"
            Layout.topMargin: 10
            Layout.fillWidth: true
            Layout.fillHeight: true
            radius: 10
            color: Theme.current.colors.canvas
            border.width: 1
            border.color: Theme.current.colors.cardLine

            Flickable {
                id: scroll
                objectName: "diagnosticsScroll"
                anchors.fill: parent
                anchors.margins: 12
                clip: true
                contentWidth: width
                contentHeight: summaryText.implicitHeight
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

                TextEdit {
                    id: summaryText
                    objectName: "diagnosticsSummary"
                    width: scroll.width
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    textFormat: TextEdit.PlainText
                    text: state.summary
                    font.family: Theme.current.fontFamily
                    font.pixelSize: 12
                    color: Theme.current.bodyMedium.color
                    selectionColor: Theme.current.colors.accent
                    selectedTextColor: Theme.current.scheme.onPrimary
                    // TextEdit has no line height of its own: its document's lines get 1.45.
                    onTextChanged: state.spaceLines(summaryText.textDocument, 1.45)
                    Component.onCompleted: state.spaceLines(summaryText.textDocument, 1.45)
                }
            }
        }
    }

    buttons: [
        DiagnosticsActionButton {
            objectName: "diagnosticsOpenFolder"
            iconName: "folder_open"
            text: state.openFolderLabel
            onClicked: state.openDataFolder()
        },
        DiagnosticsActionButton {
            objectName: "diagnosticsCopy"
            iconName: "content_copy"
            text: state.copyLabel
            onClicked: state.copy()
        },
        DialogButton {
            objectName: "dialogAction"
            emphasised: true
            text: state.closeLabel
            onClicked: dialog.close(true)
        }
    ]
}
