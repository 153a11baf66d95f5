// The reply being prepared, above the composer: the quoted summary and a cancel button.
import QtQuick
import QtQuick.Controls
import Tessaro

Rectangle {
    id: bar
    // {id, author, text, kind, recalled, glyph, line}
    property var snippet: ({})
    signal cancel()

    objectName: "replyBar"
    implicitHeight: box.height + 12
    color: "transparent"
    Rectangle { width: parent.width; height: 1; color: bar.Theme.colors.line }

    Row {
        x: 12
        y: 6
        spacing: 8
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: "reply"
            font.family: "Material Icons"
            font.pixelSize: 20
            color: bar.Theme.colors.accent
        }
        Rectangle {
            id: box
            width: bar.width - 24 - 28 - 8 - 40
            height: body.height + 12
            radius: 8
            color: bar.Theme.colors.quoteFill
            SnippetBody {
                id: body
                x: 10
                y: 6
                maxWidth: parent.width - 20
                snippet: bar.snippet
                title: qsTr("Trả lời %1").arg(bar.snippet.author ?? "")
                maxLines: 1
            }
        }
        ToolButton {
            objectName: "cancelReply"
            anchors.verticalCenter: parent.verticalCenter
            text: "close"
            font.family: "Material Icons"
            font.capitalization: Font.MixedCase
            font.pixelSize: 20
            ToolTip.visible: hovered
            ToolTip.text: qsTr("Hủy trả lời (Esc)")
            onClicked: bar.cancel()
        }
    }
}
