// The own notes' picture: a circle in the first avatar colour with a cloud.
import QtQuick
import Tessaro

Item {
    id: avatar
    property real radius: 20
    objectName: "cloudAvatar"
    width: 2 * avatar.radius
    height: 2 * avatar.radius
    implicitWidth: width
    implicitHeight: height

    Rectangle {
        anchors.fill: parent
        radius: avatar.radius
        color: Theme.colors.avatarA
    }
    HomeIcon {
        anchors.centerIn: parent
        name: "cloud"
        size: 1.05 * avatar.radius
        color: Widgets.avatarInkOn(Theme.colors.avatarA)
    }
}
