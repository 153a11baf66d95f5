// The notifications section: desktop notices, call sounds with the ringtone chooser,
// message sound, start in the tray.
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
        title: qsTr("Thông báo")
        SwitchRow {
            objectName: "switch_notifications"
            title: qsTr("Hiện thông báo khi có tin mới")
            subtitle: qsTr("Chỉ hiện khi cửa sổ đang ẩn hoặc không được chọn")
            value: section.settings.flags["notifications"] === true
            onSwitched: (value) => section.settings.setFlag("notifications", value)
        }
        SwitchRow {
            objectName: "switch_callSounds"
            title: qsTr("Chuông cuộc gọi")
            subtitle: qsTr("Máy đổ chuông khi có người gọi tới, và phát tiếng chờ khi bạn gọi đi. Tắt đi thì cuộc gọi chỉ hiện trên màn hình.")
            listen: true
            value: section.settings.flags["callSounds"] === true
            onSwitched: (value) => section.settings.setFlag("callSounds", value)
            onListenClicked: section.settings.sounds.previewSound("sounds/ringtone.wav", 1.0)
        }
        ColumnLayout {
            objectName: "ringtoneChoices"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            spacing: 0
            Label {
                Layout.leftMargin: 8
                Layout.bottomMargin: 4
                text: qsTr("Âm chuông khi có người gọi tới")
                textFormat: Text.PlainText
                font.family: Theme.current.fontFamily
                font.pixelSize: Theme.current.bodySmall.size
                color: Theme.current.scheme.onSurfaceVariant
            }
            Repeater {
                model: section.settings.sounds.ringtones.map(r => ({label: r.label, value: r.value, selected: r.selected, s: section.settings}))
                delegate: RingtoneRow {
                    id: tune
                    required property var modelData
                    objectName: "ringtone_" + tune.modelData.value
                    label: tune.modelData.label
                    selected: tune.modelData.selected
                    onSelect: tune.modelData.s.sounds.chooseRingtone(tune.modelData.value)
                    onPreview: tune.modelData.s.sounds.previewRingtone(tune.modelData.value)
                }
            }
            RingtoneRow {
                objectName: "ringtoneFile"
                label: section.settings.sounds.fileRowLabel
                subtitle: section.settings.sounds.fileRowSubtitle
                selected: section.settings.sounds.fileRowSelected
                canPreview: section.settings.sounds.fileRowSelected
                extraIcon: "folder_open"
                extraTooltip: section.settings.sounds.fileRowTooltip
                onSelect: {
                    if (section.settings.sounds.fileRowSelected) section.settings.sounds.chooseRingtone(section.settings.sounds.draftRingtone)
                    else section.settings.sounds.pickRingtoneFile()
                }
                onPreview: section.settings.sounds.previewRingtone(section.settings.sounds.draftRingtone)
                onExtra: section.settings.sounds.pickRingtoneFile()
            }
            RowLayout {
                objectName: "ringtoneWarning"
                visible: section.settings.sounds.ringtoneWarning !== ""
                Layout.fillWidth: true
                Layout.topMargin: 4
                Layout.leftMargin: 8
                spacing: 6
                HomeIcon {
                    Layout.alignment: Qt.AlignTop
                    name: "info"
                    size: 18
                    color: Theme.current.scheme.error
                }
                Label {
                    objectName: "ringtoneWarningText"
                    Layout.fillWidth: true
                    text: section.settings.sounds.ringtoneWarning
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    lineHeight: 1.4
                    font.family: Theme.current.fontFamily
                    font.pixelSize: Theme.current.bodySmall.size
                    color: Theme.current.scheme.error
                }
            }
        }
        SwitchRow {
            objectName: "switch_messageSound"
            title: qsTr("Âm báo tin nhắn")
            subtitle: qsTr("Một tiếng ngắn khi có tin mới mà bạn không đang mở đúng cuộc trò chuyện đó. Không kêu khi đang gọi hoặc khi đã tắt thông báo.")
            listen: true
            value: section.settings.flags["messageSound"] === true
            onSwitched: (value) => section.settings.setFlag("messageSound", value)
            onListenClicked: section.settings.sounds.previewSound("sounds/message.wav", 0.5)
        }
        SwitchRow {
            objectName: "switch_startMinimised"
            title: qsTr("Mở app ở khay hệ thống")
            subtitle: qsTr("Khi khởi động, app chạy nền và không mở cửa sổ")
            value: section.settings.flags["startMinimised"] === true
            onSwitched: (value) => section.settings.setFlag("startMinimised", value)
        }
    }
}
