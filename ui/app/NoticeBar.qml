// The short notice at the bottom of the window, placed clear of an open dialog.
import QtQuick
import QtQuick.Controls
import Tessaro

Rectangle {
    id: bar
    required property NoticeHost notices

    visible: notices.shown
    radius: 8
    color: Theme.current.scheme.inverseSurface
    readonly property bool hasAction: notices.actionLabel !== ""
    readonly property real actionWidth: hasAction ? actionButton.implicitWidth + closeButton.implicitWidth + 8 : 0
    width: Math.min(label.implicitWidth + 32 + actionWidth, (parent ? parent.width : 600) - 48)
    height: Math.max(label.implicitHeight + 24, hasAction ? 48 : 0)
    // Clear of an open dialog's card and buttons (NoticeHost::barY, window coordinates).
    y: bar.parent ? bar.parent.mapFromItem(null, 0, bar.notices.barY(bar.Window.height, bar.height, bar.notices.dialogCard,
                                                                       bar.notices.dialogButtons)).y
                  : 0

    Label {
        id: label
        anchors.left: parent.left
        anchors.right: bar.hasAction ? actionButton.left : parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 16
        anchors.rightMargin: bar.hasAction ? 8 : 16
        text: bar.notices.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.current.scheme.onInverseSurface
        font.pixelSize: Theme.current.bodyMedium.size
    }

    ToolButton {
        id: actionButton
        objectName: "noticeAction"
        visible: bar.hasAction
        anchors.right: closeButton.left
        anchors.verticalCenter: parent.verticalCenter
        text: bar.notices.actionLabel
        font.capitalization: Font.MixedCase
        font.weight: Font.DemiBold
        contentItem: Text {
            text: actionButton.text
            font: actionButton.font
            color: bar.Theme.current.scheme.inversePrimary
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        onClicked: bar.notices.act()
    }

    ToolButton {
        id: closeButton
        objectName: "noticeClose"
        visible: bar.hasAction
        anchors.right: parent.right
        anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        implicitWidth: visible ? 40 : 0
        Accessible.name: qsTr("Đóng")
        contentItem: Text {
            text: "close"
            font.family: "Material Icons"
            font.pixelSize: 18
            color: bar.Theme.current.scheme.onInverseSurface
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        onClicked: bar.notices.hide()
    }
}
