// STAND-IN for the conversation screen (ChatView) until it lands: the conversation's key,
// a back button when it is a page of its own, and Ctrl+F answered by the screen itself
// (the innermost binding wins over the home page's).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

Page {
    id: view
    property string conversationId: ""
    property bool showBack: false
    property ChatViewController controller: null
    property int searches: 0

    objectName: "chatViewStandin"
    focus: true
    background: Rectangle { color: Theme.colors.canvas }
    Component.onCompleted: if (view.showBack) view.forceActiveFocus()

    Connections {
        target: view.controller
        function onSearchRequested() { view.searches += 1 }
    }
    KeyBinding {
        sequence: "Ctrl+F"
        scope: view
        onActivated: view.searches += 1
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        Button {
            objectName: "chatBack"
            visible: view.showBack
            text: "Quay lại"
            onClicked: ChatViewStandinHelper.back(view)
        }
        Label {
            Layout.fillWidth: true
            Layout.fillHeight: true
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            text: "Cuộc trò chuyện sẽ hiện ở đây."
            textFormat: Text.PlainText
            color: Theme.colors.muted
        }
    }
}
