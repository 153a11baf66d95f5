// The search inside a conversation: the field, the counter and the arrows to older and
// newer hits.
import QtQuick
import QtQuick.Controls
import Tessaro

Rectangle {
    id: bar
    property int total: 0
    property int position: 0
    property alias text: field.text
    readonly property bool fieldFocused: field.activeFocus
    readonly property string counter: ChatParts.searchCounter(field.text, position, total)
    signal changed(string text)
    signal older()
    signal newer()
    signal close()

    // Opening takes the focus; closing forgets the text, so the next opening starts empty.
    property bool open: false
    onOpenChanged: {
        if (open)
            field.forceActiveFocus()
        else
            field.clear()
    }

    // The screen's search, whose Ctrl+F (while the bar is open) gives the field the focus
    // with its text selected.
    property ChatSearchState search: null
    Connections {
        target: bar.search
        function onFocusField() {
            field.forceActiveFocus()
            field.selectAll()
        }
    }

    objectName: "chatSearchBar"
    implicitHeight: 52
    color: Theme.colors.card
    Rectangle { width: parent.width; height: 1; color: bar.Theme.colors.line }

    Row {
        x: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 6
        TextField {
            id: field
            cursorDelegate: Caret {}
            objectName: "searchField"
            width: bar.width - 24 - counterText.width - 3 * 40 - 24
            placeholderText: qsTr("Tìm trong cuộc trò chuyện")
            leftPadding: 34
            onTextEdited: bar.changed(text)
            onAccepted: {
                bar.older()
                forceActiveFocus()
            }
            Keys.onEscapePressed: bar.close()
            Text {
                x: 8
                anchors.verticalCenter: parent.verticalCenter
                text: "search"
                font.family: "Material Icons"
                font.pixelSize: 20
                color: bar.Theme.colors.muted
            }
        }
        Text {
            id: counterText
            objectName: "searchCounter"
            anchors.verticalCenter: parent.verticalCenter
            visible: text.length > 0
            text: bar.counter
            font.family: bar.Theme.current.fontFamily
            font.pixelSize: 13
            color: bar.Theme.colors.muted
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        HomeIconButton {
            objectName: "olderHit"
            anchors.verticalCenter: parent.verticalCenter
            enabled: bar.total >= 1
            opacity: enabled ? 1 : 0.38
            iconName: "keyboard_arrow_up"
            label: qsTr("Kết quả cũ hơn (Enter)")
            onClicked: bar.older()
        }
        HomeIconButton {
            objectName: "newerHit"
            anchors.verticalCenter: parent.verticalCenter
            enabled: bar.total >= 1
            opacity: enabled ? 1 : 0.38
            iconName: "keyboard_arrow_down"
            label: qsTr("Kết quả mới hơn")
            onClicked: bar.newer()
        }
        HomeIconButton {
            objectName: "closeSearch"
            anchors.verticalCenter: parent.verticalCenter
            iconName: "close"
            label: qsTr("Đóng tìm kiếm (Esc)")
            onClicked: bar.close()
        }
    }
}
