// The details side panel beside the conversation screen (320 px, from a screen width of
// 820 px). Its close button sends closed(); a group action row closes it and then sends
// groupAction(key).
import QtQuick
import Tessaro

Rectangle {
    id: panel
    property string conversationId: ""
    readonly property ConversationDetailsModel vm: model
    signal closed()
    signal groupAction(string key)

    objectName: "detailsPanel"
    color: Theme.current.scheme.surface

    ConversationDetailsModel {
        id: model
        // Hidden, the panel follows no node: it is not rebuilt on every change.
        node: panel.visible ? panel.NodeScope.node : null
        conversationId: panel.conversationId
        view: panel
        onCloseRequested: panel.closed()
        onGroupActionRequested: (key) => panel.groupAction(key)
    }

    ConversationDetailsBody {
        anchors.fill: parent
        vm: model
    }
}
