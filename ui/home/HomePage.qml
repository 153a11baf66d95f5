// The home page: the navigation, the sidebar and the open conversation, laid out for the
// page's width (wide from 900 px: rail, sidebar and the conversation beside it; narrow:
// the sidebar above a bottom navigation bar), and the home shortcuts.
import QtQuick
import QtQuick.Controls
import Tessaro

Page {
    id: page
    // The desktop shell's stream of conversations to open (a signal openRequested(key)).
    property QtObject openRequests: null
    readonly property HomePageState homeState: homeState
    readonly property bool wide: homeState.wide

    objectName: "homePage"
    padding: 0
    focus: true
    // The rail, the sidebar, the divider and the pane (or the sidebar above the bottom bar)
    // cover the page: it paints no layer beneath them.
    background: null
    Component.onCompleted: page.forceActiveFocus()

    HomePageState {
        id: homeState
        node: page.NodeScope.node
        view: page
        openRequests: page.openRequests
        width: page.width
    }

    KeyBinding { sequence: "Ctrl+F"; scope: page; onActivated: homeState.ctrlF() }
    KeyBinding { sequence: "Ctrl+K"; scope: page; onActivated: homeState.focusSearch() }
    KeyBinding { sequence: "Ctrl+N"; scope: page; onActivated: homeState.actions.addPerson() }
    KeyBinding { sequence: "Ctrl+,"; scope: page; onActivated: homeState.actions.showSettings() }
    KeyBinding { sequence: "Ctrl+G"; scope: page; onActivated: homeState.actions.createGroup() }
    KeyBinding { sequence: "Esc"; scope: page; onActivated: homeState.list.clearSearch() }

    AppNavigation {
        id: rail
        visible: page.wide
        width: homeState.railWidth
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        homeState: homeState
    }

    HomeSidebar {
        id: sidebar
        anchors.top: parent.top
        anchors.bottom: page.wide ? parent.bottom : bottomDivider.top
        anchors.left: page.wide ? rail.right : parent.left
        width: page.wide ? homeState.sidebarWidth : page.width
        homeState: homeState
        wide: page.wide
    }

    Rectangle {
        id: sideDivider
        visible: page.wide
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.left: sidebar.right
        width: 1
        color: Theme.current.divider
    }

    Rectangle {
        id: pane
        objectName: "homeRightPane"
        visible: page.wide
        color: Theme.colors.canvas
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.left: sideDivider.right
        anchors.right: parent.right

        EmptyChat {
            anchors.fill: parent
            visible: homeState.openId === ""
            homeState: homeState
        }
        // A fresh conversation screen for every conversation opened.
        Loader {
            id: chatLoader
            anchors.fill: parent
        }
    }

    function reloadChat() {
        chatLoader.setSource("")
        if (page.wide && homeState.openId !== "")
            chatLoader.setSource(Qt.resolvedUrl("../conversation/ChatView.qml"), {conversationId: homeState.openId, showBack: false,
                                                         controller: homeState.chatController, ownCanvas: false})
    }
    onWideChanged: page.reloadChat()
    Connections {
        target: homeState
        function onOpenIdChanged() { page.reloadChat() }
    }

    Rectangle {
        id: bottomDivider
        visible: !page.wide
        anchors.bottom: bottomBar.top
        anchors.left: parent.left
        anchors.right: parent.right
        height: 1
        color: Theme.current.divider
    }

    HomeBottomBar {
        id: bottomBar
        visible: !page.wide
        height: page.wide ? 0 : implicitHeight
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        homeState: homeState
    }
}
