// The band over a conversation with a person who is not a contact: compare the code
// before doing business, or block. One row from 520 px window width; narrower, the
// button goes under the texts.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

Rectangle {
    id: banner
    property QtObject node: null
    property string peerId: ""
    property string name: ""
    readonly property bool oneRow: model.oneRow(banner.Window.width)
    readonly property color ink: Theme.current.scheme.onTertiaryContainer
    objectName: "strangerBanner"
    implicitHeight: layout.implicitHeight + 20
    color: Theme.current.scheme.tertiaryContainer

    StrangerBannerModel {
        id: model
        node: banner.node
        view: banner
        peerId: banner.peerId
        name: banner.name
    }

    GridLayout {
        id: layout
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.leftMargin: 16
        anchors.rightMargin: 8
        anchors.topMargin: 10
        columns: banner.oneRow ? 3 : 1
        columnSpacing: 10
        rowSpacing: 4

        HomeIcon {
            visible: banner.oneRow
            name: "help_outline"
            size: 20
            color: banner.ink
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                objectName: "strangerTitle"
                Layout.fillWidth: true
                text: model.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.family: Theme.current.fontFamily
                font.pixelSize: Theme.current.titleSmall.size
                font.weight: Theme.current.titleSmall.weight
                color: banner.ink
            }
            Label {
                Layout.fillWidth: true
                text: model.message
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                lineHeight: 1.35
                font.family: Theme.current.fontFamily
                font.pixelSize: Theme.current.bodySmall.size
                color: banner.ink
            }
        }
        TextIconButton {
            objectName: "strangerBlock"
            Layout.alignment: banner.oneRow ? Qt.AlignVCenter : Qt.AlignRight
            ink: Theme.current.scheme.error
            text: qsTr("Chặn")
            onClicked: model.block()
        }
    }
}
