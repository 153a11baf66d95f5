// settings_dialog::showSettings: "Cài đặt". The header with the close button, the
// navigation (a side list from 760 px window width, a drop-down below), the section pane
// that scrolls, and the footer with "Hủy" and "Lưu". The draft and every rule live in
// SettingsDialogState.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ModalDialog {
    id: dialog
    property QtObject node: null
    property int initialSection: 5
    readonly property bool wide: settingsState.wide(dialog.Window.width)
    objectName: "settingsDialog"
    padding: 0
    margin: 16
    verticalMargin: 32
    maximumWidth: 820
    scrollable: false

    SettingsDialogState {
        id: settingsState
        view: dialog
        initialSection: dialog.initialSection
        node: dialog.node
        onScrollToTop: pane.contentY = 0
    }

    ColumnLayout {
        objectName: "settingsBody"
        Layout.preferredWidth: settingsState.dialogWidth(dialog.Window.width)
        Layout.maximumWidth: settingsState.dialogWidth(dialog.Window.width)
        Layout.preferredHeight: settingsState.dialogHeight(dialog.Window.height)
        Layout.fillHeight: true
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 12
            Layout.topMargin: 12
            Layout.bottomMargin: 8
            Label {
                Layout.fillWidth: true
                text: qsTr("Cài đặt")
                textFormat: Text.PlainText
                font.family: Theme.current.fontFamily
                font.pixelSize: Theme.current.titleLarge.size
                font.weight: Theme.current.titleLarge.weight
                color: Theme.current.titleLarge.color
            }
            ListenButton {
                objectName: "settingsClose"
                iconName: "close"
                tip: qsTr("Đóng")
                implicitWidth: 40
                implicitHeight: 40
                onClicked: dialog.close(undefined)
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.current.divider }

        ComboBox {
            id: dropDown
            objectName: "settingsSectionDropDown"
            visible: !dialog.wide
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.topMargin: 8
            model: settingsState.navigation
            textRole: "label"
            valueRole: "index"
            currentIndex: settingsState.navigationIndex
            onActivated: (index) => { if (index >= 0) settingsState.selectSection(dropDown.valueAt(index)) }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            Rectangle {
                objectName: "settingsSideList"
                visible: dialog.wide
                Layout.preferredWidth: 208
                Layout.fillHeight: true
                color: Theme.current.scheme.surfaceContainerLow
                ColumnLayout {
                    anchors.fill: parent
                    anchors.margins: 8
                    spacing: 4
                    Repeater {
                        model: settingsState.navigation.map(e => ({index: e.index, label: e.label, icon: e.icon,
                                                                   s: settingsState}))
                        delegate: ItemDelegate {
                            id: entry
                            required property var modelData
                            readonly property bool current: entry.modelData.index === entry.modelData.s.section
                            objectName: "settingsNav_" + entry.modelData.index
                            Layout.fillWidth: true
                            highlighted: entry.current
                            leftPadding: 12
                            topPadding: 8
                            bottomPadding: 8
                            focusPolicy: Qt.TabFocus
                            onClicked: entry.modelData.s.selectSection(entry.modelData.index)
                            background: Rectangle {
                                radius: 10
                                color: entry.current ? Theme.current.colors.accentSoft
                                                     : entry.hovered ? Theme.current.colors.quoteFill : "transparent"
                            }
                            contentItem: RowLayout {
                                spacing: 12
                                HomeIcon {
                                    name: entry.modelData.icon
                                    size: 20
                                    color: entry.current ? Theme.current.colors.accent
                                                         : Theme.current.scheme.onSurfaceVariant
                                }
                                Label {
                                    Layout.fillWidth: true
                                    text: entry.modelData.label
                                    textFormat: Text.PlainText
                                    elide: Text.ElideRight
                                    font.family: Theme.current.fontFamily
                                    font.pixelSize: 13
                                    font.weight: entry.current ? Font.DemiBold : Font.Normal
                                    color: Theme.current.bodyLarge.color
                                }
                            }
                        }
                    }
                    Item { Layout.fillHeight: true }
                }
            }
            Rectangle {
                visible: dialog.wide
                Layout.fillHeight: true
                implicitWidth: 1
                color: Theme.current.divider
            }

            Flickable {
                id: pane
                objectName: "settingsPane"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                contentWidth: width
                contentHeight: sectionColumn.implicitHeight + 48
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

                ColumnLayout {
                    id: sectionColumn
                    x: 24
                    y: 24
                    width: pane.width - 48
                    spacing: 0
                    ProfileSection { visible: settingsState.section === 5; settings: settingsState }
                    AppearanceSection { visible: settingsState.section === 6; settings: settingsState }
                    NotificationsSection { visible: settingsState.section === 2; settings: settingsState }
                    PrivacySection { visible: settingsState.section === 1; settings: settingsState }
                    LockSection { visible: settingsState.section === 3; settings: settingsState }
                    ConnectionSection { visible: settingsState.section === 0; settings: settingsState }
                    UpdatesSection { visible: settingsState.section === 4; settings: settingsState }
                }
            }
        }

        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.current.divider }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            Layout.margins: 12
            spacing: 8
            DialogButton {
                objectName: "settingsCancel"
                text: qsTr("Hủy")
                onClicked: dialog.close(undefined)
            }
            DialogButton {
                objectName: "settingsSave"
                emphasised: true
                text: settingsState.saveLabel
                enabled: !settingsState.saving
                onClicked: settingsState.save()
            }
        }
    }
}
