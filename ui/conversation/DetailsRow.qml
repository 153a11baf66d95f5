// A row of the details panel: an icon, the title and an optional second line, what the
// row adds at its end, and a chevron; a tap sends clicked() when `tappable`.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

Item {
    id: row
    property string iconName: ""
    property color iconColor: Theme.current.scheme.onSurfaceVariant
    property string title: ""
    property color titleColor: Theme.current.colors.ink
    property string subtitle: ""
    property bool chevron: false
    property bool tappable: true
    default property alias trailing: ends.data
    signal clicked()

    Layout.fillWidth: true
    implicitHeight: Math.max(48, layout.implicitHeight + 12)

    Rectangle {
        anchors.fill: parent
        radius: 8
        color: row.tappable && tap.containsMouse ? Theme.current.colors.quoteFill : "transparent"
    }
    MouseArea {
        id: tap
        anchors.fill: parent
        enabled: row.tappable
        hoverEnabled: true
        onClicked: row.clicked()
    }
    RowLayout {
        id: layout
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 4
        anchors.rightMargin: 4
        spacing: 14
        HomeIcon {
            visible: row.iconName !== ""
            name: row.iconName
            size: 22
            color: row.iconColor
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                objectName: "detailsRowTitle"
                Layout.fillWidth: true
                text: row.title
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.family: Theme.current.fontFamily
                font.pixelSize: Theme.current.bodyLarge.size
                color: row.titleColor
            }
            Label {
                visible: row.subtitle !== ""
                Layout.fillWidth: true
                text: row.subtitle
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.family: Theme.current.fontFamily
                font.pixelSize: Theme.current.bodySmall.size
                color: Theme.current.colors.muted
            }
        }
        RowLayout {
            id: ends
            spacing: 2
        }
        HomeIcon {
            visible: row.chevron
            name: "chevron_right"
            size: 20
            color: Theme.current.colors.muted
        }
    }
}
