// A system notice of the conversation, centred, with its full time as the hover hint.
import QtQuick
import QtQuick.Controls
import Tessaro

Item {
    id: notice
    property var entry: ({})
    readonly property string text: entry.text ?? ""
    readonly property string tooltip: entry.tooltip ?? ""
    readonly property chatColors colors: Theme.colors
    implicitHeight: noticeText.height + 16
    height: implicitHeight

    Text {
        id: noticeText
        objectName: "noticeText"
        y: 8
        width: Math.min(notice.width, 760) - 48
        anchors.horizontalCenter: parent.horizontalCenter
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: notice.text
        textFormat: Text.PlainText
        lineHeight: 1.4
        font.family: notice.Theme.current.fontFamily
        font.pixelSize: 13
        color: notice.colors.muted
        HoverHandler { id: noticeHover }
        ToolTip.visible: noticeHover.hovered
        ToolTip.delay: 500
        ToolTip.text: notice.tooltip
    }
}
