// A contact card in the message list: the "Danh thiếp" strip, the person (avatar, name,
// fingerprint when the card has a name) and what the node offers for the card now: the
// add button, or the note that takes its place. ContactCardState decides.
import QtQuick
import QtQuick.Controls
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
    height: 1 + strip.height + 10 + person.height + 10 + (addButton.visible ? addButton.height : note.height) + 12
    radius: 14
    color: colors[state.fill]
    border.width: 1
    border.color: Qt.rgba(colors.accent.r, colors.accent.g, colors.accent.b, 0.55)

    ContactCardState {
        id: state
        // The list's node arrives with the entry, so the card has its final height at once.
        node: card.listModel ? card.listModel.node : card.NodeScope.node
        uid: card.entry.cardUid ?? ""
        cardName: card.entry.cardName ?? ""
        mine: card.entry.mine === true
        view: card
        list: card.listModel
    }

    // Anchored rather than in positioners: the height is known as soon as the texts are,
    // before the list places the row.
    Rectangle {
        id: strip
        x: 1
        y: 1
        width: parent.width - 2
        height: 30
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
        HomeIcon {
            id: stripIcon
            x: 11
            anchors.verticalCenter: parent.verticalCenter
            name: "contact_page"
            size: 16
            color: card.colors.accent
        }
        Text {
            anchors.left: stripIcon.right
            anchors.leftMargin: 6
            anchors.verticalCenter: parent.verticalCenter
            text: qsTr("Danh thiếp")
            textFormat: Text.PlainText
            font.family: card.Theme.current.fontFamily
            font.pixelSize: 12
            font.weight: Font.DemiBold
            color: card.colors.accent
        }
    }

    Item {
        id: person
        x: 12
        anchors.top: strip.bottom
        anchors.topMargin: 10
        width: parent.width - 24
        height: Math.max(avatar.height, names.height)
        PeerAvatar {
            id: avatar
            anchors.verticalCenter: parent.verticalCenter
            peerId: state.uid
            name: state.name
            radius: 21
        }
        // The card's avatar is not tappable, also inside a group's member taps.
        MouseArea {
            anchors.fill: avatar
            acceptedButtons: Qt.AllButtons
        }
        Item {
            id: names
            anchors.left: avatar.right
            anchors.leftMargin: 10
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            height: nameText.height + (state.showFingerprint ? 2 + fingerprintText.height : 0)
            Text {
                id: nameText
                objectName: "cardName"
                width: parent.width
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
            Text {
                id: fingerprintText
                objectName: "cardFingerprint"
                visible: state.showFingerprint
                anchors.top: nameText.bottom
                anchors.topMargin: 2
                width: parent.width
                text: state.fingerprint
                textFormat: Text.PlainText
                font.family: card.Theme.current.fontFamily
                font.pixelSize: 12
                color: card.colors[state.secondary]
            }
        }
    }

    Button {
        id: addButton
        objectName: "cardAdd"
        visible: state.action === "add"
        x: 12
        anchors.top: person.bottom
        anchors.topMargin: 10
        width: parent.width - 24
        height: 36
        topInset: 0
        bottomInset: 0
        padding: 0
        focusPolicy: Qt.TabFocus
        onClicked: state.add()
        contentItem: Item {
            Row {
                anchors.centerIn: parent
                spacing: 6
                HomeIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "person_add"
                    size: 18
                    color: card.colors.onAction
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: qsTr("Thêm vào danh bạ")
                    textFormat: Text.PlainText
                    font.family: card.Theme.current.fontFamily
                    font.pixelSize: 14
                    font.weight: Font.Medium
                    color: card.colors.onAction
                }
            }
        }
        background: Rectangle {
            radius: 10
            color: card.colors.action
            opacity: addButton.down ? 0.85 : 1
        }
    }

    Item {
        id: note
        objectName: "cardNote"
        visible: state.action !== "add"
        x: 12
        anchors.top: person.bottom
        anchors.topMargin: 10
        width: parent.width - 24
        height: Math.max(noteIcon.height, noteText.height)
        HomeIcon {
            id: noteIcon
            name: state.noteIcon
            size: 16
            color: card.colors[state.noteColor]
        }
        Text {
            id: noteText
            objectName: "cardNoteText"
            anchors.left: noteIcon.right
            anchors.leftMargin: 6
            anchors.right: parent.right
            text: state.noteText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: card.Theme.current.fontFamily
            font.pixelSize: 12
            color: card.colors[state.noteColor]
        }
    }
}
