// One row of a people list (PersonListModel): the avatar with its presence dot, the title
// (with a suffix, icons and a role pill), the second line (with a direction icon), and at
// the end the two call buttons (compact and round, or plain icons), the "Tùy chọn" menu
// button or a tick box.
// All texts are plain text.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ItemDelegate {
    id: row
    required property int index
    required property string peerId
    required property string name
    required property string titleSuffix
    required property bool titleBold
    required property string titleIcon
    required property bool pinned
    required property bool muted
    required property string badge
    required property string subtitle
    required property string subtitleColor
    required property string leadingIcon
    required property string leadingIconColor
    required property var online
    required property int avatarRadius
    required property bool avatarTapToView
    required property bool calls
    required property bool plainCalls
    required property bool menu
    required property var menuItems
    required property bool tickable
    required property bool ticked
    required property bool inert

    // The list the row belongs to (the PersonListModel of its ListView): taps, calls, the
    // menu's items and choices go to it.
    readonly property var list: ListView.view ? ListView.view.model : null

    function openMenu() {
        while (popup.count > 0) popup.takeItem(0).destroy()
        const items = row.list ? row.list.menuItemsFor(row.peerId) : row.menuItems
        for (const entry of items) {
            const item = menuItemComponent.createObject(null, { text: entry.label,
                                                               objectName: "personMenuItem_" + entry.key })
            const key = entry.key
            item.triggered.connect(() => { if (row.list) row.list.chooseMenu(row.peerId, key) })
            popup.addItem(item)
        }
        popup.popup()
    }

    onClicked: { if (!row.inert && row.list) row.list.activate(row.peerId) }

    function colorOf(key) {
        switch (key) {
        case "accent": return Theme.current.colors.accent
        case "outline": return Theme.current.scheme.outline
        case "error": return Theme.current.scheme.error
        case "primary": return Theme.current.scheme.primary
        default: return Theme.current.colors.muted
        }
    }

    objectName: "personRow"
    width: ListView.view ? ListView.view.width : implicitWidth
    hoverEnabled: !inert
    enabled: true
    focusPolicy: inert ? Qt.NoFocus : Qt.TabFocus
    leftPadding: 12
    rightPadding: 4
    topPadding: 8
    bottomPadding: 8
    background: Rectangle {
        radius: 12
        color: row.hovered && !row.inert ? Theme.current.colors.quoteFill : "transparent"
    }

    contentItem: RowLayout {
        spacing: 12

        // The tick box, drawn here (the style's check mark is a cached picture).
        Rectangle {
            objectName: "personTick"
            visible: row.tickable
            implicitWidth: 20
            implicitHeight: 20
            radius: 3
            color: row.ticked ? Theme.current.colors.accent : "transparent"
            border.width: row.ticked ? 0 : 2
            border.color: Theme.current.colors.muted
            Label {
                anchors.centerIn: parent
                visible: row.ticked
                text: "check"
                font.family: "Material Icons"
                font.pixelSize: 16
                color: Theme.current.scheme.onPrimary
            }
        }

        PeerAvatar {
            Layout.alignment: Qt.AlignVCenter
            peerId: row.peerId
            name: row.name
            online: row.online
            radius: row.avatarRadius
            tapToView: row.avatarTapToView
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2

            RowLayout {
                Layout.fillWidth: true
                spacing: 0
                Label {
                    objectName: "personTitle"
                    // As wide as its whole text (measured apart, so a cut made while the row
                    // was still narrow is not kept), cut with an ellipsis when the row is
                    // narrower; the suffix and the icons stay right after it.
                    Layout.fillWidth: true
                    Layout.maximumWidth: Math.ceil(titleMetrics.advanceWidth) + 1
                    Layout.minimumWidth: 0
                    Layout.preferredWidth: Math.ceil(titleMetrics.advanceWidth) + 1
                    text: row.name
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.family: Theme.current.fontFamily
                    font.pixelSize: Theme.current.bodyLarge.size
                    font.weight: row.titleBold ? 700 : Theme.current.bodyLarge.weight
                    color: Theme.current.bodyLarge.color
                }
                // " (bạn)" and the like: never cut; the name gives way instead.
                Label {
                    objectName: "personTitleSuffix"
                    visible: row.titleSuffix !== ""
                    text: row.titleSuffix
                    textFormat: Text.PlainText
                    maximumLineCount: 1
                    font: titleMetrics.font
                    color: Theme.current.bodyLarge.color
                }
                Label {
                    visible: row.titleIcon !== ""
                    Layout.leftMargin: 6
                    text: row.titleIcon
                    font.family: "Material Icons"
                    font.pixelSize: 16
                    color: Theme.current.colors.muted
                }
                Label {
                    visible: row.pinned
                    Layout.leftMargin: 4
                    text: "push_pin"
                    font.family: "Material Icons"
                    font.pixelSize: 14
                    color: Theme.current.colors.muted
                }
                Label {
                    visible: row.muted
                    Layout.leftMargin: 4
                    text: "notifications_off"
                    font.family: "Material Icons"
                    font.pixelSize: 14
                    color: Theme.current.colors.muted
                }
                Label {
                    objectName: "personBadge"
                    visible: row.badge !== ""
                    Layout.leftMargin: 6
                    leftPadding: 7
                    rightPadding: 7
                    topPadding: 2
                    bottomPadding: 2
                    text: row.badge
                    textFormat: Text.PlainText
                    font.family: Theme.current.fontFamily
                    font.pixelSize: Theme.current.bodySmall.size
                    font.weight: Font.Medium
                    color: Theme.current.colors.accent
                    background: Rectangle {
                        radius: height / 2
                        color: Qt.rgba(Theme.current.colors.accent.r, Theme.current.colors.accent.g,
                                       Theme.current.colors.accent.b, 0.14)
                    }
                }
                Item { Layout.fillWidth: true }
            }

            RowLayout {
                Layout.fillWidth: true
                visible: row.subtitle !== ""
                spacing: 4
                Label {
                    visible: row.leadingIcon !== ""
                    text: row.leadingIcon
                    font.family: "Material Icons"
                    font.pixelSize: 14
                    color: row.colorOf(row.leadingIconColor)
                }
                Label {
                    objectName: "personSubtitle"
                    Layout.fillWidth: true
                    text: row.subtitle
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.family: Theme.current.fontFamily
                    font.pixelSize: Theme.current.bodySmall.size
                    color: row.colorOf(row.subtitleColor)
                }
            }
        }

        // The row's buttons, close together, so the name and the second line keep as much
        // of the sidebar's width as they can.
        Row {
            objectName: "personButtons"
            Layout.alignment: Qt.AlignVCenter
            Layout.leftMargin: -4
            spacing: 2
            visible: row.calls || row.menu

            CallRoundButton {
                objectName: "personCallAudio"
                visible: row.calls && !row.plainCalls
                anchors.verticalCenter: parent.verticalCenter
                iconName: "call"
                tip: qsTr("Gọi thoại")
                onClicked: { if (row.list) row.list.call(row.peerId, false) }
            }
            CallRoundButton {
                objectName: "personCallVideo"
                visible: row.calls && !row.plainCalls
                anchors.verticalCenter: parent.verticalCenter
                iconName: "videocam"
                tip: qsTr("Gọi video")
                onClicked: { if (row.list) row.list.call(row.peerId, true) }
            }

            HomeIconButton {
                objectName: "personPlainAudio"
                visible: row.calls && row.plainCalls
                anchors.verticalCenter: parent.verticalCenter
                implicitWidth: 36
                focusPolicy: Qt.TabFocus
                iconName: "call"
                label: qsTr("Gọi thoại")
                iconColor: Theme.current.scheme.onSurfaceVariant
                onClicked: { if (row.list) row.list.call(row.peerId, false) }
            }
            HomeIconButton {
                objectName: "personPlainVideo"
                visible: row.calls && row.plainCalls
                anchors.verticalCenter: parent.verticalCenter
                implicitWidth: 36
                focusPolicy: Qt.TabFocus
                iconName: "videocam"
                label: qsTr("Gọi video")
                iconColor: Theme.current.scheme.onSurfaceVariant
                onClicked: { if (row.list) row.list.call(row.peerId, true) }
            }

            ToolButton {
                objectName: "personMenu"
                visible: row.menu
                anchors.verticalCenter: parent.verticalCenter
                implicitWidth: 32
                implicitHeight: 40
                leftInset: 0
                rightInset: 0
                padding: 0
                focusPolicy: Qt.TabFocus
                ToolTip.visible: hovered
                ToolTip.text: qsTr("Tùy chọn")
                contentItem: Label {
                    text: "more_vert"
                    font.family: "Material Icons"
                    font.pixelSize: 20
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    color: Theme.current.colors.muted
                }
                onClicked: row.openMenu()
            }
        }
    }

    // The title's whole width, in the title's font.
    TextMetrics {
        id: titleMetrics
        font.family: Theme.current.fontFamily
        font.pixelSize: Theme.current.bodyLarge.size
        font.weight: row.titleBold ? 700 : Theme.current.bodyLarge.weight
        text: row.name
    }

    AppMenu {
        id: popup
        objectName: "personMenuPopup"
    }
    Component {
        id: menuItemComponent
        MenuItem { height: 48 }
    }
}
