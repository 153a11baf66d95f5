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
    width: Math.min(label.implicitWidth + 32, (parent ? parent.width : 600) - 48)
    height: label.implicitHeight + 24
    // Clear of an open dialog's card and buttons (NoticeHost::barY, window coordinates).
    y: bar.parent ? bar.parent.mapFromItem(null, 0, bar.notices.barY(bar.Window.height, bar.height, bar.notices.dialogCard,
                                                                       bar.notices.dialogButtons)).y
                  : 0

    Label {
        id: label
        anchors.fill: parent
        anchors.margins: 12
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        text: bar.notices.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.current.scheme.onInverseSurface
        font.pixelSize: Theme.current.bodyMedium.size
    }
}
