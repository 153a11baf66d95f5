// add_person::showAddPerson: "Thêm người". The intro; the identifier field (1 to 3 lines,
// the paste button at its end, the error line under it); the preview of whom the text
// names; the nickname field; "Quét mã QR · cần điện thoại" and "Mã QR của tôi"; "Hủy" and
// the emphasised "Thêm". Closes with the id once the node has saved the person.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ModalDialog {
    id: dialog
    property QtObject node: null
    objectName: "addPersonDialog"
    title: model.texts("title")
    maximumWidth: 600

    AddPersonModel {
        id: model
        node: dialog.node
        view: dialog
        onTextReplaced: (text) => { idField.text = text }
        onAdded: (id) => dialog.close(id)
    }

    ColumnLayout {
        id: body
        objectName: "addPersonBody"
        readonly property real bodyWidth: Math.max(0, Math.min(460, dialog.Window.width - 80))
        Layout.preferredWidth: bodyWidth
        Layout.maximumWidth: bodyWidth
        spacing: 0

        Label {
            Layout.fillWidth: true
            text: model.texts("intro")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            lineHeight: 1.4
            font.family: Theme.current.fontFamily
            font.pixelSize: Theme.current.bodySmall.size
            color: Theme.current.colors.muted
        }

        Label {
            Layout.topMargin: 16
            Layout.leftMargin: 4
            text: model.texts("idLabel")
            textFormat: Text.PlainText
            font.family: Theme.current.fontFamily
            font.pixelSize: Theme.current.bodySmall.size
            color: model.hasError ? Theme.current.scheme.error
                                  : idField.activeFocus ? Theme.current.textField.focusedBorder : Theme.current.colors.muted
        }

        Rectangle {
            objectName: "addPersonIdBox"
            Layout.topMargin: 4
            Layout.fillWidth: true
            implicitHeight: Math.max(48, idScroll.implicitHeight + 2)
            radius: Theme.current.textField.radius
            color: Theme.current.textField.background
            border.width: idField.activeFocus || model.hasError ? Theme.current.textField.focusedBorderWidth : 1
            border.color: model.hasError ? Theme.current.scheme.error
                                         : idField.activeFocus ? Theme.current.textField.focusedBorder
                                                               : Theme.current.textField.border

            ScrollView {
                id: idScroll
                // A focus scope of its own: it takes the focus with the dialog, so the field
                // in it holds the keyboard as soon as the dialog opens.
                focus: true
                anchors.left: parent.left
                anchors.right: pasteButton.left
                anchors.verticalCenter: parent.verticalCenter
                // One to three lines: the field grows with its text, then scrolls.
                implicitHeight: Math.min(idField.implicitHeight,
                                         idField.topPadding + idField.bottomPadding + 3 * idMetrics.height)

                EditArea {
                    id: idField
                    objectName: "addPersonIdField"
                    focus: true
                    wrapMode: TextEdit.WrapAnywhere
                    textFormat: TextEdit.PlainText
                    placeholderText: model.texts("idHint")
                    placeholderTextColor: Theme.current.colors.muted
                    selectByMouse: true
                    color: Theme.current.scheme.onSurface
                    font.family: Theme.current.fontFamily
                    font.pixelSize: Theme.current.bodyLarge.size
                    leftPadding: 12
                    rightPadding: 4
                    topPadding: 12
                    bottomPadding: 12
                    background: null
                    onTextChanged: model.textEdited(text)
                    Keys.onReturnPressed: (event) => {
                        if (event.modifiers & Qt.ShiftModifier) { event.accepted = false; return }
                        event.accepted = true
                        model.submit()
                    }
                    Keys.onEnterPressed: (event) => { event.accepted = true; model.submit() }
                }
            }
            FontMetrics {
                id: idMetrics
                font: idField.font
            }

            ToolButton {
                id: pasteButton
                objectName: "addPersonPaste"
                anchors.right: parent.right
                anchors.rightMargin: 4
                anchors.verticalCenter: parent.verticalCenter
                focusPolicy: Qt.TabFocus
                ToolTip.visible: hovered
                ToolTip.text: model.texts("pasteTooltip")
                contentItem: Label {
                    text: "content_paste"
                    font.family: "Material Icons"
                    font.pixelSize: 20
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    color: Theme.current.colors.muted
                }
                onClicked: model.paste()
            }
        }

        Label {
            objectName: "addPersonError"
            visible: model.hasError
            Layout.fillWidth: true
            Layout.topMargin: 4
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            text: model.error
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            maximumLineCount: 4
            elide: Text.ElideRight
            font.family: Theme.current.fontFamily
            font.pixelSize: Theme.current.bodySmall.size
            color: Theme.current.scheme.error
        }

        RowLayout {
            objectName: "addPersonPreview"
            visible: model.previewKind === "person"
            Layout.fillWidth: true
            Layout.topMargin: 8
            spacing: 6
            Label {
                Layout.alignment: Qt.AlignTop
                text: "check_circle"
                font.family: "Material Icons"
                font.pixelSize: 18
                color: Theme.current.colors.accent
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    objectName: "addPersonPreviewTitle"
                    Layout.fillWidth: true
                    text: model.previewTitle
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.family: Theme.current.fontFamily
                    font.pixelSize: Theme.current.bodyMedium.size
                    font.weight: 600
                    color: Theme.current.bodyMedium.color
                }
                Label {
                    objectName: "addPersonPreviewSubtitle"
                    Layout.fillWidth: true
                    text: model.previewSubtitle
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.family: Theme.current.fontFamily
                    font.pixelSize: Theme.current.bodySmall.size
                    color: Theme.current.colors.muted
                }
            }
        }

        Label {
            objectName: "addPersonWarning"
            visible: model.previewKind === "warning"
            Layout.fillWidth: true
            Layout.topMargin: 8
            text: model.warning
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: Theme.current.fontFamily
            font.pixelSize: Theme.current.bodySmall.size
            color: Theme.current.colors.danger
        }

        Label {
            Layout.topMargin: 12
            Layout.leftMargin: 4
            text: model.texts("nicknameLabel")
            textFormat: Text.PlainText
            font.family: Theme.current.fontFamily
            font.pixelSize: Theme.current.bodySmall.size
            color: nickField.activeFocus ? Theme.current.textField.focusedBorder : Theme.current.colors.muted
        }

        TextField {
            id: nickField
            cursorDelegate: Caret {}
            objectName: "addPersonNickname"
            Layout.topMargin: 4
            Layout.fillWidth: true
            maximumLength: 60
            placeholderText: model.texts("nicknameHint")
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
            onTextChanged: model.nickname = text
            onAccepted: model.submit()
            background: Rectangle {
                implicitWidth: 200
                implicitHeight: 48
                radius: Theme.current.textField.radius
                color: Theme.current.textField.background
                border.width: nickField.activeFocus ? Theme.current.textField.focusedBorderWidth : 1
                border.color: nickField.activeFocus ? Theme.current.textField.focusedBorder
                                                    : Theme.current.textField.border
            }
        }

        Label {
            Layout.fillWidth: true
            Layout.topMargin: 4
            Layout.leftMargin: 12
            text: model.texts("nicknameHelp")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            font.family: Theme.current.fontFamily
            font.pixelSize: Theme.current.bodySmall.size
            color: Theme.current.colors.muted
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.topMargin: 16
            Layout.bottomMargin: 12
            implicitHeight: 1
            color: Theme.current.colors.line
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            OutlinedIconButton {
                objectName: "addPersonScan"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                iconName: "qr_code_scanner"
                text: model.texts("scan")
                onClicked: model.scan()
            }
            OutlinedIconButton {
                objectName: "addPersonMyQr"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                iconName: "qr_code_2"
                text: model.texts("myQr")
                onClicked: model.showMyQr()
            }
        }
    }

    buttons: [
        DialogButton {
            objectName: "dialogCancel"
            text: model.texts("cancel")
            onClicked: dialog.close(undefined)
        },
        DialogButton {
            objectName: "dialogAction"
            emphasised: true
            text: model.texts("add")
            onClicked: model.submit()
        }
    ]
}
