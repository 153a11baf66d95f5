// The calls tab of the sidebar: the header "<n> CUỘC GỌI GẦN ĐÂY" with "Cuộc gọi mới" above
// one row per recent call (CallsPaneModel), or, with nothing to list, the explanation, the
// "Bắt đầu cuộc gọi mới" button and the quick-call tiles, in one scrolling column.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

Item {
    id: pane
    required property HomePageState homeState
    required property bool wide
    readonly property CallsPaneModel vm: vm

    objectName: "callsPane"

    CallsPaneModel {
        id: vm
        node: pane.NodeScope.node
        query: pane.homeState.list.query
        view: pane
        active: pane.visible
        onOpened: (peerId) => pane.homeState.open(peerId, pane.wide)
    }

    ColumnLayout {
        anchors.fill: parent
        visible: vm.hasHistory
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 4
            spacing: 0
            Label {
                objectName: "callsHeader"
                Layout.fillWidth: true
                Layout.leftMargin: 16
                text: vm.header
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.family: Theme.current.fontFamily
                font.pixelSize: 12
                font.weight: Font.Medium
                font.letterSpacing: 0.4
                color: Theme.colors.muted
            }
            PaneButton {
                objectName: "callsNew"
                Layout.rightMargin: 8
                iconName: "add_call"
                text: qsTr("Cuộc gọi mới")
                onClicked: vm.startNewCall()
            }
        }

        ListView {
            objectName: "callsHistory"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            reuseItems: true
            boundsBehavior: Flickable.StopAtBounds
            model: vm.history
            ScrollBar.vertical: ScrollBar {}
            delegate: PersonRow {}
        }
    }

    Flickable {
        id: explanation
        objectName: "callsEmpty"
        anchors.fill: parent
        visible: !vm.hasHistory
        clip: true
        contentHeight: emptyColumn.implicitHeight + 32
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: emptyColumn
            width: explanation.width
            spacing: 0
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 32
                implicitWidth: 64
                implicitHeight: 64
                radius: 32
                color: Theme.current.scheme.primaryContainer
                HomeIcon {
                    anchors.centerIn: parent
                    name: "add_call"
                    size: 32
                    color: Theme.current.scheme.onPrimaryContainer
                }
            }
            Label {
                objectName: "callsEmptyHeading"
                Layout.fillWidth: true
                Layout.topMargin: 16
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                horizontalAlignment: Text.AlignHCenter
                text: vm.emptyHeading
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.family: Theme.current.fontFamily
                font.pixelSize: Theme.current.titleMedium.size
                font.weight: Theme.current.titleMedium.weight
                color: Theme.current.titleMedium.color
            }
            Label {
                Layout.fillWidth: true
                Layout.topMargin: 8
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                horizontalAlignment: Text.AlignHCenter
                text: qsTr("Gọi thoại và gọi video được mã hóa đầu cuối trực tiếp giữa 2 máy trong mạng LAN hoặc thông qua Internet.")
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                lineHeight: 1.4
                font.family: Theme.current.fontFamily
                font.pixelSize: Theme.current.bodySmall.size
                color: Theme.colors.muted
            }
            PaneButton {
                objectName: "callsStart"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 20
                filled: true
                iconName: "add_call"
                text: qsTr("Bắt đầu cuộc gọi mới")
                onClicked: vm.startNewCall()
            }
            Label {
                objectName: "callsQuickLabel"
                visible: vm.quick.count > 0
                Layout.leftMargin: 16
                Layout.topMargin: 24
                Layout.bottomMargin: 8
                text: qsTr("Gọi nhanh")
                textFormat: Text.PlainText
                font.family: Theme.current.fontFamily
                font.pixelSize: 12
                font.weight: Font.Medium
                color: Theme.colors.muted
            }
            // The tiles: as tall as they need, scrolled with the explanation.
            ListView {
                objectName: "callsQuick"
                Layout.fillWidth: true
                implicitHeight: contentHeight
                interactive: false
                model: vm.quick
                delegate: PersonRow {}
            }
        }
    }
}
