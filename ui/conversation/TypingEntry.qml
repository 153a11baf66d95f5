// The typing row as an entry of the list.
import QtQuick
import Tessaro

Item {
    id: typingEntry
    property var entry: ({})
    height: typing.height + 8
    TypingRow {
        id: typing
        x: Math.max(0, (typingEntry.width - Math.min(typingEntry.width, 760)) / 2) + 12
        y: 4
        names: typingEntry.entry.names ?? []
    }
}
