// The first-run welcome: three points and a note on error reports; only its two buttons
// close it ("Để sau": false, "Đặt tên và ảnh": true).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ModalDialog {
    id: dialog
    objectName: "welcomeDialog"
    title: qsTr("Chào mừng đến Tessaro")
    dismissible: false
    maximumWidth: 520

    Repeater {
        model: [
            {icon: "wifi_tethering", title: qsTr("Nói chuyện thẳng với nhau"),
             text: qsTr("Các máy trong cùng mạng cơ quan tự tìm thấy nhau và gửi thẳng cho nhau. Khác mạng thì đi qua máy trung chuyển bảo mật, nội dung vẫn được mã hóa hai đầu.")},
            {icon: "lock", title: qsTr("Tin nhắn được mã hóa"),
             text: qsTr("Mỗi máy có một mã định danh riêng. So mã với người kia để chắc chắn đúng người.")},
            {icon: "badge", title: qsTr("Đặt tên cho dễ nhận ra"),
             text: qsTr("Đồng nghiệp sẽ thấy tên và ảnh đại diện của bạn.")}
        ]
        delegate: RowLayout {
            id: point
            required property var modelData
            Layout.fillWidth: true
            Layout.bottomMargin: 14
            spacing: 14
            HomeIcon {
                Layout.alignment: Qt.AlignTop
                name: point.modelData.icon
                color: Theme.current.scheme.primary
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    Layout.fillWidth: true
                    text: point.modelData.title
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.family: Theme.current.fontFamily
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                    color: Theme.current.scheme.onSurface
                }
                Label {
                    Layout.fillWidth: true
                    text: point.modelData.text
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.family: Theme.current.fontFamily
                    font.pixelSize: 13
                    color: Theme.current.scheme.onSurfaceVariant
                }
            }
        }
    }
    Label {
        objectName: "welcomeFootnote"
        Layout.fillWidth: true
        Layout.topMargin: 4
        text: qsTr("Khi ứng dụng gặp lỗi, nó gửi về Dorvik loại lỗi và vị trí trong mã để sửa. Không gửi tin nhắn, tên người hay tên tệp. Tắt được trong Cài đặt.")
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: Theme.current.fontFamily
        font.pixelSize: 11
        color: Theme.current.scheme.onSurfaceVariant
    }

    buttons: [
        DialogButton {
            objectName: "welcomeLater"
            text: qsTr("Để sau")
            onClicked: dialog.close(false)
        },
        DialogButton {
            objectName: "welcomeName"
            emphasised: true
            text: qsTr("Đặt tên và ảnh")
            onClicked: dialog.close(true)
        }
    ]
}
