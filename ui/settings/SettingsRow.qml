// A dense row of the settings dialog: an icon, the title and an optional subtitle, and at
// its end what the row adds (an icon, a button). A tap sends clicked() when `tappable`.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

Item {
    id: row
    property string iconName: ""
    property color iconColor: Theme.current.scheme.onSurfaceVariant
    property string title: ""
    property string subtitle: ""
    property int subtitleLines: 0
    property string endIcon: ""
    property bool tappable: true
    default property alias trailing: ends.data
    signal clicked()

    Layout.fillWidth: true
    implicitHeight: layout.implicitHeight + 12
    implicitWidth: layout.implicitWidth + 16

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
        anchors.leftMargin: 8
        anchors.rightMargin: 8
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
                objectName: "rowTitle"
                Layout.fillWidth: true
                text: row.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.family: Theme.current.fontFamily
                font.pixelSize: Theme.current.bodyLarge.size
                color: Theme.current.bodyLarge.color
            }
            Label {
                objectName: "rowSubtitle"
                visible: row.subtitle !== ""
                Layout.fillWidth: true
                text: row.subtitle
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                maximumLineCount: row.subtitleLines > 0 ? row.subtitleLines : 1000
                elide: row.subtitleLines > 0 ? Text.ElideRight : Text.ElideNone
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
            visible: row.endIcon !== ""
            name: row.endIcon
            size: 18
            color: Theme.current.colors.muted
        }
    }
}
