// One page of the picture viewer: the missing note, or the picture in a zoomable view
// (double click toggles 2.5x around the clicked point over 180 ms; pinch and scroll zoom;
// dragging pans only while zoomed). While not zoomed, a drag downwards is reported through
// swipeMoved and its release through swipeReleased. A page that stops being the one shown
// is fitted again at once.
import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Tessaro

Item {
    id: page
    required property int index
    // {"note", "source", "name"} of ImageViewerState.pages.
    required property var modelData
    required property bool isCurrent
    readonly property var info: modelData
    readonly property bool hasPicture: info.note === ""
    readonly property alias zoom: zoomState

    signal zoomReported(int index, bool zoomed)
    signal swipeMoved(real distance)
    signal swipeReleased(real distance)

    objectName: "picturePage" + index
    clip: true

    onIsCurrentChanged: {
        if (isCurrent) return
        zoomAnim.stop()
        zoomState.reset()
    }

    PicturePageState {
        id: zoomState
        onZoomReported: (zoomed) => page.zoomReported(page.index, zoomed)
        // Restarts from the beginning on every toggle.
        onAnimateTo: (scale, x, y) => {
            zoomAnim.stop()
            scaleAnim.to = scale
            xAnim.to = x
            yAnim.to = y
            zoomAnim.start()
        }
    }

    ParallelAnimation {
        id: zoomAnim
        NumberAnimation { id: scaleAnim; target: zoomState; property: "scale"; duration: 180; easing.type: Easing.OutCubic }
        NumberAnimation { id: xAnim; target: zoomState; property: "offsetX"; duration: 180; easing.type: Easing.OutCubic }
        NumberAnimation { id: yAnim; target: zoomState; property: "offsetY"; duration: 180; easing.type: Easing.OutCubic }
    }

    Label {
        objectName: "picturePageNote"
        visible: !page.hasPicture
        anchors.centerIn: parent
        width: Math.min(implicitWidth, page.width - 48)
        text: page.info.note
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        font.family: Theme.current.fontFamily
        font.pixelSize: 15
        color: Qt.rgba(1, 1, 1, 0.7)
    }

    Item {
        id: content
        objectName: "picturePageContent"
        visible: page.hasPicture
        width: page.width
        height: page.height
        transform: [
            Scale { xScale: zoomState.scale; yScale: zoomState.scale },
            Translate { x: zoomState.offsetX; y: zoomState.offsetY }
        ]

        ViewerPicture {
            id: picture
            objectName: "picturePageImage"
            anchors.fill: parent
            source: page.hasPicture ? page.info.source : ""
            decodeWidth: page.width > 0 ? zoomState.decodeWidth(page.width, Screen.devicePixelRatio) : 0
        }
    }

    Label {
        objectName: "picturePageLoading"
        visible: page.hasPicture && picture.status === ViewerPicture.Loading
        anchors.centerIn: parent
        text: qsTr("Đang mở %1").arg(page.info.name)
        textFormat: Text.PlainText
        font.family: Theme.current.fontFamily
        font.pixelSize: 15
        color: Qt.rgba(1, 1, 1, 0.7)
    }
    Label {
        objectName: "picturePageError"
        visible: page.hasPicture && picture.status === ViewerPicture.Error
        anchors.centerIn: parent
        width: Math.min(implicitWidth, page.width - 48)
        text: qsTr("Không mở được ảnh \"%1\".").arg(page.info.name)
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        font.family: Theme.current.fontFamily
        font.pixelSize: 15
        color: Qt.rgba(1, 1, 1, 0.7)
    }

    TapHandler {
        enabled: page.hasPicture
        onPressedChanged: if (pressed) zoomState.setTapPosition(point.pressPosition.x, point.pressPosition.y)
        onDoubleTapped: zoomState.toggleZoom()
    }
    WheelHandler {
        enabled: page.hasPicture
        onWheel: (event) => {
            zoomAnim.stop()
            zoomState.zoomBy(Math.pow(1.1, event.angleDelta.y / 120), event.x, event.y, page.width, page.height)
        }
    }
    PinchHandler {
        id: pinch
        property real last: 1
        enabled: page.hasPicture
        target: null
        onActiveChanged: { last = 1; if (active) zoomAnim.stop() }
        onActiveScaleChanged: {
            zoomState.zoomBy(activeScale / last, centroid.position.x, centroid.position.y, page.width, page.height)
            last = activeScale
        }
    }
    // Panning the enlarged picture.
    DragHandler {
        property vector2d last: Qt.vector2d(0, 0)
        enabled: page.hasPicture && zoomState.zoomed
        target: null
        onActiveChanged: last = Qt.vector2d(0, 0)
        onTranslationChanged: {
            zoomState.panBy(translation.x - last.x, translation.y - last.y, page.width, page.height)
            last = translation
        }
    }
    // The swipe down that closes the viewer.
    DragHandler {
        objectName: "picturePageSwipe"
        // The pages scroll only while the viewer is not zoomed.
        enabled: page.ListView.view ? page.ListView.view.interactive : true
        target: null
        xAxis.enabled: false
        property real distance: 0
        onTranslationChanged: {
            if (!active) return
            distance = Math.max(0, translation.y)
            page.swipeMoved(distance)
        }
        onActiveChanged: if (!active) page.swipeReleased(distance)
    }
}
