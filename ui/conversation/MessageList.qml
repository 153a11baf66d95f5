// The scrolling body of an open conversation: the entries of MessageListModel in a
// ListView laid out from the bottom (entry 0, the newest, sits at the bottom edge), the
// text shown when there is nothing, and the "Về tin mới nhất" button.
//
// The host sets the conversation's state; `controller` brings an item into view.
import QtQuick
import QtQuick.Controls
import Tessaro

Rectangle {
    id: list

    property alias node: messages.node
    property alias conversation: messages.conversation
    property alias emptyText: messages.emptyText
    property alias pinnedIds: messages.pinnedIds
    property alias searchQuery: messages.searchQuery
    property alias currentHitId: messages.currentHitId
    property alias typingNames: messages.typingNames
    readonly property MessageListModel model: messages
    readonly property MessageListController controller: listController
    readonly property ListView view: listView
    // How far the view is scrolled away from the newest entry, in px: from the end of the
    // content, where the newest entry ends. (The view moves its rows within the content
    // as it builds them, so the newest entry does not stay at 0.)
    readonly property real offset: listView.originY + listView.contentHeight - listView.height - listView.contentY

    objectName: "messageList"
    // The conversation screen beneath paints the canvas: the list adds no layer of its own.
    color: "transparent"

    MessageListModel {
        id: messages
        colors: list.Theme.colors
    }

    MessageListController {
        id: listController
        model: messages
        view: listView
    }

    Text {
        objectName: "messageListEmpty"
        visible: messages.empty
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, implicitWidth)
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: messages.emptyText
        textFormat: Text.PlainText
        font.family: list.Theme.current.fontFamily
        font.pixelSize: 14
        color: list.Theme.colors.muted
    }

    ListView {
        id: listView
        objectName: "messageListView"
        anchors.fill: parent
        visible: !messages.empty
        // Rows scrolled past an edge are not drawn over the header or the composer.
        clip: true
        verticalLayoutDirection: ListView.BottomToTop
        model: messages
        boundsBehavior: Flickable.StopAtBounds
        // No current item. The view would otherwise make the newest entry its current
        // item as well as its first laid-out one, and then correct that delegate's growth
        // twice (once for each role), pushing the newest row below the bottom edge by
        // however much it grew after it was first placed.
        currentIndex: -1
        ScrollBar.vertical: ScrollBar {
            onPressedChanged: {
                if (pressed)
                    listView.atNewest = false
                else
                    listView.noteWhereTheReaderIs()
            }
        }

        // The reader is at the newest entry. While that holds, the view stays on it when
        // its own height changes (the header, banner and composer laying out, a window
        // resized) and when rows change (text wrapping anew, pictures arriving, a new
        // message): the view's own correction on a change of height misplaces a list laid
        // out from the bottom. Only the reader's scrolling, the button and a jump change it.
        property bool atNewest: true
        function keepNewest() {
            if (atNewest)
                positionViewAtBeginning()
        }
        function noteWhereTheReaderIs() {
            atNewest = list.offset < 1 || atYEnd
        }
        // Centres the entry (a jump to an item); the reader is then where it landed. A row
        // already built is reached by a short eased scroll, one further away at once (its
        // place is only known once the view has built it).
        function bringIntoView(entry) {
            jumpMove.stop()
            const built = itemAtIndex(entry) !== null
            const from = contentY
            positionViewAtIndex(entry, ListView.Center)
            const to = contentY
            if (built && Math.abs(to - from) >= 1) {
                atNewest = false
                contentY = from
                jumpMove.to = to
                jumpMove.start()
                return
            }
            noteWhereTheReaderIs()
        }
        // What a jump to a row not built yet reads and moves (MessageListController): the
        // view's own placement of an entry, the offset from the newest entry, its largest
        // value and the viewport's extent, the entries built now, a move to an offset
        // without animation, and the centring once the eased move has ended.
        readonly property bool settling: jumpMove.running
        function placeAt(entry) {
            jumpMove.stop()
            atNewest = false
            positionViewAtIndex(entry, ListView.Center)
        }
        function jumpGeometry() {
            return { offset: list.offset, max: Math.max(0, contentHeight - height), extent: height }
        }
        function isBuilt(entry) {
            const item = itemAtIndex(entry)
            return item !== null && item.height > 0
        }
        function builtRange() {
            let lo = -1, hi = -1
            const children = contentItem.children
            for (let i = 0; i < children.length; ++i) {
                const child = children[i]
                if (child.entryIndex === undefined || child.entryIndex < 0 || !child.visible)
                    continue
                if (lo < 0 || child.entryIndex < lo)
                    lo = child.entryIndex
                if (child.entryIndex > hi)
                    hi = child.entryIndex
            }
            return [lo, hi]
        }
        function moveToOffset(to) {
            jumpMove.stop()
            atNewest = false
            contentY = originY + contentHeight - height - to
        }
        // Puts the built entry back in the middle when rows built on the way moved it;
        // true when it stands there.
        function settleAt(entry) {
            const item = itemAtIndex(entry)
            if (item === null)
                return false
            const middle = contentY + height / 2
            if (item.y <= middle + 1 && item.y + item.height >= middle - 1) {
                noteWhereTheReaderIs()
                return true
            }
            positionViewAtIndex(entry, ListView.Center)
            noteWhereTheReaderIs()
            return false
        }
        onHeightChanged: keepNewest()
        onContentHeightChanged: keepNewest()
        // While the reader drags, flicks or drags the bar the view is theirs; where it
        // stops decides.
        onMovementStarted: atNewest = false
        onMovementEnded: noteWhereTheReaderIs()

        // One delegate for every kind of entry (ListEntry.qml).
        delegate: ListEntry {
            required property int index
            entryIndex: index
            listModel: ListView.view ? ListView.view.model : null
        }
    }

    RoundButton {
        id: jumpButton
        objectName: "jumpToNewestButton"
        visible: messages.showsJumpButton(list.offset)
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.rightMargin: 20
        anchors.bottomMargin: 16
        width: 40
        height: 40
        padding: 0
        ToolTip.visible: hovered
        ToolTip.text: qsTr("Về tin mới nhất")
        Accessible.name: qsTr("Về tin mới nhất")
        // A solid disc on either theme: the card colour with its line, raised off the list.
        background: Rectangle {
            radius: width / 2
            color: jumpButton.down ? list.Theme.colors.accentSoft : list.Theme.colors.card
            border.width: 1
            border.color: list.Theme.colors.cardLine
            Rectangle {
                z: -1
                anchors.fill: parent
                anchors.topMargin: 2
                anchors.bottomMargin: -2
                radius: width / 2
                color: Qt.rgba(0, 0, 0, list.Theme.current.dark ? 0.45 : 0.16)
            }
        }
        contentItem: Text {
            text: "arrow_downward"
            font.family: "Material Icons"
            font.pixelSize: 22
            color: list.Theme.colors.accent
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        onClicked: toNewest.start()
    }

    NumberAnimation {
        id: jumpMove
        target: listView
        property: "contentY"
        duration: 220
        easing.type: Easing.OutCubic
        onFinished: listView.noteWhereTheReaderIs()
    }

    NumberAnimation {
        id: toNewest
        target: listView
        property: "contentY"
        to: listView.originY + listView.contentHeight - listView.height
        duration: 250
        easing.type: Easing.OutCubic
        onFinished: {
            listView.atNewest = true
            listView.keepNewest()
        }
    }
}
