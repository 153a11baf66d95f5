// contact_card::showContactCardPicker: "Gửi danh thiếp" with its close button, the
// explanation, the search field "Tìm trong danh bạ" and one row per listed person (a tap
// chooses), or the one line that says why nobody is listed.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ModalDialog {
    id: dialog
    required property ContactCardPickerModel vm
    readonly property var rowList: vm.rows
    readonly property real side: vm.sideMargin(dialog.Window.width)
    readonly property real boxWidth: Math.max(0, Math.min(440, dialog.width - 2 * side))
    readonly property real boxHeight: Math.max(0, Math.min(620, dialog.height - 48))
    // The list takes the room of every candidate (up to the box), so the dialog fits its
    // content and keeps its height while the query narrows the list.
    readonly property real listSpace: dialog.vm.candidateCount * 60
    objectName: "contactCardPicker"
    scrollable: false
    padding: 0
    margin: side
    verticalMargin: 24
    maximumWidth: boxWidth
    minimumWidth: boxWidth
    maximumHeight: boxHeight
    minimumHeight: 0
    Component.onCompleted: cardItem.clip = true

    RowLayout {
        Layout.fillWidth: true
        Layout.leftMargin: 20
        Layout.rightMargin: 8
        Layout.topMargin: 12
        spacing: 8
        Label {
            Layout.fillWidth: true
            text: qsTr("Gửi danh thiếp")
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.family: Theme.current.fontFamily
            font.pixelSize: Theme.current.titleLarge.size
            font.weight: Theme.current.titleLarge.weight
            color: Theme.current.titleLarge.color
        }
        HomeIconButton {
            objectName: "cardPickerClose"
            iconName: "close"
            label: qsTr("Đóng")
            focusPolicy: Qt.TabFocus
            onClicked: dialog.close(undefined)
        }
    }

    Label {
        Layout.fillWidth: true
        Layout.leftMargin: 20
        Layout.rightMargin: 20
        text: qsTr("Chọn một người trong danh bạ để giới thiệu. Người nhận sẽ thấy tên và mã định danh, và tự quyết có lưu lại hay không.")
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: Theme.current.fontFamily
        font.pixelSize: Theme.current.bodySmall.size
        color: Theme.current.colors.muted
    }

    TextField {
        cursorDelegate: Caret {}
        objectName: "cardPickerSearch"
        Layout.fillWidth: true
        Layout.leftMargin: 20
        Layout.rightMargin: 20
        Layout.topMargin: 12
        focus: dialog.vm.takesFocus(dialog.Window.width)
        placeholderText: qsTr("Tìm trong danh bạ")
        placeholderTextColor: Theme.current.colors.muted
        leftPadding: 36
        color: Theme.current.scheme.onSurface
        font.family: Theme.current.fontFamily
        font.pixelSize: Theme.current.bodyMedium.size
        onTextChanged: dialog.vm.query = text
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
        objectName: "cardPickerList"
        visible: dialog.vm.rows.length > 0
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.preferredHeight: dialog.listSpace
        Layout.topMargin: 8
        Layout.leftMargin: 8
        Layout.rightMargin: 8
        Layout.bottomMargin: 8
        clip: true
        // Each row carries the dialog, which the delegate cannot name.
        model: dialog.rowList.map(r => Object.assign({dialog: dialog}, r))
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        delegate: Rectangle {
            id: row
            required property var modelData
            objectName: "cardPickerRow"
            width: ListView.view.width
            height: 60
            radius: 12
            color: tap.containsMouse ? Theme.current.colors.quoteFill : "transparent"
            MouseArea {
                id: tap
                anchors.fill: parent
                hoverEnabled: true
                onClicked: row.modelData.dialog.close(row.modelData.id)
            }
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 12
                spacing: 12
                PeerAvatar {
                    peerId: row.modelData.id
                    name: row.modelData.name
                    radius: 20
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        Layout.fillWidth: true
                        text: row.modelData.name
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.family: Theme.current.fontFamily
                        font.pixelSize: Theme.current.bodyLarge.size
                        color: Theme.current.colors.ink
                    }
                    Label {
                        Layout.fillWidth: true
                        text: row.modelData.fingerprint
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.family: Theme.current.fontFamily
                        font.pixelSize: Theme.current.bodySmall.size
                        color: Theme.current.colors.muted
                    }
                }
            }
        }
    }

    Label {
        objectName: "cardPickerEmpty"
        visible: dialog.vm.rows.length === 0
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.preferredHeight: dialog.vm.candidateCount > 0 ? dialog.listSpace + 16 : implicitHeight
        Layout.topMargin: 12
        Layout.bottomMargin: 20
        Layout.leftMargin: 20
        Layout.rightMargin: 20
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        text: dialog.vm.emptyText
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: Theme.current.fontFamily
        font.pixelSize: Theme.current.bodyMedium.size
        color: Theme.current.colors.muted
    }
}
