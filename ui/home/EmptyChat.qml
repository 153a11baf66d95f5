// The right-hand pane of the wide layout while no conversation is open.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

Rectangle {
    id: pane
    required property HomePageState homeState

    objectName: "emptyChat"
    // On the home page's canvas, which shows through.
    color: "transparent"

    Flickable {
        id: scroll
        anchors.fill: parent
        contentHeight: Math.max(height, column.implicitHeight + 48)
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        ColumnLayout {
            id: column
            width: Math.min(440, scroll.width - 48)
            anchors.horizontalCenter: parent.horizontalCenter
            y: Math.max(24, (scroll.height - implicitHeight) / 2)
            spacing: 0

            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                width: 88
                height: 88
                radius: 24
                color: Theme.colors.accentSoft
                HomeIcon {
                    anchors.centerIn: parent
                    name: "forum"
                    size: 44
                    color: Theme.colors.accent
                }
            }
            Label {
                Layout.fillWidth: true
                Layout.topMargin: 20
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: qsTr("Kết nối để cùng làm việc")
                textFormat: Text.PlainText
                font.family: Theme.current.fontFamily
                font.pixelSize: Theme.current.headlineSmall.size
                font.weight: Theme.current.headlineSmall.weight
                color: Theme.colors.ink
            }
            Label {
                Layout.fillWidth: true
                Layout.topMargin: 8
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: qsTr("Chọn một cuộc trò chuyện để bắt đầu. Trao đổi với đồng nghiệp, chia sẻ tài liệu và gọi nhau ngay trong Tessaro.")
                textFormat: Text.PlainText
                font.family: Theme.current.fontFamily
                font.pixelSize: 14
                lineHeight: 1.3
                color: Theme.colors.muted
            }
            Flow {
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 24
                Layout.maximumWidth: column.width
                spacing: 12
                PaneButton {
                    objectName: "emptyAddPerson"
                    text: qsTr("Thêm người")
                    iconName: "person_add"
                    filled: true
                    onClicked: pane.homeState.actions.addPerson()
                }
                PaneButton {
                    objectName: "emptyCreateGroup"
                    text: qsTr("Tạo nhóm")
                    iconName: "group_add"
                    outlined: true
                    leftPadding: 20
                    rightPadding: 20
                    onClicked: pane.homeState.actions.createGroup()
                }
            }
            HomeIcon {
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 40
                name: "lock"
                size: 18
                color: Theme.colors.muted
            }
            Label {
                Layout.fillWidth: true
                Layout.topMargin: 4
                horizontalAlignment: Text.AlignHCenter
                text: qsTr("Tin nhắn được mã hóa đầu cuối")
                textFormat: Text.PlainText
                font.family: Theme.current.fontFamily
                font.pixelSize: 12
                color: Theme.colors.muted
            }
            Label {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: qsTr("Trong mạng nội bộ hoặc qua Internet")
                textFormat: Text.PlainText
                font.family: Theme.current.fontFamily
                font.pixelSize: 12
                color: Theme.colors.muted
            }
        }
    }
}
