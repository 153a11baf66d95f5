// The connection section: the relay switch, the live status with advice (and the
// technical details of a failure), and the own relay server's fields behind a collapsed
// "Nâng cao" block.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ColumnLayout {
    id: section
    required property SettingsDialogState settings
    property bool advancedOpen: false
    readonly property color statusColor: section.settings.connection.bridgeState === 2 ? Theme.current.colors.accent
                                                                            : Theme.current.colors.muted
    Layout.fillWidth: true
    spacing: 0

    SectionBlock {
        title: qsTr("Kết nối khi ra khỏi cơ quan")
        description: qsTr("Trong cùng mạng nội bộ, các máy luôn nối thẳng với nhau. Khi ở mạng khác, app đi qua máy trung chuyển bảo mật. Toàn bộ dữ liệu được mã hóa hai đầu (end-to-end), máy trung chuyển không thể đọc được nội dung.")
        SwitchRow {
            objectName: "switch_bridgeEnabled"
            title: qsTr("Dùng máy trung chuyển bảo mật (Khuyên dùng)")
            subtitle: qsTr("Tự động kết nối an toàn khi các máy khác mạng hoặc dùng 4G/Internet")
            value: section.settings.connection.bridgeEnabled
            onSwitched: (value) => { section.settings.connection.bridgeEnabled = value }
        }
        RowLayout {
            objectName: "bridgeStatusRow"
            Layout.fillWidth: true
            Layout.topMargin: 6
            Layout.leftMargin: 8
            spacing: 6
            HomeIcon {
                objectName: "bridgeStatusIcon"
                name: section.settings.connection.bridgeState === 2 ? "verified_user"
                                                         : section.settings.connection.bridgeState === 1 ? "sync" : "info"
                size: 18
                color: section.statusColor
            }
            Label {
                objectName: "bridgeStatus"
                Layout.fillWidth: true
                text: section.settings.connection.bridgeStatus
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.family: Theme.current.fontFamily
                font.pixelSize: Theme.current.bodySmall.size
                color: section.statusColor
            }
        }
        TechnicalDetails {
            objectName: "bridgeDetails"
            visible: section.settings.connection.bridgeDetails !== ""
            Layout.fillWidth: true
            Layout.leftMargin: 8
            details: section.settings.connection.bridgeDetails
        }
        Item { Layout.preferredHeight: 10 }
        AbstractButton {
            id: advancedHeader
            objectName: "bridgeAdvanced"
            Layout.fillWidth: true
            padding: 8
            hoverEnabled: true
            onClicked: section.advancedOpen = !section.advancedOpen
            background: Rectangle {
                radius: 8
                color: advancedHeader.hovered ? Theme.current.colors.quoteFill : "transparent"
            }
            contentItem: RowLayout {
                spacing: 6
                Label {
                    Layout.fillWidth: true
                    text: qsTr("Máy trung chuyển riêng (Nâng cao)")
                    textFormat: Text.PlainText
                    font.family: Theme.current.fontFamily
                    font.pixelSize: Theme.current.bodyMedium.size
                    color: Theme.current.colors.muted
                }
                HomeIcon {
                    name: section.advancedOpen ? "expand_less" : "expand_more"
                    size: 20
                    color: Theme.current.colors.muted
                }
            }
        }
        ColumnLayout {
            objectName: "bridgeAdvancedContent"
            visible: section.advancedOpen
            Layout.fillWidth: true
            Layout.topMargin: 8
            Layout.bottomMargin: 4
            spacing: 0
            ItemDelegate {
                id: ownServer
                objectName: "customServerRow"
                Layout.fillWidth: true
                leftPadding: 0
                topPadding: 2
                bottomPadding: 2
                onClicked: section.settings.connection.customServer = !section.settings.connection.customServer
                background: Rectangle {
                    radius: 8
                    color: ownServer.hovered ? Theme.current.colors.quoteFill : "transparent"
                }
                contentItem: RowLayout {
                    spacing: 4
                    CheckBox {
                        objectName: "customServerBox"
                        Layout.alignment: Qt.AlignTop
                        checked: section.settings.connection.customServer
                        focusPolicy: Qt.TabFocus
                        onToggled: section.settings.connection.customServer = checked
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            Layout.fillWidth: true
                            text: qsTr("Dùng máy trung chuyển riêng của đơn vị")
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            font.family: Theme.current.fontFamily
                            font.pixelSize: Theme.current.bodyLarge.size
                            color: Theme.current.bodyLarge.color
                        }
                        Label {
                            Layout.fillWidth: true
                            text: qsTr("Chỉ bật khi cơ quan tự dựng máy trung chuyển riêng")
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            font.family: Theme.current.fontFamily
                            font.pixelSize: Theme.current.bodySmall.size
                            color: Theme.current.colors.muted
                        }
                    }
                }
            }
            ColumnLayout {
                objectName: "customServerFields"
                visible: section.settings.connection.customServer
                Layout.fillWidth: true
                Layout.topMargin: 4
                spacing: 8
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    SettingsField {
                        objectName: "hostField"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 3
                        Layout.alignment: Qt.AlignTop
                        enabled: section.settings.connection.bridgeEnabled
                        label: qsTr("Địa chỉ máy trung chuyển riêng")
                        placeholderText: qsTr("vd: 192.168.1.100 hoặc domain riêng")
                        text: section.settings.connection.host
                        onTextEdited: section.settings.connection.host = text
                    }
                    SettingsField {
                        objectName: "portField"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        Layout.alignment: Qt.AlignTop
                        enabled: section.settings.connection.bridgeEnabled
                        label: qsTr("Cổng")
                        inputMethodHints: Qt.ImhDigitsOnly
                        text: section.settings.connection.port
                        onTextEdited: section.settings.connection.port = text
                    }
                }
                SettingsField {
                    objectName: "tokenField"
                    Layout.fillWidth: true
                    enabled: section.settings.connection.bridgeEnabled
                    label: qsTr("Mã đơn vị (nếu máy trung chuyển riêng yêu cầu)")
                    // The unit code is the relay's access token: never shown in clear.
                    echoMode: TextInput.Password
                    text: section.settings.connection.token
                    onTextEdited: section.settings.connection.token = text
                }
            }
        }
    }
}
