// A finished picture in a message: scaled to fit 320 x 320 with rounded corners, its name
// underneath; "Không mở được ảnh" when it cannot be decoded.
import QtQuick
import Tessaro

Column {
    id: preview
    property var entry: ({})
    property MessageListModel listModel: null
    property real maxWidth: 320
    readonly property url source: entry.imageSource ?? ""
    readonly property string name: entry.fileName ?? ""
    readonly property real boxWidth: entry.imageWidth ?? 0
    readonly property real boxHeight: entry.imageHeight ?? 0

    objectName: "imagePreview"
    spacing: 4

    Item {
        width: picture.status === AvatarPicture.Error || preview.boxWidth <= 0 ? broken.width + 24 : preview.boxWidth
        height: picture.status === AvatarPicture.Error || preview.boxWidth <= 0 ? broken.height + 24 : preview.boxHeight
        AvatarPicture {
            id: picture
            anchors.fill: parent
            visible: preview.boxWidth > 0 && status !== AvatarPicture.Error
            source: preview.boxWidth > 0 ? preview.source : ""
            cornerRadius: 8
            crop: true
        }
        Text {
            id: broken
            visible: !picture.visible
            anchors.centerIn: parent
            text: qsTr("Không mở được ảnh")
            font.family: preview.Theme.current.fontFamily
            font.pixelSize: 13
            color: preview.Theme.colors.muted
        }
        HoverHandler { cursorShape: Qt.PointingHandCursor }
        TapHandler { onTapped: preview.listModel.openPicture(preview.entry.id, preview) }
    }
    Text {
        width: Math.min(implicitWidth, Math.max(preview.boxWidth, 160))
        text: preview.name
        textFormat: Text.PlainText
        elide: Text.ElideRight
        font.family: preview.Theme.current.fontFamily
        font.pixelSize: 12
        color: preview.Theme.colors.muted
    }
}
