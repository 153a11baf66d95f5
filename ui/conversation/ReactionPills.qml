// The reactions under a bubble: one pill per emoji with its total, the user's own marked.
// A tap adds one more; a long press on an own pill takes all of the user's back.
import QtQuick
import QtQuick.Controls
import Tessaro

Flow {
    id: pillFlow
    // The pills of the row; shown anew only when they change, so a pill being held
    // survives a rebuild of its row that changed something else.
    property var source: []
    property var pills: []
    onSourceChanged: if (JSON.stringify(source) !== JSON.stringify(pills)) pills = source
    property bool mine: false
    signal add(string emoji)
    signal takeBack(string emoji, int own, Item view)

    objectName: "reactionPills"
    spacing: 4
    topPadding: 4
    leftPadding: 4
    rightPadding: 4
    layoutDirection: mine ? Qt.RightToLeft : Qt.LeftToRight

    Repeater {
        model: pillFlow.pills.map(p => Object.assign({view: pillFlow}, p))
        Rectangle {
            id: pill
            required property var modelData
            readonly property var scheme: pill.Theme.current.scheme
            objectName: "reactionPill"
            width: content.implicitWidth + 12
            height: content.implicitHeight + 4
            radius: 12
            border.width: 1
            border.color: modelData.mine ? scheme.primary : scheme.outlineVariant
            color: modelData.mine ? scheme.primaryContainer : scheme.surfaceContainerHighest
            Accessible.role: Accessible.Button
            Accessible.name: modelData.emoji + " " + modelData.total

            Row {
                id: content
                anchors.centerIn: parent
                spacing: 3
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: pill.modelData.emoji
                    font.family: pill.Theme.current.fontFamily
                    font.pixelSize: 13
                    color: pill.scheme.onSurface
                }
                Text {
                    objectName: "reactionPillCount"
                    anchors.verticalCenter: parent.verticalCenter
                    text: pill.modelData.total
                    font.family: pill.Theme.current.fontFamily
                    font.pixelSize: 11
                    font.bold: true
                    color: pill.modelData.mine ? pill.scheme.onPrimaryContainer : pill.scheme.onSurfaceVariant
                }
            }

            HoverHandler { id: hover }
            ToolTip.visible: hover.hovered && !tap.pressed
            ToolTip.delay: 600
            ToolTip.text: modelData.hint
            TapHandler {
                id: tap
                longPressThreshold: Gestures.longPress
                // The press stays the pill's: the list does not take it over while held.
                gesturePolicy: TapHandler.WithinBounds
                onTapped: pill.modelData.view.add(pill.modelData.emoji)
                onLongPressed: if (pill.modelData.mine) pill.modelData.view.takeBack(pill.modelData.emoji, pill.modelData.own, pill)
            }
        }
    }
}
