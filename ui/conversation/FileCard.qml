// The card of a file message: the extension badge, the name, the size and the state, the
// progress while transferring and the buttons the state allows (decided in
// message_list::fileStatus / fileButtons).
import QtQuick
import QtQuick.Controls
import Tessaro

Column {
    id: card
    property var entry: ({})
    property MessageListModel listModel: null
    property real maxWidth: 340

    function colorOf(name: string): color {
        return card.Theme.colors[name]
    }

    objectName: "fileCard"
    // 340 px, narrower when the bubble has less room (a narrow window).
    width: Math.max(120, Math.min(340, maxWidth))
    spacing: 0

    Row {
        width: parent.width
        spacing: 12
        Rectangle {
            width: 42
            height: 48
            radius: 8
            color: Qt.rgba(card.Theme.colors.accent.r, card.Theme.colors.accent.g, card.Theme.colors.accent.b, 0.12)
            Text {
                objectName: "fileExtension"
                anchors.centerIn: parent
                text: card.entry.extension ?? ""
                font.family: card.Theme.current.fontFamily
                font.pixelSize: 11
                font.weight: Font.DemiBold
                color: card.Theme.colors.accent
            }
        }
        Column {
            width: parent.width - 54
            spacing: 3
            Text {
                objectName: "fileName"
                width: parent.width
                text: card.entry.fileName ?? ""
                textFormat: Text.PlainText
                wrapMode: Text.WrapAnywhere
                maximumLineCount: 2
                elide: Text.ElideRight
                lineHeight: 1.3
                font.family: card.Theme.current.fontFamily
                font.pixelSize: 14
                font.weight: Font.DemiBold
                color: card.Theme.colors.ink
            }
            Row {
                width: parent.width
                spacing: 10
                Text {
                    id: sizeText
                    visible: text.length > 0
                    text: card.entry.sizeText ?? ""
                    font.family: card.Theme.current.fontFamily
                    font.pixelSize: 12
                    color: card.colorOf(card.entry.baseColor ?? "muted")
                }
                Text {
                    objectName: "fileStatus"
                    width: parent.width - (sizeText.visible ? sizeText.width + 10 : 0)
                    text: card.entry.statusText ?? ""
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    font.family: card.Theme.current.fontFamily
                    font.pixelSize: 12
                    color: card.colorOf(card.entry.statusColor ?? "muted")
                }
            }
        }
    }

    Item {
        visible: card.entry.transferring === true
        width: parent.width
        height: 14
        ProgressBar {
            id: progress
            objectName: "fileProgress"
            y: 10
            width: parent.width
            height: 4
            from: 0
            to: 1
            value: Math.max(0, card.entry.progress ?? 0)
            indeterminate: (card.entry.progress ?? 0) < 0
            background: Rectangle {
                implicitHeight: 4
                radius: 3
                color: Qt.rgba(card.Theme.colors.accent.r, card.Theme.colors.accent.g, card.Theme.colors.accent.b, 0.15)
            }
            contentItem: Item {
                implicitHeight: 4
                Rectangle {
                    visible: !progress.indeterminate
                    width: progress.visualPosition * parent.width
                    height: parent.height
                    radius: 3
                    color: card.Theme.colors.action
                }
                Rectangle {
                    visible: progress.indeterminate
                    width: parent.width * 0.3
                    height: parent.height
                    radius: 3
                    color: card.Theme.colors.action
                    NumberAnimation on x {
                        running: progress.indeterminate
                        from: 0
                        to: progress.width * 0.7
                        duration: 1000
                        loops: Animation.Infinite
                    }
                }
            }
        }
    }

    Item {
        visible: (card.entry.buttons ?? []).length > 0
        width: parent.width
        height: buttons.height + 8
        Row {
            id: buttons
            y: 8
            anchors.right: parent.right
            spacing: 6
            Repeater {
                model: (card.entry.buttons ?? []).map(b => ({label: b.label, filled: b.filled, action: b.action,
                                                             id: card.entry.id, model: card.listModel, view: card}))
                ActionButton {
                    id: fileButton
                    required property var modelData
                    objectName: "fileButton"
                    label: modelData.label
                    filled: modelData.filled
                    onClicked: fileButton.modelData.model.fileAction(fileButton.modelData.id, fileButton.modelData.action,
                                                                     fileButton.modelData.view)
                }
            }
        }
    }
}
