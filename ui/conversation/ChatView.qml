// The open conversation: the header, the stranger banner, the pins, the search bar, the
// message list, the reply bar, the mention picker and the composer (or the line that says
// why nothing can be written), the drop overlay and the details panel beside it from
// 820 px. ChatViewState decides; this file lays out.
import QtQuick
import QtQuick.Controls
import Tessaro

Page {
    id: view
    property string conversationId: ""
    property bool showBack: false
    property ChatViewController controller: null
    // Whether the screen paints the canvas itself: off where it lies on a page that already
    // paints it (the home page's pane), so that a frame draws those pixels once.
    property bool ownCanvas: true
    readonly property ChatViewState chatState: chatState
    // Whether the conversation's search field (built while the search is open) has the focus.
    readonly property bool searchFieldFocused: searchBar.item !== null && (searchBar.item as ChatSearchBar).fieldFocused

    objectName: "chatView"
    padding: 0
    focus: true
    background: Rectangle { color: view.ownCanvas ? view.Theme.colors.canvas : "transparent" }

    ChatViewState {
        id: chatState
        node: view.NodeScope.node
        conversationId: view.conversationId
        showBack: view.showBack
        controller: view.controller
        callController: view.CallScope.controller
        view: view
        listController: messageList.controller
        width: view.width
        windowWidth: view.Window.window ? view.Window.window.width : view.width
    }

    KeyBinding { sequence: "Ctrl+F"; scope: view; onActivated: chatState.search.show() }
    // Escape closes what is open in the screen before the home page clears its search.
    KeyBinding {
        sequence: chatState.takesEscape ? "Esc" : ""
        scope: view
        // qmllint disable type
        onActivated: chatState.escape(view.searchFieldFocused)
        // qmllint enable type
    }
    // While the input has the focus it handles the paste itself, and the search field
    // pastes into itself; the window's binding stands aside.
    KeyBinding {
        sequence: composer.input.activeFocus || view.searchFieldFocused ? "" : "Ctrl+V"
        scope: view
        onActivated: chatState.files.paste(false)
    }
    KeyBinding {
        sequence: composer.input.activeFocus || view.searchFieldFocused ? "" : "Meta+V"
        scope: view
        onActivated: chatState.files.paste(false)
    }

    Item {
        id: screen
        visible: chatState.present
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        width: chatState.details.shown ? parent.width - 1 - 320 : parent.width

        ChatHeader {
            id: header
            width: parent.width
            chatState: chatState
        }

        Column {
            id: upper
            anchors.top: header.bottom
            width: parent.width
            // The bars that show only now and then are built while they show. A Loader
            // keeps the size of the item it let go of, so only an active one takes room.
            Loader {
                active: chatState.header.isStranger
                visible: active
                width: parent.width
                sourceComponent: StrangerBanner {
                    // qmllint disable unqualified
                    node: view.NodeScope.node
                    peerId: chatState.header.peerId
                    name: chatState.header.title
                    // qmllint enable unqualified
                }
            }
            PinnedBar {
                width: parent.width
                pins: chatState.pins.pins
                onOpen: (id) => chatState.pins.openPin(id)
                onUnpin: (id) => chatState.pins.unpin(id)
            }
            Loader {
                id: searchBar
                active: chatState.search.open
                visible: active
                width: parent.width
                sourceComponent: ChatSearchBar {
                    // qmllint disable unqualified
                    open: chatState.search.open
                    search: chatState.search
                    total: chatState.search.hitCount
                    position: chatState.search.hitPosition
                    onChanged: (text) => chatState.search.edited(text)
                    onOlder: chatState.search.step(true)
                    onNewer: chatState.search.step(false)
                    onClose: chatState.search.close()
                    // qmllint enable unqualified
                }
            }
            Rectangle { width: parent.width; height: 1; color: view.Theme.current.divider }
        }

        PeerTapScope {
            id: taps
            anchors.top: upper.bottom
            anchors.bottom: lower.top
            width: parent.width
            tapHandler: chatState.isGroup ? ((peerId) => chatState.messages.openMemberProfile(peerId)) : null
            MessageList {
                id: messageList
                anchors.fill: parent
                node: view.NodeScope.node
                conversation: chatState.conversationId
                emptyText: chatState.messages.emptyText
                pinnedIds: chatState.pins.pinnedIds
                searchQuery: chatState.search.query
                currentHitId: chatState.search.currentHitId
                typingNames: chatState.messages.typingNames
            }
            Connections {
                target: messageList.model
                function onContactAdded(name: string) { chatState.messages.contactAdded(name) }
            }
        }

        Column {
            id: lower
            anchors.bottom: parent.bottom
            width: parent.width
            Loader {
                active: chatState.composer.replyShown
                visible: active
                width: parent.width
                sourceComponent: ReplyBar {
                    // qmllint disable unqualified
                    snippet: chatState.composer.replySnippet
                    onCancel: chatState.composer.cancelReply()
                    // qmllint enable unqualified
                }
            }
            Loader {
                active: chatState.mentions.shown
                visible: active
                width: parent.width
                sourceComponent: MentionPicker {
                    // qmllint disable unqualified
                    rows: chatState.mentions.rows
                    listHeight: chatState.mentions.pickerHeight
                    onPicked: (index) => chatState.mentions.pick(index)
                    // qmllint enable unqualified
                }
            }
            Rectangle { width: parent.width; height: 1; color: view.Theme.current.divider }
            Composer {
                id: composer
                visible: chatState.canWrite
                width: parent.width
                chatState: chatState
            }
            // Built while it is open: a closed drawer holds no emoji cells, sticker pictures
            // or emoji font. A Loader keeps the size of the item it let go of, so only an
            // active one takes room in the column.
            Loader {
                active: chatState.canWrite && chatState.composer.drawerOpen
                visible: active
                width: parent.width
                sourceComponent: EmojiStickerDrawer {
                    // Made by this Loader, in this file's context.
                    // qmllint disable unqualified
                    onEmoji: (text) => chatState.composer.insertEmoji(text)
                    onSticker: (id) => chatState.composer.sendSticker(id)
                    onClose: chatState.composer.closeDrawer()
                    // qmllint enable unqualified
                }
            }
            Text {
                objectName: "lockedText"
                visible: !chatState.canWrite
                width: parent.width
                padding: 16
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                text: chatState.composer.lockedText
                textFormat: Text.PlainText
                font.family: view.Theme.current.fontFamily
                font.pixelSize: 14
                color: view.Theme.colors.muted
            }
        }

        DropArea {
            anchors.fill: parent
            enabled: chatState.canWrite
            onEntered: (drag) => { if (drag.hasUrls) chatState.files.dropping = true }
            onExited: chatState.files.dropping = false
            onDropped: (drop) => chatState.files.dropFiles(drop.urls)
        }

        Rectangle {
            objectName: "dropOverlay"
            visible: chatState.files.dropping && chatState.canWrite
            anchors.fill: parent
            anchors.margins: 12
            radius: 16
            color: Qt.rgba(view.Theme.current.scheme.primaryContainer.r, view.Theme.current.scheme.primaryContainer.g,
                           view.Theme.current.scheme.primaryContainer.b, 0.85)
            border.width: 2
            border.color: view.Theme.current.scheme.primary
            Text {
                anchors.centerIn: parent
                width: parent.width - 48
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: chatState.files.dropText
                textFormat: Text.PlainText
                font.family: view.Theme.current.fontFamily
                font.pixelSize: view.Theme.current.titleLarge.size
                color: view.Theme.current.scheme.onPrimaryContainer
            }
        }
    }

    Rectangle {
        visible: chatState.present && chatState.details.shown
        anchors.left: screen.right
        width: 1
        height: parent.height
        color: view.Theme.current.divider
    }
    // Built while it is open, like the bars above. It lets go of its panel a turn of the
    // event loop after it closes: a group action closes the panel, then sends its key.
    Loader {
        id: details
        // True until a turn after the panel last showed.
        property bool lingering: false
        active: visible || lingering
        visible: chatState.present && chatState.details.shown
        onVisibleChanged: {
            if (visible)
                lingering = true
            else
                letGo.restart()
        }
        Timer {
            id: letGo
            interval: 0
            onTriggered: details.lingering = details.visible
        }
        anchors.right: parent.right
        width: 320
        height: parent.height
        sourceComponent: ConversationDetails {
            // qmllint disable unqualified
            conversationId: chatState.conversationId
            onClosed: chatState.details.close()
            onGroupAction: (key) => chatState.details.groupAction(key)
            // qmllint enable unqualified
        }
    }
}
