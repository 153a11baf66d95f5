// One entry of the message list: a day, a notice, a message or picture-run row, the typing
// row or the "Xem thêm tin cũ" button, as the entry's kind says. Only the piece of that
// kind is made.
import QtQuick
import Tessaro

Item {
    id: entry
    required property var row
    required property string kind
    property MessageListModel listModel: null
    // The entry's place in the list (the view's index), -1 outside a list.
    property int entryIndex: -1

    width: ListView.view ? ListView.view.width : 0
    height: shown.height

    Loader {
        id: shown
        width: entry.width
        sourceComponent: {
            switch (entry.kind) {
            case "day": return dayPiece
            case "notice": return noticePiece
            case "typing": return typingPiece
            case "more": return morePiece
            default: return rowPiece
            }
        }
    }
    Binding { target: shown.item; property: "width"; value: entry.width; when: shown.item !== null }
    Binding { target: shown.item; property: "entry"; value: entry.row; when: shown.item !== null }
    Binding {
        target: shown.item
        property: "listModel"
        value: entry.listModel
        when: shown.item !== null && (entry.kind === "message" || entry.kind === "gallery" || entry.kind === "more")
    }
    Binding {
        target: shown.item
        property: "gallery"
        value: entry.kind === "gallery"
        when: shown.item !== null && (entry.kind === "message" || entry.kind === "gallery")
    }

    Component {
        id: dayPiece
        DaySeparator {}
    }
    Component {
        id: noticePiece
        NoticeRow {}
    }
    Component {
        id: rowPiece
        MessageRow {}
    }
    Component {
        id: typingPiece
        TypingEntry {}
    }
    Component {
        id: morePiece
        ShowOlderEntry {}
    }
}
