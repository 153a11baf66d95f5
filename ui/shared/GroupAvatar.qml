// A group's avatar: a rounded square in the colour of the group id with the group mark,
// covered by the group's picture once it is drawn (the plain square shows before and
// whenever the picture cannot be loaded).
import QtQuick
import Tessaro

Item {
    id: avatar
    // The group id, with or without the leading "g_".
    property string groupId: ""
    property real radius: 20

    readonly property string key: Widgets.groupKey(groupId)
    readonly property color fill: Widgets.colorForId(Theme.colors, key)
    readonly property real cornerRadius: 0.55 * radius
    readonly property string picturePath: picture.path

    objectName: "groupAvatar"
    implicitWidth: 2 * radius
    implicitHeight: 2 * radius
    width: 2 * radius
    height: 2 * radius

    AvatarSource {
        id: picture
        node: avatar.NodeScope.node
        peerId: avatar.key
        group: true
    }

    Rectangle {
        objectName: "groupAvatarSquare"
        anchors.fill: parent
        radius: avatar.cornerRadius
        color: avatar.fill

        Text {
            anchors.centerIn: parent
            text: "group"
            textFormat: Text.PlainText
            font.family: "Material Icons"
            font.pixelSize: Math.max(1, 1.1 * avatar.radius)
            color: Widgets.avatarInkOn(avatar.fill)
        }
    }

    AvatarPicture {
        objectName: "groupAvatarPicture"
        anchors.fill: parent
        source: picture.source
        cornerRadius: avatar.cornerRadius
        crop: true
        visible: status === AvatarPicture.Ready
    }
}
