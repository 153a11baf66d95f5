// The picture viewer: the pages of one conversation's pictures full-window on black, the
// top bar (close, counter, save, open) and the bottom bar (caption) shaded over them.
// Opened by image_viewer::showImageViewer through dialogs::showModal; ImageViewerState
// decides, this file lays out and forwards.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Tessaro

ModalDialog {
    id: dialog
    property QtObject node: null
    property var items: null
    property int initialIndex: 0

    objectName: "imageViewer"
    // The card is the whole layer.
    margin: 0
    verticalMargin: 0
    padding: 0
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height
    cardRadius: 0
    cardColor: "black"
    backdropColor: "black"
    scrollable: false
    // Escape is one of the viewer's keys (below); nothing else closes it from outside.
    dismissible: false
    opacity: 0

    // Fades out (or slides away after a swipe down), then answers.
    function closeViewer() {
        if (closing.running || dialog.closed) return
        closing.start()
    }
    // The page the running (or last) slide goes to. A slide that lands in one or two frames
    // (a slow or busy machine) can leave the list's own index behind, so the index is set
    // to the target once the slide ends.
    property int slideTarget: -1
    function goBy(delta) {
        const target = viewerState.go(delta)
        if (target < 0) return
        paging.stop()
        slideTarget = target
        paging.from = pages.contentX
        paging.to = pages.originX + target * pages.width
        paging.start()
    }

    function takeZoom(page, zoomed) {
        viewerState.takeZoom(page, zoomed)
    }
    function swipeMoved(distance) {
        springBack.stop()
        frame.dragY = distance
    }
    function swipeReleased(distance) {
        if (viewerState.closesOnRelease(distance, frame.height)) closeViewer()
        else springBack.start()
    }

    Component.onCompleted: opening.start()

    NumberAnimation { id: opening; target: dialog; property: "opacity"; to: 1; duration: 150; easing.type: Easing.OutCubic }
    SequentialAnimation {
        id: closing
        ParallelAnimation {
            NumberAnimation { target: dialog; property: "opacity"; to: 0; duration: 200; easing.type: Easing.OutCubic }
            NumberAnimation {
                target: frame
                property: "dragY"
                to: frame.dragY > 0 ? frame.height : frame.dragY
                duration: 200
                easing.type: Easing.OutCubic
            }
        }
        ScriptAction { script: dialog.close(undefined) }
    }

    ImageViewerState {
        id: viewerState
        node: dialog.node
        items: dialog.items
        initialIndex: dialog.initialIndex
        view: dialog
    }

    FocusScope {
        id: frame
        objectName: "imageViewerFrame"
        // How far the swipe down has moved the viewer.
        property real dragY: 0

        Layout.fillWidth: true
        Layout.fillHeight: true
        focus: true
        clip: true

        Keys.onPressed: (event) => {
            if (event.key === Qt.Key_Escape) {
                event.accepted = true
                dialog.closeViewer()
            } else if (event.key === Qt.Key_Left || event.key === Qt.Key_Right) {
                event.accepted = true
                dialog.goBy(event.key === Qt.Key_Left ? -1 : 1)
            }
        }

        NumberAnimation {
            id: springBack
            target: frame
            property: "dragY"
            to: 0
            duration: 200
            easing.type: Easing.OutCubic
        }

        Item {
            id: moving
            width: frame.width
            height: frame.height
            y: frame.dragY

            ListView {
                id: pages
                objectName: "imageViewerPages"
                anchors.fill: parent
                orientation: ListView.Horizontal
                snapMode: ListView.SnapOneItem
                highlightRangeMode: ListView.StrictlyEnforceRange
                highlightMoveDuration: 0
                boundsBehavior: Flickable.StopAtBounds
                interactive: !viewerState.zoomed
                model: viewerState.pages
                currentIndex: viewerState.index
                onCurrentIndexChanged: viewerState.index = currentIndex

                NumberAnimation {
                    id: paging
                    objectName: "imageViewerPaging"
                    target: pages
                    property: "contentX"
                    duration: 180
                    easing.type: Easing.OutCubic
                    onFinished: if (dialog.slideTarget >= 0) viewerState.index = dialog.slideTarget
                }

                delegate: PicturePage {
                    width: ListView.view.width
                    height: ListView.view.height
                    isCurrent: ListView.isCurrentItem
                    onZoomReported: (page, zoomed) => dialog.takeZoom(page, zoomed)
                    onSwipeMoved: (distance) => dialog.swipeMoved(distance)
                    onSwipeReleased: (distance) => dialog.swipeReleased(distance)
                }
            }
        }

        // Top bar: close, counter, save, open.
        Rectangle {
            objectName: "imageViewerTopBar"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            height: 64
            gradient: Gradient {
                GradientStop { position: 0; color: Qt.rgba(0, 0, 0, 0.54) }
                GradientStop { position: 1; color: "transparent" }
            }

            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 8
                anchors.rightMargin: 8
                spacing: 4

                ViewerButton {
                    objectName: "imageViewerClose"
                    glyph: "close"
                    tip: viewerState.closeTooltip
                    onClicked: dialog.closeViewer()
                }
                Label {
                    objectName: "imageViewerCounter"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: viewerState.counterText
                    textFormat: Text.PlainText
                    font.family: Theme.current.fontFamily
                    font.pixelSize: 14
                    color: Qt.rgba(1, 1, 1, 0.7)
                }
                ViewerButton {
                    objectName: "imageViewerSave"
                    glyph: "download"
                    tip: viewerState.saveTooltip
                    enabled: viewerState.ready
                    onClicked: viewerState.saveCopy()
                }
                ViewerButton {
                    objectName: "imageViewerOpen"
                    glyph: "open_in_new"
                    tip: viewerState.openTooltip
                    enabled: viewerState.ready
                    onClicked: viewerState.openOutside()
                }
            }
        }

        // Bottom bar: the caption of the picture shown.
        Rectangle {
            objectName: "imageViewerBottomBar"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: caption.implicitHeight + 40
            gradient: Gradient {
                GradientStop { position: 0; color: "transparent" }
                GradientStop { position: 1; color: Qt.rgba(0, 0, 0, 0.54) }
            }

            ColumnLayout {
                id: caption
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                anchors.bottomMargin: 12
                spacing: 2

                Label {
                    objectName: "imageViewerCaptionName"
                    Layout.fillWidth: true
                    text: viewerState.captionName
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.family: Theme.current.fontFamily
                    font.pixelSize: 15
                    font.weight: Font.Medium
                    color: "white"
                }
                Label {
                    objectName: "imageViewerCaptionDetail"
                    Layout.fillWidth: true
                    text: viewerState.captionDetail
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.family: Theme.current.fontFamily
                    font.pixelSize: 12
                    color: Qt.rgba(1, 1, 1, 0.7)
                }
            }
        }
    }
}
