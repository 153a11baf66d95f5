// One renderer's video: frames reach the VideoOutput through its sink; the output is
// turned by the renderer's quarter turns, mirrored by a scale transform, and fitted by
// contain (the whole frame) or cover (filled and cropped), clipped to the space.
import QtQuick
import QtMultimedia
import Tessaro

Item {
    id: video
    property VideoRenderer renderer: null
    property bool mirror: false
    property bool cover: false

    objectName: "callVideo"
    clip: true

    VideoFeed {
        renderer: video.renderer
        sink: output.videoSink
    }

    VideoOutput {
        id: output
        objectName: "callVideoOutput"
        anchors.fill: parent
        visible: video.renderer !== null && video.renderer.showing
        orientation: video.renderer !== null ? video.renderer.quarterTurns * 90 : 0
        fillMode: video.cover ? VideoOutput.PreserveAspectCrop : VideoOutput.PreserveAspectFit
        transform: Scale {
            origin.x: output.width / 2
            xScale: video.mirror ? -1 : 1
        }
    }
}
