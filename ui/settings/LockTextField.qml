// A one-line field of the lock dialogs in the outlined style of the app's fields.
import QtQuick
import QtQuick.Controls
import Tessaro

TextField {
    id: field
    cursorDelegate: Caret {}
    property bool hasError: false

    selectByMouse: true
    color: Theme.current.scheme.onSurface
    placeholderTextColor: Theme.colors.muted
    font.family: Theme.current.fontFamily
    font.pixelSize: Theme.current.bodyLarge.size
    padding: Theme.current.textField.padding
    topPadding: 12
    bottomPadding: 12
    topInset: 0
    bottomInset: 0

    background: Rectangle {
        implicitWidth: 200
        implicitHeight: 48
        radius: Theme.current.textField.radius
        color: Theme.current.textField.background
        border.width: field.activeFocus || field.hasError ? Theme.current.textField.focusedBorderWidth : 1
        border.color: field.hasError ? Theme.current.scheme.error
                                     : field.activeFocus ? Theme.current.textField.focusedBorder
                                                         : Theme.current.textField.border
    }
}
