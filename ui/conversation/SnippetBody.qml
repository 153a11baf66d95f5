// The body of a message summary: the title in the accent colour over the glyph and the
// summary line, each as wide as it needs up to maxWidth.
import QtQuick
import Tessaro

Column {
    id: body
    // {id, author, text, kind, recalled, glyph, line}
    property var snippet: ({})
    property string title: snippet.author ?? ""
    property int maxLines: 1
    property bool accented: false
    property real maxWidth: 300
    readonly property bool hasGlyph: (snippet.glyph ?? "").length > 0
    readonly property color soft: accented ? Theme.colors.inkSoft : Theme.colors.muted

    spacing: 1
    Text {
        objectName: "snippetTitle"
        width: Math.min(implicitWidth, body.maxWidth)
        text: body.title
        textFormat: Text.PlainText
        elide: Text.ElideRight
        font.family: body.Theme.current.fontFamily
        font.pixelSize: 13
        font.weight: Font.DemiBold
        color: body.Theme.colors.accent
    }
    Row {
        spacing: 4
        Text {
            id: glyph
            visible: body.hasGlyph
            text: body.snippet.glyph ?? ""
            font.family: "Material Icons"
            font.pixelSize: 14
            color: body.soft
        }
        Text {
            objectName: "snippetLine"
            width: Math.min(implicitWidth, body.maxWidth - (body.hasGlyph ? glyph.width + 4 : 0))
            text: body.snippet.line ?? ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            maximumLineCount: body.maxLines
            elide: Text.ElideRight
            font.family: body.Theme.current.fontFamily
            font.pixelSize: 13
            font.italic: body.snippet.recalled === true
            color: body.soft
        }
    }
}
