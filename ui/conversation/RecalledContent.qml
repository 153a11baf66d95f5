// The content of a recalled message.
import QtQuick
import Tessaro

Row {
    id: recalled
    property var entry: ({})
    property MessageListModel listModel: null
    property real maxWidth: 0
    readonly property chatColors colors: Theme.colors
    spacing: 6
    Text {
        anchors.verticalCenter: parent.verticalCenter
        text: "block"
        font.family: "Material Icons"
        font.pixelSize: 14
        color: recalled.colors.muted
    }
    Text {
        objectName: "recalledText"
        text: qsTr("Tin nhắn đã được thu hồi")
        font.family: recalled.Theme.current.fontFamily
        font.pixelSize: 14
        font.italic: true
        color: recalled.colors.muted
    }
}
