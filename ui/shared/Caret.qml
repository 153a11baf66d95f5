// The caret of the app's text fields: the controls style's look (2 px in the accent colour),
// blinking while the field is in use and then resting, drawn steadily, once its text, caret
// and focus have stayed as they are for a while, as the desktop's own toolkits do. Every
// blink redraws the whole window, so a field left focused costs nothing until it is used
// again.
import QtQuick
import Tessaro

Rectangle {
    id: caret

    // How long the caret blinks after the field's last change (ms).
    property int blinkFor: 10000
    property bool awake: true
    readonly property bool blinking: blink.running
    // The field it is the caret of (a TextInput or a TextEdit), and the platform's blink.
    readonly property var field: caret.parent
    readonly property var hints: Qt.styleHints

    color: Theme.current.scheme.primary
    width: 2
    visible: caret.field.activeFocus && !caret.field.readOnly && caret.field.selectionStart === caret.field.selectionEnd

    function wake() {
        caret.opacity = 1
        caret.awake = true
        if (blink.running)
            blink.restart()
        if (rest.running)
            rest.restart()
    }

    onVisibleChanged: if (caret.visible) caret.wake()

    Connections {
        target: caret.field
        function onCursorPositionChanged() { caret.wake() }
        function onTextChanged() { caret.wake() }
    }

    Timer {
        id: blink
        running: caret.visible && caret.awake && interval > 0
        repeat: true
        interval: caret.hints.cursorFlashTime / 2
        onTriggered: caret.opacity = caret.opacity === 0 ? 1 : 0
        // Shown at once when it starts blinking, and shown while it rests.
        onRunningChanged: caret.opacity = 1
    }

    Timer {
        id: rest
        running: caret.visible && caret.awake
        interval: caret.blinkFor
        onTriggered: caret.awake = false
    }
}
