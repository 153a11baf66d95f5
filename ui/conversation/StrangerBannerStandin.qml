// STAND-IN for StrangerBanner (the banner over a conversation with a stranger, with its
// block and report actions) until it lands: the node, the peer's id and name, and one line.
import QtQuick
import Tessaro

Rectangle {
    id: banner
    property QtObject node: null
    property string peerId: ""
    property string peerName: ""

    objectName: "strangerBanner"
    height: visible ? line.implicitHeight + 16 : 0
    color: Theme.colors.accentSoft
    Text {
        id: line
        x: 12
        y: 8
        width: banner.width - 24
        wrapMode: Text.Wrap
        text: banner.peerName + " chưa có trong danh bạ của bạn."
        textFormat: Text.PlainText
        font.family: banner.Theme.current.fontFamily
        font.pixelSize: 13
        color: banner.Theme.colors.ink
    }
}
