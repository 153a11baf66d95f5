// What the current call shows: the incoming card (one per call id) or the call stage.
// CallOverlayModel decides; this file lays it out. CallOverlayHost makes it only while a
// call shows something and lets it go when the call ends.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tessaro

Item {
    id: overlay
    required property CallOverlayModel callView

    objectName: "callOverlay"

    // The card's state is keyed by the call id (the model starts it afresh for every
    // incoming call).
    IncomingCard {
        visible: overlay.callView.mode === "incoming"
        callView: overlay.callView
    }

    CallStage {
        anchors.fill: parent
        visible: overlay.callView.mode === "stage"
        callView: overlay.callView
    }

    component IncomingCard: Pane {
        id: card
        required property CallOverlayModel callView
        objectName: "incomingCard"
        x: card.callView.windowWidth - width - 20
        y: 20
        width: card.callView.cardWidth
        padding: 16
        Material.elevation: 8
        background: Rectangle {
            radius: 16
            color: Theme.current.scheme.surfaceContainerHigh
            border.color: Theme.current.scheme.outlineVariant
            // The card takes the pointer: what lies under it is neither hovered nor pressed.
            InputShield {}
        }

        ColumnLayout {
            anchors.left: parent.left
            anchors.right: parent.right
            spacing: 12

            RowLayout {
                spacing: 12
                Layout.fillWidth: true
                PeerAvatar {
                    peerId: card.callView.peerId
                    name: card.callView.name
                    radius: 24
                }
                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: true
                    Label {
                        objectName: "incomingTitle"
                        Layout.fillWidth: true
                        text: card.callView.cardTitle
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.family: Theme.current.fontFamily
                        font.pixelSize: Theme.current.bodyLarge.size
                        font.weight: 600
                        color: Theme.current.colors.ink
                    }
                    Label {
                        objectName: "incomingSubtitle"
                        Layout.fillWidth: true
                        text: card.callView.cardSubtitle
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.family: Theme.current.fontFamily
                        font.pixelSize: Theme.current.bodySmall.size
                        color: Theme.current.colors.muted
                    }
                }
            }

            Rectangle {
                objectName: "strangerBox"
                visible: card.callView.stranger
                Layout.fillWidth: true
                implicitHeight: strangerColumn.implicitHeight + 16
                radius: 8
                color: Theme.current.scheme.errorContainer
                ColumnLayout {
                    id: strangerColumn
                    anchors.fill: parent
                    anchors.margins: 8
                    spacing: 4
                    Label {
                        Layout.fillWidth: true
                        text: card.callView.fingerprint
                        textFormat: Text.PlainText
                        wrapMode: Text.WrapAnywhere
                        font.family: "monospace"
                        font.letterSpacing: 1.5
                        font.pixelSize: Theme.current.bodySmall.size
                        color: Theme.current.scheme.onErrorContainer
                    }
                    Label {
                        Layout.fillWidth: true
                        text: qsTr("Người này chưa có trong danh bạ của bạn.")
                        wrapMode: Text.Wrap
                        font.family: Theme.current.fontFamily
                        font.pixelSize: Theme.current.bodySmall.size
                        color: Theme.current.scheme.onErrorContainer
                    }
                }
            }

            // The two answers side by side, of one shape and size: outlined and filled.
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                CardButton {
                    objectName: "declineButton"
                    iconName: "call_end"
                    label: qsTr("Từ chối")
                    tint: Theme.current.scheme.error
                    fill: "transparent"
                    edge: Theme.current.scheme.error
                    onClicked: card.callView.decline()
                }
                CardButton {
                    objectName: "acceptButton"
                    iconName: card.callView.video ? "videocam" : "call"
                    label: qsTr("Trả lời")
                    tint: Theme.current.scheme.onPrimary
                    fill: Theme.current.scheme.primary
                    edge: Theme.current.scheme.primary
                    onClicked: card.callView.accept()
                }
            }

            Button {
                objectName: "blockButton"
                visible: card.callView.stranger && !card.callView.confirmBlock
                Layout.alignment: Qt.AlignRight
                flat: true
                font.capitalization: Font.MixedCase
                contentItem: IconText {
                    iconName: "block"
                    label: qsTr("Chặn")
                    tint: Theme.current.scheme.error
                }
                onClicked: card.callView.askBlock()
            }

            ColumnLayout {
                objectName: "blockConfirm"
                visible: card.callView.stranger && card.callView.confirmBlock
                Layout.fillWidth: true
                spacing: 8
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: 1
                    color: Theme.current.scheme.outlineVariant
                }
                Label {
                    Layout.fillWidth: true
                    text: qsTr("Chặn người này? Bạn sẽ không nhận tin nhắn hoặc cuộc gọi từ họ cho tới khi bỏ chặn.")
                    wrapMode: Text.Wrap
                    font.family: Theme.current.fontFamily
                    font.pixelSize: Theme.current.bodySmall.size
                    color: Theme.current.colors.ink
                }
                RowLayout {
                    Layout.alignment: Qt.AlignRight
                    spacing: 8
                    Button {
                        objectName: "blockCancel"
                        text: qsTr("Hủy")
                        flat: true
                        font.capitalization: Font.MixedCase
                        onClicked: card.callView.cancelBlock()
                    }
                    Button {
                        objectName: "blockConfirmButton"
                        text: qsTr("Xác nhận chặn")
                        highlighted: true
                        font.capitalization: Font.MixedCase
                        Material.accent: Theme.current.scheme.error
                        onClicked: card.callView.confirmBlockNow()
                    }
                }
            }
        }
    }

    // One of the card's two answers: a pill of the row's half width.
    component CardButton: Button {
        id: answer
        property string iconName: ""
        property string label: ""
        property color tint: "black"
        property color fill: "transparent"
        property color edge: "transparent"
        Layout.fillWidth: true
        Layout.preferredWidth: 1
        implicitHeight: 40
        topInset: 0
        bottomInset: 0
        leftInset: 0
        rightInset: 0
        text: answer.label
        font.capitalization: Font.MixedCase
        // The row shares the card's width in halves: the label is centred in its half.
        contentItem: Item {
            implicitHeight: 24
            IconText {
                anchors.centerIn: parent
                iconName: answer.iconName
                label: answer.label
                tint: answer.tint
            }
        }
        background: Rectangle {
            objectName: answer.objectName + "Background"
            radius: height / 2
            color: answer.fill
            border.color: answer.edge
            Rectangle {
                anchors.fill: parent
                radius: parent.radius
                color: answer.tint
                opacity: answer.down ? 0.16 : answer.hovered ? 0.08 : 0
            }
        }
    }

    // Takes every press, wheel turn and hover over its parent, so that what lies under the
    // call's views (buttons with tool tips among them) is neither pressed nor hovered.
    component InputShield: MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        onWheel: wheel => wheel.accepted = true
    }

    component IconText: Row {
        id: iconText
        property string iconName: ""
        property string label: ""
        property color tint: "black"
        spacing: 6
        Label {
            anchors.verticalCenter: parent.verticalCenter
            text: iconText.iconName
            font.family: "Material Icons"
            font.pixelSize: 18
            color: iconText.tint
        }
        Label {
            anchors.verticalCenter: parent.verticalCenter
            text: iconText.label
            font.family: Theme.current.fontFamily
            font.pixelSize: Theme.current.bodyMedium.size
            font.weight: 600
            color: iconText.tint
        }
    }

    component StageButton: RoundButton {
        id: round
        required property CallOverlayModel callView
        required property string key
        readonly property var entry: round.callView.button(round.callView.buttons, round.key)
        readonly property color fill: round.entry.danger ? Theme.current.scheme.error
                                      : round.entry.active ? Theme.current.scheme.primaryContainer
                                      : Theme.current.scheme.surfaceContainerHighest
        readonly property color ink: round.entry.danger ? Theme.current.scheme.onError
                                     : round.entry.active ? Theme.current.scheme.onPrimaryContainer
                                     : Theme.current.scheme.onSurface
        objectName: "stageButton_" + round.key
        visible: round.entry.shown
        implicitWidth: 56
        implicitHeight: 56
        padding: 16
        focusPolicy: Qt.TabFocus
        hoverEnabled: true
        // Not left behind when the stage goes while the pointer rests on the button.
        ToolTip.visible: round.hovered && round.visible
        ToolTip.text: round.entry.tip
        contentItem: Label {
            text: round.entry.icon
            font.family: "Material Icons"
            font.pixelSize: 24
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            color: round.ink
        }
        background: Rectangle {
            radius: width / 2
            color: round.fill
            Rectangle {
                anchors.fill: parent
                radius: parent.radius
                color: round.ink
                opacity: round.down ? 0.16 : round.hovered ? 0.08 : 0
            }
        }
        onClicked: round.callView.press(round.entry.key)
    }

    component SidePane: Rectangle {
        id: pane
        required property CallOverlayModel callView
        required property bool own
        readonly property string label: pane.own ? qsTr("Bạn") : pane.callView.name
        readonly property bool micOn: pane.own ? pane.callView.micOn : pane.callView.peerMicOn
        readonly property bool showVideo: pane.own ? pane.callView.cameraOn : pane.callView.peerVideo
        objectName: pane.own ? "ownPane" : "peerPane"
        radius: 14
        color: "#1b1f24"
        border.color: "#33ffffff"
        border.width: 1
        clip: true

        CallVideo {
            anchors.fill: parent
            visible: pane.showVideo
            renderer: pane.callView.controller ? (pane.own ? pane.callView.controller.localRenderer : pane.callView.controller.remoteRenderer) : null
            mirror: pane.own
        }
        Column {
            anchors.centerIn: parent
            visible: !pane.showVideo
            spacing: 8
            PeerAvatar {
                anchors.horizontalCenter: parent.horizontalCenter
                peerId: pane.own ? pane.callView.ownId : pane.callView.peerId
                name: pane.label
                radius: 40
            }
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                text: pane.label
                textFormat: Text.PlainText
                font.family: Theme.current.fontFamily
                font.weight: 700
                color: "white"
            }
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                text: qsTr("Camera đang tắt")
                font.family: Theme.current.fontFamily
                color: "#b3ffffff"
            }
        }
        Rectangle {
            x: 8
            y: 8
            radius: 8
            color: "#99000000"
            width: chip.implicitWidth + 12
            height: chip.implicitHeight + 6
            Row {
                id: chip
                anchors.centerIn: parent
                spacing: 4
                Label {
                    text: pane.label
                    textFormat: Text.PlainText
                    font.family: Theme.current.fontFamily
                    font.pixelSize: Theme.current.bodySmall.size
                    color: "white"
                }
                Label {
                    visible: !pane.micOn
                    text: "mic_off"
                    font.family: "Material Icons"
                    font.pixelSize: 14
                    color: "white"
                }
            }
        }
    }

    component CallStage: Rectangle {
        id: stage
        required property CallOverlayModel callView
        readonly property bool isVideo: stage.callView.video
        readonly property color textColor: stage.isVideo ? "white" : Theme.current.colors.ink
        readonly property color softColor: stage.isVideo ? Qt.rgba(1, 1, 1, 0.7) : Theme.current.colors.muted
        objectName: "callStage"
        color: stage.isVideo ? "black" : Qt.rgba(Theme.current.colors.canvas.r, Theme.current.colors.canvas.g,
                                                  Theme.current.colors.canvas.b, 0.98)

        // The stage covers the window for the pointer too.
        InputShield {}

        // The split view: the peer's pane then the own one (swapped: the own one first).
        GridLayout {
            objectName: "splitPanes"
            visible: stage.isVideo && stage.callView.split
            anchors.fill: parent
            anchors.topMargin: 44
            anchors.bottomMargin: 88
            anchors.leftMargin: 6
            anchors.rightMargin: 6
            columns: stage.callView.portrait ? 1 : 2
            rowSpacing: 6
            columnSpacing: 6
            SidePane {
                callView: stage.callView
                own: stage.callView.swapped
                Layout.fillWidth: true
                Layout.fillHeight: true
            }
            SidePane {
                callView: stage.callView
                own: !stage.callView.swapped
                Layout.fillWidth: true
                Layout.fillHeight: true
            }
        }

        CallVideo {
            objectName: "remoteVideo"
            anchors.fill: parent
            visible: !stage.callView.split && stage.callView.peerVideo
            renderer: stage.callView.controller ? stage.callView.controller.remoteRenderer : null
        }

        Column {
            objectName: "stageCentre"
            anchors.centerIn: parent
            visible: !(stage.isVideo && stage.callView.split) && !stage.callView.peerVideo
            spacing: 8
            PeerAvatar {
                anchors.horizontalCenter: parent.horizontalCenter
                peerId: stage.callView.peerId
                name: stage.callView.name
                radius: 48
            }
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                text: stage.callView.name
                textFormat: Text.PlainText
                font.family: Theme.current.fontFamily
                font.pixelSize: Theme.current.titleLarge.size
                color: stage.textColor
            }
            Label {
                objectName: "stageStatus"
                anchors.horizontalCenter: parent.horizontalCenter
                text: stage.callView.statusText
                font.family: Theme.current.fontFamily
                color: stage.softColor
            }
            Label {
                objectName: "stagePeerOff"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: stage.callView.peerOffText !== ""
                text: stage.callView.peerOffText
                font.family: Theme.current.fontFamily
                color: stage.softColor
            }
            Label {
                objectName: "stageError"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: stage.callView.errorText !== ""
                text: stage.callView.errorText
                textFormat: Text.PlainText
                font.family: Theme.current.fontFamily
                color: Theme.current.colors.danger
            }
        }

        CallVideo {
            objectName: "selfView"
            visible: stage.callView.showSelfView
            x: stage.width - width - 16
            y: 64
            width: stage.callView.selfViewWidth
            height: stage.callView.selfViewHeight
            renderer: stage.callView.controller ? stage.callView.controller.localRenderer : null
            mirror: true
            cover: true
            layer.enabled: true
            Rectangle {
                anchors.fill: parent
                radius: 10
                color: "transparent"
                border.color: "#33ffffff"
            }
        }

        RowLayout {
            anchors.top: parent.top
            anchors.topMargin: 12
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            spacing: 6
            Label {
                objectName: "stageTopText"
                Layout.fillWidth: true
                text: stage.callView.topText
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.family: Theme.current.fontFamily
                color: stage.textColor
            }
            Label {
                visible: !stage.callView.peerMicOn
                text: "mic_off"
                font.family: "Material Icons"
                font.pixelSize: 18
                color: stage.textColor
            }
            Button {
                objectName: "swapButton"
                visible: stage.isVideo && stage.callView.split
                flat: true
                font.capitalization: Font.MixedCase
                contentItem: IconText {
                    iconName: "swap_horiz"
                    label: qsTr("Đổi bên")
                    tint: stage.textColor
                }
                onClicked: stage.callView.swap()
            }
        }

        Row {
            id: controls
            objectName: "stageControls"
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 24
            spacing: 12
            scale: Math.min(1, (stage.width - 32) / Math.max(1, implicitWidth))
            transformOrigin: Item.Bottom
            StageButton { callView: stage.callView; key: "mic" }
            StageButton { callView: stage.callView; key: "camera" }
            StageButton { callView: stage.callView; key: "layout" }
            StageButton { callView: stage.callView; key: "switch" }
            StageButton { callView: stage.callView; key: "end" }
        }
    }
}
