// The contacts tab of the sidebar: the header line "<n> người · <m> trực tuyến" with the
// own code, connect and add buttons above the scrolling list of one row per person
// (ContactsPaneModel), or the message of an empty pane with the same three actions.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

Item {
    id: pane
    required property HomePageState homeState
    required property bool wide
    readonly property ContactsPaneModel vm: vm

    objectName: "contactsPane"

    ContactsPaneModel {
        id: vm
        node: pane.NodeScope.node
        query: pane.homeState.list.query
        view: pane
        active: pane.visible
        onOpened: (peerId) => pane.homeState.open(peerId, pane.wide)
    }

    ColumnLayout {
        anchors.fill: parent
        visible: !vm.empty
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 4
            spacing: 0
            Label {
                objectName: "contactsHeader"
                Layout.fillWidth: true
                Layout.leftMargin: 16
                text: vm.header
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.family: Theme.current.fontFamily
                font.pixelSize: 12
                font.weight: Font.Medium
                color: Theme.colors.muted
            }
            HomeIconButton {
                objectName: "contactsMyCode"
                iconName: "qr_code"
                label: qsTr("Mã QR của tôi")
                onClicked: pane.homeState.actions.showMyQrCode()
            }
            HomeIconButton {
                objectName: "contactsConnect"
                iconName: "add_link"
                label: qsTr("Kết nối theo IP")
                onClicked: pane.homeState.actions.connectManually()
            }
            HomeIconButton {
                objectName: "contactsAdd"
                Layout.rightMargin: 8
                iconName: "person_add"
                label: qsTr("Thêm người bằng mã định danh hoặc mã QR")
                onClicked: pane.homeState.actions.addPerson()
            }
        }

        ListView {
            objectName: "contactsList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            reuseItems: true
            boundsBehavior: Flickable.StopAtBounds
            model: vm.rows
            ScrollBar.vertical: ScrollBar {}
            delegate: PersonRow {}
        }
    }

    Flickable {
        objectName: "contactsEmpty"
        anchors.fill: parent
        visible: vm.empty
        clip: true
        contentHeight: emptyColumn.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        ColumnLayout {
            id: emptyColumn
            x: 24
            y: 24
            width: parent.width - 48
            spacing: 0
            Label {
                objectName: "contactsEmptyText"
                Layout.fillWidth: true
                text: vm.emptyText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                font.family: Theme.current.fontFamily
                font.pixelSize: Theme.current.bodyMedium.size
                lineHeight: 1.3
                color: Theme.colors.muted
            }
            PaneButton {
                objectName: "contactsEmptyAdd"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 20
                filled: true
                iconName: "person_add"
                text: qsTr("Thêm người")
                onClicked: pane.homeState.actions.addPerson()
            }
            Flow {
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 8
                Layout.maximumWidth: emptyColumn.width
                spacing: 4
                PaneButton {
                    objectName: "contactsEmptyMyCode"
                    iconName: "qr_code"
                    text: qsTr("Mã QR của tôi")
                    onClicked: pane.homeState.actions.showMyQrCode()
                }
                PaneButton {
                    objectName: "contactsEmptyConnect"
                    iconName: "add_link"
                    text: qsTr("Kết nối theo IP")
                    onClicked: pane.homeState.actions.connectManually()
                }
            }
        }
    }
}
