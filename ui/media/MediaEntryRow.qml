// A row of the media library's video, link and file tabs: the kind's icon, the title in
// one line, "<size> · <who> · <time>" (links: "<who> · <time>") and the end button:
// "Chép đường dẫn" for a link, "Mở thư mục" for a file on this computer, "Tải về" else.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessaro

ItemDelegate {
    id: row
    required property MediaLibraryModel vm
    // {tab, index, icon, title, subtitle, local, link}
    required property var entry
    objectName: "mediaRow"
    focusPolicy: Qt.TabFocus
    leftPadding: 20
    rightPadding: 12
    topPadding: 8
    bottomPadding: 8
    onClicked: row.vm.activate(row.entry.tab, row.entry.index)

    contentItem: RowLayout {
        spacing: 14
        Label {
            text: row.entry.icon
            font.family: "Material Icons"
            font.pixelSize: 24
            color: Theme.current.colors.accent
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                objectName: "rowTitle"
                Layout.fillWidth: true
                text: row.entry.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.family: Theme.current.fontFamily
                font.pixelSize: 14
                color: Theme.current.colors.ink
            }
            Label {
                objectName: "rowSubtitle"
                Layout.fillWidth: true
                text: row.entry.subtitle
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.family: Theme.current.fontFamily
                font.pixelSize: 12
                color: Theme.current.colors.muted
            }
        }
        ToolButton {
            objectName: "rowAction"
            visible: row.entry.link || row.entry.local
            focusPolicy: Qt.TabFocus
            contentItem: Label {
                text: row.entry.link ? "content_copy" : "folder_open"
                font.family: "Material Icons"
                font.pixelSize: 20
                color: Theme.current.colors.muted
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            ToolTip.visible: hovered
            ToolTip.delay: Theme.current.tooltipDelayMs
            ToolTip.text: row.entry.link ? qsTr("Chép đường dẫn") : qsTr("Mở thư mục")
            onClicked: row.vm.secondary(row.entry.tab, row.entry.index)
        }
        Button {
            objectName: "rowDownload"
            visible: !row.entry.link && !row.entry.local
            flat: true
            focusPolicy: Qt.TabFocus
            text: qsTr("Tải về")
            font.family: Theme.current.fontFamily
            font.capitalization: Font.MixedCase
            Material.foreground: Theme.current.colors.accent
            onClicked: row.vm.secondary(row.entry.tab, row.entry.index)
        }
    }
}
