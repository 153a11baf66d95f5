// STAND-IN for the details side panel (ConversationDetails) until it lands: its title
// and the close button.
import QtQuick
import Tessaro

Rectangle {
    id: panel
    property string conversationId: ""
    signal closed()

    objectName: "detailsPanel"
    color: Theme.current.scheme.surface
    Text {
        x: 16
        y: 20
        text: "Thông tin cuộc trò chuyện"
        textFormat: Text.PlainText
        font.family: panel.Theme.current.fontFamily
        font.pixelSize: 16
        font.weight: Font.DemiBold
        color: panel.Theme.colors.ink
    }
    HomeIconButton {
        objectName: "closeDetails"
        anchors.right: parent.right
        anchors.rightMargin: 8
        y: 8
        iconName: "close"
        label: "Đóng"
        onClicked: panel.closed()
    }
}
