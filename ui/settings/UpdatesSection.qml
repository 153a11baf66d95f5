// The updates section: the update address, the automatic check, the versions seen on the
// network and "Kiểm tra ngay".
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ColumnLayout {
    id: section
    required property SettingsDialogState settings
    Layout.fillWidth: true
    spacing: 0

    SectionBlock {
        title: qsTr("Cập nhật")
        description: qsTr("App có thể tự kiểm tra bản mới từ địa chỉ do đơn vị công bố. Tệp tải về được đối chiếu mã kiểm tra trước khi chạy.")
        SettingsField {
            objectName: "updateUrlField"
            Layout.fillWidth: true
            label: qsTr("Địa chỉ kiểm tra bản mới")
            placeholderText: qsTr("vd: https://phanmem.coquan.vn/tessaro/update.json")
            text: section.settings.updates.updateUrl
            onTextEdited: section.settings.updates.updateUrl = text
        }
        SwitchRow {
            objectName: "switch_autoCheckUpdates"
            Layout.topMargin: 4
            title: qsTr("Tự kiểm tra khi mở app")
            value: section.settings.flags["autoCheckUpdates"] === true
            onSwitched: (value) => section.settings.setFlag("autoCheckUpdates", value)
        }
        ColumnLayout {
            objectName: "versionsAround"
            visible: section.settings.updates.versions.length > 0
            Layout.fillWidth: true
            Layout.topMargin: 6
            Layout.leftMargin: 8
            spacing: 2
            Label {
                text: qsTr("Phiên bản trên các máy khác trong mạng:")
                textFormat: Text.PlainText
                font.family: Theme.current.fontFamily
                font.pixelSize: Theme.current.bodySmall.size
                color: Theme.current.colors.muted
            }
            Repeater {
                model: section.settings.updates.versions
                delegate: RowLayout {
                    id: versionRow
                    required property var modelData
                    objectName: "version_" + (versionRow.modelData.current ? "current" : "other")
                    spacing: 6
                    HomeIcon {
                        name: versionRow.modelData.current ? "check_circle" : "info"
                        size: 14
                        color: versionRow.modelData.current ? Theme.current.colors.accent : Theme.current.colors.muted
                    }
                    Label {
                        text: versionRow.modelData.text
                        textFormat: Text.PlainText
                        font.family: Theme.current.fontFamily
                        font.pixelSize: Theme.current.bodySmall.size
                        color: Theme.current.bodyMedium.color
                    }
                }
            }
        }
        TextIconButton {
            objectName: "checkNow"
            Layout.topMargin: 6
            iconName: "system_update"
            text: qsTr("Kiểm tra ngay")
            onClicked: section.settings.updates.checkNow()
        }
    }
}
