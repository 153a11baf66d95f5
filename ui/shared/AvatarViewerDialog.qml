// The full-size view of a peer's avatar: a dark, translucent card with the name and the
// presence, the picture (or the initials circle) in a zoom-and-pan area, and the id with
// its copy button and, when the picture file exists, "Lưu ảnh".
// Opened by widgets::showAvatarViewer through dialogs::showModal.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ModalDialog {
    id: dialog
    property string peerId: ""
    property string name: ""
    // null (unknown), true or false.
    property var presence: null
    // "" when there is none.
    property string picturePath: ""

    readonly property color panelColor: Qt.rgba(0.05, 0.08, 0.1, 0.9)
    readonly property color lineColor: Qt.rgba(1, 1, 1, 0.12)
    readonly property color fill: Widgets.colorForId(Theme.colors, peerId)

    objectName: "avatarViewerDialog"
    // At most 480 x 600, 16 px from the window's sides and 24 px from its top and bottom.
    minimumWidth: 480
    maximumWidth: 480
    minimumHeight: 600
    maximumHeight: 600
    margin: 16
    verticalMargin: 24
    padding: 0
    scrollable: false
    cardColor: panelColor
    cardRadius: 16

    AvatarViewerModel {
        id: model
        peerId: dialog.peerId
        name: dialog.name
        presence: dialog.presence
        picturePath: dialog.picturePath
        view: dialog
    }

    ColumnLayout {
        id: panel
        objectName: "avatarViewerPanel"
        Layout.fillWidth: true
        Layout.fillHeight: true
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 8
            Layout.topMargin: 12
            Layout.bottomMargin: 12
            spacing: 8

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    objectName: "avatarViewerName"
                    Layout.fillWidth: true
                    text: model.name
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.family: Theme.current.fontFamily
                    font.pixelSize: 16
                    font.bold: true
                    color: "white"
                }
                Label {
                    objectName: "avatarViewerPresence"
                    visible: model.presenceKnown
                    text: model.presenceText
                    textFormat: Text.PlainText
                    font.family: Theme.current.fontFamily
                    font.pixelSize: 12
                    color: model.presence === true ? model.onlineColor : Qt.rgba(1, 1, 1, 0.55)
                }
            }

            ToolButton {
                objectName: "avatarViewerClose"
                contentItem: Label {
                    text: "close"
                    font.family: "Material Icons"
                    font.pixelSize: 22
                    color: "white"
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                ToolTip.visible: hovered
                ToolTip.delay: Theme.current.tooltipDelayMs
                ToolTip.text: model.closeTooltip
                onClicked: dialog.close(undefined)
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: dialog.lineColor
        }

        Item {
            id: area
            objectName: "avatarViewerArea"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true

            Item {
                id: zoomable
                objectName: "avatarViewerZoom"
                width: area.width
                height: area.height

                AvatarPicture {
                    objectName: "avatarViewerPicture"
                    visible: model.hasPicture
                    anchors.fill: parent
                    anchors.margins: 16
                    source: model.pictureSource
                    crop: false
                    cornerRadius: 12
                }

                Item {
                    visible: !model.hasPicture
                    anchors.centerIn: parent
                    width: 180
                    height: 180

                    AvatarGlow {
                        anchors.centerIn: parent
                        width: 2 * extent
                        height: 2 * extent
                        color: Qt.rgba(dialog.fill.r, dialog.fill.g, dialog.fill.b, 0.4)
                        circleRadius: 90
                        blur: 24
                        spread: 4
                    }
                    Rectangle {
                        objectName: "avatarViewerInitialsCircle"
                        anchors.fill: parent
                        radius: 90
                        color: dialog.fill
                        Text {
                            objectName: "avatarViewerInitials"
                            anchors.centerIn: parent
                            text: model.initials
                            textFormat: Text.PlainText
                            color: "white"
                            font.family: Theme.current.fontFamily
                            font.pixelSize: 64
                            font.bold: true
                        }
                    }
                }
            }

            PinchHandler {
                target: zoomable
                minimumScale: model.minScale
                maximumScale: model.maxScale
            }
            DragHandler {
                target: zoomable
                xAxis.minimum: -Math.max(0, (zoomable.scale - 1) * area.width / 2)
                xAxis.maximum: Math.max(0, (zoomable.scale - 1) * area.width / 2)
                yAxis.minimum: -Math.max(0, (zoomable.scale - 1) * area.height / 2)
                yAxis.maximum: Math.max(0, (zoomable.scale - 1) * area.height / 2)
            }
            WheelHandler {
                onWheel: (event) => {
                    zoomable.scale = model.zoomed(zoomable.scale, event.angleDelta.y > 0 ? 1.1 : 1 / 1.1)
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: dialog.lineColor
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 8
            Layout.topMargin: 8
            Layout.bottomMargin: 8
            spacing: 4

            Label {
                objectName: "avatarViewerId"
                Layout.fillWidth: true
                text: model.idText
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.family: Theme.current.fontFamily
                font.pixelSize: 13
                color: Qt.rgba(1, 1, 1, 0.7)
                HoverHandler { id: idHover }
                ToolTip.visible: idHover.hovered
                ToolTip.delay: Theme.current.tooltipDelayMs
                ToolTip.text: model.idTooltip
            }

            ToolButton {
                objectName: "avatarViewerCopy"
                contentItem: Label {
                    text: "content_copy"
                    font.family: "Material Icons"
                    font.pixelSize: 18
                    color: "white"
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                ToolTip.visible: hovered
                ToolTip.delay: Theme.current.tooltipDelayMs
                ToolTip.text: model.copyTooltip
                onClicked: model.copyId()
            }

            Button {
                objectName: "avatarViewerSave"
                visible: model.hasPicture
                flat: true
                text: model.saveLabel
                font.capitalization: Font.MixedCase
                contentItem: RowLayout {
                    spacing: 6
                    Label {
                        text: "download"
                        font.family: "Material Icons"
                        font.pixelSize: 18
                        color: "white"
                    }
                    Label {
                        text: model.saveLabel
                        textFormat: Text.PlainText
                        font.family: Theme.current.fontFamily
                        font.pixelSize: 14
                        color: "white"
                    }
                }
                onClicked: model.savePicture()
            }
        }
    }
}
