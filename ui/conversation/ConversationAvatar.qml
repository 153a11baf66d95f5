// The picture of a conversation: the own notes' cloud, the group's avatar (by the
// conversation id without "g_") or the peer's avatar without a presence dot.
import QtQuick
import Tessaro

Item {
    id: avatar
    // "cloud", "group" or "peer".
    property string kind: "peer"
    property string conversationId: ""
    property string name: ""
    property real radius: 20
    property bool tapToView: false

    implicitWidth: 2 * radius
    implicitHeight: 2 * radius
    width: 2 * radius
    height: 2 * radius

    CloudAvatar {
        visible: avatar.kind === "cloud"
        radius: avatar.radius
    }
    GroupAvatar {
        visible: avatar.kind === "group"
        groupId: avatar.kind === "group" ? avatar.conversationId : ""
        radius: avatar.radius
    }
    PeerAvatar {
        visible: avatar.kind === "peer"
        peerId: avatar.kind === "peer" ? avatar.conversationId : ""
        name: avatar.name
        radius: avatar.radius
        tapToView: avatar.tapToView
    }
}
