// A hidden-text field of the lock screens ("•" for every character) in the outlined
// style of the app's fields, with an optional lock icon at its start.
import QtQuick
import QtQuick.Controls
import Tessaro

TextField {
    id: field
    cursorDelegate: Caret {}
    property bool hasError: false
    property bool lockIcon: true

    echoMode: TextInput.Password
    passwordCharacter: "•"
    selectByMouse: true
    color: Theme.current.scheme.onSurface
    font.family: Theme.current.fontFamily
    font.pixelSize: Theme.current.bodyLarge.size
    padding: Theme.current.textField.padding
    leftPadding: field.lockIcon ? 44 : Theme.current.textField.padding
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

        HomeIcon {
            visible: field.lockIcon
            anchors.left: parent.left
            anchors.leftMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            name: "lock"
            size: 20
            color: Theme.colors.muted
        }
    }
}
