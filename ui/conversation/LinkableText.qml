// Message text: plain text, or (with links, mentions or search hits) the escaped rich form
// that MessageListModel built; a tap on a link opens it.
import QtQuick
import Tessaro

Text {
    id: linkable
    property var entry: ({})
    property string plain: entry.text ?? ""
    property string rich: entry.richText ?? ""
    property real maxWidth: 400
    property MessageListModel listModel: null

    objectName: "linkableText"
    width: Math.min(implicitWidth, maxWidth)
    wrapMode: Text.Wrap
    textFormat: rich.length > 0 ? Text.RichText : Text.PlainText
    text: rich.length > 0 ? rich : plain
    font.family: Theme.current.fontFamily
    font.pixelSize: 15
    lineHeight: 1.45
    color: Theme.colors.ink
    linkColor: Theme.colors.accent
    onLinkActivated: (link) => {
        if (linkable.listModel)
            linkable.listModel.openLink(link)
    }
    HoverHandler {
        cursorShape: linkable.hoveredLink.length > 0 ? Qt.PointingHandCursor : Qt.IBeamCursor
    }
}
