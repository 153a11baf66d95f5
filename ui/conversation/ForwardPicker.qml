// forward_picker::showForwardPicker: the title with its close button, the message as a
// quote, the filter "Tìm người hoặc nhóm", one row per target passing it (avatar, title,
// subtitle, tick box; a tap ticks or unticks), or the empty text; the bottom bar with
// the count, "Hủy" and "Chuyển tiếp".
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ModalDialog {
    id: dialog
    required property ForwardPickerModel vm
    readonly property real side: vm.sideMargin(dialog.Window.width)
    readonly property real boxWidth: Math.max(0, Math.min(440, dialog.width - 2 * side))
    readonly property real boxHeight: Math.max(0, Math.min(620, dialog.height - 48))
    objectName: "forwardPicker"
    scrollable: false
    padding: 0
    margin: side
    verticalMargin: 24
    maximumWidth: boxWidth
    minimumWidth: boxWidth
    maximumHeight: boxHeight
    minimumHeight: boxHeight
    Component.onCompleted: cardItem.clip = true

    RowLayout {
        Layout.fillWidth: true
        Layout.leftMargin: 20
        Layout.rightMargin: 8
        Layout.topMargin: 12
        spacing: 8
        Label {
            objectName: "forwardTitle"
            Layout.fillWidth: true
            text: qsTr("Chuyển tiếp tin nhắn")
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.family: Theme.current.fontFamily
            font.pixelSize: Theme.current.titleLarge.size
            font.weight: Theme.current.titleLarge.weight
            color: Theme.current.titleLarge.color
        }
        HomeIconButton {
            objectName: "forwardClose"
            iconName: "close"
            label: qsTr("Đóng")
            focusPolicy: Qt.TabFocus
            onClicked: dialog.close(undefined)
        }
    }

    QuoteBlock {
        objectName: "forwardQuote"
        Layout.leftMargin: 20
        Layout.topMargin: 4
        Layout.alignment: Qt.AlignLeft
        maxWidth: dialog.boxWidth - 40
        snippet: dialog.vm.snippet
    }

    TextField {
        id: filterField
        cursorDelegate: Caret {}
        objectName: "forwardFilter"
        Layout.fillWidth: true
        Layout.leftMargin: 20
        Layout.rightMargin: 20
        Layout.topMargin: 12
        focus: dialog.vm.takesFocus(dialog.Window.width)
        placeholderText: qsTr("Tìm người hoặc nhóm")
        placeholderTextColor: Theme.current.colors.muted
        leftPadding: 36
        color: Theme.current.scheme.onSurface
        font.family: Theme.current.fontFamily
        font.pixelSize: Theme.current.bodyMedium.size
        onTextChanged: dialog.vm.filter = text
        HomeIcon {
            anchors.left: parent.left
            anchors.leftMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            name: "search"
            size: 20
            color: Theme.current.colors.muted
        }
    }

    ListView {
        id: list
        objectName: "forwardList"
        readonly property ForwardPickerModel picker: dialog.vm
        visible: dialog.vm.rowModel.count > 0
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.topMargin: 8
        Layout.leftMargin: 8
        Layout.rightMargin: 8
        clip: true
        // Changed in place: a tick or the filter leaves the list where the user scrolled it.
        model: dialog.vm.rowModel
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        delegate: Rectangle {
            id: row
            required property string target
            required property string title
            required property string subtitle
            required property bool isGroup
            required property bool isSelf
            required property bool selected
            objectName: "forwardRow"
            width: ListView.view.width
            height: 60
            radius: 12
            color: tap.containsMouse ? Theme.current.colors.quoteFill : "transparent"
            MouseArea {
                id: tap
                anchors.fill: parent
                hoverEnabled: true
                // qmllint disable type
                onClicked: row.ListView.view.picker.toggle(row.target)
                // qmllint enable type
            }
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 12
                spacing: 12
                ConversationAvatar {
                    kind: row.isSelf ? "cloud" : row.isGroup ? "group" : "peer"
                    conversationId: row.target
                    name: row.title
                    radius: 20
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        objectName: "forwardRowTitle"
                        Layout.fillWidth: true
                        text: row.title
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.family: Theme.current.fontFamily
                        font.pixelSize: Theme.current.bodyLarge.size
                        color: Theme.current.colors.ink
                    }
                    Label {
                        visible: row.subtitle !== ""
                        Layout.fillWidth: true
                        text: row.subtitle
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.family: Theme.current.fontFamily
                        font.pixelSize: Theme.current.bodySmall.size
                        color: Theme.current.colors.muted
                    }
                }
                Rectangle {
                    objectName: "forwardTick"
                    readonly property bool ticked: row.selected
                    width: 20
                    height: 20
                    radius: 4
                    color: ticked ? Theme.current.colors.action : "transparent"
                    border.width: ticked ? 0 : 2
                    border.color: Theme.current.colors.muted
                    HomeIcon {
                        visible: parent.ticked
                        anchors.centerIn: parent
                        name: "check"
                        size: 16
                        color: Theme.current.colors.onAction
                    }
                }
            }
        }
    }

    Label {
        objectName: "forwardEmpty"
        visible: dialog.vm.rowModel.count === 0
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.leftMargin: 20
        Layout.rightMargin: 20
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        text: dialog.vm.emptyText
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: Theme.current.fontFamily
        font.pixelSize: Theme.current.bodySmall.size
        color: Theme.current.colors.muted
    }

    Rectangle {
        Layout.fillWidth: true
        height: 1
        color: Theme.current.divider
    }
    RowLayout {
        Layout.fillWidth: true
        Layout.leftMargin: 20
        Layout.rightMargin: 12
        Layout.topMargin: 8
        Layout.bottomMargin: 8
        spacing: 8
        Label {
            objectName: "forwardCount"
            Layout.fillWidth: true
            text: dialog.vm.selectionText
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.family: Theme.current.fontFamily
            font.pixelSize: Theme.current.bodyMedium.size
            color: Theme.current.colors.muted
        }
        DialogButton {
            objectName: "forwardCancel"
            text: qsTr("Hủy")
            onClicked: dialog.close(undefined)
        }
        Button {
            id: send
            objectName: "forwardSend"
            enabled: dialog.vm.canForward
            focusPolicy: Qt.TabFocus
            leftPadding: 16
            rightPadding: 16
            topPadding: 10
            bottomPadding: 10
            leftInset: 0
            rightInset: 0
            topInset: 0
            bottomInset: 0
            onClicked: dialog.close(dialog.vm.result())
            contentItem: RowLayout {
                spacing: 6
                opacity: send.enabled ? 1 : 0.5
                HomeIcon {
                    name: "forward"
                    size: 18
                    color: Theme.current.filledButton.foreground
                }
                Label {
                    text: qsTr("Chuyển tiếp")
                    textFormat: Text.PlainText
                    font.family: Theme.current.fontFamily
                    font.pixelSize: Theme.current.titleSmall.size
                    font.weight: Theme.current.titleSmall.weight
                    font.capitalization: Font.MixedCase
                    color: Theme.current.filledButton.foreground
                }
            }
            background: Rectangle {
                implicitWidth: 64
                implicitHeight: 40
                radius: Theme.current.filledButton.radius
                color: Theme.current.filledButton.background
                opacity: send.enabled ? 1 : 0.5
            }
        }
    }
}
