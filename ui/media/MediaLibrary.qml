// media_panel::showMediaLibrary: the title "Kho ảnh và tệp" with the conversation's name
// and the close button, the four tabs and one page per tab: the month groups, a grid of
// square pictures on the picture tab, one row per entry on the others. Redraws on every
// change of the node.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ModalDialog {
    id: dialog
    required property MediaLibraryModel vm
    readonly property real boxWidth: Math.max(0, Math.min(dialog.Window.width - 32, 760))
    readonly property real boxHeight: Math.max(0, Math.min(dialog.Window.height - 80, 620))
    objectName: "mediaLibrary"
    scrollable: false
    padding: 0
    margin: 16
    verticalMargin: 16
    maximumWidth: boxWidth
    minimumWidth: boxWidth
    maximumHeight: boxHeight
    minimumHeight: boxHeight
    Component.onCompleted: vm.view = dialog

    Binding {
        target: dialog.vm
        property: "windowWidth"
        value: dialog.Window.width
    }

    RowLayout {
        Layout.fillWidth: true
        Layout.leftMargin: 20
        Layout.rightMargin: 8
        Layout.topMargin: 14
        spacing: 8
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                objectName: "mediaTitle"
                Layout.fillWidth: true
                text: dialog.vm.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.family: Theme.current.fontFamily
                font.pixelSize: Theme.current.titleLarge.size
                font.weight: Theme.current.titleLarge.weight
                color: Theme.current.titleLarge.color
            }
            Label {
                objectName: "mediaSubtitle"
                Layout.fillWidth: true
                text: dialog.vm.subtitle
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.family: Theme.current.fontFamily
                font.pixelSize: 13
                color: Theme.current.colors.muted
            }
        }
        ToolButton {
            objectName: "mediaClose"
            focusPolicy: Qt.TabFocus
            contentItem: Label {
                text: "close"
                font.family: "Material Icons"
                font.pixelSize: 22
                color: Theme.current.colors.muted
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            ToolTip.visible: hovered
            ToolTip.delay: Theme.current.tooltipDelayMs
            ToolTip.text: qsTr("Đóng")
            onClicked: dialog.close(undefined)
        }
    }

    TabBar {
        id: tabBar
        objectName: "mediaTabs"
        Layout.fillWidth: true
        Layout.topMargin: 4
        background: Rectangle {
            color: "transparent"
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 1
                color: Theme.current.colors.line
            }
        }
        Repeater {
            model: dialog.vm.tabs
            TabButton {
                id: tabButton
                required property var modelData
                objectName: "mediaTab"
                focusPolicy: Qt.TabFocus
                text: modelData.label
                contentItem: Row {
                    spacing: 6
                    Label {
                        anchors.verticalCenter: parent.verticalCenter
                        text: tabButton.modelData.icon
                        font.family: "Material Icons"
                        font.pixelSize: 18
                        color: tabButton.checked ? Theme.current.colors.accent : Theme.current.colors.muted
                    }
                    Label {
                        anchors.verticalCenter: parent.verticalCenter
                        text: tabButton.modelData.label
                        textFormat: Text.PlainText
                        font.family: Theme.current.fontFamily
                        font.pixelSize: 14
                        font.weight: Font.DemiBold
                        color: tabButton.checked ? Theme.current.colors.accent : Theme.current.colors.muted
                    }
                }
            }
        }
    }

    StackLayout {
        Layout.fillWidth: true
        Layout.fillHeight: true
        currentIndex: tabBar.currentIndex
        MediaKindPage { page: dialog.vm.pages[0] }
        MediaKindPage { page: dialog.vm.pages[1] }
        MediaKindPage { page: dialog.vm.pages[2] }
        MediaKindPage { page: dialog.vm.pages[3] }
    }
}
