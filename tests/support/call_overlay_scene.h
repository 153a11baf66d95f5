#pragma once
// The call overlay as the root view places it: CallOverlayHost over a plain page, inside
// NodeScope and CallScope, under the app's theme. Its required properties: theme, node,
// controller. The page has a button with a tool tip ("pageButton", counting its presses),
// as the pages' call buttons have.
namespace calltest {

inline const char* kOverlayScene = R"(
import QtQuick
import QtQuick.Controls
import Tessaro

ThemedRoot {
    id: root
    required property var theme
    required property QtObject node
    required property CallController controller
    anchors.fill: parent
    appTheme: root.theme

    Rectangle {
        anchors.fill: parent
        color: Theme.current.colors.canvas
    }
    NodeScope {
        anchors.fill: parent
        node: root.node
        CallScope {
            controller: root.controller
            CallOverlayHost {
                controller: root.controller
                Text {
                    text: "Trang chủ"
                    color: Theme.current.colors.ink
                }
                ToolButton {
                    objectName: "pageButton"
                    property int presses: 0
                    x: 40
                    y: 200
                    text: "Gọi video"
                    font.capitalization: Font.MixedCase
                    hoverEnabled: true
                    ToolTip.visible: hovered
                    ToolTip.text: text
                    ToolTip.delay: Theme.current.tooltipDelayMs
                    onClicked: presses++
                }
            }
        }
    }
}
)";

}  // namespace calltest
