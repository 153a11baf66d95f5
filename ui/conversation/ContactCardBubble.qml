// A contact card in the message list: the "Danh thiếp" strip, the person (avatar, name,
// fingerprint when the card has a name) and what the node offers for the card now: the
// add button, or the note that takes its place. ContactCardState decides.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

Rectangle {
    id: card
    property var entry: ({})
    property MessageListModel listModel: null
    property real maxWidth: 272
    readonly property chatColors colors: Theme.colors
    readonly property ContactCardState vm: state

    objectName: "contactCard"
    width: Math.min(272, maxWidth)
    height: column.implicitHeight
    radius: 14
    color: colors[state.fill]
    border.width: 1
    border.color: Qt.rgba(colors.accent.r, colors.accent.g, colors.accent.b, 0.55)

    ContactCardState {
        id: state
        node: card.NodeScope.node
        uid: card.entry.cardUid ?? ""
        cardName: card.entry.cardName ?? ""
        mine: card.entry.mine === true
        view: card
        list: card.listModel
    }

    ColumnLayout {
        id: column
        width: parent.width
        spacing: 0

        Rectangle {
            Layout.fillWidth: true
            Layout.margins: 1
            implicitHeight: 30
            // Rounded at the top only: a square strip over the lower half.
            radius: 13
            // The accent at 14 % over the card's fill, opaque so the two halves match.
            color: Qt.tint(card.color, Qt.rgba(card.colors.accent.r, card.colors.accent.g, card.colors.accent.b, 0.14))
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: parent.height / 2
                color: parent.color
            }
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 12
                spacing: 6
                HomeIcon {
                    name: "contact_page"
                    size: 16
                    color: card.colors.accent
                }
                Label {
                    Layout.fillWidth: true
                    text: "Danh thiếp"
                    textFormat: Text.PlainText
                    font.family: card.Theme.current.fontFamily
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                    color: card.colors.accent
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.topMargin: 10
            spacing: 10
            PeerAvatar {
                peerId: state.uid
                name: state.name
                radius: 21
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    objectName: "cardName"
                    Layout.fillWidth: true
                    text: state.name
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    font.family: card.Theme.current.fontFamily
                    font.pixelSize: 15
                    font.weight: Font.Medium
                    color: card.colors.ink
                }
                Label {
                    objectName: "cardFingerprint"
                    visible: state.showFingerprint
                    Layout.fillWidth: true
                    text: state.fingerprint
                    textFormat: Text.PlainText
                    font.family: card.Theme.current.fontFamily
                    font.pixelSize: 12
                    font.features: { "tnum": 1 }
                    color: card.colors[state.secondary]
                }
            }
        }

        Button {
            id: addButton
            objectName: "cardAdd"
            visible: state.action === "add"
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.topMargin: 10
            Layout.bottomMargin: 12
            topInset: 0
            bottomInset: 0
            focusPolicy: Qt.TabFocus
            onClicked: state.add()
            contentItem: RowLayout {
                spacing: 6
                Item { Layout.fillWidth: true }
                HomeIcon {
                    name: "person_add"
                    size: 18
                    color: card.colors.onAction
                }
                Label {
                    text: "Thêm vào danh bạ"
                    textFormat: Text.PlainText
                    font.family: card.Theme.current.fontFamily
                    font.pixelSize: 14
                    font.weight: Font.Medium
                    font.capitalization: Font.MixedCase
                    color: card.colors.onAction
                }
                Item { Layout.fillWidth: true }
            }
            background: Rectangle {
                implicitHeight: 36
                radius: 10
                color: card.colors.action
                opacity: addButton.down ? 0.85 : 1
            }
        }

        RowLayout {
            objectName: "cardNote"
            visible: state.action !== "add"
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.topMargin: 10
            Layout.bottomMargin: 12
            spacing: 6
            HomeIcon {
                Layout.alignment: Qt.AlignTop
                name: state.noteIcon
                size: 16
                color: card.colors[state.noteColor]
            }
            Label {
                objectName: "cardNoteText"
                Layout.fillWidth: true
                text: state.noteText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.family: card.Theme.current.fontFamily
                font.pixelSize: 12
                color: card.colors[state.noteColor]
            }
        }
    }
}
