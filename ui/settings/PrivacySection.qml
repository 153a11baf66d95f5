// The privacy section: the reach rule and the block list, then four switches of the draft.
import QtQuick
import QtQuick.Layouts
import Tessaro

ColumnLayout {
    id: section
    required property SettingsDialogState settings
    Layout.fillWidth: true
    spacing: 0

    SectionBlock {
        title: qsTr("Riêng tư")
        description: qsTr("Trong mạng cơ quan, các máy nhìn thấy nhau và nhắn được cho nhau ngay. Từ Internet thì phải có mã định danh của bạn mới gọi tới được, và mặc định chỉ người quen được gọi và báo tin mới. Tin của người lạ được lưu yên lặng để bạn tự xem.")
        PrivacySettings {
            objectName: "privacySettings"
            node: section.settings.node
            reach: section.settings.reach
            onReachChosen: (rule) => { section.settings.reach = rule }
        }
        Item {
            Layout.fillWidth: true
            implicitHeight: 24
            Rectangle {
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width
                height: 1
                color: Theme.current.divider
            }
        }
        Repeater {
            model: [
                {key: "autoAcceptFiles", s: section.settings, title: qsTr("Tự động nhận tệp từ người trong danh bạ"),
                 subtitle: qsTr("Ảnh và tệp của người đã có trong danh bạ tự về máy, không phải bấm Nhận tệp. Người lạ thì vẫn phải bấm. Tệp lớn hơn 200 MB trong mạng nội bộ, hoặc 25 MB khi đi qua Internet, cũng vẫn hỏi, để không tốn dung lượng máy và dung lượng 4G.")},
                {key: "sendErrorReports", s: section.settings, title: qsTr("Gửi báo cáo lỗi"),
                 subtitle: qsTr("Khi ứng dụng gặp lỗi, gửi về Dorvik loại lỗi, vị trí trong mã, phiên bản và hệ điều hành để sửa mà không cần bạn báo. Không gửi tin nhắn, tên người, tên tệp hay mã định danh của ai.")},
                {key: "sendReadReceipts", s: section.settings, title: qsTr("Báo \"Đã xem\""),
                 subtitle: qsTr("Trong trò chuyện riêng, người gửi thấy hai dấu tích xanh khi bạn mở tin của họ. Tắt đi thì máy này không báo nữa: họ chỉ thấy \"Đã nhận\" và không biết bạn đã đọc hay chưa.")},
                {key: "sendTyping", s: section.settings, title: qsTr("Báo \"đang soạn tin…\""),
                 subtitle: qsTr("Người kia thấy ba dấu chấm khi bạn đang gõ. Tắt đi thì họ không thấy nữa; bạn vẫn thấy khi họ gõ.")}
            ]
            delegate: SwitchRow {
                id: toggle
                required property var modelData
                objectName: "switch_" + toggle.modelData.key
                title: toggle.modelData.title
                subtitle: toggle.modelData.subtitle
                value: toggle.modelData.s.flags[toggle.modelData.key] === true
                onSwitched: (value) => toggle.modelData.s.setFlag(toggle.modelData.key, value)
            }
        }
    }
}
