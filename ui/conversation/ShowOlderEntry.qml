// "Xem thêm tin cũ (<h> tin)" at the top of the list.
import QtQuick
import Tessaro

Item {
    id: more
    property var entry: ({})
    property MessageListModel listModel: null
    height: 44
    ActionButton {
        objectName: "showOlderButton"
        anchors.centerIn: parent
        icon: "history"
        label: more.entry.label ?? ""
        onClicked: more.listModel.showOlder()
    }
}
