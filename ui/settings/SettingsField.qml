// An outlined text field with its label above it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ColumnLayout {
    id: field
    property string label: ""
    property alias text: input.text
    property alias placeholderText: input.placeholderText
    property alias inputMethodHints: input.inputMethodHints
    property alias echoMode: input.echoMode
    signal textEdited()
    spacing: 4

    Label {
        Layout.fillWidth: true
        text: field.label
        textFormat: Text.PlainText
        elide: Text.ElideRight
        font.family: Theme.current.fontFamily
        font.pixelSize: Theme.current.bodySmall.size
        color: field.enabled ? Theme.current.scheme.onSurfaceVariant : Theme.current.colors.muted
        opacity: field.enabled ? 1 : 0.6
    }
    TextField {
        id: input
        cursorDelegate: Caret {}
        objectName: "input"
        Layout.fillWidth: true
        selectByMouse: true
        font.family: Theme.current.fontFamily
        font.pixelSize: Theme.current.bodyLarge.size
        leftPadding: 12
        rightPadding: 12
        topPadding: 10
        bottomPadding: 10
        background: Rectangle {
            implicitHeight: 44
            radius: 8
            color: "transparent"
            border.width: input.activeFocus ? 2 : 1
            border.color: input.activeFocus ? Theme.current.scheme.primary : Theme.current.scheme.outline
            opacity: field.enabled ? 1 : 0.5
        }
        onTextEdited: field.textEdited()
    }
}
