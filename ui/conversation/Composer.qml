// The composer: the tool row, the input that grows from one to six lines with its send
// button, and the key hint in wide windows. The keys go to ChatComposerState.onKey first; an
// Enter while the input method composes commits the composition.
import QtQuick
import QtQuick.Controls
import Tessaro

Rectangle {
    id: composer
    required property ChatViewState chatState
    readonly property TextArea input: input
    readonly property real lineHeight: metrics.height

    objectName: "composer"
    implicitHeight: content.height + 4 + 10
    height: visible ? implicitHeight : 0
    color: Theme.current.scheme.surface

    FontMetrics {
        id: metrics
        font: input.font
    }

    Column {
        id: content
        x: 12
        y: 4
        width: composer.width - 24
        spacing: 0

        Row {
            id: tools
            width: parent.width
            HomeIconButton {
                objectName: "drawerButton"
                iconName: composer.chatState.composer.drawerOpen ? "keyboard" : "sentiment_satisfied_alt"
                iconColor: composer.chatState.composer.drawerOpen ? composer.Theme.current.scheme.primary
                                                         : composer.Theme.current.scheme.onSurfaceVariant
                label: qsTr("Biểu cảm & Nhãn dán")
                onClicked: composer.chatState.composer.toggleDrawer()
            }
            HomeIconButton {
                iconName: "image"
                label: qsTr("Gửi ảnh")
                onClicked: composer.chatState.files.attachImages()
            }
            HomeIconButton {
                iconName: "attach_file"
                label: qsTr("Gửi tệp")
                onClicked: composer.chatState.files.attach()
            }
            HomeIconButton {
                iconName: "contact_page"
                label: qsTr("Gửi danh thiếp")
                onClicked: composer.chatState.composer.sendCard()
            }
            HomeIconButton {
                iconName: "content_paste"
                label: qsTr("Dán ảnh từ clipboard (Ctrl+V)")
                onClicked: composer.chatState.files.paste(true)
            }
            Item { width: tools.width - 6 * 40; height: 1 }
            HomeIconButton {
                iconName: "perm_media"
                label: qsTr("Kho ảnh và tệp")
                onClicked: composer.chatState.files.openMediaLibrary()
            }
        }

        Row {
            width: parent.width
            spacing: 8
            ScrollView {
                id: scroller
                width: parent.width - 8 - sendButton.width
                height: Math.min(input.implicitHeight, 6 * composer.lineHeight + input.topPadding + input.bottomPadding)
                anchors.verticalCenter: parent.verticalCenter
                clip: true
                EditArea {
                    id: input
                    objectName: "composerInput"
                    property bool applying: false
                    wrapMode: TextEdit.Wrap
                    placeholderText: composer.chatState.composer.hint
                    textFormat: TextEdit.PlainText
                    selectByMouse: true
                    persistentSelection: true
                    topPadding: 8
                    bottomPadding: 8
                    leftPadding: 12
                    rightPadding: 12
                    font.family: composer.Theme.current.fontFamily
                    font.pixelSize: 15
                    background: Rectangle {
                        radius: 10
                        color: composer.Theme.current.scheme.surfaceContainerHigh
                    }
                    function caretStart() { return input.selectionStart !== input.selectionEnd ? input.selectionStart : input.cursorPosition }
                    function caretEnd() { return input.selectionStart !== input.selectionEnd ? input.selectionEnd : input.cursorPosition }
                    onTextChanged: {
                        if (!input.applying)
                            composer.chatState.composer.input.edit(input.text, input.caretStart(), input.caretEnd())
                    }
                    onCursorPositionChanged: {
                        if (!input.applying)
                            composer.chatState.composer.input.select(input.caretStart(), input.caretEnd())
                    }
                    onSelectionStartChanged: {
                        if (!input.applying)
                            composer.chatState.composer.input.select(input.caretStart(), input.caretEnd())
                    }
                    onActiveFocusChanged: composer.chatState.composer.inputFocusChanged(input.activeFocus)
                    onPressed: composer.chatState.composer.inputTapped()
                    Keys.onPressed: (event) => {
                        if (composer.chatState.composer.onKey(event.key, event.modifiers, event.isAutoRepeat, input.inputMethodComposing)) {
                            event.accepted = true
                        } else if (event.matches(StandardKey.Paste)
                                   || (event.key === Qt.Key_V && (event.modifiers & Qt.MetaModifier))) {
                            composer.chatState.files.paste(false)
                            event.accepted = true
                        }
                    }
                    MentionHighlighter {
                        controller: composer.chatState.composer.input
                        document: input.textDocument
                        accent: composer.Theme.colors.accent
                    }
                    TapHandler {
                        acceptedButtons: Qt.RightButton
                        onTapped: (point) => contextMenu.popup(input, point.position.x, point.position.y)
                    }
                    AppMenu {
                        id: contextMenu
                        objectName: "composerMenu"
                        MenuItem {
                            text: qsTr("Dán ảnh (Clipboard)")
                            onTriggered: {
                                contextMenu.close()
                                composer.chatState.files.paste(true)
                            }
                        }
                        MenuSeparator {}
                        MenuItem { text: qsTr("Hoàn tác"); enabled: input.canUndo; onTriggered: input.undo() }
                        MenuItem { text: qsTr("Làm lại"); enabled: input.canRedo; onTriggered: input.redo() }
                        MenuSeparator {}
                        MenuItem { text: qsTr("Cắt"); enabled: input.selectedText.length > 0; onTriggered: input.cut() }
                        MenuItem { text: qsTr("Sao chép"); enabled: input.selectedText.length > 0; onTriggered: input.copy() }
                        MenuItem { text: qsTr("Dán"); onTriggered: composer.chatState.files.paste(false) }
                        MenuItem { text: qsTr("Xóa"); enabled: input.selectedText.length > 0; onTriggered: input.remove(input.selectionStart, input.selectionEnd) }
                        MenuSeparator {}
                        MenuItem { text: qsTr("Chọn tất cả"); enabled: input.length > 0; onTriggered: input.selectAll() }
                    }
                }
            }
            RoundButton {
                id: sendButton
                objectName: "sendButton"
                anchors.verticalCenter: parent.verticalCenter
                width: 44
                height: 44
                padding: 0
                enabled: composer.chatState.composer.canSend
                Accessible.name: qsTr("Gửi")
                ToolTip.visible: hovered
                ToolTip.text: qsTr("Gửi")
                ToolTip.delay: composer.Theme.current.tooltipDelayMs
                background: Rectangle {
                    radius: width / 2
                    color: composer.Theme.colors.action
                    opacity: sendButton.enabled ? 1 : 0.38
                }
                contentItem: HomeIcon {
                    name: "send"
                    size: 20
                    color: composer.Theme.colors.onAction
                }
                onClicked: composer.chatState.composer.send()
            }
        }

        Item { visible: composer.chatState.composer.showKeyHint; width: 1; height: 5 }
        Text {
            visible: composer.chatState.composer.showKeyHint
            width: parent.width
            horizontalAlignment: Text.AlignRight
            text: qsTr("Enter để gửi, Shift + Enter để xuống dòng")
            textFormat: Text.PlainText
            font.family: composer.Theme.current.fontFamily
            font.pixelSize: 11
            color: composer.Theme.colors.muted
        }
    }

    // The first focus: at once, and once more when the screen stood outside its window
    // then and nothing else took the focus meanwhile.
    Component.onCompleted: if (composer.chatState.composer.autoFocus) input.forceActiveFocus()
    Timer {
        interval: 0
        running: true
        onTriggered: {
            const owner = composer.Window.activeFocusItem
            if (composer.chatState.composer.autoFocus && (owner === null || owner === composer.Window.contentItem))
                input.forceActiveFocus()
        }
    }
    Connections {
        target: composer.chatState.composer.input
        function onValueReplaced(text: string, caret: int) {
            input.applying = true
            input.text = text
            input.cursorPosition = Math.max(0, Math.min(caret, input.length))
            input.applying = false
        }
    }
    Connections {
        target: composer.chatState.composer
        function onFocusInput() { input.forceActiveFocus() }
        function onBlurInput() { input.focus = false }
        function onCommitComposition() { composer.chatState.composer.commitPreedit(input) }
    }
}
