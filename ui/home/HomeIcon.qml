// A Material icon by its ligature name.
import QtQuick
import QtQuick.Controls

Label {
    property string name: ""
    property real size: 24
    text: name
    textFormat: Text.PlainText
    font.family: "Material Icons"
    font.pixelSize: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
}
