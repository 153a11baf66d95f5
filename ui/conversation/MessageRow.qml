// One message row or picture-run row of the list: the avatar slot and the sender's name
// for other people's runs, the bubble (or the picture grid), the footer under the last
// row of a run, the side inset and the flash highlight. Everything it shows comes from
// `entry`, the row map of MessageListModel.
import QtQuick
import Tessaro

Item {
    id: rowItem
    property var entry: ({})
    property bool gallery: false
    property MessageListModel listModel: null

    readonly property bool mine: entry.mine === true
    readonly property real frameWidth: Math.min(width, 760)
    readonly property real inset: listModel ? listModel.sideInset(frameWidth) : 12
    readonly property real nearPad: 8
    // The width the column may take.
    readonly property real columnWidth: Math.max(0, frameWidth - inset - nearPad - (entry.avatarSlot ? 48 : 0))

    implicitHeight: (entry.topSpace ?? 2) + line.height
    height: implicitHeight

    HoverHandler { id: rowHover }

    Rectangle {
        objectName: "flashHighlight"
        x: (rowItem.width - rowItem.frameWidth) / 2
        y: (rowItem.entry.topSpace ?? 2) - 2
        width: rowItem.frameWidth
        height: line.height + 4
        radius: 12
        color: rowItem.entry.flash ? rowItem.Theme.colors.flashFill
                                   : Qt.rgba(rowItem.Theme.colors.flashFill.r, rowItem.Theme.colors.flashFill.g, rowItem.Theme.colors.flashFill.b, 0)
        Behavior on color { ColorAnimation { duration: 350; easing.type: Easing.OutCubic } }
    }

    Row {
        id: line
        y: (rowItem.entry.topSpace ?? 2)
        x: rowItem.mine ? (rowItem.width - rowItem.frameWidth) / 2 + rowItem.frameWidth - rowItem.nearPad - width
                        : (rowItem.width - rowItem.frameWidth) / 2 + rowItem.nearPad

        // The parts that most rows do not show are made only for the rows that do. Each is
        // made by its Loader, in this file's context.
        Loader {
            active: rowItem.entry.avatarSlot === true
            visible: active
            sourceComponent: Item {
                width: 48
                height: 36
                PeerAvatar {
                    // qmllint disable unqualified
                    objectName: "rowAvatar"
                    visible: rowItem.entry.showAvatar === true
                    peerId: rowItem.entry.authorId
                    name: rowItem.entry.senderName
                    radius: 18
                    // qmllint enable unqualified
                }
            }
        }

        Column {
            id: column
            spacing: 0

            Loader {
                active: rowItem.entry.showName === true
                visible: active
                sourceComponent: Text {
                    // qmllint disable unqualified
                    objectName: "senderName"
                    width: Math.min(implicitWidth, rowItem.columnWidth)
                    text: rowItem.entry.senderName ?? ""
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.family: rowItem.Theme.current.fontFamily
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    color: rowItem.Theme.colors.accent
                    bottomPadding: 4
                    HoverHandler { cursorShape: senderTap.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor }
                    TapHandler {
                        id: senderTap
                        enabled: rowItem.PeerTapScope.callback !== null
                        onTapped: rowItem.PeerTapScope.tap(rowItem.entry.authorId)
                    }
                    // qmllint enable unqualified
                }
            }

            // The bubble with the hover buttons on the side towards the middle of the list.
            Row {
                id: bodyLine
                anchors.right: rowItem.mine ? parent.right : undefined
                spacing: 4
                layoutDirection: rowItem.mine ? Qt.RightToLeft : Qt.LeftToRight

                Loader {
                    id: body
                    sourceComponent: rowItem.gallery ? galleryBody : bubbleBody
                }

                HoverActions {
                    id: hoverActions
                    visible: !rowItem.gallery
                    shown: rowHover.hovered
                    canReply: rowItem.entry.canReply === true
                    onReply: rowItem.listModel.reply(rowItem.entry.id)
                    onMore: (x, y) => rowItem.listModel.openMenu(rowItem.entry.id, body.item, x, y)
                }
            }

            Loader {
                active: !rowItem.gallery && (rowItem.entry.pills ?? []).length > 0
                visible: active
                anchors.right: rowItem.mine ? parent.right : undefined
                sourceComponent: ReactionPills {
                    // qmllint disable unqualified
                    width: rowItem.columnWidth * (rowItem.entry.widthFactor ?? 0.8)
                    source: rowItem.entry.pills ?? []
                    mine: rowItem.mine
                    onAdd: (emoji) => rowItem.listModel.addReaction(rowItem.entry.id, emoji)
                    onTakeBack: (emoji, own, view) => rowItem.listModel.takeBackReaction(rowItem.entry.id, emoji, own, view)
                    // qmllint enable unqualified
                }
            }

            Item {
                visible: rowItem.entry.footer.show === true
                width: footer.width
                height: footer.height + 4
                anchors.right: rowItem.mine ? parent.right : undefined
                Row {
                    id: footer
                    y: 4
                    spacing: 8
                    Text {
                        objectName: "footerClock"
                        anchors.verticalCenter: parent.verticalCenter
                        text: rowItem.entry.footer.clock ?? ""
                        font.family: rowItem.Theme.current.fontFamily
                        font.pixelSize: 12
                        color: rowItem.Theme.colors.muted
                    }
                    StatusTicks {
                        visible: rowItem.entry.footer.ticks === true
                        anchors.verticalCenter: parent.verticalCenter
                        glyph: rowItem.entry.footer.tickGlyph ?? ""
                        label: rowItem.entry.footer.tickLabel ?? ""
                        tooltip: rowItem.entry.footer.tickTooltip ?? ""
                        accent: rowItem.entry.footer.tickColor === "accent"
                    }
                    Loader {
                        active: rowItem.entry.footer.retry === true
                        visible: active
                        anchors.verticalCenter: parent.verticalCenter
                        sourceComponent: ActionButton {
                            // qmllint disable unqualified
                            objectName: "retryButton"
                            implicitHeight: 22
                            fontSize: 12
                            label: qsTr("Gửi lại")
                            textColor: rowItem.Theme.colors.accent
                            onClicked: rowItem.listModel.retry(rowItem.entry.id)
                            // qmllint enable unqualified
                        }
                    }
                }
            }
        }
    }

    Binding { target: body.item; property: "entry"; value: rowItem.entry; when: body.item !== null }
    Binding { target: body.item; property: "listModel"; value: rowItem.listModel; when: body.item !== null }
    Binding { target: body.item; property: "available"; value: rowItem.columnWidth; when: body.item !== null }
    Binding {
        target: body.item
        property: "maxWidth"
        value: rowItem.gallery ? rowItem.columnWidth * (rowItem.entry.widthFactor ?? 0.8)
                               : Math.min(rowItem.columnWidth * (rowItem.entry.widthFactor ?? 0.8),
                                          rowItem.columnWidth - hoverActions.width - bodyLine.spacing)
        when: body.item !== null
    }

    Component {
        id: bubbleBody
        Bubble {}
    }
    Component {
        id: galleryBody
        PictureGrid {}
    }
}
