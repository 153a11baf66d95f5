// The conversation's header: back button, avatar, title and subtitle, the call buttons and
// the search and details buttons (folded into one menu when compact with calls).
import QtQuick
import QtQuick.Controls
import Tessaro

Rectangle {
    id: header
    required property ChatViewState chatState
    readonly property bool compact: chatState.header.compact
    readonly property var callStyle: compact ? Theme.compactCallButton : Theme.callButton

    objectName: "chatHeader"
    implicitHeight: row.height + 16
    height: implicitHeight
    color: Theme.current.scheme.surface

    Row {
        id: row
        x: header.compact ? 2 : 8
        y: 8
        width: header.width - 2 * x
        spacing: 0

        HomeIconButton {
            objectName: "chatBack"
            visible: header.chatState.header.showBack
            anchors.verticalCenter: parent.verticalCenter
            iconName: "arrow_back"
            label: qsTr("Quay lại")
            onClicked: header.chatState.header.back()
        }
        Item { visible: !header.chatState.header.showBack; width: 8; height: 1 }

        Item {
            id: avatarBox
            anchors.verticalCenter: parent.verticalCenter
            width: 2 * radius
            height: 2 * radius
            readonly property real radius: header.compact ? 18 : 21
            CloudAvatar {
                visible: header.chatState.header.avatarKind === "cloud"
                radius: avatarBox.radius
            }
            GroupAvatar {
                visible: header.chatState.header.avatarKind === "group"
                groupId: header.chatState.header.groupId
                radius: avatarBox.radius
            }
            PeerAvatar {
                visible: header.chatState.header.avatarKind === "peer"
                peerId: header.chatState.header.peerId
                name: header.chatState.header.title
                online: header.chatState.header.online
                radius: avatarBox.radius
            }
            TapHandler { onTapped: header.chatState.details.open() }
        }
        Item { width: header.compact ? 8 : 10; height: 1 }

        Column {
            id: titles
            anchors.verticalCenter: parent.verticalCenter
            width: row.width - x - buttons.width
            Text {
                objectName: "chatTitle"
                width: parent.width
                text: header.chatState.header.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.family: header.Theme.current.fontFamily
                font.pixelSize: header.Theme.current.titleMedium.size
                font.weight: Font.DemiBold
                color: header.Theme.colors.ink
            }
            Text {
                objectName: "chatSubtitle"
                width: parent.width
                text: header.chatState.header.subtitle
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                elide: Text.ElideRight
                maximumLineCount: header.chatState.header.subtitleLines
                font.family: header.Theme.current.fontFamily
                font.pixelSize: 12
                color: header.Theme.colors.muted
            }
            TapHandler { onTapped: header.chatState.details.open() }
        }

        Row {
            id: buttons
            anchors.verticalCenter: parent.verticalCenter
            spacing: 0
            Row {
                visible: header.chatState.header.showCalls
                spacing: 8
                rightPadding: 4
                ChatCallButton {
                    objectName: "voiceCall"
                    styleSet: header.callStyle
                    iconName: "call"
                    label: header.chatState.header.voiceTip
                    enabled: header.chatState.header.callsEnabled
                    onClicked: header.chatState.header.callPressed(false)
                }
                ChatCallButton {
                    objectName: "videoCall"
                    styleSet: header.callStyle
                    iconName: "videocam"
                    label: header.chatState.header.videoTip
                    enabled: header.chatState.header.callsEnabled
                    onClicked: header.chatState.header.callPressed(true)
                }
            }
            HomeIconButton {
                objectName: "searchButton"
                visible: !header.chatState.header.foldMenu
                iconName: "search"
                label: qsTr("Tìm trong cuộc trò chuyện")
                onClicked: header.chatState.search.show()
            }
            HomeIconButton {
                objectName: "detailsButton"
                visible: !header.chatState.header.foldMenu
                iconName: "view_sidebar"
                label: qsTr("Thông tin cuộc trò chuyện")
                onClicked: header.chatState.details.open()
            }
            HomeIconButton {
                id: overflow
                objectName: "headerOverflow"
                visible: header.chatState.header.foldMenu
                iconName: "more_vert"
                label: qsTr("Tìm kiếm và thông tin")
                onClicked: overflowMenu.popup(overflow, 0, overflow.height)
                AppMenu {
                    id: overflowMenu
                    objectName: "headerMenu"
                    MenuItem {
                        text: qsTr("Tìm trong cuộc trò chuyện")
                        onTriggered: header.chatState.search.show()
                    }
                    MenuItem {
                        text: qsTr("Thông tin cuộc trò chuyện")
                        onTriggered: header.chatState.details.open()
                    }
                }
            }
        }
    }
}
