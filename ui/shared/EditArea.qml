// A multi-line text field whose caret only its delegate (Caret) blinks. The editor
// underneath runs a blink timer of its own for the caret it draws without a delegate; with
// one it draws nothing, yet every tick of that timer repaints the field, and so the whole
// window, half a blink after the delegate did. Its caret is switched off once the focus
// change that turned it on has passed.
import QtQuick
import QtQuick.Controls

TextArea {
    id: area

    cursorDelegate: Caret {}

    onCursorVisibleChanged: if (area.cursorVisible) editorCaretOff.restart()

    Timer {
        id: editorCaretOff
        interval: 0
        onTriggered: {
            if (area.cursorVisible && area.cursorDelegate !== null)
                area.cursorVisible = false
        }
    }
}
