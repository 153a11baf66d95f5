// The emoji and sticker drawer under the composer. It opens on the emoji tab with the
// first category; the tab and the category last while it is shown.
import QtQuick
import QtQuick.Controls
import Tessaro

Rectangle {
    id: drawer
    property int tab: 0
    property string category: ChatEmotions.firstCategory
    readonly property var categoryList: ChatEmotions.categories
    readonly property var emojiList: ChatEmotions.emojiOf(category)
    readonly property var stickerList: ChatEmotions.stickers
    signal emoji(string text)
    signal sticker(string id)
    signal close()

    objectName: "emojiStickerDrawer"
    implicitHeight: 270
    color: Theme.current.scheme.surface
    Rectangle { width: parent.width; height: 1; color: drawer.Theme.colors.line; z: 2 }

    Rectangle {
        id: header
        y: 1
        width: parent.width
        height: 42
        color: Qt.rgba(drawer.Theme.current.scheme.surfaceContainerHighest.r, drawer.Theme.current.scheme.surfaceContainerHighest.g,
                       drawer.Theme.current.scheme.surfaceContainerHighest.b, 0.45)
        TabBar {
            id: tabs
            objectName: "drawerTabs"
            height: parent.height
            currentIndex: drawer.tab
            onCurrentIndexChanged: drawer.tab = currentIndex
            background: Item {}
            TabButton { text: qsTr("😃 Biểu cảm"); width: implicitWidth }
            TabButton { text: qsTr("🐱 Nhãn dán"); width: implicitWidth }
        }
        ToolButton {
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: "close"
            font.family: "Material Icons"
            font.pixelSize: 20
            ToolTip.visible: hovered
            ToolTip.text: qsTr("Đóng")
            onClicked: drawer.close()
        }
    }

    Item {
        anchors.top: header.bottom
        anchors.bottom: parent.bottom
        width: parent.width

        Column {
            visible: drawer.tab === 0
            anchors.fill: parent
            ListView {
                id: chips
                width: parent.width
                height: 44
                orientation: ListView.Horizontal
                spacing: 6
                leftMargin: 8
                model: drawer.categoryList.map(c => ({name: c, drawer: drawer, selected: c === drawer.category}))
                delegate: ActionButton {
                    id: chip
                    required property var modelData
                    y: 7
                    label: chip.modelData.name
                    filled: false
                    color: chip.modelData.selected ? chip.Theme.colors.accentSoft : "transparent"
                    onClicked: chip.modelData.drawer.category = chip.modelData.name
                }
            }
            GridView {
                id: emojiGrid
                objectName: "emojiGrid"
                width: parent.width
                height: parent.height - chips.height
                clip: true
                cellWidth: width / Math.max(1, Math.ceil(width / 48))
                cellHeight: cellWidth
                model: drawer.emojiList.map(e => ({emoji: e, drawer: drawer, w: emojiGrid.cellWidth, h: emojiGrid.cellHeight}))
                delegate: Item {
                    id: emojiCell
                    required property var modelData
                    width: emojiCell.modelData.w
                    height: emojiCell.modelData.h
                    Text {
                        anchors.centerIn: parent
                        text: emojiCell.modelData.emoji
                        font.family: "Noto Color Emoji"
                        font.pixelSize: 24
                    }
                    TapHandler { onTapped: emojiCell.modelData.drawer.emoji(emojiCell.modelData.emoji) }
                }
            }
        }

        GridView {
            id: stickerGrid
            objectName: "stickerGrid"
            visible: drawer.tab === 1
            anchors.fill: parent
            anchors.margins: 8
            clip: true
            cellWidth: width / Math.max(1, Math.ceil(width / 118))
            cellHeight: cellWidth / 0.9
            model: drawer.stickerList.map(x => ({sticker: x, drawer: drawer, w: stickerGrid.cellWidth, h: stickerGrid.cellHeight}))
            delegate: Item {
                id: stickerCell
                required property var modelData
                width: stickerCell.modelData.w
                height: stickerCell.modelData.h
                StickerCard {
                    anchors.centerIn: parent
                    size: 95
                    sticker: stickerCell.modelData.sticker
                }
                TapHandler { onTapped: stickerCell.modelData.drawer.sticker(stickerCell.modelData.sticker.id) }
            }
        }
    }
}
