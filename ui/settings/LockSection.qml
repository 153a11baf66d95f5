// The lock section: the password row, "Bỏ mật khẩu" and the recovery-code row while a
// password is set, the auto-lock drop-down and the hide switch.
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
        title: qsTr("Bảo mật")
        description: qsTr("Đặt mật khẩu để người khác ngồi vào máy không đọc được tin nhắn. App vẫn chạy nền và vẫn nhận tin khi đang khóa.")
        SettingsRow {
            objectName: "lockPassword"
            iconName: section.settings.lock.passwordSet ? "lock" : "lock_open"
            title: section.settings.lock.passwordSet ? qsTr("Đang bật mật khẩu mở app") : qsTr("Chưa đặt mật khẩu")
            subtitle: section.settings.lock.passwordSet ? qsTr("Bấm để đổi mật khẩu") : qsTr("Bấm để đặt mật khẩu")
            onClicked: section.settings.lock.changePassword()
        }
        SettingsRow {
            objectName: "lockRemove"
            visible: section.settings.lock.passwordSet
            iconName: "lock_reset"
            title: qsTr("Bỏ mật khẩu")
            onClicked: section.settings.lock.removePassword()
        }
        SettingsRow {
            objectName: "lockRecovery"
            visible: section.settings.lock.passwordSet
            iconName: "key"
            title: section.settings.lock.recoveryTitle
            subtitle: section.settings.lock.recoverySubtitle
            onClicked: section.settings.lock.createRecoveryCode()
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 8
            Layout.topMargin: 4
            spacing: 12
            Label {
                Layout.fillWidth: true
                text: qsTr("Tự khóa sau")
                textFormat: Text.PlainText
                font.family: Theme.current.fontFamily
                font.pixelSize: Theme.current.bodyLarge.size
                color: Theme.current.bodyLarge.color
            }
            ComboBox {
                id: autoLock
                objectName: "lockAutoLock"
                Layout.preferredWidth: 180
                model: section.settings.lock.autoLockLabels
                currentIndex: section.settings.lock.autoLockIndex
                onActivated: (index) => section.settings.lock.chooseAutoLock(index)
            }
        }
        SwitchRow {
            objectName: "switch_lockWhenHidden"
            title: qsTr("Khóa ngay khi thu xuống khay")
            subtitle: qsTr("Không chờ hết thời gian rảnh ở trên")
            value: section.settings.flags["lockWhenHidden"] === true
            onSwitched: (value) => section.settings.setFlag("lockWhenHidden", value)
        }
    }
}
