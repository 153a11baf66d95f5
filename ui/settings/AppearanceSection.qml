// The appearance section: the three theme radios; a choice applies at once.
import QtQuick
import QtQuick.Layouts
import Tessaro

ColumnLayout {
    id: section
    required property SettingsDialogState settings
    Layout.fillWidth: true
    spacing: 0

    SectionBlock {
        title: qsTr("Giao diện")
        description: qsTr("Sáng là nền trắng với màu xanh lá. Tối là nền xanh đen với màu xanh ngọc, dịu mắt khi làm việc ban đêm. Đổi là thấy ngay, không cần mở lại ứng dụng.")
        Repeater {
            model: [
                {value: "system", title: qsTr("Theo hệ thống"), subtitle: qsTr("Sáng hay tối theo cài đặt của máy"), s: section.settings},
                {value: "light", title: qsTr("Sáng"), subtitle: "", s: section.settings},
                {value: "dark", title: qsTr("Tối"), subtitle: "", s: section.settings}
            ]
            delegate: RadioRow {
                id: choice
                required property var modelData
                objectName: "theme_" + choice.modelData.value
                title: choice.modelData.title
                subtitle: choice.modelData.subtitle
                selected: choice.modelData.s.themeMode === choice.modelData.value
                onChosen: choice.modelData.s.setThemeMode(choice.modelData.value)
            }
        }
    }
}
