// The quoted message inside a bubble or the forward picker: a tinted block with an accent
// bar and two lines of the summary; a tap jumps to the original when tappable.
import QtQuick
import Tessaro

Rectangle {
    id: quote
    property var snippet: ({})
    property bool accented: false
    property bool tappable: false
    property real maxWidth: 300
    signal tapped()

    objectName: "quoteBlock"
    width: body.width + 19
    height: body.height + 12
    radius: 8
    color: Theme.colors.quoteFill
    Accessible.role: tappable ? Accessible.Button : Accessible.StaticText
    Accessible.name: qsTr("Trả lời %1").arg(snippet.author ?? "") + ": " + (snippet.line ?? "")

    Rectangle {
        width: 3
        height: parent.height - 8
        y: 4
        x: 0
        radius: 1.5
        color: quote.Theme.colors.accent
    }
    SnippetBody {
        id: body
        x: 11
        y: 6
        maxWidth: quote.maxWidth - 19
        snippet: quote.snippet
        maxLines: 2
        accented: quote.accented
    }
    HoverHandler { cursorShape: quote.tappable ? Qt.PointingHandCursor : Qt.ArrowCursor }
    TapHandler {
        enabled: quote.tappable
        onTapped: quote.tapped()
    }
}
