// A peer's round avatar: the colour and initials of the peer, the picture the node has of
// it drawn over them, the presence dot, and the tap (the full-size viewer, or the
// callback of the nearest PeerTapScope).
import QtQuick
import Tessaro

Item {
    id: avatar
    // The peer id: picks the colour and the picture.
    property string peerId: ""
    // The display name whose initials show without a picture.
    property string name: ""
    // null: no dot; true / false: online / offline.
    property var online: null
    property real radius: 20
    // A tap opens the avatar viewer.
    property bool tapToView: false

    readonly property color fill: Widgets.colorForId(Theme.colors, peerId)
    readonly property bool tappable: tapToView || PeerTapScope.callback !== null
    readonly property string picturePath: picture.path

    objectName: "peerAvatar"
    implicitWidth: 2 * radius
    implicitHeight: 2 * radius
    width: 2 * radius
    height: 2 * radius

    AvatarSource {
        id: picture
        node: avatar.NodeScope.node
        peerId: avatar.peerId
    }

    Rectangle {
        anchors.fill: parent
        radius: avatar.radius
        color: avatar.fill

        Text {
            objectName: "peerAvatarInitials"
            anchors.centerIn: parent
            text: Widgets.initials(avatar.name)
            textFormat: Text.PlainText
            color: Widgets.avatarInkOn(avatar.fill)
            font.family: Theme.current.fontFamily
            font.pixelSize: Math.max(1, 0.72 * avatar.radius)
            font.weight: 600
        }
    }

    AvatarPicture {
        objectName: "peerAvatarPicture"
        anchors.fill: parent
        source: picture.source
        cornerRadius: avatar.radius
        visible: status === AvatarPicture.Ready
    }

    // The dot's edge lies 1 px outside the avatar's bottom-right corner; nothing clips it.
    Rectangle {
        objectName: "peerAvatarPresence"
        visible: avatar.online === true || avatar.online === false
        width: 0.6 * avatar.radius
        height: width
        radius: width / 2
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.rightMargin: -1
        anchors.bottomMargin: -1
        color: avatar.online === true ? Theme.colors.action : Theme.current.scheme.outline
        border.width: 2
        border.color: Theme.current.scheme.surface
    }

    MouseArea {
        objectName: "peerAvatarTap"
        anchors.fill: parent
        enabled: avatar.tappable
        cursorShape: Qt.PointingHandCursor
        onClicked: Widgets.tapAvatar(avatar, avatar.tapToView, avatar.peerId, avatar.name, avatar.online, picture.path)
    }
}
