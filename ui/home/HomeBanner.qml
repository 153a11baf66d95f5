// A banner of the sidebar: a soft box with an icon and a short text, tappable when asked.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

Item {
    id: banner
    property string icon: ""
    property color fill
    property color ink
    property string text: ""
    property bool tappable: false
    signal tapped()

    implicitHeight: box.implicitHeight + 8

    Rectangle {
        id: box
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 8
        implicitHeight: row.implicitHeight + 20
        radius: 12
        color: banner.fill

        RowLayout {
            id: row
            anchors.fill: parent
            anchors.margins: 10
            spacing: 10
            HomeIcon {
                Layout.alignment: Qt.AlignTop
                name: banner.icon
                size: 20
                color: banner.ink
            }
            Label {
                Layout.fillWidth: true
                text: banner.text
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                lineHeight: 1.35
                font.family: Theme.current.fontFamily
                font.pixelSize: 12
                color: banner.ink
            }
        }
        MouseArea {
            anchors.fill: parent
            enabled: banner.tappable
            cursorShape: banner.tappable ? Qt.PointingHandCursor : Qt.ArrowCursor
            onClicked: banner.tapped()
        }
    }
}
