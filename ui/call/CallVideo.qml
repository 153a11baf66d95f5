// One renderer's video: frames reach the VideoOutput through its sink; the output is
// turned by the renderer's quarter turns, mirrored by a scale transform, and fitted by
// contain (the whole frame) or cover (filled and cropped), clipped to the space. The
// output exists only while the renderer shows a stream with a sized frame.
import QtQuick
import QtMultimedia
import Tessaro

Item {
    id: video
    property VideoRenderer renderer: null
    property bool mirror: false
    property bool cover: false
    readonly property VideoOutput output: holder.item as VideoOutput

    objectName: "callVideo"
    clip: true

    VideoFeed {
        renderer: video.renderer
        sink: video.output ? video.output.videoSink : null
    }

    Loader {
        id: holder
        anchors.fill: parent
        active: video.renderer !== null && video.renderer.showing
        transform: Scale {
            origin.x: holder.width / 2
            xScale: video.mirror ? -1 : 1
        }
        sourceComponent: Component {
            VideoOutput {
                objectName: "callVideoOutput"
            }
        }
    }

    Binding {
        target: video.output
        when: video.output !== null
        property: "orientation"
        value: video.renderer !== null ? video.renderer.quarterTurns * 90 : 0
    }
    Binding {
        target: video.output
        when: video.output !== null
        property: "fillMode"
        value: video.cover ? VideoOutput.PreserveAspectCrop : VideoOutput.PreserveAspectFit
    }
}
