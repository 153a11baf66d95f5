// A dialog button: a plain text button, or the emphasised (filled) one of the action;
// a dangerous action is filled in the danger colour.
import QtQuick
import QtQuick.Controls
import Tessaro

Button {
    id: button
    property bool emphasised: false
    property bool danger: false
    readonly property color fillColor: !emphasised ? "transparent"
                                                   : danger ? Theme.current.colors.danger
                                                            : Theme.current.filledButton.background
    readonly property color labelColor: !emphasised ? Theme.current.colors.accent
                                                    : danger ? Theme.current.scheme.onError
                                                             : Theme.current.filledButton.foreground

    flat: !emphasised
    leftPadding: 16
    rightPadding: 16
    topPadding: 10
    bottomPadding: 10
    leftInset: 0
    rightInset: 0
    topInset: 0
    bottomInset: 0
    hoverEnabled: true
    // Reached by Tab; a click leaves the focus where it was (in a prompt: the field).
    focusPolicy: Qt.TabFocus

    contentItem: Label {
        text: button.text
        textFormat: Text.PlainText
        elide: Text.ElideRight
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        font.family: Theme.current.fontFamily
        font.pixelSize: Theme.current.titleSmall.size
        font.weight: Theme.current.titleSmall.weight
        font.capitalization: Font.MixedCase
        color: button.labelColor
        opacity: button.enabled ? 1 : 0.5
    }

    background: Rectangle {
        objectName: "dialogButtonBackground"
        implicitWidth: 64
        implicitHeight: 40
        radius: Theme.current.filledButton.radius
        color: button.fillColor
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: button.labelColor
            opacity: button.down ? 0.16 : button.hovered || button.visualFocus ? 0.08 : 0
        }
    }
}
