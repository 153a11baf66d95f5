// One row of the sidebar's list: the own notes, a conversation, a message-search hit, the
// hits' label or the empty-list message. Names and texts are shown as plain text.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ItemDelegate {
    id: row
    required property string kind
    required property string key
    required property string title
    required property string subtitle
    required property bool italic
    required property string time
    required property int unread
    required property int mentions
    required property string mentionTooltip
    required property bool pinned
    required property bool muted
    required property bool group
    required property bool cloud
    required property bool online
    required property bool selected
    required property string place

    readonly property bool tile: kind === "cloud" || kind === "conversation" || kind === "hit"
    readonly property bool dense: kind === "hit"

    objectName: "row_" + kind + (key !== "" ? "_" + key : "")
    padding: 0
    hoverEnabled: tile
    enabled: true
    implicitHeight: tile ? (dense ? 60 : 68) : messageLabel.implicitHeight + 16
    highlighted: selected

    background: Rectangle {
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        radius: 12
        visible: row.tile
        color: row.highlighted ? Theme.current.scheme.secondaryContainer
                               : row.hovered ? Theme.current.scheme.surfaceContainerHigh : "transparent"
    }

    onClicked: if (row.tile) HomeActions.open(row, row.key)
    onPressAndHold: row.openMenu(row.width / 2, row.height / 2)

    function openMenu(x, y) {
        if (row.kind !== "conversation") return
        const p = row.mapToItem(null, x, y)
        HomeActions.menu(row, row.key, p.x, p.y)
    }

    // The secondary button opens the menu and nothing else: this area takes the press, so
    // the row never sees it as a click that opens the conversation and marks it read.
    MouseArea {
        objectName: "rowSecondary"
        anchors.fill: parent
        z: 1
        acceptedButtons: Qt.RightButton
        enabled: row.kind === "conversation"
        onClicked: (mouse) => row.openMenu(mouse.x, mouse.y)
    }

    // The empty-list message inside the list, and the hits' label.
    Label {
        id: messageLabel
        visible: !row.tile
        x: 16
        y: 8
        width: parent.width - 32
        text: row.title
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: Theme.current.fontFamily
        font.pixelSize: row.kind === "hitsLabel" ? 12 : Theme.current.bodySmall.size
        font.weight: row.kind === "hitsLabel" ? Font.Medium : Font.Normal
        color: Theme.current.scheme.onSurfaceVariant
    }

    contentItem: Item {

        RowLayout {
            visible: row.tile
            anchors.fill: parent
            anchors.leftMargin: 20
            anchors.rightMargin: 20
            spacing: 12

            Item {
                Layout.preferredWidth: row.dense ? 32 : 40
                Layout.preferredHeight: row.dense ? 32 : 40
                CloudAvatar {
                    visible: row.cloud
                    radius: row.dense ? 16 : 20
                }
                GroupAvatar {
                    visible: !row.cloud && row.group
                    groupId: row.group ? row.key : ""
                    radius: row.dense ? 16 : 20
                }
                PeerAvatar {
                    visible: !row.cloud && !row.group
                    peerId: !row.cloud && !row.group ? row.key : ""
                    name: row.dense ? row.place : row.title
                    online: row.kind === "conversation" ? row.online : null
                    radius: row.dense ? 16 : 20
                    tapToView: false
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 4
                    Label {
                        objectName: "rowTitle"
                        Layout.fillWidth: true
                        text: row.title
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.family: Theme.current.fontFamily
                        font.pixelSize: row.dense ? 12 : 14
                        font.weight: row.dense ? Font.Normal : row.unread > 0 ? Font.Bold : Font.Medium
                        color: row.dense ? Theme.current.scheme.onSurfaceVariant : Theme.current.scheme.onSurface
                    }
                    HomeIcon {
                        visible: row.pinned
                        name: "push_pin"
                        size: 14
                        color: Theme.current.scheme.onSurfaceVariant
                    }
                    HomeIcon {
                        visible: row.muted
                        name: "notifications_off"
                        size: 14
                        color: Theme.current.scheme.onSurfaceVariant
                    }
                }
                Label {
                    objectName: "rowSubtitle"
                    Layout.fillWidth: true
                    text: row.subtitle
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    wrapMode: row.kind === "conversation" ? Text.NoWrap : Text.Wrap
                    maximumLineCount: row.kind === "conversation" ? 1 : 2
                    font.family: Theme.current.fontFamily
                    font.pixelSize: row.cloud ? 12 : 13
                    font.italic: row.italic
                    color: row.italic ? Theme.colors.accent
                                      : row.dense ? Theme.current.scheme.onSurface : Theme.current.scheme.onSurfaceVariant
                }
            }

            ColumnLayout {
                visible: !row.dense
                Layout.alignment: Qt.AlignVCenter
                spacing: 4
                Label {
                    objectName: "rowTime"
                    Layout.alignment: Qt.AlignRight
                    visible: row.time !== ""
                    text: row.time
                    textFormat: Text.PlainText
                    font.family: Theme.current.fontFamily
                    font.pixelSize: 11
                    color: row.unread > 0 ? Theme.current.scheme.primary : Theme.current.scheme.onSurfaceVariant
                }
                Row {
                    Layout.alignment: Qt.AlignRight
                    spacing: 4
                    visible: row.unread > 0 || row.mentions > 0
                    HomeBadge {
                        objectName: "mentionBadge"
                        text: row.mentions > 0 ? "@" : ""
                        bold: true
                        fill: Theme.current.scheme.primary
                        ink: Theme.current.scheme.onPrimary
                        tooltip: row.mentionTooltip
                    }
                    HomeBadge {
                        objectName: "unreadBadge"
                        text: row.unread > 0 ? String(row.unread) : ""
                    }
                }
            }
        }
    }
}
