// Who is typing: three bouncing dots in a small bubble and the sentence; nothing at all
// without names.
import QtQuick
import Tessaro

Row {
    id: typing
    property var names: []
    property real beat
    readonly property string label: ChatParts.typingLabel(names)
    readonly property var lifts: [ChatParts.dotLift(beat, 0, false), ChatParts.dotLift(beat, 1, false), ChatParts.dotLift(beat, 2, false)]

    objectName: "typingRow"
    visible: names.length > 0
    spacing: 8
    Accessible.role: Accessible.StaticText
    Accessible.name: label

    NumberAnimation on beat {
        from: 0
        to: 1
        duration: 1200
        loops: Animation.Infinite
        running: typing.visible
    }

    Rectangle {
        width: dots.width + 20
        height: 26
        radius: 12
        color: typing.Theme.colors.card
        border.width: 1
        border.color: typing.Theme.colors.cardLine
        Row {
            id: dots
            anchors.centerIn: parent
            spacing: 4
            Rectangle {
                width: 6
                height: 6
                radius: 3
                color: typing.Theme.colors.muted
                opacity: 0.45 + 0.55 * typing.lifts[0]
                transform: Translate { y: -3 * typing.lifts[0] }
            }
            Rectangle {
                width: 6
                height: 6
                radius: 3
                color: typing.Theme.colors.muted
                opacity: 0.45 + 0.55 * typing.lifts[1]
                transform: Translate { y: -3 * typing.lifts[1] }
            }
            Rectangle {
                width: 6
                height: 6
                radius: 3
                color: typing.Theme.colors.muted
                opacity: 0.45 + 0.55 * typing.lifts[2]
                transform: Translate { y: -3 * typing.lifts[2] }
            }
        }
    }
    Text {
        objectName: "typingLabel"
        anchors.verticalCenter: parent.verticalCenter
        text: typing.label
        textFormat: Text.PlainText
        elide: Text.ElideRight
        font.family: typing.Theme.current.fontFamily
        font.pixelSize: 13
        font.italic: true
        color: typing.Theme.colors.muted
    }
}
